// The element-wise unit: two-tensor arithmetic, channel-wise tables and single-tensor operations,
// each requantised once into the unit's output type.

#include "host/zovsys/model/Numbers.h"
#include "host/zovsys/model/Units.h"

#include <cmath>

namespace host::zovsys {

namespace {

// The order of the values matters: codes are tested as ranges, with kAdd to kMin taking a second
// tensor, kAdd to kReverseSub allowing the operand swap, and kChannelAdd to kNeg valid on
// quantised data. A new code has to keep these runs intact.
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
    kSquare = 12,
};

bool TakesSecondTensor(uint32_t code) {
    return code >= kAdd && code <= kMin;
}

// The second operand, in the extents of the first: a tensor of its own, or a vector broadcast
// over width and height.
Tensor SecondOperand(const Access& access, const Tensor& first) {
    const Command& command = access.GetCommand();
    // The copy supplies the extents and element type; both ways out of the function overwrite the
    // values.
    Tensor second = first;
    if (command.Get(RegFieldId::EweXyBroadcastingMode) == 2) {
        const bool scalar = command.Has(RegFieldId::CfgBn1ChEn);
        const std::vector<double> vector =
            access.ReadVector(RegFieldId::BnMultAddr, scalar ? 1 : first.c, first.element);
        for (size_t i = 0; i < second.values.size(); ++i) {
            // Channels vary fastest in the value order, so the remainder is the channel: with 3
            // channels, value 7 is channel 1 of the third pixel. A scalar uses entry 0 throughout.
            second.values[i] = vector[scalar ? 0 : i % first.c];
        }
        return second;
    }
    command.Require(command.Get(RegFieldId::EweXyBroadcastingMode) == 0,
                    RegFieldId::EweXyBroadcastingMode, "names no broadcast the unit has");
    for (const RegFieldId pad :
         {RegFieldId::EweTileTopPad2NdTensor, RegFieldId::EweTileBottomPad2NdTensor,
          RegFieldId::EweTileLeftPad2NdTensor, RegFieldId::EweTileRightPad2NdTensor,
          RegFieldId::EweTileFrontPad2NdTensor, RegFieldId::EweTileBackPad2NdTensor}) {
        // The read below uses the first operand's full extents with no room for padding, so a
        // padded second operand is refused and not silently misplaced.
        command.Require(!command.Has(pad), pad, "pads the second operand");
    }
    const uint32_t loader = command.Get(RegFieldId::SblFunc);
    command.Require(loader == 2 || loader == 3, RegFieldId::SblFunc,
                    "loads no second operand for a two-tensor operation");
    Geometry at;
    at.addressField = loader == 2 ? RegFieldId::InputWtAddr : RegFieldId::InputActi2Addr;
    at.address = command.Get(at.addressField);
    at.batchPitch = command.Signed(RegFieldId::InputActi2BatchPitchSize);
    at.rowPitch = command.Signed(RegFieldId::Input1WeightPitchFwSize);
    at.pixelPitch = command.Signed(RegFieldId::Input2WeightPitchCSize);
    // Counted in elements, not bytes: 2 invalid pixels at a pitch of 16 and 3 invalid channels put
    // the first element at 2 * 16 + 3 = 35.
    at.first = int64_t{command.Get(RegFieldId::Input2NdActi1C4CInvalidXSize)} * at.pixelPitch +
               command.Get(RegFieldId::Input2NdActiCFrontInvalidSize);
    at.element = first.element;
    TensorBytes(access, at, first.n, first.h, first.w, first.c).ReadAll(second);
    return second;
}

// A per-channel table, which keeps the invalid leading channels when no convolution precedes.
std::vector<double> ChannelTable(const Access& access, RegFieldId field, uint32_t channels,
                                 Element element, bool wide) {
    const uint32_t offset = TableChannelOffset(access.GetCommand());
    std::vector<double> table;
    if (wide) {
        // Wide entries are signed 32-bit integers, which a double holds exactly, so the quantised
        // path can cast them back without loss.
        for (const int64_t value : access.ReadIntegers(field, offset + channels, 4, true)) {
            table.push_back(static_cast<double>(value));
        }
    } else {
        table = access.ReadVector(field, offset + channels, element);
    }
    // After this, entry 0 belongs to the first valid channel, so callers index by the tensor's own
    // channel. With an offset of 2 and 8 channels, 10 entries are read and the first 2 dropped.
    table.erase(table.begin(), table.begin() + offset);
    return table;
}

// Computes each value in double and narrows it once at the end, so kChannelMulAdd and the like
// have no half-precision rounding between their steps. Zero points, multipliers and shifts play no
// part here.
Tensor HalfElementWise(const Access& access, const Tensor& a, uint32_t code, Element output) {
    const Command& command = access.GetCommand();
    Tensor b;
    if (TakesSecondTensor(code)) {
        b = SecondOperand(access, a);
    }
    std::vector<double> multiply;
    std::vector<double> add;
    if (code == kChannelMul || code == kChannelMulAdd) {
        multiply = ChannelTable(access, RegFieldId::BnMultAddr, a.c, Element::Half, false);
    }
    if (code == kChannelAdd || code == kChannelMulAdd) {
        add = ChannelTable(access, RegFieldId::BnAddAddr, a.c, Element::Half, false);
    }
    Tensor result = a;
    result.element = output;
    for (size_t i = 0; i < a.values.size(); ++i) {
        const double x = a.values[i];
        const uint32_t c = static_cast<uint32_t>(i % a.c);
        double value = 0.0;
        switch (code) {
            case kChannelAdd:
                value = x + add[c];
                break;
            case kChannelMul:
                value = x * multiply[c];
                break;
            case kChannelMulAdd:
                value = x * multiply[c] + add[c];
                break;
            case kAbs:
                value = std::fabs(x);
                break;
            case kAdd:
                value = x + b.values[i];
                break;
            case kSub:
                value = x - b.values[i];
                break;
            case kReverseSub:
                value = b.values[i] - x;
                break;
            case kMul:
                value = x * b.values[i];
                break;
            case kMax:
                // When exactly one operand is NaN, fmax and fmin return the other one, unlike a
                // plain comparison, whose result would depend on operand order.
                value = std::fmax(x, b.values[i]);
                break;
            case kMin:
                value = std::fmin(x, b.values[i]);
                break;
            case kNeg:
                value = -x;
                break;
            case kSquare:
                value = x * x;
                break;
            default:
                command.Fail(RegFieldId::ElwFunc, "names no element-wise operation");
        }
        result.values[i] = Narrow(value, output);
    }
    return result;
}

}  // namespace

