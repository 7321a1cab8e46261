#include "qavren/proprietary/krix/codegen/QuantEngine.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/arith/ConvRequant.h"
#include "qavren/proprietary/krix/codegen/ConvEngine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/TypeDispatch.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix {
namespace {

bool IsQuantized(const qir::Tensor* tensor) {
    return tensor->GetShape().GetDataType().IsQuantized();
}

}  // namespace

bool NeedDequantize(const qir::ConvolutionBase& convolution) {
    return IsQuantized(convolution.GetInput()) && !IsQuantized(convolution.GetResult(0));
}

bool NeedRequantize(const qir::ConvolutionBase& convolution) {
    return IsQuantized(convolution.GetInput()) && IsQuantized(convolution.GetResult(0));
}

}  // namespace qavren::krix

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;

/// The shift fields hold -32 to 31.
constexpr int32_t kMinShift = -32;
constexpr int32_t kMaxShift = 31;

float Scale(const qir::Shape& shape) {
    return shape.GetDataType().IsQuantized() ? shape.GetQuantParams().GetScale() : 1.0f;
}

int32_t ZeroPoint(const qir::Shape& shape) {
    return shape.GetDataType().IsQuantized() ? shape.GetQuantParams().GetOffset() : 0;
}

qir::DataType OutputType(const qir::ConvolutionBase& convolution) {
    return convolution.GetResult(0)->GetShape().GetDataType();
}

const qir::ConvolutionBase& GetConvolution(const ci::CommandInfo& info) {
    const auto* convolution = FindFirstQIRLayer<qir::ConvolutionBase>(info.mLayer);
    QAVREN_CHECK(convolution != nullptr) << "a quantisation engine without a convolution";
    return *convolution;
}

TargetId::Kind GetKind(const ci::CommandInfo& info) {
    return info.GetOwner() != nullptr ? info.GetOwner()->GetKind() : TargetId::Kind{};
}

/// The output channels that the weight itself has: per channel, as many as its scales.
uint64_t GetRealChannelCount(const qir::ConvolutionBase& convolution) {
    const qir::Shape& weight = convolution.GetFilter()->GetShape();
    if (weight.IsPerChannelQuant()) {
        return weight.GetQuantParams().GetScales().size();
    }
    const std::array<uint32_t, 4> extents = GetFilterExtents(weight);
    return qir::isa<qir::DepthwiseConv2DLayer>(&convolution) ? extents[3] : extents[0];
}

/// The rule of one output channel of a convolution's requantisation tables. What every channel
/// shares is read from the layer once: a table asks for hundreds of channels.
class ChannelRule {
public:
    ChannelRule(const qir::ConvolutionBase& convolution, TargetId::Kind kind)
        : mKind(kind),
          mRequantize(NeedRequantize(convolution)),
          mOutputType(OutputType(convolution)),
          mInputScale(Scale(convolution.GetInput()->GetShape())),
          mOutputScale(Scale(convolution.GetResult(0)->GetShape())),
          mOutputZeroPoint(ZeroPoint(convolution.GetResult(0)->GetShape())),
          mWeightScales(WeightScales(convolution.GetFilter()->GetShape())) {}

    /// Multiplier, and shift as the table holds it: the rule's shift, less the accumulator's.
    std::array<int32_t, 3> Get(uint64_t channel) const {
        const float weightScale = WeightScale(channel);
        if (mRequantize) {
            return conv_rqu::RequantI2I(mKind, mOutputType, mInputScale, weightScale, mOutputScale,
                                        mOutputZeroPoint)
                .Get();
        }
        return conv_rqu::RequantI2F(mKind, mOutputType, mInputScale, weightScale, mInputScale,
                                    false)
            .Get();
    }

    /// The shift of the entry of a channel whose rule gives `values`, beside channel 0's
    /// `first`. A dequantising command has one exponent bias, channel 0's, for all channels:
    /// each channel's shift makes up the difference to its own.
    int32_t GetShift(const std::array<int32_t, 3>& values, const std::array<int32_t, 3>& first,
                     uint32_t acc40Shift) const {
        if (mRequantize) {
            return values[1] - static_cast<int32_t>(acc40Shift);
        }
        return values[2] + first[1] - values[1] - static_cast<int32_t>(acc40Shift);
    }

private:
    /// The weight's scales, none when it is not quantised.
    static ArrayRef<float> WeightScales(const qir::Shape& weight) {
        if (!weight.GetDataType().IsQuantized()) {
            return {};
        }
        return weight.GetQuantParams().GetScales();
    }

