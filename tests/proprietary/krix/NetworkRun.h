#pragma once

// Networks of the C interface compiled for the accelerator (alone, or with the other devices) and
// run on its functional model: the model of a network, its tensors' values and bytes, the compile
// and run, and the same operations as IR layers held against the reference evaluator.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Float16.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test::networks {

using qir::DataType;

enum class Type { UInt8, Int8, Half };

/// The scale of a tensor unless its case says otherwise; half precision has none.
constexpr float kScale = 0.125f;

inline int32_t TensorCode(Type type) {
    switch (type) {
        case Type::UInt8:
            return QAVREN_TENSOR_QUANT8_ASYMM;
        case Type::Int8:
            return QAVREN_TENSOR_QUANT8_ASYMM_SIGNED;
        case Type::Half:
            return QAVREN_TENSOR_FLOAT16;
    }
    return 0;
}

inline DataType IrType(Type type) {
    switch (type) {
        case Type::UInt8:
            return DataType(DataType::UInt8, true, true);
        case Type::Int8:
            return DataType(DataType::Int8, true, true);
        case Type::Half:
            return DataType(DataType::Float16);
    }
    return DataType();
}

inline const char* TypeName(Type type) {
    return type == Type::UInt8 ? "UInt8" : type == Type::Int8 ? "Int8" : "Half";
}

inline const std::vector<Type> kAllTypes = {Type::UInt8, Type::Int8, Type::Half};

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
    /// When not empty, a constant of 32-bit integers holding these (extents, axes), whatever the
    /// case's type.
    std::vector<int32_t> integers = {};
};

inline int32_t ZeroPoint(const TensorSpec& tensor, Type type) {
    return type == Type::UInt8 ? tensor.zeroPoint + 128 : tensor.zeroPoint;
}

inline qir::Shape ShapeOf(const TensorSpec& tensor, Type type) {
    if (type == Type::Half) {
        return qir::Shape(IrType(type), qir::Dimensions(tensor.dims));
    }
    if (tensor.bias) {
        return qir::Shape(DataType(DataType::Int32, true, false), qir::Dimensions(tensor.dims),
                          tensor.scale, 0);
    }
    return qir::Shape(IrType(type), qir::Dimensions(tensor.dims), tensor.scale,
                      ZeroPoint(tensor, type));
}

/// Seeded codes of every element: the whole range of an 8-bit type, or halves in [-4, 4).
inline std::vector<double> InputValues(const qir::Shape& shape, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 12345u;
    std::vector<double> values(shape.GetDimensions().GetSize());
    const qir::QuantParams& quant = shape.GetQuantParams();
    for (double& value : values) {
        state = state * 1664525u + 1013904223u;
        const int32_t code = static_cast<int32_t>((state >> 8) % 256);
        if (shape.GetDataType().IsQuantized()) {
            const int32_t low = shape.GetDataType().GetKind() == DataType::UInt8 ? 0 : -128;
            value = quant.GetScale() * (code + low - quant.GetOffset());
        } else {
            value = (code - 128) / 32.0;
        }
    }
    return values;
}

/// The bytes of an array as its type stores them.
inline std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape) {
    std::vector<uint8_t> bytes;
    for (const double value : array.values) {
        if (shape.GetDataType().IsQuantized()) {
            const qir::QuantParams& quant = shape.GetQuantParams();
            const auto code =
                static_cast<int32_t>(std::lround(value / quant.GetScale())) + quant.GetOffset();
            for (size_t byte = 0; byte < shape.GetDataType().GetSize(); ++byte) {
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> 8 * byte));
            }
        } else {
            const uint16_t bits = Float16(static_cast<float>(value)).GetBits();
            bytes.push_back(static_cast<uint8_t>(bits));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        }
    }
    return bytes;
}

