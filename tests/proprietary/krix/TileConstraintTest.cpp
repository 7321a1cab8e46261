/*
 * Checks which tile sizes and block shapes the KRIX constraint code accepts, and which refusal
 * text and axis flags a refusal leaves behind. Tests build a command on a `TilingBench`, turn it
 * into a `CommandLayerInfo`, and then pass it either to the tile checker with a generated
 * configuration or to the block checker with hand-written block entries. The verdict comes back as
 * a bool, while the reason and the axis flags travel through a `DiagnosisRecord` that the caller
 * owns. The last tests query the consultor instead, for walk orders, minimal tiles and lists of
 * supported blocks. Refusal texts are compared literally, so rewording one in the checkers breaks
 * these tests.
 */
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/tiling/BlockConstraintChecker.h"
#include "qavren/proprietary/krix/tiling/ConstraintConsultor.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix::V1_X::hardware {
namespace {

using compiler::TargetId;
using test::TilingBench;

// Gives all entries the same block. The code and the extent are independent arguments and nothing
// here ties them together, so a caller must pair them itself; the depthwise test uses this to put
// the extent {8, 1, 32} under both code 2 and code 0.
BlockEntries AllBlocks(uint8_t code, NNCube extent) {
    BlockEntries blocks;
    blocks.fill({code, extent});
    return blocks;
}

/// The tile-size verdict of the configuration of `tile`, with the record it leaves.
struct Verdict {
    bool passed;
    DiagnosisRecord record;
};

// Generates the configuration for `tile` and runs only the tile-size group of rules on it, so the
// placement rules cannot affect the verdict. The bench that made `command` is passed too, because
// its kind selects the hardware version for both the generator and the checker.
Verdict CheckTileSize(const TilingBench& bench, const ci::CommandInfo* command, NNCube tile) {
    const CommandLayerInfo info = TilingBench::Info(command);
    const auto config = tile::TileConfigGenerator::Generate(bench.GetKind(), info, tile);
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // `Verdict`; EXPECT records the failure and lets the function go on.
    EXPECT_NE(config, nullptr);
    Verdict verdict{};
    // The checker takes parallel arrays, where entry i of `infos` belongs to entry i of `configs`.
    // They hold plain pointers to locals, so `info` and `config` must stay alive until Check
    // returns.
    const CommandLayerInfo* infos[] = {&info};
    const TileEncodeConfig* configs[] = {config.get()};
    verdict.passed = ConstraintCheckerKRIX1(bench.GetKind())
                         .Check(infos, configs, verdict.record, kCheckTileSize);
    return verdict;
}

// The rows sit on both sides of two limits. An extent of 255 cut into tiles of 1 gives 255 tiles
// and passes, while 256 gives one too many. Along C, 48 channels pass as 32 + 16 but not as 24 +
// 24.
TEST(TileConstraintTest, EachTileSizeRuleRefusesJustOutsideItAndNamesTheAxis) {
    struct Case {
        const char* name;
        NNCube extent;
        NNCube tile;
        bool passes;
        // `Axis::None` marks a row that passes; the axis flags are then left unchecked.
        Axis axis;
    };
    const Case kCases[] = {
        {"255 tiles along X", {255, 4, 16}, {1, 4, 16}, true, Axis::None},
        {"256 tiles along X", {256, 4, 16}, {1, 4, 16}, false, Axis::X},
        {"256 tiles along Y", {4, 256, 16}, {4, 1, 16}, false, Axis::Y},
        {"two C tiles of 32", {4, 4, 48}, {4, 4, 32}, true, Axis::None},
        {"two C tiles of 24", {4, 4, 48}, {4, 4, 24}, false, Axis::C},
        {"one C tile of 24", {4, 4, 24}, {4, 4, 24}, true, Axis::None},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(test.name);
        TilingBench bench;
        const Verdict verdict = CheckTileSize(bench, bench.Add(test.extent), test.tile);
        EXPECT_EQ(verdict.passed, test.passes) << verdict.record.mReason;
        if (test.axis != Axis::None) {
            EXPECT_TRUE(verdict.record.Failed(test.axis));
        }
    }
}

// A space-to-batch block shape lists its height first: a block 2 high and 3 wide takes compute
// tiles of widths a multiple of 3 and heights a multiple of 2.
TEST(TileConstraintTest, ASpaceToBatchTileIsAMultipleOfItsBlockOnEachAxis) {
    struct Case {
        uint32_t width;
        uint32_t height;
        bool widthFails;
        bool heightFails;
    };
    // Worked remainders: width 4 leaves 1 when divided by 3, so X fails, while height 6 divides by
    // 2. In the last row 2 leaves 2 and 3 leaves 1, so a single check must flag both axes instead
    // of stopping at the first.
    const Case kCases[] = {
        {6, 4, false, false}, {3, 2, false, false}, {4, 6, true, false},
        {6, 3, false, true},  {2, 3, true, true},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(std::to_string(test.width) + "x" + std::to_string(test.height));
        TilingBench bench;
        // The input is 12 wide and 8 high. A block 3 wide and 2 high turns that into 4 by 4
        // positions, with 2 x 3 = 6 batches, which is the output shape given to the layer below.
        qir::Tensor* const input = bench.Input({12, 8, 16});
        const std::vector<int32_t> block = {2, 3};
        const std::vector<int32_t> paddings = {0, 0, 0, 0};
        const qir::Context& context = bench.Layers().GetContext();
        auto* const layer = bench.Layers().Make<qir::SpaceToBatchLayer>(
            qir::Shape(qir::DataType::Int8, {6, 4, 4, 16}), input,
            qir::Constant::Create(context, qir::Shape(qir::DataType::Int32, {2}), block.data()),
            qir::Constant::Create(context, qir::Shape(qir::DataType::Int32, {2, 2}),
                                  paddings.data()));
        const CommandLayerInfo info = TilingBench::Info(bench.Lower(layer, input));
        auto config = tile::TileConfigGenerator::Generate(bench.GetKind(), info, {4, 4, 16});
        // The next lines dereference `config`, so a null result has to end the test here.
        ASSERT_NE(config, nullptr);
        // The compute tile is overwritten after generation, which lets the table try sizes
        // unrelated to the generated ones. The output tile requested from the generator stays at
        // {4, 4, 16}.
        config->mCTile.width = test.width;
        config->mCTile.height = test.height;
        DiagnosisRecord record;
        const CommandLayerInfo* infos[] = {&info};
        const TileEncodeConfig* configs[] = {config.get()};
        // The overall verdict is dropped on purpose of the table: it states its expectations per
        // axis, and the flags in `record` carry them.
        ConstraintCheckerKRIX1(bench.GetKind()).Check(infos, configs, record, kCheckTileSize);
        EXPECT_EQ(record.Failed(Axis::X), test.widthFails) << record.mReason;
        EXPECT_EQ(record.Failed(Axis::Y), test.heightFails) << record.mReason;
    }
}

// With a left padding of 4 and stride 1, the window of output column x starts at input column x -
// 4. Tiles 3 wide make the second tile start at column 3, whose window starts at -1, still in the
// padding. Tiles 4 wide start it at column 4, whose window starts at 0, so only the first tile
// reads padding.
TEST(TileConstraintTest, RefusesTilesWhoseNeighboursReadPaddingToo) {
    TilingBench bench;
    const ci::CommandInfo* conv = bench.Conv({40, 8, 16}, 16, {5, 1}, {1, 1}, {0, 0, 0, 4});

    const Verdict narrow = CheckTileSize(bench, conv, {3, 8, 16});
    EXPECT_FALSE(narrow.passed);
    EXPECT_EQ(narrow.record.mReason, "There are more than 1 tile in padding area of left.");
    EXPECT_TRUE(narrow.record.Failed(Axis::X));
    EXPECT_TRUE(CheckTileSize(bench, conv, {4, 8, 16}).passed);
}

TEST(TileConstraintTest, AFullyConnectedTileIsOneWideAndOneHigh) {
    TilingBench bench;
    // The tile is 2 wide but already 1 high, yet both X and Y are expected to be flagged: the rule
    // judges width and height together and marks the pair.
    const Verdict verdict = CheckTileSize(bench, bench.FullyConnected(2, 64, 512), {2, 1, 256});
    EXPECT_FALSE(verdict.passed);
    EXPECT_TRUE(verdict.record.Failed(Axis::X));
    EXPECT_TRUE(verdict.record.Failed(Axis::Y));
}

TEST(TileConstraintTest, ADepthwiseCommandCannotBeCutAlongC) {
    TilingBench bench;
    const ci::CommandInfo* depthwise = bench.Depthwise({16, 16, 32}, {3, 3});

    // A 3x3 kernel without padding leaves 14 by 14 of the 16 by 16 input, so this tile covers the
    // whole plane and C is the only axis being cut, 32 channels into two tiles of 16.
    const Verdict cut = CheckTileSize(bench, depthwise, {14, 14, 16});
    EXPECT_FALSE(cut.passed);
    EXPECT_EQ(cut.record.mReason, "Cannot tile on C direction for DW.");
    // This refusal names no axis. Code that looks only at the flags would miss it and has to use
    // the verdict or the reason.
    EXPECT_EQ(cut.record.mFlags, (std::array<bool, 4>{}));
    EXPECT_TRUE(CheckTileSize(bench, depthwise, {14, 14, 32}).passed);
}

// Builds one `OwnChannelTiling` from the command and reuses it over four configurations, comparing
// verdict and reason with a check that does not receive it. The refused second configuration is
// followed by two good ones, and the last repeats the first, so a result carried over from an
// earlier configuration would show up.
TEST(TileConstraintTest, AKeptOwnTilingJudgesEachConfigurationAsAFreshCheck) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Depthwise({16, 16, 32}, {3, 3}));
    const auto generate = [&](NNCube tile) {
        std::unique_ptr<TileEncodeConfig> config =
            tile::TileConfigGenerator::Generate(bench.GetKind(), info, tile);
        EXPECT_NE(config, nullptr);
        return config;
    };
    std::vector<std::unique_ptr<TileEncodeConfig>> configs;
    configs.push_back(generate({14, 14, 32}));
    // The same output tile with compute channels that the command alone does not give it.
    configs.push_back(generate({14, 14, 32}));
    configs.back()->mCTile.channel = 16;
    configs.push_back(generate({7, 7, 32}));
    configs.push_back(generate({14, 14, 32}));

    const ConstraintCheckerKRIX1 checker(bench.GetKind());
    const OwnChannelTiling kept(bench.GetKind(), info);
    const CommandLayerInfo* infos[] = {&info};
    // Runs parallel to `infos`: the kept tiling at an index must have been built from the command
    // at that index.
    const OwnChannelTiling* tilings[] = {&kept};
    std::vector<bool> verdicts;
    for (const std::unique_ptr<TileEncodeConfig>& config : configs) {
        const TileEncodeConfig* judged[] = {config.get()};
        // Two separate records, new in each round, keep a reason left by one check from being
        // mistaken for the result of the other.
        DiagnosisRecord fresh;
        DiagnosisRecord reused;
        const bool expected = checker.Check(infos, judged, fresh, kCheckTileSize);
        EXPECT_EQ(checker.Check(infos, judged, tilings, reused, kCheckTileSize), expected);
        EXPECT_EQ(reused.mReason, fresh.mReason);
        verdicts.push_back(expected);
    }
    // Pins the verdicts themselves; without this, both variants could agree on the same wrong
    // answer and still pass the loop.
    EXPECT_EQ(verdicts, (std::vector<bool>{true, false, true, true}));
}

