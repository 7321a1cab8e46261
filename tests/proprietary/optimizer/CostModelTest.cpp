// The KRIX 2.0 cost model: counters worked out by hand, the on-chip trial allocation and the
// scores.

#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/EngineKRIX_2_0.h"
#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass::graphite {
namespace {

using Dims = Dimensions;
using ::testing::ElementsAre;
constexpr DataType kFloat = DataType::Float32;

// The size grows by the ratio of padded to real channels: 3 channels pad to 4, so 1000 x 4 / 3 =
// 1333, rounded down, and 20 pad to 32, so 1000 x 32 / 20 = 1600. Counts of 4 and 32 already fit.
// Zero channels returns the size unchanged, with no division by zero.
TEST(CostModelTest, AlignsBytesToTheChannelLayout) {
    EXPECT_EQ(AlignToChannels(1000, 3), 1333u);
    EXPECT_EQ(AlignToChannels(1000, 20), 1600u);
    EXPECT_EQ(AlignToChannels(1000, 32), 1000u);
    EXPECT_EQ(AlignToChannels(1000, 4), 1000u);
    EXPECT_EQ(AlignToChannels(1000, 0), 1000u);
}

TEST(CostModelTest, PlansChunksThatGrowAndAreReused) {
    // The first argument is the L1 size and the second the L2 size. Of the 2024 bytes, only 1024
    // become capacity. With no L2, a request that L1 cannot hold returns null.
    MemoryPlanner planner(1024 + 1000, 0);
    EXPECT_EQ(planner.GetL1().GetCapacity(), 1024u);
    // Asks for 300 bytes on behalf of two readers. Sizes go up in steps of 256, so the chunk takes
    // 512.
    Chunk* chunk = planner.TryAllocate(300, 2);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->mSize, 512u);
    EXPECT_EQ(chunk->GetType(), dla::MemoryMap::MemoryType::L1);
    EXPECT_EQ(planner.GetL1().GetFree(), 512u);
    // A new chunk may not use up the free bytes exactly, and the first is still pending.
    EXPECT_EQ(planner.TryAllocate(512, 1), nullptr);
    // Each call stands for one reader being done. After the first, one is still pending and the
    // chunk cannot be handed out again.
    planner.FreeOnce(chunk);
    EXPECT_EQ(planner.TryAllocate(512, 1), nullptr);
    planner.FreeOnce(chunk);
    // Read by both users: it grows by 256 bytes for the next request.
    EXPECT_EQ(planner.TryAllocate(600, 1), chunk);
    // The 600 bytes round up to 768. The chunk already has 512, so only 256 come out of the free
    // bytes, which drop from 512 to 256, and no second chunk appears.
    EXPECT_EQ(chunk->mSize, 768u);
    EXPECT_EQ(planner.GetL1().GetFree(), 256u);
    EXPECT_EQ(planner.GetL1().GetChunkCount(), 1u);
}

TEST(CostModelTest, FallsBackToL2) {
    MemoryPlanner planner(1024, 4096);
    ASSERT_NE(planner.TryAllocate(512, 1), nullptr);
    // L1 has 512 of its 1024 bytes left, too few for this request, so the chunk comes from L2.
    Chunk* second = planner.TryAllocate(1024, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetType(), dla::MemoryMap::MemoryType::L2);
    planner.Clear();
    EXPECT_EQ(planner.GetL2().GetFree(), 4096u);
    EXPECT_EQ(planner.GetL2().GetChunkCount(), 0u);
}

