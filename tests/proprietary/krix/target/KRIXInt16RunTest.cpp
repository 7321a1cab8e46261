// Every kind that the accelerator takes in symmetric 16-bit data, one operation each compiled for
// KRIX through the C interface, run on the functional model and held within one step of the
// reference evaluator; and the kinds that it refuses in 16 bits, with their reasons.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {
namespace {

using Inputs = std::vector<qir::Tensor*>;
using qir::DataType;

/// An input of a plain floating type.
TensorSpec Floats(std::vector<uint32_t> dims, DataType::Kind kind) {
    // The explicit kind keeps this tensor in floating point although its case runs in Int16; the
    // scale of 1 and the zero point of 0 are fillers.
    return {std::move(dims), 0, 1.0f, false, false, kind};
}

// Makes an operand that the reference layer needs but the case does not list, such as the crops of
// MakeBatchToSpace. The number of values has to match the dimensions.
qir::Constant* Int32Constant(KrixLayers& layers, std::initializer_list<uint32_t> dims,
                             std::initializer_list<int64_t> values) {
    return qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, dims), values);
}

template <typename Layer>
qir::Layer* MakeConvolution(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    // Stride, padding and dilation are fixed here and have to agree with the kSame scalars, which
    // describe the same convolution to the C interface. The groups and the channel multiplier are
    // not passed: a filter 8 channels deep on an input of 16 already implies two groups.
    return layers.Make<Layer>(shape, inputs[0], inputs[1], inputs[2], NNSize{1, 1},
                              NNPadding{1, 1, 1, 1}, NNSize{1, 1});
}

// Builds the reference for a stride of 2 with one row and one column cut at the far sides: (4 - 1)
// * 2 + 3 - 1 = 8. NNPadding lists the sides in another order than the scalars of the case, 0, 1,
// 1, 0 against 0, 1, 0, 1, so the two must not be copied from one another.
qir::Layer* MakeTransposed(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::TransposeConv2DLayer>(
        shape, inputs[0], inputs[1], inputs[2], NNSize{2, 2}, NNPadding{0, 1, 1, 0}, NNSize{1, 1});
}

// Window and stride are both 2 in all three dimensions, so the blocks do not overlap and [4, 6, 6]
// becomes [2, 3, 3]. The scalars of the 3D cases have to say the same.
template <typename Pool>
qir::Layer* MakePool3D(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<Pool>(shape, inputs[0], NNSize3D{2, 2, 2}, NNSize3D{2, 2, 2}, NNPadding3D{});
}

// The last argument keeps the reduced dimensions as ones, matching the scalar 1 of the case and
// its output of rank 4.
qir::Layer* MakeMean(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::MeanLayer>(shape, inputs[0], inputs[1], true);
}

// The mode is a template argument so that each instance has the plain signature that the case
// table stores. The target size is not passed, as the result shape holds it; the two flags repeat
// the false ones of the scalars.
template <qir::ResizeLayer::Mode mode>
qir::Layer* MakeResize(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::ResizeLayer>(shape, inputs[0], mode, false, false);
}

qir::Layer* MakeCrop(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::CropAndResizeLayer>(shape, inputs[0], inputs[1], inputs[2], 0.0f,
                                                qir::CropAndResizeLayer::Mode::BILINEAR);
}

qir::Layer* MakeElu(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    auto* const elu = layers.Make<qir::EluLayer>(shape, inputs[0]);
    // Set after creation, as Make is given just the shape and the input; it has to equal the
    // scalar 1.0 of the Elu case.
    elu->mAlpha = 1.0f;
    return elu;
}

// The axis is a template argument for the same reason as the resize mode. The inputs are joined in
// the order given, which the split network below depends on.
template <int32_t axis>
qir::Layer* MakeConcat(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return qir::ConcatLayer::Create(layers.GetContext(), shape, inputs, axis);
}

