#pragma once

// Networks of the C interface compiled for the accelerator (alone, or with the other devices) and
// run on its functional model: the model of a network, its tensors' values and bytes, the compile
// and run with its commands verified, and the same operations as IR layers held against the
// reference evaluator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {

/// The type of a case's tensors: Int16 is symmetric, Relaxed is single precision that the model
/// lets run in half.
enum class Type { UInt8, Int8, Int16, Half, Relaxed };

bool IsQuantised(Type type);

/// The scale of a tensor unless its case says otherwise; floating types have none.
constexpr float kScale = 0.125f;

qir::DataType IrType(Type type);
const char* TypeName(Type type);

extern const std::vector<Type> kAllTypes;
extern const std::vector<Type> kQuantised;

/// A scalar input of an operation: an Int32, a Bool, a Float32, or a float of the case's type
/// (Float16 in half precision, else Float32). Implicit from an integer, so that tables list
/// integers as they are.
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

/// A tensor of a case: its extents and its zero point (unused for floating types), counted from
/// the middle of an unsigned type's range. A 16-bit tensor has zero point 0 and a step of 1/256
/// of its scale: its grid is 256 times as fine as the 8-bit types'.
struct TensorSpec {
    std::vector<uint32_t> dims;
    int32_t zeroPoint = 0;
    float scale = kScale;
    /// A constant of the model, else an input.
    bool constant = false;
    /// The bias of a convolution: 32-bit codes of the scale given, with zero point 0, in a
    /// quantised case.
    bool bias = false;
    /// A tensor of this plain type in every case (Float32 or Int32, as crop boxes, indices,
    /// extents and permutations are), else of the case's type.
    qir::DataType::Kind plain = qir::DataType::Invalid;
    /// Its values, else seeded ones.
    std::vector<double> values = {};
    /// Exactly this shape whatever the case's type, which the fields above then do not describe
    /// (per-channel scales along the first axis, or the last of a depthwise filter [1, H, W, C]).
    std::optional<qir::Shape> shape = std::nullopt;
};

/// A constant of 32-bit integers of the interface.
TensorSpec Integers(std::vector<uint32_t> dims, const std::vector<int32_t>& values);

qir::Shape ShapeOf(const TensorSpec& tensor, Type type);

/// Seeded codes of every element: the whole range of a quantised type, or halves in [-4, 4).
std::vector<double> InputValues(const qir::Shape& shape, uint32_t seed);

/// The value of a tensor that no operation writes: its own values, else those of `seed`.
testing::Array SourceValue(const TensorSpec& tensor, Type type, uint32_t seed);

/// The bytes of an array as its type stores them: codes of any width of a quantised type (of a
/// scale per channel too), plain 32-bit integers, or half or single precision.
std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape);

/// The real values of bytes of `shape`.
std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape);

/// One operation of a network: the tensors it reads (indices into the network's tensors) with
/// its scalars after them, and the tensors it writes.
struct NetworkOperation {
    int32_t code;
    std::vector<uint32_t> inputs;
    std::vector<Scalar> scalars;
    uint32_t output;
    /// The tensors of its further results, in order.
    std::vector<uint32_t> moreOutputs = {};
    /// The name of a vendor operation of the general extension, which then stands for `code`.
    const char* vendor = nullptr;

    std::vector<uint32_t> Outputs() const;
};

/// The C model of a network, with the constants it owns. Its inputs are the tensors that are
/// neither constants nor written by an operation, in order, each of its seeded value as the
/// constants are; its output is the last operation's first. Relaxed to half precision in a
/// Relaxed case.
class Model {
public:
    Model(const std::vector<TensorSpec>& tensors, const std::vector<NetworkOperation>& operations,
          Type type);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    QavrenModel* Get() const { return mModel; }

    /// The bytes of its inputs, in order.
    const std::vector<std::vector<uint8_t>>& Inputs() const { return mInputs; }

    /// The reference evaluator's output of the graph that the interface maps the model to, on
    /// its inputs.
    testing::Array Reference() const;

    int finished = -1;

private:
    uint32_t AddTensor(const qir::Shape& shape);
    template <typename T>
    uint32_t AddValue(int32_t code, const T& value);
    uint32_t AddScalar(const Scalar& scalar, Type type);
    void AddOperation(const NetworkOperation& operation, Type type);

    QavrenModel* mModel = nullptr;
    std::vector<std::vector<uint8_t>> mValues;
    std::vector<std::vector<uint8_t>> mInputs;
    std::vector<testing::Array> mInputValues;
    uint32_t mCount = 0;
    std::vector<std::vector<uint32_t>> mDims;
};

/// Where a model compiles: one device of the C interface, the accelerator unless named, or every
/// device, with the compile's words and, when given, the KiB of on-chip memory where the compiler
/// may place tensors.
struct RunTarget {
    bool everyDevice = false;
    const char* options = "--show-exec-plan";
    uint32_t l1SizeKb = 0;
    const char* device = "tvx-krix";
};

/// The device of the C interface of that name; null when there is none.
const QavrenDevice* DeviceNamed(const char* name);

/// The accelerator's device of the C interface.
const QavrenDevice* KrixDevice();

/// A finished compilation of a model, with the log of its compile.
struct Compilation {
    explicit Compilation(QavrenModel* model, const RunTarget& target = {});
    explicit Compilation(QavrenCompilation* restored) : handle(restored), result(0) {}
    ~Compilation() { QavrenCompilation_free(handle); }
    Compilation(const Compilation&) = delete;
    Compilation& operator=(const Compilation&) = delete;

