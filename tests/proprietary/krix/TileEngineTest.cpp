/*
 * Checks where the numbers of a TileEncodeConfig land in the registers of a Command, along with
 * the RingConfig arithmetic behind the buffer row counts. The engine tests fill a configuration,
 * run Engine<TileEngineImpl> over it in a scope of its own, and read the command once that scope
 * has closed. GetRegister gives whole words, so a value in the wrong half or a stray bit beside it
 * fails too.
 */
#include "qavren/proprietary/krix/codegen/TileEngine.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::krix::V1_X {
namespace {

// The words are a x b x s bytes over 16, rounded up; times f x g, then halved and rounded up
// again, they give the rows. In the last case 4 bytes are 1 word, times 3 is 3 halves, so 2 rows.
TEST(TileEngineRingTest, CountsTheRowsOfAPackingUnit) {
    struct Case {
        RingConfig::SramPackingUnit unit;
        uint64_t rows;
    } const kCases[] = {
        // f g   a   b  s: 48 bytes are 3 words, times 10 is 30 halves.
        {{2, 5, 3, 16, 1}, 15},
        // 17 half-precision elements fill 3 words; 3 halves round up to 2.
        {{1, 1, 17, 1, 2}, 2},
        {{1, 1, 0, 16, 1}, 0},
        {{1, 1, 16, 16, 0}, 0},
        {{3, 1, 1, 1, 4}, 2},
    };
    for (const Case& test : kCases) {
        EXPECT_EQ(test.unit.ToRowCount(), test.rows) << test.unit.mBlockWidth;
    }

    RingConfig rings;
    rings.mPackingUnits[2] = {2, 5, 3, 16, 1};
    rings.mRowCounts[2] = {4, 3};
    // A unit takes 15 rows, as in the first case above: 4 full units need 60 and 3 partial ones
    // 45. Ring 0 keeps its defaults.
    EXPECT_EQ(rings.GetFullRowCount(2), 60u);
    EXPECT_EQ(rings.GetPartialRowCount(2), 45u);
    EXPECT_EQ(rings.GetFullRowCount(0), 0u);
}

TEST(TileEngineTest, AFreshConfigurationWritesItsDefaults) {
    const TileEncodeConfig config;
    Command command;
    { Engine<TileEngineImpl> engine(command, config, 0); }
    Command expected;
    expected.SetRegister(RegId::CnvbufSize, 128);
    expected.SetRegister(RegId::GeneralCtrl0, 4);
    expected.SetRegister(RegId::ConvStride, 0x11);
    EXPECT_EQ(command, expected);
}

TEST(TileEngineTest, CopiesTheTilingIntoTheRegisters) {
    TileEncodeConfig config;
    config.mCBAddress.mAct0Start = 0x10;
    config.mCBAddress.mAct1Start = 0x20;
    config.mCBAddress.mWt1Start = 0x30;
    config.mWeightPackMode = 2;
    config.mWeightRowCount = 5;
    config.mCBEnd = 0x100;
    config.mTileWalkerMode = 1;
    config.mBlkWalkerMode = 3;
    config.mActWorkMode = 4;
    config.mWgtWorkMode = 3;
    config.mTileCount = {2, 3, 1};
    // The width needs 17 bits: 0x10012 keeps its low 16 as 0x0012 in ITileInfo0, and the bit above
    // them must not leak into the height of 7.
    config.mITile = {0x1'0012, 7};
    config.mITileStep = {16, 5};
    config.mITileModifier = {.top = 1, .right = 2, .bottom = 3, .left = 4};
    config.mCTile = {16, 5, 32};
    config.mOTile = {8, 4, 32};
    config.mOTileModifier = {.right = 1};
    config.mBlocks[0].code = 9;
    // A block code gets four bits, block 7 the topmost, so 0x1A leaves 0xA in BlockInfo.
    config.mBlocks[7].code = 0x1A;
    config.mConvPackMode = 2;
    config.mConvStride = {2, 1};
    config.mDeconvTilePad = {.top = 1, .left = 2};
    config.mRingConfig.mPackingUnits[1] = {2, 5, 3, 16, 1};
    config.mRingConfig.mRowCounts[1] = {2, 1};
    config.mRingConfig.mExtensions[3] = {6, 7};
    config.mRingConfig.mExtensionWords[0] = 9;

    Command command;
    command.Set(RegFieldId::LayerEnd, 1);
    command.Set(RegFieldId::SwcmdFinishIntEn, 1);
    command.Set(RegFieldId::DconvDrateW, 2);
    { Engine<TileEngineImpl> engine(command, config, 4); }

    EXPECT_EQ(command.GetRegister(RegId::CnvbufPartition0), 0x0020'0010u);
    EXPECT_EQ(command.GetRegister(RegId::CnvbufPartition1), 0x0030'0000u);
    EXPECT_EQ(command.GetRegister(RegId::CnvbufSize), (5u << 14) | (2u << 12) | 0x100u);
    // Tile walk 1, block walk 3, activation reuse 2, weight reuse 1; the layer still ends.
    EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl0),
              0x1u | 0x30u | (2u << 8) | (1u << 10) | (1u << 12));
    EXPECT_EQ(command.GetRegister(RegId::TileCntInt), 1u << 24);
    EXPECT_EQ(command.GetRegister(RegId::TileCnt), 0x0401'0302u);
    // 24 is 2 x 3 x 1 tiles times the 4 given to the engine, which also fills the top byte of
    // TileCnt.
    EXPECT_EQ(command.GetRegister(RegId::TileCntS), 24u);
    EXPECT_EQ(command.GetRegister(RegId::ITileInfo0), 0x0007'0012u);
    EXPECT_EQ(command.GetRegister(RegId::ITileInfo1), 0x0005'0010u);
    EXPECT_EQ(command.GetRegister(RegId::ITileInfo2), 0x0003'0001u);
    EXPECT_EQ(command.GetRegister(RegId::ITileInfo3), 0x0002'0004u);
    EXPECT_EQ(command.GetRegister(RegId::ITileInfo4), 9u);
    EXPECT_EQ(command.GetRegister(RegId::ITileInfo5), 0u);
    EXPECT_EQ(command.GetRegister(RegId::CTileInfo0), 0x0005'0010u);
    EXPECT_EQ(command.GetRegister(RegId::CTileInfo1), 0x0020'0020u);
    EXPECT_EQ(command.GetRegister(RegId::CTileInfo2), 0u);
    EXPECT_EQ(command.GetRegister(RegId::OTileInfo0), 0x0004'0008u);
    EXPECT_EQ(command.GetRegister(RegId::OTileInfo2), 0x0001'0000u);
    EXPECT_EQ(command.GetRegister(RegId::BlockInfo), 0xA000'0009u);
    EXPECT_EQ(command.GetRegister(RegId::ConvFunc), 0x20u);
    // The whole stride word: the dilation rate written before is gone.
    EXPECT_EQ(command.GetRegister(RegId::ConvStride), 0x0102'0012u);
    // Ring 1 takes the upper half: 2 full units of 15 rows are 30, and 1 partial unit is 15 in
    // CnvbufRowCnt2.
    EXPECT_EQ(command.GetRegister(RegId::CnvbufRowCnt0), 30u << 16);
    EXPECT_EQ(command.GetRegister(RegId::CnvbufRowCnt2), 15u << 16);
    EXPECT_EQ(command.GetRegister(RegId::CnvbufRowCnt1), 0u);
    EXPECT_EQ(command.GetRegister(RegId::CnvbufTileExt1), 6u << 16);
    EXPECT_EQ(command.GetRegister(RegId::CnvbufTileExt3), 7u << 16);
}

TEST(TileEngineTest, PingPongModesSwitchToOneBuffer) {
    TileEncodeConfig config;
    config.mActWorkMode = 5;
    config.mWgtWorkMode = 4;
    Command command;
    { Engine<TileEngineImpl> engine(command, config, 1); }
    // Activation mode 5 and weight mode 4 set these two bits and leave the reuse fields at 0.
    // Activation mode 4 is different: it gives a reuse of 2 above.
    EXPECT_EQ(command.GetRegister(RegId::TileCntInt), (1u << 26) | (1u << 27));
    EXPECT_EQ(command.Get(RegFieldId::ActiTileReuse), 0u);
    EXPECT_EQ(command.Get(RegFieldId::WtTileReuse), 0u);
}

}  // namespace
}  // namespace qavren::krix::V1_X