TEST(TileConstraintTest, SelectsTheGroupsOfRulesByFlags) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Add({256, 4, 16}));
    // Deliberately breaks a tile-size rule with 256 tiles along X, so a passing result means that
    // the tile-size group did not run.
    const auto config = tile::TileConfigGenerator::Generate(bench.GetKind(), info, {1, 4, 16});
    const CommandLayerInfo* infos[] = {&info};
    const TileEncodeConfig* configs[] = {config.get()};
    const ConstraintCheckerKRIX1 checker(bench.GetKind());
    const auto check = [&](uint8_t flags) {
        DiagnosisRecord record;
        const bool passed = checker.Check(infos, configs, record, flags);
        return std::pair(passed, record.mReason);
    };

    // Selecting none runs nothing; 0 and 255 run everything, the placement rules included,
    // which a checker without them cannot pass.
    EXPECT_TRUE(check(2).first);
    // Compares verdict and reason at once, since the lambda returns them as a pair.
    EXPECT_EQ(check(0), check(255));
    EXPECT_FALSE(check(0).first);
    EXPECT_EQ(check(kCheckTileSize).second, "Max tile count of X cannot greater than 255");
}

// Runs the shape rules on one set of blocks. `reason`, when given, is overwritten on accepted
// shapes as well, so one string can serve several calls in a test without keeping an older text.
bool ShapeIsValid(const TilingBench& bench, const ci::CommandInfo* command,
                  const BlockEntries& blocks, std::string* reason = nullptr, bool fused = false) {
    DiagnosisRecord record;
    const bool valid = BlockConstraintChecker(bench.GetKind(), record)
                           .CheckShape(TilingBench::Info(command), blocks, fused);
    if (reason != nullptr) {
        *reason = record.mReason;
    }
    return valid;
}

