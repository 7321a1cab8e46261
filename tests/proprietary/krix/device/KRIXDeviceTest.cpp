// The accelerator's device: its sections, and what it refuses to do on its own.

#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/device/KRIXDevice.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/DeviceOptions.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using platforms::krix_linux::V1_X::KRIXDevice;
using ::testing::HasSubstr;

dla::RawSection GraphSection() {
    qir::Context context;
    const std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::Input* const input = graph.CreateInput(qir::Shape(qir::DataType::Float32, {4}), 0, true);
    graph.GetLayers().push_back(graph.CreateOutput(input, 0, true));
    graph.CollectOutputs();
    return *dla::GraphInfoSection::Serialize(graph);
}

TEST(KRIXDevice, EveryKindOfSectionFillsItsMemberAndALaterOneReplacesAnEarlier) {
    const DeviceOptions options(nullptr);
    const KRIXDevice device(options);
    krix::KRIXHint hint;
    hint.mU32IntegerHints[krix::KRIXHint::kFrequencyHint] = 800;
    zovsys::ZOVSysHint zovsysHint;
    zovsysHint.mStringHints[3] = "three";
    const std::vector<dla::RawSection> sections = {
        *dla::KRIXAttrsSection::Serialize({.mBandwidth = 1}),
        *dla::MulticoreHintSection::Serialize({.mBigBranchHeads = {4, 9}}),
        *dla::KRIXHintSection::Serialize(hint),
        *dla::ZOVSysHintSection::Serialize(zovsysHint),
        *dla::KRIXAttrsSection::Serialize({.mBandwidth = 2}),
        GraphSection(),
    };
    const std::unique_ptr<dla::CompiledResultSectionList> decoded =
        device.DeserializeRawSections(sections);
    const auto* list = dynamic_cast<const krix::KRIXSectionList*>(decoded.get());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->GetAttrs(), nullptr);
    EXPECT_EQ(list->GetAttrs()->mBandwidth, 2u);
    ASSERT_NE(list->GetMulticoreHint(), nullptr);
    EXPECT_EQ(list->GetMulticoreHint()->mBigBranchHeads, (std::vector<uint32_t>{4, 9}));
    ASSERT_NE(list->GetKRIXHint(), nullptr);
    EXPECT_EQ(list->GetKRIXHint()->GetFrequency(), 800u);
    ASSERT_NE(list->GetZOVSysHint(), nullptr);
    EXPECT_EQ(list->GetZOVSysHint()->mStringHints.at(3), "three");
    EXPECT_NE(list->GetGraphInfo(), nullptr);
    EXPECT_EQ(list->GetDebugInfo(), nullptr);

    dla::RawSection damaged = *dla::KRIXHintSection::Serialize(hint);
    damaged.mData.resize(1);
    EXPECT_EQ(device.DeserializeRawSections(std::vector<dla::RawSection>{damaged}), nullptr);
}

TEST(KRIXDeviceDeathTest, OnlyTheMicroProcessorRunsTheCommands) {
    const DeviceOptions options(nullptr);
    KRIXDevice device(options);
    dla::CompiledResult result;
    EXPECT_DEATH(device.Execute(result, {}, nullptr), "can only be drived by uP");
    const qir::BasicShape shape(qir::DataType::UInt8, qir::Dimensions({1}));
    EXPECT_DEATH(device.PreprocessInputNoConversion({}, nullptr, 0, shape), "drived by uP");
}

TEST(KRIXDevice, ADynamicShapeCannotBeFittedWithoutTheGraph) {
    const DeviceOptions options(nullptr);
    KRIXDevice device(options);
    dla::CompiledResult result;
    result.SetSectionList(std::make_unique<krix::KRIXSectionList>());
    LogCapture log;
    EXPECT_FALSE(device.FitDynamicShape(result));
    EXPECT_THAT(log.Text(), HasSubstr("Missing required section for dynamic shape model."));
}

}  // namespace
}  // namespace qavren::test
