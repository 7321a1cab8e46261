// Layers that only move data, compiled for KRIX through the C interface and run on the
// functional model, held against the reference evaluator: alone, and written in place by the
// commands around them, in the number of commands that erasing leaves.

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

using Inputs = std::vector<qir::Tensor*>;

qir::Constant* Int32Constant(KrixLayers& layers, std::initializer_list<uint32_t> dims,
                             std::initializer_list<int64_t> values) {
    return qir::Constant::Create(layers.GetContext(), qir::Shape(qir::DataType::Int32, dims),
                                 values);
}

template <int32_t axis>
qir::Layer* MakeConcat(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return qir::ConcatLayer::Create(layers.GetContext(), shape, inputs, axis);
}

qir::Layer* MakeSlice(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::SliceLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

qir::Layer* MakeStridedSlice(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::StridedSliceLayer>(shape, inputs[0], inputs[1], inputs[3]);
}

qir::Layer* MakePad(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    // No pad value: the zero point of the input's quantisation.
    qir::Tensor* const none = layers.GetContext().CreateTensor<qir::Invalid>();
    return layers.Make<qir::PadLayer>(shape, inputs[0], inputs[1], none);
}

qir::Layer* MakeReshape(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::ReshapeLayer>(shape, inputs[0]);
}

/// A 1x1 window of stride 1 wide and 2 high: every other row.
constexpr int32_t kEveryOtherRow[8] = {0, 0, 0, 0, 1, 2, 1, 1};

qir::Layer* MakeRowSample(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kEveryOtherRow);
}

qir::Layer* MakeTranspose(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::TransposeLayer>(shape, inputs[0], inputs[1]);
}

qir::Layer* MakeTile(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::TileLayer>(shape, inputs[0], inputs[1]);
}

template <int32_t block>
qir::Layer* MakeDepthToSpace(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    auto* const layer = layers.Make<qir::DepthToSpaceLayer>(shape, inputs[0]);
    layer->mBlockSize = block;
    return layer;
}

template <int32_t block>
qir::Layer* MakeSpaceToDepth(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    auto* const layer = layers.Make<qir::SpaceToDepthLayer>(shape, inputs[0]);
    layer->mBlockSize = block;
    return layer;
}

qir::Layer* MakeBatchToSpace(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::BatchToSpaceLayer>(shape, inputs[0], inputs[1],
                                               Int32Constant(layers, {2, 2}, {0, 0, 0, 0}));
}