/// The real values of bytes of `shape`.
inline std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape) {
    std::vector<double> values;
    const DataType type = shape.GetDataType();
    if (type.IsQuantized()) {
        const qir::QuantParams& quant = shape.GetQuantParams();
        for (const uint8_t byte : bytes) {
            const int32_t code =
                type.GetKind() == DataType::UInt8 ? byte : static_cast<int8_t>(byte);
            values.push_back(quant.GetScale() * (code - quant.GetOffset()));
        }
        return values;
    }
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto bits = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
        values.push_back(static_cast<float>(Float16::FromBits(bits)));
    }
    return values;
}

/// A scalar operand of an operation: a 32-bit integer, a boolean, or a real number in the
/// precision that the interface asks of the case's type (single for quantised tensors).
struct Scalar {
    enum class Kind { Integer, Boolean, Real };

    /// Implicit, so that tables list integers as they are.
    Scalar(int32_t value) : kind(Kind::Integer), value(value) {}
    Scalar(Kind kind, double value) : kind(kind), value(value) {}

    Kind kind;
    double value;
};

inline Scalar Real(double value) {
    return {Scalar::Kind::Real, value};
}

inline Scalar Boolean(bool value) {
    return {Scalar::Kind::Boolean, value ? 1.0 : 0.0};
}

/// The scalar operands of an operation, in order: integers alone, or scalars of any kind.
class Scalars {
public:
    Scalars() = default;
    Scalars(std::initializer_list<Scalar> scalars) : mScalars(scalars) {}
    /// Implicit, so that tables of integers serve as they are.
    Scalars(const std::vector<int32_t>& integers) : mScalars(integers.begin(), integers.end()) {}

    const std::vector<Scalar>& Get() const { return mScalars; }

private:
    std::vector<Scalar> mScalars;
};

/// One operation of a network: the tensors it reads (indices into the network's tensors) with
/// its scalars after them, and the tensor it writes.
struct NetworkOperation {
    int32_t code;
    std::vector<uint32_t> inputs;
    Scalars scalars;
    uint32_t output;
};

/// The C model of a network, with the constants it owns. Its inputs are the tensors that are
/// neither constants nor written by an operation, in order; its output is the last operation's.
class Model {
public:
    /// `bytes` holds the value of each constant and input tensor, by index.
    Model(const std::vector<TensorSpec>& tensors, const std::vector<NetworkOperation>& operations,
          Type type, std::vector<std::vector<uint8_t>> bytes)
        : mValues(std::move(bytes)) {
        QavrenModel_create(&mModel);
        std::vector<bool> written(tensors.size(), false);
        for (const NetworkOperation& operation : operations) {
            written[operation.output] = true;
        }
        std::vector<uint32_t> inputs;
        for (size_t index = 0; index < tensors.size(); ++index) {
            const uint32_t operand = AddTensor(tensors[index], type);
            if (tensors[index].constant) {
                QavrenModel_setOperandValue(mModel, operand, mValues[index].data(),
                                            mValues[index].size());
            } else if (!written[index]) {
                inputs.push_back(operand);
            }
        }
        for (const NetworkOperation& operation : operations) {
            std::vector<uint32_t> operands = operation.inputs;
            for (const Scalar& scalar : operation.scalars.Get()) {
                operands.push_back(AddScalar(scalar, type));
            }
            QavrenModel_addOperation(mModel, operation.code, static_cast<uint32_t>(operands.size()),
                                     operands.data(), 1, &operation.output);
        }
        QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                             inputs.data(), 1, &operations.back().output);
        finished = QavrenModel_finish(mModel);
    }
    ~Model() { QavrenModel_free(mModel); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    QavrenModel* Get() const { return mModel; }

    int finished = -1;

private:
    uint32_t AddTensor(const TensorSpec& tensor, Type type) {
        mDims.push_back(tensor.dims);
        const bool quantised = type != Type::Half;
        if (!tensor.integers.empty()) {
            const QavrenOperandType operand = {QAVREN_TENSOR_INT32,
                                               static_cast<uint32_t>(mDims.back().size()),
                                               mDims.back().data(), 0.0f, 0};
            QavrenModel_addOperand(mModel, &operand);
            return mCount++;
        }
        const QavrenOperandType operand = {
            quantised && tensor.bias ? QAVREN_TENSOR_INT32 : TensorCode(type),
            static_cast<uint32_t>(mDims.back().size()), mDims.back().data(),
            quantised ? tensor.scale : 0.0f,
            quantised && !tensor.bias ? ZeroPoint(tensor, type) : 0};
        QavrenModel_addOperand(mModel, &operand);
        return mCount++;
    }

    uint32_t AddScalar(const Scalar& scalar, Type type) {
        std::vector<uint8_t> bytes;
        int32_t code = QAVREN_INT32;
        if (scalar.kind == Scalar::Kind::Boolean) {
            code = QAVREN_BOOL;
            bytes.push_back(scalar.value != 0.0 ? 1 : 0);
        } else if (scalar.kind == Scalar::Kind::Real && type == Type::Half) {
            code = QAVREN_FLOAT16;
            const uint16_t bits = Float16(static_cast<float>(scalar.value)).GetBits();
            bytes = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
        } else {
            code = scalar.kind == Scalar::Kind::Real ? QAVREN_FLOAT32 : QAVREN_INT32;
            const auto real = static_cast<float>(scalar.value);
            const auto integer = static_cast<int32_t>(scalar.value);
            bytes.resize(4);
            std::memcpy(bytes.data(),
                        code == QAVREN_FLOAT32 ? static_cast<const void*>(&real)
                                               : static_cast<const void*>(&integer),
                        4);
        }
        const QavrenOperandType operand = {code, 0, nullptr, 0.0f, 0};
        QavrenModel_addOperand(mModel, &operand);
        QavrenModel_setOperandValue(mModel, mCount, bytes.data(), bytes.size());
        return mCount++;
    }

    QavrenModel* mModel = nullptr;
    std::vector<std::vector<uint8_t>> mValues;
    uint32_t mCount = 0;
    std::vector<std::vector<uint32_t>> mDims;
};

