#include "qavren/proprietary/krix/tiling/TileCalculator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/tiling/BlockSelector.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/TileSearchRange.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix::V1_X::tile {
namespace {

using compiler::TargetId;
using hardware::ConstraintConsultorKRIX1;
using test::TilingBench;

std::unique_ptr<TileEncodeConfig> Generate(const TilingBench& bench, const ci::CommandInfo* command,
                                           NNCube tile) {
    const CommandLayerInfo info = TilingBench::Info(command);
    return TileConfigGenerator::Generate(bench.GetKind(), info, tile);
}

TEST(TileCalculatorTest, AnElementWiseCommandCutsItsOutputAndCopiesItIntoTheOtherLevels) {
    TilingBench bench;
    const auto config = Generate(bench, bench.Add({10, 10, 32}), {4, 4, 32});
    ASSERT_NE(config, nullptr);

    EXPECT_EQ(config->mTileCount, (NNCube{3, 3, 1}));
    EXPECT_EQ(config->mOTileStep, (NNCube{4, 4, 32}));
    EXPECT_EQ(config->mOTileModifier, (NNPadding{0, 2, 2, 0}));
    EXPECT_EQ(config->mCTile, config->mOTile);
    EXPECT_EQ(config->mITile, config->mOTile);
    EXPECT_EQ(config->mITileModifier, config->mOTileModifier);
    EXPECT_EQ(config->mTileWalkerMode, static_cast<uint8_t>(TileWalkerMode::None));
    EXPECT_EQ(config->mCBEnd, 128u);
}

TEST(TileCalculatorTest, AStridedConvolutionReadsItsReceptiveFieldWithTwiceTheStep) {
    TilingBench bench;
    const ci::CommandInfo* conv = bench.Conv({17, 17, 8}, 16, {3, 3}, {2, 2});
    const auto config = Generate(bench, conv, {4, 4, 16});
    ASSERT_NE(config, nullptr);

    EXPECT_EQ(config->mCTile, (NNCube{4, 4, 16}));
    EXPECT_EQ(config->mITile, (NNCube{9, 9, 8}));
    EXPECT_EQ(config->mITileStep, (NNCube{8, 8, 16}));
    EXPECT_EQ(config->mConvStride, (NNSize{2, 2}));
}

TEST(TileCalculatorTest, AResizeReadsThreeMoreThanItsScaledTile) {
    TilingBench bench;
    const auto config = Generate(bench, bench.Resize({8, 8, 16}, {16, 16}, false), {8, 8, 16});
    ASSERT_NE(config, nullptr);

    EXPECT_EQ(config->mITile.width, 6u);
    EXPECT_DOUBLE_EQ(config->mResizeScale.width, 0.5 + std::ldexp(1.0, -23));
}

TEST(TileCalculatorTest, TheScaleCorrectionLosesNoInputPoint) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Resize({9, 9, 16}, {5, 5}, true));
    const ConstraintConsultorKRIX1 consultor(TargetId::KRIX_1_7);

    EXPECT_DOUBLE_EQ(consultor.FixupScaleFactor<true>(0.5, {}, info), 2.0 + std::ldexp(1.0, -23));
    EXPECT_DOUBLE_EQ(consultor.FixupScaleFactor<true>(0, {}, info), std::ldexp(1.0, -23));
    EXPECT_DOUBLE_EQ(
        ConstraintConsultorKRIX1(TargetId::KRIX_1_5).FixupScaleFactor<true>(1, {}, info),
        1 + std::ldexp(1.0, -23));
}