    float WeightScale(uint64_t channel) const {
        if (mWeightScales.empty()) {
            return 1.0f;
        }
        return channel < mWeightScales.size() ? mWeightScales[channel] : mWeightScales.front();
    }

    TargetId::Kind mKind;
    bool mRequantize;
    qir::DataType mOutputType;
    float mInputScale;
    float mOutputScale;
    int32_t mOutputZeroPoint;
    ArrayRef<float> mWeightScales;
};

/// Walks the entries of a per-channel table: the channel of each entry advances only when the
/// bias is quantised per channel.
template <typename Write>
void ForEachEntry(const qir::ConvolutionBase& convolution, uint64_t entries, Write write) {
    const bool advances = convolution.GetBias()->GetShape().IsPerChannelQuant();
    const uint64_t realChannels = GetRealChannelCount(convolution);
    for (uint64_t entry = 0; entry < entries; ++entry) {
        write(entry, entry < realChannels, advances ? entry : 0);
    }
}

/// A weight as the add tables take it: an integer as it is, a float truncated toward zero and
/// saturated at 64 bits, NaN as 0, so that no weight converts out of range.
template <typename T>
int64_t WeightValue(T weight) {
    if constexpr (std::is_same_v<T, Float16>) {
        return qir::ConvertElement<int64_t>(static_cast<float>(weight));
    } else {
        return qir::ConvertElement<int64_t>(weight);
    }
}

/// The sum of `count` weights, wrapping at 64 bits. Small integers add up a fixed chunk at a
/// time in 32 bits, bytes in 16, which no chunk overflows (64 bytes sum to at most 16,320 in
/// magnitude), so that the compiler adds many at once.
template <typename T>
uint64_t SumRange(const T* weights, uint64_t count) {
    constexpr bool kSmallInteger = std::is_integral_v<T> && sizeof(T) <= 2;
    using SmallChunk = std::conditional_t<sizeof(T) == 1, int16_t, int32_t>;
    using Chunk = std::conditional_t<kSmallInteger, SmallChunk, uint64_t>;
    constexpr uint64_t kChunkWeights = 64;
    uint64_t sum = 0;
    uint64_t index = 0;
    for (; index + kChunkWeights <= count; index += kChunkWeights) {
        Chunk chunk = 0;
        for (uint64_t offset = 0; offset < kChunkWeights; ++offset) {
            chunk += static_cast<Chunk>(WeightValue(weights[index + offset]));
        }
        sum += static_cast<uint64_t>(static_cast<int64_t>(chunk));
    }
    for (; index < count; ++index) {
        sum += static_cast<uint64_t>(WeightValue(weights[index]));
    }
    return sum;
}

/// The sums of the first `count` weights by group, wrapping at 64 bits: runs of `run` weights
/// belong to one group after another, the group after the last being the first again.
template <typename T>
std::vector<uint64_t> SumGroups(ArrayRef<T> weights, uint64_t count, uint64_t run,
                                uint64_t groups) {
    std::vector<uint64_t> sums(groups);
    if (run == 1) {
        // Interleaved groups, as a depthwise filter keeps its channels: each row of `groups`
        // weights adds one to every group. The sums wrap, so the order of the adds is free.
        for (uint64_t row = 0; row < count; row += groups) {
            const T* const weightsOfRow = weights.data() + row;
            const uint64_t width = std::min(groups, count - row);
            for (uint64_t group = 0; group < width; ++group) {
                sums[group] += static_cast<uint64_t>(WeightValue(weightsOfRow[group]));
            }
        }
        return sums;
    }
    uint64_t group = 0;
    for (uint64_t start = 0; start < count; start += run) {
        sums[group] += SumRange(weights.data() + start, std::min(run, count - start));
        group = group + 1 == groups ? 0 : group + 1;
    }
    return sums;
}

