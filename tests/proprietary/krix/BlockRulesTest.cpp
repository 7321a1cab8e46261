// Each rule of the block shapes, just inside and just outside, with its reason word for word;
// the reasons made of two pieces join them as they stand.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/tiling/BlockConstraintChecker.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix::V1_X::hardware {
namespace {

using compiler::TargetId;
using qir::DataType;
using test::TilingBench;

/// The general blocks by code.
const NNCube kExtents[] = {{8, 4, 16},  {8, 2, 32}, {4, 4, 32},  {8, 1, 64},
                           {4, 2, 64},  {2, 4, 64}, {4, 1, 128}, {2, 2, 128},
                           {1, 4, 128}, {16, 8, 4}, {32, 16, 1}, {16, 4, 8}};

// Fills every entry with the same block. The code is also the index into kExtents, so it has to be
// from 0 to 11, and code and extents agree by construction: AllBlocks(1) is W8H2C32 throughout.
BlockEntries AllBlocks(uint8_t code) {
    BlockEntries blocks;
    blocks.fill({code, kExtents[code]});
    return blocks;
}

using MakeCommand = std::function<ci::CommandInfo*(TilingBench&)>;

// Returns a recipe and not a command, because the case table is built before any bench exists. The
// arguments are captured by value, since they are gone by the time a test calls the recipe. The
// defaults describe a plain 1x1 convolution, so a row names just the property that its rule looks
// at.
MakeCommand Conv(NNCube input, uint32_t outputs = 16, NNSize filter = {1, 1},
                 NNSize stride = {1, 1}, NNSize dilation = {1, 1}, DataType type = DataType::Int8) {
    return [=](TilingBench& bench) {
        return bench.Conv(input, outputs, filter, stride, {}, dilation, type);
    };
}

// A 3x3 filter without padding takes the 8x8 plane to 6x6. The multiplier is expressed through the
// output channels alone: 8 channels with multiplier 2 give 16 outputs, with filter and bias sized
// to match.
MakeCommand Depthwise(uint32_t channels, uint32_t multiplier = 1) {
    return [=](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        qir::Tensor* input = bench.Input({8, 8, channels});
        const uint32_t outputs = channels * multiplier;
        auto* layer = layers.Make<qir::DepthwiseConv2DLayer>(
            qir::Shape(DataType::Int8, {1, 6, 6, outputs}), input,
            layers.Constant(DataType::Int8, {1, 3, 3, outputs}),
            layers.Constant(DataType::Int32, {outputs}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        return bench.Lower(layer, input);
    };
}

/// A layer of `type` over [1, 16, 16, 8] followed by a pooling of the whole plane.
MakeCommand ThenGlobalPool(bool depthwise, DataType type = DataType::Int8) {
    return [=](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        qir::Tensor* input = bench.Input({16, 16, 8}, type);
        // The depthwise form keeps the 8 input channels, a multiplier of one, so that the rule for
        // multiplied channels stays out of the way; the plain convolution is free to widen to 32.
        const uint32_t outputs = depthwise ? 8 : 32;
        qir::Layer* first = nullptr;
        if (depthwise) {
            first = layers.Make<qir::DepthwiseConv2DLayer>(
                qir::Shape(type, {1, 16, 16, 8}), input, layers.Constant(type, {1, 1, 1, 8}),
                layers.Constant(DataType::Int32, {8}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        } else {
            first = layers.Make<qir::Conv2DLayer>(qir::Shape(type, {1, 16, 16, outputs}), input,
                                                  layers.Constant(type, {outputs, 1, 1, 8}),
                                                  layers.Constant(DataType::Int32, {outputs}),
                                                  NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        }
        // The window covers the whole 16x16 plane and leaves a 1x1 output, which is what makes
        // this pooling global.
        auto* pool = layers.Make<qir::MaxPool2DLayer>(qir::Shape(type, {1, 1, 1, outputs}),
                                                      first->GetResult(0), NNSize{16, 16},
                                                      NNSize{1, 1}, NNPadding{});
        // Fusing puts both layers into one command. The rules under test concern a pooling that
        // follows a convolution within the same command, so lowering the layers separately would
        // not reach them.
        return bench.Lower(layers.Fuse({first, pool}), input);
    };
}

/// A 1x1 convolution of [1, 8, 8, 8] into an addition of a second input.
MakeCommand ConvThenAdd() {
    return [](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        qir::Tensor* input = bench.Input({8, 8, 8});
        const qir::Shape shape(DataType::Int8, {1, 8, 8, 16});
        auto* conv = layers.Make<qir::Conv2DLayer>(
            shape, input, layers.Constant(DataType::Int8, {16, 1, 1, 8}),
            layers.Constant(DataType::Int32, {16}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        // The second operand is an input of its own with the shape of the convolution's result, so
        // the fused command has to load data besides what the convolution hands on.
        auto* add = layers.Make<qir::ElementWiseAddLayer>(shape, conv->GetResult(0),
                                                          bench.Input({8, 8, 16}));
        return bench.Lower(layers.Fuse({conv, add}), input);
    };
}

// With a block size of 2, the 8x8 plane becomes 4x4 and the channels grow fourfold: 5 channels
// become 20. The rules look at the input channels, which is why they are the parameter.
MakeCommand SpaceToDepth(uint32_t channels) {
    return [=](TilingBench& bench) {
        qir::Tensor* input = bench.Input({8, 8, channels});
        auto* layer = bench.Layers().Make<qir::SpaceToDepthLayer>(
            qir::Shape(DataType::Int8, {1, 4, 4, 4 * channels}), input);
        // Set by hand because the constructor call does not receive it, and before the layer is
        // lowered.
        layer->mBlockSize = 2;
        return bench.Lower(layer, input);
    };
}

/// A transpose of [1, 4, 8, 16] that moves the channels to the width.
MakeCommand Transpose() {
    return [](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        // Bench inputs are given as width, height and channels, so {8, 4, 16} is the shape [1, 4,
        // 8, 16]. The permutation {0, 1, 3, 2} swaps the last two dimensions and gives [1, 4, 16,
        // 8].
        qir::Tensor* input = bench.Input({8, 4, 16});
        auto* layer = layers.Make<qir::TransposeLayer>(
            qir::Shape(DataType::Int8, {1, 4, 16, 8}), input,
            qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {4}),
                                  {0, 1, 3, 2}));
        return bench.Lower(layer, input);
    };
}

// One command, one set of blocks and the verdict expected for the pair. Neighbouring rows usually
// differ in one property, so that the pair brackets a rule.
struct BlockCase {
    // Printed when an expectation fails; it takes no part in the check.
    const char* what;
    // Part of the case because verdicts depend on it: an addition after a convolution in W8H2C32
    // is refused on KRIX 1.7 and accepted on 2.1.
    TargetId::Kind kind;
    MakeCommand make;
    BlockEntries blocks;
    const char* reason;  ///< Null for blocks the rules accept.
};

// Replaces a single entry, for rules that compare the entries with one another. Mixed(3, 6, 2) is
// W8H1C64 everywhere but in entry 6, which is W4H4C32. The index is not checked and has to lie
// within the entries.
BlockEntries Mixed(uint8_t code, size_t at, uint8_t other) {
    BlockEntries blocks = AllBlocks(code);
    blocks[at] = {other, kExtents[other]};
    return blocks;
}

// A channel limit is itself still accepted: 8190 channels pass and 8191 are refused with a reason
// that names 8190. The limit counts bytes, so at two bytes an element 4095 half-precision
// channels, 8190 bytes, pass and 4096 do not. The filter rule for four-channel blocks works the
// same way, with 8 * 8 = 64 accepted and 72 refused. Reasons are compared as whole strings, so
// joins without a space between two pieces are part of the expected text.
const BlockCase kBlockCases[] = {
    // Input channels of a convolution by block, in bytes: 8-bit, then half precision.
    {"8190 channels in W8H4C16", TargetId::KRIX_2_1, Conv({4, 4, 8190}), AllBlocks(0), nullptr},
    {"8191 channels in W8H4C16", TargetId::KRIX_2_1, Conv({4, 4, 8191}), AllBlocks(0),
     "IC should smaller than 8190."},
    {"16382 channels in W4H4C32", TargetId::KRIX_2_1, Conv({4, 4, 16382}), AllBlocks(2), nullptr},
    {"16383 channels in W4H4C32", TargetId::KRIX_2_1, Conv({4, 4, 16383}), AllBlocks(2),
     "IC should smaller than 16382."},
    {"32766 channels in W2H4C64", TargetId::KRIX_2_1, Conv({4, 4, 32766}), AllBlocks(5), nullptr},
    {"32767 channels in W2H4C64", TargetId::KRIX_2_1, Conv({4, 4, 32767}), AllBlocks(5),
     "IC should smaller than 32766."},
    {"65554 channels in W1H4C128", TargetId::KRIX_2_1, Conv({4, 4, 65554}), AllBlocks(8), nullptr},
    {"65555 channels in W1H4C128", TargetId::KRIX_2_1, Conv({4, 4, 65555}), AllBlocks(8),
     "IC should smaller than 65554."},
    {"4095 half channels", TargetId::KRIX_2_1,
     Conv({4, 4, 4095}, 16, {1, 1}, {1, 1}, {1, 1}, DataType::Float16), AllBlocks(0), nullptr},
    {"4096 half channels", TargetId::KRIX_2_1,
     Conv({4, 4, 4096}, 16, {1, 1}, {1, 1}, {1, 1}, DataType::Float16), AllBlocks(0),
     "IC should smaller than 4095."},
    // Dilated convolutions.
    {"dilation 2 in W16H8C4", TargetId::KRIX_2_1, Conv({32, 32, 8}, 3, {3, 3}, {1, 1}, {2, 2}),
     AllBlocks(9), nullptr},
    {"dilation 2 in W32H16C1", TargetId::KRIX_2_1, Conv({32, 32, 8}, 3, {3, 3}, {1, 1}, {2, 2}),
     AllBlocks(10), "DilatedConv2D doesn't support W32H16C1."},
    {"dilation 8 in W8H2C32", TargetId::KRIX_2_1, Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {8, 8}),
     AllBlocks(1), nullptr},
    {"dilation 8 in W4H4C32", TargetId::KRIX_2_1, Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {8, 8}),
     AllBlocks(2), "DilatedConv2D only supports W8H4C16 and W8H2C32 for R8."},
    {"dilation 4 in W4H2C64", TargetId::KRIX_2_1, Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {4, 4}),
     AllBlocks(4), nullptr},
    {"dilation 4 in W2H2C128", TargetId::KRIX_2_1, Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {4, 4}),
     AllBlocks(7),
     "DilatedConv2D doesn't support W2H4C64, W2H2C128"
     "and W1H4C128 for R4."},
    {"dilation 2 in W2H2C128", TargetId::KRIX_2_1, Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {2, 2}),
     AllBlocks(7), nullptr},
    {"dilation 2 in W1H4C128", TargetId::KRIX_2_1, Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {2, 2}),
     AllBlocks(8), "DilatedConv2D doesn't support W1H4C128 for R2."},
    // A depthwise convolution that multiplies its channels.
    {"multiplier 2 in W8H4C16", TargetId::KRIX_2_1, Depthwise(8, 2), AllBlocks(0), nullptr},
    {"multiplier 2 in W8H2C32", TargetId::KRIX_2_1, Depthwise(8, 2), AllBlocks(1),
     "DW_1toN only supports W8H4C16."},
    // What a convolution's command does after it.
    {"addition after a convolution on 1.7 in W16H8C4", TargetId::KRIX_1_7, ConvThenAdd(),
     AllBlocks(0), nullptr},
    {"addition after a convolution on 1.7 in W8H2C32", TargetId::KRIX_1_7, ConvThenAdd(),
     AllBlocks(1),
     "Conv + 2-input EWE only supports W8H4C16, W16H8C4"
     "and W32H16C1 in KRIX1.7"},
    {"addition after a convolution on 2.1 in W8H2C32", TargetId::KRIX_2_1, ConvThenAdd(),
     AllBlocks(1), nullptr},
    {"8-bit global pooling in W4H4C32", TargetId::KRIX_2_1, ThenGlobalPool(false), AllBlocks(2),
     nullptr},
    {"8-bit global pooling in W8H1C64", TargetId::KRIX_2_1, ThenGlobalPool(false), AllBlocks(3),
     "8-bit mode with GlobalPooling supports W8H4C16, W8H2C32 and W4H4C32"},
    {"pooling in W16H8C4", TargetId::KRIX_2_1, ThenGlobalPool(false), AllBlocks(9),
     "Pooling doesn't support W16H8C4 and W32H16C1."},
    {"half global pooling in W8H4C16", TargetId::KRIX_2_1, ThenGlobalPool(false, DataType::Float16),
     AllBlocks(0), nullptr},
    {"half global pooling in W8H2C32", TargetId::KRIX_2_1, ThenGlobalPool(false, DataType::Float16),
     AllBlocks(1), "16-bit mode with GlobalPooling only supports W8H4C16"},
    // Depthwise convolutions of one multiplier.
    {"depthwise, one block in another", TargetId::KRIX_2_1, Depthwise(16), Mixed(3, 6, 2),
     "BlockConfigAndShapes should be equal for DW."},
    {"depthwise of 32752 channels in one column", TargetId::KRIX_2_1, Depthwise(32752),
     AllBlocks(3), nullptr},
    {"depthwise of 32753 channels in one column", TargetId::KRIX_2_1, Depthwise(32753),
     AllBlocks(3), "IC should smaller than32752."},
    {"depthwise then pooling in one column", TargetId::KRIX_2_1, ThenGlobalPool(true), AllBlocks(3),
     nullptr},
    {"depthwise then pooling in one row", TargetId::KRIX_2_1, ThenGlobalPool(true), AllBlocks(2),
     "DWConvBlockConfig::W8H1 shouldn't followed by POOL."},
    // Loaded data of other layers.
    {"addition on 1.7 in W8H4C16", TargetId::KRIX_1_7,
     [](TilingBench& bench) {
         // An addition by itself, with no convolution ahead of it, so the rule on loaded data
         // answers and not the one for an addition after a convolution.
         return bench.Add({8, 8, 16});
     },
     AllBlocks(0), nullptr},
    {"addition on 1.7 in W4H4C32", TargetId::KRIX_1_7,
     [](TilingBench& bench) {
         // The same command as in the row above; the block alone turns the verdict.
         return bench.Add({8, 8, 16});
     },
     AllBlocks(2), "SBLD only supports W8H4C16, W16H8C4, W32H16C1 in KRIX1.5/1.7."},
    {"transposer in W8H2C32", TargetId::KRIX_2_1, Transpose(), AllBlocks(1), nullptr},
    {"transposer in W4H1C128", TargetId::KRIX_2_1, Transpose(), AllBlocks(6),
     "Transposer doesn't support W8H1C64, W4H1C128 and W32H16C1"
     "in KRIX2.0."},
    {"space to depth of 5 channels in W8H4C16", TargetId::KRIX_2_1, SpaceToDepth(5), AllBlocks(0),
     nullptr},
    {"space to depth of 5 channels in W4H4C32", TargetId::KRIX_2_1, SpaceToDepth(5), AllBlocks(2),
     "XToY only supports W8H4C16 if input channel of XToYLayer > 4."},
    {"space to depth of 4 channels in W16H8C4", TargetId::KRIX_2_1, SpaceToDepth(4), AllBlocks(9),
     nullptr},
    {"space to depth of 4 channels in W8H4C16", TargetId::KRIX_2_1, SpaceToDepth(4), AllBlocks(0),
     "XToY only supports W16H8C4 if input channel of XToYLayer is 2~4."},
    {"space to depth of 1 channel in W32H16C1", TargetId::KRIX_2_1, SpaceToDepth(1), AllBlocks(10),
     nullptr},
    {"space to depth of 1 channel in W16H8C4", TargetId::KRIX_2_1, SpaceToDepth(1), AllBlocks(9),
     "XToY only supports W32H16C1 if input channel of XToYLayer is 1."},
    // The channel blocks.
    {"4C stride 4", TargetId::KRIX_2_1, Conv({32, 32, 8}, 3, {4, 4}, {4, 4}), AllBlocks(9),
     nullptr},
    {"4C stride 8", TargetId::KRIX_2_1, Conv({32, 32, 8}, 3, {8, 8}, {8, 8}), AllBlocks(9),
     "Block C4/C1 mode stride constraint checks fail."},
    {"4C filter 8x8", TargetId::KRIX_2_1, Conv({32, 32, 8}, 3, {8, 8}), AllBlocks(9), nullptr},
    {"4C filter 9x8", TargetId::KRIX_2_1, Conv({32, 32, 8}, 3, {8, 9}), AllBlocks(9),
     "Block C4/C1 mode filterXY constraint: filterX * filterY <= 64."},
    {"4C of 4 channels", TargetId::KRIX_2_1, Conv({32, 16, 8}, 4, {3, 3}), AllBlocks(9), nullptr},
};