// The limit is inclusive, as 8190 input channels pass and 8191 do not. It also depends on the
// block: the same 8191 channels are accepted with code 8 and its 128-channel extent.
TEST(BlockConstraintTest, LimitsTheInputChannelsOfAConvolutionByItsBlock) {
    TilingBench bench;
    const ci::CommandInfo* wide = bench.Conv({4, 4, 8191}, 16, {1, 1});
    const ci::CommandInfo* limit = bench.Conv({4, 4, 8190}, 16, {1, 1});

    std::string reason;
    EXPECT_FALSE(ShapeIsValid(bench, wide, AllBlocks(0, {8, 4, 16}), &reason));
    EXPECT_EQ(reason, "IC should smaller than 8190.");
    EXPECT_TRUE(ShapeIsValid(bench, limit, AllBlocks(0, {8, 4, 16})));
    EXPECT_TRUE(ShapeIsValid(bench, wide, AllBlocks(8, {1, 4, 128})));
}

TEST(BlockConstraintTest, ADilatedConvolutionNarrowsItsBlocksByTheDilation) {
    struct Case {
        uint32_t dilation;
        uint8_t code;
        NNCube extent;
        bool valid;
    };
    // In these rows a block passes exactly when its width is at least the dilation: at dilation 4
    // a width of 2 fails and 4 passes, and at dilation 8 a width of 4 fails and 8 passes. Height
    // does not follow this, since {8, 2, 32} is accepted at dilation 8.
    const Case kCases[] = {
        {4, 5, {2, 4, 64}, false}, {4, 2, {4, 4, 32}, true},   {8, 2, {4, 4, 32}, false},
        {8, 1, {8, 2, 32}, true},  {2, 8, {1, 4, 128}, false}, {2, 7, {2, 2, 128}, true},
    };
    for (const Case& test : kCases) {
        TilingBench bench;
        const ci::CommandInfo* conv =
            bench.Conv({64, 64, 16}, 16, {3, 3}, {1, 1}, {}, {test.dilation, test.dilation});
        EXPECT_EQ(ShapeIsValid(bench, conv, AllBlocks(test.code, test.extent)), test.valid)
            << "dilation " << test.dilation << " code " << int{test.code};
    }
}

