/*
 * Encodes the element-wise operation and the activation of one record into a command. Encode
 * dispatches on the first input's data type to an ElementWiseEncoder, which runs EncodeElwOp and
 * then EncodeActOp on the same command. Integer types turn the tensors' scales and zero points
 * into multipliers, shifts and offsets, steps that Float16 leaves out. The command's EweFuncOrder
 * field decides which unit receives which zero point, so it must hold its final value before
 * Encode runs. The two steps share some offset fields, and there the activation's value is the one
 * that stays.
 */
#include "qavren/proprietary/krix/codegen/ElementWiseEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"
#include "qavren/proprietary/krix/arith/FixedPoint.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/codegen/IOEngine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Shape.h"

namespace qavren::krix::V1_X {
namespace {

using ElwMode = ElementWiseEngineImpl::ElwMode;
using ActMode = ElementWiseEngineImpl::ActMode;

/// The activation codes without a name: one the unit lacks, one that no command carries.
constexpr ActMode kUnimplementedActivation = static_cast<ActMode>(9);
constexpr ActMode kUnencodedActivation = static_cast<ActMode>(13);
constexpr const char* kUnencodedText = "This Activation mode should not be encoded.";

/// A lookup table of 256 entries, as the activation unit counts its size.
constexpr uint64_t kLutSize = 64;

// The check happens on use, so a record may leave a shape null as long as its operation never asks
// for it; ABS, for one, does not read the second input's shape.
const qir::Shape& Get(const qir::Shape* shape) {
    QAVREN_CHECK(shape != nullptr) << "an element-wise record without a shape it needs";
    return *shape;
}

float Scale(const qir::Shape* shape) {
    return Get(shape).GetQuantParams().GetScale();
}

int32_t ZeroPoint(const qir::Shape* shape) {
    return Get(shape).GetQuantParams().GetOffset();
}

// Gives the bit pattern of the half-precision value, not the value converted to an integer,
// because the float registers take raw bits.
uint32_t HalfBits(float value) {
    return Float16(value).GetBits();
}

/// A quotient in steps of a scale, rounded half away from zero and bounded far beyond every
/// element type, so that a sum with a zero point cannot overflow.
int64_t RoundedSteps(float quotient) {
    // Adding a 32-bit zero point to a value of at most 2^40 stays far inside 64 bits. The bound
    // also lies well outside the 16-bit range, so for a far-off limit the element type's own
    // minimum or maximum decides in EncodeReLU.
    constexpr int64_t kBound = int64_t{1} << 40;
    return std::clamp<int64_t>(RoundToInt64(quotient), -kBound, kBound);
}

}  // namespace

/// What every element type's encoder writes alike: the register primitives over the command
/// being written and the record being read.
class ElementWiseEncoderBase {
public:
    ElementWiseEncoderBase(Command& command, const ElementWiseEngineImpl& record)
        : mCommand(command), mRecord(record) {}

protected:
    // Has to run before the requantisation of an addition or subtraction, which may replace
    // ElwFunc when the inputs change places.
    void EncodeGeneral() {
        mCommand.Set(RegFieldId::ElwFunc, static_cast<uint8_t>(mRecord.mElwMode));
    }

    void EncodeRequantOutput() {
        mCommand.SetTruncated(RegFieldId::ElwRequantAddOutConst, ZeroPoint(mRecord.mOutputShape));
    }

    void EncodeRequant1stTensorScale(int32_t multiplier, int32_t shift) {
        WriteRegisterIfNonZero(
            mCommand, RegId::Elw0RquParam,
            {{RegFieldId::ElwRequantMul1StTensorConst, static_cast<uint32_t>(multiplier)}});
        mCommand.SetTruncated(RegFieldId::ElwRequant1StShiftTensorConst, shift);
    }

    void EncodeRequant2ndTensorScale(int32_t multiplier, int32_t shift) {
        WriteRegisterIfNonZero(
            mCommand, RegId::Elw1RquParam,
            {{RegFieldId::ElwRequantMul2NdTensorConst, static_cast<uint32_t>(multiplier)}});
        mCommand.SetTruncated(RegFieldId::ElwRequant2NdShiftTensorConst, shift);
    }

