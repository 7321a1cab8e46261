/*
 * Checks the register fields that an element-wise or activation record writes into a command. A
 * test sets the record's modes, shapes and options, calls Encode and reads the fields back from
 * the command. For integer types, scales become a multiplier and a right shift, and the shift
 * field holds the shift less a bias that depends on the operation and the data type. Some tests
 * fill a register beforehand, to tell a field that Encode clears from one that it leaves alone.
 */
#include "qavren/proprietary/krix/codegen/ElementWiseEngine.h"

#include <cmath>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Shape.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using ElwMode = ElementWiseEngineImpl::ElwMode;
using ActMode = ElementWiseEngineImpl::ActMode;
using hardware::BroadcastMode;

const DataType kUInt8(DataType::UInt8, true, true);
const DataType kInt8(DataType::Int8, true);
const DataType kInt16(DataType::Int16, true);
// As a fraction of 2^31 this multiplier is 0.5. Every factor that is a power of two normalises to
// it, so such cases differ only in their shift.
constexpr uint32_t kHalf = 1u << 30;
// Written to a register before Encode; reading it back afterwards shows that Encode left the
// register alone.
constexpr uint32_t kUntouched = 0xA5A5'A5A5;

// One batch of 2 rows, 4 columns and 8 channels, 64 elements in all, which the pitch checks below
// rely on.
qir::Shape Tensor(DataType type, float scale, int32_t zeroPoint = 0) {
    return qir::Shape(type, {1, 2, 4, 8}, scale, zeroPoint);
}

/// The second input: 8 channels, 4 columns, 2 rows.
CommandPitch SecondPitch(DataType type) {
    CommandPitch pitch;
    pitch.mStrides = qir::Pitch{4, 2, 8};
    pitch.mDataType = type;
    return pitch;
}

// Holds one record together with its shapes, pitch and command. The record keeps addresses, not
// copies, so a test can assign a new shape to input1 or output and the next Encode works with it.
class ElementWiseEngineTest : public ::testing::Test {
protected:
    // Sets only the two modes, the first input and the output; whatever was set earlier, such as a
    // second input, stays in the record. The reference returned lets a caller set one more field
    // or encode at once.
    ElementWiseEngineImpl& Record(ElwMode elw, ActMode act = ActMode::NONE) {
        record.mElwMode = elw;
        record.mActMode = act;
        record.mInput1Shape = &input1;
        record.mOutputShape = &output;
        return record;
    }

    // Adds a second input that is a full tensor and therefore needs a pitch. The broadcast test
    // sets its record up by hand, without one.
    ElementWiseEngineImpl& TwoTensors(ElwMode elw) {
        Record(elw);
        record.mInput2Shape = &input2;
        record.mInput2Pitch = &pitch;
        return record;
    }

    void Encode() { EXPECT_TRUE(record.Encode()); }

    // The zero points 3, 7 and 9 all differ, so a field filled from the wrong tensor shows up.
    qir::Shape input1 = Tensor(kUInt8, 0.5f, 3);
    qir::Shape input2 = Tensor(kUInt8, 0.25f, 7);
    qir::Shape output = Tensor(kUInt8, 1.0f, 9);
    CommandPitch pitch = SecondPitch(kUInt8);
    // Members are initialised in the order of their declaration, so the command has to stand
    // before the record that is constructed from it.
    Command command;
    ElementWiseEngineImpl record{command};
};