TEST(BlockConstraintTest, ChannelBlocksServeFewChannelsAloneAndOneChannelOnlyRearrangements) {
    TilingBench bench;
    const ci::CommandInfo* conv = bench.Conv({32, 16, 8}, 3, {3, 3});

    std::string reason;
    EXPECT_TRUE(ShapeIsValid(bench, conv, AllBlocks(9, {16, 8, 4})));
    BlockEntries mixed = AllBlocks(9, {16, 8, 4});
    // One differing entry is enough for a refusal; the remaining entries keep code 9, which was
    // accepted on its own just above.
    mixed[5] = {0, {8, 4, 16}};
    EXPECT_FALSE(ShapeIsValid(bench, conv, mixed, &reason));
    EXPECT_EQ(reason, "Block C4/C1 mode cannot be used with other block shapes together.");
    EXPECT_FALSE(ShapeIsValid(bench, conv, AllBlocks(10, {32, 16, 1}), &reason));
    EXPECT_EQ(reason, "1C block is disabled by TVXNN_KRIX_DISABLE_NON_X2Y_1C_BLOCK");

    // Only the output channels change, from 3 to 5, while the input keeps its 8. The output count
    // is therefore what decides whether the 4-channel block may be used.
    const ci::CommandInfo* many = bench.Conv({32, 16, 8}, 5, {3, 3});
    EXPECT_FALSE(ShapeIsValid(bench, many, AllBlocks(9, {16, 8, 4}), &reason));
    EXPECT_EQ(reason, "Support block C4/C1 only when specific channel presents.");
}