qir::Layer* MakeSlice(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::SliceLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

// Takes the begins and the strides but skips inputs[2], the ends: with a begin and a step, the
// result shape settles where the slice stops.
qir::Layer* MakeStridedSlice(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::StridedSliceLayer>(shape, inputs[0], inputs[1], inputs[3]);
}

qir::Layer* MakePad(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    // The case pads without giving a value, and the layer expects an operand in that place, so an
    // Invalid tensor fills it.
    qir::Tensor* const none = layers.GetContext().CreateTensor<qir::Invalid>();
    return layers.Make<qir::PadLayer>(shape, inputs[0], inputs[1], none);
}

// Serves both directions between depth and space, which share the block size member. The 2 has to
// match the scalar of both cases.
template <typename Layer>
qir::Layer* MakeBlocks(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    auto* const layer = layers.Make<Layer>(shape, inputs[0]);
    layer->mBlockSize = 2;
    return layer;
}

// The case gives block sizes but no crops, while the reference layer takes both, so crops of zero
// are made here.
qir::Layer* MakeBatchToSpace(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::BatchToSpaceLayer>(shape, inputs[0], inputs[1],
                                               Int32Constant(layers, {2, 2}, {0, 0, 0, 0}));
}

qir::Layer* MakeSpaceToBatch(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::SpaceToBatchLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

// The target shape, inputs[1], is not used, since the result shape says the same.
qir::Layer* MakeReshape(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::ReshapeLayer>(shape, inputs[0]);
}

// The scale of 1.0 repeats the scalar of the case, and -1 selects the last dimension, the
// channels.
qir::Layer* MakeSoftMax(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::SoftMaxLayer>(shape, inputs[0], 1.0f, -1);
}

// The reduce layers take their axes as a constant and not as any tensor, hence the cast: a case
// whose axes were a model input could not be built this way. The reduced dimensions are kept, as
// the flag of each case asks.
template <typename Reduce>
qir::Layer* MakeReduce(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<Reduce>(shape, inputs[0], qir::cast<qir::Constant>(inputs[1]), true);
}

/// A split of [1, 4, 4, 24] into three of 8 channels.
qir::Layer* MakeSplitInThree(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    // The caller passes the shape of one result, which is repeated for the three. This holds only
    // because the parts are equal, 24 / 3 = 8 channels each.
    const qir::Shape shapes[] = {shape, shape, shape};
    return qir::SplitLayer::Create(layers.GetContext(), shapes, inputs[0], 3, true);
}

// Picks one of three layers from the types of the two sides, so one function serves the whole
// quantization table.
qir::Layer* MakeQuantisation(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    const DataType input = inputs[0]->GetShape().GetDataType();
    // The output is tested first: the input of a dequantization is quantized too, so testing the
    // input first would take it for a requantization.
    if (!shape.GetDataType().IsQuantized()) {
        return layers.Make<qir::DequantizeLayer>(shape, inputs[0]);
    }
    if (input.IsQuantized()) {
        return layers.Make<qir::RequantizeLayer>(shape, inputs[0]);
    }
    return layers.Make<qir::QuantizeLayer>(shape, inputs[0]);
}

// The type list of the cases in this file, kept in one place. A second type would need longer test
// names, because the names hold no type.
const std::vector<Type> kInt16 = {Type::Int16};

// Height 5 and width 6 differ, so exchanging the two axes changes the result.
const std::vector<uint32_t> kPlane = {1, 5, 6, 16};
// Twice the height and width of kPlane, which makes the resizes an enlargement by 2.
const std::vector<uint32_t> kLarge = {1, 10, 12, 16};

// Four paddings, two strides, then the window's width and height. On a plane of 9 by 8 this gives
// (9 + 2 - 3) / 2 + 1 = 5 rows and, rounded down, (8 + 2 - 3) / 2 + 1 = 4 columns.
constexpr int32_t kPadded3x3[8] = {1, 1, 1, 1, 2, 2, 3, 3};
// The window is as large as kPlane, width 6 before height 5, so a single value remains for each
// channel.
constexpr int32_t kGlobal6x5[8] = {0, 0, 0, 0, 1, 1, 6, 5};

/// Padding (left, right, top, bottom) 1 and stride 1: the plane kept.
const std::vector<Scalar> kSame = {1, 1, 1, 1, 1, 1};

// Appends to a copy, since the first list is taken by value, so kSame stays as it is for the next
// case. Then(kSame, {QAVREN_FUSED_NONE}) gives seven scalars: four paddings, two strides and the
// activation.
std::vector<Scalar> Then(std::vector<Scalar> scalars, const std::vector<Scalar>& more) {
    scalars.insert(scalars.end(), more.begin(), more.end());
    return scalars;
}

// Zero points are dropped in 16 bits; every scale is the 8-bit case's over 256. A bias's scale
// is the product of its convolution's input and filter scales.
const OperationCase kConvolutions[] = {
    {"Conv2D",
     QAVREN_CONV_2D,
     {{kPlane}, {{8, 3, 3, 16}, 0, 0.0078125f, true}, {{8}, 0, kScale * 0.0078125f, true, true}},
     Then(kSame, {QAVREN_FUSED_NONE}),
     {{1, 5, 6, 8}, 0, 0.5f},
     MakeConvolution<qir::Conv2DLayer>,
     kInt16},
    {"DepthwiseConv2D",
     QAVREN_DEPTHWISE_CONV_2D,
     {{kPlane}, {{1, 3, 3, 16}, 0, 0.0078125f, true}, {{16}, 0, kScale * 0.0078125f, true, true}},
     Then(kSame, {1, QAVREN_FUSED_NONE}),
     {kPlane, 0, 0.25f},
     MakeConvolution<qir::DepthwiseConv2DLayer>,
     kInt16},
    {"GroupConv2D",
     QAVREN_GROUPED_CONV_2D,
     {{kPlane}, {{8, 3, 3, 8}, 0, 0.0078125f, true}, {{8}, 0, kScale * 0.0078125f, true, true}},
     Then(kSame, {2, QAVREN_FUSED_NONE, Scalar::Flag(false)}),
     {{1, 5, 6, 8}, 0, 0.5f},
     MakeConvolution<qir::GroupConv2DLayer>,
     kInt16},
    {"TransposeConv2D",
     QAVREN_TRANSPOSE_CONV_2D,
     {{{1, 4, 4, 8}},
      {{8, 3, 3, 8}, 0, 0.0078125f, true},
      {{8}, 0, kScale * 0.0078125f, true, true}},
     {0, 1, 0, 1, 2, 2, QAVREN_FUSED_NONE, Scalar::Flag(false)},
     {{1, 8, 8, 8}, 0, 0.25f},
     MakeTransposed,
     kInt16},
    {"FullyConnected",
     QAVREN_FULLY_CONNECTED,
     {{{2, 32}}, {{10, 32}, 0, 0.0078125f, true}, {{10}, 0, kScale * 0.0078125f, true, true}},
     kNoActivation,
     {{2, 10}, 0, 0.5f},
     MakeFullyConnected,
     kInt16},
};

// A spec without a scale takes the default of TensorSpec. The 3D pools have no operation code of
// their own here: they use QAVREN_OPERATION_BY_NAME, and the string at the end of the row selects
// the operation, so it cannot be left out.
const OperationCase kPools[] = {
    {"AvgPool2D",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 9, 8, 16}}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}},
     [](KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
         // The array that fills the scalars of this case is also given to the reference layer, so
         // both sides describe one pool. The lambda adds it without a capture, which works because
         // the array is a constant at namespace scope.
         return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, kPadded3x3);
     },
     kInt16},
    {"AvgPool2DWholePlane",
     QAVREN_AVERAGE_POOL_2D,
     {{kPlane}},
     PoolScalars(kGlobal6x5),
     {{1, 1, 1, 16}},
     [](KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
         // The global window pairs with an output plane of 1 by 1; the scalars above it have to
         // use the same array.
         return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, kGlobal6x5);
     },
     kInt16},
    {"MaxPool2D",
     QAVREN_MAX_POOL_2D,
     {{{1, 9, 8, 16}}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}, 0, 0.25f},
     [](KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
         return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kPadded3x3);
     },
     kInt16},
    {"L2Pool2D",
     QAVREN_L2_POOL_2D,
     {{{1, 9, 8, 16}}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}},
     [](KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
         return MakePool<qir::L2Pool2DLayer>(layers, shape, inputs, kPadded3x3);
     },
     kInt16},
    {"AvgPool3D",
     QAVREN_OPERATION_BY_NAME,
     {{{1, 4, 6, 6, 8}}},
     {2, 2, 2, 2, 2, 2, 2, 0},
     {{1, 2, 3, 3, 8}},
     MakePool3D<qir::AvgPool3DLayer>,
     kInt16,
     "TVXEXT_AVERAGE_POOL_3D"},
    {"MaxPool3D",
     QAVREN_OPERATION_BY_NAME,
     {{{1, 4, 6, 6, 8}}},
     {2, 2, 2, 2, 2, 2, 2, 0},
     {{1, 2, 3, 3, 8}},
     MakePool3D<qir::MaxPool3DLayer>,
     kInt16,
     "TVXEXT_MAX_POOL_3D"},
    {"Mean",
     QAVREN_MEAN,
     {{kPlane}, Integers({2}, {1, 2})},
     {1},
     {{1, 1, 1, 16}, 0, 0.25f},
     MakeMean,
     kInt16},
};

