/*
 * Pins the integer pairs that stand for real scale factors, where a factor equals multiplier /
 * 2^shift, and the adjustments made to such pairs for PRelu, multiplication, batch normalisation
 * and addition. The decomposition tests feed in a factor and compare both numbers exactly; a
 * factor that cannot be taken comes out as (0, 0). The adjusting calls change a pair in place, so
 * each of their tests starts from a known pair and compares what is left in it.
 */
#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>

namespace qavren::krix {
namespace {

using namespace V1_X::elw_helper;

using Pair = std::pair<int, int>;

// Starts both outputs at -1, so that (0, 0) in a test is a rejection the call wrote and not a pair
// it left alone.
template <typename T, bool smallShiftRule>
Pair Multiplier(double factor) {
    Pair pair{-1, -1};
    GetElwMultiplier<T, smallShiftRule>(factor, pair.first, pair.second);
    return pair;
}

TEST(ElementWiseMultiplier, DecomposesFactors) {
    // 0.3 is 0.6 x 2^-1, so the fraction 0.6 is scaled by 2^31 and the shift grows from 31 to 32.
    // In the same way 1.0 is 0.5 x 2^1 and gets 2^30 with shift 30.
    EXPECT_EQ((Multiplier<signed char, false>(0.3)), Pair(std::llround(0.6 * 0x1p31), 32));
    EXPECT_EQ((Multiplier<signed char, false>(0.75)), Pair(1610612736, 31));
    EXPECT_EQ((Multiplier<short, true>(1.0)), Pair(1073741824, 30));
    // The fraction rounds to 2^31: half of it with one shift less, which is then 1.
    EXPECT_EQ((Multiplier<unsigned char, true>(0.99999999999)), Pair(1073741824, 30));
    EXPECT_EQ((Multiplier<unsigned char, false>(0.99999999999)), Pair(0, 0));
    EXPECT_EQ((Multiplier<signed char, true>(1.5)), Pair(1610612736, 30));
    // Without the small shift rule the shift 30 that 1.5 needs is refused, though the line above
    // takes it.
    EXPECT_EQ((Multiplier<signed char, false>(1.5)), Pair(0, 0));
    EXPECT_EQ((Multiplier<Float16, true>(0.0)), Pair(0, 0));
    EXPECT_EQ((Multiplier<Float16, true>(-0.75)), Pair(-1610612736, 31));
    EXPECT_EQ((Multiplier<Float16, true>(std::numeric_limits<double>::infinity())), Pair(0, 0));
}

TEST(ElementWiseMultiplier, SmallShiftRuleLimitsByType) {
    // Shift 11 is the last that 8-bit types take, 19 for 16-bit, 0 for Float16.
    EXPECT_EQ((Multiplier<unsigned char, true>(0x1p19).second), 11);
    // 2^n is 0.5 x 2^(n + 1) and so has shift 30 - n: 2^19 gives 11, while 2^20 would need 10.
    EXPECT_EQ((Multiplier<unsigned char, true>(0x1p20)), Pair(0, 0));
    EXPECT_EQ((Multiplier<short, true>(0x1p11).second), 19);
    EXPECT_EQ((Multiplier<short, true>(0x1p12)), Pair(0, 0));
    EXPECT_EQ((Multiplier<short, true>(0x1p21)), Pair(0, 0));
    EXPECT_EQ((Multiplier<Float16, true>(0x1p30).second), 0);
    EXPECT_EQ((Multiplier<Float16, true>(0x1p31)), Pair(0, 0));
}

TEST(ElementWiseMultiplier, OrdinaryMultiplierCatchesMinusOne) {
    Pair pair;
    GetOrdinaryMultiplier(-1.0, pair.first, pair.second);
    EXPECT_EQ(pair, Pair(-(1 << 30), 30));
    // The fraction rounds to -2^31, which an int can hold, yet this call gives half of it with
    // shift 30. GetElwMultiplier below keeps INT32_MIN with shift 31; both pairs equal -1.
    GetOrdinaryMultiplier(-0.99999999999, pair.first, pair.second);
    EXPECT_EQ(pair, Pair(-(1 << 30), 30));
    EXPECT_EQ((Multiplier<Float16, true>(-0.99999999999)), Pair(INT32_MIN, 31));
}

TEST(ElementWiseMultiplier, PReluShifts) {
    struct Case {
        int multiplier;
        int shift;
        Pair eightBit;
        Pair sixteenBit;
        Pair half;
    };
    // Negative, to show that moving it right keeps the sign. Each type takes its own amount off
    // the shift (11, 19 or 0) and the result is held within 0 to 31, with any excess moved into
    // the multiplier: shift 50 becomes 39 for 8 bits, so m moves right by 8 and the shift ends at
    // 31.
    const int m = -1610612736;
    const Case kCases[] = {
        {m, 10, {m, 0}, {m, 0}, {m, 10}},
        {m, 32, {m, 21}, {m, 13}, {m >> 1, 31}},
        {m, 50, {m >> 8, 31}, {m, 31}, {m >> 19, 31}},
        {m, -2, {m, 0}, {m, 0}, {m, 0}},
        {0, 40, {0, 0}, {0, 0}, {0, 0}},
        // Shifts so large that the multiplier would move by 32 and more keep its sign alone.
        {m, 100, {-1, 31}, {-1, 31}, {-1, 31}},
        {-m, 100, {0, 31}, {0, 31}, {0, 31}},
    };
    for (const Case& c : kCases) {
        Pair eightBit{c.multiplier, c.shift};
        Pair sixteenBit = eightBit;
        Pair half = eightBit;
        AdjustMultiplierShiftForPRelu<signed char>(eightBit.first, eightBit.second);
        AdjustMultiplierShiftForPRelu<short>(sixteenBit.first, sixteenBit.second);
        AdjustMultiplierShiftForPRelu<Float16>(half.first, half.second);
        EXPECT_EQ(eightBit, c.eightBit) << c.shift;
        EXPECT_EQ(sixteenBit, c.sixteenBit) << c.shift;
        EXPECT_EQ(half, c.half) << c.shift;
    }
}

TEST(ElementWiseMultiplier, MultiplicationByAHalfTakesShift32) {
    Pair pair = Multiplier<signed char, false>(0.5);
    ASSERT_EQ(pair, Pair(1 << 30, 31));
    // 2^30 / 2^31 becomes (2^31 - 1) / 2^32, a hair under 0.5, because 2^31 itself does not fit an
    // int.
    AdjustMultiplierShiftForMul<signed char>(0.5, &pair.first, &pair.second);
    EXPECT_EQ(pair, Pair(0x7FFFFFFF, 32));

    pair = Multiplier<unsigned char, false>(0.4);
    const Pair before = pair;
    EXPECT_EQ(before.second, 32);
    AdjustMultiplierShiftForMul<unsigned char>(0.4, &pair.first, &pair.second);
    EXPECT_EQ(pair, before);
}

TEST(ElementWiseMultiplier, BatchNormAndAdditionPairs) {
    // The ratio 0.5 has shift 31, which comes back as 31 - 11 = 20 for 8 bits.
    EXPECT_EQ(GetBnAddMultiplierAndShift<unsigned char>(0.5f, 0.25f, 1.0f), Pair(1 << 30, 20));
    // A first ratio of the larger shift is brought to the smaller one.
    EXPECT_EQ(GetBnAddMultiplierAndShift<short>(0.25f, 0.5f, 1.0f), Pair(1 << 29, 12));
    // A tiny first ratio would be shifted by more than 31.
    EXPECT_EQ(GetBnAddMultiplierAndShift<signed char>(0x1p-60f, 1.0f, 1.0f), Pair(0, 19));
    EXPECT_EQ(GetBnAddMultiplierAndShift<Float16>(0.0f, 0.0f, 1.0f), Pair(0, 0));

    EXPECT_EQ(GetElwAddMultipliersAndShifts<unsigned char>(0.5f, 0.25f, 1.0f),
              std::make_tuple(1 << 30, 31, 1 << 30, 32));
}

TEST(ElementWiseMultiplier, Krix3MultiplicationShiftRange) {
    using namespace V3_0::elw_helper;
    static_assert(GetElwHWHiddenShift<signed char>(false) == 11);
    static_assert(GetElwHWHiddenShift<short>(false) == 19);
    static_assert(GetElwHWHiddenShift<short>(true) == 31);
    static_assert(GetElwHWHiddenShift<Float16>(true) == 0);

    Pair pair;
    // The last argument alone decides whether an 8-bit factor of 1.0 is refused or taken with
    // shift 30.
    GetElwMultiplierAndShifts<unsigned char>(1.0, pair.first, pair.second, true);
    EXPECT_EQ(pair, Pair(0, 0));
    GetElwMultiplierAndShifts<unsigned char>(1.0, pair.first, pair.second, false);
    EXPECT_EQ(pair, Pair(1 << 30, 30));
    // Half precision multiplies by factors of 1 and more, up to a shift of 0.
    GetElwMultiplierAndShifts<Float16>(0x1p30, pair.first, pair.second, true);
    EXPECT_EQ(pair, Pair(1 << 30, 0));
    GetElwMultiplierAndShifts<Float16>(0x1p31, pair.first, pair.second, true);
    EXPECT_EQ(pair, Pair(0, 0));

    // 0.5 x 0.5 / 1 has shift 32, within 31 + 32; 2^-32 has shift 62, 2^-33 shift 63, beyond.
    EXPECT_TRUE(CheckElwShiftInRange<signed char>(0.5f, 0.5f, 1.0f));
    EXPECT_TRUE(CheckElwShiftInRange<short>(0x1p-16f, 0x1p-16f, 1.0f));
    EXPECT_FALSE(CheckElwShiftInRange<short>(0x1p-17f, 0x1p-16f, 1.0f));
    // A factor of 1 or more is rejected for its small shift and counts as in range.
    EXPECT_TRUE(CheckElwShiftInRange<signed char>(4.0f, 1.0f, 1.0f));
}

}  // namespace
}  // namespace qavren::krix
