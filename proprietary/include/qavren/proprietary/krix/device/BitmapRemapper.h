#pragma once

// An alternative repair of split command streams: every tensor that the streams write is placed
// anew, on-chip in the writing core's half of the on-chip block first, then in a buffer whose
// previous tensor is dead on both cores, then in a new DRAM buffer. It adds no syncs.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/memory/BitmapAllocator.h"
#include "qavren/proprietary/krix/device/RemapperMaps.h"
#include "qavren/proprietary/krix/device/Splitter.h"

namespace qavren::platforms::krix_device::V1_X::remapper::V2 {

inline constexpr uint64_t kInvalidCoreId = ~uint64_t{0};

/// The device memory manager with the on-chip block it hands out, and the memory map that
/// records new buffers.
struct BitmapRemapperDedicatedDMM {
    DeviceMemoryManager& dmm;
    uint32_t onChipAddress = 0;
    uint32_t onChipSize = 0;
    dla::MemoryMap& memoryMap;
};

/// The next cross-core sync at or after a position: the core it signals, the signalling
/// position and the position of the paired wait on that core; all ones when there is none.
struct SyncRecord {
    uint64_t peer = ~uint64_t{0};
    uint64_t signal = ~uint64_t{0};
    uint64_t wait = ~uint64_t{0};
};

/// One placement: on-chip (memory type 1) at an offset of a core's share, or DRAM (3) in an
/// existing buffer of the memory map or a new one; and the registers that receive its address.
struct PlacementList {
    uint64_t id = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint8_t memoryType = 0;
    uint64_t core = kInvalidCoreId;
    /// The position of an existing buffer in the memory map's table.
    std::optional<size_t> existing;
    std::vector<PatchInfo> patches;
};

/// Selectors and releasers asked in order: the first selector that places the tensor wins, and
/// the first releaser that knows the tensor releases it.
class BufferManager {
public:
    using Selector = std::function<std::optional<size_t>(uint64_t tensor, uint64_t size)>;
    using Releaser = std::function<bool(uint64_t tensor)>;

    void Add(Selector selector, Releaser releaser);
    /// The placement's index, or none when no selector placed the tensor.
    std::optional<size_t> SelectFor(uint64_t tensor, uint64_t size) const;
    bool ReleaseFor(uint64_t tensor) const;

private:
    std::vector<std::pair<Selector, Releaser>> mEntries;
};

/// The device address of each placement.
class PatchValueGenerator {
public:
    PatchValueGenerator(const BitmapRemapperDedicatedDMM& dedicated, uint32_t cores);

    /// All ones when a new buffer cannot be allocated. An unknown memory type is fatal.
    uint64_t GeneratePatchAddress(const PlacementList& placement);
    /// A new buffer recorded in the memory map, or all ones after an ERROR.
    uint64_t NewBuffer(uint64_t size, dla::MemoryMap::BufferType type,
                       dla::MemoryMap::MemoryType memoryType);

private:
    void AssignL1BaseAddresses(uint32_t cores);

    const BitmapRemapperDedicatedDMM& mDedicated;
    std::vector<uint64_t> mL1Bases;
};

class BitmapRemapper {
public:
    template <typename Map>
    static void Remap(const Splitter& splitter, const CodeObject& source,
                      std::span<CodeObject> outputs, Map& memoryMap, DeviceMemoryManager& dmm);
};

template <>
void BitmapRemapper::Remap<dla::MemoryMap>(const Splitter& splitter, const CodeObject& source,
                                           std::span<CodeObject> outputs, dla::MemoryMap& memoryMap,
                                           DeviceMemoryManager& dmm);

}  // namespace qavren::platforms::krix_device::V1_X::remapper::V2