TEST(TileCalculatorTest, ASpaceToBatchComputesItsTileWiderByTheBlockWidth) {
    TilingBench bench;
    qir::Tensor* input = bench.Input({24, 8, 16});
    const qir::Context& context = bench.Layers().GetContext();
    auto* layer = bench.Layers().Make<qir::SpaceToBatchLayer>(
        qir::Shape(qir::DataType::Int8, {6, 4, 8, 16}), input,
        qir::Constant::Create(context, qir::Shape(qir::DataType::Int32, {2}), {2, 3}),
        qir::Constant::Create(context, qir::Shape(qir::DataType::Int32, {2, 2}), {0, 0, 0, 0}));
    const auto config = Generate(bench, bench.Lower(layer, input), {4, 4, 16});
    ASSERT_NE(config, nullptr);

    EXPECT_EQ(config->mCTile, (NNCube{12, 4, 16}));
    EXPECT_EQ(config->mCTileStep, (NNCube{12, 4, 16}));
    EXPECT_EQ(config->mTileCount, (NNCube{2, 1, 1}));
}

TEST(TileCalculatorTest, ATransposerCommandReadsAlongCWhatItWritesAlongW) {
    TilingBench bench;
    qir::Tensor* input = bench.Input({16, 8, 32});
    const qir::Context& context = bench.Layers().GetContext();
    auto* layer = bench.Layers().Make<qir::TransposeLayer>(
        qir::Shape(qir::DataType::Int8, {1, 8, 32, 16}), input,
        qir::Constant::Create(context, qir::Shape(qir::DataType::Int32, {4}), {0, 1, 3, 2}));
    const auto config = Generate(bench, bench.Lower(layer, input), {8, 8, 16});
    ASSERT_NE(config, nullptr);

    // Four W tiles of the output are four C tiles of what the transposer reads.
    EXPECT_EQ(config->mTileCount, (NNCube{1, 1, 4}));
    EXPECT_EQ(config->mOTileModifier.right, 0u);
    EXPECT_EQ(config->mCTile, (NNCube{16, 8, 8}));
    EXPECT_EQ(config->mCTileStep, (NNCube{16, 8, 8}));
    EXPECT_EQ(config->mITile, config->mCTile);
}

/// Where the real data of tile `index` of `count` starts and how much of it there is, by the
/// configuration: the tile less the leading modifier on the first tile and the trailing one on
/// the last.
struct Span {
    int64_t start;
    int64_t size;
    bool operator==(const Span&) const = default;
};

Span ConfiguredSpan(uint32_t index, uint32_t count, uint32_t tile, uint32_t step, uint32_t before,
                    uint32_t lead, uint32_t trail) {
    const int64_t origin = int64_t{index} * step - before;
    int64_t size = tile;
    if (index == 0) {
        size -= lead;
    }
    if (index + 1 == count) {
        size -= trail;
    }
    return {std::max<int64_t>(origin, 0), size};
}

/// The inputs that outputs [first, first + length) of a window read, inside the input.
Span ReceptiveField(int64_t first, int64_t length, uint32_t filter, uint32_t stride,
                    uint32_t before, uint32_t input) {
    const int64_t start = first * stride - before;
    const int64_t end = (first + length - 1) * stride - before + filter;
    const int64_t clampedStart = std::clamp<int64_t>(start, 0, input);
    return {clampedStart, std::clamp<int64_t>(end, 0, input) - clampedStart};
}

struct WindowCase {
    NNCube input;
    NNSize filter;
    NNSize stride;
    NNPadding padding;
    NNSize dilation{1, 1};
    bool pooling;
};

/// Checks one axis: the tiles cover the output exactly and every tile reads exactly its
/// receptive field.
void CheckAxis(const char* axis, uint32_t output, uint32_t oTile, uint32_t count, uint32_t oTrail,
               uint32_t iTile, uint32_t iStep, uint32_t iLead, uint32_t iTrail, uint32_t filter,
               uint32_t stride, uint32_t before, uint32_t input) {
    SCOPED_TRACE(axis);
    ASSERT_EQ(count, (output + oTile - 1) / oTile);
    EXPECT_LE(count, 255u);
    EXPECT_EQ(int64_t{oTile} * count - oTrail, int64_t{output});
    for (uint32_t index = 0; index < count; ++index) {
        const int64_t first = int64_t{index} * oTile;
        const int64_t length = std::min<int64_t>(oTile, output - first);
        EXPECT_EQ(ConfiguredSpan(index, count, iTile, iStep, before, iLead, iTrail),
                  ReceptiveField(first, length, filter, stride, before, input))
            << "tile " << index << " of " << count;
    }
}

