#pragma once

// The check of every kind: one overload per class, or one per family base that its members share.
// Layer::Verify calls the overload that fits a layer's class best, so a kind without a check does
// not compile. A check tests its conditions in order and stops at the first that fails, which
// writes one WARNING record; the closing ERROR is Layer::Verify's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::verify {

// The messages that many checks share.
inline constexpr std::string_view kOutputTypeMismatch = "output type is incompatible with inputs";
inline constexpr std::string_view kInputTypesMismatch =
    "input types are incompatible with each other";
inline constexpr std::string_view kOutputShapeMismatch = "output shape is incompatible with inputs";
inline constexpr std::string_view kInputShapesMismatch =
    "input shapes are incompatible with each other";
inline constexpr std::string_view kInputRankInvalid = "input rank is invalid";
inline constexpr std::string_view kOutputRankInvalid = "output rank is invalid";
inline constexpr std::string_view kWeightRankInvalid = "weight rank is invalid";
inline constexpr std::string_view kInputTypeInvalid = "input type is invalid";
inline constexpr std::string_view kOutputTypeInvalid = "output type is invalid";
inline constexpr std::string_view kUnknownInputChannel = "Unknown input channel.";
inline constexpr std::string_view kUnknownOutputChannel = "Unknown output channel.";
inline constexpr std::string_view kAxisOutOfRange = "Axis must be in the range [-n, n).";
inline constexpr std::string_view kRequantUnsupported = "requant output tensor is unsupported";
inline constexpr std::string_view kNoInput = "Number of input should not be zero.";
inline constexpr std::string_view kNoResult = "Number of result should not be zero.";
inline constexpr std::string_view kValuesUnreadable =
    "Operand values should be constant Int32 data.";

/// Writes `message` as a WARNING record when `condition` is false, and returns `condition`: the
/// conditions of a check chain with && and stop at the first that fails.
bool Require(bool condition, std::string_view message);

/// Equal type bytes but for the asymmetric bit: the element kind and the quantised bit agree.
bool IsSameType(DataType a, DataType b);

inline const Shape& OperandShape(const Layer& layer, size_t index) {
    return layer.GetOperand(index)->GetShape();
}
inline const Dimensions& OperandDims(const Layer& layer, size_t index) {
    return OperandShape(layer, index).GetDimensions();
}
inline const Shape& ResultShape(const Layer& layer, size_t index = 0) {
    return layer.GetResult(index)->GetShape();
}
inline const Dimensions& ResultDims(const Layer& layer, size_t index = 0) {
    return ResultShape(layer, index).GetDimensions();
}

/// The type byte of operand `index` is exactly `type`.
inline bool HasType(const Layer& layer, size_t index, DataType type) {
    return OperandShape(layer, index).GetDataType() == type;
}

/// An axis that later code indexes the input's extents with lies below the input's rank.
inline bool RequireAxisInRange(const Layer& layer, uint32_t axis) {
    return Require(axis < OperandShape(layer, 0).GetRank(), kAxisOutOfRange);
}

/// Rule Q: moving data from `from` into `to` keeps its quantisation.
bool RequireNoRequant(const Shape& from, const Shape& to);

/// Rules R4in and R4out: the input's and the output's rank is 4.
bool RequireRank4(const Layer& layer);

/// The integers of the constant operand `index`. A later step that needs them cannot be taken
/// on an operand that is no constant, or whose data is shorter than its shape: that writes a
/// WARNING and gives nothing.
std::optional<ArrayRef<int32_t>> RequireInts(const Layer& layer, size_t index);

/// A pitch has room for the W, H and C extents of `dims`. A failure names `which` pitch and gives
/// both pitches.
bool RequirePitchFits(const Pitch& pitch, const Dimensions& dims, std::string_view which);

/// Rule T: the input and the output have the same type.
bool RequireSameTypeAsOutput(const Layer& layer, size_t operand = 0);

/// Rules A and R: the input's extents are the output's.
bool RequireSameExtentsAsOutput(const Layer& layer);

/// Results of fixed extents over operands of fixed extents have the extents that the layer
/// derives from its operands (the derivation writes its own ERROR where it fails); the rule
/// passes where an extent is dynamic.
bool RequireDerivedExtents(const Layer& layer);

/// Rule B: where the output is fixed, the inputs broadcast to it.
bool RequireBroadcastable(const Layer& layer, const Tensor* input1, const Tensor* input2);

// Activation kinds.
bool VerifyImpl(const ActivationBase& layer);
bool VerifyImpl(const PReluLayer& layer);
bool VerifyImpl(const SoftMaxLayer& layer);
bool VerifyImpl(const LogSoftMaxLayer& layer);
bool VerifyImpl(const HardSwishLayer& layer);

// Element-wise, channel-wise, comparison, logical and unary kinds.
bool VerifyImpl(const ChannelWiseBase& layer);
bool VerifyImpl(const ChannelWiseMulAddLayer& layer);
bool VerifyImpl(const ElementWiseBase& layer);
bool VerifyImpl(const ComparisonBase& layer);
bool VerifyImpl(const LogicalNotLayer& layer);
bool VerifyImpl(const BinaryLogicalBase& layer);
bool VerifyImpl(const SingleOperandElementWiseBase& layer);
bool VerifyImpl(const PowLayer& layer);
bool VerifyImpl(const SelectLayer& layer);

