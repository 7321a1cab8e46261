#include "qavren/proprietary/krix/tiling/ExecutionTimeModel.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/tiling/Block.h"

// Times are kept in whole ticks of a thousandth of a cycle: a compute term is a whole number of
// cycles, and a memory term of b bytes over B bytes per ns takes b x f / B ticks at f MHz.

namespace qavren::krix_utils {
namespace {

constexpr uint64_t kTicksPerCycle = 1000;

template <typename... Parts>
[[noreturn]] void Unsupported(const Parts&... parts) {
    (std::cerr << ... << parts) << std::endl;
    std::exit(-1);
}

/// The channels, width and height of general block `index`.
void get_block_shape(uint32_t index, uint32_t& c, uint32_t& w, uint32_t& h) {
    if (index > 9) {
        Unsupported("Unsupported output block shape ", index);
    }
    const krix::BlockDimensions dims = krix::Block::kDimMapping[index + 1];
    c = dims.c;
    w = dims.w;
    h = dims.h;
}

/// A run of indices of one axis (or of the channel tiles) that see the same positions before,
/// at and after themselves, so that their tiles cost the same.
struct IndexRun {
    uint32_t index = 0;
    uint32_t count = 0;
};

class IndexRuns {
public:
    /// The first two indices, the middle run, the last two.
    explicit IndexRuns(uint32_t count) {
        if (count <= mRuns.size()) {
            for (uint32_t index = 0; index < count; ++index) {
                mRuns[mSize++] = {index, 1};
            }
            return;
        }
        mRuns = {IndexRun{0, 1}, {1, 1}, {2, count - 4}, {count - 2, 1}, {count - 1, 1}};
        mSize = mRuns.size();
    }

    const IndexRun* begin() const { return mRuns.data(); }
    const IndexRun* end() const { return mRuns.data() + mSize; }

private:
    std::array<IndexRun, 5> mRuns{};
    size_t mSize = 0;
};

/// The tiles of one spatial axis: their count and their output and input extents by position.
class Axis {
public:
    Axis(uint32_t count, uint32_t compute, uint32_t computeHead, uint32_t computeTail,
         uint32_t input, uint32_t inputHead, uint32_t inputTail)
        : mCount(count),
          mOutput{compute - computeHead, compute, compute - computeTail,
                  compute - computeHead - computeTail},
          mInput{input - inputHead, input, input - inputTail, input - inputHead - inputTail} {}

    uint32_t Count() const { return mCount; }
    bool IsLast(uint32_t index) const { return index + 1 == mCount; }
    uint32_t Output(uint32_t index) const { return mOutput[PositionOf(index)]; }
    uint32_t Input(uint32_t index) const { return mInput[PositionOf(index)]; }
    uint32_t FirstOutput() const { return mOutput[kFirst]; }
    /// Two tiles at middle positions; the store of the first then takes the first extent.
    bool BothMiddle(uint32_t index, uint32_t other) const {
        return PositionOf(index) == kMiddle && PositionOf(other) == kMiddle && index != other;
    }

private:
    enum Position { kFirst = 0, kMiddle = 1, kLast = 2, kSingle = 3 };

    Position PositionOf(uint32_t index) const {
        if (mCount == 1) {
            return kSingle;
        }
        if (index == 0) {
            return kFirst;
        }
        return IsLast(index) ? kLast : kMiddle;
    }

    uint32_t mCount;
    std::array<uint32_t, 4> mOutput;
    std::array<uint32_t, 4> mInput;
};

struct Spot {
    uint32_t x = 0;
    uint32_t y = 0;
};

class Model {
public:
    explicit Model(required_mreg& record);

    uint32_t Cycles() const;

private:
    uint64_t Comp(uint32_t volume, uint64_t c, uint32_t x, uint32_t y) const;
    uint64_t Store(uint64_t c, uint32_t x, uint32_t y) const;
    uint64_t Load(uint32_t x, uint32_t y) const;
    uint64_t Weights(uint64_t elements) const;

    uint64_t SingleTile() const;
    uint64_t ChannelOutermost() const;
    uint64_t ChannelOutermostTerm(uint32_t channel, uint32_t outer, uint32_t inner) const;
    uint64_t ChannelInnermost() const;
    uint64_t ChannelInnermostTerm(uint32_t outer, uint32_t inner) const;
    uint64_t SharedMemoryPart(Spot spot) const;
    uint64_t WeightPart(Spot spot) const;

    void RequireCounts(const char* orders, const char* order) const;

