// The graph optimizer's pass: when it joins a pipeline, which agents it runs in which turns, and
// what it leaves on the graph.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/GQOPass.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/OptimizerFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass::graphite {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Parses each row's words into its own fixture and checks the gate against them. The checks after
// the loop cover how the option words themselves are parsed and printed.
TEST(GQOPassGate, OnlyKrix3AndAnAgentEnableThePass) {
    struct Case {
        std::vector<const char*> words;
        compiler::TargetId target;
        bool enabled;
    };
    // The rows set each condition beside its near miss. Level 3 with two cores enables the pass,
    // while level 3 with one core and level 2 with four do not. The KRIX_2_1 row combines words
    // that are enough on KRIX_3_0, so there the target alone decides.
    const Case kCases[] = {
        {{"--gqo=BMP"}, compiler::TargetId::KRIX_3_0, true},
        {{"--opt-bw"}, compiler::TargetId::KRIX_3_0, true},
        {{"-O", "3", "--num-krix", "2"}, compiler::TargetId::KRIX_3_0, true},
        {{"-O", "3", "--num-krix", "1"}, compiler::TargetId::KRIX_3_0, false},
        {{"-O", "2", "--num-krix", "4"}, compiler::TargetId::KRIX_3_0, false},
        {{}, compiler::TargetId::KRIX_3_0, false},
        {{"--gqo=BMP", "--opt-bw", "-O", "3", "--num-krix", "2"},
         compiler::TargetId::KRIX_2_1,
         false},
        {{"--gqo=SMP"}, compiler::TargetId::KRIX_2_0, false},
    };
    for (const Case& c : kCases) {
        OptimizerFixture fixture;
        fixture.SetOptions(c.words);
        // This has to follow SetOptions, which rebuilds the options with KRIX_3_0 as the sole
        // target. QVM stands first in the list, so the gate must look past the first entry to find
        // the row's target.
        fixture.options.targets = {compiler::TargetId::QVM, c.target};
        // One row has no words, and front() on an empty vector is undefined, hence the test before
        // it in the message.
        EXPECT_EQ(GQOPass::CanBeEnabled(fixture.options), c.enabled)
            << (c.words.empty() ? "" : c.words.front()) << " " << int(c.target);
    }
    OptimizerFixture fixture;
    fixture.SetOptions({"--h2o-enable"});
    EXPECT_FALSE(h2o::H2OPass::CanBeEnabled(fixture.options));
    // Without the option on the command line the result is nullopt, not an empty list, so callers
    // can tell the two apart.
    EXPECT_EQ(fixture.options.GetAs<std::vector<std::string>>("gqo"), std::nullopt);
    EXPECT_THAT(Options::Usage(false),
                ::testing::HasSubstr("\n gqo options:\n"
                                     "      --gqo <opt1,opt2,...>  Specify a list of graphite "
                                     "qavren optimizations.\n"
                                     "                             Available options: NDF, SMP, "
                                     "BMP\n"));
    // A comma list and a repeated flag add up in the order given: NDF,SMP followed by BMP yields
    // three entries, and the later flag does not replace the earlier one.
    fixture.SetOptions({"--gqo=NDF,SMP", "--gqo=BMP"});
    EXPECT_EQ(fixture.options.GetAs<std::vector<std::string>>("gqo"),
              (std::vector<std::string>{"NDF", "SMP", "BMP"}));
}

class GQOPassTest : public ::testing::Test, public OptimizerFixture {
protected:
    /// input [1, 48, 48, 8] -> convolution -> relu -> output.
    GQOPassTest() {
        Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 48, 48, 8}), 0, true);
        convolution = Convolution(input, 8);
        relu = ReLU(convolution->GetResult(0));
        builder.SetOutput(relu->GetResult(0), 0, true);
    }

    /// Runs a new pass over the graph with the options of `words`; its log.
    std::vector<std::string> RunPass(std::vector<const char*> words, bool expected = true) {
        // The pass is created from `options`, so they must be set first. SetOptions replaces them
        // completely, and nothing from an earlier run in the same test carries over.
        SetOptions(std::move(words));
        // The capture is constructed before the pass, so its lifetime spans both the creation and
        // the run.
        const test::LogCapture log;
        EXPECT_EQ(Pass::Create<GQOPass>(options)->RunOnGraph(graph), expected);
        return log.Lines();
    }

    size_t CountOf(Layer::Kind kind) const {
        size_t count = 0;
        for (const Layer& layer : graph) {
            count += layer.GetKind() == kind ? 1 : 0;
        }
        return count;
    }

    // Tells whether a run has cleared up after itself: a single layer that still carries a record
    // is enough for true.
    bool AnyTileInfo() const {
        for (const Layer& layer : graph) {
            if (Meta::HasAttr<Meta::Kind::TileInfo>(context, layer)) {
                return true;
            }
        }
        return false;
    }

    Layer* convolution;
    Layer* relu;
};

