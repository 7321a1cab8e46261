/*
 * Tests that a model output whose producer holds it in another type or pitch gets a conversion as
 * the last compiled result, unless output conversion is suppressed. One parameterised suite sends
 * a two-step plan through the compiler with scripted targets, then reads the compiled results and
 * their input and output maps. The other calls the adapter builder on a compiled graph made by
 * hand. Both pass the resulting conversion graph to one shared checker. The layers that the
 * bridging target records outlive a single case, so the fixture clears them before each
 * compilation.
 */
#include <gmock/gmock.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/ConversionGraphs.h"
#include "qavren/compiler/ExecutionPlan.h"
#include "qavren/compiler/GraphsCoordinator.h"
#include "qavren/dla/Validate.h"
#include "tests/compiler/CompileFixture.h"

namespace qavren::test {
namespace {

using compiler::Edge;
using compiler::Error;
using compiler::ExecutionPlan;
using compiler::ExecutionStep;
using compiler::TargetId;
using Kind = qir::Layer::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

/// Channels padded from 8 to 16, and the natural pitch of [1, 1, 1, 8].
constexpr qir::Pitch kPadded{1, 1, 16};
constexpr qir::Pitch kNatural{1, 1, 8};

/// Checks the conversion graph of a model output: the producer's tensor read as the producer
/// holds it, float16 in the `held` pitch; a cast to float32; a relayout to the natural pitch;
/// the model output.
void ExpectOutputConversion(const qir::Graph& graph, uint64_t producerTensor, uint64_t output,
                            qir::Pitch held) {
    const qir::Dimensions dims(1, 1, 1, 8);
    // A failed ASSERT returns from this helper only, so the calling test goes on. The size is
    // asserted before the first element is read.
    ASSERT_EQ(graph.GetInputs().size(), 1u);
    const qir::Input& input = *graph.GetInputs()[0];
    // False marks a link between compiled results, so the number is a tensor id; the output layer
    // below uses true, where it is a model output index.
    EXPECT_EQ(input.GetLink(), qir::IOLink::SanityCheck(producerTensor, false));
    EXPECT_EQ(input.GetShape().GetDataType(), qir::DataType::Float16);
    EXPECT_EQ(input.GetShape().GetDimensions(), dims);

    std::vector<const qir::Layer*> layers;
    for (const qir::Layer& layer : graph.GetLayers()) {
        layers.push_back(&layer);
    }
    ASSERT_EQ(layers.size(), 3u);
    const auto* cast = qir::dyn_cast<qir::CastLayer>(layers[0]);
    const auto* relayout = qir::dyn_cast<qir::RelayoutLayer>(layers[1]);
    const auto* written = qir::dyn_cast<qir::OutputLayer>(layers[2]);
    // dyn_cast gives null for another kind, so this one check fixes the three kinds and their
    // order before the pointers are used.
    ASSERT_TRUE(cast != nullptr && relayout != nullptr && written != nullptr);
    EXPECT_EQ(cast->GetOperand(0), &input);
    EXPECT_EQ(cast->GetResult(0)->GetShape().GetDataType(), qir::DataType::Float32);
    EXPECT_EQ(relayout->GetOperand(0), cast->GetResult(0));
    EXPECT_EQ(relayout->GetResult(0)->GetShape().GetDataType(), qir::DataType::Float32);
    EXPECT_EQ(relayout->GetResult(0)->GetShape().GetDimensions(), dims);
    // The held pitch may equal the natural one, as in the bridged case; the relayout is expected
    // all the same.
    EXPECT_EQ(relayout->mInputPitch, held);
    EXPECT_EQ(relayout->mOutputPitch, kNatural);
    EXPECT_EQ(written->GetOperand(0), relayout->GetResult(0));
    EXPECT_EQ(written->mLink, qir::IOLink::SanityCheck(output, true));
    EXPECT_EQ(graph.GetOutputs().size(), 1u);
}

struct OutputCase {
    const char* name;
    /// The steps pause, so that the conversion is bridged before assembly; else it is adapted
    /// after.
    bool pauses;
    std::vector<std::string> args;
    /// The options suppress output conversion without the switch being given.
    bool suppressField;
    // True when a third result must do the conversion, false when step 1 must write model output 0
    // itself.
    bool converted;
};

// Bridging and adapting are each crossed with no suppression, the switch and the option field; the
// rows with neither suppression are the ones that convert.
const OutputCase kOutputCases[] = {
    {"Bridged", true, {}, false, true},
    {"BridgingSuppressedBySwitch", true, {"--suppress-output"}, false, false},
    {"BridgingSuppressedByOptions", true, {}, true, false},
    {"Adapted", false, {}, false, true},
    {"AdaptingSuppressedBySwitch", false, {"--suppress-output"}, false, false},
    {"AdaptingSuppressedByOptions", false, {}, true, false},
};

/// Step 0 on A computes the link s = x + y of model inputs x and y; step 1 on B writes model
/// output 0 = s + x, held in float16.
class OutputConversionTest : public ::testing::TestWithParam<OutputCase>, public CompileFixture {
protected:
    // Both targets pause or neither does. Only B holds its outputs in float16, so the link from A
    // gives nothing to convert and the model output is the single candidate.
    OutputConversionTest()
        : CompileFixture({.pauses = GetParam().pauses},
                         {.pauses = GetParam().pauses, .outputsHeldIn = qir::DataType::Float16},
                         GetParam().args) {
        // The rows that use the field pass no switch, so each route to suppression is tested by
        // itself.
        if (GetParam().suppressField) {
            options.suppressOutput = true;
        }
        ScriptBridgingTarget(options);
        // The record belongs to the target kind and not to the fixture; layers left by an earlier
        // case would upset the checks for an empty or a single entry.
        ScriptedTarget::Layers(kBridgingTarget).clear();
    }

