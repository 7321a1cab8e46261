/*
 * Calls the public C functions as an application would and checks their result codes, output
 * parameters and log lines. Many tests make their valid calls first and open a LogCapture only
 * then, so that the captured lines come from the wrong calls alone. Output parameters often start
 * with a marker value, which shows whether a failing call resets them. One test looks behind the
 * interface by casting the model handle to adapter::Model, and one runs its calls in a process of
 * its own to read the trace file they leave.
 */
#include "qavren/Qavren.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>

#include "host/Trace.h"
#include "qavren/adapter/Model.h"
#include "qavren/platform/HardwareBuffer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/TestFence.h"

extern "C" int BuildModelInC(void);

namespace qavren {
namespace {

using test::LogCapture;
using test::TestFence;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Interface, TheHeaderServesCallersInC) {
    // The function is compiled as C in its own file, so a construct in the header that C rejects
    // breaks the build. A failure at this line means that one of the calls returned an error.
    EXPECT_EQ(BuildModelInC(), QAVREN_SUCCESS);
}

TEST(Interface, FixedAnswers) {
    // Captures from the start, because the valid calls and the null ones below must both stay
    // silent.
    const LogCapture log;
    QavrenRuntimeVersion version{};
    ASSERT_EQ(Qavren_getVersion(&version), QAVREN_SUCCESS);
    EXPECT_EQ(version.major, 5);
    EXPECT_EQ(version.minor, 1);
    EXPECT_EQ(version.patch, 1);

    uint32_t sizeKb = 0;
    ASSERT_EQ(Qavren_getL1MemorySizeKb(&sizeKb), QAVREN_SUCCESS);
    EXPECT_EQ(sizeKb, 256U);
    EXPECT_EQ(Qavren_getDefaultLoopTimeout(), 2'000'000'000U);
    EXPECT_EQ(Qavren_getMaximumLoopTimeout(), 15'000'000'000U);

    // These two report a null argument by the result code alone, whereas Qavren_getDevice in the
    // next test also writes a line to the log.
    EXPECT_EQ(Qavren_getVersion(nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(Qavren_getL1MemorySizeKb(nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Interface, ListsTheTwoDevices) {
    uint32_t count = 0;
    ASSERT_EQ(Qavren_getDeviceCount(&count), QAVREN_SUCCESS);
    // Fatal, because the loop below indexes expected with every device number and a count above 2
    // would read past its end.
    ASSERT_EQ(count, 2U);

    const std::pair<std::string, std::string> expected[] = {{"tvx-gpu", "GPU"},
                                                            {"tvx-krix", "KRIX_2_1"}};
    for (uint32_t i = 0; i < count; ++i) {
        QavrenDevice* device = nullptr;
        ASSERT_EQ(Qavren_getDevice(i, &device), QAVREN_SUCCESS);
        const char* name = nullptr;
        const char* description = nullptr;
        ASSERT_EQ(QavrenDevice_getName(device, &name), QAVREN_SUCCESS);
        ASSERT_EQ(QavrenDevice_getDescription(device, &description), QAVREN_SUCCESS);
        // The right side is a std::string, so this compares characters and not the two pointers.
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(description, expected[i].second);
    }

    const LogCapture log;
    QavrenDevice* device = nullptr;
    // Indexes run from 0 to count - 1, so count itself, 2 here, is the first invalid one.
    EXPECT_EQ(Qavren_getDevice(count, &device), QAVREN_INVALID_ARGUMENT);
    EXPECT_EQ(Qavren_getDevice(0, nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Qavren_getDevice passed an invalid device index",
                                         "ERROR: Qavren_getDevice passed a nullptr"));
}

TEST(Interface, SupportsTheGeneralOperationExtensionByItsExactName) {
    bool supported = false;
    ASSERT_EQ(QavrenDevice_getExtensionSupport(QAVREN_GENERAL_OPERATION_EXTENSION, &supported),
              QAVREN_SUCCESS);
    EXPECT_TRUE(supported);
    // An unsupported name is not an error: the call succeeds and answers through the flag. The
    // flag is still true from the call above, so reading false shows that it was written.
    ASSERT_EQ(QavrenDevice_getExtensionSupport("COM.TARVONEX.GENERAL_OPERATION", &supported),
              QAVREN_SUCCESS);
    EXPECT_FALSE(supported);

    const LogCapture log;
    EXPECT_EQ(QavrenDevice_getExtensionSupport(nullptr, &supported), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenDevice_getExtensionSupport("x", nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(log.Lines().size(), 2U);
}

TEST(Interface, NullArgumentsOfTheModelFunctions) {
    QavrenModel* model = nullptr;
    ASSERT_EQ(QavrenModel_create(&model), QAVREN_SUCCESS);
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 2, nullptr, 0.0F, 0};
    const uint32_t indexes[1] = {0};
    const int32_t value = 0;
    int32_t type = 0;

    const LogCapture log;
    // A braced list evaluates its calls from left to right, and keeping the results lets one loop
    // check them. All of these return the null code without logging, which is checked before the
    // next group of calls, where each adds a line.
    const int results[] = {
        QavrenModel_create(nullptr),
        QavrenModel_finish(nullptr),
        QavrenModel_addOperand(model, nullptr),
        QavrenModel_addOperand(model, &tensor),  // Extents that the count promises are missing.
        QavrenModel_setOperandValue(nullptr, 0, &value, sizeof(value)),
        QavrenModel_addOperation(model, QAVREN_ADD, 0, nullptr, 1, indexes),
        QavrenModel_identifyInputsAndOutputs(model, 1, indexes, 0, nullptr),
        QavrenModel_relaxComputationFloat32toFloat16(nullptr, true),
        QavrenModel_addOperationExtension(model, nullptr, "vendor", nullptr, 0, indexes, 0,
                                          indexes),
    };
    for (const int result : results) {
        EXPECT_EQ(result, QAVREN_NULL_ARGUMENT);
    }
    EXPECT_THAT(log.Lines(), IsEmpty());

    EXPECT_EQ(QavrenModel_setOperandValueFromModel(model, 0, nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenModel_getExtensionOperationType(model, nullptr, 0, &type),
              QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenModel_setOperandExtensionData(model, 0, nullptr, 1), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenDebug_setReportPath(model, nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: QavrenModel_setOperandValueFromModel passed a nullptr",
                            "ERROR: QavrenModel_getExtensionOperationType passed a nullptr",
                            "ERROR: QavrenModel_setOperandExtensionData passed a nullptr",
                            "ERROR: QavrenDebug_setReportPath passed a nullptr."));
    QavrenModel_free(model);
    // A null handle must be accepted here without a crash.
    QavrenModel_free(nullptr);
}

/// Finishes a compilation of one float 3x3 CONV_2D without padding on [1, 8, 8, 1], whose output
/// is declared [1, height, width, 1].
int CompileConvolutionInto(uint32_t height, uint32_t width) {
    // The checks in this function are EXPECT and not ASSERT, because a fatal gtest assertion
    // returns without a value and so does not compile in a function that returns int.
    QavrenModel* model = nullptr;
    EXPECT_EQ(QavrenModel_create(&model), QAVREN_SUCCESS);
    const uint32_t input[] = {1, 8, 8, 1};
    const uint32_t filter[] = {1, 3, 3, 1};
    const uint32_t bias[] = {1};
    // With stride 1 and no padding a 3x3 filter fits 8 - 3 + 1 = 6 times along each side, so only
    // height 6 and width 6 agree with the inputs.
    const uint32_t output[] = {1, height, width, 1};
    const QavrenOperandType types[] = {
        {QAVREN_TENSOR_FLOAT32, 4, input, 0.0F, 0}, {QAVREN_TENSOR_FLOAT32, 4, filter, 0.0F, 0},
        {QAVREN_TENSOR_FLOAT32, 1, bias, 0.0F, 0},  {QAVREN_INT32, 0, nullptr, 0.0F, 0},
        {QAVREN_INT32, 0, nullptr, 0.0F, 0},        {QAVREN_INT32, 0, nullptr, 0.0F, 0},
        {QAVREN_INT32, 0, nullptr, 0.0F, 0},        {QAVREN_TENSOR_FLOAT32, 4, output, 0.0F, 0},
    };
    // The position in the table becomes the operand's index: 0 is the image, 1 the filter, 2 the
    // bias, 3 to 6 the scalars and 7 the output. The values and index lists below depend on this
    // order.
    for (const QavrenOperandType& type : types) {
        EXPECT_EQ(QavrenModel_addOperand(model, &type), QAVREN_SUCCESS);
    }
    const float weights[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const float zero = 0.0F;
    const int32_t valid = 2;
    const int32_t one = 1;
    const int32_t none = 0;
    EXPECT_EQ(QavrenModel_setOperandValue(model, 1, weights, sizeof(weights)), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenModel_setOperandValue(model, 2, &zero, sizeof(zero)), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenModel_setOperandValue(model, 3, &valid, sizeof(valid)), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenModel_setOperandValue(model, 4, &one, sizeof(one)), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenModel_setOperandValue(model, 5, &one, sizeof(one)), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenModel_setOperandValue(model, 6, &none, sizeof(none)), QAVREN_SUCCESS);
    const uint32_t inputs[] = {0, 1, 2, 3, 4, 5, 6};
    const uint32_t outputs[] = {7};
    EXPECT_EQ(QavrenModel_addOperation(model, QAVREN_CONV_2D, 7, inputs, 1, outputs),
              QAVREN_SUCCESS);
    // The count of 1 names operand 0 as the only model input; the other six inputs of the
    // operation were given constant values above.
    EXPECT_EQ(QavrenModel_identifyInputsAndOutputs(model, 1, inputs, 1, outputs), QAVREN_SUCCESS);
    EXPECT_EQ(QavrenModel_finish(model), QAVREN_SUCCESS);
    QavrenCompilation* compilation = nullptr;
    EXPECT_EQ(QavrenCompilation_create(model, &compilation), QAVREN_SUCCESS);
    // Finishing the model is expected to succeed whatever output was declared, so a wrong shape
    // must come to light here. The result is returned unchecked, because the caller wants success
    // in one case and failure in the other.
    const int result = QavrenCompilation_finish(compilation);
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
    return result;
}

TEST(Interface, ACompilationRefusesADeclaredOutputThatTheOperationDoesNotMake) {
    EXPECT_EQ(CompileConvolutionInto(6, 6), QAVREN_SUCCESS);
    const LogCapture log;
    // 7 by 5 keeps the rank but misses the right 6 by 6 in both extents, one too large and one too
    // small.
    EXPECT_NE(CompileConvolutionInto(7, 5), QAVREN_SUCCESS);
    EXPECT_THAT(log.Lines(),
                testing::Contains("WARNING: output shape is incompatible with inputs"));
}

TEST(Interface, ANullValueOfLengthZeroLeavesAnOptionalOperandOut) {
    QavrenModel* model = nullptr;
    ASSERT_EQ(QavrenModel_create(&model), QAVREN_SUCCESS);
    const uint32_t dims[] = {2};
    const QavrenOperandType axes = {QAVREN_TENSOR_INT32, 1, dims, 0.0F, 0};
    ASSERT_EQ(QavrenModel_addOperand(model, &axes), QAVREN_SUCCESS);
    // Reads the stored record directly, since the test makes no interface call that reports a
    // lifetime. No operand is added while this reference is in use, so the element it refers to
    // stays in place.
    const auto& operand = reinterpret_cast<adapter::Model*>(model)->mMain.operands[0];

    const LogCapture log;
    // A null buffer with length 8 is a contradiction: the call must fail and leave the lifetime as
    // it was. The same pointer with length 0 is a statement that the operand has no value.
    EXPECT_EQ(QavrenModel_setOperandValue(model, 0, nullptr, 8), QAVREN_INVALID_ARGUMENT);
    EXPECT_EQ(operand.lifetime, adapter::QavrenOperandLifeTime::kTemporaryVariable);
    EXPECT_EQ(QavrenModel_setOperandValue(model, 0, nullptr, 0), QAVREN_SUCCESS);
    EXPECT_EQ(operand.lifetime, adapter::QavrenOperandLifeTime::kNoValue);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: QavrenModel_setOperandValue buffer is nullptr "
                                         "but length is not 0"));
    QavrenModel_free(model);
}

TEST(Interface, ExtensionTypesAreNumberedPerModel) {
    QavrenModel* model = nullptr;
    ASSERT_EQ(QavrenModel_create(&model), QAVREN_SUCCESS);
    int32_t operation = 0;
    int32_t operand = 0;
    ASSERT_EQ(QavrenModel_getExtensionOperationType(model, QAVREN_GENERAL_OPERATION_EXTENSION, 0,
                                                    &operation),
              QAVREN_SUCCESS);
    ASSERT_EQ(QavrenModel_getExtensionOperandType(model, QAVREN_GENERAL_OPERATION_EXTENSION, 256,
                                                  &operand),
              QAVREN_SUCCESS);
    // Both calls name the same extension and so share the base 65536, which is 1 << 16. The number
    // within the extension is added to it: 65536 + 0 for the operation and 65536 + 256 = 65792 for
    // the operand.
    EXPECT_EQ(operation, 65536);
    EXPECT_EQ(operand, 65792);

    const LogCapture log;
    EXPECT_EQ(QavrenModel_getExtensionOperandType(model, "com.other", 1, &operand),
              QAVREN_OPERATION_FAILED);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Not Supported extension name: com.other"));
    QavrenModel_free(model);
}

TEST(Interface, MemoryFromADescriptorLeavesItToTheCaller) {
    const int fd = ::memfd_create("pool", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A new memfd is empty, so it is first grown to the 4096 bytes that the memory object is to
    // cover.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);

    QavrenMemory* memory = nullptr;
    ASSERT_EQ(QavrenMemory_createFromFd(4096, PROT_READ | PROT_WRITE, fd, 0, &memory),
              QAVREN_SUCCESS);
    ASSERT_NE(memory, nullptr);
    QavrenMemory_free(memory);
    // F_GETFD fails with -1 on a closed descriptor, so any other answer shows that freeing the
    // memory left the caller's descriptor open.
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);

    const LogCapture log;
    // A non-null marker that is never dereferenced: if the failing call left the output alone, the
    // null check after it would fail. It is set again before the second call, because the first
    // one has already cleared it.
    memory = reinterpret_cast<QavrenMemory*>(&memory);
    EXPECT_EQ(QavrenMemory_createFromFd(0, PROT_READ, fd, 0, &memory), QAVREN_INVALID_ARGUMENT);
    EXPECT_EQ(memory, nullptr);
    memory = reinterpret_cast<QavrenMemory*>(&memory);
    EXPECT_EQ(QavrenMemory_createFromFd(16, PROT_READ, -1, 0, &memory), QAVREN_INVALID_ARGUMENT);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(QavrenMemory_createFromFd(16, PROT_READ, fd, 0, nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Invalid size or fd", "ERROR: Invalid size or fd",
                                         "ERROR: QavrenMemory_createFromFd passed a nullptr"));
    ::close(fd);
}

TEST(Interface, MemoryFromAHardwareBuffer) {
    const AHardwareBuffer_Desc desc = {.width = 64,
                                       .height = 1,
                                       .layers = 1,
                                       .format = kAHardwareBufferFormatBlob,
                                       .usage = kAHardwareBufferUsageCpuReadOften};
    AHardwareBuffer* buffer = nullptr;
    ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);

    QavrenMemory* memory = nullptr;
    ASSERT_EQ(QavrenMemory_createFromAHardwareBuffer(buffer, &memory), QAVREN_SUCCESS);
    ASSERT_NE(memory, nullptr);
    // The buffer is passed to another call and released further down, so freeing the memory must
    // leave the caller's reference in place.
    QavrenMemory_free(memory);

    const LogCapture log;
    EXPECT_EQ(QavrenMemory_createFromAHardwareBuffer(nullptr, &memory), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenMemory_createFromAHardwareBuffer(buffer, nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(log.Lines().size(), 2U);
    AHardwareBuffer_release(buffer);
}

TEST(Interface, EventsOverCallersFences) {
    // Taken before anything is opened, so that the comparison at the end shows a descriptor left
    // behind by any call in between.
    const size_t descriptors = test::CountOpenDescriptors();
    {
        const LogCapture log;
        int sentinel = 0;
        QavrenEvent* event = reinterpret_cast<QavrenEvent*>(&sentinel);
        // Descriptor 0 is refused by its number, whether or not it is open in this process.
        EXPECT_EQ(QavrenEvent_createFromSyncFenceFd(0, &event), QAVREN_INVALID_ARGUMENT);
        EXPECT_EQ(event, nullptr);
        EXPECT_EQ(QavrenEvent_createFromSyncFenceFd(1, nullptr), QAVREN_NULL_ARGUMENT);
        EXPECT_THAT(log.Lines(),
                    ElementsAre("ERROR: QavrenEvent_createFromSyncFenceFd passed an invalid fd: 0",
                                "ERROR: QavrenEvent_createFromSyncFenceFd passed a nullptr"));
    }

    // The event keeps a duplicate: closing the caller's descriptor does not affect it.
    const int signalled = test::MakeSignalledEventFd();
    QavrenEvent* event = nullptr;
    ASSERT_EQ(QavrenEvent_createFromSyncFenceFd(signalled, &event), QAVREN_SUCCESS);
    ::close(signalled);
    int fd = -1;
    ASSERT_EQ(QavrenEvent_getSyncFenceFd(event, &fd), QAVREN_SUCCESS);
    // The descriptor handed out belongs to the caller, who closes it. The event must still be able
    // to wait afterwards.
    EXPECT_GT(fd, 0);
    ::close(fd);
    EXPECT_EQ(QavrenEvent_wait(event), QAVREN_SUCCESS);
    // Waiting does not use up the signal, so a second wait has to succeed as well.
    EXPECT_EQ(QavrenEvent_wait(event), QAVREN_SUCCESS);
    QavrenEvent_free(event);

    TestFence failing;
    ASSERT_EQ(QavrenEvent_createFromSyncFenceFd(failing.Fd(), &event), QAVREN_SUCCESS);
    // The fence fails only after the event was made, so the wait has to pick up a change that came
    // later than its creation.
    failing.Fail();
    EXPECT_EQ(QavrenEvent_wait(event), QAVREN_OPERATION_FAILED);
    QavrenEvent_free(event);

    // A descriptor that is not open cannot be duplicated: no event that waits for nothing.
    {
        const LogCapture log;
        // Closing it at once leaves a number that was valid a moment ago. Unlike the 0 above, it
        // can be refused only by trying to use it.
        const int closed = test::MakeSignalledEventFd();
        ::close(closed);
        int sentinel = 0;
        event = reinterpret_cast<QavrenEvent*>(&sentinel);
        EXPECT_EQ(QavrenEvent_createFromSyncFenceFd(closed, &event), QAVREN_INVALID_ARGUMENT);
        EXPECT_EQ(event, nullptr);
        EXPECT_EQ(log.Lines().size(), 1U);
    }
    EXPECT_EQ(test::CountOpenDescriptors(),
              descriptors + 1);  // The failing fence, until it is destroyed.
}

TEST(Interface, GettingTheFenceOfNoEvent) {
    const LogCapture log;
    // 7 is just a marker. The failing call must replace it with -1, so that a caller is not left
    // with a number that could belong to some other open file.
    int fd = 7;
    EXPECT_EQ(QavrenEvent_getSyncFenceFd(nullptr, &fd), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(QavrenEvent_getSyncFenceFd(nullptr, nullptr), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenEvent_wait(nullptr), QAVREN_NULL_ARGUMENT);
    QavrenEvent_free(nullptr);
    // One line each for the two calls to QavrenEvent_getSyncFenceFd and for the wait; freeing a
    // null event adds none.
    EXPECT_EQ(log.Lines().size(), 3U);
}

/// Traces a few calls into a file and exits with 0 when the file shows exactly their sections.
[[noreturn]] void TraceCallsAndCheck() {
    const test::ScratchDirectory directory;
    const std::string path = directory.PathOf("trace");
    // Must come before the first interface call, because a process that has settled on not tracing
    // would ignore the variable.
    const test::ScopedEnv trace(HOST_TRACE_FILE_VARIABLE, path);

    QavrenRuntimeVersion version{};
    Qavren_getVersion(&version);
    Qavren_getDefaultLoopTimeout();  // Opens no section.
    // A call that fails opens and closes its section too, hence the second pair in the expected
    // lines.
    Qavren_getVersion(nullptr);

    // Each line is "B <thread> <name>" or "E <thread>"; one thread made them all.
    std::ifstream file(path);
    std::vector<std::string> lines;
    std::set<std::string> threads;
    for (std::string mark, thread; file >> mark >> thread;) {
        threads.insert(thread);
        std::string name;
        // Only a "B" line carries a name. Reading one after an "E" would swallow the mark of the
        // next line and shift everything that follows.
        if (mark == "B") {
            file >> name;
        }
        lines.push_back(name.empty() ? mark : mark + " " + name);
    }
    const std::vector<std::string> expected = {"B Qavren_getVersion", "E", "B Qavren_getVersion",
                                               "E"};
    // The exit status is the verdict. _Exit ends the process without running exit handlers or
    // static destructors, so nothing else can change that status.
    std::_Exit(lines == expected && threads.size() == 1 ? 0 : 1);
}

// The tracer decides once per process whether it traces: the calls run in a new one.
TEST(Interface, EveryCallOpensATraceSectionNamedAfterItWhileTheTagIsOn) {
    if (test::InChildProcess()) {
        // Does not return, so a process that enters this branch ends here with its verdict as the
        // exit status.
        TraceCallsAndCheck();
    }
}

}  // namespace
}  // namespace qavren
