/*
 * Checks how GlobalOptimization drives passes over several compilations that are paused part-way.
 * A pass may resume the steps in its Precondition until they reach the stage it needs, does its
 * work in Run and gives its verdict in Postcondition. The fixture starts two steps and finishes
 * neither, so the passes meet them paused. The test has to run the steps to their end before it
 * takes their results.
 */
#include "qavren/compiler/GlobalOptimization.h"

#include <gmock/gmock.h>

#include <sstream>

#include "qavren/runtime/Executor.h"
#include "tests/compiler/CompileFixture.h"

namespace qavren::test {
namespace {

using compiler::Stage;
using ::testing::ElementsAre;

/// Resumes every step until it has published its tensor record, and notes the stages it saw.
class WaitForRecords : public compiler::GlobalOptimizationPass<WaitForRecords> {
public:
    WaitForRecords(compiler::GlobalOptimization& owner, bool passes)
        : GlobalOptimizationPass(owner), mPasses(passes) {}

    bool Precondition() override {
        for (compiler::CompilationProgress& progress : GetProgresses()) {
            // Stages compare in order, so a step already at or past TensorRecord is not resumed.
            // The check for a finished step comes first, because one that ends before that stage
            // would otherwise keep the loop going.
            while (!progress.IsFinished() && progress.GetState()->stage < Stage::TensorRecord) {
                progress.Resume();
            }
        }
        return true;
    }

    bool Run() override {
        for (compiler::CompilationProgress& progress : GetProgresses()) {
            seen.push_back(progress.GetState()->stage);
        }
        return true;
    }

    bool Postcondition() override { return mPasses; }

    std::vector<Stage> seen;

private:
    bool mPasses;
};

class NeverRuns : public compiler::GlobalOptimizationPass<NeverRuns> {
public:
    using GlobalOptimizationPass::GlobalOptimizationPass;

    // A false precondition skips the pass without failing the run. The other two methods return
    // false as well, so a run with this pass can succeed only if they do not count.
    bool Precondition() override { return false; }
    bool Run() override { return false; }
    bool Postcondition() override { return false; }
};

/// Two pausing steps of the same graph on A and B.
class GlobalOptimizationTest : public ::testing::Test, public CompileFixture {
protected:
    GlobalOptimizationTest() : CompileFixture({.pauses = true}, {.pauses = true}) {
        // Graph bridging, which every run starts with, would move the steps on first.
        options.graphBridging = false;
        qir::LayerBuilder builder(graph);
        qir::Input* const x = graph.CreateInput(Floats(), 0, true);
        builder.SetOutput(builder.CreateElementWiseAdd(Floats(), x, x)->GetResult(0), 0, true);
        for (const auto kind : {kTargetA, kTargetB}) {
            Device* const device = environment->GetExecutor().PrepareDevice(kind);
            // Context and progress are appended in the same round, so index 0 stands for A and
            // index 1 for B in both lists.
            compiler::CompilationContext& context =
                contexts.emplace_back(kind, graph, options, device, report, nullptr, 0);
            progresses.push_back(context.GetBuilder().Build());
        }
    }

    qir::Graph& graph = *module->CreateGraph();
    std::ostringstream report;
    compiler::CompilationContextList contexts;
    compiler::CompilationProgressList progresses;
    // Built while both lists are still empty; the constructor's body fills them afterwards. This
    // works because the passes refer to the lists themselves and hold no copies.
    compiler::GlobalOptimization passes{options,  *module,    environment->GetExecutor(),
                                        contexts, progresses, report};
};

TEST_F(GlobalOptimizationTest, PassesRunWhileEveryStepWaitsAtTheStageTheyNeed) {
    // Goes first to show that a skipped pass does not keep the next one from running.
    passes.AddPass(std::make_unique<NeverRuns>(passes));
    passes.AddPass(std::make_unique<WaitForRecords>(passes, true));

    EXPECT_TRUE(passes.Run());

    EXPECT_THAT(passes.GetPass<WaitForRecords>().seen,
                ElementsAre(Stage::TensorRecord, Stage::TensorRecord));
    EXPECT_EQ(&passes.GetProgress(1), &progresses.back());
    for (compiler::CompilationProgress& progress : progresses) {
        // The passes left the steps waiting at TensorRecord, so there is no result to move until
        // the rest has run.
        progress.RunTillFinish();
        EXPECT_EQ(progress.MoveResult().second, compiler::Error::Success);
    }
}

TEST_F(GlobalOptimizationTest, AFailedPostconditionFailsTheRun) {
    passes.AddPass(std::make_unique<WaitForRecords>(passes, false));

    EXPECT_FALSE(passes.Run());
}

TEST_F(GlobalOptimizationTest, AskingForAPassThatWasNotAddedIsFatal) {
    // The wildcard covers the unnamed namespace, which compilers spell differently in type names.
    EXPECT_DEATH(passes.GetPass<NeverRuns>(),
                 "The global optimization pass qavren::test::.*NeverRuns does not exist");
}

}  // namespace
}  // namespace qavren::test