TEST_F(ElementWiseEngineTest, AnAdditionRequantisesTheInputWithTheLargerFactorFirst) {
    struct Case {
        ElwMode mode;
        float s1;
        float s2;
        // The expected code after any change of places. With its inputs swapped, a subtraction
        // must be encoded as the reverse one to keep the sign of its result: SUB then expects 7
        // and RSUB 6, while ADD keeps 5.
        uint32_t code;
        uint32_t swapped;
    } const kCases[] = {
        // 0.5 = 2^30 x 2^-31 and 0.25 = 2^30 x 2^-32: the first input's factor is larger.
        {ElwMode::ADD, 0.5f, 0.25f, 5, 0},
        {ElwMode::SUB, 0.5f, 0.25f, 6, 0},
        {ElwMode::RSUB, 0.5f, 0.25f, 7, 0},
        // The larger factor on the second input: the inputs change places.
        {ElwMode::ADD, 0.25f, 0.5f, 5, 1},
        {ElwMode::SUB, 0.25f, 0.5f, 7, 1},
        {ElwMode::RSUB, 0.25f, 0.5f, 6, 1},
    };
    for (const Case& test : kCases) {
        // A new command for each case, so that no field is left over from the one before.
        Command fresh;
        ElementWiseEngineImpl engine(fresh);
        const qir::Shape first = Tensor(kUInt8, test.s1, 3);
        const qir::Shape second = Tensor(kUInt8, test.s2, 7);
        engine.mElwMode = test.mode;
        engine.mInput1Shape = &first;
        engine.mInput2Shape = &second;
        engine.mInput2Pitch = &pitch;
        engine.mOutputShape = &output;
        EXPECT_TRUE(engine.Encode());
        EXPECT_EQ(fresh.Get(RegFieldId::ElwFunc), test.code) << test.s1;
        EXPECT_EQ(fresh.Get(RegFieldId::EweLargeScaleFor2NdTensor), test.swapped);
        // Shift 31 less 11, and the second factor one step further.
        EXPECT_EQ(fresh.GetRegister(RegId::Elw0RquParam), kHalf);
        EXPECT_EQ(fresh.GetRegister(RegId::Elw1RquParam), kHalf);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequant1StShiftTensorConst), 20u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequant2NdShiftTensorConst), 1u);
        // Each zero point travels with its input, so the 7 moves to the first field when the
        // inputs change places; the output's 9 stays where it is.
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAdd1StTensorConst), test.swapped ? 7u : 3u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAdd2NdTensorConst), test.swapped ? 3u : 7u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAddOutConst), 9u);
        // An addition leaves this enable at 0, whereas maximum, minimum and the one-input
        // operations set it.
        EXPECT_EQ(fresh.Get(RegFieldId::EweRquEn), 0u);
    }

    // Equal factors change nothing.
    Command tie;
    ElementWiseEngineImpl engine(tie);
    engine.mElwMode = ElwMode::SUB;
    engine.mInput1Shape = &input1;
    // The same shape on both sides makes the factors equal. Only a strictly larger second factor
    // swaps the inputs, so SUB keeps its code and the extra shift is 0.
    engine.mInput2Shape = &input1;
    engine.mInput2Pitch = &pitch;
    engine.mOutputShape = &output;
    EXPECT_TRUE(engine.Encode());
    EXPECT_EQ(tie.Get(RegFieldId::ElwFunc), 6u);
    EXPECT_EQ(tie.Get(RegFieldId::EweLargeScaleFor2NdTensor), 0u);
    EXPECT_EQ(tie.Get(RegFieldId::ElwRequant2NdShiftTensorConst), 0u);
}

