/*
 * Checks how activations and weights share the 64 units of the on-chip buffer, from tile sizes in
 * bytes to start and end addresses in units. Contexts come from ContextOf, and the allocator
 * classes turn them into starts, ends and totals. Addresses wrap: unit 63 is followed by unit 0.
 * Quick or cached answers are compared with those of a freshly filled buffer, and random
 * placements are rebuilt as bit sets to look for overlap.
 */
#include "qavren/proprietary/krix/onchip/ConvolutionBufferAllocator.h"

#include <array>
#include <bitset>
#include <random>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/onchip/CBSizeReporter.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix {
namespace {

using compiler::TargetId;
using test::TilingBench;
using Tag = ConvolutionBufferAllocator::HardwareBlockTag;

// Bytes in one buffer unit. Requests and totals are in bytes, while region boundaries and
// addresses count units, so only the former are multiplied by this.
constexpr uint64_t kUnit = 4096;

/// A context for `layer` whose tiles are all `padded`, with every block `code`.
CBCtx ContextOf(const qir::Layer& layer, TileDimensions padded, uint8_t code = 0,
                uint8_t kind = TargetId::KRIX_2_1, uint8_t act = 2, uint8_t wgt = 2) {
    CBCtx context;
    context.mActWorkMode = act;
    context.mWgtWorkMode = wgt;
    const qir::DataType type = layer.GetOperand(0)->GetShape().GetDataType();
    context.mLayer = CBCtxFromLayer::Get(layer, type, type, false);
    TargetCBCtxV1 target;
    target.mPaddedTile = padded;
    target.mTileInfo = {padded, padded, padded, {1, 1, 1}};
    std::array<uint8_t, 8> codes;
    codes.fill(code);
    target.mBlockConfig = BlockConfig(codes);
    // The context keeps the layer's address, so the layer must outlive the context and whatever is
    // built from it.
    target.mLayer = &layer;
    target.mKind = kind;
    context.mTarget = target;
    return context;
}

// The boundaries make four regions of 8, 8, 16 and 32 units. The order of requests matters: the
// weights own region 0 from the first request on, so its free units 4 to 8 are closed to
// activations.
TEST(ConvolutionBufferAllocatorTest, ARegionHoldsOneKindAndCompactionMakesRoomForTheOther) {
    ConvolutionBufferAllocator allocator;
    EXPECT_EQ(std::vector<uint64_t>(allocator.GetRegionBoundaries().begin(),
                                    allocator.GetRegionBoundaries().end()),
              (std::vector<uint64_t>{0, 8, 16, 32, 64}));
    // Four weight units open the first region; sixteen activation units fill the third.
    ASSERT_TRUE(allocator.AllocateWeight(4 * kUnit));
    ASSERT_TRUE(allocator.AllocateActivation(16 * kUnit));
    EXPECT_EQ(allocator.GetRegionTag(0), Tag::Weight);
    EXPECT_EQ(allocator.GetRegionTag(2), Tag::Activation);
    // 44 units are free to weights, but no 40 of them in one run until the first weights move
    // to the first unowned region, unit 8: then units 32 to 64 and 0 to 8 are.
    EXPECT_EQ(allocator.AvailableWeightSize(), 44 * kUnit);
    ASSERT_TRUE(allocator.AllocateWeight(40 * kUnit));
    // One entry for each weight area, in the order of the requests. The second ends at (32 + 40)
    // mod 64 = 8, so an end below its start means that the area wraps.
    EXPECT_EQ(allocator.GetWeightStartAddress(), (std::vector<uint64_t>{8, 32}));
    EXPECT_EQ(allocator.GetWeightEndAddress(), (std::vector<uint64_t>{12, 8}));
    EXPECT_EQ(allocator.GetActivationStartAddress(), (std::vector<uint64_t>{16}));
    // Units 12 to 16 are still free, yet they lie in a region that now belongs to weights, so not
    // even one activation unit fits.
    EXPECT_FALSE(allocator.AllocateActivation(kUnit));
    // A request for nothing succeeds even when no region is left for its kind.
    EXPECT_TRUE(allocator.AllocateActivation(0));
}

// The two requests repeat the test above, but an address is read before the third. An area whose
// address has been handed out may no longer move, so the 40 units that compaction made possible
// there are refused here.
TEST(ConvolutionBufferAllocatorTest, ReadingAnAddressFreezesTheAreas) {
    ConvolutionBufferAllocator allocator;
    ASSERT_TRUE(allocator.AllocateWeight(4 * kUnit));
    ASSERT_TRUE(allocator.AllocateActivation(16 * kUnit));
    EXPECT_EQ(allocator.GetWeightStartAddress(), (std::vector<uint64_t>{0}));
    EXPECT_FALSE(allocator.AllocateWeight(40 * kUnit));
    // 65 units exceed the whole buffer, so this fails whatever has been placed or read before.
    EXPECT_FALSE(allocator.AllocateActivation(65 * kUnit));
}

TEST(ConvolutionBufferAllocatorTest, AFullyConnectedCommandTakesTheRegionsAfterItsActivations) {
    TilingBench bench;
    const qir::Layer& fc = bench.FullyConnected(1, 64, 16)->GetLayer();
    // Batch 1 packs 256 bytes a row of 256 bytes: 80 rows are 5 units, 528 rows 33.
    const CBCtx fits = ContextOf(fc, {1, 1, 80 * 256});
    const std::optional<CBAddressInfo> info = SingleCBAllocator(fits).Allocate();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mActStart0, 0u);
    // Five units end inside the region from 0 to 8, so the weights start at the next boundary and
    // get everything up to the end: 64 - 8 = 56 units, with units 5 to 8 unused.
    EXPECT_EQ(info->mWgtStart0, 8u);
    EXPECT_EQ(info->mWgtEnd, 64u);
    EXPECT_EQ(info->mTotal, (ActAndWgt{5 * kUnit, 56 * kUnit}));
    // The first three regions hold 8 + 8 + 16 = 32 units. The 33rd activation unit reaches into
    // the last region, so none remains for weights.
    EXPECT_FALSE(SingleCBAllocator(ContextOf(fc, {1, 1, 528 * 256})).Allocate());
    // 80 x 1024 rows of 256 bytes are 5120 units, so the activations alone exceed the buffer.
    EXPECT_FALSE(SingleCBAllocator(ContextOf(fc, {1, 1, 80 * 1024 * 256})).Allocate());
}