    ExecutionPlan TwoSteps() {
        qir::Graph& entry = *module->CreateGraph();
        entry.CreateInput(Floats(), 0, true);
        entry.CreateInput(Floats(), 1, true);
        ExecutionPlan plan(*module);
        const LinkStep first = SumStep();
        second = &LinkReaderStep(*first.link, 0, 0);
        plan.Insert(0, ExecutionStep(0, first.graph, "NEON", kTargetA));
        plan.Insert(0, ExecutionStep(1, second, "VPU", kTargetB));
        return plan;
    }

    const dla::CompiledGraph& Compiled() const {
        return environment->GetCompiledNetwork()->GetEntryGraph();
    }

    std::vector<TargetId::Kind> Kinds() const {
        std::vector<TargetId::Kind> kinds;
        for (const auto& result : Compiled().GetCompiledResults()) {
            kinds.push_back(result->GetTargetKind());
        }
        return kinds;
    }

    qir::Graph* second = nullptr;
    // Built after the base fixture, whose environment and optimizer it takes, but before the
    // constructor body changes the options.
    compiler::CompilerBase compiler{*environment, optimizer};
    std::ostringstream report;
};

TEST_P(OutputConversionTest, AModelOutputHeldOtherwiseIsConvertedLastUnlessSuppressed) {
    const OutputCase& param = GetParam();
    ASSERT_EQ(compiler.GenCompiledNetwork(TwoSteps(), false, report), Error::Success);
    ASSERT_TRUE(dla::Validate(*environment->GetCompiledNetwork()));
    const auto& results = Compiled().GetCompiledResults();
    const uint64_t produced = second->GetOutputs()[0]->GetOperand(0)->GetId();
    // The producer's output map is keyed by this link id once the tensor is handed on; a model
    // output is keyed by its index, here 0.
    const uint64_t producedLink = qir::IOLink::SanityCheck(produced, false).mLinkId;

    if (!param.converted) {
        EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB));
        EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget), IsEmpty());
        EXPECT_TRUE(results[1]->GetIOMap().GetOutputMap().contains(0));
        return;
    }
    EXPECT_THAT(Kinds(), ElementsAre(kTargetA, kTargetB, kBridgingTarget));
    EXPECT_THAT(ScriptedTarget::Layers(kBridgingTarget),
                ElementsAre(ElementsAre(Kind::CastLayer, Kind::RelayoutLayer, Kind::OutputLayer)));
    // B now hands its tensor on as a link, and the converter writes the model output.
    const dla::IOOpndToTensorMap& producer = results[1]->GetIOMap();
    const dla::IOOpndToTensorMap& converter = results[2]->GetIOMap();
    EXPECT_FALSE(producer.GetOutputMap().contains(0));
    EXPECT_TRUE(producer.GetOutputMap().contains(producedLink));
    EXPECT_TRUE(converter.GetInputMap().contains(producedLink));
    EXPECT_TRUE(converter.GetOutputMap().contains(0));
    // One inner list per model output, naming its writers. Exactly one entry with index 2 means
    // the converter has replaced B, result 1, and not merely been added beside it.
    const auto& writers = Compiled().GetIOMap().GetOutputMap().mData;
    ASSERT_EQ(writers.size(), 1u);
    ASSERT_EQ(writers[0].size(), 1u);
    EXPECT_EQ(writers[0][0].mCompiledResultIdx, 2u);
    if (param.pauses) {
        // A bridging graph stays in the module, after the step graphs.
        ExpectOutputConversion(module->GetGraphs().back(), produced, 0, kNatural);
    }
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OutputConversionTest, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeldCase {
    const char* name;
    qir::DataType rawType;
    dla::TensorInfoPitch pitch;
    bool suppressed;
    bool converted;
};

