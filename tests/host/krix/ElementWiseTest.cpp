// The element-wise unit through the accelerator model: two-tensor arithmetic against the real
// values the codes stand for, channel tables, broadcasting, halves and the refusals.

#include "tests/host/krix/ModelHarness.h"

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>

namespace qavren::test::model {
namespace {

// Checks the accelerator model's element-wise unit against expected codes computed in double
// arithmetic. ElementWiseRun lays out the inputs and fills in a command, the test or Encode then
// adds the remaining registers, and after that Result runs the command and records its error.
// Apply, Real and Requantise form the separate path that quantised outputs are compared with.
// Registers set by a test must come after the constructor, because several of them replace what it
// wrote. The values here go straight into ElwFunc, and kAdd to kMin must stay contiguous because
// range comparisons pick out the two-tensor operations.
enum Code : uint32_t {
    kChannelAdd = 1,
    kChannelMul = 2,
    kChannelMulAdd = 3,
    kAbs = 4,
    kAdd = 5,
    kSub = 6,
    kReverseSub = 7,
    kMul = 8,
    kMax = 9,
    kMin = 10,
    kNeg = 11,
    kSquare = 12
};

// A code stands for (code - zero) * scale: with scale 0.05 and zero 120, code 130 is 0.5.
struct Quantised {
    double scale;
    int64_t zero;
};

// The sum of the add-like operations carries 31 - bias extra fraction bits, 20 for one-byte types,
// as the channel table test below spells out. The first shift register therefore holds the full
// shift less this bias.
uint32_t Bias(Type type) {
    return Traits(type).size == 1 ? 11 : 19;
}

double Real(double code, const Quantised& q) {
    return (code - static_cast<double>(q.zero)) * q.scale;
}

// Rounds before adding the zero point, so ties move away from real zero. With scale 0.5 and zero
// 100, real -1.25 gives -2.5, then -3, then code 97; adding the zero point first would give 98.
double Requantise(double real, const Quantised& q, Type type) {
    return Quantise(std::round(real / q.scale) + static_cast<double>(q.zero), type);
}

// A command over a first input of `shape` and, for two-tensor codes, a second operand with its
// own invalid channels and pitches, read through the weight port.
struct ElementWiseRun {
    // Holds the inputs, the output and the tables a test adds, so the addresses in the command
    // mean something only together with this memory.
    TestMemory memory;
    CommandBuilder command;
    Shape shape;
    Type type;
    // Both vectors leave out the invalid channels, so index i names the same element in a, b and
    // the vector that Result returns.
    std::vector<double> a;
    std::vector<double> b;
    uint32_t out = 0;

    // Builds a command that still lacks its requantisation registers; quantised types need them
    // set before Result, while halves run without them.
    ElementWiseRun(const Shape& extent, Type data, uint32_t code, uint32_t invalidC)
        : shape(extent), type(data) {
        a = Codes(shape.Count(), type, 21);
        // Filled for one-input codes too, so a test can hand b[i] to Apply without asking whether
        // the operation reads it.
        b = Codes(shape.Count(), type, 22);
        const Shape stored{shape.n, shape.h, shape.w, shape.c + invalidC};
        std::vector<double> lanes(stored.Count());
        std::vector<double> second(stored.Count() + 2 * invalidC);
        for (size_t i = 0; i < a.size(); ++i) {
            // Skips the invalid channels at the front of each pixel. With 17 channels and 3
            // invalid ones, element 18 is pixel 1, channel 1, and lands at 1 * 20 + 3 + 1 = 24.
            lanes[i / shape.c * stored.c + invalidC + i % shape.c] = a[i];
            second[i / shape.c * stored.c + invalidC + i % shape.c] = b[i];
        }
        // The output holds valid channels only, so its size comes from the shape and not from the
        // stored extent.
        out = memory.Allocate(shape.Count() * Traits(type).size);
        command.Input(memory.Values(lanes, type), shape, type, invalidC).Output(out, shape, type);
        command.EweTypes(type, type).Set(F::ElwFunc, code);
        // Relies on the order of the enum: the channel codes, kAbs, kNeg and kSquare fall outside
        // the range and load no second tensor.
        if (code >= kAdd && code <= kMin) {
            command.Set(F::SblFunc, 2).Set(F::InputWtAddr, memory.Values(second, type));
            command.Set(F::Input2NdActiCFrontInvalidSize, invalidC);
            // The channel and row pitches count elements, the batch pitch counts bytes. For {1, 2,
            // 3, 17} in UInt8 with 3 invalid channels they are 20, 60 and 120.
            command.Set(F::Input2WeightPitchCSize, stored.c);
            command.Set(F::Input1WeightPitchFwSize, stored.c * shape.w);
            command.Set(F::InputActi2BatchPitchSize,
                        stored.c * shape.w * shape.h * Traits(type).size);
            // Both inputs count their channels without the invalid ones when two are loaded.
            command.Set(F::InputActiCSize, shape.c);
        }
    }

