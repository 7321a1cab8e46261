// Each rule of the tile constraint checker, just inside and just outside, with its reason word
// for word and the axis it names. A case starts from the configuration that the tile calculator
// derives from an output tile and changes what the rule reads.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/proprietary/krix/tiling/TileConstraintChecker.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix::V1_X::hardware {
namespace {

using compiler::TargetId;
using qir::DataType;
using test::TilingBench;

using MakeCommand = std::function<ci::CommandInfo*(TilingBench&)>;
using Change = std::function<void(TileEncodeConfig&)>;

// Gives every block entry the same code and extent. The two are not checked against each other
// here, so a caller has to pass a pair that belongs together, as code 0 with {8, 4, 16} or code 2
// with {4, 4, 32} in the cases below.
BlockEntries AllBlocks(uint8_t code, NNCube extent) {
    BlockEntries blocks;
    blocks.fill({code, extent});
    return blocks;
}

// Returns a recipe rather than a command: the case table is filled before any bench exists, and
// each test runs the recipe on its own bench. The extent has to be captured by value, since the
// parameter is gone by the time the recipe runs.
MakeCommand Add(NNCube extent) {
    return [=](TilingBench& bench) { return bench.Add(extent); };
}

// The stride is 1, so 40 rows with 4 of padding on top and a filter of 5 rows give 40 + 4 - 5 + 1
// = 40 output rows. Output rows 0 to 3 read padding: tiles of 4 rows keep them all in the first
// tile, while tiles of 3 spread them over two and are refused.
MakeCommand PaddedConv(NNCube input, NNSize filter, NNPadding padding) {
    // The padding is in the order top, right, bottom, left. With 4 on the right and tiles 3 wide,
    // the last of 14 tiles holds column 39 alone, and the tile before it, columns 36 to 38,
    // already reads up to input column 42, past the 40 that exist.
    return [=](TilingBench& bench) { return bench.Conv(input, 16, filter, {1, 1}, padding); };
}

// The stride is 1, so a 16x16 plane under a 3x3 window comes out 14x14 without padding and 16x16
// with 1 on each side. A 16x16 window leaves a single element, which the global pooling cases rely
// on.
MakeCommand Pool(NNCube input, NNSize window, NNPadding padding = {}) {
    // For a window of 3 with 1 + 1 of padding the compute tile has to reach 5 on each axis: 5
    // passes and 4 is refused.
    return [=](TilingBench& bench) { return bench.MaxPool(input, window, {1, 1}, padding); };
}

// Both directions use a block of 2, so 2 x 2 x 4 = 16 channels on one side stand against a plane
// of twice the width and height on the other.
MakeCommand Rearrange(bool toDepth) {
    return [=](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        if (toDepth) {
            qir::Tensor* input = bench.Input({8, 8, 4});
            auto* layer = layers.Make<qir::SpaceToDepthLayer>(
                qir::Shape(DataType::Int8, {1, 4, 4, 16}), input);
            // Set before lowering, so that the command is made from a layer that has its block
            // size. The rule for this direction reads the compute tile, where a side of 7 is no
            // multiple of 2.
            layer->mBlockSize = 2;
            return bench.Lower(layer, input);
        }
        qir::Tensor* input = bench.Input({4, 4, 16});
        auto* layer =
            layers.Make<qir::DepthToSpaceLayer>(qir::Shape(DataType::Int8, {1, 8, 8, 4}), input);
        // In this direction the output is the larger plane and the rule reads the output tile, so
        // the refused cases make mOTile 7 wide or 7 high.
        layer->mBlockSize = 2;
        return bench.Lower(layer, input);
    };
}

/// A transposed convolution of [1, 4, 4, 16] with a rate of 1 (one zero between elements) and a
/// 3x3 filter, as the legalizer makes it.
MakeCommand RatedTranspose() {
    // A rate of 1 makes a stride of 2 in the compute tile: 4x4 passes, and a side of 3 is refused
    // for its own axis.
    return [](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        qir::Tensor* input = bench.Input({4, 4, 16});
        auto* layer = layers.Make<qir::TransposeConv2DVariant>(
            qir::Shape(DataType::Int8, {1, 10, 10, 16}), input,
            layers.Constant(DataType::Int8, {16, 3, 3, 16}), layers.Constant(DataType::Int32, {16}),
            NNPadding{2, 2, 2, 2}, NNSize{1, 1}, NNSize{1, 1});
        return bench.Lower(layer, input);
    };
}

/// A 1x1 convolution of [1, 16, 16, 8] into 32 channels, fused with a pooling of the whole plane.
MakeCommand ConvThenGlobalPool() {
    // The 32 output channels matter: the cases on this command set blocks of 16 channels, so the
    // channel tile exceeds the block and the walk order is no longer free.
    return [](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        qir::Tensor* input = bench.Input({16, 16, 8});
        auto* conv = layers.Make<qir::Conv2DLayer>(
            qir::Shape(DataType::Int8, {1, 16, 16, 32}), input,
            layers.Constant(DataType::Int8, {32, 1, 1, 8}), layers.Constant(DataType::Int32, {32}),
            NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        auto* pool = layers.Make<qir::MaxPool2DLayer>(qir::Shape(DataType::Int8, {1, 1, 1, 32}),
                                                      conv->GetResult(0), NNSize{16, 16},
                                                      NNSize{1, 1}, NNPadding{});
        // The fused layers are lowered on the convolution's input; the pooling reads the
        // convolution's result inside the same command.
        return bench.Lower(layers.Fuse({conv, pool}), input);
    };
}

/// A crop of the whole of one [1, 8, 8, 16] image, resized to 8x8.
MakeCommand CropAndResize() {
    // Eight points span 7 steps. A scale of 1.25 covers 7 x 1.25 = 8.75 and passes; 1.0 covers
    // exactly 7, which is not more than 7, and is refused even though only one of the two axes
    // falls short.
    return [](TilingBench& bench) {
        test::KrixLayers& layers = bench.Layers();
        qir::Tensor* input = bench.Input({8, 8, 16});
        const float box[] = {0.0f, 0.0f, 1.0f, 1.0f};
        const int32_t image[] = {0};
        const qir::Context& context = layers.GetContext();
        auto* layer = layers.Make<qir::CropAndResizeLayer>(
            qir::Shape(DataType::Int8, {1, 8, 8, 16}), input,
            qir::Constant::Create(context, qir::Shape(DataType::Float32, {1, 4}), box),
            qir::Constant::Create(context, qir::Shape(DataType::Int32, {1}), image), 0.0f,
            qir::CropAndResizeLayer::Mode::BILINEAR);
        return bench.Lower(layer, input);
    };
}

// Both arguments give the width before the height. From {8, 2, 16} to {8, 64}, an output row is 2
// / 64 of an input row: 32 output rows make exactly 1 input row and pass, while 8 make 0.25 and
// are refused on KRIX_1_5.
MakeCommand Resize(NNCube input, NNSize output) {
    return [=](TilingBench& bench) { return bench.Resize(input, output, false); };
}

// One row of the table: what to build, how to tile it, what to disturb and which verdict to
// expect. Rows are filled by position, so a new field belongs at the end with a default, or the
// existing rows have to change with it.
struct TileCase {
    // Printed with each failed expectation, since the generated test names carry only an index.
    const char* what;
    // The same configuration can pass on one target and fail on another: a global pooling with 32
    // channels over blocks of 16 is refused on KRIX_1_5, but passes on KRIX_2_1 as long as the
    // plane is one tile.
    TargetId::Kind kind;
    MakeCommand make;
    // The output tile that the generator works from, not a change to a finished configuration. The
    // generator has to accept it, or the test stops before any rule is checked.
    NNCube oTile;
    // Runs on the finished configuration, and nothing is derived again afterwards. So
    // mTileCount.channel can be 255 or 256 for a layer of only 64 channels, and the limit on the
    // count alone decides. Modifiers are tried the same way: against a height of 8, a modifier of
    // 7 passes and one of 8 is refused.
    Change change;
    // Restricts the check to one group of rules, so that a case about tile sizes is not decided by
    // its walk order or its work modes.
    uint8_t selection;
    const char* reason;  ///< Null for a configuration that passes.
    // None for a pass, and also for refusals that blame no axis, such as those of the walk orders
    // and the work modes.
    Axis axis;
    // For the row whose rule blames two axes at once: with channels above the blocks, neither X
    // nor Y may be cut. None matches no axis that the test looks at, so the other rows can leave
    // it out.
    Axis secondAxis = Axis::None;
};

// Does nothing, but cannot be replaced by an empty function: calling an empty std::function throws
// std::bad_function_call, and the tests call the change of every row. It has to stay above the
// tables, which copy it while they are initialized.
const Change kKeep = [](TileEncodeConfig&) {};

// clang-format off
const TileCase kTileCases[] = {
    // Tile counts and the channel tile.
    {"255 tiles along C", TargetId::KRIX_2_1, Add({4, 4, 64}), {4, 4, 64},
     [](TileEncodeConfig& c) { c.mTileCount.channel = 255; c.mOTile.channel = 16; },
     kCheckTileSize, nullptr, Axis::None},
    {"256 tiles along C", TargetId::KRIX_2_1, Add({4, 4, 64}), {4, 4, 64},
     [](TileEncodeConfig& c) { c.mTileCount.channel = 256; c.mOTile.channel = 16; },
     kCheckTileSize, "Max tile count of C cannot greater than 255", Axis::C},
    // Modifiers below their tile's extent.
    {"output modifier below the height", TargetId::KRIX_2_1, Add({8, 8, 16}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mOTileModifier.top = 7; }, kCheckTileSize, nullptr, Axis::None},
    {"output modifier of the height", TargetId::KRIX_2_1, Add({8, 8, 16}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mOTileModifier.bottom = 8; }, kCheckTileSize,
     "oModifier=(T:0, R:0, B:8, L:0) must be smaller than oTile=(W:8, H:8, C:16)", Axis::Y},
    {"compute modifier of the width", TargetId::KRIX_2_1, Add({8, 8, 16}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mCTileModifier.left = 8; }, kCheckTileSize,
     "cModifier=(T:0, R:0, B:0, L:8) must be smaller than cTile=(W:8, H:8, C:16)", Axis::X},
    {"input modifier of the width", TargetId::KRIX_2_1, Add({8, 8, 16}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mITileModifier.right = 8; }, kCheckTileSize,
     "iModifier=(T:0, R:8, B:0, L:0) must be smaller than iTile=(W:8, H:8, C:16)", Axis::X},
    // Tiles over padding.
    {"top padding within a step", TargetId::KRIX_2_1, PaddedConv({8, 40, 16}, {1, 5}, {4, 0, 0, 0}),
     {8, 4, 16}, kKeep, kCheckTileSize, nullptr, Axis::None},
    {"top padding beyond a step", TargetId::KRIX_2_1, PaddedConv({8, 40, 16}, {1, 5}, {4, 0, 0, 0}),
     {8, 3, 16}, kKeep, kCheckTileSize, "There are more than 1 tile in padding area of top.",
     Axis::Y},
    {"right padding in the last tile", TargetId::KRIX_2_1,
     PaddedConv({40, 8, 16}, {5, 1}, {0, 4, 0, 0}), {4, 8, 16}, kKeep, kCheckTileSize, nullptr,
     Axis::None},
    {"right padding beyond the last tile", TargetId::KRIX_2_1,
     PaddedConv({40, 8, 16}, {5, 1}, {0, 4, 0, 0}), {3, 8, 16}, kKeep, kCheckTileSize,
     "Padding area of w is greater than 1 tile.", Axis::X},
    {"bottom padding in the last tile", TargetId::KRIX_2_1,
     PaddedConv({8, 40, 16}, {1, 5}, {0, 0, 4, 0}), {8, 4, 16}, kKeep, kCheckTileSize, nullptr,
     Axis::None},
    {"bottom padding beyond the last tile", TargetId::KRIX_2_1,
     PaddedConv({8, 40, 16}, {1, 5}, {0, 0, 4, 0}), {8, 3, 16}, kKeep, kCheckTileSize,
     "Padding area of h is greater than 1 tile.", Axis::Y},
    // One-channel blocks take even widths.
    {"1C blocks of an even width", TargetId::KRIX_2_1, Add({8, 8, 1}), {8, 8, 1},
     [](TileEncodeConfig& c) { c.mBlocks = AllBlocks(10, {32, 16, 1}); }, kCheckTileSize, nullptr,
     Axis::None},
    {"1C blocks of an odd width", TargetId::KRIX_2_1, Add({8, 8, 1}), {8, 8, 1},
     [](TileEncodeConfig& c) {
         // Puts the configuration into one-channel blocks whatever the generator chose, so that
         // the rule applies.
         c.mBlocks = AllBlocks(10, {32, 16, 1});
         // Only the output tile turns odd; the other tiles keep what was derived from a width of
         // 8, which passes in the row before.
         c.mOTile.width = 7;
     },
     kCheckTileSize, "TIleW must be an even number in 1C block mode.", Axis::X},
    // Rules of kinds.
    {"fully connected blocks of its tile", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.FullyConnected(1, 64, 256); }, {1, 1, 256},
     [](TileEncodeConfig& c) { c.mBlocks = AllBlocks(c.mBlocks[0].code, c.mOTile); },
     kCheckTileSize, nullptr, Axis::None},
    {"fully connected blocks not all alike", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.FullyConnected(1, 64, 256); }, {1, 1, 256},
     [](TileEncodeConfig& c) {
         // Starts from the passing setup of the row before, in which each block has the tile's
         // extent of {1, 1, 256}.
         c.mBlocks = AllBlocks(c.mBlocks[0].code, c.mOTile);
         // One entry that differs is enough for a refusal. It is not the first one, so a rule that
         // looked at entry 0 alone would miss it.
         c.mBlocks[4].extent.channel = 128;
     },
     kCheckTileSize,
     "Block size should be equal to Tile size for FC.", Axis::C},
    {"depth to space of an even tile", TargetId::KRIX_2_1, Rearrange(false), {8, 8, 4}, kKeep,
     kCheckTileSize, nullptr, Axis::None},
    {"depth to space of an odd width", TargetId::KRIX_2_1, Rearrange(false), {8, 8, 4},
     [](TileEncodeConfig& c) { c.mOTile.width = 7; }, kCheckTileSize,
     "oTileW must be multiple of block size X.", Axis::X},
    {"depth to space of an odd height", TargetId::KRIX_2_1, Rearrange(false), {8, 8, 4},
     [](TileEncodeConfig& c) { c.mOTile.height = 7; }, kCheckTileSize,
     "oTileH must be multiple of block size Y.", Axis::Y},
    {"space to depth of an even tile", TargetId::KRIX_2_1, Rearrange(true), {4, 4, 16}, kKeep,
     kCheckTileSize, nullptr, Axis::None},
    {"space to depth of an odd compute width", TargetId::KRIX_2_1, Rearrange(true), {4, 4, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 7; }, kCheckTileSize,
     "cTileW must be multiple of block size X.", Axis::X},
    {"space to depth of an odd compute height", TargetId::KRIX_2_1, Rearrange(true), {4, 4, 16},
     [](TileEncodeConfig& c) { c.mCTile.height = 7; }, kCheckTileSize,
     "cTileH must be multiple of block size Y.", Axis::Y},
    {"pooling tile of window and padding", TargetId::KRIX_2_1,
     Pool({16, 16, 16}, {3, 3}, {1, 1, 1, 1}), {16, 16, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 5; c.mCTile.height = 5; }, kCheckTileSize,
     nullptr, Axis::None},
    {"pooling tile narrower than window and padding", TargetId::KRIX_2_1,
     Pool({16, 16, 16}, {3, 3}, {1, 1, 1, 1}), {16, 16, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 4; }, kCheckTileSize,
     "TileW shoudld be greater than (PoolSizeW + PaddingLeft + PaddingRight) for NORMAL-POOLING.",
     Axis::X},
    {"pooling tile lower than window and padding", TargetId::KRIX_2_1,
     Pool({16, 16, 16}, {3, 3}, {1, 1, 1, 1}), {16, 16, 16},
     [](TileEncodeConfig& c) { c.mCTile.height = 4; }, kCheckTileSize,
     "TileH shoudld be greater than (PoolSizeH + PaddingTop + PaddingBottom) for NORMAL-POOLING.",
     Axis::Y},
    // A pooling that only a global pooling does: its channel tile against the blocks.
    {"global pooling, channels of the blocks", TargetId::KRIX_1_5, Pool({16, 16, 32}, {16, 16}),
     {1, 1, 32}, [](TileEncodeConfig& c) { c.mBlocks = AllBlocks(2, {4, 4, 32}); },
     kCheckTileSize, nullptr, Axis::None},
    {"global pooling, channels above the blocks on 1.5", TargetId::KRIX_1_5,
     Pool({16, 16, 32}, {16, 16}), {1, 1, 32},
     [](TileEncodeConfig& c) { c.mBlocks = AllBlocks(0, {8, 4, 16}); }, kCheckTileSize,
     "TileC must less than blockC.", Axis::C},
    {"global pooling, channels above the blocks in one tile", TargetId::KRIX_2_1,
     Pool({16, 16, 32}, {16, 16}), {1, 1, 32},
     [](TileEncodeConfig& c) { c.mBlocks = AllBlocks(0, {8, 4, 16}); }, kCheckTileSize, nullptr,
     Axis::None},
    {"global pooling, channels above the blocks in two tiles", TargetId::KRIX_2_1,
     Pool({16, 16, 32}, {16, 16}), {1, 1, 32},
     [](TileEncodeConfig& c) {
         // A tile 32 channels deep over blocks 16 deep. On this target that alone still passes, as
         // the row before shows.
         c.mBlocks = AllBlocks(0, {8, 4, 16});
         // Only the count changes, not the tile. A cut along the width is enough, yet the refusal
         // blames X and Y together.
         c.mTileCount.width = 2;
     },
     kCheckTileSize, "XY cannot be tiled when TileC > blockC.", Axis::X, Axis::Y},
    // A transposed convolution computes whole strides of its zero-inserted input.
    {"rate 1 over even compute tiles", TargetId::KRIX_2_1, RatedTranspose(), {10, 10, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 4; c.mCTile.height = 4; }, kCheckTileSize,
     nullptr, Axis::None},
    {"rate 1 over an odd compute width", TargetId::KRIX_2_1, RatedTranspose(), {10, 10, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 3; c.mCTile.height = 4; }, kCheckTileSize,
     "TIleW must be multiple of StrideX for TransposeConv.", Axis::X},
    {"rate 1 over an odd compute height", TargetId::KRIX_2_1, RatedTranspose(), {10, 10, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 4; c.mCTile.height = 3; }, kCheckTileSize,
     "TIleH must be multiple of StrideY for TransposeConv.", Axis::Y},
    // Resizing on the first version.
    // The last of 8 rows of 8 holds 8 x (2 / 64) of an input row on the first version.
    {"last rows reaching an input row", TargetId::KRIX_1_5, Resize({8, 2, 16}, {8, 64}),
     {8, 32, 16}, kKeep, kCheckTileSize, nullptr, Axis::None},
    {"last rows short of an input row", TargetId::KRIX_1_5, Resize({8, 2, 16}, {8, 64}),
     {8, 8, 16}, kKeep, kCheckTileSize, "lastTileW * scaleFactor must be equal or larger than 1.",
     Axis::Y},
    {"one input row, whole height", TargetId::KRIX_1_5, Resize({8, 1, 16}, {8, 8}), {8, 8, 16},
     kKeep, kCheckTileSize, nullptr, Axis::None},
    {"one input row, cut height", TargetId::KRIX_1_5, Resize({8, 1, 16}, {8, 8}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mCTile.height = 4; }, kCheckTileSize,
     "Height dimension can't be tiled when inputH is equal to 1.", Axis::Y},
    {"enlarged, whole height", TargetId::KRIX_1_5, Resize({8, 8, 16}, {16, 16}), {16, 16, 16},
     kKeep, kCheckTileSize, nullptr, Axis::None},
    {"enlarged, cut height", TargetId::KRIX_1_5, Resize({8, 8, 16}, {16, 16}), {16, 16, 16},
     [](TileEncodeConfig& c) { c.mCTile.height = 8; }, kCheckTileSize,
     "cTileH must be equal to layer output size H.", Axis::Y},
    {"one input column, cut width", TargetId::KRIX_1_5, Resize({1, 8, 16}, {8, 8}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mCTile.width = 4; }, kCheckTileSize,
     "Width dimension can't be tiled when inputW is equal to 1.", Axis::X},
    // The crop's 7 input steps on each axis must take more than 7 output steps of the scale.
    {"crop with room for its points", TargetId::KRIX_1_5, CropAndResize(), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mResizeScale = {1.25, 1.25}; }, kCheckTileSize, nullptr,
     Axis::None},
    {"crop losing a point", TargetId::KRIX_1_5, CropAndResize(), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mResizeScale = {1.0, 1.25}; }, kCheckTileSize,
     "ScaleFactor too small, input tile will lose a point.", Axis::None},
    // Block walk orders.
    {"pooling walks XCY", TargetId::KRIX_2_1, Pool({16, 16, 16}, {3, 3}), {14, 14, 16},
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; }, kCheckBlockWalkMode, nullptr, Axis::None},
    {"pooling walking CXY", TargetId::KRIX_2_1, Pool({16, 16, 16}, {3, 3}), {14, 14, 16},
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::XCY for pooling.", Axis::None},
    {"resize walks CXY", TargetId::KRIX_2_1, Resize({8, 8, 16}, {16, 16}), {16, 16, 16},
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode, nullptr, Axis::None},
    {"resize walking XCY", TargetId::KRIX_2_1, Resize({8, 8, 16}, {16, 16}), {16, 16, 16},
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::CXY for bilinear.", Axis::None},
    {"addition walks XCY", TargetId::KRIX_2_1, Add({8, 8, 16}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; }, kCheckBlockWalkMode, nullptr, Axis::None},
    {"addition walking XYC", TargetId::KRIX_2_1, Add({8, 8, 16}), {8, 8, 16},
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 1; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::CXY or BlkWalkerMode::XCY for non-pooling and non-bilinear ops.",
     Axis::None},
    {"global pooling after a convolution on 1.7 walking XYC", TargetId::KRIX_1_7,
     ConvThenGlobalPool(), {1, 1, 32},
     [](TileEncodeConfig& c) {
         // With 32 channels over blocks of 16 the tile exceeds the block, which is the condition
         // that makes XYC the required order.
         c.mBlocks = AllBlocks(0, {8, 4, 16});
         // Mode 1 is XYC; in the other rows 0 stands for CXY and 2 for XCY.
         c.mBlkWalkerMode = 1;
     },
     kCheckBlockWalkMode, nullptr, Axis::None},
    {"global pooling after a convolution on 1.7 walking XCY", TargetId::KRIX_1_7,
     ConvThenGlobalPool(), {1, 1, 32},
     [](TileEncodeConfig& c) {
         // The same excess of channels as in the row before, so that the walk order is the only
         // difference between the two.
         c.mBlocks = AllBlocks(0, {8, 4, 16});
         // XCY is what a pooling on its own has to use on KRIX_2_1, but it is refused here.
         c.mBlkWalkerMode = 2;
     },
     kCheckBlockWalkMode, "Must be BlkWalkerMode::XYC for global pooling iftile_c > block_c.",
     Axis::None},
    // Work modes of the convolution buffer.
    {"fully connected in mode 2", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.FullyConnected(1, 64, 256); }, {1, 1, 256},
     [](TileEncodeConfig& c) { c.mActWorkMode = 2; c.mWgtWorkMode = 2; }, kCheckCnvlBufWorkMode,
     nullptr, Axis::None},
    {"fully connected activations in mode 1", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.FullyConnected(1, 64, 256); }, {1, 1, 256},
     [](TileEncodeConfig& c) { c.mActWorkMode = 1; c.mWgtWorkMode = 2; }, kCheckCnvlBufWorkMode,
     "Invalid activation work mode for FC.", Axis::None},
    {"fully connected weights in mode 1", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.FullyConnected(1, 64, 256); }, {1, 1, 256},
     [](TileEncodeConfig& c) { c.mActWorkMode = 2; c.mWgtWorkMode = 1; }, kCheckCnvlBufWorkMode,
     "Invalid weight work mode for FC.", Axis::None},
    {"depthwise in modes 2", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.Depthwise({8, 8, 16}, {3, 3}); }, {6, 6, 16},
     [](TileEncodeConfig& c) { c.mActWorkMode = 2; c.mWgtWorkMode = 2; }, kCheckCnvlBufWorkMode,
     nullptr, Axis::None},
    {"depthwise activations in mode 3", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.Depthwise({8, 8, 16}, {3, 3}); }, {6, 6, 16},
     [](TileEncodeConfig& c) { c.mActWorkMode = 3; c.mWgtWorkMode = 2; }, kCheckCnvlBufWorkMode,
     "Invalid activation work mode for DW.", Axis::None},
    {"depthwise activations in mode 4", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.Depthwise({8, 8, 16}, {3, 3}); }, {6, 6, 16},
     [](TileEncodeConfig& c) { c.mActWorkMode = 4; c.mWgtWorkMode = 2; }, kCheckCnvlBufWorkMode,
     "Invalid activation work mode for DW.", Axis::None},
    {"depthwise weights in mode 3", TargetId::KRIX_2_1,
     [](TilingBench& b) { return b.Depthwise({8, 8, 16}, {3, 3}); }, {6, 6, 16},
     [](TileEncodeConfig& c) { c.mActWorkMode = 2; c.mWgtWorkMode = 3; }, kCheckCnvlBufWorkMode,
     "Invalid weight work mode for DW.", Axis::None},
};
// clang-format on

