/*
 * Compiles a small plan of two steps on two targets and checks what comes out: the header, the
 * input and output maps, the step results, the report, and what remains after a step fails.
 * TwoSteps cuts the graphs inside the fixture's module, GenCompiledNetwork compiles the plan, and
 * the tests read the installed network back from the environment. Options have to be set before
 * that call to show in its result. The last test drives CompiledNetworkBuilder directly to look at
 * the network returned beside an error.
 */
#include <gmock/gmock.h>

#include <sstream>

#include "qavren/compiler/CompiledNetworkBuilder.h"
#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/compiler/TargetMemos.h"
#include "qavren/dla/Validate.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::Error;
using compiler::ExecutionPlan;
using compiler::ExecutionStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// A hand-cut entry graph of three model inputs x, y and an unread one: step 0 on A computes
/// s = x + y, step 1 on B computes t = s + x, the model's one output.
class NetworkAssemblyTest : public ::testing::Test, public CompileFixture {
protected:
    explicit NetworkAssemblyTest(TargetScript a = {}, TargetScript b = {},
                                 std::vector<std::string> args = {})
        : CompileFixture(std::move(a), std::move(b), std::move(args)) {}

    /// The plan of the entry graph, cut into the two steps.
    ExecutionPlan TwoSteps() {
        qir::Graph& entry = *module->CreateGraph();
        // Inputs 0 and 1 are x and y. Input 2 gets no reader, which lets a test check how an
        // unused input is mapped.
        for (uint64_t index = 0; index < 3; ++index) {
            entry.CreateInput(Floats(), index, true);
        }
        ExecutionPlan plan(*module);
        const LinkStep first = SumStep();
        qir::Graph& second = LinkReaderStep(*first.link, 0, 0);
        plan.Insert(0, ExecutionStep(0, first.graph, "NEON", kTargetA));
        plan.Insert(0, ExecutionStep(1, &second, "VPU", kTargetB));
        return plan;
    }

    static std::vector<float> Expected() {
        std::vector<float> values;
        for (uint32_t k = 0; k < kElements; ++k) {
            // t = s + x = (x + y) + x, hence twice input 0 plus input 1.
            values.push_back(2 * InputValues(0)[k] + InputValues(1)[k]);
        }
        return values;
    }

    // Built from members of CompileFixture, which exist by now because base classes are
    // constructed before members.
    compiler::CompilerBase compiler{*environment, optimizer};
    std::ostringstream report;
};

TEST_F(NetworkAssemblyTest, StepsOnTwoTargetsCompileIntoANetworkThatRuns) {
    const ExecutionPlan plan = TwoSteps();

    // Has to stop the test on failure, since the network is dereferenced right after.
    ASSERT_EQ(compiler.GenCompiledNetwork(plan, false, report), Error::Success);

    const dla::CompiledNetwork& network = *environment->GetCompiledNetwork();
    EXPECT_TRUE(dla::Validate(network));
    ASSERT_EQ(network.GetGraphs().size(), 1u);
    const dla::CompiledGraph& graph = network.GetEntryGraph();
    ASSERT_EQ(graph.GetCompiledResults().size(), 2u);
    EXPECT_EQ(graph.GetCompiledResults()[0]->GetTargetKind(), kTargetA);
    EXPECT_EQ(graph.GetCompiledResults()[1]->GetTargetKind(), kTargetB);
    // Results are numbered by position, and the unread model input keeps a slot of its own.
    const auto& inputs = graph.GetIOMap().GetInputMap().mData;
    ASSERT_EQ(inputs.size(), 3u);
    // Input 1 is y, which step 0 alone reads, so its entry can name no other result. Input 0 is
    // read by both steps.
    EXPECT_EQ(inputs[1].front().mCompiledResultIdx, 0u);
    EXPECT_TRUE(inputs[2].front().IsUnused());
    EXPECT_EQ(inputs[2].front().mId, 2u);
    EXPECT_EQ(graph.GetIOMap().GetOutputMap().mData[0].front().mCompiledResultIdx, 1u);
    EXPECT_EQ(report.str(), "");

    // The floats are compared exactly, without a tolerance.
    EXPECT_THAT(RunInference(3, 1), ElementsAre(Expected()));
}

TEST_F(NetworkAssemblyTest, TheHeaderCarriesTheMagicVersionSuppressionAndL1Size) {
    options.suppressInput = true;
    options.suppressOutput = true;
    options.l1SizeBytes = 256 * 1024;
    const ExecutionPlan plan = TwoSteps();

    ASSERT_EQ(compiler.GenCompiledNetwork(plan, false, report), Error::Success);

    const uint64_t header = environment->GetCompiledNetwork()->GetHeader().mValue;
    EXPECT_EQ(header & 0xFFFFFFFF, 0x33F42D1Au);
    // The two suppression flags fill the lowest bits as 3, and the L1 size follows in KiB from bit
    // 2: 256 << 2 = 1024, so the upper half is 1027.
    EXPECT_EQ(header >> 32, 3u | 256u << 2);
}