    // Runs the command and reads the output even if the run was refused, so check the error before
    // using the values.
    std::vector<double> Result() {
        error = RunCommands(memory, {command});
        return memory.ReadValues(out, shape.Count(), type);
    }

    std::string error;
};

// One row of the arithmetic test. One-input codes ignore the second pair, and kMax and kMin need
// equal input pairs because Encode gives them a single multiplier.
struct ArithmeticCase {
    uint32_t code;
    Type type;
    Shape shape;
    uint32_t invalidC;
    Quantised first;
    Quantised second;
    Quantised output;
};

// The registers an encoder derives from the scales.
void Encode(CommandBuilder& command, const ArithmeticCase& test) {
    const uint32_t bias = Bias(test.type);
    // Keeps the low eight bits, so a negative zero point is stored in two's complement: -5 becomes
    // 251.
    auto zero = [](int64_t value) { return static_cast<uint32_t>(value) & 0xFF; };
    command.Set(F::ElwRequantAddOutConst, zero(test.output.zero));
    if (test.code == kMul) {
        // A product needs one multiplier for all three scales: 0.02 * 0.03 / 0.05 gives 0.012.
        const Multiplier m = Decompose(test.first.scale * test.second.scale / test.output.scale);
        command.Set(F::ElwRequantMul1StTensorConst, static_cast<uint32_t>(m.multiplier));
        command.Set(F::ElwRequant1StShiftTensorConst, static_cast<uint32_t>(m.shift - 31));
        command.Set(F::ElwRequantAdd1StTensorConst, zero(test.first.zero));
        command.Set(F::ElwRequantAdd2NdTensorConst, zero(test.second.zero));
    } else if (test.code >= kAdd && test.code <= kReverseSub) {
        const Multiplier m1 = Decompose(test.first.scale / test.output.scale);
        const Multiplier m2 = Decompose(test.second.scale / test.output.scale);
        // A greater shift means a smaller scale. The tensor with the larger scale must take the
        // first registers, which keeps the relative shift written below from going negative.
        const bool swap = m1.shift > m2.shift;
        const Multiplier& large = swap ? m2 : m1;
        const Multiplier& small = swap ? m1 : m2;
        uint32_t code = test.code;
        if (swap) {
            command.Set(F::EweLargeScaleFor2NdTensor, 1);
            // Exchanging the operands turns a - b into its reverse. For scales 0.02 and 0.07 with
            // output 0.1 the ratios are 0.2 and 0.7, so kReverseSub is encoded as kSub.
            code = code == kSub ? kReverseSub : code == kReverseSub ? kSub : code;
        }
        command.Set(F::ElwFunc, code);
        command.Set(F::ElwRequantMul1StTensorConst, static_cast<uint32_t>(large.multiplier));
        command.Set(F::ElwRequant1StShiftTensorConst, static_cast<uint32_t>(large.shift) - bias);
        command.Set(F::ElwRequantMul2NdTensorConst, static_cast<uint32_t>(small.multiplier));
        // The second shift is relative to the first, so it takes no bias of its own.
        command.Set(F::ElwRequant2NdShiftTensorConst,
                    static_cast<uint32_t>(small.shift - large.shift));
        // The zero points must follow their tensors through the swap, or each input would be
        // offset by the other's.
        command.Set(F::ElwRequantAdd1StTensorConst,
                    zero(swap ? test.second.zero : test.first.zero));
        command.Set(F::ElwRequantAdd2NdTensorConst,
                    zero(swap ? test.first.zero : test.second.zero));
    } else {
        // Covers kAbs, kMax, kMin and kNeg, which rescale one result from the first input's scale
        // to the output's.
        const Multiplier m = Decompose(test.first.scale / test.output.scale);
        command.Set(F::ElwRequantMul1StTensorConst, static_cast<uint32_t>(m.multiplier));
        command.Set(F::ElwRequant1StShiftTensorConst, static_cast<uint32_t>(m.shift) - bias);
        command.Set(F::ElwRequantAdd1StTensorConst, zero(test.first.zero));
        command.Set(F::EweRquEn, 1);
    }
}

// Gives the expected real result for quantised and half tests alike; kNeg is the default branch.
// It takes the code before any swap by Encode.
double Apply(uint32_t code, double x, double y) {
    switch (code) {
        case kAbs:
            return std::fabs(x);
        case kAdd:
            return x + y;
        case kSub:
            return x - y;
        case kReverseSub:
            return y - x;
        case kMul:
            return x * y;
        case kMax:
            return std::max(x, y);
        case kMin:
            return std::min(x, y);
        case kSquare:
            return x * x;
        default:
            return -x;
    }
}

TEST(KrixModelElementWise, ComputesTheRealArithmeticOfQuantisedTensorsToTheCode) {
    // clang-format off
    const ArithmeticCase kCases[] = {
        // code         type            shape          f  first           second          output
        {kAdd,        Type::UInt8,    {2, 3, 4, 3},  0, {0.05, 120},   {0.02, 130},    {0.06, 110}},
        {kAdd,        Type::UInt8,    {1, 2, 3, 17}, 3, {0.02, 100},   {0.05, 128},    {0.06, 128}},
        {kSub,        Type::AsymInt8, {1, 3, 3, 24}, 2, {0.03, -5},    {0.01, 10},     {0.05, 3}},
        {kSub,        Type::AsymInt8, {2, 2, 2, 1},  0, {0.01, 4},     {0.03, -2},     {0.05, 0}},
        {kReverseSub, Type::Int8,     {1, 2, 5, 17}, 0, {0.02, 0},     {0.07, 0},      {0.1, 0}},
        {kAdd,        Type::Int16,    {2, 2, 3, 3},  1, {0.001, 0},    {0.0004, 0},    {0.002, 0}},
        {kMul,        Type::UInt8,    {1, 3, 2, 24}, 0, {0.02, 120},   {0.03, 110},    {0.05, 100}},
        {kMul,        Type::Int16,    {1, 2, 2, 17}, 0, {0.01, 0},     {0.01, 0},      {40.0, 0}},
        {kMax,        Type::UInt8,    {2, 2, 3, 3},  1, {0.04, 128},   {0.04, 128},    {0.05, 120}},
        {kMin,        Type::Int8,     {1, 3, 3, 1},  0, {0.04, 0},     {0.04, 0},      {0.03, 0}},
        {kAbs,        Type::AsymInt8, {1, 2, 3, 17}, 0, {0.02, -3},    {1.0, 0},       {0.02, -128}},
        {kNeg,        Type::Int16,    {2, 1, 3, 3},  0, {0.001, 0},    {1.0, 0},       {0.001, 0}},
    };
    // clang-format on
    for (const ArithmeticCase& test : kCases) {
        // Encode has to run between construction and Result, since it may replace the operation
        // code the constructor set.
        ElementWiseRun run(test.shape, test.type, test.code, test.invalidC);
        Encode(run.command, test);
        const std::vector<double> output = run.Result();
        ASSERT_EQ(run.error, "") << test.code;
        for (size_t i = 0; i < output.size(); ++i) {
            const double real =
                Apply(test.code, Real(run.a[i], test.first), Real(run.b[i], test.second));
            // Exact but at ties, which the multipliers' rounding may break either way.
            const double scaled = real / test.output.scale;
            // The margin absorbs the error of decimal scales held in doubles. Away from a tie the
            // allowed difference is 0, so the codes must match exactly.
            const bool tie = std::fabs(scaled - std::floor(scaled) - 0.5) < 1e-6;
            EXPECT_NEAR(output[i], Requantise(real, test.output, test.type), tie ? 1.0 : 0.0)
                << "code " << test.code << " at " << i;
        }
    }
}

TEST(KrixModelElementWise, AppliesChannelTablesFromTheFirstValidChannel) {
    const Shape shape{2, 2, 3, 17};
    const uint32_t invalidC = 3;
    for (const uint32_t code : {kChannelAdd, kChannelMul, kChannelMulAdd}) {
        ElementWiseRun run(shape, Type::UInt8, code, invalidC);
        // The entries before the first valid channel hold values that would show in the output.
        // Read from the table's start, channel 0 would multiply by 99 - 64 = 35 instead of 60 - 64
        // = -4.
        std::vector<double> multiply(shape.c + invalidC, 99.0);
        std::vector<int64_t> add(shape.c + invalidC, 1 << 30);
        for (uint32_t c = 0; c < shape.c; ++c) {
            multiply[invalidC + c] = 60 + 7 * c;
            add[invalidC + c] = (static_cast<int64_t>(c) - 8) * 1500;
        }
        const int64_t m1 = 1518500250;  // about 0.7071 * 2^31
        const uint32_t s1 = code == kChannelAdd ? 3 : 7;
        run.command.Set(F::ElwRequantMul1StTensorConst, static_cast<uint32_t>(m1));
        run.command.Set(F::ElwRequant1StShiftTensorConst, s1);
        run.command.Set(F::ElwRequantAdd1StTensorConst, 128);
        run.command.Set(F::ElwRequantAdd2NdTensorConst, 64);
        run.command.Set(F::ElwRequantAddOutConst, 100);
        // kChannelMulAdd loads both tables, the other two codes one each.
        run.command.Set(F::CfgBnMulUpd, code != kChannelAdd)
            .Set(F::CfgBnAddUpd, code != kChannelMul);
        run.command.Set(F::BnMultAddr, run.memory.Values(multiply, Type::UInt8));
        run.command.Set(F::BnAddAddr, run.memory.Integers(add, 4));
        const std::vector<double> output = run.Result();
        ASSERT_EQ(run.error, "");
        for (size_t i = 0; i < output.size(); ++i) {
            const uint32_t c = static_cast<uint32_t>(i % shape.c);
            const double a = run.a[i] - 128;
            const double table = static_cast<double>(add[invalidC + c]);
            const double factor = std::ldexp(static_cast<double>(m1), -31);
            double value;
            if (code == kChannelAdd) {
                // The addition path scales the input by 2^20 before the table joins it, the
                // one-byte case of Bias.
                value = (a * factor * std::ldexp(1.0, 31 - 11) + table) / std::ldexp(1.0, s1);
            } else if (code == kChannelMul) {
                value = a * (multiply[invalidC + c] - 64) * factor / std::ldexp(1.0, s1);
            } else {
                // For input code 138 in channel 2, a is 10, the factor 74 - 64 = 10 and the table
                // -9000, so (70.7 - 9000) / 128 rounds to -70 and the output is 30.
                value = (a * (multiply[invalidC + c] - 64) * factor + table) / std::ldexp(1.0, s1);
            }
            EXPECT_EQ(output[i], Quantise(100 + std::round(value), Type::UInt8))
                << code << " at " << i;
        }
    }
}

TEST(KrixModelElementWise, BroadcastsAVectorOrAScalarOverThePlane) {
    const Shape shape{2, 2, 2, 3};
    for (const bool scalar : {false, true}) {
        ElementWiseRun run(shape, Type::Half, kMul, 0);
        // Replaces the second tensor that the constructor set up for kMul: the operand now comes
        // from the multiplier table.
        run.command.Set(F::EweXyBroadcastingMode, 2).Set(F::CfgBnMulUpd, 1).Set(F::SblFunc, 1);
        run.command.Set(F::CfgBn1ChEn, scalar);
        const std::vector<double> vector = {0.5, -2.0, 3.0};
        run.command.Set(F::BnMultAddr, run.memory.Values(vector, Type::Half));
        const std::vector<double> output = run.Result();
        ASSERT_EQ(run.error, "");
        for (size_t i = 0; i < output.size(); ++i) {
            // The scalar run still supplies three entries, so a model that ignored the one-channel
            // bit would multiply channel 1 by -2 instead of 0.5.
            EXPECT_EQ(output[i], Quantise(run.a[i] * vector[scalar ? 0 : i % shape.c], Type::Half));
        }
    }
}

TEST(KrixModelElementWise, ComputesHalvesPlainly) {
    const Shape shape{2, 1, 3, 17};
    // Includes kSquare, which the unit accepts on halves but refuses on quantised data, as the
    // next test checks.
    for (const uint32_t code : {kAbs, kAdd, kSub, kReverseSub, kMul, kMax, kMin, kNeg, kSquare}) {
        ElementWiseRun run(shape, Type::Half, code, 0);
        const std::vector<double> output = run.Result();
        ASSERT_EQ(run.error, "") << code;
        for (size_t i = 0; i < output.size(); ++i) {
            EXPECT_EQ(output[i], Quantise(Apply(code, run.a[i], run.b[i]), Type::Half))
                << code << " at " << i;
        }
    }
}

TEST(KrixModelElementWise, RefusesWhatTheUnitCannotCompute) {
    struct RefusalCase {
        uint32_t code;
        F field;
        uint32_t value;
        const char* message;
    };
    const RefusalCase kRefusals[] = {
        {kAdd, F::EweTileLeftPad2NdTensor, 1, "EweTileLeftPad2NdTensor: pads the second operand"},
        {kAdd, F::EweTileFrontPad2NdTensor, 2, "EweTileFrontPad2NdTensor: pads the second operand"},
        {kAdd, F::SblFunc, 1, "SblFunc: loads no second operand"},
        {kSquare, F::ElwFunc, kSquare, "ElwFunc: names no element-wise operation on quantised"},
        {kAdd, F::InputWtAddr, 0, "InputWtAddr: accesses memory outside every buffer"},
        {kAdd, F::EweDataInType, 1, "EweDataInType: differs from the data the unit reads"},
        {kChannelAdd, F::CfgBnAddUpd, 1, "BnAddAddr: accesses memory outside every buffer"},
    };
    for (const RefusalCase& refusal : kRefusals) {
        ElementWiseRun run({1, 2, 2, 3}, Type::UInt8, refusal.code, 0);
        // Applied last, so it overrides the constructor's value. The kSquare row changes nothing,
        // because the operation itself is refused on UInt8.
        run.command.Set(refusal.field, refusal.value);
        run.Result();
        EXPECT_THAT(run.error, testing::HasSubstr(refusal.message));
    }
}

}  // namespace
}  // namespace qavren::test::model
