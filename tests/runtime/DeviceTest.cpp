// The section decoding that every device shares.

#include <gmock/gmock.h>

#include <memory>
#include <vector>

#include "qavren/dla/Sections.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

/// The graph section of a graph that passes an input of one extent through.
dla::RawSection GraphSection(uint32_t extent) {
    // The context is declared before the module and so outlives it. The section is returned by
    // value, after which both can go.
    qir::Context context;
    const std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::Input* const input =
        graph.CreateInput(qir::Shape(qir::DataType::Float32, {extent}), 0, true);
    graph.GetLayers().push_back(graph.CreateOutput(input, 0, true));
    graph.CollectOutputs();
    return *dla::GraphInfoSection::Serialize(graph);
}

/// The extent of the decoded graph's input.
uint32_t InputExtent(const dla::CompiledResultSectionList& list) {
    // Needs a decoded graph with at least one input, so the tests check GetGraphInfo for null
    // before they call this. The input has one dimension, hence index 0.
    return list.GetGraphInfo()
        ->GetGraph()
        ->GetInputs()
        .front()
        ->GetShape()
        .GetDimensions()
        .GetDims()[0];
}

// The offset becomes the key of the decoded map: DebugSection(8) is recognised by contains(8).
dla::RawSection DebugSection(uint64_t offset) {
    dla::DebugInfo info;
    info.AddSourceInfoAt(offset, 1, "conv");
    return *dla::DebugInfoSection::Serialize(info);
}

// The attributes section stands between the two decoded ones, so the test also shows that skipping
// it does not end the decoding: the graph after it still arrives with extent 41.
TEST(DeviceSections, DebugInformationAndTheGraphAreDecodedAndOtherKindsSkipped) {
    const DeviceOptions options(nullptr);
    const TestDevice device(options);
    const std::vector<dla::RawSection> sections = {
        DebugSection(8),
        *dla::KRIXAttrsSection::Serialize({.mBandwidth = 1}),
        GraphSection(41),
    };
    const std::unique_ptr<dla::CompiledResultSectionList> list =
        device.DeserializeRawSections(sections);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->GetDebugInfo(), nullptr);
    EXPECT_TRUE(list->GetDebugInfo()->mOffsetToInstInfosMap.contains(8));
    ASSERT_NE(list->GetGraphInfo(), nullptr);
    EXPECT_EQ(InputExtent(*list), 41u);
}

TEST(DeviceSections, ALaterSectionOfAKindReplacesAnEarlierOne) {
    const DeviceOptions options(nullptr);
    const TestDevice device(options);
    // The kinds alternate, so a replacement has to be matched by kind and not by position.
    const std::vector<dla::RawSection> sections = {GraphSection(41), DebugSection(8),
                                                   GraphSection(42), DebugSection(16)};
    const std::unique_ptr<dla::CompiledResultSectionList> list =
        device.DeserializeRawSections(sections);
    ASSERT_NE(list->GetGraphInfo(), nullptr);
    EXPECT_EQ(InputExtent(*list), 42u);
    // The later debug section has offset 16. That 8 is gone shows that the two maps are not
    // merged.
    EXPECT_FALSE(list->GetDebugInfo()->mOffsetToInstInfosMap.contains(8));

    // One that does not decode leaves its member empty.
    LogCapture log;
    // The sound graph comes first, so a null result means that the earlier graph of extent 41 is
    // dropped and not kept as a fallback.
    const std::vector<dla::RawSection> damaged = {
        GraphSection(41), {dla::RawSection::MakeHeader(dla::SectionKind::QIRGraph), {1, 2, 3}}};
    EXPECT_EQ(device.DeserializeRawSections(damaged)->GetGraphInfo(), nullptr);
}

}  // namespace
}  // namespace qavren::test