/// The accelerator's device of the C interface.
inline const QavrenDevice* KrixDevice() {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS &&
            std::string(name) == "tvx-krix") {
            return device;
        }
    }
    return nullptr;
}

/// The accelerator commands of a finished compilation, in order, each of its buffers having
/// passed the command verifier.
inline std::vector<krix::V1_X::Command> CompiledCommands(QavrenCompilation* compilation) {
    adapter::PreparedModel& prepared = *reinterpret_cast<adapter::PreparedModel*>(compilation);
    const DeviceMemoryManager& manager =
        prepared.GetEnvironment().GetExecutor().GetDeviceMemoryManager(
            compiler::TargetId::KRIX_2_1);
    std::vector<krix::V1_X::Command> commands;
    for (const std::unique_ptr<dla::CompiledGraph>& graph :
         prepared.GetEnvironment().GetCompiledNetwork()->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            if (result->GetTargetKind() != compiler::TargetId::KRIX_2_1) {
                continue;
            }
            auto* code = static_cast<krix::V1_X::Command*>(result->GetCodeBuffer(manager, 0));
            const uint64_t count = result->GetCodeBufferSize(0) / krix::V1_X::kCommandBytes;
            EXPECT_TRUE(krix::V1_X::CommandBuffer({code, count}, 0).Verify());
            commands.insert(commands.end(), code, code + count);
        }
    }
    return commands;
}

/// Where a model compiles: the accelerator alone with the default optimisation, or every device
/// with the words given.
struct RunTarget {
    bool everyDevice = false;
    const char* options = "";
};

/// Every device that the interface lists, or the accelerator's alone.
inline std::vector<const QavrenDevice*> DevicesOf(const RunTarget& target) {
    if (!target.everyDevice) {
        return {KrixDevice()};
    }
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    std::vector<const QavrenDevice*> devices;
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        Qavren_getDevice(index, &device);
        devices.push_back(device);
    }
    return devices;
}

