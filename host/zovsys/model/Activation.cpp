// The activation unit: bounded rectifiers and PReLU by multiplier and shift, and the other
// functions by lookup table for codes or by evaluation for halves.

#include "host/zovsys/model/Numbers.h"
#include "host/zovsys/model/Units.h"

#include <cmath>
#include <limits>

namespace host::zovsys {

namespace {

// The values are compared with the ActiFunc register, so they must not be renumbered; 9 has no
// name here and is refused for halves and quantised data alike.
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
    kSqrt = 11,
};

// Asked for quantised data only. Halves never get this far in Activate, as they evaluate the same
// functions directly.
bool IsLookup(uint32_t code) {
    return code == kSigmoid || code == kTanh || code == kExp || code == kElu ||
           code == kReciprocal || code == kSqrt;
}

double HalfField(const Command& command, RegFieldId field) {
    return HalfToFloat(static_cast<uint16_t>(command.Get(field)));
}

// The negative slopes of a PReLU, one per channel: multiplier and shift, or a half.
struct Slopes {
    // Not all lists are filled in every case: slopes read per channel fill either the integer pair
    // or the halves, depending on the data.
    std::vector<int64_t> multipliers;
    std::vector<int64_t> shifts;
    std::vector<double> halves;
};

Slopes NegativeSlopes(const Access& access, uint32_t channels, bool half) {
    const Command& command = access.GetCommand();
    Slopes slopes;
    if (!command.Has(RegFieldId::CfgPreluConstChannelwiseEn)) {
        // One slope for all channels. The same register is read both as a signed multiplier and as
        // the bits of a half, and the caller uses the reading that suits its data.
        slopes.multipliers.assign(channels, command.Signed(RegFieldId::ActiPreluNegMulConst));
        slopes.shifts.assign(channels, command.Get(RegFieldId::ActiPreluNegShiftConst));
        slopes.halves.assign(
            channels,
            HalfToFloat(static_cast<uint16_t>(command.Get(RegFieldId::ActiPreluNegMulConst))));
        return slopes;
    }
    // The tables are read from their start and the entries before the offset are then dropped, so
    // that index 0 is the command's first channel. With an offset of 16 and 8 channels, 24 entries
    // are read and the first 16 erased.
    const uint32_t offset = TableChannelOffset(command);
    if (half) {
        slopes.halves =
            access.ReadVector(RegFieldId::PreluMulAddr, offset + channels, Element::Half);
        slopes.halves.erase(slopes.halves.begin(), slopes.halves.begin() + offset);
        return slopes;
    }
    slopes.multipliers = access.ReadIntegers(RegFieldId::PreluMulAddr, offset + channels, 4, true);
    slopes.shifts = access.ReadIntegers(RegFieldId::PreluShiftAddr, offset + channels, 1, false);
    slopes.multipliers.erase(slopes.multipliers.begin(), slopes.multipliers.begin() + offset);
    slopes.shifts.erase(slopes.shifts.begin(), slopes.shifts.begin() + offset);
    return slopes;
}

// Works in double and narrows each result once at the end, so no step in between is rounded to the
// output type.
Tensor HalfActivation(const Access& access, const Tensor& input, uint32_t code, Element output) {
    const Command& command = access.GetCommand();
    const double low = HalfField(command, RegFieldId::ActiReluMin);
    const double high = HalfField(command, RegFieldId::ActiReluMax);
    // Read for PReLU alone, since other functions need not have a slope table set up.
    const Slopes slopes = code == kPrelu ? NegativeSlopes(access, input.c, true) : Slopes{};
    // ELU takes its alpha from the register that holds the constant PReLU slope.
    const double alpha = HalfField(command, RegFieldId::ActiPreluNegMulConst);
    Tensor result = input;
    result.element = output;
    for (size_t i = 0; i < input.values.size(); ++i) {
        const double x = input.values[i];
        double value;
        switch (code) {
            case kSigmoid:
                value = 1.0 / (1.0 + std::exp(-x));
                break;
            case kTanh:
                value = std::tanh(x);
                break;
            case kExp:
                value = std::exp(x);
                break;
            case kRelu1:
            case kClip:
                // fmax and fmin pass over a NaN operand, so a NaN input comes out as the lower
                // bound rather than as NaN.
                value = std::fmin(std::fmax(x, low), high);
                break;
            case kRelu:
                // The lower bound comes from the register and need not be 0; the upper one is
                // ignored.
                value = std::fmax(x, low);
                break;
            case kPrelu:
                // Channels vary fastest in the values, so the remainder is the channel: with 4
                // channels, value 6 belongs to channel 2.
                value = x >= 0.0 ? x : x * slopes.halves[i % input.c];
                break;
            case kElu:
                value = x >= 0.0 ? x : alpha * (std::exp(x) - 1.0);
                break;
            case kReciprocal:
                value = 1.0 / x;
                break;
            case kSqrt:
                value = std::sqrt(x);
                break;
            default:
                command.Fail(RegFieldId::ActiFunc, "names no activation");
        }
        result.values[i] = Narrow(value, output);
    }
    return result;
}

// A lookup table of 256 words: the entry itself for 8-bit codes, a base and a slope over 256
// codes for 16-bit ones.
Tensor LookUp(const Access& access, const Tensor& input, Element output) {
    const std::vector<int64_t> table = access.ReadIntegers(RegFieldId::ActiLutAddr, 256, 4, true);
    Tensor result = input;
    result.element = output;
    for (size_t i = 0; i < input.values.size(); ++i) {
        const auto q = static_cast<int64_t>(input.values[i]);
        Wide value;
        if (UnitSize(input.element) == 1) {
            // Signed codes are shifted to start at 0, so -128 reads entry 0 and 127 entry 255.
            // Unsigned codes are the index themselves.
            const int64_t index = input.element == Element::Int8 ? q + 128 : q & 0xFF;
            value = table[static_cast<size_t>(index)];
        } else {
            // The shift by 32768 turns the signed code into 0 to 65535; its high byte picks the
            // entry and its low byte the place within it. Code 300 gives 33068, which is entry 129
            // and place 44.
            const int64_t t = q + 32768;
            const auto entry = static_cast<uint64_t>(table[static_cast<size_t>(t >> 8)]);
            // Each word packs two signed halves, the base low and the slope high. The slope is the
            // rise over 256 codes: base 1000 and slope 512 at place 44 give 1000 + 512 * 44 / 256
            // = 1088.
            const int64_t base = SignExtend(entry & 0xFFFF, 16);
            const int64_t slope = SignExtend(entry >> 16, 16);
            value = base + RoundShift(Wide{slope} * (t & 255), 8);
        }
        result.values[i] = Saturate(value, output);
    }
    return result;
}

}  // namespace

