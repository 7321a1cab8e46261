#pragma once

// The inverse derivation rule of every kind: one overload per class, one per family base that its
// members share, or one template for the kinds of a concept. Layer::InvDeriveShape calls the
// overload that fits a layer's class best, so a kind without a rule does not compile. Before it
// does, it has made sure that the output region has an entry 0 of the rank of result 0, and of
// rank 4 at least for the kinds whose rules address N, H, W and C; a rule indexes that entry
// freely. Operand extents are read through ExtentAt, so that a malformed layer reads no further
// than its tensors' extents.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "qavren/qir/inverse/InverseShape.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::inverse {

using Derived = std::optional<InvShapeDerivation>;

/// The extents of a list by position, to change some and make a new list of them.
using Extents = SmallVector<uint32_t, 5>;

inline Extents ExtentsOf(const Dimensions& dims) {
    return Extents(dims.begin(), dims.end());
}

/// The extent at `position`; 0 beyond the rank.
inline uint32_t ExtentAt(const Dimensions& dims, size_t position) {
    return position < dims.GetRank() ? dims.GetDims()[position] : 0;
}

inline uint32_t ExtentAt(const Tensor* tensor, size_t position) {
    return ExtentAt(tensor->GetShape().GetDimensions(), position);
}

/// The extents of `tensor` with the one at `position` replaced; as they are beyond its rank.
Dimensions ReplacedAt(const Tensor* tensor, size_t position, uint32_t extent);

/// An amount of padding as a pair stores it: a negative one as 0, one above 255 as 255.
uint8_t ToPadding(int64_t amount);

/// `count` zero pairs.
inline PaddingPairs ZeroPaddings(size_t count = 4) {
    return PaddingPairs(count, PaddingPair{});
}

/// Writes the ERROR record "{layer} inverse shape derivation is not supported." and returns no
/// result.
Derived Unsupported(const Layer& layer);

/// Writes the WARNING record "{layer}: " and the sentence.
void Warn(const Layer& layer, std::string_view sentence);

/// Rewrites position `axis` of the region from the output window on that axis to the input
/// window that it reads: the window of `kernel` taps `dilation` apart, `stride` apart for each
/// output element, `padBefore` elements before the input. The parts of the window outside the
/// input become the pair's paddings; the input's extent comes from `input`. `paddings` has a pair
/// at `axis`.
void RefineShapeOffsetPadding(const Tensor* input, Extents& size, Extents& offset,
                              PaddingPairs& paddings, uint32_t kernel, uint32_t stride,
                              uint32_t padBefore, uint32_t dilation, int32_t axis);

/// The input range of one axis of a transposed convolution.
struct TransposeConvTile {
    uint32_t start = 0;   ///< the first input element of the range
    uint32_t count = 0;   ///< the input elements in the range
    PaddingPair padding;  ///< the window's positions without an input element around them

    bool operator==(const TransposeConvTile&) const = default;
};

/// The input elements that the output range [o, o + n) of one axis reads, over an input of `E`
/// elements stretched by `s` and padded by `padBefore` and `padAfter` (negative amounts crop),
/// under a kernel window of `K` positions. A range that starts at output 0 takes the whole leading
/// padding, one that ends at the last output position the whole trailing padding.
TransposeConvTile transposeConvTiler(uint32_t n, uint32_t o, uint32_t E, uint32_t s, uint32_t K,
                                     int64_t padBefore, int64_t padAfter, bool atStart, bool atEnd);

// Kinds whose operands carry the region as it is (element-wise, activations, conversions).
Derived InvDeriveShapeImpl(const ActivationBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const SingleOperandElementWiseBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const ElementWiseBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const ComparisonBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const BinaryLogicalBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const ChannelWiseBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const ChannelWiseMulAddLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const InitOnceLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);

/// Kinds outside those families whose only data operand is operand 0, which reads the region as
/// it is: also where an output element depends on more than the input element at its position.
template <typename Class>
concept ReadsRegionOfFirstOperand =
    std::same_as<Class, ChannelShuffleLayer> || std::same_as<Class, LogicalNotLayer> ||
    std::same_as<Class, DequantizeLayer> || std::same_as<Class, LayerNormLayer> ||
    std::same_as<Class, LRNLayer> || std::same_as<Class, QuantizeLayer> ||
    std::same_as<Class, RequantizeLayer> || std::same_as<Class, CastLayer> ||
    std::same_as<Class, RelayoutLayer> || std::same_as<Class, IdentityLayer>;

template <ReadsRegionOfFirstOperand Class>
Derived InvDeriveShapeImpl(const Class& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return deriveSingleInput(layer.GetOperand(0), sizes, offsets);
}

/// The number of leading operands that carry the region; the others are parameters.
template <typename Class>
inline constexpr size_t kRegionOperands = 0;
template <>
inline constexpr size_t kRegionOperands<L2NormLayer> = 1;
template <>
inline constexpr size_t kRegionOperands<InstanceNormLayer> = 1;
template <>
inline constexpr size_t kRegionOperands<PowLayer> = 1;
template <>
inline constexpr size_t kRegionOperands<SelectLayer> = 2;
template <>
inline constexpr size_t kRegionOperands<FillLayer> = 1;