    /// With the activation before the element-wise operation, the first input enters through
    /// the activation unit and its zero point goes there.
    void EncodeRequant1stTensorOffset(int32_t zeroPoint) {
        if (ActivationFirst()) {
            mCommand.SetTruncated(RegFieldId::ActiPreluZp, zeroPoint);
        } else {
            mCommand.SetTruncated(RegFieldId::ElwRequantAdd1StTensorConst, zeroPoint);
        }
    }

    void EncodeRequant2ndTensorOffset(int32_t zeroPoint) {
        mCommand.SetTruncated(RegFieldId::ElwRequantAdd2NdTensorConst, zeroPoint);
    }

    void EncodeReluInputOffset(int32_t zeroPoint) {
        // The counterpart of EncodeRequant1stTensorOffset: with the activation first, the
        // activation's input zero point goes into the element-wise unit's first offset field. In
        // the other order nothing is written here.
        if (ActivationFirst()) {
            mCommand.SetTruncated(RegFieldId::ElwRequantAdd1StTensorConst, zeroPoint);
        }
    }

    /// The two-tensor set-up: the second input's layout as the weight port reads it, or its
    /// broadcast over width and height.
    void EncodeElementWiseGeneral() {
        switch (mRecord.mBroadcastMode) {
            case hardware::BroadcastMode::GLB:
                QAVREN_LOG(FATAL) << __PRETTY_FUNCTION__ << " unimplemented "
                                  << "hardware::BroadcastMode::GLB";
                break;
            case hardware::BroadcastMode::XY:
                // The broadcast set-up replaces everything below: no pitch is needed, and the
                // second input's pitches and padding are not written.
                EncodeXYBroadcasting();
                return;
            case hardware::BroadcastMode::NONE:
                break;
        }
        QAVREN_CHECK(mRecord.mInput2Pitch != nullptr) << "a second input without its pitch";
        const CommandPitch& pitch = *mRecord.mInput2Pitch;
        mCommand.SetTruncated(RegFieldId::Input2NdActiCFrontInvalidSize,
                              mRecord.mInput2CFrontInvalid);
        mCommand.SetTruncated(RegFieldId::Input2NdActi1C4CInvalidXSize, mRecord.mInput2InvalidX);
        const PitchQuantities quantities = GetPitchQuantities(pitch);
        WriteRegisterIfNonZero(mCommand, RegId::InputWtPitch0,
                               {{RegFieldId::Input0WeightPitchFhSize, quantities.plane}});
        WriteRegisterIfNonZero(mCommand, RegId::InputWtPitch1,
                               {{RegFieldId::Input1WeightPitchFwSize, quantities.width}});
        WriteRegisterIfNonZero(mCommand, RegId::InputWtPitch2,
                               {{RegFieldId::Input2WeightPitchCSize, quantities.channel}});
        // The batch pitch depends on the second input's own element type, not the first's, so this
        // path needs both its shape and its pitch.
        const auto batchPitch = static_cast<uint32_t>(
            ComputeBatchPitch(Get(mRecord.mInput2Shape).GetDataType(), pitch));
        WriteRegisterIfNonZero(mCommand, RegId::InputActi1BatchPitch,
                               {{RegFieldId::InputActi2BatchPitchSize, batchPitch}});
        const ElwPadding& padding = mRecord.mPadding;
        // The four side paddings are cut to four bits each, which gives them a range of 0 to 15;
        // the front and back paddings below are passed without a mask.
        WriteRegisterIfNonZero(
            mCommand, RegId::Ewe0TwoTensorFunc,
            {{RegFieldId::EwePadVal2NdTensor, static_cast<uint16_t>(mRecord.mPadValue)},
             {RegFieldId::EweTileTopPad2NdTensor, padding.mTop & 0xFu},
             {RegFieldId::EweTileBottomPad2NdTensor, padding.mBottom & 0xFu},
             {RegFieldId::EweTileLeftPad2NdTensor, padding.mLeft & 0xFu},
             {RegFieldId::EweTileRightPad2NdTensor, padding.mRight & 0xFu}});
        WriteRegisterIfNonZero(mCommand, RegId::Ewe1TwoTensorFunc,
                               {{RegFieldId::EweTileFrontPad2NdTensor, padding.mFront},
                                {RegFieldId::EweTileBackPad2NdTensor, padding.mBack}});
        EncodeGeneral();
    }