class TileRulesTest : public ::testing::TestWithParam<TileCase> {};

// The recipe builds a command, the generator derives a configuration from it, the change disturbs
// that, and the checker judges the result. The reason and the axes are compared as well as the
// verdict, so a refusal by some other rule does not count as a success.
TEST_P(TileRulesTest, RefusesWithTheRulesReasonAndAxis) {
    const TileCase& c = GetParam();
    // Declared first and so destroyed last: the recipe returns a raw pointer that nothing here
    // frees, and the info below is made from it.
    TilingBench bench(c.kind);
    const CommandLayerInfo info = TilingBench::Info(c.make(bench));
    const auto config = tile::TileConfigGenerator::Generate(bench.GetKind(), info, c.oTile);
    // The configuration is dereferenced next, so a null has to end the test here instead of only
    // being recorded as a failure.
    ASSERT_NE(config, nullptr) << c.what;
    c.change(*config);
    DiagnosisRecord record;
    // Check takes the infos and the configurations as parallel arrays. One entry in each stands
    // for a command that is not fused with a second one.
    const CommandLayerInfo* infos[] = {&info};
    const TileEncodeConfig* configs[] = {config.get()};
    const bool passed =
        ConstraintCheckerKRIX1(bench.GetKind()).Check(infos, configs, record, c.selection);
    EXPECT_EQ(passed, c.reason == nullptr) << c.what;
    // A pass also has to leave the reason empty. The null of a passing row is swapped for an empty
    // string because a null pointer has no text to compare.
    EXPECT_EQ(record.mReason, c.reason == nullptr ? "" : c.reason) << c.what;
    // Works in both directions: an axis that the row names must be flagged, and the others must
    // not be. A row with None therefore fails if any of the three is flagged, even when the
    // verdict is right.
    for (const Axis axis : {Axis::X, Axis::Y, Axis::C}) {
        EXPECT_EQ(record.Failed(axis), axis == c.axis || axis == c.secondAxis) << c.what;
    }
}