    /// The walk visits the rows (walk orders 0 and 2) or the columns in its outer loop.
    bool RowsOuter() const { return mMode == 0 || mMode == 2; }
    const Axis& Outer() const { return RowsOuter() ? mY : mX; }
    const Axis& Inner() const { return RowsOuter() ? mX : mY; }
    Spot SpotOf(uint32_t outer, uint32_t inner) const {
        return RowsOuter() ? Spot{inner, outer} : Spot{outer, inner};
    }
    Spot Next(uint32_t outer, uint32_t inner) const {
        return Inner().IsLast(inner) ? SpotOf(outer + 1, 0) : SpotOf(outer, inner + 1);
    }
    Spot Previous(uint32_t outer, uint32_t inner) const {
        return inner == 0 ? SpotOf(outer - 1, Inner().Count() - 1) : SpotOf(outer, inner - 1);
    }
    uint32_t SpatialVolume(Spot spot) const {
        return 2 * uint32_t{mY.IsLast(spot.y)} + uint32_t{mX.IsLast(spot.x)};
    }
    uint64_t Head() const { return Load(mX.Input(0), mY.Input(0)) + mFullWeights; }

    const required_mreg& mRecord;
    uint32_t mMode;
    Axis mX;
    Axis mY;
    uint32_t mChannelTiles;
    uint64_t mBytesPerElement;
    uint64_t mFilterCost;
    uint32_t mComputeShift;
    /// MHz: ticks of a ns.
    uint64_t mFrequency;
    /// Bytes per ns.
    uint64_t mInputBandwidth;
    uint64_t mOutputBandwidth;
    uint64_t mExternalBandwidth;
    uint64_t mFull = 0;
    uint64_t mLast = 0;
    bool mUniform = false;
    uint64_t mFullWeights = 0;
    uint64_t mLastWeights = 0;
};

Model::Model(required_mreg& record)
    : mRecord(record),
      mMode(record.mreg_tile_walker_mode),
      mX(record.mreg_cmd_tile_cnt_x, record.mreg_ctile_w, record.mreg_ctile_mod_l,
         record.mreg_ctile_mod_r, record.mreg_itile_w, record.mreg_itile_mod_l,
         record.mreg_itile_mod_r),
      mY(record.mreg_cmd_tile_cnt_y, record.mreg_ctile_h, record.mreg_ctile_mod_t,
         record.mreg_ctile_mod_b, record.mreg_itile_h, record.mreg_itile_mod_t,
         record.mreg_itile_mod_b),
      mChannelTiles(record.mreg_cmd_tile_cnt_c) {
    const bool eightBit = record.mreg_data_type == 0 || record.mreg_data_type == 2;
    if (eightBit) {
        record.mreg_flt_c = AlignUp(record.mreg_flt_c, 2);
    }
    mBytesPerElement = eightBit ? 1 : 2;
    const uint64_t filter = uint64_t{record.mreg_flt_c} * record.mreg_flt_w * record.mreg_flt_h;
    mFilterCost = std::max<uint64_t>(eightBit ? filter / 2 : filter, eightBit ? 16 : 32);
    mComputeShift = record.mreg_data_type == 3 && record.mreg_fp_full_rate == 0 ? 8 : 9;

    // Bandwidths are whole bytes per ns: one below 1000 MB/s, or a memory clock below 32 MHz,
    // counts as the slowest the model resolves, as does a clock of 0.
    mFrequency = std::max<uint64_t>(record.mreg_freq, 1);
    mExternalBandwidth = std::max<uint64_t>(record.mreg_bandwidth / 1000, 1);
    const uint64_t onChipBandwidth =
        std::max<uint64_t>(uint64_t{record.mreg_sram_freq} * 32 / 1000, 1);
    mInputBandwidth = record.mreg_in_on_chip != 0 ? onChipBandwidth : mExternalBandwidth;
    mOutputBandwidth = record.mreg_out_on_chip != 0 ? onChipBandwidth : mExternalBandwidth;
    if (mChannelTiles == 0) {
        Unsupported("Oops! this case is not considered, mreg_cmd_tile_cnt_c= ", mChannelTiles);
    }

    const uint64_t filters = record.mreg_flt_n;
    const uint64_t window = uint64_t{record.mreg_flt_w} * record.mreg_flt_h;
    const uint64_t channels = record.mreg_flt_c;
    if (mChannelTiles > 1) {
        mFull = record.mreg_ctile_c;
        // The last channel tile holds what the full ones leave; a whole last tile is a full one.
        mLast = SafeRemainder(filters, mFull);
        mLast = mLast == 0 ? mFull : mLast;
    } else {
        mFull = filters;
        mLast = filters;
        if (mMode == 2 || mMode == 3) {
            mMode -= 2;
            record.mreg_tile_walker_mode = mMode;
        }
    }
    const auto* codes = record.mreg_blk_code;
    mUniform = filters == mFull * mChannelTiles && std::equal(codes, codes + 4, codes + 4);
    mFullWeights = Weights(mFull * window * channels);
    mLastWeights = Weights(channels * mLast * window);
}

uint64_t Model::Comp(uint32_t volume, uint64_t c, uint32_t x, uint32_t y) const {
    uint32_t blockC = 0;
    uint32_t blockW = 0;
    uint32_t blockH = 0;
    get_block_shape(mRecord.mreg_blk_code[volume], blockC, blockW, blockH);
    // The accelerator's own estimate is taken in 32 bits.
    const uint32_t operations = AlignUp(static_cast<uint32_t>(c), blockC) * AlignUp(x, blockW) *
                                AlignUp(y, blockH) * static_cast<uint32_t>(mFilterCost);
    return uint64_t{operations >> mComputeShift} * kTicksPerCycle;
}

uint64_t Model::Store(uint64_t c, uint32_t x, uint32_t y) const {
    return mBytesPerElement * c * x * y * mFrequency / mOutputBandwidth;
}

uint64_t Model::Load(uint32_t x, uint32_t y) const {
    return mBytesPerElement * mRecord.mreg_flt_c * x * y * mFrequency / mInputBandwidth;
}

uint64_t Model::Weights(uint64_t elements) const {
    return mBytesPerElement * elements / mExternalBandwidth * mFrequency;
}

uint32_t Model::Cycles() const {
    const uint32_t countX = mX.Count();
    const uint32_t countY = mY.Count();
    uint64_t total = 0;
    if (countX == 1 && countY == 1) {
        total = SingleTile();
    } else if (mMode == 0 || mMode == 1) {
        RequireCounts("XYBC YXBC", "XYBC");
        total = ChannelOutermost();
    } else if (mMode == 2 || mMode == 3) {
        RequireCounts("BCXY BCYX", "BCXY");
        total = ChannelInnermost();
    } else {
        Unsupported("Oops! this case (", mMode,
                    ") is not considered, mreg_cmd_tile_cnt_x= ", countX,
                    ", mreg_cmd_tile_cnt_y = ", countY);
    }
    return static_cast<uint32_t>(total / kTicksPerCycle);
}

void Model::RequireCounts(const char* orders, const char* order) const {
    const uint32_t countX = mX.Count();
    const uint32_t countY = mY.Count();
    if (countX != 0 && countY != 0) {
        return;
    }
    const bool oneIsSingle = countX == 1 || countY == 1;
    Unsupported("Oops! this case (", oneIsSingle ? orders : order,
                ") is not considered, mreg_cmd_tile_cnt_x= ", countX,
                ", mreg_cmd_tile_cnt_y = ", countY);
}

uint64_t Model::SingleTile() const {
    const uint32_t w = mX.Output(0);
    const uint32_t h = mY.Output(0);
    const uint64_t head = mFullWeights + Load(mX.Input(0), mY.Input(0));
    const uint64_t tiles = mChannelTiles;
    if (mUniform) {
        return head +
               (tiles - 1) * std::max(Comp(7, mFull, w, h), mFullWeights + Store(mFull, w, h)) +
               std::max(Store(mFull, w, h), Comp(7, mFull, w, h));
    }
    if (tiles == 1) {
        return head + std::max(Store(mFull, w, h), Comp(7, mFull, w, h));
    }
    return head + (tiles - 2) * std::max(Comp(3, mFull, w, h), mFullWeights + Store(mFull, w, h)) +
           std::max(Comp(3, mFull, w, h), mLastWeights + Store(mLast, w, h)) +
           std::max(Store(mLast, w, h), Comp(7, mLast, w, h));
}

uint64_t Model::ChannelOutermost() const {
    uint64_t total = Head();
    for (const IndexRun& channel : IndexRuns(mChannelTiles)) {
        for (const IndexRun& outer : IndexRuns(Outer().Count())) {
            for (const IndexRun& inner : IndexRuns(Inner().Count())) {
                total += uint64_t{channel.count} * outer.count * inner.count *
                         ChannelOutermostTerm(channel.index, outer.index, inner.index);
            }
        }
    }
    return total;
}

uint64_t Model::ChannelOutermostTerm(uint32_t channel, uint32_t outer, uint32_t inner) const {
    const Spot spot = SpotOf(outer, inner);
    const bool lastChannel = channel + 1 == mChannelTiles;
    const bool narrowChannel = !mUniform && lastChannel;
    const uint64_t channels = narrowChannel && mChannelTiles > 1 ? mLast : mFull;
    uint32_t volume = 4 * uint32_t{narrowChannel} + SpatialVolume(spot);
    if (mUniform && mX.Count() == 1 && mY.Count() == 2) {
        volume = 1;
    } else if (mUniform && mY.Count() == 1 && mX.Count() == 2) {
        volume = spot.x;
    }
    const uint32_t w = mX.Output(spot.x);
    const uint32_t h = mY.Output(spot.y);
    const uint64_t compute = Comp(volume, channels, w, h);
    if (Outer().IsLast(outer) && Inner().IsLast(inner)) {
        if (lastChannel) {
            return std::max(Store(channels, w, h), compute);
        }
        if (!mUniform && channel + 2 == mChannelTiles) {
            const uint64_t firstLoad = Load(mX.Input(0), mY.Input(0));
            return std::max(compute, Store(mLast, w, h) + firstLoad + mLastWeights);
        }
        return std::max(compute, Store(channels, w, h) + Head());
    }
    const Spot next = Next(outer, inner);
    const uint32_t storeW = mX.BothMiddle(spot.x, next.x) ? mX.FirstOutput() : w;
    const uint32_t storeH = mY.BothMiddle(spot.y, next.y) ? mY.FirstOutput() : h;
    return std::max(compute,
                    Store(channels, storeW, storeH) + Load(mX.Input(next.x), mY.Input(next.y)));
}

uint64_t Model::ChannelInnermost() const {
    uint64_t total = Head();
    for (const IndexRun& outer : IndexRuns(Outer().Count())) {
        for (const IndexRun& inner : IndexRuns(Inner().Count())) {
            total += uint64_t{outer.count} * inner.count *
                     ChannelInnermostTerm(outer.index, inner.index);
        }
    }
    return total;
}

uint64_t Model::ChannelInnermostTerm(uint32_t outer, uint32_t inner) const {
    const Spot spot = SpotOf(outer, inner);
    const bool first = outer == 0 && inner == 0;
    const bool last = Outer().IsLast(outer) && Inner().IsLast(inner);
    const uint32_t w = mX.Output(spot.x);
    const uint32_t h = mY.Output(spot.y);
    const uint32_t volume = SpatialVolume(spot);
    const uint64_t repeatWeights = mRecord.mreg_wgt_work_mode == 1 ? 0 : mFullWeights;

    uint64_t innerMemory = Store(mFull, w, h) + (first ? mFullWeights : repeatWeights);
    if (!first && (mX.Count() == 1 || (mY.Count() == 1 && last))) {
        innerMemory = SharedMemoryPart(Previous(outer, inner));
    }
    uint64_t term = uint64_t{mChannelTiles - 1} * std::max(Comp(volume, mFull, w, h), innerMemory);

    const uint32_t lastVolume = mUniform ? volume : volume + 4;
    const uint64_t lastChannels = mUniform ? mFull : mLast;
    const uint64_t lastCompute = Comp(lastVolume, lastChannels, w, h);
    if (last) {
        return term + std::max(Store(lastChannels, w, h), lastCompute);
    }
    return term + std::max(lastCompute, SharedMemoryPart(spot));
}

/// The memory part of the last channel tile of `spot`: its store, the next tile's load and its
/// weights. Between two middle tiles of one axis it is that of the axis's first tile.
uint64_t Model::SharedMemoryPart(Spot spot) const {
    const uint32_t outer = RowsOuter() ? spot.y : spot.x;
    const uint32_t inner = RowsOuter() ? spot.x : spot.y;
    const Spot next = Next(outer, inner);
    const uint64_t channels = mUniform ? mFull : mLast;
    const uint64_t load = Load(mX.Input(next.x), mY.Input(next.y));
    if (mX.BothMiddle(spot.x, next.x)) {
        return Store(channels, mX.FirstOutput(), mY.Output(spot.y)) + load +
               WeightPart({0, spot.y});
    }
    if (mY.BothMiddle(spot.y, next.y)) {
        return Store(channels, mX.Output(spot.x), mY.FirstOutput()) + load +
               WeightPart({spot.x, 0});
    }
    return Store(channels, mX.Output(spot.x), mY.Output(spot.y)) + load + WeightPart(spot);
}

uint64_t Model::WeightPart(Spot spot) const {
    if (!mUniform && mX.Count() == 2 && mY.Count() == 2) {
        return 0;
    }
    if (spot.x == 0 && spot.y == 0) {
        return mUniform ? mFullWeights : 0;
    }
    return mRecord.mreg_wgt_work_mode == 1 ? 0 : mFullWeights;
}

}  // namespace

uint32_t get_krix_layer_execution_time(required_mreg& record) {
    return Model(record).Cycles();
}

}  // namespace qavren::krix_utils
