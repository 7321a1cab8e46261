#pragma once

// What the rules of the reference evaluator share: the call a rule receives, the table rows that
// each family file contributes, and small helpers over arrays.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Layer.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::qir {
class LayerList;
}

namespace qavren::testing::evaluator {

using Arrays = std::vector<Array>;

/// One evaluation: the values of the tensors of the graph being walked, and the walks of the
/// graphs that control-flow layers call.
class Evaluation {
public:
    /// The outputs of `graph` for `inputs` in its input order, in a scope of its own.
    Arrays RunGraph(const qir::Graph& graph, const Arrays& inputs);

    /// The results of a composite layer: its sub-layers run in order in the current scope, so
    /// that they read the values around the composite; `operands` are the composite's.
    Arrays RunSubLayers(const qir::Layer& composite, const qir::LayerList& subLayers,
                        const Arrays& operands);

    /// The layer's results from `operands`, each put on the grid of its result tensor.
    Arrays RunLayer(const qir::Layer& layer, const Arrays& operands);

    /// The value of `tensor` in the current scope: computed, given or read from its bytes.
    Array ValueOf(const qir::Tensor& tensor) const;

private:
    using Scope = std::unordered_map<const qir::Tensor*, Array>;

    /// Runs the layers in order, each reading the values of the scope and adding its results.
    void RunLayers(const qir::LayerList& layers);

    Scope* mScope = nullptr;
};

/// What a rule receives: the layer, the values of its operands in slot order, and the
/// evaluation that it is part of.
struct Step {
    const qir::Layer& layer;
    const Arrays& operands;
    Evaluation& evaluation;

    const Array& Operand(size_t index) const;

    /// The layer as its class.
    template <typename T>
    const T& As() const {
        return static_cast<const T&>(layer);
    }

    /// The shape of result `index`.
    const qir::Shape& ResultShape(size_t index = 0) const;

    /// The extents of result `index`, which must be fixed.
    const qir::Dimensions& ResultDims(size_t index = 0) const;

    /// The elements of operand `index` as integers; they must be whole numbers.
    std::vector<int64_t> Integers(size_t index) const;
};

/// Computes the results of a layer, before rounding to the result types.
using Rule = Arrays (*)(const Step& step);

struct RuleRow {
    qir::Layer::Kind kind;
    Rule rule;
};

/// The rows of each family, defined in the family's file.
ArrayRef<RuleRow> ActivationRules();
ArrayRef<RuleRow> ElementWiseRules();
ArrayRef<RuleRow> ConvolutionRules();
ArrayRef<RuleRow> PoolRules();
ArrayRef<RuleRow> DataMovementRules();
ArrayRef<RuleRow> ReductionRules();
ArrayRef<RuleRow> NormalizationRules();
ArrayRef<RuleRow> ConversionRules();
ArrayRef<RuleRow> ResizeRules();
ArrayRef<RuleRow> StructuralRules();
ArrayRef<RuleRow> RecurrentRules();
ArrayRef<RuleRow> DetectionRules();

/// Puts every element of `array` on the grid of `shape`'s type (see ReferenceEvaluator.h) and
/// gives it that type.
void PutOnGrid(Array& array, const qir::Shape& shape);

/// The smallest and largest integer of an integer element kind.
std::pair<double, double> IntegerRange(qir::DataType dataType);

/// Throws EvaluationError: "reference evaluator cannot evaluate <KindName>: <reason>".
[[noreturn]] void Refuse(const qir::Layer& layer, std::string_view reason);

/// An array of type `dataType`, extents `dims` and every element `fill`.
Array Filled(qir::DataType dataType, const qir::Dimensions& dims, double fill = 0.0);

/// An array shaped like `like`, every element `fill`.
Array SameShape(const Array& like, double fill = 0.0);

/// Each element of `input` through `function`.
template <typename Function>
Array Map(const Array& input, Function function) {
    Array result = input;
    for (double& value : result.values) {
        value = function(value);
    }
    return result;
}

/// Row-major strides of `dims`: strides[axis] is the distance between neighbours along it.
std::vector<size_t> StridesOf(const qir::Dimensions& dims);

/// The position of `flat` in `dims`, one coordinate per axis.
std::vector<uint32_t> Coordinates(const qir::Dimensions& dims, size_t flat);

/// The row-major index of `coordinates` in `dims`.
size_t FlatIndex(const qir::Dimensions& dims, const std::vector<uint32_t>& coordinates);

/// The extents of numpy-style broadcasting of `a` and `b`; refuses extents that do not match.
qir::Dimensions BroadcastDims(const qir::Layer& layer, const qir::Dimensions& a,
                              const qir::Dimensions& b);

/// The element of `array` that broadcasting pairs with `coordinates` of a result of higher or
/// equal rank: aligned from the last axis, an extent of 1 repeats its element.
double BroadcastAt(const Array& array, const std::vector<uint32_t>& coordinates);

/// An axis as the layer gives it, negative counting from `rank`; refuses one out of range.
size_t NormalizedAxis(const qir::Layer& layer, int64_t axis, size_t rank);

/// The element at (n, h, w, c) of a rank-4 array.
inline double At(const Array& array, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    const ArrayRef<uint32_t> dims = array.dimensions.GetDims();
    return array.values[((static_cast<size_t>(n) * dims[1] + h) * dims[2] + w) * dims[3] + c];
}
inline double& At(Array& array, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    const ArrayRef<uint32_t> dims = array.dimensions.GetDims();
    return array.values[((static_cast<size_t>(n) * dims[1] + h) * dims[2] + w) * dims[3] + c];
}

/// Refuses an operand or result that is not of rank `rank`.
void RequireRank(const qir::Layer& layer, const Array& array, size_t rank, std::string_view name);

}  // namespace qavren::testing::evaluator