TEST(ConvolutionBufferAllocatorTest, SecondTilesFollowTheFirstAndWrapAtTheBufferEnd) {
    TilingBench bench;
    const qir::Layer& conv = bench.Conv({16, 16, 16}, 16, {3, 3})->GetLayer();
    // Activation work mode 1 keeps a second activation tile; weight mode 2 shares one.
    CBCtx context = ContextOf(conv, {8, 16, 16}, 0, TargetId::KRIX_2_1, 1, 2);
    // The first size is 100 bytes short of 36 units and is rounded up, which puts the second tile
    // on a unit boundary.
    const CBTiles tiles = {ActAndWgt{36 * kUnit - 100, 0}, ActAndWgt{4 * kUnit, 0}};
    const std::optional<CBAddressInfo> info = CBAllocatorImpl::Allocate(context, tiles, false);
    ASSERT_TRUE(info);
    // 40 units fit from unit 32 round to unit 8; the second tile starts 36 units on, at 4.
    EXPECT_EQ(info->mActStart0, 32u);
    EXPECT_EQ(info->mActStart1, 4u);
    EXPECT_EQ(info->mWgtStart1, info->mWgtStart0);
    // The tiles come back in the bytes that were asked for, while the total below is in rounded
    // units: 36 + 4 = 40.
    EXPECT_EQ(info->mTiles, tiles);
    EXPECT_EQ(info->mTotal, (ActAndWgt{40 * kUnit, 0}));
    // Empty tiles are a success with a default result, not a refusal: an optional without a value
    // would not compare equal here.
    EXPECT_EQ(CBAllocatorImpl::Allocate(context, {}, false), CBAddressInfo{});
}

