// Control flow on the virtual machine with GPU steps inside and around it: loops whose bodies run
// on the GPU, an If inside a body, and the casts and relayouts that the compiler puts between the
// two, compiled through the compiler and run through the runtime against the reference evaluator.

#include <gmock/gmock.h>

#include <map>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/platforms/qvm/QVMNode.h"
#include "qavren/runtime/Executor.h"
#include "tests/proprietary/gpu/GpuModel.h"
#include "tests/support/LoopGraphs.h"

namespace qavren::test {
namespace {

using compiler::TargetId;
using platforms::qvm::NodeKind;
using qir::DataType;
using qir::Shape;

const Shape kFlag(DataType::Boolean, {1});

/// Sixteenths in [-2, 2]: their sums and doublings in these tests need at most eleven significant
/// bits, so a GPU that computes in half precision rounds none of them.
testing::Array GridArray(const Shape& shape, uint32_t seed) {
    testing::Array steps =
        testing::RandomArray(Shape(DataType::Int32, shape.GetDimensions()), seed, -32, 32);
    for (double& value : steps.values) {
        value /= 16;
    }
    return testing::MakeArray(shape, steps.values);
}

struct FlowCase {
    const char* name;
    std::vector<std::string> args;
    DataType type;
    /// Whether the compiler puts conversions between the virtual machine and the GPU.
    bool converts;
};

/// The shifting loop over (f0, f1, f2, f3, x, y), whose additions run on the GPU, with GPU work
/// before and after it.
class GpuLoopTest : public ::testing::TestWithParam<FlowCase> {
protected:
    GpuLoopTest() : model(GetParam().args, true) {
        const ShiftingLoop graphs = BuildShiftingLoop(*model.module, Values());
        // The GPU also works before and after the loop.
        qir::LayerBuilder& builder = model.builder;
        std::vector<qir::Input*> in = ShiftingLoopInputs(model.graph, Values());
        std::vector<qir::Tensor*> operands(in.begin(), in.end());
        operands[4] = builder.CreateElementWiseAdd(Values(), in[4], in[5])->GetResult(0);
        qir::Layer* const loop = builder.CreateWhile({kFlag, kFlag, kFlag, kFlag, Values()},
                                                     operands, graphs.condition, graphs.body);
        qir::Tensor* const result = loop->GetResult(4);
        builder.SetOutput(result, 0, true);
        builder.SetOutput(builder.CreateElementWiseAdd(Values(), result, in[5])->GetResult(0), 1,
                          true);
    }

    Shape Values() const { return Shape(GetParam().type, {1, 2, 2, 3}); }

    /// Flags that make the loop run `turns` times, up to 3; f3 keeps it going for ever.
    std::vector<testing::Array> LoopInputs(uint32_t turns, bool endless = false) const {
        std::vector<testing::Array> inputs;
        for (uint32_t i = 0; i < 4; ++i) {
            inputs.push_back(
                testing::MakeArray(kFlag, std::vector<double>{(i < turns || endless) ? 1.0 : 0.0}));
        }
        inputs.push_back(GridArray(Values(), 11 + turns));
        inputs.push_back(GridArray(Values(), 21 + turns));
        return inputs;
    }

    /// How many results each target has, and how many nodes of each kind the QVM results hold,
    /// over all graphs of the network.
    void CountSteps(std::map<TargetId::Kind, int>& results, std::map<NodeKind, int>& nodes) const {
        const Executor& executor = model.environment->GetExecutor();
        for (const auto& graph : model.environment->GetCompiledNetwork()->GetGraphs()) {
            for (const auto& result : graph->GetCompiledResults()) {
                ++results[result->GetTargetKind()];
                if (result->GetTargetKind() != TargetId::QVM) {
                    continue;
                }
                const DeviceMemoryManager& manager = executor.GetDeviceMemoryManager(TargetId::QVM);
                auto* const code = static_cast<uint8_t*>(result->GetCodeBuffer(manager, 0));
                const uint64_t size = result->GetCodeBufferSize(0);
                for (uint8_t* position = code; position < code + size;) {
                    const platforms::qvm::QVMNode node(position);
                    ++nodes[node.GetKind()];
                    position = platforms::qvm::GetNextNode(node);
                }
            }
        }
    }

    GpuModel model;
};

TEST_P(GpuLoopTest, ALoopWithGpuStepsRunsItsBodyUntilItsConditionFails) {
    std::vector<std::vector<testing::Array>> expected;
    for (uint32_t turns = 0; turns <= 3; ++turns) {
        expected.push_back(testing::Evaluate(*model.module, LoopInputs(turns)));
    }
    for (const qir::OutputLayer* output : model.graph.GetOutputs()) {
        model.outputShapes.push_back(output->GetOperand(0)->GetShape());
    }
    compiler::CompilerBase compiler(*model.environment, model.optimizer);
    ASSERT_EQ(compiler.Compile(*model.module, model.report), compiler::Error::Success)
        << model.report.str();

    std::map<TargetId::Kind, int> results;
    std::map<NodeKind, int> nodes;
    CountSteps(results, nodes);
    // The adds of the entry graph, of the body and of one branch run on the GPU; the loop, the
    // If and the flags' copies on the virtual machine.
    EXPECT_GE(results[TargetId::GPU], 3);
    EXPECT_EQ(nodes[NodeKind::While], 1);
    EXPECT_EQ(nodes[NodeKind::If], 1);
    // Relaxed, the GPU steps compute in half precision behind relayouts that convert.
    EXPECT_EQ(nodes[NodeKind::CastRelayout] > 0, GetParam().converts);

    // Each count of turns leaves the loop's values in the other buffer set, or after a second
    // swap in the first again.
    for (uint32_t turns = 0; turns <= 3; ++turns) {
        SCOPED_TRACE(turns);
        testing::ExpectNear(model.Run(LoopInputs(turns)), expected[turns], 0.0);
    }
}

TEST_P(GpuLoopTest, AnEndlessLoopTimesOutAndTheNextInferenceWorks) {
    const std::vector<testing::Array> expected = testing::Evaluate(*model.module, LoopInputs(2));
    for (const qir::OutputLayer* output : model.graph.GetOutputs()) {
        model.outputShapes.push_back(output->GetOperand(0)->GetShape());
    }
    compiler::CompilerBase compiler(*model.environment, model.optimizer);
    ASSERT_EQ(compiler.Compile(*model.module, model.report), compiler::Error::Success)
        << model.report.str();

    int32_t status = 0;
    EXPECT_THAT(model.Run(LoopInputs(0, true), 0, 20, &status), ::testing::IsEmpty());
    EXPECT_EQ(status & InferenceOptions::kTimeout, InferenceOptions::kTimeout);

    testing::ExpectNear(model.Run(LoopInputs(2), 0, 20, &status), expected, 0.0);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , GpuLoopTest,
    ::testing::Values(FlowCase{"Float32", {}, DataType::Float32, false},
                      FlowCase{"RelaxedFloat32", {"--relax-fp32"}, DataType::Float32, true},
                      FlowCase{"Float16", {}, DataType::Float16, false}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qavren::test
