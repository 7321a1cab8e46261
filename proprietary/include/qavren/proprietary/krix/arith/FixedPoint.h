#pragma once

// The fixed-point forms of real factors that the accelerator's rescaling units take: a 32-bit
// multiplier in Q31 and a shift. Everything here is pure and defined for every input.

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace qavren::krix {

/// `value` rounded to the nearest integer, halves away from zero, saturated to 64 bits. NaN gives
/// 0.
inline int64_t RoundToInt64(double value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double rounded = std::round(value);
    if (std::isnan(rounded)) {
        return 0;
    }
    if (rounded >= kLimit) {
        return std::numeric_limits<int64_t>::max();
    }
    if (rounded < -kLimit) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(rounded);
}

/// The low 32 bits of `value`, as a register keeps them.
constexpr int32_t LowWord(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

/// `value` shifted right arithmetically; counts of 32 and more give the sign alone.
constexpr int32_t ShiftRightArithmetic(int32_t value, int64_t count) {
    if (count <= 0) {
        return value;
    }
    return value >> (count > 31 ? 31 : count);
}

/// The real factor a x b / c, the product taken in single precision, as a fraction in
/// [0.5, 1) and a binary exponent; (0.0, 0) for a quotient of exactly 0.
inline std::pair<double, int> UnroundedMultiplier(float a, float b, double c) {
    const double quotient = static_cast<double>(a * b) / c;
    if (quotient == 0) {
        return {0.0, 0};
    }
    int exponent = 0;
    const double fraction = std::frexp(quotient, &exponent);
    return {fraction, exponent};
}

/// A factor as multiplier and right shift: factor = multiplier x 2^-shift, the multiplier's
/// magnitude in [2^30, 2^31). A fraction that rounds to 2^31 becomes 2^30 with the shift one
/// less; with `catchNegative` so does one that rounds to -2^31. 0, and a factor that is not
/// finite and so has no such form, give (0, 0).
inline std::pair<int32_t, int32_t> Decompose(double factor, bool catchNegative = false) {
    if (factor == 0 || !std::isfinite(factor)) {
        return {0, 0};
    }
    constexpr int64_t kOne = int64_t{1} << 31;
    int exponent = 0;
    const double fraction = std::frexp(factor, &exponent);
    int64_t quantized = RoundToInt64(fraction * static_cast<double>(kOne));
    if (quantized == kOne || (catchNegative && quantized == -kOne)) {
        quantized /= 2;
        ++exponent;
    }
    return {LowWord(quantized), 31 - exponent};
}

}  // namespace qavren::krix