TEST(CostModelTest, FactoriesGiveNoModelForAnyTarget) {
    compiler::CompilerOptions options;
    // All three targets end without a model, but only the two KRIX ones log a warning; QVM is
    // passed over silently.
    options.targets = {compiler::TargetId::QVM, compiler::TargetId::KRIX_2_1,
                       compiler::TargetId::KRIX_3_0};
    GQOContext context(options);
    test::LogCapture log;
    EXPECT_EQ(Engine::Create(context), nullptr);
    EXPECT_EQ(Reward::Create(context, Reward::GetCategory()), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre("WARNING: No match type of target Engine: KRIX_2_1",
                                         "WARNING: No match type of target Engine: KRIX_3_0",
                                         "WARNING: No match type of target Reward: KRIX_2_1",
                                         "WARNING: No match type of target Reward: KRIX_3_0"));
    EXPECT_EQ(Reward::GetCategory(), Reward::RewardCategory::Latency);
}

TEST(CostModelTest, RewardsScoreTheirCounters) {
    // Each counter fills its own decimal digit, so a sum shows which ones went in. The bandwidth
    // score 4321 is made of counters 0 to 3, without the 50000 in counter 4 and without the
    // latency.
    TMetrics metrics(kKRIX_2_0MetricCount);
    metrics[0] = 1;
    metrics[1] = 20;
    metrics[2] = 300;
    metrics[3] = 4000;
    metrics[4] = 50000;
    metrics[kLatency] = 77;
    EXPECT_EQ(CreateRewardKRIX_2_0(Reward::RewardCategory::Latency)->Score(metrics), 77u);
    EXPECT_EQ(CreateRewardKRIX_2_0(Reward::RewardCategory::Bandwidth)->Score(metrics), 4321u);
    // Lower scores are better, so invalid metrics get the largest value and lose to any real
    // candidate.
    EXPECT_EQ(CreateRewardKRIX_2_0(Reward::RewardCategory::Latency)->Score(TMetrics::Invalid()),
              std::numeric_limits<uint64_t>::max());
}

TEST(CostModelTest, MetricsAccumulateOverTheShorterLength) {
    // The target has three counters and the added part two. The third must stay at zero, and
    // adding twice gives 2 x 5 = 10 and 2 x 7 = 14.
    TMetrics total(3);
    TMetrics part(2);
    part[0] = 5;
    part[1] = 7;
    total.Accumulate(part);
    total.Accumulate(part);
    EXPECT_EQ(total[0], 10u);
    EXPECT_EQ(total[1], 14u);
    EXPECT_EQ(total[2], 0u);
    EXPECT_FALSE(total.IsInvalid());
    total.SetInvalid();
    EXPECT_TRUE(total.IsInvalid());
    // Clean also works on metrics that were marked invalid, and counter 2 reads zero again.
    total.Clean();
    EXPECT_EQ(total[2], 0u);
}

/// A graph whose layers carry tile records, and a KRIX 2.0 engine over it.
class CostModelKRIXTest : public ::testing::Test {
protected:
    // The members are initialised in the order they are declared, before this body runs, so graph
    // and optimizer both exist here.
    CostModelKRIXTest() { optimizer.SetGraph(&graph); }

    static compiler::CompilerOptions OnChip() {
        compiler::CompilerOptions options;
        options.l1SizeBytes = 64 * 1024;
        return options;
    }

    // Covers the layers present at the time of the call, so it comes after the graph is built and
    // before CutRows, which writes into these records. Each record is sized by the layer's
    // operands and results.
    void CreateTileInfos() {
        for (Layer& layer : graph.GetLayers()) {
            Meta::SetAttr<Meta::Kind::TileInfo>(
                context, layer,
                TTileInfo::Create(context, layer.GetNumOperands(), layer.GetNumResults()));
        }
    }

