/*
 * Checks the tiling code against values worked out by hand, from block tables and shared buffer
 * banks to tile volumes and walk orders. Tests that need a layer lower one through a TilingBench
 * and take it from the command, so the bench has to stay alive while the layer is in use. The
 * others fill in configs, allocators or options directly. Each test builds its own objects, so
 * none depends on the order in which they run.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/onchip/ShrBufConfig.h"
#include "qavren/proprietary/krix/onchip/ShrBufferAllocator.h"
#include "qavren/proprietary/krix/tiling/Block.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/TileWalker.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/proprietary/krix/tiling/Volumes.h"
#include "qavren/qir/LayerList.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix {
namespace {

using test::TilingBench;
using V1_X::TileEncodeConfig;

// Goes through the value's stream operator, so comparing the result checks the printed form.
template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(BlockTest, ResolvesCodesByTheLayersBlockList) {
    TilingBench bench;
    const qir::Layer& conv = bench.Conv({8, 8, 8}, 16, {1, 1})->GetLayer();
    const qir::Layer& depthwise = bench.Depthwise({8, 8, 16}, {3, 3})->GetLayer();

    // Block dimensions go height, width, channel here, so code 9 is 8 high, 16 wide and 4 deep.
    EXPECT_EQ(BlockUtils::GetBlkDims(9, conv, false), (BlockDimensions{8, 16, 4}));
    // A code without a block for this layer gives default dimensions instead of failing.
    EXPECT_EQ(BlockUtils::GetBlkDims(11, conv, false), BlockDimensions{});
    // Depthwise blocks of 8-bit data: codes 0 and 1 only when fused, 2 and 3 only when not.
    EXPECT_EQ(BlockUtils::GetBlkDims(0, depthwise, true), (BlockDimensions{1, 8, 32}));
    EXPECT_EQ(BlockUtils::GetBlkDims(2, depthwise, false), (BlockDimensions{1, 8, 32}));
    EXPECT_EQ(BlockUtils::GetBlkDims(0, depthwise, false), BlockDimensions{});
    // The block comes first and the extent second. Each axis rounds up: 5 / 4 gives 2, 8 / 8 gives
    // 1 and 17 / 16 gives 2, so 2 * 1 * 2 = 4 blocks.
    EXPECT_EQ(BlockTileUtils::GetBlockCount({4, 8, 16}, {5, 8, 17}), 4u);
    // One empty axis makes the whole count 0.
    EXPECT_EQ(BlockTileUtils::GetBlockCount({4, 8, 16}, {5, 0, 17}), 0u);
    // The value held by Block is one above the printed number: 10 prints as GBlk9, with the same
    // shape that code 9 resolves to above.
    EXPECT_EQ(Text(Block{10}), "Block(GBlk9, shape:(H:8, W:16, C:4))");
    // Mode 4 prints as nothing. It is also the mode that a new TileEncodeConfig starts with.
    EXPECT_EQ(Text(BlkWalkerMode{4}), "");
}

TEST(BlockTest, DerivesThePackModesOfAConvolutionFromItsBlocks) {
    TilingBench bench;
    const BlockConfigInfo info{bench.Conv({8, 8, 8}, 16, {1, 1})->GetLayer()};
    // Puts one code in all eight entries, so the derived mode cannot depend on which entry is
    // read.
    const auto all = [](uint8_t code) {
        return BlockConfig({code, code, code, code, code, code, code, code});
    };

    // The enum is not the pack size: 3 stands for 16 weights here, and 0 for 128 further down.
    EXPECT_EQ(all(0).GetWgtPackModeEnum(info), 3);
    EXPECT_EQ(all(0).GetWgtPack(info), 16u);
    EXPECT_EQ(all(0).GetConvPackMode(info), 8);
    EXPECT_EQ(all(6).GetWgtPackModeEnum(info), 0);
    EXPECT_EQ(all(6).GetWgtPack(info), 128u);
    // Code 9 has no weight pack mode, so the optional is empty, yet the convolution pack mode
    // still resolves to 8. Callers must handle the two separately.
    EXPECT_EQ(all(9).GetWgtPackModeEnum(info), std::nullopt);
    EXPECT_EQ(all(9).GetConvPackMode(info), 8);
    EXPECT_EQ(Text(all(9)), "9, 9, 9, 9, 9, 9, 9, 9");
}

TEST(TileEncodeConfigTest, StartsUnchosenAndKnowsItsChannelMode) {
    TileEncodeConfig config;
    EXPECT_EQ(config.mConvStride, (NNSize{1, 1}));
    EXPECT_EQ(config.mCBEnd, 128u);
    EXPECT_EQ(config.mTileWalkerMode, 4);

    // Gives all eight entries a depth of 4. Extents are width first here, so 16 x 8 x 4 is the
    // block that code 9 names.
    for (V1_X::BlockEntry& block : config.mBlocks) {
        block = {9, {16, 8, 4}};
    }
    EXPECT_TRUE(config.Is4CHMode());
    // One entry of depth 1 is enough to end the 4-channel mode, but not to enter the 1-channel
    // mode, because the other seven still have depth 4.
    config.mBlocks[7] = {10, {32, 16, 1}};
    EXPECT_FALSE(config.Is4CHMode());
    EXPECT_FALSE(config.Is1CHMode());
    // Returns the whole extent of the shallowest entry, not just its channel count.
    EXPECT_EQ(config.MinChannelOfBlocks(), (NNCube{32, 16, 1}));
}

TEST(TileEncodeConfigTest, OverlapsAlongTheWalksFirstDirection) {
    TileEncodeConfig config;
    // Along X the tile exceeds its step by 10 - 8 = 2, which BCXY reports. Along Y the step of 7
    // passes the extent of 6, and along C both are 8, so YXBC must give 0 and not a wrapped
    // difference.
    config.mITile = {10, 6, 8};
    config.mITileStep = {8, 7, 8};
    config.mTileWalkerMode = static_cast<uint8_t>(TileWalkerMode::BCXY);
    EXPECT_EQ(V1_X::OverlappedSize(config), 2u);
    config.mTileWalkerMode = static_cast<uint8_t>(TileWalkerMode::YXBC);
    EXPECT_EQ(V1_X::OverlappedSize(config), 0u);
}

TEST(TileEncodeConfigTest, ASetOfOneIsPickedByEveryPlacement) {
    auto set = V1_X::tile::TileConfigGenerator::GenerateSet(std::make_unique<TileEncodeConfig>());
    // All four indices select config 0, the one config in the set, and GetCurrent returns that
    // same object and not a copy.
    EXPECT_EQ(set->mIndices, (std::vector<uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(&set->GetCurrent(), set->mConfigs.front().get());
}

TEST(ShrBufferAllocatorTest, HandsOutLowBanksSinglyAndHighBanksInPairs) {
    V1_X::shrbuf::ShrBufferAllocator allocator;
    // The result packs the first bank into the low 32 bits and the last bank into the high 32.
    // 6000 bytes round up to two banks of 4096, so the range is 0 to 1.
    EXPECT_EQ(allocator.Alloc(6000), uint64_t{1} << 32);
    EXPECT_EQ(allocator.GetUsed(), 8192u);
    // Straddles the border: banks 2 and 3, then a pair from bank 4.
    EXPECT_EQ(allocator.Alloc(12000), 2 | uint64_t{4} << 32);
    // Two banks from the first request, two low ones from the second and a full pair make 6 * 4096
    // = 24576. The pair counts in full although the returned range ends at bank 4.
    EXPECT_EQ(allocator.GetUsed(), 24576u);
    EXPECT_EQ(allocator.GetNextBank(), 6u);
    // 24576 used plus 40960 is exactly 65536, so a request that fills the buffer to the last byte
    // still fits, and one more byte does not.
    EXPECT_TRUE(allocator.IsEnough(40960));
    EXPECT_FALSE(allocator.IsEnough(40961));
    // A size that 32 bits would wrap into a fit.
    EXPECT_FALSE(allocator.IsEnough((uint64_t{1} << 32) + 4096));
}

TEST(ShrBufferAllocatorTest, TheRegionBorderDecidesTheGranule) {
    V1_X::shrbuf::ShrBufferAllocator exact;
    // 16384 bytes take banks 0 to 3 and end exactly at the border, so the next request lies wholly
    // in the high region and even one byte has a granule of 8192.
    EXPECT_EQ(exact.Alloc(16384), uint64_t{3} << 32);
    EXPECT_EQ(exact.GetAllocSizeType(1), 8192u);
    // A 4096-byte request in the high region reports one bank and takes two.
    EXPECT_EQ(exact.Alloc(4096), 4 | uint64_t{4} << 32);
    EXPECT_EQ(exact.GetNextBank(), 6u);

    V1_X::shrbuf::ShrBufferAllocator low;
    low.Alloc(4096);
    // With bank 0 taken, three low banks remain, which is 12288 bytes. One byte more crosses the
    // border, so no single granule describes the request and the mixed marker is returned.
    EXPECT_EQ(low.GetAllocSizeType(12288), 4096u);
    EXPECT_EQ(low.GetAllocSizeType(12289), V1_X::shrbuf::ShrBufferAllocator::kMixedSizeType);
}

TEST(ShrBufConfigTest, ComparesEveryByte) {
    V1_X::shrbuf::ShrBufConfig first;
    V1_X::shrbuf::ShrBufConfig second;
    // Changing a single field has to make the configs unequal.
    second.mDirectLink = 1;
    EXPECT_NE(first, second);
    // Unpacks the same layout that Alloc returns: first bank low, last bank high.
    EXPECT_EQ(V1_X::shrbuf::ToBankRange(3 | uint64_t{5} << 32), (V1_X::shrbuf::BankRange{3, 5}));
}

TEST(TileOptionsTest, TakesTheLevelClassAndSaturatesTheRates) {
    struct Case {
        uint8_t level;
        uint32_t bandwidth;
        uint32_t frequency;
        uint8_t levelClass;
        uint16_t storedBandwidth;
        uint16_t storedFrequency;
    };
    // The level class is not the level itself: 2 maps to 3 and 5 maps to 0. Rates are stored in 16
    // bits, so 65536 and 70000 clamp to 65535 instead of wrapping to 0 and 4464, and a frequency
    // of 0 is raised to 1.
    const Case kCases[] = {
        // level  bw     freq   class  bw     freq
        {1, 10240, 960, 1, 10240, 960},
        {2, 65536, 0, 3, 65535, 1},
        {5, 999, 70000, 0, 999, 65535},
    };
    for (const Case& test : kCases) {
        compiler::CompilerOptions options;
        options.optLevel = test.level;
        options.krixBandwidth = test.bandwidth;
        options.krixFrequency = test.frequency;
        const TileOptions tiling = GetTileOptions(options);
        EXPECT_EQ(tiling.GetLevelClass(), test.levelClass);
        EXPECT_EQ(tiling.GetBandwidth(), test.storedBandwidth);
        EXPECT_EQ(tiling.GetFrequency(), test.storedFrequency);
    }
}

TEST(LayerInfoTest, TakesFilterAndStrideOnlyFromAConvolution) {
    TilingBench bench;
    // The filter is wider than high and the strides differ, so swapped axes would show up in the
    // checks.
    const CommandLayerInfo conv =
        TilingBench::Info(bench.Conv({20, 10, 8}, 16, {5, 3}, {2, 1}, {1, 2, 1, 2}));
    EXPECT_EQ(conv.mFilterW, 5u);
    EXPECT_EQ(conv.mFilterH, 3u);
    EXPECT_EQ(conv.mStrideW, 2u);
    EXPECT_EQ(conv.mFirstPadding, (NNPadding{1, 2, 1, 2}));
    EXPECT_EQ(conv.mOutputW, 10u);

    const CommandLayerInfo add = TilingBench::Info(bench.Add({20, 10, 8}));
    // An addition has no window, so its filter and stride fields stay 0. One sum covers all four,
    // since unsigned values add up to 0 only when each is 0, wrapping aside.
    EXPECT_EQ(add.mFilterW + add.mFilterH + add.mStrideW + add.mStrideH, 0u);
    EXPECT_EQ(add.mInputC, 8u);
}

TEST(VolumesTest, CountsTheTilesOfEachClass) {
    const qir::BasicShape shape(qir::DataType::Int8, {1, 10, 10, 32});
    // Cutting 10 x 10 x 32 into 4 x 4 x 32 gives 3 x 3 x 1 tiles. Along H and W there are two full
    // tiles, covering 8, and a last one of 2.
    const Tile tile(shape, {4, 4, 32});
    TilingBench bench;
    const Volumes volumes = Volumes::MakeVolumes(tile, bench.Add({10, 10, 32})->GetLayer());

    // The extents are totals over all tiles of a class, not the size of one tile: 8 is two tiles
    // of 4.
    struct Expected {
        uint32_t tiles;
        uint32_t h;
        uint32_t w;
    };
    // The single C tile is the last one along C, so classes 0 to 3 have no tile and no channel.
    const Expected kClasses[] = {{0, 8, 8}, {0, 8, 2}, {0, 2, 8}, {0, 2, 2},
                                 {4, 8, 8}, {2, 8, 2}, {2, 2, 8}, {1, 2, 2}};
    // The index works as three bits: 1 marks the last tile along W, 2 the last along H and 4 the
    // last along C. Classes 4 to 7 hold 4 + 2 + 2 + 1 = 9 tiles, which is the full 3 x 3 x 1 grid.
    for (size_t index = 0; index < 8; ++index) {
        const Volume& volume = volumes.GetVolumes()[index];
        const TileCount& count = volume.mTileCount;
        EXPECT_EQ(uint32_t{count.h} * count.w * count.c, kClasses[index].tiles) << index;
        const uint32_t channels = index < 4 ? 0 : 32;
        EXPECT_EQ(volume.mExtent,
                  qir::Dimensions(1, kClasses[index].h, kClasses[index].w, channels))
            << index;
    }
    EXPECT_TRUE(volumes.CheckTileCountInVolumes());
}

TEST(VolumesTest, RatesTheBlocksThatHoldOutput) {
    const qir::BasicShape shape(qir::DataType::Int8, {1, 8, 8, 28});
    const Tile tile(shape, {8, 8, 28});
    TilingBench bench;
    V1_X::BlockEntries blocks;
    // Blocks of 8 x 4 x 16 cover the 8 x 8 x 28 tile with 1 * 2 * 2 = 4 blocks, since the 28
    // channels round up to two blocks.
    blocks.fill({0, {8, 4, 16}});
    const UtilizationRate rate =
        GetUtilizationRateFor(bench.Add({8, 8, 28})->GetLayer(), tile, blocks);

    // Four blocks have room for 4 * 512 = 2048 values and the output fills 8 * 8 * 28 = 1792 of
    // them, so the rate is 1792 / 2048 = 0.875.
    EXPECT_EQ(rate.mBlocks, 4u);
    EXPECT_DOUBLE_EQ(rate.mRate, 0.875);
    EXPECT_EQ(Text(rate), "Other VolumesURate: 87.50%. [Pixel: 1792. Block #: 4.]");
}

TEST(CustomPoolingTest, PoolsTheWholePlaneOfItsInput) {
    TilingBench bench;
    // Owns the layers, whose names live outside the arena.
    qir::LayerList owner;
    // Height stays 7 and the output is 1 x 1, so the layers differ just in name and input width.
    const auto custom = [&](const char* name, uint32_t width) {
        qir::Tensor* input = bench.Input({width, 7, 16}, qir::DataType::Float16);
        const qir::Shape shape(qir::DataType::Float16, {1, 1, 1, 16});
        auto* layer = qir::BackendCustomLayer::Create(bench.Layers().GetContext(), {shape}, name,
                                                      "", "", {input});
        owner.push_back(layer);
        return layer;
    };
    const qir::BackendCustomLayer* seven = custom("RecipSqrtOf2DMean", 7);
    const qir::BackendCustomLayer* nine = custom("Recip2DSum", 9);
    const qir::BackendCustomLayer* other = custom("Other", 7);

    EXPECT_TRUE(IsPoolingOp(*seven));
    // The filter comes from the input plane, as a custom layer is given no filter of its own here.
    EXPECT_EQ(GetFilterShape(*seven), (NNSize{7, 7}));
    // A 7 x 7 plane lies within the limits 1 to 8, so ordinary pooling can still handle it. The
    // width of 9 exceeds them and leaves global pooling as the one choice.
    EXPECT_FALSE(IsGlobalPoolingOnly(*seven, 1, 8));
    EXPECT_TRUE(IsGlobalPoolingOnly(*nine, 1, 8));
    // This layer has the same shapes as the first, so it is the name that decides. Asking for its
    // stride ends the process, which the death test runs in a child process so that the test
    // itself goes on.
    EXPECT_FALSE(IsPoolingOp(*other));
    EXPECT_DEATH(GetStride(*other), "Undefined GetStride for BackendCustomLayer: Other");
}

TEST(TileWalkerTest, AlignsChannelsToFourOrSixteen) {
    // Small counts go up to 4, larger ones to the next multiple of 16, so 5 jumps to 16. Zero
    // stays 0 and is not raised to 4.
    EXPECT_EQ(GetAlignedChannel(3), 4u);
    EXPECT_EQ(GetAlignedChannel(5), 16u);
    EXPECT_EQ(GetAlignedChannel(17), 32u);
    EXPECT_EQ(GetAlignedChannel(0), 0u);
}

TEST(TileWalkerTest, ChoosesTheCheaperOrderThatTheLayerAllows) {
    TilingBench bench;
    // Without padding, the 3 x 3 filter turns the 32 x 32 plane into 30 x 30, the output extent
    // used below.
    const qir::Layer& conv = bench.Conv({32, 32, 64}, 64, {3, 3})->GetLayer();
    const CompileContext single = CompileContext::CreateSingleCmdCtx(bench.GetKind(), &conv);
    const CompileContext external = CompileContext::CreateExternalCtx(bench.GetKind(), {&conv});

    // One tile everywhere: both walks cost the same, and XYBC comes first.
    TileWalkerModeEvaluatorInfo whole{{32, 32, 64}, {30, 30, 64}, {1, 1, 1}};
    EXPECT_EQ(TilerUtils::GetTileWalkerMode(external, single, whole), TileWalkerMode::XYBC);

    // 2 x 2 x 4 tiles of 16 x 16 x 64 inputs: activations are read 1.25 times per channel
    // tile, weights (15 / 3 + 15 / 3 + 1) times per spatial tile.
    const TileWalkerModeEvaluatorInfo tiled{{16, 16, 64}, {14, 14, 16}, {2, 2, 4}};
    // An input tile is 16 * 16 * 64 = 16384 bytes and the weights of one channel tile are 3 * 3 *
    // 64 * 16 = 9216. Four channel tiles times 1.25 give the factor 5, and four spatial tiles
    // times 11 give 44.
    const TileReloadAmount amount = TileMetricReporter::GetReloadSizeInBytes(conv, tiled);
    EXPECT_EQ(amount, (TileReloadAmount{5 * 16384, 9216, 16384, 44 * 9216}));
    // The first pair of amounts adds up to 81920 + 9216 = 91136 bytes and the second to 16384 +
    // 405504 = 421888, so the order belonging to the first pair leads.
    EXPECT_EQ(TileWalkerModeEvaluatorUtils::GetDesiredTileWalkerModes(amount).front(),
              TileWalkerMode::XYBC);

    const qir::Layer& resize = bench.Resize({8, 8, 16}, {16, 16}, false)->GetLayer();
    // Here the second pair is cheaper, 2 against 20, so BCYX comes before YXBC. The orders with X
    // ahead of Y are absent for a resize.
    EXPECT_EQ(TileWalkerModeEvaluatorUtils::GetTileWalkerModes(resize, {10, 10, 1, 1}),
              (TileWalkerModes{TileWalkerMode::BCYX, TileWalkerMode::YXBC}));

    // The target in the context decides, although the layer was lowered for the bench's own kind.
    // On this target no evaluator is created, and callers get None instead of an order.
    const CompileContext later =
        CompileContext::CreateSingleCmdCtx(compiler::TargetId::KRIX_3_0, &conv);
    EXPECT_EQ(TileFactory::CreateTileWalkerModeEvaluator(whole, later), nullptr);
    EXPECT_EQ(TilerUtils::GetTileWalkerMode(external, later, whole), TileWalkerMode::None);
}

TEST(TileWalkerTest, AFusedPairTakesAnOrderThatBothAllow) {
    TilingBench bench;
    const qir::Layer& resize = bench.Resize({8, 8, 16}, {16, 16}, false)->GetLayer();
    // The filter covers the whole plane, so this is a global pooling with a 1 x 1 output.
    const qir::Layer& global = bench.MaxPool({16, 16, 16}, {16, 16}, {1, 1})->GetLayer();
    const qir::Layer& add = bench.Add({16, 16, 16})->GetLayer();
    const TileWalkerModeEvaluatorInfo info{{16, 16, 16}, {16, 16, 16}, {1, 1, 1}};

    EXPECT_EQ(TileWalkerModeEvaluatorUtils::GetValidTileWalkerModes(global),
              (TileWalkerModes{TileWalkerMode::YXBC}));
    // The resize allows BCYX and YXBC, as the previous test shows, and the global pooling just
    // YXBC, so YXBC is the one order they share.
    const CompileContext both = CompileContext::CreateFuseCmdCtx(bench.GetKind(), &resize, &global);
    EXPECT_EQ(FuseCmdTileWalkerModeEvaluator(both, info).GetTileWalkerMode(), TileWalkerMode::YXBC);
    const CompileContext plain = CompileContext::CreateFuseCmdCtx(bench.GetKind(), &add, &resize);
    EXPECT_EQ(FuseCmdTileWalkerModeEvaluator(plain, info).GetTileWalkerMode(),
              TileWalkerMode::YXBC);
}

}  // namespace
}  // namespace qavren::krix
