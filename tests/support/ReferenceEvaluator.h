#pragma once

// A plain evaluator of QIR graphs, for tests: it computes every layer with direct loops over
// NHWC in double precision, so that a rewrite, a backend or an interpreter can be held against
// the value that a graph means. It reads the IR only through its public accessors and shares no
// code with the library's computing code.
//
// Values. An Array holds real numbers: a quantised element is the real value that its integer
// stands for, scale x (integer - zero point), so it always lies on the grid of its type.
//
// Rounding. A layer computes its results in double from the real values of its operands. Each
// result is then put on the grid of the result tensor's type:
//   - Float32: rounded to float; Float16 (and DLFloat16): rounded to half precision; BFloat16:
//     rounded to its 8-bit mantissa; Double: kept.
//   - quantised: integer = zero point + (real / scale) rounded half away from zero, clamped to
//     the range of the element kind, and stored as the real value of that integer. Per-channel
//     scales and zero points run along the channel axis: axis 0 when its extent is the number
//     of channels (the output channels of filters, biases), else the last axis whose extent is
//     (the output channels of depthwise filters, [1, H, W, C]).
//   - any other integer kind: truncated toward zero and saturated to the kind's range.
//   - Boolean: 1 for any value other than 0.
//
// A kind without a rule, or an input that a rule cannot take, throws EvaluationError, whose
// text a test reports as its failure; the evaluator never makes up a value.
//
// Note: the namespace is qavren::testing, so code inside namespace qavren names GoogleTest's
// namespace as ::testing.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class Constant;
class Context;
class Graph;
class Layer;
class Module;
class Tensor;
class Value;
}  // namespace qavren::qir

namespace qavren::testing {

/// Why an evaluation stopped: a kind without a rule, or operands or attributes that a rule
/// cannot take.
class EvaluationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The value of one tensor: element type, fixed extents and one real number per element, in
/// row-major order.
struct Array {
    qir::DataType dataType;
    qir::Dimensions dimensions;
    std::vector<double> values;

    size_t GetSize() const { return values.size(); }
    size_t GetRank() const { return dimensions.GetRank(); }
    uint32_t GetExtent(size_t axis) const { return dimensions.GetDims()[axis]; }
};

/// `values` put on the grid of `shape`'s type, with its extents; their count must match.
Array MakeArray(const qir::Shape& shape, std::vector<double> values);
Array MakeArray(const qir::Shape& shape, const std::vector<float>& values);

/// The bytes of a constant or a variable as real values.
Array ArrayFromValue(const qir::Value& value);

/// A constant of `shape` in the context's arena whose elements are those of `array` put on the
/// grid of the shape's type; their count must match.
qir::Constant* ConstantFromArray(const qir::Context& context, const qir::Shape& shape,
                                 const Array& array);

/// Seeded values for `shape`: floating kinds uniform in [low, high) and then put on their grid,
/// quantised kinds uniform integers of the kind's range turned into reals, other integer kinds
/// uniform integers in [low, high], Boolean 0 or 1. The same seed gives the same values on every
/// machine.
Array RandomArray(const qir::Shape& shape, uint32_t seed, double low = -1.0, double high = 1.0);

/// One random array for each input of the graph, in input order, from consecutive seeds.
std::vector<Array> RandomInputs(const qir::Graph& graph, uint32_t seed, double low = -1.0,
                                double high = 1.0);

/// Success when both have the same type and extents and every pair of elements differs by at
/// most `tolerance` (two NaNs match); otherwise a message with the first differing element.
::testing::AssertionResult AreNear(const Array& actual, const Array& expected, double tolerance);
::testing::AssertionResult AreNear(const std::vector<Array>& actual,
                                   const std::vector<Array>& expected, double tolerance);

/// EXPECT_TRUE of AreNear.
void ExpectNear(const Array& actual, const Array& expected, double tolerance);
void ExpectNear(const std::vector<Array>& actual, const std::vector<Array>& expected,
                double tolerance);

/// The graph's outputs, in output order, for `inputs` in the graph's input order. Each input is
/// put on the grid of its input tensor, whose fixed extents it must have. Control-flow layers
/// call the graphs that they reference.
std::vector<Array> Evaluate(const qir::Graph& graph, const std::vector<Array>& inputs);

/// The outputs of the module's entry graph.
std::vector<Array> Evaluate(const qir::Module& module, const std::vector<Array>& inputs);

/// The results of one layer from the values of its operands, in slot order; a missing
/// optional operand (the invalid placeholder) takes an empty Array.
std::vector<Array> EvaluateLayer(const qir::Layer& layer, const std::vector<Array>& operands);

/// Whether the evaluator has a rule for layers of `kind`.
bool HasRule(qir::Layer::Kind kind);

/// A readable form, such as "Float32 [2, 3] {1, 2, 3, ...}", for messages.
std::string ToString(const Array& array);

}  // namespace qavren::testing