// Tiles that the tile-size rules accept; the rules refuse, for one, a padding wider than a step,
// whose second tile would read padding too.
TEST(TileCalculatorTest, AcceptedTilesOfRandomWindowsCoverTheOutputAndReadTheirReceptiveFields) {
    std::mt19937 random(20261229);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    constexpr TargetId::Kind kKinds[] = {TargetId::KRIX_1_5, TargetId::KRIX_1_7, TargetId::KRIX_2_0,
                                         TargetId::KRIX_2_1};
    int accepted = 0;
    for (int trial = 0; trial < 400; ++trial) {
        TilingBench bench(kKinds[trial % 4]);
        WindowCase window;
        window.filter = {pick(1, 5), pick(1, 5)};
        window.stride = {pick(1, 3), pick(1, 3)};
        window.padding = {pick(0, window.filter.height - 1), pick(0, window.filter.width - 1),
                          pick(0, window.filter.height - 1), pick(0, window.filter.width - 1)};
        const int shape = trial % 3;
        window.pooling = shape == 2;
        if (shape == 0 && trial % 2 == 0) {
            window.dilation = {pick(1, 3), pick(1, 3)};
        }
        // The dilated window's reach.
        const NNSize reach = {window.dilation.width * (window.filter.width - 1) + 1,
                              window.dilation.height * (window.filter.height - 1) + 1};
        window.input = {pick(reach.width, trial % 10 == 0 ? 1200 : 80), pick(reach.height, 80),
                        pick(1, 40)};
        const ci::CommandInfo* command =
            shape == 0 ? bench.Conv(window.input, pick(1, 64), window.filter, window.stride,
                                    window.padding, window.dilation)
            : shape == 1
                ? bench.Depthwise(window.input, window.filter, window.stride, window.padding)
                : bench.MaxPool(window.input, window.filter, window.stride, window.padding);
        const CommandLayerInfo info = TilingBench::Info(command);
        const NNCube output = {info.mOutputW, info.mOutputH, info.mOutputC};
        const NNCube minimal = ConstraintConsultorKRIX1::GetMinimalOutputTile(info, nullptr);
        const NNCube tile = trial % 5 == 0
                                ? minimal
                                : NNCube{pick(minimal.width, output.width),
                                         pick(minimal.height, output.height), output.channel};
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " tile " << tile);
        const auto config = TileConfigGenerator::Generate(bench.GetKind(), info, tile);
        ASSERT_NE(config, nullptr);
        hardware::DiagnosisRecord record;
        const CommandLayerInfo* infos[] = {&info};
        const TileEncodeConfig* configs[] = {config.get()};
        if (!hardware::ConstraintCheckerKRIX1(bench.GetKind())
                 .Check(infos, configs, record, hardware::kCheckTileSize)) {
            continue;
        }
        ++accepted;
        const NNCube& read = config->mITile;
        const NNCube& step = config->mITileStep;
        const NNPadding& modifier = config->mITileModifier;
        CheckAxis("W", output.width, tile.width, config->mTileCount.width,
                  config->mOTileModifier.right, read.width, step.width, modifier.left,
                  modifier.right, reach.width, window.stride.width, window.padding.left,
                  window.input.width);
        CheckAxis("H", output.height, tile.height, config->mTileCount.height,
                  config->mOTileModifier.bottom, read.height, step.height, modifier.top,
                  modifier.bottom, reach.height, window.stride.height, window.padding.top,
                  window.input.height);
        EXPECT_EQ(read.channel, window.pooling ? tile.channel : window.input.channel);
    }
    EXPECT_GT(accepted, 200);
}

