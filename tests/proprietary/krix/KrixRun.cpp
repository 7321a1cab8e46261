#include "tests/proprietary/krix/KrixRun.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include <gmock/gmock.h>

#include "qavren/adapter/Compiler.h"
#include "qavren/common/Float16.h"
#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Module.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/Environment.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {

using qir::DataType;

namespace {

/// The C code of a tensor of `shape`.
int32_t TensorCode(const qir::Shape& shape) {
    const DataType type = shape.GetDataType();
    if (type.GetKind() == DataType::Int8 && shape.GetQuantParams().HasScalePerChannel()) {
        return QAVREN_TENSOR_QUANT8_SYMM_PER_CHANNEL;
    }
    switch (type.GetKind()) {
        case DataType::UInt8:
            return QAVREN_TENSOR_QUANT8_ASYMM;
        case DataType::Int8:
            return QAVREN_TENSOR_QUANT8_ASYMM_SIGNED;
        case DataType::Int16:
            return QAVREN_TENSOR_QUANT16_SYMM;
        case DataType::Int32:
            return QAVREN_TENSOR_INT32;
        case DataType::Float16:
            return QAVREN_TENSOR_FLOAT16;
        default:
            return QAVREN_TENSOR_FLOAT32;
    }
}

int32_t ZeroPoint(const TensorSpec& tensor, Type type) {
    return type == Type::UInt8 ? tensor.zeroPoint + 128 : tensor.zeroPoint;
}

/// The axis of a shape's scales per channel: the first, or for a filter of one output
/// [1, H, W, C], a depthwise convolution's, the last.
uint32_t ChannelAxis(const qir::Shape& shape) {
    const qir::Dimensions& dims = shape.GetDimensions();
    return dims.GetDims()[0] == shape.GetQuantParams().GetScales().size()
               ? 0
               : static_cast<uint32_t>(dims.GetRank() - 1);
}

/// Which of the tensors an operation writes.
std::vector<bool> Written(size_t count, const std::vector<NetworkOperation>& operations) {
    std::vector<bool> written(count, false);
    for (const NetworkOperation& operation : operations) {
        for (const uint32_t output : operation.Outputs()) {
            written[output] = true;
        }
    }
    return written;
}

}  // namespace

bool IsQuantised(Type type) {
    return type == Type::UInt8 || type == Type::Int8 || type == Type::Int16;
}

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
        case Type::Relaxed:
            return DataType(DataType::Float32);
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
        case Type::Relaxed:
            return "Relaxed";
    }
    return "";
}

const std::vector<Type> kAllTypes = {Type::UInt8, Type::Int8, Type::Half};
const std::vector<Type> kQuantised = {Type::UInt8, Type::Int8};
const std::vector<Scalar> kNoActivation = {QAVREN_FUSED_NONE};

TensorSpec Integers(std::vector<uint32_t> dims, const std::vector<int32_t>& values) {
    TensorSpec spec{std::move(dims)};
    spec.constant = true;
    spec.plain = DataType::Int32;
    spec.values.assign(values.begin(), values.end());
    return spec;
}

qir::Shape ShapeOf(const TensorSpec& tensor, Type type) {
    if (tensor.shape) {
        return *tensor.shape;
    }
    if (tensor.plain != DataType::Invalid) {
        return qir::Shape(DataType(tensor.plain), qir::Dimensions(tensor.dims));
    }
    if (!IsQuantised(type)) {
        return qir::Shape(IrType(type), qir::Dimensions(tensor.dims));
    }
    if (tensor.bias) {
        // The product of two scales, each of them 256 times finer in 16 bits.
        const float scale = type == Type::Int16 ? tensor.scale / 65536 : tensor.scale;
        return qir::Shape(DataType(DataType::Int32, true, false), qir::Dimensions(tensor.dims),
                          scale, 0);
    }
    if (type == Type::Int16) {
        return qir::Shape(IrType(type), qir::Dimensions(tensor.dims), tensor.scale / 256, 0);
    }
    return qir::Shape(IrType(type), qir::Dimensions(tensor.dims), tensor.scale,
                      ZeroPoint(tensor, type));
}