// The arithmetic cases give their operands and results different scales where the kind allows it,
// so that rescaling is tested as well. An Add result at 0.1875 takes in an operand at 0.0625, a
// factor of one third that no shift can express. Maximum and Minimum keep one scale throughout.
const OperationCase kElementWise[] = {
    {"Relu", QAVREN_RELU, {{kPlane}}, {}, {kPlane}, Make<qir::ReLULayer>, kInt16},
    {"Relu1", QAVREN_RELU1, {{kPlane}}, {}, {kPlane}, Make<qir::ReLU1Layer>, kInt16},
    {"Relu6", QAVREN_RELU6, {{kPlane}}, {}, {kPlane}, Make<qir::ReLU6Layer>, kInt16},
    {"PRelu",
     QAVREN_PRELU,
     {{kPlane}, {{16}, 0, 0.0625f, true}},
     {},
     {kPlane, 0, 0.1875f},
     Make<qir::PReluLayer>,
     kInt16},
    {"Add",
     QAVREN_ADD,
     {{kPlane}, {kPlane, 0, 0.0625f}},
     kNoActivation,
     {kPlane, 0, 0.1875f},
     Make<qir::ElementWiseAddLayer>,
     kInt16},
    {"Sub",
     QAVREN_SUB,
     {{kPlane, 0, 0.0625f}, {kPlane, 0, 0.25f}},
     kNoActivation,
     {kPlane, 0, 0.1875f},
     Make<qir::ElementWiseSubLayer>,
     kInt16},
    {"Mul",
     QAVREN_MUL,
     {{kPlane}, {kPlane, 0, 0.0625f}},
     kNoActivation,
     {kPlane, 0, 0.25f},
     Make<qir::ElementWiseMulLayer>,
     kInt16},
    {"Maximum",
     QAVREN_MAXIMUM,
     {{kPlane}, {kPlane}},
     {},
     {kPlane},
     Make<qir::ElementWiseMaxLayer>,
     kInt16},
    {"Minimum",
     QAVREN_MINIMUM,
     {{kPlane}, {kPlane}},
     {},
     {kPlane},
     Make<qir::ElementWiseMinLayer>,
     kInt16},
    {"Abs", QAVREN_ABS, {{kPlane}}, {}, {kPlane, 0, 0.0625f}, Make<qir::AbsLayer>, kInt16},
    {"Neg", QAVREN_NEG, {{kPlane}}, {}, {kPlane, 0, 0.1875f}, Make<qir::NegLayer>, kInt16},
    {"Square",
     QAVREN_OPERATION_BY_NAME,
     {{kPlane, 0, 0.0625f}},
     {},
     {kPlane, 0, 0.25f},
     Make<qir::SquareLayer>,
     kInt16,
     "TVXEXT_SQUARE"},
    // Constants of a sum and a product: channel-wise coefficients.
    {"ChannelWiseAdd",
     QAVREN_ADD,
     {{kPlane}, {{16}, 0, 0.0625f, true}},
     kNoActivation,
     {kPlane, 0, 0.1875f},
     Make<qir::ElementWiseAddLayer>,
     kInt16},
    {"ChannelWiseMul",
     QAVREN_MUL,
     {{kPlane}, {{16}, 0, 0.0625f, true}},
     kNoActivation,
     {kPlane, 0, 0.25f},
     Make<qir::ElementWiseMulLayer>,
     kInt16},
};

