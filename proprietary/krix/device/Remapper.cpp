#include "qavren/proprietary/krix/device/Remapper.h"

#include <algorithm>
#include <optional>

#include "qavren/common/Logging.h"

namespace qavren::platforms::krix_device::V1_X {
namespace {

using krix::V1_X::kCommandBytes;
using krix::V1_X::RegId;
using MemoryType = dla::MemoryMap::MemoryType;
using Adapter = MemoryMapAdapter<dla::MemoryMap>;

bool HasAnyDone(const Command& command) {
    return command.GetRegister(RegId::GeneralCtrl2) != 0;
}

bool HasAnyWait(const Command& command) {
    return command.GetRegister(RegId::GeneralCtrl3) != 0;
}

/// Whether position `a` of core `coreA` may run while position `b` of the other core runs.
bool MayOverlap(const InterferenceMap& interference, uint32_t coreA, size_t a, size_t b) {
    return coreA == 1 ? interference[a][b] : interference[b][a];
}

void ClearOrdered(InterferenceMap& interference, uint32_t core, size_t last, size_t first,
                  size_t otherCount) {
    for (size_t before = 0; before <= last; ++before) {
        for (size_t after = first; after < otherCount; ++after) {
            if (core == 1) {
                interference[before][after] = false;
            } else {
                interference[after][before] = false;
            }
        }
    }
}

/// The state of one remapping, over the two core streams.
class RemapperState {
public:
    RemapperState(const Splitter& splitter, const CodeObject& source, std::span<CodeObject> outputs,
                  const dla::MemoryMap& memoryMap)
        : mSplitter(splitter),
          mOutputs(outputs),
          mAdapter(memoryMap),
          mPlaces(source, splitter),
          mTensors(BuildCommandTensorMap(source, outputs, splitter)),
          mInterference(Remapper::BuildInterferenceMap(outputs)) {}

    std::vector<PatchList> RemapCmd1();
    std::vector<uint64_t> AddNecessarySync();
    std::vector<PatchList> BuildVictimPatchTable(const std::vector<uint64_t>& victims);
    std::vector<uint64_t> FindRaces() const {
        return Remapper::FindRaces(mOutputs, mInterference, mTensors, mPlaces, mAdapter);
    }

private:
    /// Whether a concurrent core-0 command writes the same address as core-1 position `i`, for
    /// another tensor.
    bool CollidesOnCore0(size_t i) const;
    PatchList NewBuffer(uint64_t id, uint64_t tensor) const;
    /// A brand-new buffer for a victim, never a reused one.
    PatchList PopVictim(uint64_t victim) { return NewBuffer(mNextId++, victim); }
    void AddPatch(PatchList& list, uint64_t tensor) const;
    /// The core-1 position of the highest child of the command when every child runs on core 1.
    std::optional<size_t> LastChildOnCore1(uint32_t command) const;
    void AddSync(uint32_t core, size_t position, size_t other);