std::vector<double> InputValues(const qir::Shape& shape, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 12345u;
    std::vector<double> values(shape.GetDimensions().GetSize());
    const qir::QuantParams& quant = shape.GetQuantParams();
    for (double& value : values) {
        state = state * 1664525u + 1013904223u;
        if (shape.GetDataType().GetKind() == DataType::Int16) {
            const auto code = static_cast<int32_t>((state >> 8) % 65536) - 32768;
            value = quant.GetScale() * (code - quant.GetOffset());
            continue;
        }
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

testing::Array SourceValue(const TensorSpec& tensor, Type type, uint32_t seed) {
    const qir::Shape shape = ShapeOf(tensor, type);
    return testing::MakeArray(shape,
                              tensor.values.empty() ? InputValues(shape, seed) : tensor.values);
}

std::vector<uint8_t> BytesOf(const testing::Array& array, const qir::Shape& shape) {
    std::vector<uint8_t> bytes;
    bytes.reserve(array.values.size() * shape.GetDataType().GetSize());
    const auto append = [&bytes](auto value) {
        const auto* const first = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), first, first + sizeof(value));
    };
    const DataType type = shape.GetDataType();
    const qir::QuantParams& quant = shape.GetQuantParams();
    // The elements of one channel lie `stride` apart.
    size_t stride = 1;
    if (type.IsQuantized() && quant.HasScalePerChannel()) {
        const qir::Dimensions& dims = shape.GetDimensions();
        for (size_t axis = ChannelAxis(shape) + 1; axis < dims.GetRank(); ++axis) {
            stride *= dims.GetDims()[axis];
        }
    }
    for (size_t index = 0; index < array.values.size(); ++index) {
        const double value = array.values[index];
        if (type.IsQuantized()) {
            const double scale = quant.HasScalePerChannel()
                                     ? quant.GetScales()[index / stride % quant.GetScales().size()]
                                     : quant.GetScale();
            const auto code = static_cast<int32_t>(std::lround(value / scale)) + quant.GetOffset();
            for (size_t byte = 0; byte < type.GetSize(); ++byte) {
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> 8 * byte));
            }
        } else if (type.GetKind() == DataType::Float32) {
            append(static_cast<float>(value));
        } else if (type.GetKind() == DataType::Int32) {
            append(static_cast<int32_t>(value));
        } else {
            append(Float16(static_cast<float>(value)).GetBits());
        }
    }
    return bytes;
}

std::vector<double> ValuesOf(const std::vector<uint8_t>& bytes, const qir::Shape& shape) {
    std::vector<double> values;
    const DataType type = shape.GetDataType();
    const size_t size = type.GetSize();
    for (size_t i = 0; i + size <= bytes.size(); i += size) {
        if (type.IsQuantized()) {
            uint32_t word = 0;
            for (size_t byte = 0; byte < size; ++byte) {
                word |= uint32_t{bytes[i + byte]} << 8 * byte;
            }
            // Signed codes extend their top bit.
            const uint32_t shift = 32 - 8 * static_cast<uint32_t>(size);
            const int32_t code = type.GetKind() == DataType::UInt8
                                     ? static_cast<int32_t>(word)
                                     : static_cast<int32_t>(word << shift) >> shift;
            const qir::QuantParams& quant = shape.GetQuantParams();
            values.push_back(quant.GetScale() * (code - quant.GetOffset()));
        } else if (type.GetKind() == DataType::Float32) {
            float single = 0;
            std::memcpy(&single, &bytes[i], sizeof(single));
            values.push_back(single);
        } else {
            const auto bits = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
            values.push_back(static_cast<float>(Float16::FromBits(bits)));
        }
    }
    return values;
}

std::vector<uint32_t> NetworkOperation::Outputs() const {
    std::vector<uint32_t> outputs = {output};
    outputs.insert(outputs.end(), moreOutputs.begin(), moreOutputs.end());
    return outputs;
}

Model::Model(const std::vector<TensorSpec>& tensors,
             const std::vector<NetworkOperation>& operations, Type type)
    : mValues(tensors.size()) {
    QavrenModel_create(&mModel);
    const std::vector<bool> written = Written(tensors.size(), operations);
    std::vector<uint32_t> inputs;
    for (size_t index = 0; index < tensors.size(); ++index) {
        const uint32_t operand = AddTensor(ShapeOf(tensors[index], type));
        if (written[index]) {
            continue;
        }
        const testing::Array value =
            SourceValue(tensors[index], type, 7 + static_cast<uint32_t>(index));
        mValues[index] = BytesOf(value, ShapeOf(tensors[index], type));
        if (tensors[index].constant) {
            QavrenModel_setOperandValue(mModel, operand, mValues[index].data(),
                                        mValues[index].size());
        } else {
            inputs.push_back(operand);
            mInputs.push_back(mValues[index]);
            mInputValues.push_back(value);
        }
    }
    for (const NetworkOperation& operation : operations) {
        AddOperation(operation, type);
    }
    QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                         inputs.data(), 1, &operations.back().output);
    if (type == Type::Relaxed) {
        QavrenModel_relaxComputationFloat32toFloat16(mModel, true);
    }
    finished = QavrenModel_finish(mModel);
}