/// SumGroups over the weight's elements, read through one typed view.
std::vector<uint64_t> SumWeights(const qir::Constant& weight, uint64_t count, uint64_t run,
                                 uint64_t groups) {
    switch (weight.GetShape().GetDataType().GetKind()) {
        case qir::DataType::Int8:
            return SumGroups(weight.GetData<int8_t>(), count, run, groups);
        case qir::DataType::UInt8:
            return SumGroups(weight.GetData<uint8_t>(), count, run, groups);
        case qir::DataType::Int16:
            return SumGroups(weight.GetData<int16_t>(), count, run, groups);
        case qir::DataType::Int32:
            return SumGroups(weight.GetData<int32_t>(), count, run, groups);
        case qir::DataType::Float16:
            return SumGroups(weight.GetData<Float16>(), count, run, groups);
        case qir::DataType::Float32:
            return SumGroups(weight.GetData<float>(), count, run, groups);
        default:
            QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__
                              << " Unsupported data type: " << weight.GetShape().GetDataType();
            std::abort();
    }
}

/// What the add tables read of a convolution and its weight constant.
class ConvLayerAdapter {
public:
    ConvLayerAdapter(const qir::ConvolutionBase& convolution, const qir::Constant& weight)
        : mExtents(GetFilterExtents(weight.GetShape())),
          mQuant(convolution.GetFilter()->GetShape().GetQuantParams()),
          mInputZeroPoint(convolution.GetInput()->GetShape().GetQuantParams().GetOffset()),
          mPerChannel(convolution.UsePerChannelQuant()),
          mBias(BiasValues(convolution)) {}

    uint64_t GetFilterSize() const { return uint64_t{mExtents[1]} * mExtents[2] * mExtents[3]; }
    uint64_t GetNumOfFilter() const { return mExtents[0]; }
    uint64_t GetChannels() const { return mExtents[3]; }

    /// The entry of filter (or channel) k: its bias less the input zero point times each of its
    /// `count` weights' distance from the weight zero point, summed in 64 bits and kept to the
    /// low 32. Summed at once from the weights' sum, which wraps alike. Past the weight's own
    /// zero points, 0.
    int32_t Entry(uint64_t k, uint64_t weightSum, uint64_t count) const {
        const uint64_t j = mPerChannel ? k : 0;
        const ArrayRef<int32_t> offsets = mQuant.GetOffsets();
        if (mQuant.HasOffsetPerChannel() && j >= offsets.size()) {
            return 0;
        }
        const int64_t zeroPoint = mQuant.HasOffsetPerChannel() ? offsets[j] : mQuant.GetOffset();
        const uint64_t distance = count * static_cast<uint64_t>(zeroPoint) - weightSum;
        const uint64_t sum = static_cast<uint64_t>(static_cast<int64_t>(Bias(k))) +
                             static_cast<uint64_t>(mInputZeroPoint) * distance;
        return static_cast<int32_t>(static_cast<uint32_t>(sum));
    }

private:
    /// The constant bias's values, none without one.
    static ArrayRef<int32_t> BiasValues(const qir::ConvolutionBase& convolution) {
        const qir::Constant* bias = convolution.GetConstBias();
        return bias != nullptr ? bias->GetData<int32_t>() : ArrayRef<int32_t>();
    }

    int32_t Bias(uint64_t k) const { return k < mBias.size() ? mBias[k] : 0; }

    std::array<uint32_t, 4> mExtents;
    qir::QuantParams mQuant;
    int64_t mInputZeroPoint;
    bool mPerChannel;
    ArrayRef<int32_t> mBias;
};

void StoreEntry(uint8_t* destination, uint64_t k, int32_t value) {
    std::memcpy(destination + 4 * k, &value, sizeof(value));
}

}  // namespace

QuantEngineImpl::QuantEngineImpl(Command& command, const ci::CommandInfo& info)
    : mCommand(command), mInfo(info), mConvolution(GetConvolution(info)) {}

bool QuantEngineImpl::IsPerChannel() const {
    return mConvolution.GetFilter()->GetShape().IsPerChannelQuant();
}