// Runs all 71 x 71 pairs of totals from 0 to 70 units. A buffer filled request by request is the
// reference, and PlaceTotals has to reach the same answer from the two totals at once.
TEST(ConvolutionBufferAllocatorTest, TotalsArePlacedAsAFreshBufferPlacesThemUpToPastItsEnd) {
    for (uint64_t act = 0; act <= 70; ++act) {
        for (uint64_t wgt = 0; wgt <= 70; ++wgt) {
            ConvolutionBufferAllocator buffer;
            // Activations come first, since the order decides which kind gets which region. If
            // they fail, the weights are not tried and the pair counts as not fitting.
            const bool fits =
                buffer.AllocateActivation(act * kUnit) && buffer.AllocateWeight(wgt * kUnit);
            const std::optional<CBTotalsPlacement> placement =
                CBAllocatorImpl::PlaceTotals({act * kUnit, wgt * kUnit});
            ASSERT_EQ(placement.has_value(), fits) << act << " + " << wgt;
            if (!fits) {
                continue;
            }
            // Addresses are read only after both requests, because reading one stops the areas
            // from moving and could make the weights fail.
            const std::vector<uint64_t> actStarts = buffer.GetActivationStartAddress();
            const std::vector<uint64_t> wgtStarts = buffer.GetWeightStartAddress();
            const std::vector<uint64_t> wgtEnds = buffer.GetWeightEndAddress();
            // A kind with a total of 0 has no area and so an empty list, for which the placement
            // gives address 0.
            EXPECT_EQ(placement->mActStart, actStarts.empty() ? 0 : actStarts.front());
            EXPECT_EQ(placement->mWgtStart, wgtStarts.empty() ? 0 : wgtStarts.front());
            EXPECT_EQ(placement->mWgtEnd, wgtEnds.empty() ? 0 : wgtEnds.front());
            EXPECT_EQ(placement->mUnits, 64u);
        }
    }
}

TEST(ConvolutionBufferAllocatorTest, CachesAnswerAsAFreshBufferAloneOrSharingACompilesMemo) {
    TilingBench bench;
    const qir::Layer& conv = bench.Conv({16, 16, 16}, 16, {3, 3})->GetLayer();
    std::mt19937 random(7);
    // Few totals, split between the two tiles and work modes in many ways: a cache that kept
    // a first answer for a total with another split or mode would show here.
    std::uniform_int_distribution<uint64_t> units(0, 40);
    // Percentage of a total that goes to the first tile; 0 and 100 leave one of the tiles empty.
    std::uniform_int_distribution<uint64_t> share(0, 100);
    std::uniform_int_distribution<int> mode(1, 5);
    // A search alone, and two searches of one compile that share its placements: what one of
    // them placed the other finds, whatever split or mode it was placed for.
    CBPlacementMemo compile;
    // The last two caches hold the address of the memo, which is declared before them so that it
    // outlives them. The first has no memo and can reuse only its own placements.
    std::array<CBPlacementCache, 3> caches = {CBPlacementCache(), CBPlacementCache(&compile),
                                              CBPlacementCache(&compile)};
    for (int trial = 0; trial < 400; ++trial) {
        CBPlacementCache& cache = caches[static_cast<size_t>(trial) % caches.size()];
        const CBCtx context =
            ContextOf(conv, {8, 16, 16}, 0, TargetId::KRIX_2_1, static_cast<uint8_t>(mode(random)),
                      static_cast<uint8_t>(mode(random)));
        // Rounding down to multiples of 8 leaves six values from 0 to 40 units, so a draw of 37
        // becomes 32. With at most 36 pairs of totals in 400 trials, repeats are certain.
        const uint64_t act = units(random) / 8 * 8 * kUnit;
        const uint64_t wgt = units(random) / 8 * 8 * kUnit;
        // The first part is cut to whole bytes and the second takes the rest, so the two add up
        // exactly. The cut need not fall on a unit: 30 percent of 8 units is 9830 bytes, about 2.4
        // units.
        const uint64_t firstAct = act * share(random) / 100;
        const uint64_t firstWgt = wgt * share(random) / 100;
        const CBTiles tiles = {ActAndWgt{firstAct, firstWgt},
                               ActAndWgt{act - firstAct, wgt - firstWgt}};
        // Compares the optionals themselves, so a refusal has to be matched by a refusal.
        EXPECT_EQ(cache.Allocate(context, tiles), CBAllocatorImpl::Allocate(context, tiles, false))
            << "trial " << trial;
    }
}

TEST(ConvolutionBufferAllocatorTest, SeededPlacementsKeepActivationsAndWeightsApart) {
    TilingBench bench;
    const qir::Layer& conv = bench.Conv({16, 16, 16}, 16, {3, 3})->GetLayer();
    std::mt19937 random(24);
    std::uniform_int_distribution<uint64_t> bytes(0, 40 * kUnit);
    std::uniform_int_distribution<int> mode(1, 5);
    int placed = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        CBCtx context =
            ContextOf(conv, {8, 16, 16}, 0, TargetId::KRIX_2_1, static_cast<uint8_t>(mode(random)),
                      static_cast<uint8_t>(mode(random)));
        const CBTiles tiles = {ActAndWgt{bytes(random), bytes(random)},
                               ActAndWgt{bytes(random) / 2, bytes(random) / 2}};
        const std::optional<CBAddressInfo> info = CBAllocatorImpl::Allocate(context, tiles, false);
        const uint64_t actUnits = info ? info->mTotal.mAct / kUnit : 0;
        const uint64_t wgtUnits = info ? info->mTotal.mWgt / kUnit : 0;
        if (!info) {
            // Only a need beyond the buffer, or one that its regions cannot split, fails.
            EXPECT_GT(AlignUp(tiles[0].mAct, kUnit) + AlignUp(tiles[1].mAct, kUnit) +
                          AlignUp(tiles[0].mWgt, kUnit) + AlignUp(tiles[1].mWgt, kUnit),
                      32 * kUnit);
            continue;
        }
        ++placed;
        ASSERT_LE(actUnits + wgtUnits, 64u);
        std::bitset<64> act;
        std::bitset<64> wgt;
        for (uint64_t unit = 0; unit < actUnits; ++unit) {
            // An area may run past unit 63 and go on at 0. A start of 32 with 40 units marks 32 to
            // 63 and 0 to 7.
            act.set((info->mActStart0 + unit) % 64);
        }
        for (uint64_t unit = 0; unit < wgtUnits; ++unit) {
            wgt.set((info->mWgtStart0 + unit) % 64);
        }
        EXPECT_EQ(act.count(), actUnits);
        EXPECT_EQ(wgt.count(), wgtUnits);
        EXPECT_TRUE((act & wgt).none()) << "trial " << trial;
        // The second tile must start inside the area of its own kind, whether it is shared or
        // separate. Without units there is no area to test against.
        if (actUnits != 0) {
            EXPECT_TRUE(act.test(info->mActStart1)) << "trial " << trial;
        }
        if (wgtUnits != 0) {
            EXPECT_TRUE(wgt.test(info->mWgtStart1)) << "trial " << trial;
        }
    }
    // Keeps the test from passing when nearly all trials were refused and so skipped the overlap
    // checks.
    EXPECT_GT(placed, 500);
}

TEST(CBSizeReporterTest, TheFormulasGiveTheBytesOfEachKind) {
    TilingBench bench;
    const qir::Layer& depthwise = bench.Depthwise({16, 8, 32}, {3, 3})->GetLayer();
    const uint8_t wide = block_code::kW8H1C64;  // A depthwise block 8 wide.
    const CBCtx dwContext = ContextOf(depthwise, {8, 16, 32}, wide);
    EXPECT_EQ(CBSizeReporter(dwContext, 256).GetActSizeInBytes(), 4096u);
    EXPECT_EQ(CBSizeReporter(dwContext, 256).GetWgtSizeInBytes(), 512u);

    const qir::Layer& fc16 = bench.FullyConnected(4, 100, 8, qir::DataType::Float16)->GetLayer();
    // 4 x 100 elements of two bytes are 800 bytes. Three rows of 256 hold only 768, so four are
    // needed: 1024 bytes.
    EXPECT_EQ(CBSizeReporter(ContextOf(fc16, {1, 1, 100}), 256).GetActSizeInBytes(), 1024u);
    const qir::Layer& fc3 = bench.FullyConnected(3, 100, 8)->GetLayer();
    // A batch of 3 gives an empty optional rather than a size of 0. The allocator must refuse it
    // too, since a size of 0 would count as placed.
    EXPECT_FALSE(CBSizeReporter(ContextOf(fc3, {1, 1, 100}), 256).GetActSizeInBytes());
    EXPECT_FALSE(SingleCBAllocator(ContextOf(fc3, {1, 1, 100})).Allocate());

    // 1-channel blocks: effective stride (4, 2) and the fixed block (8, 8, 2): 8-bit pC 16
    // gives ceil(8 x 8 / 2) = 32 rows of channels, cdiv(64, 32) columns and cdiv(16, 16) rows.
    const qir::Layer& conv = bench.Conv({64, 16, 16}, 16, {3, 3})->GetLayer();
    const CBCtx oneChannel = ContextOf(conv, {16, 64, 16}, block_code::kW32H16C1);
    EXPECT_EQ(oneChannel.GetConvWgtLayout().mCode, ConvWgtLayout::k1Channel);
    EXPECT_EQ(oneChannel.mLayer.GetEffectiveStride(oneChannel.GetConvWgtLayout()), (NNSize{4, 2}));
    EXPECT_EQ(CBSizeReporter(oneChannel, 256).GetActSizeInBytes(), 256u * 2 * 32 * 1);
}

