// The activation unit through the accelerator model: rectifiers and PReLU by multiplier, lookup
// tables of 8 and 16 bits, halves, and its order with the element-wise unit.

#include "tests/host/krix/ModelHarness.h"

#include <cmath>
#include <functional>

#include <gmock/gmock.h>

namespace qavren::test::model {
namespace {

// The values that the tests write into ActiFunc. 9 is left out because the unit refuses it, as the
// last test checks.
enum Code : uint32_t {
    kSigmoid = 1,
    kTanh = 2,
    kExp = 3,
    kRelu1 = 4,
    kClip = 5,
    kRelu = 6,
    kPrelu = 7,
    kElu = 8,
    kReciprocal = 10,
    kSqrt = 11
};

// A code stands for the real number (code - zero) * scale; with scale 0.05 and zero 100, code 120
// is 1.0.
struct Quantised {
    double scale;
    int64_t zero;
};

// Zero points are written as the low byte of their two's complement, so -4 becomes 0xFC and does
// not spill into higher bits.
uint32_t Low8(int64_t value) {
    return static_cast<uint32_t>(value) & 0xFF;
}

double ToReal(double code, const Quantised& q) {
    return (code - static_cast<double>(q.zero)) * q.scale;
}

// The zero point is added after rounding, and Quantise then brings the sum into the type. For
// scale 0.04 and zero 10, 1.0 becomes 25 + 10 = 35.
double ToCode(double real, const Quantised& q, Type type) {
    return Quantise(std::round(real / q.scale) + static_cast<double>(q.zero), type);
}

// The multiplier and shift of a rectifier's requantisation, as the unit's shift field holds it.
void SetRequantisation(CommandBuilder& command, F multiplier, F shift, double factor, Type type) {
    const Multiplier m = Decompose(factor);
    command.Set(multiplier, static_cast<uint32_t>(m.multiplier));
    // The field leaves out a fixed part of the shift, 11 for 8-bit types and 19 for wider ones, so
    // a shift of 30 is written as 19 or 11.
    command.Set(shift, static_cast<uint32_t>(m.shift - (Traits(type).size == 1 ? 11 : 19)));
}

// The constructor lays out the input, reserves the output and prepares a command with the
// activation alone. A test then adds its constants to `command`, and Result runs it and fills
// `error`.
struct ActivationRun {
    TestMemory memory;
    CommandBuilder command;
    Shape shape;
    Type input;
    Type output;
    std::vector<double> codes;
    uint32_t out = 0;
    std::string error;

    ActivationRun(const Shape& extent, Type in, Type outType, uint32_t code, uint32_t invalidC = 0)
        : shape(extent), input(in), output(outType) {
        codes = Codes(shape.Count(), in, 31);
        // The stored tensor is wider by the invalid channels in front of the valid ones; the
        // command gets the valid shape and their number separately.
        const Shape stored{shape.n, shape.h, shape.w, shape.c + invalidC};
        std::vector<double> lanes(stored.Count());
        for (size_t i = 0; i < codes.size(); ++i) {
            // Moves element i past the invalid channels of its row. With 17 valid and 2 invalid
            // channels, element 18 goes to 1 * 19 + 2 + 1 = 22. The skipped lanes stay zero.
            lanes[i / shape.c * stored.c + invalidC + i % shape.c] = codes[i];
        }
        // The output holds valid channels alone, so it is sized by `shape` and not by `stored`.
        out = memory.Allocate(shape.Count() * Traits(output).size);
        command.Input(memory.Values(lanes, in), shape, in, invalidC).Output(out, shape, output);
        // An activation alone comes first of the two units.
        command.EweTypes(in, output).Set(F::ActiFunc, code).Set(F::EweFuncOrder, 1);
    }