/// Input elements in [start, start + length) of a zero-inserted input whose elements lie at
/// before + k step, k below `input`.
int64_t InsertedInputs(int64_t start, int64_t length, uint32_t before, uint32_t step,
                       uint32_t input) {
    int64_t count = 0;
    for (int64_t k = 0; k < input; ++k) {
        const int64_t position = before + k * step;
        count += position >= start && position < start + length ? 1 : 0;
    }
    return count;
}

TEST(TileCalculatorTest, AcceptedTilesOfTransposedConvolutionsReadTheInputsUnderTheirWindow) {
    std::mt19937 random(1229);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    int accepted = 0;
    for (int trial = 0; trial < 200; ++trial) {
        TilingBench bench(trial % 2 == 0 ? TargetId::KRIX_1_7 : TargetId::KRIX_2_1);
        const uint32_t rate = pick(1, 2);
        const uint32_t step = rate + 1;
        const uint32_t filter = pick(2, 5);
        const uint32_t before = pick(0, filter - 1);
        const uint32_t after = pick(0, filter - 1);
        const uint32_t inputW = pick(2, 30);
        const uint32_t inserted = (inputW - 1) * step + 1;
        const uint32_t outputW = inserted + before + after - filter + 1;
        qir::Tensor* input = bench.Input({inputW, 1, 8});
        auto* layer = bench.Layers().Make<qir::TransposeConv2DVariant>(
            qir::Shape(qir::DataType::Int8, {1, 1, outputW, 8}), input,
            bench.Layers().Constant(qir::DataType::Int8, {8, 1, filter, 8}),
            bench.Layers().Constant(qir::DataType::Int32, {8}), NNPadding{0, after, 0, before},
            NNSize{rate, 0}, NNSize{1, 1});
        const CommandLayerInfo info = TilingBench::Info(bench.Lower(layer, input));
        const uint32_t tile = step * pick(1, std::max(1u, outputW / step));
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " output " << outputW << " tile "
                                          << tile << " filter " << filter);
        const auto config = TileConfigGenerator::Generate(bench.GetKind(), info, {tile, 1, 8});
        if (!config) {
            continue;
        }
        hardware::DiagnosisRecord record;
        const CommandLayerInfo* infos[] = {&info};
        const TileEncodeConfig* configs[] = {config.get()};
        if (!hardware::ConstraintCheckerKRIX1(bench.GetKind())
                 .Check(infos, configs, record, hardware::kCheckTileSize)) {
            continue;
        }
        ++accepted;
        const uint32_t count = config->mTileCount.width;
        const NNPadding& modifier = config->mITileModifier;
        for (uint32_t index = 0; index < count; ++index) {
            const int64_t first = int64_t{index} * tile;
            const int64_t length = std::min<int64_t>(tile, outputW - first);
            // The window of the outputs, in zero-inserted and padded input coordinates.
            const int64_t read = InsertedInputs(first, length + filter - 1, before, step, inputW);
            int64_t configured = config->mITile.width;
            configured -= index == 0 ? modifier.left : 0;
            configured -= index + 1 == count ? modifier.right : 0;
            EXPECT_EQ(configured, read) << "tile " << index << " of " << count;
        }
    }
    EXPECT_GT(accepted, 50);
}

TEST(TileCalculatorTest, AFullyConnectedTileReadsEveryInputChannel) {
    TilingBench bench;
    const auto config = Generate(bench, bench.FullyConnected(2, 300, 1000), {1, 1, 256});
    ASSERT_NE(config, nullptr);

    EXPECT_EQ(config->mTileCount, (NNCube{2, 1, 4}));
    EXPECT_EQ(config->mITile, (NNCube{1, 1, 300}));
    EXPECT_EQ(config->mITileModifier, NNPadding{});
}