// The scalars give the width before the height, 12 and 10, while kLarge lists the height first.
// CropAndResize takes two boxes, the whole image and the part from 0.2, 0.1 to 0.8, 0.6, both from
// batch 0, so its result has two batches of 5 by 6. The boxes stay Float32 although the data is
// 16-bit.
const OperationCase kResizes[] = {
    {"ResizeBilinear",
     QAVREN_RESIZE_BILINEAR,
     {{kPlane}},
     {12, 10, Scalar::Flag(false), Scalar::Flag(false), Scalar::Flag(false)},
     {kLarge},
     MakeResize<qir::ResizeLayer::Mode::BILINEAR>,
     kInt16},
    {"ResizeNearest",
     QAVREN_RESIZE_NEAREST_NEIGHBOR,
     {{kPlane}},
     {12, 10, Scalar::Flag(false), Scalar::Flag(false), Scalar::Flag(false)},
     {kLarge},
     MakeResize<qir::ResizeLayer::Mode::NEAREST>,
     kInt16},
    {"CropAndResize",
     QAVREN_OPERATION_BY_NAME,
     {{kLarge},
      {{2, 4}, 0, 1.0f, true, false, DataType::Float32, {0.0, 0.0, 1.0, 1.0, 0.2, 0.1, 0.8, 0.6}},
      Integers({2}, {0, 0}),
      Integers({2}, {5, 6})},
     {Scalar::Float(0.0f), 1},
     {{2, 5, 6, 16}},
     MakeCrop,
     kInt16,
     "TVXEXT_CROP_AND_RESIZE"},
};

