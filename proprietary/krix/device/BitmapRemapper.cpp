#include "qavren/proprietary/krix/device/BitmapRemapper.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"

namespace qavren::platforms::krix_device::V1_X::remapper::V2 {
namespace {

using krix::V1_X::RegId;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;
using Adapter = MemoryMapAdapter<dla::MemoryMap>;
using Positions = std::array<uint64_t, 2>;

constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint64_t kBlockBytes = 512;
constexpr Positions kNoPositions = {kInvalidCmdId, kInvalidCmdId};

/// The later of two positions, where kNever (all ones) is none.
uint64_t Later(uint64_t a, uint64_t b) {
    if (a == kNever) {
        return b;
    }
    return b == kNever ? a : std::max(a, b);
}

/// The placement of every tensor that two split streams write.
class BitmapPlanner {
public:
    BitmapPlanner(const Splitter& splitter, const CodeObject& source, std::span<CodeObject> outputs,
                  const dla::MemoryMap& memoryMap)
        : mOutputs(outputs),
          mMemoryMap(memoryMap),
          mAdapter(memoryMap),
          mPlaces(source, splitter),
          mTensors(BuildCommandTensorMap(source, outputs, splitter)) {
        BuildNextSyncTable();
        BuildTensorLastGeneratorMap();
        BuildTensorLastUsersMap();
        BuildCrossCoreLastUsersMap();
    }

    /// The placements, with the share of the on-chip block that each core owns.
    std::vector<PlacementList> BuildPatchTable(uint64_t onChipShare) const;

private:
    struct PoolEntry {
        size_t placement;
        uint64_t previous;
        bool existingBuffer;
    };

    void BuildNextSyncTable();
    void BuildTensorLastGeneratorMap();
    void BuildTensorLastUsersMap();
    uint64_t GetCrossCoreLastUser(uint32_t core, uint64_t tensor) const;
    void BuildCrossCoreLastUsersMap();
    /// Whether a buffer whose last tensor was `previous` may take `tensor`.
    bool BufferLifetimeChecker(std::optional<uint64_t> previous, uint64_t tensor) const;
    std::optional<size_t> FindMostFitFreeBuf(std::vector<PoolEntry>& pool,
                                             const std::vector<PlacementList>& placements,
                                             uint64_t tensor, uint64_t size, bool closest) const;
    /// Every register of the split streams that names the tensor receives the placement's
    /// address.
    void AddPatches(PlacementList& placement, uint64_t tensor) const {
        const std::vector<PatchInfo>& patches = mPlaces.Of(tensor);
        placement.patches.insert(placement.patches.end(), patches.begin(), patches.end());
    }
    const Positions& Of(const std::unordered_map<uint64_t, Positions>& map, uint64_t tensor) const {
        const auto found = map.find(tensor);
        return found == map.end() ? kNoPositions : found->second;
    }