TEST(TileCalculatorTest, AFusedPairTilesTheFirstCommandByTheSecondOnesInputTiles) {
    TilingBench bench;
    const CommandLayerInfo first = TilingBench::Info(bench.Add({20, 20, 16}));
    const CommandLayerInfo last =
        TilingBench::Info(bench.Conv({20, 20, 16}, 16, {3, 3}, {1, 1}, {1, 1, 1, 1}));
    const auto pair = TileConfigGenerator::Generate(bench.GetKind(), first, last, {8, 8, 16});
    ASSERT_TRUE(pair.has_value());

    const TileEncodeConfig& ahead = *pair->first;
    const TileEncodeConfig& behind = *pair->second;
    EXPECT_EQ(ahead.mOTile, behind.mITile);
    EXPECT_EQ(ahead.mOTileStep, behind.mITileStep);
    EXPECT_EQ(ahead.mOTileModifier, behind.mITileModifier);
    EXPECT_EQ(ahead.mTileCount, behind.mTileCount);
}

/// The tiles of a range until it ends.
std::vector<NNCube> Walk(TileIterateHelper range, size_t limit = 100) {
    std::vector<NNCube> tiles;
    while (!range.GetTile().IsZero() && tiles.size() < limit) {
        tiles.push_back(range.GetTile());
        range.StepForward();
    }
    return tiles;
}

TileSearchRange RangesOf(const TilingBench& bench, const ci::CommandInfo* command,
                         uint8_t level = 1) {
    (void)bench;
    return TileSearchRange::ForCommand(TilingBench::Info(command), {uint64_t{level} << 32});
}

TEST(TileSearchRangeTest, HalvingAlongWTriesEachWidthDownToTheMinimalOne) {
    TilingBench bench;
    TileSearchRange ranges = RangesOf(bench, bench.Add({7, 3, 8}));
    ranges.SplitXDim({1, 1, 1});

    const std::vector<NNCube> tiles = Walk(ranges.GetRanges().at(0));
    EXPECT_EQ(tiles, (std::vector<NNCube>{{3, 3, 8}, {2, 3, 8}, {1, 3, 8}}));
}

TEST(TileSearchRangeTest, AFullyConnectedRangeStartsAtABlockOfItsBatch) {
    TilingBench bench;
    TileSearchRange ranges = RangesOf(bench, bench.FullyConnected(2, 64, 1024));
    ranges.UseMaxBuffer({1, 1, 16});
    ranges.CreateMinimalTileRange();

    for (const TileIterateHelper& range : ranges.GetRanges()) {
        EXPECT_EQ(range.GetTile(), (NNCube{1, 1, 256}));
    }
}

TEST(TileSearchRangeTest, ADepthwiseCommandKeepsItsWholeChannelsInEveryRange) {
    TilingBench bench;
    TileSearchRange ranges = RangesOf(bench, bench.Depthwise({40, 30, 24}, {3, 3}));
    ranges.UseMaxBuffer({8, 4, 16});
    ranges.CreateMinimalTileRange();

    ASSERT_EQ(ranges.GetRanges().size(), 8u);
    for (const TileIterateHelper& range : ranges.GetRanges()) {
        for (const NNCube& tile : Walk(range, 2000)) {
            EXPECT_EQ(tile.channel, 24u);
        }
    }
}

TEST(TileSearchRangeTest, AFirstExtentEqualToTheLastHoldsOneTile) {
    TilingBench bench;
    TileSearchRange ranges = RangesOf(bench, bench.Add({12, 6, 16}));
    ranges.UseConvBufSingleMode();

    EXPECT_EQ(Walk(ranges.GetRanges().at(0)), (std::vector<NNCube>{{12, 6, 16}}));
}

TEST(TileSearchRangeTest, FailedAxesAdvanceOnceEachBeforeTheCarry) {
    TilingBench bench;
    TileSearchRange ranges = RangesOf(bench, bench.Add({64, 64, 64}), 3);
    ranges.SplitXYCDims({1, 1, 16});
    TileIterateHelper range = ranges.GetRanges().at(0);
    ASSERT_EQ(range.GetTile(), (NNCube{64, 64, 64}));

    hardware::DiagnosisRecord record;
    record.mFlags = {false, true, true, true};
    range.StepForward(record);
    EXPECT_EQ(range.GetTile(), (NNCube{63, 63, 48}));
    range.StepForward(hardware::DiagnosisRecord{});
    EXPECT_EQ(range.GetTile(), (NNCube{63, 62, 48}));
}

