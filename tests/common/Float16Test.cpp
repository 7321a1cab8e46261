/*
 * Checks conversion between float and 16-bit floating point against an independent decoder written
 * from the format's definition. One test covers all 65536 bit patterns in both directions, another
 * the rounding around the midpoint of each pair of neighbouring values, and a table names the edge
 * cases. Results are compared as bits wherever equality of floats would hide a difference.
 */
#include "qavren/common/Float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qavren {
namespace {

constexpr uint16_t kSignBit = 0x8000;
constexpr uint16_t kInfinity = 0x7C00;

// The exponent bits are all ones for both infinity and NaN; a non-zero mantissa tells them apart.
// So 0x7E00 is a NaN and 0x7C00 is not.
bool IsNaN(uint16_t bits) {
    return (bits & 0x7C00) == 0x7C00 && (bits & 0x03FF) != 0;
}

/// The value of a half-precision bit pattern, from the format's definition.
float ValueOf(uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x03FF;
    float magnitude = 0;
    if (exponent == 0) {
        // Subnormal values have no implicit leading one, so the mantissa counts steps of 2^-24,
        // and pattern 0 gives zero.
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity()
                                  : std::numeric_limits<float>::quiet_NaN();
    } else {
        // Adds the implicit leading bit as 1024 and scales by the exponent less its bias of 15 and
        // the 10 mantissa bits. For 0x3C00 the exponent is 15 and the mantissa 0, which gives 1024
        // * 2^-10 = 1.
        magnitude = std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
    }
    return (bits & kSignBit) != 0 ? -magnitude : magnitude;
}

TEST(Float16, ConvertsEveryPatternToItsExactValueAndBack) {
    // The counter is wider than the pattern, since a 16-bit one would wrap to 0 after 0xFFFF and
    // the loop would not end.
    for (uint32_t pattern = 0; pattern <= 0xFFFF; ++pattern) {
        const auto bits = static_cast<uint16_t>(pattern);
        const float value = Float16::FromBits(bits);
        const uint16_t back = Float16(value).GetBits();
        // A NaN equals nothing, itself included, and its payload may change on the way, so it only
        // has to remain a NaN.
        if (IsNaN(bits)) {
            EXPECT_TRUE(std::isnan(value)) << std::hex << pattern;
            EXPECT_TRUE(IsNaN(back)) << std::hex << pattern;
            continue;
        }
        // Comparing bits separates -0 from +0, which compare equal as floats.
        ASSERT_EQ(std::bit_cast<uint32_t>(value), std::bit_cast<uint32_t>(ValueOf(bits)))
            << std::hex << pattern;
        ASSERT_EQ(back, bits) << std::hex << pattern;
    }
}

TEST(Float16, RoundsToTheNearestAndTiesToEven) {
    // Every pair of neighbours, up to the one past the largest finite value, where infinity lies.
    for (uint16_t lower = 0; lower < kInfinity; ++lower) {
        const auto upper = static_cast<uint16_t>(lower + 1);
        // Infinity would spoil the midpoint, so the next step of the finite scale stands in for
        // it. The last pair then has its middle at (65504 + 65536) / 2 = 65520, and a tie there
        // rounds to infinity, because 0x7BFF is odd.
        const float upperValue = upper == kInfinity ? 65536.0f : ValueOf(upper);
        const float middle = (ValueOf(lower) + upperValue) / 2;
        const uint16_t even = (lower & 1) == 0 ? lower : upper;

        for (const uint16_t sign : {uint16_t{0}, kSignBit}) {
            const float direction = sign != 0 ? -1.0f : 1.0f;
            const float signedMiddle = direction * middle;
            // One float step to either side of the midpoint must already decide the rounding.
            const float towardZero = std::nextafter(signedMiddle, 0.0f);
            // The target only gives the direction: twice the upper value is always beyond the
            // midpoint, on the side of the sign.
            const float awayFromZero = std::nextafter(signedMiddle, direction * 2 * upperValue);
            ASSERT_EQ(Float16(signedMiddle).GetBits(), even | sign) << signedMiddle;
            ASSERT_EQ(Float16(towardZero).GetBits(), lower | sign) << signedMiddle;
            ASSERT_EQ(Float16(awayFromZero).GetBits(), upper | sign) << signedMiddle;
        }
    }
}

TEST(Float16, ConvertsTheValuesAtTheEdgesOfTheFormat) {
    struct Case {
        float value;
        uint16_t bits;
    };
    // clang-format off
    const Case kCases[] = {
        // value                                    bits
        {1.0f,                                      0x3C00},
        {-2.0f,                                     0xC000},
        {0.1f,                                      0x2E66},
        {-0.0f,                                     0x8000},
        {65504.0f,                                  0x7BFF},
        {1.0e6f,                                    0x7C00},
        {-std::numeric_limits<float>::infinity(),   0xFC00},
        {std::ldexp(1.0f, -14),                     0x0400},  // the least normal value
        {std::ldexp(1.0f, -24),                     0x0001},  // the least subnormal value
        {1.0e-8f,                                   0x0000},
        {-std::numeric_limits<float>::denorm_min(), 0x8000},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        // Values too large become infinity and those below half the least subnormal become zero,
        // both with their sign kept, which is why the smallest negative float ends as 0x8000.
        EXPECT_EQ(Float16(testCase.value).GetBits(), testCase.bits) << testCase.value;
    }
    EXPECT_TRUE(IsNaN(Float16(std::numeric_limits<float>::quiet_NaN()).GetBits()));
    EXPECT_EQ(Float16{}.GetBits(), 0);
}

}  // namespace
}  // namespace qavren
