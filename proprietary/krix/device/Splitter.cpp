#include "qavren/proprietary/krix/device/Splitter.h"

#include <algorithm>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "qavren/common/Logging.h"

namespace qavren::platforms::krix_device::V1_X {
namespace {

using krix::V1_X::kCommandBytes;
using krix::V1_X::RegFieldId;
using BufferType = dla::MemoryMap::BufferType;

constexpr RegFieldId kDone[] = {RegFieldId::Krix0ExtSwcmdDone, RegFieldId::Krix1ExtSwcmdDone};
constexpr RegFieldId kWait[] = {RegFieldId::Krix0WaitExtSwcmdDone,
                                RegFieldId::Krix1WaitExtSwcmdDone};
/// Ids above this one are left out of the placement listing of DumpRelQueue.
constexpr uint32_t kListedIds = 500;

}  // namespace

void CommandPatcher::SetExtSwcmdDone(Command& command, uint32_t core) {
    SetExtSwcmdDoneImpl(command, core);
}

void CommandPatcher::SetWaitExtSwcmdDone(Command& command, uint32_t core) {
    SetWaitExtSwcmdDoneImpl(command, core);
}

void CommandPatcher::SetExtSwcmdDoneImpl(Command& command, uint32_t core) {
    if (core < std::size(kDone)) {
        command.Set(kDone[core], 1);
    }
}

void CommandPatcher::SetWaitExtSwcmdDoneImpl(Command& command, uint32_t core) {
    if (core < std::size(kWait)) {
        command.Set(kWait[core], 1);
    }
}

bool CommandPatcher::GetExtSwcmdDone(const Command& command, uint32_t core) {
    return core < std::size(kDone) && command.Get(kDone[core]) != 0;
}

bool CommandPatcher::GetWaitExtSwcmdDone(const Command& command, uint32_t core) {
    return core < std::size(kWait) && command.Get(kWait[core]) != 0;
}

Splitter::Splitter(const CodeObject& source, std::span<CodeObject> outputs, uint32_t numCores,
                   const dla::BindingTable& bindings)
    : mDepMap(BuildDepMap(source.bytes, bindings)),
      mSource(source),
      mOutputs(outputs),
      mNumCores(numCores),
      mRelQueue(numCores),
      mBigHeads(mDepMap.GetSize(), false) {
    SetParentsList();
}

Splitter::Splitter(krix::DependencyMatrix depMap, const CodeObject& source,
                   std::span<CodeObject> outputs, uint32_t numCores, const uint32_t* bigHeads,
                   size_t count)
    : mDepMap(std::move(depMap)),
      mSource(source),
      mOutputs(outputs),
      mNumCores(numCores),
      mRelQueue(numCores),
      mBigHeads(mDepMap.GetSize(), false),
      mFromHint(true) {
    for (size_t i = 0; i < count; ++i) {
        if (bigHeads[i] < mBigHeads.size()) {
            mBigHeads[bigHeads[i]] = true;
        }
    }
    SetParentsList();
}

void Splitter::SetParentsList() {
    const size_t count = mDepMap.GetSize();
    mParents.assign(count, {});
    for (auto& queue : mRelQueue) {
        queue.reserve(count);
    }
    for (size_t x = 0; x < count; ++x) {
        for (size_t y = 0; y < count; ++y) {
            if (mDepMap.Test(x, y)) {
                mParents[y].push_back(static_cast<uint32_t>(x));
            }
        }
    }
}

uint32_t Splitter::NextCore(uint32_t core) const {
    if (mNumCores == 0) {
        return 0;
    }
    return (core + 1) % mNumCores;
}

bool Splitter::GetSplittedCmdBy(bool toShortestCore) {
    const uint32_t count = GetNumCommands();
    // A matrix of another size than the stream (a damaged hint) would leave commands out.
    if (count == 0 || mNumCores == 0 || mOutputs.size() < mNumCores ||
        CommandCount(mSource) != count) {
        return false;
    }
    bool lazy = false;
    if (mFromHint) {
        lazy = std::find(mBigHeads.begin(), mBigHeads.end(), true) != mBigHeads.end();
    } else {
        const krix::PatternDetector detector(count, mDepMap, mNumCores, false);
        if (detector.IsFindPattern()) {
            for (const uint32_t head : detector.GetBigBranchHeads()) {
                mBigHeads[head] = true;
            }
            lazy = true;
        }
    }
    const auto nextCore = [&](uint32_t core) {
        if (!toShortestCore) {
            return NextCore(core);
        }
        uint32_t shortest = 0;
        for (uint32_t candidate = 1; candidate < mNumCores; ++candidate) {
            if (mOutputs[candidate].bytes.size() < mOutputs[shortest].bytes.size()) {
                shortest = candidate;
            }
        }
        return shortest;
    };
    uint32_t command = 0;
    uint32_t core = 0;
    while (command < count) {
        if (lazy) {
            LazyFindAndInsertBranch(command, core);
        } else {
            FindAndInsertBranch(command, core);
        }
        command = FindNextNode(command);
        core = nextCore(core);
    }
    ResetIntSwSync();
    SetupLastCmdDone();
    ResetCmdId();
    for (uint32_t c = 0; c < mNumCores; ++c) {
        if (mOutputs[c].bytes.empty()) {
            return false;
        }
    }
    return true;
}

void Splitter::InsertCmdToCodeBuf(uint32_t command, uint32_t core) {
    std::vector<uint8_t>& stream = mOutputs[core].bytes;
    const uint32_t count = GetNumCommands();
    const uint32_t last =
        !EndsGroup(CommandAt(mSource, command)) && command + 1 < count ? command + 1 : command;
    for (uint32_t copied = command; copied <= last; ++copied) {
        const auto offset = static_cast<int32_t>(stream.size());
        const auto first = mSource.bytes.begin() + static_cast<ptrdiff_t>(copied * kCommandBytes);
        stream.insert(stream.end(), first, first + kCommandBytes);
        mCmdIdPairs.try_emplace(copied, CmdPlace{core, offset});
    }
}

void Splitter::FindAndInsertBranch(uint32_t command, uint32_t core) {
    InsertCmdToCodeBuf(command, core);
    UpdateSyncField(command, core);
    if (IsNodeExistDiverge(command)) {
        return;
    }
    uint32_t current = command;
    for (;;) {
        const uint32_t successor = FindSuccessorFrom(current);
        if (successor >= GetNumCommands() || IsNodeExistDiverge(successor)) {
            return;
        }
        InsertCmdToCodeBuf(successor, core);
        current = successor;
    }
}

void Splitter::LazyFindAndInsertBranch(uint32_t command, uint32_t core) {
    const uint32_t count = GetNumCommands();
    do {
        InsertCmdToCodeBuf(command, core);
        UpdateSyncField(command, core);
        command = FindNextNode(command);
    } while (command < count && !mBigHeads[command]);
}

uint32_t Splitter::FindNextNode(uint32_t command) const {
    const uint32_t count = GetNumCommands();
    uint32_t next = command + 1;
    while (next < count && IsPlaced(next)) {
        ++next;
    }
    return next;
}

bool Splitter::IsNodeExistDiverge(uint32_t command) const {
    size_t children = 0;
    for (uint32_t y = 0; y < GetNumCommands() && children < 2; ++y) {
        children += mDepMap.Test(command, y) ? 1 : 0;
    }
    return mParents[command].size() > 1 || children > 1;
}

uint32_t Splitter::FindSuccessorFrom(uint32_t command) const {
    const uint32_t count = GetNumCommands();
    for (uint32_t child = 0; child < count; ++child) {
        if (mDepMap.Test(command, child) && !IsPlaced(child) && child > 0 && IsPlaced(child - 1)) {
            return child;
        }
    }
    return count;
}

const CmdPlace* Splitter::GetPatchInfo(uint32_t node, uint32_t core, uint32_t& parent) const {
    const CmdPlace* furthest = nullptr;
    for (const uint32_t candidate : mParents[node]) {
        // A parent not placed yet runs later on whichever core takes it; its own placement
        // orders it, so it needs no signal here.
        const auto found = mCmdIdPairs.find(candidate);
        if (found == mCmdIdPairs.end() || found->second.core == core) {
            continue;
        }
        if (furthest == nullptr || found->second.offset > furthest->offset) {
            furthest = &found->second;
            parent = candidate;
        }
    }
    return furthest;
}

void Splitter::UpdateSyncField(uint32_t node, uint32_t core) {
    uint32_t parent = 0;
    const CmdPlace* place = GetPatchInfo(node, core, parent);
    if (place == nullptr) {
        return;
    }
    mRelQueue[core].push_back({node, parent});
    CodeObject& parentStream = mOutputs[place->core];
    for (size_t position = place->offset / kCommandBytes; position < CommandCount(parentStream);
         ++position) {
        const Command& command = CommandAt(parentStream, position);
        if (CommandPatcher::GetExtSwcmdDone(command, place->core) ||
            CommandPatcher::GetExtSwcmdDone(command, core)) {
            mRelQueue[core].pop_back();
            return;
        }
    }
    CommandPatcher::SetExtSwcmdDone(CommandAt(parentStream, place->offset / kCommandBytes), core);
    CommandPatcher::SetWaitExtSwcmdDone(
        CommandAt(mOutputs[core], mCmdIdPairs.at(node).offset / kCommandBytes), place->core);
}

void Splitter::ResetIntSwSync() {
    const std::vector<std::vector<uint32_t>> sources = GetReverseSplitMap();
    for (uint32_t core = 0; core < mNumCores; ++core) {
        CodeObject& stream = mOutputs[core];
        const size_t count = CommandCount(stream);
        if (count == 0) {
            continue;
        }
        CommandAt(stream, 0).Set(RegFieldId::WaitIntSwcmdDone, 0);
        for (size_t position = 1; position < count; ++position) {
            const bool ordered = IsXParentOfY(sources[core][position - 1], sources[core][position]);
            CommandAt(stream, position - 1).Set(RegFieldId::IntSwcmdDone, ordered);
            CommandAt(stream, position).Set(RegFieldId::WaitIntSwcmdDone, ordered);
        }
        CommandAt(stream, count - 1).Set(RegFieldId::IntSwcmdDone, 0);
    }
}

void Splitter::SetupLastCmdDone() {
    for (uint32_t core = 0; core < mNumCores; ++core) {
        CodeObject& stream = mOutputs[core];
        const size_t count = CommandCount(stream);
        if (count == 0) {
            continue;
        }
        // The source's last command may now run mid-stream: only a core's last group ends it.
        for (size_t position = 0; position < count; ++position) {
            CommandAt(stream, position).Set(RegFieldId::SwcmdFinishIntEn, 0);
        }
        const bool fusedToLast = count > 1 && !EndsGroup(CommandAt(stream, count - 2));
        CommandAt(stream, fusedToLast ? count - 2 : count - 1).Set(RegFieldId::SwcmdFinishIntEn, 1);
    }
}

void Splitter::ResetCmdId() {
    mCoreToCmdIdPairs.assign(mNumCores, {});
    for (uint32_t core = 0; core < mNumCores; ++core) {
        CodeObject& stream = mOutputs[core];
        for (size_t position = 0; position < CommandCount(stream); ++position) {
            Command& command = CommandAt(stream, position);
            const auto id = static_cast<uint32_t>(position + 1);
            mCoreToCmdIdPairs[core].emplace_back(command.Get(RegFieldId::SwcmdId), id);
            command.Set(RegFieldId::SwcmdId, id);
        }
    }
}

std::vector<std::vector<uint32_t>> Splitter::GetReverseSplitMap() const {
    std::vector<std::vector<uint32_t>> sources(mNumCores);
    for (uint32_t core = 0; core < mNumCores; ++core) {
        sources[core].assign(CommandCount(mOutputs[core]), GetNumCommands());
    }
    for (const auto& [id, place] : mCmdIdPairs) {
        sources[place.core][static_cast<size_t>(place.offset) / kCommandBytes] = id;
    }
    return sources;
}

uint32_t Splitter::FindOriCmdId(uint32_t core, int32_t offset) const {
    for (uint32_t id = 0; id < GetNumCommands(); ++id) {
        const auto found = mCmdIdPairs.find(id);
        if (found != mCmdIdPairs.end() && found->second.core == core &&
            found->second.offset == offset) {
            return id;
        }
    }
    return GetNumCommands();
}

void Splitter::GenSplittedBindingTable(const dla::MemoryMap& memoryMap, bool ioOnly) {
    for (const dla::Binding& binding : mSource.bindings.GetBindings()) {
        if (ioOnly) {
            const dla::MemoryMap::BufferInfo* buffer = memoryMap.QueryBufferInfo(binding.mObjId);
            if (buffer == nullptr || (buffer->bufferType != BufferType::Input &&
                                      buffer->bufferType != BufferType::Output)) {
                continue;
            }
        }
        const auto found = mCmdIdPairs.find(binding.mOffset / kCommandBytes);
        if (found == mCmdIdPairs.end()) {
            continue;
        }
        dla::Binding::Attrs attrs;
        attrs.mValue = binding.mAttrs.mValue & 0xF;
        mOutputs[found->second.core].bindings.AddBinding(
            static_cast<uint32_t>(found->second.offset) + binding.mOffset % kCommandBytes,
            binding.mObjId, binding.mOffsetInObject, attrs);
    }
}

void Splitter::RewriteCodeBufByMulti(std::vector<uint8_t>& destination) const {
    destination.clear();
    for (uint32_t core = 0; core < mNumCores; ++core) {
        destination.insert(destination.end(), mOutputs[core].bytes.begin(),
                           mOutputs[core].bytes.end());
    }
}

std::vector<CodeObject> Splitter::CreateCodeObj(std::span<const uint8_t* const> data,
                                                std::span<const uint64_t> sizes) {
    std::vector<CodeObject> objects(std::min(data.size(), sizes.size()));
    for (size_t i = 0; i < objects.size(); ++i) {
        if (data[i] != nullptr && sizes[i] != 0) {
            objects[i].bytes.assign(data[i], data[i] + sizes[i]);
        }
    }
    return objects;
}

void Splitter::DumpDepMap(std::ostream& out) const {
    for (uint32_t x = 0; x < GetNumCommands(); ++x) {
        out << "Node " << x << ": ";
        for (uint32_t y = 0; y < GetNumCommands(); ++y) {
            out << (y == 0 ? "" : " ") << (mDepMap.Test(x, y) ? 1 : 0);
        }
        out << "\n";
    }
}

void Splitter::DumpCmdIdPairsMap(std::ostream& out) const {
    out << "{\n    \"CoreToCmdIdPairsMap\": [\n";
    for (size_t core = 0; core < mCoreToCmdIdPairs.size(); ++core) {
        out << "        {\n            \"Core\": " << core << ",\n            \"CmdIdPairs\": [\n";
        const auto& pairs = mCoreToCmdIdPairs[core];
        for (size_t i = 0; i < pairs.size(); ++i) {
            out << "                { \"CmdId\": " << pairs[i].first
                << ", \"NewCmdId\": " << pairs[i].second << " }"
                << (i + 1 < pairs.size() ? "," : "") << "\n";
        }
        out << "            ]\n        }" << (core + 1 < mCoreToCmdIdPairs.size() ? "," : "")
            << "\n";
    }
    out << "    ]\n}\n";
}

void Splitter::DumpRelQueue() const {
    std::string text = "==------------ NodeSyncs ------------==\n";
    size_t syncs = 0;
    for (uint32_t core = 0; core < mNumCores; ++core) {
        text += fmt::format("KRIX[{}]\n", core);
        for (const NodeSync& sync : mRelQueue[core]) {
            text += fmt::format(" ├ {} awake {}\n", sync.parent, sync.node);
            ++syncs;
        }
    }
    text += fmt::format("syncCount:{}\n", syncs);
    text += "==------------ NodeOnCore ------------==\n";
    for (uint32_t core = 0; core < mNumCores; ++core) {
        text += fmt::format("KRIX[{}] total {}:", core, CommandCount(mOutputs[core]));
        for (const auto& [id, place] : mCmdIdPairs) {
            if (place.core != core) {
                continue;
            }
            if (id > kListedIds) {
                text += "...";
                break;
            }
            text += fmt::format("{},", id);
        }
        text += "\n";
    }
    text += fmt::format("Total NumNode:{}\n", GetNumCommands());
    QAVREN_LOG(INFO) << text;
}

}  // namespace qavren::platforms::krix_device::V1_X
