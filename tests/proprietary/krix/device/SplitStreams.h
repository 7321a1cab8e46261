#pragma once

// Command streams written by hand for the dual-core splitter and the remappers: each command
// reads and writes memory objects through its address registers, which hold the objects'
// addresses and are bound to them.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "qavren/proprietary/krix/device/Splitter.h"
#include "tests/dla/FakeMemoryManager.h"

namespace qavren::test {

using platforms::krix_device::V1_X::CodeObject;
using Command = krix::V1_X::Command;
using krix::V1_X::RegFieldId;
using krix::V1_X::RegId;

/// An address register (its byte offset in the command) and the object it names.
struct Access {
    uint32_t offset;
    uint64_t object;
    /// Where in the object the register points.
    uint32_t offsetInObject = 0;
};

struct StreamCommand {
    /// Inputs at byte offsets 0, 4, 212 or 424.
    std::vector<Access> reads;
    /// The object of the output register; 0 for none.
    uint64_t write = 0;
    /// The next command is fused to this one.
    bool fusedToNext = false;
    /// Where in its object the output register points.
    uint32_t writeOffset = 0;
};

/// The commands with their bindings; each register holds its object's address from `addresses`,
/// plus its offset in the object.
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
            accesses.push_back({8, commands[index].write, commands[index].writeOffset});
        }
        for (const Access& access : accesses) {
            command.SetRegister(static_cast<RegId>(access.offset / 4),
                                addresses.at(access.object) + access.offsetInObject);
            code.bindings.AddBinding(base + access.offset, access.object,
                                     dla::Binding::LengthType::k32Bit, access.offsetInObject);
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

inline constexpr uint64_t kObjectSize = 0x400;

// 0 -> 1, 0 -> 2 -> 3, (1, 3) -> 4 on cores 0 (0, 2, 3) and 1 (1, 4); one core had 3 reuse the
// bytes of 0, which 1 may still read on the other core.
inline const std::vector<StreamCommand> kDiamond = {
    {{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 2}}, 4}, {{{0, 4}}, 5}, {{{0, 3}, {424, 5}}, 6}};
inline const std::map<uint64_t, uint32_t> kAddresses = {{1, 0x1000},  {2, 0x10000}, {3, 0x11000},
                                                        {4, 0x12000}, {5, 0x10000}, {6, 0x20000}};

/// The diamond's memory map: the input, temporaries 2 to 5 in one buffer that `manager`
/// allocates when `withBuffer`, and the output.
inline dla::MemoryMap DiamondMap(FakeMemoryManager& manager, bool withBuffer) {
    dla::MemoryMap map;
    const uint32_t input =
        map.AddBuffer(kObjectSize, dla::MemoryMap::BufferType::Input,
                      dla::MemoryMap::MemoryType::DRAM, {}, dla::MemoryMap::kNoHandle, false);
    const uint64_t handle = withBuffer
                                ? manager.Allocate(0x3000, dla::MemoryMap::BufferType::Temporary,
                                                   dla::MemoryMap::MemoryType::DRAM, nullptr)
                                : dla::MemoryMap::kNoHandle;
    const uint32_t temporary = map.AddBuffer(0x3000, dla::MemoryMap::BufferType::Temporary,
                                             dla::MemoryMap::MemoryType::DRAM, {}, handle, false);
    const uint32_t output =
        map.AddBuffer(kObjectSize, dla::MemoryMap::BufferType::Output,
                      dla::MemoryMap::MemoryType::DRAM, {}, dla::MemoryMap::kNoHandle, false);
    for (uint64_t object = 1; object <= 6; ++object) {
        EXPECT_EQ(map.AddObject(kObjectSize, object == 1   ? input
                                             : object == 6 ? output
                                                           : temporary),
                  object);
    }
    return map;
}

/// The address that every register naming the object holds; 0 when they disagree.
inline uint32_t AddressOf(const platforms::krix_device::V1_X::Splitter& splitter,
                          const CodeObject& source, const std::vector<CodeObject>& outputs,
                          uint64_t object) {
    std::optional<uint32_t> address;
    for (const dla::Binding& binding : source.bindings.GetBindings()) {
        if (binding.mObjId != object) {
            continue;
        }
        const auto& place = splitter.GetCmdIdPairs().at(binding.mOffset / 448);
        const uint32_t value =
            platforms::krix_device::V1_X::CommandAt(outputs[place.core], place.offset / 448)
                .GetRegister(static_cast<RegId>(binding.mOffset % 448 / 4));
        if (address && *address != value) {
            return 0;
        }
        address = value;
    }
    return address.value_or(0);
}

}  // namespace qavren::test
