#pragma once

// The derivation rule of every kind: one overload per class, one per family base that its
// members share, or one template for the kinds of a concept. Layer::DeriveShape calls the overload
// that fits a layer's class best, so a kind without a rule does not compile. Each rule reads the
// entries of its operands by index: the dispatch has made sure that the list has one for each
// operand.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::shape {

using Derived = std::optional<DimensionsList>;

/// The extents of a list, to change some and make a new list of them.
using Extents = SmallVector<uint32_t, 5>;

inline Extents ExtentsOf(const Dimensions& dims) {
    return Extents(dims.begin(), dims.end());
}

/// A result of one entry.
inline Derived Single(const Dimensions& dims) {
    return DimensionsList{dims};
}

class ShapeCheck;

/// The entry of an operand tensor in a list derived from the tensors' own shapes: its extents,
/// or none when it has no data type.
Dimensions OperandDimensions(const Tensor& tensor);

/// One spatial axis of a window that slides over the input: of a convolution or a pooling.
struct WindowAxis {
    std::string_view name;  ///< of the output extent, such as "output height"
    uint32_t input;
    uint32_t span;  ///< the dilated kernel extent, or the filter extent
    uint32_t stride;
    uint32_t padSum;
};

/// (input + padSum - span) / stride + 1, the quotient truncated towards zero and 0 for a zero
/// stride; nothing, after the check's record, when that is not a valid extent.
std::optional<uint32_t> WindowExtent(const ShapeCheck& check, const WindowAxis& axis);

// Activation and arg kinds. The activations keep the shape of their first operand; the soft-max
// kinds, whose own overloads fit them better than the family's, also check their axis.
Derived DeriveShapeImpl(const ActivationBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const SoftMaxLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const LogSoftMaxLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ArgBase& layer, ArrayRef<Dimensions> operands);

// Element-wise, comparison, logical and channel-wise kinds.
Derived DeriveShapeImpl(const ElementWiseBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ComparisonBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const BinaryLogicalBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ChannelWiseBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ChannelWiseMulAddLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ChannelShuffleLayer& layer, ArrayRef<Dimensions> operands);

// Convolutions.
Derived DeriveShapeImpl(const Conv2DLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const DepthwiseConv2DLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const GroupConv2DLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const TransposeConv2DLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const TransposeConv2DVariant& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const Conv3DLayer& layer, ArrayRef<Dimensions> operands);

// Matrix products.
Derived DeriveShapeImpl(const FullyConnectedLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const BatchMatMulLayer& layer, ArrayRef<Dimensions> operands);

// Pooling and padding.
Derived DeriveShapeImpl(const Pool2DBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const Pool3DBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const PadBase& layer, ArrayRef<Dimensions> operands);

// Normalisation.
Derived DeriveShapeImpl(const L2NormLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const InstanceNormLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const LayerNormLayer& layer, ArrayRef<Dimensions> operands);

// Recurrent and detection kinds.
Derived DeriveShapeImpl(const LSTMLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const QLSTMLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const QLSTMV2Layer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const BoxNmsLimitLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const BboxTransformLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const GenerateProposalsLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const HeatmapMaxKeyLayer& layer, ArrayRef<Dimensions> operands);

// Rearrangement and memory kinds.
Derived DeriveShapeImpl(const BatchToSpaceLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const DepthToSpaceLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const SpaceToBatchLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const SpaceToDepthLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ConcatLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const GatherLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const LoadLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const InitOnceLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const StoreLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const RelayoutLayer& layer, ArrayRef<Dimensions> operands);

// Image-format kinds.
Derived DeriveShapeImpl(const BayerToRGBLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const RGBToBayerLayer& layer, ArrayRef<Dimensions> operands);

// Reductions.
Derived DeriveShapeImpl(const ReduceBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const TopKLayer& layer, ArrayRef<Dimensions> operands);

// Kinds that keep the shape of their first operand, whatever the other operands hold.
Derived DeriveShapeImpl(const SingleOperandElementWiseBase& layer, ArrayRef<Dimensions> operands);

/// The kinds outside the activation and single-operand families whose result is a copy of their
/// first operand: conversions,
/// copies, the logical negation, the power (its exponent is not compared) and the local response
/// normalisation.
template <typename Class>
concept KeepsFirstOperandShape =
    std::same_as<Class, QuantizeLayer> || std::same_as<Class, DequantizeLayer> ||
    std::same_as<Class, RequantizeLayer> || std::same_as<Class, CastLayer> ||
    std::same_as<Class, IdentityLayer> || std::same_as<Class, LogicalNotLayer> ||
    std::same_as<Class, PowLayer> || std::same_as<Class, LRNLayer>;

template <KeepsFirstOperandShape Class>
Derived DeriveShapeImpl(const Class&, ArrayRef<Dimensions> operands) {
    return Single(operands[0]);
}

Derived DeriveShapeImpl(const ReverseLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const SelectLayer& layer, ArrayRef<Dimensions> operands);

// Reshapes and transposes.
Derived DeriveShapeImpl(const ReshapeLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const TransposeLayer& layer, ArrayRef<Dimensions> operands);

// Slices, splits, packs and unpacks.
Derived DeriveShapeImpl(const SliceLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const StridedSliceLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const SplitLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const PackLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const UnpackLayer& layer, ArrayRef<Dimensions> operands);

// Resampling kinds.
Derived DeriveShapeImpl(const ResizeLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const CropAndResizeLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const RoiAlignLayer& layer, ArrayRef<Dimensions> operands);

// Composites.
Derived DeriveShapeImpl(const CompositeLayer& layer, ArrayRef<Dimensions> operands);

// Kinds that refuse to derive.
Derived DeriveShapeImpl(const TileLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const FillLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const AfbcCompressLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const AfbcDecompressLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const ControlFlowBase& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const UnknownLayer& layer, ArrayRef<Dimensions> operands);
Derived DeriveShapeImpl(const CustomLayerBase& layer, ArrayRef<Dimensions> operands);

}  // namespace qavren::qir::shape