TEST(BlockSelectionTest, AFewChannelStridedConvolutionTakesTheFourChannelBlockWithItsStride) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Conv({33, 17, 8}, 3, {3, 3}, {2, 2}));
    const BlockSelectController<CommandLayerInfo> controller(bench.GetKind(), {&info, nullptr});
    auto config = TileConfigGenerator::Generate(bench.GetKind(), info, {16, 8, 3});
    ASSERT_NE(config, nullptr);

    ASSERT_TRUE(controller.SelectBlocks({SelectBlocksParam{config.get()}}));
    EXPECT_TRUE(config->Is4CHMode());
    EXPECT_EQ(config->mBlocks[0].extent, (NNCube{16, 8, 4}));
    EXPECT_EQ(config->mConvStride, (NNSize{4, 2}));
    EXPECT_EQ(FixupConvolutionStride(info.mLayer, {2, 2}, 10), (NNSize{8, 4}));
}

TEST(BlockSelectionTest, TheClassesOfATileTakeTheirLeastWastefulBlocks) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Add({20, 8, 64}));
    AvailableBlocks blocks(bench.GetKind(), info, false, false, std::nullopt, false);
    const BlockSelector<false> selector(info, blocks);
    const qir::BasicShape& shape = info.mLayer.GetResult(0)->GetShape();

    // An exact division gives every class the interior block.
    const auto exact = selector.LazySearch({10, 4, 32}, shape, std::nullopt);
    ASSERT_TRUE(exact.has_value());
    EXPECT_TRUE(std::ranges::all_of(*exact, [&](uint8_t id) { return id == (*exact)[0]; }));

    // The 4 x 6 remainder column is covered exactly by three W4H2C64, the 8 x 2 remainder row by
    // two W8H2C32, which comes first of the exact ones.
    const auto partial = selector.LazySearch({8, 6, 64}, shape, std::nullopt);
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ((*partial)[1], 4);
    EXPECT_EQ((*partial)[2], 1);
    EXPECT_EQ((*partial)[4], (*partial)[0]);
}

TEST(BlockSelectionTest, ChannelEndClassesWithoutTheirOwnRemainderTakeTheFullChannelBlocks) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Add({8, 8, 200}));
    AvailableBlocks blocks(bench.GetKind(), info, false, false, std::nullopt, false);
    const BlockSelector<false> selector(info, blocks);
    const qir::BasicShape& shape = info.mLayer.GetResult(0)->GetShape();

    // Only the channels leave a remainder: the channel-end tile searches its own block, and the
    // classes partial along W or H, which no tile has, take the interior block.
    const auto channels = selector.LazySearch({1, 1, 128}, shape, std::nullopt);
    ASSERT_TRUE(channels.has_value());
    EXPECT_NE((*channels)[4], (*channels)[0]);
    for (const size_t tileClass : {1, 2, 3, 5, 6, 7}) {
        EXPECT_EQ((*channels)[tileClass], (*channels)[0]) << tileClass;
    }

    // With a W remainder too, the classes partial along H take the interior block, and those
    // partial along W and H the W end's, at the channel end as well.
    const auto columns = selector.LazySearch({3, 2, 128}, shape, std::nullopt);
    ASSERT_TRUE(columns.has_value());
    EXPECT_NE((*columns)[4], (*columns)[0]);
    EXPECT_EQ((*columns)[6], (*columns)[0]);
    EXPECT_EQ((*columns)[7], (*columns)[1]);
    EXPECT_EQ((*columns)[3], (*columns)[1]);
}