// Needs no state of its own: a test makes its bench from the row, because the target kind is part
// of the case.
class BlockRulesTest : public ::testing::TestWithParam<BlockCase> {};

// Runs one row through the checker twice, first with a record for the reason and then without one.
TEST_P(BlockRulesTest, RefusesWithTheRulesReason) {
    const BlockCase& c = GetParam();
    TilingBench bench(c.kind);
    const ci::CommandInfo* command = c.make(bench);
    DiagnosisRecord record;
    const bool valid = BlockConstraintChecker(bench.GetKind(), record)
                           .CheckShape(TilingBench::Info(command), c.blocks, false);
    EXPECT_EQ(valid, c.reason == nullptr) << c.what;
    // Checked for accepted rows too: blocks that pass have to leave the record's reason empty, so
    // a rule cannot note a complaint and then let the blocks through.
    EXPECT_EQ(record.mReason, c.reason == nullptr ? "" : c.reason) << c.what;
    // A checker that keeps no reason reaches the same verdict.
    EXPECT_EQ(BlockConstraintChecker(bench.GetKind(), false)
                  .CheckShape(TilingBench::Info(command), c.blocks, false),
              valid)
        << c.what;
}

// No name generator is given, so the cases are numbered by their place in the table. Inserting a
// row renumbers those behind it; the description in a failure message is the steadier way to find
// one.
INSTANTIATE_TEST_SUITE_P(Cases, BlockRulesTest, ::testing::ValuesIn(kBlockCases));