const HeldCase kHeldCases[] = {
    {"HeldInFloat16AndPadded", qir::DataType::Float16, dla::TensorInfoPitch(16, 16, 16), false,
     true},
    {"HeldAsTheModelHoldsIt", qir::DataType::Float32, dla::TensorInfoPitch(), false, false},
    {"Suppressed", qir::DataType::Float16, dla::TensorInfoPitch(16, 16, 16), true, false},
};

class AdapterOutputTest : public ::testing::TestWithParam<HeldCase> {};

// One result writes model output 0 from its tensor 300, held as the case says.
TEST_P(AdapterOutputTest, TheAdapterOfAModelOutputReadsTheResultsTensorAsItHoldsIt) {
    const HeldCase& param = GetParam();
    constexpr uint64_t kTensor = 300;
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
    // 32 bytes fit both forms: 16 padded channels of float16 at 2 bytes, or 8 channels of float32
    // at 4.
    objects.emplace(
        kTensor, dla::MemoryMap::ObjectInfo(32, qir::Dimensions(1, 1, 1, 8), qir::DataType::Float32,
                                            param.rawType, param.pitch, 1, 0));
    const std::vector<dla::MemoryMap::BufferInfo> buffers = {
        {1, 32, dla::MemoryMap::BufferType::Output, dla::MemoryMap::MemoryType::DRAM,
         dla::AddressSpaceGroupId{}, false, dla::MemoryMap::kNoHandle}};
    dla::MemoryMap map;
    ASSERT_TRUE(map.Organize(objects, buffers));
    dla::IOOpndToTensorMap io;
    io.GetOutputMap()[0].push_back({kTensor, 0, 0});
    dla::CompiledGraph graph;
    graph.AddCompiledResult(
        std::make_unique<dla::CompiledResult>(kTargetA, std::move(map), std::move(io)));
    const qir::Context context;
    const auto module = qir::Module::Create(context);
    // Adapters come after the entry graph, as in the coordinating pass.
    module->CreateGraph();
    compiler::CompilerOptions options;
    options.suppressOutput = param.suppressed;

    // Build also edits the output map inside the compiled graph, so the map is looked at only
    // after this call.
    const auto adapters = compiler::AdapterGraphBuilder(*module, options, graph).Build();

    ASSERT_TRUE(adapters.has_value());
    const dla::IOOpndToTensorMap::MapType& written =
        graph.GetCompiledResults()[0]->GetIOMap().GetOutputMap();
    if (!param.converted) {
        EXPECT_THAT(*adapters, IsEmpty());
        EXPECT_THAT(written, ElementsAre(::testing::Key(0u)));
        return;
    }
    ASSERT_EQ(adapters->size(), 1u);
    ASSERT_TRUE(adapters->contains(Edge(0, 0, Edge::kModelOutput)));
    // The three stored values of 16 must come out as the pitch 1, 1, 16 in the relayout.
    ExpectOutputConversion(*adapters->at(Edge(0, 0, Edge::kModelOutput)), kTensor, 0, kPadded);
    // Key 0 is gone: the result now offers tensor 300 as a link, and the adapter is what writes
    // the model output.
    EXPECT_THAT(written,
                ElementsAre(::testing::Key(qir::IOLink::SanityCheck(kTensor, false).mLinkId)));
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterOutputTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qavren::test