    void EncodeXYBroadcasting() {
        // Set for whichever two-tensor operation is broadcast, additions and maxima as well as
        // products.
        mCommand.Set(RegFieldId::CfgBnMulUpd, 1);
        mCommand.Set(RegFieldId::CfgBn1ChEn, GetWeight1CMode());
        mCommand.Set(RegFieldId::EweXyBroadcastingMode,
                     static_cast<uint32_t>(mRecord.mBroadcastMode));
        EncodeGeneral();
    }

    /// 1 when the second input has one channel.
    uint8_t GetWeight1CMode() const {
        return Get(mRecord.mInput2Shape).GetDimensions().GetLastSize() == 1 ? 1 : 0;
    }

    /// The whole ActiFunc register: the function code with `zeroPoint` as the activation's zero
    /// point, every other field 0.
    void EncodeActiFunc(int32_t zeroPoint = 0) {
        // The zero point is reduced to its low byte, so -128 is written as 0x80. Callers that put
        // another value into ActiPreluZp must do so after this call.
        WriteRegisterIfNonZero(mCommand, RegId::ActiFunc,
                               {{RegFieldId::ActiFunc, static_cast<uint8_t>(mRecord.mActMode)},
                                {RegFieldId::ActiPreluZp, static_cast<uint8_t>(zeroPoint)}});
    }

    void WriteWord(RegId reg, RegFieldId field, uint32_t word) {
        WriteRegisterIfNonZero(mCommand, reg, {{field, word}});
    }

    bool ActivationFirst() const { return mCommand.Get(RegFieldId::EweFuncOrder) == 1; }

    // Both are references: the fields land directly in the caller's command, and the command and
    // the record must outlive the encoder.
    Command& mCommand;
    const ElementWiseEngineImpl& mRecord;
};

/// The encoder of one element type: the 8-bit and 16-bit integer types requantise, Float16 does
/// not. Exists only while a record is encoded.
template <typename T>
class ElementWiseEncoder : public ElementWiseEncoderBase {
public:
    using ElementWiseEncoderBase::ElementWiseEncoderBase;

    // Tested with if constexpr, so the integer branches are not even instantiated for Float16 and
    // the fixed-point helpers need no version for it.
    static constexpr bool kIsFloat = std::is_same_v<T, Float16>;

    bool EncodeElwOp() {
        switch (mRecord.mElwMode) {
            // No operation means that ElwFunc is not written here either.
            case ElwMode::NONE:
                break;
            case ElwMode::CHW_ADD:
                EncodeChannelWiseAdd();
                break;
            case ElwMode::CHW_MUL:
                EncodeChannelWiseMul();
                break;
            case ElwMode::CHW_MULADD:
                EncodeChannelWiseMulAdd();
                break;
            case ElwMode::ABS:
            case ElwMode::NEG:
            case ElwMode::SQUARE:
                EncodeSingleElwOp();
                break;
            // The three share one path, and ElwFunc alone tells them apart; that is why an
            // exchange of the inputs can be made good by changing the code.
            case ElwMode::ADD:
            case ElwMode::SUB:
            case ElwMode::RSUB:
                EncodeElementWiseAdd();
                break;
            case ElwMode::MUL:
                EncodeElementWiseMul();
                break;
            case ElwMode::MAX:
            case ElwMode::MIN:
                EncodeElementWiseMax();
                break;
            case ElwMode::INSUB:
                QAVREN_LOG(FATAL) << "Unimplemented element-wise OP - INSUB.";
                break;
        }
        return true;
    }

