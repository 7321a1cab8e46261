/*
 * Checks how Command packs fields into its 32-bit registers and how CommandDecoder prints them.
 * Fields are written by index and read back both as fields and as whole registers or bytes, so a
 * wrong offset or a stray write shows from either side. Writes come in two kinds: Set insists that
 * the value fits, while SetTruncated cuts it down. What Set does with a value that is too wide
 * depends on whether a FieldOverflowScope is alive at that moment. The decoder tests compare the
 * printed tree line by line.
 */
#include "qavren/proprietary/krix/command/Command.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Strings.h"
#include "qavren/proprietary/krix/command/CommandDecoder.h"

namespace qavren::krix::V1_X {
namespace {

using ::testing::ElementsAre;

// A register index cannot name a field, nor a field index a register.
template <typename Id>
concept ReadsAField = requires(const Command& command, Id id) {
    command.Get(id);
};
template <typename Id>
concept ReadsARegister = requires(const Command& command, Id id) {
    command.GetRegister(id);
};
// Both directions are checked at compile time, because an implicit conversion between the two
// index types would let a register number silently select a field.
static_assert(ReadsAField<RegFieldId> && !ReadsAField<RegId>);
static_assert(ReadsARegister<RegId> && !ReadsARegister<RegFieldId>);
static_assert(std::is_same_v<Command::RegId, RegId> &&
              std::is_same_v<Command::RegFieldId, RegFieldId>);
// The value type follows the width of the field: TileCntX has 8 bits and reads as uint8_t.
static_assert(std::is_same_v<FieldValue<RegFieldId::TileCntX>, uint8_t>);
static_assert(std::is_same_v<FieldValue<RegFieldId::InputActiCSize>, uint32_t>);

/// Every register holds a different pattern, so that a write that strays shows.
Command Patterned() {
    Command::Words words{};
    for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
        // The factor is odd, so different registers get different products even after the
        // multiplication wraps at 32 bits.
        words[reg] = 0x9E3779B9u * (reg + 1);
    }
    return Command::FromWords(words);
}

TEST(CommandTest, StoresRegisterNAtByte4NLittleEndian) {
    Command command;
    command.SetRegister(RegId::InputActiShape0, 0x00E00001);
    command.SetRegister(RegId::RevId, 0x00010108);

    const auto bytes = command.GetBytes();
    // InputActiShape0 is register 3, hence bytes 12 to 15 with the lowest byte first. Its value
    // 0x00E00001 holds N = 1 in the lower half and H = 0xE0 = 224 in the upper half. RevId is the
    // last register and fills the last four bytes.
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 16),
                ElementsAre(0x01, 0x00, 0xE0, 0x00));
    EXPECT_THAT(std::vector<uint8_t>(bytes.end() - 4, bytes.end()),
                ElementsAre(0x08, 0x01, 0x01, 0x00));
    EXPECT_EQ(command.Get(RegFieldId::InputActiNSize), 1u);
    EXPECT_EQ(command.Get(RegFieldId::InputActiHSize), 224u);
    EXPECT_EQ(command.Get<RegFieldId::MregMinorChangesVerId>(), 8);
}

TEST(CommandTest, AFieldAtItsMaximumLeavesEveryOtherFieldAsItWas) {
    for (uint32_t index = 0; index < kFieldCount; ++index) {
        const auto field = static_cast<RegFieldId>(index);
        // The other registers start out non-zero, so a write that clears foreign bits is noticed
        // as well as one that sets them.
        const Command before = Patterned();
        Command after = before;
        after.Set(field, Info(field).Max());

        EXPECT_EQ(after.Get(field), Info(field).Max()) << Name(field);
        for (uint32_t other = 0; other < kFieldCount; ++other) {
            if (other != index) {
                const auto otherField = static_cast<RegFieldId>(other);
                ASSERT_EQ(after.Get(otherField), before.Get(otherField))
                    << Name(field) << " changed " << Name(otherField);
            }
        }
    }
}

TEST(CommandTest, TruncatingWritesKeepTheLowBits) {
    Command command = Patterned();
    const uint32_t convStride = command.GetRegister(RegId::ConvStride);

    command.SetTruncated(RegFieldId::TileCntX, 300);
    command.SetTruncated(RegFieldId::ConvStrideH, -3);

    // 300 is 256 + 44, so 8 bits keep 44. The low four bits of -3 are 1101, which is 0xD. Masking
    // out 0xF0 below compares the rest of ConvStride with its earlier value.
    EXPECT_EQ(command.Get(RegFieldId::TileCntX), 44u);
    EXPECT_EQ(command.Get(RegFieldId::ConvStrideH), 0xDu);
    EXPECT_EQ(command.GetRegister(RegId::ConvStride) & ~0xF0u, convStride & ~0xF0u);
}

TEST(CommandDeathTest, AValueWiderThanItsFieldNamesTheField) {
    Command command;
    command.Set(RegFieldId::TileCntX, 255);
    EXPECT_DEATH(command.Set(RegFieldId::TileCntX, 256),
                 "does not fit the field TileCntX of 8 bits");
    // Cut to 32 bits this value would be 0 and would seem to fit, so the check has to see all 64
    // bits.
    EXPECT_DEATH(command.Set(RegFieldId::SwcmdId, uint64_t{1} << 32), "SwcmdId");
}

TEST(CommandTest, AValueWiderThanItsFieldIsReportedToTheInnermostScope) {
    Command command;
    command.Set(RegFieldId::TileCntY, 7);
    const FieldOverflowScope outer;
    {
        const FieldOverflowScope inner;
        // Two writes overflow within the inner scope, and its reason is that of the first. Nothing
        // is passed on to the outer scope when the inner one ends.
        command.Set(RegFieldId::TileCntX, 0x1FF);
        command.Set(RegFieldId::SwcmdId, uint64_t{1} << 32);
        EXPECT_EQ(inner.Reason(), "the value 511 does not fit the field TileCntX of 8 bits");
    }
    EXPECT_EQ(outer.Reason(), "");
    // The field keeps the low bits; the rest of its register stays.
    EXPECT_EQ(command.Get(RegFieldId::TileCntX), 0xFFu);
    EXPECT_EQ(command.Get(RegFieldId::TileCntY), 7u);
    EXPECT_EQ(command.Get(RegFieldId::SwcmdId), 0u);
}

std::string Decoded(const Command& command) {
    std::ostringstream out;
    CommandDecoder(out).Decode(command);
    return out.str();
}

TEST(CommandDecoderTest, PrintsEachRegisterAndItsFieldsAsATree) {
    Command command;
    command.SetRegister(RegId::InputActiAddr, 4096);
    command.SetRegister(RegId::InputActiShape0, 0x00E00001);
    const std::vector<std::string> lines = Split(Decoded(command), "\n");

    EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 3),
                ElementsAre("InputActiAddr:", " └ InputActiAddr: 0x1000", "InputWtAddr:"));
    // Three address registers come first with two lines each, so the fourth register starts at
    // line index 6. The last field of a register gets the closing branch glyph, an earlier one the
    // open glyph.
    EXPECT_THAT(std::vector(lines.begin() + 6, lines.begin() + 9),
                ElementsAre("InputActiShape0:", " ├ InputActiNSize: 1", " └ InputActiHSize: 224"));
    // One line for each register and each field, plus the empty piece that Split returns after the
    // final newline.
    EXPECT_EQ(lines.size(), kRegisterCount + kFieldCount + 1);
    EXPECT_EQ(lines.back(), "");
}

TEST(CommandDecoderTest, PrintsAZeroAddressAsZeroAndLeavesTheStreamDecimal) {
    std::ostringstream out;
    CommandDecoder(out).Decode(Command());
    // Addresses are printed in hexadecimal, so a decoder that left the stream in that mode would
    // turn this 255 into ff.
    out << 255;

    const std::string text = out.str();
    EXPECT_THAT(text, ::testing::HasSubstr("InputWtAddr:\n └ InputWtAddr: 0\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("3ReshapeFunc:\n"));
    EXPECT_TRUE(EndsWith(text, " └ Reserved24: 0\n255"));
}

TEST(CommandDecoderTest, NamesNoRegisterBeyondTheLast) {
    std::ostringstream out;
    CommandDecoder decoder(out);
    // The two calls together give a single line, and the value 7 is not printed for either index.
    decoder.DecodeImpl(RegId::End, IntegerRegister<uint32_t>(7));
    decoder.DecodeImpl(static_cast<RegId>(113), IntegerRegister<uint32_t>(7));
    EXPECT_EQ(out.str(), "Unknown register\n");
}

}  // namespace
}  // namespace qavren::krix::V1_X
