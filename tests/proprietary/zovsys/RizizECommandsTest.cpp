// Accelerator results of real commands through the executor: a copy that drops the padding of the
// input's rows feeds a quantised element-wise add with a constant, both in one program of the
// micro-processor, and the driver library's stand-in computes them; a result of another device
// between the two splits them into two programs. The outputs must be those of a plain loop,
// synchronously, behind a fence and from the caller's own dma-bufs.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"
#include "qavren/runtime/Environment.h"
#include "tests/proprietary/zovsys/CallerBuffer.h"
#include "tests/proprietary/zovsys/KrixNetwork.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/KrixCommands.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using model::CommandBuilder;
using model::F;
using model::Shape;
using model::Type;
using platforms::zovsys::FrontendBufferHandle;

constexpr Shape kShape{1, 2, 3, 4};
/// The input's rows are padded from 12 to 16 bytes.
constexpr uint32_t kInputRowPitch = 16;
constexpr uint32_t kLink = 7;
/// The add reads its second operand from the step's second static.
constexpr uint32_t kConstantStatic = 1;
constexpr int kFirstZero = 10;
constexpr int kSecondZero = 20;
constexpr int kOutputZero = 5;

/// Byte offset of a field's register in a command.
uint32_t OffsetOf(F field) {
    return 4 * static_cast<uint32_t>(krix::V1_X::Info(field).reg);
}

std::vector<uint8_t> Bytes(const CommandBuilder& command) {
    CommandBuilder numbered = command;
    numbered.Set(F::SwcmdId, 1);
    std::vector<uint8_t> bytes(krix::V1_X::kCommandBytes);
    std::memcpy(bytes.data(), numbered.Words().data(), bytes.size());
    return bytes;
}

KrixNetwork::Step CopyStep() {
    CommandBuilder copy;
    copy.Input(0, kShape, Type::UInt8).Output(0, kShape, Type::UInt8);
    copy.Set(F::InputActiPitchWSize, kInputRowPitch);
    copy.Set(F::InputActiPitchHSize, kShape.h * kInputRowPitch);
    copy.Set(F::InputActi1BatchPitchSize, kShape.h * kInputRowPitch);
    return {.input = {1, false, 0},
            .output = {kLink, true},
            .code = Bytes(copy),
            .binds = {{OffsetOf(F::InputActiAddr), 1}, {OffsetOf(F::OutputActiAddr), kLink}}};
}

/// (a - 10) + (b - 20) + 5 at unit scales: exact, so the plain loop needs no tolerance.
KrixNetwork::Step AddStep(uint32_t index, uint64_t input = kLink) {
    constexpr uint32_t kAdd = 5;
    constexpr uint32_t kUnitMultiplier = 1u << 30;  // 1.0 as 2^30 / 2^30
    constexpr uint32_t kByteShiftBias = 11;
    CommandBuilder add;
    add.Input(0, kShape, Type::UInt8).Output(0, kShape, Type::UInt8);
    add.EweTypes(Type::UInt8, Type::UInt8).Set(F::ElwFunc, kAdd).Set(F::SblFunc, 2);
    add.Set(F::Input2WeightPitchCSize, kShape.c);
    add.Set(F::Input1WeightPitchFwSize, kShape.c * kShape.w);
    add.Set(F::InputActi2BatchPitchSize, static_cast<uint32_t>(kShape.Count()));
    add.Set(F::ElwRequantMul1StTensorConst, kUnitMultiplier);
    add.Set(F::ElwRequant1StShiftTensorConst, 30 - kByteShiftBias);
    add.Set(F::ElwRequantMul2NdTensorConst, kUnitMultiplier);
    add.Set(F::ElwRequant2NdShiftTensorConst, 0);
    add.Set(F::ElwRequantAdd1StTensorConst, kFirstZero);
    add.Set(F::ElwRequantAdd2NdTensorConst, kSecondZero);
    add.Set(F::ElwRequantAddOutConst, kOutputZero);
    const uint64_t constant = KrixNetwork::FirstStatic(index) + kConstantStatic;
    return {.input = {input, true},
            .output = {2, false, 0},
            .code = Bytes(add),
            .binds = {{OffsetOf(F::InputActiAddr), input},
                      {OffsetOf(F::InputWtAddr), constant},
                      {OffsetOf(F::OutputActiAddr), 2}}};
}

