/*
 * Samples an activation function over a layer's quantised input range and packs the results into a
 * table of 256 words. LutBuilderHelper picks the ComputeLut instance for an element type;
 * ComputeLut takes the scales and zero points of operand 0 and result 0, has BuildEntries sample
 * the function, and copies the words out. An 8-bit table holds one output code per input code, a
 * 16-bit table holds a sample and the slope to the next one, and a Float16 table is all zeros.
 */
#include "qavren/proprietary/krix/codegen/LookupTables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/arith/FixedPoint.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {
namespace {

using ActMode = ElementWiseEngineImpl::ActMode;

constexpr uint32_t kEntries = 256;

/// The activation in single precision.
template <ActMode mode>
float Activate(float x) {
    if constexpr (mode == ActMode::SIGMOID) {
        return 1.0f / (1.0f + std::exp(-x));
    } else if constexpr (mode == ActMode::TANH) {
        return std::tanh(x);
    } else if constexpr (mode == ActMode::EXP) {
        return std::exp(x);
    } else if constexpr (mode == ActMode::ELU) {
        return x >= 0.0f ? x : std::exp(x) - 1.0f;
    } else if constexpr (mode == ActMode::RCP) {
        // The epsilon, 2^-23, keeps x = 0 finite: the result there is 8388608, not infinity.
        return 1.0f / (x + std::numeric_limits<float>::epsilon());
    } else if constexpr (mode == ActMode::SQRT) {
        return std::sqrt(x);
    } else {
        static_assert(mode == ActMode::HARDSWISH, "an activation without a lookup table");
        if (x <= -3.0f) {
            return 0.0f;
        }
        if (x >= 3.0f) {
            return x;
        }
        // The product is formed in double and narrowed once at the end; x = 1 gives 4 / 6, about
        // 0.667.
        return static_cast<float>((double{x} + 3.0) * double{x} / 6.0);
    }
}

int32_t SaturateToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

/// The quantisation of the layer's input and output, and where samples go in the table.
struct LutQuantization {
    explicit LutQuantization(const qir::Layer& layer) {
        const qir::Shape& input = layer.GetOperand(0)->GetShape();
        const qir::Shape& output = layer.GetResult(0)->GetShape();
        inputScale = input.GetQuantParams().GetScale();
        inputZeroPoint = input.GetQuantParams().GetOffset();
        outputScale = output.GetQuantParams().GetScale();
        outputZeroPoint = output.GetQuantParams().GetOffset();
        const qir::DataType type = input.GetDataType();
        rotated = type.GetKind() == qir::DataType::Int8 && type.IsAsymmetric();
    }

    /// The output code of input code `code`: what is not a number gives the zero point, and
    /// what lies beyond 32 bits saturates.
    template <ActMode mode>
    int32_t Sample(int64_t code) const {
        // With input scale 0.5 and zero point 10, code 18 is x = 4. A square root gives 2, which
        // output scale 0.25 turns into 8 steps, and output zero point 3 makes that code 11.
        const float x = inputScale * static_cast<float>(code - inputZeroPoint);
        const float quotient = Activate<mode>(x) / outputScale;
        const int64_t steps = SaturateToInt32(RoundToInt64(quotient));
        // The steps are already bounded to 32 bits, so this 64-bit sum cannot overflow; the second
        // saturation brings it back into range.
        return SaturateToInt32(outputZeroPoint + steps);
    }

    /// An asymmetric signed 8-bit input reads its byte as the table's index.
    uint32_t Position(uint32_t step) const { return rotated ? (step + 128) % kEntries : step; }

