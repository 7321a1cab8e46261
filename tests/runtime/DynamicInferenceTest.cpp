// Inference of dynamic-shape results: the device fits the shapes from the graph section decoded at
// preparation, gives the objects buffers of their new sizes, the shape and the data follow the
// transit to the next result, and the output is checked against its fitted size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qavren/dla/Sections.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using ::testing::HasSubstr;

constexpr uint32_t kDynamic = qir::Dimensions::kDynamic;
// Object ids share one table with the tensor ids, so this one has to differ from them. The 64-bit
// literal is needed because shifting a 32-bit int by 40 is undefined.
constexpr uint64_t kCodeObject = uint64_t{1} << 40;

/// sum = input + input on one kind, then output = sum + sum on the other, over [1, 1, 1, ?].
struct DynamicChain {
    // Builds three graphs: an unused entry graph, then one graph for each step. Since sum is twice
    // the input and output is twice sum, an element of -1 ends as -4.
    DynamicChain() {
        const qir::Shape shape(qir::DataType::Float32, {1, 1, 1, kDynamic});
        // The step graphs are not the entry graph, whose outputs are all frontend ones.
        module->CreateGraph();
        qir::Graph& first = *module->CreateGraph();
        input = first.CreateInput(shape, 0, true);
        sum = qir::LayerBuilder(first).CreateElementWiseAdd(shape, input, input)->GetResult(0);
        first.GetLayers().push_back(first.CreateOutput(sum, sum->GetId(), false));

        qir::Graph& second = *module->CreateGraph();
        // The second graph's input takes the id of the first graph's sum. That shared id is what
        // ties the two results together, as the graphs have no tensor object in common.
        linked = second.CreateInput(shape, sum->GetId(), false);
        output =
            qir::LayerBuilder(second).CreateElementWiseAdd(shape, linked, linked)->GetResult(0);
        second.GetLayers().push_back(second.CreateOutput(output, 0, true));
    }

    /// Result `index`: one add over `in` into `out`, its objects in buffers of the given types.
    std::unique_ptr<dla::CompiledResult> Step(uint32_t index, compiler::TargetId::Kind kind,
                                              const qir::Graph& graph, const qir::Tensor& in,
                                              BufferType inType, const qir::Tensor& out,
                                              BufferType outType) {
        // The operands are zero here and are filled in through the bindings below. The program is
        // kept in the chain because the static data is a view of it. Growing the outer vector
        // moves the inner ones without moving their instructions, so earlier views stay good.
        auto& program = programs.emplace_back(1, Instruction{Instruction::kAdd, 0, 0, 0, 0});
        const auto object = [](uint64_t size, qir::Dimensions dims, uint32_t buffer) {
            return dla::MemoryMap::ObjectInfo(size, std::move(dims), qir::DataType::Float32,
                                              qir::DataType::Float32, dla::TensorInfoPitch(),
                                              buffer, 0);
        };
        const auto buffer = [](uint32_t id, uint64_t size, BufferType type) {
            return dla::MemoryMap::BufferInfo(id, size, type, dla::MemoryMap::MemoryType::DRAM,
                                              dla::AddressSpaceGroupId{}, false,
                                              dla::MemoryMap::kNoHandle);
        };
        dla::MemoryMap map;
        // The two tensors and their buffers start with size 0, because their last extent is
        // unknown until an input shape is set. The code object has its full size from the start.
        map.Organize({{in.GetId(), object(0, {1, 1, 1, kDynamic}, 1)},
                      {out.GetId(), object(0, {1, 1, 1, kDynamic}, 2)},
                      {kCodeObject, object(sizeof(Instruction), {1, 1, 1, 8}, 3)}},
                     {buffer(1, 0, inType), buffer(2, 0, outType),
                      buffer(3, sizeof(Instruction), BufferType::Code)});
        dla::BindingTable bindings;
        const auto k64 = dla::Binding::LengthType::k64Bit;
        // Both operands are bound to the same tensor, which makes the add a doubling.
        bindings.AddBinding(Instruction::kOffsetOfA, in.GetId(), k64, 0);
        bindings.AddBinding(Instruction::kOffsetOfB, in.GetId(), k64, 0);
        bindings.AddBinding(Instruction::kOffsetOfOut, out.GetId(), k64, 0);
        auto result = std::make_unique<dla::CompiledResult>(
            kind, std::move(bindings), std::move(map), dla::IOOpndToTensorMap(graph), kCodeObject);
        result->SetStaticData(
            {{kCodeObject, std::string_view(reinterpret_cast<const char*>(program.data()),
                                            sizeof(Instruction))}});
        result->GetIOMap().SetCompiledResultIdx(index);
        // This is the one section added here, so a test can reach it as raw section 0.
        EXPECT_TRUE(result->AddSection<dla::GraphInfoSection>(graph));
        return result;
    }

    // Makes a new network over the same module at each call and adds two programs to the chain, so
    // it may be called repeatedly while the chain lives. The steps are graphs 1 and 2, after the
    // entry graph. They go to different kinds, so sum has to cross from one device to the other.
    std::unique_ptr<dla::CompiledNetwork> Build() {
        const qir::Graph& first = *std::next(module->GetGraphs().begin());
        const qir::Graph& second = *std::next(module->GetGraphs().begin(), 2);
        auto graph = std::make_unique<dla::CompiledGraph>();
        graph->AddCompiledResult(Step(0, TestDevice::kKindA, first, *input, BufferType::Input, *sum,
                                      BufferType::Temporary));
        graph->AddCompiledResult(Step(1, TestDevice::kKindB, second, *linked, BufferType::Temporary,
                                      *output, BufferType::Output));
        auto network = std::make_unique<dla::CompiledNetwork>();
        network->AddGraph(std::move(graph));
        return network;
    }

