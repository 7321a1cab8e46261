#pragma once

// Inverse shape derivation: for a region of a layer's result, the region of each operand that
// computing it reads, and the elements outside each operand that must be supplied as padding.
// Layer::InvDeriveShape derives a layer; the rules below are the ones that several kinds share.
//
// An output region is two lists with one entry per result: the sizes (extents, not end points)
// and the offsets (the index of the first element) on every axis of that result, in its own axis
// order. Every kind reads entry 0 only, so a derivation always answers for result 0's region.

#include <cstdint>
#include <optional>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/common/SmallVector.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir {

/// The elements before an operand's first element and after its last on one axis that a region
/// reaches; an amount above 255 is stored as 255.
struct PaddingPair {
    uint8_t before = 0;
    uint8_t after = 0;

    bool operator==(const PaddingPair&) const = default;
};

using PaddingPairs = SmallVector<PaddingPair, 4>;

/// The region of one operand. The paddings are empty or hold one pair per axis of the size; the
/// offset may have fewer extents than the size, even none, where a kind says so.
struct InvShapeDescription {
    InvShapeDescription(Dimensions size, Dimensions offset, PaddingPairs paddings, Tensor* tensor)
        : size(std::move(size)),
          offset(std::move(offset)),
          paddings(std::move(paddings)),
          tensor(tensor) {}

    /// No region: no extents, no offset and no paddings.
    static InvShapeDescription Empty(Tensor* tensor) { return {{}, {}, {}, tensor}; }

    bool operator==(const InvShapeDescription&) const = default;

    Dimensions size;
    Dimensions offset;
    PaddingPairs paddings;
    /// The operand the region belongs to; not owned. Null only for the kinds without operands.
    Tensor* tensor;
};

/// The regions of a layer's operands, in the order its kind defines: as a rule one per operand.
struct InvShapeDerivation {
    SmallVector<InvShapeDescription, 1> descriptions;
};

/// One region, entry 0 of the output region as it stands, for `input`.
std::optional<InvShapeDerivation> deriveSingleInput(Tensor* input, const DimensionsList& sizes,
                                                    const DimensionsList& offsets);

/// The same region, entry 0 of the output region, for `first` and then for `second`.
std::optional<InvShapeDerivation> deriveDualInput(Tensor* first, Tensor* second,
                                                  const DimensionsList& sizes,
                                                  const DimensionsList& offsets);

/// The input window of a two-dimensional pooling of rank-4 tensors: H and W widened to the
/// filter windows that the output region covers, N and C as they are. Always present.
std::optional<InvShapeDerivation> poolingDerive(Tensor* input, NNSize stride, NNPadding padding,
                                                NNSize filterShape, DimensionsList sizes,
                                                DimensionsList offsets);

/// The input, filter and bias regions of a transposed convolution of rank-4 tensors, with the
/// stride, dilation and padding of its stretched input: the input behaves as if stride - 1 zeros
/// stood between its elements, with `padding` around it, and the kernel slides over that with
/// stride 1. `result` holds the extents of the layer's result. Always present.
std::optional<InvShapeDerivation> transposeConvDerive(Tensor* input, Tensor* filter, Tensor* bias,
                                                      NNSize stride, NNPadding padding,
                                                      NNSize dilationRate, const Dimensions& result,
                                                      DimensionsList sizes, DimensionsList offsets);

/// The input region of a reduction over `axes` whose output region is (`size`, `offset`): every
/// reduced axis whole, every other axis as the output region has it. Without `keepDims` the
/// output lacks the reduced axes. An axis outside [0, rank) reduces nothing.
InvShapeDescription DeriveKeepDimsKind(Tensor* input, const Dimensions& size,
                                       const Dimensions& offset, ArrayRef<int32_t> axes,
                                       bool keepDims);

}  // namespace qavren::qir
