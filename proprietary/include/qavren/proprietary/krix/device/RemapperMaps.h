#pragma once

// What the remappers of split command streams share: which tensor each register slot of each
// copy names, the places that receive each tensor's address, and the records of new buffers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/proprietary/krix/device/Splitter.h"

namespace qavren::platforms::krix_device::V1_X {

/// Byte offsets of the address registers of a command: four inputs, then the output.
inline constexpr std::array<uint32_t, 5> kSlotOffsets = {0, 4, 424, 212, 8};
inline constexpr size_t kOutputSlot = 4;
inline constexpr uint64_t kNoTensor = ~uint64_t{0};
inline constexpr uint64_t kInvalidCmdId = ~uint64_t{0};

/// The memory objects named by the address registers of one command, in kSlotOffsets order.
struct CommandIOInfo {
    std::array<uint64_t, 5> tensors = {kNoTensor, kNoTensor, kNoTensor, kNoTensor, kNoTensor};

    uint64_t Output() const { return tensors[kOutputSlot]; }
    bool Reads(uint64_t tensor) const;
};

/// Per core, one entry per position of its stream.
using CommandTensorMap = std::vector<std::vector<CommandIOInfo>>;

/// Every bound register slot of every copy. A command fused to the one before it runs as part of
/// its group, so what it reads counts for the group's head: see GroupReads.
CommandTensorMap BuildCommandTensorMap(const CodeObject& source,
                                       std::span<const CodeObject> outputs,
                                       const Splitter& splitter);

/// The positions of a core stream's group that starts at `head`: head and the commands fused to
/// it.
size_t GroupLength(const CodeObject& stream, size_t head);
/// Whether the position starts a group.
bool IsGroupHead(const CodeObject& stream, size_t position);
/// The tensors read by the group that starts at `head`, without repeats.
std::vector<uint64_t> GroupReads(const CommandTensorMap& map, const CodeObject& stream,
                                 uint32_t core, size_t head);
/// The tensors written by the group that starts at `head`, without repeats.
std::vector<uint64_t> GroupWrites(const CommandTensorMap& map, const CodeObject& stream,
                                  uint32_t core, size_t head);

/// Source code byte offset of a binding -> its offset in object.
using OffsetMap = std::unordered_map<uint32_t, int32_t>;
OffsetMap BuildOffsetMap(const CodeObject& source);

/// One register that receives an address: the core, the byte offset in its stream, and what
/// is added to the buffer's address.
struct PatchInfo {
    uint64_t core = 0;
    uint64_t offset = 0;
    int32_t offsetInObject = 0;
};

/// One new buffer and the registers that receive its address.
struct PatchList {
    std::vector<PatchInfo> patches;
    uint64_t size = 0;
    uint64_t id = 0;
    uint8_t memoryType = 0;
};

/// For each tensor, every register slot of the split streams that names it, built once from the
/// source bindings.
class TensorPatchPlaces {
public:
    TensorPatchPlaces(const CodeObject& source, const Splitter& splitter);

    /// Empty for a tensor that no slot names.
    const std::vector<PatchInfo>& Of(uint64_t tensor) const;

private:
    std::unordered_map<uint64_t, std::vector<PatchInfo>> mPlaces;
};

/// Writes address + offset in object, as 32 bits, into every place.
void WritePatches(std::span<CodeObject> outputs, std::span<const PatchInfo> patches,
                  uint64_t address);

/// The device address that a register holds.
uint32_t ReadPatch(std::span<const CodeObject> outputs, const PatchInfo& patch);

/// Records a buffer that a remapper allocated from the manager: Temporary, always rebound, in
/// the universal address-space group for DRAM and the subgraph group otherwise. Returns its id.
uint32_t RecordRemappedBuffer(dla::MemoryMap& memoryMap, uint64_t size,
                              dla::MemoryMap::MemoryType memoryType, uint64_t handle);

template <typename Map>
class MemoryMapAdapter;

/// A memory object's size and its buffer's id, type and affinity.
template <>
class MemoryMapAdapter<dla::MemoryMap> {
public:
    struct ObjectInfo {
        uint64_t size = 0;
        uint32_t bufferId = 0;
        dla::MemoryMap::MemoryType affinity = dla::MemoryMap::MemoryType::UNKNOWN;
        dla::MemoryMap::BufferType type = dla::MemoryMap::BufferType::Unknown;
    };

    explicit MemoryMapAdapter(const dla::MemoryMap& memoryMap);

    /// None for an object the map lacks.
    std::optional<ObjectInfo> QueryObject(uint64_t objectId) const;
    const dla::MemoryMap::BufferInfo* QueryBufferInfo(uint64_t objectId) const {
        return mMemoryMap.QueryBufferInfo(objectId);
    }
    bool IsTemporary(uint64_t objectId) const;
    /// One more than the largest buffer id.
    uint32_t GetNextBufferId() const { return mNextBufferId; }

private:
    const dla::MemoryMap& mMemoryMap;
    std::unordered_map<uint64_t, uint32_t> mObjectBuffers;
    uint32_t mNextBufferId = 0;
};

}  // namespace qavren::platforms::krix_device::V1_X