TEST_F(ElementWiseEngineTest, TheSecondInputIsReadThroughTheWeightPort) {
    TwoTensors(ElwMode::ADD);
    record.mInput2CFrontInvalid = 2;
    record.mInput2InvalidX = 3;
    // Six different amounts, so that each can be recognised at its place in the two registers
    // below.
    record.mPadding = {1, 2, 3, 4, 5, 6};
    // As a 16-bit value -2 is 0xFFFE. Its sign bits must not spill into the padding nibbles that
    // share the register.
    record.mPadValue = -2;
    Encode();
    EXPECT_EQ(command.Get(RegFieldId::Input2NdActiCFrontInvalidSize), 2u);
    EXPECT_EQ(command.Get(RegFieldId::Input2NdActi1C4CInvalidXSize), 3u);
    // 8 channels x 4 columns x 2 rows a batch, 32 a row, 8 a column, a byte an element.
    EXPECT_EQ(command.GetRegister(RegId::InputWtPitch0), 64u);
    EXPECT_EQ(command.GetRegister(RegId::InputWtPitch1), 32u);
    EXPECT_EQ(command.GetRegister(RegId::InputWtPitch2), 8u);
    // The batch pitch is expected in a second register as well, with the same 64 bytes.
    EXPECT_EQ(command.GetRegister(RegId::InputActi1BatchPitch), 64u);
    // Pad value, then top 1, bottom 3, left 4, right 2 in nibbles from bit 16.
    EXPECT_EQ(command.GetRegister(RegId::Ewe0TwoTensorFunc), 0x2431'FFFEu);
    // The last two padding amounts have a register of their own, with 5 in the low half and 6 in
    // the high half.
    EXPECT_EQ(command.GetRegister(RegId::Ewe1TwoTensorFunc), 0x0006'0005u);

    // A 16-bit second input takes two bytes an element.
    Command wide;
    ElementWiseEngineImpl engine(wide);
    const qir::Shape first = Tensor(kInt16, 0.5f);
    const qir::Shape second = Tensor(kInt16, 0.25f);
    const qir::Shape result = Tensor(kInt16, 1.0f);
    engine.mElwMode = ElwMode::ADD;
    engine.mInput1Shape = &first;
    engine.mInput2Shape = &second;
    // The fixture's pitch still carries kUInt8. The 128 bytes expected below, 64 elements of two
    // bytes, therefore follow the shape's data type and not the pitch's.
    engine.mInput2Pitch = &pitch;
    engine.mOutputShape = &result;
    EXPECT_TRUE(engine.Encode());
    EXPECT_EQ(wide.GetRegister(RegId::InputActi1BatchPitch), 128u);
    // Shift 31 less 19.
    EXPECT_EQ(wide.Get(RegFieldId::ElwRequant1StShiftTensorConst), 12u);
}

TEST_F(ElementWiseEngineTest, ABroadcastAdditionWritesNoLayoutOfTheSecondInput) {
    const qir::Shape oneChannel(kUInt8, {1, 1, 1, 1}, 0.25f, 7);
    struct Case {
        const qir::Shape* second;
        uint32_t oneChannelMode;
    } const kCases[] = {{&input2, 0}, {&oneChannel, 1}};
    for (const Case& test : kCases) {
        Command fresh;
        // Marks the pitch register of the second input. A broadcast must not write it, and the
        // engine below is given no pitch to write.
        fresh.SetRegister(RegId::InputWtPitch0, kUntouched);
        ElementWiseEngineImpl engine(fresh);
        engine.mElwMode = ElwMode::ADD;
        engine.mInput1Shape = &input1;
        engine.mInput2Shape = test.second;
        engine.mOutputShape = &output;
        engine.mBroadcastMode = BroadcastMode::XY;
        // Padding is set on purpose: a broadcast does not encode it, so the register that would
        // hold it stays 0.
        engine.mPadding = {1, 1, 1, 1, 0, 0};
        EXPECT_TRUE(engine.Encode());
        EXPECT_EQ(fresh.GetRegister(RegId::InputWtPitch0), kUntouched);
        EXPECT_EQ(fresh.GetRegister(RegId::Ewe0TwoTensorFunc), 0u);
        EXPECT_EQ(fresh.Get(RegFieldId::CfgBnMulUpd), 1u);
        // The two second inputs have the same scale and zero point and differ only in shape, so
        // this is the one expectation that changes between the cases.
        EXPECT_EQ(fresh.Get(RegFieldId::CfgBn1ChEn), test.oneChannelMode);
        EXPECT_EQ(fresh.Get(RegFieldId::EweXyBroadcastingMode), 2u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwFunc), 5u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequant1StShiftTensorConst), 20u);
    }
}

