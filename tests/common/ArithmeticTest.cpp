/*
 * Checks integer division, alignment, overflow, range and power-of-two helpers, float truncation
 * and unaligned loads and stores. The 8-bit types are tested over every pair of operands against
 * plain int arithmetic, which cannot overflow there. Wider types have too many pairs for that, so
 * tables of edge values stand in. Throughout, the expected results fix what happens where ordinary
 * arithmetic has no answer: division by zero, results that do not fit, and floats out of range.
 */
#include "qavren/common/Arithmetic.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qavren/common/Unaligned.h"

namespace qavren {
namespace {

/// Checks the division helpers of T against arithmetic in a wider type, for every pair of
/// operands.
template <typename T>
void CheckDivisionOfEveryPair() {
    using Limits = std::numeric_limits<T>;
    // The counters are int and not T: a counter of type T could never exceed the highest T, and
    // the loop would not end.
    for (int dividend = Limits::min(); dividend <= Limits::max(); ++dividend) {
        for (int divisor = Limits::min(); divisor <= Limits::max(); ++divisor) {
            const auto a = static_cast<T>(dividend);
            const auto b = static_cast<T>(divisor);
            // The quotient of the lowest value by -1 does not fit: it wraps, as T's own does.
            const int quotient = divisor == 0 ? 0 : dividend / divisor;
            // A zero divisor leaves the whole dividend as remainder, matching a quotient of 0, so
            // dividend = quotient * divisor + remainder still holds.
            const int remainder = divisor == 0 ? dividend : dividend % divisor;
            const int ceiling =
                divisor == 0 ? 0 : static_cast<int>(std::ceil(double(dividend) / divisor));

            // For int8_t, -128 / -1 is 128 in int, and the cast brings it back to -128, the
            // wrapped value expected.
            ASSERT_EQ(SafeDivide(a, b), static_cast<T>(quotient)) << dividend << "/" << divisor;
            ASSERT_EQ(SafeRemainder(a, b), static_cast<T>(remainder)) << dividend << "%" << divisor;
            ASSERT_EQ(CeilDivide(a, b), static_cast<T>(ceiling)) << dividend << "/" << divisor;
            // It follows that 0 is a multiple of 0 and no other value is.
            ASSERT_EQ(IsMultipleOf(a, b), remainder == 0) << dividend << "%" << divisor;
        }
    }
}

TEST(Arithmetic, DividesEveryPairOfSmallOperands) {
    CheckDivisionOfEveryPair<int8_t>();
    CheckDivisionOfEveryPair<uint8_t>();
}

TEST(Arithmetic, DividesAtTheEdgesOfWideTypes) {
    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
    // The quotient cuts toward zero, so the ceiling differs from it only where the exact result is
    // positive and not whole: -7 / -2 = 3.5 gives 3 and 4, while -7 / 2 = -3.5 gives -3 for both.
    // The remainder takes the sign of the dividend.
    struct Case {
        int64_t dividend;
        int64_t divisor;
        int64_t quotient;
        int64_t remainder;
        int64_t ceiling;
    };
    // clang-format off
    const Case kCases[] = {
        // dividend divisor  quotient      remainder ceiling
        {kLowest,  -1,       kLowest,      0,        kLowest},
        {kLowest,  0,        0,            kLowest,  0},
        {kLowest,  kHighest, -1,           -1,       -1},
        {kHighest, 2,        kHighest / 2, 1,        kHighest / 2 + 1},
        {kHighest, kLowest,  0,            kHighest, 0},
        {-7,       2,        -3,           -1,       -3},
        {7,        -2,       -3,           1,        -3},
        {-7,       -2,       3,            -1,       4},
        {0,        -5,       0,            0,        0},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        SCOPED_TRACE(testing::Message() << testCase.dividend << " by " << testCase.divisor);
        EXPECT_EQ(SafeDivide(testCase.dividend, testCase.divisor), testCase.quotient);
        EXPECT_EQ(SafeRemainder(testCase.dividend, testCase.divisor), testCase.remainder);
        EXPECT_EQ(CeilDivide(testCase.dividend, testCase.divisor), testCase.ceiling);
    }

    constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(SafeDivide(kAllOnes, uint64_t{0}), 0U);
    EXPECT_EQ(SafeRemainder(kAllOnes, 0), kAllOnes);
    // Adding divisor - 1 before dividing would wrap to 0 here and give 0 in place of 2^63. The
    // next line guards against the same shortcut.
    EXPECT_EQ(CeilDivide(kAllOnes, 2), uint64_t{1} << 63);
    EXPECT_EQ(CeilDivide(kAllOnes, kAllOnes), 1U);
    // The lowest int32_t is written as a difference because 2147483648 by itself does not fit in
    // an int.
    EXPECT_EQ(CeilDivide(int32_t{-2147483647 - 1}, -1), -2147483647 - 1);
}

TEST(Arithmetic, AlignsUpToMultiples) {
    // The alignment need not be a power of two, as 17 to 3 shows, and an alignment of 0 must not
    // lead to a division by zero. For 0xFFFFFFF1 the next multiple of 16 is 2^32, which wraps to
    // 0.
    struct Case {
        uint32_t value;
        uint32_t alignment;
        uint32_t aligned;
    };
    // clang-format off
    const Case kCases[] = {
        // value     alignment aligned
        {0,          16,       0},
        {1,          16,       16},
        {16,         16,       16},
        {17,         3,        18},
        {0xFFFFFFF1, 16,       0},  // no multiple fits: wraps
        {5,          1,        5},
        {0,          0,        0},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        EXPECT_EQ(AlignUp(testCase.value, testCase.alignment), testCase.aligned)
            << testCase.value << " to " << testCase.alignment;
    }
}

/// Checks the overflow tests of T against arithmetic in a wider type, for every pair of operands.
template <typename T>
void CheckOverflowOfEveryPair() {
    using Limits = std::numeric_limits<T>;
    // Takes the exact int result and tells whether T can hold it: 200 + 100 = 300 is too large for
    // uint8_t, and -128 * -1 = 128 for int8_t.
    const auto fits = [](int value) { return Limits::min() <= value && value <= Limits::max(); };
    for (int left = Limits::min(); left <= Limits::max(); ++left) {
        for (int right = Limits::min(); right <= Limits::max(); ++right) {
            const auto sum = CheckedAdd(static_cast<T>(left), static_cast<T>(right));
            const auto product = CheckedMultiply(static_cast<T>(left), static_cast<T>(right));
            ASSERT_EQ(sum.has_value(), fits(left + right)) << left << "+" << right;
            ASSERT_EQ(product.has_value(), fits(left * right)) << left << "*" << right;
            if (sum) {
                ASSERT_EQ(*sum, left + right);
            }
            if (product) {
                ASSERT_EQ(*product, left * right);
            }
        }
    }
}

TEST(Arithmetic, ChecksEverySmallSumAndProductForOverflow) {
    CheckOverflowOfEveryPair<int8_t>();
    CheckOverflowOfEveryPair<uint8_t>();
}

TEST(Arithmetic, ChecksWideProductsForOverflow) {
    constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(CheckedMultiply(uint64_t{1} << 32, uint64_t{1} << 31), uint64_t{1} << 63);
    EXPECT_EQ(CheckedMultiply(uint64_t{1} << 32, uint64_t{1} << 32), std::nullopt);
    EXPECT_EQ(CheckedMultiply(kAllOnes, 0), 0U);
    // The product is 2^63, one more than the highest int64_t. Testing it by dividing the lowest
    // value by -1 would itself overflow.
    EXPECT_EQ(CheckedMultiply(int64_t{-1}, std::numeric_limits<int64_t>::min()), std::nullopt);
    EXPECT_EQ(CheckedAdd(kAllOnes, 1), std::nullopt);

    // The second argument is the factor to start from: 5 * 2 * 3 * 4 = 120. With no elements it is
    // the result.
    EXPECT_EQ(CheckedProduct(std::vector<uint64_t>{2, 3, 4}, 5), 120U);
    EXPECT_EQ(CheckedProduct(std::vector<uint64_t>{}, 5), 5U);
    EXPECT_EQ(CheckedProduct(std::vector<uint64_t>{1ULL << 40, 0, 1ULL << 40}), 0U);
    EXPECT_EQ(CheckedProduct(std::vector<uint64_t>{1ULL << 40, 1ULL << 40, 0}), std::nullopt);
}

TEST(Arithmetic, TellsWhetherARangeFits) {
    constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
    EXPECT_TRUE(RangeFits(0, 10, 10));
    EXPECT_TRUE(RangeFits(10, 0, 10));
    EXPECT_FALSE(RangeFits(11, 0, 10));
    EXPECT_FALSE(RangeFits(1, 10, 10));
    // The sum 2 + (2^64 - 1) wraps to 1, which is below 10, so comparing offset plus length with
    // the size would wrongly accept this and the next range.
    EXPECT_FALSE(RangeFits(2, kAllOnes, 10));
    EXPECT_FALSE(RangeFits(kAllOnes, 2, 10));
}

TEST(Arithmetic, RoundsToPowersOfTwo) {
    // The two functions differ at exact powers: 4 gives 8 for the one and 4 for the other. Where
    // the answer would be 2^64 the result is 0, so a caller has to treat 0 as a failure for
    // nonzero input.
    struct Case {
        uint64_t value;
        uint64_t next;   // strictly above
        uint64_t upper;  // not below
    };
    // clang-format off
    const Case kCases[] = {
        // value           next        upper
        {0,                1,          0},
        {1,                2,          1},
        {4,                8,          4},
        {5,                8,          8},
        {4096,             8192,       4096},
        {(1ULL << 32) + 1, 1ULL << 33, 1ULL << 33},
        {(1ULL << 40) - 3, 1ULL << 40, 1ULL << 40},
        {1ULL << 63,       0,          1ULL << 63},
        {(1ULL << 63) + 1, 0,          0},
        {~0ULL,            0,          0},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        EXPECT_EQ(detail::NextPowerOf2(testCase.value), testCase.next) << testCase.value;
        EXPECT_EQ(UpperPowerOfTwo(testCase.value), testCase.upper) << testCase.value;
    }

    // Around every power of two, against the standard library.
    for (unsigned exponent = 1; exponent < 63; ++exponent) {
        // The exponent stops at 62 because std::bit_ceil is undefined when its result does not
        // fit. The largest argument, 2^62 + 2, still rounds up to 2^63.
        for (const uint64_t value :
             {(1ULL << exponent) - 1, 1ULL << exponent, (1ULL << exponent) + 1}) {
            ASSERT_EQ(detail::NextPowerOf2(value), std::bit_ceil(value + 1)) << value;
            ASSERT_EQ(UpperPowerOfTwo(value), std::bit_ceil(value)) << value;
        }
    }
    EXPECT_EQ(UpperPowerOfTwo(uint32_t{0x80000000}), 0x80000000U);
    // Narrow types wrap at their own width: the next power is 2^32, which a uint32_t cannot hold.
    EXPECT_EQ(UpperPowerOfTwo(uint32_t{0x80000001}), 0U);
    EXPECT_EQ(UpperPowerOfTwo(uint8_t{100}), 128U);
}

TEST(Arithmetic, TruncatesFloatsToUnsigned32BitsWithinItsRange) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // Converting a float outside the target's range is undefined in C++, so the helper must test
    // the range first: too low and NaN give 0, too high gives the highest value. Just below 2^32
    // floats are 256 apart, hence 4294967040.
    const struct {
        float value;
        uint32_t truncated;
    } kCases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.75f, 0},
        {-0.75f, 0},
        {-1.0f, 0},
        {-3e9f, 0},
        {-kInfinity, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {7.9f, 7},
        {16777216.0f, 16777216},
        {4294967040.0f, 4294967040U},  // the highest float below 2^32
        {4294967296.0f, 0xFFFFFFFFU},
        {1e12f, 0xFFFFFFFFU},
        {kInfinity, 0xFFFFFFFFU},
    };
    for (const auto& testCase : kCases) {
        EXPECT_EQ(TruncateToUint32(testCase.value), testCase.truncated) << testCase.value;
    }
}

