#pragma once

// The convolution unit of a command: weight extents, the packed-weight pitch, padding, dilation,
// the kind of convolution, weight decompression, 40-bit accumulation and which per-channel
// tables the command reloads.

#include <array>
#include <cstdint>

#include "qavren/common/Geometry.h"
#include "qavren/proprietary/krix/weights/FilterLayout.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class Constant;
class Layer;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

class Command;

namespace ci {
class CommandInfo;
}

/// The kind of convolution a command performs, as the unit's ConvFunc field takes it.
enum class ConvMode : uint8_t {
    CONV = 1,            ///< Conv2D with dilation (1, 1)
    DW = 2,              ///< depthwise, multiplier 1
    FC = 3,              ///< fully connected
    DILATED_CONV = 4,    ///< Conv2D with any other dilation
    TRANSPOSE_CONV = 5,  ///< transpose convolution
    DW_1TON = 6,         ///< depthwise, a multiplier above 1
};

/// What decides the packed layout of a command's weight.
struct FilterLayoutQuery {
    ConvMode mode = ConvMode::CONV;
    /// Every block of the command's tiling is a 1-channel, or a 4-channel, block.
    bool is1CHMode = false;
    bool is4CHMode = false;
    /// The rows of a fully connected command.
    uint32_t rowCount = 0;
    uint64_t invalidC = 0;
    uint64_t multiplier = 1;
    bool compressed = false;
};

/// The one choice of a command's weight layout, which the convolution unit's pitch, the packing
/// and the size queries all follow. Four-channel blocks hold at most four output channels.
FilterLayout ChooseFilterLayout(const FilterLayoutQuery& query);

/// The extents [O, H, W, C] of a weight shape: a fully connected [O, C] as [O, 1, 1, C].
std::array<uint32_t, 4> GetFilterExtents(const qir::Shape& weight);

/// A weight's type and extents, without its elements, for the size queries.
FilterData GetFilterGeometry(const qir::Shape& weight);

/// Half the packed size of a fully connected weight for `rowCount` rows: what the unit reads of
/// it per AXI burst counter.
uint64_t ComputeFCWtAxiPSize(const qir::Shape& weight, uint32_t rowCount, uint64_t invalidC);

/// The convolution unit's record of one command. The emitter fills it and calls EncodeImpl.
class ConvEngineImpl {
public:
    using Mode = ConvMode;

    /// `bias` must not be null. The weight shape is read as [K, Fh, Fw, C], for the depthwise
    /// modes as [1, Fh, Fw, K].
    ConvEngineImpl(Command& command, const ci::CommandInfo& info, Mode mode,
                   const qir::Shape& weight, const qir::Constant* bias, uint8_t invalidC);

    /// Writes the unit's registers. Always true.
    bool EncodeImpl();

    bool IsPerChannel() const { return mWeight.IsPerChannelQuant(); }
    qir::DataType GetDataType() const;
    uint32_t GetInputWtKSize() const;
    uint32_t GetInputWtCSize() const;
    /// The layout of the command's weight, by the record's mode and flags.
    FilterLayout GetFilterLayout() const;

    /// Static-data fillers of a convolution `layer` whose weight is a target filter: `size` bytes
    /// of its packed weights, and of its weight header (nothing without one).
    static void FillConvFilter(uint8_t* destination, uint64_t size, const qir::Layer& layer);
    static void FillWtHeader(uint8_t* destination, uint64_t size, const qir::Layer& layer);

    NNPadding mPadding;
    NNSize mDeconvRate{0, 0};
    NNSize mDilationRate{1, 1};
    uint32_t mRowCount = 0;
    uint16_t mPadValue = 0;
    /// The value that decompression fills in.
    uint16_t mPivot = 0;
    uint8_t mDepthMultiplier = 0;
    Mode mMode;
    uint8_t mIs1CHMode = 0;
    uint8_t mIs4CHMode = 0;
    uint8_t mCompressed = 0;
    uint8_t mBias = 0;
    uint8_t mInvalidC;

private:
    void EncodeWeightShape();
    void EncodeStrideAndPad();
    void EncodeDecompression();
    void EncodeOptions();

    Command& mCommand;
    const ci::CommandInfo& mInfo;
    qir::Shape mWeight;
};

}  // namespace qavren::krix::V1_X
