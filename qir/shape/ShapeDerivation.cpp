#include "qavren/qir/shape/ShapeDerivation.h"

#include <type_traits>
#include <vector>

#include "qir/shape/ShapeCheck.h"
#include "qir/shape/ShapeRules.h"

namespace qavren::qir {
namespace {

constexpr bool HasNoResults(ResultForm form) {
    return form == ResultForm::NoOutput || form == ResultForm::None;
}

/// A short list comes from a caller that chains layers, such as a composite whose next layer
/// reads more operands than the one before it yields.
bool HasEntryPerOperand(const Layer& layer, ArrayRef<Dimensions> operands) {
    return shape::ShapeCheck(layer).AtLeast("number of operand dimensions", operands.size(),
                                            "number of operands", layer.GetNumOperands());
}

}  // namespace

namespace shape {

Dimensions OperandDimensions(const Tensor& tensor) {
    const Shape& shape = tensor.GetShape();
    return shape.GetDataType().GetKind() != DataType::Invalid ? shape.GetDimensions()
                                                              : Dimensions();
}

}  // namespace shape

std::optional<DimensionsList> Layer::DeriveShape(ArrayRef<Dimensions> operands) const {
    return dispatch(*this, [operands](const auto& layer) -> std::optional<DimensionsList> {
        using Class = std::remove_cvref_t<decltype(layer)>;
        if constexpr (HasNoResults(Class::kResultForm)) {
            return DimensionsList();
        } else {
            if (!HasEntryPerOperand(layer, operands)) {
                return std::nullopt;
            }
            return shape::DeriveShapeImpl(layer, operands);
        }
    });
}

bool Layer::DeriveOutputShapes(Layer& layer) {
    DimensionsList operands;
    for (const Use& use : layer.GetOperands()) {
        operands.push_back(shape::OperandDimensions(*use.GetDefTensor()));
    }
    const std::optional<DimensionsList> derived = layer.DeriveShape(operands);
    if (!derived) {
        return false;
    }
    const std::span<OpResult> results = layer.GetResults();
    if (!shape::ShapeCheck(layer).Equal("number of derived dimensions", derived->size(),
                                        "number of results", results.size())) {
        return false;
    }
    for (size_t index = 0; index < results.size(); ++index) {
        results[index].GetMutableShape().SetDimensions((*derived)[index]);
    }
    return true;
}

bool HasSameRank(ArrayRef<Dimensions> operands) {
    for (const Dimensions& dims : operands) {
        if (dims.GetRank() != operands.front().GetRank()) {
            return false;
        }
    }
    return true;
}

std::optional<DimensionsList> DeriveKeepDimsKind(std::string_view layer, const Dimensions& input,
                                                 ArrayRef<int32_t> axes, bool keepDims) {
    std::vector<bool> isReduced(input.GetRank(), false);
    for (const int32_t axis : axes) {
        if (!shape::ShapeCheck(layer).AxisMatches(axis >= 0 &&
                                                  std::cmp_less(axis, input.GetRank()))) {
            return std::nullopt;
        }
        isReduced[axis] = true;
    }
    SmallVector<uint32_t, 5> extents;
    for (size_t position = 0; position < input.GetRank(); ++position) {
        if (!isReduced[position]) {
            extents.push_back(input.GetDims()[position]);
        } else if (keepDims) {
            extents.push_back(1);
        }
    }
    return DimensionsList{Dimensions(extents)};
}

bool IsPermutation(ArrayRef<int32_t> axes) {
    std::vector<bool> isSeen(axes.size(), false);
    for (const int32_t axis : axes) {
        if (axis < 0 || std::cmp_greater_equal(axis, axes.size()) || isSeen[axis]) {
            return false;
        }
        isSeen[axis] = true;
    }
    return true;
}

bool PitchCovers(const Pitch& pitch, const Dimensions& dims) {
    if (dims.GetRank() < 4) {
        return false;
    }
    return pitch.channel >= dims[Dimensions::C] && pitch.width >= dims[Dimensions::W] &&
           pitch.height >= dims[Dimensions::H];
}

}  // namespace qavren::qir