    /// Cuts every member's output and operand 0 into `rows` equal tiles along H.
    void CutRows(TSupernode& supernode, uint32_t rows) {
        for (Layer* layer : supernode.GetLayers()) {
            TTileInfo& info = *GetTileInfo(context, *layer);
            const Tensor* result = layer->GetResult(0);
            const Tensor* input = layer->GetOperand(0);
            // Fills the output matrix and that of operand 0 from their own extents. Matrices of
            // further operands are left alone, and the input tiles get no extra rows for a filter
            // that reaches beyond its tile.
            for (const auto& [matrix, tensor] :
                 {std::pair{info.OutTileAt(0), result}, std::pair{info.InTileAt(0), input}}) {
                const Dims& extents = tensor->GetShape().GetDimensions();
                matrix->Resize(Dims(1, rows, 1, 1));
                for (uint32_t row = 0; row < rows; ++row) {
                    TTile& tile = *matrix->GetTile(row);
                    tile.shape = extents;
                    // Integer division, so `rows` should divide the height: 10 rows in 5 tiles
                    // gives 2 each, while any remainder would belong to no tile.
                    tile.shape[Dims::H] = extents[Dims::H] / rows;
                    tile.offset = TOffsets{{0, row * tile.shape[Dims::H], 0, 0}};
                }
            }
        }
    }

    Constant* Floats(const Dims& extents) {
        return Constant::Create(context, Shape(kFloat, extents), 0.5F);
    }

    // Each member from here on is built from earlier ones: module from context, graph from module,
    // builder from graph, engine from optimizer. Their order therefore matters, and destruction
    // runs the other way round.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    compiler::CompilerOptions options = OnChip();
    GQOContext optimizer{options};
    EngineKRIX_2_0 engine{optimizer};
};

TEST_F(CostModelKRIXTest, CountsAConvolutionByHand) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 8, 8, 4}), 0, true);
    Layer* conv =
        builder.CreateConv2D(Shape(kFloat, {1, 8, 8, 16}), input, Floats({16, 3, 3, 4}),
                             Floats({16}), NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    CreateTileInfos();
    // Takes the first and the last layer of the run, here the same one. The test owns the
    // supernode and destroys it at the end.
    TSupernode* supernode = TSupernode::Create(context, conv, conv);
    CutRows(*supernode, 1);
    // Latency is the larger of the memory time and the compute time. The bytes add up to 512 read
    // + 2048 written + 1536 of weights + 448 of parameters = 4544, and the memory time of 423
    // exceeds the compute time of 163.
    const TMetrics metrics = engine.Process(*supernode);

    // Float32 is stored as half precision: 2 bytes an element.
    EXPECT_EQ(metrics[kExternalActivationRead], 8u * 8 * 4 * 2);
    EXPECT_EQ(metrics[kExternalOutputWrite], 8u * 8 * 16 * 2);  // an output of the supernode
    EXPECT_EQ(metrics[kWeightRead], 1536u);    // 3 x 3 x 2 groups of 2 x 64, to 512, x 1
    EXPECT_EQ(metrics[kParameterRead], 448u);  // one command, no quantisation table
    // Every one of the 8 x 8 x 16 output elements takes a 3 x 3 filter over all 4 input channels.
    EXPECT_EQ(metrics[kMacs], 8u * 8 * 16 * 3 * 3 * 4);
    EXPECT_EQ(metrics[kComputeWork], 64u * 9 * 16 * 4);
    // Memory: 4544 bytes x 10^9 / (10240 x 2^20) = 423; compute: 36864 x 1000 / 225280 = 163.
    EXPECT_EQ(metrics[kLatency], 423u);
    // Besides the total, the engine keeps the counters of each layer, which are looked up by layer
    // id after Process.
    EXPECT_EQ(engine.GetMetrics(EngineKRIX_2_0::GetLayerId(*conv))->size(), 30u);
    TSupernode::Destroy(supernode);
}