    std::span<CodeObject> mOutputs;
    const dla::MemoryMap& mMemoryMap;
    Adapter mAdapter;
    TensorPatchPlaces mPlaces;
    CommandTensorMap mTensors;
    std::array<std::vector<SyncRecord>, 2> mNextSync;
    std::unordered_map<uint64_t, Positions> mLastGenerators;
    /// The tensors with a generator, in the order of their first generator.
    std::vector<uint64_t> mGenerated;
    std::unordered_map<uint64_t, Positions> mLastUsers;
    std::unordered_map<uint64_t, Positions> mCrossCoreLastUsers;
    std::array<std::vector<std::vector<uint64_t>>, 2> mFreeLists;
    std::unordered_set<uint64_t> mCrossCoreTensors;
};

void BitmapPlanner::BuildNextSyncTable() {
    for (uint32_t core = 0; core < 2; ++core) {
        const uint32_t peer = 1 - core;
        std::vector<uint64_t> signals;
        std::vector<uint64_t> waits;
        for (size_t position = 0; position < CommandCount(mOutputs[core]); ++position) {
            if (CommandAt(mOutputs[core], position).GetRegister(RegId::GeneralCtrl2) != 0) {
                signals.push_back(position);
            }
        }
        for (size_t position = 0; position < CommandCount(mOutputs[peer]); ++position) {
            if (CommandAt(mOutputs[peer], position).GetRegister(RegId::GeneralCtrl3) != 0) {
                waits.push_back(position);
            }
        }
        mNextSync[core].assign(CommandCount(mOutputs[core]), SyncRecord{});
        uint64_t first = 0;
        for (size_t m = 0; m < signals.size() && m < waits.size(); ++m) {
            for (uint64_t position = first; position <= signals[m]; ++position) {
                mNextSync[core][position] = {peer, signals[m], waits[m]};
            }
            first = signals[m] + 1;
        }
    }
}

void BitmapPlanner::BuildTensorLastGeneratorMap() {
    for (uint32_t core = 0; core < 2; ++core) {
        for (size_t position = 0; position < mTensors[core].size(); ++position) {
            const uint64_t tensor = mTensors[core][position].Output();
            if (tensor == kNoTensor) {
                continue;
            }
            auto [entry, added] = mLastGenerators.try_emplace(tensor, kNoPositions);
            if (added) {
                mGenerated.push_back(tensor);
            }
            entry->second[core] = position;
        }
    }
    for (const auto& [tensor, positions] : mLastGenerators) {
        if (positions[0] != kInvalidCmdId && positions[1] != kInvalidCmdId) {
            mCrossCoreTensors.insert(tensor);
        }
    }
}

void BitmapPlanner::BuildTensorLastUsersMap() {
    for (uint32_t core = 0; core < 2; ++core) {
        for (size_t position = 0; position < mTensors[core].size(); ++position) {
            for (size_t slot = 0; slot < kOutputSlot; ++slot) {
                const uint64_t tensor = mTensors[core][position].tensors[slot];
                if (tensor != kNoTensor && mLastGenerators.contains(tensor)) {
                    mLastUsers.try_emplace(tensor, kNoPositions).first->second[core] = position;
                }
            }
        }
    }
}

uint64_t BitmapPlanner::GetCrossCoreLastUser(uint32_t core, uint64_t tensor) const {
    const Positions& readers = Of(mLastUsers, tensor);
    const Positions& generators = Of(mLastGenerators, tensor);
    uint64_t last = readers[core];
    if (last == kInvalidCmdId) {
        last = generators[core] == kInvalidCmdId ? kNever : generators[core] + 1;
    }
    const uint32_t other = 1 - core;
    if (readers[other] != kInvalidCmdId) {
        const SyncRecord& record = mNextSync[other][readers[other]];
        if (record.signal == kNever) {
            return kNever;
        }
        if (record.peer == core) {
            last = Later(last, record.wait);
        }
    }
    return last;
}

void BitmapPlanner::BuildCrossCoreLastUsersMap() {
    for (uint32_t core = 0; core < 2; ++core) {
        mFreeLists[core].assign(mTensors[core].size(), {});
    }
    for (const uint64_t tensor : mGenerated) {
        Positions& users = mCrossCoreLastUsers.try_emplace(tensor, kNoPositions).first->second;
        for (uint32_t core = 0; core < 2; ++core) {
            users[core] = GetCrossCoreLastUser(core, tensor);
            if (users[core] == kNever) {
                break;
            }
            if (users[core] < mFreeLists[core].size()) {
                mFreeLists[core][users[core]].push_back(tensor);
            }
        }
    }
}

bool BitmapPlanner::BufferLifetimeChecker(std::optional<uint64_t> previous, uint64_t tensor) const {
    if (!previous) {
        return true;
    }
    const Positions& dead = Of(mCrossCoreLastUsers, *previous);
    const Positions& generators = Of(mLastGenerators, tensor);
    return dead[0] <= generators[0] && dead[1] <= generators[1];
}

std::optional<size_t> BitmapPlanner::FindMostFitFreeBuf(
    std::vector<PoolEntry>& pool, const std::vector<PlacementList>& placements, uint64_t tensor,
    uint64_t size, bool closest) const {
    std::optional<size_t> chosen;
    uint64_t best = kNever;
    for (size_t index = 0; index < pool.size(); ++index) {
        const PoolEntry& entry = pool[index];
        const uint64_t held = placements[entry.placement].size;
        if (entry.existingBuffer == closest || (!closest && held < size)) {
            continue;
        }
        const uint64_t measure = closest ? (held > size ? held - size : size - held) : held;
        if (measure < best && BufferLifetimeChecker(entry.previous, tensor)) {
            best = measure;
            chosen = index;
        }
    }
    if (!chosen) {
        return std::nullopt;
    }
    const size_t placement = pool[*chosen].placement;
    pool.erase(pool.begin() + static_cast<ptrdiff_t>(*chosen));
    return placement;
}

std::vector<PlacementList> BitmapPlanner::BuildPatchTable(uint64_t onChipShare) const {
    std::vector<PlacementList> placements;
    uint64_t nextId = 0;
    struct Existing {
        PlacementList list;
        bool handedOut = false;
    };
    std::vector<Existing> existing;
    const auto& buffers = mMemoryMap.GetBuffers();
    for (size_t index = 0; index < buffers.size(); ++index) {
        if (buffers[index].allocated && buffers[index].bufferType == BufferType::Temporary &&
            buffers[index].memoryAffinity == MemoryType::DRAM) {
            existing.push_back({{.id = nextId++,
                                 .size = buffers[index].targetSize,
                                 .offset = 0,
                                 .memoryType = static_cast<uint8_t>(MemoryType::DRAM),
                                 .core = kInvalidCoreId,
                                 .existing = index,
                                 .patches = {}}});
        }
    }
    std::unordered_set<uint64_t> placed;
    for (uint32_t core = 0; core < 2; ++core) {
        BitmapAllocator<kBlockBytes> bitmap(onChipShare);
        std::vector<PoolEntry> pool;
        std::unordered_map<uint64_t, uint64_t> onChip;
        std::unordered_map<uint64_t, std::pair<size_t, bool>> inDram;
        const auto add = [&](PlacementList list) {
            list.id = nextId++;
            placements.push_back(std::move(list));
            return placements.size() - 1;
        };
        BufferManager manager;
        manager.Add(
            [&](uint64_t tensor, uint64_t size) -> std::optional<size_t> {
                if (mCrossCoreTensors.contains(tensor)) {
                    return std::nullopt;
                }
                const uint64_t offset = bitmap.Allocate(size);
                if (offset == BitmapAllocator<kBlockBytes>::kNone) {
                    return std::nullopt;
                }
                onChip[tensor] = offset;
                return add({.size = size,
                            .offset = offset,
                            .memoryType = static_cast<uint8_t>(MemoryType::L1),
                            .core = core});
            },
            [&](uint64_t tensor) {
                const auto found = onChip.find(tensor);
                if (found == onChip.end()) {
                    return false;
                }
                bitmap.Deallocate(found->second);
                onChip.erase(found);
                return true;
            });
        manager.Add(
            [&](uint64_t tensor, uint64_t size) -> std::optional<size_t> {
                const std::optional<size_t> reused =
                    FindMostFitFreeBuf(pool, placements, tensor, size, false);
                if (reused) {
                    inDram[tensor] = {*reused, true};
                }
                return reused;
            },
            [&](uint64_t tensor) {
                const auto found = inDram.find(tensor);
                if (found == inDram.end()) {
                    return false;
                }
                pool.push_back({found->second.first, tensor, found->second.second});
                inDram.erase(found);
                return true;
            });
        manager.Add(
            [&](uint64_t tensor, uint64_t size) -> std::optional<size_t> {
                Existing* smallest = nullptr;
                for (Existing& candidate : existing) {
                    if (!candidate.handedOut && candidate.list.size >= size &&
                        (smallest == nullptr || candidate.list.size < smallest->list.size)) {
                        smallest = &candidate;
                    }
                }
                if (smallest == nullptr) {
                    return std::nullopt;
                }
                smallest->handedOut = true;
                placements.push_back(smallest->list);
                inDram[tensor] = {placements.size() - 1, true};
                return placements.size() - 1;
            },
            nullptr);
        manager.Add(
            [&](uint64_t tensor, uint64_t size) -> std::optional<size_t> {
                const std::optional<size_t> reused =
                    FindMostFitFreeBuf(pool, placements, tensor, size, true);
                if (reused) {
                    placements[*reused].size = std::max(placements[*reused].size, size);
                    inDram[tensor] = {*reused, false};
                }
                return reused;
            },
            nullptr);
        manager.Add(
            [&](uint64_t tensor, uint64_t size) -> std::optional<size_t> {
                const size_t index =
                    add({.size = size, .memoryType = static_cast<uint8_t>(MemoryType::DRAM)});
                inDram[tensor] = {index, false};
                return index;
            },
            nullptr);

        for (size_t position = 0; position < mTensors[core].size(); ++position) {
            const uint64_t tensor = mTensors[core][position].Output();
            const std::optional<Adapter::ObjectInfo> info = mAdapter.QueryObject(tensor);
            if (tensor != kNoTensor && info && info->type != BufferType::Output &&
                placed.insert(tensor).second) {
                const std::optional<size_t> index = manager.SelectFor(tensor, info->size);
                AddPatches(placements[*index], tensor);
            }
            for (const uint64_t dead : mFreeLists[core][position]) {
                manager.ReleaseFor(dead);
            }
        }
    }
    return placements;
}

}  // namespace

void BufferManager::Add(Selector selector, Releaser releaser) {
    mEntries.emplace_back(std::move(selector), std::move(releaser));
}

std::optional<size_t> BufferManager::SelectFor(uint64_t tensor, uint64_t size) const {
    for (const auto& [selector, releaser] : mEntries) {
        if (std::optional<size_t> placement = selector(tensor, size)) {
            return placement;
        }
    }
    return std::nullopt;
}

bool BufferManager::ReleaseFor(uint64_t tensor) const {
    for (const auto& [selector, releaser] : mEntries) {
        if (releaser && releaser(tensor)) {
            return true;
        }
    }
    return false;
}

PatchValueGenerator::PatchValueGenerator(const BitmapRemapperDedicatedDMM& dedicated,
                                         uint32_t cores)
    : mDedicated(dedicated) {
    AssignL1BaseAddresses(cores);
}

void PatchValueGenerator::AssignL1BaseAddresses(uint32_t cores) {
    for (uint32_t core = 0; core < cores; ++core) {
        mL1Bases.push_back(uint64_t{mDedicated.onChipAddress} +
                           uint64_t{mDedicated.onChipSize} / cores * core);
    }
}

uint64_t PatchValueGenerator::NewBuffer(uint64_t size, dla::MemoryMap::BufferType type,
                                        dla::MemoryMap::MemoryType memoryType) {
    const uint64_t handle = mDedicated.dmm.Allocate(size, type, memoryType, nullptr);
    if (handle == DeviceMemoryManager::kAllocationFailed) {
        QAVREN_LOG(ERROR) << "Fail to allocate command buffer";
        return ~uint64_t{0};
    }
    RecordRemappedBuffer(mDedicated.memoryMap, size, memoryType, handle);
    return handle;
}

uint64_t PatchValueGenerator::GeneratePatchAddress(const PlacementList& placement) {
    uint64_t base = 0;
    switch (static_cast<MemoryType>(placement.memoryType)) {
        case MemoryType::DRAM: {
            const uint64_t handle =
                placement.existing
                    ? mDedicated.memoryMap.GetBuffers()[*placement.existing].handle
                    : NewBuffer(placement.size, BufferType::Temporary, MemoryType::DRAM);
            if (handle == ~uint64_t{0}) {
                return ~uint64_t{0};
            }
            base = mDedicated.dmm.GetDevBufferRef(handle);
            break;
        }
        case MemoryType::L1:
            base = mL1Bases.at(placement.core);
            break;
        default:
            QAVREN_LOG(FATAL) << "Unsupported buffer affinity found.";
            return ~uint64_t{0};
    }
    return base + placement.offset;
}

template <>
void BitmapRemapper::Remap<dla::MemoryMap>(const Splitter& splitter, const CodeObject& source,
                                           std::span<CodeObject> outputs, dla::MemoryMap& memoryMap,
                                           DeviceMemoryManager& dmm) {
    QAVREN_LOG(INFO) << "Enable Experimental Feature BitmapRemapper.";
    outputs = outputs.first(2);
    BitmapRemapperDedicatedDMM dedicated{.dmm = dmm, .memoryMap = memoryMap};
    if (const auto* krix = dynamic_cast<const krix_linux::V1_X::KRIXMemoryManager*>(&dmm)) {
        if (const IZovsysMem* block = krix->GetOnChipBlock()) {
            dedicated.onChipAddress = static_cast<uint32_t>(block->deviceAddress);
            dedicated.onChipSize = block->size;
        }
    }
    const std::vector<PlacementList> placements =
        BitmapPlanner(splitter, source, outputs, memoryMap)
            .BuildPatchTable(dedicated.onChipSize / 2);
    PatchValueGenerator generator(dedicated, 2);
    for (const PlacementList& placement : placements) {
        const uint64_t address = generator.GeneratePatchAddress(placement);
        if (address != ~uint64_t{0}) {
            WritePatches(outputs, placement.patches, address);
        }
    }
}

}  // namespace qavren::platforms::krix_device::V1_X::remapper::V2