Model::~Model() {
    QavrenModel_free(mModel);
}

testing::Array Model::Reference() const {
    const auto environment = Environment::Create(false);
    const compiler::CompilerOptions options;
    const compiler::CompilerOptimizer optimizer(options);
    adapter::Compiler compiler(*environment, optimizer);
    const auto& mapped = *reinterpret_cast<const adapter::Model*>(mModel);
    const qir::Context context;
    const auto module = qir::Module::Create(context);
    EXPECT_TRUE(compiler.GetCompiledModule(mapped, mapped.mMain.operands, {}, *module));
    return testing::Evaluate(*module, mInputValues).front();
}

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
        QavrenModel_getExtensionOperandType(mModel, QAVREN_GENERAL_OPERATION_EXTENSION, 256,
                                            &nameType);
        QavrenModel_getExtensionOperationType(mModel, QAVREN_GENERAL_OPERATION_EXTENSION, 0, &code);
        const std::string name = operation.vendor;
        std::vector<uint8_t>& value = mValues.emplace_back(1, 0);
        for (int byte = 0; byte < 4; ++byte) {
            value.push_back(static_cast<uint8_t>(name.size() >> 8 * byte));
        }
        value.insert(value.end(), name.begin(), name.end());
        const QavrenOperandType operand = {nameType, 0, nullptr, 0.0f, 0};
        QavrenModel_addOperand(mModel, &operand);
        QavrenModel_setOperandValue(mModel, mCount, value.data(), value.size());
        operands.push_back(mCount++);
    }
    const std::vector<uint32_t> outputs = operation.Outputs();
    QavrenModel_addOperation(mModel, code, static_cast<uint32_t>(operands.size()), operands.data(),
                             static_cast<uint32_t>(outputs.size()), outputs.data());
}

uint32_t Model::AddTensor(const qir::Shape& shape) {
    mDims.emplace_back(shape.GetDimensions().begin(), shape.GetDimensions().end());
    const qir::QuantParams& quant = shape.GetQuantParams();
    const bool quantised = shape.GetDataType().IsQuantized();
    const bool perChannel = quantised && quant.HasScalePerChannel();
    const QavrenOperandType operand = {
        TensorCode(shape), static_cast<uint32_t>(mDims.back().size()), mDims.back().data(),
        quantised && !perChannel ? quant.GetScale() : 0.0f,
        quantised && !perChannel ? quant.GetOffset() : 0};
    QavrenModel_addOperand(mModel, &operand);
    if (perChannel && shape.GetDataType().GetKind() == DataType::Int8) {
        const ArrayRef<float> scales = quant.GetScales();
        const QavrenSymmPerChannelQuantParams params = {
            ChannelAxis(shape), static_cast<uint32_t>(scales.size()), scales.data()};
        QavrenModel_setOperandSymmPerChannelQuantParams(mModel, mCount, &params);
    }
    return mCount++;
}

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
        case Scalar::Kind::TypedFloat:
            break;
    }
    const auto real = static_cast<float>(scalar.value);
    return type == Type::Half ? AddValue(QAVREN_FLOAT16, Float16(real).GetBits())
                              : AddValue(QAVREN_FLOAT32, real);
}

const QavrenDevice* DeviceNamed(const char* name) {
    uint32_t count = 0;
    Qavren_getDeviceCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* deviceName = nullptr;
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &deviceName) == QAVREN_SUCCESS &&
            std::string(deviceName) == name) {
            return device;
        }
    }
    return nullptr;
}

const QavrenDevice* KrixDevice() {
    return DeviceNamed("tvx-krix");
}

Compilation::Compilation(QavrenModel* model, const RunTarget& target) {
    const LogCapture capture;
    if (target.everyDevice) {
        QavrenCompilation_create(model, &handle);
    } else {
        const QavrenDevice* device = DeviceNamed(target.device);
        QavrenCompilation_createForDevices(model, &device, 1, &handle);
    }
    QavrenCompilation_setOptimizationString(handle, target.options);
    if (target.l1SizeKb != 0) {
        QavrenCompilation_setL1MemorySizeKb(handle, target.l1SizeKb);
    }
    result = QavrenCompilation_finish(handle);
    log = capture.Text();
}