// Takes no row of the table, so it is a plain TEST. It is listed under BlockRulesTest, while the
// table's cases are listed under Cases/BlockRulesTest; a test filter has to allow for both.
TEST(BlockRulesTest, AFullyConnectedCommandTakesTheBlockOfItsBatchEverywhere) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.FullyConnected(2, 64, 512));
    DiagnosisRecord accepted;
    EXPECT_TRUE(
        BlockConstraintChecker(bench.GetKind(), accepted).CheckShape(info, AllBlocks(1), false));
    DiagnosisRecord refused;
    // Entry 7 alone is changed, from W8H2C32 to W8H4C16, and the whole set is refused. Entries 0
    // to 6 still fit, so a check that stopped at the first entries would miss it.
    EXPECT_FALSE(
        BlockConstraintChecker(bench.GetKind(), refused).CheckShape(info, Mixed(1, 7, 0), false));
    EXPECT_EQ(refused.mReason, "Invalid FCBlockConfig");
}

// Invalid channels and invalid columns are tried on separate commands, and each check writes to a
// record of its own, so a reason cannot be left over from an earlier check.
TEST(BlockRulesTest, InvalidChannelsAndColumnsNarrowTheBlocks) {
    TilingBench bench;
    ci::CommandInfo* conv = bench.Conv({16, 16, 16}, 16, {1, 1});
    // Changed on the finished command and before the layer information is taken from it, so the
    // checker sees a command that is ordinary in every other respect.
    conv->GetIOTensor(ci::IORole::Input).mInvalidC = 3;
    const CommandLayerInfo channels = TilingBench::Info(conv);
    DiagnosisRecord narrow;
    // W8H1C64 is the last of the three blocks that the reason below allows, all of them 8 wide.
    // W4H4C32, tried next, is 4 wide and is refused.
    EXPECT_TRUE(
        BlockConstraintChecker(bench.GetKind(), narrow).CheckShape(channels, AllBlocks(3), false));
    DiagnosisRecord wide;
    EXPECT_FALSE(
        BlockConstraintChecker(bench.GetKind(), wide).CheckShape(channels, AllBlocks(2), false));
    EXPECT_EQ(wide.mReason, "Non-zero invalid_c only supports W8H4C16, W8H2C32, and W8H1C64");

    ci::CommandInfo* add = bench.Add({16, 16, 3});
    // Set on the second operand and not on the first: one operand with invalid columns is enough
    // to narrow the choice of blocks.
    add->GetIOTensor(ci::IORole::SecondInput).mInvalidX = 1;
    const CommandLayerInfo columns = TilingBench::Info(add);
    DiagnosisRecord fourChannels;
    // Code 9 is W16H8C4, one of the two blocks that accept invalid columns; code 0, W8H4C16, is
    // refused for the same command.
    EXPECT_TRUE(BlockConstraintChecker(bench.GetKind(), fourChannels)
                    .CheckShape(columns, AllBlocks(9), false));
    DiagnosisRecord sixteenBytes;
    EXPECT_FALSE(BlockConstraintChecker(bench.GetKind(), sixteenBytes)
                     .CheckShape(columns, AllBlocks(0), false));
    EXPECT_EQ(sixteenBytes.mReason, "Non-zero invalid_x only supports W16H8C4, W32H16C1.");
}

