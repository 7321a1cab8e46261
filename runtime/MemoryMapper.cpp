#include "qavren/runtime/MemoryMapper.h"

#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/runtime/Environment.h"
#include "qavren/runtime/Executor.h"

namespace qavren {
namespace {

using BufferType = dla::MemoryMap::BufferType;

bool AllocateInto(dla::MemoryMap::BufferInfo& buffer, DeviceMemoryManager& manager,
                  const dla::CompiledResult* result) {
    const uint64_t id = manager.Allocate(buffer, result);
    if (id == DeviceMemoryManager::kAllocationFailed) {
        QAVREN_LOG(ERROR) << "Fail to allocate buffer with size " << buffer.targetSize;
        return false;
    }
    buffer.handle = id;
    buffer.allocated = true;
    return true;
}

}  // namespace

DeviceMemoryManager* MemoryMapper::GetStaticSource(const dla::CompiledResult& result,
                                                   Executor& executor) {
    Environment* reference = executor.GetEnvironment().GetReference();
    if (reference == nullptr ||
        !executor.GetDeviceMemoryManager(result.GetTargetKind()).SupportStaticDataSharing()) {
        return nullptr;
    }
    return &reference->GetExecutor().GetDeviceMemoryManager(result.GetTargetKind());
}

bool MemoryMapper::Map(dla::CompiledResult& result, Executor& executor) {
    return Map(result, executor.GetDeviceMemoryManager(result.GetTargetKind()),
               GetStaticSource(result, executor));
}

bool MemoryMapper::Map(dla::CompiledResult& result, DeviceMemoryManager& manager,
                       DeviceMemoryManager* source) {
    for (dla::MemoryMap::BufferInfo& buffer : result.GetMemoryMap().GetBuffers()) {
        switch (buffer.bufferType) {
            case BufferType::Input:
            case BufferType::Output:
            case BufferType::Static:
            case BufferType::Code:
                continue;
            default:
                break;
        }
        if (!buffer.allocated && !AllocateInto(buffer, manager, &result)) {
            return false;
        }
    }
    return MapStaticAndCode(result.GetMemoryMap(), manager, source);
}

bool MemoryMapper::MapStaticAndCode(dla::MemoryMap& map, DeviceMemoryManager& manager,
                                    DeviceMemoryManager* source) {
    std::vector<uint64_t> statics;
    for (dla::MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
        const bool wanted =
            buffer.bufferType == BufferType::Static || buffer.bufferType == BufferType::Code;
        if (buffer.allocated || !wanted) {
            continue;
        }
        if (!AllocateInto(buffer, manager, nullptr)) {
            return false;
        }
        if (buffer.bufferType == BufferType::Static) {
            statics.push_back(buffer.handle);
        }
    }
    return source != nullptr ? manager.ReuseBuffer(*source, statics)
                             : manager.AreAllStaticBuffersReady();
}

bool MemoryMapper::FinishStaticData(const compiler::TensorRecord& tensors, dla::MemoryMap& map,
                                    DeviceMemoryManager& manager) {
    // Filling computes tables from whole filters: a stage of its own in the timing report.
    const NamedScopeTimer timer({.name = "FinishStaticData",
                                 .text = "Fill Static Data",
                                 .category = "Compiler Status",
                                 .group = "compiler"});
    if (!MapStaticAndCode(map, manager, nullptr)) {
        return false;
    }
    for (const auto& [id, constant] : tensors.GetStaticTensors()) {
        const dla::MemoryObject* object = map.QueryObject(id);
        if (object == nullptr || !constant->filler) {
            continue;
        }
        const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[object->bufferIdx];
        auto* bytes = static_cast<uint8_t*>(manager.GetHostPtr(buffer.handle));
        constant->filler(bytes + object->offsetInBuffer, constant->size, constant->context);
    }
    return true;
}

}  // namespace qavren