    const Splitter& mSplitter;
    std::span<CodeObject> mOutputs;
    Adapter mAdapter;
    TensorPatchPlaces mPlaces;
    CommandTensorMap mTensors;
    InterferenceMap mInterference;
    std::unordered_map<uint64_t, uint64_t> mTensorBuffers;
    uint64_t mNextId = 0;
};

bool RemapperState::CollidesOnCore0(size_t i) const {
    const uint64_t tensor = mTensors[1][i].Output();
    const uint32_t address = CommandAt(mOutputs[1], i).GetRegister(RegId::OutputActiAddr);
    for (size_t j = 0; j < mTensors[0].size(); ++j) {
        if (mInterference[i][j] &&
            CommandAt(mOutputs[0], j).GetRegister(RegId::OutputActiAddr) == address &&
            mTensors[0][j].Output() != tensor) {
            return true;
        }
    }
    return false;
}

void RemapperState::AddPatch(PatchList& list, uint64_t tensor) const {
    const std::vector<PatchInfo>& places = mPlaces.Of(tensor);
    list.patches.insert(list.patches.end(), places.begin(), places.end());
}

PatchList RemapperState::NewBuffer(uint64_t id, uint64_t tensor) const {
    const Adapter::ObjectInfo info = *mAdapter.QueryObject(tensor);
    PatchList list{.patches = {},
                   .size = info.size,
                   .id = id,
                   .memoryType = static_cast<uint8_t>(info.affinity)};
    AddPatch(list, tensor);
    return list;
}

std::optional<size_t> RemapperState::LastChildOnCore1(uint32_t command) const {
    std::optional<size_t> last;
    for (uint32_t child = 0; child < mSplitter.GetNumCommands(); ++child) {
        if (!mSplitter.IsXParentOfY(command, child)) {
            continue;
        }
        const CmdPlace& place = mSplitter.GetCmdIdPairs().at(child);
        if (place.core != 1) {
            return std::nullopt;
        }
        last = static_cast<size_t>(place.offset) / kCommandBytes;
    }
    return last;
}

std::vector<PatchList> RemapperState::RemapCmd1() {
    std::vector<PatchList> lists;
    std::vector<size_t> pool;
    std::vector<std::pair<size_t, size_t>> inUse;
    const std::vector<std::vector<uint32_t>> sources = mSplitter.GetReverseSplitMap();
    for (size_t i = 0; i < mTensors[1].size(); ++i) {
        const uint64_t tensor = mTensors[1][i].Output();
        if (tensor == kNoTensor || !mAdapter.IsTemporary(tensor) ||
            mTensorBuffers.contains(tensor) || !CollidesOnCore0(i)) {
            continue;
        }
        std::erase_if(inUse, [&](const std::pair<size_t, size_t>& used) {
            if (used.first < i) {
                pool.push_back(used.second);
                return true;
            }
            return false;
        });
        const uint64_t size = mAdapter.QueryObject(tensor)->size;
        const std::optional<size_t> last = LastChildOnCore1(sources[1][i]);
        size_t chosen = 0;
        if (last && !pool.empty()) {
            const auto closest =
                std::min_element(pool.begin(), pool.end(), [&](size_t a, size_t b) {
                    const auto distance = [&](size_t list) {
                        const uint64_t held = lists[list].size;
                        return held > size ? held - size : size - held;
                    };
                    return distance(a) < distance(b);
                });
            chosen = *closest;
            pool.erase(closest);
            lists[chosen].size = std::max(lists[chosen].size, size);
            AddPatch(lists[chosen], tensor);
        } else {
            chosen = lists.size();
            lists.push_back(NewBuffer(mNextId++, tensor));
        }
        mTensorBuffers[tensor] = lists[chosen].id;
        if (last) {
            inUse.emplace_back(*last, chosen);
        }
    }
    return lists;
}

void RemapperState::AddSync(uint32_t core, size_t position, size_t other) {
    const uint32_t otherCore = 1 - core;
    Command& signal = CommandAt(mOutputs[core], position);
    Command& wait = CommandAt(mOutputs[otherCore], other);
    if (HasAnyDone(signal) || HasAnyWait(wait)) {
        return;
    }
    CommandPatcher::SetExtSwcmdDone(signal, otherCore);
    CommandPatcher::SetWaitExtSwcmdDone(wait, core);
    ClearOrdered(mInterference, core, position, other, mTensors[otherCore].size());
}

std::vector<uint64_t> RemapperState::AddNecessarySync() {
    std::vector<uint64_t> victims;
    for (uint32_t core = 0; core < 2; ++core) {
        const uint32_t otherCore = 1 - core;
        for (size_t i = 0; i < mTensors[core].size(); ++i) {
            if (!IsGroupHead(mOutputs[core], i)) {
                continue;
            }
            const std::vector<uint64_t> reads = GroupReads(mTensors, mOutputs[core], core, i);
            for (size_t j = 0; j < mTensors[otherCore].size(); ++j) {
                if (!MayOverlap(mInterference, core, i, j) ||
                    !IsGroupHead(mOutputs[otherCore], j)) {
                    continue;
                }
                const auto written = mTensorBuffers.find(mTensors[otherCore][j].Output());
                if (written == mTensorBuffers.end()) {
                    continue;
                }
                for (const uint64_t read : reads) {
                    const auto moved = mTensorBuffers.find(read);
                    if (read != written->first && moved != mTensorBuffers.end() &&
                        moved->second == written->second) {
                        AddSync(core, i, j);
                        victims.push_back(read);
                    }
                }
            }
        }
    }
    return victims;
}

std::vector<PatchList> RemapperState::BuildVictimPatchTable(const std::vector<uint64_t>& victims) {
    std::vector<PatchList> lists;
    for (const uint64_t victim : victims) {
        if (mAdapter.QueryObject(victim)) {
            lists.push_back(PopVictim(victim));
        }
    }
    return lists;
}

}  // namespace

InterferenceMap Remapper::BuildInterferenceMap(std::span<const CodeObject> outputs) {
    const size_t count0 = CommandCount(outputs[0]);
    const size_t count1 = CommandCount(outputs[1]);
    InterferenceMap interference(count1, std::vector<bool>(count0, true));
    for (const uint32_t signalling : {1u, 0u}) {
        const uint32_t waiting = 1 - signalling;
        const CodeObject& signals = outputs[signalling];
        const CodeObject& waits = outputs[waiting];
        size_t s = 0;
        size_t w = 0;
        for (;;) {
            while (s < CommandCount(signals) && !HasAnyDone(CommandAt(signals, s))) {
                ++s;
            }
            while (w < CommandCount(waits) && !HasAnyWait(CommandAt(waits, w))) {
                ++w;
            }
            if (s >= CommandCount(signals) || w >= CommandCount(waits)) {
                break;
            }
            ClearOrdered(interference, signalling, s, w, CommandCount(waits));
            ++s;
            ++w;
        }
    }
    return interference;
}

void Remapper::Patch(std::span<CodeObject> outputs, std::span<const PatchList> lists,
                     DeviceMemoryManager& dmm, dla::MemoryMap& memoryMap) {
    for (const PatchList& list : lists) {
        const auto memoryType = static_cast<MemoryType>(list.memoryType);
        const uint64_t handle =
            dmm.Allocate(list.size, dla::MemoryMap::BufferType::Temporary, memoryType, nullptr);
        if (handle == DeviceMemoryManager::kAllocationFailed) {
            QAVREN_LOG(FATAL) << "Fail to allocate memory in Remapper";
            return;
        }
        WritePatches(outputs, list.patches, dmm.GetDevBufferRef(handle));
        RecordRemappedBuffer(memoryMap, list.size, memoryType, handle);
    }
}

std::vector<uint64_t> Remapper::FindRaces(std::span<const CodeObject> outputs,
                                          const InterferenceMap& interference,
                                          const CommandTensorMap& tensors,
                                          const TensorPatchPlaces& places, const Adapter& adapter) {
    // Where each temporary lies now, from the first register that names it.
    struct Range {
        uint64_t begin;
        uint64_t end;
    };
    std::unordered_map<uint64_t, std::optional<Range>> ranges;
    const auto rangeOf = [&](uint64_t tensor) -> std::optional<Range> {
        const auto [entry, added] = ranges.try_emplace(tensor);
        if (added && adapter.IsTemporary(tensor) && !places.Of(tensor).empty()) {
            const PatchInfo& first = places.Of(tensor).front();
            const uint64_t begin = ReadPatch(outputs, first) - first.offsetInObject;
            entry->second = Range{begin, begin + adapter.QueryObject(tensor)->size};
        }
        return entry->second;
    };
    std::vector<uint64_t> victims;
    const auto race = [&](uint64_t written, uint64_t other) {
        const std::optional<Range> a = rangeOf(written);
        const std::optional<Range> b = rangeOf(other);
        if (written != other && a && b && a->begin < b->end && b->begin < a->end &&
            std::find(victims.begin(), victims.end(), written) == victims.end() &&
            std::find(victims.begin(), victims.end(), other) == victims.end()) {
            victims.push_back(written);
        }
    };
    for (size_t i = 0; i < tensors[1].size(); ++i) {
        if (!IsGroupHead(outputs[1], i)) {
            continue;
        }
        const std::vector<uint64_t> writes1 = GroupWrites(tensors, outputs[1], 1, i);
        const std::vector<uint64_t> reads1 = GroupReads(tensors, outputs[1], 1, i);
        for (size_t j = 0; j < tensors[0].size(); ++j) {
            if (!interference[i][j] || !IsGroupHead(outputs[0], j)) {
                continue;
            }
            const std::vector<uint64_t> writes0 = GroupWrites(tensors, outputs[0], 0, j);
            const std::vector<uint64_t> reads0 = GroupReads(tensors, outputs[0], 0, j);
            for (const uint64_t written : writes1) {
                for (const uint64_t other : writes0) {
                    race(written, other);
                }
                for (const uint64_t other : reads0) {
                    race(written, other);
                }
            }
            for (const uint64_t written : writes0) {
                for (const uint64_t other : reads1) {
                    race(written, other);
                }
            }
        }
    }
    return victims;
}

template <>
void Remapper::Remap<dla::MemoryMap>(const Splitter& splitter, const CodeObject& source,
                                     std::span<CodeObject> outputs, dla::MemoryMap& memoryMap,
                                     DeviceMemoryManager& dmm) {
    outputs = GetDualCmds(outputs);
    RemapperState state(splitter, source, outputs, memoryMap);
    Patch(outputs, state.RemapCmd1(), dmm, memoryMap);
    const std::vector<uint64_t> victims = state.AddNecessarySync();
    Patch(outputs, state.BuildVictimPatchTable(victims), dmm, memoryMap);
    // Every race left, also of reads against writes and of partly overlapping tensors: the
    // written tensor moves to a buffer of its own.
    Patch(outputs, state.BuildVictimPatchTable(state.FindRaces()), dmm, memoryMap);
}

}  // namespace qavren::platforms::krix_device::V1_X
