#pragma once

// Command streams written by hand for the dual-core splitter and the remappers: each command
// reads and writes memory objects through its address registers, which hold the objects'
// addresses and are bound to them.

#include <cstdint>
#include <map>
#include <vector>

#include "qavren/proprietary/krix/device/Splitter.h"

namespace qavren::test {

using platforms::krix_device::V1_X::CodeObject;
using Command = krix::V1_X::Command;
using krix::V1_X::RegFieldId;
using krix::V1_X::RegId;

/// An address register (its byte offset in the command) and the object it names.
struct Access {
    uint32_t offset;
    uint64_t object;
};

struct StreamCommand {
    /// Inputs at byte offsets 0, 4, 212 or 424.
    std::vector<Access> reads;
    /// The object of the output register; 0 for none.
    uint64_t write = 0;
    /// The next command is fused to this one.
    bool fusedToNext = false;
};

/// The commands with their bindings; each register holds its object's address from `addresses`.
inline CodeObject MakeStream(const std::vector<StreamCommand>& commands,
                             const std::map<uint64_t, uint32_t>& addresses) {
    CodeObject code;
    for (size_t index = 0; index < commands.size(); ++index) {
        Command command;
        command.Set(RegFieldId::LayerEnd, commands[index].fusedToNext ? 0 : 1);
        command.Set(RegFieldId::SwcmdId, index + 1);
        const auto base = static_cast<uint32_t>(index * krix::V1_X::kCommandBytes);
        std::vector<Access> accesses = commands[index].reads;
        if (commands[index].write != 0) {
            accesses.push_back({8, commands[index].write});
        }
        for (const Access& access : accesses) {
            command.SetRegister(static_cast<RegId>(access.offset / 4), addresses.at(access.object));
            code.bindings.AddBinding(base + access.offset, access.object,
                                     dla::Binding::LengthType::k32Bit, 0);
        }
        const auto bytes = command.GetBytes();
        code.bytes.insert(code.bytes.end(), bytes.begin(), bytes.end());
    }
    return code;
}

/// The commands of a stream.
inline std::vector<Command> CommandsOf(const CodeObject& code) {
    std::vector<Command> commands(platforms::krix_device::V1_X::CommandCount(code));
    for (size_t index = 0; index < commands.size(); ++index) {
        commands[index] = platforms::krix_device::V1_X::CommandAt(code, index);
    }
    return commands;
}

}  // namespace qavren::test
