/*
 * Holds the device behaviour that does not depend on the hardware: binding code to allocated
 * buffers, copying frontend tensors without conversion, running transits and decoding the sections
 * of a loaded result. Sections are decoded once, while the executor prepares a network. At each
 * inference the executor calls Bind first, then copies inputs and runs transits per result, and
 * copies outputs back at the end. The copies rely on GetValidSize, which follows the runtime shape
 * of a dynamic tensor, so they must come after that shape is fitted.
 */
#include "qavren/runtime/Device.h"

#include <algorithm>
#include <cstring>

#include "qavren/common/Logging.h"
#include "qavren/dla/Sections.h"
#include "qavren/runtime/Transit.h"

namespace qavren {
namespace {

/// Copies what both sides hold; nothing when they are the same bytes.
void CopyAtMost(void* destination, const void* source, uint64_t destinationSize,
                uint64_t sourceSize) {
    // Equal pointers occur when a manager uses the caller's memory as the buffer itself; memcpy
    // must not be given overlapping ranges. Otherwise the smaller size bounds the copy: 1000 bytes
    // into a buffer of 1024 copy 1000 and leave the last 24 as they were.
    if (destination == nullptr || source == nullptr || destination == source) {
        return;
    }
    std::memcpy(destination, source, std::min(destinationSize, sourceSize));
}

}  // namespace

uint64_t DeviceMemoryManagerBuffer::GetValidSize() const {
    if (size != kDynamicSize) {
        return size;
    }
    // Looked up at each call, so the answer follows the present runtime shape. An object that the
    // map does not know counts as 0 bytes, which makes a copy do nothing.
    const dla::MemoryObject* object = result->GetMemoryMap().QueryObject(objectId);
    return object == nullptr ? 0 : object->GetRuntimeShape().GetPhysicalSize();
}

void Device::Bind(dla::CompiledResult& result) {
    const DeviceMemoryManager& memoryManager = GetDeviceMemoryManager();
    dla::MemoryMap& map = result.GetMemoryMap();
    for (dla::CodeInfo& code : result.GetCodeInfoTable()) {
        const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(code.mCodeObjId);
        // Without an allocation the handle names no memory, so there is no host pointer to bind.
        if (buffer == nullptr || !buffer->allocated) {
            continue;
        }
        code.mBindings.Bind(memoryManager.GetHostPtr(buffer->handle), buffer->targetSize, map,
                            memoryManager);
    }
}

void Device::PreprocessInputNoConversion(DeviceMemoryManagerBuffer buffer, const void* data,
                                         uint64_t size, const qir::BasicShape&) {
    CopyAtMost(buffer.memoryManager->GetHostPtr(buffer.bufferId), data, buffer.GetValidSize(),
               size);
}

void Device::PostprocessOutputNoConversion(void* data, uint64_t size,
                                           DeviceMemoryManagerBuffer buffer,
                                           const qir::BasicShape&) {
    CopyAtMost(data, buffer.memoryManager->GetHostPtr(buffer.bufferId), size,
               buffer.GetValidSize());
}

void Device::RunTransits(const dla::CompiledResult& result, const TransitMap& transits,
                         bool first) {
    for (const auto& [key, records] : result.GetIOMap().GetInputMap()) {
        // Frontend inputs come from the user and are copied in by the executor, so no transit
        // brings them.
        if (dla::IsFrontendKey(key)) {
            continue;
        }
        for (const dla::IOTensorInfo& record : records) {
            // The flag is a template argument of RunTransit, hence the two calls. The executor
            // passes false before it fits a dynamic shape and true once the frontend inputs are in
            // place.
            if (first) {
                transits.RunTransit<true>(result, record.mId);
            } else {
                transits.RunTransit<false>(result, record.mId);
            }
        }
    }
}

// A fenced inference hands over its outputs here instead of copying them back. A device that
// reports fence support has to take them itself.
void Device::MovePostProcessingInfos(std::vector<ProcessingInfo<false>>) {
    QAVREN_LOG(FATAL) << "Fenced execution is not supported";
}

std::unique_ptr<dla::CompiledResultSectionList> Device::DeserializeRawSections(
    ArrayRef<dla::RawSection> sections) const {
    // A section that does not decode is a damaged network: without its graph a dynamic-shape
    // result could not be fitted.
    auto list = std::make_unique<dla::CompiledResultSectionList>();
    for (const dla::RawSection& section : sections) {
        if (!DeserializeCommonSection(*list, section)) {
            return nullptr;
        }
    }
    return list;
}

// Returns false only when a known section fails to decode. Other kinds leave the list unchanged
// and count as success, so they do not stop a network from loading.
bool Device::DeserializeCommonSection(dla::CompiledResultSectionList& list,
                                      const dla::RawSection& section) {
    switch (section.GetKind()) {
        case dla::SectionKind::DebugInfo: {
            std::unique_ptr<dla::DebugInfo> debugInfo = dla::DebugInfoSection::Deserialize(section);
            if (debugInfo == nullptr) {
                return false;
            }
            list.SetDebugInfo(std::move(debugInfo));
            return true;
        }
        case dla::SectionKind::QIRGraph: {
            std::unique_ptr<dla::GraphInfo> graphInfo = dla::GraphInfoSection::Deserialize(section);
            if (graphInfo == nullptr) {
                return false;
            }
            list.SetGraphInfo(std::move(graphInfo));
            return true;
        }
        default:
            return true;
    }
}

void Device::GeneratePerformanceReport(const dla::CompiledResult&, const std::string&) {
    QAVREN_LOG(INFO) << GetDeviceMemoryManager().GetName() << " not support HW PMU report.";
}

}  // namespace qavren
