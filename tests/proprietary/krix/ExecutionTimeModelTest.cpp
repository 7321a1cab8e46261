/*
 * Checks the estimate of how many cycles a convolution layer takes when it is cut into tiles. The
 * model starts with a head, the load of the first input tile and the first filters, and then adds
 * for each tile the larger of its compute time and its memory traffic. Small records are compared
 * with totals worked out by hand, and a wide sweep of records with a second implementation that
 * visits the tiles one by one. The model changes the record it is given, so each direct call gets
 * its own. The last test reaches the model through a timer filled from a command.
 */
#include "qavren/proprietary/krix/tiling/ExecutionTimeModel.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/tiling/SingleCIExecutionTimer.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix_utils {
namespace {

/// 8-bit data, 32 input channels, a 3 x 3 filter, 16 x 16 compute tiles over 18 x 18 input
/// tiles, every block W8H4C16, 1 byte per ns and one cycle per ns, both tensors off chip.
required_mreg Worked(uint32_t tilesX, uint32_t tilesY, uint32_t filters, uint32_t channelTiles,
                     uint32_t walk = 0) {
    required_mreg record;
    record.mreg_bandwidth = 1000;
    record.mreg_freq = 1000;
    record.mreg_sram_freq = 1000;
    record.mreg_tile_walker_mode = walk;
    record.mreg_cmd_tile_cnt_x = tilesX;
    record.mreg_cmd_tile_cnt_y = tilesY;
    record.mreg_cmd_tile_cnt_c = channelTiles;
    record.mreg_flt_n = filters;
    record.mreg_flt_w = 3;
    record.mreg_flt_h = 3;
    record.mreg_flt_c = 32;
    record.mreg_itile_w = 18;
    record.mreg_itile_h = 18;
    record.mreg_ctile_w = 16;
    record.mreg_ctile_h = 16;
    record.mreg_ctile_c = 32;
    return record;
}

TEST(ExecutionTimeModelTest, WorkedRecordsGiveTheirHandComputedCycles) {
    struct Case {
        uint32_t tilesX, tilesY, filters, channelTiles, walk, weightMode, cycles;
    };
    // In the first row the head loads 18 x 18 x 32 = 10368 input bytes and 32 x 3 x 3 x 32 = 9216
    // weight bytes, 19584 ns. Compute takes (32 x 16 x 16 x 144) >> 9 = 2304 cycles, less than the
    // 8192 ns of the store, so the total is 19584 + 8192 = 27776.
    const Case kCases[] = {
        // x  y  Kn  nC walk wgt cycles
        {1, 1, 32, 1, 0, 0, 27776},  {2, 2, 64, 2, 0, 0, 166912}, {2, 2, 64, 2, 1, 0, 166912},
        {2, 2, 48, 2, 0, 0, 141824}, {2, 2, 48, 2, 1, 0, 141824}, {2, 2, 64, 2, 2, 0, 180736},
        {2, 2, 64, 2, 3, 0, 180736}, {2, 2, 64, 2, 2, 1, 134656}, {2, 2, 64, 2, 3, 1, 134656},
    };
    for (const Case& test : kCases) {
        required_mreg record =
            Worked(test.tilesX, test.tilesY, test.filters, test.channelTiles, test.walk);
        // For walks 2 and 3 over 2 x 2 tiles, mode 1 drops five repeated weight loads: 5 x 9216 =
        // 46080, the gap between 180736 and 134656.
        record.mreg_wgt_work_mode = test.weightMode;
        EXPECT_EQ(get_krix_layer_execution_time(record), test.cycles)
            << test.tilesX << "x" << test.tilesY << " Kn " << test.filters << " walk " << test.walk
            << " weights " << test.weightMode;
    }
}

TEST(ExecutionTimeModelTest, TheRecordComesBackWithEvenChannelsAndAFoldedWalk) {
    // One channel tile leaves no channel order to choose, so walk 3 folds to 3 - 2 = 1. The folded
    // walk is written back to the record, as is the odd channel count 3 rounded up to 4.
    required_mreg record = Worked(2, 1, 32, 1, 3);
    record.mreg_flt_c = 3;
    record.mreg_flt_w = 1;
    record.mreg_flt_h = 1;
    record.mreg_itile_w = 16;
    record.mreg_itile_h = 16;
    // A 1 x 1 filter over 4 channels costs the minimum 16 operations a point, not 2: each
    // 16 x 16 x 32 tile computes (8192 x 16) >> 9 = 256 cycles, below its memory traffic.
    const uint32_t cycles = get_krix_layer_execution_time(record);
    EXPECT_EQ(record.mreg_flt_c, 4u);
    EXPECT_EQ(record.mreg_tile_walker_mode, 1u);
    // head 1024 (inputs) + 128 (weights); the first tile stores 8192 and loads the second's
    // 1024; the last stores 8192.
    EXPECT_EQ(cycles, 1152u + 9216u + 8192u);
}

TEST(ExecutionTimeModelTest, OnChipTensorsUseTheMemoryFrequencyAndFractionsOfACycleAreKept) {
    // One tile: head = weights 9216 + load 10368 x 2 / 30 ns, the store 8192 / 10 ns; at
    // 500 MHz a cycle is 2 ns.
    required_mreg record = Worked(1, 1, 32, 1);
    record.mreg_in_on_chip = 1;
    // At 32 bytes a cycle this gives 960 x 32 / 1000 = 30.72, cut to 30 bytes per ns; the
    // bandwidth below gives 10240 / 1000, cut to 10.
    record.mreg_sram_freq = 960;
    record.mreg_bandwidth = 10240;
    record.mreg_freq = 500;
    record.mreg_data_type = 1;
    // 16-bit: e = 2, o = 32 x 9 = 288; compute (32 x 16 x 16 x 288) >> 9 = 4608 cycles.
    const double headNs = 2.0 * 9216 / 10 + 2.0 * 10368 / 30;
    const double storeNs = 2.0 * 8192 / 10;
    // The head takes 1843.2 + 691.2 ns and compute 9216 ns, which outweighs the 1638.4 ns of the
    // store. Together they make 11750.4 ns or 5875.2 cycles, and the cast drops the fraction at
    // the very end.
    const double expected = (headNs + std::max(storeNs, 4608.0 * 2)) / 2;
    EXPECT_EQ(get_krix_layer_execution_time(record), static_cast<uint32_t>(expected));
}

TEST(ExecutionTimeModelTest, ALastChannelTileOfFullWidthCountsItsChannels) {
    // Two full channel tiles whose last one computes in other blocks: a non-uniform
    // configuration that still stores and computes 32 channels in its last tile.
    required_mreg uniform = Worked(1, 1, 64, 2);
    required_mreg split = Worked(1, 1, 64, 2);
    // Block codes 4 to 7 serve the last channel tile and mirror codes 0 to 3. A difference between
    // the halves makes the record non-uniform even though 64 filters divide evenly into tiles of
    // 32.
    for (uint32_t volume = 4; volume < 8; ++volume) {
        split.mreg_blk_code[volume] = 1;
    }
    // Block W8H2C32 computes the same 2304 cycles for a 16 x 16 x 32 tile.
    EXPECT_EQ(get_krix_layer_execution_time(split), get_krix_layer_execution_time(uniform));
}

using ExecutionTimeModelDeathTest = ::testing::Test;

TEST(ExecutionTimeModelDeathTest, RecordsOutsideTheModelEndTheProcessWithTheirReason) {
    struct Case {
        uint32_t tilesX, tilesY, walk;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped brackets. These rows have a walk
    // above 3 or a tile count of 0, and the walk decides which orders the message names.
    const Case kCases[] = {
        {2, 1, 5,
         "Oops! this case \\(5\\) is not considered, mreg_cmd_tile_cnt_x= 2, "
         "mreg_cmd_tile_cnt_y = 1"},
        {0, 2, 3,
         "Oops! this case \\(BCXY\\) is not considered, mreg_cmd_tile_cnt_x= 0, "
         "mreg_cmd_tile_cnt_y = 2"},
        {1, 0, 2, "\\(BCXY BCYX\\)"},
        {0, 1, 0, "\\(XYBC YXBC\\)"},
        {0, 3, 1, "Oops! this case \\(XYBC\\) is not"},
    };
    for (const Case& test : kCases) {
        required_mreg record = Worked(test.tilesX, test.tilesY, 64, 2, test.walk);
        EXPECT_EXIT(get_krix_layer_execution_time(record), ::testing::ExitedWithCode(255),
                    test.message);
    }
    required_mreg wideBlock = Worked(2, 2, 64, 2, 2);
    // The block table ends at code 9. Entry 3 belongs to the tile that is last in both directions,
    // which a 2 x 2 grid has, so the code is reached.
    wideBlock.mreg_blk_code[3] = 10;
    EXPECT_EXIT(get_krix_layer_execution_time(wideBlock), ::testing::ExitedWithCode(255),
                "Unsupported output block shape 10");
}

TEST(ExecutionTimeModelTest, BandwidthsAndClocksBelowWhatTheModelResolvesCountAsItsSlowest) {
    struct Case {
        uint32_t bandwidth, frequency, memoryFrequency;
        bool inputOnChip;
        uint32_t cycles;
    };
    // One tile of the worked record at 1 byte per ns: head 10368 ns (inputs) + 9216 ns
    // (weights), then the larger of 2304 cycles of compute and a store of 8192 ns. At 1 MHz a
    // ns is a thousandth of a cycle: (10368 + 9216) / 1000 + 2304, rounded down.
    const Case kCases[] = {
        {1000, 1000, 1000, false, 27776},
        {999, 1000, 1000, false, 27776},
        {1, 1000, 1000, false, 27776},
        {0, 1000, 1000, false, 27776},
        // 32 MHz moves 32 x 32 / 1000 = 1 byte per ns on chip; 31 MHz counts as that.
        {1000, 1000, 32, true, 27776},
        {1000, 1000, 31, true, 27776},
        {1000, 1000, 0, true, 27776},
        {1000, 1, 1000, false, 2323},
        {1000, 0, 1000, false, 2323},
        {0, 0, 0, true, 2323},
    };
    for (const Case& test : kCases) {
        required_mreg record = Worked(1, 1, 32, 1);
        record.mreg_bandwidth = test.bandwidth;
        record.mreg_freq = test.frequency;
        record.mreg_sram_freq = test.memoryFrequency;
        // Just the input moves on chip; the store stays on the bandwidth, so a slow memory clock
        // does not change its 8192 ns.
        record.mreg_in_on_chip = test.inputOnChip ? 1 : 0;
        EXPECT_EQ(get_krix_layer_execution_time(record), test.cycles)
            << test.bandwidth << " MB/s, " << test.frequency << " MHz, memory "
            << test.memoryFrequency << " MHz";
    }
}

/// The model's terms, summed tile by tile in walk order, as the hardware visits them.
class TileByTile {
public:
    // Derives the constants and lists the tiles in walk order. The record is held by reference and
    // must outlive the object.
    explicit TileByTile(const required_mreg& record) : r(record) {
        eightBit = r.mreg_data_type == 0 || r.mreg_data_type == 2;
        kc = eightBit ? (r.mreg_flt_c + 1) / 2 * 2 : r.mreg_flt_c;
        e = eightBit ? 1 : 2;
        const double cost = double(kc) * r.mreg_flt_w * r.mreg_flt_h / (eightBit ? 2 : 1);
        // A point costs at least 16 operations in 8 bits and 32 otherwise; 4 channels under a 1 x
        // 1 filter would come to just 4 / 2 = 2.
        o = std::max<uint32_t>(uint32_t(cost), eightBit ? 16 : 32);
        t = 1000.0 / r.mreg_freq;
        bd = r.mreg_bandwidth / 1000;
        nC = r.mreg_cmd_tile_cnt_c;
        mode = r.mreg_tile_walker_mode;
        // f is the channel count of a full tile and g that of the last one. A remainder of 0 means
        // that the last is full: with tiles of 32, 64 filters give g = 32 and 48 give 16.
        if (nC > 1) {
            f = r.mreg_ctile_c;
            g = r.mreg_flt_n % f == 0 ? f : r.mreg_flt_n % f;
        } else {
            f = g = r.mreg_flt_n;
            mode = mode >= 2 ? mode - 2 : mode;
        }
        uniform = r.mreg_flt_n == f * nC &&
                  std::equal(r.mreg_blk_code, r.mreg_blk_code + 4, r.mreg_blk_code + 4);
        // The division is in whole numbers, so weight loads are whole nanoseconds, while St and Ld
        // divide as doubles. The 64-bit cast comes first to keep the byte product from wrapping at
        // 32 bits.
        wF = double(uint64_t(e) * f * r.mreg_flt_h * r.mreg_flt_w * kc / bd);
        wG = double(uint64_t(e) * kc * g * r.mreg_flt_w * r.mreg_flt_h / bd);
        // Even modes step through x fastest and odd ones through y: for 2 x 2 tiles mode 0 gives
        // (0,0), (1,0), (0,1), (1,1). Outer and Inner read mode, so it has to be set by now.
        for (uint32_t a = 0; a < Outer(); ++a) {
            for (uint32_t b = 0; b < Inner(); ++b) {
                order.push_back(mode % 2 == 0 ? Spot{b, a} : Spot{a, b});
            }
        }
    }

    uint32_t Cycles() const { return uint32_t((mode < 2 ? Spatial() : Channel()) / t); }

private:
    struct Spot {
        uint32_t x, y;
    };

    uint32_t Outer() const { return mode % 2 == 0 ? r.mreg_cmd_tile_cnt_y : r.mreg_cmd_tile_cnt_x; }
    uint32_t Inner() const { return mode % 2 == 0 ? r.mreg_cmd_tile_cnt_x : r.mreg_cmd_tile_cnt_y; }

    // Position 0 first, 1 middle, 2 last, 3 single.
    static int Position(uint32_t i, uint32_t n) {
        return n == 1 ? 3 : i == 0 ? 0 : i + 1 == n ? 2 : 1;
    }
    // The first tile loses the head, the last one the tail and a single one both. For a tile of 16
    // with head 2 and tail 3 the four positions measure 14, 16, 13 and 11.
    static uint32_t Extent(int position, uint32_t tile, uint32_t head, uint32_t tail) {
        const uint32_t extents[] = {tile - head, tile, tile - tail, tile - head - tail};
        return extents[position];
    }
    int PX(const Spot& s) const { return Position(s.x, r.mreg_cmd_tile_cnt_x); }
    int PY(const Spot& s) const { return Position(s.y, r.mreg_cmd_tile_cnt_y); }
    uint32_t W(int p) const {
        return Extent(p, r.mreg_ctile_w, r.mreg_ctile_mod_l, r.mreg_ctile_mod_r);
    }
    uint32_t H(int p) const {
        return Extent(p, r.mreg_ctile_h, r.mreg_ctile_mod_t, r.mreg_ctile_mod_b);
    }
    uint32_t IW(int p) const {
        return Extent(p, r.mreg_itile_w, r.mreg_itile_mod_l, r.mreg_itile_mod_r);
    }
    uint32_t IH(int p) const {
        return Extent(p, r.mreg_itile_h, r.mreg_itile_mod_t, r.mreg_itile_mod_b);
    }
    // Index into the block codes: 1 is added for the last column, 2 for the last row and 4 for the
    // last channel tile. Positions 2 and 3 both count as last, so a grid of one tile uses entry 3.
    int Vol(const Spot& s, bool channelBit) const {
        return 4 * channelBit + 2 * (PY(s) >= 2) + (PX(s) >= 2);
    }

    // Each extent is rounded up to whole blocks before counting, so with a block 8 wide a tile of
    // width 13 costs as much as one of 16. The table lists channels, width and height.
    double Comp(int v, uint32_t c, uint32_t x, uint32_t y) const {
        static const uint32_t kBlocks[10][3] = {{16, 8, 4},  {32, 8, 2}, {32, 4, 4},  {64, 8, 1},
                                                {64, 4, 2},  {64, 2, 4}, {128, 4, 1}, {128, 2, 2},
                                                {128, 1, 4}, {4, 16, 8}};
        const uint32_t* b = kBlocks[r.mreg_blk_code[v]];
        const auto up = [](uint32_t n, uint32_t m) { return (n + m - 1) / m * m; };
        return t * double((up(c, b[0]) * up(x, b[1]) * up(y, b[2]) * o) >>
                          (r.mreg_data_type == 3 ? 8 : 9));
    }
    double St(uint32_t c, uint32_t x, uint32_t y) const {
        return double(e) * c * x * y / (r.mreg_out_on_chip ? r.mreg_sram_freq * 32 / 1000 : bd);
    }
    double Ld(const Spot& s) const {
        return double(e) * kc * IW(PX(s)) * IH(PY(s)) /
               (r.mreg_in_on_chip ? r.mreg_sram_freq * 32 / 1000 : bd);
    }
    double Head() const { return Ld(order.front()) + wF; }

    // Handles walks 0 and 1, which cover the whole plane for one channel tile before the next.
    // Storing a tile and loading the next one add up, and they run alongside the computation, so a
    // step costs the larger of the two sides.
    double Spatial() const {
        double total = Head();
        const size_t n = order.size();
        for (uint32_t c = 0; c < nC; ++c) {
            const bool lastC = c + 1 == nC;
            const uint32_t ch = !uniform && nC > 1 && lastC ? g : f;
            for (size_t k = 0; k < n; ++k) {
                const Spot s = order[k];
                int v = Vol(s, !uniform && lastC);
                // Two uniform tiles in a single column or row have block entries of their own: 1
                // for both tiles of 1 x 2, and 0 then 1 for 2 x 1, where Vol would give 2 and 3.
                if (uniform && r.mreg_cmd_tile_cnt_x == 1 && r.mreg_cmd_tile_cnt_y == 2) {
                    v = 1;
                }
                if (uniform && r.mreg_cmd_tile_cnt_y == 1 && r.mreg_cmd_tile_cnt_x == 2) {
                    v = int(s.x);
                }
                const double comp = Comp(v, ch, W(PX(s)), H(PY(s)));
                if (k + 1 == n && lastC) {
                    total += std::max(comp, St(ch, W(PX(s)), H(PY(s))));
                } else if (k + 1 == n && !uniform && c + 2 == nC) {
                    // The move into the last channel tile of a non-uniform record counts the store
                    // and the weights by that tile's size g. With 48 filters in the worked record
                    // this is 4096 + 10368 + 4608 = 19072.
                    total += std::max(comp, St(g, W(PX(s)), H(PY(s))) + Ld(order.front()) + wG);
                } else if (k + 1 == n) {
                    total += std::max(comp, St(ch, W(PX(s)), H(PY(s))) + Head());
                } else {
                    const Spot next = order[k + 1];
                    // A step between two middle tiles counts its store with the first tile's
                    // extent in that direction. It takes at least four tiles in a row or column to
                    // have two middles.
                    const bool midX = PX(s) == 1 && PX(next) == 1 && s.x != next.x;
                    const bool midY = PY(s) == 1 && PY(next) == 1 && s.y != next.y;
                    total +=
                        std::max(comp, St(ch, W(midX ? 0 : PX(s)), H(midY ? 0 : PY(s))) + Ld(next));
                }
            }
        }
        return total;
    }

    // Weight time charged on leaving tile k. The first tile pays it in uniform records whatever
    // the work mode, later ones pay unless the mode is 1, and a non-uniform 2 x 2 grid pays
    // nothing here.
    double Weight(size_t k) const {
        if (!uniform && r.mreg_cmd_tile_cnt_x == 2 && r.mreg_cmd_tile_cnt_y == 2) {
            return 0;
        }
        if (k == 0) {
            return uniform ? wF : 0;
        }
        return r.mreg_wgt_work_mode == 1 ? 0 : wF;
    }
    size_t IndexOf(Spot s) const {
        for (size_t k = 0; k < order.size(); ++k) {
            if (order[k].x == s.x && order[k].y == s.y) {
                return k;
            }
        }
        return 0;
    }
    // Traffic between the last channel tile at spot k and the first one at the next spot. It reads
    // order[k + 1], so k must not be the last spot.
    double Q(size_t k) const {
        const Spot s = order[k];
        const Spot next = order[k + 1];
        const uint32_t ch = uniform ? f : g;
        if (PX(s) == 1 && PX(next) == 1 && s.x != next.x) {
            return St(ch, W(0), H(PY(s))) + Ld(next) + Weight(IndexOf({0, s.y}));
        }
        if (PY(s) == 1 && PY(next) == 1 && s.y != next.y) {
            return St(ch, W(PX(s)), H(0)) + Ld(next) + Weight(IndexOf({s.x, 0}));
        }
        return St(ch, W(PX(s)), H(PY(s))) + Ld(next) + Weight(k);
    }

    // Handles walks 2 and 3, which finish all channel tiles at one spot before moving on. The
    // filters therefore come round again at each spot, and work mode 1 drops the cost of those
    // repeats.
    double Channel() const {
        const double repeat = r.mreg_wgt_work_mode == 1 ? 0 : wF;
        const uint32_t ch = uniform ? f : g;
        const size_t n = order.size();
        double total = Head();
        for (size_t k = 0; k < n; ++k) {
            const Spot s = order[k];
            const uint32_t w = W(PX(s));
            const uint32_t h = H(PY(s));
            double inner = St(f, w, h) + (k == 0 ? wF : repeat);
            // In a single column, and at the end of a single row, the traffic of the previous step
            // stands in for the store and the weights. The test for k > 0 keeps Q from an index
            // below 0.
            if (k > 0 &&
                (r.mreg_cmd_tile_cnt_x == 1 || (r.mreg_cmd_tile_cnt_y == 1 && k + 1 == n))) {
                inner = Q(k - 1);
            }
            for (uint32_t c = 0; c + 1 < nC; ++c) {
                total += std::max(Comp(Vol(s, false), f, w, h), inner);
            }
            const double lastComp = Comp(Vol(s, !uniform), ch, w, h);
            total += k + 1 == n ? std::max(St(ch, w, h), lastComp) : std::max(lastComp, Q(k));
        }
        return total;
    }

    const required_mreg& r;
    bool eightBit = false;
    bool uniform = false;
    uint32_t kc = 0, e = 0, o = 0, bd = 0, nC = 0, mode = 0, f = 0, g = 0;
    double t = 0, wF = 0, wG = 0;
    std::vector<Spot> order;
};

TEST(ExecutionTimeModelTest, TheGroupedSumEqualsTheTileByTileWalk) {
    // Modifiers make every position's extents distinct; 2 bytes per ns keeps half nanoseconds.
    for (uint32_t walk = 0; walk < 4; ++walk) {
        for (uint32_t tilesX = 1; tilesX <= 7; ++tilesX) {
            for (uint32_t tilesY = 1; tilesY <= 7; ++tilesY) {
                if (tilesX == 1 && tilesY == 1) {
                    continue;
                }
                for (uint32_t variant = 0; variant < 8; ++variant) {
                    // Gives 1 to 4 channel tiles, twice over, except that variant 7 takes 1 + 3 +
                    // 4 = 8. Variants 4 to 7 also have 8 filters fewer, which leaves 24 in the
                    // last channel tile.
                    const uint32_t channelTiles = 1 + variant % 4 + (variant == 7 ? 4 : 0);
                    required_mreg record = Worked(
                        tilesX, tilesY, 32 * channelTiles - (variant / 4) * 8, channelTiles, walk);
                    record.mreg_bandwidth = 2000;
                    record.mreg_wgt_work_mode = variant % 2;
                    record.mreg_ctile_mod_t = 1;
                    record.mreg_ctile_mod_r = 3;
                    record.mreg_ctile_mod_l = 2;
                    record.mreg_itile_mod_t = 2;
                    record.mreg_itile_mod_b = 1;
                    record.mreg_itile_mod_l = 1;
                    record.mreg_blk_code[1] = 1;
                    record.mreg_blk_code[2] = 4;
                    record.mreg_blk_code[3] = 9;
                    record.mreg_blk_code[5] = variant % 3 == 0 ? 1 : 7;
                    record.mreg_blk_code[7] = 9;
                    // The tile by tile walk reads a copy of its own, because the model may fold
                    // the walk mode in the record it gets.
                    required_mreg copy = record;
                    const uint32_t expected = TileByTile(copy).Cycles();
                    EXPECT_EQ(get_krix_layer_execution_time(record), expected)
                        << "walk " << walk << " tiles " << tilesX << "x" << tilesY << " variant "
                        << variant;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qavren::krix_utils

namespace qavren::krix::V1_X::tile {
namespace {

TEST(SingleCIExecutionTimerTest, TheRecordComesFromTheCommandTheOptionsAndTheCandidate) {
    test::TilingBench bench;
    const qir::DataType quantized(qir::DataType::Int8, true);
    const ci::CommandInfo* command =
        bench.Conv({18, 18, 32}, 32, {3, 3}, {1, 1}, {}, {1, 1}, quantized);
    const CommandLayerInfo info = test::TilingBench::Info(command);
    // 1000 MB/s at 1000 MHz: the worked single-tile record.
    SingleCIExecutionTimer timer(info, TileOptions{1000 | uint64_t{1000} << 16});
    TileEncodeConfig config;
    config.mTileCount = {1, 1, 1};
    config.mITile = {18, 18, 32};
    config.mCTile = {16, 16, 32};
    config.mTileWalkerMode = 0;
    EXPECT_EQ(timer.GetLayerExecutionTime(config), 27776u);
    // Both tensors on chip at 32 bytes a cycle: the head shrinks to 9216 + 10368 / 32.
    timer.SetPlacement(true, true);
    // The store now takes 8192 / 32 = 256 cycles, below the 2304 of compute, so compute sets the
    // length of the last step.
    EXPECT_EQ(timer.GetLayerExecutionTime(config), 9216u + 324u + 2304u);

    // Built without the quantized type, this command makes the timer's constructor end the
    // process, before a time is asked for.
    const ci::CommandInfo* plain = bench.Conv({18, 18, 32}, 32, {3, 3});
    EXPECT_DEATH(SingleCIExecutionTimer(test::TilingBench::Info(plain), TileOptions{}),
                 "Unrecognized dataType:");
}

}  // namespace
}  // namespace qavren::krix::V1_X::tile
