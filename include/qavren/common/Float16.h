#pragma once

#include <cstdint>

namespace qavren {

/// An IEEE 754 half-precision number. It only stores: arithmetic is done on its float value.
class Float16 {
public:
    Float16() = default;

    /// Rounds to the nearest value, ties to even.
    explicit Float16(float value);

    static constexpr Float16 FromBits(uint16_t bits) {
        Float16 number{};
        number.mBits = bits;
        return number;
    }

    constexpr uint16_t GetBits() const { return mBits; }

    /// Exact.
    operator float() const;

private:
    uint16_t mBits;
};

}  // namespace qavren