TEST_F(ElementWiseEngineTest, MaximumAndOneInputOperationsTakeTheFirstScaleOnly) {
    // 0.5 / 0.25 = 2 = 2^30 x 2^-29: shift 29 less 11.
    output = Tensor(kUInt8, 0.25f, 9);
    for (const ElwMode mode : {ElwMode::MAX, ElwMode::MIN, ElwMode::ABS, ElwMode::NEG}) {
        Command fresh;
        ElementWiseEngineImpl engine(fresh);
        engine.mElwMode = mode;
        engine.mInput1Shape = &input1;
        // Set for ABS and NEG too, although they have one input. The second multiplier and the
        // second zero point below must stay 0 in all four modes.
        engine.mInput2Shape = &input2;
        engine.mInput2Pitch = &pitch;
        engine.mOutputShape = &output;
        EXPECT_TRUE(engine.Encode());
        // No inputs change places here, so the register code is the mode's own value.
        EXPECT_EQ(fresh.Get(RegFieldId::ElwFunc), static_cast<uint32_t>(mode));
        EXPECT_EQ(fresh.GetRegister(RegId::Elw0RquParam), kHalf);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequant1StShiftTensorConst), 18u);
        EXPECT_EQ(fresh.Get(RegFieldId::EweRquEn), 1u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAdd1StTensorConst), 3u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAdd2NdTensorConst), 0u);
        EXPECT_EQ(fresh.GetRegister(RegId::Elw1RquParam), 0u);
    }

    // With the activation first, the first input's zero point goes to the activation unit.
    command.Set(RegFieldId::EweFuncOrder, 1);
    Record(ElwMode::ABS);
    Encode();
    EXPECT_EQ(command.Get(RegFieldId::ActiPreluZp), 3u);
    // The zero point is expected in one of the two units only; if it were written to both, it
    // would be applied twice.
    EXPECT_EQ(command.Get(RegFieldId::ElwRequantAdd1StTensorConst), 0u);
}

TEST_F(ElementWiseEngineTest, MultiplicationsScaleTheProductBelowOne) {
    struct Case {
        ElwMode mode;
        uint32_t code;
        uint32_t mulUpdate;
        uint32_t addUpdate;
    } const kCases[] = {
        {ElwMode::MUL, 8, 0, 0},
        {ElwMode::CHW_MUL, 2, 1, 0},
        {ElwMode::CHW_MULADD, 3, 1, 1},
    };
    // 0.5 x 0.25 / 1 = 2^30 x 2^-33: shift 33 less 31.
    for (const Case& test : kCases) {
        Command fresh;
        ElementWiseEngineImpl engine(fresh);
        engine.mElwMode = test.mode;
        engine.mInput1Shape = &input1;
        engine.mInput2Shape = &input2;
        engine.mInput2Pitch = &pitch;
        engine.mOutputShape = &output;
        EXPECT_TRUE(engine.Encode());
        EXPECT_EQ(fresh.Get(RegFieldId::ElwFunc), test.code);
        EXPECT_EQ(fresh.GetRegister(RegId::Elw0RquParam), kHalf);
        // The bias of 31 turns a factor of 0.5 into a shift of 0. The factor here is 0.125, two
        // halvings further, which leaves 2.
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequant1StShiftTensorConst), 2u);
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAdd1StTensorConst), 3u);
        // A product needs the zero points of both inputs, unlike the operations of the test above,
        // where the second field stays 0.
        EXPECT_EQ(fresh.Get(RegFieldId::ElwRequantAdd2NdTensorConst), 7u);
        EXPECT_EQ(fresh.Get(RegFieldId::CfgBnMulUpd), test.mulUpdate);
        EXPECT_EQ(fresh.Get(RegFieldId::CfgBnAddUpd), test.addUpdate);
    }

    // A channel-wise addition brings the input's factor to the coefficient's shift: (2^30, 20).
    Record(ElwMode::CHW_ADD).mInput2Shape = &input2;
    Encode();
    EXPECT_EQ(command.Get(RegFieldId::ElwFunc), 1u);
    EXPECT_EQ(command.GetRegister(RegId::Elw0RquParam), kHalf);
    EXPECT_EQ(command.Get(RegFieldId::ElwRequant1StShiftTensorConst), 20u);
    EXPECT_EQ(command.Get(RegFieldId::ElwRequantAdd1StTensorConst), 3u);
    EXPECT_EQ(command.Get(RegFieldId::CfgBnAddUpd), 1u);
}

struct ClampCase {
    DataType type;
    float scale;
    int32_t zeroPoint;
    ActMode mode;
    // Bounds in real values, not in codes. A plain ReLU does not use them: its cases pass 0 and 0
    // and still expect the top of the type.
    float lower;
    float upper;
    // Expected values of fields 16 bits wide. Negative codes are in two's complement over all 16
    // bits, even for an 8-bit type.
    uint32_t low;
    uint32_t high;
};