TEST_F(CostModelKRIXTest, CountsADepthwiseConvolutionByHand) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 8, 8, 16}), 0, true);
    Layer* depthwise = builder.CreateDepthwiseConv2D(
        Shape(kFloat, {1, 8, 8, 16}), input, Floats({1, 3, 3, 16}), Floats({16}), NNSize{1, 1},
        NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    builder.SetOutput(depthwise->GetResult(0), 0, true);
    CreateTileInfos();
    TSupernode* supernode = TSupernode::Create(context, depthwise, depthwise);
    CutRows(*supernode, 1);
    // The bytes here are 2048 read + 2048 written + 512 of weights + 448 of parameters = 5056, and
    // memory again decides the latency.
    const TMetrics metrics = engine.Process(*supernode);

    EXPECT_EQ(metrics[kExternalActivationRead], 8u * 8 * 16 * 2);
    EXPECT_EQ(metrics[kExternalOutputWrite], 8u * 8 * 16 * 2);
    EXPECT_EQ(metrics[kWeightRead], 512u);  // 3 x 3 x 32 x one group of 16 channels, to 256
    EXPECT_EQ(metrics[kParameterRead], 448u);
    // Each output channel reads only its own input channel, so there is no factor for input
    // channels as in the plain convolution.
    EXPECT_EQ(metrics[kMacs], 8u * 8 * 16 * 3 * 3);
    EXPECT_EQ(metrics[kComputeWork], 64u * 16 * 9 * 4);  // rows to 8, channels to 16
    // Memory: 5056 bytes x 10^9 / (10240 x 2^20) = 470; compute: 36864 x 1000 / 225280 = 163.
    EXPECT_EQ(metrics[kLatency], 470u);
    TSupernode::Destroy(supernode);
}

TEST_F(CostModelKRIXTest, FetchesChannelWiseConstantsForEveryTile) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 8, 8, 4}), 0, true);
    Layer* scale = builder.CreateChannelWiseMul(Shape(kFloat, {1, 8, 8, 4}), input, Floats({4}));
    builder.SetOutput(scale->GetResult(0), 0, true);
    CreateTileInfos();
    TSupernode* supernode = TSupernode::Create(context, scale, scale);
    // Two tiles mean that the scale constants are read twice: 2 x 448 = 896 bytes of commands plus
    // 2 x 4 x 2 = 16 bytes of constants, 912 in all.
    CutRows(*supernode, 2);
    // Two commands, and 2 bytes per channel per tile for half precision.
    EXPECT_EQ(engine.Process(*supernode)[kParameterRead], 2u * 448 + 2 * 4 * 2);
    TSupernode::Destroy(supernode);
}

TEST_F(CostModelKRIXTest, FetchesOneCommandPerTile) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 8, 8, 4}), 0, true);
    Layer* relu = builder.CreateReLU(Shape(kFloat, {1, 8, 8, 4}), input);
    builder.SetOutput(relu->GetResult(0), 0, true);
    CreateTileInfos();
    TSupernode* supernode = TSupernode::Create(context, relu, relu);
    CutRows(*supernode, 4);
    // A relu has no constants, so only the commands count: 4 tiles x 448 bytes = 1792.
    EXPECT_EQ(engine.Process(*supernode)[kParameterRead], 1792u);
    TSupernode::Destroy(supernode);
}