TEST(Unaligned, ReadsAndWritesLittleEndianValuesAtAnyAddress) {
    const uint8_t bytes[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x80};
    EXPECT_EQ(LoadUnaligned<int8_t>(&bytes[0]), -1);
    EXPECT_EQ(LoadUnaligned<uint16_t>(&bytes[1]), 0x0201);
    EXPECT_EQ(LoadUnaligned<uint32_t>(&bytes[1]), 0x04030201U);
    EXPECT_EQ(LoadUnaligned<uint64_t>(&bytes[1]), 0x0807060504030201ULL);
    // The bytes 00 80 read as 0x8000, so the top bit must come out as the sign.
    EXPECT_EQ(LoadUnaligned<int16_t>(&bytes[9]), -32768);
    const uint8_t minusOne[] = {0x55, 0x00, 0x00, 0x80, 0xBF};
    EXPECT_EQ(LoadUnaligned<float>(&minusOne[1]), -1.0f);

    // The two stores are adjacent, at 3 to 6 and 7 to 10. The zeros before and after them show
    // that neither writes outside its four bytes.
    std::array<uint8_t, 12> written{};
    StoreUnaligned(&written[3], uint32_t{0x0A0B0C0D});
    StoreUnaligned(&written[7], 1.0f);
    const std::array<uint8_t, 12> expected = {0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0x80, 0x3F, 0};
    EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace qavren