TEST_F(ElementWiseEngineTest, ClampsInTheInputsCodes) {
    // A code is the bound divided by the scale plus the input's zero point, cut to the type's
    // range. With scale 0.25 and zero point -5, the bound -1 gives -4 - 5 = -9, or 0xFFF7, and the
    // bound 1 gives 4 - 5 = -1, or 0xFFFF. For kInt16, 100000 / 0.5 = 200000 ends at 32767.
    const ClampCase kCases[] = {
        // 6 / 0.5 = 12 steps above the zero point 10.
        {kUInt8, 0.5f, 10, ActMode::CLIP, 0.0f, 6.0f, 10, 22},
        // Bounds beyond the type end at its range.
        {kUInt8, 0.5f, 10, ActMode::RELU1, -1000.0f, 1000.0f, 0, 255},
        {kInt8, 0.25f, -5, ActMode::RELU1, -1.0f, 1.0f, 0xFFF7, 0xFFFF & -1},
        // A plain ReLU clamps at the zero point and at the type's top.
        {kUInt8, 0.5f, 10, ActMode::RELU, 0.0f, 0.0f, 10, 255},
        {kInt8, 0.25f, -5, ActMode::RELU, 0.0f, 0.0f, 0xFFFB, 127},
        {kInt16, 0.5f, 0, ActMode::CLIP, -100000.0f, 100000.0f, 0x8000, 0x7FFF},
    };
    for (const ClampCase& test : kCases) {
        Command fresh;
        // Set beforehand so that the 0 expected below shows that Encode clears it.
        fresh.Set(RegFieldId::PoolRcpZeroReplica, 1);
        ElementWiseEngineImpl engine(fresh);
        const qir::Shape shape = Tensor(test.type, test.scale, test.zeroPoint);
        // Same scale as the input but zero point 4. The bounds are coded with the input's zero
        // point, while the 4 must turn up in ActiPreluZp.
        const qir::Shape result = Tensor(test.type, test.scale, 4);
        engine.mActMode = test.mode;
        engine.mInput1Shape = &shape;
        engine.mOutputShape = &result;
        engine.mActMin = test.lower;
        engine.mActMax = test.upper;
        EXPECT_TRUE(engine.Encode());
        EXPECT_EQ(fresh.Get(RegFieldId::ActiReluMin), test.low) << test.type << test.upper;
        EXPECT_EQ(fresh.Get(RegFieldId::ActiReluMax), test.high) << test.type << test.upper;
        // The whole register is the code, then the requantisation's enable and zero point.
        EXPECT_EQ(fresh.Get(RegFieldId::ActiFunc), static_cast<uint32_t>(test.mode));
        EXPECT_EQ(fresh.Get(RegFieldId::PoolRcpZeroReplica), 0u);
        EXPECT_EQ(fresh.Get(RegFieldId::ActiRquEn), 1u);
        EXPECT_EQ(fresh.Get(RegFieldId::ActiPreluZp), 4u);
        // Equal scales: 1 = 2^30 x 2^-30, the shift less the type's bias.
        EXPECT_EQ(fresh.GetRegister(RegId::ActiPreluPosMulConst), kHalf);
        // The shift of 30 is stored less 19 for 16-bit data, which gives 11, and less 11 for 8-bit
        // data, which gives 19.
        EXPECT_EQ(fresh.Get(RegFieldId::ActiPreluPosShiftConst), test.type == kInt16 ? 11u : 19u);
        // No element-wise field.
        EXPECT_EQ(fresh.GetRegister(RegId::ElwFunc), 0u);
        EXPECT_EQ(fresh.GetRegister(RegId::Elw0RquParam), 0u);
    }
}

