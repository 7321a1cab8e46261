#pragma once

// One command as the model reads it: its 112 words, typed field access and the refusal of a
// command that cannot be computed.

#include "qavren/platform/KrixRegisters.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::zovsys {

namespace krix = qavren::krix::V1_X;
using krix::RegFieldId;
using krix::RegId;

/// Why a command cannot be computed. Thrown inside the model and turned into the run's error at
/// its one entry point; it never leaves the model.
class CommandFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Command {
public:
    explicit Command(const std::array<uint32_t, krix::kRegisterCount>& words) : mWords(words) {}

    const std::array<uint32_t, krix::kRegisterCount>& Words() const { return mWords; }

    uint32_t Get(RegFieldId field) const { return krix::Read(mWords, field); }
    bool Has(RegFieldId field) const { return Get(field) != 0; }
    /// A field read as a two's complement number of its own width.
    int64_t Signed(RegFieldId field) const;
    uint32_t Word(RegId reg) const { return mWords[static_cast<uint32_t>(reg)]; }

    uint32_t Id() const { return Get(RegFieldId::SwcmdId); }

    /// Refuses the command, naming it and the field at fault.
    [[noreturn]] void Fail(RegFieldId field, std::string_view reason) const;
    /// Refuses the command for a reason that no single field carries.
    [[noreturn]] void Fail(std::string_view reason) const;
    void Require(bool condition, RegFieldId field, std::string_view reason) const {
        if (!condition) {
            Fail(field, reason);
        }
    }

private:
    std::array<uint32_t, krix::kRegisterCount> mWords;
};

}  // namespace host::zovsys
