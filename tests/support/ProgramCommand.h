#pragma once

#include <string>
#include <string_view>

namespace qavren::test {

/// The shell command that starts `program`, a program of this build, followed by `arguments`,
/// which are shell words quoted as need be. A build for another processor starts its programs
/// under the emulator that runs its tests.
std::string ProgramCommand(std::string_view program, std::string_view arguments = {});

/// Whether this build's programs run under an emulator, as those of a build for another processor
/// do.
bool UnderEmulator();

/// In the parent: runs the current test alone in a new process of this test program, expects
/// that process to succeed, and answers false. In the child: answers true, and the test does its
/// work there. For what a process decides once, when it loads or first calls the library. A
/// death test's re-execution would serve too, but an emulator does not follow it.
bool InChildProcess();

}  // namespace qavren::test