TEST(CBCtxTest, TheLayoutFollowsTheLayerAndItsBlocks) {
    TilingBench bench;
    const qir::Layer& conv = bench.Conv({16, 16, 16}, 16, {3, 3})->GetLayer();
    const qir::Layer& depthwise = bench.Depthwise({16, 16, 16}, {3, 3})->GetLayer();
    const qir::Layer& fc = bench.FullyConnected(1, 64, 16)->GetLayer();
    const qir::Layer& pool = bench.MaxPool({16, 16, 16}, {2, 2}, {2, 2})->GetLayer();
    // The block code alone does not decide the layout: kW16H8C4 gives 2 on one target and 10 on
    // another, and code 0 gives 3, 5 or 18 depending on the layer.
    struct Case {
        const qir::Layer* layer;
        uint8_t code;
        uint8_t kind;
        CBKind cbKind;
        uint32_t layout;
    };
    const Case kCases[] = {
        {&conv, block_code::kW16H8C4, TargetId::KRIX_2_1, CBKind::Convolution, 2},
        {&conv, block_code::kW16H8C4, TargetId::KRIX_1_0, CBKind::Convolution, 10},
        {&conv, block_code::kW8H4C16, TargetId::KRIX_2_1, CBKind::Convolution, 0},
        {&depthwise, 0, TargetId::KRIX_2_1, CBKind::Depthwise, 3},
        {&fc, 0, TargetId::KRIX_2_1, CBKind::FullyConnected, 5},
        {&fc, 2, TargetId::KRIX_2_1, CBKind::FullyConnected, 6},
        {&pool, 0, TargetId::KRIX_2_1, CBKind::None, 18},
    };
    for (const Case& test : kCases) {
        const CBCtx context = ContextOf(*test.layer, {8, 8, 16}, test.code, test.kind);
        EXPECT_EQ(context.mLayer.mKind, test.cbKind);
        EXPECT_EQ(context.GetConvWgtLayout().mCode, test.layout);
        EXPECT_TRUE(context.IsValid());
    }
    // A tile with an extent of 0 is invalid for a convolution, but the same tile passes once the
    // kind is None, as a default context does.
    CBCtx invalid = ContextOf(conv, {8, 8, 0});
    EXPECT_FALSE(invalid.IsValid());
    invalid.mLayer.mKind = CBKind::None;
    EXPECT_TRUE(invalid.IsValid());
    EXPECT_TRUE(CBCtx{}.IsValid());

    CBCtxFromLayer extended = ContextOf(conv, {8, 8, 16}).mLayer;
    // Two contexts still compare equal with this field set to 4, whereas an mOC of 32 in place of
    // the layer's 16 separates them.
    extended.mICExtension = 4;
    EXPECT_EQ(extended, ContextOf(conv, {8, 8, 16}).mLayer);
    extended.mOC = 32;
    EXPECT_NE(extended, ContextOf(conv, {8, 8, 16}).mLayer);
}

// The number of contexts selects the type of allocator. Each manager is a temporary that lives to
// the end of its statement, so its pointer is compared there and not kept.
TEST(CBManagerTest, OneContextIsPlacedAloneTwoTogetherAndThreeNotAtAll) {
    TilingBench bench;
    const qir::Layer& conv = bench.Conv({16, 16, 16}, 16, {3, 3})->GetLayer();
    const CBCtx context = ContextOf(conv, {8, 8, 16});
    EXPECT_NE(dynamic_cast<const SingleCBAllocator*>(
                  CBManager(TargetId::KRIX_2_1, {context}).GetAllocator()),
              nullptr);
    EXPECT_NE(dynamic_cast<const FuseCBAllocator*>(
                  CBManager(TargetId::KRIX_2_1, {context, context}).GetAllocator()),
              nullptr);
    // Too many contexts give a null pointer that a caller has to test for, while the unimplemented
    // target below ends the process.
    EXPECT_EQ(CBManager(TargetId::KRIX_2_1, {context, context, context}).GetAllocator(), nullptr);
    EXPECT_DEATH(CBManager(TargetId::KRIX_3_0, {context}), "Unimplemented target: ");
}

}  // namespace
}  // namespace qavren::krix
