#include "qavren/proprietary/krix/tiling/RingConfigGenerator.h"

#include "qavren/proprietary/krix/tiling/OutputConfigSerializer.h"

#include <sstream>

#include <gmock/gmock.h>

#include "qavren/dla/CompiledResult.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "tests/dla/FakeMemoryManager.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using ::testing::ElementsAre;

template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

CommandShape Input() {
    CommandShape shape;
    shape.mN = 1;
    shape.mH = 16;
    shape.mW = 32;
    shape.mC = 16;
    return shape;
}

/// A walk along W over 4 x 2 input tiles of 10 x 10 that step by 8: they overlap by 2. Every
/// class computes in W8 H4 C16 but the channel-partial ones (4 to 7) in W4 H4 C32.
TileEncodeConfig Walked(uint8_t order = 0) {
    TileEncodeConfig config;
    config.mTileWalkerMode = order;
    config.mTileCount = {4, 2, 1};
    config.mITile = {10, 10, 16};
    config.mITileStep = {8, 8, 16};
    config.mEffConvPadding = {1, 0, 1, 1};
    for (size_t volume = 0; volume < 8; ++volume) {
        config.mBlocks[volume] = volume < 4 ? BlockEntry{0, {8, 4, 16}} : BlockEntry{2, {4, 4, 32}};
    }
    return config;
}

// Packing units: W8 is 8 x 8 (area 64, 4 rows), W4 is 4 x 8 (area 32, 2 rows). Extended: 16 x 16,
// and 16 x 12 for W4. A and C: full = W x H / area, partial = 8 x H / area. B and D: the padded
// height 18 rounds to 24, less one step, 16: full = 16 x W / area, partial = 16 x 8 / area.
// Extension words: 8 x 3 - (1 + 32) + extended W.
TEST(RingConfigGenerator, LaysOutTheFourRings) {
    const std::optional<RingConfig> rings =
        RingConfigGenerator::Generate(Input(), Walked(), 1, TargetId::KRIX_2_1);
    ASSERT_TRUE(rings.has_value());
    EXPECT_EQ(Text(*rings),
              "Ring Config for A\n\tFull Row Count: 16\n\tPartial Row Count: 8\n"
              "\tTile Extended Height: 16\n\tTile Extended Width: 16\n\tBottom Modifier: 7\n"
              "Ring Config for B\n\tFull Row Count: 16\n\tPartial Row Count: 8\n"
              "\tTile Extended Height: 16\n\tTile Extended Width: 16\n\tBottom Modifier: 7\n"
              "Ring Config for C\n\tFull Row Count: 12\n\tPartial Row Count: 8\n"
              "\tTile Extended Height: 16\n\tTile Extended Width: 12\n\tBottom Modifier: 3\n"
              "Ring Config for D\n\tFull Row Count: 12\n\tPartial Row Count: 8\n"
              "\tTile Extended Height: 16\n\tTile Extended Width: 12\n\tBottom Modifier: 3\n");
    EXPECT_EQ(Text(rings->mPackingUnits[RingConfig::C]), "\tH: 8\n\tW: 4\n");

    // One tile across the walk: rings A and C hold nothing; B and D take the whole height, 24.
    TileEncodeConfig single = Walked();
    single.mTileCount.height = 1;
    const std::optional<RingConfig> row =
        RingConfigGenerator::Generate(Input(), single, 1, TargetId::KRIX_2_1);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->GetFullRowCount(RingConfig::A), 0u);
    EXPECT_EQ(row->GetPartialRowCount(RingConfig::C), 0u);
    EXPECT_EQ(row->GetFullRowCount(RingConfig::B), 24u);
    EXPECT_EQ(row->GetPartialRowCount(RingConfig::B), 12u);
    EXPECT_EQ(row->GetFullRowCount(RingConfig::D), 18u);
}

TEST(RingConfigGenerator, RefusesTilesThatCannotReuse) {
    const struct {
        const char* name;
        void (*change)(TileEncodeConfig&);
    } kCases[] = {
        {"one tile along the walk", [](TileEncodeConfig& c) { c.mTileCount.width = 1; }},
        {"no walk order", [](TileEncodeConfig& c) { c.mTileWalkerMode = 4; }},
        {"no overlap", [](TileEncodeConfig& c) { c.mITileStep.width = 10; }},
        {"another block in class 1",
         [](TileEncodeConfig& c) {
             c.mBlocks[1] = {1, {8, 2, 32}};
         }},
        {"a step the packing width does not divide",
         [](TileEncodeConfig& c) { c.mITileStep.width = 6; }},
    };
    for (const auto& test : kCases) {
        TileEncodeConfig config = Walked();
        test.change(config);
        EXPECT_EQ(RingConfigGenerator::Generate(Input(), config, 1, TargetId::KRIX_2_1),
                  std::nullopt)
            << test.name;
    }
    // Walking along H, classes 1 and 3 pair with each other, not with class 0.
    TileEncodeConfig alongH = Walked(1);
    alongH.mBlocks[1] = alongH.mBlocks[3] = {1, {8, 2, 32}};
    EXPECT_NE(RingConfigGenerator::Generate(Input(), alongH, 1, TargetId::KRIX_2_1), std::nullopt);
    alongH.mTileWalkerMode = 0;
    EXPECT_EQ(RingConfigGenerator::Generate(Input(), alongH, 1, TargetId::KRIX_2_1), std::nullopt);
}

// Without extension words the rings must hold the walk: the input rows across it (16) times the
// reach along it, 16 + 8 x 3 less the modifiers, beyond the input (32 x 16) must stay below the
// overlap's 2 x 3 x 16 = 96.
TEST(RingConfigGenerator, OlderTargetsCheckTheRingsCapacity) {
    TileEncodeConfig config = Walked();
    config.mITileModifier = {0, 2, 0, 2};
    const std::optional<RingConfig> rings =
        RingConfigGenerator::Generate(Input(), config, 1, TargetId::KRIX_1_5);
    ASSERT_TRUE(rings.has_value());
    EXPECT_THAT(rings->mExtensionWords, ElementsAre(0u, 0u, 0u, 0u));
    config.mITileModifier = {0, 1, 0, 1};
    EXPECT_EQ(RingConfigGenerator::Generate(Input(), config, 1, TargetId::KRIX_1_5), std::nullopt);
    // Right padding asks the packing width to divide the tile too: 10 is no multiple of 8.
    config.mITileModifier = {0, 2, 0, 2};
    config.mEffConvPadding.right = 1;
    EXPECT_EQ(RingConfigGenerator::Generate(Input(), config, 1, TargetId::KRIX_1_5), std::nullopt);
    EXPECT_NE(RingConfigGenerator::Generate(Input(), config, 1, TargetId::KRIX_2_1), std::nullopt);
}

// Rows of a unit: its elements in 16-byte words, times both strides, halved and rounded up.
TEST(RingConfig, CountsTheRowsOfAPackingUnit) {
    const struct {
        RingConfig::SramPackingUnit unit;
        uint64_t rows;
    } kCases[] = {
        // 8 x 16 bytes: 8 words, 4 rows.
        {{1, 1, 8, 16, 1}, 4},
        // 8 x 16 halves: 16 words, doubled by stride W: 16 rows.
        {{2, 1, 8, 16, 2}, 16},
        // 3 bytes take a word, which rounds up to a row.
        {{1, 1, 3, 1, 1}, 1},
        // 3 x 3 strides over 5 words of 4 bytes: 45 halves, 23 rows.
        {{3, 3, 5, 4, 4}, 23},
        // No data, or elements wider than a word: no rows.
        {{1, 1, 8, 16, 0}, 0},
        {{1, 1, 0, 16, 1}, 0},
        {{1, 1, 8, 16, 32}, 0},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(c.unit.ToRowCount(), c.rows)
            << c.unit.mBlockWidth << " x " << c.unit.mChannels << " of " << c.unit.mElementSize;
    }
}

/// A result whose outputs 0 and 1 are objects 5 and 6, in buffers of handles 2 and 3.
std::unique_ptr<dla::CompiledResult> TwoOutputs(bool both) {
    using BufferType = dla::MemoryMap::BufferType;
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
    std::vector<dla::MemoryMap::BufferInfo> buffers;
    const auto add = [&](uint64_t id, qir::DataType type, qir::Dimensions dims,
                         dla::TensorInfoPitch pitch, uint64_t handle) {
        const auto buffer = static_cast<uint32_t>(buffers.size() + 1);
        buffers.emplace_back(buffer, 1024, BufferType::Output, dla::MemoryMap::MemoryType::DRAM,
                             dla::AddressSpaceGroupId{}, false, handle);
        objects.emplace(id, dla::MemoryMap::ObjectInfo(1024, dims, type, type, pitch, buffer, 0));
    };
    // Strides 2, 64 and 512: pitches W 32, H 8, C 2.
    add(5, qir::DataType::UInt8, {1, 4, 6, 16}, dla::TensorInfoPitch(64, 512, 2), 2);
    add(6, qir::DataType::Float16, {2, 3, 5, 8}, dla::TensorInfoPitch(), 3);
    dla::IOOpndToTensorMap io;
    io.AddMapping<false>(0, 5, false);
    if (both) {
        io.AddMapping<false>(1, 6, false);
    }
    dla::MemoryMap map;
    map.Organize(objects, buffers);
    return std::make_unique<dla::CompiledResult>(TargetId::KRIX_2_1, dla::BindingTable(),
                                                 std::move(map), std::move(io), 9);
}

TEST(OutputConfigSerializer, WritesOneFilePerOutput) {
    const test::FakeMemoryManager manager;
    const test::ScratchDirectory two;
    OutputConfigSerializer::GenOutputConfigFile(two.Path(), *TwoOutputs(true), manager);
    EXPECT_THAT(two.List(), ElementsAre("output_0.log", "output_1.log"));
    EXPECT_EQ(two.Read("output_0.log"),
              "// data_type_2\n// dram_base_40200000\n// output_shape_1_6_4_16\n"
              "// output_pitch_64_512_2\n");
    // Without strides the pitches are the extents: W 5, H 3, C 8.
    EXPECT_EQ(two.Read("output_1.log"),
              "// data_type_3\n// dram_base_40300000\n// output_shape_2_5_3_8\n"
              "// output_pitch_40_120_8\n");
    const test::ScratchDirectory one;
    OutputConfigSerializer::GenOutputConfigFile(one.Path(), *TwoOutputs(false), manager);
    EXPECT_THAT(one.List(), ElementsAre("output.log"));
    EXPECT_EQ(one.Read("output.log"), two.Read("output_0.log"));
}

}  // namespace
}  // namespace qavren::krix::V1_X
