#include "qavren/proprietary/krix/device/KRIXDevice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Unaligned.h"
#include "qavren/dla/Sections.h"
#include "qavren/platform/KrixRegisters.h"
#include "qavren/proprietary/krix/codegen/CommandDependencies.h"
#include "qavren/proprietary/krix/device/CodeVerifier.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"

namespace qavren::platforms {
namespace {

/// Decodes a section into `set` when it is of the decoder's kind; false when it does not decode.
template <typename Section, typename Setter>
bool Decode(const dla::RawSection& section, Setter set) {
    std::unique_ptr<typename Section::Target> decoded = Section::Deserialize(section);
    if (decoded == nullptr) {
        return false;
    }
    set(std::move(decoded));
    return true;
}

/// The splitter syncs two cores only where the multicore hint's matrix has a dependency: each one
/// that the writes and reads of the commands' objects give must be in it, or a core could read a
/// tensor that the other has not written yet. A dependency more costs a wait and no value; a
/// hint that does not decode, or whose matrix does not cover the stream, is not used to split.
std::optional<std::string> CheckDependencies(const dla::CompiledResult& result,
                                             ArrayRef<uint8_t> code) {
    const dla::BindingTable& bindings = result.GetCodeInfoTable()[0].mBindings;
    for (const dla::RawSection& section : result.GetRawSections()) {
        if (section.GetKind() != dla::SectionKind::Reserved1) {
            continue;
        }
        const std::unique_ptr<krix::MulticoreHint> hint =
            dla::MulticoreHintSection::Deserialize(section);
        if (hint == nullptr) {
            continue;
        }
        const krix::DependencyMatrix flow =
            krix::BuildDependencyMatrix(std::span(code.data(), code.size()), bindings);
        const std::optional<krix::DependencyMatrix> stored =
            krix::DependencyMatrix::FromRows(hint->GetDepMap(), flow.GetSize());
        if (!stored) {
            continue;
        }
        for (size_t parent = 0; parent < flow.GetSize(); ++parent) {
            for (size_t child = 0; child < flow.GetSize(); ++child) {
                if (flow.Test(parent, child) && !stored->Test(parent, child)) {
                    return fmt::format(
                        "a multicore hint in which command {} does not depend on command {}, "
                        "which writes an object that it reads",
                        child, parent);
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> KRIXDeviceBase::IsCompiledResultIncompatible(
    const dla::CompiledResult& result) const {
    if (result.GetCodeInfoTable().size() != 1) {
        return "a code table without exactly one code object";
    }
    // A loaded result holds its commands as they were stored, from outside: they are checked
    // once, here. A compiled one holds none; its commands are in the memory of its device, as
    // the target wrote them.
    const auto stored = result.GetStaticData().find(result.GetCodeObjId(0));
    if (stored == result.GetStaticData().end()) {
        return std::nullopt;
    }
    // The micro-processor runs the whole buffer.
    const uint64_t size = result.GetCodeBufferSize(0);
    if (stored->second.size() != size) {
        return fmt::format("commands of {} bytes in a code buffer of {}", stored->second.size(),
                           size);
    }
    const ArrayRef<uint8_t> code(reinterpret_cast<const uint8_t*>(stored->second.data()), size);
    if (std::optional<std::string> fault =
            krix_device::V1_X::VerifyCommandBuffer(code, result.GetCodeInfoTable()[0].mBindings,
                                                   result.GetMemoryMap(), result.GetStaticData())) {
        return fault;
    }
    return CheckDependencies(result, code);
}

std::unique_ptr<dla::CompiledResultSectionList> KRIXDeviceBase::DeserializeRawSections(
    ArrayRef<dla::RawSection> sections) const {
    auto list = std::make_unique<krix::KRIXSectionList>();
    for (const dla::RawSection& section : sections) {
        bool decoded = true;
        switch (section.GetKind()) {
            case dla::SectionKind::Reserved1000:
                decoded = Decode<dla::ZOVSysHintSection>(
                    section, [&](auto hint) { list->SetZOVSysHint(std::move(hint)); });
                break;
            case dla::SectionKind::Reserved1:
                decoded = Decode<dla::MulticoreHintSection>(
                    section, [&](auto hint) { list->SetMulticoreHint(std::move(hint)); });
                break;
            case dla::SectionKind::Reserved2:
                decoded = Decode<dla::KRIXHintSection>(
                    section, [&](auto hint) { list->SetKRIXHint(std::move(hint)); });
                break;
            case dla::SectionKind::Reserved0:
                decoded = Decode<dla::KRIXAttrsSection>(
                    section, [&](auto attrs) { list->SetAttrs(std::move(attrs)); });
                break;
            default:
                decoded = DeserializeCommonSection(*list, section);
                break;
        }
        if (!decoded) {
            return nullptr;
        }
    }
    return list;
}

void InitializeKRIX_1_5Device() {
    DeviceRegistry::Get().Register(compiler::TargetId::KRIX_1_5, krix_linux::V1_X::CreateDevice);
}

void InitializeKRIX_1_7Device() {
    DeviceRegistry::Get().Register(compiler::TargetId::KRIX_1_7, krix_linux::V1_X::CreateDevice);
}

void InitializeKRIX_2_0Device() {
    DeviceRegistry::Get().Register(compiler::TargetId::KRIX_2_0, krix_linux::V1_X::CreateDevice);
}

void InitializeKRIX_2_1Device() {
    DeviceRegistry::Get().Register(compiler::TargetId::KRIX_2_1, krix_linux::V1_X::CreateDevice);
}

}  // namespace qavren::platforms

namespace qavren::platforms::krix_linux::V1_X {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using krix::V1_X::RegId;

constexpr const char* kMicroProcessorOnly =
    "Currently KRIX 1.5 HW device can only be drived by uP.";

uint32_t ReadRegister(const uint8_t* command, RegId reg) {
    return LoadUnaligned<uint32_t>(command + 4 * static_cast<uint32_t>(reg));
}

void WriteRegister(uint8_t* command, RegId reg, uint32_t value) {
    if (ReadRegister(command, reg) != value) {
        StoreUnaligned<uint32_t>(command + 4 * static_cast<uint32_t>(reg), value);
    }
}

/// Writes the batch into the tile counts and the input and output shapes of every command.
void PatchBatch(uint8_t* code, uint64_t size, uint32_t batch) {
    for (uint64_t offset = 0; offset + krix::V1_X::kCommandBytes <= size;
         offset += krix::V1_X::kCommandBytes) {
        uint8_t* command = code + offset;
        const uint32_t tiles = (ReadRegister(command, RegId::TileCnt) & 0x00FFFFFF) | batch << 24;
        WriteRegister(command, RegId::TileCnt, tiles);
        const uint32_t tileProduct =
            batch * (tiles & 0xFF) * ((tiles >> 8) & 0xFF) * ((tiles >> 16) & 0xFF);
        WriteRegister(command, RegId::TileCntS,
                      (ReadRegister(command, RegId::TileCntS) & 0xFF000000) | tileProduct);
        for (const RegId reg : {RegId::InputActiShape0, RegId::Output0ActiShape}) {
            WriteRegister(command, reg, (ReadRegister(command, reg) & 0xFFFF0000) | (batch & 0xFF));
        }
    }
}

}  // namespace

std::unique_ptr<Device> CreateDevice(Executor& executor) {
    // The micro-processor's device groups this device's results and must exist first.
    executor.PrepareDevice(compiler::TargetId::ZOVSYS_1_0);
    return std::make_unique<KRIXDevice>(executor.GetDeviceOptions());
}

bool KRIXDevice::Execute(dla::CompiledResult&, const InferenceOptions&, SubgraphQoSInfo*) {
    QAVREN_LOG(FATAL) << kMicroProcessorOnly;
    return false;
}

void KRIXDevice::PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                                 const qir::BasicShape& shape) {
    Device::PreprocessInputNoConversion(buffer, data, size, shape);
}

void KRIXDevice::PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                   const qir::BasicShape& shape) {
    Device::PostprocessOutputNoConversion(data, size, buffer, shape);
}

void KRIXDevice::PreprocessInputNoConversion(DeviceMemoryManagerBuffer, const void*, uint64_t,
                                             const qir::BasicShape&) {
    QAVREN_LOG(FATAL) << kMicroProcessorOnly;
}

void KRIXDevice::PostprocessOutputNoConversion(void*, uint64_t, DeviceMemoryManagerBuffer,
                                               const qir::BasicShape&) {
    QAVREN_LOG(FATAL) << kMicroProcessorOnly;
}

void KRIXDevice::HintExecutionStart() {
    GetMemoryManager().SyncStaticBuffers();
}

StaticString KRIXDevice::GetName() {
    return util::GetTypeName<KRIXDevice>();
}

bool KRIXDevice::FitDynamicShape(dla::CompiledResult& result) {
    const auto* sections = dynamic_cast<const krix::KRIXSectionList*>(result.GetSectionList());
    if (sections == nullptr || sections->GetGraphInfo() == nullptr) {
        QAVREN_LOG(ERROR) << "Missing required section for dynamic shape model.";
        return false;
    }
    if (!result.FitDynamicShape()) {
        return false;
    }
    dla::MemoryMap& map = result.GetMemoryMap();
    for (const dla::MemoryObject& object : map.GetObjects()) {
        const qir::Dimensions& graph = object.objGraphDimensions;
        if (graph.GetRank() != 0 && graph.IsDynamic(qir::Dimensions::N) &&
            object.objRuntimeDimensions.GetRank() != 4) {
            map.QueryObject(object.objId)->objRuntimeDimensions =
                qir::Dimensions::NormalizeTo4DDynamicBatch(object.objRuntimeDimensions);
        }
    }
    // The input of the lowest key: the same one at every run.
    const auto& inputs = result.GetIOMap().GetInputMap();
    const auto entry =
        std::min_element(inputs.begin(), inputs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    if (entry == inputs.end() || entry->second.empty()) {
        return true;
    }
    const std::optional<qir::Dimensions> first = result.GetConcreteShape(entry->second.front().mId);
    const uint32_t batch = first && first->GetRank() != 0 ? (*first)[qir::Dimensions::N] : 0;
    if (batch == 0) {
        return true;
    }
    DeviceMemoryManager& manager = GetDeviceMemoryManager();
    if (auto* code = static_cast<uint8_t*>(result.GetCodeBuffer(manager, 0))) {
        PatchBatch(code, result.GetCodeBufferSize(0), batch);
    }

    std::map<uint64_t, uint64_t> required;
    for (const dla::MemoryObject& object : map.GetObjects()) {
        dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[object.bufferIdx];
        const bool activation = buffer.bufferType == BufferType::Input ||
                                buffer.bufferType == BufferType::Output ||
                                buffer.bufferType == BufferType::Temporary;
        const qir::Dimensions& dims = object.objRuntimeDimensions;
        if (!activation || dims.GetRank() != 4) {
            continue;
        }
        const uint64_t size = uint64_t{object.objDataType.GetSize()} * dims[qir::Dimensions::N] *
                              (uint64_t{dims[qir::Dimensions::H]} + 1) *
                              AlignUp<uint64_t>(dims[qir::Dimensions::W], 16) *
                              AlignUp<uint64_t>(dims[qir::Dimensions::C], 16);
        map.QueryObject(object.objId)->objSize = size;
        uint64_t& needed = required[buffer.handle];
        needed = std::max({needed, buffer.targetSize, size});
    }
    for (const auto& [handle, size] : required) {
        if (!manager.Reallocate(handle, size)) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::platforms::krix_linux::V1_X
