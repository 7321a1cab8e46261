/*
 * Checks the pooling, resize, transpose and reuse engines by encoding into a Command and reading
 * its registers and fields back. Registers are often filled beforehand with a marker or with ones,
 * so that a check can tell a field that was written from one that was left alone. Pooling tests
 * set the engine's members by hand and call EncodeImpl, whose result they check as well. Resize
 * tests first lower a layer through a CIBuilder to get the CommandInfo the engine needs. They then
 * inspect the constructed engine, or let an Engine wrapper encode it within a block and read the
 * registers after the block.
 */
#include "qavren/proprietary/krix/codegen/PoolingEngine.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using Mode = qir::ResizeLayer::Mode;

// Marker for registers that a test expects to stay unwritten. No test expects an engine to write
// this value, so finding it after encoding means that the register was skipped.
constexpr uint32_t kUntouched = 0xA5A5'A5A5;

// Both unit sizes end at the same scale of 2^34, but round at different points. Size 1 rounds at
// 26 fractional bits and then shifts up by 8, which leaves the low byte 0; size 2 rounds at 34
// bits directly. A 7x7 window therefore gives 350609664 for size 1 and 350609575 for size 2.
TEST(PoolRecipTest, RoundsTheReciprocalOfTheWindowsArea) {
    struct Case {
        uint32_t width;
        uint32_t height;
        uint32_t unitSize;
        uint64_t reciprocal;
    } const kCases[] = {
        // 2^26 / 49 = 1369568.65, times 256.
        {7, 7, 1, 1369569ull * 256},
        // 2^34 / 49 = 350609575.18.
        {7, 7, 2, 350609575},
        // 2^34 / 3 = 5726623061.33: past 32 bits.
        {3, 1, 2, 5726623061},
        // 2^26 / 6 = 11184810.67 rounds up.
        {2, 3, 1, 11184811ull * 256},
    };
    for (const Case& test : kCases) {
        EXPECT_EQ(PoolRecip::Compute(test.width, test.height, test.unitSize), test.reciprocal)
            << test.width << "x" << test.height;
    }
}

// An output type and a plane, with the fields expected from them. The reciprocal can need 34 bits,
// so recipLow is its bits 0 to 31 and recipHigh its bits 32 and 33.
struct GlobalCase {
    DataType output;
    uint32_t width;
    uint32_t height;
    uint32_t recipLow;
    uint32_t recipHigh;
    uint32_t subtrahend;
    uint32_t leftShift;
};

TEST(PoolingEngineTest, AGlobalPoolingMultipliesByTheReciprocalOfThePlane) {
    const GlobalCase kCases[] = {
        // 8-bit output: round(2^26 / 49) x 256, no half-precision fields.
        {DataType(DataType::UInt8, true, true), 7, 7, 350609664, 0, 0, 0},
        // A 29-bit reciprocal has 35 leading zeros: (35 + 51) mod 64 and (35 - 29) mod 32.
        {DataType(DataType::Float16), 7, 7, 350609575, 0, 22, 6},
        // 2^33 sets bit 33 alone: 30 leading zeros, and the low word stays unwritten.
        {DataType(DataType::Float32), 2, 1, kUntouched, 2, 17, 1},
    };
    for (const GlobalCase& test : kCases) {
        Command command;
        // For the 2x1 plane the reciprocal is 2^34 / 2 = 2^33, whose low word is 0 and is skipped,
        // so the marker has to survive. PoolTcEn starts at 1 to show that encoding does not clear
        // it.
        command.SetRegister(RegId::PoolFunc2, kUntouched);
        command.Set(RegFieldId::PoolTcEn, 1);
        PoolingEngineImpl engine(command);
        engine.mFilterSize = {test.width, test.height};
        engine.mGlobal = 1;
        engine.mMode = 1;
        engine.mInputZeroPoint = -3;
        engine.mOutputType = test.output;
        EXPECT_FALSE(engine.EncodeImpl());
        EXPECT_EQ(command.GetRegister(RegId::PoolFunc2), test.recipLow) << test.output;
        EXPECT_EQ(command.Get(RegFieldId::PoolRecipB33ToB32), test.recipHigh);
        EXPECT_EQ(command.Get(RegFieldId::PoolFp16Subamt), test.subtrahend);
        EXPECT_EQ(command.Get(RegFieldId::PoolFp16Lsh), test.leftShift);
        EXPECT_EQ(command.Get(RegFieldId::PoolTcEn), 1u);
        // The window's extents are not encoded; the zero point keeps its low byte.
        Command expected;
        expected.SetRegister(RegId::PoolFunc0,
                             ComposeRegister(RegId::PoolFunc0, {{RegFieldId::PoolFunc, 1},
                                                                {RegFieldId::PoolOblkShape, 3},
                                                                {RegFieldId::PoolZeroPoint, 0xFD},
                                                                {RegFieldId::PoolGbl, 1}}));
        EXPECT_EQ(command.GetRegister(RegId::PoolFunc0), expected.GetRegister(RegId::PoolFunc0));
        // Global pooling clears the window in the engine itself as well as leaving it out of the
        // register. Code that needs the plane's size has to read mFilterSize before encoding.
        EXPECT_EQ(engine.mFilterSize, (NNSize{0, 0}));
    }
}

