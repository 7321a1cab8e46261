/*
 * Runs a test in a child process with profiling switched on through the environment, and lets that
 * child read its own report back from a scratch file.
 */
#include "tests/support/ProfiledChild.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "qavren/common/Timer.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

constexpr const char* kLogVariable = "QAVREN_TEST_PROFILE_LOG";

}  // namespace

bool InProfiledChild() {
    if (NamedScopeTimerManager::GetInstance().IsEnabled()) {
        return true;
    }
    // Only the parent gets here. The directory and variables must outlive InChildProcess, which
    // waits for the child.
    const ScratchDirectory directory;
    const std::string log = directory.PathOf("profile.log");
    const ScopedEnv perOp("TVXNN_PER_OP_PROFILE", "1");
    const ScopedEnv path("TVXNN_PROFILER_LOG_PATH", log);
    const ScopedEnv child(kLogVariable, log);
    return InChildProcess();
}

std::string ProfileReport() {
    NamedScopeTimerManager::GetInstance().Summary(1);
    // The variable is set for the child alone.
    std::ifstream log(std::getenv(kLogVariable));
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
}

}  // namespace qavren::test
