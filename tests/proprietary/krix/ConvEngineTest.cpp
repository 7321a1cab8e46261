/*
 * Checks the registers that ConvEngineImpl writes for convolutions and fully connected layers.
 * Each test builds an engine from a command, a command info, a mode, a weight shape, a bias and a
 * count of invalid channels, sets further members where needed, and then calls EncodeImpl. Those
 * members have to be set before that call, since it is the step that turns them into register
 * values. Most expectations compare whole registers, so a misplaced field shows along with a wrong
 * value.
 */
#include "qavren/proprietary/krix/codegen/ConvEngine.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using Mode = ConvEngineImpl::Mode;
using qir::DataType;

const DataType kSym8(DataType::Int8, true);
const DataType kAsym8(DataType::UInt8, true, true);
const DataType kSym16(DataType::Int16, true);

class ConvEngineTest : public ::testing::Test {
protected:
    /// A command info over an input of `type` with a plain 1x1 convolution as its layer.
    ci::CommandInfo& Info(DataType type) {
        qir::Tensor* const input = layers.Activation(type, {1, 4, 4, 8});
        ci::CommandInfo* const info = builder.LowerQIR(layers.Conv(input, type), input);
        // Callers get a reference and can still change the info, for example its accumulator
        // shift, before the engine encodes it.
        info->mInputShape.mDataType = type;
        return *info;
    }

    const qir::Constant* Bias(float value) { return layers.Constant(DataType::Int32, {4}, value); }

    // The builder is constructed from the context of layers and from list, so both have to be
    // declared before it.
    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    Command command;
};