TEST(PoolingEngineTest, AWindowPadsOnlyWhenItHasPadding) {
    Command command;
    // Without padding the register must keep what it held. In this test EncodeImpl returns true
    // just when it writes PoolPad, so the return value and the register are checked together.
    command.SetRegister(RegId::PoolPad, kUntouched);
    PoolingEngineImpl engine(command);
    engine.mFilterSize = {3, 2};
    engine.mStride = {2, 1};
    engine.mMode = 3;
    engine.mInputZeroPoint = 5;
    engine.mOutputType = DataType(DataType::Int8, true);
    EXPECT_FALSE(engine.EncodeImpl());
    EXPECT_EQ(command.GetRegister(RegId::PoolPad), kUntouched);
    // Function 3, window 3x2, stride 2x1, zero point 5.
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc0),
              0x3u | 3u << 4 | 2u << 8 | 2u << 12 | 1u << 16 | 5u << 23);

    // Read against the register below, the initialiser runs top, right, bottom, left: the nibbles
    // from bit 0 are 4, 2, 1, 3 for left, right, top, bottom. The pad value has its highest bit
    // set and must fill bits 16 to 31 unchanged.
    engine.mPadding = {1, 2, 3, 4};
    engine.mPadValue = 0x8001;
    EXPECT_TRUE(engine.EncodeImpl());
    // left, right, top, bottom from bit 0, the value from bit 16.
    EXPECT_EQ(command.GetRegister(RegId::PoolPad), 0x8001'3124u);

    // An engine whose members were not set must leave PoolFunc0 as it was instead of writing zeros
    // over it.
    Command empty;
    empty.SetRegister(RegId::PoolFunc0, kUntouched);
    PoolingEngineImpl nothing(empty);
    EXPECT_FALSE(nothing.EncodeImpl());
    EXPECT_EQ(empty.GetRegister(RegId::PoolFunc0), kUntouched);
}

class ResizeEngineTest : public ::testing::Test {
protected:
    // Builds a resize that doubles both extents of the plane and lowers it. Callers keep the
    // returned reference, in one test across a second call, so an info must stay valid while
    // others are lowered. The default width gives the crop test 9 - 1 = 8 steps across and 5 - 1 =
    // 4 steps down.
    ci::CommandInfo& Lower(Mode mode, bool alignCorners, uint32_t width = 9) {
        qir::Tensor* const input = layers.Activation(DataType::Float16, {1, 5, width, 8});
        auto* const resize = layers.Make<qir::ResizeLayer>(
            qir::Shape(DataType::Float16, {1, 10, 2 * width, 8}), input, mode, alignCorners, false);
        return *builder.LowerQIR(resize, input);
    }