TEST(BlockConstraintTest, AnOutputPitchOutsideTheBlockModesListIsRefused) {
    TilingBench bench;
    qir::Tensor* input = bench.Input({8, 8, 8});
    // Block size 2 halves width and height and multiplies channels by 4, so 8x8x8 becomes 4x4x32.
    // The pitches set later repeat exactly these extents.
    auto* layer = bench.Layers().Make<qir::SpaceToDepthLayer>(
        qir::Shape(qir::DataType::Int8, {1, 4, 4, 32}), input);
    layer->mBlockSize = 2;
    ci::CommandInfo* command = bench.Lower(layer, input);

    // Without pitches no pitch rule applies.
    EXPECT_TRUE(ShapeIsValid(bench, command, AllBlocks(0, {8, 4, 16})));
    command->GetIOTensor(ci::IORole::Input).mPitch.mStrides = qir::Pitch{8, 8, 8};
    command->GetIOTensor(ci::IORole::Output).mPitch.mStrides = qir::Pitch{4, 4, 32};
    std::string reason;
    EXPECT_FALSE(ShapeIsValid(bench, command, AllBlocks(0, {8, 4, 16}), &reason));
    EXPECT_EQ(reason, "Block 16B/4C/1C mode output pitch constraint checks fail.");
}

TEST(BlockConstraintTest, AFullyConnectedBatchNamesItsBlock) {
    struct Case {
        uint32_t batch;
        std::vector<uint8_t> codes;
    };
    // Batches without a convolution-buffer layout have no block.
    const Case kCases[] = {{1, {0}}, {2, {1}}, {4, {2}}, {8, {3}}, {3, {}}, {6, {}}};
    for (const Case& test : kCases) {
        TilingBench bench;
        const CommandLayerInfo info = TilingBench::Info(bench.FullyConnected(test.batch, 64, 512));
        const ConstraintConsultorKRIX1 consultor(bench.GetKind());
        std::vector<uint8_t> codes;
        for (const SupportedBlock& block : consultor.GetBlockConfig(info, false, false)) {
            codes.push_back(block.code);
        }
        EXPECT_EQ(codes, test.codes) << "batch " << test.batch;
        // `HasBlockConfig` must agree with whether the list from `GetBlockConfig` is empty, for
        // the same arguments.
        EXPECT_EQ(consultor.HasBlockConfig(info, false, false), !test.codes.empty())
            << "batch " << test.batch;
    }
}

TEST(BlockConstraintTest, ADepthwiseCommandUsesOneOfItsRowOrColumnBlocksEverywhere) {
    TilingBench bench;
    const ci::CommandInfo* depthwise = bench.Depthwise({16, 16, 4000}, {3, 3});

    std::string reason;
    EXPECT_TRUE(ShapeIsValid(bench, depthwise, AllBlocks(2, {8, 1, 32})));
    // The same extent under code 0 is accepted only with `fused` set, as the next check shows. The
    // null pointer merely fills the place of `reason`, which comes before `fused`.
    EXPECT_TRUE(ShapeIsValid(bench, depthwise, AllBlocks(0, {8, 1, 32}), nullptr, true));
    EXPECT_FALSE(ShapeIsValid(bench, depthwise, AllBlocks(0, {8, 1, 32}), &reason));
    EXPECT_EQ(reason, "Invalid DWConvBlockConfig.");

    // With 4095 channels the row block {8, 1, 32} is refused, while the column block {1, 8, 32} is
    // still accepted, so the channel limit belongs to the block and not to the command.
    const ci::CommandInfo* deep = bench.Depthwise({16, 16, 4095}, {3, 3});
    EXPECT_FALSE(ShapeIsValid(bench, deep, AllBlocks(2, {8, 1, 32}), &reason));
    EXPECT_EQ(reason, "IC should smaller than 4094.");
    EXPECT_TRUE(ShapeIsValid(bench, deep, AllBlocks(3, {1, 8, 32})));
}

