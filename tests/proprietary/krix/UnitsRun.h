#pragma once

// Single operations and small networks of the C interface compiled for KRIX alone, run on the
// functional model and held against the reference evaluator.

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/qir/Shape.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test::units {

/// The types of the cases: Int16 is symmetric, its scales those of the case over 256, so that
/// the 8-bit case's range is spread over 16-bit codes.
enum class Type { UInt8, Int8, Int16, Half };

/// The scale of a tensor unless its case says otherwise; half precision has none.
constexpr float kScale = 0.125f;

qir::DataType IrType(Type type);
const char* TypeName(Type type);

extern const std::vector<Type> kAllTypes;
extern const std::vector<Type> kQuantised;

/// A scalar input of an operation: an Int32, a Bool, a Float32, or a float of the case's type
/// (Float16 in half precision, else Float32).
struct Scalar {
    enum class Kind { Int32, Bool, Float32, TypedFloat };

    Scalar(int32_t integer) : kind(Kind::Int32), value(integer) {}
    static Scalar Flag(bool flag) { return {Kind::Bool, flag ? 1.0 : 0.0}; }
    static Scalar Float(float real) { return {Kind::Float32, real}; }
    static Scalar TypedFloat(float real) { return {Kind::TypedFloat, real}; }

    Kind kind;
    double value;

private:
    Scalar(Kind scalarKind, double scalarValue) : kind(scalarKind), value(scalarValue) {}
};

/// A tensor of a case: its extents and its zero point (unused for half precision), counted from
/// the middle of an unsigned type's range.
struct TensorSpec {
    std::vector<uint32_t> dims;
    int32_t zeroPoint = 0;
    float scale = kScale;
    /// A constant of the model, else an input.
    bool constant = false;
    /// The bias of a convolution: 32-bit codes of the scale given, with zero point 0, in a
    /// quantised case.
    bool bias = false;
    /// A tensor of this plain type in every case (Float32 or Int32, as crop boxes and their
    /// indices are; Float16 or Float32 on the float side of a quantisation), else of the case's
    /// type.
    qir::DataType::Kind plain = qir::DataType::Invalid;
    /// Its values, else seeded ones.
    std::vector<double> values = {};
};

/// Makes the IR layer of an operation over `inputs`, with `shape` as its result.
using LayerMaker = qir::Layer* (*)(KrixLayers& layers, const qir::Shape& shape,
                                   const std::vector<qir::Tensor*>& inputs);

/// One operation of the C interface: its tensor inputs, its scalar inputs after them, and its
/// output; the same operation as an IR layer over tensors of the same shapes.
struct OperationCase {
    const char* name;
    int32_t code;
    std::vector<TensorSpec> inputs;
    std::vector<Scalar> scalars;
    TensorSpec output;
    LayerMaker makeLayer;
    /// The types it runs in.
    std::vector<Type> types = kAllTypes;
    /// The name of a vendor operation of the general extension, which then stands for `code`.
    const char* vendor = nullptr;
};

struct RunCase {
    OperationCase operation;
    Type type;
};

void PrintTo(const RunCase& test, std::ostream* out);

/// Adds a case of each operation for each type it runs in.
template <size_t N>
void AddCases(std::vector<RunCase>& cases, const OperationCase (&operations)[N]) {
    for (const OperationCase& operation : operations) {
        for (const Type type : operation.types) {
            cases.push_back({operation, type});
        }
    }
}

qir::Shape ShapeOf(const TensorSpec& tensor, Type type);

/// Seeded codes of every element: the whole range of a quantised type, or halves in [-4, 4).
std::vector<double> InputValues(const qir::Shape& shape, uint32_t seed);

/// The bytes of an array as its type stores them.
std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape);

/// The real values of bytes of `shape`.
std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape);

/// One operation of a network: the tensors it reads (indices into the network's tensors) with
/// its scalars after them, and the tensor it writes.
struct NetworkOperation {
    int32_t code;
    std::vector<uint32_t> inputs;
    std::vector<Scalar> scalars;
    uint32_t output;
    const char* vendor = nullptr;
};

/// The C model of a network, with the constants it owns. Its inputs are the tensors that are
/// neither constants nor written by an operation, in order; its output is the last operation's.
class Model {
public:
    /// `bytes` holds the value of each constant and input tensor, by index.
    Model(const std::vector<TensorSpec>& tensors, const std::vector<NetworkOperation>& operations,
          Type type, std::vector<std::vector<uint8_t>> bytes);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    QavrenModel* Get() const { return mModel; }

    int finished = -1;

private:
    uint32_t AddTensor(const TensorSpec& tensor, Type type);
    template <typename T>
    uint32_t AddValue(int32_t code, const T& value);
    uint32_t AddScalar(const Scalar& scalar, Type type);
    void AddOperation(const NetworkOperation& operation, Type type);

    QavrenModel* mModel = nullptr;
    std::vector<std::vector<uint8_t>> mValues;
    uint32_t mCount = 0;
    std::vector<std::vector<uint32_t>> mDims;
};

/// Compiles the model for the accelerator alone, runs it once on `inputs` and gives the output's
/// bytes; the compile's log in `log` and, when asked, its commands in `commands`, each buffer
/// having passed the command verifier. Empty when a step fails.
std::vector<uint8_t> CompileAndRun(const Model& model,
                                   const std::vector<std::vector<uint8_t>>& inputs,
                                   size_t outputSize, std::string& log,
                                   std::vector<krix::V1_X::Command>* commands = nullptr);

/// One quantisation step of the output; for half precision its rounding, relative to the
/// largest value.
double Tolerance(const qir::Shape& output, const testing::Array& expected);

/// Builds the operation of a case as a C model and as an IR layer, compiles and runs the model
/// and checks that the run gives the layer's values under the reference evaluator, in one
/// target's commands. Its commands in `commands` when asked.
void ExpectReferenceValues(const OperationCase& operation, Type type,
                           std::vector<krix::V1_X::Command>* commands = nullptr);

/// The IR layer `Layer` over the inputs.
template <typename Layer>
qir::Layer* Make(KrixLayers& layers, const qir::Shape& shape,
                 const std::vector<qir::Tensor*>& inputs) {
    if constexpr (std::is_constructible_v<Layer, const qir::Shape&, qir::Tensor*, qir::Tensor*>) {
        return layers.Make<Layer>(shape, inputs[0], inputs[1]);
    } else {
        return layers.Make<Layer>(shape, inputs[0]);
    }
}

/// A pooling of the C interface with explicit padding: (left, right, top, bottom), stride and
/// window (width first), no activation.
template <typename Pool>
qir::Layer* MakePool(KrixLayers& layers, const qir::Shape& shape,
                     const std::vector<qir::Tensor*>& inputs, const int32_t (&scalars)[8]) {
    const NNPadding padding{static_cast<uint32_t>(scalars[2]), static_cast<uint32_t>(scalars[1]),
                            static_cast<uint32_t>(scalars[3]), static_cast<uint32_t>(scalars[0])};
    const NNSize stride{static_cast<uint32_t>(scalars[4]), static_cast<uint32_t>(scalars[5])};
    const NNSize window{static_cast<uint32_t>(scalars[6]), static_cast<uint32_t>(scalars[7])};
    return layers.Make<Pool>(shape, inputs[0], window, stride, padding);
}

/// The scalars of a pooling with no activation.
std::vector<Scalar> PoolScalars(const int32_t (&scalars)[8]);

/// The fused activation of a two-input operation of the interface.
extern const std::vector<Scalar> kNoActivation;

}  // namespace qavren::test::units
