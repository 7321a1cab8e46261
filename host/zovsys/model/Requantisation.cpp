// The convolution unit's requantisation: from the exact accumulators to the output type, with
// per-tensor or per-channel multipliers and shifts.

#include "host/zovsys/model/Numbers.h"
#include "host/zovsys/model/Units.h"

#include <cmath>

namespace host::zovsys {

namespace {

// Converts convolution accumulators to the output type by one of four formulas, chosen by whether
// input and output are half precision. Scales gives a multiplier and shift for each output
// channel, and Requantise picks these and the matching entry of add by channel, so add needs an
// entry for each one. Integer to integer works in 128 bits; the other three cases work in double.
struct Scale {
    int64_t multiplier = 0;
    int shift = 0;
};

std::vector<Scale> Scales(const Access& access, uint32_t outputs) {
    const Command& command = access.GetCommand();
    if (command.Has(RegFieldId::ConvRquConstChannelwiseEn)) {
        // Per-channel constants come from two separate arrays in memory: unsigned four-byte
        // multipliers and signed one-byte shifts.
        const std::vector<int64_t> multipliers =
            access.ReadIntegers(RegFieldId::ConvRquMulConstAddr, outputs, 4, false);
        const std::vector<int64_t> shifts =
            access.ReadIntegers(RegFieldId::ConvRquShiftConstAddr, outputs, 1, true);
        std::vector<Scale> scales(outputs);
        for (uint32_t k = 0; k < outputs; ++k) {
            scales[k] = {multipliers[k], static_cast<int>(shifts[k])};
        }
        return scales;
    }
    // The shift is six bits of two's complement, its sign bit in a field of its own.
    const uint32_t bits = command.Get(RegFieldId::ConvRquShiftConst2) << 5 |
                          command.Get(RegFieldId::ConvRquShiftConst);
    // With the sign field 1 and the low field 30, the bits are 32 + 30 = 62, which reads as -2.
    const Scale scale{command.Get(RegFieldId::ConvRquMulConst),
                      static_cast<int>(SignExtend(bits, 6))};
    return std::vector<Scale>(outputs, scale);
}

}  // namespace

Tensor Requantise(const Access& access, const Tensor& sums, const std::vector<double>& add,
                  int accumulatorShift) {
    const Command& command = access.GetCommand();
    const Element output = ElementOf(command.Get(RegFieldId::ConvRquDataOutType),
                                     command.Has(RegFieldId::ConvRquOutTcEn));
    const bool halfIn = IsHalf(sums.element);
    const bool halfOut = IsHalf(output);
    // Half to half uses no multiplier, so default entries only keep the lookup below valid and no
    // constants are read.
    const std::vector<Scale> scales =
        halfIn && halfOut ? std::vector<Scale>(sums.c) : Scales(access, sums.c);
    const double outputZero =
        halfOut ? 0.0
                : static_cast<double>(ZeroPoint(command.Get(RegFieldId::ConvRquAddConst), output));
    const uint32_t bias = command.Get(RegFieldId::ConvRquFpExpBias);

    Tensor result(sums.n, sums.h, sums.w, sums.c, output);
    for (size_t i = 0; i < sums.values.size(); ++i) {
        // Channels vary fastest in values, so with 5 channels element 7 belongs to channel 2.
        const uint32_t k = static_cast<uint32_t>(i % sums.c);
        const Scale& scale = scales[k];
        const double sum = sums.values[i];
        double value;
        if (!halfIn && !halfOut) {
            // zo + (sum / 2^L + add) * M / 2^(31 + s), rounded once.
            const Wide accumulator =
                static_cast<Wide>(static_cast<int64_t>(sum)) +
                static_cast<Wide>(static_cast<int64_t>(add[k])) * (Wide{1} << accumulatorShift);
            const Wide scaled =
                RoundShift(accumulator * scale.multiplier, 31 + scale.shift + accumulatorShift);
            value = Saturate(scaled + static_cast<int64_t>(outputZero), output);
        } else if (!halfIn) {
            const double accumulator = std::ldexp(sum, -accumulatorShift) + add[k];
            // Here the bias is a nine-bit signed number, while the half-to-integer case below
            // takes the same field as unsigned.
            const int exponent = static_cast<int>(SignExtend(bias, 9)) - 57 - scale.shift;
            value = RoundToHalf(
                std::ldexp(accumulator * static_cast<double>(scale.multiplier), exponent));
        } else if (!halfOut) {
            const double accumulator = sum + add[k];
            const int exponent = 120 - static_cast<int>(bias);
            const double scaled =
                std::ldexp(accumulator * static_cast<double>(scale.multiplier), exponent);
            // Rounding comes before the zero point is added, so ties go away from zero on the
            // scaled value: -2.5 with zero point 10 gives 7, not 8.
            value = Narrow(outputZero + RoundHalfAway(scaled), output);
        } else {
            value = RoundToHalf(sum + add[k]);
        }
        result.values[i] = value;
    }
    return result;
}

}  // namespace host::zovsys
