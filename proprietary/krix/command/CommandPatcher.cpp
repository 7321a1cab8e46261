#include "qavren/proprietary/krix/command/CommandPatcher.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <ostream>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Strings.h"
#include "qavren/compiler/InstArray.h"

namespace qavren::krix::V1_X {
namespace {

constexpr std::string_view kCommandMark = "***";
/// The words that written patch tokens put before a register's and a field's name.
constexpr std::string_view kRegisterPrefix = "krix_cmd_reg_";
constexpr std::string_view kFieldPrefix = "krix_cmd_";

/// The decimal number at the start of `text`, after blanks, up to the first other character.
std::optional<uint64_t> ReadValue(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + start) {
        return std::nullopt;
    }
    return value;
}

template <typename Id, size_t kCount>
std::optional<Id> FindByToken(const std::string& token, std::string_view (*name)(Id)) {
    for (uint32_t index = 0; index < kCount; ++index) {
        const auto id = static_cast<Id>(index);
        if (Compare<std::is_same_v<Id, RegId>>(token, std::string(name(id)))) {
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace

template <bool kRegister>
bool Compare(const std::string& token, const std::string& name) {
    constexpr size_t kIgnoredWords = kRegister ? 3 : 2;
    const std::vector<std::string> words = Split(token, "_");
    if (words.size() <= kIgnoredWords) {
        return false;
    }
    std::string joined;
    for (size_t word = kIgnoredWords; word < words.size(); ++word) {
        joined += words[word];
    }
    return joined.size() == name.size() && StartsWithIgnoreCase(joined, name);
}

template bool Compare<true>(const std::string&, const std::string&);
template bool Compare<false>(const std::string&, const std::string&);

void CommandPatcher::PatchCompiledResult(dla::CompiledResult& result,
                                         const DeviceMemoryManager& manager) {
    if (!kPatchPath.empty()) {
        PatchCompiledResult(result, manager, std::string(kPatchPath));
    }
}

void CommandPatcher::PatchCompiledResult(dla::CompiledResult& result,
                                         const DeviceMemoryManager& manager,
                                         const std::string& path) {
    std::ifstream in(path);
    CommandPatcher(in).Patch(compiler::GetInstArray<Command>(result, manager));
}

bool CommandPatcher::Patch(std::span<Command> commands) {
    bool applied = true;
    std::optional<size_t> selected;
    std::string line;
    for (size_t lineNumber = 1; std::getline(mIn, line); ++lineNumber) {
        if (line.empty()) {
            continue;
        }
        if (StartsWith(line, kCommandMark)) {
            selected = selected ? *selected + 1 : 0;
            if (*selected == commands.size()) {
                QAVREN_LOG(ERROR) << "Patched cmds exceed cmdBuffer! cmdBuffer size = "
                                  << commands.size() << " at patch line " << lineNumber;
                return false;
            }
            continue;
        }
        if (!selected) {
            QAVREN_LOG(ERROR) << "No specified command to be patched! at patch line " << lineNumber;
            return false;
        }
        applied = SpecifyPatchRegField(line, lineNumber, commands[*selected]) && applied;
    }
    return applied;
}

bool CommandPatcher::SpecifyPatchRegField(const std::string& line, size_t lineNumber,
                                          Command& command) {
    const auto refuse = [&](std::string_view message, std::string_view subject) {
        QAVREN_LOG(ERROR) << message << subject << " (patch line " << lineNumber << ")";
        return false;
    };
    const std::vector<std::string> parts = Split(line, ",");
    if (parts.size() != 3) {
        return refuse("Patch format error: ", line);
    }
    const auto reg = FindByToken<RegId, kRegisterCount>(parts[0], Name);
    if (!reg) {
        return refuse("Specify invalid register: ", parts[0]);
    }
    const std::optional<uint64_t> value = ReadValue(parts[2]);
    if (!value) {
        return refuse("Patch format error: ", line);
    }
    const auto field = FindByToken<RegFieldId, kFieldCount>(parts[1], Name);
    if (!field) {
        return refuse("Specify invalid field: ", parts[1]);
    }
    // A value wider than the field would spill into the fields above it.
    if (!Command::Fits(*field, *value)) {
        return refuse("Specify a value too wide for its field: ", parts[2]);
    }
    // The field gives only the bits, and may belong to another register than the named one.
    command.SetRegister(*reg,
                        Insert(command.GetRegister(*reg), *field, static_cast<uint32_t>(*value)));
    return true;
}

void CommandPatcher::WritePatch(std::ostream& out, std::span<const Command> commands) {
    for (const Command& command : commands) {
        out << kCommandMark << '\n';
        for (uint32_t index = 0; index < kFieldCount; ++index) {
            const auto field = static_cast<RegFieldId>(index);
            out << kRegisterPrefix << Name(Info(field).reg) << ',' << kFieldPrefix << Name(field)
                << ',' << command.Get(field) << '\n';
        }
    }
}

}  // namespace qavren::krix::V1_X