TEST(BlockSelectionTest, TheChosenBlocksWasteTheLeastOfAllThatPassTheirRules) {
    TilingBench bench;
    const std::vector<CommandLayerInfo> infos = {
        TilingBench::Info(bench.Conv({33, 17, 8}, 3, {3, 3}, {2, 2})),
        TilingBench::Info(bench.Conv({40, 30, 48}, 96, {3, 3})),
        TilingBench::Info(bench.Add({20, 8, 64})),
        TilingBench::Info(bench.Depthwise({24, 12, 32}, {3, 3})),
        TilingBench::Info(bench.FullyConnected(4, 64, 300)),
    };
    const hardware::ConstraintConsultorKRIX1 consultor(bench.GetKind());
    bool someRefused = false;
    for (size_t command = 0; command < infos.size(); ++command) {
        const CommandLayerInfo& info = infos[command];
        // Every block's rules checked first, then the least waste over those that pass.
        const SupportedBlocks passing = consultor.GetBlockConfig(info, false, false);
        AvailableBlocks blocks(bench.GetKind(), info, false, false, std::nullopt, false);
        someRefused = someRefused || passing.size() < blocks.GetCandidateCount();
        const BlockSelector<false> selector(info, blocks);
        for (const uint32_t width : {0u, 1u, 3u, 8u, 17u, 33u}) {
            for (const uint32_t height : {1u, 2u, 5u, 16u}) {
                for (const uint32_t channel : {1u, 4u, 24u, 64u, 200u}) {
                    const NNCube cube{width, height, channel};
                    const int64_t elements = int64_t{width} * height * channel;
                    SupportedBlocks expected;
                    int64_t leastWaste = std::numeric_limits<int64_t>::max();
                    for (const SupportedBlock& block : passing) {
                        const int64_t waste = int64_t{CeilDivide(width, block.extent.width)} *
                                                  CeilDivide(height, block.extent.height) *
                                                  CeilDivide(channel, block.extent.channel) * 512 -
                                              elements;
                        if (waste < leastWaste) {
                            leastWaste = waste;
                            expected.clear();
                        }
                        if (waste == leastWaste && (elements != 0 || expected.empty())) {
                            expected.push_back(block);
                        }
                    }
                    EXPECT_EQ(selector.FindBlock(cube), expected)
                        << "command " << command << ", cube " << width << " x " << height << " x "
                        << channel;
                }
            }
        }
    }
    EXPECT_TRUE(someRefused) << "no command refuses a block, so no case skips one";
}

TEST(BlockSelectionTest, AFullyConnectedCommandHasOneBlockForEveryClassAndTile) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.FullyConnected(4, 64, 300));
    AvailableBlocks blocks(bench.GetKind(), info, false, false, std::nullopt, false);
    const BlockSelector<false> selector(info, blocks);

    ASSERT_EQ(selector.GetSupportedBlocks().size(), 1u);
    const auto ids = selector.LazySearch({1, 1, 128}, info.mLayer.GetResult(0)->GetShape(), {});
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (BlockIds{2, 2, 2, 2, 2, 2, 2, 2}));
}

TEST(BlockSelectionTest, ACommandWithoutABlockGetsNoConfigurationInEitherMode) {
    TilingBench bench;
    // A batch of 3 has no block of its own.
    const CommandLayerInfo info = TilingBench::Info(bench.FullyConnected(3, 64, 300));
    auto config = TileConfigGenerator::Generate(bench.GetKind(), info, {1, 1, 128});
    ASSERT_NE(config, nullptr);

    for (const bool perTile : {true, false}) {
        const BlockSelectController<CommandLayerInfo> controller(bench.GetKind(), {&info, nullptr},
                                                                 perTile);
        EXPECT_EQ(controller.GetVolume0Block(0), std::nullopt) << "per tile " << perTile;
        EXPECT_FALSE(controller.SelectBlocks({SelectBlocksParam{config.get()}}))
            << "per tile " << perTile;
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X::tile