// The channel pitches that an addition's operands are laid out in, against its 16-byte blocks.
TEST(BlockRulesTest, TheOperandsPitchesFitTheBlockMode) {
    // The channel pitches of the two operands, and the reason expected for them, null if they are
    // accepted.
    struct Case {
        uint32_t first;
        uint32_t second;
        const char* reason;
    };
    // Each refused row shortens one operand to a pitch of 8, less than the 16 channels of the
    // tensor, and leaves the other at 16. The reason then shows which operand was looked at: load0
    // is the first input and load1 the second.
    const Case kCases[] = {
        {16, 16, nullptr},
        {8, 16, "Block 16B/4C/1C mode load0 input pitch constraint checks fail."},
        {16, 8, "Block 16B/4C/1C mode load1 input pitch constraint checks fail."},
    };
    for (const Case& c : kCases) {
        // A new bench for each row, so pitches set for one row do not carry over to the next.
        TilingBench bench;
        ci::CommandInfo* add = bench.Add({8, 8, 16});
        // The output keeps a pitch that fits in every row, so a refusal has to come from an
        // operand.
        add->GetIOTensor(ci::IORole::Output).mPitch.mStrides = qir::Pitch{8, 8, 16};
        add->GetIOTensor(ci::IORole::Input).mPitch.mStrides = qir::Pitch{8, 8, c.first};
        add->GetIOTensor(ci::IORole::SecondInput).mPitch.mStrides = qir::Pitch{8, 8, c.second};
        DiagnosisRecord record;
        const bool valid = BlockConstraintChecker(bench.GetKind(), record)
                               .CheckShape(TilingBench::Info(add), AllBlocks(0), false);
        EXPECT_EQ(valid, c.reason == nullptr) << c.first << " " << c.second;
        EXPECT_EQ(record.mReason, c.reason == nullptr ? "" : c.reason);
    }
}