    bool EncodeActOp() {
        // These two codes have no enumerator to list as a case, so they are compared first; in the
        // switch they would fall to the default, which writes nothing.
        if (mRecord.mActMode == kUnimplementedActivation) {
            QAVREN_LOG(FATAL) << "Unimplemented Activation mode.";
        }
        if (mRecord.mActMode == kUnencodedActivation) {
            QAVREN_LOG(FATAL) << kUnencodedText;
        }
        switch (mRecord.mActMode) {
            case ActMode::NONE:
                break;
            case ActMode::SIGMOID:
            case ActMode::TANH:
            case ActMode::EXP:
            case ActMode::ELU:
            case ActMode::RCP:
            case ActMode::SQRT:
                EncodeActLut();
                break;
            // These two take their bounds from the record. RELU below ignores the record's bounds
            // and supplies its own.
            case ActMode::RELU1:
            case ActMode::CLIP:
                EncodeReLU(mRecord.mActMin, mRecord.mActMax);
                break;
            case ActMode::RELU:
                EncodeReLU(0.0f, ReLUUpperBound());
                break;
            case ActMode::PRELU:
                EncodePReLU();
                break;
            case ActMode::HARDSWISH:
                QAVREN_LOG(FATAL) << kUnencodedText;
                break;
            default:
                break;
        }
        return true;
    }

private:
    // Taken off the shift of the first slot in additions, subtractions and EncodeEwePostRequant;
    // products take off 31 instead.
    static constexpr int32_t kShiftBias = elw_helper::kShiftBias<T>;

    float S1() const { return Scale(mRecord.mInput1Shape); }
    float S2() const { return Scale(mRecord.mInput2Shape); }
    float So() const { return Scale(mRecord.mOutputShape); }
    int32_t Z1() const { return ZeroPoint(mRecord.mInput1Shape); }
    int32_t Z2() const { return ZeroPoint(mRecord.mInput2Shape); }
    int32_t Zo() const { return ZeroPoint(mRecord.mOutputShape); }

    void EncodeChannelWiseAdd() {
        EncodeGeneral();
        if constexpr (!kIsFloat) {
            // One pair is derived from all three scales. The second input's zero point is not
            // written on this path, only those of the first input and the output.
            const auto [multiplier, shift] =
                elw_helper::GetBnAddMultiplierAndShift<T>(S1(), S2(), So());
            EncodeRequantOutput();
            EncodeRequant1stTensorScale(multiplier, shift);
            EncodeRequant1stTensorOffset(Z1());
        }
        // Needed for Float16 too, so it stands outside the integer branch.
        mCommand.Set(RegFieldId::CfgBnAddUpd, 1);
    }

    void EncodeChannelWiseMul() {
        EncodeGeneral();
        if constexpr (!kIsFloat) {
            EncodeMultiplication(static_cast<double>(S1() * S2() / So()));
        }
        mCommand.Set(RegFieldId::CfgBnMulUpd, 1);
    }

    void EncodeChannelWiseMulAdd() {
        EncodeGeneral();
        if constexpr (!kIsFloat) {
            // Widened to double before multiplying, whereas the two plain products compute in
            // float and widen the result. The factors can differ in their last bits, so merging
            // the expressions could change the encoded multiplier.
            const double factor = double{S1()} * double{S2()} / double{So()};
            EncodeMultiplication(factor);
        }
        mCommand.Set(RegFieldId::CfgBnMulUpd, 1);
        mCommand.Set(RegFieldId::CfgBnAddUpd, 1);
    }

    void EncodeSingleElwOp() {
        EncodeGeneral();
        if constexpr (!kIsFloat) {
            EncodeEwePostRequant();
        }
    }

    void EncodeElementWiseAdd() {
        // Comes first because it writes ElwFunc, which the requantisation may then overwrite.
        EncodeElementWiseGeneral();
        if constexpr (!kIsFloat) {
            RequantElementWiseAddSub();
        }
    }

