#pragma once

#include <string>
#include <string_view>

namespace qavren::test {

/// The shell command that starts `program`, a program of this build, followed by `arguments`,
/// which are shell words quoted as need be. A build for another processor starts its programs
/// under the emulator that runs its tests.
std::string ProgramCommand(std::string_view program, std::string_view arguments = {});

}  // namespace qavren::test
