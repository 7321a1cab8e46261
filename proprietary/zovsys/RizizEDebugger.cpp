#include "qavren/proprietary/zovsys/RizizEDebugger.h"

#include <fmt/format.h>

#include <cxxopts.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <regex>

#include "qavren/common/Logging.h"
#include "qavren/common/OptionRegistry.h"
#include "qavren/common/Timer.h"
#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/zovsys/CommandMeta.h"
#include "qavren/proprietary/zovsys/DeviceDebugger.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/proprietary/zovsys/RizizEDevice.h"
#include "qavren/proprietary/zovsys/RizizEMockMemoryManager.h"
#include "qavren/runtime/DeviceOptions.h"

namespace qavren::platforms::zovsys::V1_0 {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using krix_linux::V1_X::KRIXDebugger;

// The nodes of the program's header.
constexpr size_t kFlagsNode = 7;
constexpr size_t kMetaCountNode = 8;
constexpr size_t kSuccessorsNode = 9;
constexpr size_t kPredecessorsNode = 10;
constexpr size_t kFirstMetaNode = 11;
constexpr unsigned kCoreModeShift = 62;

// The fields of a meta, and of the section of its first code object.
constexpr size_t kTypeField = 0;
constexpr size_t kDriverTimeField = 1;
constexpr size_t kHardwareTimeField = 2;
constexpr size_t kIndexField = 10;
constexpr size_t kCodeObjectField = 12;
constexpr size_t kDescriptorsField = 13;
constexpr size_t kCommandsField = 16;
constexpr size_t kStartOffsetField = 4;
constexpr size_t kCommandCountField = 5;

constexpr uint32_t kAcceleratorType = 2;
constexpr uint32_t kDmaType = 4;
constexpr uint64_t kSingleCoreMode = 1;

const char kInvalidOperand[] = "Invalid operand, please check the usage again.\n";
const char kStatusLine[] = "=====================================================\n";

bool IsVpu(compiler::TargetId::Kind kind) {
    return kind == 100 || kind == 101;
}

/// A number of the console's syntax, decimal or hexadecimal after its "0x" or "0X"; nothing when
/// it does not fit the type.
template <typename T>
std::optional<T> ParseNumber(const std::string& text) {
    const bool hexadecimal =
        text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hexadecimal ? 2 : 0);
    const char* last = text.data() + text.size();
    T value{};
    const auto [end, error] = std::from_chars(first, last, value, hexadecimal ? 16 : 10);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

const OptionRegistry<UndocumentedOptionTraits> kDebuggerOptions{{
    {"output-dir", "Directory, under the working one, of the debugger's tensor dumps",
     cxxopts::value<std::string>()},
}};

/// Where tensor dumps go: the runtime option "output-dir" when it is given, else the working
/// directory.
std::string OutputDirectory(const DeviceOptions& options) {
    const cxxopts::OptionValue* value = options["output-dir"];
    return value != nullptr && value->count() != 0 ? value->as<std::string>() : std::string();
}

}  // namespace

RizizEDebugger::DebuggingContext::DebuggingContext(dla::CompiledResult& result,
                                                   const Parser& program)
    : result(result),
      grouped(RizizECompiledResult::Of(result)->GetGroupedResults()),
      handle(result.GetMemoryMap().QueryBufferInfo(result.GetCodeObjId(0))->handle),
      metaCount(program.At(kMetaCountNode).Get<uint32_t>()),
      parser(program),
      mWhole(program.GetBytes()) {
    for (uint32_t index = 0; index < metaCount; ++index) {
        headers.push_back(program.At(kFirstMetaNode + index).Get<uint32_t>());
        commandCounts.push_back(GetMetaType(index) == kAcceleratorType ? GetMeta(index)
                                                                             .At(kCodeObjectField)
                                                                             .Follow()
                                                                             .At(kCommandCountField)
                                                                             .Get<uint32_t>()
                                                                       : 0);
    }
}

RizizEDebugger::DebuggingContext::~DebuggingContext() {
    RestoreWords();
    for (const Saved& saved : mFields) {
        std::copy(saved.bytes.begin(), saved.bytes.end(), saved.field.begin());
    }
    if (mCoreMode) {
        // The status that the last run wrote into the same word stays.
        const Parser flags = parser.At(kFlagsNode);
        const uint64_t mask = uint64_t{3} << kCoreModeShift;
        flags.Set<uint64_t>((flags.Get<uint64_t>() & ~mask) | (*mCoreMode & mask));
    }
}