bool QuantEngineImpl::Encode() {
    mCommand.Set(RegFieldId::ConvAccSatEn, 1);
    const qir::Shape& input = mConvolution.GetInput()->GetShape();
    const qir::Shape& weight = mConvolution.GetFilter()->GetShape();
    const qir::Shape& output = mConvolution.GetResult(0)->GetShape();
    const TargetId::Kind kind = GetKind(mInfo);
    const qir::DataType outputType = OutputType(mConvolution);

    if (NeedDequantize(mConvolution)) {
        const conv_rqu::RequantI2F rule(kind, outputType, Scale(input), Scale(weight), Scale(input),
                                        false);
        const auto [multiplier, exponentBias, shift] = rule.Get();
        mCommand.Set(RegFieldId::ConvRquUseScale, rule.GetConvRquUseScale());
        EncodeDequantize(multiplier, exponentBias, shift, rule.GetConvRquUseScale());
    } else if (NeedRequantize(mConvolution)) {
        const conv_rqu::RequantI2I rule(kind, outputType, Scale(input), Scale(weight),
                                        Scale(output), ZeroPoint(output));
        const auto [multiplier, shift, addend] = rule.Get();
        mCommand.Set(RegFieldId::ConvRquUseScale, rule.GetConvRquUseScale());
        EncodeRequantize(multiplier, shift, addend, rule.GetConvRquUseScale());
    } else {
        const conv_rqu::RequantF2I rule(kind, outputType, Scale(input), Scale(weight),
                                        Scale(output), ZeroPoint(output));
        const auto [multiplier, exponentBias, addend] = rule.Get();
        mCommand.Set(RegFieldId::ConvRquUseScale, rule.GetConvRquUseScale());
        EncodeQuantize(multiplier, exponentBias, addend, rule.GetConvRquUseScale());
    }
    if (!IsPerChannel()) {
        const int32_t zeroPoint = weight.GetDataType().IsQuantized() ? ZeroPoint(weight) : 0;
        mCommand.SetTruncated(RegFieldId::ConvQuantMulConst, zeroPoint);
    }
    return true;
}

void QuantEngineImpl::EncodeShift(int32_t shift) {
    const int32_t clamped = std::clamp(shift, kMinShift, kMaxShift);
    mCommand.SetTruncated(RegFieldId::ConvRquShiftConst, clamped);
    mCommand.Set(RegFieldId::ConvRquShiftConst2, clamped < 0);
}

void QuantEngineImpl::EncodeDequantize(int32_t multiplier, int32_t exponentBias, int32_t shift,
                                       bool writeMultiplier) {
    if (!IsPerChannel()) {
        if (multiplier != 0 && writeMultiplier) {
            mCommand.SetTruncated(RegFieldId::ConvRquMulConst, multiplier);
        }
        // The accumulator was shifted already by its 40-bit mode.
        EncodeShift(shift - mInfo.mAcc40BitShift);
    }
    mCommand.SetTruncated(RegFieldId::ConvRquFpExpBias, exponentBias);
}

void QuantEngineImpl::EncodeQuantize(int32_t multiplier, int32_t exponentBias, int32_t addend,
                                     bool writeMultiplier) {
    if (multiplier != 0 && writeMultiplier) {
        mCommand.SetTruncated(RegFieldId::ConvRquMulConst, multiplier);
    }
    mCommand.SetTruncated(RegFieldId::ConvRquFpExpBias, exponentBias);
    mCommand.SetTruncated(RegFieldId::ConvRquAddConst, addend);
}

void QuantEngineImpl::EncodeRequantize(int32_t multiplier, int32_t shift, int32_t addend,
                                       bool writeMultiplier) {
    if (!IsPerChannel()) {
        if (multiplier != 0 && writeMultiplier) {
            mCommand.SetTruncated(RegFieldId::ConvRquMulConst, multiplier);
        }
        EncodeShift(shift - mInfo.mAcc40BitShift);
    }
    mCommand.SetTruncated(RegFieldId::ConvRquAddConst, addend);
}