// These kinds rearrange values, so no row gives a scale and both sides share the default. The
// shapes follow from the operands. StridedSlice takes rows 1, 3, 5 and 7, four of eight. Pad turns
// a height of 4 into 1 + 4 + 2 = 7. SpaceToBatch pads 3 by 5 to 4 by 6, and blocks of 2 by 2 then
// give four batches of 2 by 3.
const OperationCase kMoves[] = {
    {"Concat",
     QAVREN_CONCATENATION,
     {{{1, 4, 4, 16}}, {{1, 4, 4, 8}}},
     {3},
     {{1, 4, 4, 24}},
     MakeConcat<3>,
     kInt16},
    {"Slice",
     QAVREN_SLICE,
     {{{1, 6, 6, 20}}, Integers({4}, {0, 1, 2, 3}), Integers({4}, {1, 4, 3, 9})},
     {},
     {{1, 4, 3, 9}},
     MakeSlice,
     kInt16},
    {"StridedSlice",
     QAVREN_STRIDED_SLICE,
     {{{1, 8, 8, 16}},
      Integers({4}, {0, 1, 0, 0}),
      Integers({4}, {1, 8, 8, 16}),
      Integers({4}, {1, 2, 2, 1})},
     {0, 0, 0},
     {{1, 4, 4, 16}},
     MakeStridedSlice,
     kInt16},
    {"Pad",
     QAVREN_PAD,
     {{{1, 4, 4, 16}}, Integers({4, 2}, {0, 0, 1, 2, 2, 1, 0, 0})},
     {},
     {{1, 7, 7, 16}},
     MakePad,
     kInt16},
    {"Transpose",
     QAVREN_TRANSPOSE,
     {{{1, 4, 6, 16}}, Integers({4}, {0, 2, 1, 3})},
     {},
     {{1, 6, 4, 16}},
     Make<qir::TransposeLayer>,
     kInt16},
    {"Tile",
     QAVREN_TILE,
     {{{1, 2, 3, 16}}, Integers({4}, {1, 2, 1, 2})},
     {},
     {{1, 4, 3, 32}},
     Make<qir::TileLayer>,
     kInt16},
    {"DepthToSpace",
     QAVREN_DEPTH_TO_SPACE,
     {{{1, 3, 4, 16}}},
     {2},
     {{1, 6, 8, 4}},
     MakeBlocks<qir::DepthToSpaceLayer>,
     kInt16},
    {"SpaceToDepth",
     QAVREN_SPACE_TO_DEPTH,
     {{{1, 4, 6, 16}}},
     {2},
     {{1, 2, 3, 64}},
     MakeBlocks<qir::SpaceToDepthLayer>,
     kInt16},
    {"BatchToSpace",
     QAVREN_BATCH_TO_SPACE_ND,
     {{{4, 2, 3, 16}}, Integers({2}, {2, 2})},
     {},
     {{1, 4, 6, 16}},
     MakeBatchToSpace,
     kInt16},
    {"SpaceToBatch",
     QAVREN_SPACE_TO_BATCH_ND,
     {{{1, 3, 5, 16}}, Integers({2}, {2, 2}), Integers({2, 2}, {1, 0, 0, 1})},
     {},
     {{4, 2, 3, 16}},
     MakeSpaceToBatch,
     kInt16},
};