// The relu feeds both the tanh and the sigmoid, and the add joins them. This gives one inner
// result with two readers and one layer with two on-chip inputs.
TEST_F(CostModelKRIXTest, KeepsInnerResultsOnChipUntilEveryUserHasReadThem) {
    const Shape image(kFloat, {1, 8, 8, 4});
    Input* input = graph.CreateInput(image, 0, true);
    Layer* relu = builder.CreateReLU(image, input);
    Layer* tanh = builder.CreateTanh(image, relu->GetResult(0));
    Layer* sigmoid = builder.CreateSigmoid(image, relu->GetResult(0));
    Layer* add = builder.CreateElementWiseAdd(image, tanh->GetResult(0), sigmoid->GetResult(0));
    builder.SetOutput(add->GetResult(0), 0, true);
    CreateTileInfos();
    TSupernode* supernode = TSupernode::Create(context, relu, add);
    CutRows(*supernode, 2);
    // CutRows fills only operand 0, so the add's second input gets the same tiles by copying. Both
    // inputs have the same extents, which makes the copy valid.
    GetTileInfo(context, *add)->InTileAt(1)->Copy(*GetTileInfo(context, *add)->InTileAt(0));
    engine.Process(*supernode);

    const auto metrics = [&](const Layer& layer) {
        return *engine.GetMetrics(EngineKRIX_2_0::GetLayerId(layer));
    };
    // The bytes of one whole image at 2 bytes an element, 512. The counters add up both tiles, so
    // they are compared with the full image and not with half of it.
    constexpr uint64_t kBytes = 8 * 8 * 4 * 2;
    EXPECT_EQ(metrics(*relu)[kOnChipOutputWrite], kBytes);
    EXPECT_EQ(metrics(*relu)[kExternalActivationRead], kBytes);
    EXPECT_EQ(metrics(*tanh)[kOnChipActivationRead], kBytes);
    EXPECT_EQ(metrics(*sigmoid)[kOnChipActivationRead], kBytes);
    EXPECT_EQ(metrics(*add)[kOnChipActivationRead], 2 * kBytes);
    EXPECT_EQ(metrics(*add)[kExternalOutputWrite], kBytes);
    // The relu's chunk held its result for two readers: pending until the sigmoid read it.
    EXPECT_EQ(engine.GetAllocatedChunk(*relu)->mUsers, 0u);
    // The tanh's result is allocated while the relu's chunk still waits for the sigmoid, so the
    // two cannot share a chunk.
    EXPECT_NE(engine.GetAllocatedChunk(*relu), engine.GetAllocatedChunk(*tanh));
    TSupernode::Destroy(supernode);
}

TEST_F(CostModelKRIXTest, AResizeWithAlignedCornersNeedsTilesTwoHigh) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 4, 4, 4}), 0, true);
    Layer* resize = builder.CreateResize(Shape(kFloat, {1, 8, 8, 4}), input,
                                         ResizeLayer::Mode::BILINEAR, true, false);
    builder.SetOutput(resize->GetResult(0), 0, true);
    CreateTileInfos();
    TSupernode* supernode = TSupernode::Create(context, resize, resize);
    // Eight tiles over 8 output rows are one row high, below the two rows this mode needs, so the
    // metrics come back invalid.
    CutRows(*supernode, 8);
    const TMetrics metrics = engine.Process(*supernode);
    EXPECT_TRUE(metrics.IsInvalid());
    EXPECT_EQ(CreateRewardKRIX_2_0(Reward::GetCategory())->Score(metrics),
              std::numeric_limits<uint64_t>::max());
    // Four tiles are 8 / 4 = 2 rows high, which is enough. The same engine and supernode are used
    // again, so the invalid result must not stick.
    CutRows(*supernode, 4);
    EXPECT_FALSE(engine.Process(*supernode).IsInvalid());
    TSupernode::Destroy(supernode);
}

TEST_F(CostModelKRIXTest, TwoCoresShareTheTiles) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 10, 8, 4}), 0, true);
    Layer* relu = builder.CreateReLU(Shape(kFloat, {1, 10, 8, 4}), input);
    CreateTileInfos();
    TSupernode* supernode = TSupernode::Create(context, relu, relu);
    CutRows(*supernode, 5);
    TMetrics metrics(kKRIX_2_0MetricCount);
    MetricsCostFunc_2_0 cost(engine, metrics, optimizer);
    // With one core the work passes through unchanged, however many tiles there are.
    EXPECT_EQ(cost.DispatchMultiCore(100, *relu), 100u);
    // Changed after the optimizer context was built and still picked up by the next call. Five
    // tiles on two cores split into 3 and 2, and the busier core sets the cost.
    options.numKrix = 2;
    EXPECT_EQ(cost.DispatchMultiCore(100, *relu), 60u);  // (100 / 5) x 3
    TSupernode::Destroy(supernode);
}