std::string Compilation::Blob() const {
    size_t size = 0;
    QavrenCompilation_getCompiledNetworkSize(handle, &size);
    std::string blob(size, '\0');
    if (QavrenCompilation_storeCompiledNetwork(handle, blob.data(), size) != QAVREN_SUCCESS) {
        return {};
    }
    return blob;
}

std::vector<dla::CompiledResult*> KrixResults(const dla::CompiledNetwork& network) {
    std::vector<dla::CompiledResult*> found;
    const auto take = [&found](dla::CompiledResult& result) {
        if (result.GetTargetKind() == compiler::TargetId::KRIX_2_1) {
            found.push_back(&result);
        }
    };
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network.GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            if (const auto* group = platforms::zovsys::V1_0::RizizECompiledResult::Of(*result)) {
                for (const std::unique_ptr<dla::CompiledResult>& grouped :
                     group->GetGroupedResults()) {
                    take(*grouped);
                }
            } else {
                take(*result);
            }
        }
    }
    return found;
}

std::vector<std::vector<krix::V1_X::Command>> VerifiedSteps(const Compilation& compilation) {
    adapter::PreparedModel& prepared = compilation.Prepared();
    const dla::CompiledNetwork* network = prepared.GetEnvironment().GetCompiledNetwork();
    if (network == nullptr) {
        ADD_FAILURE() << "no compiled network";
        return {};
    }
    const std::vector<dla::CompiledResult*> results = KrixResults(*network);
    // A network that only moves data may have no accelerator step, and then no device for it.
    if (results.empty()) {
        return {};
    }
    const DeviceMemoryManager& manager =
        prepared.GetEnvironment().GetExecutor().GetDeviceMemoryManager(
            compiler::TargetId::KRIX_2_1);
    std::vector<std::vector<krix::V1_X::Command>> steps;
    for (dla::CompiledResult* result : results) {
        auto* code = static_cast<krix::V1_X::Command*>(result->GetCodeBuffer(manager, 0));
        const uint64_t count = result->GetCodeBufferSize(0) / krix::V1_X::kCommandBytes;
        EXPECT_NE(code, nullptr);
        EXPECT_GT(count, 0u);
        std::vector<krix::V1_X::Command>& commands = steps.emplace_back();
        if (code != nullptr) {
            EXPECT_TRUE(krix::V1_X::CommandBuffer({code, count}, 0).Verify());
            commands.assign(code, code + count);
        }
    }
    return steps;
}

std::string StepBytes(const Compilation& compilation) {
    adapter::PreparedModel& prepared = compilation.Prepared();
    const DeviceMemoryManager& manager =
        prepared.GetEnvironment().GetExecutor().GetDeviceMemoryManager(
            compiler::TargetId::KRIX_2_1);
    std::string bytes;
    for (dla::CompiledResult* result :
         KrixResults(*prepared.GetEnvironment().GetCompiledNetwork())) {
        const auto* code = static_cast<const char*>(result->GetCodeBuffer(manager, 0));
        std::string commands(code, result->GetCodeBufferSize(0));
        const dla::MemoryMap& map = result->GetMemoryMap();
        for (const dla::Binding& binding : result->GetCodeInfoTable()[0].mBindings.GetBindings()) {
            std::memset(commands.data() + binding.mOffset, 0, 4);
            const dla::MemoryObject* object = map.QueryObject(binding.mObjId);
            bytes += std::to_string(binding.mOffset) + ":" +
                     std::to_string(binding.mOffsetInObject) + "->";
            bytes += object == nullptr ? std::string("none")
                                       : std::to_string(object->bufferIdx) + "+" +
                                             std::to_string(object->offsetInBuffer) + "/" +
                                             std::to_string(object->objSize);
            bytes += ";";
        }
        bytes += commands;
        for (const dla::MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
            bytes += std::to_string(static_cast<int>(buffer.bufferType)) + "/" +
                     std::to_string(buffer.targetSize) + ";";
            if (buffer.bufferType == dla::MemoryMap::BufferType::Static) {
                const auto* data = static_cast<const char*>(manager.GetHostPtr(buffer.handle));
                bytes.append(data, buffer.targetSize);
            }
        }
    }
    return bytes;
}