qir::Layer* MakeSpaceToBatch(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::SpaceToBatchLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

/// A split of [1, 4, 4, 24] into three of 8 channels.
qir::Layer* MakeSplitInThree(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    const qir::Shape shapes[] = {shape, shape, shape};
    return qir::SplitLayer::Create(layers.GetContext(), shapes, inputs[0], 3, true);
}

qir::Layer* MakeDepthwise(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::DepthwiseConv2DLayer>(
        shape, inputs[0], inputs[1], inputs[2], NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
}

/// A 3x3 depthwise convolution of multiplier 1 padded to keep the plane.
const std::vector<Scalar> kSameDepthwise = {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE};

const NetworkCase kConcatChannels = {
    "ConcatChannels",
    {{{1, 4, 4, 16}, 3}, {{1, 4, 4, 8}, 3}, {{1, 4, 4, 24}, 3}},
    {{QAVREN_CONCATENATION, {0, 1}, {3}, 2}},
    {MakeConcat<3>},
    {false},
    // One command per operand: graph inputs have no command to write in place.
    2,
    kAllTypes,
    true,
};

const NetworkCase kConcatHeight = {
    "ConcatHeight",
    {{{1, 3, 4, 5}, -2}, {{1, 5, 4, 5}, -2}, {{1, 8, 4, 5}, -2}},
    {{QAVREN_CONCATENATION, {0, 1}, {1}, 2}},
    {MakeConcat<1>},
    {false},
    2,
    kAllTypes,
    true,
};

const NetworkCase kSlice = {
    "Slice",
    {{{1, 6, 6, 20}, 3},
     Integers({4}, {0, 1, 2, 3}),
     Integers({4}, {1, 4, 3, 9}),
     {{1, 4, 3, 9}, 3}},
    {{QAVREN_SLICE, {0, 1, 2}, {}, 3}},
    {MakeSlice},
    {false},
    1,
    kAllTypes,
    true,
};

const NetworkCase kStridedSlice = {
    "StridedSlice",
    {{{1, 8, 8, 16}, 3},
     Integers({4}, {0, 1, 0, 0}),
     Integers({4}, {1, 8, 8, 16}),
     Integers({4}, {1, 2, 2, 1}),
     {{1, 4, 4, 16}, 3}},
    {{QAVREN_STRIDED_SLICE, {0, 1, 2, 3}, {0, 0, 0}, 4}},
    {MakeStridedSlice},
    {false},
    1,
    kAllTypes,
    true,
};

// Constant borders, laid out as data: above and below the input along H, then left and right of
// that along W, the plane padded along H written in place.
const NetworkCase kPad = {
    "Pad",
    {{{1, 4, 4, 16}, 3}, Integers({4, 2}, {0, 0, 1, 2, 2, 1, 0, 0}), {{1, 7, 7, 16}, 3}},
    {{QAVREN_PAD, {0, 1}, {}, 2}},
    {MakePad},
    {false},
    5,
    kAllTypes,
    true,
};

// Rows of two batches reshaped to pixels, whose command stores them as rows one after the other,
// padded along W and then along H and W: the concatenation along H reads the rows, which in the
// taller result are a batch apart, through a command of its own.
const NetworkCase kReshapedBatchesPadded = {
    "ReshapedBatchesPadded",
    {{{2, 3}, 3},
     Integers({4}, {2, 1, 1, 3}),
     {{2, 1, 1, 3}, 3},
     Integers({4, 2}, {0, 0, 0, 0, 2, 0, 0, 0}),
     {{2, 1, 3, 3}, 3},
     Integers({4, 2}, {0, 0, 0, 2, 0, 2, 0, 0}),
     {{2, 3, 5, 3}, 3}},
    {{QAVREN_RESHAPE, {0, 1}, {}, 2}, {QAVREN_PAD, {2, 3}, {}, 4}, {QAVREN_PAD, {4, 5}, {}, 6}},
    {MakeReshape, MakePad, MakePad},
    {false, false, false},
    std::nullopt,
    kAllTypes,
    true,
};

// Every other row of three channels, a load whose result the concatenation's command reads
// and writes after the 24 channels of its first input: the load leaves it in the layout that
// the concatenation reads, not in the narrower one that the load could write.
const NetworkCase kRowsSampledIntoConcat = {
    "RowsSampledIntoConcat",
    {{{1, 3, 2, 24}, 3}, {{1, 5, 2, 3}, 3}, {{1, 3, 2, 3}, 3}, {{1, 3, 2, 27}, 3}},
    {{QAVREN_MAX_POOL_2D, {1}, PoolScalars(kEveryOtherRow), 2},
     {QAVREN_CONCATENATION, {0, 2}, {3}, 3}},
    {MakeRowSample, MakeConcat<3>},
    {false, false},
    std::nullopt,
    kAllTypes,
    true,
};

const NetworkCase kSpaceToBatchPadded = {
    "SpaceToBatchPadded",
    {{{1, 3, 5, 16}, 3}, Integers({2}, {2, 2}), Integers({2, 2}, {1, 0, 0, 1}), {{4, 2, 3, 16}, 3}},
    {{QAVREN_SPACE_TO_BATCH_ND, {0, 1, 2}, {}, 3}},
    {MakeSpaceToBatch},
    {false},
    // The padding's two borders, the padded input written in place by them, and four strided
    // slices written in place into the batches.
    7,
    kAllTypes,
    true,
};

const NetworkCase kDepthToSpaceInHardware = {
    "DepthToSpaceInHardware",
    {{{1, 3, 4, 16}, 3}, {{1, 6, 8, 4}, 3}},
    {{QAVREN_DEPTH_TO_SPACE, {0}, {2}, 1}},
    {MakeDepthToSpace<2>},
    {false},
    1,
    kAllTypes,
    true,
};

// Column by column: a load of each that writes it reshaped into its block, straight into its
// place in the concatenation.
const NetworkCase kDepthToSpaceByColumns = {
    "DepthToSpaceByColumns",
    {{{1, 3, 4, 32}, 3}, {{1, 6, 8, 8}, 3}},
    {{QAVREN_DEPTH_TO_SPACE, {0}, {2}, 1}},
    {MakeDepthToSpace<2>},
    {false},
    4,
    kAllTypes,
    true,
};

// One channel per block: the hardware writes it for the graph's output alone.
const NetworkCase kDepthToSpaceOneChannelOut = {
    "DepthToSpaceOneChannelOut",
    {{{1, 3, 4, 4}, 3}, {{1, 6, 8, 1}, 3}},
    {{QAVREN_DEPTH_TO_SPACE, {0}, {2}, 1}},
    {MakeDepthToSpace<2>},
    {false},
    1,
    kAllTypes,
    true,
};

// Any other reader takes the columns rearranged one by one.
const NetworkCase kDepthToSpaceOneChannelRead = {
    "DepthToSpaceOneChannelRead",
    {{{1, 3, 4, 4}, 3}, {{1, 6, 8, 1}, 3}, {{1, 6, 8, 1}, 3}},
    {{QAVREN_DEPTH_TO_SPACE, {0}, {2}, 1}, {QAVREN_RELU, {1}, {}, 2}},
    {MakeDepthToSpace<2>, Make<qir::ReLULayer>},
    {false, false},
    5,
};

// Four strided slices written in place into their channels.
const NetworkCase kSpaceToDepth = {
    "SpaceToDepth",
    {{{1, 4, 6, 16}, 3}, {{1, 2, 3, 64}, 3}},
    {{QAVREN_SPACE_TO_DEPTH, {0}, {2}, 1}},
    {MakeSpaceToDepth<2>},
    {false},
    4,
    kAllTypes,
    true,
};

// Four strided slices stored interleaved, the store written in place.
const NetworkCase kBatchToSpace = {
    "BatchToSpace",
    {{{4, 2, 3, 16}, 3}, Integers({2}, {2, 2}), {{1, 4, 6, 16}, 3}},
    {{QAVREN_BATCH_TO_SPACE_ND, {0, 1}, {}, 2}},
    {MakeBatchToSpace},
    {false},
    4,
    kAllTypes,
    true,
};

const NetworkCase kSpaceToBatch = {
    "SpaceToBatch",
    {{{1, 4, 6, 16}, 3}, Integers({2}, {2, 2}), Integers({2, 2}, {0, 0, 0, 0}), {{4, 2, 3, 16}, 3}},
    {{QAVREN_SPACE_TO_BATCH_ND, {0, 1, 2}, {}, 3}},
    {MakeSpaceToBatch},
    {false},
    4,
    kAllTypes,
    true,
};

// The three loads of the split write straight into their places in the concatenation.
const NetworkCase kSplitReordered = {
    "SplitReordered",
    {{{1, 4, 4, 24}, 3},
     {{1, 4, 4, 8}, 3},
     {{1, 4, 4, 8}, 3},
     {{1, 4, 4, 8}, 3},
     {{1, 4, 4, 24}, 3}},
    {{QAVREN_SPLIT, {0}, {3, 3}, 1, {2, 3}}, {QAVREN_CONCATENATION, {3, 1, 2}, {3}, 4}},
    {MakeSplitInThree, MakeConcat<3>},
    {false, false},
    3,
    kAllTypes,
    true,
};

const NetworkCase kTile = {
    "Tile",
    {{{1, 2, 3, 16}, 3}, Integers({4}, {1, 2, 1, 2}), {{1, 4, 3, 32}, 3}},
    {{QAVREN_TILE, {0, 1}, {}, 2}},
    {MakeTile},
    {false},
    4,
    kAllTypes,
    true,
};

// A Concat of 20 + 12 channels leaves no command of its own: each convolution writes its part.
const NetworkCase kConvolutionsIntoConcat = {
    "ConvolutionsIntoConcat",
    {
        {{1, 6, 6, 16}, 3},                           // 0 input
        {{20, 3, 3, 16}, 5, 0.0078125f, true},        // 1
        {{20}, 0, kScale * 0.0078125f, true, true},   // 2
        {{1, 6, 6, 20}, -4, 0.0625f},                 // 3
        {{12, 3, 3, 16}, -6, 0.00390625f, true},      // 4
        {{12}, 0, kScale * 0.00390625f, true, true},  // 5
        {{1, 6, 6, 12}, -4, 0.0625f},                 // 6
        {{1, 6, 6, 32}, -4, 0.0625f},                 // 7
    },
    {
        {QAVREN_CONV_2D, {0, 1, 2}, SameConvolution<false>(), 3},
        {QAVREN_CONV_2D, {0, 4, 5}, SameConvolution<false>(), 6},
        {QAVREN_CONCATENATION, {3, 6}, {3}, 7},
    },
    {MakeSameConvolution, MakeSameConvolution, MakeConcat<3>},
    {false, false, false},
    2,
};

// Fully connected layers of four rows each write their columns of the concatenation.
const NetworkCase kFullyConnectedIntoConcat = {
    "FullyConnectedIntoConcat",
    {
        {{4, 16}, 3},                                // 0 input
        {{8, 16}, 4, 0.015625f, true},               // 1
        {{8}, 0, kScale * 0.015625f, true, true},    // 2
        {{4, 8}, 7, 0.0625f},                        // 3
        {{16, 16}, -3, 0.0078125f, true},            // 4
        {{16}, 0, kScale * 0.0078125f, true, true},  // 5
        {{4, 16}, 7, 0.0625f},                       // 6
        {{4, 24}, 7, 0.0625f},                       // 7
    },
    {
        {QAVREN_FULLY_CONNECTED, {0, 1, 2}, kNoActivation, 3},
        {QAVREN_FULLY_CONNECTED, {0, 4, 5}, kNoActivation, 6},
        {QAVREN_CONCATENATION, {3, 6}, {1}, 7},
    },
    {MakeFullyConnected, MakeFullyConnected, MakeConcat<1>},
    {false, false, false},
    2,
};

// A slice from channel 3 is read in place by the depthwise convolution.
const NetworkCase kSliceIntoDepthwise = {
    "SliceIntoDepthwise",
    {
        {{1, 6, 6, 16}, 3},                         // 0 input
        Integers({4}, {0, 0, 0, 3}),                // 1
        Integers({4}, {1, 6, 6, 8}),                // 2
        {{1, 6, 6, 8}, 3},                          // 3 the slice
        {{1, 3, 3, 8}, 5, 0.0078125f, true},        // 4
        {{8}, 0, kScale * 0.0078125f, true, true},  // 5
        {{1, 6, 6, 8}, -4, 0.0625f},                // 6
    },
    {
        {QAVREN_SLICE, {0, 1, 2}, {}, 3},
        {QAVREN_DEPTHWISE_CONV_2D, {3, 4, 5}, kSameDepthwise, 6},
    },
    {MakeSlice, MakeDepthwise},
    {false, false},
    1,
};

/// A slice of eight channels from channel 3, into a convolution.
const std::vector<TensorSpec> kSliceConvolutionTensors = {
    {{1, 6, 6, 16}, 3},                         // 0 input
    Integers({4}, {0, 0, 0, 3}),                // 1
    Integers({4}, {1, 6, 6, 8}),                // 2
    {{1, 6, 6, 8}, 3},                          // 3 the slice
    {{8, 3, 3, 8}, 5, 0.0078125f, true},        // 4
    {{8}, 0, kScale * 0.0078125f, true, true},  // 5
    {{1, 6, 6, 8}, -4, 0.0625f},                // 6
};

const std::vector<NetworkOperation> kSliceConvolutionOperations = {
    {QAVREN_SLICE, {0, 1, 2}, {}, 3},
    {QAVREN_CONV_2D, {3, 4, 5}, SameConvolution<false>(), 6},
};

// A convolution reads 8-bit data only from an even channel: the slice keeps its command.
const NetworkCase kSliceIntoConvolution = {
    "SliceIntoConvolution",
    kSliceConvolutionTensors,
    kSliceConvolutionOperations,
    {MakeSlice, MakeSameConvolution},
    {false, false},
    // The slice's load, and the convolution.
    2,
    {Type::UInt8, Type::Int8},
};

// Half-precision data from any channel: the convolution reads the slice in place.
const NetworkCase kSliceIntoConvolutionHalf = {
    "SliceIntoConvolution",
    kSliceConvolutionTensors,
    kSliceConvolutionOperations,
    {MakeSlice, MakeSameConvolution},
    {false, false},
    1,
    {Type::Half},
};

// A slice from channel 3 is read in place by the activation.
const NetworkCase kSliceIntoPRelu = {
    "SliceIntoPRelu",
    {
        {{1, 6, 6, 16}, 3},           // 0 input
        Integers({4}, {0, 0, 0, 3}),  // 1
        Integers({4}, {1, 6, 6, 8}),  // 2
        {{1, 6, 6, 8}, 3},            // 3 the slice
        {{8}, 2, 0.0625f, true},      // 4 slopes
        {{1, 6, 6, 8}, -1, 0.1875f},  // 5
    },
    {
        {QAVREN_SLICE, {0, 1, 2}, {}, 3},
        {QAVREN_PRELU, {3, 4}, {}, 5},
    },
    {MakeSlice, Make<qir::PReluLayer>},
    {false, false},
    1,
};

const NetworkCase* const kNetworks[] = {
    &kConcatChannels,
    &kConcatHeight,
    &kSlice,
    &kStridedSlice,
    &kPad,
    &kReshapedBatchesPadded,
    &kRowsSampledIntoConcat,
    &kSpaceToBatchPadded,
    &kDepthToSpaceInHardware,
    &kDepthToSpaceByColumns,
    &kDepthToSpaceOneChannelOut,
    &kDepthToSpaceOneChannelRead,
    &kSpaceToDepth,
    &kBatchToSpace,
    &kSpaceToBatch,
    &kSplitReordered,
    &kTile,
    &kConvolutionsIntoConcat,
    &kFullyConnectedIntoConcat,
    &kSliceIntoDepthwise,
    &kSliceIntoPRelu,
    &kSliceIntoConvolution,
    &kSliceIntoConvolutionHalf,
};

class KRIXDataMovementRun : public ::testing::TestWithParam<NetworkRunCase> {};

TEST_P(KRIXDataMovementRun, GivesTheReferenceEvaluatorsValuesInItsCommands) {
    ExpectReferenceValues(*GetParam().network, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Networks, KRIXDataMovementRun, ::testing::ValuesIn(EveryType(kNetworks)),
                         [](const auto& info) {
                             return std::string(info.param.network->name) +
                                    TypeName(info.param.type);
                         });

/// A transpose of [2, 3, 4, 16] by every permutation of its four axes; those that move the
/// batch go through the plane.
struct TransposeCase {
    std::array<int32_t, 4> perm;
    Type type;
};

/// The commands of a transpose that moves the batch. The batch goes into the plane by a reshape,
/// which is a command of its own only when it changes the channels (the batch moved to H); a
/// transpose of two axes follows, and the reshape after it is written by the transpose unless
/// the transpose's store exchanges axes itself (the batch moved to C); one more transpose puts
/// the other axes in place unless they already are.
uint32_t CommandsMovingTheBatch(const std::array<int32_t, 4>& perm) {
    const std::array<std::array<int32_t, 4>, 4> orders = {{
        {0, 1, 2, 3},
        {1, 0, 2, 3},
        {2, 0, 1, 3},
        {3, 0, 1, 2},
    }};
    const std::array<int32_t, 4>& order = orders[static_cast<size_t>(perm[0])];
    bool inPlace = true;
    for (size_t axis = 0; axis < 4; ++axis) {
        inPlace = inPlace && perm[axis] == order[axis];
    }
    return (perm[0] == 1 ? 1 : 0) + 1 + (perm[0] == 3 ? 1 : 0) + (inPlace ? 0 : 1);
}

NetworkCase TransposeNetwork(const std::array<int32_t, 4>& perm) {
    const std::vector<uint32_t> input = {2, 3, 4, 16};
    std::vector<uint32_t> output;
    for (const int32_t axis : perm) {
        output.push_back(input[static_cast<size_t>(axis)]);
    }
    return {
        "Transpose",
        {{input, 3}, Integers({4}, {perm[0], perm[1], perm[2], perm[3]}), {output, 3}},
        {{QAVREN_TRANSPOSE, {0, 1}, {}, 2}},
        {MakeTranspose},
        {false},
        // One command when the accelerator permutes the axes at once.
        perm[0] == 0 ? 1u : CommandsMovingTheBatch(perm),
        kAllTypes,
        true,
    };
}

class KRIXTransposeRun : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(KRIXTransposeRun, GivesTheReferenceEvaluatorsValuesInItsCommands) {
    ExpectReferenceValues(TransposeNetwork(GetParam().perm), GetParam().type);
}

std::vector<TransposeCase> AllTransposes() {
    std::vector<TransposeCase> cases;
    // The identity is gone before any target sees it.
    std::array<int32_t, 4> perm = {0, 1, 2, 3};
    while (std::next_permutation(perm.begin(), perm.end())) {
        for (const Type type : kAllTypes) {
            cases.push_back({perm, type});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Permutations, KRIXTransposeRun, ::testing::ValuesIn(AllTransposes()),
                         [](const auto& info) {
                             std::string name = "Perm";
                             for (const int32_t axis : info.param.perm) {
                                 name += std::to_string(axis);
                             }
                             return name + TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