// The rows become tests numbered by their place in the table, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, TileRulesTest, ::testing::ValuesIn(kTileCases));

/// A pair of commands fused into one, the first feeding the second.
struct PairCase {
    const char* what;
    TargetId::Kind kind;
    /// The two commands, the second reading the first's output.
    std::function<std::pair<ci::CommandInfo*, ci::CommandInfo*>(TilingBench&)> make;
    // Touches the first command's configuration only. The second has a change of its own, so a row
    // can put just one of the two at fault.
    Change first;
    Change second;
    uint8_t selection;
    // Null for a pair that passes. There is no axis beside it, because the pair test does not look
    // at the axis flags.
    const char* reason;
};

// The second convolution reads the very tensor that the first one produces, which is what links
// the two commands. The 1x1 filters keep the plane at 8x8, so both commands have the same output
// extent.
std::pair<ci::CommandInfo*, ci::CommandInfo*> TwoConvolutions(TilingBench& bench) {
    ci::CommandInfo* first = bench.Conv({8, 8, 16}, 16, {1, 1});
    return {first, bench.Conv(TilingBench::Output(first), 16, {1, 1})};
}

// A 2x2 window with a stride of 2 halves the 8x8 plane to 4x4. The pooling is the second command
// here and has to walk XCY, where a second convolution may also walk CXY.
std::pair<ci::CommandInfo*, ci::CommandInfo*> ConvolutionThenPool(TilingBench& bench) {
    ci::CommandInfo* first = bench.Conv({8, 8, 16}, 16, {1, 1});
    qir::Tensor* input = TilingBench::Output(first);
    auto* pool = bench.Layers().Make<qir::MaxPool2DLayer>(
        qir::Shape(DataType::Int8, {1, 4, 4, 16}), input, NNSize{2, 2}, NNSize{2, 2}, NNPadding{});
    return {first, bench.Lower(pool, input)};
}