std::vector<std::span<const uint8_t>> PoisonDeviceMemory(const Compilation& compilation) {
    adapter::PreparedModel& prepared = compilation.Prepared();
    const dla::CompiledNetwork* network = prepared.GetEnvironment().GetCompiledNetwork();
    std::vector<std::span<const uint8_t>> filled;
    if (network == nullptr) {
        ADD_FAILURE() << "no compiled network";
        return filled;
    }
    Executor& executor = prepared.GetEnvironment().GetExecutor();
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            DeviceMemoryManager& manager =
                executor.GetDevice(result->GetTargetKind()).GetDeviceMemoryManager();
            for (const dla::MemoryMap::BufferInfo& buffer : result->GetMemoryMap().GetBuffers()) {
                using BufferType = dla::MemoryMap::BufferType;
                if (buffer.bufferType == BufferType::Static ||
                    buffer.bufferType == BufferType::Code || !buffer.allocated) {
                    continue;
                }
                if (auto* bytes = static_cast<uint8_t*>(manager.GetHostPtr(buffer.handle))) {
                    std::memset(bytes, 0xFF, buffer.targetSize);
                    filled.emplace_back(bytes, buffer.targetSize);
                }
            }
        }
    }
    return filled;
}

std::vector<uint8_t> RunOnce(const Compilation& compilation,
                             const std::vector<std::vector<uint8_t>>& inputs, size_t outputSize,
                             size_t* poisoned) {
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> buffer(kGuard + outputSize + kGuard, 0xFF);
    QavrenExecution* execution = nullptr;
    int status = QavrenExecution_create(compilation.handle, &execution);
    for (size_t index = 0; index < inputs.size() && status == QAVREN_SUCCESS; ++index) {
        status = QavrenExecution_setInput(execution, static_cast<int32_t>(index), nullptr,
                                          inputs[index].data(), inputs[index].size());
    }
    if (status == QAVREN_SUCCESS) {
        status =
            QavrenExecution_setOutput(execution, 0, nullptr, buffer.data() + kGuard, outputSize);
    }
    std::vector<std::span<const uint8_t>> filled;
    if (status == QAVREN_SUCCESS && poisoned != nullptr) {
        filled = PoisonDeviceMemory(compilation);
        *poisoned = filled.size();
    }
    if (status == QAVREN_SUCCESS) {
        status = QavrenExecution_compute(execution);
    }
    QavrenExecution_free(execution);
    if (status != QAVREN_SUCCESS) {
        return {};
    }
    // Each filled buffer is memory that the run writes: the fill did not miss it.
    for (const std::span<const uint8_t> bytes : filled) {
        EXPECT_TRUE(std::ranges::any_of(bytes, [](uint8_t byte) { return byte != 0xFF; }))
            << "a filled buffer of " << bytes.size() << " bytes that the run never wrote";
    }
    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(buffer[i], 0xFF) << "before the output, byte " << i;
        EXPECT_EQ(buffer[kGuard + outputSize + i], 0xFF) << "after the output, byte " << i;
    }
    return {buffer.begin() + kGuard, buffer.end() - kGuard};
}

std::vector<uint8_t> CompileAndRun(const Model& model,
                                   const std::vector<std::vector<uint8_t>>& inputs,
                                   size_t outputSize, std::string& log,
                                   std::vector<krix::V1_X::Command>* commands,
                                   const RunTarget& target) {
    const Compilation compilation(model.Get(), target);
    log = compilation.log;
    if (compilation.result != QAVREN_SUCCESS) {
        return {};
    }
    std::vector<krix::V1_X::Command> compiled;
    for (const std::vector<krix::V1_X::Command>& step : VerifiedSteps(compilation)) {
        compiled.insert(compiled.end(), step.begin(), step.end());
    }
    if (commands != nullptr) {
        *commands = std::move(compiled);
    }
    return RunOnce(compilation, inputs, outputSize);
}

double Tolerance(const qir::Shape& output, const testing::Array& expected) {
    if (output.GetDataType().IsQuantized()) {
        return output.GetQuantParams().GetScale() * 1.001;
    }
    double largest = 1.0;
    for (const double value : expected.values) {
        largest = std::max(largest, std::abs(value));
    }
    return 5.0 / 1024 * largest;
}

void ExpectValues(const std::vector<uint8_t>& output, const qir::Shape& shape,
                  const testing::Array& expected, bool exact) {
    const testing::Array actual = testing::MakeArray(shape, ValuesOf(output, shape));
    const double tolerance = exact ? 0.0 : Tolerance(shape, expected);
    EXPECT_TRUE(testing::AreNear(actual, expected, tolerance)) << testing::ToString(actual) << "\n"
                                                               << testing::ToString(expected);
}