/// Compiles the model for the target, runs it once on `inputs` and gives the output's bytes; the
/// compile's log in `log` and, when asked, its verified commands in `commands`. Empty when a step
/// fails.
inline std::vector<uint8_t> CompileAndRun(const Model& model,
                                          const std::vector<std::vector<uint8_t>>& inputs,
                                          size_t outputSize, std::string& log,
                                          std::vector<krix::V1_X::Command>* commands = nullptr,
                                          const RunTarget& target = {}) {
    const LogCapture capture;
    QavrenCompilation* compilation = nullptr;
    const std::vector<const QavrenDevice*> devices = DevicesOf(target);
    QavrenCompilation_createForDevices(model.Get(), devices.data(),
                                       static_cast<uint32_t>(devices.size()), &compilation);
    QavrenCompilation_setOptimizationString(
        compilation, (std::string("--show-exec-plan ") + target.options).c_str());
    int status = QavrenCompilation_finish(compilation);
    log = capture.Text();
    if (status == QAVREN_SUCCESS && commands != nullptr) {
        *commands = CompiledCommands(compilation);
    }
    QavrenExecution* execution = nullptr;
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_create(compilation, &execution);
    }
    std::vector<uint8_t> output(outputSize, 0xFF);
    for (size_t index = 0; index < inputs.size() && status == QAVREN_SUCCESS; ++index) {
        status = QavrenExecution_setInput(execution, static_cast<int32_t>(index), nullptr,
                                          inputs[index].data(), inputs[index].size());
    }
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_setOutput(execution, 0, nullptr, output.data(), output.size());
    }
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_compute(execution);
    }
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    return status == QAVREN_SUCCESS ? output : std::vector<uint8_t>();
}