// Enlarges 4x4 to 8x8 before the convolution. A resize in first place has to walk CXY, the order
// that is refused for a convolution in the same place.
std::pair<ci::CommandInfo*, ci::CommandInfo*> ResizeThenConvolution(TilingBench& bench) {
    ci::CommandInfo* first = bench.Resize({4, 4, 16}, {8, 8}, false, DataType::Int8);
    return {first, bench.Conv(TilingBench::Output(first), 16, {1, 1})};
}

// The first command holds no convolution, so XCY is the one order it passes with; a convolution in
// first place may walk XYC as well.
std::pair<ci::CommandInfo*, ci::CommandInfo*> PoolThenConvolution(TilingBench& bench) {
    ci::CommandInfo* first = bench.MaxPool({16, 16, 16}, {2, 2}, {2, 2});
    return {first, bench.Conv(TilingBench::Output(first), 16, {1, 1})};
}

/// A 1x1 convolution fused with an addition of a second input, then a convolution of the sum.
std::pair<ci::CommandInfo*, ci::CommandInfo*> AdditionThenConvolution(TilingBench& bench) {
    test::KrixLayers& layers = bench.Layers();
    qir::Tensor* input = bench.Input({8, 8, 16});
    const qir::Shape shape(DataType::Int8, {1, 8, 8, 16});
    auto* conv = layers.Make<qir::Conv2DLayer>(
        shape, input, layers.Constant(DataType::Int8, {16, 1, 1, 16}),
        layers.Constant(DataType::Int32, {16}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    auto* add =
        layers.Make<qir::ElementWiseAddLayer>(shape, conv->GetResult(0), bench.Input({8, 8, 16}));
    // Fusing makes one command of the convolution and the addition, so three layers still form a
    // pair of commands. The second input narrows the choice of orders: XYC passes for a first
    // convolution alone and is refused for this one.
    ci::CommandInfo* first = bench.Lower(layers.Fuse({conv, add}), input);
    // Reads the sum and not the convolution's own result, so the second command depends on the
    // whole of the first.
    return {first, bench.Conv(add->GetResult(0), 16, {1, 1})};
}

// The work modes that a fused pair passes with. Each refused row keeps them for one command and
// sets a single field of the other to 2, so exactly one of the four fields is at fault.
const Change kModes1 = [](TileEncodeConfig& c) {
    c.mActWorkMode = 1;
    c.mWgtWorkMode = 1;
};

// clang-format off
const PairCase kPairCases[] = {
    {"channels whole", TargetId::KRIX_2_1, TwoConvolutions, kKeep, kKeep, kCheckTileSize, nullptr},
    {"channels cut", TargetId::KRIX_2_1, TwoConvolutions,
     [](TileEncodeConfig& c) { c.mOTile.channel = 8; }, kKeep, kCheckTileSize,
     "Cannot tile on C direction for Fused."},
    {"work modes 1", TargetId::KRIX_2_1, TwoConvolutions, kModes1, kModes1,
     kCheckCnvlBufWorkMode, nullptr},
    {"first activations in mode 2", TargetId::KRIX_2_1, TwoConvolutions,
     [](TileEncodeConfig& c) { c.mActWorkMode = 2; c.mWgtWorkMode = 1; }, kModes1,
     kCheckCnvlBufWorkMode, "Invalid activation work mode for Fused CMD1."},
    {"first weights in mode 2", TargetId::KRIX_2_1, TwoConvolutions,
     [](TileEncodeConfig& c) { c.mActWorkMode = 1; c.mWgtWorkMode = 2; }, kModes1,
     kCheckCnvlBufWorkMode, "Invalid weight work mode for Fused CMD1."},
    {"second activations in mode 2", TargetId::KRIX_2_1, TwoConvolutions, kModes1,
     [](TileEncodeConfig& c) { c.mActWorkMode = 2; c.mWgtWorkMode = 1; },
     kCheckCnvlBufWorkMode, "Invalid activation work mode for Fused CMD2."},
    {"second weights in mode 2", TargetId::KRIX_2_1, TwoConvolutions, kModes1,
     [](TileEncodeConfig& c) { c.mActWorkMode = 1; c.mWgtWorkMode = 2; },
     kCheckCnvlBufWorkMode, "Invalid weight work mode for Fused CMD2."},
    {"convolution first walking XYC", TargetId::KRIX_2_1, TwoConvolutions,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 1; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode, nullptr},
    {"convolution first walking CXY", TargetId::KRIX_2_1, TwoConvolutions,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::XYC or BlkWalkerMode::XCY for Fused 1stcmd with CE."},
    {"second without pooling walking XYC", TargetId::KRIX_2_1, TwoConvolutions,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 1; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::CXY or BlkWalkerMode::XCY for Fused 2ndcmd without pooling."},
    {"pooling second walking XCY", TargetId::KRIX_2_1, ConvolutionThenPool,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; }, kCheckBlockWalkMode, nullptr},
    {"pooling second walking CXY", TargetId::KRIX_2_1, ConvolutionThenPool,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::XCY for Fused 2nd cmd with pooling."},
    {"resize first walking CXY", TargetId::KRIX_2_1, ResizeThenConvolution,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode, nullptr},
    {"resize first walking XCY", TargetId::KRIX_2_1, ResizeThenConvolution,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::CXY for ResizeLayer."},
    {"pooling first walking XCY", TargetId::KRIX_2_1, PoolThenConvolution,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode, nullptr},
    {"pooling first walking CXY", TargetId::KRIX_2_1, PoolThenConvolution,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::XCY for Fused 1st cmd without CE."},
    {"convolution and addition first walking XCY", TargetId::KRIX_2_1, AdditionThenConvolution,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 2; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode, nullptr},
    {"convolution and addition first walking XYC", TargetId::KRIX_2_1, AdditionThenConvolution,
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 1; },
     [](TileEncodeConfig& c) { c.mBlkWalkerMode = 0; }, kCheckBlockWalkMode,
     "Must be BlkWalkerMode::XCY for Fused 1st cmd with CE and 2 inputs ElementWiseBase."},
};
// clang-format on

class PairRulesTest : public ::testing::TestWithParam<PairCase> {};

// Follows the path of the single commands, except that two configurations are disturbed separately
// and then judged in one call, where the rules tell the first command from the second.
TEST_P(PairRulesTest, RefusesWithTheRulesReason) {
    const PairCase& c = GetParam();
    TilingBench bench(c.kind);
    const auto [first, second] = c.make(bench);
    const CommandLayerInfo firstInfo = TilingBench::Info(first);
    const CommandLayerInfo secondInfo = TilingBench::Info(second);
    // Takes the extent of a command's output as its tile, so that nothing is cut at the start. A
    // pair cut along the channels, as 8 of 16, is refused, and the rows about tile sizes need a
    // starting point that passes.
    const auto whole = [](const CommandLayerInfo& info) {
        const qir::Dimensions& dims = info.mLayer.GetResult(0)->GetShape().GetDimensions();
        return NNCube{dims[qir::Dimensions::W], dims[qir::Dimensions::H], dims[qir::Dimensions::C]};
    };
    // Each command is tiled from its own output: for ConvolutionThenPool the first gets {8, 8, 16}
    // and the second {4, 4, 16}.
    auto firstConfig = tile::TileConfigGenerator::Generate(c.kind, firstInfo, whole(firstInfo));
    auto secondConfig = tile::TileConfigGenerator::Generate(c.kind, secondInfo, whole(secondInfo));
    ASSERT_NE(firstConfig, nullptr) << c.what;
    ASSERT_NE(secondConfig, nullptr) << c.what;
    // The changes come after both configurations exist, so a change to the first does not flow
    // into what is derived for the second.
    c.first(*firstConfig);
    c.second(*secondConfig);
    DiagnosisRecord record;
    // The command that produces the tensor has to come first. XYC passes for the first convolution
    // and is refused for the second, so swapped entries would get a different verdict.
    const CommandLayerInfo* infos[] = {&firstInfo, &secondInfo};
    // Has to keep the order of the infos, since the entries are matched by position.
    const TileEncodeConfig* configs[] = {firstConfig.get(), secondConfig.get()};
    const bool passed = ConstraintCheckerKRIX1(c.kind).Check(infos, configs, record, c.selection);
    EXPECT_EQ(passed, c.reason == nullptr) << c.what;
    EXPECT_EQ(record.mReason, c.reason == nullptr ? "" : c.reason) << c.what;
}

// The prefix can repeat the one used above, because the fixture's name is part of the full test
// name.
INSTANTIATE_TEST_SUITE_P(Cases, PairRulesTest, ::testing::ValuesIn(kPairCases));

}  // namespace
}  // namespace qavren::krix::V1_X::hardware