TEST_F(ElementWiseEngineTest, APReluTakesOneSlopeInTheCommandOrASlopeAChannelFromTables) {
    input1 = Tensor(kInt8, 0.5f, 0);
    output = Tensor(kInt8, 1.0f, 6);
    Record(ElwMode::NONE, ActMode::PRELU);
    record.mPosSlope = 1.0f;
    record.mNegSlope = 0.25f;
    // Set beforehand so that the comparison of the whole register below also shows that the enable
    // is cleared.
    command.Set(RegFieldId::ActiRquEn, 1);
    Encode();
    // 1 x 0.5 = 2^30 x 2^-31 and 0.25 x 0.5 = 2^30 x 2^-33, each shift less 11.
    EXPECT_EQ(command.GetRegister(RegId::ActiPreluPosMulConst), kHalf);
    EXPECT_EQ(command.Get(RegFieldId::ActiPreluPosShiftConst), 20u);
    EXPECT_EQ(command.GetRegister(RegId::ActiPreluNegMulConst), kHalf);
    // The negative slope is a quarter of the positive one, so its shift is two steps longer.
    EXPECT_EQ(command.Get(RegFieldId::ActiPreluNegShiftConst), 22u);
    // The code and the output's zero point, and nothing else: the enable is cleared.
    EXPECT_EQ(command.GetRegister(RegId::ActiFunc), 7u | 6u << 4);
    EXPECT_EQ(command.Get(RegFieldId::CfgPreluConstChannelwiseEn), 0u);

    Command perChannel;
    perChannel.SetRegister(RegId::ActiPreluNegMulConst, kUntouched);
    ElementWiseEngineImpl channels(perChannel);
    channels.mActMode = ActMode::PRELU;
    channels.mInput1Shape = &input1;
    channels.mOutputShape = &output;
    // mNegSlope is left at its initial value, and that is what selects a slope for each channel.
    // The positive slope is still given as one number.
    channels.mPosSlope = 1.0f;
    EXPECT_TRUE(channels.Encode());
    EXPECT_EQ(perChannel.GetRegister(RegId::ActiPreluNegMulConst), kUntouched);
    // With slopes from tables the negative multiplier is not written and its shift is 0; the two
    // update flags below ask for the tables instead.
    EXPECT_EQ(perChannel.Get(RegFieldId::ActiPreluNegShiftConst), 0u);
    EXPECT_EQ(perChannel.Get(RegFieldId::CfgPreluConstChannelwiseEn), 1u);
    EXPECT_EQ(perChannel.Get(RegFieldId::CfgPreluMulUpd), 1u);
    EXPECT_EQ(perChannel.Get(RegFieldId::CfgPreluShiftUpd), 1u);
}

TEST_F(ElementWiseEngineTest, LookupTableActivationsKeepOnlyTheirCode) {
    for (const ActMode mode : {ActMode::SIGMOID, ActMode::TANH, ActMode::EXP, ActMode::ELU,
                               ActMode::RCP, ActMode::SQRT}) {
        Command fresh;
        // This zero point shares a register with the activation code. Comparing the whole register
        // with the code alone shows that the old 9 is cleared, not merged.
        fresh.Set(RegFieldId::ActiPreluZp, 9);
        ElementWiseEngineImpl engine(fresh);
        engine.mActMode = mode;
        // No output shape is given, so these modes have to encode without reading one.
        engine.mInput1Shape = &input1;
        EXPECT_TRUE(engine.Encode());
        EXPECT_EQ(fresh.GetRegister(RegId::ActiFunc), static_cast<uint32_t>(mode));
        // The table size is the same for all six modes, and each asks for a table update.
        EXPECT_EQ(fresh.Get(RegFieldId::ActiLutSize), 64u);
        EXPECT_EQ(fresh.Get(RegFieldId::CfgLutUpd), 1u);
        EXPECT_EQ(fresh.Get(RegFieldId::ActiRquEn), 0u);
    }
}

