// Accelerator results through the executor: grouped into programs of the micro-processor and run
// by the driver library's stand-in, synchronously and behind a fence. Their commands are copies;
// where a run is to fail, the program's copy of a command is damaged after the network was
// loaded, and the accelerator refuses it.

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/device/KRIXDevice.h"
#include "qavren/proprietary/zovsys/CommandMeta.h"
#include "qavren/proprietary/zovsys/GraphAnalyzer.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/proprietary/zovsys/RizizEDevice.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"
#include "qavren/runtime/QoS.h"
#include "tests/proprietary/zovsys/KrixNetwork.h"
#include "tests/proprietary/zovsys/Mappings.h"
#include "tests/support/KrixCommands.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFence.h"

namespace qavren::test {
namespace {

using platforms::zovsys::ZOVSysGraphAnalyzer;
using platforms::zovsys::V1_0::RizizECompiledResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = compiler::TargetId::Kind;

// Both values are bits of one status word. A synchronous run whose device fails reports both, 2 |
// 4 = 6, while a fenced run reports the device's bit alone, 4.
constexpr int32_t kEngineFailed = 2;
constexpr int32_t kDeviceFailed = 4;

/// Byte offsets of the program's header, and of the fields of a meta from its start.
constexpr uint64_t kPriorityOffset = 17;
// This field is 16 bits wide and directly follows the single priority byte at 17, so a test must
// read it as uint16_t; a wider read would take in the deadline at 20.
constexpr uint64_t kAbortTimeOffset = 18;
constexpr uint64_t kDeadlineOffset = 20;
constexpr uint64_t kUserPidOffset = 22;
constexpr uint64_t kFlagsOffset = 24;
constexpr uint64_t kDriverTimeField = 4;
constexpr uint64_t kHardwareTimeField = 8;
constexpr uint64_t kSuggestedTimeField = 12;
constexpr uint64_t kBandwidthField = 16;
constexpr uint64_t kBoostField = 25;

// Copying through memcpy lets a field be read at any offset, aligned or not, without breaking
// aliasing rules. There is no bounds check: offset + sizeof(T) must lie inside the program.
template <typename T>
T Read(const uint8_t* bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

/// One accelerator step from input 0 to output 0.
KrixNetwork OneStep(uint32_t commands) {
    KrixNetwork network;
    // Objects 1 and 2 are the largest ids this network names, which is why the program built from
    // it later gets 3 as the id of its own code object.
    network.AddStep({.commands = commands, .input = {1, false, 0}, .output = {2, false, 0}});
    return network;
}

// Takes a network as far as the start of execution, after which the grouped program lies in device
// memory and ProgramBytes can find it. The checks are EXPECT and not ASSERT because a function
// that returns a value cannot use ASSERT, so a failure here is recorded and the test goes on.
std::unique_ptr<Environment> Prepared(KrixNetwork& description) {
    std::vector<std::string> args = {""};
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    EXPECT_TRUE(environment->SetCompiledNetwork(description.Build()));
    EXPECT_TRUE(environment->NotifyExecutionStart());
    return environment;
}

// The index is not checked, so tests first assert the number of results where it matters. The
// reference points into the environment's network and ends with the environment.
dla::CompiledResult& Program(Environment& environment, uint32_t index = 0) {
    return *environment.GetCompiledNetwork()->GetEntryGraph().GetCompiledResults()[index];
}

/// The program's bytes in device memory.
const uint8_t* ProgramBytes(Environment& environment, dla::CompiledResult& program,
                            uint64_t* size = nullptr) {
    // The program is found through its first code object: the memory map gives the buffer that
    // holds it, and the buffer's handle leads to the bytes.
    const dla::MemoryMap::BufferInfo* buffer =
        program.GetMemoryMap().QueryBufferInfo(program.GetCodeObjId(0));
    if (size != nullptr) {
        *size = buffer->targetSize;
    }
    // The program belongs to the micro-processor's device, so its manager has to be asked. The
    // grouped accelerator results have a manager of their own, see AddressOf.
    const DeviceMemoryManager& manager =
        environment.GetExecutor().GetDeviceMemoryManager(compiler::TargetId::ZOVSYS_1_0);
    // This is the memory that a run itself uses and not a snapshot. A test can therefore fetch the
    // pointer once, change bytes through it before a run and read the status and times from it
    // afterwards.
    return static_cast<const uint8_t*>(manager.GetHostPtr(buffer->handle));
}

/// The offset of meta `index` in the program.
uint32_t MetaAt(const uint8_t* bytes, uint32_t index) {
    // A table of 4-byte offsets starts at byte 44: meta 0 has its entry at 44 and meta 1 at 48. In
    // a program of one meta the entry holds 64.
    return Read<uint32_t>(bytes, 44 + 4 * uint64_t{index});
}

/// The device status that the micro-processor wrote into the program's flags.
uint32_t DeviceStatus(const uint8_t* bytes) {
    // The status takes bits 2 to 5 of the 64-bit flags. Flags whose low bits are 0b1001 give
    // status 2, and bit 0 beside it is the preference of the quality of service.
    return (Read<uint64_t>(bytes, kFlagsOffset) >> 2) & 0xF;
}

/// The device address of a grouped result's object, from its own device's manager.
uint64_t AddressOf(Environment& environment, const dla::CompiledResult& grouped, uint64_t id) {
    // A grouped result keeps its own target kind, and its handles mean something only to the
    // manager of that kind, not to the program's.
    const DeviceMemoryManager& manager =
        environment.GetExecutor().GetDeviceMemoryManager(grouped.GetTargetKind());
    const dla::MemoryMap::BufferInfo* buffer = grouped.GetMemoryMap().QueryBufferInfo(id);
    // Several objects may share a buffer, so the object's offset is added to the buffer's base.
    // The object must exist in this result's map, since the lookup is dereferenced unchecked.
    return manager.GetDevBufferRef(buffer->handle) +
           grouped.GetMemoryMap().QueryObject(id)->offsetInBuffer;
}

/// Clears the tile counts of the first command in a program of one meta: the accelerator refuses
/// the command when it runs.
void DamageFirstCommand(Environment& environment) {
    // Only the program's copy changes, so this must follow the preparation that writes it. The
    // damage stays for every later run of the same environment.
    auto* bytes = const_cast<uint8_t*>(ProgramBytes(environment, Program(environment)));
    // In a program of one meta the commands start at byte 192, and a register is a 4-byte word at
    // four times its number. With more metas the commands would start elsewhere and this would hit
    // other data.
    std::memset(bytes + 192 + 4 * static_cast<uint32_t>(krix::V1_X::RegId::TileCnt), 0, 4);
}

// Binds 64 bytes of host memory to input 0 and output 0 for as long as it lives. It must outlast
// the run, which for a fenced run means until the run has been completed and not merely submitted.
struct Bound {
    explicit Bound(Environment& environment) : input(64, 3), output(64, 0) {
        Executor& executor = environment.GetExecutor();
        // A constructor cannot use ASSERT either, so a refused binding is recorded and the run is
        // still tried.
        EXPECT_TRUE(executor.SetInferenceInput(0, input.data(), input.size(), nullptr, 0));
        EXPECT_TRUE(executor.SetInferenceOutput(0, output.data(), output.size(), nullptr, 0));
    }

    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
};

TEST(RizizEDevice, OneAcceleratorStepBecomesAProgramOfOneMeta) {
    KrixNetwork description = OneStep(3);
    auto environment = Prepared(description);
    // This has to be an ASSERT, because Program then indexes the first result without a check.
    ASSERT_EQ(environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults().size(), 1u);
    dla::CompiledResult& program = Program(*environment);
    ASSERT_EQ(program.GetTargetKind(), compiler::TargetId::ZOVSYS_1_0);
    Device& device = environment->GetExecutor().GetDevice(compiler::TargetId::ZOVSYS_1_0);
    EXPECT_THAT(*device.GetSubgraphTypes(program), ElementsAre(compiler::TargetId::KRIX_2_1));
    EXPECT_TRUE(environment->IsFenceSupported());

    uint64_t size = 0;
    const uint8_t* bytes = ProgramBytes(*environment, program, &size);
    // For three commands this is 332 + 1344 = 1676 bytes; each further command of this step adds
    // 448.
    EXPECT_EQ(size, 332u + 448 * 3);
    EXPECT_EQ(Read<uint64_t>(bytes, 0), 0x3d2070ece309c231u);
    // Bit 62 alone is set before the first run, so the device status in bits 2 to 5 starts at 0.
    EXPECT_EQ(Read<uint64_t>(bytes, 24), 0x4000000000000000u);
    EXPECT_EQ(Read<uint32_t>(bytes, 32), 1u);
    EXPECT_EQ(Read<uint32_t>(bytes, 44), 64u);        // the meta
    EXPECT_EQ(Read<uint32_t>(bytes, 64), 2u);         // of the accelerator
    EXPECT_EQ(Read<uint8_t>(bytes, 64 + 25), 100u);   // boost
    EXPECT_EQ(Read<uint32_t>(bytes, 64 + 36), 128u);  // its code-object section
    EXPECT_EQ(Read<uint32_t>(bytes, 128), 192u);      // the commands
    EXPECT_EQ(Read<uint32_t>(bytes, 128 + 8), 448u * 3);
    EXPECT_EQ(Read<uint32_t>(bytes, 128 + 20), 3u);
    // The meta holds the offset of its commands directly as well as through its code-object
    // section; the test of linked steps finds the commands by this field.
    EXPECT_EQ(Read<uint32_t>(bytes, 64 + 52), 192u);
    // This is a double read: the word at 36 is the offset of the successor table, and the table's
    // first word is the number of successors of meta 0. The word at 40 leads to the predecessors
    // in the same way.
    EXPECT_EQ(Read<uint32_t>(bytes, Read<uint32_t>(bytes, 36)), 0u);  // no successors
    EXPECT_EQ(Read<uint32_t>(bytes, Read<uint32_t>(bytes, 40)), 0u);  // no predecessors
    EXPECT_EQ(program.GetCodeObjId(0), 3u);  // the largest IO object id and one

    // The commands are the step's, with the static's address bound in already.
    const dla::CompiledResult& step = *RizizECompiledResult::Of(program)->GetGroupedResults()[0];
    const uint64_t first = AddressOf(*environment, step, KrixNetwork::FirstStatic(0));
    EXPECT_EQ(Read<uint32_t>(bytes, 192 + 4), first);
    // The statics lie in one buffer at fixed distances from the first, 256 and 768 bytes, so a
    // changed layout of the constants shows up here.
    EXPECT_EQ(AddressOf(*environment, step, KrixNetwork::FirstStatic(0) + 1) - first, 256u);
    EXPECT_EQ(AddressOf(*environment, step, KrixNetwork::FirstStatic(0) + 2) - first, 768u);
    // The first 12 bytes of a command hold three addresses, the input at 0, the static at 4 and
    // the output at 8, which differ from the description once they are bound. Everything behind
    // them must match: for command 1 these are bytes 460 to 895.
    for (uint32_t command = 0; command < 3; ++command) {
        const uint32_t at = 448 * command + 12;
        EXPECT_EQ(std::memcmp(bytes + 192 + at, description.Code(0).data() + at, 448 - 12), 0);
    }
    // Word 84 of the third command lies at 896 + 336 = 1232 from the start of the commands; its
    // value shows that the last command also arrived whole and in its place.
    EXPECT_EQ(Read<uint32_t>(bytes + 192, 448 * 2 + 4 * 84), 3u);
}

TEST(RizizEDevice, ARunOfCommandsTheAcceleratorRefusesFailsWithItsReasonEveryTime) {
    KrixNetwork description = OneStep(2);
    auto environment = Prepared(description);
    DamageFirstCommand(*environment);
    const uint8_t* bytes = ProgramBytes(*environment, Program(*environment));
    const dla::CompiledResult& step =
        *RizizECompiledResult::Of(Program(*environment))->GetGroupedResults()[0];
    // The second round shows that a failed run leaves the environment usable and that the status
    // is written anew, not left over from the first.
    for (int run = 0; run < 2; ++run) {
        const Bound bound(*environment);
        // The run never reports -1, so a status that was not written at all would be noticed.
        int32_t status = -1;
        LogCapture log;
        EXPECT_FALSE(environment->Inference({.status = &status}));
        EXPECT_EQ(status, kEngineFailed | kDeviceFailed);
        EXPECT_THAT(log.Text(), HasSubstr("ZOVSys program failed: meta 0: command "));
        // The micro-processor leaves 2 in the status bits for a refused command, and this is what
        // becomes kDeviceFailed for the caller.
        EXPECT_EQ((Read<uint64_t>(bytes, 24) >> 2) & 0xF, 2u);
        // A failing run must leave the magic number whole, or the next run would be turned away
        // before it is submitted.
        EXPECT_EQ(Read<uint64_t>(bytes, 0), 0x3d2070ece309c231u);
        // The tensors' addresses were patched into the program's copy of the commands.
        EXPECT_EQ(Read<uint32_t>(bytes, 192), AddressOf(*environment, step, 1));
        EXPECT_EQ(Read<uint32_t>(bytes, 192 + 8), AddressOf(*environment, step, 2));
    }
}

TEST(RizizEDevice, TheQualityOfServiceGoesIntoTheProgramAndItsMeasurementsComeBack) {
    KrixNetwork description = OneStep(1);
    auto environment = Prepared(description);
    // The executor's own record is changed here, after the preparation. The values must therefore
    // be carried into the header and the metas at each run and not just when the program is built.
    QoSInfo& qos = *environment->GetExecutor().GetQoSInfo();
    qos.priority = QoS::JobPriorityLevel::Low;
    qos.deadline = 300;
    qos.abortTime = 4000;
    qos.userPID = 4242;
    qos.SetBoostValue(55);
    qos.SetBandwidth(77);
    SubgraphQoSInfo& record = *qos.GetSubgraphQoSInfo(0);
    // The number of sub-commands has to equal the number of metas for the record's entries to be
    // copied; the end of this test breaks that on purpose.
    ASSERT_EQ(record.GetNumSubCmd(), 1u);
    const uint8_t* bytes = ProgramBytes(*environment, Program(*environment));
    const uint32_t meta = MetaAt(bytes, 0);
    // The preference ends up in bit 0 of the flags. Going from 1 to 0 shows that a later run also
    // clears the bit, which a plain OR into the flags would not do.
    for (const uint8_t preference : {1, 0}) {
        SCOPED_TRACE(int{preference});
        qos.preference = static_cast<QoS::Preference>(preference);
        QoSInfoBase& entry = record.GetEntries()[0];
        entry.suggestedTime = 1234;
        // Not a time the program measures: the entry must take the program's.
        entry.execTime = 999999;
        const Bound bound(*environment);
        LogCapture log;
        // The result of the run is not looked at, because only the fields that travel to and from
        // the program matter here.
        environment->Inference({});
        EXPECT_EQ(Read<uint8_t>(bytes, kPriorityOffset), 20u);
        EXPECT_EQ(Read<uint16_t>(bytes, kAbortTimeOffset), 4000u);
        EXPECT_EQ(Read<uint16_t>(bytes, kDeadlineOffset), 300u);
        EXPECT_EQ(Read<uint16_t>(bytes, kUserPidOffset), 4242u);
        EXPECT_EQ(Read<uint64_t>(bytes, kFlagsOffset) & 1, preference);
        EXPECT_EQ(Read<uint32_t>(bytes, meta + kSuggestedTimeField), 1234u);
        EXPECT_EQ(Read<uint32_t>(bytes, meta + kBandwidthField), 77u);
        EXPECT_EQ(Read<uint8_t>(bytes, meta + kBoostField), 55u);
        EXPECT_EQ(record.GetBandwidthAt(0), 77u);
        EXPECT_EQ(record.GetBoostValueAt(0), 55u);
        // The hardware time of the meta is copied back into the entry, replacing the 999999 put
        // there before the run.
        EXPECT_EQ(Read<uint32_t>(bytes, meta + kHardwareTimeField), record.GetExecTimeAt(0));
    }
    // A record of another number of sub-commands than the program's metas touches no meta.
    record.GetEntries().resize(2);
    // With two entries against one meta, 4321 must not arrive and the meta keeps 1234. The header
    // does not depend on the entries, so its deadline still changes from 300 to 301.
    record.GetEntries()[0].suggestedTime = 4321;
    qos.deadline = 301;
    const Bound bound(*environment);
    LogCapture log;
    environment->Inference({});
    EXPECT_EQ(Read<uint16_t>(bytes, kDeadlineOffset), 301u);
    EXPECT_EQ(Read<uint32_t>(bytes, meta + kSuggestedTimeField), 1234u);
}

TEST(RizizEDevice, AProgramWithoutItsMagicIsNotSubmitted) {
    KrixNetwork description = OneStep(1);
    auto environment = Prepared(description);
    auto* bytes = const_cast<uint8_t*>(ProgramBytes(*environment, Program(*environment)));
    // Flipping one bit within the first eight bytes is enough, since the magic number is compared
    // as a whole.
    bytes[3] ^= 1;
    const Bound bound(*environment);
    int32_t status = -1;
    LogCapture log;
    EXPECT_FALSE(environment->Inference({.status = &status}));
    // The run returns false, yet the status is 0 and not -1: it was written, but no engine or
    // device bit is set because nothing ran.
    EXPECT_EQ(status, 0);
    EXPECT_THAT(log.Text(), HasSubstr("are corrupted. magic number"));
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("ZOVSys program failed")));
    // The flags are still those of the preparation, which confirms that the micro-processor never
    // saw the program.
    EXPECT_EQ(Read<uint64_t>(bytes, 24), 0x4000000000000000u);
}

TEST(RizizEDevice, AFencedRunSignalsItsFenceAndItsCallbackGivesTheStatus) {
    KrixNetwork description = OneStep(1);
    auto environment = Prepared(description);
    DamageFirstCommand(*environment);
    // Both 0 and -1 count as no input fence. Another descriptor, such as the 5 used further down,
    // is refused.
    for (const int none : {0, -1}) {
        const Bound bound(*environment);
        FenceInfo fence;
        fence.inputFd = none;
        int32_t status = -1;
        LogCapture log;
        ASSERT_TRUE(environment->InferenceFenced({.status = &status, .fence = &fence}));
        ASSERT_GT(fence.outputFd, 0);
        ASSERT_NE(fence.callback, nullptr);
        // The descriptor becomes readable when the run is over. The 10 seconds are only a limit
        // that keeps a broken run from hanging the test.
        pollfd wait{fence.outputFd, POLLIN, 0};
        EXPECT_EQ(::poll(&wait, 1, 10000), 1);
        // The callback is what completes the run: it fills in status and time and then clears
        // itself, so a caller can tell from a null callback that the record is final and must not
        // call it again.
        fence.callback(fence.callbackContext);
        EXPECT_EQ(fence.status, kDeviceFailed);
        EXPECT_GT(fence.time, 0u);
        EXPECT_EQ(fence.callback, nullptr);
        ::close(fence.outputFd);
    }
    const Bound bound(*environment);
    FenceInfo fence;
    fence.inputFd = 5;
    LogCapture log;
    EXPECT_FALSE(environment->InferenceFenced({.fence = &fence}));
    EXPECT_THAT(log.Text(), HasSubstr("ZOVSys 1.0 don't support fences for input"));
}

TEST(RizizEDevice, OnlyDeviceStatusesOneAndTwoReachAFencedRunsStatus) {
    KrixNetwork description = OneStep(1);
    auto environment = Prepared(description);
    auto* bytes = const_cast<uint8_t*>(ProgramBytes(*environment, Program(*environment)));
    LogCapture log;
    // These are all the values that the four status bits can hold, so no device status is left
    // untested.
    for (uint64_t device = 0; device < 16; ++device) {
        SCOPED_TRACE(device);
        const Bound bound(*environment);
        FenceInfo fence;
        fence.inputFd = -1;
        ASSERT_TRUE(environment->InferenceFenced({.fence = &fence}));
        pollfd wait{fence.outputFd, POLLIN, 0};
        // The wait has to succeed before the flags are touched, or the thread that runs the
        // program could still write over the test's value.
        ASSERT_EQ(::poll(&wait, 1, 10000), 1);
        // The program is over: the status that the micro-processor leaves is the test's.
        const uint64_t flags = Read<uint64_t>(bytes, kFlagsOffset);
        // Bits 2 to 5 are cleared and refilled while the other flags stay. For device 2 the new
        // bits are 2 << 2 = 8; the shift binds tighter than the OR.
        const uint64_t status = (flags & ~(uint64_t{0xF} << 2)) | device << 2;
        std::memcpy(bytes + kFlagsOffset, &status, sizeof status);
        // The callback reads the flags only now, so it sees the planted status: 1 gives a timeout,
        // 2 gives 4, and the other fourteen values give 0.
        fence.callback(fence.callbackContext);
        EXPECT_EQ(fence.status, device == 1   ? InferenceOptions::kTimeout
                                : device == 2 ? kDeviceFailed
                                              : 0);
        ::close(fence.outputFd);
    }
}

TEST(RizizEDevice, ANewRunOrTheDevicesEndCompletesTheFencedRunBeforeIt) {
    KrixNetwork description = OneStep(1);
    auto environment = Prepared(description);
    DamageFirstCommand(*environment);
    LogCapture log;
    // The caller's memory lives until its run is complete.
    FenceInfo first;
    first.inputFd = 0;
    // Each run has memory of its own, because both bindings must stay alive together until the
    // second run is complete.
    const Bound firstBound(*environment);
    ASSERT_TRUE(environment->InferenceFenced({.fence = &first}));
    FenceInfo second;
    second.inputFd = 0;
    const Bound secondBound(*environment);
    // Nothing has waited for the first run or called its callback, so this submission itself has
    // to finish it before the program can be used again.
    ASSERT_TRUE(environment->InferenceFenced({.fence = &second}));
    // The first record was completed by the second run and keeps its status.
    EXPECT_EQ(first.callback, nullptr);
    EXPECT_EQ(first.status, kDeviceFailed);
    // The environment is ended by hand while second and both bindings still live. Left to the end
    // of the scope, the bindings, declared later, would be destroyed before it with a run still
    // open.
    environment.reset();
    EXPECT_EQ(second.callback, nullptr);
    EXPECT_EQ(second.status, kDeviceFailed);
    ::close(first.outputFd);
    ::close(second.outputFd);
}

TEST(RizizEDevice, EnvironmentsGiveBackTheirDescriptorsAndMappings) {
    // One round covers both ways of running: a synchronous run of two linked steps, then a fenced
    // run that is still open when its environment ends.
    const auto round = [] {
        KrixNetwork description;
        description.AddStep({.input = {1, false, 0}, .output = {7, true}});
        description.AddStep({.input = {7, true}, .output = {3, false, 0}});
        auto environment = Prepared(description);
        LogCapture log;
        {
            // The inner scope releases this binding as soon as the synchronous run has returned.
            const Bound bound(*environment);
            environment->Inference({});
        }
        KrixNetwork single = OneStep(1);
        auto fenced = Prepared(single);
        const Bound bound(*fenced);
        FenceInfo fence;
        fence.inputFd = 0;
        ASSERT_TRUE(fenced->InferenceFenced({.fence = &fence}));
        // Ending the environment completes the open run while its memory and fence record still
        // exist. The output descriptor belongs to the caller and is closed separately, otherwise
        // it would be counted as left behind.
        fenced.reset();
        ::close(fence.outputFd);
    };
    // The stand-in runs a fenced program on a thread of its own, which must not get a heap arena
    // of its own. The first rounds leave the thread stacks that later ones reuse.
    ::mallopt(M_ARENA_MAX, 1);
    for (int i = 0; i < 5; ++i) {
        round();
    }
    // The counts are taken after five warm-up rounds, when lazily made resources exist. A single
    // descriptor kept per round would then show as 20 more at the end.
    const size_t descriptors = CountOpenDescriptors();
    const size_t mappings = CountMappings();
    for (int i = 0; i < 20; ++i) {
        round();
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
    // Where mappings are not measured, the comparison would say nothing, so only the descriptors
    // are checked.
    if (kMappingsAreMeasured) {
        EXPECT_EQ(CountMappings(), mappings);
    }
}

TEST(RizizEDevice, LinkedStepsShareOneProgramAndTheConsumerReadsTheProducersBuffer) {
    KrixNetwork description;
    // Object 7 is the link: the first step writes it and the second reads it, and its flag of true
    // sets it apart from the network's own input and output.
    description.AddStep({.input = {1, false, 0}, .output = {7, true}});
    description.AddStep({.input = {7, true}, .output = {3, false, 0}});
    auto environment = Prepared(description);
    ASSERT_EQ(environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults().size(), 1u);
    dla::CompiledResult& program = Program(*environment);
    // The linked object counts among the ids as well, so the code object is 7 + 1 = 8 and not 3 +
    // 1.
    EXPECT_EQ(program.GetCodeObjId(0), 8u);
    // The link is inside the program: neither an input nor an output of it.
    EXPECT_EQ(program.GetIOMap().GetInputMap().size(), 1u);
    EXPECT_EQ(program.GetIOMap().GetOutputMap().size(), 1u);
    EXPECT_TRUE(program.GetIOMap().GetInputMap().contains(0));

    const uint8_t* bytes = ProgramBytes(*environment, program);
    EXPECT_EQ(Read<uint32_t>(bytes, 32), 2u);
    // The table lists for each meta a count followed by that many indexes. Here it reads 1, 1, 0:
    // meta 0 has one successor, meta 1, and meta 1 has none. The predecessors begin 0, 1: none for
    // meta 0, one for meta 1.
    const uint32_t successors = Read<uint32_t>(bytes, 36);
    EXPECT_EQ(Read<uint32_t>(bytes, successors), 1u);
    EXPECT_EQ(Read<uint32_t>(bytes, successors + 4), 1u);
    EXPECT_EQ(Read<uint32_t>(bytes, successors + 8), 0u);
    const uint32_t predecessors = Read<uint32_t>(bytes, 40);
    EXPECT_EQ(Read<uint32_t>(bytes, predecessors), 0u);
    EXPECT_EQ(Read<uint32_t>(bytes, predecessors + 4), 1u);
    // The entry at 44 or 48 gives the meta, and the word 52 bytes into it gives the offset of its
    // commands.
    const uint32_t producer = Read<uint32_t>(bytes, Read<uint32_t>(bytes, 44) + 52);
    const uint32_t consumer = Read<uint32_t>(bytes, Read<uint32_t>(bytes, 48) + 52);
    // The first word of the consumer's command is its input address and the word at 8 of the
    // producer's is its output address; if they are equal, no copy is needed between the steps.
    EXPECT_EQ(Read<uint32_t>(bytes, consumer), Read<uint32_t>(bytes, producer + 8));
    const auto& grouped = RizizECompiledResult::Of(program)->GetGroupedResults();
    EXPECT_EQ(AddressOf(*environment, *grouped[1], 7), AddressOf(*environment, *grouped[0], 7));
}

/// A step of `count` copies of [1, 2, 3, 4] bytes from `input` to `output`, real commands that
/// the accelerator computes.
KrixNetwork::Step CopySteps(uint32_t count, KrixNetwork::Tensor input, KrixNetwork::Tensor output) {
    using model::F;
    // Turns a field into the byte offset of its register within a command, at 4 bytes a register.
    const auto offsetOf = [](F field) {
        return 4 * static_cast<uint32_t>(krix::V1_X::Info(field).reg);
    };
    constexpr model::Shape kShape{1, 2, 3, 4};
    KrixNetwork::Step step{.input = input, .output = output};
    step.code.resize(size_t{count} * KrixNetwork::kCommandBytes);
    for (uint32_t index = 0; index < count; ++index) {
        model::CommandBuilder copy;
        copy.Input(0, kShape, model::Type::UInt8).Output(0, kShape, model::Type::UInt8);
        copy.Set(F::SwcmdId, index + 1);
        const uint32_t at = index * KrixNetwork::kCommandBytes;
        std::memcpy(step.code.data() + at, copy.Words().data(), KrixNetwork::kCommandBytes);
        // The builder knows no addresses, so each command lists the two places where the address
        // of an object has to be filled in. The offsets count from the start of the step's code,
        // hence the added position of the command.
        step.binds.push_back({at + offsetOf(F::InputActiAddr), input.id});
        step.binds.push_back({at + offsetOf(F::OutputActiAddr), output.id});
    }
    return step;
}

TEST(RizizEDevice, AnAbortTimeThatPassesBeforeTheLastMetaEndsTheRunAsATimeOut) {
    // The first meta's copies take many milliseconds on the functional model; the second one's
    // copy never runs once an abort time of 1 ms has passed.
    constexpr uint32_t kCopies = 10000;
    KrixNetwork description;
    // All copies read and write the same two objects, so their number changes how long the meta
    // takes and not what it produces.
    description.AddStep(CopySteps(kCopies, {1, false, 0}, {7, true}));
    description.AddStep(CopySteps(1, {7, true}, {3, false, 0}));
    auto environment = Prepared(description);
    const uint8_t* bytes = ProgramBytes(*environment, Program(*environment));
    ASSERT_EQ(Read<uint32_t>(bytes, 32), 2u);
    QoSInfo& qos = *environment->GetExecutor().GetQoSInfo();
    {
        // This first run is the control: without the abort time of 1 ms both metas finish, and the
        // first is shown to take longer than 2000 microseconds. Without that check, a fast machine
        // could make the timeout below a matter of luck.
        const Bound bound(*environment);
        int32_t status = -1;
        LogCapture log;
        ASSERT_TRUE(environment->Inference({.status = &status})) << log.Text();
        EXPECT_EQ(status, 0);
        EXPECT_GT(Read<uint32_t>(bytes, MetaAt(bytes, 0) + kDriverTimeField), 2000u)
            << "the first meta is too quick to outlast an abort time of 1 ms twice over";
        EXPECT_GT(Read<uint32_t>(bytes, MetaAt(bytes, 1) + kDriverTimeField), 0u);
    }
    qos.abortTime = 1;
    const Bound bound(*environment);
    int32_t status = -1;
    LogCapture log;
    EXPECT_FALSE(environment->Inference({.status = &status}));
    // A timeout takes the place of the device's failure bit, while the engine's bit is set as in
    // any failed synchronous run.
    EXPECT_EQ(status, InferenceOptions::kTimeout | kEngineFailed);
    EXPECT_EQ(DeviceStatus(bytes), 1u);
    EXPECT_THAT(log.Text(), HasSubstr("the abort time has passed"));
    // The control run left a time above 0 in this field, so the 0 shows both that the field is
    // reset for a new run and that the second meta never started.
    EXPECT_EQ(Read<uint32_t>(bytes, MetaAt(bytes, 1) + kDriverTimeField), 0u);
}

TEST(KRIXPMUProfiler, AnEnabledProfilerReservesBuffersPerCoreAndReportsTheirRecords) {
    std::vector<std::string> args = {""};
    // Prepared cannot be used here, because the profiler has to be enabled before the network is
    // prepared: that is when the program gets its section for the counters.
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    // The device is created ahead of the network to reach its profiler. The cast relies on this
    // target kind being served by RizizEDevice.
    auto& device = static_cast<platforms::zovsys::V1_0::RizizEDevice&>(
        *environment->GetExecutor().PrepareDevice(compiler::TargetId::ZOVSYS_1_0));
    platforms::krix_linux::V1_X::KRIXPMUProfiler& profiler = device.GetProfiler();
    // The two numbers of a counter are stored as single bytes, 3, 4, 5, 6 at offsets 10 to 13 of
    // the section, and are printed side by side in the report as 34 and 56.
    profiler.Enable({{"cycles", 3, 4}, {"stalls", 5, 6}});
    KrixNetwork description = OneStep(1);
    ASSERT_TRUE(environment->SetCompiledNetwork(description.Build()));
    ASSERT_TRUE(environment->NotifyExecutionStart());
    const uint8_t* bytes = ProgramBytes(*environment, Program(*environment));
    const uint32_t pmu = Read<uint32_t>(bytes, 64 + 48);
    ASSERT_NE(pmu, 0u);
    EXPECT_EQ(Read<uint8_t>(bytes, pmu + 9), 2u);  // counters
    EXPECT_EQ(Read<uint8_t>(bytes, pmu + 10), 3u);
    EXPECT_EQ(Read<uint8_t>(bytes, pmu + 13), 6u);
    // The section starts with the buffer addresses of the cores. Their distance is the size of one
    // core's buffer, 500 x 66 + 2 = 33002 bytes, so the cores do not write over each other.
    EXPECT_EQ(Read<uint32_t>(bytes, pmu + 4) - Read<uint32_t>(bytes, pmu), 500u * 66 + 2);

    // Two records of 6 + 4 x 2 bytes: command 7, then 9.
    std::vector<uint8_t> buffer(500 * 66 + 2, 0);
    // The buffer opens with two bytes for the number of records, and the records follow at once.
    buffer[0] = 2;
    const uint32_t records[2][3] = {{1000, 11, 12}, {2000, 21, 22}};
    for (uint32_t r = 0; r < 2; ++r) {
        // Record r starts at 2 + 14 * r, with the command's number in its first two bytes and the
        // three 32-bit values behind it. Record 1 thus starts at 16 and its values at 18, which is
        // not a multiple of 4, hence the memcpy.
        buffer[2 + 14 * r] = r == 0 ? 7 : 9;
        std::memcpy(buffer.data() + 2 + 14 * r + 2, records[r], sizeof(records[r]));
    }
    std::string text;
    profiler.GenOneKRIXReport<1>(buffer.data(), text);
    EXPECT_THAT(text, HasSubstr("================ KRIX1 PMU Report ================\n"));
    EXPECT_THAT(text, HasSubstr("TotalCycle,   cycles:34   stalls:56\n"));
    EXPECT_THAT(text, HasSubstr("#     7        1000          11          12\n"));
    EXPECT_THAT(text, HasSubstr("#     9        2000          21          22\n"));
    EXPECT_THAT(text, HasSubstr(std::string(50, '=')));
}

TEST(RizizEDevice, ANetworkOfGroupedResultsIsNotStored) {
    KrixNetwork description = OneStep(1);
    auto environment = Prepared(description);
    std::ostringstream out;
    LogCapture log;
    EXPECT_FALSE(environment->StoreCompiledNetwork(out));
    EXPECT_THAT(log.Text(), HasSubstr("cannot be stored"));
    // A result of the micro-processor's kind that this process did not build cannot run.
    const Device& device = environment->GetExecutor().GetDevice(compiler::TargetId::ZOVSYS_1_0);
    // This result has the right kind but was made by hand, with no grouped results behind it, so
    // the device has nothing it could run and must say so.
    const dla::CompiledResult stranger(compiler::TargetId::ZOVSYS_1_0, {}, {});
    EXPECT_TRUE(device.IsCompiledResultIncompatible(stranger).has_value());
}

TEST(RizizEDevice, AGroupThatCannotBeRewrittenFailsThePreparation) {
    // A kind that the micro-processor could chain but that has no meta.
    platforms::DeviceRegistry::Get().Register(compiler::TargetId::KRIX_3_0,
                                              platforms::krix_linux::V1_X::CreateDevice);
    KrixNetwork description;
    description.AddStep(
        {.kind = compiler::TargetId::KRIX_3_0, .input = {1, false, 0}, .output = {2, false, 0}});
    std::vector<std::string> args = {""};
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    // Setting the network still succeeds; the kind is turned down only when the group is rewritten
    // at the start of execution. Prepared would count that failure as an error of the test.
    ASSERT_TRUE(environment->SetCompiledNetwork(description.Build()));
    LogCapture log;
    EXPECT_FALSE(environment->NotifyExecutionStart());
    EXPECT_THAT(log.Text(), HasSubstr("Unsupported target kind 205"));
    EXPECT_THAT(log.Text(), HasSubstr("Fail to rewrite DLA"));
}

/// A graph of results of the kinds, linked in a chain, for the analyser.
std::unique_ptr<dla::CompiledGraph> Chain(const std::vector<Kind>& kinds,
                                          const std::vector<uint64_t>& headers = {}) {
    auto graph = std::make_unique<dla::CompiledGraph>();
    // Result i reads object 100 + i - 1 and writes object 100 + i: result 1 reads 100, written by
    // result 0, and writes 101. Only the first reads an input of the network, so the others become
    // ready one after another.
    for (uint32_t i = 0; i < kinds.size(); ++i) {
        dla::IOOpndToTensorMap io;
        if (i != 0) {
            io.AddMapping<true>(dla::kInterSubgraphKey | (100 + i - 1), 100 + i - 1, false);
        } else {
            io.AddMapping<true>(0, 1, false);
        }
        io.AddMapping<false>(dla::kInterSubgraphKey | (100 + i), 100 + i, false);
        // The index must equal the position in the graph, and it has to be set before the map is
        // moved into the result.
        io.SetCompiledResultIdx(i);
        auto result =
            std::make_unique<dla::CompiledResult>(kinds[i], dla::MemoryMap(), std::move(io));
        // The header carries the kind together with the extra bits of a case. A list shorter than
        // the kinds counts as zeros, so an empty one adds nothing.
        result->SetHeader(kinds[i] | (i < headers.size() ? headers[i] : 0));
        graph->AddCompiledResult(std::move(result));
    }
    return graph;
}

TEST(ZOVSysGraphAnalyzer, GroupsAreRunsOfReadyResultsThatTheMicroProcessorCanChain) {
    using T = compiler::TargetId;
    using Groups = ZOVSysGraphAnalyzer::CommandGroups;
    const uint64_t kept = dla::CompiledResult::kDataDependentShape;
    struct Case {
        const char* name;
        std::vector<Kind> kinds;
        std::vector<uint64_t> headers;
        Groups groups;
    };
    // An expected group is the list of its result indexes and whether the micro-processor runs it.
    // The last two cases differ in this: a kept result gets a group that the micro-processor does
    // not run, while another device group only splits the chain and both halves stay with it.
    const Case cases[] = {
        {"one chain", {T::KRIX_2_1, T::EDMA_2_0, T::KRIX_2_1}, {}, {{{0, 1, 2}, true}}},
        {"split by the GPU",
         {T::KRIX_2_1, T::GPU, T::KRIX_2_1},
         {},
         {{{0}, true}, {{1}, false}, {{2}, true}}},
        {"none capable", {T::GPU, T::QVM}, {}, {{{0}, false}, {{1}, false}}},
        {"kept from the micro-processor",
         {T::KRIX_2_1, T::KRIX_2_1},
         {0, kept},
         {{{0}, true}, {{1}, false}}},
        {"another device group",
         {T::KRIX_2_1, T::KRIX_2_1},
         {0, 1 << 16},
         {{{0}, true}, {{1}, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto graph = Chain(c.kinds, c.headers);
        ZOVSysGraphAnalyzer analyzer(*graph);
        EXPECT_EQ(analyzer.GetCommandGroups(), c.groups);
    }
    // Two capable results that are both ready join, the lower index first.
    auto graph = std::make_unique<dla::CompiledGraph>();
    // The three results are not linked, each reading an input of its own, so all are ready from
    // the start. The GPU's result between the other two must not keep them apart.
    for (uint32_t i = 0; i < 3; ++i) {
        dla::IOOpndToTensorMap io;
        io.AddMapping<true>(i, i + 1, false);
        io.SetCompiledResultIdx(i);
        graph->AddCompiledResult(std::make_unique<dla::CompiledResult>(
            i == 1 ? T::GPU : T::KRIX_2_1, dla::MemoryMap(), std::move(io)));
    }
    ZOVSysGraphAnalyzer analyzer(*graph);
    // The result for the GPU comes out first and the capable ones are gathered into one group
    // after it, so the order of groups need not follow the order of indexes.
    EXPECT_EQ(analyzer.GetCommandGroups(), (Groups{{{1}, false}, {{0, 2}, true}}));
    EXPECT_TRUE(analyzer.IsFrontendTensor(2));
}

TEST(Edma20CommandMeta, TheMetaAndItsSectionLieAsTheMicroProcessorReadsThem) {
    const DeviceOptions options(nullptr);
    HostDeviceMemoryManager manager(options);
    std::vector<dla::MemoryMap::BufferInfo> buffers = {{1,
                                                        960,
                                                        dla::MemoryMap::BufferType::Code,
                                                        dla::MemoryMap::MemoryType::DRAM,
                                                        {},
                                                        false,
                                                        dla::MemoryMap::kNoHandle},
                                                       {2,
                                                        4096,
                                                        dla::MemoryMap::BufferType::Temporary,
                                                        dla::MemoryMap::MemoryType::L1,
                                                        {},
                                                        false,
                                                        dla::MemoryMap::kNoHandle}};
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
    objects.emplace(
        9, dla::MemoryMap::ObjectInfo(960, qir::Dimensions({1, 1, 1, 960}), qir::DataType::UInt8,
                                      qir::DataType::UInt8, dla::TensorInfoPitch(), 1, 0));
    dla::MemoryMap map;
    ASSERT_TRUE(map.Organize(objects, buffers));
    dla::CompiledResult result(compiler::TargetId::EDMA_2_0, {}, std::move(map), {}, 9);
    dla::MemoryMap::BufferInfo& code = result.GetMemoryMap().GetBuffers()[0];
    // No executor prepares this result, so its code buffer is allocated by hand. The handle must
    // be set before the meta is built, because the descriptors are taken from that memory.
    code.handle = manager.Allocate(code, &result);
    code.allocated = true;
    // The pattern marks the descriptors so that their last byte can be recognised in the finished
    // program.
    std::memset(manager.GetHostPtr(code.handle), 0xAB, 960);

    dla::CompiledGraph graph;
    ZOVSysGraphAnalyzer analyzer(graph);
    platforms::zovsys::V1_0::NodeBuilder builder;
    platforms::zovsys::V1_0::Edma20CommandMeta meta(
        builder, result, manager, analyzer, 3, 5,
        platforms::zovsys::V1_0::CommandMeta::GetTcmUsage(result.GetMemoryMap()));
    // The order matters: the meta builds its section, the section goes under the root, and only
    // then are the data nodes collected, which puts the descriptors behind it. The size can be
    // calculated once the root is complete.
    meta.BuildMetaData();
    auto* root = builder.Create<platforms::zovsys::V1_0::Section>();
    root->Add(meta.GetSection());
    meta.CollectDataNodes(root);
    builder.SetRoot(root);
    std::vector<uint8_t> bytes(builder.CalculateSize());
    // The third base is added to addresses and not to offsets. The descriptors therefore appear
    // twice below, as offset 80 at byte 40 and as 0x10000 + 80 at byte 60.
    builder.SetBaseOffsets({0, 0, 0x10000});
    builder.Build(bytes);

    ASSERT_EQ(bytes.size(), 80u + 960);
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 0), 4u);
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 20), 4096u);  // the L1 bytes
    EXPECT_EQ(Read<uint8_t>(bytes.data(), 25), 100u);
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 28), 3u);
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 32), 21u);  // the DMA section's size
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 36), 48u);  // at 44 rounded up to 8
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 40), 80u);  // the descriptors, at 69 rounded to 16
    EXPECT_EQ(Read<uint64_t>(bytes.data(), 48), 0u);
    // The number of descriptors follows from the code's size, 960 / 96 = 10.
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 56), 10u);  // descriptors of 96 bytes
    EXPECT_EQ(Read<uint32_t>(bytes.data(), 60), 0x10000u + 80);
    EXPECT_EQ(Read<uint8_t>(bytes.data(), 68), 1u);
    // The last byte of the program is 80 + 959 = 1039; finding the pattern there shows that the
    // descriptors were copied to their full length.
    EXPECT_EQ(bytes[80 + 959], 0xAB);
    EXPECT_EQ(meta.GetMainCodeBufferNode()->GetOffset(0), 80u);
}

}  // namespace
}  // namespace qavren::test
