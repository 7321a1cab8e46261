// The accelerator's device: its sections, and what it refuses to do on its own.

#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/device/KRIXDevice.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/Executor.h"
#include "qavren/runtime/MemoryMapper.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using platforms::krix_linux::V1_X::KRIXDevice;
using ::testing::HasSubstr;

// Serialises the smallest graph with an input and an output, the one wired straight to the other.
// Module and context end with this function, so the caller gets only the serialised section.
dla::RawSection GraphSection() {
    qir::Context context;
    const std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::Input* const input = graph.CreateInput(qir::Shape(qir::DataType::Float32, {4}), 0, true);
    graph.GetLayers().push_back(graph.CreateOutput(input, 0, true));
    graph.CollectOutputs();
    return *dla::GraphInfoSection::Serialize(graph);
}

// Decodes a mixed list in one call and reads every member back. The attributes occur twice, with
// bandwidth 1 and then 2, and the 2 must remain: the order of the raw sections decides.
TEST(KRIXDevice, EveryKindOfSectionFillsItsMemberAndALaterOneReplacesAnEarlier) {
    const DeviceOptions options(nullptr);
    const KRIXDevice device(options);
    krix::KRIXHint hint;
    hint.mU32IntegerHints[krix::KRIXHint::kFrequencyHint] = 800;
    zovsys::ZOVSysHint zovsysHint;
    zovsysHint.mStringHints[3] = "three";
    const std::vector<dla::RawSection> sections = {
        *dla::KRIXAttrsSection::Serialize({.mBandwidth = 1}),
        *dla::MulticoreHintSection::Serialize(krix::MulticoreHint({}, {}, {}, {4, 9})),
        *dla::KRIXHintSection::Serialize(hint),
        *dla::ZOVSysHintSection::Serialize(zovsysHint),
        *dla::KRIXAttrsSection::Serialize({.mBandwidth = 2}),
        GraphSection(),
    };
    const std::unique_ptr<dla::CompiledResultSectionList> decoded =
        device.DeserializeRawSections(sections);
    // The device returns the base type, while the getters belong to the KRIX list. A null here
    // means that another kind of list was made, and the lines below could not go on.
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
    // No debug section was passed in, so its member stays null; a reader of the list has to check
    // each member before using it.
    EXPECT_EQ(list->GetDebugInfo(), nullptr);

    dla::RawSection damaged = *dla::KRIXHintSection::Serialize(hint);
    // One byte is too short for a hint. The decoder then gives no list at all instead of one with
    // the hint left out.
    damaged.mData.resize(1);
    EXPECT_EQ(device.DeserializeRawSections(std::vector<dla::RawSection>{damaged}), nullptr);
}

// Each `EXPECT_DEATH` runs its statement in a child process, so the abort of `Execute` leaves this
// device intact for the second check.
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
    // The list is present but empty, so the failure comes from the absent graph section and not
    // from an absent list. It is an ordinary false with a log line, not an abort.
    result.SetSectionList(std::make_unique<krix::KRIXSectionList>());
    LogCapture log;
    EXPECT_FALSE(device.FitDynamicShape(result));
    EXPECT_THAT(log.Text(), HasSubstr("Missing required section for dynamic shape model."));
}

/// One add over a float32 tensor of [?, 7, 5, 3], with two commands, on a KRIX device.
struct DynamicStep {
    static constexpr uint32_t kDynamic = qir::Dimensions::kDynamic;
    static constexpr uint64_t kCode = 50;

    // Sets up everything `FitDynamicShape` works on, in an order that matters: the graph goes into
    // the result as a raw section, the buffers get memory, the sections are decoded, and only then
    // can registers be written into the mapped code.
    DynamicStep() : device(options) {
        const qir::Shape shape(qir::DataType::Float32, {kDynamic, 7, 5, 3});
        module->CreateGraph();
        qir::Graph& graph = *module->CreateGraph();
        input = graph.CreateInput(shape, 0, true);
        // Both operands are the same tensor, so giving the input its shape settles the whole step.
        output = qir::LayerBuilder(graph).CreateElementWiseAdd(shape, input, input)->GetResult(0);
        graph.GetLayers().push_back(graph.CreateOutput(output, 0, true));
        graph.CollectOutputs();

        const auto object = [](uint64_t size, qir::Dimensions dims, uint32_t buffer) {
            return dla::MemoryMap::ObjectInfo(size, std::move(dims), qir::DataType::Float32,
                                              qir::DataType::Float32, dla::TensorInfoPitch(),
                                              buffer, 0);
        };
        const auto buffer = [](uint32_t id, uint64_t size, dla::MemoryMap::BufferType type) {
            return dla::MemoryMap::BufferInfo(id, size, type, dla::MemoryMap::MemoryType::DRAM,
                                              dla::AddressSpaceGroupId{}, false,
                                              dla::MemoryMap::kNoHandle);
        };
        using BufferType = dla::MemoryMap::BufferType;
        dla::MemoryMap map;
        // Input and output start with 64 bytes each, far below what a batch of 3 takes, so fitting
        // has to enlarge them. The code object holds two commands of 448 bytes, 896 in all.
        map.Organize({{input->GetId(), object(64, {kDynamic, 7, 5, 3}, 1)},
                      {output->GetId(), object(64, {kDynamic, 7, 5, 3}, 2)},
                      {kCode, object(2 * 448, {1, 1, 1, 2 * 448}, 3)}},
                     {buffer(1, 64, BufferType::Input), buffer(2, 64, BufferType::Output),
                      buffer(3, 2 * 448, BufferType::Code)});
        result = std::make_unique<dla::CompiledResult>(compiler::TargetId::KRIX_2_1,
                                                       dla::BindingTable(), std::move(map),
                                                       dla::IOOpndToTensorMap(graph), kCode);
        // The dynamic-shape flag is set in the header together with the target's id.
        result->SetHeader(compiler::TargetId::KRIX_2_1 | dla::CompiledResult::kDynamicShape);
        EXPECT_TRUE(result->AddSection<dla::GraphInfoSection>(graph));
        EXPECT_TRUE(MemoryMapper::Map(*result, device.GetDeviceMemoryManager(), nullptr));
        // Inputs and outputs are allocated when they are bound, before the shapes are fitted.
        for (dla::MemoryMap::BufferInfo& io : result->GetMemoryMap().GetBuffers()) {
            // Passes over the buffers that already have memory, such as those `Map` has just
            // allocated, so none is allocated twice.
            if (!io.allocated) {
                EXPECT_TRUE(Executor::DmmAlloc(io, device.GetDeviceMemoryManager(), *result));
            }
        }
        // Has to follow `AddSection`: the list is decoded from the raw sections, and without the
        // graph among them fitting fails as in the test above.
        result->SetSectionList(device.DeserializeRawSections(result->GetRawSections()));
        // Tiles of 2 x 3 x 4 and 0xAB in the top byte of the tile product; shapes 0x1234ABCD.
        for (uint32_t command = 0; command < 2; ++command) {
            // The low three bytes are the tile extents 2, 3 and 4. The 0x77 on top is a filler
            // that the batch must replace, and that stays if nothing is patched.
            Set(command, 29, 0x77040302);
            Set(command, 30, 0xAB000000);
            // The two halves differ so that a write to the wrong one shows: fitting replaces
            // 0xABCD and must keep 0x1234.
            Set(command, 3, 0x1234ABCD);
            Set(command, 8, 0x1234ABCD);
        }
    }

    // Asks for the address on each call instead of keeping it, so reads after fitting go to the
    // code buffer as it is then.
    uint8_t* Code() {
        return static_cast<uint8_t*>(result->GetCodeBuffer(device.GetDeviceMemoryManager(), 0));
    }
    // Registers are 32-bit words counted from the start of their command: register 29 of command 1
    // lies at byte 448 + 116 = 564.
    uint32_t Get(uint32_t command, uint32_t reg) {
        uint32_t value = 0;
        std::memcpy(&value, Code() + 448 * command + 4 * reg, 4);
        return value;
    }
    void Set(uint32_t command, uint32_t reg, uint32_t value) {
        std::memcpy(Code() + 448 * command + 4 * reg, &value, 4);
    }

    // The order of the members matters. `options` exists before the device built from it and
    // `context` before its module; `result` is destroyed first, while the device and its memory
    // manager are still alive.
    const DeviceOptions options{nullptr};
    KRIXDevice device;
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module{qir::Module::Create(context)};
    qir::Tensor* input = nullptr;
    qir::Tensor* output = nullptr;
    std::unique_ptr<dla::CompiledResult> result;
};

TEST(KRIXDevice, FittingADynamicBatchWritesItIntoEveryCommandAndGrowsTheBuffers) {
    DynamicStep step;
    // The shape has to be made concrete before fitting, which takes the batch of 3 from it.
    ASSERT_TRUE(step.result->ConcretizeShape(step.input->GetId(), qir::Dimensions({3, 7, 5, 3})));
    ASSERT_TRUE(step.device.FitDynamicShape(*step.result));
    for (uint32_t command = 0; command < 2; ++command) {
        EXPECT_EQ(step.Get(command, 29), 0x03040302u);
        // The tile product now includes the batch: 3 x 2 x 3 x 4 = 72, or 0x48, so the register
        // reads 0xAB000048 with its top byte kept.
        EXPECT_EQ(step.Get(command, 30), 0xAB000000u | (3 * 2 * 3 * 4));
        EXPECT_EQ(step.Get(command, 3), 0x12340003u);
        EXPECT_EQ(step.Get(command, 8), 0x12340003u);
    }
    // Four bytes x N 3 x (H 7 + 1) x W 5 to 16 x C 3 to 16, in a buffer that holds them.
    const dla::MemoryObject& output =
        *step.result->GetMemoryMap().QueryObject(step.output->GetId());
    // That is 24576 bytes, where the bare elements would need 4 x 3 x 7 x 5 x 3 = 1260: the size
    // follows the padded extents.
    EXPECT_EQ(output.objSize, 4u * 3 * 8 * 16 * 16);
    // Looked up after fitting, since the buffer has grown and an earlier handle might not name its
    // present memory.
    const dla::MemoryMap::BufferInfo& buffer =
        *step.result->GetMemoryMap().QueryBufferInfo(step.output->GetId());
    auto* bytes =
        static_cast<uint8_t*>(step.device.GetDeviceMemoryManager().GetHostPtr(buffer.handle));
    // Writes every byte of the object, so a buffer still at its first 64 bytes would be overrun
    // here.
    std::memset(bytes, 1, output.objSize);
}

// An empty batch counts as success, not as an error. The fillers 0x77 and 0xABCD are still there,
// which shows that the commands were left alone instead of getting a batch of 0.
TEST(KRIXDevice, ABatchOfZeroPatchesNothing) {
    DynamicStep step;
    ASSERT_TRUE(step.result->ConcretizeShape(step.input->GetId(), qir::Dimensions({0, 7, 5, 3})));
    ASSERT_TRUE(step.device.FitDynamicShape(*step.result));
    EXPECT_EQ(step.Get(1, 29), 0x77040302u);
    EXPECT_EQ(step.Get(1, 3), 0x1234ABCDu);
}

}  // namespace
}  // namespace qavren::test
