#include "qavren/proprietary/krix/device/RemapperMaps.h"

#include <algorithm>

#include "qavren/common/Unaligned.h"

namespace qavren::platforms::krix_device::V1_X {
namespace {

using krix::V1_X::kCommandBytes;

/// The slot of a register offset, or none.
std::optional<size_t> SlotOf(uint32_t registerOffset) {
    const auto found = std::find(kSlotOffsets.begin(), kSlotOffsets.end(), registerOffset);
    if (found == kSlotOffsets.end()) {
        return std::nullopt;
    }
    return static_cast<size_t>(found - kSlotOffsets.begin());
}

void AddOnce(std::vector<uint64_t>& tensors, uint64_t tensor) {
    if (tensor != kNoTensor && std::find(tensors.begin(), tensors.end(), tensor) == tensors.end()) {
        tensors.push_back(tensor);
    }
}

}  // namespace

bool CommandIOInfo::Reads(uint64_t tensor) const {
    return std::find(tensors.begin(), tensors.begin() + kOutputSlot, tensor) !=
           tensors.begin() + kOutputSlot;
}

CommandTensorMap BuildCommandTensorMap(const CodeObject& source,
                                       std::span<const CodeObject> outputs,
                                       const Splitter& splitter) {
    CommandTensorMap map(outputs.size());
    for (size_t core = 0; core < outputs.size(); ++core) {
        map[core].resize(CommandCount(outputs[core]));
    }
    for (const dla::Binding& binding : source.bindings.GetBindings()) {
        const std::optional<size_t> slot = SlotOf(binding.mOffset % kCommandBytes);
        const auto place = splitter.GetCmdIdPairs().find(binding.mOffset / kCommandBytes);
        if (!slot || place == splitter.GetCmdIdPairs().end() || place->second.core >= map.size()) {
            continue;
        }
        const size_t position = static_cast<size_t>(place->second.offset) / kCommandBytes;
        map[place->second.core][position].tensors[*slot] = binding.mObjId;
    }
    return map;
}

bool IsGroupHead(const CodeObject& stream, size_t position) {
    return position == 0 || EndsGroup(CommandAt(stream, position - 1));
}

size_t GroupLength(const CodeObject& stream, size_t head) {
    size_t length = 1;
    const size_t count = CommandCount(stream);
    while (head + length < count && !EndsGroup(CommandAt(stream, head + length - 1))) {
        ++length;
    }
    return length;
}

std::vector<uint64_t> GroupReads(const CommandTensorMap& map, const CodeObject& stream,
                                 uint32_t core, size_t head) {
    std::vector<uint64_t> reads;
    const size_t length = GroupLength(stream, head);
    for (size_t position = head; position < head + length; ++position) {
        for (size_t slot = 0; slot < kOutputSlot; ++slot) {
            AddOnce(reads, map[core][position].tensors[slot]);
        }
    }
    return reads;
}

std::vector<uint64_t> GroupWrites(const CommandTensorMap& map, const CodeObject& stream,
                                  uint32_t core, size_t head) {
    std::vector<uint64_t> writes;
    const size_t length = GroupLength(stream, head);
    for (size_t position = head; position < head + length; ++position) {
        AddOnce(writes, map[core][position].Output());
    }
    return writes;
}

OffsetMap BuildOffsetMap(const CodeObject& source) {
    OffsetMap offsets;
    for (const dla::Binding& binding : source.bindings.GetBindings()) {
        offsets[binding.mOffset] = binding.mOffsetInObject;
    }
    return offsets;
}

TensorPatchPlaces::TensorPatchPlaces(const CodeObject& source, const Splitter& splitter) {
    for (const dla::Binding& binding : source.bindings.GetBindings()) {
        const uint32_t registerOffset = binding.mOffset % kCommandBytes;
        const auto place = splitter.GetCmdIdPairs().find(binding.mOffset / kCommandBytes);
        if (!SlotOf(registerOffset) || place == splitter.GetCmdIdPairs().end()) {
            continue;
        }
        mPlaces[binding.mObjId].push_back(
            {place->second.core, static_cast<uint64_t>(place->second.offset) + registerOffset,
             binding.mOffsetInObject});
    }
}

const std::vector<PatchInfo>& TensorPatchPlaces::Of(uint64_t tensor) const {
    static const std::vector<PatchInfo> kNone;
    const auto found = mPlaces.find(tensor);
    return found == mPlaces.end() ? kNone : found->second;
}

void WritePatches(std::span<CodeObject> outputs, std::span<const PatchInfo> patches,
                  uint64_t address) {
    for (const PatchInfo& patch : patches) {
        std::vector<uint8_t>& bytes = outputs[patch.core].bytes;
        if (patch.offset + 4 <= bytes.size()) {
            StoreUnaligned<uint32_t>(&bytes[patch.offset],
                                     static_cast<uint32_t>(address + patch.offsetInObject));
        }
    }
}

uint32_t ReadPatch(std::span<const CodeObject> outputs, const PatchInfo& patch) {
    const std::vector<uint8_t>& bytes = outputs[patch.core].bytes;
    return patch.offset + 4 <= bytes.size() ? LoadUnaligned<uint32_t>(&bytes[patch.offset]) : 0;
}

uint32_t RecordRemappedBuffer(dla::MemoryMap& memoryMap, uint64_t size,
                              dla::MemoryMap::MemoryType memoryType, uint64_t handle) {
    const dla::AddressSpaceGroupId group{memoryType == dla::MemoryMap::MemoryType::DRAM
                                             ? dla::AddressSpaceGroupId::UNIVERSAL
                                             : dla::AddressSpaceGroupId::SUBGRAPH};
    return memoryMap.AddBuffer(size, dla::MemoryMap::BufferType::Temporary, memoryType, group,
                               handle, true);
}

MemoryMapAdapter<dla::MemoryMap>::MemoryMapAdapter(const dla::MemoryMap& memoryMap)
    : mMemoryMap(memoryMap) {
    for (const dla::MemoryMap::BufferInfo& buffer : memoryMap.GetBuffers()) {
        mNextBufferId = std::max(mNextBufferId, buffer.id + 1);
    }
    for (const dla::MemoryObject& object : memoryMap.GetObjects()) {
        if (object.bufferIdx < memoryMap.GetBuffers().size()) {
            mObjectBuffers[object.objId] = memoryMap.GetBuffers()[object.bufferIdx].id;
        }
    }
}

std::optional<MemoryMapAdapter<dla::MemoryMap>::ObjectInfo>
MemoryMapAdapter<dla::MemoryMap>::QueryObject(uint64_t objectId) const {
    const dla::MemoryObject* object = mMemoryMap.QueryObject(objectId);
    const dla::MemoryMap::BufferInfo* buffer = mMemoryMap.QueryBufferInfo(objectId);
    if (object == nullptr || buffer == nullptr) {
        return std::nullopt;
    }
    return ObjectInfo{object->objSize, mObjectBuffers.at(objectId), buffer->memoryAffinity,
                      buffer->bufferType};
}

bool MemoryMapAdapter<dla::MemoryMap>::IsTemporary(uint64_t objectId) const {
    const dla::MemoryMap::BufferInfo* buffer = mMemoryMap.QueryBufferInfo(objectId);
    return buffer != nullptr && buffer->bufferType == dla::MemoryMap::BufferType::Temporary;
}

}  // namespace qavren::platforms::krix_device::V1_X
