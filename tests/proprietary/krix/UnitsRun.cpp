/*
 * Runs single operations on the accelerator through the C interface and checks them against a
 * reference evaluation of the equivalent compiler layer. ExpectReferenceValues drives it: it makes
 * real input values, encodes them to bytes, evaluates the layer on the values, has CompileAndRun
 * execute a Model on the bytes, then decodes the output and compares within Tolerance. ShapeOf and
 * Model::AddTensor describe the same tensor to the compiler and to the C interface, so their
 * choices of type, scale and zero point must stay in step. Operations refer to tensors by their
 * index in the tensor list, which works because a Model adds the tensors before any other operand.
 */
#include "tests/proprietary/krix/UnitsRun.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <gmock/gmock.h>

#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Float16.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/runtime/Environment.h"
#include "tests/support/LogCapture.h"

namespace qavren::test::units {

using qir::DataType;

namespace {

int32_t TensorCode(Type type) {
    switch (type) {
        case Type::UInt8:
            return QAVREN_TENSOR_QUANT8_ASYMM;
        case Type::Int8:
            return QAVREN_TENSOR_QUANT8_ASYMM_SIGNED;
        case Type::Int16:
            return QAVREN_TENSOR_QUANT16_SYMM;
        case Type::Half:
            return QAVREN_TENSOR_FLOAT16;
    }
    return 0;
}

// Specs state the zero point in signed 8-bit terms. Unsigned codes lie 128 higher, so -3 becomes
// 125 and the same real values are covered; 16-bit codes are symmetric and drop the spec's zero
// point.
int32_t ZeroPoint(const TensorSpec& tensor, Type type) {
    switch (type) {
        case Type::UInt8:
            return tensor.zeroPoint + 128;
        case Type::Int16:
            return 0;
        default:
            return tensor.zeroPoint;
    }
}

/// A 32-bit bias is in the product of two scales, each of them finer in 16 bits.
float Scale(const TensorSpec& tensor, Type type) {
    if (type != Type::Int16) {
        return tensor.scale;
    }
    // 65536 codes at 1/256 of the scale span the same reals as 256 codes at the full scale: with
    // 0.5 both cover 128. A bias takes the divisor twice, 256 * 256, to stay the product of its
    // two refined scales.
    return tensor.scale / (tensor.bias ? 65536 : 256);
}

/// The accelerator's device of the C interface.
const QavrenDevice* KrixDevice() {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        // The order matters: the name is read only once both calls have succeeded, since a
        // std::string must not be built from the null it starts as.
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS &&
            std::string(name) == "tvx-krix") {
            return device;
        }
    }
    return nullptr;
}

/// The accelerator commands of a finished compilation, copied out of device memory, each of its
/// buffers having passed the command verifier.
std::vector<krix::V1_X::Command> CommandsOf(QavrenCompilation* compilation) {
    // The C handle is the address of a PreparedModel. CompileAndRun comes here only after the
    // compilation finished with success, as the network is used without a check.
    adapter::PreparedModel& prepared = *reinterpret_cast<adapter::PreparedModel*>(compilation);
    const dla::CompiledNetwork* network = prepared.GetEnvironment().GetCompiledNetwork();
    const DeviceMemoryManager& manager =
        prepared.GetEnvironment().GetExecutor().GetDeviceMemoryManager(
            compiler::TargetId::KRIX_2_1);
    std::vector<krix::V1_X::Command> commands;
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            // Results for other targets hold code of another form, which must not be read as these
            // commands.
            if (result->GetTargetKind() != compiler::TargetId::KRIX_2_1) {
                continue;
            }
            auto* code = static_cast<krix::V1_X::Command*>(result->GetCodeBuffer(manager, 0));
            // The size is in bytes. The copy below steps by whole Command objects, so
            // kCommandBytes has to equal the size of that type.
            const uint64_t count = result->GetCodeBufferSize(0) / krix::V1_X::kCommandBytes;
            EXPECT_TRUE(krix::V1_X::CommandBuffer({code, count}, 0).Verify());
            // The caller frees the compilation while the commands are still wanted, so they are
            // copied rather than pointed to. A buffer that fails Verify is reported and still
            // copied.
            commands.insert(commands.end(), code, code + count);
        }
    }
    return commands;
}

}  // namespace