    void EncodeElementWiseMul() {
        EncodeElementWiseGeneral();
        if constexpr (!kIsFloat) {
            EncodeMultiplication(static_cast<double>(S1() * S2() / So()));
        }
    }

    void EncodeElementWiseMax() {
        EncodeElementWiseGeneral();
        if constexpr (!kIsFloat) {
            EncodeEwePostRequant();
        }
    }

    /// A product of the two inputs scaled by a factor below 1, each input less its zero point.
    void EncodeMultiplication(double factor) {
        // With scales 0.5 and 0.25 and an output scale of 0.5 the factor is 0.25. Inputs 10 and 8
        // steps above their zero points multiply to 80, which becomes 20 output steps: 5.0 times
        // 2.0 is 10.0, or 20 steps of 0.5.
        int multiplier = 0;
        int shift = 0;
        elw_helper::GetElwMultiplier<T, false>(factor, multiplier, shift);
        EncodeRequantOutput();
        // The single factor already holds both input scales, so the second tensor's multiplier and
        // shift are not written.
        EncodeRequant1stTensorScale(multiplier, shift - 31);
        EncodeRequant1stTensorOffset(Z1());
        EncodeRequant2ndTensorOffset(Z2());
    }

    /// Only the first input's scale enters: max and min take both inputs in one scale.
    void EncodeEwePostRequant() {
        int multiplier = 0;
        int shift = 0;
        // Unlike a product's factor, this ratio may exceed 1: an input scale of 0.5 and an output
        // scale of 0.25 give 2, so ten input steps become twenty output steps.
        elw_helper::GetElwMultiplier<T, true>(double{S1()} / double{So()}, multiplier, shift);
        // Only this path turns on EweRquEn; products and additions write their scales without it.
        mCommand.Set(RegFieldId::EweRquEn, 1);
        EncodeRequantOutput();
        EncodeRequant1stTensorScale(multiplier, shift - kShiftBias);
        EncodeRequant1stTensorOffset(Z1());
    }

    /// The unit scales its first input by the larger factor and brings the second to it: when
    /// the second input has the larger one, the inputs change places and a subtraction turns
    /// round.
    void RequantElementWiseAddSub() {
        const auto [m1, t1, m2, t2] =
            elw_helper::GetElwAddMultipliersAndShifts<T>(S1(), S2(), So());
        // Only the shifts are compared, and equal shifts keep the order. The choice keeps the
        // second slot's relative shift from being negative: t1 = 5 and t2 = 3 exchange the inputs
        // and give the second slot a shift of 2, while t1 = 3 and t2 = 5 keep the order and also
        // give 2.
        if (t1 > t2) {
            mCommand.Set(RegFieldId::EweLargeScaleFor2NdTensor, 1);
            // After the exchange the first slot stands for the second input, so a - b has to be
            // encoded as the reversed subtraction of (b, a), and the other way round. An addition
            // is symmetric and keeps its code.
            if (mRecord.mElwMode == ElwMode::RSUB) {
                mCommand.Set(RegFieldId::ElwFunc, static_cast<uint8_t>(ElwMode::SUB));
            } else if (mRecord.mElwMode == ElwMode::SUB) {
                mCommand.Set(RegFieldId::ElwFunc, static_cast<uint8_t>(ElwMode::RSUB));
            }
            EncodeRequantOutput();
            EncodeRequant1stTensorScale(m2, t2 - kShiftBias);
            EncodeRequant2ndTensorScale(m1, t1 - t2);
            // The zero points cross over along with the multipliers; each must stay with the input
            // whose scale shares its slot.
            EncodeRequant1stTensorOffset(Z2());
            EncodeRequant2ndTensorOffset(Z1());
            return;
        }
        // In this order EweLargeScaleFor2NdTensor is not written and keeps what the command
        // already holds.
        EncodeRequantOutput();
        EncodeRequant1stTensorScale(m1, t1 - kShiftBias);
        EncodeRequant2ndTensorScale(m2, t2 - t1);
        EncodeRequant1stTensorOffset(Z1());
        EncodeRequant2ndTensorOffset(Z2());
    }