namespace quant_table {

void ComputeMulQTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer) {
    const qir::Shape& weight = layer.GetFilter()->GetShape();
    const qir::DataType type = weight.GetDataType();
    std::memset(destination, 0, size);
    if (type.IsQuantized() && !type.IsAsymmetric()) {
        return;
    }
    const qir::QuantParams& quant = weight.GetQuantParams();
    const ArrayRef<int32_t> offsets = quant.GetOffsets();
    if (!quant.HasOffsetPerChannel()) {
        std::memset(destination, static_cast<uint8_t>(quant.GetOffset()), size);
        return;
    }
    for (uint64_t i = 0; i < size && i < offsets.size(); ++i) {
        destination[i] = static_cast<uint8_t>(offsets[i]);
    }
}

std::vector<RequantisationTables::Entry> RequantisationTables::Compute(
    const qir::ConvolutionBase& layer) const {
    // The channels that ForEachEntry gives real entries: all of the weight's own when the bias
    // is per channel, else channel 0 alone.
    const uint64_t realChannels = GetRealChannelCount(layer);
    const bool advances = layer.GetBias()->GetShape().IsPerChannelQuant();
    const uint64_t channels = advances ? realChannels : std::min<uint64_t>(realChannels, 1);
    const ChannelRule rule(layer, mKind);
    std::vector<Entry> computed(channels);
    std::array<int32_t, 3> first{};
    for (uint64_t channel = 0; channel < channels; ++channel) {
        const std::array<int32_t, 3> values = rule.Get(channel);
        if (channel == 0) {
            first = values;
        }
        const int32_t shift = rule.GetShift(values, first, mAcc40Shift);
        computed[channel] = {values[0], std::clamp(shift, -128, 127)};
    }
    return computed;
}

template <typename Fill>
void RequantisationTables::ForEntries(const qir::ConvolutionBase& layer, uint64_t entries,
                                      Fill fill) {
    std::call_once(mOnce, [&] { mChannels = Compute(layer); });
    ForEachEntry(layer, entries, [&](uint64_t entry, bool real, uint64_t channel) {
        fill(entry, real ? mChannels[channel] : Entry{});
    });
}

void RequantisationTables::FillMultipliers(uint8_t* destination, uint64_t size,
                                           const qir::ConvolutionBase& layer) {
    ForEntries(layer, size / 4, [&](uint64_t entry, const Entry& value) {
        StoreEntry(destination, entry, value.multiplier);
    });
}

void RequantisationTables::FillShifts(uint8_t* destination, uint64_t size,
                                      const qir::ConvolutionBase& layer) {
    ForEntries(layer, size, [&](uint64_t entry, const Entry& value) {
        destination[entry] = static_cast<uint8_t>(value.shift);
    });
}

void ComputeRquMulQTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                         compiler::TargetId::Kind kind) {
    RequantisationTables(kind, 0).FillMultipliers(destination, size, layer);
}

void ComputeRquShiftQTable(uint8_t* destination, uint64_t size, const qir::ConvolutionBase& layer,
                           compiler::TargetId::Kind kind, uint32_t acc40Shift) {
    RequantisationTables(kind, acc40Shift).FillShifts(destination, size, layer);
}

void ComputeTableForConv(uint8_t* destination, const qir::ConvolutionBase& layer,
                         const qir::Constant& weight) {
    const ConvLayerAdapter adapter(layer, weight);
    const uint64_t n = adapter.GetFilterSize();
    const uint64_t filters = adapter.GetNumOfFilter();
    const std::vector<uint64_t> sums = SumWeights(weight, filters * n, n, filters);
    for (uint64_t k = 0; k < filters; ++k) {
        StoreEntry(destination, k, adapter.Entry(k, sums[k], n));
    }
}

void ComputeTableForDepthwiseConv2D(uint8_t* destination, const qir::ConvolutionBase& layer,
                                    const qir::Constant& weight) {
    const ConvLayerAdapter adapter(layer, weight);
    const uint64_t n = adapter.GetFilterSize();
    const uint64_t channels = adapter.GetChannels();
    // Channel c's weights lie at c, c + channels, ... in the first filter.
    const std::vector<uint64_t> sums = SumWeights(weight, n, 1, channels);
    for (uint64_t c = 0; c < channels; ++c) {
        StoreEntry(destination, c, adapter.Entry(c, sums[c], n / channels));
    }
}

}  // namespace quant_table
}  // namespace qavren::krix::V1_X