RizizEDebugger::Parser RizizEDebugger::DebuggingContext::GetMeta(uint32_t index) const {
    return parser.At(kFirstMetaNode + index).Follow();
}

uint32_t RizizEDebugger::DebuggingContext::GetMetaType(uint32_t index) const {
    return GetMeta(index).At(kTypeField).Get<uint32_t>();
}

std::span<uint8_t> RizizEDebugger::DebuggingContext::GetCodeBuf(uint32_t index, int core) const {
    const size_t field =
        GetMetaType(index) == kAcceleratorType ? kCommandsField + 1 + core : kDescriptorsField;
    return GetMeta(index).At(field).Follow().GetBytes();
}

void RizizEDebugger::DebuggingContext::Save(std::span<uint8_t> field) {
    const bool known = std::ranges::any_of(
        mFields, [&](const Saved& saved) { return saved.field.data() == field.data(); });
    if (!known) {
        mFields.push_back({field, {field.begin(), field.end()}});
    }
}

void RizizEDebugger::DebuggingContext::Select(uint32_t index) {
    const Parser count = parser.At(kMetaCountNode);
    const Parser first = parser.At(kFirstMetaNode);
    const Parser meta = GetMeta(index).At(kIndexField);
    Save(count.GetBytes());
    Save(first.GetBytes());
    Save(meta.GetBytes());
    // A program of one meta has its fence and its time where the whole one keeps the pointers of
    // its other metas and its fence.
    for (size_t node = kFirstMetaNode + 1; node <= kFirstMetaNode + metaCount; ++node) {
        Save(parser.At(node).GetBytes());
    }
    // The first successor list and the first predecessor count are now those of the one meta.
    for (const size_t list : {kSuccessorsNode, kPredecessorsNode}) {
        const uint32_t offset = parser.At(list).Get<uint32_t>();
        Save(mWhole.subspan(offset, sizeof(uint32_t)));
        std::fill_n(mWhole.begin() + offset, sizeof(uint32_t), uint8_t{0});
    }
    count.Set<uint32_t>(1);
    first.Set<uint32_t>(headers[index]);
    meta.Set<uint32_t>(0);
}

void RizizEDebugger::DebuggingContext::RestrictStream(uint32_t index, uint32_t offset,
                                                      uint32_t count) {
    const Parser section = GetMeta(index).At(kCodeObjectField).Follow();
    const Parser start = section.At(kStartOffsetField);
    const Parser length = section.At(kCommandCountField);
    Save(start.GetBytes());
    Save(length.GetBytes());
    start.Set<uint32_t>(offset);
    length.Set<uint32_t>(count);
    const Parser flags = parser.At(kFlagsNode);
    if (!mCoreMode) {
        mCoreMode = flags.Get<uint64_t>();
    }
    const uint64_t mask = uint64_t{3} << kCoreModeShift;
    flags.Set<uint64_t>((flags.Get<uint64_t>() & ~mask) | (kSingleCoreMode << kCoreModeShift));
}

void RizizEDebugger::DebuggingContext::SaveWord(uint8_t* word) {
    uint32_t value;
    std::memcpy(&value, word, sizeof(value));
    mWords.emplace_back(word, value);
}

void RizizEDebugger::DebuggingContext::RestoreWords() {
    for (const auto& [word, value] : mWords) {
        std::memcpy(word, &value, sizeof(value));
    }
    mWords.clear();
}

RizizEDebugger::RizizEDebugger(RizizEDevice& device, Mode mode, std::istream& in, std::ostream& out)
    : mIn(in), mOut(out), mMode(mode), mDevice(&device), mStepExecution(mode == kNonInteractive) {}

RizizEDebugger::RizizEDebugger(RizizEDevice& device, Mode mode)
    : RizizEDebugger(device, mode, std::cin, std::cerr) {}

std::string RizizEDebugger::KindName(const DebuggingContext& context, uint32_t index) const {
    return compiler::TargetId::GetName(context.GetKind(index));
}

uint32_t RizizEDebugger::GetTimerSubgraphIndex() const {
    return static_cast<uint32_t>(NamedScopeTimerManager::GetInstance().GetSubgraphIndex());
}

bool RizizEDebugger::Execute(dla::CompiledResult& result, const Parser& program) {
    DebuggingContext context(result, program);
    const uint32_t count = context.metaCount;
    mBreakpoints.assign(count, true);
    mDebugInfos.assign(count, std::nullopt);
    if (mMode == kInteractive) {
        mOut << fmt::format("Number of subgraphs: {}\n", count);
        for (uint32_t index = 0; index < count; ++index) {
            mOut << fmt::format("subgraph #{}: {} device\n", index, KindName(context, index));
        }
    }
    for (uint32_t index = 0; index < count; ++index) {
        for (const dla::RawSection& section : context.grouped[index]->GetRawSections()) {
            const std::unique_ptr<dla::DebugInfo> info =
                dla::DebugInfoSection::Deserialize(section);
            if (info == nullptr) {
                continue;
            }
            DebugInfo& operations = mDebugInfos[index].emplace();
            for (const auto& [command, infos] : info->mOffsetToInstInfosMap) {
                for (const dla::DebugInfo::SourceInfo& source : infos.sourceInfos) {
                    operations[command].emplace_back(source.index, source.name);
                }
            }
        }
    }

    while (mCurrentSubgraph < count) {
        context.Select(mCurrentSubgraph);
        if (mMode == kInteractive) {
            const std::optional<bool> execute = HandleUserInput(context);
            if (!execute) {
                return false;
            }
            if (!*execute) {
                continue;
            }
        }
        if (mStepExecution) {
            PrepareForStepExecution(context);
        }
        const bool ran = Inference(context);
        context.RestoreWords();
        if (!ran) {
            return false;
        }
        if (mStepExecution && mStepEndCmd < context.commandCounts[mCurrentSubgraph]) {
            continue;
        }
        mStepStartCmd = 0;
        mStepEndCmd = 0;
        ++mCurrentSubgraph;
        mStepExecution = mMode == kNonInteractive;
        if (mCurrentSubgraph < count) {
            NamedScopeTimerManager::GetInstance().IncreaseSubgraphIndex();
        }
    }
    return true;
}

bool RizizEDebugger::Inference(DebuggingContext& context) {
    const uint32_t subgraph = mCurrentSubgraph;
    if (mMode == kInteractive) {
        mOut << fmt::format("Ready to execute subgraph #{} ({} device) from cmdIdx #{}\n", subgraph,
                            KindName(context, subgraph), mStepStartCmd);
    }
    const Parser meta = context.GetMeta(subgraph);
    const bool succeeded = ExecuteOneSubgraph(context.handle, context.GetKind(subgraph));
    GenerateProfilingReport(meta, nullptr, GetTimerSubgraphIndex(), mStepStartCmd, mStepExecution);
    if (mDumpAfterInference) {
        DumpSubgraphTensors(context);
    }
    return succeeded;
}

bool RizizEDebugger::ExecuteOneSubgraph(uint64_t codeHandle, compiler::TargetId::Kind kind) {
    auto& manager = static_cast<RizizEMockMemoryManager&>(mDevice->GetDeviceMemoryManager());
    if (!manager.SyncBuffer(codeHandle)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine code buffer sync failed";
    }
    if (!manager.SyncBuffers(BufferType::Input)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine input buffer sync failed";
    }
    const std::string operation =
        mStepExecution && !IsVpu(kind) ? GetCurrentOpIdxAndName() : std::string();
    const uint32_t subgraph = GetTimerSubgraphIndex();
    bool succeeded;
    {
        const NamedScopeTimer timer(
            {fmt::format("execute#{}#{}", subgraph, mStepStartCmd),
             fmt::format("Execute On Device ({} - subgraph#{}{})",
                         compiler::TargetId::GetName(kind), subgraph, operation),
             "ZOVSys", "ZOVSys Device Status (LEVEL 2)"});
        succeeded = mDevice->GetEngine().Execute(manager.GetOwner(codeHandle).second);
    }
    if (mMode == kInteractive) {
        mOut << fmt::format("{} completed{}\n", mStepExecution ? "Subcommand" : "Subgraph",
                            succeeded ? "" : " with error reported from libzovsys");
    }
    return succeeded;
}

void RizizEDebugger::PrepareForStepExecution(DebuggingContext& context) {
    const uint32_t subgraph = mCurrentSubgraph;
    if (context.GetMetaType(subgraph) != kAcceleratorType) {
        return;
    }
    mStepStartCmd = mStepEndCmd;
    const std::span<uint8_t> commands = context.GetCodeBuf(subgraph, -1);
    // The interrupt words of the step's commands change for this run only.
    for (uint32_t index = mStepStartCmd; index < mStepStartCmd + 2; ++index) {
        const uint64_t word = uint64_t{index} * krix::V1_X::kCommandBytes +
                              4 * static_cast<uint64_t>(krix::V1_X::RegId::TileCntInt);
        if (word + 4 <= commands.size()) {
            context.SaveWord(commands.data() + word);
        }
    }
    const auto [offset, next] = KRIXDebugger::PrepareForStepExecution(commands, mStepStartCmd);
    mStepEndCmd = next;
    context.RestrictStream(subgraph, offset, next - mStepStartCmd);
}

void RizizEDebugger::GenerateProfilingReport(const Parser& meta, const dla::CompiledResult*,
                                             uint32_t subgraph, uint32_t command,
                                             bool withOpName) const {
    const double driverMs = meta.At(kDriverTimeField).Get<uint32_t>() / 1000.0;
    const double ipMs = meta.At(kHardwareTimeField).Get<uint32_t>() / 1000.0;
    std::string operation = withOpName ? GetCurrentOpIdxAndName() : std::string();
    switch (meta.At(kTypeField).Get<uint32_t>()) {
        case kDmaType:
            edma_linux::V2_0::EDMADebugger(mOut).GenerateProfilingReport(
                std::move(operation), subgraph, command, driverMs, ipMs);
            return;
        case kAcceleratorType:
            KRIXDebugger(mOut).GenerateProfilingReport(std::move(operation), subgraph, command,
                                                       driverMs, ipMs);
            return;
        default:
            QAVREN_LOG(ERROR) << "Only support profiling for KRIX/VPU/EDMA\n";
    }
}

std::string RizizEDebugger::GetCurrentOpIdxAndName() const {
    if (mCurrentSubgraph >= mDebugInfos.size() || !mDebugInfos[mCurrentSubgraph]) {
        return "";
    }
    const DebugInfo& info = *mDebugInfos[mCurrentSubgraph];
    std::string locations;
    std::string names;
    const uint32_t last = std::max(mStepEndCmd, mStepStartCmd + 1);
    for (uint32_t command = mStepStartCmd; command < last; ++command) {
        const auto found = info.find(command);
        if (found == info.end() || found->second.empty()) {
            locations += "#N/A";
            names += "Data Conversion/Relayout Opt + ";
            continue;
        }
        for (const auto& [index, name] : found->second) {
            locations += fmt::format("#{}", index);
            names += name + " + ";
        }
    }
    names.resize(names.size() - 3);
    return "location" + locations + ": " + names;
}

std::optional<bool> RizizEDebugger::HandleUserInput(DebuggingContext& context) {
    const uint32_t subgraph = mCurrentSubgraph;
    if (!mBreakpoints[subgraph]) {
        return true;
    }
    mOut << fmt::format("Halted at software breakpoint on subgraph #{} ({} device)\n", subgraph,
                        KindName(context, subgraph));
    PrintDebuggerUsage(false);
    std::string line;
    while (true) {
        if (!std::getline(mIn, line)) {
            return std::nullopt;
        }
        if (!line.empty()) {
            break;
        }
        PrintDebuggerUsage(false);
    }
    bool handled = false;
    bool execute = false;
    switch (line[0]) {
        case 'a':
            handled = execute = ShowProgress(context, line);
            break;
        case 'c':
            handled = execute = DumpCommands(context, line);
            break;
        case 'e':
            handled = execute = SelectExecution(line);
            break;
        case 'm':
            PrintDebuggerUsage(true);
            handled = true;
            break;
        case 's':
            handled = ToggleBreakpoint(context, line, execute);
            break;
        case 't':
            if (line == "t") {
                DumpSubgraphTensors(context);
                handled = execute = true;
            }
            break;
        case 'w':
            handled = execute = WriteCommands(context, line);
            break;
        default:
            break;
    }
    if (!handled) {
        mOut << kInvalidOperand;
    }
    return execute;
}

bool RizizEDebugger::ShowProgress(const DebuggingContext& context, const std::string& line) {
    if (line != "a") {
        return false;
    }
    mOut << kStatusLine;
    for (uint32_t index = 0; index < context.metaCount; ++index) {
        mOut << fmt::format("subgraph #{}({}): {{status: {}, sw breakpoint: {}}}{}\n", index,
                            KindName(context, index),
                            index < mCurrentSubgraph ? "completed" : "ready",
                            mBreakpoints[index] ? "enabled" : "disabled",
                            index == mCurrentSubgraph ? " <--- we are here" : "");
    }
    mOut << kStatusLine;
    return true;
}

bool RizizEDebugger::DumpCommands(const DebuggingContext& context, const std::string& line) {
    static const std::regex kSingle("c (-?[0-9]+)");
    static const std::regex kMulti("cm ([0-9]+) (-?[0-9]+)");
    std::smatch match;
    if (std::regex_match(line, match, kSingle)) {
        mOut << "Select command buffer for single-core\n";
        const std::optional<int> index = ParseNumber<int>(match[1]);
        return index && DumpCommandsOf(context, -1, *index);
    }
    if (std::regex_match(line, match, kMulti)) {
        const std::optional<int> core = ParseNumber<int>(match[1]);
        const std::optional<int> index = ParseNumber<int>(match[2]);
        if (!core) {
            return false;
        }
        mOut << fmt::format("Select command buffer for multi-core: core #{}\n", *core);
        return *core <= 1 && index && DumpCommandsOf(context, *core, *index);
    }
    return false;
}

bool RizizEDebugger::DumpCommandsOf(const DebuggingContext& context, int core, int index) {
    const uint32_t subgraph = mCurrentSubgraph;
    const uint32_t type = context.GetMetaType(subgraph);
    if (type != kAcceleratorType && type != kDmaType) {
        mOut << fmt::format("Not support dumping {} commands\n",
                            static_cast<uint32_t>(context.GetKind(subgraph)));
        return false;
    }
    const std::span<uint8_t> bytes = context.GetCodeBuf(subgraph, core);
    const uint64_t size =
        type == kAcceleratorType ? krix::V1_X::kCommandBytes : Edma20CommandMeta::kDescriptorBytes;
    const uint64_t count = bytes.size() / size;
    if (index >= 0 && static_cast<uint64_t>(index) >= count) {
        mOut << fmt::format("Command Index (#{}) exceeds the length of command list ({})\n", index,
                            count);
        return false;
    }
    if (index >= 0) {
        mOut << fmt::format("Dump command #{}:\n", index);
    } else {
        mOut << fmt::format("Dump all the {} commands:\n", count);
    }
    if (type == kAcceleratorType) {
        KRIXDebugger(mOut).DumpCommand(bytes, index);
    }
    return true;
}

bool RizizEDebugger::SelectExecution(const std::string& line) {
    const uint32_t subgraph = mCurrentSubgraph;
    if (line == "e") {
        mDumpAfterInference = false;
        mOut << fmt::format("Execute subgraph #{}{}...\n", subgraph,
                            mStepExecution ? " by step execution" : "");
        return true;
    }
    if (line == "e+p") {
        mDumpAfterInference = false;
        mOut << fmt::format("Execute subgraph #{} by step execution...\n", subgraph);
        mStepExecution = true;
        return true;
    }
    if (line == "e+t") {
        mDumpAfterInference = false;
        mOut << fmt::format("Execute subgraph #{} and dump tensor after inference...\n", subgraph);
        mDumpAfterInference = true;
        return true;
    }
    return false;
}

bool RizizEDebugger::ToggleBreakpoint(const DebuggingContext& context, const std::string& line,
                                      bool& execute) {
    static const std::regex kToggle("s ([0-9]+)");
    std::smatch match;
    if (!std::regex_match(line, match, kToggle)) {
        return false;
    }
    const std::optional<uint64_t> parsed = ParseNumber<uint64_t>(match[1]);
    const uint64_t id = parsed.value_or(std::numeric_limits<uint64_t>::max());
    if (id >= context.metaCount) {
        mOut << fmt::format("Subgraph ID (#{}) exceeds the number of subgraphs ({})\n",
                            match[1].str(), context.metaCount);
        return false;
    }
    mBreakpoints[id] = !mBreakpoints[id];
    mOut << fmt::format("{} software breakpoint at subgraph #{}\n",
                        mBreakpoints[id] ? "Set" : "Clear", id);
    execute = id == mCurrentSubgraph && !mBreakpoints[id];
    return true;
}

bool RizizEDebugger::WriteCommands(const DebuggingContext& context, const std::string& line) {
    static const std::regex kSingle(
        "w (0[xX][0-9a-fA-F]+) (0[xX][0-9a-fA-F]+) (0[xX][0-9a-fA-F]+)");
    static const std::regex kMulti(
        "wm ([0-9]+) (0[xX][0-9a-fA-F]+) (0[xX][0-9a-fA-F]+) (0[xX][0-9a-fA-F]+)");
    std::smatch match;
    if (std::regex_match(line, match, kSingle)) {
        return WriteCommandsOf(context, -1, match[1], match[2], match[3]);
    }
    if (std::regex_match(line, match, kMulti)) {
        const std::optional<int> core = ParseNumber<int>(match[1]);
        return core && *core <= 1 && WriteCommandsOf(context, *core, match[2], match[3], match[4]);
    }
    return false;
}

bool RizizEDebugger::WriteCommandsOf(const DebuggingContext& context, int core,
                                     const std::string& offsetText, const std::string& valueText,
                                     const std::string& maskText) {
    const std::optional<uint32_t> parsedOffset = ParseNumber<uint32_t>(offsetText);
    const std::optional<uint32_t> parsedValue = ParseNumber<uint32_t>(valueText);
    const std::optional<uint32_t> parsedMask = ParseNumber<uint32_t>(maskText);
    if (!parsedOffset || !parsedValue || !parsedMask) {
        return false;
    }
    const uint32_t offset = *parsedOffset;
    const uint32_t value = *parsedValue;
    const uint32_t mask = *parsedMask;
    const std::span<uint8_t> bytes = context.GetCodeBuf(mCurrentSubgraph, core);
    if (offset % 4 != 0 || uint64_t{offset} + 4 > bytes.size()) {
        mOut << fmt::format("offset ({:#08x}) must be aligned to 4.\n", offset);
        return false;
    }
    uint32_t old;
    std::memcpy(&old, bytes.data() + offset, sizeof(old));
    mOut << fmt::format("Original value at {:#08x}: {:#08x}\n", offset, old);
    const uint32_t updated = (value & mask) | (old & ~mask);
    std::memcpy(bytes.data() + offset, &updated, sizeof(updated));
    mOut << fmt::format("Wrote {:#08x} with mask {:#08x} to offset {:#08x}\n", value, mask, offset);
    mOut << fmt::format("Updated value at {:#08x}: {:#08x}\n", offset, updated);
    return true;
}

void RizizEDebugger::PrintDebuggerUsage(bool detailed) const {
    if (!detailed) {
        mOut << "Ready to accept input from console.\ninput 'm' for detail usage.\n";
        return;
    }
    mOut << std::string(64, '-') << "\n"
         << "Available operands:\n"
         << "  a                       show the progress and the breakpoint of every subgraph of "
            "the micro-processor graph\n"
         << "  c <cmd idx>             dump the command buffer (a negative index dumps all the "
            "commands; the index is zero-based)\n"
         << "  cm <id> <cmd idx>       dump the multi-core command buffer of core <id>\n"
         << "  e                       execute the next subgraph\n"
         << "  e+p                     execute the next subgraph by step execution (KRIX only; "
            "once a subgraph has entered step execution, further 'e' commands are step-wise; "
            "KRIX must stay powered during step execution)\n"
         << "  e+t                     execute the next subgraph and dump tensors after inference "
            "(also the tensors of the micro-processor graph for the last subgraph)\n"
         << "  m                       show this usage\n"
         << "  s <subgraph id>         set or clear the software breakpoint of a subgraph\n"
         << "  t                       dump the tensors of the current subgraph (also those of the "
            "micro-processor graph for the first subgraph)\n"
         << "  w <off> <val> <msk>     write <val> under the mask <msk> to offset <off> of the "
            "command buffer (hexadecimal with the 0x prefix, 32-bit granularity, the offset "
            "aligned to 4; 'w 0x4 0x102 0x22' sets bit 1 and clears bit 5 at offset 0x4)\n"
         << "  wm <id> <off> <val> <msk>  the same for the command buffer of core <id> (decimal)\n";
}

void RizizEDebugger::DumpSubgraphTensors(DebuggingContext& context) {
    auto& manager = static_cast<RizizEMockMemoryManager&>(mDevice->GetDeviceMemoryManager());
    if (!manager.InvalidateBuffers(BufferType::Temporary)) {
        mOut << "Temporary buffer invalidation failed\n";
    }
    if (!manager.InvalidateBuffers(BufferType::Output)) {
        mOut << "Output buffer invalidation failed\n";
    }
    const auto dumpProgram = [&] {
        mOut << "Dump tensors for ZOVSYS RizizE\n";
        const dla::CompiledResult& program = context.result;
        DumpTensors(manager, program.GetMemoryMap(), program.GetCodeInfoTable().at(0).mBindings,
                    context.parser.GetBytes());
    };
    const uint32_t subgraph = mCurrentSubgraph;
    if (subgraph == 0) {
        dumpProgram();
    }
    mOut << fmt::format("Dump tensors for target: {}\n", KindName(context, subgraph));
    dla::CompiledResult& grouped = *context.grouped[subgraph];
    DeviceMemoryManager& own =
        mDevice->GetSubDevice(grouped.GetTargetKind()).GetDeviceMemoryManager();
    const auto* code = static_cast<const uint8_t*>(grouped.GetCodeBuffer(own, 0));
    DumpTensors(own, grouped.GetMemoryMap(), grouped.GetCodeInfoTable().at(0).mBindings,
                {code, code == nullptr ? 0 : grouped.GetCodeBufferSize(0)});
    if (subgraph + 1 == context.metaCount) {
        dumpProgram();
    }
}

void RizizEDebugger::DumpTensors(DeviceMemoryManager& manager, const dla::MemoryMap& map,
                                 const dla::BindingTable& bindings, std::span<const uint8_t> code) {
    const std::string line(56, '-');
    const std::string directory = OutputDirectory(mDevice->GetOptions());
    for (const dla::Binding& binding : bindings.GetBindings()) {
        const dla::MemoryObject* object = map.QueryObject(binding.mObjId);
        if (object == nullptr) {
            continue;
        }
        const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[object->bufferIdx];
        if (!buffer.allocated) {
            continue;
        }
        if (!manager.InvalidateBuffer(buffer.handle)) {
            mOut << "buffer invalidation failed";
        }
        uint32_t address = 0;
        if (uint64_t{binding.mOffset} + sizeof(address) <= code.size()) {
            std::memcpy(&address, code.data() + binding.mOffset, sizeof(address));
        }
        mOut << line << "\n"
             << fmt::format("Tensor {:#x}: {{Target Handle:{:#x}, Size: {}}}\n", binding.mObjId,
                            buffer.handle, object->objSize)
             << fmt::format("allocated to physical address {{{:#x} - {:#x}}}\n", address,
                            address + object->objSize - 1);
        // An on-chip buffer has no bytes on the host.
        const auto* host = static_cast<const char*>(manager.GetHostPtr(buffer.handle));
        if (host != nullptr) {
            const std::string path =
                directory.empty() ? fmt::format("./tensor_{:#x}.bin", binding.mObjId)
                                  : fmt::format("./{}/tensor_{:#x}.bin", directory, binding.mObjId);
            std::ofstream file(path, std::ios::binary);
            file.write(host + object->offsetInBuffer,
                       static_cast<std::streamsize>(object->objSize));
            if (file) {
                mOut << fmt::format("Wrote tensor {:#x} to {}\n", binding.mObjId, path);
            } else {
                QAVREN_LOG(ERROR) << "Cannot write the file: " << path;
            }
        }
        mOut << line << "\n";
    }
}

}  // namespace qavren::platforms::zovsys::V1_0