    // Must stay above the module: members are initialised in order of declaration and destroyed in
    // reverse, and the module is created from the context.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module{qir::Module::Create(context)};
    qir::Tensor* input = nullptr;
    qir::Tensor* sum = nullptr;
    qir::Tensor* linked = nullptr;
    qir::Tensor* output = nullptr;
    std::vector<std::vector<Instruction>> programs;
};

// One inference with its memory and outcome kept for checking. The declared extent, the bound
// input and the bound output have separate counts, so a test can make one of them disagree with
// the others.
struct DynamicRun {
    /// Binds `count` input elements for an input of `shapeCount` and an exact heap output of
    /// `outputCount` elements, and runs.
    DynamicRun(Environment& environment, uint32_t shapeCount, uint32_t count, uint32_t outputCount)
        : output(std::make_unique<float[]>(outputCount)) {
        // The values are multiples of 0.25, which floats hold exactly, so four times a value can
        // be compared for equality. For k = 6 the input is 0.5 and the output 2.
        for (uint32_t k = 0; k < count; ++k) {
            input.push_back(0.25f * static_cast<float>(k) - 1.0f);
        }
        Executor& executor = environment.GetExecutor();
        EXPECT_TRUE(executor.SetInferenceInputShape(0, {1, 1, 1, shapeCount}));
        // The binding is expected to succeed even when the memory is too short for the declared
        // shape, as with 11 elements for 12. With a dynamic shape the shortage comes out in
        // Inference.
        EXPECT_TRUE(executor.SetInferenceInput(0, input.data(), count * sizeof(float), nullptr, 0));
        EXPECT_TRUE(
            executor.SetInferenceOutput(0, output.get(), outputCount * sizeof(float), nullptr, 0));
        succeeded = environment.Inference({.status = &status});
    }

    std::vector<float> input;
    std::unique_ptr<float[]> output;
    int32_t status = -1;
    bool succeeded = false;
};

TEST(DynamicInferenceThread, ResultsFitReallocateAndRunForEachInputShape) {
    TestDevice::Register();
    // Declared outside the loop, so the programs outlive both environments that run networks built
    // from them.
    DynamicChain chain;
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        const std::vector<std::string> args = {"", parallel ? "--parallel" : "--no-parallel"};
        auto environment = Environment::Create(ArrayRef<std::string>(args), false);
        ASSERT_TRUE(environment->SetCompiledNetwork(chain.Build()));
        ASSERT_TRUE(environment->NotifyExecutionStart());

        // Growing, shrinking and growing past every earlier size.
        for (const uint32_t count : {5u, 12u, 3u, 40u}) {
            SCOPED_TRACE(count);
            // The runs share one environment, so sizes fitted for an earlier shape must not
            // linger. The buffers need 20, 48, 12 and 160 bytes in turn.
            const DynamicRun run(*environment, count, count, count);
            ASSERT_TRUE(run.succeeded);
            EXPECT_EQ(run.status, 0);
            for (uint32_t k = 0; k < count; ++k) {
                EXPECT_EQ(run.output[k], 4 * run.input[k]) << k;
            }
            EXPECT_EQ(environment->GetExecutor().GetInferenceOutputShape(0),
                      (qir::Dimensions{1, 1, 1, count}));
        }

        // Under AddressSanitizer a write past the short output, or a read past the short
        // input, would be caught.
        const DynamicRun shortOutput(*environment, 12, 12, 11);
        // The shape asks for 12 floats, 48 bytes, and the output offers 44.
        EXPECT_FALSE(shortOutput.succeeded);
        EXPECT_EQ(shortOutput.status, InferenceOptions::kOutputTooSmall);

        const LogCapture log;
        const DynamicRun shortInput(*environment, 12, 11, 12);
        EXPECT_FALSE(shortInput.succeeded);
        EXPECT_THAT(log.Text(), HasSubstr("ERROR: An input has 44 bytes, 48 are needed"));

        // Runs after two failures and with a new extent, to show that neither failure leaves the
        // environment unusable. Element 6 is the last one, so a result fitted too short would show
        // there.
        const DynamicRun next(*environment, 7, 7, 7);
        ASSERT_TRUE(next.succeeded);
        EXPECT_EQ(next.output[6], 4 * next.input[6]);
    }
}

TEST(DynamicInferenceTest, AGraphSectionThatDoesNotDecodeFailsPreparation) {
    TestDevice::Register();
    DynamicChain chain;
    std::unique_ptr<dla::CompiledNetwork> network = chain.Build();
    dla::CompiledResult& second = *network->GetEntryGraph().GetCompiledResults()[1];
    // Cuts the graph section of the second result to three bytes. This has to happen before the
    // network is moved into the environment. Setting the network still succeeds, as the damage is
    // noticed when execution starts.
    second.GetRawSections()[0].mData.resize(3);
    auto environment = Environment::Create(false);
    ASSERT_TRUE(environment->SetCompiledNetwork(std::move(network)));
    const LogCapture log;
    EXPECT_FALSE(environment->NotifyExecutionStart());
    EXPECT_THAT(log.Lines(), ::testing::IsSupersetOf({"ERROR: Fail to deserialize DLA sections",
                                                      "WARNING: Fail to preprocess DLA: VPU",
                                                      "ERROR: Cannot prepare execution."}));
}

}  // namespace
}  // namespace qavren::test