TEST_F(NetworkAssemblyTest, StepsPublishTheirStagesInOrderAndGetTheirDeviceGroup) {
    ExecutionPlan plan = TwoSteps();
    // Set on the second step alone, so the zero expected for the first shows that the group does
    // not leak between steps.
    plan.GetExecutionSteps(0)[1].deviceGroupId = 7;
    // The trace is reached through the class, not an object, so entries left by earlier tests
    // could otherwise be counted here.
    ScriptedTarget::Trace(kTargetA).clear();

    ASSERT_EQ(compiler.GenCompiledNetwork(plan, false, report), Error::Success);

    using compiler::Stage;
    EXPECT_THAT(ScriptedTarget::Trace(kTargetA),
                ElementsAre(ElementsAre(Stage::IOMap, Stage::TensorRecord, Stage::AccessRecord)));
    const auto& results = environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults();
    // The device group sits in bits 16 to 23 of the result header; the shift binds tighter than
    // the mask.
    EXPECT_EQ(results[0]->GetHeader() >> 16 & 0xFF, 0u);
    EXPECT_EQ(results[1]->GetHeader() >> 16 & 0xFF, 7u);
}

TEST_F(NetworkAssemblyTest, ShowExecPlanWritesEachGraphsTargetOrder) {
    options.showExecPlan = true;
    const ExecutionPlan plan = TwoSteps();

    ASSERT_EQ(compiler.GenCompiledNetwork(plan, false, report), Error::Success);

    std::ostringstream expected;
    environment->GetCompiledNetwork()->GetEntryGraph().DumpTargetOrder(expected);
    EXPECT_EQ(report.str(), expected.str());
    // The comparison above would also hold for two empty strings; this line rules that out.
    EXPECT_THAT(report.str(), HasSubstr("NEON"));
}

class FailingStepTest : public NetworkAssemblyTest,
                        public ::testing::WithParamInterface<TargetScript::Outcome> {
protected:
    // Only target B gets the outcome, so step 0 can still produce a result before step 1 fails,
    // and that result must not be installed.
    FailingStepTest() : NetworkAssemblyTest({}, {.outcome = GetParam()}) {}
};

TEST_P(FailingStepTest, AStepWithoutResultFailsTheCompileAndInstallsNothing) {
    const ExecutionPlan plan = TwoSteps();
    LogCapture log;

    EXPECT_EQ(compiler.GenCompiledNetwork(plan, false, report), Error::TargetCodeGen);

    // Matches the whole log, so the failure has to be reported once and with no further lines.
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Fail to emit native code for VPU"));
    EXPECT_FALSE(environment->HasCompiledNetwork());
}

// A target that fails and one that gives no result must look the same to the caller: same error,
// same message.
INSTANTIATE_TEST_SUITE_P(Outcomes, FailingStepTest,
                         ::testing::Values(TargetScript::Outcome::Fail,
                                           TargetScript::Outcome::NoResult));

TEST_F(NetworkAssemblyTest, AFailingSecondGraphGivesItsErrorAndNoGraphs) {
    ExecutionPlan plan = TwoSteps();
    // A second graph whose one step runs on a kind without a device.
    qir::Graph& other = *module->CreateGraph();
    qir::LayerBuilder builder(other);
    // The graph hands its input straight to its output, so it needs no layers.
    builder.SetOutput(other.CreateInput(Floats(), 0, true), 0, true);
    // The first plan was made before `other` existed, so a new plan is made over the module. The
    // loop moves the steps into it, after which `plan` must not be used for them.
    ExecutionPlan withTwoGraphs(*module);
    for (ExecutionStep& step : plan.GetExecutionSteps(0)) {
        withTwoGraphs.Insert(0, std::move(step));
    }
    // The ID is asked of the new plan, because Insert files a step under the plan's own graph
    // numbering.
    const uint32_t otherId = withTwoGraphs.GetGraphId(other);
    withTwoGraphs.Insert(otherId, ExecutionStep(0, &other, "KVPU", compiler::TargetId::KVPU));
    compiler::TargetMemos memos;
    compiler::CompiledNetworkBuilder builderOfNetwork(options, environment->GetExecutor(), report,
                                                      memos);
    LogCapture log;

    const auto [network, error] = builderOfNetwork.Build(withTwoGraphs, false);

    EXPECT_EQ(error, Error::TargetCodeGen);
    // The first graph's steps are the ones that compile in other tests, yet the failure of the
    // second graph leaves none of them in the network.
    EXPECT_TRUE(network.GetGraphs().empty());
    // The header is present even on failure. Its upper half is zero, so no suppression flag and no
    // L1 size is set.
    EXPECT_EQ(network.GetHeader().mValue, 0x33F42D1Au);
    EXPECT_THAT(log.Text(), HasSubstr("Fail to create device for KVPU"));
}

}  // namespace
}  // namespace qavren::test
