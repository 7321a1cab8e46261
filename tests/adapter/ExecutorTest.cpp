/*
 * Exercises Executor over an Environment that runs a small compiled network adding two tensors of
 * eight floats. A Fixture owns the network, model, environment and gate; executors made from it
 * bind inputs and outputs by pointer or by memory, then run with StartCompute or, through the C
 * interface, with a start that takes dependencies and gives back an event. Results are compared
 * exactly with Sum. The fixture and the bound storage must outlive the runs that use them, and
 * tests that compare descriptor counts take them outside the scope holding these objects. The last
 * test goes through the C interface alone.
 */
#include "qavren/adapter/Executor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/Memory.h"
#include "qavren/adapter/Model.h"
#include "qavren/platform/HardwareBuffer.h"
#include "qavren/runtime/Environment.h"
#include "tests/runtime/TestNetwork.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFence.h"

namespace qavren::adapter {
namespace {

using test::CountOpenDescriptors;
using test::TestDevice;
using test::TestFence;
using test::TestNetwork;
using Values = TestNetwork::Values;

constexpr int32_t kFloat32 = 3;

/// A model whose main graph declares `inputs` inputs and one output of `outputDims`.
Model MakeModel(uint32_t inputs, std::vector<uint32_t> outputDims = {TestNetwork::kElements}) {
    Model model;
    for (uint32_t i = 0; i < inputs; ++i) {
        model.mMain.operands.push_back({.type = kFloat32, .dimensions = {TestNetwork::kElements}});
        model.mMain.inputIndexes.push_back(i);
    }
    model.mMain.operands.push_back({.type = kFloat32, .dimensions = std::move(outputDims)});
    // Operand i is input i, so the output pushed after them sits at index `inputs`: with three
    // inputs they are operands 0 to 2 and the output is operand 3.
    model.mMain.outputIndexes.push_back(inputs);
    // The model is filled in directly, without a ModelBuilder, so the completed flag is set by
    // hand.
    model.mCompletedModel = true;
    return model;
}

/// out = in0 + in1 on one result of `kind`, prepared for execution.
struct Fixture {
    // `modelInputs` and `outputDims` change only what the model declares; the network keeps its
    // two inputs and one output. Tests use this to make the two disagree, for example with a third
    // declared input or an output declared as {2, 4}.
    explicit Fixture(compiler::TargetId::Kind kind = TestDevice::kKindA, uint32_t modelInputs = 2,
                     std::vector<uint32_t> outputDims = {TestNetwork::kElements})
        : network(2), model(MakeModel(modelInputs, std::move(outputDims))) {
        TestDevice::Register();
        // The step writes to 100, the number that AddOutput names next, which makes the sum the
        // network's output.
        network.AddStep({kind, test::Instruction::kAdd, 1, 2, 100});
        network.AddOutput(100);
        const std::vector<std::string> args = {"", "--no-parallel"};
        environment = Environment::Create(ArrayRef<std::string>(args), false);
        // ASSERT macros cannot be used in a constructor, so a failure here is recorded and
        // construction goes on. The compiled network goes in before the execution start is
        // notified.
        EXPECT_TRUE(environment->SetCompiledNetwork(network.Build()));
        EXPECT_TRUE(environment->NotifyExecutionStart());
    }

    // Executors from one fixture share its model, environment and gate, which is how tests get
    // several executions of one compilation. The fixture owns what they are handed, so they must
    // go before it does.
    std::unique_ptr<Executor> NewExecutor() {
        return std::make_unique<Executor>(model, *environment, gate, nullptr, nullptr);
    }

    // Members are destroyed in reverse order, so the environment goes before the network it was
    // given.
    TestNetwork network;
    Model model;
    std::unique_ptr<Environment> environment;
    ExecutionGate gate;
};

// Takes the length from `a`, so `b` must have at least as many elements.
Values Sum(const Values& a, const Values& b) {
    Values sum(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        sum[i] = a[i] + b[i];
    }
    return sum;
}

/// Memory of a memfd holding `bytes` bytes.
struct FdMemory {
    // A `memorySize` of 0 means the whole file. `memorySize` and `offset` describe the memory
    // object, not the file, so the object can start inside the file or claim more than the file
    // holds. `protection` is passed to the memory alone; Write and Read use the descriptor and
    // work even when it is PROT_READ.
    explicit FdMemory(uint64_t bytes, int protection = PROT_READ | PROT_WRITE,
                      uint64_t memorySize = 0, uint64_t offset = 0)
        : fd(::memfd_create("executor-test", MFD_CLOEXEC)), memory(MemoryFd::kName) {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        EXPECT_EQ(memory.Set(memorySize != 0 ? memorySize : bytes, protection, fd, offset), 0);
    }
    // Tests that compare descriptor counts rely on this one being closed too.
    ~FdMemory() { ::close(fd); }