    /// The upper bound of a plain ReLU: the largest code, in the input's terms.
    float ReLUUpperBound() const {
        if constexpr (kIsFloat) {
            return 0.0f;
        } else {
            const float scale = S1();
            const int32_t zeroPoint = Z1();
            const auto distance = static_cast<float>(255 - zeroPoint);
            return static_cast<float>(zeroPoint) + std::round(scale * distance / scale);
        }
    }

    void EncodeActLut() {
        EncodeActiFunc();
        // The float path sets no table size or table update; ELU alone adds a constant, a negative
        // multiplier of 1.
        if constexpr (kIsFloat) {
            if (mRecord.mActMode == ActMode::ELU) {
                WriteWord(RegId::ActiPreluNegMulConst, RegFieldId::ActiPreluNegMulConst,
                          HalfBits(1.0f));
            }
        } else {
            mCommand.Set(RegFieldId::ActiLutSize, kLutSize);
            mCommand.Set(RegFieldId::CfgLutUpd, 1);
        }
    }

    void EncodeReLU(float lower, float upper) {
        // Must precede EncodeActiPostRequant, which puts the output's zero point into a field of
        // the register composed here.
        EncodeActiFunc();
        if constexpr (kIsFloat) {
            WriteRegisterIfNonZero(mCommand, RegId::ActiReluMinMax,
                                   {{RegFieldId::ActiReluMin, HalfBits(lower)},
                                    {RegFieldId::ActiReluMax, HalfBits(upper)}});
        } else {
            constexpr int64_t kMin = std::numeric_limits<T>::min();
            constexpr int64_t kMax = std::numeric_limits<T>::max();
            // The limits are codes of the input, not of the output, so they use the first input's
            // scale and zero point although the result is rescaled.
            const float scale = S1();
            // With an int8 element, scale 0.25 and zero point -10, the bounds 0 and 6 are 0 and 24
            // steps, giving -10 and 14. An upper bound of 100 would be 400 steps, or code 390, and
            // is held at 127.
            const int64_t low = std::max(Z1() + RoundedSteps(lower / scale), kMin);
            const int64_t high = std::min(Z1() + RoundedSteps(upper / scale), kMax);
            EncodeActiPostRequant();
            // The mask keeps a negative limit's two's complement within its 16-bit field: -10 is
            // written as 0xFFF6.
            WriteRegisterIfNonZero(
                mCommand, RegId::ActiReluMinMax,
                {{RegFieldId::ActiReluMin, static_cast<uint64_t>(low) & 0xFFFF},
                 {RegFieldId::ActiReluMax, static_cast<uint64_t>(high) & 0xFFFF}});
        }
    }

    /// The pair of a factor as the activation unit takes it.
    static std::pair<int, int> ActivationPair(double factor) {
        // The factor is first split in the ordinary way, then adjusted to what the activation unit
        // accepts for this element type. Positive slopes, negative slopes and the plain rescaling
        // all pass through here, so they share one format.
        int multiplier = 0;
        int shift = 0;
        elw_helper::GetOrdinaryMultiplier(factor, multiplier, shift);
        elw_helper::AdjustMultiplierShiftForPRelu<T>(multiplier, shift);
        return {multiplier, shift};
    }

    void EncodeActiPostRequant() {
        const auto [multiplier, shift] = ActivationPair(double{S1()} / double{So()});
        mCommand.Set(RegFieldId::ActiRquEn, 1);
        WriteWord(RegId::ActiPreluPosMulConst, RegFieldId::ActiPreluPosMulConst,
                  static_cast<uint32_t>(multiplier));
        mCommand.SetTruncated(RegFieldId::ActiPreluPosShiftConst, shift);
        // The same placement as EncodeReluInputOffset makes for PReLU: the input's zero point
        // moves to the element-wise unit's field when the activation runs first.
        if (ActivationFirst()) {
            mCommand.SetTruncated(RegFieldId::ElwRequantAdd1StTensorConst, Z1());
        }
        // With the activation first, EncodeElwOp may have left the first input's zero point in
        // this field; the output's replaces it, so this has to come later.
        mCommand.SetTruncated(RegFieldId::ActiPreluZp, Zo());
    }

