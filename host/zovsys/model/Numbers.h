#pragma once

// The model's arithmetic: exact rounding of wide integers, saturation and half precision. The
// model keeps its own copy, apart from the library's, so that it shares no code with what it
// checks.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace host::zovsys {

using Wide = __int128;

/// value / 2^shift, rounded half away from zero; a negative shift multiplies.
inline Wide RoundShift(Wide value, int shift) {
    if (shift <= 0) {
        return value * (Wide{1} << -shift);
    }
    if (shift > 120) {
        return 0;
    }
    const Wide half = Wide{1} << (shift - 1);
    return value >= 0 ? (value + half) >> shift : -((-value + half) >> shift);
}

/// Rounds half away from zero, as the accelerator's units do.
inline double RoundHalfAway(double value) {
    return std::round(value);
}

inline int64_t Clamp(Wide value, int64_t low, int64_t high) {
    return value < low ? low : value > high ? high : static_cast<int64_t>(value);
}

/// The low `bits` bits of `value`, read as a two's complement number.
inline int64_t SignExtend(uint64_t value, unsigned bits) {
    const uint64_t sign = uint64_t{1} << (bits - 1);
    value &= (sign << 1) - 1;
    return static_cast<int64_t>(value ^ sign) - static_cast<int64_t>(sign);
}

inline float HalfToFloat(uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa == 0 ? INFINITY : NAN;
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    }
    return (half & 0x8000) != 0 ? -magnitude : magnitude;
}

/// The half nearest to `value`, ties to even; beyond the largest half gives infinity.
inline uint16_t FloatToHalf(double value) {
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    value = std::fabs(value);
    if (std::isnan(value)) {
        return 0x7E00;
    }
    if (value >= 65520.0) {
        return sign | 0x7C00;
    }
    int exponent;
    std::frexp(value, &exponent);  // value = f * 2^exponent, 0.5 <= f < 1
    // Steps of 2^(exponent - 11) for normals, of 2^-24 below the smallest normal.
    const int step = exponent - 11 < -24 ? -24 : exponent - 11;
    const double units = std::nearbyint(std::ldexp(value, -step));  // ties to even
    const double rounded = std::ldexp(units, step);
    if (rounded == 0.0) {
        return sign;
    }
    int roundedExponent;
    const double fraction = std::frexp(rounded, &roundedExponent);
    if (roundedExponent - 1 < -14) {
        return sign | static_cast<uint16_t>(std::ldexp(rounded, 24));
    }
    const auto mantissa = static_cast<uint16_t>(std::ldexp(fraction * 2.0 - 1.0, 10));
    return sign | static_cast<uint16_t>((roundedExponent - 1 + 15) << 10) | mantissa;
}

/// `value` rounded to the nearest half, as a double.
inline double RoundToHalf(double value) {
    return HalfToFloat(FloatToHalf(value));
}

inline float BitsToFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace host::zovsys
