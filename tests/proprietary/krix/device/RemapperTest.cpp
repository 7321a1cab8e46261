// The default remapper of split streams: which tensors it moves to new buffers, that every
// register naming a moved tensor, on either core, receives the new address, and its repair of a
// reused buffer that the two cores would share.

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/device/Remapper.h"
#include "tests/proprietary/krix/device/SplitStreams.h"

namespace qavren::test {
namespace {

using platforms::krix_device::V1_X::Remapper;
using platforms::krix_device::V1_X::Splitter;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

/// Object 1 is the network's input and the last object its output; the others are temporaries
/// of one buffer, at their address's offset from 0x10000.
struct Network {
    Network(const std::vector<StreamCommand>& commands, std::map<uint64_t, uint32_t> at)
        : addresses(std::move(at)), source(MakeStream(commands, addresses)) {
        const uint32_t input = map.AddBuffer(kObjectSize, BufferType::Input, MemoryType::DRAM, {},
                                             dla::MemoryMap::kNoHandle, false);
        const uint32_t temporary = map.AddBuffer(0x10000, BufferType::Temporary, MemoryType::DRAM,
                                                 {}, dla::MemoryMap::kNoHandle, false);
        const uint32_t output = map.AddBuffer(kObjectSize, BufferType::Output, MemoryType::DRAM, {},
                                              dla::MemoryMap::kNoHandle, false);
        const uint64_t last = addresses.rbegin()->first;
        for (const auto& [object, address] : addresses) {
            const uint32_t buffer = object == 1 ? input : object == last ? output : temporary;
            EXPECT_EQ(map.AddObject(kObjectSize, buffer), object);
            if (buffer == temporary) {
                map.QueryObject(object)->offsetInBuffer = address - 0x10000;
            }
        }
    }

