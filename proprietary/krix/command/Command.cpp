#include "qavren/proprietary/krix/command/Command.h"

#include <ostream>
#include <string>
#include <utility>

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

namespace {

thread_local FieldOverflowScope* tInnermostScope = nullptr;

}  // namespace

FieldOverflowScope::FieldOverflowScope() : mOuter(tInnermostScope) {
    tInnermostScope = this;
}

FieldOverflowScope::~FieldOverflowScope() {
    tInnermostScope = mOuter;
}

void FieldOverflowScope::Report(std::string reason) {
    QAVREN_CHECK(tInnermostScope != nullptr) << reason;
    if (tInnermostScope->mReason.empty()) {
        tInnermostScope->mReason = std::move(reason);
    }
}

void Command::Set(RegFieldId field, uint64_t value) {
    if (!Fits(field, value)) {
        FieldOverflowScope::Report("the value " + std::to_string(value) +
                                   " does not fit the field " + std::string(Name(field)) + " of " +
                                   std::to_string(Info(field).width) + " bits");
    }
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