    // Memory is read back even when the run fails, so a test has to check `error` before it trusts
    // the values.
    std::vector<double> Result() {
        error = RunCommands(memory, {command});
        return memory.ReadValues(out, shape.Count(), output);
    }
};

TEST(KrixModelActivation, RectifiesAndRequantisesQuantisedCodes) {
    const Quantised in{0.05, 100};
    const Quantised out{0.04, 10};
    struct RectifierCase {
        uint32_t code;
        double low;
        double high;
    };
    for (const RectifierCase& test :
         {RectifierCase{kRelu, 0.0, INFINITY}, RectifierCase{kRelu1, -1.0, 1.0},
          RectifierCase{kClip, -0.5, 3.0}}) {
        ActivationRun run({2, 2, 3, 17}, Type::UInt8, Type::UInt8, test.code);
        // The input's zero point goes into the element-wise unit's first addend although no
        // addition takes place; the activation reads it from there.
        run.command.Set(F::ElwRequantAdd1StTensorConst, Low8(in.zero));
        run.command.Set(F::ActiPreluZp, Low8(out.zero)).Set(F::ActiRquEn, 1);
        SetRequantisation(run.command, F::ActiPreluPosMulConst, F::ActiPreluPosShiftConst,
                          in.scale / out.scale, Type::UInt8);
        // The limits are compared with input codes, so they use the input's scale and zero. The
        // range -1 to 1 becomes 80 to 120, and -0.5 to 3 becomes 90 to 160.
        const auto low = static_cast<uint32_t>(in.zero + std::lround(test.low / in.scale));
        // Infinity has no integer form for lround to return, so an open upper end is written as
        // the largest 8-bit code.
        const auto high = std::isinf(test.high)
                              ? 255u
                              : static_cast<uint32_t>(in.zero + std::lround(test.high / in.scale));
        run.command.Set(F::ActiReluMin, low).Set(F::ActiReluMax, high);
        const std::vector<double> output = run.Result();
        ASSERT_EQ(run.error, "");
        for (size_t i = 0; i < output.size(); ++i) {
            // The expected value is computed in real numbers: code 120 is 1.0 in the input's scale
            // and 35 in the output's.
            const double real = std::fmin(std::fmax(ToReal(run.codes[i], in), test.low), test.high);
            EXPECT_EQ(output[i], ToCode(real, out, Type::UInt8)) << test.code << " at " << i;
        }
    }
}

TEST(KrixModelActivation, AppliesPreluSlopesPerTensorAndPerChannel) {
    const Quantised in{0.03, -4};
    const Quantised out{0.07, 6};
    const Shape shape{1, 2, 3, 17};
    const uint32_t invalidC = 2;
    std::vector<double> slopes(shape.c);
    for (uint32_t c = 0; c < shape.c; ++c) {
        // The slopes run from 0.05 to 0.53 and all differ, so a multiplier taken from a
        // neighbouring channel shows in the result.
        slopes[c] = 0.05 + 0.03 * c;
    }
    for (const bool perChannel : {false, true}) {
        ActivationRun run(shape, Type::AsymInt8, Type::AsymInt8, kPrelu, invalidC);
        run.command.Set(F::ElwRequantAdd1StTensorConst, Low8(in.zero));
        run.command.Set(F::ActiPreluZp, Low8(out.zero));
        // Values from zero upwards are merely rescaled, by 0.03 / 0.07; the slope enters through
        // the negative side's constants or tables.
        SetRequantisation(run.command, F::ActiPreluPosMulConst, F::ActiPreluPosShiftConst,
                          in.scale / out.scale, Type::AsymInt8);
        if (perChannel) {
            // Without a convolution the tables keep the invalid channels in front.
            std::vector<int64_t> multipliers(invalidC, 0);
            std::vector<int64_t> shifts(invalidC, 0);
            for (const double slope : slopes) {
                // One multiplier covers both the slope and the change of scale, so the unit needs
                // a single rounding.
                const Multiplier m = Decompose(slope * in.scale / out.scale);
                multipliers.push_back(m.multiplier);
                // The table entries leave out the same 11 as the 8-bit shift field in
                // SetRequantisation; the two have to change together.
                shifts.push_back(m.shift - 11);
            }
            run.command.Set(F::CfgPreluConstChannelwiseEn, 1).Set(F::CfgPreluMulUpd, 1);
            run.command.Set(F::CfgPreluShiftUpd, 1);
            // Multipliers take 4 bytes each and shifts 1, both with two leading zeros, so entry 2
            // belongs to the first valid channel.
            run.command.Set(F::PreluMulAddr, run.memory.Integers(multipliers, 4));
            run.command.Set(F::PreluShiftAddr, run.memory.Integers(shifts, 1));
        } else {
            // The per-tensor form uses the first slope for all channels, and the expected values
            // below do the same.
            SetRequantisation(run.command, F::ActiPreluNegMulConst, F::ActiPreluNegShiftConst,
                              slopes[0] * in.scale / out.scale, Type::AsymInt8);
        }
        const std::vector<double> output = run.Result();
        ASSERT_EQ(run.error, "");
        for (size_t i = 0; i < output.size(); ++i) {
            const double real = ToReal(run.codes[i], in);
            // Channels vary fastest in the output, so the remainder by the channel count picks the
            // slope.
            const double slope = perChannel ? slopes[i % shape.c] : slopes[0];
            const double sloped = real >= 0 ? real : slope * real;
            // Exact but at ties, which the multipliers' rounding may break either way.
            const double scaled = sloped / out.scale;
            // Measures the distance of the fraction from one half. floor keeps this right below
            // zero: -1.5 - (-2) is 0.5. A tolerance of 0 elsewhere demands equality.
            const bool tie = std::fabs(scaled - std::floor(scaled) - 0.5) < 1e-6;
            EXPECT_NEAR(output[i], ToCode(sloped, out, Type::AsymInt8), tie ? 1.0 : 0.0)
                << perChannel << " at " << i;
        }
    }
}

// Covers the codes that go through a table. Any code not listed falls through to the square root,
// so rectifier codes must not be passed here.
std::function<double(double)> Function(uint32_t code) {
    switch (code) {
        case kSigmoid:
            return [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
        case kTanh:
            return [](double x) { return std::tanh(x); };
        case kExp:
            return [](double x) { return std::exp(x); };
        case kElu:
            return [](double x) { return x >= 0 ? x : std::exp(x) - 1.0; };
        case kReciprocal:
            return [](double x) { return 1.0 / x; };
        default:
            return [](double x) { return std::sqrt(x); };
    }
}

// A table as its builder fills it: the function sampled at every 8-bit code, or at every 256th
// 16-bit code with the slope to the next sample.
std::vector<int64_t> Table(uint32_t code, Type type, const Quantised& in, const Quantised& out) {
    const auto f = Function(code);
    // Gives one table entry as an output code. NaN, as from the root of a negative number, becomes
    // the output's zero point; it is tested first because fmax would turn it into `low`. The
    // infinity of 1 / 0 is clamped to `high`.
    auto sample = [&](double q, double low, double high) {
        const double value =
            std::round(f(ToReal(q, in)) / out.scale) + static_cast<double>(out.zero);
        return std::isnan(value) ? static_cast<double>(out.zero)
                                 : std::fmin(std::fmax(value, low), high);
    };
    std::vector<int64_t> table(256);
    if (Traits(type).size == 1) {
        for (int i = 0; i < 256; ++i) {
            const double q = type == Type::UInt8 ? i : i - 128;
            const auto entry =
                static_cast<int64_t>(sample(q, Traits(type).minimum, Traits(type).maximum));
            // AsymInt8 entries are found by the code's raw byte: code 0 is at 0, -1 at 255 and
            // -128 at 128. Int8 starts with -128 at index 0, and UInt8 uses the code itself.
            table[type == Type::AsymInt8 ? (i + 128) % 256 : i] = entry;
        }
        return table;
    }
    // 256 segments have 257 ends. The last sample is taken at 32768, one past the largest input
    // code, so that the final segment has a slope.
    std::vector<int64_t> samples(257);
    for (int i = 0; i <= 256; ++i) {
        samples[i] = static_cast<int64_t>(sample(-32768.0 + 256 * i, -32768, 32767));
    }
    for (int i = 0; i < 256; ++i) {
        // The sample goes into the low half and the step to the next into the high half. Samples
        // 100 and 97 give 0xFFFD0064; without the masks the negative step would run over the whole
        // entry.
        table[i] = (samples[i] & 0xFFFF) | ((samples[i + 1] - samples[i]) & 0xFFFF) << 16;
    }
    return table;
}

TEST(KrixModelActivation, LooksUpEightBitCodesByTheirClassIndex) {
    const Quantised in{0.0625, 0};
    const Quantised out{1.0 / 256, 0};
    for (const Type type : {Type::UInt8, Type::Int8, Type::AsymInt8}) {
        // The zero points differ by type, so a table built or indexed for the wrong class of codes
        // gives visibly different results.
        const Quantised input{in.scale, type == Type::UInt8 ? 128 : type == Type::AsymInt8 ? 5 : 0};
        const Quantised output{out.scale, type == Type::UInt8 ? 0 : -128};
        for (const uint32_t code : {kSigmoid, kTanh, kExp, kElu, kReciprocal, kSqrt}) {
            ActivationRun run({2, 1, 3, 24}, type, type, code);
            run.command.Set(F::CfgLutUpd, 1).Set(F::ActiLutSize, 64);
            run.command.Set(F::ActiLutAddr,
                            run.memory.Integers(Table(code, type, input, output), 4));
            const std::vector<double> result = run.Result();
            ASSERT_EQ(run.error, "");
            const auto f = Function(code);
            for (size_t i = 0; i < result.size(); ++i) {
                double expected = ToCode(f(ToReal(run.codes[i], input)), output, type);
                if (std::isnan(f(ToReal(run.codes[i], input)))) {
                    // The reference has to follow the table's rule for NaN, since EXPECT_EQ on NaN
                    // would fail even for a match.
                    expected = static_cast<double>(output.zero);
                }
                EXPECT_EQ(result[i], expected) << code << " at " << i;
            }
        }
    }
}

TEST(KrixModelActivation, InterpolatesSixteenBitTablesWithinTheirSegmentError) {
    const Quantised in{1.0 / 4096, 0};    // Q3.12
    const Quantised out{1.0 / 32768, 0};  // Q0.15
    struct SegmentCase {
        uint32_t code;
        double largest;  ///< the interpolation error of 256 segments, in output codes
    };
    // Linear interpolation errs by at most h * h / 8 times the largest second derivative, with h =
    // 256 / 4096 = 1/16. For tanh (0.77) that is about 12.3 output codes and for the sigmoid
    // (0.096) about 1.5, before rounding.
    for (const SegmentCase& test : {SegmentCase{kTanh, 13}, SegmentCase{kSigmoid, 2}}) {
        ActivationRun run({1, 4, 8, 32}, Type::Int16, Type::Int16, test.code);
        std::vector<double> codes(run.shape.Count());
        for (size_t i = 0; i < codes.size(); ++i) {
            // The 1024 inputs step by 64 over the whole 16-bit range, so a segment of 256 codes is
            // met at its start and at three points inside.
            codes[i] = -32768.0 + 64.0 * static_cast<double>(i);
        }
        // Replaces the codes that the constructor stored at the command's input address. run.codes
        // still holds the old ones, so the comparison below uses the local vector.
        run.memory.WriteValues(run.command.Get(F::InputActiAddr), codes, Type::Int16);
        run.command.Set(F::CfgLutUpd, 1).Set(F::ActiLutSize, 64);
        run.command.Set(F::ActiLutAddr,
                        run.memory.Integers(Table(test.code, Type::Int16, in, out), 4));
        const std::vector<double> result = run.Result();
        ASSERT_EQ(run.error, "");
        double worst = 0;
        for (size_t i = 0; i < result.size(); ++i) {
            const double expected =
                ToCode(Function(test.code)(ToReal(codes[i], in)), out, Type::Int16);
            // The worst error is gathered over all elements, since the bound applies to the table
            // as a whole.
            worst = std::fmax(worst, std::fabs(result[i] - expected));
        }
        EXPECT_LE(worst, test.largest) << test.code;
        EXPECT_GT(worst, 0) << "the segments interpolate, so they cannot all be exact";
    }
}

TEST(KrixModelActivation, EvaluatesHalvesByTheFunctionTheCodeNames) {
    for (const uint32_t code :
         {kSigmoid, kTanh, kExp, kElu, kReciprocal, kSqrt, kRelu, kClip, kPrelu}) {
        ActivationRun run({2, 2, 2, 3}, Type::Half, Type::Half, code);
        const double slope = 0.25;
        run.command.Set(F::ActiReluMin, code == kClip ? 0xBC00 : 0);  // -1.0
        run.command.Set(F::ActiReluMax, code == kClip ? 0x3E00 : 0);  // 1.5
        // The bit patterns are halves: 0x3400 is 0.25 and has to match `slope`, and 0x3C00 is 1.0.
        run.command.Set(F::ActiPreluNegMulConst, code == kPrelu ? 0x3400 : 0x3C00);
        const std::vector<double> result = run.Result();
        ASSERT_EQ(run.error, "");
        for (size_t i = 0; i < result.size(); ++i) {
            const double x = run.codes[i];
            double expected;
            if (code == kRelu) {
                expected = std::fmax(x, 0.0);
            } else if (code == kClip) {
                expected = std::fmin(std::fmax(x, -1.0), 1.5);
            } else if (code == kPrelu) {
                expected = x >= 0 ? x : slope * x;
            } else {
                expected = Function(code)(x);
            }
            // NaN equals nothing, itself included, so it needs a check of its own; the square root
            // of a negative input leads here.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(result[i])) << code << " at " << i;
            } else {
                // A half has 10 fraction bits, so the tolerance is about one unit in the last
                // place. It shrinks to zero for an expected 0, which must be met exactly.
                EXPECT_NEAR(result[i], Quantise(expected, Type::Half), std::fabs(expected) / 1024)
                    << code << " at " << i;
            }
        }
    }
}

// An addition and a rectifier in one command, in both orders; the swapped addition moves the
// rectifier's output zero point into the second operand's register.
TEST(KrixModelActivation, TakesItsZeroPointsFromTheOrderOfTheTwoUnits) {
    const Quantised sum{0.06, 90};
    const Quantised rectified{0.02, 30};
    for (const bool activationFirst : {false, true}) {
        // The operand of the larger scale goes first: a when it is added directly, b after a
        // rectifier that keeps a's small scale.
        const Quantised a{activationFirst ? 0.02 : 0.05, 120};
        const Quantised b{activationFirst ? 0.05 : 0.02, 100};
        TestMemory memory;
        const Shape shape{2, 2, 2, 3};
        const std::vector<double> x = Codes(shape.Count(), Type::UInt8, 41);
        const std::vector<double> y = Codes(shape.Count(), Type::UInt8, 42);
        const uint32_t out = memory.Allocate(shape.Count());
        CommandBuilder command;
        command.Input(memory.Values(x, Type::UInt8), shape, Type::UInt8)
            .Output(out, shape, Type::UInt8);
        command.EweTypes(Type::UInt8, Type::UInt8).Set(F::ElwFunc, 5).Set(F::ActiFunc, kRelu);
        command.Set(F::SblFunc, 2).Set(F::InputWtAddr, memory.Values(y, Type::UInt8));
        // The second operand is stored densely: 3 channels, times 2 for a row of 6, times 2 for a
        // plane of 12. These pitches must follow `shape` if it changes.
        command.Set(F::Input2WeightPitchCSize, 3).Set(F::Input1WeightPitchFwSize, 6);
        command.Set(F::InputActi2BatchPitchSize, 12).Set(F::ActiReluMax, 255);
        // This bit alone decides the order of the units. The registers below change their meaning
        // with it, so the two branches cannot share their constants.
        command.Set(F::EweFuncOrder, activationFirst);
        if (!activationFirst) {
            // a + b into `sum`, then the rectifier from `sum` to `rectified`.
            const Multiplier m1 = Decompose(a.scale / sum.scale);
            const Multiplier m2 = Decompose(b.scale / sum.scale);
            command.Set(F::ElwRequantMul1StTensorConst, static_cast<uint32_t>(m1.multiplier));
            command.Set(F::ElwRequant1StShiftTensorConst, static_cast<uint32_t>(m1.shift - 11));
            command.Set(F::ElwRequantMul2NdTensorConst, static_cast<uint32_t>(m2.multiplier));
            // The second operand's shift is written relative to the first's and not as a value
            // with 11 taken off.
            command.Set(F::ElwRequant2NdShiftTensorConst,
                        static_cast<uint32_t>(m2.shift - m1.shift));
            command.Set(F::ElwRequantAdd1StTensorConst, Low8(a.zero));
            command.Set(F::ElwRequantAdd2NdTensorConst, Low8(b.zero));
            command.Set(F::ElwRequantAddOutConst, Low8(sum.zero));
            // The rectifier sees the sum's codes, so its lower limit is the sum's zero point, 90,
            // which stands for the real 0.
            command.Set(F::ActiPreluZp, Low8(rectified.zero)).Set(F::ActiReluMin, Low8(sum.zero));
            SetRequantisation(command, F::ActiPreluPosMulConst, F::ActiPreluPosShiftConst,
                              sum.scale / rectified.scale, Type::UInt8);
        } else {
            // The rectifier from a to `rectified`, then `rectified` + b into `sum`; b has the
            // larger scale, so the addition takes it as its first operand.
            const Multiplier m1 = Decompose(rectified.scale / sum.scale);
            const Multiplier m2 = Decompose(b.scale / sum.scale);
            // Tells the unit that the second tensor has the larger scale. The first multiplier
            // registers then hold b's factor and the second ones that of the rectified value.
            command.Set(F::EweLargeScaleFor2NdTensor, 1);
            command.Set(F::ElwRequantMul1StTensorConst, static_cast<uint32_t>(m2.multiplier));
            command.Set(F::ElwRequant1StShiftTensorConst, static_cast<uint32_t>(m2.shift - 11));
            command.Set(F::ElwRequantMul2NdTensorConst, static_cast<uint32_t>(m1.multiplier));
            command.Set(F::ElwRequant2NdShiftTensorConst,
                        static_cast<uint32_t>(m1.shift - m2.shift));
            // In this order the register that otherwise holds the rectifier's output zero point
            // carries b's, 100, and the rectifier's own, 30, goes into the second addend.
            command.Set(F::ActiPreluZp, Low8(b.zero));
            command.Set(F::ElwRequantAdd2NdTensorConst, Low8(rectified.zero));
            command.Set(F::ElwRequantAddOutConst, Low8(sum.zero));
            // The first addend still describes the tensor that enters the command, so a's zero
            // point, 120, serves both there and as the rectifier's lower limit.
            command.Set(F::ElwRequantAdd1StTensorConst, Low8(a.zero))
                .Set(F::ActiReluMin, Low8(a.zero));
            SetRequantisation(command, F::ActiPreluPosMulConst, F::ActiPreluPosShiftConst,
                              a.scale / rectified.scale, Type::UInt8);
        }
        ASSERT_EQ(RunCommands(memory, {command}), "");
        const std::vector<double> result = memory.ReadValues(out, shape.Count(), Type::UInt8);
        for (size_t i = 0; i < result.size(); ++i) {
            double expected;
            if (!activationFirst) {
                // The value is rounded to a code between the units, and the reference must do so
                // too. For x = 140 and y = 150 the sum 2.0 becomes code 123, or 1.98, and the
                // result is 129; without the middle step it would be 130.
                const double added = ToCode(ToReal(x[i], a) + ToReal(y[i], b), sum, Type::UInt8);
                expected = ToCode(std::fmax(ToReal(added, sum), 0.0), rectified, Type::UInt8);
            } else {
                // Here the rounding comes after the rectifier: x = 140 is 0.4 and becomes code 50,
                // then adding 2.5 for y = 150 gives 2.9 and code 138.
                const double kept = ToCode(std::fmax(ToReal(x[i], a), 0.0), rectified, Type::UInt8);
                expected = ToCode(ToReal(kept, rectified) + ToReal(y[i], b), sum, Type::UInt8);
            }
            EXPECT_EQ(result[i], expected) << activationFirst << " at " << i;
        }
    }
}

TEST(KrixModelActivation, RefusesCodesTheUnitDoesNotHave) {
    for (const uint32_t code : {9u, 12u, 13u}) {
        ActivationRun run({1, 1, 2, 3}, Type::UInt8, Type::UInt8, code);
        // The returned values are dropped; the call is needed because it runs the command and
        // fills `error`.
        run.Result();
        EXPECT_THAT(run.error, testing::HasSubstr("ActiFunc: names no activation"));
    }
    ActivationRun missing({1, 1, 2, 3}, Type::UInt8, Type::UInt8, kTanh);
    // Asks for a table to be loaded without giving its address, so the load itself must fail and
    // name the address field.
    missing.command.Set(F::CfgLutUpd, 1);
    missing.Result();
    EXPECT_THAT(missing.error, testing::HasSubstr("ActiLutAddr: accesses memory outside"));
}

}  // namespace
}  // namespace qavren::test::model
