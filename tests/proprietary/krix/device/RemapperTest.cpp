// The default remapper of split streams: which tensors it moves to new buffers, and that every
// register naming a moved tensor, on either core, receives the new address.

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

}  // namespace
}  // namespace qavren::test
