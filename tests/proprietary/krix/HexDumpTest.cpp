/*
 * Checks the text dumps of commands and data in both directions: what the serializers write, and
 * what HexFile makes of such text. An in-memory section supplies known bytes, so the expected text
 * can be compared character by character, and dumps written to a string stream are fed back to the
 * reader. Hand-written dumps show which lines are dropped and which make a read fail. The last
 * test goes through real files, where the name matters too.
 */
#include "qavren/proprietary/krix/command/HexDump.h"

#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Strings.h"
#include "qavren/proprietary/krix/command/HexFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::krix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

class BytesSection : public HexSerializer {
public:
    BytesSection(std::string name, uint64_t address, std::vector<uint8_t> bytes)
        : mName(std::move(name)), mAddress(address), mBytes(std::move(bytes)) {}

    std::string_view GetSectionName() const override { return mName; }
    uint64_t GetDevBufRef() const override { return mAddress; }
    size_t GetDataSize() const override { return mBytes.size(); }
    // The index is not checked and must stay below GetDataSize(). A section of 20 bytes spans two
    // rows of 16, so the writer has to supply the 12 missing bytes itself.
    uint8_t GetDataAt(size_t index) const override { return mBytes[index]; }

private:
    std::string mName;
    uint64_t mAddress;
    std::vector<uint8_t> mBytes;
};

// Byte i holds i, so a byte seen in a dump names its own offset. Past 255 the values wrap to 0.
std::vector<uint8_t> Counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

std::string Written(const Serializer& serializer) {
    std::ostringstream out;
    serializer.WriteTo(out);
    return out.str();
}

TEST(HexDumpTest, WritesEachRowFromItsHighestByteDown) {
    // The second row has bytes 16 to 19 at its right end and zeros to their left, because a row
    // prints from its offset 15 down to 0.
    EXPECT_EQ(Written(BytesSection("Weight", 0x1080, Counting(20))),
              "// Weight\n"
              "@00001080\n"
              "0f0e0d0c_0b0a0908_07060504_03020100\n"
              "00000000_00000000_00000000_13121110\n");
    EXPECT_EQ(Written(BytesSection("Activation", 0x10, {})), "// Activation\n@00000010\n\n");
    EXPECT_EQ(HexSerializer::GetEntryOrder(0), 15u);
    EXPECT_EQ(HexSerializer::GetEntryOrder(15), 0u);
    // Entry 17 is the second of the row that starts at 16, so it mirrors to 16 + 15 - 1 = 30.
    EXPECT_EQ(HexSerializer::GetEntryOrder(17), 30u);
    // The 8 is a minimum width: nine digits are printed in full, not cut.
    EXPECT_EQ(HexSerializer::FormatDevBufRef(0x123456789, 8), "123456789");
}

TEST(HexDumpDeathTest, RefusesAnUnalignedSection) {
    // The alignment depends on the kind of section. 0x1010 is a multiple of 16 and still refused
    // for a weight, while an activation passes at 0x10 and fails at 0x1008.
    EXPECT_DEATH(
        Written(BytesSection("Weight", 0x1010, {})),
        "Check failed: ::qavren::IsAligned<HexFile::kDataAlignment>\\(GetDevBufRef\\(\\)\\) "
        "00001010");
    EXPECT_DEATH(Written(BytesSection("Activation", 0x1008, {})),
                 "Check failed: ::qavren::IsAligned<16>\\(GetDevBufRef\\(\\)\\) 00001008");
}

struct StreamCase {
    std::vector<uint32_t> counts;
    std::vector<uint32_t> sources;
};

TEST(HexDumpTest, ReadsBackTheMetadataOfOneTwoAndThreeStreams) {
    // Streams lie back to back from 0x4000, at 448 bytes a command. Three commands take 1344 bytes
    // (0x540), so the second stream starts at 0x4540; five more take 0x8c0 and put the third at
    // 0x4e00.
    const StreamCase kCases[] = {
        {{3}, {0x4000}},
        {{3, 5}, {0x4000, 0x4540}},
        {{3, 5, 2}, {0x4000, 0x4540, 0x4e00}},
    };
    const qir::DataType type(qir::DataType::Int8, true, true);
    for (const StreamCase& streams : kCases) {
        std::ostringstream out;
        if (streams.counts.size() == 1) {
            HexSerializer::SerializeMetaDataTo(out, 448, 0x4000, streams.counts[0], type);
        } else {
            HexSerializer::SerializeMetaDataTo(out, 448, 0x4000, streams.counts, type);
        }
        BytesSection("Command", 0x4000, Counting(32)).WriteTo(out);
        BytesSection("Command", 0x8000, Counting(16)).WriteTo(out);

        HexFile file;
        std::istringstream in(out.str());
        ASSERT_TRUE(file.Read(in)) << out.str();
        EXPECT_EQ(file.GetCommandSize(), 448u);
        EXPECT_EQ(file.GetCommandSources(), streams.sources);
        EXPECT_EQ(file.GetCommandCount(),
                  std::accumulate(streams.counts.begin(), streams.counts.end(), 0u));
        EXPECT_EQ(file.GetDataType().GetValue(), qir::DataType::Int8);
        // Ranges count 32-bit words with the end excluded: 32 bytes give 0 to 8, the next 16 give
        // 8 to 12. The data is joined despite the gap between the two addresses, and sections of
        // the same name stay apart.
        EXPECT_THAT(file.GetSections(), ElementsAre(Pair("Command", HexFile::Range{0, 8}),
                                                    Pair("Command", HexFile::Range{8, 12})));
        EXPECT_EQ(file.GetData()[0], 0x03020100u);
        EXPECT_EQ(file.GetData()[11], 0x0f0e0d0cu);
    }
}

// A dump opens with four metadata lines whatever they say, six under the switch for several
// cores; a dump that opens with a section has none.
TEST(HexDumpTest, CountsTheMetadataLinesThatADumpOpensWith) {
    const char* const kData = "@00000000\n00000004_00000003_00000002_00000001\n";
    HexFile sizeOnly;
    std::istringstream size(std::string("// cmd_size_000001c0\n") + kData);
    ASSERT_TRUE(sizeOnly.Read(size));
    EXPECT_EQ(sizeOnly.GetCommandSize(), 0x1c0u);
    EXPECT_TRUE(sizeOnly.GetSections().empty());

    std::ostringstream one;
    HexSerializer::SerializeMetaDataTo(one, 448, 0x4000, 3, qir::DataType(qir::DataType::Int8));
    one << "// Command\n" << kData;
    std::ostringstream two;
    HexSerializer::SerializeMetaDataTo(two, 448, 0x4000, {3, 5},
                                       qir::DataType(qir::DataType::Int8));
    two << "// Command\n" << kData;
    {
        HexFile file;
        std::istringstream in(one.str());
        ASSERT_TRUE(file.Read(in));
        EXPECT_THAT(file.GetSections(), ElementsAre(Pair("Command", HexFile::Range{0, 4})));
    }
    const test::ScopedEnv multiCore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    EXPECT_EQ(HexFile::GetNumOfMetadata(), 6u);
    test::LogCapture capture;
    HexFile oneStream;
    std::istringstream oneIn(one.str());
    // The same text was read without trouble before the switch was set. Now six lines count as
    // metadata, so the section name after the four real ones is taken for a fifth and refused.
    EXPECT_FALSE(oneStream.Read(oneIn));
    EXPECT_THAT(capture.Lines(), ElementsAre("INFO: Unknown metatada:Command"));
    HexFile twoStreams;
    std::istringstream twoIn(two.str());
    ASSERT_TRUE(twoStreams.Read(twoIn));
    EXPECT_EQ(twoStreams.GetCommandCount(), 8u);
    EXPECT_THAT(twoStreams.GetSections(), ElementsAre(Pair("Command", HexFile::Range{0, 4})));
}

TEST(HexDumpTest, WritesTheMetadataOfOneCore) {
    std::ostringstream out;
    HexSerializer::SerializeMetaDataTo(out, 0x4000, 0x380, 1, 2);
    EXPECT_EQ(out.str(), "// acx1_krix2_cmda_src_00004000\n// acx1_krix2_cmda_length_00000380\n");
}

TEST(HexDumpTest, ReadsOnlyWholeDataLinesAndRefusesUnknownMetadata) {
    HexFile file;
    std::istringstream lines(
        "# made by hand\n// Weight\n@00000000\n00000001_00000002_00000003\n"
        "00000001_00000002_00000003_00000004_00000005\nzz_00000002_00000003_00000004\n");
    ASSERT_TRUE(file.Read(lines));
    // The lines of three and five words are dropped whole. In the last line the unreadable word
    // becomes 0 and the others are kept; as a row is written highest word first, it ends up at
    // index 3.
    EXPECT_THAT(file.GetData(), ElementsAre(4u, 3u, 2u, 0u));
    EXPECT_THAT(file.GetSections(), ElementsAre(Pair("Weight", HexFile::Range{0, 4})));

    test::LogCapture capture;
    HexFile unknown;
    std::istringstream metadata("// cmd_size_000001c0\n// weights_00000004\n// Weight\n@0\n");
    EXPECT_FALSE(unknown.Read(metadata));
    EXPECT_THAT(capture.Lines(), ElementsAre("INFO: Unknown metatada:weights_00000004"));

    HexFile empty;
    std::istringstream noData("// Weight\n@00000000\n");
    EXPECT_FALSE(empty.Read(noData));
}

TEST(HexDumpTest, WritesFilesUnderTheirNamesAndReadsOnlyHexFiles) {
    test::ScratchDirectory directory;
    const BytesSection section("Weight", 0, Counting(16));
    HexFileWriter().WriteToFile(section, directory.Path(), 7);
    OutputConfigWriter::WriteToFile(BlankLineSerializer(), directory.Path());
    OutputConfigWriter::WriteToFile(section, directory.Path(), 3);
    MulticoreConfigWriter::WriteToFile(section, directory.Path());

    EXPECT_THAT(directory.List(),
                ElementsAre("7.hex", "output.log", "output_3.log", "register.hex"));
    EXPECT_EQ(directory.Read("output.log"), "\n");
    const auto file = HexFile::Read(directory.PathOf("7.hex"));
    ASSERT_NE(file, nullptr);
    EXPECT_THAT(file->GetData(), ElementsAre(0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu));
    // This file was written from the same section as 7.hex, so it is the name, not the content,
    // that makes the read give null.
    EXPECT_EQ(HexFile::Read(directory.PathOf("output_3.log")), nullptr);
    EXPECT_EQ(HexFile::Read(directory.PathOf("missing.hex")), nullptr);

    directory.Enter();
    // output.log already holds a blank line from above. Comparing the whole text shows that the
    // file is replaced, not appended to.
    OutputConfigWriter::WriteToFile(section, "");
    EXPECT_EQ(directory.Read("output.log"), Written(section));
}

}  // namespace
}  // namespace qavren::krix
