// The legacy rewrites by value: supernodes of the chain configured by hand and cut every way the
// legacy rules allow must still compute what the chain computed.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/legacy/GraphManipulator.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/legacy/LegacyFixture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir::pass::graphite_legacy {
namespace {

// The flattened chain: 0 input, 1 conv, 2 depthwise, 3 its output, 4 pool, 5 add, 6 transposed
// conv, 7 its output.
struct RewriteCase {
    // Also becomes the last part of the test's name, so it must be unique among the cases and hold
    // only characters that GoogleTest accepts in a name.
    const char* name;
    const char* config;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `RewriteCase`. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RewriteCase& test, std::ostream* out) {
    *out << test.name;
}

// The leading number is the count of supernodes. Each tile list starts with its own count,
// followed by the sizes, which add up to the tail's extent: in "FrontRows", [2, 3, 4] cuts 7 rows
// into 3 and 4, while [1, 6] leaves the 6 columns whole. Tails at node 2 are 7 x 6 x 4, those at
// node 6 are 13 x 11 x 3.
const RewriteCase kRewriteCases[] = {
    {"FrontRows",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [2, 3, 4], "mCTiles": [1, 4]}] )"},
    {"FrontColumnsAndChannels",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [3, 1, 2, 3], "mHTiles": [1, 7], "mCTiles": [2, 1, 3]}] )"},
    {"BackRowsAndColumns",
     R"([1, {"mHead": 2, "mNeck": 4, "mTail": 6, "mWTiles": [2, 5, 6], "mHTiles": [3, 4, 5, 4], "mCTiles": [1, 3]}] )"},
    // A middle tile of the transposed convolution at an odd offset, cropped on both sides.
    {"BackMiddleRows",
     R"([1, {"mHead": 5, "mNeck": 6, "mTail": 6, "mWTiles": [1, 11], "mHTiles": [3, 7, 3, 3], "mCTiles": [1, 3]}] )"},
    {"BothRuns",
     R"([2, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [2, 2, 4], "mHTiles": [2, 4, 3], "mCTiles": [1, 4]}, {"mHead": 2, "mNeck": 4, "mTail": 6, "mWTiles": [1, 11], "mHTiles": [3, 2, 6, 5], "mCTiles": [1, 3]}] )"},
};

class LegacyRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(LegacyRewriteTest, TheRewrittenChainEqualsTheOriginal) {
    LegacyRun run;
    const std::vector<testing::Array> inputs = testing::RandomInputs(run.chain.graph, 7);
    // Evaluated before anything else touches the graph, because the rewrite changes it in place.
    const std::vector<testing::Array> expected = run.chain.Evaluate(inputs);
    test::ScratchDirectory directory;
    // HeatConfig() takes no path, so the file must be in the working directory under this name
    // before the agent reads it.
    directory.Enter();
    directory.Write("gqoConfig.json", GetParam().config);

    ConfigAgent agent(run.context, run.tiler, run.engine, run.reward);
    // Must come before the configuration is used: its node numbers count positions in the
    // flattened list.
    agent.FlattenTGraph();
    ASSERT_TRUE(agent.HeatConfig());
    ASSERT_TRUE(agent.CreateSupernodes());
    run.context.MarkDirty();
    GraphManipulator(run.context, run.engine).Run();

    EXPECT_TRUE(run.chain.graph.Verify());
    EXPECT_TRUE(DefUseOrderChecker::Verify(run.chain.graph));
    size_t loads = 0;
    for (const Layer& layer : run.chain.graph.GetLayers()) {
        // Adds 1 for each load layer. An untouched graph would match the expected values too, so
        // the count proves that the rewrite took place.
        loads += layer.GetKind() == Layer::Kind::LoadLayer;
    }
    EXPECT_GT(loads, 0u) << "nothing was tiled";
    testing::ExpectNear(run.chain.Evaluate(inputs), expected, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Configurations, LegacyRewriteTest, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return info.param.name; });

// Everything up to the engine's answer is made to succeed, so a refusal is the only reason for the
// graph to stay unchanged.
TEST(LegacyRewriteTest, AnEngineThatRefusesLeavesTheGraphAsItWas) {
    LegacyRun run;
    const size_t before = run.chain.graph.GetLayers().size();
    TSupernode* supernode =
        TSupernode::Create(run.chain.context, run.NodeAt(0), run.NodeAt(1), run.NodeAt(2));
    ASSERT_NE(supernode, nullptr);
    TTileMatrix& tiles = *run.NodeAt(2)->GetOPTiles();
    // Two tiles along the height and one along the other axes. They hold 3 and 4 rows, and the
    // second starts at row 3, so together they cover all 7 rows without overlap.
    tiles.Resize(Dimensions(1, 2, 1, 1));
    tiles.GetTile(0)->shape = Dimensions(1, 3, 6, 4);
    tiles.GetTile(1)->shape = Dimensions(1, 4, 6, 4);
    tiles.GetTile(1)->offset.values = {0, 3, 0, 0};
    // Works from the tail's tiles set above, so it has to follow them. Asserted, since a supernode
    // that failed here would not show what the engine's refusal does.
    ASSERT_TRUE(run.tiler.Process(*supernode));
    run.context.AddSupernode(supernode);
    run.engine.compilable = false;
    GraphManipulator(run.context, run.engine).Run();
    EXPECT_EQ(run.chain.graph.GetLayers().size(), before);
    EXPECT_TRUE(run.chain.graph.Verify());
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy
