#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace qavren::dla {
class CompiledResult;
}

namespace qavren::krix::V1_X {

/// Overwrites chosen fields of commands in place from patch text, so that a developer can try a
/// changed command stream without changing the compiler. The text is read line by line:
///
///     ***                          selects the next command, the first line the first command
///     X_Y_Z_TILE_CNT,X_Y_TILE_CNT_X,4
///                                  sets TileCntX of register TileCnt to 4
///
/// A register token drops its first three words and a field token its first two; the other
/// words, joined, name a register and a field, ignoring case. The field gives the bits that are
/// written in the named register, whichever register it belongs to. The value is a decimal
/// number that must fit the field. Empty lines are skipped.
///
/// A line that cannot be applied is logged at ERROR with its number and left out; a field line
/// before the first "***", or a "***" beyond the last command, ends the patching, and what was
/// applied so far stays. The stream is not owned.
class CommandPatcher {
public:
    /// Where PatchCompiledResult reads its patch; empty, so that it changes nothing.
    static constexpr std::string_view kPatchPath = "";

    explicit CommandPatcher(std::istream& in) : mIn(in) {}

    /// Patches the commands of the result's code buffer from the file at kPatchPath, if any.
    static void PatchCompiledResult(dla::CompiledResult& result,
                                    const DeviceMemoryManager& manager);
    /// The same from the file at `path`; a file that cannot be opened changes nothing.
    static void PatchCompiledResult(dla::CompiledResult& result, const DeviceMemoryManager& manager,
                                    const std::string& path);

    /// Applies the text to the commands. True when every line was applied.
    bool Patch(std::span<Command> commands);

    /// Applies one field line, the `lineNumber`th of the text, to the command.
    static bool SpecifyPatchRegField(const std::string& line, size_t lineNumber, Command& command);

    /// Patch text that sets every field of the commands to its value, so that patching zeroed
    /// commands with it gives them back.
    static void WritePatch(std::ostream& out, std::span<const Command> commands);

private:
    std::istream& mIn;
};

/// Whether a patch token names `name`: under kRegister its first three words are dropped, else
/// its first two, and the rest, joined, must equal the name ignoring case.
template <bool kRegister>
bool Compare(const std::string& token, const std::string& name);

}  // namespace qavren::krix::V1_X