    // The order of these members matters: builder is constructed from the context of layers and
    // from list, so both must be declared before it, and they are destroyed after it.
    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    Command command;
};

TEST_F(ResizeEngineTest, ChoosesTheUnitsInterpolation) {
    struct Case {
        Mode mode;
        bool alignCorners;
        uint8_t engineMode;
    } const kCases[] = {
        {Mode::BILINEAR, false, 5},
        {Mode::BILINEAR, true, 5},
        {Mode::NEAREST, true, 6},
        {Mode::NEAREST, false, 7},
    };
    // The constructor picks the mode, so nothing needs encoding here. The corner alignment reaches
    // the engine through the lowered info, not through an argument of its own. It splits nearest
    // neighbour into 6 and 7 but makes no difference to bilinear.
    for (const Case& test : kCases) {
        ci::CommandInfo& info = Lower(test.mode, test.alignCorners);
        const ResizeEngineImpl engine(command, compiler::TargetId::KRIX_2_1, info, info.mInputShape,
                                      0.5, 0.5, test.mode, ResizeEngineImpl::kInvalidBox);
        EXPECT_EQ(engine.mEngineMode, test.engineMode);
        EXPECT_EQ(engine.mCrop, 0);
    }
}

TEST_F(ResizeEngineTest, OldAcceleratorsHaveNoUnalignedNearestNeighbour) {
    ci::CommandInfo& info = Lower(Mode::NEAREST, false);
    // Construction alone must abort, before anything is encoded. The death test runs its statement
    // in a child process, so command and info are still usable for the aligned engine below. The
    // target passed to the engine decides, even though the builder lowers for KRIX_2_1.
    EXPECT_DEATH(ResizeEngineImpl(command, compiler::TargetId::KRIX_1_5, info, info.mInputShape,
                                  0.5, 0.5, Mode::NEAREST, ResizeEngineImpl::kInvalidBox),
                 "KRIX1.5 doesn't support ResizeNearest with align_corners=false");
    const ResizeEngineImpl aligned(command, compiler::TargetId::KRIX_1_5,
                                   Lower(Mode::NEAREST, true), info.mInputShape, 0.5, 0.5,
                                   Mode::NEAREST, ResizeEngineImpl::kInvalidBox);
    EXPECT_EQ(aligned.mEngineMode, 6);
}

TEST_F(ResizeEngineTest, WritesScalesInTwentyThreeFractionalBits) {
    // Three kinds of old content are set up: PoolFunc0 must be replaced whole, leaving just mode
    // 5, SblBlkShape must be cleared, and PoolHistSbufStartaddr must keep its value.
    command.SetRegister(RegId::PoolFunc0, kUntouched);
    command.Set(RegFieldId::SblBlkShape, 1);
    command.Set(RegFieldId::PoolHistSbufStartaddr, 0x42);
    ci::CommandInfo& info = Lower(Mode::BILINEAR, false);
    // 1000 x 2^23 = 0x1'F400'0000; 3 x 2^-23 starts the layer three units in.
    {
        Engine<ResizeEngineImpl> engine(command, compiler::TargetId::KRIX_2_1, info,
                                        info.mInputShape, 1000.0, 3.0, Mode::BILINEAR,
                                        ResizeEngineImpl::kInvalidBox);
    }
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc0), 5u);
    EXPECT_EQ(command.Get(RegFieldId::SblBlkShape), 0u);
    EXPECT_EQ(command.Get(RegFieldId::PoolHistSbufStartaddr), 0x42u);
    EXPECT_EQ(command.Get(RegFieldId::BilinearSfxTileB35ToB32), 1u);
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc6), 0xF400'0000u);
    EXPECT_EQ(command.Get(RegFieldId::BilinearSfyTileB35ToB32), 0u);
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc7), 3u << 23);
    // The start is the scale times 2^-23, written in units of 2^-23, so it equals the scale with
    // its fraction cut off: 1000.0 gives 1000, 3.0 gives 3.
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc4), 1000u);
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc5), 3u);

    Command half;
    {
        Engine<ResizeEngineImpl> engine(half, compiler::TargetId::KRIX_2_1, info, info.mInputShape,
                                        0.5, 0.5, Mode::BILINEAR, ResizeEngineImpl::kInvalidBox);
    }
    EXPECT_EQ(half.GetRegister(RegId::PoolFunc6), 4194304u);
    EXPECT_EQ(half.Get(RegFieldId::BilinearSfxTileB35ToB32), 0u);
    // Half a unit is cut to none.
    EXPECT_EQ(half.GetRegister(RegId::PoolFunc4), 0u);
}

