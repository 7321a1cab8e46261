/*
 * Widens a field to a signed number using its width in the register map, and turns refusals into
 * CommandFault exceptions whose text names the command id and, where given, the field.
 */
#include "host/zovsys/model/Command.h"

#include "host/zovsys/model/Numbers.h"

namespace host::zovsys {

int64_t Command::Signed(RegFieldId field) const {
    return SignExtend(Get(field), krix::Info(field).width);
}

void Command::Fail(RegFieldId field, std::string_view reason) const {
    throw CommandFault("command " + std::to_string(Id()) + ", " + std::string(krix::Name(field)) +
                       ": " + std::string(reason));
}

void Command::Fail(std::string_view reason) const {
    throw CommandFault("command " + std::to_string(Id()) + ": " + std::string(reason));
}

}  // namespace host::zovsys