TEST_F(ElementWiseEngineTest, HalfPrecisionWritesBoundsAndSlopesAsHalves) {
    input1 = qir::Shape(DataType::Float16, {1, 2, 4, 8});
    output = input1;
    struct Case {
        ActMode mode;
        float slope;
        uint32_t actiFunc;
        // Here kUntouched means that the case must not write the register.
        uint32_t reluMinMax;
        // Expected negative slope as a half. ELU expects 0x3C00, which is 1.0, although its case
        // passes 0, while PRELU takes the slope it is given.
        uint32_t negative;
    } const kCases[] = {
        // A ReLU clamps at h(0) twice: 0, so the register keeps what it had.
        {ActMode::RELU, 0.0f, 6, kUntouched, 0},
        // h(6) = 0x4600.
        {ActMode::CLIP, 0.0f, 5, 0x4600'0000, 0},
        {ActMode::ELU, 0.0f, 8, kUntouched, 0x3C00},
        // h(0.1) = 0x2E66.
        {ActMode::PRELU, 0.1f, 7, kUntouched, 0x2E66},
        {ActMode::SIGMOID, 0.0f, 1, kUntouched, 0},
    };
    for (const Case& test : kCases) {
        Command fresh;
        fresh.SetRegister(RegId::ActiReluMinMax, kUntouched);
        ElementWiseEngineImpl engine(fresh);
        engine.mActMode = test.mode;
        // The same record also carries an element-wise operation, so each case shows that the two
        // parts are encoded side by side.
        engine.mElwMode = ElwMode::ABS;
        engine.mInput1Shape = &input1;
        engine.mOutputShape = &output;
        // For CLIP the lower bound goes to the low half of the register and the upper one to the
        // high half. 6 is 1.5 x 2^2, so the exponent field is 15 + 2 = 17 and the fraction 0x200,
        // which makes 0x4600.
        engine.mActMin = 0.0f;
        engine.mActMax = 6.0f;
        // The slope 0.1 is about 1.6 x 2^-4. The exponent field is 15 - 4 = 11 and the fraction
        // 0.6 x 1024 rounds to 614, or 0x266, which together make 0x2E66.
        engine.mNegSlope = test.slope;
        EXPECT_TRUE(engine.Encode());
        EXPECT_EQ(fresh.GetRegister(RegId::ActiFunc), test.actiFunc);
        EXPECT_EQ(fresh.GetRegister(RegId::ActiReluMinMax), test.reluMinMax);
        EXPECT_EQ(fresh.GetRegister(RegId::ActiPreluNegMulConst), test.negative);
        // SIGMOID sets no table size at half precision either, unlike the 64 expected for 8-bit
        // inputs.
        EXPECT_EQ(fresh.GetRegister(RegId::ActiLutSize), 0u);
        EXPECT_EQ(fresh.GetRegister(RegId::ActiPreluPosMulConst), 0u);
        // Half precision needs no requantisation.
        EXPECT_EQ(fresh.GetRegister(RegId::ElwFunc), 4u);
        EXPECT_EQ(fresh.GetRegister(RegId::Elw0RquParam), 0u);
    }

    // No second input is given. At half precision there is no factor to derive from its scale, but
    // both update flags must still be raised.
    Record(ElwMode::CHW_MULADD);
    Encode();
    EXPECT_EQ(command.Get(RegFieldId::ElwFunc), 3u);
    EXPECT_EQ(command.Get(RegFieldId::CfgBnMulUpd), 1u);
    EXPECT_EQ(command.Get(RegFieldId::CfgBnAddUpd), 1u);
    EXPECT_EQ(command.GetRegister(RegId::Elw0RquParam), 0u);
}

// EXPECT_DEATH runs its statement in a child process, so what Record changes inside the macro is
// lost to the lines after it. The messages are regular expressions that need to match only a part
// of the error output.
TEST_F(ElementWiseEngineTest, WhatTheUnitsLackIsFatal) {
    EXPECT_DEATH(Record(ElwMode::INSUB).Encode(), "Unimplemented element-wise OP - INSUB.");
    // There are two kinds of refusal: the value 9 is reported as unimplemented, while HARDSWISH
    // and the value 13 are reported as modes that should not get as far as encoding.
    EXPECT_DEATH(Record(ElwMode::NONE, static_cast<ActMode>(9)).Encode(),
                 "Unimplemented Activation mode.");
    EXPECT_DEATH(Record(ElwMode::NONE, ActMode::HARDSWISH).Encode(),
                 "This Activation mode should not be encoded.");
    EXPECT_DEATH(Record(ElwMode::NONE, static_cast<ActMode>(13)).Encode(),
                 "This Activation mode should not be encoded.");
    // Runs outside the macro, so that the second input and the broadcast mode are in the record
    // when the next line encodes it.
    TwoTensors(ElwMode::ADD).mBroadcastMode = BroadcastMode::GLB;
    EXPECT_DEATH(record.Encode(), " unimplemented hardware::BroadcastMode::GLB");
    input1 = qir::Shape(DataType::Boolean, {1, 2, 4, 8});
    EXPECT_DEATH(Record(ElwMode::ABS).Encode(), " Unsupported data type: Boolean");
}

}  // namespace
}  // namespace qavren::krix::V1_X