TEST_F(ConvEngineTest, WritesTheWeightExtentsDepthwiseWithTheInvalidChannels) {
    const qir::Shape depthwise(kSym8, {1, 3, 3, 30});
    ConvEngineImpl engine(command, Info(kSym8), Mode::DW, depthwise, Bias(0), 2);
    engine.EncodeImpl();
    // The 30 channels and the 2 invalid ones add up to K = 32, which is 0x20 in the lower half.
    EXPECT_EQ(command.GetRegister(RegId::InputWtShape0), 0x0003'0020u);  // K 32, Fh 3
    EXPECT_EQ(command.GetRegister(RegId::InputWtShape1), 0x0001'0003u);  // Fw 3, C 1
    EXPECT_EQ(command.Get(RegFieldId::ConvFunc), 2u);

    Command wide;
    const qir::Shape conv(kSym8, {16, 1, 2, 65535});
    ConvEngineImpl(wide, Info(kSym8), Mode::CONV, conv, Bias(0), 0).EncodeImpl();
    EXPECT_EQ(wide.GetRegister(RegId::InputWtShape0), 0x0001'0010u);
    EXPECT_EQ(wide.GetRegister(RegId::InputWtShape1), 0x0000'0002u);
}

TEST_F(ConvEngineTest, ChoosesOneLayoutForThePitchByModeAndBlocks) {
    // The two block flags and the row count steer the choice of filter family. One-channel mode
    // changes CONV to the OC4 family but leaves DILATED_CONV at the plain one, four-channel mode
    // changes both, and for FC the row count decides between batch 1 and batch 8.
    struct Case {
        Mode mode;
        bool oneChannel;
        bool fourChannel;
        uint32_t rows;
        FilterFamily family;
    } const kCases[] = {
        {Mode::CONV, false, false, 0, FilterFamily::Conv},
        {Mode::CONV, true, false, 0, FilterFamily::OC4Conv},
        {Mode::CONV, false, true, 0, FilterFamily::OC4Conv},
        {Mode::DILATED_CONV, true, false, 0, FilterFamily::Conv},
        {Mode::DILATED_CONV, false, true, 0, FilterFamily::OC4Conv},
        {Mode::TRANSPOSE_CONV, false, false, 0, FilterFamily::TransposeConv},
        {Mode::TRANSPOSE_CONV, false, true, 0, FilterFamily::OC4TransposeConv},
        {Mode::DW, false, true, 0, FilterFamily::DW1To1},
        {Mode::FC, false, false, 1, FilterFamily::FCBatch1},
        {Mode::FC, false, false, 8, FilterFamily::FCBatch8},
    };
    const qir::Shape weight(kSym8, {3, 3, 3, 24});
    for (const Case& test : kCases) {
        Command encoded;
        ConvEngineImpl engine(encoded, Info(kSym8), test.mode, weight, Bias(0), 1);
        engine.mIs1CHMode = test.oneChannel;
        engine.mIs4CHMode = test.fourChannel;
        engine.mRowCount = test.rows;
        engine.EncodeImpl();

        // The layout is asked for after encoding, and the pitch in the command must match the one
        // computed from it. This ties the register to the same family that GetFilterLayout
        // reports, including the one invalid channel given to the constructor.
        const FilterLayout layout = engine.GetFilterLayout();
        EXPECT_EQ(layout.family, test.family) << static_cast<int>(test.mode);
        EXPECT_EQ(layout.invalidC, 1u);
        EXPECT_EQ(encoded.Get(RegFieldId::PackedWeightPitchSize),
                  ComputeAlignedPackedWtPitchSize(layout, GetFilterGeometry(weight)));
    }
}

TEST_F(ConvEngineTest, EncodesDilationBiasAndTheTablesToReload) {
    // Dilation (4, 2), a zero bias on a symmetric input: no bias, no add table.
    ConvEngineImpl dilated(command, Info(kSym8), Mode::DILATED_CONV,
                           qir::Shape(kSym8, {8, 3, 3, 8}), Bias(0), 0);
    dilated.mDilationRate = {4, 2};
    dilated.EncodeImpl();
    // The low bits hold the function, 4 for a dilated convolution, and the 6 above them comes from
    // the dilation rates.
    EXPECT_EQ(command.GetRegister(RegId::ConvFunc), 0x0000'0604u);
    EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl0), 0u);

    // An asymmetric input reloads the add table even for a zero bias.
    Command asymmetric;
    ConvEngineImpl(asymmetric, Info(kAsym8), Mode::CONV, qir::Shape(kAsym8, {8, 1, 1, 8}), Bias(0),
                   0)
        .EncodeImpl();
    EXPECT_EQ(asymmetric.GetRegister(RegId::ConvFunc), 0x0000'0001u);
    // Bit 16 is the reload of the add table. It is the only bit set here, as the weights have no
    // per-channel scales.
    EXPECT_EQ(asymmetric.GetRegister(RegId::GeneralCtrl0), 1u << 16);

    // Per-channel weight scales with a bias: every per-channel table reloads.
    const float scales[] = {0.5f, 0.75f};
    // The shape has two kernels, hence two scales.
    const qir::Shape perChannel(kSym8, {2, 1, 1, 8}, qir::QuantParams(scales));
    Command channelwise;
    channelwise.Set(RegFieldId::LayerEnd, 1);
    ConvEngineImpl(channelwise, Info(kSym8), Mode::CONV, perChannel, Bias(3), 0).EncodeImpl();
    EXPECT_EQ(channelwise.GetRegister(RegId::ConvFunc), 0x3000'0001u);
    EXPECT_EQ(channelwise.GetRegister(RegId::GeneralCtrl0),
              (1u << 12) | (1u << 15) | (1u << 16) | (1u << 17) | (1u << 18));
}

TEST_F(ConvEngineTest, WritesPaddingOnlyWhenThereIsAny) {
    const qir::Shape weight(kAsym8, {8, 3, 3, 8});
    // The filler shows whether the register is touched at all: without padding it must survive,
    // and with padding it must be replaced completely.
    command.SetRegister(RegId::ConvPad, 0xDEAD'BEEF);
    ConvEngineImpl(command, Info(kAsym8), Mode::CONV, weight, Bias(0), 0).EncodeImpl();
    EXPECT_EQ(command.GetRegister(RegId::ConvPad), 0xDEAD'BEEFu);

    ConvEngineImpl padded(command, Info(kAsym8), Mode::CONV, weight, Bias(0), 0);
    padded.mPadding = {.top = 1, .right = 2, .bottom = 3, .left = 4};
    padded.mPadValue = 128;
    padded.mDeconvRate = {2, 3};
    padded.EncodeImpl();
    // From the highest of the four low digits down, 3124 is bottom 3, top 1, right 2 and left 4,
    // and the pad value 128 sits above them as 0x80.
    EXPECT_EQ(command.GetRegister(RegId::ConvPad), 0x0080'3124u);
    // The rates 2 and 3 fill bits 8 to 11 and 12 to 15; no stride was set, so the low byte is 0.
    EXPECT_EQ(command.GetRegister(RegId::ConvStride), 0x0000'3200u);
}

TEST_F(ConvEngineTest, AFullyConnectedCommandWritesItsBurstSizeAndNoPadding) {
    const qir::Shape weight(kSym8, {8, 128});
    command.SetRegister(RegId::ConvPad, 0x1111'1111);
    ConvEngineImpl engine(command, Info(kSym8), Mode::FC, weight, Bias(0), 0);
    engine.mRowCount = 1;
    // Padding is given on purpose: in FC mode it must not reach ConvPad, which keeps its filler.
    engine.mPadding = {1, 1, 1, 1};
    engine.EncodeImpl();
    EXPECT_EQ(command.GetRegister(RegId::ConvPad), 0x1111'1111u);
    EXPECT_EQ(
        command.Get(RegFieldId::CblFcWtAxiPsize),
        ComputeFilterTargetSize({.family = FilterFamily::FCBatch1}, GetFilterGeometry(weight)) / 2);
    // A weight with two dimensions gets a height and width of 1, leaving K = 8 and C = 128 = 0x80.
    EXPECT_EQ(command.GetRegister(RegId::InputWtShape0), 0x0001'0008u);
    EXPECT_EQ(command.GetRegister(RegId::InputWtShape1), 0x0080'0001u);
}

TEST_F(ConvEngineTest, EncodesDecompressionMultipliersAndAccumulatorShifts) {
    const qir::Shape depthwise(kSym8, {1, 3, 3, 16});
    ci::CommandInfo& info = Info(kSym8);
    info.mAcc40BitShift = 4;
    ConvEngineImpl engine(command, info, Mode::DW_1TON, depthwise, Bias(0), 0);
    engine.mDepthMultiplier = 3;
    engine.mCompressed = 1;
    engine.mPivot = 0x1234;
    engine.EncodeImpl();
    EXPECT_EQ(command.GetRegister(RegId::CblFunc), 0x0030'0000u);
    EXPECT_EQ(command.GetRegister(RegId::CblFcFunc), 0x0000'1234u);
    // Multiplier 3 on 8-bit data is 6, then the accumulator's enable and a shift of 4 - 1.
    EXPECT_EQ(command.GetRegister(RegId::ConvOption), (6u << 18) | (1u << 26) | (3u << 27));

    Command wide;
    ci::CommandInfo& wideInfo = Info(kSym16);
    ConvEngineImpl sixteen(wide, wideInfo, Mode::DW_1TON, qir::Shape(kSym16, {1, 3, 3, 16}),
                           Bias(0), 0);
    sixteen.mDepthMultiplier = 3;
    sixteen.EncodeImpl();
    // On 16-bit data the multiplier 3 is written as it is, without the doubling seen for 8 bits,
    // and with no shift set the accumulator's enable bit stays clear.
    EXPECT_EQ(wide.GetRegister(RegId::ConvOption), 3u << 18);
    EXPECT_EQ(wide.GetRegister(RegId::CblFunc), 0u);

    // A shift of 9 is refused by ending the process, whereas the 4 above is accepted and stored as
    // 3.
    wideInfo.mAcc40BitShift = 9;
    EXPECT_DEATH(
        ConvEngineImpl(wide, wideInfo, Mode::CONV, qir::Shape(kSym16, {8, 1, 1, 8}), Bias(0), 0)
            .EncodeImpl(),
        "Unsupported ACC 40 bit mode shift amount");
}

}  // namespace
}  // namespace qavren::krix::V1_X