    // `at` counts from the start of the file, not of the memory object. With an object that starts
    // at 100, binding offset 64 is file position 164.
    void Write(uint64_t at, const void* data, size_t size) const {
        EXPECT_EQ(::pwrite(fd, data, size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
    }
    // Reads through the descriptor, so an executor's result shows up here only when its mapping is
    // shared with the file. `at` is a file position, as in Write.
    Values Read(uint64_t at) const {
        Values values(TestNetwork::kElements);
        EXPECT_EQ(::pread(fd, values.data(), TestNetwork::kBytes, static_cast<off_t>(at)),
                  static_cast<ssize_t>(TestNetwork::kBytes));
        return values;
    }

    int fd;
    MemoryFd memory;
};

TEST(ExecutorTest, ExecutionsOfOneCompilationKeepTheirOwnBindingsAcrossRuns) {
    Fixture fixture;
    auto first = fixture.NewExecutor();
    auto second = fixture.NewExecutor();
    // The executors are given the addresses of these vectors' elements, so the vectors must not be
    // resized or moved between runs.
    Values in[2][2] = {{fixture.network.Input(0), fixture.network.Input(1)},
                       {Values(8, 10.0f), Values(8, 0.25f)}};
    Values out[2] = {Values(8, -1.0f), Values(8, -1.0f)};
    Executor* executors[2] = {first.get(), second.get()};
    for (int e = 0; e < 2; ++e) {
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_EQ(executors[e]->SetInput(i, nullptr, in[e][i].data(), TestNetwork::kBytes), 0);
        }
        ASSERT_EQ(executors[e]->SetOutput(0, nullptr, out[e].data(), TestNetwork::kBytes), 0);
    }
    for (int round = 0; round < 2; ++round) {
        for (int e = 0; e < 2; ++e) {
            // Changing the value in place shows that a run reads through the bound pointer rather
            // than from a copy taken at binding. For the second execution, element 3 goes from 10
            // to 12 in round 0 and to 15 in round 1, so its sums there are 12.25 and 15.25.
            // Interleaving the executors would also expose one using the other's bindings.
            in[e][0][3] += static_cast<float>(round + e + 1);  // No binding again.
            ASSERT_EQ(executors[e]->StartCompute(), 0) << "round " << round << ", execution " << e;
            EXPECT_EQ(out[e], Sum(in[e][0], in[e][1])) << "round " << round << ", execution " << e;
        }
    }
}

TEST(ExecutorTest, BindingsAreCheckedAgainstTheModelAndTheCompiledGraph) {
    // The model declares a third input that the compiled graph does not have.
    Fixture fixture(TestDevice::kKindA, 3);
    auto executor = fixture.NewExecutor();
    const Values in(8, 1.0f);
    Values out(8, 0.0f);
    struct Case {
        int expected;
        bool input;
        uint32_t index;
        const void* buffer;
        uint64_t length;
    };
    // The rows run in order on one executor. A null buffer is accepted with length 0 but leaves
    // the input unbound, and is refused with any other length tried here. Index 2 passes the
    // model's count of three but not the graph's count of two; index 3 fails both. A short input
    // is refused at once, while a short output is accepted and left to the run.
    const Case kCases[] = {
        {QAVREN_SUCCESS, true, 0, in.data(), TestNetwork::kBytes},
        {QAVREN_SUCCESS, true, 0, in.data(), TestNetwork::kBytes + 4},  // Longer is fine.
        {QAVREN_INVALID_ARGUMENT, true, 0, in.data(), TestNetwork::kBytes - 1},
        {QAVREN_SUCCESS, true, 1, nullptr, 0},  // Binds nothing.
        {QAVREN_INVALID_ARGUMENT, true, 1, nullptr, 4},
        {QAVREN_INVALID_ARGUMENT, true, 2, in.data(), TestNetwork::kBytes},  // Not compiled.
        {QAVREN_INVALID_ARGUMENT, true, 3, in.data(), TestNetwork::kBytes},
        {QAVREN_SUCCESS, false, 0, out.data(), TestNetwork::kBytes - 1},  // Short: the run says.
        {QAVREN_INVALID_ARGUMENT, false, 1, out.data(), TestNetwork::kBytes},
    };
    for (const Case& test : kCases) {
        // The table holds const pointers to serve both directions; casting the const away is valid
        // because the output rows point at `out`, which is not const.
        const int result = test.input
                               ? executor->SetInput(test.index, nullptr, test.buffer, test.length)
                               : executor->SetOutput(test.index, nullptr,
                                                     const_cast<void*>(test.buffer), test.length);
        EXPECT_EQ(result, test.expected)
            << (test.input ? "input " : "output ") << test.index << ", length " << test.length;
    }
    // Input 1 was never bound.
    test::LogCapture log;
    // The output bound above is one byte short as well, yet the answer is about the missing input:
    // that check comes before the one on output size.
    EXPECT_EQ(executor->StartCompute(), QAVREN_INVALID_ARGUMENT);
    EXPECT_THAT(log.Lines(), testing::Contains("ERROR: Input #1 is not bound"));
}

TEST(ExecutorTest, AnOutputOneByteShortAnswersTooSmallAndWritesNothingPastIt) {
    Fixture fixture;
    auto executor = fixture.NewExecutor();
    const Values a = fixture.network.Input(0);
    const Values b = fixture.network.Input(1);
    // The eight extra bytes are guards behind the tensor, filled with a pattern so that a write
    // past the end shows.
    std::vector<uint8_t> out(TestNetwork::kBytes + 8, 0xA5);
    ASSERT_EQ(executor->SetInput(0, nullptr, a.data(), TestNetwork::kBytes), 0);
    ASSERT_EQ(executor->SetInput(1, nullptr, b.data(), TestNetwork::kBytes), 0);
    ASSERT_EQ(executor->SetOutput(0, nullptr, out.data(), TestNetwork::kBytes - 1), 0);
    EXPECT_EQ(executor->StartCompute(), QAVREN_OUTPUT_BUFFER_TOO_SMALL);
    // The whole buffer is compared, so this also shows that a refused run writes no partial result
    // inside the bound range.
    EXPECT_EQ(out, std::vector<uint8_t>(TestNetwork::kBytes + 8, 0xA5));

    // Binding again with room runs.
    ASSERT_EQ(executor->SetOutput(0, nullptr, out.data(), TestNetwork::kBytes), 0);
    ASSERT_EQ(executor->StartCompute(), 0);
    Values result(8);
    // The output was bound as raw bytes, so it is copied into floats before comparing.
    std::memcpy(result.data(), out.data(), TestNetwork::kBytes);
    EXPECT_EQ(result, Sum(a, b));
    EXPECT_EQ(out[TestNetwork::kBytes], 0xA5);
}

TEST(ExecutorTest, MemoryBindingsMapAtAnyOffsetAndAreReleasedBySuccess) {
    // Counted before anything is created and again after the scope closes, so a descriptor kept by
    // the memory, the executor or the environment would make the counts differ.
    const size_t descriptors = CountOpenDescriptors();
    {
        Fixture fixture;
        auto executor = fixture.NewExecutor();
        // The object starts 100 bytes into the file, off any page; the input sits at offset 64.
        const FdMemory memory(4096 + 200, PROT_READ | PROT_WRITE, 4096, 100);
        const Values a = fixture.network.Input(0);
        const Values b = fixture.network.Input(1);
        // The file has 4296 bytes and the object covers 100 to 4196. The inputs land at file
        // positions 164 and 356 and the output at 1124. mmap takes only page-aligned offsets, so
        // the mapping has to start earlier and the remainder be added to the address.
        memory.Write(100 + 64, a.data(), TestNetwork::kBytes);
        memory.Write(100 + 256, b.data(), TestNetwork::kBytes);
        ASSERT_EQ(executor->SetInputFromMemory(0, nullptr, memory.memory, 64, TestNetwork::kBytes),
                  0);
        ASSERT_EQ(executor->SetInputFromMemory(1, nullptr, memory.memory, 256, TestNetwork::kBytes),
                  0);
        ASSERT_EQ(
            executor->SetOutputFromMemory(0, nullptr, memory.memory, 1024, TestNetwork::kBytes), 0);
        ASSERT_EQ(executor->StartCompute(), 0);
        EXPECT_EQ(memory.Read(100 + 1024), Sum(a, b));

        // The run released the pools: the memory must be bound again.
        test::LogCapture log;
        // Nothing was bound in between, so this run meets the bindings of the finished one. It
        // must fail rather than touch pools that are no longer held.
        EXPECT_EQ(executor->StartCompute(), QAVREN_INVALID_ARGUMENT);
        EXPECT_THAT(log.Text(),
                    testing::HasSubstr("is bound to memory that the last run released"));
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(ExecutorTest, MemoryBindingsOutsideTheMemoryOrItsRightsAreRefused) {
    Fixture fixture;
    auto executor = fixture.NewExecutor();
    const FdMemory memory(4096);
    const FdMemory readOnly(4096, PROT_READ);
    // The object claims 8192 bytes over a file of 4096. Its row asks for the first 32 bytes, which
    // the file does hold, and is refused all the same: the object's full extent counts, not just
    // the range asked for.
    const FdMemory pastTheFile(4096, PROT_READ | PROT_WRITE, 8192);
    struct Case {
        const char* name;
        const Memory* memory;
        bool input;
        uint64_t offset;
        uint64_t length;
        int expected;
    };
    // A range may end exactly at the size: 4064 + 32 = 4096 passes and 4065 + 32 = 4097 does not.
    // In the wrapping row the 64-bit sum of offset and length is 1, so a check that merely added
    // the two would let it through. Read-only memory can serve an input but not an output, which
    // the run has to write.
    const Case kCases[] = {
        {"ends at the end", &memory.memory, true, 4096 - 32, 32, QAVREN_SUCCESS},
        {"one byte past the end", &memory.memory, true, 4096 - 31, 32, QAVREN_INVALID_ARGUMENT},
        {"offset and length wrap", &memory.memory, true, ~uint64_t{0}, 2, QAVREN_INVALID_ARGUMENT},
        {"length past the end", &memory.memory, true, 0, 4097, QAVREN_INVALID_ARGUMENT},
        {"index out of range", &memory.memory, true, 0, 32, QAVREN_INVALID_ARGUMENT},
        {"input on read-only memory", &readOnly.memory, true, 0, 32, QAVREN_SUCCESS},
        {"output on read-only memory", &readOnly.memory, false, 0, 32, QAVREN_INVALID_ARGUMENT},
        {"memory past the file", &pastTheFile.memory, true, 0, 32, QAVREN_INVALID_ARGUMENT},
    };
    for (const Case& test : kCases) {
        // The row is picked out by its name, so renaming it in the table would turn it into an
        // ordinary valid binding. Index 2 is the first one past the two inputs.
        const uint32_t index = std::string(test.name) == "index out of range" ? 2 : 0;
        const int result = test.input ? executor->SetInputFromMemory(index, nullptr, *test.memory,
                                                                     test.offset, test.length)
                                      : executor->SetOutputFromMemory(index, nullptr, *test.memory,
                                                                      test.offset, test.length);
        EXPECT_EQ(result, test.expected) << test.name;
    }
}

TEST(ExecutorTest, HardwareBufferPoolsCoverTheirPixelsOrBytes) {
    Fixture fixture;
    auto executor = fixture.NewExecutor();
    struct Case {
        AHardwareBuffer_Desc desc;
        uint64_t lastValidOffset;
    };
    // The blob is 1000 bytes, so a 32-byte tensor fits last at 968. The image has 16 x 8 pixels of
    // 4 bytes, 512 in all, so its last offset is 480. Had the size been taken from the width
    // alone, the second row would fail.
    const Case kCases[] = {
        {{.width = 1000,
          .height = 1,
          .layers = 1,
          .format = kAHardwareBufferFormatBlob,
          .usage = kAHardwareBufferUsageCpuReadOften | kAHardwareBufferUsageCpuWriteOften},
         1000 - 32},
        {{.width = 16,
          .height = 8,
          .layers = 1,
          .format = kAHardwareBufferFormatRgba8888,
          .usage = kAHardwareBufferUsageCpuReadOften | kAHardwareBufferUsageCpuWriteOften},
         512 - 32},
    };
    for (const Case& test : kCases) {
        AHardwareBuffer* buffer = nullptr;
        ASSERT_EQ(AHardwareBuffer_allocate(&test.desc, &buffer), 0);
        const MemoryAHWB memory(buffer, MemoryAHWB::kName);
        EXPECT_EQ(executor->SetInputFromMemory(0, nullptr, memory, test.lastValidOffset, 32), 0);
        // One byte further, the range ends at 1001 or 513, just outside the buffer.
        EXPECT_EQ(executor->SetInputFromMemory(0, nullptr, memory, test.lastValidOffset + 1, 32),
                  QAVREN_INVALID_ARGUMENT);
        executor.reset();  // Unlocks before the buffer goes.
        // The next row needs a live executor again, this time without a binding to the released
        // buffer.
        executor = fixture.NewExecutor();
        AHardwareBuffer_release(buffer);
    }
}

TEST(ExecutorTest, OutputDimensionsComeFromTheModelUnlessAnExtentIsUnknown) {
    struct Case {
        std::vector<uint32_t> declared;
        std::vector<uint32_t> expected;
    };
    // The compiled output has the single extent 8. A declared {2, 4} is kept although its rank
    // differs, and an extent of 0 counts as unknown and is replaced by the compiled one. An empty
    // list has no unknown extent, so it stays empty instead of becoming {8}.
    const Case kCases[] = {
        {{8}, {8}},
        {{2, 4}, {2, 4}},  // Declared wins.
        {{0}, {8}},
        {{}, {}},
    };
    for (const Case& test : kCases) {
        Fixture fixture(TestDevice::kKindA, 2, test.declared);
        auto executor = fixture.NewExecutor();
        std::vector<uint32_t> dims;
        ASSERT_EQ(executor->GetOutputDimensions(0, dims), 0);
        EXPECT_EQ(dims, test.expected);
        // There is a single output, so index 1 is the first invalid one.
        EXPECT_EQ(executor->GetOutputDimensions(1, dims), QAVREN_INVALID_ARGUMENT);
    }
}

TEST(ExecutorTest, TheLoopTimeOutIsCutToTheMaximum) {
    Fixture fixture;
    auto executor = fixture.NewExecutor();
    EXPECT_EQ(executor->GetLoopTimeoutNs(), 2'000'000'000U);
    test::LogCapture log;
    // Too large a value is cut, not refused: the call still succeeds, and the warning, the sole
    // line logged, is the one sign of it. Here 20 s become 15 s.
    EXPECT_EQ(executor->SetLoopTimeout(20'000'000'000), 0);
    EXPECT_EQ(executor->GetLoopTimeoutNs(), 15'000'000'000U);
    EXPECT_THAT(log.Lines(),
                testing::ElementsAre("WARNING: QavrenExecution_setLoopTimeout input exceeds the "
                                     "maximum allowed duration: 20000000000 > 15000000000"));
}

TEST(ExecutorTest, TheRuntimeGetsTheLoopTimeOutInMillisecondsAndASmallOneStaysALimit) {
    // The using-declaration makes LoopTimeoutMs callable from the test as a public member, and the
    // inherited constructors let Probe be built like an Executor.
    struct Probe : Executor {
        using Executor::Executor;
        using Executor::LoopTimeoutMs;
    };
    Fixture fixture;
    Probe probe(fixture.model, *fixture.environment, fixture.gate, nullptr, nullptr);
    EXPECT_EQ(probe.LoopTimeoutMs(), 2000U);
    // Nanoseconds are divided down to milliseconds, so 2'999'999 gives 2, but anything from 1 to
    // 999'999 gives 1, as plain division would turn a short limit into the 0 that a time out of 0
    // gives. The last row is first cut to 15 s, hence 15'000.
    const struct {
        uint64_t ns;
        uint32_t ms;
    } kCases[] = {{0, 0},         {1, 1},         {999'999, 1},
                  {1'000'000, 1}, {2'999'999, 2}, {20'000'000'000, 15'000}};
    // Takes in the warning that the last row sets off.
    const test::LogCapture quiet;
    for (const auto& [ns, ms] : kCases) {
        probe.SetLoopTimeout(ns);
        EXPECT_EQ(probe.LoopTimeoutMs(), ms) << ns;
    }
}

// Fenced runs, through the C interface.

QavrenExecution* HandleOf(Executor& executor) {
    // The C interface is given the address of an Executor as its handle. The handle owns nothing:
    // the unique_ptr still frees the executor, and the handle is good only as long as that lives.
    return reinterpret_cast<QavrenExecution*>(&executor);
}

// The caller owns the event and must give it to QavrenEvent_free. On failure the result is null
// and the test is marked as failed.
QavrenEvent* EventOver(int fd) {
    QavrenEvent* event = nullptr;
    EXPECT_EQ(QavrenEvent_createFromSyncFenceFd(fd, &event), 0);
    return event;
}

TEST(ExecutorTest, AFencedStartRunsOnceEveryDependencyHasSignalled) {
    // The first pass also opens what the sync library keeps for the life of the process.
    size_t descriptors = 0;
    // The count is taken at the start of the second pass and compared after it, so descriptors
    // opened once in the first pass do not look like a leak.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            descriptors = CountOpenDescriptors();
        }
        Fixture fixture(TestDevice::kKindFenced);
        ASSERT_TRUE(fixture.environment->IsFenceSupported());
        auto executor = fixture.NewExecutor();
        const Values a = fixture.network.Input(0);
        const Values b = fixture.network.Input(1);
        Values out(8, -1.0f);
        const FdMemory memory(4096);
        memory.Write(0, a.data(), TestNetwork::kBytes);
        ASSERT_EQ(executor->SetInputFromMemory(0, nullptr, memory.memory, 0, TestNetwork::kBytes),
                  0);
        ASSERT_EQ(executor->SetInputFromMemory(1, nullptr, memory.memory, 0, TestNetwork::kBytes),
                  0);
        ASSERT_EQ(
            executor->SetOutputFromMemory(0, nullptr, memory.memory, 128, TestNetwork::kBytes), 0);

        TestFence one;
        TestFence two;
        const QavrenEvent* dependencies[] = {EventOver(one.Fd()), EventOver(two.Fd())};
        // The start returns only once both dependencies have signalled.
        std::atomic<bool> bothSignalled = false;
        std::thread signaller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            one.Signal();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Set before the second signal: the start may return as soon as that signal arrives,
            // and with the opposite order the check below could still read false.
            bothSignalled = true;
            two.Signal();
        });
        QavrenEvent* event = nullptr;
        ASSERT_EQ(QavrenExecution_startComputeWithDependencies(HandleOf(*executor), dependencies, 2,
                                                               0, &event),
                  0);
        // Checked before the join, because after it the flag would be true even if the start had
        // not waited.
        EXPECT_TRUE(bothSignalled);
        signaller.join();
        // The start has returned but the result is not there yet: ftruncate left the file filled
        // with zeros, and the output range still reads as zeros until the event is waited on.
        EXPECT_EQ(memory.Read(128), Values(8, 0.0f));
        int fd = -1;
        // The descriptor handed out belongs to the caller; left open, it would upset the count at
        // the end.
        EXPECT_EQ(QavrenEvent_getSyncFenceFd(event, &fd), 0);
        ::close(fd);
        EXPECT_EQ(QavrenEvent_wait(event), 0);
        // Waiting again on a completed event must succeed as well.
        EXPECT_EQ(QavrenEvent_wait(event), 0);
        // Both inputs are bound to offset 0, so the sum is `a` with itself.
        EXPECT_EQ(memory.Read(128), Sum(a, a));
        QavrenEvent_free(event);
        for (const QavrenEvent* dependency : dependencies) {
            QavrenEvent_free(const_cast<QavrenEvent*>(dependency));
        }
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(ExecutorTest, AnEventOutlivesItsExecutionAndAnotherRunCompletesTheFencedOne) {
    const size_t descriptors = CountOpenDescriptors();
    {
        Fixture fixture(TestDevice::kKindFenced);
        auto executor = fixture.NewExecutor();
        const FdMemory memory(4096);
        const Values a = fixture.network.Input(0);
        memory.Write(0, a.data(), TestNetwork::kBytes);
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_EQ(
                executor->SetInputFromMemory(i, nullptr, memory.memory, 0, TestNetwork::kBytes), 0);
        }
        ASSERT_EQ(
            executor->SetOutputFromMemory(0, nullptr, memory.memory, 256, TestNetwork::kBytes), 0);
        QavrenEvent* first = nullptr;
        // A null array is fine as long as the count is 0.
        ASSERT_EQ(QavrenExecution_startComputeWithDependencies(HandleOf(*executor), nullptr, 0, 0,
                                                               &first),
                  0);
        // A synchronous run completes the fenced one first; the event then reads its result.
        Values out(8, -1.0f);
        // Only the output is bound anew, to a pointer; the inputs still come from the memory bound
        // above. The fenced run must nevertheless write to the memory it was started with, which
        // the next checks tell apart from `out`.
        ASSERT_EQ(executor->SetOutput(0, nullptr, out.data(), TestNetwork::kBytes), 0);
        EXPECT_EQ(executor->StartCompute(), 0);
        EXPECT_EQ(memory.Read(256), Sum(a, a));
        EXPECT_EQ(out, Sum(a, a));

        QavrenEvent* second = nullptr;
        // The inputs move from memory to pointers here. The output is still bound to `out`, so
        // nothing in this start refers to memory.
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_EQ(executor->SetInput(i, nullptr, a.data(), TestNetwork::kBytes), 0);
        }
        // A pointer binding runs synchronously: no fence, and the event answers at once.
        ASSERT_EQ(QavrenExecution_startComputeWithDependencies(HandleOf(*executor), nullptr, 0, 0,
                                                               &second),
                  0);
        int fd = 0;
        EXPECT_EQ(QavrenEvent_getSyncFenceFd(second, &fd), QAVREN_OPERATION_FAILED);
        // The executor goes first on purpose: both events must answer, and be freed, without it.
        executor.reset();
        EXPECT_EQ(QavrenEvent_wait(first), 0);
        EXPECT_EQ(QavrenEvent_wait(second), 0);
        QavrenEvent_free(first);
        QavrenEvent_free(second);
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(ExecutionThread, ExecutionsOfOneEnvironmentRunAtOnceFencedAndSynchronously) {
    // Each execution alternates between a synchronous run from pointers and a fenced one from
    // memory, on values of its own. A fenced run goes on after its start: its event completes
    // half of them, and the next run, of the same execution or of another, the others.
    constexpr int kThreads = 3;
    // Rounds repeat in fours: synchronous, fenced and waited on, synchronous, fenced and left
    // pending. 24 rounds give six such turns, and round 23 leaves an event pending at the end.
    constexpr int kRounds = 24;
    Fixture fixture(TestDevice::kKindFenced);
    std::latch start(kThreads);
    const auto runs = [&](int thread) {
        auto executor = fixture.NewExecutor();
        const FdMemory memory(4096);
        QavrenEvent* pending = nullptr;
        Values pendingSum;
        // Holds the threads back until each has its executor and memory, so that their runs
        // overlap.
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            // The values differ by thread and round, for example 2005 for thread 2 in round 5, so
            // a result that leaked from another execution or an earlier round would not match.
            const Values a(8, static_cast<float>(thread * 1000 + round));
            const Values b = fixture.network.Input(1);
            if (round % 2 == 0) {
                Values out(8, -1.0f);
                // Bound again in each synchronous round, since `a`, `b` and `out` live for one
                // iteration only and the round before may have bound memory.
                ASSERT_EQ(executor->SetInput(0, nullptr, a.data(), TestNetwork::kBytes), 0);
                ASSERT_EQ(executor->SetInput(1, nullptr, b.data(), TestNetwork::kBytes), 0);
                ASSERT_EQ(executor->SetOutput(0, nullptr, out.data(), TestNetwork::kBytes), 0);
                ASSERT_EQ(executor->StartCompute(), 0);
                EXPECT_EQ(out, Sum(a, b)) << "thread " << thread << ", round " << round;
                // The run above completed the fenced one left by the previous round, so its result
                // is read without a wait. For example, the event of round 3 is checked and freed
                // in round 4, before round 5 writes to the same memory.
                if (pending != nullptr) {
                    EXPECT_EQ(memory.Read(256), pendingSum) << "thread " << thread;
                    QavrenEvent_free(pending);
                    pending = nullptr;
                }
                continue;
            }
            // The two inputs and the output use the ranges at 0, 128 and 256, which do not overlap
            // at 32 bytes each. No event is pending at this point, so no unfinished run has its
            // inputs overwritten.
            memory.Write(0, a.data(), TestNetwork::kBytes);
            memory.Write(128, b.data(), TestNetwork::kBytes);
            ASSERT_EQ(
                executor->SetInputFromMemory(0, nullptr, memory.memory, 0, TestNetwork::kBytes), 0);
            ASSERT_EQ(
                executor->SetInputFromMemory(1, nullptr, memory.memory, 128, TestNetwork::kBytes),
                0);
            ASSERT_EQ(
                executor->SetOutputFromMemory(0, nullptr, memory.memory, 256, TestNetwork::kBytes),
                0);
            QavrenEvent* event = nullptr;
            ASSERT_EQ(QavrenExecution_startComputeWithDependencies(HandleOf(*executor), nullptr, 0,
                                                                   0, &event),
                      0);
            if (round % 4 == 1) {
                EXPECT_EQ(QavrenEvent_wait(event), 0);
                EXPECT_EQ(memory.Read(256), Sum(a, b))
                    << "thread " << thread << ", round " << round;
                QavrenEvent_free(event);
            } else {
                pending = event;
                // Kept because `a` and `b` are gone by the time the next round checks the result.
                pendingSum = Sum(a, b);
            }
        }
        // Frees the event of the last round without waiting on it, so freeing has to cope with a
        // run that may still be going.
        QavrenEvent_free(pending);
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back(runs, thread);
    }
    // The threads use `fixture` and `start` by reference, so they are joined before either goes
    // out of scope.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

/// The status of a run that failed behind an event without a fence.
class FailedRun : public FencedExecutionCallback {
public:
    int getExecutionStatus() const override { return QAVREN_INFERENCE_TIMEOUT; }
};

TEST(ExecutorTest, AFailedOrNullDependencyEndsTheStartBeforeItRuns) {
    Fixture fixture(TestDevice::kKindFenced);
    auto executor = fixture.NewExecutor();
    const Values a = fixture.network.Input(0);
    Values out(8, -1.0f);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(executor->SetInput(i, nullptr, a.data(), TestNetwork::kBytes), 0);
    }
    ASSERT_EQ(executor->SetOutput(0, nullptr, out.data(), TestNetwork::kBytes), 0);

    // With -1 there is no fence to wait on, so the outcome comes from the callback. Its time-out
    // status is not passed on: the start answers QAVREN_OPERATION_FAILED.
    const SyncFenceEvent failed(-1, std::make_shared<FailedRun>());
    const SyncFenceEvent* failing[] = {&failed};
    // A non-null marker, never dereferenced, so that the null check below proves the failed call
    // cleared the pointer.
    QavrenEvent* event = reinterpret_cast<QavrenEvent*>(1);
    EXPECT_EQ(QavrenExecution_startComputeWithDependencies(
                  HandleOf(*executor), reinterpret_cast<const QavrenEvent* const*>(failing), 1, 0,
                  &event),
              QAVREN_OPERATION_FAILED);
    EXPECT_EQ(event, nullptr);
    // Inputs and output are fully bound, so a start that ignored the dependency would have
    // replaced the -1 values.
    EXPECT_EQ(out, Values(8, -1.0f));

    // Two ways to pass a null dependency: an array whose entry is null and, below, no array with a
    // count of 1.
    const QavrenEvent* null[] = {nullptr};
    EXPECT_EQ(QavrenExecution_startComputeWithDependencies(HandleOf(*executor), null, 1, 0, &event),
              QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(
        QavrenExecution_startComputeWithDependencies(HandleOf(*executor), nullptr, 1, 0, &event),
        QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(out, Values(8, -1.0f));

    // Without bindings the start is refused and gives no event.
    auto unbound = fixture.NewExecutor();
    // A null array with a count of 0 passes the argument checks, so the refusal here comes from
    // the missing bindings.
    EXPECT_EQ(
        QavrenExecution_startComputeWithDependencies(HandleOf(*unbound), nullptr, 0, 0, &event),
        QAVREN_INVALID_ARGUMENT);
    EXPECT_EQ(event, nullptr);
}

}  // namespace
}  // namespace qavren::adapter

namespace qavren::adapter {
namespace {

TEST(ExecutorTest, OnlyAFinishedCompilationCreatesExecutions) {
    QavrenModel* model = nullptr;
    ASSERT_EQ(QavrenModel_create(&model), 0);
    const uint32_t dims[] = {1, 8};
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 2, dims, 0.0F, 0};
    QavrenModel_addOperand(model, &tensor);
    QavrenModel_addOperand(model, &tensor);
    const uint32_t inputs[] = {0};
    const uint32_t outputs[] = {1};
    QavrenModel_addOperation(model, QAVREN_RELU, 1, inputs, 1, outputs);
    QavrenModel_identifyInputsAndOutputs(model, 1, inputs, 1, outputs);
    ASSERT_EQ(QavrenModel_finish(model), 0);
    QavrenCompilation* compilation = nullptr;
    // The compilation is created but deliberately not finished, which is the state under test.
    ASSERT_EQ(QavrenCompilation_create(model, &compilation), 0);

    test::LogCapture log;
    // Starts non-null so that the check after the first call shows the pointer being reset on
    // failure.
    QavrenExecution* execution = reinterpret_cast<QavrenExecution*>(1);
    EXPECT_EQ(QavrenExecution_create(compilation, &execution), QAVREN_INVALID_STATE);
    EXPECT_EQ(execution, nullptr);
    EXPECT_EQ(QavrenExecution_create(nullptr, &execution), QAVREN_NULL_ARGUMENT);
    EXPECT_EQ(QavrenExecution_create(compilation, nullptr), QAVREN_NULL_ARGUMENT);
    // One line for each of the three calls, in call order and with nothing else logged.
    EXPECT_THAT(log.Lines(), testing::ElementsAre(
                                 "ERROR: QavrenExecution_create called with unfinished compilation",
                                 "ERROR: QavrenExecution_create passed a nullptr.",
                                 "ERROR: QavrenExecution_create passed a nullptr."));
    // The compilation was made from the model, so it is freed first.
    QavrenCompilation_free(compilation);
    QavrenModel_free(model);
}

}  // namespace
}  // namespace qavren::adapter
