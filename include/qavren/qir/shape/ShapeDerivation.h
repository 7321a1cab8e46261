#pragma once

// The rules that several kinds' shape derivations share. Layer::DeriveShape derives a layer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir {

/// Every entry has the rank of the first; true for an empty list.
bool HasSameRank(ArrayRef<Dimensions> operands);

/// The one result of a reduction of `input` over `axes`: with `keepDims` the reduced extents
/// become 1, else they are removed. An axis listed twice counts once. Nothing, after one ERROR
/// record that names `layer`, when an axis lies outside [0, rank); negative axes are not counted
/// from the end.
std::optional<DimensionsList> DeriveKeepDimsKind(std::string_view layer, const Dimensions& input,
                                                 ArrayRef<int32_t> axes, bool keepDims);

/// The n axes are a permutation of [0, n).
bool IsPermutation(ArrayRef<int32_t> axes);

/// The pitch is at least as large as the W, H and C extents of a list of rank 4 or 5; false for a
/// shorter list.
bool PitchCovers(const Pitch& pitch, const Dimensions& dims);

}  // namespace qavren::qir
