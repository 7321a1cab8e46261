#include "tests/support/ProfiledChild.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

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
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const ScratchDirectory directory;
    const std::string log = directory.PathOf("profile.log");
    const ScopedEnv perOp("TVXNN_PER_OP_PROFILE", "1");
    const ScopedEnv path("TVXNN_PROFILER_LOG_PATH", log);
    const ScopedEnv child(kLogVariable, log);
    const std::string command = ProgramCommand(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    EXPECT_EQ(std::system(command.c_str()), 0) << "the profiled run failed";
    return false;
}

std::string ProfileReport() {
    NamedScopeTimerManager::GetInstance().Summary(1);
    std::ifstream log(std::getenv(kLogVariable));
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
}

}  // namespace qavren::test
