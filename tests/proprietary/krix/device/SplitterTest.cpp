// The dual-core splitter on hand-written streams: where each command goes, the cross-core
// signals and waits, the per-core numbering and the bindings of the split streams.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/device/Splitter.h"
#include "tests/proprietary/krix/device/SplitStreams.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using platforms::krix_device::V1_X::CommandPatcher;
using platforms::krix_device::V1_X::Splitter;
using ::testing::HasSubstr;

/// Objects 1 to 9 at 0x1000 apart.
std::map<uint64_t, uint32_t> Addresses() {
    std::map<uint64_t, uint32_t> addresses;
    for (uint64_t object = 1; object <= 9; ++object) {
        addresses[object] = static_cast<uint32_t>(0x1000 * object);
    }
    return addresses;
}

struct SplitCase {
    const char* name;
    std::vector<StreamCommand> commands;
    bool split;
    /// Per core, the source commands in stream order.
    std::vector<std::vector<uint32_t>> placed;
    /// Per core and position, registers 99 (done) and 100 (wait) as "done/wait".
    std::vector<std::vector<std::string>> flags;
    /// Per core, the position of the final done flag.
    std::vector<size_t> finish;
};

const SplitCase kCases[] = {
    {"Diamond",
     // 0 -> 1, 0 -> 2 -> 3, (1, 3) -> 4.
     {{{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 2}}, 4}, {{{0, 4}}, 5}, {{{0, 3}, {424, 5}}, 6}},
     true,
     {{0, 2, 3}, {1, 4}},
     {{"2/0", "0/0", "2/0"}, {"0/1", "0/1"}},
     {2, 1}},
    {"ALaterSignalServesTheWait",
     // 0 -> 1, 0 -> 2 -> 3, (0, 1) -> 4: core 1 waited for 0 before 1 already.
     {{{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 2}}, 4}, {{{0, 4}}, 5}, {{{0, 2}, {424, 3}}, 6}},
     true,
     {{0, 2, 3}, {1, 4}},
     {{"2/0", "0/0", "0/0"}, {"0/1", "0/0"}},
     {2, 1}},
    {"IndependentChains",
     {{{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 1}}, 4}, {{{0, 4}}, 5}},
     true,
     {{0, 1}, {2, 3}},
     {{"0/0", "0/0"}, {"0/0", "0/0"}},
     {1, 1}},
    {"Chain",
     {{{{0, 1}}, 2}, {{{0, 2}}, 3}, {{{0, 3}}, 4}},
     false,
     {{0, 1, 2}, {}},
     {{"0/0", "0/0", "0/0"}, {}},
     {2}},
    {"FusedPairReadsForItsHead",
     // 2 and 3 run as one; 3 reads 0's output as its run-time filter and writes what 4 reads.
     {{{{0, 1}}, 2}, {{{0, 1}}, 3}, {{{0, 3}}, 4, true}, {{{0, 4}, {4, 2}}, 5}, {{{0, 5}}, 6}},
     true,
     {{0, 2, 3}, {1, 4}},
     {{"0/0", "2/2", "0/0"}, {"1/0", "0/1"}},
     {1, 1}},
};

class SplitterSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterSplit, PlacesBranchesWithTheirSignalsAndNumbersEachCore) {
    const SplitCase& test = GetParam();
    const CodeObject source = MakeStream(test.commands, Addresses());
    std::vector<CodeObject> outputs(2);
    Splitter splitter(source, outputs, 2, source.bindings);
    EXPECT_EQ(splitter.GetSplittedCmdBy(false), test.split);
    const std::vector<std::vector<uint32_t>> placed = splitter.GetReverseSplitMap();
    for (uint32_t core = 0; core < 2; ++core) {
        SCOPED_TRACE(core);
        EXPECT_EQ(placed[core], test.placed[core]);
        const std::vector<Command> commands = CommandsOf(outputs[core]);
        std::vector<std::string> flags;
        for (size_t position = 0; position < commands.size(); ++position) {
            const Command& command = commands[position];
            flags.push_back(std::to_string(command.GetRegister(RegId::GeneralCtrl2)) + "/" +
                            std::to_string(command.GetRegister(RegId::GeneralCtrl3)));
            EXPECT_EQ(command.Get(RegFieldId::SwcmdId), position + 1);
            EXPECT_EQ(command.Get(RegFieldId::SwcmdFinishIntEn), position == test.finish[core]);
        }
        EXPECT_EQ(flags, test.flags[core]);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SplitterSplit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Splitter, OrdersNeighboursOnOneCoreOnlyWhereTheyDepend) {
    const CodeObject source = MakeStream(kCases[0].commands, Addresses());
    std::vector<CodeObject> outputs(2);
    Splitter splitter(source, outputs, 2, source.bindings);
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    // Core 0 runs 0, 2, 3 (each the parent of the next), core 1 runs 1, 4 (1 is 4's parent).
    for (uint32_t core = 0; core < 2; ++core) {
        const std::vector<Command> commands = CommandsOf(outputs[core]);
        for (size_t position = 0; position < commands.size(); ++position) {
            EXPECT_EQ(commands[position].Get(RegFieldId::IntSwcmdDone),
                      position + 1 < commands.size());
            EXPECT_EQ(commands[position].Get(RegFieldId::WaitIntSwcmdDone), position > 0);
        }
    }
    std::ostringstream dump;
    splitter.DumpDepMap(dump);
    EXPECT_EQ(dump.str(),
              "Node 0: 0 1 1 0 0\nNode 1: 0 0 0 0 1\nNode 2: 0 0 0 1 0\nNode 3: 0 0 0 0 1\n"
              "Node 4: 0 0 0 0 0\n");

    // Core 1's two commands each wait for core 0: 1 for 0, 4 for 3.
    const LogCapture capture;
    splitter.DumpRelQueue();
    const std::string text = capture.Text();
    EXPECT_THAT(text, HasSubstr("==------------ NodeSyncs ------------==\nKRIX[0]\nKRIX[1]\n"
                                " ├ 0 awake 1\n ├ 3 awake 4\nsyncCount:2\n"
                                "==------------ NodeOnCore ------------==\n"));
    EXPECT_THAT(text, HasSubstr("KRIX[0] total 3:"));
    EXPECT_THAT(text, HasSubstr("KRIX[1] total 2:"));
    EXPECT_THAT(text, HasSubstr("Total NumNode:5\n"));
}

TEST(Splitter, MovesBindingsToTheCopiesAndKeepsIoOnlyWhenAsked) {
    const CodeObject source = MakeStream(kCases[0].commands, Addresses());
    std::vector<CodeObject> outputs(2);
    Splitter splitter(source, outputs, 2, source.bindings);
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    dla::MemoryMap map;
    const uint32_t input = map.AddBuffer(64, dla::MemoryMap::BufferType::Input,
                                         dla::MemoryMap::MemoryType::DRAM, {}, 0, false);
    const uint32_t temporary = map.AddBuffer(64, dla::MemoryMap::BufferType::Temporary,
                                             dla::MemoryMap::MemoryType::DRAM, {}, 0, false);
    for (uint64_t object = 1; object <= 6; ++object) {
        ASSERT_EQ(map.AddObject(16, object == 1 ? input : temporary), object);
    }
    splitter.GenSplittedBindingTable(map, true);
    // Object 1, the input, is read by every command: at offset 0 of each copy.
    const auto offsets = [](const CodeObject& code) {
        std::vector<uint32_t> found;
        for (const dla::Binding& binding : code.bindings.GetBindings()) {
            EXPECT_EQ(binding.mObjId, 1u);
            found.push_back(binding.mOffset);
        }
        return found;
    };
    EXPECT_EQ(offsets(outputs[0]), (std::vector<uint32_t>{0}));
    EXPECT_EQ(offsets(outputs[1]), std::vector<uint32_t>{});

    std::vector<CodeObject> all(2);
    Splitter everything(source, all, 2, source.bindings);
    ASSERT_TRUE(everything.GetSplittedCmdBy(false));
    everything.GenSplittedBindingTable(map, false);
    EXPECT_EQ(all[0].bindings.GetBindings().size() + all[1].bindings.GetBindings().size(),
              source.bindings.GetBindings().size());
    // Command 4 is the second copy of core 1: its second input at 448 + 424.
    EXPECT_THAT(all[1].bindings.GetBindings(),
                ::testing::Contains(::testing::Field(&dla::Binding::mOffset, 448u + 424u)));
}

TEST(Splitter, FromAHintCutsTheStreamAtItsBigBranchHeads) {
    // 0 -> 1 -> 2, then 2 feeds the chains 3 -> ... -> 6 and 7 -> ... -> 11.
    krix::DependencyMatrix depMap(12);
    for (const auto& [parent, child] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1},
                                                                                  {1, 2},
                                                                                  {2, 3},
                                                                                  {2, 7},
                                                                                  {3, 4},
                                                                                  {4, 5},
                                                                                  {5, 6},
                                                                                  {7, 8},
                                                                                  {8, 9},
                                                                                  {9, 10},
                                                                                  {10, 11}}) {
        depMap.Set(parent, child);
    }
    const CodeObject source = MakeStream(std::vector<StreamCommand>(12), {});
    std::vector<CodeObject> outputs(2);
    const uint32_t heads[] = {3, 7};
    Splitter splitter(depMap, source, outputs, 2, heads, std::size(heads));
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    EXPECT_TRUE(splitter.IsBigHead(7));
    const std::vector<std::vector<uint32_t>> placed = splitter.GetReverseSplitMap();
    EXPECT_EQ(placed[0], (std::vector<uint32_t>{0, 1, 2, 7, 8, 9, 10, 11}));
    EXPECT_EQ(placed[1], (std::vector<uint32_t>{3, 4, 5, 6}));
    // Only 3 waits, for 2 on core 0.
    EXPECT_TRUE(CommandPatcher::GetExtSwcmdDone(CommandsOf(outputs[0])[2], 1));
    EXPECT_TRUE(CommandPatcher::GetWaitExtSwcmdDone(CommandsOf(outputs[1])[0], 0));
    EXPECT_EQ(splitter.FindOriCmdId(0, 3 * 448), 7u);

    // A matrix of another size than the stream splits nothing.
    std::vector<CodeObject> none(2);
    Splitter damaged(krix::DependencyMatrix(11), source, none, 2, heads, std::size(heads));
    EXPECT_FALSE(damaged.GetSplittedCmdBy(false));
    EXPECT_TRUE(none[0].bytes.empty());
}

TEST(CommandPatcher, SetsAndReadsTheFlagsOfCoresZeroAndOneOnly) {
    Command command;
    CommandPatcher::SetExtSwcmdDone(command, 1);
    CommandPatcher::SetWaitExtSwcmdDone(command, 0);
    CommandPatcher::SetExtSwcmdDone(command, 2);
    CommandPatcher::SetWaitExtSwcmdDone(command, 5);
    EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl2), 2u);
    EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl3), 1u);
    EXPECT_TRUE(CommandPatcher::GetExtSwcmdDone(command, 1));
    EXPECT_FALSE(CommandPatcher::GetExtSwcmdDone(command, 0));
    EXPECT_TRUE(CommandPatcher::GetWaitExtSwcmdDone(command, 0));
    EXPECT_FALSE(CommandPatcher::GetWaitExtSwcmdDone(command, 2));
}

}  // namespace
}  // namespace qavren::test
