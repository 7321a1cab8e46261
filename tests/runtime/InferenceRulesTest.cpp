/*
 * Checks two rules of running a network on the test devices: how many bytes a caller must offer
 * for an output, and when results run on worker threads. Each rule has a table of cases and a
 * parameterised test that builds a small network, starts an environment, binds memory and compares
 * the outcome with the case. The size rule is tried both with a synchronous and with a fenced
 * inference. The thread rule reads a shared record of the threads that executed, which has to be
 * emptied before the runs that are measured.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "qavren/runtime/Environment.h"
#include "tests/runtime/TestNetwork.h"

namespace qavren::test {
namespace {

using Values = TestNetwork::Values;

/// The network of a description whose first step writes tensor 100, with that tensor's object
/// made to hold `type` and its buffer `extra` bytes beyond the eight floats.
std::unique_ptr<dla::CompiledNetwork> CopyNetwork(TestNetwork& description, qir::DataType type,
                                                  uint64_t extra) {
    // The map is edited between building the network and handing it to an environment, so
    // preparation already sees the changed type and size. With extra = 16 the buffer has 32 + 16 =
    // 48 bytes while the shape still needs 32.
    std::unique_ptr<dla::CompiledNetwork> network = description.Build();
    dla::MemoryMap& map = network->GetEntryGraph().GetCompiledResults()[0]->GetMemoryMap();
    map.QueryObject(100)->objDataType = type;
    map.QueryBufferInfo(100)->targetSize += extra;
    return network;
}

// The name becomes part of the gtest name, so it may hold only letters, digits and underscores.
struct OutputSizeCase {
    const char* name;
    qir::DataType type;
    /// Bytes of the buffer beyond the shape's.
    uint64_t extra;
    /// Bytes of the caller's memory beyond the shape's; negative is short.
    int64_t given;
    // Whether the inference is expected to accept the output memory.
    bool fits;
};

// A Raw object's shape says nothing of its bytes: its buffer's size is what the caller needs.
const OutputSizeCase kOutputSizeCases[] = {
    {"ShapeSizedFloatsFitAPaddedBuffer", qir::DataType::Float32, 16, 0, true},
    {"FloatsOneByteShort", qir::DataType::Float32, 0, -1, false},
    {"RawOfTheBufferSize", qir::DataType::Raw, 16, 16, true},
    {"RawOfTheShapeSizeInAPaddedBuffer", qir::DataType::Raw, 16, 0, false},
    {"RawOneByteShort", qir::DataType::Raw, 0, -1, false},
};

class OutputSizeTest : public ::testing::TestWithParam<OutputSizeCase> {};

// With a buffer of 48 bytes, 32 bytes from the caller are enough for floats, whose shape gives
// their size, but not for Raw, which needs all 48.
TEST_P(OutputSizeTest, TheCallerMustHoldWhatTheRuleAsks) {
    const OutputSizeCase& param = GetParam();
    TestDevice::Register();
    for (const bool fenced : {false, true}) {
        SCOPED_TRACE(fenced ? "fenced" : "synchronous");
        TestNetwork description(1);
        description.AddStep(
            {fenced ? TestDevice::kKindFenced : TestDevice::kKindA, Instruction::kCopy, 1, 1, 100});
        description.AddOutput(100);
        auto environment = Environment::Create(false);
        ASSERT_TRUE(
            environment->SetCompiledNetwork(CopyNetwork(description, param.type, param.extra)));
        ASSERT_TRUE(environment->NotifyExecutionStart());
        Executor& executor = environment->GetExecutor();
        const Values input = description.Input(0);
        // The sum is made with signed numbers because given may be negative: 32 + -1 gives 31
        // bytes.
        const auto size =
            static_cast<uint64_t>(static_cast<int64_t>(TestNetwork::kBytes) + param.given);
        // Exactly the given size on the heap, so that a write beyond it is caught.
        auto output = std::make_unique<uint8_t[]>(size);
        ASSERT_TRUE(executor.SetInferenceInput(0, input.data(), TestNetwork::kBytes, nullptr, 0));
        // Binding a short output succeeds. The size is judged in the inference, whose status then
        // tells the reason.
        ASSERT_TRUE(executor.SetInferenceOutput(0, output.get(), size, nullptr, 0));
        int32_t status = -1;
        FenceInfo fence;

        const bool succeeded =
            fenced ? environment->InferenceFenced({.status = &status, .fence = &fence})
                   : environment->Inference({.status = &status});

        // The descriptor has to stay at -1, so a refused fenced run leaves nothing to wait for or
        // close. The continue goes on to the fenced pass, so both ways are checked for a refusal.
        if (!param.fits) {
            EXPECT_FALSE(succeeded);
            EXPECT_EQ(status, InferenceOptions::kOutputTooSmall);
            EXPECT_EQ(fence.outputFd, -1);
            continue;
        }
        ASSERT_TRUE(succeeded);
        EXPECT_EQ(status, 0);
        if (fenced) {
            // The output may be read only after the callback. The descriptor belongs to the
            // caller, so the test closes it.
            fence.callback(fence.callbackContext);
            ::close(fence.outputFd);
        }
        // Compares the 32 bytes of the shape. Padding that a Raw case also receives is left out,
        // since its content is not specified here.
        Values copied(TestNetwork::kElements);
        std::memcpy(copied.data(), output.get(), TestNetwork::kBytes);
        EXPECT_EQ(copied, input);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSizeTest, ::testing::ValuesIn(kOutputSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
    const char* name;
    bool secondGraph;
    bool interpreter;
    bool onWorkers;
};

// The second and third cases each change one flag of the first, so either flag alone must keep the
// work on the calling thread.
const ModeCase kModeCases[] = {
    {"OneGraph", false, false, true},
    {"TwoGraphs", true, false, false},
    {"Interpreter", false, true, false},
};

class ParallelModeTest : public ::testing::TestWithParam<ModeCase> {};

// Two independent results of two kinds: with the parallel option, each goes to its kind's
// worker, unless the network or the environment asks for one thread.
TEST_P(ParallelModeTest, ResultsRunOnWorkersOnlyForOneGraphOutsideTheInterpreter) {
    const ModeCase& param = GetParam();
    TestNetwork description(2);
    description.AddStep({TestDevice::kKindA, Instruction::kAdd, 1, 2, 100});
    description.AddStep({TestDevice::kKindB, Instruction::kAdd, 2, 2, 101});
    description.AddOutput(100);
    description.AddOutput(101);
    // This graph is added for its presence alone: the outputs checked below are those of the first
    // description.
    TestNetwork other(1);
    other.AddStep({TestDevice::kKindB, Instruction::kCopy, 1, 1, 100});
    other.AddOutput(100);
    TestDevice::Register();
    const std::vector<std::string> args = {"", "--parallel"};
    auto environment = Environment::Create(ArrayRef<std::string>(args), param.interpreter);
    std::unique_ptr<dla::CompiledNetwork> network = description.Build();
    if (param.secondGraph) {
        network->AddGraph(other.BuildGraph());
    }
    ASSERT_TRUE(environment->SetCompiledNetwork(std::move(network)));
    ASSERT_TRUE(environment->NotifyExecutionStart());
    Executor& executor = environment->GetExecutor();
    const Values first = description.Input(0);
    const Values second = description.Input(1);
    std::vector<Values> outputs(2, Values(TestNetwork::kElements));
    // Drops the thread ids recorded by earlier executions, which would otherwise be counted with
    // these runs.
    gExecuteThreads.Take();

    // Two runs show that the workers are kept: threads started anew for each run could leave more
    // than two ids. The bindings are made again each time because they last for one inference.
    for (int run = 0; run < 2; ++run) {
        executor.SetInferenceInput(0, first.data(), TestNetwork::kBytes, nullptr, 0);
        executor.SetInferenceInput(1, second.data(), TestNetwork::kBytes, nullptr, 0);
        for (uint32_t i = 0; i < 2; ++i) {
            executor.SetInferenceOutput(i, outputs[i].data(), TestNetwork::kBytes, nullptr, 0);
        }
        ASSERT_TRUE(environment->Inference({}));
        EXPECT_EQ(outputs, description.Expected());
    }

    const std::set<std::thread::id> threads = gExecuteThreads.Take();
    if (param.onWorkers) {
        // One thread for each of the two kinds, and neither is the thread that called Inference.
        EXPECT_EQ(threads.size(), 2u);
        EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    } else {
        EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qavren::test