void PrintTo(const NetworkRunCase& test, std::ostream* out) {
    *out << test.network->name;
}

std::vector<NetworkRunCase> EveryType(std::span<const NetworkCase* const> networks) {
    std::vector<NetworkRunCase> cases;
    for (const NetworkCase* network : networks) {
        for (const Type type : network->types) {
            cases.push_back({network, type});
        }
    }
    return cases;
}

void ExpectReferenceValues(const NetworkCase& network, Type type, const RunTarget& target,
                           std::vector<krix::V1_X::Command>* commands) {
    KrixLayers layers;
    std::vector<qir::Tensor*> tensors(network.tensors.size(), nullptr);
    std::vector<testing::Array> values(network.tensors.size());
    const std::vector<bool> written = Written(network.tensors.size(), network.operations);
    for (size_t index = 0; index < network.tensors.size(); ++index) {
        if (written[index]) {
            continue;
        }
        const TensorSpec& spec = network.tensors[index];
        const qir::Shape shape = ShapeOf(spec, type);
        values[index] = SourceValue(spec, type, 7 + static_cast<uint32_t>(index));
        if (spec.constant) {
            tensors[index] = testing::ConstantFromArray(layers.GetContext(), shape, values[index]);
            continue;
        }
        tensors[index] = layers.Activation(shape.GetDataType(), {1});
        tensors[index]->SetShape(shape);
    }
    for (size_t step = 0; step < network.operations.size(); ++step) {
        const NetworkOperation& operation = network.operations[step];
        const qir::Shape shape = ShapeOf(network.tensors[operation.output], type);
        std::vector<qir::Tensor*> reads;
        for (const uint32_t input : operation.inputs) {
            reads.push_back(tensors[input]);
        }
        qir::Layer* layer = network.makeLayers[step](layers, shape, reads);
        // The layer's operands in its slot order, which need not be the operation's; a scalar of
        // the operation may be a constant that the layer holds.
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

    const Model model(network.tensors, network.operations, type);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    std::string log;
    std::vector<krix::V1_X::Command> compiled;
    const size_t outputSize = expected.GetSize() * outputShape.GetDataType().GetSize();
    const std::vector<uint8_t> output =
        CompileAndRun(model, model.Inputs(), outputSize, log, &compiled, target);
    ASSERT_EQ(output.size(), outputSize) << log;
    if (!target.everyDevice && target.device == std::string("tvx-krix")) {
        EXPECT_THAT(log, ::testing::HasSubstr("Target: KRIX_1_7e"));
    }
    if (network.commands) {
        EXPECT_EQ(compiled.size(), *network.commands) << log;
    }
    if (commands != nullptr) {
        *commands = std::move(compiled);
    }
    ExpectValues(output, outputShape, expected, network.exact);
}

NetworkCase AsNetwork(const OperationCase& operation, std::optional<size_t> commands) {
    std::vector<TensorSpec> tensors = operation.inputs;
    tensors.push_back(operation.output);
    std::vector<uint32_t> reads(operation.inputs.size());
    for (uint32_t index = 0; index < reads.size(); ++index) {
        reads[index] = index;
    }
    return {operation.name,
            std::move(tensors),
            {{.code = operation.code,
              .inputs = std::move(reads),
              .scalars = operation.scalars,
              .output = static_cast<uint32_t>(operation.inputs.size()),
              .vendor = operation.vendor}},
            {operation.makeLayer},
            {false},
            commands,
            operation.types};
}

void PrintTo(const RunCase& test, std::ostream* out) {
    *out << test.operation.name;
}

void ExpectReferenceValues(const OperationCase& operation, Type type,
                           std::vector<krix::V1_X::Command>* commands) {
    ExpectReferenceValues(AsNetwork(operation), type, {}, commands);
}

std::vector<Scalar> PoolScalars(const int32_t (&scalars)[8]) {
    std::vector<Scalar> values(std::begin(scalars), std::end(scalars));
    values.push_back(QAVREN_FUSED_NONE);
    return values;
}

qir::Layer* MakeSameConvolution(KrixLayers& layers, const qir::Shape& shape,
                                const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::Conv2DLayer>(shape, inputs[0], inputs[1], inputs[2], NNSize{1, 1},
                                         NNPadding{1, 1, 1, 1}, NNSize{1, 1});
}

qir::Layer* MakeFullyConnected(KrixLayers& layers, const qir::Shape& shape,
                               const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::FullyConnectedLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

}  // namespace qavren::test