TEST_F(ResizeEngineTest, ACropStartsAtTheFractionOfItsBox) {
    ci::CommandInfo& info = Lower(Mode::BILINEAR, false);
    struct Case {
        ResizeEngineImpl::Box box;
        uint32_t startX;
        uint32_t startY;
    } const kCases[] = {
        // A box at the origin starts one unit in.
        {{0.0f, 0.0f, 1.0f, 1.0f}, 1, 1},
        // x1 = 0.5 of 8 steps is 4: 4 + 2^-23 rounds to 4.0 in float, so no fraction is left.
        // y1 = 0.125 of 4 steps is 0.5.
        {{0.125f, 0.5f, 1.0f, 1.0f}, kUntouched, (1u << 22) + 1},
    };
    // The box gives y1 before x1. Each start is the box edge times the steps on that axis, plus
    // 2^-23, of which only the fraction is encoded: for y, 0.5 x 2^23 = 2^22, plus one unit. A
    // fraction of 0 is not written, so the marker remains in PoolFunc4.
    for (const Case& test : kCases) {
        Command cropped;
        cropped.SetRegister(RegId::PoolFunc4, kUntouched);
        {
            Engine<ResizeEngineImpl> engine(cropped, compiler::TargetId::KRIX_2_1, info,
                                            info.mInputShape, 0.5, 0.5, Mode::BILINEAR, test.box);
            // The wrapper encodes as its block closes, so a member changed here, after
            // construction, still takes effect. The registers can be read only after the block.
            engine->mCrop = 1;
        }
        EXPECT_EQ(cropped.GetRegister(RegId::PoolFunc4), test.startX);
        EXPECT_EQ(cropped.GetRegister(RegId::PoolFunc5), test.startY);
    }
}

TEST(TransposeAndReuseEngineTest, SetTheirFieldsAndKeepTheRest) {
    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    qir::Tensor* const input = layers.Activation(DataType::Float16, {1, 2, 3, 4});
    auto* const relu = layers.Make<qir::ReLULayer>(input->GetShape(), input);
    const ci::CommandInfo& info = *builder.LowerQIR(relu, input);

    // With both registers starting as all ones, a field written as 0 shows up as cleared bits, and
    // any further cleared bit would mean that a neighbouring field was overwritten.
    Command command;
    command.SetRegister(RegId::TnpsFunc0, 0xFFFF'FFFF);
    command.SetRegister(RegId::GeneralCtrl0, 0xFFFF'FFFF);
    TransposeEngineImpl(command, info).EncodeImpl();
    ReuseEngineImpl(command, 0, 1).EncodeImpl();
    // TnpsFunc 1 at bit 0, TnpsOblkShape 0 at bits 1 and 2; WtReuse at bit 13 cleared.
    EXPECT_EQ(command.GetRegister(RegId::TnpsFunc0), 0xFFFF'FFF9u);
    EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl0), 0xFFFF'DFFFu);
}

}  // namespace
}  // namespace qavren::krix::V1_X
