#pragma once

// The requantisation stage of a convolution-like command: the scalar multiplier, shift or
// exponent bias and additive constant in the command, and the per-channel tables of multipliers,
// shifts, weight zero points and bias corrections that its static data holds.

#include <cstdint>
#include <mutex>
#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Constant;
class ConvolutionBase;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix {

/// The convolution's input is quantised and its output is not.
bool NeedDequantize(const qir::ConvolutionBase& convolution);
/// Both its input and its output are quantised.
bool NeedRequantize(const qir::ConvolutionBase& convolution);

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

class Command;

namespace ci {
class CommandInfo;
}

/// The quantisation record of a command whose input or output is quantised.
class QuantEngineImpl {
public:
    /// The command's layer holds a convolution.
    QuantEngineImpl(Command& command, const ci::CommandInfo& info);

    /// Always true.
    bool Encode();

    bool IsPerChannel() const;

    void EncodeDequantize(int32_t multiplier, int32_t exponentBias, int32_t shift,
                          bool writeMultiplier);
    void EncodeQuantize(int32_t multiplier, int32_t exponentBias, int32_t addend,
                        bool writeMultiplier);
    void EncodeRequantize(int32_t multiplier, int32_t shift, int32_t addend, bool writeMultiplier);

private:
    void EncodeShift(int32_t shift);

    Command& mCommand;
    const ci::CommandInfo& mInfo;
    const qir::ConvolutionBase& mConvolution;
};

/// The static tables of a convolution's requantisation, each `size` bytes at `destination`,
/// filled when static data is placed. Entries past the weight's own output channels (a command
/// grown to whole channel blocks) are 0. `acc40Shift` is the shift of the convolution's 40-bit
/// accumulator, 0 when it has none.
namespace quant_table {

/// Weight zero points, a byte a channel; 0 for a symmetric weight.
void ComputeMulQTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer);

/// The requantisation multiplier and shift tables of one convolution, which work out each
/// channel's requantisation once for both. Thread-safe.
class RequantisationTables {
public:
    RequantisationTables(compiler::TargetId::Kind kind, uint32_t acc40Shift)
        : mKind(kind), mAcc40Shift(acc40Shift) {}

    /// As ComputeRquMulQTable.
    void FillMultipliers(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer);

    /// As ComputeRquShiftQTable.
    void FillShifts(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer);

private:
    struct Entry {
        int32_t multiplier = 0;
        int32_t shift = 0;
    };

    /// The entry of each channel that the layer's tables take their requantisation from.
    std::vector<Entry> Compute(const qir::ConvolutionBase& layer) const;

    /// Calls `fill(entry, value)` for each of the first `entries` entries of a table, from the
    /// channels that the first table filled works out.
    template <typename Fill>
    void ForEntries(const qir::ConvolutionBase& layer, uint64_t entries, Fill fill);

    compiler::TargetId::Kind mKind;
    uint32_t mAcc40Shift;
    std::once_flag mOnce;
    std::vector<Entry> mChannels;
};

/// Requantisation multipliers, 32 bits a channel; the bytes of a last partial entry are left.
void ComputeRquMulQTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                         compiler::TargetId::Kind kind);

/// Requantisation shifts, a byte a channel.
void ComputeRquShiftQTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                           compiler::TargetId::Kind kind, uint32_t acc40Shift);

/// Bias corrections of the input zero point, a signed 32-bit value a filter, of a convolution
/// or fully connected layer, respectively of a depthwise one, over the constant weight
/// `weight` (the layer's own filter data).
void ComputeTableForConv(uint8_t* destination, const qir::ConvolutionBase& layer,
                         const qir::Constant& weight);
void ComputeTableForDepthwiseConv2D(uint8_t* destination, const qir::ConvolutionBase& layer,
                                    const qir::Constant& weight);

}  // namespace quant_table

}  // namespace qavren::krix::V1_X
