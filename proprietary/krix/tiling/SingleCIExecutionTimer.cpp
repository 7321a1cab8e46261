/*
 * Estimates how long a command takes with a given tile configuration by filling the register
 * record of an execution-time model and querying the model. The constructor sets what depends on
 * the layer and the options, SetPlacement adds whether input and output are on chip, and
 * GetLayerExecutionTime completes a copy with the tile fields, so one timer can rate many
 * configurations.
 */
#include "qavren/proprietary/krix/tiling/SingleCIExecutionTimer.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::tile {
namespace {

/// The model's data class of a result type.
uint32_t DataClassOf(qir::DataType type) {
    // Symmetric Int8 gives 0, symmetric Int16 1, asymmetric Int8 or UInt8 2 and floats 3. An Int8
    // that is neither quantised nor asymmetric matches none of these and reaches the fatal log.
    const auto kind = type.GetKind();
    if (kind == qir::DataType::Float16 || kind == qir::DataType::Float32) {
        return 3;
    }
    if (type.IsQuantized() && !type.IsAsymmetric()) {
        if (kind == qir::DataType::Int8) {
            return 0;
        }
        if (kind == qir::DataType::Int16) {
            return 1;
        }
    }
    if (type.IsAsymmetric() && (kind == qir::DataType::Int8 || kind == qir::DataType::UInt8)) {
        return 2;
    }
    QAVREN_LOG(FATAL) << "Unrecognized dataType:" << type;
    return 0;
}

}  // namespace

SingleCIExecutionTimer::SingleCIExecutionTimer(const CommandLayerInfo& info,
                                               const TileOptions& options) {
    mRecord.mreg_bandwidth = options.GetBandwidth();
    mRecord.mreg_freq = options.GetFrequency();
    mRecord.mreg_sram_freq = options.GetFrequency();
    // The class comes from the command's first result; input and filter types aren't consulted.
    mRecord.mreg_data_type = DataClassOf(info.mLayer.GetResult(0)->GetShape().GetDataType());
    // Without a convolution in the command, the filter fields keep the record's initial values.
    if (const auto* conv = FindFirstQIRLayer<qir::Convolution2DBase>(&info.mLayer)) {
        const qir::Dimensions filter =
            qir::Dimensions::NormalizeTo4D(conv->GetFilter()->GetShape().GetDimensions());
        mRecord.mreg_flt_n = filter[qir::Dimensions::N];
        mRecord.mreg_flt_w = filter[qir::Dimensions::W];
        mRecord.mreg_flt_h = filter[qir::Dimensions::H];
        mRecord.mreg_flt_c = filter[qir::Dimensions::C];
    }
}

// Call it before GetLayerExecutionTime: the flags are part of the record copied there.
void SingleCIExecutionTimer::SetPlacement(bool inputOnChip, bool outputOnChip) {
    mRecord.mreg_in_on_chip = inputOnChip ? 1 : 0;
    mRecord.mreg_out_on_chip = outputOnChip ? 1 : 0;
}

uint32_t SingleCIExecutionTimer::GetLayerExecutionTime(const TileEncodeConfig& config) const {
    // Working on a copy keeps the method const and stops one configuration's tile fields from
    // reaching the next query.
    krix_utils::required_mreg record = mRecord;
    record.mreg_tile_walker_mode = config.mTileWalkerMode;
    record.mreg_wgt_work_mode = config.mWgtWorkMode;
    // mreg_blk_code needs at least as many entries as mBlocks, whose order it keeps.
    for (size_t volume = 0; volume < config.mBlocks.size(); ++volume) {
        record.mreg_blk_code[volume] = config.mBlocks[volume].code;
    }
    record.mreg_cmd_tile_cnt_x = config.mTileCount.width;
    record.mreg_cmd_tile_cnt_y = config.mTileCount.height;
    record.mreg_cmd_tile_cnt_c = config.mTileCount.channel;
    record.mreg_itile_w = config.mITile.width;
    record.mreg_itile_h = config.mITile.height;
    record.mreg_itile_mod_t = config.mITileModifier.top;
    record.mreg_itile_mod_b = config.mITileModifier.bottom;
    record.mreg_itile_mod_l = config.mITileModifier.left;
    record.mreg_itile_mod_r = config.mITileModifier.right;
    record.mreg_ctile_w = config.mCTile.width;
    record.mreg_ctile_h = config.mCTile.height;
    record.mreg_ctile_c = config.mCTile.channel;
    record.mreg_ctile_mod_t = config.mCTileModifier.top;
    record.mreg_ctile_mod_b = config.mCTileModifier.bottom;
    record.mreg_ctile_mod_l = config.mCTileModifier.left;
    record.mreg_ctile_mod_r = config.mCTileModifier.right;
    return krix_utils::get_krix_layer_execution_time(record);
}

}  // namespace qavren::krix::V1_X::tile