// A walk that crosses channel tiles needs each volume's block as wide as the one four before.
TEST(BlockRulesTest, ChannelTilesAcrossVolumesKeepTheirBlocksWidth) {
    // Calls CheckShapeAndVolumes and not CheckShape, because the rule needs the tile count and the
    // walk besides the blocks.
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Add({8, 8, 64}));
    TileEncodeConfig config;
    config.mBlocks = AllBlocks(0);
    // Two tiles along the channels and one in each other direction, so the walk has to cross from
    // one channel tile to the next.
    config.mTileCount = {1, 1, 2};
    config.mTileWalkerMode = 2;
    DiagnosisRecord alike;
    // The starting point: with the same block in every entry the widths agree, so the later
    // refusal is due to the entry changed there and not to the tiling.
    EXPECT_TRUE(
        BlockConstraintChecker(bench.GetKind(), alike).CheckShapeAndVolumes(info, config, false));
    // Entry 6 is held against entry 2. W8H2C32 and W8H4C16 differ in height and channels but are
    // both 8 wide, so the change is accepted.
    config.mBlocks[6] = {1, kExtents[1]};
    DiagnosisRecord sameWidth;
    EXPECT_TRUE(BlockConstraintChecker(bench.GetKind(), sameWidth)
                    .CheckShapeAndVolumes(info, config, false))
        << sameWidth.mReason;
    DiagnosisRecord narrower;
    // Puts entry 6 back first, so that entry 5 is the one entry that differs in the last check.
    config.mBlocks = AllBlocks(0);
    // Entry 5 is held against entry 1: W4H4C32 is 4 wide and W8H4C16 is 8 wide, so the blocks are
    // refused.
    config.mBlocks[5] = {2, kExtents[2]};
    EXPECT_FALSE(BlockConstraintChecker(bench.GetKind(), narrower)
                     .CheckShapeAndVolumes(info, config, false));
    EXPECT_EQ(narrower.mReason, "The block shape across volume is invalid.");
}

}  // namespace
}  // namespace qavren::krix::V1_X::hardware
