#include <gtest/gtest.h>

#include <string>

#include "qavren/proprietary/krix/onchip/CBCtx.h"
#include "qavren/proprietary/krix/onchip/CBSizeReporter.h"

namespace qavren::krix {
namespace {

constexpr uint64_t kUnit = 256;

const qir::DataType kAsymUInt8(qir::DataType::UInt8, true, true);
const qir::DataType kSymInt8(qir::DataType::Int8, true, false);
const qir::DataType kSymInt16(qir::DataType::Int16, true, false);

struct FormulaCase {
    const char* what;
    CBKind kind;
    qir::DataType input;
    qir::DataType weight;
    uint32_t ic;
    uint32_t icExtension;
    uint32_t oc;
    uint32_t kernel;  ///< Height and width.
    uint32_t stride;  ///< Height and width.
    uint64_t batch;
    uint32_t layout;
    bool compressed;
    TileDimensions iTile;
    TileDimensions oTile;
    uint64_t activation;  ///< Bytes.
    uint64_t weights;     ///< Bytes.
};

CBCtx ContextOf(const FormulaCase& c) {
    CBCtx context;
    context.mActWorkMode = 1;
    context.mWgtWorkMode = 1;
    CBCtxFromLayer& layer = context.mLayer;
    layer.mKind = c.kind;
    layer.mInputType = c.input;
    layer.mWeightType = c.weight;
    layer.mIC = c.ic;
    layer.mIC1 = c.kind == CBKind::Convolution && c.icExtension != 0 ? 10 : c.ic;
    layer.mICExtension = c.icExtension;
    layer.mOC = c.oc;
    layer.mKernelW = c.kernel;
    layer.mKernelH = c.kernel;
    layer.mStride = {c.stride, c.stride};
    layer.mBatch = c.batch;
    TargetCBCtxV2 target;
    target.mTiles = TileInfoIO{c.iTile, c.oTile, {1, 1, 1}};
    target.mWgtLayout = {c.layout};
    target.mWgtCompressed = c.compressed ? 1 : 0;
    context.mTarget = target;
    return context;
}

// Each size worked out from the formulas by hand; the terms are in the comments.
// clang-format off
const FormulaCase kFormulaCases[] = {
    // pack 4, 5 channel sets; 3 x 2 blocks of 5 rows; weights 9 coefficients x 5 sets in 1 set of 64
    {"8-bit convolution", CBKind::Convolution, kAsymUInt8, kSymInt8, 20, 0, 32, 3, 1, 1, 0, false,
     {10, 18, 20}, {8, 16, 32}, 30 * kUnit, 45 * kUnit},
    // stride (2, 2) in 4-channel blocks: 2 x 2 blocks of 4 rows; max(3, 2)^2 = 9 over 4 a bank
    {"4-channel blocks", CBKind::Convolution, kAsymUInt8, kSymInt8, 3, 0, 4, 3, 1, 1, 10, false,
     {18, 18, 4}, {16, 16, 4}, 16 * kUnit, 3 * kUnit},
    // pack 2 for 16 bits, 16 sets, stride 2: 2 x 2 blocks of 64 rows; entries 2 x ceil(9 / 4)
    {"16-bit depthwise", CBKind::Depthwise, kSymInt16, kSymInt16, 32, 0, 32, 3, 2, 1, 3, false,
     {17, 17, 32}, {8, 8, 32}, 256 * kUnit, 3 * kUnit},
    // pack 16, 7 sets for a batch of 4 over 16 rows; weights fixed at 32 rows
    {"fully connected", CBKind::FullyConnected, kAsymUInt8, kSymInt8, 100, 0, 10, 0, 1, 4, 6,
     false, {1, 1, 100}, {1, 1, 10}, 2 * kUnit, 32 * kUnit},
    // 25 sets, a header of 100 x 4 x 1 bits in 4 words, and 15 rows more
    {"compressed row", CBKind::FullyConnected, kAsymUInt8, kSymInt8, 100, 0, 10, 0, 1, 1, 15,
     true, {1, 1, 100}, {1, 1, 10}, 1 * kUnit, 44 * kUnit},
    // 16-bit input, 8-bit weights: tile_ic 16 and 10 in pairs, stride (2, 1); 5 weight sets x
    // max(1, 2) coefficients over 2 a bank, halved for the mixed widths
    {"mixed widths", CBKind::Convolution, kSymInt16, kSymInt8, 10, 6, 16, 1, 1, 1, 11, false,
     {4, 16, 16}, {4, 8, 16}, 16 * kUnit, 3 * kUnit},
};
// clang-format on

TEST(CBFormulaV2Test, SizesOfLayerKindsAndLayouts) {
    for (const FormulaCase& c : kFormulaCases) {
        const CBCtx context = ContextOf(c);
        ASSERT_TRUE(context.IsValid()) << c.what;
        const CBSizeReporter reporter(context, kUnit);
        EXPECT_EQ(reporter.GetActSizeInBytes(), c.activation) << c.what;
        EXPECT_EQ(reporter.GetWgtSizeInBytes(), c.weights) << c.what;
    }
}

TEST(CBFormulaV2Test, TheTermsAsTheyArePrinted) {
    const CBCtx context = ContextOf(kFormulaCases[0]);
    const CBSizeReporter reporter(context, kUnit);
    CBTermV2 term;
    EXPECT_EQ(term.GetStat('|'), "");
    reporter.GetActSizeInBytes(&term);
    EXPECT_EQ(term.GetStat('|'),
              "Activation|ic: 20|ic1: 20|tile_ic: 20|tile_ic_1: 20|pack_ic: 4|num_ic_set: 5|"
              "tile_ix: 18|tile_iy: 10|num_bb_x: 3|num_bb_y: 2|row_bb: 5|row_cb_act: 30");
    CBTermV2 weights;
    reporter.GetWgtSizeInBytes(&weights);
    EXPECT_EQ(weights.GetStat('\n'),
              "Weight\nnum_coef: 9\npack_ic: 4\nvalid_ic: 20\noc_per_set: 64\ncoef_per_bank: 1\n"
              "num_ic_set: 5\nnum_oc_set: 1\nrow_oc_set: 45\nrow_cb_wgt: 45");
    // Compressed weights always show their header terms.
    const CBCtx compressed = ContextOf(kFormulaCases[4]);
    CBTermV2 header;
    CBSizeReporter(compressed, kUnit).GetWgtSizeInBytes(&header);
    EXPECT_EQ(header.GetStat('|'),
              "Weight|num_coef: 1|pack_ic: 4|valid_ic: 100|num_ic_set: 25|num_oc_set: 1|"
              "row_oc_set: 25|row_cb_wgt: 44|valid_ic: 100|num_ic: 100|oc_mode: 4|"
              "header_bit: 400|header size: 4");
}

TEST(CBFormulaV2Test, TheRingOfOneBlockRow) {
    const CBCtx convolution = ContextOf(kFormulaCases[0]);
    EXPECT_EQ(CBSizeReporter(convolution, kUnit).GetDlfRingSizeInBytes(), 15 * kUnit);
    const CBCtx fullyConnected = ContextOf(kFormulaCases[3]);
    EXPECT_EQ(CBSizeReporter(fullyConnected, kUnit).GetDlfRingSizeInBytes(), 0u);
}

TEST(CBFormulaV2Test, CompressedFullyConnectedWeightsOutsideTheirLayoutAreFatal) {
    FormulaCase c = kFormulaCases[3];
    c.compressed = true;
    const CBCtx context = ContextOf(c);
    EXPECT_DEATH(CBSizeReporter(context, kUnit).GetWgtSizeInBytes(),
                 "handle weight compression for FC activation zero skipping");
}

TEST(CBCtxV2Test, TilesOfAGraphOptimizerConfiguration) {
    const TileCfg config{{{8, 16, 32}, {6, 14, 32}}, {{4, 8, 16}, {4, 6, 16}}, 0x00030004};
    // Three more rows and four more columns of history than the tile computes.
    EXPECT_EQ(GetBigTileDimensions(config.mInput, config.mHistory), (TileDimensions{9, 18, 32}));
    TargetCBCtxV2 target;
    EXPECT_FALSE(target.HasTileCfgOrTileInfoIO());
    EXPECT_FALSE(target.IsValid());
    target.mTiles = &config;
    EXPECT_TRUE(target.IsValid());
    EXPECT_EQ(target.ITile(), (TileDimensions{9, 18, 32}));
    EXPECT_EQ(target.OTile(), (TileDimensions{4, 8, 16}));
    target.mTiles = static_cast<const TileCfg*>(nullptr);
    EXPECT_FALSE(target.HasTileCfgOrTileInfoIO());
    target.mTiles = TileInfoIO{{1, 1, 0}, {1, 1, 1}, {1, 1, 1}};
    EXPECT_TRUE(target.HasTileCfgOrTileInfoIO());
    EXPECT_FALSE(target.IsValid());

    CBCtx context;
    context.mActWorkMode = 1;
    context.mWgtWorkMode = 1;
    context.mLayer.mKind = CBKind::Convolution;
    target.mTiles = &config;
    target.mWgtLayout = {7};
    context.mTarget = target;
    EXPECT_TRUE(context.IsValid());
    EXPECT_EQ(context.GetConvWgtLayout().mCode, 7u);
}

TEST(CBCtxV2Test, WeightZeroSkippingCoversFiveStridesOfFilter) {
    struct Case {
        NNSize filter;
        NNSize stride;
        uint32_t layout;
        bool covered;
    };
    const Case cases[] = {
        {{5, 5}, {1, 1}, 0, true},    {{6, 5}, {1, 1}, 0, false},
        {{3, 3}, {1, 1}, 10, true},    // filter 4 x 4 over stride 2 x 2
        {{9, 3}, {1, 1}, 10, true},    // 10 over 2
        {{10, 3}, {1, 1}, 10, false},  // 11 over 2
        {{31, 31}, {5, 5}, 0, true},  {{32, 31}, {5, 5}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConvDDETrConstraint::CheckWgtZeroSkipping(c.filter, c.stride, {c.layout}),
                  c.covered)
            << c.filter.width << "x" << c.filter.height << " layout " << c.layout;
    }
}

}  // namespace
}  // namespace qavren::krix
