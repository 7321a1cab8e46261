// Fitting a dynamic-shape result to its input extents through the graph of its QIR graph section.

#include <gmock/gmock.h>

#include <memory>
#include <sstream>
#include <string>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Container.h"
#include "qavren/dla/Sections.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/dla/FakeMemoryManager.h"
#include "tests/support/LogCapture.h"

namespace qavren::dla {
namespace {

using BufferType = MemoryMap::BufferType;
using qir::DataType;
using qir::Dimensions;
using qir::Shape;

constexpr uint32_t kDynamic = Dimensions::kDynamic;

// One before/after pair for each of the four dimensions, as the [4, 2] constant shape says. The
// middle pairs are 1, 1, so an extent of 4 grows to 1 + 4 + 1 = 6, while batch and last extent
// stay as they are.
const int32_t kPaddings[] = {0, 0, 1, 1, 1, 1, 0, 0};
const int32_t kAxes[] = {1, 2};
// Result dimension i takes input dimension kPermutation[i]: [?, 1, 1, 2] gives [?, 2, 1, 1], since
// the 2 moves from position 3 to position 1.
const int32_t kPermutation[] = {0, 3, 1, 2};

/// Pad, Mean and Transpose over an input whose batch is dynamic: [?, 4, 4, 2] becomes
/// [?, 6, 6, 2], [?, 1, 1, 2] and [?, 2, 1, 1].
struct StepGraph {
    /// `withPermutation` false gives the transposition a permutation without bytes.
    explicit StepGraph(bool withPermutation = true) {
        qir::LayerBuilder builder(graph);
        input = graph.CreateInput(Shape(DataType::Float32, {kDynamic, 4, 4, 2}), 0, true);
        auto* const paddings =
            qir::Constant::Create(context, Shape(DataType::Int32, {4, 2}), kPaddings);
        auto* const axes = qir::Constant::Create(context, Shape(DataType::Int32, {2}), kAxes);
        // Both branches give an Int32 constant of shape [4]. The second one has null data, so the
        // graph still builds and the lack of values shows only when the layer is fitted.
        auto* const permutation =
            withPermutation
                ? qir::Constant::Create(context, Shape(DataType::Int32, {4}), kPermutation)
                : context.CreateTensor<qir::Constant>(Shape(DataType::Int32, {4}), nullptr);
        pad = builder.CreatePad(Shape(DataType::Float32, {kDynamic, 6, 6, 2}), input, paddings)
                  ->GetResult(0);
        mean = builder.CreateMean(Shape(DataType::Float32, {kDynamic, 1, 1, 2}), pad, axes, true)
                   ->GetResult(0);
        transpose =
            builder
                .CreateTranspose(Shape(DataType::Float32, {kDynamic, 2, 1, 1}), mean, permutation)
                ->GetResult(0);
        // The output layer has to be appended by hand, and before CollectOutputs runs.
        graph.GetLayers().push_back(graph.CreateOutput(transpose, 0, true));
        graph.CollectOutputs();
    }