// ReduceMax removes the plane and ReduceMin the channels. The axis -1 counts from the end, so [1,
// 4, 6, 16] becomes [1, 4, 6, 1].
const OperationCase kReductions[] = {
    {"Reshape",
     QAVREN_RESHAPE,
     {{{1, 2, 3, 16}}, Integers({2}, {6, 16})},
     {},
     {{6, 16}},
     MakeReshape,
     kInt16},
    {"ReduceMax",
     QAVREN_REDUCE_MAX,
     {{{1, 4, 6, 16}}, Integers({2}, {1, 2})},
     {Scalar::Flag(true)},
     {{1, 1, 1, 16}},
     MakeReduce<qir::ReduceMaxLayer>,
     kInt16},
    {"ReduceMin",
     QAVREN_REDUCE_MIN,
     {{{1, 4, 6, 16}}, Integers({1}, {-1})},
     {Scalar::Flag(true)},
     {{1, 4, 6, 1}},
     MakeReduce<qir::ReduceMinLayer>,
     kInt16},
};

// Quantize and Requantize share one operation code; the type of the input tells them apart, just
// as it does in MakeQuantisation. The step from 0.05 to 0.08 is a factor of 0.625, so the codes
// are really recomputed.
const OperationCase kQuantisations[] = {
    {"Quantize",
     QAVREN_QUANTIZE,
     {Floats(kPlane, DataType::Float16)},
     {},
     {kPlane, 0, 0.03125f},
     MakeQuantisation,
     kInt16},
    {"Dequantize",
     QAVREN_DEQUANTIZE,
     {{kPlane, 0, 0.03125f}},
     {},
     Floats(kPlane, DataType::Float16),
     MakeQuantisation,
     kInt16},
    {"Requantize",
     QAVREN_QUANTIZE,
     {{kPlane, 0, 0.05f}},
     {},
     {kPlane, 0, 0.08f},
     MakeQuantisation,
     kInt16},
};

class KRIXInt16Run : public ::testing::TestWithParam<RunCase> {};

// Both sides come from one case: the code and scalars describe the operation to the C interface,
// and the Make function builds the layer that the reference evaluates. A mismatch between them
// fails here like a wrong result.
TEST_P(KRIXInt16Run, GivesTheReferenceEvaluatorsValuesWithinAStep) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

// Shared by all the refused curves. It has to stay above kRefused, which copies it while the
// file's constants are initialised in order.
const std::string kLookup = "16-bit lookup activations lose the precision.";

/// An operation that the accelerator refuses in 16 bits, and the reason the compile's report
/// gives.
struct RefusedCase {
    // A full case, although its layer function is not called by the test: the model is built from
    // the code, the scalars and the tensor specs.
    OperationCase operation;
    // Looked for anywhere in the log, so a part of the message would be enough, unlike a match of
    // the whole line.
    std::string reason;
};

// Used when GoogleTest prints the parameter of a failing test; the test names come from the
// function given at the instantiation.
void PrintTo(const RefusedCase& test, std::ostream* out) {
    *out << test.operation.name;
}

