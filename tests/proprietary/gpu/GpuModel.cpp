/*
 * Carries test arrays through a compiled network and back. The constructor registers the QVM
 * target a model wants and only then creates the environment with the GPU target added; Compile
 * records the output shapes and the reference's answer before it hands the module to the compiler.
 * RunNetwork then turns the input arrays into bytes with ToBytes, lends the executor buffers for
 * one inference and reads the outputs back through FromBytes. The target registry is shared by the
 * whole process, so the most recently built model decides which QVM target is registered.
 */
#include "tests/proprietary/gpu/GpuModel.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "qavren/backends/qvm/QVMTarget.h"
#include "qavren/common/Float16.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/runtime/Executor.h"

namespace qavren::test {
namespace {

using compiler::TargetId;
using qir::DataType;

/// Stands for the virtual machine, which the target list always holds, and runs nothing.
class IdleTarget : public compiler::Target {
public:
    using Target::Target;

    // One false for each layer, so the compiler has no layer to give to this target.
    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override {
        return std::vector<bool>(layers.size(), false);
    }
    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override {
        return std::vector<std::string>(layers.size(), "idle\n");
    }
    compiler::CompilationProgress GenCompiledResult(qir::Graph&, Device&, std::ostream&,
                                                    const compiler::GraphBindings&) const override {
        // With no layers taken there is nothing to generate, so a request for code is answered
        // with an error.
        co_return compiler::Error::TargetPipeline;
    }
    qir::Pipeline GetQIRPipeline() const override { return qir::Pipeline("idle", false); }
};

}  // namespace

// The values are held as doubles whatever the element type, so each is converted to that type
// before its bytes are copied.
std::vector<uint8_t> ToBytes(const testing::Array& array) {
    std::vector<uint8_t> bytes(array.GetSize() * array.dataType.GetSize());
    for (size_t i = 0; i < array.GetSize(); ++i) {
        const double value = array.values[i];
        switch (array.dataType.GetKind()) {
            case DataType::Float32: {
                const auto element = static_cast<float>(value);
                std::memcpy(&bytes[i * 4], &element, 4);
                break;
            }
            case DataType::Float16: {
                const uint16_t element = Float16(static_cast<float>(value)).GetBits();
                std::memcpy(&bytes[i * 2], &element, 2);
                break;
            }
            case DataType::Int32: {
                const auto element = static_cast<int32_t>(value);
                std::memcpy(&bytes[i * 4], &element, 4);
                break;
            }
            case DataType::Boolean:
            case DataType::UInt8:
                bytes[i] = static_cast<uint8_t>(value);
                break;
            // The failure is recorded for each element of an unlisted type, and its bytes stay
            // zero.
            default:
                ADD_FAILURE() << "no bytes for " << array.dataType.GetName();
        }
    }
    return bytes;
}

testing::Array FromBytes(const qir::BasicShape& shape, const std::vector<uint8_t>& bytes) {
    std::vector<double> values;
    const uint32_t size = shape.GetDataType().GetSize();
    // The bound admits whole elements only: ten bytes of a four-byte type give the elements at
    // offsets 0 and 4, and the last two bytes are ignored.
    for (size_t offset = 0; offset + size <= bytes.size(); offset += size) {
        switch (shape.GetDataType().GetKind()) {
            case DataType::Float32: {
                float element = 0;
                std::memcpy(&element, &bytes[offset], 4);
                values.push_back(element);
                break;
            }
            case DataType::Float16: {
                uint16_t element = 0;
                std::memcpy(&element, &bytes[offset], 2);
                values.push_back(static_cast<float>(Float16::FromBits(element)));
                break;
            }
            case DataType::Int32: {
                int32_t element = 0;
                std::memcpy(&element, &bytes[offset], 4);
                values.push_back(element);
                break;
            }
            case DataType::Boolean:
            case DataType::UInt8:
                values.push_back(bytes[offset]);
                break;
            default:
                ADD_FAILURE() << "no values for " << shape.GetDataType().GetName();
        }
    }
    return {shape.GetDataType(), shape.GetDimensions(), std::move(values)};
}

// Needs a compiled network in `environment`, and may be called again for further inferences. The
// arrays and shapes are matched to the network's inputs and outputs by position.
std::vector<testing::Array> RunNetwork(Environment& environment,
                                       const std::vector<testing::Array>& inputs,
                                       const std::vector<qir::BasicShape>& outputs, size_t offset,
                                       uint32_t loopTimeout, int32_t* status) {
    if (!environment.NotifyExecutionStart()) {
        return {};
    }
    Executor& executor = environment.GetExecutor();
    // The blocks outlive the inference, whose executor holds pointers into them. Growing the outer
    // vector moves the inner ones but not their heap storage, so pointers set earlier stay valid.
    std::vector<std::vector<uint8_t>> inputBlocks;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        const std::vector<uint8_t> bytes = ToBytes(inputs[i]);
        // The data starts `offset` bytes into the block: with offset 4 and 48 bytes of data the
        // block has 52 bytes. This lets a test pass buffers of a chosen misalignment.
        std::vector<uint8_t>& block = inputBlocks.emplace_back(offset + bytes.size());
        std::memcpy(block.data() + offset, bytes.data(), bytes.size());
        executor.SetInferenceInput(i, block.data() + offset, bytes.size(), nullptr, 0);
    }
    std::vector<std::vector<uint8_t>> outputBlocks;
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        // Filled with a pattern, so that output bytes the network does not write are unlikely to
        // pass for results.
        std::vector<uint8_t>& block =
            outputBlocks.emplace_back(offset + outputs[i].GetPhysicalSize(), 0xA5);
        executor.SetInferenceOutput(i, block.data() + offset, outputs[i].GetPhysicalSize(), nullptr,
                                    0);
    }
    // A local word, so that the status is checked below even when the caller does not ask for it.
    int32_t word = 0;
    const bool succeeded = environment.Inference({.loopTimeout = loopTimeout, .status = &word});
    if (status != nullptr) {
        *status = word;
    }
    // A nonzero status word counts as a failure even when the inference reports success.
    if (!succeeded || word != 0) {
        return {};
    }
    std::vector<testing::Array> results;
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        // The `offset` bytes ahead of the output are cut off, so that the first element is read
        // from where the network was told to write.
        results.push_back(FromBytes(
            outputs[i],
            std::vector<uint8_t>(outputBlocks[i].begin() + offset, outputBlocks[i].end())));
    }
    return results;
}