// Each kind must match the operand code that TensorCode gives for the same type. Int16 differs
// from the 8-bit types in its last flag, in line with its symmetric code and the zero point of 0.
DataType IrType(Type type) {
    switch (type) {
        case Type::UInt8:
            return DataType(DataType::UInt8, true, true);
        case Type::Int8:
            return DataType(DataType::Int8, true, true);
        case Type::Int16:
            return DataType(DataType::Int16, true, false);
        case Type::Half:
            return DataType(DataType::Float16);
    }
    return DataType();
}

const char* TypeName(Type type) {
    switch (type) {
        case Type::UInt8:
            return "UInt8";
        case Type::Int8:
            return "Int8";
        case Type::Int16:
            return "Int16";
        case Type::Half:
            return "Half";
    }
    return "";
}

// Int16 is in neither this list nor kQuantised, so a case for 16 bits has to name it.
const std::vector<Type> kAllTypes = {Type::UInt8, Type::Int8, Type::Half};
const std::vector<Type> kQuantised = {Type::UInt8, Type::Int8};
const std::vector<Scalar> kNoActivation = {QAVREN_FUSED_NONE};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, and so shows the
// operation's name instead of a dump of the object's bytes.
void PrintTo(const RunCase& test, std::ostream* out) {
    *out << test.operation.name;
}

qir::Shape ShapeOf(const TensorSpec& tensor, Type type) {
    // A plain type overrides the type of the run, so this test comes first; such a tensor has
    // neither scale nor zero point.
    if (tensor.plain != DataType::Invalid) {
        return qir::Shape(DataType(tensor.plain), qir::Dimensions(tensor.dims));
    }
    // This comes before the bias test because a bias in a half run is itself a half tensor, not a
    // 32-bit integer.
    if (type == Type::Half) {
        return qir::Shape(IrType(type), qir::Dimensions(tensor.dims));
    }
    if (tensor.bias) {
        return qir::Shape(DataType(DataType::Int32, true, false), qir::Dimensions(tensor.dims),
                          Scale(tensor, type), 0);
    }
    return qir::Shape(IrType(type), qir::Dimensions(tensor.dims), Scale(tensor, type),
                      ZeroPoint(tensor, type));
}

// The values depend on the shape and seed alone, so a failure can be repeated. For quantised types
// each is the exact value of some code, so encoding it loses nothing: an unsigned code of 130 with
// scale 0.5 and offset 128 gives 1.0.
std::vector<double> InputValues(const qir::Shape& shape, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 12345u;
    std::vector<double> values(shape.GetDimensions().GetSize());
    const qir::QuantParams& quant = shape.GetQuantParams();
    for (double& value : values) {
        // Unsigned arithmetic wraps modulo 2^32, as the generator needs. The low bits of such a
        // generator repeat after short periods, which is why the codes are taken from bit 8
        // upwards.
        state = state * 1664525u + 1013904223u;
        if (shape.GetDataType().GetKind() == DataType::Int16) {
            const auto code = static_cast<int32_t>((state >> 8) % 65536) - 32768;
            value = quant.GetScale() * (code - quant.GetOffset());
            continue;
        }
        const int32_t code = static_cast<int32_t>((state >> 8) % 256);
        if (shape.GetDataType().IsQuantized()) {
            // Shifts the drawn 0 to 255 into the signed range for kinds other than UInt8: a draw
            // of 200 becomes 72.
            const int32_t low = shape.GetDataType().GetKind() == DataType::UInt8 ? 0 : -128;
            value = quant.GetScale() * (code + low - quant.GetOffset());
        } else {
            // Gives -4 to 3.96875 in steps of 1/32, all of which a half holds exactly.
            value = (code - 128) / 32.0;
        }
    }
    return values;
}

