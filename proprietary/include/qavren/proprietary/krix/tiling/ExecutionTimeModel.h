#pragma once

// The analytical execution time of one tiled convolution command. Every tile costs the larger of
// its compute time and the memory traffic that overlaps it; the tiles are summed in the order in
// which the accelerator walks them.

#include <cstdint>

namespace qavren::krix_utils {

/// What the model reads of a command and its configuration. 140 bytes, little-endian, in the
/// layout that outside callers fill.
struct required_mreg {
    /// 1 when the input, or the output, tensor is in on-chip memory.
    uint8_t mreg_in_on_chip = 0;
    uint8_t mreg_out_on_chip = 0;
    /// 1 lets floating-point data compute at the integer rate.
    uint8_t mreg_fp_full_rate = 0;
    uint8_t mreg_reserved = 0;
    /// External-memory bandwidth in MB/s.
    uint32_t mreg_bandwidth = 0;
    /// Accelerator and on-chip memory frequencies in MHz.
    uint32_t mreg_freq = 0;
    uint32_t mreg_sram_freq = 0;
    /// 0 symmetric 8-bit, 1 symmetric 16-bit, 2 asymmetric 8-bit, 3 floating point.
    uint32_t mreg_data_type = 0;
    /// 0 XYBC, 1 YXBC, 2 BCXY, 3 BCYX.
    uint32_t mreg_tile_walker_mode = 0;
    uint32_t mreg_wgt_work_mode = 0;
    /// The block encode code of volumes 0 to 7; a volume is 4 x (last channel tile of a
    /// non-uniform configuration) + 2 x (last row) + (last column).
    uint32_t mreg_blk_code[8] = {};
    uint32_t mreg_cmd_tile_cnt_x = 0;
    uint32_t mreg_cmd_tile_cnt_y = 0;
    uint32_t mreg_cmd_tile_cnt_c = 0;
    /// Filter count (output channels), width, height and channels (input channels).
    uint32_t mreg_flt_n = 0;
    uint32_t mreg_flt_w = 0;
    uint32_t mreg_flt_h = 0;
    uint32_t mreg_flt_c = 0;
    /// The input tile and the parts of it that the first and last tiles of each axis lack.
    uint32_t mreg_itile_w = 0;
    uint32_t mreg_itile_h = 0;
    uint32_t mreg_itile_mod_t = 0;
    uint32_t mreg_itile_mod_b = 0;
    uint32_t mreg_itile_mod_l = 0;
    uint32_t mreg_itile_mod_r = 0;
    /// The compute tile and its modifiers, likewise.
    uint32_t mreg_ctile_w = 0;
    uint32_t mreg_ctile_h = 0;
    uint32_t mreg_ctile_c = 0;
    uint32_t mreg_ctile_mod_t = 0;
    uint32_t mreg_ctile_mod_b = 0;
    uint32_t mreg_ctile_mod_l = 0;
    uint32_t mreg_ctile_mod_r = 0;
};

static_assert(sizeof(required_mreg) == 140);

/// The command's accelerator cycles. Rounds the filter channels of 8-bit data up to an even
/// count, and folds walk order 2 to 0 and 3 to 1 when there is one channel tile, in the record.
/// A bandwidth below one byte per ns (external below 1000 MB/s, on chip a clock below 32 MHz)
/// counts as one byte per ns, and a clock of 0 as 1 MHz. A record the model does not cover (a
/// tile count of 0, a walk order above 3, a block code above 9) ends the process with status -1
/// after a message on the standard error stream. Pure; safe from several threads on distinct
/// records.
uint32_t get_krix_layer_execution_time(required_mreg& record);

}  // namespace qavren::krix_utils
