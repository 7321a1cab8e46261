#pragma once

// Spreads one accelerator command stream over the cores: which core runs each command, the
// cross-core signals and waits between them, and the per-core streams with their bindings.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "qavren/proprietary/krix/codegen/CommandDependencies.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/zovsys/CommandMeta.h"

namespace qavren::platforms::krix_device::V1_X {

using zovsys::CodeObject;
using Command = krix::V1_X::Command;

/// Number of 448-byte commands in a code object.
inline size_t CommandCount(const CodeObject& code) {
    return code.bytes.size() / krix::V1_X::kCommandBytes;
}

/// The command at a position of a code object, which must hold it. Commands have alignment 1.
inline Command& CommandAt(CodeObject& code, size_t position) {
    return *reinterpret_cast<Command*>(code.bytes.data() + position * krix::V1_X::kCommandBytes);
}
inline const Command& CommandAt(const CodeObject& code, size_t position) {
    return *reinterpret_cast<const Command*>(code.bytes.data() +
                                             position * krix::V1_X::kCommandBytes);
}

/// Whether the command ends its group; when it does not, the next command is fused to it.
inline bool EndsGroup(const Command& command) {
    return command.Get(krix::V1_X::RegFieldId::LayerEnd) != 0;
}

/// Reads and sets the cross-core flags of a command for core 0 or 1; other cores read false and
/// change nothing.
class CommandPatcher {
public:
    /// When the command is done, signal the core.
    static void SetExtSwcmdDone(Command& command, uint32_t core);
    /// Before the command starts, wait for the signal of the core.
    static void SetWaitExtSwcmdDone(Command& command, uint32_t core);
    static bool GetExtSwcmdDone(const Command& command, uint32_t core);
    static bool GetWaitExtSwcmdDone(const Command& command, uint32_t core);
    static void SetExtSwcmdDoneImpl(Command& command, uint32_t core);
    static void SetWaitExtSwcmdDoneImpl(Command& command, uint32_t core);
};

/// Where a command's copy went: the core and the byte offset of the copy in that core's stream.
struct CmdPlace {
    uint32_t core = 0;
    int32_t offset = 0;
};

/// Distributes the commands of one stream over the cores. The source and the outputs belong to
/// the caller; the outputs, one per core, are empty on entry and receive the copies.
class Splitter {
public:
    Splitter(const CodeObject& source, std::span<CodeObject> outputs, uint32_t numCores,
             const dla::BindingTable& bindings);
    /// From the dependency matrix of a multicore hint and its big-branch heads.
    Splitter(krix::DependencyMatrix depMap, const CodeObject& source, std::span<CodeObject> outputs,
             uint32_t numCores, const uint32_t* bigHeads, size_t count);

    /// Splits the stream; true when every core received at least one command. With
    /// `toShortestCore` each branch goes to the shortest stream, else the cores take turns.
    bool GetSplittedCmdBy(bool toShortestCore);

    /// The per-core binding tables from the source's bindings; with `ioOnly`, only those of
    /// objects in Input and Output buffers.
    void GenSplittedBindingTable(const dla::MemoryMap& memoryMap, bool ioOnly);
    /// The per-core streams one after the other, core 0 first.
    void RewriteCodeBufByMulti(std::vector<uint8_t>& destination) const;
    /// One code object per entry, holding a copy of the bytes when both pointer and size are
    /// non-zero.
    static std::vector<CodeObject> CreateCodeObj(std::span<const uint8_t* const> data,
                                                 std::span<const uint64_t> sizes);

    static krix::DependencyMatrix BuildDepMap(std::span<const uint8_t> code,
                                              const dla::BindingTable& bindings) {
        return krix::BuildDependencyMatrix(code, bindings);
    }

    bool IsXParentOfY(uint32_t x, uint32_t y) const { return mDepMap.Test(x, y); }
    bool IsBigHead(uint32_t command) const { return mBigHeads[command]; }
    /// The source command whose copy sits at that byte offset of the core's stream.
    uint32_t FindOriCmdId(uint32_t core, int32_t offset) const;
    const std::unordered_map<uint32_t, CmdPlace>& GetCmdIdPairs() const { return mCmdIdPairs; }
    const krix::DependencyMatrix& GetDepMap() const { return mDepMap; }
    /// Per core, position -> source command.
    std::vector<std::vector<uint32_t>> GetReverseSplitMap() const;
    uint32_t GetNumCores() const { return mNumCores; }
    uint32_t GetNumCommands() const { return static_cast<uint32_t>(mDepMap.GetSize()); }

    void DumpDepMap(std::ostream& out) const;
    void DumpCmdIdPairsMap(std::ostream& out) const;
    void DumpRelQueue() const;

private:
    struct NodeSync {
        uint32_t node;
        uint32_t parent;
    };

    void SetParentsList();
    uint32_t NextCore(uint32_t core) const;
    void InsertCmdToCodeBuf(uint32_t command, uint32_t core);
    void FindAndInsertBranch(uint32_t command, uint32_t core);
    void LazyFindAndInsertBranch(uint32_t command, uint32_t core);
    /// The next higher command not yet placed, or the command count.
    uint32_t FindNextNode(uint32_t command) const;
    bool IsNodeExistDiverge(uint32_t command) const;
    /// The lowest child whose predecessor is placed, or the command count.
    uint32_t FindSuccessorFrom(uint32_t command) const;
    void UpdateSyncField(uint32_t node, uint32_t core);
    /// The parent on another core whose copy lies furthest into its stream.
    const CmdPlace* GetPatchInfo(uint32_t node, uint32_t core, uint32_t& parent) const;
    void ResetIntSwSync();
    void SetupLastCmdDone();
    void ResetCmdId();
    bool IsPlaced(uint32_t command) const { return mCmdIdPairs.contains(command); }

    krix::DependencyMatrix mDepMap;
    const CodeObject& mSource;
    std::span<CodeObject> mOutputs;
    uint32_t mNumCores;
    std::unordered_map<uint32_t, CmdPlace> mCmdIdPairs;
    std::vector<std::vector<NodeSync>> mRelQueue;
    std::vector<std::vector<uint32_t>> mParents;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> mCoreToCmdIdPairs;
    std::vector<bool> mBigHeads;
    bool mFromHint = false;
};

}  // namespace qavren::platforms::krix_device::V1_X