    // The order of these members matters: the module is created from the context and the graph
    // reference is bound through the module. Destruction runs backwards, so the module goes before
    // its context.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module{qir::Module::Create(context)};
    qir::Graph& graph{*module->CreateGraph()};
    qir::Tensor* input = nullptr;
    qir::Tensor* pad = nullptr;
    qir::Tensor* mean = nullptr;
    qir::Tensor* transpose = nullptr;
};

// The object has no pitch and sits at offset 0, so two objects with the same bufferId share their
// bytes.
MemoryMap::ObjectInfo Object(uint32_t bufferId, Dimensions dims) {
    return {16, std::move(dims), DataType::Float32, DataType::Float32, {}, bufferId, 0};
}

MemoryMap::BufferInfo Buffer(uint32_t id, BufferType type) {
    return {id, 16, type, MemoryMap::MemoryType::DRAM, {}, false, MemoryMap::kNoHandle};
}

// Wraps the step graph into a network of one graph with one compiled result. Every extent with a
// dynamic batch stays kDynamic here; the tests supply the batch later through ConcretizeShape.
std::unique_ptr<CompiledNetwork> NetworkOf(const StepGraph& step) {
    MemoryMap map;
    // Objects are keyed by tensor id, which is how the tests later ask the result for shapes. The
    // pad and mean results share temporary buffer 2, yet each keeps extents of its own.
    map.Organize({{step.input->GetId(), Object(1, {kDynamic, 4, 4, 2})},
                  {step.pad->GetId(), Object(2, {kDynamic, 6, 6, 2})},
                  {step.mean->GetId(), Object(2, {kDynamic, 1, 1, 2})},
                  {step.transpose->GetId(), Object(3, {kDynamic, 2, 1, 1})}},
                 {Buffer(1, BufferType::Input), Buffer(2, BufferType::Temporary),
                  Buffer(3, BufferType::Output)});
    IOOpndToTensorMap io(step.graph);
    // Index 0 is the position that the single result takes in its graph.
    io.SetCompiledResultIdx(0);
    auto result = std::make_unique<CompiledResult>(compiler::TargetId::Kind::QVM, std::move(map),
                                                   std::move(io));
    EXPECT_TRUE(result->AddSection<GraphInfoSection>(step.graph));

    auto graph = std::make_unique<CompiledGraph>();
    graph->AddCompiledResult(std::move(result));
    auto network = std::make_unique<CompiledNetwork>();
    network->AddGraph(std::move(graph));
    return network;
}

/// The network after a trip through the container, with its graph section decoded.
std::unique_ptr<CompiledNetwork> Reloaded(CompiledNetwork& network, std::string& bytes) {
    test::FakeMemoryManager memoryManager;
    std::ostringstream out;
    EXPECT_TRUE(
        CompiledNetworkSaver(network, [&](auto) { return &memoryManager; }).ToBinFormat(out));
    // The bytes go to a string of the caller, declared before the loaded network in each test, so
    // they outlive that network.
    bytes = std::move(out).str();
    auto loaded = CompiledNetworkLoader().FromMemory(bytes.data(), bytes.size());
    if (loaded == nullptr) {
        return nullptr;
    }
    CompiledResult& result = *loaded->GetEntryGraph().GetCompiledResults()[0];
    auto sections = std::make_unique<CompiledResultSectionList>();
    // The loaded result carries its sections raw, so the graph section is decoded and installed by
    // hand. NetworkOf adds one section, hence index 0.
    sections->SetGraphInfo(GraphInfoSection::Deserialize(result.GetRawSections()[0]));
    result.SetSectionList(std::move(sections));
    return loaded;
}

TEST(DynamicShape, AResultFitsItsInputExtentsAfterAContainerTrip) {
    StepGraph step;
    auto network = NetworkOf(step);
    std::string bytes;
    auto loaded = Reloaded(*network, bytes);
    ASSERT_NE(loaded, nullptr);
    CompiledResult& result = *loaded->GetEntryGraph().GetCompiledResults()[0];
    ASSERT_TRUE(result.IsDynamicShape());
    ASSERT_NE(result.GetDynamicTensor(step.transpose->GetId()), nullptr);

    // No input extent is known yet, so there is no batch to pass on and fitting fails. The failed
    // attempt must not spoil the later one.
    EXPECT_FALSE(result.FitDynamicShape());
    // The batch of 3 now runs through the layers: padding gives [3, 6, 6, 2], the mean over axes 1
    // and 2 gives [3, 1, 1, 2], and the transposition gives [3, 2, 1, 1].
    ASSERT_TRUE(result.ConcretizeShape(step.input->GetId(), {3, 4, 4, 2}));
    EXPECT_TRUE(result.FitDynamicShape());
    EXPECT_EQ(result.GetConcreteShape(step.pad->GetId()), (Dimensions{3, 6, 6, 2}));
    EXPECT_EQ(result.GetConcreteShape(step.mean->GetId()), (Dimensions{3, 1, 1, 2}));
    EXPECT_EQ(result.GetConcreteShape(step.transpose->GetId()), (Dimensions{3, 2, 1, 1}));
}

TEST(DynamicShape, FittingFailsAtALayerWhoseParametersHaveNoBytes) {
    StepGraph step(false);
    auto network = NetworkOf(step);
    std::string bytes;
    auto loaded = Reloaded(*network, bytes);
    ASSERT_NE(loaded, nullptr);
    CompiledResult& result = *loaded->GetEntryGraph().GetCompiledResults()[0];
    ASSERT_TRUE(result.ConcretizeShape(step.input->GetId(), {3, 4, 4, 2}));

    // In place before the failing call, so that whatever it logs lands in the capture.
    test::LogCapture log;
    EXPECT_FALSE(result.FitDynamicShape());
    // The layers before the transposition have been fitted.
    EXPECT_EQ(result.GetConcreteShape(step.mean->GetId()), (Dimensions{3, 1, 1, 2}));
    // The failing layer leaves its result as it was, with a dynamic batch. Earlier results are not
    // rolled back, so a false return can leave the shapes partly fitted.
    EXPECT_EQ(result.GetConcreteShape(step.transpose->GetId()), (Dimensions{kDynamic, 2, 1, 1}));
}

TEST(DynamicShape, TheSectionOfAGraphThatImagesCannotHoldIsNotAdded) {
    StepGraph step;
    qir::Graph* const branch = step.module->CreateGraph();
    // An if layer refers to other graphs, here one empty graph for both branches. This is what
    // makes the section fail, since the same step graph without it is accepted in NetworkOf.
    step.graph.GetLayers().push_back(qir::IfLayer::Create(
        step.context, {Shape(DataType::Float32, {1})}, {step.input}, branch, branch));
    CompiledResult result;
    test::LogCapture log;
    EXPECT_FALSE(result.AddSection<GraphInfoSection>(step.graph));
    EXPECT_FALSE(result.HasSection(SectionKind::QIRGraph));
}

TEST(DynamicShape, ASectionThatIsNoImageDecodesToNothing) {
    test::LogCapture log;
    // The header names the right section kind, so it is the three payload bytes that get refused,
    // with a null result.
    EXPECT_EQ(GraphInfo::Create({RawSection::MakeHeader(SectionKind::QIRGraph), {1, 2, 3}}),
              nullptr);
}

}  // namespace
}  // namespace qavren::dla