/// The copy, then the add.
KrixNetwork Network() {
    KrixNetwork description;
    description.AddStep(CopyStep());
    description.AddStep(AddStep(1));
    return description;
}

std::unique_ptr<Environment> Prepared(KrixNetwork description = Network()) {
    std::vector<std::string> args = {""};
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    EXPECT_TRUE(environment->SetCompiledNetwork(description.Build()));
    EXPECT_TRUE(environment->NotifyExecutionStart());
    return environment;
}

/// An input of padded rows; the padding holds values that must not reach the output.
std::vector<uint8_t> Input(uint8_t seed) {
    std::vector<uint8_t> input(KrixNetwork::kTensorBytes, 0xEE);
    for (uint32_t row = 0; row < kShape.h; ++row) {
        for (uint32_t i = 0; i < kShape.w * kShape.c; ++i) {
            input[row * kInputRowPitch + i] = static_cast<uint8_t>(seed + 37 * (row * 12 + i));
        }
    }
    return input;
}

/// What the two commands compute, by a plain loop over the dense elements, when the add is step
/// `addStep`.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& input, uint32_t addStep = 1) {
    const uint32_t row = kShape.w * kShape.c;
    std::vector<uint8_t> output(kShape.Count());
    for (uint32_t i = 0; i < output.size(); ++i) {
        const int a = input[i / row * kInputRowPitch + i % row];
        // Byte b of static k of step s is 16s + k + b.
        const int b = static_cast<uint8_t>(16 * addStep + kConstantStatic + i);
        const int sum = (a - kFirstZero) + (b - kSecondZero) + kOutputZero;
        output[i] = static_cast<uint8_t>(std::clamp(sum, 0, 255));
    }
    return output;
}

std::vector<uint8_t> Dense(const uint8_t* output) {
    return {output, output + kShape.Count()};
}

void Bind(Environment& environment, const std::vector<uint8_t>& input,
          std::vector<uint8_t>& output) {
    Executor& executor = environment.GetExecutor();
    ASSERT_TRUE(executor.SetInferenceInput(0, input.data(), input.size(), nullptr, 0));
    ASSERT_TRUE(executor.SetInferenceOutput(0, output.data(), output.size(), nullptr, 0));
}

void Complete(FenceInfo& fence) {
    ASSERT_GT(fence.outputFd, 0);
    pollfd wait{fence.outputFd, POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 10000), 1);
    ASSERT_NE(fence.callback, nullptr);
    fence.callback(fence.callbackContext);
    ::close(fence.outputFd);
}

TEST(RizizECommands, ASynchronousRunComputesThePlainLoopsValuesEveryTime) {
    auto environment = Prepared();
    ASSERT_EQ(environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults().size(), 1u);
    // The second input shows that the commands read their patched addresses afresh.
    for (const uint8_t seed : {3, 200}) {
        const std::vector<uint8_t> input = Input(seed);
        std::vector<uint8_t> output(KrixNetwork::kTensorBytes, 0);
        Bind(*environment, input, output);
        int32_t status = -1;
        LogCapture log;
        ASSERT_TRUE(environment->Inference({.status = &status})) << log.Text();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Dense(output.data()), Expected(input)) << "seed " << int{seed};
    }
}

TEST(RizizECommands, AFencedRunComputesThePlainLoopsValues) {
    auto environment = Prepared();
    const std::vector<uint8_t> input = Input(9);
    std::vector<uint8_t> output(KrixNetwork::kTensorBytes, 0);
    Bind(*environment, input, output);
    FenceInfo fence;
    fence.inputFd = -1;
    ASSERT_TRUE(environment->InferenceFenced({.fence = &fence}));
    Complete(fence);
    EXPECT_EQ(fence.status, 0);
    EXPECT_GT(fence.time, 0u);
    EXPECT_EQ(Dense(output.data()), Expected(input));
}