TEST(BlockConstraintTest, ShapesOfLoadedDataFollowTheVersionsRules) {
    struct Case {
        TargetId::Kind kind;
        bool resize;
        uint8_t code;
        NNCube extent;
        // Null means the shape is accepted, and the reason must then be empty.
        const char* refusal;
    };
    // The same shape can change its verdict with the version: code 9 for a resize is refused on
    // `KRIX_1_5` and accepted on `KRIX_1_7`, and code 2 for pooling is refused on `KRIX_1_7` and
    // accepted on `KRIX_2_1`.
    const Case kCases[] = {
        {TargetId::KRIX_1_5, true, 9, {16, 8, 4}, "Resize only supports W8H4C16 in KRIX1.5."},
        {TargetId::KRIX_1_7, true, 9, {16, 8, 4}, nullptr},
        {TargetId::KRIX_1_7,
         true,
         2,
         {4, 4, 32},
         "Resize supports W8H4C16 and W16H8C4 in KRIX1.7."},
        {TargetId::KRIX_2_0,
         true,
         2,
         {4, 4, 32},
         "Resize supports W8H4C16 and W16H8C4 in KRIX2.0."},
        {TargetId::KRIX_1_7,
         false,
         9,
         {16, 8, 4},
         "Normal/global pooling only supports W8H4C16 in KRIX1.5/1.7."},
        {TargetId::KRIX_2_1,
         false,
         9,
         {16, 8, 4},
         "Normal pooling doesn't support W32H16C1 and W16H8C4 in KRIX2.0."},
        {TargetId::KRIX_2_1, false, 2, {4, 4, 32}, nullptr},
        {TargetId::KRIX_1_7,
         false,
         2,
         {4, 4, 32},
         "Normal/global pooling only supports W8H4C16 in KRIX1.5/1.7."},
    };
    for (const Case& test : kCases) {
        TilingBench bench(test.kind);
        const ci::CommandInfo* command = test.resize ? bench.Resize({8, 8, 4}, {16, 16}, false)
                                                     : bench.MaxPool({16, 16, 4}, {2, 2}, {2, 2});
        std::string reason;
        const bool valid = ShapeIsValid(bench, command, AllBlocks(test.code, test.extent), &reason);
        EXPECT_EQ(valid, test.refusal == nullptr) << int{test.kind} << " " << int{test.code};
        EXPECT_EQ(reason, test.refusal == nullptr ? "" : test.refusal);
    }
}

TEST(TileConstraintTest, OnTheFirstVersionAResizeTileMustReachAnInputPoint) {
    TilingBench early(TargetId::KRIX_1_5);
    const ci::CommandInfo* resize = early.Resize({2, 8, 16}, {64, 8}, false);

    // The last of 16 columns of 4 covers 4 x (2 / 64) of an input column: too few.
    const Verdict thin = CheckTileSize(early, resize, {4, 8, 16});
    EXPECT_FALSE(thin.passed);
    EXPECT_EQ(thin.record.mReason, "lastTileW * scaleFactor must be equal or larger than 1.");
    // 32 columns cover 32 x (2 / 64) = 1 input column, which just meets the minimum of 1.
    EXPECT_TRUE(CheckTileSize(early, resize, {32, 8, 16}).passed);

    TilingBench later(TargetId::KRIX_1_7);
    // The later version accepts the same 4-column tile, so the rule must stay tied to the version.
    EXPECT_TRUE(CheckTileSize(later, later.Resize({2, 8, 16}, {64, 8}, false), {4, 8, 16}).passed);
}

// Entry 5 is 4 wide where entry 1 is 8 wide. With two tiles on each axis, the BCXY walk refuses
// this and proposes the block of entry 1 for entry 5. The XYBC walk accepts the mix, and so does
// BCXY once C has a single tile.
TEST(BlockConstraintTest, VolumesAlongCKeepTheirWidthWhenTheWalkCrossesThem) {
    BlockEntries blocks = AllBlocks(0, {8, 4, 16});
    blocks[5] = {2, {4, 4, 32}};

    const auto [valid, corrected] =
        BlockConstraintChecker::CheckVolumes(blocks, TileWalkerMode::BCXY, {2, 2, 2}, 0);
    EXPECT_FALSE(valid);
    EXPECT_EQ(corrected[5], blocks[1]);
    EXPECT_TRUE(
        BlockConstraintChecker::CheckVolumes(blocks, TileWalkerMode::XYBC, {2, 2, 2}, 0).first);
    EXPECT_TRUE(
        BlockConstraintChecker::CheckVolumes(blocks, TileWalkerMode::BCXY, {2, 2, 1}, 0).first);
}

