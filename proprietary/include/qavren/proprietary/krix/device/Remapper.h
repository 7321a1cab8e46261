#pragma once

// The default repair of split command streams: buffers that the single-core stream reused but
// that both cores may now touch at once are given new buffers.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/proprietary/krix/device/RemapperMaps.h"
#include "qavren/proprietary/krix/device/Splitter.h"

namespace qavren::platforms::krix_device::V1_X {

/// Bit (core-1 position, core-0 position) set: the two commands may run at the same time.
using InterferenceMap = std::vector<std::vector<bool>>;

/// Moves colliding tensors of core 1 into new buffers, patches both streams, adds the syncs that
/// a shared new buffer needs, and gives every tensor still in a race a buffer of its own. New
/// buffers come from the manager and are recorded in the memory map; a failed allocation ends
/// the program.
class Remapper {
public:
    template <typename Map>
    static void Remap(const Splitter& splitter, const CodeObject& source,
                      std::span<CodeObject> outputs, Map& memoryMap, DeviceMemoryManager& dmm);

    /// The two core streams.
    static std::span<CodeObject> GetDualCmds(std::span<CodeObject> outputs) {
        return outputs.first(2);
    }

    static InterferenceMap BuildInterferenceMap(std::span<const CodeObject> outputs);

    /// Allocates each list's buffer, writes its address into the list's places and records it.
    static void Patch(std::span<CodeObject> outputs, std::span<const PatchList> lists,
                      DeviceMemoryManager& dmm, dla::MemoryMap& memoryMap);

    /// The tensors whose accesses on one core overlap the bytes of another tensor that the other
    /// core may access at the same time, one of them writing: the written one, once each.
    static std::vector<uint64_t> FindRaces(std::span<const CodeObject> outputs,
                                           const InterferenceMap& interference,
                                           const CommandTensorMap& tensors,
                                           const TensorPatchPlaces& places,
                                           const MemoryMapAdapter<dla::MemoryMap>& adapter);
};

template <>
void Remapper::Remap<dla::MemoryMap>(const Splitter& splitter, const CodeObject& source,
                                     std::span<CodeObject> outputs, dla::MemoryMap& memoryMap,
                                     DeviceMemoryManager& dmm);

}  // namespace qavren::platforms::krix_device::V1_X