    adapter::PreparedModel& Prepared() const {
        return *reinterpret_cast<adapter::PreparedModel*>(handle);
    }

    /// The stored compiled network; empty when storing fails.
    std::string Blob() const;

    QavrenCompilation* handle = nullptr;
    int result = -1;
    std::string log;
};

/// The KRIX results of a compiled network, also those a ZOVSys group holds.
std::vector<dla::CompiledResult*> KrixResults(const dla::CompiledNetwork& network);

/// The commands of each KRIX step of the compilation, each step's buffer having passed the
/// command verifier and the cross-command checks.
std::vector<std::vector<krix::V1_X::Command>> VerifiedSteps(const Compilation& compilation);

/// What a compile of a KRIX step decides: its commands with the address fields, which its
/// binding table fills, set to 0; where each binding points (the buffer, offset and size of its
/// object); its buffers' kinds and sizes; and the bytes of its static data. Object ids are left
/// out: they are addresses.
std::string StepBytes(const Compilation& compilation);

/// Every byte of the prepared network's device buffers but its constants and commands set to
/// 0xFF, a NaN in half precision, so that a read of what no command wrote shows. The buffers
/// filled.
std::vector<std::span<const uint8_t>> PoisonDeviceMemory(const Compilation& compilation);

/// Runs the compilation once on its inputs, in order, into an output buffer of 0xFF, and checks
/// that nothing outside the output's bytes of the caller's buffer is written. With `poisoned`,
/// the device memory is filled with 0xFF once the run is prepared, and the number of buffers
/// filled is left there. Empty when the run fails.
std::vector<uint8_t> RunOnce(const Compilation& compilation,
                             const std::vector<std::vector<uint8_t>>& inputs, size_t outputSize,
                             size_t* poisoned = nullptr);

/// Compiles the model for the target, verifies its commands, runs it once on `inputs` and gives
/// the output's bytes; the compile's log in `log` and, when asked, its accelerator commands in
/// `commands`. Empty when a step fails.
std::vector<uint8_t> CompileAndRun(const Model& model,
                                   const std::vector<std::vector<uint8_t>>& inputs,
                                   size_t outputSize, std::string& log,
                                   std::vector<krix::V1_X::Command>* commands = nullptr,
                                   const RunTarget& target = {});

/// One quantisation step of the output; for half precision its rounding, relative to the
/// largest value.
double Tolerance(const qir::Shape& output, const testing::Array& expected);

/// Expects the output's bytes of `shape` to hold the expected values within a step of its grid
/// (within the rounding of half precision for floats), or exactly.
void ExpectValues(const std::vector<uint8_t>& output, const qir::Shape& shape,
                  const testing::Array& expected, bool exact = false);

/// Makes the IR layer of an operation over its tensor inputs, with `shape` as its result.
using MakeLayer = qir::Layer* (*)(KrixLayers& layers, const qir::Shape& shape,
                                  const std::vector<qir::Tensor*>& inputs);

/// A network of the C interface, and the same operations as IR layers in its order: one layer
/// each, and a ReLU after it where the operation's activation asks for one.
struct NetworkCase {
    const char* name;
    std::vector<TensorSpec> tensors;
    std::vector<NetworkOperation> operations;
    std::vector<MakeLayer> makeLayers;
    std::vector<bool> relu;
    /// The accelerator commands it compiles to, with operation fusion, where the case says.
    std::optional<size_t> commands;
    std::vector<Type> types = kAllTypes;
    /// It only moves data: its output must be the expected values exactly.
    bool exact = false;
};

struct NetworkRunCase {
    const NetworkCase* network;
    Type type;
};

void PrintTo(const NetworkRunCase& test, std::ostream* out);

/// Every network of the list in each of its types, in the list's order.
std::vector<NetworkRunCase> EveryType(std::span<const NetworkCase* const> networks);

/// Compiles the network for the target, runs it (on the functional model where the accelerator
/// takes it) and expects the reference evaluator's values of its IR layers (exactly those of a
/// network that only moves data), in the number of accelerator commands the case gives; its
/// commands in `commands` when asked.
void ExpectReferenceValues(const NetworkCase& network, Type type, const RunTarget& target = {},
                           std::vector<krix::V1_X::Command>* commands = nullptr);

/// One operation of the C interface: its tensor inputs, its scalar inputs after them, and its
/// output; the same operation as an IR layer over tensors of the same shapes.
struct OperationCase {
    const char* name;
    int32_t code;
    std::vector<TensorSpec> inputs;
    std::vector<Scalar> scalars;
    TensorSpec output;
    MakeLayer makeLayer;
    /// The types it runs in.
    std::vector<Type> types = kAllTypes;
    /// The name of a vendor operation of the general extension, which then stands for `code`.
    const char* vendor = nullptr;
};

/// The operation as a network of its own, which compiles to `commands` where that is given.
NetworkCase AsNetwork(const OperationCase& operation, std::optional<size_t> commands = {});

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

/// The operation as a network of its own, run for the accelerator alone.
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

/// A 3x3 convolution padded to keep the plane: (left, right, top, bottom), stride 1.
template <bool relu>
std::vector<Scalar> SameConvolution() {
    return {1, 1, 1, 1, 1, 1, relu ? QAVREN_FUSED_RELU : QAVREN_FUSED_NONE};
}

qir::Layer* MakeSameConvolution(KrixLayers& layers, const qir::Shape& shape,
                                const std::vector<qir::Tensor*>& inputs);

qir::Layer* MakeFullyConnected(KrixLayers& layers, const qir::Shape& shape,
                               const std::vector<qir::Tensor*>& inputs);

}  // namespace qavren::test