TEST_F(CostModelKRIXTest, FusesAsTheKRIX20RulesAllow) {
    const Shape image(kFloat, {1, 8, 8, 4});
    Input* input = graph.CreateInput(image, 0, true);
    Layer* conv = builder.CreateConv2D(image, input, Floats({4, 3, 3, 4}), Floats({4}),
                                       NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    Layer* relu = builder.CreateReLU(image, conv->GetResult(0));
    Layer* pool = builder.CreateMaxPool2D(image, relu->GetResult(0), NNSize{3, 3}, NNSize{1, 1},
                                          NNPadding{1, 1, 1, 1});
    builder.SetOutput(pool->GetResult(0), 0, true);
    // Counts the layers that fuse from the given one onwards, itself included, so the length drops
    // by one at each step along the chain. Neither tile records nor a supernode are needed for it.
    EXPECT_EQ(engine.GetFusedLength(*conv), 3u);  // convolution, activation, pooling
    EXPECT_EQ(engine.GetFusedLength(*relu), 2u);
    EXPECT_EQ(engine.GetFusedLength(*pool), 1u);
}

TEST_F(CostModelKRIXTest, ATransposedConvolutionPaddedMostlyAfterCannotCompile) {
    Input* input = graph.CreateInput(Shape(kFloat, {1, 4, 4, 4}), 0, true);
    // CheckCompilable takes a list of layers instead of a graph, so this builder puts the new
    // layers into the list; only the input belongs to the graph.
    LayerList layers;
    LayerBuilder listBuilder(context, layers);
    listBuilder.CreateTransposeConv2D(Shape(kFloat, {1, 6, 6, 4}), input, Floats({4, 3, 3, 4}),
                                      Floats({4}), NNSize{2, 2}, NNPadding{0, 1, 2, 0},
                                      NNSize{1, 1});
    // Size is not what stops this layer: the next test accepts a larger transposed convolution
    // with the same stride and filter size but padding {1, 0, 0, 1}.
    EXPECT_FALSE(engine.CheckCompilable(layers));
}

TEST_F(CostModelKRIXTest, AsksTheTilersWhetherEachLayerFits) {
    const Shape image(kFloat, {1, 16, 16, 8});
    Input* input = graph.CreateInput(image, 0, true);
    // The list grows between the checks, and each check covers everything added so far, so a
    // single layer that does not fit turns the answer to false.
    LayerList layers;
    LayerBuilder listBuilder(context, layers);
    Layer* relu = listBuilder.CreateReLU(image, input);
    listBuilder.CreateTransposeConv2D(Shape(kFloat, {1, 32, 32, 8}), relu->GetResult(0),
                                      Floats({8, 3, 3, 8}), Floats({8}), NNSize{2, 2},
                                      NNPadding{1, 0, 0, 1}, NNSize{1, 1});
    EXPECT_TRUE(engine.CheckCompilable(layers));
    listBuilder.CreateConv2D(Shape(kFloat, {1, 16, 16, 512}), relu->GetResult(0),
                             Floats({512, 7, 7, 8}), Floats({512}), NNSize{1, 1},
                             NNPadding{3, 3, 3, 3}, NNSize{1, 1});
    // At 2 bytes an element this filter takes 512 x 7 x 7 x 8 x 2 = 401408 bytes, which still
    // fits. The next convolution reads its 512 channels, so its filter is 64 times as large.
    EXPECT_TRUE(engine.CheckCompilable(layers));
    // A filter of 25 MB fits no convolution buffer, whatever the tiles.
    listBuilder.CreateConv2D(Shape(kFloat, {1, 16, 16, 512}), layers.back().GetResult(0),
                             Floats({512, 7, 7, 512}), Floats({512}), NNSize{1, 1},
                             NNPadding{3, 3, 3, 3}, NNSize{1, 1});
    EXPECT_FALSE(engine.CheckCompilable(layers));
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