std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape) {
    std::vector<uint8_t> bytes;
    // Copies the value in the host's byte order, while the quantised and half branches write the
    // low byte first; the two agree on a little-endian host.
    const auto append = [&bytes](auto value) {
        const auto* const first = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), first, first + sizeof(value));
    };
    for (const double value : array.values) {
        if (shape.GetDataType().GetKind() == DataType::Float32) {
            append(static_cast<float>(value));
        } else if (shape.GetDataType().GetKind() == DataType::Int32 &&
                   !shape.GetDataType().IsQuantized()) {
            append(static_cast<int32_t>(value));
        } else if (shape.GetDataType().IsQuantized()) {
            const qir::QuantParams& quant = shape.GetQuantParams();
            // Rounding is needed because dividing by the scale may land just beside the whole
            // code. With scale 0.5 and offset 128, 1.0 gives 2 + 128 = 130. The code is not
            // clamped, so values must lie in the range of the type.
            const auto code =
                static_cast<int32_t>(std::lround(value / quant.GetScale())) + quant.GetOffset();
            // Writes one, two or four bytes by the size of the type. A negative code is shifted as
            // unsigned: -2 in 16 bits becomes FE FF.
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

// Undoes BytesOf for quantised codes of one or two bytes and for halves.
std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape) {
    std::vector<double> values;
    const DataType type = shape.GetDataType();
    if (type.IsQuantized()) {
        const qir::QuantParams& quant = shape.GetQuantParams();
        if (type.GetKind() == DataType::Int16) {
            // Comparing i + 1 with the size keeps the loop from running on empty input and passes
            // over a lone last byte.
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                // The cast restores the sign: FE FF is 65534 before it and -2 after.
                const auto code = static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8);
                values.push_back(quant.GetScale() * (code - quant.GetOffset()));
            }
            return values;
        }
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

// The list of bytes runs parallel to the tensors, though only entries of constants are read. They
// are moved into a member so that the pointers passed for constant operands refer to storage that
// lives as long as the Model.
Model::Model(const std::vector<TensorSpec>& tensors,
             const std::vector<NetworkOperation>& operations, Type type,
             std::vector<std::vector<uint8_t>> bytes)
    : mValues(std::move(bytes)) {
    QavrenModel_create(&mModel);
    // A tensor that is neither constant nor written by an operation is a model input. With an
    // input, a constant weight and an output, only index 0 is left. Inputs keep tensor order, and
    // CompileAndRun sets them in that order.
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
        AddOperation(operation, type);
    }
    // The one model output is that of the last operation, so the list of operations must not be
    // empty. Outputs of earlier operations stay internal.
    QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                         inputs.data(), 1, &operations.back().output);
    // A constructor returns no status, so it is kept for the caller to check before compiling.
    finished = QavrenModel_finish(mModel);
}

Model::~Model() {
    QavrenModel_free(mModel);
}

// The operands go in a fixed order: tensors, then scalars, then the name operand if there is a
// vendor operation.
void Model::AddOperation(const NetworkOperation& operation, Type type) {
    std::vector<uint32_t> operands = operation.inputs;
    for (const Scalar& scalar : operation.scalars) {
        operands.push_back(AddScalar(scalar, type));
    }
    int32_t code = operation.code;
    if (operation.vendor != nullptr) {
        // The general extension names its operation by a last operand: a value of no name, then
        // the length of the operation's name and its bytes.
        int32_t nameType = 0;
        // Both codes are asked for at run time, and the operation's own code is replaced.
        QavrenModel_getExtensionOperandType(mModel, QAVREN_GENERAL_OPERATION_EXTENSION, 256,
                                            &nameType);
        QavrenModel_getExtensionOperationType(mModel, QAVREN_GENERAL_OPERATION_EXTENSION, 0, &code);
        const std::string name = operation.vendor;
        // A name of three letters gives eight bytes: 0, then 3 0 0 0 with the low byte first, then
        // the letters.
        std::vector<uint8_t> value = {0};
        for (int byte = 0; byte < 4; ++byte) {
            value.push_back(static_cast<uint8_t>(name.size() >> 8 * byte));
        }
        value.insert(value.end(), name.begin(), name.end());
        const QavrenOperandType operand = {nameType, 0, nullptr, 0.0f, 0};
        QavrenModel_addOperand(mModel, &operand);
        QavrenModel_setOperandValue(mModel, mCount, value.data(), value.size());
        // The count before the increment is the index of the operand just added, so every added
        // operand must advance it exactly once.
        operands.push_back(mCount++);
    }
    QavrenModel_addOperation(mModel, code, static_cast<uint32_t>(operands.size()), operands.data(),
                             1, &operation.output);
}

