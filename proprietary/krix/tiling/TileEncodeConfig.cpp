/*
 * Computes buffer row counts and block properties of an encoded tile, and holds the set of configs
 * from which the current one is picked. TileConfigGenerator builds a set from either many configs
 * with their indices or a single config. GetCurrent then goes from the current placement through
 * the index table to a config, and CommandInfo asks that config for its channel mode.
 */
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"

#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"

namespace qavren::krix::V1_X {
namespace {

/// The convolution buffer's word.
constexpr uint64_t kWordBytes = 16;

}  // namespace

// Packs the block into 16-byte words, scales by both strides and puts two words in a row, rounding
// up at both divisions. With width 3, 16 channels, 1-byte elements and strides of 1, 48 elements
// fill 3 words, which take 2 rows.
uint64_t RingConfig::SramPackingUnit::ToRowCount() const {
    if (mElementSize == 0) {
        return 0;
    }
    const uint64_t words = CeilDivide(mBlockWidth * mChannels, kWordBytes / mElementSize);
    return CeilDivide(words * mStrideW * mStrideH, uint64_t{2});
}

uint64_t RingConfig::GetFullRowCount(size_t index) const {
    return mRowCounts[index].mFull * mPackingUnits[index].ToRowCount();
}

uint64_t RingConfig::GetPartialRowCount(size_t index) const {
    return mRowCounts[index].mPartial * mPackingUnits[index].ToRowCount();
}

bool TileEncodeConfig::Is1CHMode() const {
    return std::ranges::all_of(
        mBlocks, [](const BlockEntry& block) { return block.code == k1ChannelBlock; });
}

bool TileEncodeConfig::Is4CHMode() const {
    return std::ranges::all_of(
        mBlocks, [](const BlockEntry& block) { return block.code == k4ChannelBlock; });
}

// Compares channels but returns the whole extent of the winning block; on a tie that is the first
// one. There must be at least one block.
NNCube TileEncodeConfig::MinChannelOfBlocks() const {
    return std::ranges::min(mBlocks, {},
                            [](const BlockEntry& block) { return block.extent.channel; })
        .extent;
}

uint32_t OverlappedSize(const TileEncodeConfig& config) {
    const auto mode = static_cast<TileWalkerMode>(config.mTileWalkerMode);
    const bool alongW = mode == TileWalkerMode::XYBC || mode == TileWalkerMode::BCXY;
    const uint32_t tile = alongW ? config.mITile.width : config.mITile.height;
    const uint32_t step = alongW ? config.mITileStep.width : config.mITileStep.height;
    // A step longer than the tile leaves no overlap, and testing for it keeps the unsigned
    // subtraction from wrapping. A tile of 34 with a step of 32 overlaps by 2.
    return step > tile ? 0 : tile - step;
}

TileEncodeConfigs::TileEncodeConfigs(std::vector<std::unique_ptr<TileEncodeConfig>> configs,
                                     const std::vector<uint64_t>& indices)
    : mConfigs(std::move(configs)), mIndices(indices) {}

// Every placement gets index 0, so whichever one is current resolves to the single config.
TileEncodeConfigs::TileEncodeConfigs(std::unique_ptr<TileEncodeConfig> config)
    : mIndices(kPlacementCount, 0) {
    mConfigs.push_back(std::move(config));
}

TileEncodeConfig& TileEncodeConfigs::GetCurrent() const {
    return *mConfigs.at(mIndices.at(mCurrent));
}

namespace {

// The set is made with new in GenerateSet, and its pointer carries this function to release it.
void DeleteSet(TileEncodeConfigs* configs) {
    delete configs;
}

}  // namespace

namespace tile {

TileEncodeConfigsPtr TileConfigGenerator::GenerateSet(
    std::vector<std::unique_ptr<TileEncodeConfig>> configs, const std::vector<uint64_t>& indices) {
    return TileEncodeConfigsPtr(new TileEncodeConfigs(std::move(configs), indices), {&DeleteSet});
}

TileEncodeConfigsPtr TileConfigGenerator::GenerateSet(std::unique_ptr<TileEncodeConfig> config) {
    return TileEncodeConfigsPtr(new TileEncodeConfigs(std::move(config)), {&DeleteSet});
}

}  // namespace tile

namespace ci {

bool CommandInfo::Is1CHMode() const {
    return mTileEncodeConfigs->GetCurrent().Is1CHMode();
}

bool CommandInfo::Is4CHMode() const {
    return mTileEncodeConfigs->GetCurrent().Is4CHMode();
}

}  // namespace ci
}  // namespace qavren::krix::V1_X
