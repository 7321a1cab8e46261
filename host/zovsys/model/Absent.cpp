/*
 * Fails every call with a fixed message, so that a program's accelerator meta ends with status 2.
 */
#include "host/zovsys/model/Model.h"

namespace host::zovsys {

bool ExecuteCommands(DeviceMemory&, std::span<const CommandStream>, const Schedule&,
                     std::string& error) {
    error = "the KRIX functional model is not built";
    return false;
}

}  // namespace host::zovsys
