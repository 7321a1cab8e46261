// The legacy KRIX 2.0 model: the current model's counters over the tile network's nodes, with
// every leaf but the last allowed on chip.

#include <cstdint>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/legacy/EngineKRIX_2_0.h"
#include "qavren/proprietary/optimizer/legacy/GraphManipulator.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/legacy/LegacyFixture.h"

namespace qavren::qir::pass::graphite_legacy {
namespace {

using graphite::MetricIndex;

TEST(LegacyCostModelTest, TheFirstLeafStaysOnChipAndTheLastGoesOut) {
    LegacyRun run;
    run.chain.options.l1SizeBytes = 64 * 1024;
    std::unique_ptr<Engine> engine = graphite_legacy::CreateEngineKRIX_2_0(run.context);
    TSupernode* supernode =
        TSupernode::Create(run.chain.context, run.NodeAt(0), run.NodeAt(1), run.NodeAt(2));
    ASSERT_NE(supernode, nullptr);
    // The depthwise result, 7 x 6 x 4, in rows of 3 and 4.
    TTileMatrix& tiles = *run.NodeAt(2)->GetOPTiles();
    tiles.Resize(Dimensions(1, 2, 1, 1));
    tiles.GetTile(0)->shape = Dimensions(1, 3, 6, 4);
    tiles.GetTile(1)->shape = Dimensions(1, 4, 6, 4);
    tiles.GetTile(1)->offset = MakeOffsets({0, 3, 0, 0});
    ASSERT_TRUE(run.tiler.Process(*supernode));

    const TMetrics metrics = engine->Process(*supernode);
    // Two commands per layer, 448 bytes each; a Float32 result has no quantisation table.
    EXPECT_EQ(metrics[MetricIndex::kParameterRead], 4u * 448);
    // Elements of 2 bytes: the depthwise writes its 7 x 6 x 4 out; the convolution writes on
    // chip the rows 0-3 and 2-6 that the depthwise's 3 x 3 window reads, (4 + 5) x 6 x 4, and the
    // depthwise reads them back.
    EXPECT_EQ(metrics[MetricIndex::kExternalOutputWrite], 336u);
    EXPECT_EQ(metrics[MetricIndex::kOnChipOutputWrite], 432u);
    EXPECT_EQ(metrics[MetricIndex::kOnChipActivationRead], 432u);
    EXPECT_EQ(run.NodeAt(1)->mMemoryPreference, 1);
    EXPECT_EQ(run.NodeAt(2)->mMemoryPreference, 3);
    EXPECT_GT(metrics[MetricIndex::kLatency], 0u);
}

TEST(LegacyCostModelTest, AKindOutsideTheModelIsInvalid) {
    LegacyRun run;
    std::unique_ptr<Engine> engine = graphite_legacy::CreateEngineKRIX_2_0(run.context);
    // The depthwise result's output layer is no kind the model costs.
    TSupernode supernode(run.NodeAt(2), run.NodeAt(3), run.NodeAt(3));
    EXPECT_TRUE(engine->Process(supernode).IsInvalid());
}

TEST(LegacyCostModelTest, TheRewardScoresByItsCategory) {
    TMetrics metrics(30);
    metrics[MetricIndex::kLatency] = 9;
    metrics[MetricIndex::kWeightRead] = 5;
    metrics[MetricIndex::kExternalOutputWrite] = 2;
    EXPECT_EQ(
        graphite_legacy::CreateRewardKRIX_2_0(Reward::RewardCategory::Latency)->Score(metrics), 9u);
    EXPECT_EQ(
        graphite_legacy::CreateRewardKRIX_2_0(Reward::RewardCategory::Bandwidth)->Score(metrics),
        7u);
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy

namespace qavren::qir::pass::graphite_legacy {
namespace {

TEST(LegacyCostModelTest, TheModelsChoiceOfTilesRewritesToTheSameValues) {
    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 32, 32, 16}), 0, true);
    const Shape filter(DataType::Float32, {16, 3, 3, 16});
    const auto convolution = [&](Tensor* operand, uint32_t seed) {
        return builder
            .CreateConv2D(
                input->GetShape(), operand,
                testing::ConstantFromArray(context, filter, testing::RandomArray(filter, seed)),
                nullptr, {1, 1}, {1, 1, 1, 1}, {1, 1})
            ->GetResult(0);
    };
    Tensor* activation =
        builder.CreateReLU(input->GetShape(), convolution(input, 11))->GetResult(0);
    builder.SetOutput(convolution(activation, 12), 0, true);
    const std::vector<testing::Array> inputs = testing::RandomInputs(graph, 4);
    const std::vector<testing::Array> before = testing::Evaluate(graph, inputs);

    compiler::CompilerOptions options;
    options.numKrix = 2;
    options.l1SizeBytes = 256 * 1024;
    GQOContext run(options);
    run.Rebuild(&graph, true);
    Tiler tiler(run);
    std::unique_ptr<Engine> engine = graphite_legacy::CreateEngineKRIX_2_0(run);
    std::unique_ptr<Reward> reward =
        graphite_legacy::CreateRewardKRIX_2_0(Reward::RewardCategory::Latency);
    NDFAgent agent(run, tiler, *engine, *reward);
    agent.Run();
    ASSERT_EQ(run.GetSupernodes().size(), 1u);
    EXPECT_GT(run.GetSupernodes().front()->mTail->GetOPTiles()->GetTileCount(), 1u);
    run.MarkDirty();
    GraphManipulator(run, *engine).Run();
    EXPECT_TRUE(DefUseOrderChecker::Verify(graph));
    testing::ExpectNear(testing::Evaluate(graph, inputs), before, 1e-4);
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy
