/*
 * Translates one tile configuration into register fields of a command. Encode runs five steps that
 * cover the convolution buffer, the modes, the tile geometry, the block codes with the stride, and
 * the ring buffers. The steps share mConfig as input and mCommand as output, and none reads back
 * what another wrote. Fields that live in one register are passed together to
 * WriteRegisterIfNonZero, while single fields go through mCommand.Set. Many values are cut to 16
 * or 4 bits on the way, so the configuration has to stay within those widths to arrive unchanged.
 */
#include "qavren/proprietary/krix/codegen/TileEngine.h"

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/codegen/Engine.h"

namespace qavren::krix::V1_X {
namespace {

/// The tile halves of a register and the 4-bit codes keep their low bits.
uint64_t Low16(uint64_t value) {
    // Higher bits are dropped silently: 70000 becomes 4464. A signed -1 converts to 64 one bits
    // and comes out as 0xFFFF, its 16-bit two's complement form.
    return value & 0xFFFFu;
}

uint64_t Low4(uint64_t value) {
    // 15 is the largest value that passes unchanged; 16 becomes 0 and 17 becomes 1.
    return value & 0xFu;
}

/// Which reuse or ping-pong mode the buffer modes ask for.
enum : uint8_t {
    // Activations and weights number their modes separately: 3 means tile reuse for both, but 4 is
    // two-tile reuse for activations and ping for weights. A code must therefore be compared with
    // the constants of its own buffer.
    kActReuseTile = 3,
    kActReuseTwoTiles = 4,
    kActPing = 5,
    kWeightReuseTile = 3,
    kWeightPing = 4,
};

}  // namespace

// No field is set by more than one step, so a new field belongs in the step that already writes
// its register. There is no failure path: the result is true for any configuration.
bool TileEngineImpl::Encode() {
    EncodeConvolutionBuffer();
    EncodeModes();
    EncodeTiles();
    EncodeBlocksAndStride();
    EncodeRings();
    return true;
}

void TileEngineImpl::EncodeConvolutionBuffer() {
    // Activations and weights each have two start addresses. These and the buffer end are passed
    // on without a mask, unlike the tile sizes, so nothing here trims a value that is too wide.
    const CBAddress& address = mConfig.mCBAddress;
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufPartition0,
                           {{RegFieldId::CnvbufAct0Start, address.mAct0Start},
                            {RegFieldId::CnvbufAct1Start, address.mAct1Start}});
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufPartition1,
                           {{RegFieldId::CnvbufWt0Start, address.mWt0Start},
                            {RegFieldId::CnvbufWt1Start, address.mWt1Start}});
    // The weight packing mode and row count share this register with the buffer end, so the three
    // have to be passed in one call.
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufSize,
                           {{RegFieldId::CnvbufEnd, mConfig.mCBEnd},
                            {RegFieldId::CnvbufWeigthtPackMode, mConfig.mWeightPackMode},
                            {RegFieldId::CnvbufWeightRowCnt, mConfig.mWeightRowCount}});
}

// Splits each work mode code into separate reuse and ping fields. At most one of the two is
// nonzero per buffer, since both are compared with the same code. With both modes at 4, activation
// reuse is 2, weight reuse 0, activation ping 0 and weight ping 1.
void TileEngineImpl::EncodeModes() {
    const uint8_t act = mConfig.mActWorkMode;
    const uint8_t weight = mConfig.mWgtWorkMode;
    mCommand.Set(RegFieldId::TileWalkerMode, Low4(mConfig.mTileWalkerMode));
    mCommand.Set(RegFieldId::BlkWalkerMode, mConfig.mBlkWalkerMode);
    // This field is a count of reused tiles, 0, 1 or 2, where its weight counterpart below is a
    // plain flag. Modes outside the two reuse codes, ping included, set it to 0.
    mCommand.Set(RegFieldId::ActiTileReuse,
                 act == kActReuseTile ? 1 : (act == kActReuseTwoTiles ? 2 : 0));
    mCommand.Set(RegFieldId::WtTileReuse, weight == kWeightReuseTile);
    mCommand.Set(RegFieldId::ActiPingpongToPingMode, act == kActPing);
    mCommand.Set(RegFieldId::WtPingpongToPingMode, weight == kWeightPing);
}

void TileEngineImpl::EncodeTiles() {
    const NNCube& count = mConfig.mTileCount;
    // The batch count comes from mBatchTileCount; the other three counts come from the tile
    // configuration.
    WriteRegisterIfNonZero(mCommand, RegId::TileCnt,
                           {{RegFieldId::TileCntX, count.width},
                            {RegFieldId::TileCntY, count.height},
                            {RegFieldId::TileCntZ, count.channel},
                            {RegFieldId::TileCntBatch, mBatchTileCount}});
    // The total must agree with the four counts above, so it is derived from the same values. The
    // first factor is widened to keep the product in 64 bits: 4 by 3 tiles, 2 in channels and 2 in
    // batch give 48.
    const uint64_t tiles = uint64_t{count.width} * mBatchTileCount * count.height * count.channel;
    WriteRegisterIfNonZero(mCommand, RegId::TileCntS, {{RegFieldId::TileCntS, tiles}});

    // Size, step and padding modifiers of the input tile fill registers 0 to 3, two 16-bit halves
    // each. The input tile's channel count is not written here.
    const NNCube& input = mConfig.mITile;
    const NNCube& step = mConfig.mITileStep;
    const NNPadding& inputModifier = mConfig.mITileModifier;
    WriteRegisterIfNonZero(
        mCommand, RegId::ITileInfo0,
        {{RegFieldId::ITileW, Low16(input.width)}, {RegFieldId::ITileH, Low16(input.height)}});
    WriteRegisterIfNonZero(mCommand, RegId::ITileInfo1,
                           {{RegFieldId::ITileStepW, Low16(step.width)},
                            {RegFieldId::ITileStepH, Low16(step.height)}});
    WriteRegisterIfNonZero(mCommand, RegId::ITileInfo2,
                           {{RegFieldId::ITileModifierT, Low16(inputModifier.top)},
                            {RegFieldId::ITileModifierB, Low16(inputModifier.bottom)}});
    WriteRegisterIfNonZero(mCommand, RegId::ITileInfo3,
                           {{RegFieldId::ITileModifierL, Low16(inputModifier.left)},
                            {RegFieldId::ITileModifierR, Low16(inputModifier.right)}});
    // Registers 4 and 5 belong to the input tile group but take their values from the ring
    // configuration: words 0 to 3 go to rings A to D in that order, cut to their low 16 bits.
    const auto& consecutive = mConfig.mRingConfig.mExtensionWords;
    WriteRegisterIfNonZero(
        mCommand, RegId::ITileInfo4,
        {{RegFieldId::Cbld1ARingConsecutiveITileModifierRb, Low16(consecutive[0])},
         {RegFieldId::Cbld1BRingConsecutiveITileModifierRb, Low16(consecutive[1])}});
    WriteRegisterIfNonZero(
        mCommand, RegId::ITileInfo5,
        {{RegFieldId::Cbld1CRingConsecutiveITileModifierRb, Low16(consecutive[2])},
         {RegFieldId::Cbld1DRingConsecutiveITileModifierRb, Low16(consecutive[3])}});

    const NNCube& compute = mConfig.mCTile;
    const NNPadding& computeModifier = mConfig.mCTileModifier;
    const NNCube& output = mConfig.mOTile;
    const NNPadding& outputModifier = mConfig.mOTileModifier;
    WriteRegisterIfNonZero(mCommand, RegId::CTileInfo0,
                           {{RegFieldId::CTileShapeOw, Low16(compute.width)},
                            {RegFieldId::CTileShapeOh, Low16(compute.height)}});
    // This register mixes two tiles: the channel count of the compute tile and that of the output
    // tile. OTileInfo0 accordingly holds only the output width and height.
    WriteRegisterIfNonZero(mCommand, RegId::CTileInfo1,
                           {{RegFieldId::CTileShapeK, Low16(compute.channel)},
                            {RegFieldId::OTileShapeC, Low16(output.channel)}});
    WriteRegisterIfNonZero(mCommand, RegId::CTileInfo2,
                           {{RegFieldId::CTileModifierT, Low16(computeModifier.top)},
                            {RegFieldId::CTileModifierB, Low16(computeModifier.bottom)}});
    WriteRegisterIfNonZero(mCommand, RegId::CTileInfo3,
                           {{RegFieldId::CTileModifierL, Low16(computeModifier.left)},
                            {RegFieldId::CTileModifierR, Low16(computeModifier.right)}});
    WriteRegisterIfNonZero(mCommand, RegId::OTileInfo0,
                           {{RegFieldId::OTileShapeW, Low16(output.width)},
                            {RegFieldId::OTileShapeH, Low16(output.height)}});
    WriteRegisterIfNonZero(mCommand, RegId::OTileInfo1,
                           {{RegFieldId::OTileModifierT, Low16(outputModifier.top)},
                            {RegFieldId::OTileModifierB, Low16(outputModifier.bottom)}});
    WriteRegisterIfNonZero(mCommand, RegId::OTileInfo2,
                           {{RegFieldId::OTileModifierL, Low16(outputModifier.left)},
                            {RegFieldId::OTileModifierR, Low16(outputModifier.right)}});
}

void TileEngineImpl::EncodeBlocksAndStride() {
    // The position in the array selects the field, so entry i must describe block i, and the array
    // needs eight entries. Only the low 4 bits of a code are kept: 0x12 would be written as 2.
    const BlockEntries& blocks = mConfig.mBlocks;
    WriteRegisterIfNonZero(mCommand, RegId::BlockInfo,
                           {{RegFieldId::Blk0Cfg, Low4(blocks[0].code)},
                            {RegFieldId::Blk1Cfg, Low4(blocks[1].code)},
                            {RegFieldId::Blk2Cfg, Low4(blocks[2].code)},
                            {RegFieldId::Blk3Cfg, Low4(blocks[3].code)},
                            {RegFieldId::Blk4Cfg, Low4(blocks[4].code)},
                            {RegFieldId::Blk5Cfg, Low4(blocks[5].code)},
                            {RegFieldId::Blk6Cfg, Low4(blocks[6].code)},
                            {RegFieldId::Blk7Cfg, Low4(blocks[7].code)}});
    mCommand.Set(RegFieldId::ConvPackMode, Low4(mConfig.mConvPackMode));

    // Stride and deconvolution padding share one register with 4 bits kept for each, so a stride
    // or pad of 16 would be written as 0.
    const NNPadding& pad = mConfig.mDeconvTilePad;
    WriteRegisterIfNonZero(mCommand, RegId::ConvStride,
                           {{RegFieldId::ConvStrideW, Low4(mConfig.mConvStride.width)},
                            {RegFieldId::ConvStrideH, Low4(mConfig.mConvStride.height)},
                            {RegFieldId::DconvTilePadL, Low4(pad.left)},
                            {RegFieldId::DconvTilePadR, Low4(pad.right)},
                            {RegFieldId::DconvTilePadT, Low4(pad.top)},
                            {RegFieldId::DconvTilePadB, Low4(pad.bottom)}});
}

// Rings are addressed by index, 0 to 3 for A to D, and each register holds a pair, A with B or C
// with D. The order of the indices must match that of the field names throughout.
void TileEngineImpl::EncodeRings() {
    const RingConfig& rings = mConfig.mRingConfig;
    // Masking inside these two helpers keeps every row count below to 16 bits.
    const auto full = [&](size_t ring) { return Low16(rings.GetFullRowCount(ring)); };
    const auto partial = [&](size_t ring) { return Low16(rings.GetPartialRowCount(ring)); };
    WriteRegisterIfNonZero(
        mCommand, RegId::CnvbufRowCnt0,
        {{RegFieldId::CnvbufARowCntFul, full(0)}, {RegFieldId::CnvbufBRowCntFul, full(1)}});
    WriteRegisterIfNonZero(
        mCommand, RegId::CnvbufRowCnt1,
        {{RegFieldId::CnvbufCRowCntFul, full(2)}, {RegFieldId::CnvbufDRowCntFul, full(3)}});
    // Full row counts occupy registers 0 and 1, partial ones registers 2 and 3, with the same ring
    // pairs in both halves.
    WriteRegisterIfNonZero(
        mCommand, RegId::CnvbufRowCnt2,
        {{RegFieldId::CnvbufARowCntPar, partial(0)}, {RegFieldId::CnvbufBRowCntPar, partial(1)}});
    WriteRegisterIfNonZero(
        mCommand, RegId::CnvbufRowCnt3,
        {{RegFieldId::CnvbufCRowCntPar, partial(2)}, {RegFieldId::CnvbufDRowCntPar, partial(3)}});

    // These are the per-ring width and height extensions, apart from mExtensionWords, which
    // EncodeTiles writes. Widths go to registers 0 and 1 and heights to 2 and 3, so one ring's
    // extension is spread over two registers: ring C has its width in register 1 and its height in
    // register 3.
    const auto& extensions = rings.mExtensions;
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufTileExt0,
                           {{RegFieldId::CnvbufATileWExt, Low16(extensions[0].mWidth)},
                            {RegFieldId::CnvbufBTileWExt, Low16(extensions[1].mWidth)}});
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufTileExt1,
                           {{RegFieldId::CnvbufCTileWExt, Low16(extensions[2].mWidth)},
                            {RegFieldId::CnvbufDTileWExt, Low16(extensions[3].mWidth)}});
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufTileExt2,
                           {{RegFieldId::CnvbufATileHExt, Low16(extensions[0].mHeight)},
                            {RegFieldId::CnvbufBTileHExt, Low16(extensions[1].mHeight)}});
    WriteRegisterIfNonZero(mCommand, RegId::CnvbufTileExt3,
                           {{RegFieldId::CnvbufCTileHExt, Low16(extensions[2].mHeight)},
                            {RegFieldId::CnvbufDTileHExt, Low16(extensions[3].mHeight)}});
}

}  // namespace qavren::krix::V1_X
