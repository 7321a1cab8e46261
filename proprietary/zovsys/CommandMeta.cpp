#include "qavren/proprietary/zovsys/CommandMeta.h"

#include <cstring>
#include <optional>

#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/platform/KrixRegisters.h"
#include "qavren/proprietary/krix/device/BitmapRemapper.h"
#include "qavren/proprietary/krix/device/IntervalColoringRemapper.h"
#include "qavren/proprietary/krix/device/KRIXDevice.h"
#include "qavren/proprietary/krix/device/Remapper.h"
#include "qavren/proprietary/krix/device/Splitter.h"

namespace qavren::platforms::zovsys::V1_0 {
namespace {

constexpr uint16_t kPacked = 1;

}  // namespace

CommandMeta::CommandMeta(const dla::CompiledResult& result, DeviceMemoryManager& memoryManager,
                         RizizESupportedHWType hardware, NodeBuilder& builder,
                         ZOVSysGraphAnalyzer& analyzer, uint32_t index, uint64_t graphIndex,
                         uint32_t tcmUsage)
    : mResult(result),
      mMemoryManager(memoryManager),
      mHardware(hardware),
      mBuilder(builder),
      mAnalyzer(analyzer),
      mSection(builder.Create<Section>(kPacked)),
      mGraphIndex(graphIndex) {
    AddField(4, static_cast<uint32_t>(hardware));
    AddField(4, 0);  // driver time
    AddField(4, 0);  // hardware time
    AddField(4, 0);  // suggested time
    AddField(4, 0);  // bandwidth
    AddField(4, tcmUsage);
    AddField(1, 0);
    AddField(1, kInitialBoost);
    AddField(1, 0);
    AddField(1, 0);
    AddField(4, index);
}

uint32_t CommandMeta::GetTcmUsage(const dla::MemoryMap& map) {
    uint64_t usage = 0;
    for (const dla::MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
        if (buffer.memoryAffinity == dla::MemoryMap::MemoryType::L1) {
            usage += buffer.targetSize;
        }
    }
    return static_cast<uint32_t>(usage);
}

void CommandMeta::AddField(uint32_t width, uint64_t value) {
    mSection->Add(mBuilder.Create<ValueNode>(width, value, kPacked));
}

void CommandMeta::CollectDataNodes(Section* section) const {
    for (Node* node : mDataNodes) {
        section->Add(node);
    }
}

void CommandMeta::AcquireOriginalCodeBuffer(std::vector<uint8_t>& bytes) const {
    const dla::MemoryMap::BufferInfo* buffer =
        mResult.GetMemoryMap().QueryBufferInfo(mResult.GetCodeObjId(0));
    QAVREN_CHECK(buffer != nullptr && buffer->allocated);
    const auto* host = static_cast<const uint8_t*>(mMemoryManager.GetHostPtr(buffer->handle));
    QAVREN_CHECK(host != nullptr);
    bytes.assign(host, host + buffer->targetSize);
}

void CommandMeta::CollectBindingsOf(const dla::BindingTable& bindings, const DataNode& node,
                                    dla::BindingTable& table) const {
    const auto base = static_cast<uint32_t>(node.GetOffset(Node::kBufferOffset));
    for (const dla::Binding& binding : bindings.GetBindings()) {
        if (!mAnalyzer.IsFrontendTensor(binding.mObjId)) {
            continue;
        }
        dla::Binding::Attrs attrs;
        attrs.mValue = binding.mAttrs.mValue & 0xF;
        table.AddBinding(base + binding.mOffset, binding.mObjId, binding.mOffsetInObject, attrs);
    }
}

Krix15CommandMeta::Krix15CommandMeta(NodeBuilder& builder, dla::CompiledResult& result,
                                     DeviceMemoryManager& memoryManager,
                                     ZOVSysGraphAnalyzer& analyzer, uint32_t index,
                                     uint64_t graphIndex,
                                     krix_linux::V1_X::KRIXPMUProfiler& profiler, uint32_t tcmUsage,
                                     uint8_t multicoreMode)
    : CommandMeta(result, memoryManager, RizizESupportedHWType::kAccelerator, builder, analyzer,
                  index, graphIndex, tcmUsage),
      mProfiler(profiler),
      mMemoryMap(result.GetMemoryMap()),
      mMulticoreMode(multicoreMode) {}

void Krix15CommandMeta::BuildSingleCodeObj() {
    AcquireOriginalCodeBuffer(mCodeObjects[0].bytes);
    mCodeObjects[0].bindings = mResult.GetCodeInfoTable().at(0).mBindings;
}

void Krix15CommandMeta::BuildCommandAndIOBindingTable() {
    BuildSingleCodeObj();
    if (mMulticoreMode != DeviceOptions::kSingleCore) {
        BuildMultiCodeObjs();
    }
}

void Krix15CommandMeta::BuildMultiCodeObjs() {
    using krix_device::V1_X::Splitter;
    std::array<CodeObject, 2> cores;
    const auto* sections = dynamic_cast<const krix::KRIXSectionList*>(mResult.GetSectionList());
    const krix::MulticoreHint* hint = sections != nullptr ? sections->GetMulticoreHint() : nullptr;
    std::optional<Splitter> splitter;
    if (hint != nullptr) {
        // A matrix that does not cover the stream command by command belongs to another stream.
        std::optional<krix::DependencyMatrix> depMap = krix::DependencyMatrix::FromRows(
            hint->GetDepMap(), krix_device::V1_X::CommandCount(mCodeObjects[0]));
        if (!depMap) {
            return;
        }
        splitter.emplace(*std::move(depMap), mCodeObjects[0], cores, 2,
                         hint->mBigBranchHeads.data(), hint->mBigBranchHeads.size());
    } else {
        splitter.emplace(mCodeObjects[0], cores, 2, mCodeObjects[0].bindings);
    }
    if (!splitter->GetSplittedCmdBy(false)) {
        return;
    }
    const DynamicOptions switches;
    if (switches.EnableIntervalColoringRemapper()) {
        const krix::MulticoreHint none;
        krix_device::V1_X::remapper::ic::IntervalColoringRemapper(*splitter, mCodeObjects[0], cores,
                                                                  mMemoryMap, mMemoryManager,
                                                                  hint != nullptr ? *hint : none)
            .Remap();
    } else if (switches.EnableBitmapRemapper()) {
        krix_device::V1_X::remapper::V2::BitmapRemapper::Remap(*splitter, mCodeObjects[0], cores,
                                                               mMemoryMap, mMemoryManager);
    } else {
        krix_device::V1_X::Remapper::Remap(*splitter, mCodeObjects[0], cores, mMemoryMap,
                                           mMemoryManager);
    }
    splitter->GenSplittedBindingTable(mMemoryMap, true);
    mCodeObjects[1] = std::move(cores[0]);
    mCodeObjects[2] = std::move(cores[1]);
}

void Krix15CommandMeta::BuildMetaData() {
    BuildCommandAndIOBindingTable();
    for (size_t index = 0; index < mCodeObjects.size(); ++index) {
        CodeObject& code = mCodeObjects[index];
        DataNode* bytes =
            mBuilder.Create<DataNode>(std::span<const uint8_t>(code.bytes), kCommandAlignment);
        Section* section = mBuilder.Create<Section>(kPacked);
        section->Add(mBuilder.Create<PtrNode>(bytes, 8, Node::kBufferOffset, 4));
        section->Add(mBuilder.Create<ValueNode>(4, 0));
        section->Add(mBuilder.Create<SizeNode>(bytes));
        section->Add(mBuilder.Create<PtrNode>(bytes, 4, Node::kDeviceAddress, 4));
        section->Add(mBuilder.Create<ValueNode>(4, 0));
        section->Add(mBuilder.Create<ValueNode>(4, code.bytes.size() / krix::V1_X::kCommandBytes));
        section->Add(mBuilder.Create<ValueNode>(4, 0));
        if (index == 0) {
            mSection->Add(mBuilder.Create<SizeNode>(section));
        }
        mSection->Add(mBuilder.Create<PtrNode>(section, kPacked, Node::kBufferOffset, 4));
        mDataNodes.push_back(section);
        mDataNodes.push_back(bytes);
        code.node = bytes;
    }
    if (mProfiler.IsEnabled()) {
        BuildPMUSection();
    } else {
        AddField(4, 0);
    }
    for (const CodeObject& code : mCodeObjects) {
        mSection->Add(mBuilder.Create<PtrNode>(code.node, kPacked, Node::kBufferOffset, 4));
    }
}

void Krix15CommandMeta::BuildPMUSection() {
    const auto size = static_cast<uint32_t>(mProfiler.ReserveBuffers());
    BufferNode* core0 = mBuilder.Create<BufferNode>(size, kPacked);
    BufferNode* core1 = mBuilder.Create<BufferNode>(size, kPacked);
    Section* section = mBuilder.Create<Section>(kPacked);
    section->Add(mBuilder.Create<PtrNode>(core0, kPacked, Node::kBufferOffset, 4));
    section->Add(mBuilder.Create<PtrNode>(core1, kPacked, Node::kBufferOffset, 4));
    section->Add(mBuilder.Create<ValueNode>(1, mProfiler.GetMode()));
    const auto& counters = mProfiler.GetCounters();
    section->Add(mBuilder.Create<ValueNode>(1, counters.size()));
    for (uint32_t pair = 0; pair < krix_linux::V1_X::KRIXPMUProfiler::kMaxCounters; ++pair) {
        const bool used = pair < counters.size();
        section->Add(mBuilder.Create<ValueNode>(1, used ? counters[pair].event : 0));
        section->Add(mBuilder.Create<ValueNode>(1, used ? counters[pair].unit : 0));
    }
    mSection->Add(mBuilder.Create<PtrNode>(section, kPacked, Node::kBufferOffset, 4));
    mDataNodes.push_front(section);
    mDataNodes.push_back(core0);
    mDataNodes.push_back(core1);
}

void Krix15CommandMeta::CollectBindings(dla::BindingTable& table) const {
    for (const CodeObject& code : mCodeObjects) {
        CollectBindingsOf(code.bindings, *code.node, table);
    }
}

bool Krix15CommandMeta::IsDualCoreCancelled() const {
    return mCodeObjects[1].bytes.empty() || mCodeObjects[2].bytes.empty();
}

Edma20CommandMeta::Edma20CommandMeta(NodeBuilder& builder, const dla::CompiledResult& result,
                                     DeviceMemoryManager& memoryManager,
                                     ZOVSysGraphAnalyzer& analyzer, uint32_t index,
                                     uint64_t graphIndex, uint32_t tcmUsage)
    : CommandMeta(result, memoryManager, RizizESupportedHWType::kDma, builder, analyzer, index,
                  graphIndex, tcmUsage) {}

void Edma20CommandMeta::BuildMetaData() {
    AcquireOriginalCodeBuffer(mCode.bytes);
    mCode.bindings = mResult.GetCodeInfoTable().at(0).mBindings;
    DataNode* bytes =
        mBuilder.Create<DataNode>(std::span<const uint8_t>(mCode.bytes), kCommandAlignment);
    const uint64_t descriptors = mResult.GetTargetKind() == compiler::TargetId::EDMA_2_0
                                     ? mCode.bytes.size() / kDescriptorBytes
                                     : mResult.GetTargetAttrs();
    Section* section = mBuilder.Create<Section>(kPacked);
    section->Add(mBuilder.Create<ValueNode>(8, 0, 8));
    section->Add(mBuilder.Create<ValueNode>(4, descriptors));
    section->Add(mBuilder.Create<PtrNode>(bytes, 4, Node::kDeviceAddress, 4));
    section->Add(mBuilder.Create<ValueNode>(4, 0));
    section->Add(mBuilder.Create<ValueNode>(1, 1));
    mSection->Add(mBuilder.Create<SizeNode>(section));
    mSection->Add(mBuilder.Create<PtrNode>(section, kPacked, Node::kBufferOffset, 4));
    mDataNodes.push_back(section);
    mDataNodes.push_back(bytes);
    mCode.node = bytes;
    mSection->Add(mBuilder.Create<PtrNode>(bytes, kPacked, Node::kBufferOffset, 4));
}

void Edma20CommandMeta::CollectBindings(dla::BindingTable& table) const {
    CollectBindingsOf(mCode.bindings, *mCode.node, table);
}

}  // namespace qavren::platforms::zovsys::V1_0