    void EncodePReLU() {
        // A NaN slope marks slopes given per channel rather than one for the whole tensor. NaN
        // never equals itself, so the test needs isnan.
        const bool perChannel = std::isnan(mRecord.mNegSlope);
        if constexpr (kIsFloat) {
            EncodeActiFunc();
            if (!perChannel) {
                WriteWord(RegId::ActiPreluNegMulConst, RegFieldId::ActiPreluNegMulConst,
                          HalfBits(mRecord.mNegSlope));
            } else {
                // Two update flags suffice for float slopes; the integer path below also updates
                // shifts, because its slopes are multiplier and shift pairs.
                mCommand.Set(RegFieldId::CfgPreluConstChannelwiseEn, 1);
                mCommand.Set(RegFieldId::CfgPreluMulUpd, 1);
            }
        } else {
            const auto ratio = static_cast<double>(S1() / So());
            EncodeReluInputOffset(Z1());
            // Each slope is folded into the rescaling from input to output. A positive slope of 1
            // with scales 0.5 and 0.25 gives a factor of 2.
            const auto [positive, positiveShift] =
                ActivationPair(static_cast<double>(mRecord.mPosSlope) * ratio);
            WriteWord(RegId::ActiPreluPosMulConst, RegFieldId::ActiPreluPosMulConst,
                      static_cast<uint32_t>(positive));
            mCommand.SetTruncated(RegFieldId::ActiPreluPosShiftConst, positiveShift);
            EncodeActiFunc(Zo());
            // The positive pair is already written and serves all channels. Returning here also
            // keeps the NaN slope from reaching ActivationPair below.
            if (perChannel) {
                mCommand.Set(RegFieldId::CfgPreluConstChannelwiseEn, 1);
                mCommand.Set(RegFieldId::CfgPreluMulUpd, 1);
                mCommand.Set(RegFieldId::CfgPreluShiftUpd, 1);
                return;
            }
            // A slope of 0.25 with a ratio of 2 gives 0.5: ten input steps below the zero point
            // become five output steps below the output's.
            const auto [negative, negativeShift] =
                ActivationPair(static_cast<double>(mRecord.mNegSlope) * ratio);
            WriteWord(RegId::ActiPreluNegMulConst, RegFieldId::ActiPreluNegMulConst,
                      static_cast<uint32_t>(negative));
            mCommand.SetTruncated(RegFieldId::ActiPreluNegShiftConst, negativeShift);
        }
    }
};

/// Runs the encoder of the first input's element type.
struct SetupElementWiseEngineByType {
    // Only the hardware type selects the encoder; the other parameters are not used, so source
    // types mapped to one hardware type are encoded alike.
    template <typename Source, typename Hardware, hardware::Data data, bool quantized>
    struct Dispatchee {
        static bool Run(Command& command, const ElementWiseEngineImpl& record) {
            ElementWiseEncoder<Hardware> encoder(command, record);
            // The operation must be encoded before the activation, since the activation may
            // replace offsets written by the first step. The && also skips the activation if the
            // first step reports failure.
            return encoder.EncodeElwOp() && encoder.EncodeActOp();
        }
    };

    static bool Apply(qir::DataType type, Command& command, const ElementWiseEngineImpl& record) {
        return TypeDispatch<Dispatchee>(type, command, record);
    }
};

bool ElementWiseEngineImpl::Encode() {
    // The first input's shape is required even for a record with only an activation, because its
    // element type selects the encoder.
    return SetupElementWiseEngineByType::Apply(Get(mInput1Shape).GetDataType(), mCommand, *this);
}

}  // namespace qavren::krix::V1_X
