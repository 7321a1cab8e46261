#include "tests/support/ProgramCommand.h"

namespace qavren::test {

std::string ProgramCommand(std::string_view program, std::string_view arguments) {
    std::string command = QAVREN_TEST_LAUNCHER;
    command.append("'").append(program).append("'");
    if (!arguments.empty()) {
        command.append(" ").append(arguments);
    }
    return command;
}

}  // namespace qavren::test