// The target must be registered before the environment is created.
GpuModel::GpuModel(std::vector<std::string> args, bool virtualMachine) {
    // The registry is process-wide: each model registers the QVM target that it wants.
    if (virtualMachine) {
        compiler::TargetRegistry::Get().Register(TargetId::QVM, qvm::QVMTarget::Create, "");
    } else {
        compiler::TargetRegistry::Get().Register(
            TargetId::QVM,
            [](TargetId::Kind kind, const compiler::CompilerOptions& compileOptions) {
                return std::make_unique<IdleTarget>(kind, compileOptions);
            },
            "");
    }
    // Placed ahead of the caller's arguments, which follow in their own order.
    args.insert(args.begin(), {"", "--no-parallel", "--opt=0"});
    environment = Environment::Create(ArrayRef<std::string>(args), false);
    options = environment->GetCompilerOptions();
    EXPECT_TRUE(options.AddTarget(TargetId::GPU));
}

compiler::Error GpuModel::Compile(const std::vector<testing::Array>& inputs) {
    // The shapes are appended and not replaced, so a model is to be compiled once; RunNetwork
    // would otherwise set more outputs than the network has.
    for (const qir::OutputLayer* output : graph.GetOutputs()) {
        outputShapes.push_back(output->GetOperand(0)->GetShape());
    }
    expected = testing::Evaluate(graph, inputs);
    compiler::CompilerBase compiler(*environment, optimizer);
    return compiler.Compile(*module, report);
}

qir::Constant* GpuModel::RandomConstant(const qir::Shape& shape, uint32_t seed, double low,
                                        double high) {
    // The same seed, shape and range give the same constant.
    return testing::ConstantFromArray(context, shape, testing::RandomArray(shape, seed, low, high));
}

}  // namespace qavren::test
