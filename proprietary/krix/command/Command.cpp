#include "qavren/proprietary/krix/command/Command.h"

#include <ostream>

#include "qavren/common/Logging.h"

namespace qavren::krix::V1_X {

Command Command::FromWords(const Words& words) {
    Command command;
    for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
        command.SetRegister(static_cast<RegId>(reg), words[reg]);
    }
    return command;
}

Command::Words Command::GetWords() const {
    Words words{};
    for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
        words[reg] = GetRegister(static_cast<RegId>(reg));
    }
    return words;
}

void Command::Set(RegFieldId field, uint64_t value) {
    QAVREN_CHECK(Fits(field, value))
        << "the value " << value << " does not fit the field " << Name(field) << " of "
        << unsigned{Info(field).width} << " bits";
    SetRegister(Info(field).reg,
                Insert(GetRegister(Info(field).reg), field, static_cast<uint32_t>(value)));
}

void Command::DumpRaw(std::ostream&) const {}

void Command::DumpPretty(std::ostream&) const {}

std::ostream& operator<<(std::ostream& stream, Command::RegId) {
    return stream;
}

std::ostream& operator<<(std::ostream& stream, Command::RegFieldId) {
    return stream;
}

}  // namespace qavren::krix::V1_X
