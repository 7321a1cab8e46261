/*
 * Tests verification at two levels: CommandVerifier judges one command by itself, and
 * CrossCommandVerifier judges it against those that came before. The rule tests start from
 * Valid(), a command that passes, and lay settings over it with With(), so a failure can be traced
 * to the field changed last. A table supplies a passing and a failing value for each case, and a
 * second test compares the number of registers in the table with the number the verifier checks.
 * The cross-command tests build short buffers from pairs of id and layer end, since the verdict
 * there depends on order and on state kept in the verifier.
 */
#include "qavren/proprietary/krix/command/CommandVerifier.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X {
namespace {

using F = RegFieldId;
using ::testing::ElementsAre;

using Settings = std::vector<std::pair<RegFieldId, uint32_t>>;

// Works on its own copy, so the command passed in stays as it was. Settings are applied in order,
// and a later one for the same field wins. They go through Set, so a value that does not fit its
// field ends the test process instead of being cut.
Command With(Command command, const Settings& settings) {
    for (const auto& [field, value] : settings) {
        command.Set(field, value);
    }
    return command;
}

/// The least command that keeps every rule as the device sees it: every extent and tile count 1.
Command Valid() {
    // InputActiNSize and InputActiWSize stay 0, which is accepted while ConvFunc and ElwFunc are
    // 0. This is why cases that switch on one of those units also set W, and for ConvFunc 3 N as
    // well.
    return WithDeviceRevision(With(Command(), {{F::InputActiHSize, 1},
                                               {F::InputActiCSize, 1},
                                               {F::OutputActiNSize, 1},
                                               {F::OutputActiOhSize, 1},
                                               {F::OutputActiOwSize, 1},
                                               {F::OutputActiKSize, 1},
                                               {F::TileCntX, 1},
                                               {F::TileCntY, 1},
                                               {F::TileCntZ, 1},
                                               {F::TileCntBatch, 1},
                                               {F::TileCntS, 1}}));
}

bool Verify(const Command& command) {
    // Keeps the expected error lines out of the test output; they are dropped when the capture
    // ends.
    test::LogCapture capture;
    return CommandVerifier::Verify(command);
}

// One rule, shown by two values of a field in the same surroundings. Many pairs lie on either side
// of a limit: H passes at 6 and fails at 5 when the top pad is 1, the bottom pad 2 and the filter
// height 3, since 1 + 2 + 3 = 6. Others pick from a set, such as the stride, where 8 passes and 5
// fails.
struct RuleCase {
    RegFieldId field;
    uint32_t passing;
    uint32_t failing;
    // Settings laid over Valid() before the field under test. They can move a limit:
    // Input1StActi1C4CInvalidXSize may reach 3 with Blk0Cfg at 9, but only 1 with Blk0Cfg at 10
    // and EweDataInType at 1, and must be 0 when neither is set.
    Settings context = {};
};

// An 8-bit input unless the context says otherwise; ConvFunc 3 is a fully connected layer.
const RuleCase kRuleCases[] = {
    {F::InputActiHSize, 1, 0},
    {F::InputActiNSize, 4, 3, {{F::ConvFunc, 3}, {F::InputActiWSize, 1}}},
    {F::InputActiHSize, 1, 2, {{F::ConvFunc, 3}, {F::InputActiNSize, 1}, {F::InputActiWSize, 1}}},
    {F::InputActiHSize,
     6,
     5,
     {{F::EweTileTopPad2NdTensor, 1}, {F::EweTileBottomPad2NdTensor, 2}, {F::InputWtFhSize, 3}}},
    {F::InputActiWSize, 1, 2, {{F::ConvFunc, 3}, {F::InputActiNSize, 1}}},
    {F::InputActiWSize, 1, 0, {{F::ElwFunc, 1}}},
    {F::InputActiWSize,
     7,
     6,
     {{F::EweTileFrontPad2NdTensor, 1},
      {F::InputWtFhSize, 1},
      {F::EweTileLeftPad2NdTensor, 3},
      {F::EweTileRightPad2NdTensor, 1},
      {F::InputWtFwSize, 3}}},
    {F::Input1StActi1C4CInvalidXSize, 3, 4, {{F::Blk0Cfg, 9}}},
    {F::Input1StActi1C4CInvalidXSize, 1, 2, {{F::Blk0Cfg, 10}, {F::EweDataInType, 1}}},
    {F::Input1StActi1C4CInvalidXSize, 0, 1},
    {F::Reserved0, 0, 1},
    {F::Input1StActiCFrontInvalidSize,
     2,
     3,
     {{F::ConvFunc, 1}, {F::ConvStrideW, 1}, {F::ConvStrideH, 1}, {F::MregMinorChangesVerId, 6}}},
    {F::Input1StActiCFrontInvalidSize,
     3,
     4,
     {{F::ConvFunc, 1}, {F::ConvStrideW, 1}, {F::ConvStrideH, 1}, {F::InputActiPitchCSize, 4}}},
    {F::Input1StActiCFrontInvalidSize,
     7,
     8,
     {{F::ConvFunc, 1}, {F::ConvStrideW, 1}, {F::ConvStrideH, 1}, {F::ConvRquDataInType, 1}}},
    {F::Input1StActiCFrontInvalidSize, 0, 1, {{F::InputActiPitchCSize, 1}}},
    {F::InputActiCSize, 1, 0},
    {F::Input2NdActi1C4CInvalidXSize,
     1,
     2,
     {{F::ElwFunc, 5}, {F::InputActiWSize, 1}, {F::Blk0Cfg, 9}, {F::EweDataInType, 1}}},
    {F::Input2NdActiCFrontInvalidSize,
     1,
     2,
     {{F::ElwFunc, 10}, {F::InputActiWSize, 1}, {F::Input2WeightPitchCSize, 2}}},
    {F::Input2NdActi1C4CInvalidXSize, 0, 1, {{F::Blk0Cfg, 9}}},
    {F::Input2NdActiCFrontInvalidSize, 0, 1, {{F::ElwFunc, 11}, {F::InputActiWSize, 1}}},
    {F::OutputActiNSize, 1, 0},
    {F::OutputActiOhSize, 1, 0},
    {F::OutputActiOwSize, 1, 0},
    {F::OutputActiKSize, 1, 0},
    {F::Reserved1, 0, 1},
    {F::ElwRequantMul1StTensorConst, 0x7FFFFFFF, 0x80000000},
    {F::ElwRequantMul2NdTensorConst, 0x7FFFFFFF, 0x80000000},
    {F::Reserved2, 0, 1},
    {F::Reserved3, 0, 1},
    {F::TileWalkerMode, 3, 4},
    {F::BlkWalkerMode, 2, 3},
    {F::TileCntX, 1, 0},
    {F::TileCntBatch, 1, 0},
    {F::TileCntS, 1, 0},
    {F::Reserved4, 0, 1},
    {F::Blk0Cfg, 10, 11},
    {F::Blk7Cfg, 10, 11},
    {F::CblFunc, 2, 3},
    {F::Reserved5, 0, 1},
    {F::ConvFunc, 6, 7, {{F::ConvStrideW, 1}, {F::ConvStrideH, 1}}},
    {F::Reserved6, 0, 1},
    {F::ConvStrideW, 8, 5, {{F::ConvFunc, 1}, {F::ConvStrideH, 1}}},
    {F::ConvStrideH, 3, 0, {{F::ConvFunc, 2}, {F::ConvStrideW, 1}}},
    {F::ConvPadValue, 0, 1},
    {F::ElwFunc, 13, 14, {{F::InputActiWSize, 1}}},
    {F::ElwFunc, 11, 12, {{F::InputActiWSize, 1}, {F::MregMinorChangesVerId, 6}}},
    {F::Reserved7, 0, 1},
    {F::ActiFunc, 11, 12},
    {F::ActiFunc, 8, 9, {{F::MregMinorChangesVerId, 7}}},
    {F::Reserved8, 0, 1},
    {F::ActiLutSize, 64, 128},
    {F::PoolFunc, 6, 7, {{F::MregMinorChangesVerId, 6}}},
    {F::PoolFunc, 7, 8, {{F::MregMinorChangesVerId, 7}}},
    {F::PoolZeroPoint, 0, 1},
    {F::Reserved9, 0, 1},
    {F::PoolPadValue, 0, 1},
    {F::Reserved10, 0, 1},
    {F::SblBlkShape, 0, 1},
    {F::Reserved11, 0, 1},
    {F::Reserved12, 0, 1},
    {F::Reserved13, 0, 1},
    {F::Reserved14, 0, 1},
    {F::Reserved15, 0, 1},
    {F::Reserved16, 0, 1},
    {F::Reserved17, 0, 1},
    {F::Reserved18, 0, 1},
    {F::BilinearOxLayerStart, 0, 1},
    {F::BilinearOyLayerStart, 0, 1},
    {F::Reserved19, 0, 1},
    {F::Reserved20, 0, 1},
    {F::Reserved21, 0, 1},
    {F::Reserved23, 0, 1},
    {F::MregMajorChangesVerId, 1, 2},
    {F::MregMinorChangesVerId, 7, 9},
    {F::MchipVerId, 1, 0},
    {F::Reserved24, 0, 1},
};

TEST(CommandVerifierTest, EachRulePassesOneValueAndFailsAnother) {
    // If the base command failed, the failing half of each case would prove nothing, so the test
    // stops here in that event.
    ASSERT_TRUE(Verify(Valid()));
    EXPECT_EQ(Valid().GetRegister(RegId::RevId), 0x00010108u);
    for (const RuleCase& rule : kRuleCases) {
        // The context goes on after Valid() has filled in the device revision, so it can replace
        // parts of it. ElwFunc, for example, passes at 13 and fails at 14 under minor revision 8,
        // but passes at 11 and fails at 12 once the context sets the minor revision to 6.
        const Command context = With(Valid(), rule.context);
        EXPECT_TRUE(Verify(With(context, {{rule.field, rule.passing}})))
            << Name(rule.field) << " = " << rule.passing;
        EXPECT_FALSE(Verify(With(context, {{rule.field, rule.failing}})))
            << Name(rule.field) << " = " << rule.failing;
        // The fault names the field and the value that breaks its rule.
        EXPECT_EQ(CommandVerifier::FindFault(With(context, {{rule.field, rule.passing}})),
                  std::nullopt);
        // Matching the start of the text shows that the fault is the one intended and not a side
        // effect on another field. TileCntX at 0 has to give "TileCntX: is 0, must ". An absent
        // fault becomes an empty string, which fails the match.
        EXPECT_THAT(
            CommandVerifier::FindFault(With(context, {{rule.field, rule.failing}})).value_or(""),
            ::testing::StartsWith(fmt::format("{}: is {}, must ", Name(rule.field), rule.failing)));
    }
}

TEST(CommandVerifierTest, TheCasesCoverEveryCheckedRegister) {
    std::set<RegId> registers;
    for (const RuleCase& rule : kRuleCases) {
        registers.insert(Info(rule.field).reg);
    }
    // The set counts a register once, however many of its fields have cases. A newly checked
    // register therefore needs a case in the table and a higher number in both lines.
    EXPECT_EQ(registers.size(), 38u);
    EXPECT_EQ(CommandVerifier::CountCheckedRegisters(), 38u);
}

TEST(CommandVerifierTest, LeavesFieldsUncheckedWhereTheirUnitIsNotInUse) {
    // Each entry holds a value that the table shows failing elsewhere, or a zero where a unit is
    // off. ConvStrideW at 5 fails with ConvFunc 1 but passes here with ConvFunc 0 and 3, and W may
    // be 0 because ElwFunc is 0.
    const Settings kUnchecked[] = {
        {{F::ConvStrideW, 5}},
        {{F::ConvFunc, 3}, {F::InputActiNSize, 1}, {F::InputActiWSize, 1}, {F::ConvStrideW, 5}},
        {{F::InputActiPitchCSize, 0}, {F::Input1StActiCFrontInvalidSize, 15}},
        {{F::ConvRquDataInType, 2}, {F::ConvPadValue, 9}},
        {{F::DataType, 2}, {F::PoolZeroPoint, 9}, {F::PoolPadValue, 9}},
        {{F::InputActiWSize, 0}, {F::ElwFunc, 0}},
        {{F::ElwRequantMul1StTensorConst, 0}, {F::ActiLutSize, 0}},
    };
    for (const Settings& settings : kUnchecked) {
        EXPECT_TRUE(Verify(With(Valid(), settings))) << Name(settings.back().first);
    }
}

TEST(CommandVerifierTest, ReportsAFailingCommandByItsSwcmdIdAlone) {
    // The test keeps its own capture and calls CommandVerifier directly, because the Verify helper
    // would discard the lines to be examined.
    test::LogCapture capture;
    const Command command = With(Command(), {{F::SwcmdId, 7}});

    EXPECT_FALSE(CommandVerifier::Verify(command));
    // Several extents and tile counts are 0 in this command, yet a single line is logged. The same
    // list is expected again below, so the passing command adds nothing.
    EXPECT_THAT(capture.Lines(), ElementsAre("ERROR: Fail SwcmdId is 7"));
    EXPECT_TRUE(CommandVerifier::Verify(Valid()));
    EXPECT_THAT(capture.Lines(), ElementsAre("ERROR: Fail SwcmdId is 7"));
}

/// The commands of a buffer, with the SwcmdIds and LayerEnds given.
std::vector<Command> Buffer(const std::vector<std::pair<uint32_t, uint32_t>>& idsAndEnds) {
    std::vector<Command> commands;
    for (const auto& [id, layerEnd] : idsAndEnds) {
        // The other fields stay zero. Such commands would fail CommandVerifier, but the sequence
        // checks pass them when ids and layer ends are in order.
        commands.push_back(With(Command(), {{F::SwcmdId, id}, {F::LayerEnd, layerEnd}}));
    }
    return commands;
}

/// The position of the first command that fails, or -1.
int FirstFailure(const std::vector<Command>& commands, bool skipCommandIdCheck = false) {
    test::LogCapture capture;
    // The verifier remembers earlier commands, so each buffer gets a new one.
    CrossCommandVerifier verifier(skipCommandIdCheck);
    for (size_t index = 0; index < commands.size(); ++index) {
        if (!verifier.Verify(commands[index])) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

TEST(CrossCommandVerifierTest, WantsConsecutiveIdsFromOne) {
    EXPECT_EQ(FirstFailure(Buffer({{1, 1}, {2, 1}, {3, 1}})), -1);
    EXPECT_EQ(FirstFailure(Buffer({{1, 1}, {3, 1}})), 1);
    EXPECT_EQ(FirstFailure(Buffer({{2, 1}})), 0);
    // With the id check skipped, even falling ids pass.
    EXPECT_EQ(FirstFailure(Buffer({{5, 1}, {3, 1}}), true), -1);
}

TEST(CrossCommandVerifierTest, WantsFusedCommandsInPairs) {
    EXPECT_EQ(FirstFailure(Buffer({{1, 0}, {2, 1}, {3, 0}, {4, 1}})), -1);
    // LayerEnd 0 opens a pair and the next command has to close it with LayerEnd 1. Here the
    // second command opens a pair and the third, at index 2, tries to open another.
    EXPECT_EQ(FirstFailure(Buffer({{1, 1}, {2, 0}, {3, 0}})), 2);
    EXPECT_EQ(FirstFailure(Buffer({{1, 0}, {2, 0}})), 1);
}

TEST(CrossCommandVerifierTest, KeepsItsStateAfterAWrongId) {
    test::LogCapture capture;
    CrossCommandVerifier verifier;
    // Id 9 is refused, and its LayerEnd of 1 does not close the pair opened by the first command.
    // The verifier still waits for id 2 and for an end, so the third command has the right id but
    // fails on fusion. Had the refused command counted, the third would have been out of order by
    // its id instead.
    const std::vector<Command> commands = Buffer({{1, 0}, {9, 1}, {2, 0}});

    EXPECT_TRUE(verifier.Verify(commands[0]));
    EXPECT_FALSE(verifier.Verify(commands[1]));
    EXPECT_FALSE(verifier.Verify(commands[2]));
    EXPECT_THAT(capture.Lines(), ElementsAre("ERROR: Fail to verify SwcmdId",
                                             "ERROR: Fail to verify command fusion"));
}

}  // namespace
}  // namespace qavren::krix::V1_X