TEST_F(GQOPassTest, ATurnRewritesTheGraphAndTheRunClearsUp) {
    const std::vector<testing::Array> inputs = testing::RandomInputs(graph, 3);
    // The pass rewrites the module in place, so the reference outputs must be computed before the
    // run.
    const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);
    AddOrder<SMPAgentUSO>().mMaxFusionDepth = 5;

    RunPass({"--gqo=SMP", "--num-krix", "2"});
    // Two cores give two convolutions, and one concat joins their parts into the result that the
    // relu reads.
    EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 2u);
    EXPECT_EQ(CountOf(Layer::Kind::ConcatLayer), 1u);
    EXPECT_FALSE(AnyTileInfo());
    // The order attached above must be gone from the graph too, not just the tile records.
    EXPECT_EQ(GetUSOs(context, graph), nullptr);
    EXPECT_TRUE(DefUseOrderChecker::Verify(graph));
    test::ExpectWellFormed(*module);
    testing::ExpectNear(testing::Evaluate(*module, inputs), before, 1e-6);
}

TEST_F(GQOPassTest, TheDefaultAgentFollowsTheOptions) {
    // Bandwidth first, even where level 3 and two cores ask for the split over the cores: the
    // search, which has no cost model here and leaves the graph.
    for (const std::vector<const char*>& words :
         {std::vector<const char*>{"--opt-bw", "--num-krix", "2"},
          std::vector<const char*>{"--opt-bw", "-O", "3", "--num-krix", "2"}}) {
        const std::vector<std::string> lines = RunPass(words);
        EXPECT_THAT(lines, Contains("WARNING: No match type of target Engine: KRIX_3_0"));
        // All runs of this test share one graph. A count of one here shows that the search changed
        // nothing, and it is also the starting point for the split after the loop, which goes from
        // one convolution to two.
        EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 1u);
        EXPECT_FALSE(AnyTileInfo());
    }

    RunPass({"-O", "3", "--num-krix", "2"});
    EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 2u);
    EXPECT_FALSE(AnyTileInfo());
}

TEST_F(GQOPassTest, TurnsRunInOrderOnWhatTheLastOneLeft) {
    // One convolution becomes two in the first turn and four in the second. Had the second turn
    // started again from the original graph, the count would stop at two.
    RunPass({"--gqo=SMP,SMP", "--num-krix", "2"});
    // The second turn cuts the copies of the first again.
    EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 4u);
    EXPECT_FALSE(AnyTileInfo());
}

TEST_F(GQOPassTest, AFailedTurnStopsTheRunAndLeavesTheTileRecords) {
    // Agent names are matched by case, so `smp` finds none. The valid SMP behind it is not reached
    // either, as the single convolution below shows.
    const std::vector<std::string> lines = RunPass({"--gqo=smp,SMP", "--num-krix", "2"}, false);
    EXPECT_THAT(lines, ElementsAre("ERROR: No match type of Agent: smp",
                                   "ERROR: Unable to create tiling agent or graphian.",
                                   "ERROR: Failed to tile and fuse the graph."));
    EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 1u);
    // The records outlive a failed turn, unlike a successful one. The next run therefore has to
    // cope with layers that already carry a record.
    EXPECT_TRUE(AnyTileInfo());
    // A later run starts from the records it finds.
    RunPass({"--gqo=SMP", "--num-krix", "2"});
    EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 2u);
    EXPECT_FALSE(AnyTileInfo());
}

TEST_F(GQOPassTest, AnAgentThatAddsNothingStillSucceeds) {
    // The input has a batch of 1, so BMP has nothing to divide. It logs a warning, yet RunPass
    // still expects true by default: an agent that gives up is not a failed turn.
    EXPECT_THAT(RunPass({"--gqo=BMP"}),
                ElementsAre("WARNING: BMP aborted: Input shape in batch dimension should be "
                            "greater than 1."));
    EXPECT_EQ(CountOf(Layer::Kind::Conv2DLayer), 1u);
    EXPECT_FALSE(AnyTileInfo());
}

TEST_F(GQOPassTest, AGraphWithoutAnOrderIsLeftAlone) {
    // relu reads its own successor's result: no order exists.
    Layer* const sigmoid =
        builder.CreateSigmoid(relu->GetResult(0)->GetShape(), relu->GetResult(0));
    // Closes a cycle in which relu reads sigmoid and sigmoid reads relu, so neither can come
    // before the other.
    relu->SetOperand(0, sigmoid->GetResult(0));
    const std::vector<std::string> lines = RunPass({"--gqo=SMP", "--num-krix", "2"}, false);
    // The run returns false without the line that a failed turn logs, and no layer has a tile
    // record afterwards.
    EXPECT_THAT(lines, Not(Contains("ERROR: Failed to tile and fuse the graph.")));
    EXPECT_FALSE(AnyTileInfo());
    // Undoes the cycle, so that the fixture tears down an ordinary graph.
    relu->SetOperand(0, convolution->GetResult(0));
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