    float inputScale;
    int32_t inputZeroPoint;
    float outputScale;
    int32_t outputZeroPoint;
    bool rotated;
};

template <typename T, ActMode mode>
std::array<uint32_t, kEntries> BuildEntries(const LutQuantization& quant) {
    std::array<uint32_t, kEntries> entries{};
    if constexpr (std::is_same_v<T, Float16>) {
        return entries;
    } else if constexpr (sizeof(T) == 1) {
        constexpr int32_t kMin = std::numeric_limits<T>::min();
        constexpr int32_t kMax = std::numeric_limits<T>::max();
        // A square root never goes below the code of 0.
        const int32_t low = mode == ActMode::SQRT ? quant.outputZeroPoint : kMin;
        for (uint32_t step = 0; step < kEntries; ++step) {
            const int64_t code = int64_t{step} + kMin;
            const int32_t sample = quant.Sample<mode>(code);
            // Steps run in order of value, not of byte. For a rotated input, step 0 is code -128,
            // byte 0x80, and lands at index 128, while code 0 lands at index 0.
            entries[quant.Position(step)] =
                static_cast<uint32_t>(std::max(std::min(sample, kMax), low));
        }
        return entries;
    } else {
        constexpr int32_t kMin = std::numeric_limits<int16_t>::min();
        constexpr int32_t kMax = std::numeric_limits<int16_t>::max();
        // The extra sample, at code 32768 just past the int16 range, gives the last entry an end
        // for its slope.
        std::array<int32_t, kEntries + 1> samples{};
        for (uint32_t step = 0; step <= kEntries; ++step) {
            const int64_t code = int64_t{kMin} + 256 * int64_t{step};
            const int32_t low =
                mode == ActMode::SQRT && step < kEntries ? quant.outputZeroPoint : kMin;
            samples[step] = std::max(std::min(quant.Sample<mode>(code), kMax), low);
        }
        for (uint32_t step = 0; step < kEntries; ++step) {
            // A reciprocal that goes from -32768 to 32767 has a difference of 65535, whose low 16
            // bits would be -1 in two's complement.
            const int32_t slope = samples[step + 1] - samples[step];
            // The reciprocal jumps from its negative to its positive end: no slope across.
            const uint32_t high =
                mode == ActMode::RCP && slope >= 32768 ? 0 : static_cast<uint32_t>(slope) & 0xFFFF;
            // The sample fills the low half and the slope the high half: samples 1000 and 1300
            // give slope 300 and the word 0x012C03E8.
            entries[quant.Position(step)] =
                (static_cast<uint32_t>(samples[step]) & 0xFFFF) | high << 16;
        }
        return entries;
    }
}

// The mode is bound by the outer template because TypeDispatch takes a template whose parameters
// describe the element type alone.
template <ActMode mode>
struct SelectBuilder {
    template <typename Source, typename T, hardware::Data, bool>
    struct Dispatchee {
        static StaticDataFiller Run() { return &elw_helper::ComputeLut<T, mode>; }
    };
};

}  // namespace

namespace elw_helper {

// 256 Int32 elements are 1024 bytes, the size of the array that ComputeLut copies, so the two must
// change together.
qir::Tensor* CreateAuxForActiLut(const qir::Context& context) {
    return context.CreateTensor<qir::Auxiliary>(qir::Shape(qir::DataType::Int32, {kEntries}));
}

template <typename T, ActMode mode>
void ComputeLut(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    const std::array<uint32_t, kEntries> entries = BuildEntries<T, mode>(LutQuantization(layer));
    // A smaller destination gets the leading entries; in a larger one the bytes past 1024 are left
    // untouched.
    std::memcpy(destination, entries.data(), std::min<uint64_t>(size, sizeof(entries)));
}

}  // namespace elw_helper

template <ActMode mode>
StaticDataFiller LutBuilderHelper<mode>::SelectLutBuilder(qir::DataType type) {
    return TypeDispatch<SelectBuilder<mode>::template Dispatchee>(type);
}

// The member template is defined in this source file, so other sources link against these
// instances. A new mode needs a line here and a branch in Activate, where the static_assert
// otherwise stops the build.
template struct LutBuilderHelper<ActMode::SIGMOID>;
template struct LutBuilderHelper<ActMode::TANH>;
template struct LutBuilderHelper<ActMode::EXP>;
template struct LutBuilderHelper<ActMode::ELU>;
template struct LutBuilderHelper<ActMode::RCP>;
template struct LutBuilderHelper<ActMode::SQRT>;
template struct LutBuilderHelper<ActMode::HARDSWISH>;

}  // namespace qavren::krix::V1_X