// Type conversions and normalisations.
bool VerifyImpl(const CastLayer& layer);
bool VerifyImpl(const IdentityLayer& layer);
bool VerifyImpl(const DequantizeLayer& layer);
bool VerifyImpl(const QuantizeLayer& layer);
bool VerifyImpl(const RequantizeLayer& layer);
bool VerifyImpl(const L2NormLayer& layer);
bool VerifyImpl(const LRNLayer& layer);
bool VerifyImpl(const InstanceNormLayer& layer);
bool VerifyImpl(const LayerNormLayer& layer);

// Convolutions and matrix products.
bool VerifyImpl(const ConvolutionBase& layer);
bool VerifyImpl(const Convolution2DBase& layer);
bool VerifyImpl(const Conv2DLayer& layer);
bool VerifyImpl(const DepthwiseConv2DLayer& layer);
bool VerifyImpl(const GroupConv2DLayer& layer);
bool VerifyImpl(const TransposeConv2DLayer& layer);
bool VerifyImpl(const TransposeConv2DVariant& layer);
bool VerifyImpl(const Convolution3DBase& layer);
bool VerifyImpl(const Conv3DLayer& layer);
bool VerifyImpl(const FullyConnectedLayer& layer);
bool VerifyImpl(const BatchMatMulLayer& layer);

// Pooling kinds.
bool VerifyImpl(const Pool2DBase& layer);
bool VerifyImpl(const Pool3DBase& layer);

// Reductions, and the kinds that pick or make elements.
bool VerifyImpl(const ArgBase& layer);
bool VerifyImpl(const ReduceBase& layer);
bool VerifyImpl(const MeanLayer& layer);
bool VerifyImpl(const SumLayer& layer);
bool VerifyImpl(const GatherLayer& layer);
bool VerifyImpl(const TopKLayer& layer);
bool VerifyImpl(const FillLayer& layer);

// Data-movement kinds.
bool VerifyImpl(const BatchToSpaceLayer& layer);
bool VerifyImpl(const SpaceToBatchLayer& layer);
bool VerifyImpl(const DepthToSpaceLayer& layer);
bool VerifyImpl(const SpaceToDepthLayer& layer);
bool VerifyImpl(const ChannelShuffleLayer& layer);
bool VerifyImpl(const ConcatLayer& layer);
bool VerifyImpl(const SplitLayer& layer);
bool VerifyImpl(const PackLayer& layer);
bool VerifyImpl(const UnpackLayer& layer);
bool VerifyImpl(const ReshapeLayer& layer);
bool VerifyImpl(const TileLayer& layer);
bool VerifyImpl(const TransposeLayer& layer);
bool VerifyImpl(const ReverseLayer& layer);
bool VerifyImpl(const PadBase& layer);
bool VerifyImpl(const MirrorPadLayer& layer);
bool VerifyImpl(const PadLayer& layer);
bool VerifyImpl(const RepeatPadLayer& layer);
bool VerifyImpl(const SliceBase& layer);
bool VerifyImpl(const SliceLayer& layer);
bool VerifyImpl(const StridedSliceLayer& layer);
bool VerifyImpl(const ResizeBase& layer);
bool VerifyImpl(const ResizeLayer& layer);
bool VerifyImpl(const CropAndResizeLayer& layer);
bool VerifyImpl(const RelayoutLayer& layer);
bool VerifyImpl(const LoadLayer& layer);
bool VerifyImpl(const StoreLayer& layer);

// Detection kinds.
bool VerifyImpl(const BoxNmsLimitLayer& layer);
bool VerifyImpl(const BboxTransformLayer& layer);
bool VerifyImpl(const GenerateProposalsLayer& layer);
bool VerifyImpl(const HeatmapMaxKeyLayer& layer);
bool VerifyImpl(const RoiAlignLayer& layer);

// Recurrent kinds.
bool VerifyImpl(const LSTMLayer& layer);
bool VerifyImpl(const QLSTMLayer& layer);
bool VerifyImpl(const QLSTMV2Layer& layer);

// Control-flow, state and structural kinds.
bool VerifyImpl(const IfLayer& layer);
bool VerifyImpl(const WhileLayer& layer);
bool VerifyImpl(const InitOnceLayer& layer);
bool VerifyImpl(const UpdateInputLayer& layer);
bool VerifyImpl(const CompositeLayer& layer);
bool VerifyImpl(const CustomLayerBase& layer);
bool VerifyImpl(const OutputLayer& layer);
bool VerifyImpl(const WaitLayer& layer);
bool VerifyImpl(const WakeLayer& layer);
bool VerifyImpl(const UnknownLayer& layer);
bool VerifyImpl(const NopLayer& layer);

// Image-format kinds.
bool VerifyImpl(const AfbcCompressLayer& layer);
bool VerifyImpl(const AfbcDecompressLayer& layer);
bool VerifyImpl(const BayerToRGBLayer& layer);
bool VerifyImpl(const RGBToBayerLayer& layer);

}  // namespace qavren::qir::verify