// Halves are split off first, then the table functions. What remains, the bounded rectifiers and
// PReLU, is computed in integers: subtract the input zero point, multiply, shift, add the output
// zero point.
Tensor Activate(const Access& access, const Tensor& input, Element output) {
    const Command& command = access.GetCommand();
    const uint32_t code = command.Get(RegFieldId::ActiFunc);
    if (IsHalf(input.element)) {
        return HalfActivation(access, input, code, output);
    }
    if (IsLookup(code)) {
        return LookUp(access, input, output);
    }
    command.Require(code >= kRelu1 && code <= kPrelu, RegFieldId::ActiFunc,
                    "names no activation on quantised data");
    // The order of the element-wise stage and the activation decides which register describes the
    // input: the first operand's zero point when the activation comes first, else that of the
    // element-wise result.
    const bool activationFirst = command.Has(RegFieldId::EweFuncOrder);
    const Wide inputZero =
        ZeroPoint(command.Get(activationFirst ? RegFieldId::ElwRequantAdd1StTensorConst
                                              : RegFieldId::ElwRequantAddOutConst),
                  input.element);
    // Ahead of a swapped addition the output zero point register serves the addition, so the
    // activation's own survives in the second operand's.
    const RegFieldId outputZeroField =
        activationFirst && command.Has(RegFieldId::EweLargeScaleFor2NdTensor)
            ? RegFieldId::ElwRequantAdd2NdTensorConst
            : RegFieldId::ActiPreluZp;
    const Wide outputZero = ZeroPoint(command.Get(outputZeroField), output);
    // Depends on the input element and is added to each shift taken from the registers, on the
    // positive and the negative side alike.
    const int bias = ShiftBias(input.element);
    const Wide positive = command.Signed(RegFieldId::ActiPreluPosMulConst);
    const int positiveShift = static_cast<int>(command.Get(RegFieldId::ActiPreluPosShiftConst));
    const Slopes slopes = code == kPrelu ? NegativeSlopes(access, input.c, false) : Slopes{};
    // Both bounds are quantised codes, compared before the zero point is taken off. A plain ReLU
    // gets an upper bound that no code reaches.
    const int64_t low = command.Signed(RegFieldId::ActiReluMin);
    const int64_t high = code == kRelu ? std::numeric_limits<int64_t>::max()
                                       : command.Signed(RegFieldId::ActiReluMax);

    Tensor result = input;
    result.element = output;
    for (size_t i = 0; i < input.values.size(); ++i) {
        Wide q = static_cast<int64_t>(input.values[i]);
        Wide value;
        // Codes below the zero point stand for negative numbers. With zero point 10, code 4,
        // multiplier 3 and a total shift of 1, the value is -6 * 3 / 2 = -9.
        if (code == kPrelu && q < inputZero) {
            const uint32_t c = static_cast<uint32_t>(i % input.c);
            value = RoundShift((q - inputZero) * slopes.multipliers[c],
                               static_cast<int>(slopes.shifts[c]) + bias);
        } else {
            // PReLU has no bounds, so its codes are scaled as they are. For the others, bounds 10
            // and 100 turn code 130 into 100 before the scaling.
            if (code != kPrelu) {
                q = q < low ? low : q > high ? high : q;
            }
            value = RoundShift((q - inputZero) * positive, positiveShift + bias);
        }
        // The output zero point is added after the scaling, in the wide type, and the sum is then
        // limited to the output's range. Saturating earlier would cut off sums that the zero point
        // brings back into range.
        result.values[i] = Saturate(outputZero + value, output);
    }
    return result;
}

}  // namespace host::zovsys
