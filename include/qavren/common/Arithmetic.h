#pragma once

// Integer arithmetic that is defined for every operand, and the same on every machine.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace qavren {

/// The quotient, towards zero. A zero divisor gives 0; the lowest value divided by -1 wraps.
template <std::integral T>
constexpr T SafeDivide(T dividend, std::type_identity_t<T> divisor) {
    if constexpr (std::is_signed_v<T>) {
        if (divisor == -1) {
            return static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(dividend));
        }
    }
    return divisor == 0 ? T{0} : static_cast<T>(dividend / divisor);
}

/// The remainder that goes with SafeDivide: a zero divisor leaves the dividend.
template <std::integral T>
constexpr T SafeRemainder(T dividend, std::type_identity_t<T> divisor) {
    if constexpr (std::is_signed_v<T>) {
        if (divisor == -1) {
            return 0;
        }
    }
    return divisor == 0 ? dividend : static_cast<T>(dividend % divisor);
}

/// Only 0 is a multiple of 0.
template <std::integral T>
constexpr bool IsMultipleOf(T value, std::type_identity_t<T> factor) {
    return SafeRemainder(value, factor) == 0;
}

/// Whether `value` is a multiple of `kAlignment`, a power of two.
template <uint64_t kAlignment>
constexpr bool IsAligned(uint64_t value) {
    static_assert(kAlignment != 0 && (kAlignment & (kAlignment - 1)) == 0);
    return (value & (kAlignment - 1)) == 0;
}

/// The quotient, rounded up. A zero divisor gives 0.
template <std::integral T>
constexpr T CeilDivide(T dividend, std::type_identity_t<T> divisor) {
    const T quotient = SafeDivide(dividend, divisor);
    const bool wasRoundedDown =
        divisor != 0 && !IsMultipleOf(dividend, divisor) && (dividend > 0) == (divisor > 0);
    return wasRoundedDown ? static_cast<T>(quotient + 1) : quotient;
}

/// The least multiple of `alignment` that is not below `value`; wraps when there is none.
template <std::unsigned_integral T>
constexpr T AlignUp(T value, std::type_identity_t<T> alignment) {
    return static_cast<T>(CeilDivide(value, alignment) * alignment);
}

/// The sum, or nothing when it does not fit in T.
template <std::integral T>
constexpr std::optional<T> CheckedAdd(T left, std::type_identity_t<T> right) {
    T sum{};
    if (__builtin_add_overflow(left, right, &sum)) {
        return std::nullopt;
    }
    return sum;
}

/// The product, or nothing when it does not fit in T.
template <std::integral T>
constexpr std::optional<T> CheckedMultiply(T left, std::type_identity_t<T> right) {
    T product{};
    if (__builtin_mul_overflow(left, right, &product)) {
        return std::nullopt;
    }
    return product;
}

/// `first` times all `factors`, or nothing when a step overflows.
template <typename Range>
constexpr std::optional<uint64_t> CheckedProduct(const Range& factors, uint64_t first = 1) {
    std::optional<uint64_t> product = first;
    for (const uint64_t factor : factors) {
        product = CheckedMultiply(*product, factor);
        if (!product) {
            break;
        }
    }
    return product;
}

/// Whether [offset, offset + length) lies within [0, size), also when the sum would wrap.
constexpr bool RangeFits(uint64_t offset, uint64_t length, uint64_t size) {
    return length <= size && offset <= size - length;
}

namespace detail {

/// Sets every bit below the highest set one, as far as `maxShift` reaches.
template <std::integral T>
constexpr T FillLowerBits(T value, unsigned maxShift) {
    for (unsigned shift = 1; shift <= maxShift; shift *= 2) {
        value |= value >> shift;
    }
    return value;
}

/// The least power of two above `value`; 0 when there is none.
constexpr uint64_t NextPowerOf2(uint64_t value) {
    return FillLowerBits(value, 32) + 1;
}

}  // namespace detail

/// The least power of two that is not below `value`. 0 gives 0, and so does a value above the
/// highest power of two of T.
template <std::unsigned_integral T>
constexpr T UpperPowerOfTwo(T value) {
    constexpr unsigned kHalfWidth = std::numeric_limits<T>::digits / 2;
    return static_cast<T>(detail::FillLowerBits<T>(value - 1, kHalfWidth) + 1);
}

/// `value` towards zero as an unsigned 32-bit integer, saturated at 0 and at the highest value;
/// NaN gives 0. A plain conversion of a value out of range is undefined, and x86-64 and Arm give
/// it different results.
constexpr uint32_t TruncateToUint32(float value) {
    constexpr float kBeyondHighest = 4294967296.0f;  // 2^32
    if (!(value > 0)) {
        return 0;
    }
    return value >= kBeyondHighest ? std::numeric_limits<uint32_t>::max()
                                   : static_cast<uint32_t>(value);
}

}  // namespace qavren