// Fuses a 1x1 convolution with a max pool whose 16x16 window covers the whole plane, leaving one
// output point per channel. The expected answer is a list with a single order, which differs
// between the two versions.
TEST(ConstraintConsultorTest, ChoosesTheBlockWalkOrderByWhatTheCommandPools) {
    const auto orders = [](TargetId::Kind kind) {
        TilingBench bench(kind);
        qir::Tensor* input = bench.Input({16, 16, 8});
        test::KrixLayers& layers = bench.Layers();
        auto* conv = layers.Make<qir::Conv2DLayer>(
            qir::Shape(qir::DataType::Int8, {1, 16, 16, 32}), input,
            layers.Constant(qir::DataType::Int8, {32, 1, 1, 8}),
            layers.Constant(qir::DataType::Int32, {32}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        auto* pool = layers.Make<qir::MaxPool2DLayer>(
            qir::Shape(qir::DataType::Int8, {1, 1, 1, 32}), conv->GetResult(0), NNSize{16, 16},
            NNSize{1, 1}, NNPadding{});
        const CommandLayerInfo info =
            TilingBench::Info(bench.Lower(layers.Fuse({conv, pool}), input));
        // Filled by hand instead of generated: one tile that holds the entire 1x1x32 pool output.
        TileEncodeConfig config;
        config.mBlocks = AllBlocks(0, {8, 4, 16});
        config.mOTile = {1, 1, 32};
        config.mTileCount = {1, 1, 1};
        return ConstraintConsultorKRIX1(kind).GetBlockWalkerMode(info, config);
    };
    EXPECT_EQ(orders(TargetId::KRIX_1_7), (BlkWalkerModes{BlkWalkerMode::XYC}));
    EXPECT_EQ(orders(TargetId::KRIX_1_5), (BlkWalkerModes{BlkWalkerMode::XCY}));
}

TEST(ConstraintConsultorTest, KeepsEveryTileCountWithin255) {
    TilingBench bench;
    const CommandLayerInfo info = TilingBench::Info(bench.Add({1000, 600, 5000}));

    // The smallest tile is the extent divided by 255, rounded up: 1000 gives 4 and 600 gives 3.
    // For C, 5000 gives 20, but 32 is expected, in line with the tile-size table, where a cut C
    // tile of 32 passes and one of 24 does not.
    EXPECT_EQ(ConstraintConsultorKRIX1::GetMinimalOutputTile(info, nullptr), (NNCube{4, 3, 32}));
    // With a second command info C stays whole at 5000 channels, while the X and Y results are
    // unchanged.
    EXPECT_EQ(ConstraintConsultorKRIX1::GetMinimalOutputTile(info, &info), (NNCube{4, 3, 5000}));
    // The packed value holds one flag per axis, 8 bits apart. The depthwise command below lacks
    // the one at bit 16, which fits the rule that it cannot be cut along C.
    EXPECT_EQ(ConstraintConsultorKRIX1::GetAvailTileDirection(info, nullptr).Pack(), 0x10101u);
    const CommandLayerInfo depthwise = TilingBench::Info(bench.Depthwise({8, 8, 16}, {3, 3}));
    EXPECT_EQ(ConstraintConsultorKRIX1::GetAvailTileDirection(depthwise, nullptr).Pack(), 0x101u);
}

TEST(ConstraintConsultorTest, OffersADepthwiseCommandTheBlocksOfItsMultiplier) {
    TilingBench bench;
    const qir::Layer& half =
        bench.Depthwise({8, 8, 16}, {3, 3}, {1, 1}, {}, qir::DataType::Float16)->GetLayer();
    const ArrayRef<SupportedBlock> halfBlocks =
        ConstraintConsultorKRIX1::GetSupportedBlockConfigs(half);
    // Stops the test on a wrong size, because the next line reads the first element.
    ASSERT_EQ(halfBlocks.size(), 4u);
    EXPECT_EQ(halfBlocks[0], (SupportedBlock{1, {1, 8, 16}}));

    qir::Tensor* input = bench.Input({8, 8, 8});
    test::KrixLayers& layers = bench.Layers();
    // 8 input channels become 16 output channels, a multiplier of 2, and this layer is offered a
    // different number of blocks from the half-float one with equal channel counts.
    auto* doubling = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(qir::DataType::Int8, {1, 6, 6, 16}), input,
        layers.Constant(qir::DataType::Int8, {1, 3, 3, 16}),
        layers.Constant(qir::DataType::Int32, {16}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    EXPECT_EQ(ConstraintConsultorKRIX1::GetSupportedBlockConfigs(*doubling).size(), 11u);
}

}  // namespace
}  // namespace qavren::krix::V1_X::hardware
