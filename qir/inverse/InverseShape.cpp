#include "qavren/qir/inverse/InverseShape.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
#include "qir/inverse/InverseRules.h"
#include "qir/shape/ShapeCheck.h"

namespace qavren::qir {
namespace {

constexpr bool HasNoResults(ResultForm form) {
    return form == ResultForm::NoOutput || form == ResultForm::None;
}

/// The output region comes from outside: it has an entry 0 of sizes and of offsets, both of the
/// rank of result 0, and of `minimumRank` at least.
bool HasRegionOfResult0(const Layer& layer, const DimensionsList& sizes,
                        const DimensionsList& offsets, size_t minimumRank) {
    const shape::ShapeCheck check(layer);
    if (!check.AtLeast("number of region sizes", sizes.size(), "1", 1) ||
        !check.AtLeast("number of region offsets", offsets.size(), "1", 1)) {
        return false;
    }
    const size_t rank = layer.GetResult(0)->GetShape().GetRank();
    return check.Equal("region size rank", sizes[0].GetRank(), "result rank", rank) &&
           check.Equal("region offset rank", offsets[0].GetRank(), "result rank", rank) &&
           check.AtLeast("region rank", rank, std::to_string(minimumRank), minimumRank);
}

}  // namespace

std::optional<InvShapeDerivation> Layer::InvDeriveShape(const DimensionsList& sizes,
                                                        const DimensionsList& offsets) const {
    return dispatch(*this, [&](const auto& layer) -> std::optional<InvShapeDerivation> {
        using Class = std::remove_cvref_t<decltype(layer)>;
        if constexpr (!inverse::RefusesInverseDerivation<Class> &&
                      !HasNoResults(Class::kResultForm)) {
            if (!HasRegionOfResult0(layer, sizes, offsets, inverse::MinimumRegionRank<Class>())) {
                return std::nullopt;
            }
        }
        return inverse::InvDeriveShapeImpl(layer, sizes, offsets);
    });
}

std::optional<InvShapeDerivation> deriveSingleInput(Tensor* input, const DimensionsList& sizes,
                                                    const DimensionsList& offsets) {
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(sizes[0], offsets[0], PaddingPairs(), input);
    return derivation;
}

std::optional<InvShapeDerivation> deriveDualInput(Tensor* first, Tensor* second,
                                                  const DimensionsList& sizes,
                                                  const DimensionsList& offsets) {
    InvShapeDerivation derivation;
    derivation.descriptions.emplace_back(sizes[0], offsets[0], PaddingPairs(), first);
    derivation.descriptions.emplace_back(sizes[0], offsets[0], PaddingPairs(), second);
    return derivation;
}

namespace inverse {

Dimensions ReplacedAt(const Tensor* tensor, size_t position, uint32_t extent) {
    Extents extents = ExtentsOf(tensor->GetShape().GetDimensions());
    if (position < extents.size()) {
        extents[position] = extent;
    }
    return Dimensions(extents);
}

uint8_t ToPadding(int64_t amount) {
    return static_cast<uint8_t>(
        std::clamp<int64_t>(amount, 0, std::numeric_limits<uint8_t>::max()));
}

Derived Unsupported(const Layer& layer) {
    QAVREN_LOG(ERROR) << fmt::format("{layer} inverse shape derivation is not supported.",
                                     fmt::arg("layer", layer.GetName()));
    return std::nullopt;
}

void Warn(const Layer& layer, std::string_view sentence) {
    shape::ShapeCheck(layer).Warn(sentence);
}

Derived LeadingRegions(const Layer& layer, size_t regionOperands, const DimensionsList& sizes,
                       const DimensionsList& offsets) {
    InvShapeDerivation derivation;
    for (size_t index = 0; index < layer.GetNumOperands(); ++index) {
        Tensor* const operand = layer.GetOperand(index);
        if (index < regionOperands) {
            derivation.descriptions.emplace_back(sizes[0], offsets[0], PaddingPairs(), operand);
        } else {
            derivation.descriptions.push_back(InvShapeDescription::Empty(operand));
        }
    }
    return derivation;
}

}  // namespace inverse
}  // namespace qavren::qir
