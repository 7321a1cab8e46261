// The configuration agent: the node index it writes and the supernodes it reads, with every
// position and extent of the file checked.

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/optimizer/legacy/LegacyFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir::pass::graphite_legacy {
namespace {

// Drives the configuration agent through real files: a test writes JSON text, the agent parses it,
// and supernodes with their tiles are built on the shared run. Flattening the graph comes first,
// because the head, neck and tail in a record are positions in the flattened network. Results are
// then read from the run's nodes and context, not from the agent. The damaged records go through
// the same path and must leave the context without supernodes.
class ConfigAgentTest : public ::testing::Test {
protected:
    // The agent's calls take no path, so the directory is entered before a test can write or look
    // for a file.
    ConfigAgentTest() { directory.Enter(); }

    /// Reads `text` as the configuration file and builds its supernodes.
    bool Create(const std::string& text) {
        directory.Write("gqoConfig.json", text);
        agent.FlattenTGraph();
        // A parse failure short-circuits, so CreateSupernodes is not reached with a half-read
        // configuration. False therefore covers both a bad file and a bad record.
        return agent.HeatConfig() && agent.CreateSupernodes();
    }

    // Declared in order of dependence: the agent is built from parts of the run, so the run has to
    // come before it and be destroyed after it.
    test::ScratchDirectory directory;
    LegacyRun run;
    ConfigAgent agent{run.context, run.tiler, run.engine, run.reward};
};

TEST_F(ConfigAgentTest, TheIndexNamesEveryNodeByPositionLocationAndKind) {
    agent.FlattenTGraph();
    ASSERT_TRUE(agent.EmitIndex());
    // The fields are position, location and kind. The input's location is blank and output layers
    // show 4294967295. Both still take up a position, which is why location 2 stands at position
    // 4.
    EXPECT_EQ(directory.Read("tn.log"),
              "0, , Input, \n"
              "1, 0, Conv2DLayer, \n"
              "2, 1, DepthwiseConv2DLayer, \n"
              "3, 4294967295, OutputLayer, \n"
              "4, 2, AvgPool2DLayer, \n"
              "5, 3, ElementWiseAddLayer, \n"
              "6, 4, TransposeConv2DLayer, \n"
              "7, 4294967295, OutputLayer, \n");
}

TEST_F(ConfigAgentTest, OneExtentPerDimensionGivesOneTile) {
    // The first number of each list is a count: the outer 1 announces one record, and [1, 6] is
    // one extent of 6, not extents 1 and 6.
    ASSERT_TRUE(Create(
        R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"));
    ASSERT_EQ(run.context.GetSupernodes().size(), 1u);
    const TTileMatrix& tiles = *run.NodeAt(2)->GetOPTiles();
    EXPECT_EQ(tiles.GetCounts(), Dimensions(1, 1, 1, 1));
    // The file gives width, height, channels, while the shape is N, H, W, C, so 6, 7 and 4 appear
    // as 7, 6, 4.
    EXPECT_EQ(tiles.GetTile(0)->shape, Dimensions(1, 7, 6, 4));
}

TEST_F(ConfigAgentTest, ExtentsGiveTheTailsTilesAndTheirOffsets) {
    ASSERT_TRUE(Create(
        R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [2, 2, 4], "mHTiles": [2, 3, 4], "mCTiles": [1, 4]}] )"));
    const TTileMatrix& tiles = *run.NodeAt(2)->GetOPTiles();
    ASSERT_EQ(tiles.GetCounts(), Dimensions(1, 2, 2, 1));
    // The last tile of the two by two grid takes the second height and the second width, both 4.
    // Its offset is the sum of the extents before it, 3 rows and 2 columns.
    EXPECT_EQ(tiles.GetTile(3)->shape, Dimensions(1, 4, 4, 4));
    EXPECT_EQ(tiles.GetTile(3)->offset, MakeOffsets({0, 3, 2, 0}));
    // The one supernode of the file is handed to the engine exactly once.
    EXPECT_EQ(run.engine.processed, 1u);
}

struct DamagedCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // characters GoogleTest accepts there.
    const char* name;
    const char* config;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in place of the
// structure's bytes.
void PrintTo(const DamagedCase& test, std::ostream* out) {
    *out << test.name;
}

// The chain flattened: 0 input, 1 conv, 2 depthwise, 3 output, 4 pool, 5 add, 6 transposed
// conv, 7 output; the conv and depthwise results are 7 x 6 x 4, the transposed one's 13 x 11 x 3.
const DamagedCase kDamagedCases[] = {
    {"TailOutOfRange",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 8, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"HeadAtNeck",
     R"([1, {"mHead": 1, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"NeckAfterTail",
     R"([1, {"mHead": 0, "mNeck": 2, "mTail": 1, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"RowsShort",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [2, 3, 3], "mCTiles": [1, 4]}] )"},
    {"ColumnsLong",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [2, 4, 4], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"NoChannels",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [0]}] )"},
    {"EmptyRow",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [3, 3, 0, 4], "mCTiles": [1, 4]}] )"},
    {"ReadsOutsideTheRun",
     R"([1, {"mHead": 0, "mNeck": 4, "mTail": 6, "mWTiles": [1, 11], "mHTiles": [1, 13], "mCTiles": [1, 3]}] )"},
    {"CutsAnUncuttableLayer",
     R"([1, {"mHead": 2, "mNeck": 3, "mTail": 3, "mWTiles": [2, 3, 3], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"TileWithinTheLeadingPadding",
     R"([1, {"mHead": 2, "mNeck": 4, "mTail": 6, "mWTiles": [1, 11], "mHTiles": [2, 1, 12], "mCTiles": [1, 3]}] )"},
    // Files that do not parse: each is refused without reading past its end or allocating what
    // it claims.
    {"TailBeyond32Bits",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 4294967298, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"NumberBeyond64Bits",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 99999999999999999999999, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"NegativeHead",
     R"([1, {"mHead": -1, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"NegativeExtent",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [2, -1, 8], "mCTiles": [1, 4]}] )"},
    {"ExtentsWrappingTo32Bits",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [2, 4294967295, 8], "mCTiles": [1, 4]}] )"},
    {"HugeElementCount",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [4294967295, 7], "mCTiles": [1, 4]}] )"},
    {"HugeRecordCount",
     R"([18446744073709551615, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"NonNumericNeck",
     R"([1, {"mHead": 0, "mNeck": "one", "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"ExtentsAsANumber",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": 6, "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"MissingChannels",
     R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7]}] )"},
    {"KeysOutOfOrder",
     R"([1, {"mNeck": 1, "mHead": 0, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )"},
    {"CutShort", R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6)"},
    {"Empty", ""},
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which the fixture
// already brings.
class DamagedConfigTest : public ConfigAgentTest,
                          public ::testing::WithParamInterface<DamagedCase> {};

