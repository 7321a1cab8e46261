#pragma once

// The tiling registers of a command, copied from the tiling that the tiler chose for it: tile
// counts and shapes, blocks, walk and buffer modes, and the rings of the convolution buffer.

#include <cstdint>

#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"

namespace qavren::krix::V1_X {

class Command;

/// The tile record of one command; the last engine of the cross-op emitter.
class TileEngineImpl {
public:
    TileEngineImpl(Command& command, const TileEncodeConfig& config, uint32_t batchTileCount)
        : mCommand(command), mConfig(config), mBatchTileCount(batchTileCount) {}

    /// Always true.
    bool Encode();

private:
    void EncodeConvolutionBuffer();
    void EncodeModes();
    void EncodeTiles();
    void EncodeBlocksAndStride();
    void EncodeRings();

    Command& mCommand;
    const TileEncodeConfig& mConfig;
    uint32_t mBatchTileCount;
};

}  // namespace qavren::krix::V1_X
