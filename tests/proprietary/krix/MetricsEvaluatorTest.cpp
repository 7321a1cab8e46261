/*
 * Checks the cost estimates made for a lowered command under a given tile configuration: bytes
 * moved for inputs, weights and outputs, multiply-accumulate counts and the utilisation rate. The
 * block lookup and the tile splitting that such estimates build on are tested first, on their own.
 * A fixture then lowers one small convolution, and its tests alter the tiling, the block codes,
 * the fusion flags or the layer before evaluating again. Tests of other layers or data types lower
 * into a command list of their own and reuse the fixture's configuration. The last test fixes the
 * text format of the log.
 */
#include "qavren/proprietary/krix/codegen/MetricsEvaluator.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/codegen/TargetFilter.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/weights/FilterLayout.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::hardware {
namespace {

using qir::DataType;
using ::testing::ElementsAre;

TEST(MetricsEvaluator, BlockDefinitionsByKindClassAndCode) {
    test::KrixLayers layers;
    qir::Tensor* input8 = layers.Activation(DataType::Int8, {1, 4, 4, 8});
    const qir::Layer* conv = layers.Conv(input8, DataType::Int8);
    const qir::Layer* depthwise8 = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(DataType::Int8, {1, 4, 4, 8}), input8,
        layers.Constant(DataType::Int8, {1, 3, 3, 8}), layers.Constant(DataType::Int32, {8}),
        NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    qir::Tensor* input16 = layers.Activation(DataType::Float16, {1, 4, 4, 8});
    const qir::Layer* depthwise16 = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(DataType::Float16, {1, 4, 4, 8}), input16,
        layers.Constant(DataType::Float16, {1, 3, 3, 8}), layers.Constant(DataType::Float16, {8}),
        NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    const qir::Layer* relu = layers.Make<qir::ReLULayer>(input8->GetShape(), input8);
    // A code has no meaning without the layer: code 0 is {8, 4, 16} for the convolution but {16,
    // 8, 4} for the ReLU. The depthwise blocks also depend on the data type, with 32 channels for
    // Int8 and 16 for Float16.
    const struct {
        const qir::Layer* layer;
        int code;
        NNCube block;
    } kCases[] = {
        {conv, 0, {8, 4, 16}},       {conv, 8, {1, 4, 128}},      {conv, 9, {32, 8, 2}},
        {depthwise8, 1, {1, 8, 32}}, {depthwise8, 2, {8, 1, 32}}, {depthwise16, 3, {1, 8, 16}},
        {relu, 0, {16, 8, 4}},       {relu, 4, {32, 8, 2}},
    };
    for (const auto& test : kCases) {
        EXPECT_EQ(GetBlockDef(*test.layer, test.code), test.block) << test.code;
    }
    // The last two fields enter the product as their value plus one, so a zero field does not wipe
    // out the hash: 58 is 29 x 2 x 1, and the next value is 35 x 3 x 7 for fields 2 and 6.
    EXPECT_EQ(BlockDefKeyHash()({qir::Layer::Kind::Conv2DLayer, 1, 0}), 58u);
    EXPECT_EQ(BlockDefKeyHash()({qir::Layer::Kind::FullyConnectedLayer, 2, 6}), 35u * 3 * 7);
}

TEST(MetricsEvaluator, SplitsAnOutputIntoItsTileClasses) {
    using Classes = std::array<MetricsCalculator::TileClass, 8>;
    const Classes even =
        MetricsCalculator::GetAllEffectiveTileCountsAndShapes({16, 16, 32}, {8, 8, 16});
    EXPECT_EQ(even[0], (MetricsCalculator::TileClass{8, {8, 8, 16}}));
    // Everything divides evenly, so the remainder classes are empty. Only their counts are
    // compared, not their shapes.
    for (size_t index = 1; index < 8; ++index) {
        EXPECT_EQ(even[index].first, 0u) << index;
    }
    // 20 wide: two whole tiles and a remainder of 4; 12 high: one and 4; 16 channels: one.
    const Classes ragged =
        MetricsCalculator::GetAllEffectiveTileCountsAndShapes({20, 12, 16}, {8, 8, 16});
    // The index works as bits: 1 marks the width remainder, 2 the height remainder and 4 the
    // channel remainder. Class 2 therefore has two tiles, both whole in width, in the 4-high
    // bottom row, and class 3 is the single corner tile.
    EXPECT_EQ(ragged[0], (MetricsCalculator::TileClass{2, {8, 8, 16}}));
    EXPECT_EQ(ragged[1], (MetricsCalculator::TileClass{1, {4, 8, 16}}));
    EXPECT_EQ(ragged[2], (MetricsCalculator::TileClass{2, {8, 4, 16}}));
    EXPECT_EQ(ragged[3], (MetricsCalculator::TileClass{1, {4, 4, 16}}));
    EXPECT_EQ(ragged[4].first, 0u);
    // Blocks are counted with each axis rounded up: 20 / 8 gives 3, 12 / 4 gives 3 and 16 / 16
    // gives 1. An extent of zero gives no blocks.
    EXPECT_EQ(MetricsCalculator::GetCoveringBlockCount({20, 12, 16}, {8, 4, 16}), 3u * 3 * 1);
    EXPECT_EQ(MetricsCalculator::GetCoveringBlockCount({0, 12, 16}, {8, 4, 16}), 0u);
}

// Provides one lowered convolution with a configuration that starts as a single tile. Tests change
// the public state of config, info or conv between calls to Evaluate.
class MetricsEvaluatorCommand : public ::testing::Test {
protected:
    /// A 1x1 convolution of 8 to 8 channels over a 4 x 4 plane of Int8, one command.
    MetricsEvaluatorCommand() {
        qir::Tensor* input = layers.Activation(DataType::Int8, {1, 4, 4, 8});
        conv = layers.Conv(input, DataType::Int8);
        info = builder.LowerQIR(conv, input);
        // The input shape is written onto the command by hand, and tests that lower their own
        // layers copy it from here.
        info->mInputShape.mDataType = DataType::Int8;
        info->mInputShape.mN = 1;
        info->mInputShape.mH = 4;
        info->mInputShape.mW = 4;
        info->mInputShape.mC = 8;
        // The tile equals the whole 4 x 4 x 8 output, so nothing is reloaded until a test raises
        // the tile counts.
        config.mCTile = {4, 4, 8};
        config.mTileCount = {1, 1, 1};
        config.mTileWalkerMode = 0;
    }

    // A new evaluator on each call lets changes to the configuration, the command or the layer
    // take effect. Exactly one configuration is passed because the list holds one command.
    Metrics Evaluate() {
        EvaluatorKRIX1 evaluator(list);
        const std::vector<Metrics> metrics = evaluator.EvaluatePerCommand({&config});
        EXPECT_EQ(metrics.size(), 1u);
        EXPECT_EQ(evaluator.GetConfigLists().size(), 1u);
        // The size checks above do not stop the function, so an empty result must not reach
        // front().
        return metrics.empty() ? Metrics() : metrics.front();
    }

    // Gives the packed size of the convolution's filter in the chosen layout, before the 1.2
    // margin is applied.
    uint64_t PackedWeight(FilterFamily family) const {
        return ComputeFilterTargetSize({.family = family},
                                       GetFilterGeometry(conv->GetFilter()->GetShape()));
    }

    test::KrixLayers layers;
    // The list is declared before the builder, which is initialised with it and with the context
    // of the layers.
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    qir::Conv2DLayer* conv = nullptr;
    ci::CommandInfo* info = nullptr;
    TileEncodeConfig config;
};

// 128 bytes in and out, each counted as 153; 8 x 4 x 4 x 8 = 1024 valid MACs; one W8 H4 C16
// block of 8 channels x 512 is 4096 hardware MACs, counted as 4915.
TEST_F(MetricsEvaluatorCommand, CountsTheTrafficAndTheWork) {
    const Metrics metrics = Evaluate();
    // 128 x 1.2 is 153.6, and the fraction is dropped rather than rounded.
    EXPECT_EQ(metrics.Get(Metrics::kInput), 153u);
    // The margin is applied in single precision here as well, because double arithmetic could
    // truncate to a different integer.
    EXPECT_EQ(metrics.Get(Metrics::kWeight),
              static_cast<uint64_t>(static_cast<float>(PackedWeight(FilterFamily::Conv)) * 1.2f));
    EXPECT_EQ(metrics.Get(Metrics::kOutput), 153u);
    EXPECT_EQ(metrics.Get(Metrics::kValidMAC), 1024u);
    EXPECT_EQ(metrics.Get(Metrics::kHWMAC), 4915u);
    // The rate divides by the hardware count with its margin, 4915, and not by the raw 4096.
    EXPECT_DOUBLE_EQ(metrics.GetURate(), 1024.0 / 4915);
    EXPECT_THAT(metrics.GetLayerIndices(), ElementsAre(-1));
    EXPECT_TRUE(metrics.GetMask().all());
    for (const size_t slot : {1, 3, 5, 8, 11, 20, 22, 24}) {
        EXPECT_EQ(metrics.Get(slot), 0u) << slot;
    }
}

TEST_F(MetricsEvaluatorCommand, TheWalkAndTheFusionChangeWhatMoves) {
    // Activations reloaded per channel tile when the plane has several tiles.
    config.mTileCount = {2, 1, 3};
    // The plane has 2 x 1 tiles, so the input is read again for each of the three channel tiles:
    // 384 bytes, or 460 with the margin.
    EXPECT_EQ(Evaluate().Get(Metrics::kInput), static_cast<uint64_t>(128 * 3 * 1.2f));
    // Weights reloaded per plane tile when they are walked first.
    config.mTileWalkerMode = 2;
    config.mTileCount = {2, 3, 2};
    // Six is the number of plane tiles, 2 x 3.
    const uint64_t weights = PackedWeight(FilterFamily::Conv) * 6;
    EXPECT_EQ(Evaluate().Get(Metrics::kWeight),
              static_cast<uint64_t>(static_cast<float>(weights) * 1.2f));
    // In this walk the input is read once, even though there are two channel tiles.
    EXPECT_EQ(Evaluate().Get(Metrics::kInput), 153u);
    // 4-channel blocks pack the weights four output channels a group.
    config.mTileCount = {1, 1, 1};
    for (BlockEntry& block : config.mBlocks) {
        block.code = TileEncodeConfig::k4ChannelBlock;
    }
    EXPECT_EQ(
        Evaluate().Get(Metrics::kWeight),
        static_cast<uint64_t>(static_cast<float>(PackedWeight(FilterFamily::OC4Conv)) * 1.2f));

    // A command fused with its predecessor reads no input from external memory, yet still writes
    // its output.
    info->mFusedWithPrev = 1;
    EXPECT_EQ(Evaluate().Get(Metrics::kInput), 0u);
    EXPECT_EQ(Evaluate().Get(Metrics::kOutput), 153u);
    // The first flag is cleared so that the second can be seen alone: now the input counts again
    // and the output does not.
    info->mFusedWithPrev = 0;
    info->mFusedWithNext = 1;
    EXPECT_EQ(Evaluate().Get(Metrics::kInput), 153u);
    EXPECT_EQ(Evaluate().Get(Metrics::kOutput), 0u);
}

// A 3x3 depthwise convolution of 8 channels over 4 x 4: 3 x 3 x 8 x 4 x 4 = 1152 valid MACs. Its
// W8 H1 C32 blocks cover the 4 x 4 x 8 tile four times, each 3 x 3 x 512 MACs: 18432, counted as
// 22118.
TEST_F(MetricsEvaluatorCommand, CountsADepthwiseConvolutionPerChannel) {
    // A separate list keeps the fixture's convolution out of the result, which then holds one
    // entry.
    ci::CommandInfoList depthwiseList{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder depthwiseBuilder{layers.GetContext(), depthwiseList};
    qir::Tensor* input = layers.Activation(DataType::Int8, {1, 4, 4, 8});
    auto* depthwise = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(DataType::Int8, {1, 4, 4, 8}), input,
        layers.Constant(DataType::Int8, {1, 3, 3, 8}), layers.Constant(DataType::Int32, {8}),
        NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    ci::CommandInfo* command = depthwiseBuilder.LowerQIR(depthwise, input);
    ASSERT_NE(command, nullptr);
    // The copied shape fits because this input also is 1 x 4 x 4 x 8 in Int8.
    command->mInputShape = info->mInputShape;
    EvaluatorKRIX1 evaluator(depthwiseList);
    const std::vector<Metrics> metrics = evaluator.EvaluatePerCommand({&config});
    ASSERT_EQ(metrics.size(), 1u);
    // Each output element uses only its own channel, so the eight input channels do not multiply
    // the count a second time.
    EXPECT_EQ(metrics[0].Get(Metrics::kValidMAC), 1152u);
    EXPECT_EQ(metrics[0].Get(Metrics::kHWMAC), 22118u);
    EXPECT_DOUBLE_EQ(metrics[0].GetURate(), 1152.0 / 22118);
    EXPECT_EQ(metrics[0].Get(Metrics::kInput), 153u);
    EXPECT_EQ(metrics[0].Get(Metrics::kOutput), 153u);
}

// Single precision moves as half: 4 x 4 x 8 elements of two bytes each way, 307 with the margin.
TEST_F(MetricsEvaluatorCommand, CountsBytesInTheAcceleratorsUnits) {
    ci::CommandInfoList floatList{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder floatBuilder{layers.GetContext(), floatList};
    qir::Tensor* input = layers.Activation(DataType::Float32, {1, 4, 4, 8});
    ci::CommandInfo* command = floatBuilder.LowerQIR(layers.Conv(input, DataType::Float32), input);
    ASSERT_NE(command, nullptr);
    command->mInputShape = info->mInputShape;
    // Must follow the copy, which brings the fixture's Int8 along.
    command->mInputShape.mDataType = DataType::Float32;
    EvaluatorKRIX1 evaluator(floatList);
    const std::vector<Metrics> metrics = evaluator.EvaluatePerCommand({&config});
    ASSERT_EQ(metrics.size(), 1u);
    // 128 elements x 2 bytes is 256, and 256 x 1.2 is 307.2, cut to 307.
    EXPECT_EQ(metrics[0].Get(Metrics::kInput), 307u);
    EXPECT_EQ(metrics[0].Get(Metrics::kOutput), 307u);
}

// A dilated convolution in one-channel blocks is packed as a plain convolution, an undilated one
// four output channels a group.
TEST_F(MetricsEvaluatorCommand, SizesTheWeightsInTheLayoutThatThePackingChooses) {
    for (BlockEntry& block : config.mBlocks) {
        block.code = TileEncodeConfig::k1ChannelBlock;
    }
    // If both layouts packed to the same size, the comparisons below could not tell which one was
    // chosen, so the test stops here.
    ASSERT_NE(PackedWeight(FilterFamily::Conv), PackedWeight(FilterFamily::OC4Conv));
    EXPECT_EQ(
        Evaluate().Get(Metrics::kWeight),
        static_cast<uint64_t>(static_cast<float>(PackedWeight(FilterFamily::OC4Conv)) * 1.2f));
    // The dilation is changed on the layer after lowering, and the next evaluation picks it up
    // while the block codes stay the same.
    conv->mDilationRate = NNSize{2, 2};
    EXPECT_EQ(Evaluate().Get(Metrics::kWeight),
              static_cast<uint64_t>(static_cast<float>(PackedWeight(FilterFamily::Conv)) * 1.2f));
}

// Once the repacking has run, a fully connected command's weights count as the packed constant
// that it reads.
TEST_F(MetricsEvaluatorCommand, CountsTheBytesOfAPackedFullyConnectedWeight) {
    ci::CommandInfoList fcList{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder fcBuilder{layers.GetContext(), fcList};
    qir::Tensor* input = layers.Activation(DataType::Int8, {1, 40});
    auto* fc = layers.Make<qir::FullyConnectedLayer>(qir::Shape(DataType::Int8, {1, 24}), input,
                                                     layers.Constant(DataType::Int8, {24, 40}),
                                                     layers.Constant(DataType::Int32, {24}));
    ASSERT_NE(fcBuilder.LowerQIR(fc, input), nullptr);
    // The order counts: the pass needs the lowered command, and the packed size can be read from
    // the layer's filter only once the pass has run.
    ASSERT_TRUE(ci::FilterRepackingPass(0, layers.GetContext(), 1, 0).Run(fcList));
    std::vector<Command> commands(1);
    fcList.SetCommandBuffer(std::make_unique<CommandBuffer>(commands, 0x1000));
    // The expected size comes from the packed constant itself and not from 24 x 40, so the test
    // does not depend on how the packing pads.
    const uint64_t packed =
        TargetFilter::Get(*qir::cast<qir::Constant>(fc->GetFilter())).mTargetSize;

    EvaluatorKRIX1 evaluator(fcList);
    const std::vector<Metrics> metrics = evaluator.EvaluatePerCommand({&config});
    ASSERT_EQ(metrics.size(), 1u);
    // One tile in the configuration means the weights are counted once, plus the margin.
    EXPECT_EQ(metrics[0].Get(Metrics::kWeight),
              static_cast<uint64_t>(static_cast<float>(packed) * 1.2f));
}

TEST(MetricsEvaluator, LogsTheUsedSlotsAndTheSourceLayers) {
    Metrics first;
    // Slot 1 is filled with 99 although the log has no entry for it, so a slot printed by mistake
    // would show up. Slots 0, 2, 4, 9 and 10 are the ones that appear.
    const std::pair<size_t, uint64_t> kSlots[] = {{0, 1}, {1, 99}, {2, 2}, {4, 3}, {9, 4}, {10, 5}};
    for (const auto& [slot, value] : kSlots) {
        first.Set(slot, value);
    }
    first.SetURate(1.0 / 3);
    // The index is logged as an unsigned 32-bit number, which turns -1 into 4294967295.
    first.AddLayerIndex(-1);
    first.AddLayerIndex(7);
    // Lists are written with their length first, hence the leading 2 for two metrics and for two
    // indices, and [0] for the empty list. The rate is printed with 20 significant digits, and the
    // text ends in a space.
    EXPECT_EQ(
        EvaluatorKRIX1::ConvertMetricsToLog({first, Metrics()}),
        "[2, {\"ExternalMemoryAccessSizeForInput\": 1, \"ExternalMemoryAccessSizeForWeight\": "
        "2, \"ExternalMemoryAccessSizeForOutput\": 3, \"ConvHWMAC\": 4, \"ConvValidMAC\": 5, "
        "\"ConvURate\": 0.33333333333333331483, \"SourceLayerIndices\": [2, 4294967295, 7]}, "
        "{\"ExternalMemoryAccessSizeForInput\": 0, \"ExternalMemoryAccessSizeForWeight\": "
        "0, \"ExternalMemoryAccessSizeForOutput\": 0, \"ConvHWMAC\": 0, \"ConvValidMAC\": 0, "
        "\"ConvURate\": 0, \"SourceLayerIndices\": [0]}] ");
}

}  // namespace
}  // namespace qavren::krix::V1_X::hardware