// A 16-bit lookup table interpolates 256 straight segments of 256 input codes each, which miss
// these curved functions by several steps between the samples; a softmax computes in half
// precision, whose 11 significant bits fall short of the 16-bit grid. The verifier refuses them.
const RefusedCase kRefused[] = {
    {{"Logistic",
      QAVREN_LOGISTIC,
      {{kPlane}},
      {},
      {kPlane, 0, 1.0f / 128},
      Make<qir::SigmoidLayer>,
      kInt16},
     kLookup},
    {{"Tanh", QAVREN_TANH, {{kPlane}}, {}, {kPlane, 0, 1.0f / 128}, Make<qir::TanhLayer>, kInt16},
     kLookup},
    {{"Exp",
      QAVREN_EXP,
      {{kPlane, 0, 0.03125f}},
      {},
      {kPlane, 0, 0.0625f},
      Make<qir::ExpLayer>,
      kInt16},
     kLookup},
    {{"Sqrt",
      QAVREN_SQRT,
      {{kPlane, 0, 0.03125f}},
      {},
      {kPlane, 0, 0.015625f},
      Make<qir::SqrtLayer>,
      kInt16},
     kLookup},
    {{"Elu",
      QAVREN_ELU,
      {{kPlane}},
      {Scalar::TypedFloat(1.0f)},
      {kPlane, 0, 0.0625f},
      MakeElu,
      kInt16},
     kLookup},
    {{"HardSwish",
      QAVREN_HARD_SWISH,
      {{kPlane}},
      {},
      {kPlane, 0, 0.0625f},
      Make<qir::HardSwishLayer>,
      kInt16},
     kLookup},
    // What the interface asks of a 16-bit softmax's result: a scale of 2^-15.
    {{"SoftMax",
      QAVREN_SOFTMAX,
      {{{1, 2, 3, 16}}},
      {Scalar::TypedFloat(1.0f)},
      {{1, 2, 3, 16}, 0, 1.0f / 128},
      MakeSoftMax,
      kInt16},
     "16-bit Softmax loses the precision of half floats."},
};

class KRIXInt16Refused : public ::testing::TestWithParam<RefusedCase> {};

// Builds the operation through the C interface and expects two things of the compile: no result,
// and a log that holds the reason.
TEST_P(KRIXInt16Refused, IsRefusedWithItsReason) {
    const OperationCase& operation = GetParam().operation;
    // A copy, because the output has to follow the inputs in one list and the parameter is
    // constant.
    std::vector<TensorSpec> specs = operation.inputs;
    specs.push_back(operation.output);
    // The operation reads tensor 0 and writes tensor 1. These fixed indices fit the refused kinds,
    // which have one data input each; a kind of two inputs would need {0, 1} and an output of 2.
    const Model model(specs, {{operation.code, {0}, operation.scalars, 1}}, Type::Int16);
    // The interface has to accept the model first; otherwise an empty result below could come from
    // a malformed model and not from the refusal.
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    std::string log;
    const qir::Shape output = ShapeOf(operation.output, Type::Int16);
    // In bytes, two for each 16-bit element: a result of 1 * 5 * 6 * 16 = 480 elements needs 960.
    const size_t outputSize = output.GetDimensions().GetSize() * 2;
    // An expectation and not an assertion, so that the log is still checked when a kind is
    // unexpectedly accepted.
    EXPECT_TRUE(CompileAndRun(model, model.Inputs(), outputSize, log).empty());
    EXPECT_THAT(log, ::testing::HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXInt16Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.operation.name); });

// Gathers the tables into one suite. A table that is not added here compiles but its cases do not
// run, and names have to be unique across all the tables, not just within one.
std::vector<RunCase> AllCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kConvolutions);
    AddCases(cases, kPools);
    AddCases(cases, kElementWise);
    AddCases(cases, kResizes);
    AddCases(cases, kMoves);
    AddCases(cases, kReductions);
    AddCases(cases, kQuantisations);
    return cases;
}

// The name is that of the operation alone, which stays unique as long as each case runs in a
// single type.
INSTANTIATE_TEST_SUITE_P(Layers, KRIXInt16Run, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return std::string(info.param.operation.name); });

// A split has a result per part: its parts reordered by a concatenation.
const NetworkCase kSplit = {
    "Split",
    {{{1, 4, 4, 24}}, {{1, 4, 4, 8}}, {{1, 4, 4, 8}}, {{1, 4, 4, 8}}, {{1, 4, 4, 24}}},
    {{QAVREN_SPLIT, {0}, {3, 3}, 1, {2, 3}}, {QAVREN_CONCATENATION, {3, 1, 2}, {3}, 4}},
    {MakeSplitInThree, MakeConcat<3>},
    {false, false},
    {},
    kInt16,
};

// The split turns tensor 0 into tensors 1, 2 and 3, and the concatenation joins them as 3, 1, 2
// into tensor 4. Input channels 16 to 23 therefore come first, then 0 to 7, then 8 to 15, so parts
// that were mixed up, or a split that was simply cancelled against the concatenation, would give
// wrong values.
TEST(KRIXInt16Network, SplitGivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(kSplit, Type::Int16);
}

}  // namespace
}  // namespace qavren::test