uint32_t Model::AddTensor(const TensorSpec& tensor, Type type) {
    // The operand points at the dimensions in this copy, not in the spec, so the copy has to be
    // made first.
    mDims.push_back(tensor.dims);
    // Half and plain tensors pass zero for both scale and zero point. A bias passes its scale but
    // a zero point of 0, as in ShapeOf.
    const bool quantised = type != Type::Half && tensor.plain == DataType::Invalid;
    int32_t code = quantised && tensor.bias ? QAVREN_TENSOR_INT32 : TensorCode(type);
    if (tensor.plain != DataType::Invalid) {
        code = tensor.plain == DataType::Float32   ? QAVREN_TENSOR_FLOAT32
               : tensor.plain == DataType::Float16 ? QAVREN_TENSOR_FLOAT16
                                                   : QAVREN_TENSOR_INT32;
    }
    const QavrenOperandType operand = {code, static_cast<uint32_t>(mDims.back().size()),
                                       mDims.back().data(), quantised ? Scale(tensor, type) : 0.0f,
                                       quantised && !tensor.bias ? ZeroPoint(tensor, type) : 0};
    QavrenModel_addOperand(mModel, &operand);
    return mCount++;
}

// The length passed is the size of T, so callers must cast to the exact width of the operand code:
// one byte for a bool, the raw bits for a half.
template <typename T>
uint32_t Model::AddValue(int32_t code, const T& value) {
    const QavrenOperandType operand = {code, 0, nullptr, 0.0f, 0};
    QavrenModel_addOperand(mModel, &operand);
    QavrenModel_setOperandValue(mModel, mCount, &value, sizeof(value));
    return mCount++;
}

uint32_t Model::AddScalar(const Scalar& scalar, Type type) {
    switch (scalar.kind) {
        case Scalar::Kind::Int32:
            return AddValue(QAVREN_INT32, static_cast<int32_t>(scalar.value));
        case Scalar::Kind::Bool:
            return AddValue(QAVREN_BOOL, static_cast<uint8_t>(scalar.value != 0.0));
        case Scalar::Kind::Float32:
            return AddValue(QAVREN_FLOAT32, static_cast<float>(scalar.value));
        // The width of this kind follows the type of the run: a half in a half run, otherwise a
        // 32-bit float.
        case Scalar::Kind::TypedFloat:
            break;
    }
    const auto real = static_cast<float>(scalar.value);
    return type == Type::Half ? AddValue(QAVREN_FLOAT16, Float16(real).GetBits())
                              : AddValue(QAVREN_FLOAT32, real);
}

// Returns an empty vector if any checked step fails. The log is filled in either case, so the
// caller can show it.
std::vector<uint8_t> CompileAndRun(const Model& model,
                                   const std::vector<std::vector<uint8_t>>& inputs,
                                   size_t outputSize, std::string& log,
                                   std::vector<krix::V1_X::Command>* commands) {
    const LogCapture capture;
    QavrenCompilation* compilation = nullptr;
    const QavrenDevice* krix = KrixDevice();
    QavrenCompilation_createForDevices(model.Get(), &krix, 1, &compilation);
    // Has to come before the compilation finishes; ExpectReferenceValues looks for the chosen
    // target in the captured log.
    QavrenCompilation_setOptimizationString(compilation, "--show-exec-plan");
    int status = QavrenCompilation_finish(compilation);
    log = capture.Text();
    if (status == QAVREN_SUCCESS && commands != nullptr) {
        *commands = CommandsOf(compilation);
    }
    QavrenExecution* execution = nullptr;
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_create(compilation, &execution);
    }
    // Bytes that the execution leaves unwritten stay 0xFF, where zeros could pass for a result.
    std::vector<uint8_t> output(outputSize, 0xFF);
    // The status is part of the condition, so the first failure ends the loop and skips the later
    // steps.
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
    // Failures above skip steps instead of returning, so control reaches both calls on every path.
    // The execution goes before the compilation it was made from.
    QavrenExecution_free(execution);
    QavrenCompilation_free(compilation);
    return status == QAVREN_SUCCESS ? output : std::vector<uint8_t>();
}

double Tolerance(const qir::Shape& output, const testing::Array& expected) {
    if (output.GetDataType().IsQuantized()) {
        // Allows a difference of one code. The extra thousandth keeps a difference of exactly one
        // step from failing through floating-point rounding.
        return output.GetQuantParams().GetScale() * 1.001;
    }
    // Starting at 1 keeps the tolerance from vanishing for outputs near zero. If the largest
    // magnitude is 4, the result is 20/1024, about 0.0195.
    double largest = 1.0;
    for (const double value : expected.values) {
        largest = std::max(largest, std::abs(value));
    }
    return 5.0 / 1024 * largest;
}

