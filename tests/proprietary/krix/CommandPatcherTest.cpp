/*
 * Runs patch text through CommandPatcher and checks the commands it leaves, the flag it returns
 * and the errors it logs. The text is read in sections: a line of three asterisks moves on to the
 * next command, and the lines of register, field and value below it write into that command. The
 * text tests go through the Patch helper, which gives each run fresh commands and its own log, so
 * they share no state. Two of them are round trips, one from the output of CommandDecoder and one
 * from WritePatch. The fixture at the end patches commands that lie in a mapped code buffer, with
 * the text read from a file.
 */
#include "qavren/proprietary/krix/command/CommandPatcher.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Strings.h"
#include "qavren/compiler/InstArray.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/proprietary/krix/command/CommandDecoder.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"
#include "qavren/runtime/MemoryMapper.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::krix::V1_X {
namespace {

using F = RegFieldId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

/// Every field holds a value of its own, up to its maximum.
Command Varied(uint32_t seed) {
    Command command;
    for (uint32_t index = 0; index < kFieldCount; ++index) {
        const auto field = static_cast<RegFieldId>(index);
        // The factor is odd, so raising index + seed by one flips the lowest bit of the product,
        // and Varied(1) and Varied(2) differ in each field. The 32-bit product can be wider than
        // the field, which Set would refuse, hence SetTruncated.
        command.SetTruncated(field, (index + seed) * 2654435761u);
    }
    return command;
}

// What one run of the patcher leaves behind. The commands are worth checking even when applied is
// false, because lines that could be applied keep their effect.
struct Patched {
    bool applied;
    std::vector<Command> commands;
    std::vector<std::string> log;
};

Patched Patch(const std::string& text, size_t commandCount = 1) {
    // The capture has to exist before the patcher runs, and its lines are read while it is still
    // alive.
    test::LogCapture capture;
    std::istringstream in(text);
    std::vector<Command> commands(commandCount);
    const bool applied = CommandPatcher(in).Patch(commands);
    return {applied, commands, capture.Lines()};
}

/// Patch text from the decoder's tree: each field line under its register line.
std::string PatchTextOfDecoded(const std::string& decoded) {
    std::string patch = "***\n";
    std::string reg;
    for (const std::string& line : Split(decoded, "\n")) {
        if (line.empty()) {
            continue;
        }
        if (!StartsWith(line, " ")) {
            // Drops the colon that ends a register line.
            reg = line.substr(0, line.size() - 1);
            continue;
        }
        // Starting at 1 skips the leading space, so the search finds the one after the branch
        // glyph, however many bytes that glyph takes.
        const size_t nameStart = line.find(' ', 1) + 1;
        const size_t colon = line.find(": ", nameStart);
        const std::string value = line.substr(colon + 2);
        // The patcher expects three joined parts before a register name and two before a field
        // name; their letters do not matter. Base 0 lets stoull read hexadecimal addresses as well
        // as decimal values: " └ InputActiAddr: 0x1000" under "InputActiAddr:" becomes
        // x_y_z_InputActiAddr,x_y_InputActiAddr,4096.
        patch += "x_y_z_" + reg + ",x_y_" + line.substr(nameStart, colon - nameStart) + "," +
                 std::to_string(std::stoull(value, nullptr, 0)) + "\n";
    }
    return patch;
}

TEST(CommandPatcherTest, TheDecodedTreeAsPatchTextGivesTheCommandBack) {
    const Command command = Varied(1);
    std::ostringstream decoded;
    CommandDecoder(decoded).Decode(command);

    const Patched patched = Patch(PatchTextOfDecoded(decoded.str()));
    EXPECT_TRUE(patched.applied);
    EXPECT_THAT(patched.log, IsEmpty());
    EXPECT_TRUE(patched.commands[0] == command);
}

TEST(CommandPatcherTest, WrittenPatchTextGivesEveryCommandBack) {
    const std::vector<Command> commands = {Varied(1), Varied(2)};
    std::ostringstream text;
    CommandPatcher::WritePatch(text, commands);

    const Patched patched = Patch(text.str(), 2);
    EXPECT_TRUE(patched.applied);
    EXPECT_TRUE(patched.commands == commands);
}

// TILE_CNT and tilecnt reach the same register, a blank line is passed over, and spaces before the
// value 5 are accepted. The register ThreeReshapeFunc goes by its printed name, 3ReshapeFunc.
TEST(CommandPatcherTest, MatchesNamesIgnoringCaseAndTheJoins) {
    const Patched patched = Patch(
        "***\n\nA_B_C_TILE_CNT,A_B_TILE_CNT_X,4\nX_Y_Z_tilecnt,X_Y_tilecnty,  5\n"
        "a_b_c_3ReshapeFunc,a_b_oacti_w_reshape,1\n"
        "A_B_C_ConvStride,A_B_ConvStrideH,15\n");

    EXPECT_TRUE(patched.applied);
    const Command& command = patched.commands[0];
    EXPECT_EQ(command.Get(F::TileCntX), 4u);
    EXPECT_EQ(command.Get(F::TileCntY), 5u);
    EXPECT_EQ(command.GetRegister(RegId::ThreeReshapeFunc), 1u);
    EXPECT_EQ(command.Get(F::ConvStrideH), 15u);
}

TEST(CommandPatcherTest, RefusesALineThatCannotBeAppliedAndGoesOn) {
    struct Refusal {
        const char* line;
        const char* message;
    };
    const Refusal kRefusals[] = {
        {"A_B_C_TILE_CNT,A_B_TILE_CNT_X",
         "ERROR: Patch format error: A_B_C_TILE_CNT,A_B_TILE_CNT_X (patch line 2)"},
        {"A_B_C_TILE_CNT,A_B_TILE_CNT_X,4,5",
         "ERROR: Patch format error: A_B_C_TILE_CNT,A_B_TILE_CNT_X,4,5 (patch line 2)"},
        {"A_B_C_TILE_CNT,A_B_TILE_CNT_X,four",
         "ERROR: Patch format error: A_B_C_TILE_CNT,A_B_TILE_CNT_X,four (patch line 2)"},
        {"A_B_C_NOPE,A_B_TILE_CNT_X,1",
         "ERROR: Specify invalid register: A_B_C_NOPE (patch line 2)"},
        {"TILE_CNT,A_B_TILE_CNT_X,1", "ERROR: Specify invalid register: TILE_CNT (patch line 2)"},
        {"A_B_C_TILE_CNT ,A_B_TILE_CNT_X,1",
         "ERROR: Specify invalid register: A_B_C_TILE_CNT  (patch line 2)"},
        {"A_B_C_TILE_CNT,A_B_NOPE,1", "ERROR: Specify invalid field: A_B_NOPE (patch line 2)"},
        {"A_B_C_TILE_CNT,A_B_TILE_CNT_X,300",
         "ERROR: Specify a value too wide for its field: 300 (patch line 2)"},
        {"A_B_C_TILE_CNT,A_B_TILE_CNT_X,99999999999999999999",
         "ERROR: Patch format error: A_B_C_TILE_CNT,A_B_TILE_CNT_X,99999999999999999999 (patch "
         "line 2)"},
    };
    for (const Refusal& refusal : kRefusals) {
        const std::string line = refusal.line;
        const Patched patched = Patch("***\n" + line + "\nA_B_C_TILE_CNT,A_B_TILE_CNT_Z,3\n");

        EXPECT_FALSE(patched.applied) << line;
        EXPECT_THAT(patched.log, ElementsAre(refusal.message));
        // Comparing the whole register shows both that the good line after the refused one was
        // applied, with Z starting at bit 16, and that the refused line left X at zero.
        EXPECT_EQ(patched.commands[0].GetRegister(RegId::TileCnt), 3u << 16) << line;
    }
}

// The register name picks the word to write and the field name only the place within it, so the 3
// turns TileCnt into 0x30 while ConvStride stays zero.
TEST(CommandPatcherTest, AFieldOfAnotherRegisterGivesTheBitsOfTheNamedOne) {
    // ConvStrideH lies in bits 4 to 7 of ConvStride.
    const Patched patched = Patch("***\nA_B_C_TILE_CNT,A_B_CONV_STRIDE_H,3\n");

    EXPECT_TRUE(patched.applied);
    EXPECT_EQ(patched.commands[0].GetRegister(RegId::TileCnt), 3u << 4);
    EXPECT_EQ(patched.commands[0].GetRegister(RegId::ConvStride), 0u);
}

TEST(CommandPatcherTest, StopsWithoutASelectedCommandOrBeyondTheLast) {
    // The blank line counts too, which makes the field line number 2. Unlike a refused line, this
    // error ends the run, and the asterisks that follow do not rescue it.
    const Patched unselected = Patch("\nA_B_C_TILE_CNT,A_B_TILE_CNT_X,4\n***\n");
    EXPECT_FALSE(unselected.applied);
    EXPECT_THAT(unselected.log,
                ElementsAre("ERROR: No specified command to be patched! at patch line 2"));

    const Patched beyond = Patch(
        "***\nA_B_C_TILE_CNT,A_B_TILE_CNT_X,1\n***\nA_B_C_TILE_CNT,A_B_TILE_CNT_X,2\n***\n"
        "A_B_C_TILE_CNT,A_B_TILE_CNT_X,3\n",
        2);
    EXPECT_FALSE(beyond.applied);
    EXPECT_THAT(beyond.log,
                ElementsAre("ERROR: Patched cmds exceed cmdBuffer! cmdBuffer size = 2 at patch "
                            "line 5"));
    EXPECT_EQ(beyond.commands[0].Get(F::TileCntX), 1u);
    EXPECT_EQ(beyond.commands[1].Get(F::TileCntX), 2u);
}

/// A result whose code buffer holds two zeroed commands in host memory.
class CompiledResultPatchTest : public ::testing::Test {
protected:
    CompiledResultPatchTest() {
        constexpr uint64_t kBytes = 2 * kCommandBytes;
        std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
        objects.emplace(
            1, dla::MemoryMap::ObjectInfo(kBytes, qir::Dimensions({kBytes}), qir::DataType::UInt8,
                                          qir::DataType::UInt8, dla::TensorInfoPitch(), 1, 0));
        std::vector<dla::MemoryMap::BufferInfo> buffers;
        buffers.emplace_back(1, kBytes, dla::MemoryMap::BufferType::Code,
                             dla::MemoryMap::MemoryType::DRAM, dla::AddressSpaceGroupId{}, false,
                             dla::MemoryMap::kNoHandle);
        dla::MemoryMap map;
        map.Organize(objects, buffers);
        // A constructor cannot use ASSERT_TRUE, so a failed mapping is recorded and construction
        // goes on. The mapping has to happen before map is moved into the result.
        EXPECT_TRUE(MemoryMapper::MapStaticAndCode(map, manager, nullptr));
        result = dla::CompiledResult(compiler::TargetId::KRIX_2_1, dla::BindingTable(),
                                     std::move(map), dla::IOOpndToTensorMap(), 1);
        for (Command& command : Commands()) {
            command = Command();
        }
    }

