#include "qavren/proprietary/krix/device/IntervalColoringRemapper.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"

namespace qavren::platforms::krix_device::V1_X::remapper::ic {
namespace {

using krix::V1_X::kCommandBytes;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

/// Stretches of more than this many commands on both cores are cut by a barrier.
constexpr size_t kLongParallelism = 100;
constexpr uint64_t kOnChipPlan = 0x100000;
constexpr uint64_t kUnbounded = 0xFFFFFFFF;
constexpr uint64_t kAlignment = 256;
constexpr uint64_t kPageBytes = 4096;
constexpr uint32_t kOnChipBandwidth = 20480;
constexpr uint32_t kBandwidth = 10240;

/// A signal or a wait of one core, and the sync it belongs to.
struct Endpoint {
    size_t position;
    bool signal;
    size_t sync;
};

/// Entries i and i + 1 mark a barrier: a signal and then a wait in the next group, or both on
/// one command.
bool IsBracket(const std::vector<Endpoint>& list, size_t i) {
    if (i + 1 >= list.size()) {
        return false;
    }
    const Endpoint& first = list[i];
    const Endpoint& second = list[i + 1];
    const size_t distance = second.position - first.position;
    if (first.signal && !second.signal) {
        return distance <= 2;
    }
    return first.signal != second.signal && distance == 0;
}

/// The two syncs of a bracket, in ascending order.
std::pair<size_t, size_t> SyncsOf(const std::vector<Endpoint>& list, size_t i) {
    return std::minmax(list[i].sync, list[i + 1].sync);
}

}  // namespace

KRIXCommandScanner::KRIXCommandScanner(const CodeObject& stream, Predicate predicate)
    : mStream(stream), mPredicate(std::move(predicate)), mCount(CommandCount(stream)) {}

size_t KRIXCommandScanner::NbCmdFused(size_t position) const {
    return GroupLength(mStream, position);
}

std::pair<const Command*, size_t> KRIXCommandScanner::GetCommand(size_t position) const {
    return {&CommandAt(mStream, position), NbCmdFused(position)};
}

std::optional<std::pair<PositionInfo, size_t>> KRIXCommandScanner::Next(size_t position) const {
    size_t skipped = 0;
    while (position < mCount) {
        const size_t length = NbCmdFused(position);
        if (mPredicate(CommandAt(mStream, position))) {
            return std::make_pair(PositionInfo{position, length}, skipped);
        }
        position += length;
        ++skipped;
    }
    return std::nullopt;
}

KRIXCommandScanner::Iterator& KRIXCommandScanner::Iterator::operator++() {
    const auto next = mScanner->Next(mStop->position + mStop->length);
    mStop = next ? std::optional<PositionInfo>(next->first) : std::nullopt;
    return *this;
}

KRIXCommandScanner::Iterator KRIXCommandScanner::begin() const {
    const auto first = Next(0);
    return {*this, first ? std::optional<PositionInfo>(first->first) : std::nullopt};
}

IntervalColoringRemapper::IntervalColoringRemapper(
    const Splitter& splitter, const CodeObject& source, std::span<CodeObject> outputs,
    dla::MemoryMap& memoryMap, DeviceMemoryManager& dmm, const krix::MulticoreHint& hint)
    : mSplitter(splitter),
      mSource(source),
      mOutputs(outputs.first(2)),
      mMemoryMap(memoryMap),
      mManager(dmm),
      mHint(hint),
      mBindingsOf(CommandCount(source)),
      mPlaces(source, splitter) {
    for (const dla::Binding& binding : source.bindings.GetBindings()) {
        if (binding.mOffset / kCommandBytes < mBindingsOf.size()) {
            mBindingsOf[binding.mOffset / kCommandBytes].push_back(binding);
        }
    }
    if (const auto* krix = dynamic_cast<const krix_linux::V1_X::KRIXMemoryManager*>(&dmm)) {
        if (const IZovsysMem* block = krix->GetOnChipBlock()) {
            mOnChipAddress = static_cast<uint32_t>(block->deviceAddress);
            mOnChipSize = block->size;
        }
    }
}

uint32_t IntervalColoringRemapper::ijtok(uint32_t core, size_t position) const {
    return mReverseSplitMap.at(core).at(position);
}

std::pair<uint32_t, size_t> IntervalColoringRemapper::ktoij(uint32_t source) const {
    const CmdPlace& place = mSplitter.GetCmdIdPairs().at(source);
    return {place.core, static_cast<size_t>(place.offset) / kCommandBytes};
}

IntervalColoringRemapper::SignalPairs IntervalColoringRemapper::FindSignal(
    std::span<const CodeObject> outputs, uint32_t a, uint32_t b) {
    const KRIXCommandScanner signals(outputs[a], [b](const Command& command) {
        return CommandPatcher::GetExtSwcmdDone(command, b);
    });
    const KRIXCommandScanner waits(outputs[b], [a](const Command& command) {
        return CommandPatcher::GetWaitExtSwcmdDone(command, a);
    });
    SignalPairs pairs;
    auto wait = waits.begin();
    for (auto signal = signals.begin(); signal != signals.end() && wait != waits.end();
         ++signal, ++wait) {
        pairs.emplace_back(*signal, *wait);
    }
    return pairs;
}

bool IntervalColoringRemapper::IsTemporary(uint64_t object) const {
    const dla::MemoryMap::BufferInfo* buffer = mMemoryMap.QueryBufferInfo(object);
    return buffer != nullptr && buffer->bufferType == BufferType::Temporary;
}

std::pair<std::vector<dla::Binding>, std::vector<dla::Binding>>
IntervalColoringRemapper::GetTemporaries(uint32_t core, size_t position) const {
    std::pair<std::vector<dla::Binding>, std::vector<dla::Binding>> temporaries;
    for (const dla::Binding& binding : mBindingsOf.at(ijtok(core, position))) {
        if (!IsTemporary(binding.mObjId)) {
            continue;
        }
        const bool output = binding.mOffset % kCommandBytes == 8;
        (output ? temporaries.second : temporaries.first).push_back(binding);
    }
    return temporaries;
}

void IntervalColoringRemapper::BuildTensorRecord() {
    const auto add = [&](const dla::Binding& binding) {
        if (mTensorRecord.Get(binding.mObjId) != nullptr) {
            return;
        }
        const dla::MemoryObject* object = mMemoryMap.QueryObject(binding.mObjId);
        mShapes.push_back(object->GetGraphShape());
        mTensorRecord.Add({binding.mObjId, &mShapes.back(), compiler::TensorCategory::Temporary},
                          object->objSize, qir::DataType::Invalid, dla::TensorInfoPitch());
    };
    for (uint32_t core = 0; core < 2; ++core) {
        const KRIXCommandScanner groups(mOutputs[core], [](const Command&) { return true; });
        for (const PositionInfo& group : groups) {
            for (size_t position = group.position; position < group.position + group.length;
                 ++position) {
                const auto [inputs, outputs] = GetTemporaries(core, position);
                std::for_each(inputs.begin(), inputs.end(), add);
                std::for_each(outputs.begin(), outputs.end(), add);
            }
        }
    }
}

void IntervalColoringRemapper::BuildAccessRecord() {
    // The group index of each group's first position, per core.
    std::array<std::unordered_map<size_t, uint32_t>, 2> groupOf;
    for (uint32_t core = 0; core < 2; ++core) {
        const uint32_t sequence = mAccessRecord.AddSequence();
        const KRIXCommandScanner groups(mOutputs[core], [](const Command&) { return true; });
        for (const PositionInfo& group : groups) {
            compiler::AccessRecord::CommandAccess& command = mAccessRecord.AddCommand(sequence);
            groupOf[core][group.position] = static_cast<uint32_t>(groupOf[core].size());
            for (size_t position = group.position; position < group.position + group.length;
                 ++position) {
                const auto [inputs, outputs] = GetTemporaries(core, position);
                for (const dla::Binding& binding : inputs) {
                    command.reads.push_back(binding.mObjId);
                }
                for (const dla::Binding& binding : outputs) {
                    command.writes.push_back(binding.mObjId);
                }
            }
        }
    }
    for (uint32_t from = 0; from < 2; ++from) {
        const uint32_t to = 1 - from;
        for (const auto& [signal, wait] : FindSignal(mOutputs, from, to)) {
            mAccessRecord.Order(from, groupOf[from].at(signal.position), to,
                                groupOf[to].at(wait.position));
        }
    }
}

bool IntervalColoringRemapper::BreakOneLongParallelism() {
    std::array<std::vector<Endpoint>, 2> lists;
    size_t sync = 0;
    for (uint32_t from = 0; from < 2; ++from) {
        for (const auto& [signal, wait] : FindSignal(mOutputs, from, 1 - from)) {
            lists[from].push_back({signal.position, true, sync});
            lists[1 - from].push_back({wait.position, false, sync});
            ++sync;
        }
    }
    for (std::vector<Endpoint>& list : lists) {
        if (list.size() < 2) {
            return false;
        }
        std::stable_sort(list.begin(), list.end(), [](const Endpoint& a, const Endpoint& b) {
            return a.position < b.position;
        });
    }
    const std::array<size_t, 2> counts = {CommandCount(mOutputs[0]), CommandCount(mOutputs[1])};
    std::optional<std::array<size_t, 2>> cut;
    if (IsBracket(lists[0], 0) && IsBracket(lists[1], 0) &&
        lists[0][0].position > kLongParallelism && lists[1][0].position > kLongParallelism) {
        cut = {lists[0][0].position / 2, lists[1][0].position / 2};
    }
    const auto lastEnd = [&](uint32_t core) { return lists[core].back().position; };
    if (!cut && IsBracket(lists[0], lists[0].size() - 2) &&
        IsBracket(lists[1], lists[1].size() - 2) && counts[0] - lastEnd(0) > kLongParallelism + 1 &&
        counts[1] - lastEnd(1) > kLongParallelism + 1) {
        cut = {(lastEnd(0) + counts[0]) / 2, (lastEnd(1) + counts[1]) / 2};
    }
    for (size_t i = 0; !cut && i + 3 < lists[0].size(); ++i) {
        for (size_t j = 0; !cut && j + 3 < lists[1].size(); ++j) {
            const auto& first = lists[0];
            const auto& second = lists[1];
            if (IsBracket(first, i) && IsBracket(first, i + 2) && IsBracket(second, j) &&
                IsBracket(second, j + 2) &&
                first[i + 2].position - first[i + 1].position > kLongParallelism &&
                second[j + 2].position - second[j + 1].position > kLongParallelism &&
                SyncsOf(first, i) == SyncsOf(second, j) &&
                SyncsOf(first, i + 2) == SyncsOf(second, j + 2)) {
                cut = {(first[i + 1].position + first[i + 2].position) / 2,
                       (second[j + 1].position + second[j + 2].position) / 2};
            }
        }
    }
    if (!cut) {
        return false;
    }
    std::array<size_t, 2> next{};
    for (uint32_t core = 0; core < 2; ++core) {
        size_t& at = (*cut)[core];
        if (at > 0 && !EndsGroup(CommandAt(mOutputs[core], at - 1))) {
            --at;
        }
        next[core] = at + (EndsGroup(CommandAt(mOutputs[core], at)) ? 1 : 2);
        // A barrier needs a group after the cut, and flags that no sync holds yet: a second
        // signal or wait on one command would merge two syncs into one.
        if (next[core] >= counts[core] ||
            CommandPatcher::GetExtSwcmdDone(CommandAt(mOutputs[core], at), 1 - core) ||
            CommandPatcher::GetWaitExtSwcmdDone(CommandAt(mOutputs[core], next[core]), 1 - core)) {
            return false;
        }
    }
    for (uint32_t core = 0; core < 2; ++core) {
        CommandPatcher::SetExtSwcmdDone(CommandAt(mOutputs[core], (*cut)[core]), 1 - core);
        CommandPatcher::SetWaitExtSwcmdDone(CommandAt(mOutputs[core], next[core]), 1 - core);
    }
    return true;
}

void IntervalColoringRemapper::Prepare() {
    mReverseSplitMap = mSplitter.GetReverseSplitMap();
    BuildTensorRecord();
    // Each barrier halves a stretch of more than 100 commands, so this ends.
    while (BreakOneLongParallelism()) {
    }
    BuildAccessRecord();
    for (const dla::Binding& binding : mSource.bindings.GetBindings()) {
        if (IsTemporary(binding.mObjId) && !mPlaces.Of(binding.mObjId).empty()) {
            mUnpatched.insert(binding.mObjId);
        }
    }
}

IntervalColoringRemapper::CostFunction IntervalColoringRemapper::EstimateMemoryLatency(
    uint32_t onChipBandwidth, uint32_t bandwidth) const {
    // A hint of 0 counts as the slowest bandwidth, so that no latency is infinite or undefined.
    onChipBandwidth = std::max(onChipBandwidth, 1U);
    bandwidth = std::max(bandwidth, 1U);
    return [this, onChipBandwidth, bandwidth](const std::unordered_map<uint64_t, bool>& onChip,
                                              uint64_t n) {
        double latency = 0;
        for (const auto& [tensor, kept] : onChip) {
            const compiler::Activation* activation = mTensorRecord.Get(tensor);
            const double size = activation != nullptr ? static_cast<double>(activation->size) : 0;
            latency += size / (kept ? onChipBandwidth : bandwidth);
        }
        return static_cast<double>(n) * latency;
    };
}

std::unique_ptr<dla::MemoryMap> IntervalColoringRemapper::MapIn(
    uint64_t capacity, const CostFunction& cost, const std::set<uint64_t>& dramHints,
    const std::set<uint64_t>& onChipHints, bool spill) const {
    compiler::MemoryAffinityTable affinities;
    for (const uint64_t tensor : dramHints) {
        affinities[tensor] = MemoryType::DRAM;
    }
    for (const uint64_t tensor : onChipHints) {
        affinities[tensor] = MemoryType::L1;
    }
    return MapInImpl(capacity, cost,
                     compiler::BufferMappingStrategy::ToMemoryHintTable(&affinities), spill);
}

std::unique_ptr<dla::MemoryMap> IntervalColoringRemapper::MapInImpl(
    uint64_t capacity, const CostFunction& cost, const compiler::MemoryHintTable& hints,
    bool spill) const {
    compiler::CompilerOptions options;
    options.l1SizeBytes = static_cast<uint32_t>(std::min<uint64_t>(capacity, kUnbounded));
    const compiler::IntervalColoringMapper mapper(options, mTensorRecord, mAccessRecord, cost, 0,
                                                  kAlignment, &hints, spill);
    return mapper.Map();
}

std::unordered_map<uint64_t, uint64_t> IntervalColoringRemapper::OffsetsIn(
    const dla::MemoryMap& mapping, MemoryType type) {
    std::unordered_map<uint64_t, uint64_t> offsets;
    for (const dla::MemoryObject& object : mapping.GetObjects()) {
        if (object.bufferIdx < mapping.GetBuffers().size() &&
            mapping.GetBuffers()[object.bufferIdx].memoryAffinity == type) {
            offsets[object.objId] = object.offsetInBuffer;
        }
    }
    return offsets;
}

void IntervalColoringRemapper::Apply(const std::unordered_map<uint64_t, uint64_t>& offsets,
                                     uint64_t base) {
    for (auto object = mUnpatched.begin(); object != mUnpatched.end();) {
        const auto placed = offsets.find(*object);
        if (placed == offsets.end()) {
            ++object;
            continue;
        }
        WritePatches(mOutputs, mPlaces.Of(*object), base + placed->second);
        object = mUnpatched.erase(object);
    }
}

std::vector<IntervalColoringRemapper::VariableBuffer> IntervalColoringRemapper::GetVariableBuffers()
    const {
    std::vector<VariableBuffer> variables;
    for (const dla::MemoryMap::BufferInfo& buffer : mMemoryMap.GetBuffers()) {
        if (buffer.allocated && buffer.bufferType == BufferType::Temporary &&
            buffer.memoryAffinity == MemoryType::DRAM) {
            variables.push_back(
                {buffer.handle, buffer.targetSize, AlignUp(buffer.targetSize, kPageBytes)});
        }
    }
    std::stable_sort(
        variables.begin(), variables.end(),
        [](const VariableBuffer& a, const VariableBuffer& b) { return a.rounded > b.rounded; });
    return variables;
}

void IntervalColoringRemapper::Remap() {
    Prepare();
    if (mOnChipSize != 0) {
        const std::unique_ptr<dla::MemoryMap> onChip =
            MapIn(std::min(kOnChipPlan, mOnChipSize),
                  EstimateMemoryLatency(kOnChipBandwidth, kBandwidth), {}, {}, false);
        if (onChip != nullptr) {
            Apply(OffsetsIn(*onChip, MemoryType::L1), mOnChipAddress);
        }
    }
    const std::vector<VariableBuffer> variables = GetVariableBuffers();
    for (const VariableBuffer& buffer : variables) {
        if (mUnpatched.empty()) {
            return;
        }
        std::set<uint64_t> fitting;
        for (const uint64_t object : mUnpatched) {
            const compiler::Activation* activation = mTensorRecord.Get(object);
            if (activation != nullptr && AlignUp(activation->size, kPageBytes) == buffer.rounded) {
                fitting.insert(object);
            }
        }
        const uint64_t size = buffer.rounded;
        const CostFunction cost = [size](const std::unordered_map<uint64_t, bool>&, uint64_t n) {
            return static_cast<double>(n > size ? n - size : size - n);
        };
        // The plan fills no more than the buffer holds: its size rounded up may lie past it.
        const std::unique_ptr<dla::MemoryMap> mapping =
            MapIn(buffer.size, cost, {}, fitting, false);
        if (mapping != nullptr) {
            Apply(OffsetsIn(*mapping, MemoryType::L1), mManager.GetDevBufferRef(buffer.handle));
        }
    }
    if (mUnpatched.empty()) {
        return;
    }
    // Every tensor left, those the colouring keeps out of L1 after it, in one new buffer as long
    // as the highest object end.
    const CostFunction extent = [](const std::unordered_map<uint64_t, bool>&, uint64_t n) {
        return static_cast<double>(n);
    };
    const std::unique_ptr<dla::MemoryMap> mapping = MapIn(kUnbounded, extent, {}, {}, true);
    if (mapping == nullptr) {
        return;
    }
    const std::set<uint64_t> remaining = mUnpatched;
    std::unordered_map<uint64_t, uint64_t> offsets = OffsetsIn(*mapping, MemoryType::L1);
    uint64_t end = 0;
    for (const auto& [object, offset] : offsets) {
        if (remaining.contains(object)) {
            end = std::max(end, offset + mTensorRecord.Get(object)->size);
        }
    }
    const uint64_t spillBase = AlignUp(end, kAlignment);
    for (const auto& [object, offset] : OffsetsIn(*mapping, MemoryType::DRAM)) {
        if (remaining.contains(object)) {
            offsets[object] = spillBase + offset;
            end = std::max(end, spillBase + offset + mTensorRecord.Get(object)->size);
        }
    }
    const uint64_t handle = mManager.Allocate(std::max<uint64_t>(end, 1), BufferType::Temporary,
                                              MemoryType::DRAM, nullptr);
    if (handle == DeviceMemoryManager::kAllocationFailed) {
        QAVREN_LOG(FATAL) << "Fail to allocate memory in Remapper";
        return;
    }
    RecordRemappedBuffer(mMemoryMap, std::max<uint64_t>(end, 1), MemoryType::DRAM, handle);
    Apply(offsets, mManager.GetDevBufferRef(handle));
}

std::unique_ptr<dla::MemoryMap> IntervalColoringRemapper::RemapInCompilation(
    const compiler::CompilerOptions& options) {
    Prepare();
    return MapIn(options.l1SizeBytes,
                 EstimateMemoryLatency(options.onChipBandwidth, options.krixBandwidth), {}, {},
                 true);
}

}  // namespace qavren::platforms::krix_device::V1_X::remapper::ic