// The ASSERT checks return from this function alone, so after a failure the caller goes on and may
// find the commands unfilled.
void ExpectReferenceValues(const OperationCase& operation, Type type,
                           std::vector<krix::V1_X::Command>* commands) {
    KrixLayers layers;
    std::vector<qir::Tensor*> tensors;
    std::vector<testing::Array> values;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::vector<uint8_t>> inputBytes;
    for (size_t index = 0; index < operation.inputs.size(); ++index) {
        const TensorSpec& spec = operation.inputs[index];
        const qir::Shape shape = ShapeOf(spec, type);
        // Values in the spec win over generated ones. The seed changes with the index so that two
        // inputs of one shape do not get equal data.
        values.push_back(testing::MakeArray(
            shape, spec.values.empty() ? InputValues(shape, 7 + index) : spec.values));
        // Bytes are kept for constants too, as Model looks them up by tensor index; inputBytes
        // holds just those set at execution.
        bytes.push_back(BytesOf(values.back(), shape));
        if (operation.inputs[index].constant) {
            tensors.push_back(
                testing::ConstantFromArray(layers.GetContext(), shape, values.back()));
            continue;
        }
        // The dimension {1} is a placeholder that SetShape replaces with the full shape,
        // quantisation included.
        tensors.push_back(layers.Activation(shape.GetDataType(), {1}));
        tensors.back()->SetShape(shape);
        inputBytes.push_back(bytes.back());
    }
    const qir::Shape outputShape = ShapeOf(operation.output, type);
    qir::Layer* const layer = operation.makeLayer(layers, outputShape, tensors);
    // The values of the layer's operands: an input of the operation may be a parameter that the
    // layer holds otherwise, and the layer may have operands of its own, constant or absent.
    std::vector<testing::Array> operands;
    for (size_t index = 0; index < layer->GetNumOperands(); ++index) {
        const qir::Tensor* const operand = layer->GetOperand(index);
        // Operands are matched by address, so a tensor that the layer reorders or reads twice
        // still gets its own values.
        const auto read = std::find(tensors.begin(), tensors.end(), operand);
        if (read != tensors.end()) {
            operands.push_back(values[read - tensors.begin()]);
        } else if (operand != nullptr && qir::isa<qir::Value>(operand)) {
            operands.push_back(testing::ArrayFromValue(*qir::cast<qir::Value>(operand)));
        } else {
            // An empty array holds the place of an operand without known values, keeping later
            // ones at their positions.
            operands.emplace_back();
        }
    }
    const testing::Array expected = testing::EvaluateLayer(*layer, operands).front();

    std::vector<TensorSpec> specs = operation.inputs;
    // The output goes last, so its index equals the number of inputs: two inputs are read as 0 and
    // 1, and 2 is written.
    specs.push_back(operation.output);
    std::vector<uint32_t> reads(operation.inputs.size());
    std::iota(reads.begin(), reads.end(), 0);
    const Model model(specs,
                      {{operation.code, reads, operation.scalars,
                        static_cast<uint32_t>(operation.inputs.size()), operation.vendor}},
                      type, bytes);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    std::string log;
    const size_t outputSize = expected.GetSize() * outputShape.GetDataType().GetSize();
    const std::vector<uint8_t> output = CompileAndRun(model, inputBytes, outputSize, log, commands);
    // A failed run returns no bytes, so this stops before they are decoded.
    ASSERT_EQ(output.size(), outputSize) << log;
    // Matching values are not enough: the plan must name the accelerator, or a run placed
    // elsewhere would pass.
    EXPECT_THAT(log, ::testing::HasSubstr("Target: KRIX_1_7e"));
    const testing::Array actual = testing::MakeArray(outputShape, ValuesOf(output, outputShape));
    EXPECT_TRUE(testing::AreNear(actual, expected, Tolerance(outputShape, expected)))
        << testing::ToString(actual) << "\n"
        << testing::ToString(expected);
}

// The reference to an array of eight makes a longer list a compile error. The activation is added
// as the ninth scalar.
std::vector<Scalar> PoolScalars(const int32_t (&scalars)[8]) {
    std::vector<Scalar> values(std::begin(scalars), std::end(scalars));
    values.push_back(QAVREN_FUSED_NONE);
    return values;
}

}  // namespace qavren::test::units
