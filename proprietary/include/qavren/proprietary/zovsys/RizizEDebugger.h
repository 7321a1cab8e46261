#pragma once

// Runs a program of the micro-processor one grouped subgraph at a time, and an accelerator
// subgraph one command (or fused pair) at a time, timing every step in the timing report. Without
// a console it profiles each operation; with one it halts before every subgraph that carries a
// breakpoint and takes commands: show progress, dump or patch command buffers, set breakpoints,
// dump tensors and choose how to execute. The program is left as the debugger found it, but for
// the words that the console's "w" and "wm" wrote.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/zovsys/NodeBuilder.h"
#include "qavren/target/TargetId.h"

namespace qavren::platforms::zovsys::V1_0 {

class RizizEDevice;

class RizizEDebugger {
public:
    using Parser = Node::NodeParserWrapper;

    enum Mode : uint32_t {
        kInteractive = 0,
        /// Per-operation profiling: every subgraph runs step by step, without a console.
        kNonInteractive = 1,
    };

    /// The program being debugged and what the run changed in it.
    class DebuggingContext {
    public:
        DebuggingContext(dla::CompiledResult& result, const Parser& program);
        /// Puts back every field that the run changed; the status that the program wrote last
        /// stays.
        ~DebuggingContext();
        DebuggingContext(const DebuggingContext&) = delete;
        DebuggingContext& operator=(const DebuggingContext&) = delete;

        /// Meta `index`'s command bytes: those of its single core (`core` < 0) or of core 0 or 1.
        std::span<uint8_t> GetCodeBuf(uint32_t index, int core) const;
        Parser GetMeta(uint32_t index) const;
        uint32_t GetMetaType(uint32_t index) const;
        compiler::TargetId::Kind GetKind(uint32_t index) const {
            return grouped[index]->GetTargetKind();
        }

        /// Makes meta `index` the program's one meta, without dependencies.
        void Select(uint32_t index);
        /// Makes meta `index`'s single-core stream `count` commands from byte `offset`, and the
        /// program run on the single core.
        void RestrictStream(uint32_t index, uint32_t offset, uint32_t count);
        /// Remembers a command word before a step changes it.
        void SaveWord(uint8_t* word);
        /// Puts back the command words saved since the last call.
        void RestoreWords();

        dla::CompiledResult& result;
        const std::vector<std::unique_ptr<dla::CompiledResult>>& grouped;
        /// The program's buffer in the micro-processor's memory manager.
        uint64_t handle;
        uint32_t metaCount;
        /// Per meta: the offset of its section, and its single core's command count (0 for other
        /// hardware).
        std::vector<uint32_t> headers;
        std::vector<uint32_t> commandCounts;
        const Parser& parser;

    private:
        /// A field of the program and the bytes that it held first.
        struct Saved {
            std::span<uint8_t> field;
            std::vector<uint8_t> bytes;
        };

        /// Keeps the first bytes of a field; later calls for it do nothing.
        void Save(std::span<uint8_t> field);

        std::span<uint8_t> mWhole;
        std::vector<Saved> mFields;
        std::vector<std::pair<uint8_t*, uint32_t>> mWords;
        /// The flags word before the core mode was changed.
        std::optional<uint64_t> mCoreMode;
    };

    /// Reads commands from `in` in interactive mode; writes all its text to `out`.
    RizizEDebugger(RizizEDevice& device, Mode mode, std::istream& in, std::ostream& out);
    /// Without a console: standard input and standard error.
    RizizEDebugger(RizizEDevice& device, Mode mode);

    /// Runs the whole program; true when every subgraph ran.
    bool Execute(dla::CompiledResult& result, const Parser& program);

    /// Adds the times that the program wrote into `meta` to the timing report, by its hardware.
    void GenerateProfilingReport(const Parser& meta, const dla::CompiledResult* result,
                                 uint32_t subgraph, uint32_t command, bool withOpName) const;

private:
    /// The operations of each command, by command index.
    using DebugInfo = std::map<uint64_t, std::vector<std::pair<uint32_t, std::string>>>;

    /// True to execute the current subgraph now; nothing at the end of the input.
    std::optional<bool> HandleUserInput(DebuggingContext& context);
    bool Inference(DebuggingContext& context);
    bool ExecuteOneSubgraph(uint64_t codeHandle, compiler::TargetId::Kind kind);
    void PrepareForStepExecution(DebuggingContext& context);
    std::string GetCurrentOpIdxAndName() const;
    void DumpSubgraphTensors(DebuggingContext& context);
    void DumpTensors(DeviceMemoryManager& manager, const dla::MemoryMap& map,
                     const dla::BindingTable& bindings, std::span<const uint8_t> code);
    void PrintDebuggerUsage(bool detailed) const;

    // The console's commands; false for an operand that fails.
    bool ShowProgress(const DebuggingContext& context, const std::string& line);
    bool DumpCommands(const DebuggingContext& context, const std::string& line);
    bool SelectExecution(const std::string& line);
    bool ToggleBreakpoint(const DebuggingContext& context, const std::string& line, bool& execute);
    bool WriteCommands(const DebuggingContext& context, const std::string& line);
    bool DumpCommandsOf(const DebuggingContext& context, int core, int index);
    /// The numbers as the console gave them; one that does not fit 32 bits fails.
    bool WriteCommandsOf(const DebuggingContext& context, int core, const std::string& offset,
                         const std::string& value, const std::string& mask);

    uint32_t GetTimerSubgraphIndex() const;
    std::string KindName(const DebuggingContext& context, uint32_t index) const;

    std::istream& mIn;
    std::ostream& mOut;
    std::vector<std::optional<DebugInfo>> mDebugInfos;
    Mode mMode;
    uint32_t mCurrentSubgraph = 0;
    uint32_t mStepStartCmd = 0;
    uint32_t mStepEndCmd = 0;
    RizizEDevice* mDevice;
    std::vector<bool> mBreakpoints;
    bool mStepExecution;
    bool mDumpAfterInference = false;
};

}  // namespace qavren::platforms::zovsys::V1_0