    std::map<uint64_t, uint32_t> addresses;
    CodeObject source;
    dla::MemoryMap map;
};

struct RemapCase {
    const char* name;
    std::vector<StreamCommand> commands;
    std::map<uint64_t, uint32_t> addresses;
    /// The tensors that get new buffers, in the order of their buffers.
    std::vector<uint64_t> moved;
};

// 0 -> 1 on core 0, 2 -> 3 on core 1, nothing ordering the two.
const std::vector<StreamCommand> kChains = {
    {{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 1}}, 4}, {{{0, 4}}, 5}};

const RemapCase kCases[] = {
    {"DiamondOwnBuffers",
     kDiamond,
     {{1, 0x1000}, {2, 0x10000}, {3, 0x11000}, {4, 0x12000}, {5, 0x13000}, {6, 0x20000}},
     {}},
    // One core had 3 overwrite 0's bytes once 2 had read them; on two cores 1 may still read
    // them: 3's output moves.
    {"WriteOverAConcurrentRead",
     kDiamond,
     {{1, 0x1000}, {2, 0x10000}, {3, 0x11000}, {4, 0x12000}, {5, 0x10000}, {6, 0x20000}},
     {5}},
    // Half of 3's output overlaps 0's.
    {"PartialOverlap",
     kDiamond,
     {{1, 0x1000}, {2, 0x10000}, {3, 0x11000}, {4, 0x12000}, {5, 0x10200}, {6, 0x20000}},
     {5}},
    // The sum is a fused pair whose second command reads 3's output as its run-time filter: that
    // register is patched too.
    {"MovedTensorReadByAFusedCommand",
     {{{{0, 1}}, 2},
      {{{0, 2}}, 3},
      {{{0, 2}}, 4},
      {{{0, 4}}, 5},
      {{{0, 3}}, 6, true},
      {{{0, 6}, {4, 5}}, 7}},
     {{1, 0x1000},
      {2, 0x10000},
      {3, 0x11000},
      {4, 0x12000},
      {5, 0x10000},
      {6, 0x14000},
      {7, 0x20000}},
     {5}},
    // The ends of the chains share an output address: core 1's moves.
    {"ConcurrentWritesOfOneAddress",
     kChains,
     {{1, 0x1000}, {2, 0x10000}, {3, 0x11000}, {4, 0x12000}, {5, 0x11000}, {6, 0x20000}},
     {5}},
    // The same address on core 1 is the network's output: it keeps its buffer.
    {"TheOutputStays",
     kChains,
     {{1, 0x1000}, {2, 0x10000}, {3, 0x11000}, {4, 0x12000}, {5, 0x11000}},
     {}},
};

class RemapperRemap : public ::testing::TestWithParam<RemapCase> {};

TEST_P(RemapperRemap, MovesRacingTensorsAndPatchesEveryRegisterThatNamesThem) {
    const RemapCase& test = GetParam();
    Network network(test.commands, test.addresses);
    std::vector<CodeObject> outputs(2);
    Splitter splitter(network.source, outputs, 2, network.source.bindings);
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    const std::vector<CodeObject> before = outputs;
    const size_t buffers = network.map.GetBuffers().size();
    FakeMemoryManager manager;
    Remapper::Remap(splitter, network.source, outputs, network.map, manager);

    ASSERT_EQ(network.map.GetBuffers().size(), buffers + test.moved.size());
    std::map<uint64_t, uint32_t> expected = test.addresses;
    for (size_t index = 0; index < test.moved.size(); ++index) {
        const dla::MemoryMap::BufferInfo& added = network.map.GetBuffers()[buffers + index];
        EXPECT_EQ(added.bufferType, BufferType::Temporary);
        EXPECT_EQ(added.addrGroupId.mGroupId, dla::AddressSpaceGroupId::UNIVERSAL);
        EXPECT_TRUE(added.alwaysRebind);
        EXPECT_EQ(added.targetSize, kObjectSize);
        expected[test.moved[index]] = static_cast<uint32_t>(manager.GetDevBufferRef(added.handle));
    }
    // Every bound register holds its object's address now; the rest of each command is as the
    // split left it.
    for (const dla::Binding& binding : network.source.bindings.GetBindings()) {
        const auto& place = splitter.GetCmdIdPairs().at(binding.mOffset / 448);
        const Command command = CommandsOf(outputs[place.core])[place.offset / 448];
        const auto reg = static_cast<RegId>(binding.mOffset % 448 / 4);
        EXPECT_EQ(command.GetRegister(reg), expected.at(binding.mObjId))
            << "object " << binding.mObjId;
    }
    for (uint32_t core = 0; core < 2; ++core) {
        const std::vector<Command> now = CommandsOf(outputs[core]);
        const std::vector<Command> then = CommandsOf(before[core]);
        ASSERT_EQ(now.size(), then.size());
        for (size_t position = 0; position < now.size(); ++position) {
            for (const RegId reg : {RegId::GeneralCtrl2, RegId::GeneralCtrl3, RegId::SwcmdId}) {
                EXPECT_EQ(now[position].GetRegister(reg), then[position].GetRegister(reg));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, RemapperRemap, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// A temporary of the repair case: its address, which the single core shares with a tensor whose
/// life does not meet its own, and its bytes.
struct Temporary {
    uint64_t object;
    uint32_t address;
    uint64_t size;
};

constexpr uint64_t kInput = 1;
constexpr uint64_t kX = 2;
constexpr uint64_t kW = 3;
constexpr uint64_t kR = 4;
constexpr uint64_t kS = 5;
constexpr uint64_t kV = 6;
constexpr uint64_t kZ = 7;
constexpr uint64_t kY = 8;
constexpr uint64_t kOutput = 9;

// Core 0: 0 writes X, 1 reads it and writes W's second half, 6 writes Z, 8 writes Y. Core 1: 2
// writes R, 3 reads it and writes S, 4 reads S, 5 writes W's first half, 7 reads W. X and R,
// S and Z, W and Y share addresses.
const std::vector<StreamCommand> kSharedBufferStream = {
    {{{0, kInput}}, kX}, {{{0, kX}}, kW, false, 0x400},
    {{{0, kInput}}, kR}, {{{0, kR}}, kS},
    {{{0, kS}}, kV},     {{{0, kV}}, kW},
    {{{0, kInput}}, kZ}, {{{0, kW}}, kOutput},
    {{{0, kInput}}, kY},
};

const Temporary kTemporaries[] = {
    {kX, 0x10000, 0x400}, {kW, 0x11000, 0x800}, {kR, 0x10000, 0x400}, {kS, 0x12000, 0x100},
    {kV, 0x13000, 0x400}, {kZ, 0x12000, 0x100}, {kY, 0x11000, 0x800},
};

// R, S and W collide with X, Z and Y, which core 0 may write at the same time, and move. R's and
// S's buffers are free again once their one reader on core 1 has run, and W takes the one of the
// closest size, R's, grown from 0x400 to 0x800 bytes. But core 0 writes W's second half there
// while core 1 may still read R from it: command 3 signals core 0 before command 1 writes, and R
// moves once more, to a buffer of its own.
TEST(RemapperRepair, ABufferThatTwoCoresWouldShareGetsASyncAndItsReadTensorMovesAgain) {
    std::map<uint64_t, uint32_t> addresses = {{kInput, 0x1000}, {kOutput, 0x20000}};
    for (const Temporary& temporary : kTemporaries) {
        addresses[temporary.object] = temporary.address;
    }
    const CodeObject source = MakeStream(kSharedBufferStream, addresses);
    dla::MemoryMap map;
    const uint32_t input = map.AddBuffer(kObjectSize, BufferType::Input, MemoryType::DRAM, {},
                                         dla::MemoryMap::kNoHandle, false);
    const uint32_t temporaries = map.AddBuffer(0x10000, BufferType::Temporary, MemoryType::DRAM, {},
                                               dla::MemoryMap::kNoHandle, false);
    const uint32_t output = map.AddBuffer(kObjectSize, BufferType::Output, MemoryType::DRAM, {},
                                          dla::MemoryMap::kNoHandle, false);
    ASSERT_EQ(map.AddObject(kObjectSize, input), kInput);
    for (const Temporary& temporary : kTemporaries) {
        ASSERT_EQ(map.AddObject(temporary.size, temporaries), temporary.object);
        map.QueryObject(temporary.object)->offsetInBuffer = temporary.address - 0x10000;
    }
    ASSERT_EQ(map.AddObject(kObjectSize, output), kOutput);

    std::vector<CodeObject> outputs(2);
    Splitter splitter(source, outputs, 2, source.bindings);
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    ASSERT_EQ(splitter.GetReverseSplitMap(),
              (std::vector<std::vector<uint32_t>>{{0, 1, 6, 8}, {2, 3, 4, 5, 7}}));
    const size_t buffers = map.GetBuffers().size();
    FakeMemoryManager manager;
    Remapper::Remap(splitter, source, outputs, map, manager);

    // W's buffer, first R's; S's; and R's own.
    ASSERT_EQ(map.GetBuffers().size(), buffers + 3);
    std::vector<uint32_t> added;
    for (size_t index = buffers; index < map.GetBuffers().size(); ++index) {
        const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[index];
        EXPECT_EQ(buffer.bufferType, BufferType::Temporary);
        EXPECT_TRUE(buffer.alwaysRebind);
        added.push_back(static_cast<uint32_t>(manager.GetDevBufferRef(buffer.handle)));
    }
    EXPECT_EQ(map.GetBuffers()[buffers].targetSize, 0x800u);
    EXPECT_EQ(map.GetBuffers()[buffers + 1].targetSize, 0x100u);
    EXPECT_EQ(map.GetBuffers()[buffers + 2].targetSize, 0x400u);
    std::map<uint64_t, uint32_t> expected = addresses;
    expected[kS] = added[1];
    expected[kR] = added[2];
    expected.erase(kW);
    for (const auto& [object, address] : expected) {
        EXPECT_EQ(AddressOf(splitter, source, outputs, object), address) << "object " << object;
    }
    // Both halves of W, and its reader, in the grown buffer.
    const auto reg = [&](uint32_t core, size_t position, RegId id) {
        return CommandsOf(outputs[core])[position].GetRegister(id);
    };
    EXPECT_EQ(reg(1, 3, RegId::OutputActiAddr), added[0]);
    EXPECT_EQ(reg(0, 1, RegId::OutputActiAddr), added[0] + 0x400);
    EXPECT_EQ(reg(1, 4, RegId::InputActiAddr), added[0]);
    // The split's sync, command 1 before the reader of W, and the repair's, command 3 before
    // command 1: per core and position, registers 99 (done) and 100 (wait).
    const std::vector<std::vector<std::string>> flags = {{"0/0", "2/2", "0/0", "0/0"},
                                                         {"0/0", "1/0", "0/0", "0/0", "0/1"}};
    for (uint32_t core = 0; core < 2; ++core) {
        for (size_t position = 0; position < flags[core].size(); ++position) {
            EXPECT_EQ(std::to_string(reg(core, position, RegId::GeneralCtrl2)) + "/" +
                          std::to_string(reg(core, position, RegId::GeneralCtrl3)),
                      flags[core][position])
                << "core " << core << ", position " << position;
        }
    }
}

}  // namespace
}  // namespace qavren::test