// Half input goes to HalfElementWise. Other input is computed in integers: zero points are
// removed, multipliers applied, the sum or product rounded by one shift, and the output zero point
// added before saturation. The input's element type picks the path, while `output` governs only
// the output zero point and the final narrowing.
Tensor ElementWise(const Access& access, const Tensor& input, Element output) {
    const Command& command = access.GetCommand();
    const uint32_t code = command.Get(RegFieldId::ElwFunc);
    if (IsHalf(input.element)) {
        return HalfElementWise(access, input, code, output);
    }
    // kSquare lies above this range and is computed only for half input. The check also lets the
    // final switch default mean one of kAbs, kNeg, kMax or kMin.
    command.Require(code >= kChannelAdd && code <= kNeg, RegFieldId::ElwFunc,
                    "names no element-wise operation on quantised data");
    const int bias = ShiftBias(input.element);
    const Wide m1 = command.Signed(RegFieldId::ElwRequantMul1StTensorConst);
    const Wide m2 = command.Signed(RegFieldId::ElwRequantMul2NdTensorConst);
    const int s1 = static_cast<int>(command.Get(RegFieldId::ElwRequant1StShiftTensorConst));
    const int s2 = static_cast<int>(command.Get(RegFieldId::ElwRequant2NdShiftTensorConst));
    // With the activation first, the activation's output zero point is this unit's input's.
    const RegFieldId firstZero = command.Has(RegFieldId::EweFuncOrder)
                                     ? RegFieldId::ActiPreluZp
                                     : RegFieldId::ElwRequantAdd1StTensorConst;
    const Wide z1 = ZeroPoint(command.Get(firstZero), input.element);
    const Wide z2 = ZeroPoint(command.Get(RegFieldId::ElwRequantAdd2NdTensorConst), input.element);
    const Wide zo = ZeroPoint(command.Get(RegFieldId::ElwRequantAddOutConst), output);

    Tensor first = input;
    Tensor second;
    if (TakesSecondTensor(code)) {
        second = SecondOperand(access, input);
        if (code <= kReverseSub && command.Has(RegFieldId::EweLargeScaleFor2NdTensor)) {
            // After the swap, z1, m1 and the extra scaling by s2 apply to the tensor loaded
            // second. kSub then subtracts the command's first input from it, and kReverseSub does
            // the opposite. kMul, kMax and kMin are never swapped.
            std::swap(first, second);
        }
    }
    std::vector<double> multiply;
    std::vector<double> add;
    if (code == kChannelMul || code == kChannelMulAdd) {
        multiply = ChannelTable(access, RegFieldId::BnMultAddr, input.c, input.element, false);
    }
    if (code == kChannelAdd || code == kChannelMulAdd) {
        // The additive table is read as 32-bit integers, since its entries join the product at a
        // finer scale than the element type, whereas the multiplicative table above holds plain
        // elements.
        add = ChannelTable(access, RegFieldId::BnAddAddr, input.c, input.element, true);
    }

    Tensor result = input;
    result.element = output;
    for (size_t i = 0; i < input.values.size(); ++i) {
        const auto a = static_cast<Wide>(first.values[i]);
        // Single-tensor and channel-wise codes leave `second` empty; the zero is a placeholder
        // that their cases do not use.
        const Wide b = second.values.empty() ? 0 : static_cast<Wide>(second.values[i]);
        const uint32_t c = static_cast<uint32_t>(i % input.c);
        Wide value = 0;
        switch (code) {
            case kChannelAdd:
                // Scaling the table entry by 2^bias cancels the bias part of the shift, so only s1
                // divides it. An entry of 12 with s1 = 2 adds 12 / 4 = 3 to the result. Sum and
                // product are rounded together, once.
                value = RoundShift((a - z1) * m1 + static_cast<Wide>(add[c]) * (Wide{1} << bias),
                                   bias + s1);
                break;
            case kChannelMul:
                // The multiplier acts as a fraction of 2^31. With a - z1 = 10, an entry 6 above
                // z2, m1 = 2^30 and s1 = 0, the product 60 * 2^30 shifted by 31 gives 30.
                value = RoundShift((a - z1) * (static_cast<Wide>(multiply[c]) - z2) * m1, 31 + s1);
                break;
            case kChannelMulAdd:
                // This case shifts by 31 and not by the bias, so the table entry must be raised by
                // 2^31 to keep the same meaning as in kChannelAdd.
                value = RoundShift((a - z1) * (static_cast<Wide>(multiply[c]) - z2) * m1 +
                                       static_cast<Wide>(add[c]) * (Wide{1} << 31),
                                   31 + s1);
                break;
            case kAdd:
            case kSub:
            case kReverseSub: {
                // The common shift includes s2, and this factor cancels it for the first operand.
                // With s2 = 2, p counts for (a - z1) * m1 / 2^(bias + s1) and q for a quarter of
                // its own such quotient. Both are combined at full precision before the single
                // rounding.
                const Wide p = (a - z1) * m1 * (Wide{1} << s2);
                const Wide q = (b - z2) * m2;
                const Wide combined = code == kAdd ? p + q : code == kSub ? p - q : q - p;
                value = RoundShift(combined, s1 + bias + s2);
                break;
            }
            case kMul:
                value = RoundShift((a - z1) * (b - z2) * m1, 31 + s1);
                break;
            default: {
                Wide g;
                if (code == kAbs) {
                    // Absolute value is the distance from the zero point: with z1 = 10, both 3 and
                    // 17 give 7. Taking the magnitude of the raw value would be wrong for any
                    // nonzero z1.
                    g = a >= z1 ? a - z1 : z1 - a;
                } else if (code == kNeg) {
                    g = z1 - a;
                } else if (code == kMax) {
                    // The raw values are compared and z1 is removed from the winner, so both
                    // operands are read on the first one's scale; z2 and m2 have no effect on kMax
                    // and kMin.
                    g = (a > b ? a : b) - z1;
                } else {
                    g = (a < b ? a : b) - z1;
                }
                value = RoundShift(g * m1, s1 + bias);
                break;
            }
        }
        // The output zero point is added after rounding and before the clamp, so the limits apply
        // to the stored value and not to the zero-based one.
        result.values[i] = Saturate(zo + value, output);
    }
    return result;
}

}  // namespace host::zovsys