    // The span looks into the mapped host memory itself, so what the patcher writes there shows in
    // the next call.
    std::span<Command> Commands() { return compiler::GetInstArray<Command>(result, manager); }

    // Members are built in the order declared: manager takes options, so options must come first.
    // The result comes last and is therefore destroyed before the manager.
    const DeviceOptions options{nullptr};
    HostDeviceMemoryManager manager{options};
    dla::CompiledResult result;
};

TEST_F(CompiledResultPatchTest, PatchesTheCommandsOfTheCodeBufferFromAFile) {
    test::ScratchDirectory directory;
    // Two selections in a row leave the first command without a write, so the value goes to the
    // second.
    directory.Write("patch.txt", "***\n***\nA_B_C_TILE_CNT,A_B_TILE_CNT_X,4\n");

    // A call without a path leaves the buffer as it was, and so does the last call below, whose
    // file does not exist.
    CommandPatcher::PatchCompiledResult(result, manager);
    EXPECT_EQ(Commands()[1].Get(F::TileCntX), 0u);
    CommandPatcher::PatchCompiledResult(result, manager, directory.PathOf("patch.txt"));
    ASSERT_EQ(Commands().size(), 2u);
    EXPECT_EQ(Commands()[0], Command());
    EXPECT_EQ(Commands()[1].Get(F::TileCntX), 4u);
    CommandPatcher::PatchCompiledResult(result, manager, directory.PathOf("missing.txt"));
    EXPECT_EQ(Commands()[1].Get(F::TileCntX), 4u);
}

TEST_F(CompiledResultPatchTest, DumpingTheCommandsOfTheCodeBufferWritesNothing) {
    // With one field set, the empty output cannot be put down to a buffer of zeros.
    Commands()[1].Set(F::TileCntX, 4);
    ::testing::internal::CaptureStdout();
    CommandBuffer::DumpResult(result, manager);
    CommandBuffer::DumpResult(dla::CompiledResult(), manager);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace qavren::krix::V1_X