TEST(RizizECommands, TwoFencedRunsFromTheCallersDmaBufsEachComputeThePlainLoopsValues) {
    auto environment = Prepared();
    const uint32_t bytes = KrixNetwork::kTensorBytes;
    struct Run {
        CallerBuffer input{4096};
        CallerBuffer output{4096};
        std::vector<uint8_t> values;
        FenceInfo fence;
    };
    Run runs[2];
    Executor& executor = environment->GetExecutor();
    for (uint32_t r = 0; r < 2; ++r) {
        Run& run = runs[r];
        run.values = Input(static_cast<uint8_t>(50 + 90 * r));
        std::memcpy(run.input.bytes, run.values.data(), bytes);
        const FrontendBufferHandle in = FrontendBufferHandle::DmaBuf(run.input.fd, 0, bytes);
        const FrontendBufferHandle out = FrontendBufferHandle::DmaBuf(run.output.fd, 0, bytes);
        ASSERT_TRUE(executor.SetInferenceInput(0, run.input.bytes, bytes, &in, sizeof in));
        ASSERT_TRUE(executor.SetInferenceOutput(0, run.output.bytes, bytes, &out, sizeof out));
        run.fence.inputFd = 0;
        // The second run first completes the one before it.
        ASSERT_TRUE(environment->InferenceFenced({.fence = &run.fence}));
    }
    EXPECT_EQ(runs[0].fence.callback, nullptr);
    EXPECT_EQ(runs[0].fence.status, 0);
    ::close(runs[0].fence.outputFd);
    Complete(runs[1].fence);
    EXPECT_EQ(runs[1].fence.status, 0);
    for (const Run& run : runs) {
        EXPECT_EQ(Dense(run.output.bytes), Expected(run.values)) << &run - runs;
    }
}

// The waiter of the fence and the next inference's binding may both complete the run.
TEST(RizizECommands, TheWaiterAndTheNextBindingCompleteAFencedRunOnce) {
    auto environment = Prepared();
    const std::vector<uint8_t> input = Input(21);
    std::vector<uint8_t> output(KrixNetwork::kTensorBytes, 0);
    Bind(*environment, input, output);
    FenceInfo fence;
    fence.inputFd = 0;
    ASSERT_TRUE(environment->InferenceFenced({.fence = &fence}));
    void (*const callback)(void*) = fence.callback;
    void* const context = fence.callbackContext;
    std::thread waiter([callback, context] { callback(context); });
    const std::vector<uint8_t> next = Input(22);
    std::vector<uint8_t> nextOutput(KrixNetwork::kTensorBytes, 0);
    Bind(*environment, next, nextOutput);
    waiter.join();
    EXPECT_EQ(fence.callback, nullptr);
    EXPECT_EQ(fence.status, 0);
    EXPECT_EQ(Dense(output.data()), Expected(input));
    ::close(fence.outputFd);
}

// Another device's result between two accelerator results ends one program and starts the next;
// the tensors cross to that device and back.
TEST(RizizECommands, AResultOfAnotherDeviceBetweenAcceleratorResultsSplitsThemIntoTwoPrograms) {
    TestDevice::Register();
    constexpr uint64_t kBack = 8;
    const Instruction copy{Instruction::kCopy, KrixNetwork::kTensorBytes / sizeof(float), 0, 0, 0};
    std::vector<uint8_t> code(sizeof copy);
    std::memcpy(code.data(), &copy, sizeof copy);
    const auto k64 = dla::Binding::LengthType::k64Bit;
    KrixNetwork description;
    description.AddStep(CopyStep());
    description.AddStep({.kind = TestDevice::kKindA,
                         .input = {kLink, true},
                         .output = {kBack, true},
                         .code = code,
                         .binds = {{Instruction::kOffsetOfA, kLink, k64},
                                   {Instruction::kOffsetOfOut, kBack, k64}}});
    description.AddStep(AddStep(2, kBack));
    auto environment = Prepared(std::move(description));
    const auto& results = environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]->GetTargetKind(), compiler::TargetId::ZOVSYS_1_0);
    EXPECT_EQ(results[1]->GetTargetKind(), TestDevice::kKindA);
    EXPECT_EQ(results[2]->GetTargetKind(), compiler::TargetId::ZOVSYS_1_0);

    const std::vector<uint8_t> input = Input(77);
    std::vector<uint8_t> output(KrixNetwork::kTensorBytes, 0);
    Bind(*environment, input, output);
    LogCapture log;
    ASSERT_TRUE(environment->Inference({})) << log.Text();
    EXPECT_EQ(Dense(output.data()), Expected(input, 2));
}

}  // namespace
}  // namespace qavren::test
