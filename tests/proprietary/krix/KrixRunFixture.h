#pragma once

// Networks of the C interface compiled for KRIX alone and run on the functional model, held
// against the same operations as IR layers under the reference evaluator.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Float16.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/Executor.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test::moves {

enum class Type { UInt8, Int8, Half };

/// The scale of a tensor unless its case says otherwise; half precision has none.
inline constexpr float kScale = 0.125f;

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

inline qir::DataType IrType(Type type) {
    switch (type) {
        case Type::UInt8:
            return qir::DataType(qir::DataType::UInt8, true, true);
        case Type::Int8:
            return qir::DataType(qir::DataType::Int8, true, true);
        case Type::Half:
            return qir::DataType(qir::DataType::Float16);
    }
    return qir::DataType();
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
    /// The values of a constant of 32-bit integers in every case (indices, extents,
    /// permutations).
    std::vector<int32_t> integers = {};
};

inline int32_t ZeroPoint(const TensorSpec& tensor, Type type) {
    return type == Type::UInt8 ? tensor.zeroPoint + 128 : tensor.zeroPoint;
}

inline qir::Shape ShapeOf(const TensorSpec& tensor, Type type) {
    if (!tensor.integers.empty()) {
        return qir::Shape(qir::DataType::Int32, qir::Dimensions(tensor.dims));
    }
    if (type == Type::Half) {
        return qir::Shape(IrType(type), qir::Dimensions(tensor.dims));
    }
    if (tensor.bias) {
        return qir::Shape(qir::DataType(qir::DataType::Int32, true, false),
                          qir::Dimensions(tensor.dims), tensor.scale, 0);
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
            const int32_t low = shape.GetDataType().GetKind() == qir::DataType::UInt8 ? 0 : -128;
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
        if (shape.GetDataType().GetKind() == qir::DataType::Int32 &&
            !shape.GetDataType().IsQuantized()) {
            const auto word = static_cast<uint32_t>(static_cast<int32_t>(value));
            for (size_t byte = 0; byte < 4; ++byte) {
                bytes.push_back(static_cast<uint8_t>(word >> 8 * byte));
            }
        } else if (shape.GetDataType().IsQuantized()) {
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
    const qir::DataType type = shape.GetDataType();
    if (type.IsQuantized()) {
        const qir::QuantParams& quant = shape.GetQuantParams();
        for (const uint8_t byte : bytes) {
            const int32_t code =
                type.GetKind() == qir::DataType::UInt8 ? byte : static_cast<int8_t>(byte);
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

/// One operation of a network: the tensors it reads (indices into the network's tensors) with
/// its scalars after them, and the tensor it writes.
struct NetworkOperation {
    int32_t code;
    std::vector<uint32_t> inputs;
    std::vector<int32_t> scalars;
    uint32_t output;
    /// The tensors of its further results, in order.
    std::vector<uint32_t> moreOutputs = {};

    std::vector<uint32_t> Outputs() const {
        std::vector<uint32_t> outputs = {output};
        outputs.insert(outputs.end(), moreOutputs.begin(), moreOutputs.end());
        return outputs;
    }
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
            for (const uint32_t output : operation.Outputs()) {
                written[output] = true;
            }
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
            for (const int32_t scalar : operation.scalars) {
                operands.push_back(AddScalar(scalar));
            }
            const std::vector<uint32_t> outputs = operation.Outputs();
            QavrenModel_addOperation(mModel, operation.code, static_cast<uint32_t>(operands.size()),
                                     operands.data(), static_cast<uint32_t>(outputs.size()),
                                     outputs.data());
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
        const bool quantised = type != Type::Half && tensor.integers.empty();
        const QavrenOperandType operand = {(quantised && tensor.bias) || !tensor.integers.empty()
                                               ? QAVREN_TENSOR_INT32
                                               : TensorCode(type),
                                           static_cast<uint32_t>(mDims.back().size()),
                                           mDims.back().data(), quantised ? tensor.scale : 0.0f,
                                           quantised && !tensor.bias ? ZeroPoint(tensor, type) : 0};
        QavrenModel_addOperand(mModel, &operand);
        return mCount++;
    }

    uint32_t AddScalar(int32_t value) {
        const QavrenOperandType operand = {QAVREN_INT32, 0, nullptr, 0.0f, 0};
        QavrenModel_addOperand(mModel, &operand);
        QavrenModel_setOperandValue(mModel, mCount, &value, sizeof(value));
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

/// The number of accelerator commands of a finished compilation.
/// Each KRIX step's commands must pass the command verifier and the cross-command checks.
inline size_t CommandCount(QavrenCompilation* compilation) {
    Environment& environment =
        reinterpret_cast<adapter::PreparedModel*>(compilation)->GetEnvironment();
    const DeviceMemoryManager& manager =
        environment.GetExecutor().GetDeviceMemoryManager(compiler::TargetId::KRIX_2_1);
    size_t count = 0;
    for (const std::unique_ptr<dla::CompiledGraph>& graph :
         environment.GetCompiledNetwork()->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            if (result->GetTargetKind() != compiler::TargetId::KRIX_2_1) {
                continue;
            }
            const uint64_t commands = result->GetCodeBufferSize(0) / krix::V1_X::kCommandBytes;
            auto* const code = static_cast<krix::V1_X::Command*>(result->GetCodeBuffer(manager, 0));
            EXPECT_NE(code, nullptr);
            if (code != nullptr) {
                EXPECT_TRUE(krix::V1_X::CommandBuffer({code, commands}, 0).Verify());
            }
            count += commands;
        }
    }
    return count;
}

/// Compiles the model for the accelerator alone, verifies its commands, runs it once on `inputs`
/// and gives the output's bytes; the compile's log in `log` and, when asked, its number of
/// commands in `commands`. Empty when a step fails.
inline std::vector<uint8_t> CompileAndRun(const Model& model,
                                          const std::vector<std::vector<uint8_t>>& inputs,
                                          size_t outputSize, std::string& log,
                                          size_t* commands = nullptr) {
    const LogCapture capture;
    QavrenCompilation* compilation = nullptr;
    const QavrenDevice* krix = KrixDevice();
    QavrenCompilation_createForDevices(model.Get(), &krix, 1, &compilation);
    QavrenCompilation_setOptimizationString(compilation, "--show-exec-plan");
    int status = QavrenCompilation_finish(compilation);
    log = capture.Text();
    if (status == QAVREN_SUCCESS) {
        const size_t count = CommandCount(compilation);
        if (commands != nullptr) {
            *commands = count;
        }
    }
    QavrenExecution* execution = nullptr;
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_create(compilation, &execution);
    }
    // Nothing but the output's own bytes may be written.
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> buffer(kGuard + outputSize + kGuard, 0xFF);
    for (size_t index = 0; index < inputs.size() && status == QAVREN_SUCCESS; ++index) {
        status = QavrenExecution_setInput(execution, static_cast<int32_t>(index), nullptr,
                                          inputs[index].data(), inputs[index].size());
    }
    if (status == QAVREN_SUCCESS) {
        status =
            QavrenExecution_setOutput(execution, 0, nullptr, buffer.data() + kGuard, outputSize);
    }
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_compute(execution);
    }
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    if (status != QAVREN_SUCCESS) {
        return {};
    }
    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(buffer[i], 0xFF) << "before the output, byte " << i;
        EXPECT_EQ(buffer[kGuard + outputSize + i], 0xFF) << "after the output, byte " << i;
    }
    return {buffer.begin() + kGuard, buffer.end() - kGuard};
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

/// A network of the C interface, and the same operations as IR layers in its order: one layer
/// each, and a ReLU after it where the operation's activation asks for one.
struct NetworkCase {
    const char* name;
    std::vector<TensorSpec> tensors;
    std::vector<NetworkOperation> operations;
    std::vector<qir::Layer* (*)(KrixLayers& layers, const qir::Shape& shape,
                                const std::vector<qir::Tensor*>& inputs)>
        makeLayers;
    std::vector<bool> relu;
    /// The commands it compiles to, with operation fusion.
    size_t commands;
    std::vector<Type> types = kAllTypes;
    /// It only moves data: its output must be the expected values exactly.
    bool exact = false;
};

struct NetworkRunCase {
    const NetworkCase* network;
    Type type;
};

inline void PrintTo(const NetworkRunCase& test, std::ostream* out) {
    *out << test.network->name;
}

/// Compiles the network for the accelerator alone and runs it: its output must be the
/// reference evaluator's, in the number of commands that the case gives.
inline void ExpectNetworkRuns(const NetworkCase& network, Type type) {
    KrixLayers layers;
    std::vector<qir::Tensor*> tensors(network.tensors.size(), nullptr);
    std::vector<testing::Array> values(network.tensors.size());
    std::vector<std::vector<uint8_t>> bytes(network.tensors.size());
    std::vector<std::vector<uint8_t>> inputBytes;
    std::vector<bool> written(network.tensors.size(), false);
    for (const NetworkOperation& operation : network.operations) {
        for (const uint32_t output : operation.Outputs()) {
            written[output] = true;
        }
    }
    for (size_t index = 0; index < network.tensors.size(); ++index) {
        if (written[index]) {
            continue;
        }
        const TensorSpec& spec = network.tensors[index];
        const qir::Shape shape = ShapeOf(spec, type);
        values[index] = testing::MakeArray(
            shape, spec.integers.empty()
                       ? InputValues(shape, 7 + static_cast<uint32_t>(index))
                       : std::vector<double>(spec.integers.begin(), spec.integers.end()));
        bytes[index] = BytesOf(values[index], shape);
        if (spec.constant) {
            tensors[index] = testing::ConstantFromArray(layers.GetContext(), shape, values[index]);
            continue;
        }
        tensors[index] = layers.Activation(shape.GetDataType(), {1});
        tensors[index]->SetShape(shape);
        inputBytes.push_back(bytes[index]);
    }
    for (size_t step = 0; step < network.operations.size(); ++step) {
        const NetworkOperation& operation = network.operations[step];
        const qir::Shape shape = ShapeOf(network.tensors[operation.output], type);
        std::vector<qir::Tensor*> reads;
        for (const uint32_t input : operation.inputs) {
            reads.push_back(tensors[input]);
        }
        qir::Layer* layer = network.makeLayers[step](layers, shape, reads);
        // The layer's operands in its slot order, which need not be the operation's.
        std::vector<testing::Array> operands;
        for (size_t slot = 0; slot < layer->GetNumOperands(); ++slot) {
            const qir::Tensor* const operand = layer->GetOperand(slot);
            const auto read = std::find(tensors.begin(), tensors.end(), operand);
            if (read != tensors.end()) {
                operands.push_back(values[static_cast<size_t>(read - tensors.begin())]);
            } else if (operand != nullptr && qir::isa<qir::Value>(operand)) {
                operands.push_back(testing::ArrayFromValue(*qir::cast<qir::Value>(operand)));
            } else {
                operands.emplace_back();
            }
        }
        std::vector<testing::Array> results = testing::EvaluateLayer(*layer, operands);
        if (network.relu[step]) {
            layer = layers.Make<qir::ReLULayer>(shape, layer->GetResult(0));
            results = testing::EvaluateLayer(*layer, {results.front()});
        }
        const std::vector<uint32_t> outputs = operation.Outputs();
        for (size_t result = 0; result < outputs.size(); ++result) {
            tensors[outputs[result]] = layer->GetResult(result);
            values[outputs[result]] = results[result];
        }
    }
    const uint32_t last = network.operations.back().output;
    const qir::Shape outputShape = ShapeOf(network.tensors[last], type);
    const testing::Array& expected = values[last];

    const Model model(network.tensors, network.operations, type, bytes);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    std::string log;
    size_t commands = 0;
    const size_t outputSize = expected.GetSize() * (type == Type::Half ? 2 : 1);
    const std::vector<uint8_t> output =
        CompileAndRun(model, inputBytes, outputSize, log, &commands);
    ASSERT_EQ(output.size(), outputSize) << log;
    EXPECT_EQ(commands, network.commands) << log;
    const testing::Array actual = testing::MakeArray(outputShape, ValuesOf(output, outputShape));
    const double tolerance = network.exact ? 0.0 : Tolerance(outputShape, expected);
    EXPECT_TRUE(testing::AreNear(actual, expected, tolerance)) << testing::ToString(actual) << "\n"
                                                               << testing::ToString(expected);
}

}  // namespace qavren::test::moves
