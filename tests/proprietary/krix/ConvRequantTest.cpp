#include "qavren/proprietary/krix/arith/ConvRequant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "qavren/proprietary/krix/target/ConvRequantSupport.h"

namespace qavren::krix::conv_rqu {
namespace {

constexpr auto kEarly = TargetId::KRIX_1_7;
constexpr auto kLate = TargetId::KRIX_2_1;

constexpr qir::DataType kInt8(qir::DataType::Int8, true);
constexpr qir::DataType kAsymmetricInt8(qir::DataType::Int8, true, true);
constexpr qir::DataType kUInt8(qir::DataType::UInt8, true, true);
constexpr qir::DataType kInt16(qir::DataType::Int16, true);
constexpr qir::DataType kFloat(qir::DataType::Float32);

/// Opens the rounding step, which no pair of single-precision scales reaches at its edge.
struct RoundingProbe : RequantBase {
    using RequantBase::Round;
};

TEST(ConvRequant, RoundsAFractionOfOneToHalfWithOneShiftLess) {
    EXPECT_EQ(RoundingProbe::Round(std::nextafter(1.0, 0.0), 0), std::make_pair(1 << 30, -1));
    EXPECT_EQ(RoundingProbe::Round(0.75, -3), std::make_pair(1610612736, 3));
    // Below 2^-31 the multiplier is halved to keep the shift in 32 bits.
    EXPECT_EQ(RoundingProbe::Round(0.5, -32), std::make_pair(1 << 29, 31));
    EXPECT_EQ(RoundingProbe::Round(0.0, 0), std::make_pair(0, 0));
}

struct IntegerCase {
    TargetId::Kind kind;
    qir::DataType output;
    float inputScale;
    float weightScale;
    float outputScale;
    int32_t zeroPoint;
    int32_t multiplier;
    int32_t shift;
    bool legal;
};

TEST(ConvRequant, IntegerToIntegerRegistersAndLegality) {
    const IntegerCase kCases[] = {
        // A product of 0 is kept as 0 and counts legal.
        {kLate, kInt8, 0.0f, 0.5f, 1.0f, 0, 0, 0, true},
        {kEarly, kInt8, 0.0f, 0.5f, 1.0f, 0, 0, 0, true},
        // 0.75 x 2^-3.
        {kEarly, kInt8, 0.375f, 0.25f, 1.0f, 0, 1610612736, 3, true},
        // Early kinds encode no exponent above 0: 6 = 0.75 x 2^3 becomes a mantissa of 6.
        {kEarly, kInt8, 6.0f, 1.0f, 1.0f, 0, INT32_MIN, -1, false},
        // Late kinds clamp an exponent of 20 to 15 with the largest multiplier.
        {kLate, kInt16, 786432.0f, 1.0f, 1.0f, 0, 2147483647, -16, false},
        // ... and one of -40 to -32 with 0.5.
        {kLate, kInt8, 0x1p-41f, 1.0f, 1.0f, 0, 1 << 29, 31, true},
        // A ratio of 1 needs a left shift, which only late kinds have.
        {kEarly, kInt8, 1.0f, 1.0f, 1.0f, 0, 1 << 30, -1, false},
        {kLate, kInt8, 1.0f, 1.0f, 1.0f, 0, 1 << 30, -1, true},
        // 8 = 0.5 x 2^4: a left shift of 3 is within -7 for 8-bit outputs.
        {kLate, kUInt8, 8.0f, 1.0f, 1.0f, 255, 1 << 30, -4, true},
        {kLate, kInt8, 512.0f, 1.0f, 1.0f, 0, 1 << 30, -10, false},
        {kLate, kInt16, 512.0f, 1.0f, 1.0f, 0, 1 << 30, -10, true},
        // Zero points of 8-bit outputs.
        {kLate, kUInt8, 0.5f, 0.5f, 1.0f, 256, 1 << 30, 1, false},
        {kLate, kUInt8, 0.5f, 0.5f, 1.0f, -1, 1 << 30, 1, false},
        {kLate, kAsymmetricInt8, 0.5f, 0.5f, 1.0f, 127, 1 << 30, 1, true},
        {kLate, kAsymmetricInt8, 0.5f, 0.5f, 1.0f, 128, 1 << 30, 1, false},
        {kLate, kInt8, 0.5f, 0.5f, 1.0f, 128, 1 << 30, 1, true},
    };
    for (const IntegerCase& c : kCases) {
        const RequantI2I rule(c.kind, c.output, c.inputScale, c.weightScale, c.outputScale,
                              c.zeroPoint);
        const auto registers = rule.Get();
        EXPECT_EQ(registers[0], c.multiplier) << c.inputScale << " on " << int{c.kind};
        EXPECT_EQ(registers[1], c.shift) << c.inputScale << " on " << int{c.kind};
        EXPECT_EQ(registers[2], c.zeroPoint);
        EXPECT_EQ(rule.IsLegal(), c.legal) << c.inputScale << " on " << int{c.kind};
    }
}

TEST(ConvRequant, LegalIntegerMultipliersMatchTheirRatio) {
    std::mt19937 random(20);
    std::uniform_real_distribution<float> exponent(-20.0f, 4.0f);
    int checked = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const float inputScale = std::exp2(exponent(random));
        const float weightScale = std::exp2(exponent(random));
        const float outputScale = std::exp2(exponent(random));
        const double ratio = static_cast<double>(inputScale * weightScale) / outputScale;
        int e = 0;
        std::frexp(ratio, &e);
        for (const auto kind : {kEarly, kLate}) {
            const RequantI2I rule(kind, kInt16, inputScale, weightScale, outputScale, 0);
            const bool clamped = e < -32 || e > (kind == kLate ? 15 : 0);
            if (!rule.IsLegal() || clamped) {
                continue;
            }
            // Below 2^-32 the multiplier gives up its last bit to keep the shift at 31.
            const int precision = e < -31 ? 29 : 30;
            const double value = std::ldexp(rule.GetMultiplier(), -31 - rule.GetShift());
            ASSERT_LE(std::fabs(value - ratio), std::ldexp(ratio, -precision)) << ratio;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000);
}

TEST(ConvRequant, FloatToIntegerShiftIsBiased) {
    const RequantF2I plain(kLate, kInt8, 0.75f, 1.0f, 1.0f, 3);
    EXPECT_EQ(plain.Get(), (std::array<int32_t, 3>{1610612736, 151, 3}));
    EXPECT_TRUE(plain.IsLegal());

    // 0.75 x 2^-127: the shift of 126 would give 277 and is capped.
    const RequantF2I tiny(kLate, kInt8, 0x1.8p-64f, 0x1p-64f, 1.0f, 0);
    EXPECT_EQ(tiny.GetShift(), 126);
    EXPECT_EQ(tiny.Get()[1], 276);
    EXPECT_TRUE(tiny.IsLegal());

    // At most 2^-131 is refused.
    EXPECT_FALSE(RequantF2I(kLate, kInt8, 0x1p-70f, 0x1p-62f, 1.0f, 0).IsLegal());
    EXPECT_FALSE(RequantF2I(kLate, kUInt8, 0.75f, 1.0f, 1.0f, 300).IsLegal());
}

TEST(ConvRequant, IntegerToFloatStages) {
    // First stage: 1 x 0.5 / 1 = 0.5 x 2^0; second stage 1 x 0.5 fixed up to just above 1.
    const RequantI2F rule(kLate, kFloat, 1.0f, 0.5f, 1.0f, false);
    EXPECT_EQ(rule.Get(), (std::array<int32_t, 3>{1 << 30, 26, 0}));
    EXPECT_EQ(rule.GetFirstStageExponent(), 0);
    EXPECT_TRUE(rule.IsLegal());

    // A first stage of 2^-40 is clamped on late kinds to -32, whose negation is no legal shift.
    const RequantI2F small(kLate, kFloat, 0x1p-20f, 0x1p-21f, 1.0f, false);
    EXPECT_EQ(small.GetFirstStageExponent(), -32);
    EXPECT_FALSE(small.IsLegal());

    // With a fixed first stage the exponent is that of 1/256.
    const RequantI2F fixed(kEarly, kFloat, 1.0f, 0.5f, 1.0f, true);
    EXPECT_EQ(fixed.GetFirstStageExponent(), -7);
}

TEST(ConvRequant, TinyScalesEndInEveryRule) {
    for (const auto kind : {kEarly, kLate}) {
        const RequantI2I i2i(kind, kInt8, 1e-30f, 1e-30f, 1.0f, 0);
        const RequantF2I f2i(kind, kInt8, 1e-30f, 1e-30f, 1.0f, 0);
        const RequantI2F i2f(kind, kFloat, 1e-30f, 1e-30f, 1.0f, false);
        EXPECT_TRUE(i2i.IsLegal());
        EXPECT_FALSE(f2i.IsLegal());
        EXPECT_FALSE(i2f.IsLegal());
        EXPECT_EQ(i2f.GetMultiplier(), 0);
    }
    // An infinite ratio is left as it is and is illegal.
    EXPECT_FALSE(RequantI2F(kLate, kFloat, 1.0f, 1e38f, 1.0f, true).IsLegal());
    EXPECT_FALSE(RequantF2I(kLate, kInt8, 1e30f, 1e30f, 1.0f, 0).IsLegal());
}

qir::Shape Quantised(qir::DataType type, ArrayRef<float> scales, int32_t zeroPoint = 0) {
    const int32_t offsets[] = {zeroPoint};
    return qir::Shape(type, {1, 1, 1, static_cast<uint32_t>(scales.size())},
                      qir::QuantParams(scales, offsets));
}

TEST(ConvRequant, ConvolutionIsRefusedForItsFirstIllegalChannel) {
    const qir::DataType int8(qir::DataType::Int8, true);
    const float one[] = {1.0f};
    const float half[] = {0.5f};
    const qir::Shape input = Quantised(int8, one);
    const qir::Shape output = Quantised(int8, one);
    // Early kinds need a right shift: a ratio of 1 has none, 0.5 has one.
    const float channels[] = {0.5f, 0.25f, 1.0f, 0.5f};
    EXPECT_FALSE(IsSupportedToInt(kEarly, input, Quantised(int8, channels), output));
    EXPECT_TRUE(IsSupportedToInt(kLate, input, Quantised(int8, channels), output));
    EXPECT_TRUE(IsSupportedToInt(kEarly, input, Quantised(int8, half), output));

    // A float input is judged by the output scale alone.
    const qir::Shape floatInput(qir::DataType(qir::DataType::Float32), {1, 1, 1, 1});
    EXPECT_TRUE(IsSupportedToInt(kEarly, floatInput, Quantised(int8, channels), output));
    EXPECT_FALSE(IsSupportedToInt(kEarly, floatInput, Quantised(int8, channels),
                                  Quantised(qir::DataType(qir::DataType::UInt8, true), one, 300)));

    EXPECT_TRUE(IsSupportedToFp(kLate, input, Quantised(int8, channels), floatInput, false));
}

}  // namespace
}  // namespace qavren::krix::conv_rqu