template <typename Class>
concept HasParameterOperands = kRegionOperands<Class> >
0;

/// One description per operand: the region for the first `regionOperands`, an empty region for
/// the others.
Derived LeadingRegions(const Layer& layer, size_t regionOperands, const DimensionsList& sizes,
                       const DimensionsList& offsets);

template <HasParameterOperands Class>
Derived InvDeriveShapeImpl(const Class& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets) {
    return LeadingRegions(layer, kRegionOperands<Class>, sizes, offsets);
}

/// Kinds without operands: one empty region of no tensor.
template <typename Class>
concept HasNoOperands = Class::kOperandForm == OperandForm::None;

template <HasNoOperands Class>
Derived InvDeriveShapeImpl(const Class&, const DimensionsList&, const DimensionsList&) {
    InvShapeDerivation derivation;
    derivation.descriptions.push_back(InvShapeDescription::Empty(nullptr));
    return derivation;
}

// Windows: convolutions, pooling, fully connected and padding.
Derived InvDeriveShapeImpl(const Conv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const DepthwiseConv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const GroupConv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const TransposeConv2DLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const TransposeConv2DVariant& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const FullyConnectedLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const Pool2DBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const PadBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);

// Reductions, concatenation, rearranging, memory and detection kinds.
Derived InvDeriveShapeImpl(const ArgBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const ReduceBase& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const MeanLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const ConcatLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const DepthToSpaceLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const BatchToSpaceLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const BayerToRGBLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const RGBToBayerLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const LoadLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const StoreLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const HeatmapMaxKeyLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const BoxNmsLimitLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);
Derived InvDeriveShapeImpl(const BboxTransformLayer& layer, const DimensionsList& sizes,
                           const DimensionsList& offsets);

/// The kinds that cannot tell which part of an operand a part of their result reads: the
/// output region alone does not say it, or the kind leaves it to its sub-layers or called graphs.
inline constexpr Layer::Kind kUnsupportedKinds[] = {
    Layer::Kind::BatchMatMulLayer,    Layer::Kind::IfLayer,
    Layer::Kind::WhileLayer,          Layer::Kind::Conv3DLayer,
    Layer::Kind::GatherLayer,         Layer::Kind::GenerateProposalsLayer,
    Layer::Kind::LSTMLayer,           Layer::Kind::AvgPool3DLayer,
    Layer::Kind::L2Pool3DLayer,       Layer::Kind::MaxPool3DLayer,
    Layer::Kind::MinPool3DLayer,      Layer::Kind::QLSTMLayer,
    Layer::Kind::QLSTMV2Layer,        Layer::Kind::ReshapeLayer,
    Layer::Kind::ReverseLayer,        Layer::Kind::CropAndResizeLayer,
    Layer::Kind::ResizeLayer,         Layer::Kind::RoiAlignLayer,
    Layer::Kind::SliceLayer,          Layer::Kind::StridedSliceLayer,
    Layer::Kind::SpaceToBatchLayer,   Layer::Kind::SpaceToDepthLayer,
    Layer::Kind::SplitLayer,          Layer::Kind::TileLayer,
    Layer::Kind::TransposeLayer,      Layer::Kind::TopKLayer,
    Layer::Kind::UpdateInputLayer,    Layer::Kind::PackLayer,
    Layer::Kind::UnpackLayer,         Layer::Kind::AfbcCompressLayer,
    Layer::Kind::AfbcDecompressLayer, Layer::Kind::BackendCustomLayer,
    Layer::Kind::CommonCustomLayer,   Layer::Kind::CVCommonLayer,
    Layer::Kind::OutputLayer,         Layer::Kind::CompositeLayer,
    Layer::Kind::UnknownLayer,
};

template <typename Class>
concept RefusesInverseDerivation = std::ranges::find(kUnsupportedKinds, Class::kKind)
!= std::end(kUnsupportedKinds);

template <RefusesInverseDerivation Class>
Derived InvDeriveShapeImpl(const Class& layer, const DimensionsList&, const DimensionsList&) {
    return Unsupported(layer);
}

/// The kinds whose rules address the positions N, H, W and C of the output region.
template <typename Class>
concept AddressesNHWC = IsKindInFamily(Class::kKind, LayerFamily::Convolution2DBase) ||
    IsKindInFamily(Class::kKind,
                   LayerFamily::Pool2DBase) || std::same_as<Class, DepthToSpaceLayer> ||
    std::same_as<Class, BatchToSpaceLayer> || std::same_as<Class, BayerToRGBLayer> ||
    std::same_as<Class, RGBToBayerLayer> || std::same_as<Class, LoadLayer>;

/// The rank that a kind's rule needs of the output region, besides that of result 0.
template <typename Class>
constexpr size_t MinimumRegionRank() {
    if constexpr (AddressesNHWC<Class>) {
        return 4;
    } else if constexpr (std::same_as<Class, FullyConnectedLayer>) {
        return 2;
    } else if constexpr (std::same_as<Class, HeatmapMaxKeyLayer> ||
                         std::same_as<Class, BboxTransformLayer>) {
        return 1;
    } else {
        return 0;
    }
}

}  // namespace qavren::qir::inverse
