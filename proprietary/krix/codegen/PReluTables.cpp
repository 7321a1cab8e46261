/*
 * Turns the constant slopes of a PReLU layer into the tables of multipliers and shifts for its
 * channels. GetPReluCoeff brings the constant to real slopes, and
 * CalcMultiplierShiftPerChannelPRelu combines them with the input and output scales into integer
 * pairs. The two table functions each repeat that calculation and keep one half, so entry i of
 * both belongs to the same slope; for Float16 the multiplier table holds the slopes themselves.
 * PReluHelper picks the filler for a data type.
 */
#include "qavren/proprietary/krix/codegen/PReluTables.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ActivationLayers.h"

namespace qavren::krix::V1_X {
namespace {

// Fillers receive a plain qir::Layer, so the kind is checked here before anything PReLU-specific
// is read.
const qir::PReluLayer& AsPRelu(const qir::Layer& layer) {
    const auto* prelu = qir::dyn_cast<qir::PReluLayer>(&layer);
    QAVREN_CHECK(prelu != nullptr) << "a PReLU table of a layer that is no PReLU";
    return *prelu;
}

// The tables are computed from the slope values themselves, so slopes produced by another layer
// cannot be used.
const qir::Constant& GetAlpha(const qir::PReluLayer& layer) {
    const auto* alpha = qir::dyn_cast<qir::Constant>(layer.GetAlpha());
    QAVREN_CHECK(alpha != nullptr) << "a PReLU table of slopes that are no constant";
    return *alpha;
}

/// The slopes of integer values: each element's scale and zero point are its channel's when the
/// constant is quantised a channel, else the first; a symmetric type has no zero point. Channels
/// past the constant's own values take its last.
template <typename Source>
std::vector<float> DequantizeSlopes(const qir::Constant& alpha) {
    const qir::DataType type = alpha.GetShape().GetDataType();
    const qir::QuantParams& quant = alpha.GetShape().GetQuantParams();
    const ArrayRef<float> scales = quant.GetScales();
    const ArrayRef<int32_t> offsets = quant.GetOffsets();
    const bool symmetric = type.IsQuantized() && !type.IsAsymmetric();
    const bool perChannel = type.IsQuantized() && quant.HasScalePerChannel();
    const bool offsetPerChannel = quant.HasOffsetPerChannel();
    std::vector<float> slopes;
    size_t channel = 0;
    for (const Source value : alpha.GetData<Source>()) {
        // Offsets must hold at least one value unless the type is symmetric. The channel index
        // moves with per-channel scales alone; without them it stays 0 and the first offset
        // applies throughout.
        const int32_t zeroPoint = symmetric ? 0
                                  : offsetPerChannel
                                      ? offsets[std::min(channel, offsets.size() - 1)]
                                      : offsets[0];
        // The clamp reuses the last scale, so with two scales a third value takes the second. An
        // empty list would make size() - 1 wrap around, so one scale is required.
        const float scale = scales[std::min(channel, scales.size() - 1)];
        // The difference is taken in 64 bits because an Int32 value minus its zero point may not
        // fit in 32. Scale 0.25, zero point 2 and value -6 give a slope of -2.
        slopes.push_back(scale * static_cast<float>(int64_t{value} - zeroPoint));
        if (perChannel) {
            ++channel;
        }
    }
    return slopes;
}

template <typename T>
void Store(uint8_t* destination, uint64_t index, T value) {
    // The index counts entries, not bytes. Copying the bytes puts no alignment demand on the
    // destination, as writing through a T pointer would.
    std::memcpy(destination + index * sizeof(T), &value, sizeof(T));
}

/// The filler of each table for the element class of a data type.
template <bool isShift>
struct SelectTable {
    // The trait's entry type has to match the width the filler writes: one byte for shifts,
    // int32_t for quantised multipliers and Float16 for the rest.
    template <typename Source, typename T, hardware::Data, bool quantized>
    struct Dispatchee {
        static StaticDataFiller Run(const ci::CommandInfo& info) {
            if constexpr (isShift) {
                return MakeStaticDataFiller<PReluHelper::PReluHelperTrait<uint8_t>>(
                    info, &elw_helper::ComputeShiftTableForPRelu<T>);
            } else {
                using Entry = std::conditional_t<quantized, int32_t, Float16>;
                return MakeStaticDataFiller<PReluHelper::PReluHelperTrait<Entry>>(
                    info, &elw_helper::ComputeMulTableForPRelu<T>);
            }
        }
    };
};

}  // namespace

namespace elw_helper {

// One slope per element of the constant, in storage order. Integer types go through their scale
// and zero point; floating-point types are just converted to float.
std::vector<float> GetPReluCoeff(const qir::PReluLayer& layer) {
    const qir::Constant& alpha = GetAlpha(layer);
    const qir::DataType type = alpha.GetShape().GetDataType();
    switch (type.GetKind()) {
        case qir::DataType::Int8:
            return DequantizeSlopes<int8_t>(alpha);
        case qir::DataType::UInt8:
            return DequantizeSlopes<uint8_t>(alpha);
        case qir::DataType::Int16:
            return DequantizeSlopes<int16_t>(alpha);
        case qir::DataType::Int32:
            return DequantizeSlopes<int32_t>(alpha);
        case qir::DataType::Float16: {
            const ArrayRef<Float16> values = alpha.GetData<Float16>();
            return std::vector<float>(values.begin(), values.end());
        }
        case qir::DataType::Float32: {
            const ArrayRef<float> values = alpha.GetData<float>();
            return std::vector<float>(values.begin(), values.end());
        }
        default:
            break;
    }
    QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
    // Relies on the fatal log not returning; going past this point would be undefined behaviour.
    __builtin_unreachable();
}

template <typename T>
std::pair<std::vector<int32_t>, std::vector<int32_t>> CalcMultiplierShiftPerChannelPRelu(
    const qir::PReluLayer& layer, const std::vector<float>& slopes) {
    // The slope is applied to input codes and has to yield output codes, so the scale ratio is
    // folded into it. Input scale 0.5, output scale 0.25 and slope 0.1 give a factor of 0.2 to
    // encode.
    const float ratio = layer.GetOperand(0)->GetShape().GetQuantParams().GetScale() /
                        layer.GetResult(0)->GetShape().GetQuantParams().GetScale();
    std::pair<std::vector<int32_t>, std::vector<int32_t>> pairs;
    for (const float slope : slopes) {
        int multiplier = 0;
        int shift = 0;
        GetOrdinaryMultiplier(static_cast<double>(slope * ratio), multiplier, shift);
        // The adjustment depends on T, so pairs made for one element type must not be used for
        // another. It changes both values in place and therefore runs before they are stored.
        AdjustMultiplierShiftForPRelu<T>(multiplier, shift);
        pairs.first.push_back(multiplier);
        pairs.second.push_back(shift);
    }
    return pairs;
}

template <typename T>
void ComputeMulTableForPRelu(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    const qir::PReluLayer& prelu = AsPRelu(layer);
    const std::vector<float> slopes = GetPReluCoeff(prelu);
    if constexpr (std::is_same_v<T, Float16>) {
        // The size is in bytes, and just whole entries are written.
        const uint64_t entries = size / sizeof(Float16);
        std::memset(destination, 0, entries * sizeof(Float16));
        for (uint64_t i = 0; i < std::min<uint64_t>(entries, slopes.size()); ++i) {
            Store(destination, i, Float16(slopes[i]));
        }
    } else {
        const std::vector<int32_t> multipliers =
            CalcMultiplierShiftPerChannelPRelu<T>(prelu, slopes).first;
        const uint64_t entries = size / sizeof(int32_t);
        // Entries past the last slope stay zero, and slopes past the end of the table are dropped.
        // With 10 bytes there is room for two entries, and the last 2 bytes are not touched.
        std::memset(destination, 0, entries * sizeof(int32_t));
        for (uint64_t i = 0; i < std::min<uint64_t>(entries, multipliers.size()); ++i) {
            Store(destination, i, multipliers[i]);
        }
    }
}

template <typename T>
void ComputeShiftTableForPRelu(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    const qir::PReluLayer& prelu = AsPRelu(layer);
    // Slopes and T must be the same as for the multiplier table, or a shift would be paired with a
    // foreign multiplier.
    const std::vector<int32_t> shifts =
        CalcMultiplierShiftPerChannelPRelu<T>(prelu, GetPReluCoeff(prelu)).second;
    std::memset(destination, 0, size);
    for (uint64_t i = 0; i < std::min<uint64_t>(size, shifts.size()); ++i) {
        // A shift takes one byte and keeps its low eight bits; the zeros from the memset remain
        // past the last slope.
        destination[i] = static_cast<uint8_t>(shifts[i]);
    }
}

// The templates are defined in this source file, so callers elsewhere link against the instances
// listed below; a further element type needs its own line.
#define QAVREN_PRELU_TABLES(T)                                                                \
    template std::pair<std::vector<int32_t>, std::vector<int32_t>>                            \
    CalcMultiplierShiftPerChannelPRelu<T>(const qir::PReluLayer&, const std::vector<float>&); \
    template void ComputeMulTableForPRelu<T>(uint8_t*, uint64_t, const qir::Layer&);          \
    template void ComputeShiftTableForPRelu<T>(uint8_t*, uint64_t, const qir::Layer&);

QAVREN_PRELU_TABLES(uint8_t)
QAVREN_PRELU_TABLES(int8_t)
QAVREN_PRELU_TABLES(int16_t)
QAVREN_PRELU_TABLES(Float16)

#undef QAVREN_PRELU_TABLES

}  // namespace elw_helper

// The type selects the filler, and the command info is passed through to MakeStaticDataFiller.
StaticDataFiller PReluHelper::SelectMulTableFiller(qir::DataType type,
                                                   const ci::CommandInfo& info) {
    return TypeDispatch<SelectTable<false>::Dispatchee>(type, info);
}

StaticDataFiller PReluHelper::SelectShiftTableFiller(qir::DataType type,
                                                     const ci::CommandInfo& info) {
    return TypeDispatch<SelectTable<true>::Dispatchee>(type, info);
}

}  // namespace qavren::krix::V1_X
