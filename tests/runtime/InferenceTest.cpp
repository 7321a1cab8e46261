/*
 * Runs small networks on test devices through the environment and the runtime facade, and compares
 * the outputs with values computed by the network description. Most tests prepare an environment,
 * bind heap memory of exact size and run, often both sequentially and in parallel. The failure
 * cases cover short or unbound memory, a failing device, a passed deadline and refused devices,
 * and many of them then run the same environment again to show that it recovered. Bindings last
 * for one inference, so each run binds its memory anew. Fenced runs are split in two: the call
 * submits, and the callback completes the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "qavren/runtime/Environment.h"
#include "qavren/runtime/NullDevice.h"
#include "qavren/runtime/Runtime.h"
#include "tests/runtime/TestNetwork.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/TestFence.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;
using Values = TestNetwork::Values;

// Returns an environment ready for inference. Parallel running is the default, so only the
// sequential case passes an option. The checks are EXPECT because the function returns a value.
std::unique_ptr<Environment> PreparedEnvironment(TestNetwork& description, bool parallel) {
    TestDevice::Register();
    std::vector<std::string> args = {""};
    if (!parallel) {
        args.push_back("--no-parallel");
    }
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    EXPECT_TRUE(environment->SetCompiledNetwork(description.Build()));
    EXPECT_TRUE(environment->NotifyExecutionStart());
    return environment;
}

/// Binds exact-size heap copies of the inputs and outputs and runs one inference.
struct BoundRun {
    // The inference is complete when the constructor returns, so a test can read the members at
    // once. A status pointer set in options by the caller is replaced with the member's.
    BoundRun(Environment& environment, const TestNetwork& description,
             InferenceOptions options = {})
        : outputs(description.GetOutputCount()) {
        Executor& executor = environment.GetExecutor();
        for (uint32_t i = 0; i < description.GetInputCount(); ++i) {
            inputs.push_back(description.Input(i));
            executor.SetInferenceInput(i, inputs[i].data(), TestNetwork::kBytes, nullptr, 0);
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            // The fill of -1 lets a test tell an output that was not written from one that was.
            outputs[i].assign(TestNetwork::kElements, -1.0f);
            executor.SetInferenceOutput(i, outputs[i].data(), TestNetwork::kBytes, nullptr, 0);
        }
        options.status = &status;
        succeeded = environment.Inference(options);
    }

    std::vector<Values> inputs;
    std::vector<Values> outputs;
    int32_t status = -1;
    bool succeeded = false;
};

TEST(InferenceThread, RandomGraphsGiveTheirValuesSequentiallyAndInParallel) {
    for (uint32_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(seed);
        TestNetwork description = TestNetwork::Random(seed);
        // Computed once from the description, so both modes and both repeats are held to the same
        // values.
        const std::vector<Values> expected = description.Expected();
        for (const bool parallel : {false, true}) {
            auto environment = PreparedEnvironment(description, parallel);
            // The second pass uses the same environment and would show state left behind by the
            // first.
            for (int repeat = 0; repeat < 2; ++repeat) {
                const BoundRun run(*environment, description);
                ASSERT_TRUE(run.succeeded);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.outputs, expected);
            }
        }
    }
}

TEST(InferenceThread, AFailingDeviceStopsTheInferenceAndTheNextOneRuns) {
    for (uint32_t seed = 20; seed < 26; ++seed) {
        SCOPED_TRACE(seed);
        TestNetwork description = TestNetwork::Random(seed);
        for (const bool parallel : {false, true}) {
            auto environment = PreparedEnvironment(description, parallel);
            const LogCapture log;
            // With 1, one Execute passes and the next one fails. In sequential order that is the
            // result with index 1, as the log line below says. In parallel the order is not fixed,
            // so the index is not checked there.
            gExecutesUntilFailure = 1;
            const BoundRun failed(*environment, description);
            // Switches the failure off again. The counter is global, so without this it could also
            // fail the run below and later tests.
            gExecutesUntilFailure = -1;
            EXPECT_FALSE(failed.succeeded);
            if (!parallel) {
                EXPECT_THAT(log.Text(), HasSubstr("qavren::test::TestDevice::Execute() failed at "
                                                  "frame = 0, CompiledResult index = 1"));
            }
            const BoundRun next(*environment, description);
            ASSERT_TRUE(next.succeeded);
            EXPECT_EQ(next.outputs, description.Expected());
            if (parallel) {
                // The failure must not have cost the executor its workers, or later runs would no
                // longer be parallel.
                EXPECT_TRUE(environment->GetExecutor().HasWorkers());
            }
        }
    }
}

// Tensor 100 is both an output and the operand of the second step, which runs on another kind. Its
// values therefore go to the caller and to the next device.
TestNetwork Chain() {
    TestNetwork description(2);
    description.AddStep({TestDevice::kKindA, Instruction::kAdd, 1, 2, 100});
    description.AddStep({TestDevice::kKindB, Instruction::kAdd, 100, TestNetwork::kConstant, 101});
    description.AddOutput(100);
    description.AddOutput(101);
    return description;
}

// The short output belongs to the second result. The first result has been completed by then, so
// its output holds the right values although the inference as a whole fails.
TEST(InferenceThread, AnOutputOneByteShortSetsBit3AndIsNotWritten) {
    TestNetwork description = Chain();
    for (const bool parallel : {false, true}) {
        auto environment = PreparedEnvironment(description, parallel);
        Executor& executor = environment->GetExecutor();
        const Values first = description.Input(0);
        const Values second = description.Input(1);
        executor.SetInferenceInput(0, first.data(), TestNetwork::kBytes, nullptr, 0);
        executor.SetInferenceInput(1, second.data(), TestNetwork::kBytes, nullptr, 0);
        Values whole(TestNetwork::kElements, -1.0f);
        // Exactly one byte short on the heap, so that a write beyond it is caught.
        auto shortOutput = std::make_unique<uint8_t[]>(TestNetwork::kBytes - 1);
        executor.SetInferenceOutput(0, whole.data(), TestNetwork::kBytes, nullptr, 0);
        executor.SetInferenceOutput(1, shortOutput.get(), TestNetwork::kBytes - 1, nullptr, 0);
        // Starts at 0, the value of success, so the check below proves that the failure was
        // written.
        int32_t status = 0;
        EXPECT_FALSE(environment->Inference({.status = &status}));
        EXPECT_EQ(status, InferenceOptions::kOutputTooSmall);
        EXPECT_EQ(whole, description.Expected()[0]);

        const BoundRun next(*environment, description);
        EXPECT_TRUE(next.succeeded);
        EXPECT_EQ(next.outputs, description.Expected());
    }
}

// A device may touch all of an input or output buffer, so caller's memory shorter than the
// buffer never serves as the buffer: the values go through the manager's own memory.
TEST(InferenceTest, CallersMemoryShorterThanItsPaddedBufferIsCopiedNotUsed) {
    TestNetwork description = Chain();
    TestDevice::Register();
    auto environment = Environment::Create(false);
    std::unique_ptr<dla::CompiledNetwork> network = description.Build();
    // Pads the input and output buffers from 32 to 48 bytes before the environment gets the
    // network. Temporaries keep their size, as no caller's memory stands behind them.
    for (const auto& graph : network->GetGraphs()) {
        for (const auto& result : graph->GetCompiledResults()) {
            for (dla::MemoryMap::BufferInfo& buffer : result->GetMemoryMap().GetBuffers()) {
                if (buffer.bufferType == dla::MemoryMap::BufferType::Input ||
                    buffer.bufferType == dla::MemoryMap::BufferType::Output) {
                    buffer.targetSize += 16;
                }
            }
        }
    }
    ASSERT_TRUE(environment->SetCompiledNetwork(std::move(network)));
    ASSERT_TRUE(environment->NotifyExecutionStart());

    const BoundRun run(*environment, description);
    ASSERT_TRUE(run.succeeded);
    EXPECT_EQ(run.outputs, description.Expected());
    std::set<const void*> callers;
    // Goes through pointers so that the vectors are not copied: a copy would have other addresses,
    // and the check below would then pass without proving anything. The run is still alive, so
    // none of these addresses can have been reused.
    for (const auto* side : {&run.inputs, &run.outputs}) {
        for (const Values& values : *side) {
            callers.insert(values.data());
        }
    }
    Executor& executor = environment->GetExecutor();
    // Counts the buffers that were compared. Without it the test would also pass if the loop found
    // none.
    size_t frontend = 0;
    for (const auto& result : executor.GetCompiledNetwork()->GetEntryGraph().GetCompiledResults()) {
        const DeviceMemoryManager& manager =
            executor.GetDevice(result->GetTargetKind()).GetDeviceMemoryManager();
        for (const dla::MemoryMap::BufferInfo& buffer : result->GetMemoryMap().GetBuffers()) {
            // The handle is asked for a host pointer only when the buffer has been allocated.
            if (buffer.allocated && (buffer.bufferType == dla::MemoryMap::BufferType::Input ||
                                     buffer.bufferType == dla::MemoryMap::BufferType::Output)) {
                ++frontend;
                EXPECT_FALSE(callers.contains(manager.GetHostPtr(buffer.handle)));
            }
        }
    }
    EXPECT_GT(frontend, 0u);
}

TEST(InferenceTest, AShortInputIsRefusedAtBinding) {
    TestNetwork description = Chain();
    auto environment = PreparedEnvironment(description, false);
    // Seven of the eight floats, 28 bytes. The shape is static, so the size needed is known and
    // the binding itself can be refused.
    auto shortInput = std::make_unique<uint8_t[]>(TestNetwork::kBytes - 4);
    const LogCapture log;
    EXPECT_FALSE(environment->GetExecutor().SetInferenceInput(0, shortInput.get(),
                                                              TestNetwork::kBytes - 4, nullptr, 0));
    EXPECT_THAT(log.Text(), HasSubstr("ERROR: Input #0 has 28 bytes, 32 are needed"));
}

// Input 1 is left out while input 0 and both outputs are bound, so the missing input is the one
// reason to fail. The complete run at the end shows that the failure does no lasting harm.
TEST(InferenceTest, AnUnboundInputFailsTheInference) {
    TestNetwork description = Chain();
    auto environment = PreparedEnvironment(description, false);
    const Values first = description.Input(0);
    Values outputs[2];
    Executor& executor = environment->GetExecutor();
    executor.SetInferenceInput(0, first.data(), TestNetwork::kBytes, nullptr, 0);
    for (int i = 0; i < 2; ++i) {
        outputs[i].resize(TestNetwork::kElements);
        executor.SetInferenceOutput(i, outputs[i].data(), TestNetwork::kBytes, nullptr, 0);
    }
    const LogCapture log;
    EXPECT_FALSE(environment->Inference({}));
    EXPECT_THAT(log.Lines(), ::testing::Contains("ERROR: Input #1 is not bound"));
    EXPECT_TRUE(BoundRun(*environment, description).succeeded);
}

TEST(InferenceThread, BindingsLastForOneInference) {
    TestNetwork single(2);
    single.AddStep({TestDevice::kKindA, Instruction::kAdd, 1, 2, 100});
    single.AddOutput(100);
    // One network has a single compiled result and the other has two, so the rule is checked with
    // and without a transfer between results.
    TestNetwork networks[] = {std::move(single), Chain()};
    for (TestNetwork& network : networks) {
        for (const bool parallel : {false, true}) {
            SCOPED_TRACE(testing::Message() << network.GetOutputCount() << " outputs, "
                                            << (parallel ? "parallel" : "sequential"));
            auto environment = PreparedEnvironment(network, parallel);
            // This run binds all inputs, and its memory is freed at the end of the statement. If
            // the binding of input 1 survived, the next inference would read freed memory instead
            // of failing.
            ASSERT_TRUE(BoundRun(*environment, network).succeeded);

            // The next run starts from nothing: what the last one bound is not bound again.
            Executor& executor = environment->GetExecutor();
            const Values first = network.Input(0);
            std::vector<Values> outputs(network.GetOutputCount(),
                                        Values(TestNetwork::kElements, -1.0f));
            executor.SetInferenceInput(0, first.data(), TestNetwork::kBytes, nullptr, 0);
            for (uint32_t i = 0; i < outputs.size(); ++i) {
                executor.SetInferenceOutput(i, outputs[i].data(), TestNetwork::kBytes, nullptr, 0);
            }
            const LogCapture log;
            EXPECT_FALSE(environment->Inference({}));
            EXPECT_THAT(log.Lines(), ::testing::Contains("ERROR: Input #1 is not bound"));
            // The unbound input has to be noticed before any result writes: even the outputs still
            // hold -1.
            EXPECT_EQ(outputs,
                      std::vector<Values>(outputs.size(), Values(TestNetwork::kElements, -1.0f)));

            const BoundRun again(*environment, network);
            ASSERT_TRUE(again.succeeded);
            EXPECT_EQ(again.outputs, network.Expected());
        }
    }
}

TEST(InferenceThread, ADeadlineThatPassesBeforeTheSecondResultTimesOut) {
    TestNetwork description(2);
    // The extra value 30 on this step makes it outlast the timeout of 1 set below, so the deadline
    // has passed when the second result is due.
    description.AddStep({TestDevice::kKindA, Instruction::kAdd, 1, 2, 100, 30});
    description.AddStep({TestDevice::kKindB, Instruction::kCopy, 100, 100, 101});
    // Tensor 101 comes from the second result, so a run that stops in time leaves it at -1.
    description.AddOutput(101);
    for (const bool parallel : {false, true}) {
        auto environment = PreparedEnvironment(description, parallel);
        const LogCapture log;
        const BoundRun run(*environment, description, {.timeout = 1});
        EXPECT_FALSE(run.succeeded);
        EXPECT_EQ(run.status, InferenceOptions::kTimeout);
        EXPECT_EQ(run.outputs[0], Values(TestNetwork::kElements, -1.0f));
        EXPECT_THAT(log.Text(), HasSubstr("Inference timeout"));
        // The same slow network succeeds without a timeout, so the deadline belongs to one run and
        // does not stay with the environment.
        EXPECT_TRUE(BoundRun(*environment, description).succeeded);
    }
}

// Setting the network succeeds. The missing device is found when execution starts, and ElementsAre
// fixes both the log lines and their order.
TEST(InferenceTest, AResultOfAKindWithoutADeviceIsRefused) {
    TestNetwork description(2);
    description.AddStep({compiler::TargetId::KVPU, Instruction::kAdd, 1, 2, 100});
    description.AddOutput(100);
    auto environment = Environment::Create(false);
    ASSERT_TRUE(environment->SetCompiledNetwork(description.Build()));
    const LogCapture log;
    EXPECT_FALSE(environment->NotifyExecutionStart());
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("WARNING: Cannot create device for KVPU",
                                                    "WARNING: Found an unsupported target: KVPU",
                                                    "ERROR: Cannot prepare execution."));
    // The refused network is dropped, so a second start has nothing to prepare and fails as well.
    EXPECT_FALSE(environment->HasCompiledNetwork());
    EXPECT_FALSE(environment->NotifyExecutionStart());
}

TEST(InferenceTest, ANullDeviceIsRefusedAsTheDeviceOfANetwork) {
    // The registry is shared by the process, so this factory stays in place after the test.
    platforms::DeviceRegistry::Get().Register(compiler::TargetId::IMG, [](Executor& executor) {
        return std::make_unique<platforms::null::NullDevice>(executor.GetDeviceOptions());
    });
    TestNetwork description(2);
    description.AddStep({compiler::TargetId::IMG, Instruction::kAdd, 1, 2, 100});
    description.AddOutput(100);
    auto environment = Environment::Create(false);
    ASSERT_TRUE(environment->SetCompiledNetwork(description.Build()));
    const LogCapture log;
    EXPECT_FALSE(environment->NotifyExecutionStart());
    // There is no line about a device that cannot be created, unlike for a kind without a factory:
    // the device is made and then turned down for the network.
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("WARNING: Found an unsupported target: IMG",
                                                    "ERROR: Cannot prepare execution."));

    // Asked for directly, the same kind does give its device, so the refusal concerns running a
    // network and not creating the device.
    Device& device = *environment->GetExecutor().PrepareDevice(compiler::TargetId::IMG);
    EXPECT_EQ(device.GetName(), "qavren::platforms::null::NullDevice");
    // A second capture, so the report's line is checked apart from the lines of the failed start.
    const LogCapture report;
    device.GeneratePerformanceReport(dla::CompiledResult(), "");
    EXPECT_THAT(
        report.Lines(),
        ::testing::ElementsAre("INFO: qavren::HostDeviceMemoryManager not support HW PMU report."));
}

TEST(InferenceThread, BindingsMadeForAReplacedNetworkAreDropped) {
    TestNetwork first = Chain();
    TestNetwork second = TestNetwork::Random(3);
    auto environment = PreparedEnvironment(first, true);
    const Values input = first.Input(0);
    // Bound but not used by an inference before the network is replaced. The new network has other
    // buffers, so a binding that was carried over would point into the wrong ones.
    environment->GetExecutor().SetInferenceInput(0, input.data(), TestNetwork::kBytes, nullptr, 0);
    ASSERT_TRUE(environment->SetCompiledNetwork(second.Build()));
    ASSERT_TRUE(environment->NotifyExecutionStart());
    const BoundRun run(*environment, second);
    ASSERT_TRUE(run.succeeded);
    EXPECT_EQ(run.outputs, second.Expected());
}

TEST(InferenceThread, TheFacadeRunsAStoredNetworkFromMemoryAndFromAFile) {
    TestNetwork description = TestNetwork::Random(7);
    auto environment = PreparedEnvironment(description, true);
    std::ostringstream stored;
    ASSERT_TRUE(environment->StoreCompiledNetwork(stored));
    const std::string bytes = stored.str();
    ScratchDirectory directory;
    const std::string path = directory.PathOf("network.dla");
    ASSERT_TRUE(environment->StoreCompiledNetwork(path));
    // The environment goes away before the loop, so the runtime has just the stored bytes or the
    // file to work from.
    environment.reset();

    for (const bool fromFile : {false, true}) {
        std::unique_ptr<Runtime> runtime = Runtime::Create({}, {});
        ASSERT_NE(runtime, nullptr);
        {
            const LogCapture log;
            // No network is loaded yet, so even output 0, which this overload means, does not
            // exist.
            EXPECT_FALSE(runtime->SetInferenceOutput(nullptr, 0, nullptr, 0));
            EXPECT_THAT(log.Lines(), ::testing::ElementsAre("ERROR: There is no output handle 0"));
        }
        {
            // The caller's bytes are needed only during the call.
            std::string copy = bytes;
            ASSERT_TRUE(fromFile ? runtime->LoadNetworkFromFile(path.c_str())
                                 : runtime->LoadNetworkFromMemoryBuffer(copy.data(), copy.size()));
        }
        std::vector<Values> inputs;
        for (uint32_t i = 0; i < description.GetInputCount(); ++i) {
            inputs.push_back(description.Input(i));
            ASSERT_TRUE(
                runtime->SetInferenceInput(i, inputs[i].data(), TestNetwork::kBytes, nullptr, 0));
        }
        std::vector<Values> outputs(description.GetOutputCount(), Values(TestNetwork::kElements));
        for (size_t i = 0; i < outputs.size(); ++i) {
            ASSERT_TRUE(
                runtime->SetInferenceOutput(i, outputs[i].data(), TestNetwork::kBytes, nullptr, 0));
        }
        ASSERT_TRUE(runtime->Inference());
        EXPECT_EQ(outputs, description.Expected());

        const LogCapture log;
        // The index is one past the last input, as handles count from 0. This description has two
        // inputs, hence handle 2 in the message. The memory passed is valid, so the handle is the
        // sole reason for the refusal.
        EXPECT_FALSE(runtime->SetInferenceInput(description.GetInputCount(), inputs[0].data(),
                                                TestNetwork::kBytes, nullptr, 0));
        EXPECT_THAT(log.Lines(), ::testing::ElementsAre("ERROR: There is no input handle 2"));
    }
}

// Asks without waiting: a timeout of 0 makes poll return at once, with 1 when the descriptor has
// an event. A result of 0 or an error both count as not signalled.
bool Signalled(int fd) {
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&wait, 1, 0) == 1;
}

/// The inputs and outputs of a network, bound for one inference.
struct Bindings {
    // Binds without running, unlike BoundRun, because a fenced inference finishes in its callback.
    // The object has to live until then, since the outputs are written into its memory.
    Bindings(Environment& environment, const TestNetwork& description, uint64_t lastOutputSize)
        : outputs(description.GetOutputCount(), Values(TestNetwork::kElements, -1.0f)) {
        Executor& executor = environment.GetExecutor();
        for (uint32_t i = 0; i < description.GetInputCount(); ++i) {
            inputs.push_back(description.Input(i));
            EXPECT_TRUE(
                executor.SetInferenceInput(i, inputs[i].data(), TestNetwork::kBytes, nullptr, 0));
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            // The last output gets the size passed in and the others their full size. Binding a
            // short one is still expected to succeed.
            const uint64_t size = i + 1 == outputs.size() ? lastOutputSize : TestNetwork::kBytes;
            EXPECT_TRUE(executor.SetInferenceOutput(i, outputs[i].data(), size, nullptr, 0));
        }
    }

    std::vector<Values> inputs;
    std::vector<Values> outputs;
};

TEST(InferenceTest, AFencedInferenceRunsWhenTheWaiterCallsBackAfterTheInputFence) {
    TestNetwork description(2);
    description.AddStep(
        {TestDevice::kKindFenced, Instruction::kAdd, 1, TestNetwork::kConstant, 100});
    description.AddStep({TestDevice::kKindFenced, Instruction::kAdd, 100, 2, 101});
    description.AddOutput(101);
    // A fence covers one compiled result only.
    auto twoResults = PreparedEnvironment(description, true);
    EXPECT_FALSE(twoResults->IsFenceSupported());
    FenceInfo unused;
    {
        const Bindings bound(*twoResults, description, TestNetwork::kBytes);
        EXPECT_FALSE(twoResults->InferenceFenced({.fence = &unused}));
        EXPECT_EQ(bound.outputs[0], Values(TestNetwork::kElements, -1.0f));
        EXPECT_EQ(unused.outputFd, -1);
    }

    TestNetwork single(2);
    single.AddStep({TestDevice::kKindFenced, Instruction::kAdd, 1, 2, 100});
    single.AddOutput(100);
    auto environment = PreparedEnvironment(single, true);
    ASSERT_TRUE(environment->IsFenceSupported());
    for (int repeat = 0; repeat < 2; ++repeat) {
        // Made anew for each repeat, and kept in scope until the callback has filled the outputs.
        const Bindings bound(*environment, single, TestNetwork::kBytes);
        const TestFence input;
        FenceInfo fence{.inputFd = input.Fd()};
        int32_t status = -1;
        ASSERT_TRUE(environment->InferenceFenced({.status = &status, .fence = &fence}));
        EXPECT_EQ(status, 0);
        ASSERT_GE(fence.outputFd, 0);
        ASSERT_NE(fence.callback, nullptr);
        // The call has returned with success, but the input fence is still closed. The output
        // fence must therefore be unsignalled and the outputs unwritten.
        EXPECT_FALSE(Signalled(fence.outputFd));
        EXPECT_EQ(bound.outputs[0], Values(TestNetwork::kElements, -1.0f));

        // The input fence is signalled before the callback because this one thread plays both the
        // producer and the waiter.
        input.Signal();
        fence.callback(fence.callbackContext);
        EXPECT_TRUE(Signalled(fence.outputFd));
        // The status of the call reports the submission, while the fence has a status of its own
        // for the run.
        EXPECT_EQ(fence.status, 0);
        EXPECT_EQ(bound.outputs, single.Expected());
        ::close(fence.outputFd);
    }

    // Fences are supported here, but the options carry none.
    EXPECT_FALSE(environment->InferenceFenced({}));
}

TEST(InferenceTest, AFencedInferenceWithAShortOutputFailsBeforeItIsSubmitted) {
    TestNetwork description(2);
    description.AddStep({TestDevice::kKindFenced, Instruction::kAdd, 1, 2, 100});
    description.AddOutput(100);
    auto environment = PreparedEnvironment(description, true);
    {
        // One byte short, 31 of 32. The fenced call checks this itself, so the caller learns it
        // from the status and gets neither a descriptor nor a callback.
        const Bindings bound(*environment, description, TestNetwork::kBytes - 1);
        FenceInfo fence;
        int32_t status = -1;
        EXPECT_FALSE(environment->InferenceFenced({.status = &status, .fence = &fence}));
        EXPECT_EQ(status, InferenceOptions::kOutputTooSmall);
        EXPECT_EQ(fence.outputFd, -1);
        EXPECT_EQ(fence.callback, nullptr);
    }
    // The bindings are made again at full size after the failure. No input fence is given this
    // time, so the callback can follow at once.
    const Bindings bound(*environment, description, TestNetwork::kBytes);
    FenceInfo fence;
    ASSERT_TRUE(environment->InferenceFenced({.fence = &fence}));
    fence.callback(fence.callbackContext);
    EXPECT_EQ(bound.outputs, description.Expected());
    ::close(fence.outputFd);
}

}  // namespace
}  // namespace qavren::test