/// One quantisation step of the output; for half precision its rounding, relative to the
/// largest value.
inline double Tolerance(const qir::Shape& output, const testing::Array& expected) {
    if (output.GetDataType().IsQuantized()) {
        return output.GetQuantParams().GetScale() * 1.001;
    }
    double largest = 1.0;
    for (const double value : expected.values) {
        largest = std::max(largest, std::abs(value));
    }
    return 5.0 / 1024 * largest;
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

inline std::vector<int32_t> PoolScalars(const int32_t (&scalars)[8]) {
    std::vector<int32_t> values(std::begin(scalars), std::end(scalars));
    values.push_back(QAVREN_FUSED_NONE);
    return values;
}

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

/// The fused activation of a two-input operation of the interface.
inline const std::vector<int32_t> kNoActivation = {QAVREN_FUSED_NONE};

/// A 3x3 convolution padded to keep the plane: (left, right, top, bottom), stride 1.
template <bool relu>
std::vector<int32_t> SameConvolution() {
    return {1, 1, 1, 1, 1, 1, relu ? QAVREN_FUSED_RELU : QAVREN_FUSED_NONE};
}

inline qir::Layer* MakeSameConvolution(KrixLayers& layers, const qir::Shape& shape,
                                       const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::Conv2DLayer>(shape, inputs[0], inputs[1], inputs[2], NNSize{1, 1},
                                         NNPadding{1, 1, 1, 1}, NNSize{1, 1});
}

inline qir::Layer* MakeFullyConnected(KrixLayers& layers, const qir::Shape& shape,
                                      const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::FullyConnectedLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

/// The IR layer of an operation over its tensor inputs, with `shape` as its result.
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
    /// The commands it compiles to, with operation fusion.
    size_t commands;
    std::vector<Type> types = kAllTypes;
};

struct NetworkRunCase {
    const NetworkCase* network;
    Type type;
};

inline void PrintTo(const NetworkRunCase& test, std::ostream* out) {
    *out << test.network->name;
}

/// The seeded value of a tensor that no operation writes, its bytes, and its IR tensor.
inline qir::Tensor* MakeSource(KrixLayers& layers, const TensorSpec& spec, Type type, uint32_t seed,
                               testing::Array& value, std::vector<uint8_t>& bytes) {
    if (!spec.integers.empty()) {
        const qir::Shape shape(DataType::Int32, qir::Dimensions(spec.dims));
        value = testing::MakeArray(shape,
                                   std::vector<double>(spec.integers.begin(), spec.integers.end()));
        bytes.resize(4 * spec.integers.size());
        std::memcpy(bytes.data(), spec.integers.data(), bytes.size());
        return testing::ConstantFromArray(layers.GetContext(), shape, value);
    }
    const qir::Shape shape = ShapeOf(spec, type);
    value = testing::MakeArray(shape, InputValues(shape, seed));
    bytes = BytesOf(value, shape);
    if (spec.constant) {
        return testing::ConstantFromArray(layers.GetContext(), shape, value);
    }
    qir::Tensor* const input = layers.Activation(shape.GetDataType(), {1});
    input->SetShape(shape);
    return input;
}

/// Compiles the network for the target, runs it (on the functional model where the accelerator
/// takes it) and expects the reference evaluator's values of its IR layers, in the number of
/// accelerator commands the case gives.
inline void ExpectReferenceValues(const NetworkCase& network, Type type,
                                  const RunTarget& target = {}) {
    KrixLayers layers;
    std::vector<qir::Tensor*> tensors(network.tensors.size(), nullptr);
    std::vector<testing::Array> values(network.tensors.size());
    std::vector<std::vector<uint8_t>> bytes(network.tensors.size());
    std::vector<std::vector<uint8_t>> inputBytes;
    std::vector<bool> written(network.tensors.size(), false);
    for (const NetworkOperation& operation : network.operations) {
        written[operation.output] = true;
    }
    for (size_t index = 0; index < network.tensors.size(); ++index) {
        if (written[index]) {
            continue;
        }
        const TensorSpec& spec = network.tensors[index];
        tensors[index] = MakeSource(layers, spec, type, 7 + static_cast<uint32_t>(index),
                                    values[index], bytes[index]);
        if (!spec.constant) {
            inputBytes.push_back(bytes[index]);
        }
    }
    for (size_t step = 0; step < network.operations.size(); ++step) {
        const NetworkOperation& operation = network.operations[step];
        const qir::Shape shape = ShapeOf(network.tensors[operation.output], type);
        std::vector<qir::Tensor*> reads;
        std::vector<testing::Array> operands;
        for (const uint32_t input : operation.inputs) {
            reads.push_back(tensors[input]);
            operands.push_back(values[input]);
        }
        qir::Layer* layer = network.makeLayers[step](layers, shape, reads);
        // Constants that the layer holds beside the operation's tensors: its scalars.
        for (size_t slot = operands.size(); slot < layer->GetNumOperands(); ++slot) {
            operands.push_back(
                testing::ArrayFromValue(*qir::cast<qir::Value>(layer->GetOperand(slot))));
        }
        testing::Array value = testing::EvaluateLayer(*layer, operands).front();
        if (network.relu[step]) {
            layer = layers.Make<qir::ReLULayer>(shape, layer->GetResult(0));
            value = testing::EvaluateLayer(*layer, {value}).front();
        }
        tensors[operation.output] = layer->GetResult(0);
        values[operation.output] = value;
    }
    const uint32_t last = network.operations.back().output;
    const qir::Shape outputShape = ShapeOf(network.tensors[last], type);
    const testing::Array& expected = values[last];

    const Model model(network.tensors, network.operations, type, bytes);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    std::string log;
    std::vector<krix::V1_X::Command> commands;
    const size_t outputSize = expected.GetSize() * (type == Type::Half ? 2 : 1);
    const std::vector<uint8_t> output =
        CompileAndRun(model, inputBytes, outputSize, log, &commands, target);
    ASSERT_EQ(output.size(), outputSize) << log;
    EXPECT_EQ(commands.size(), network.commands) << log;
    const testing::Array actual = testing::MakeArray(outputShape, ValuesOf(output, outputShape));
    EXPECT_TRUE(testing::AreNear(actual, expected, Tolerance(outputShape, expected)))
        << testing::ToString(actual) << "\n"
        << testing::ToString(expected);
}

}  // namespace qavren::test::networks