// Some cases would pass if numbers were cut to 32 bits: the tail 4294967298 would become 2, and
// the heights 4294967295 + 8 would wrap to the correct 7. EmptyRow also sums to 7, so a matching
// total is not enough; RowsShort reaches 6 and ColumnsLong 8 where 6 is needed.
TEST_P(DamagedConfigTest, IsRefusedAndAddsNothing) {
    EXPECT_FALSE(Create(GetParam().config));
    // Holds even for HugeRecordCount, whose one record is valid in itself: the wrong count rejects
    // the file before that record adds a supernode.
    EXPECT_TRUE(run.context.GetSupernodes().empty());
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedConfigTest, ::testing::ValuesIn(kDamagedCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConfigAgentTest, AFailedRecordKeepsTheSupernodesBeforeIt) {
    // The first record is sound and the second's tail, 9, lies beyond the last position, 7. Both
    // parse, so the failure comes while supernodes are being built, after the first has been
    // added; there is no rollback.
    EXPECT_FALSE(Create(
        R"([2, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [2, 3, 4], "mCTiles": [1, 4]}, {"mHead": 2, "mNeck": 4, "mTail": 9, "mWTiles": [1, 11], "mHTiles": [1, 13], "mCTiles": [1, 3]}] )"));
    EXPECT_EQ(run.context.GetSupernodes().size(), 1u);
}

TEST_F(ConfigAgentTest, ASeparatorShortOfItsSpaceIsAParseFailure) {
    // The record is valid except that no space follows the comma after mHead's value. HeatConfig
    // is called directly, so the refusal can come from parsing alone.
    directory.Write(
        "gqoConfig.json",
        R"([1, {"mHead": 0,"mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [1, 7], "mCTiles": [1, 4]}] )");
    test::LogCapture log;
    EXPECT_FALSE(agent.HeatConfig());
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("Failed to parse GQO config file"));
}

TEST_F(ConfigAgentTest, TheSummaryNamesEachSupernodeByItsLocationsAndTiles) {
    ASSERT_TRUE(Create(
        R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [1, 6], "mHTiles": [2, 3, 4], "mCTiles": [1, 4]}] )"));
    std::ostringstream out;
    out << run.context.GetSupernodes();
    // Begin and end are locations, not positions: the neck at position 1 has location 0 and the
    // tail at position 2 has location 1. The match is on the start because the layer's own text
    // follows.
    EXPECT_THAT(out.str(), ::testing::StartsWith("##### Summary #####\n"
                                                 "Supernode: 0, begin: 0, end: 1, number of tiles: "
                                                 "1x2x1x1\n"
                                                 "\n"
                                                 "##### Detail #####\n"
                                                 "[Supernode]\n"
                                                 "Head Layer: [Layer "));
    std::ostringstream tile;
    // Convolution row 2 starts at input row 2 x 2 - 2 = 2. Row 6 starts at 10 and its dilated
    // window reaches 14, but the input ends at row 12, so 11 rows are read and 2 become bottom
    // padding.
    PrintTile(tile, *run.NodeAt(1)->GetInTiles(0)->GetTile(1));
    // The convolution's stride 2, dilation 2 and padding 2 under the depthwise's rows 2 to 6.
    EXPECT_EQ(tile.str(), "[Tile] Shape<1 x 11 x 11 x 3>, Offset{0, 2, 0, 0}, Padding{0, 2, 2, 2}");
}

TEST_F(ConfigAgentTest, ATransposedTileReadsTheInputsUnderItAndCropsTheirSpill) {
    // Stride 2, window 3, padding 1: output row j sums inputs i with 2i - 1 <= j <= 2i + 1, so
    // rows 7 to 9 read inputs 3 to 5, whose own rows start at 2 * 3 - 1 = 5: two to crop before,
    // and two after the row 11 they end at.
    ASSERT_TRUE(Create(
        R"([1, {"mHead": 5, "mNeck": 6, "mTail": 6, "mWTiles": [1, 11], "mHTiles": [3, 7, 3, 3], "mCTiles": [1, 3]}] )"));
    const TTile& tile = *run.NodeAt(6)->GetInTiles(0)->GetTile(1);
    EXPECT_EQ(tile.offset, MakeOffsets({0, 3, 0, 0}));
    // Three rows, 3 to 5, with the width whole because the columns are not cut. The 4 channels are
    // the operand's, not the 3 of the result.
    EXPECT_EQ(tile.shape, Dimensions(1, 3, 6, 4));
    EXPECT_EQ(tile.padding.top, 2u);
    EXPECT_EQ(tile.padding.bottom, 2u);
}

TEST_F(ConfigAgentTest, AMissingFileIsNoConfiguration) {
    // No test text has been written to the directory at this point, so opening the file is what
    // fails.
    EXPECT_FALSE(agent.HeatConfig());
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy
