/*
 * Composes shell commands for this build's programs, and uses one to run the current test again in
 * a process of its own, marked by an environment variable.
 */
#include "tests/support/ProgramCommand.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"

namespace qavren::test {
namespace {

constexpr const char* kChildVariable = "QAVREN_TEST_CHILD";

}  // namespace

std::string ProgramCommand(std::string_view program, std::string_view arguments) {
    std::string command = QAVREN_TEST_LAUNCHER;
    command.append("'").append(program).append("'");
    if (!arguments.empty()) {
        command.append(" ").append(arguments);
    }
    return command;
}

bool UnderEmulator() {
    return !std::string_view(QAVREN_TEST_LAUNCHER).empty();
}

bool InChildProcess() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const char* child = std::getenv(kChildVariable);
    // The value is compared with the full name, such as "Suite.Case", so the mark counts for that
    // one test only.
    if (child != nullptr && child == name) {
        return true;
    }
    const ScopedEnv variable(kChildVariable, name);
    const std::string command = ProgramCommand(
        std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name);
    EXPECT_EQ(std::system(command.c_str()), 0) << "the test failed in its own process";
    return false;
}

}  // namespace qavren::test
