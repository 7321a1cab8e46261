/*
 * Checks the register fields that one layer turns into when it is emitted as a command of its own.
 * The fixture's Emit lowers the layer, attaches a one-command buffer and lets the layer accept a
 * SingleOpEmitter, then returns the command for the tests to read. A layer that cannot be encoded
 * leaves its mark on the CodeGenerator and in the log, so those tests capture the log before
 * emitting. One test runs the full generator over a tiled list instead.
 */
#include "qavren/proprietary/krix/codegen/CommandEmitter.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/CodeGenerator.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/proprietary/krix/tiling/TilingContext.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X {
namespace {

using test::LogCapture;

using qir::DataType;

const DataType kUInt8(DataType::UInt8, true, true);

class SingleOpEmitterTest : public ::testing::Test {
protected:
    /// The command that the single-op emitter writes for `layer` alone, reading `input` and
    /// `second`.
    Command Emit(const qir::Layer* layer, const qir::Tensor* input,
                 const qir::Tensor* second = nullptr, bool encodes = true) {
        // The fixture keeps the lists, so that one outlives the Emit call that made it; a test may
        // emit several layers.
        lists.push_back(std::make_unique<ci::CommandInfoList>(compiler::TargetId::KRIX_2_1));
        ci::CommandInfoList& list = *lists.back();
        ci::CIBuilder builder(layers.GetContext(), list);
        ci::CommandInfo& info = *builder.LowerQIR(layer, input, second);
        Command command;
        // The buffer has to be attached before the layer is visited, as the emitter writes through
        // it into the local command.
        list.SetCommandBuffer(std::make_unique<CommandBuffer>(std::span(&command, 1), 0));
        CodeGenerator generator;
        SingleOpEmitter emitter(info, generator);
        layer->Accept(emitter);
        // Emit checks the outcome itself. A test that expects a refusal must pass `encodes` as
        // false, or it fails here.
        EXPECT_EQ(generator.IsOk(), encodes);
        return command;
    }

    qir::Tensor* Input(float scale = 0.5f, int32_t zeroPoint = 3) {
        qir::Tensor* const tensor = layers.Activation(kUInt8, {1, 4, 4, 8});
        // Activation gives the tensor a shape without quantization; replacing the shape adds the
        // scale and zero point.
        tensor->SetShape(qir::Shape(kUInt8, {1, 4, 4, 8}, scale, zeroPoint));
        return tensor;
    }

    // Scale and zero point equal the defaults of Input, so the factor from input to output is 0.5
    // / 0.5 = 1 unless a test chooses other values.
    qir::Shape Output() const { return qir::Shape(kUInt8, {1, 4, 4, 8}, 0.5f, 3); }

    test::KrixLayers layers;
    std::vector<std::unique_ptr<ci::CommandInfoList>> lists;
};

TEST_F(SingleOpEmitterTest, ActivationsThatShareACodeEncodeAlike) {
    qir::Tensor* const input = Input();
    auto* const clip = layers.Make<qir::ClipLayer>(Output(), input);
    clip->mFloor = 0.0f;
    clip->mCeiling = 6.0f;
    const Command relu6 = Emit(layers.Make<qir::ReLU6Layer>(Output(), input), input);
    // Whole commands are compared, so no field may differ between a ReLU6 and a clip to 0 and 6.
    EXPECT_EQ(relu6, Emit(clip, input));
    // 6 / 0.5 steps above the zero point 3.
    EXPECT_EQ(relu6.Get(RegFieldId::ActiFunc), 5u);
    EXPECT_EQ(relu6.Get(RegFieldId::ActiReluMax), 15u);

    const Command sigmoid = Emit(layers.Make<qir::SigmoidLayer>(Output(), input), input);
    EXPECT_EQ(sigmoid.GetRegister(RegId::ActiFunc), 1u);
    // A hard swish gives the same command as a sigmoid: the code in it does not tell the two
    // functions apart.
    EXPECT_EQ(Emit(layers.Make<qir::HardSwishLayer>(Output(), input), input), sigmoid);
}

// The legalizer rewrites such a layer before it reaches the emitter.
TEST_F(SingleOpEmitterTest, ALayerWithoutAVisitFailsWithItsName) {
    qir::Tensor* const input = Input();
    qir::Tensor* const second = Input(0.25f, 7);
    const LogCapture log;
    Emit(layers.Make<qir::SquaredDifferenceLayer>(Output(), input, second), input, second, false);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("SingleOpEmitter::VisitLayer(const qir::Layer &) "
                                                 "unimplemented SquaredDifferenceLayer"));
    // No lookup table computes a reciprocal square root: the sigmoid's code would give a sigmoid.
    Emit(layers.Make<qir::RSqrtLayer>(Output(), input), input, nullptr, false);
    // The capture is still the first one, so its text holds both failures; the layer's name picks
    // out the second.
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("unimplemented RSqrtLayer"));
}

TEST_F(SingleOpEmitterTest, AChannelWiseOperandThatIsNoConstantIsBroadcast) {
    qir::Tensor* const input = Input();
    // These values come from a tensor at run time. That makes the addition an element-wise one
    // that spreads a 1 x 1 x 8 operand over width and height, with no coefficient update.
    qir::Tensor* const channels = layers.Activation(kUInt8, {1, 1, 1, 8});
    channels->SetShape(qir::Shape(kUInt8, {1, 1, 1, 8}, 0.25f, 7));
    const Command broadcast =
        Emit(layers.Make<qir::ChannelWiseAddLayer>(Output(), input, channels), input, channels);
    EXPECT_EQ(broadcast.Get(RegFieldId::ElwFunc), 5u);
    EXPECT_EQ(broadcast.Get(RegFieldId::EweXyBroadcastingMode), 2u);
    EXPECT_EQ(broadcast.Get(RegFieldId::CfgBnAddUpd), 0u);

    qir::Constant* const coefficients =
        qir::Constant::Create(layers.GetContext(), qir::Shape(kUInt8, {8}, 0.25f, 7), 1.0f);
    // A constant operand is not passed as a second input. The command takes the coefficient path
    // instead: another function code, no broadcasting, and the update flag set.
    const Command table =
        Emit(layers.Make<qir::ChannelWiseAddLayer>(Output(), input, coefficients), input);
    EXPECT_EQ(table.Get(RegFieldId::ElwFunc), 1u);
    EXPECT_EQ(table.Get(RegFieldId::EweXyBroadcastingMode), 0u);
    EXPECT_EQ(table.Get(RegFieldId::CfgBnAddUpd), 1u);
    // The input's factor 1 = 2^30 x 2^-30 has the smaller shift of the two: 30 less 11.
    EXPECT_EQ(table.GetRegister(RegId::Elw0RquParam), 1u << 30);
    // The coefficients' factor is 0.25 / 0.5 = 0.5 = 2^30 x 2^-31, a shift of 31. The input's
    // shift of 30 is the smaller, and 30 - 11 = 19.
    EXPECT_EQ(table.Get(RegFieldId::ElwRequant1StShiftTensorConst), 19u);
}

TEST_F(SingleOpEmitterTest, ASubtractionTakesItsSecondInputFromTheCommand) {
    // Against the output scale of 1 the factors are 0.25 and 0.5, so the second input has the
    // larger one. The zero points 3, 9 and 5 all differ, which makes an exchange of operands
    // visible.
    qir::Tensor* const first = Input(0.25f, 3);
    qir::Tensor* const second = Input(0.5f, 9);
    auto* const sub = layers.Make<qir::ElementWiseSubLayer>(
        qir::Shape(kUInt8, {1, 4, 4, 8}, 1.0f, 5), first, second);
    // The larger factor on the second input turns the subtraction round.
    const Command command = Emit(sub, first, second);
    EXPECT_EQ(command.Get(RegFieldId::ElwFunc), 7u);
    EXPECT_EQ(command.Get(RegFieldId::EweLargeScaleFor2NdTensor), 1u);
    // The inputs' zero points have changed places: the first constant is the second input's 9, the
    // second is the first input's 3. The output's 5 stays where it is.
    EXPECT_EQ(command.Get(RegFieldId::ElwRequantAdd1StTensorConst), 9u);
    EXPECT_EQ(command.Get(RegFieldId::ElwRequantAdd2NdTensorConst), 3u);
    EXPECT_EQ(command.Get(RegFieldId::ElwRequantAddOutConst), 5u);
}

TEST_F(SingleOpEmitterTest, ASecondInputThatIsBroadcastIsNotEncoded) {
    qir::Tensor* const first = Input();
    // Height 1 against the first input's 4 makes this operand broadcast.
    qir::Tensor* const second = layers.Activation(kUInt8, {1, 1, 4, 8});
    second->SetShape(qir::Shape(kUInt8, {1, 1, 4, 8}, 0.5f, 3));
    const LogCapture log;
    const Command command =
        Emit(layers.Make<qir::ElementWiseAddLayer>(Output(), first, second), first, second, false);
    // The refusal comes before any field is written, so the command still equals a fresh one. The
    // log must hold exactly one line.
    EXPECT_EQ(command, Command());
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                                 "ERROR: Fail to encode ElementWiseAddLayer: its second input is "
                                 "broadcast"));
}

TEST_F(SingleOpEmitterTest, APReluWithOneSlopeCarriesItInTheCommand) {
    // Zero points of 0 and an output scale of 1 leave the slope and the input scale as the
    // factors: 0.25 x 0.5 / 1 = 0.125.
    qir::Tensor* const input = Input(0.5f, 0);
    const auto PRelu = [&](std::initializer_list<uint32_t> extents) {
        return layers.Make<qir::PReluLayer>(
            qir::Shape(kUInt8, {1, 4, 4, 8}, 1.0f, 0), input,
            qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Float32, extents),
                                  0.25f));
    };
    const Command leaky = Emit(PRelu({1}), input);
    // 0.25 x 0.5 = 2^30 x 2^-33, the shift less 11.
    EXPECT_EQ(leaky.GetRegister(RegId::ActiPreluNegMulConst), 1u << 30);
    EXPECT_EQ(leaky.Get(RegFieldId::ActiPreluNegShiftConst), 22u);
    EXPECT_EQ(leaky.Get(RegFieldId::CfgPreluConstChannelwiseEn), 0u);

    const Command perChannel = Emit(PRelu({8}), input);
    // With eight slopes no single one fits the command: the constant stays 0 and the channel-wise
    // flag is set, even though the slopes here are equal.
    EXPECT_EQ(perChannel.GetRegister(RegId::ActiPreluNegMulConst), 0u);
    EXPECT_EQ(perChannel.Get(RegFieldId::CfgPreluConstChannelwiseEn), 1u);
    EXPECT_EQ(perChannel.Get(RegFieldId::ActiFunc), 7u);
}

TEST_F(SingleOpEmitterTest, AGlobalPoolingEncodesNoWindow) {
    // A 16 x 16 window is too wide for a sliding one: only the whole plane pools it.
    qir::Tensor* const input = layers.Activation(kUInt8, {1, 16, 16, 8});
    input->SetShape(qir::Shape(kUInt8, {1, 16, 16, 8}, 0.5f, 3));
    auto* const pool =
        layers.Make<qir::AvgPool2DLayer>(qir::Shape(kUInt8, {1, 1, 1, 8}, 0.5f, 3), input,
                                         NNSize{16, 16}, NNSize{2, 2}, NNPadding{});
    const Command command = Emit(pool, input);
    EXPECT_EQ(command.Get(RegFieldId::PoolFunc), 1u);
    EXPECT_EQ(command.Get(RegFieldId::PoolGbl), 1u);
    // The layer has a stride of 2 and a window of 16, yet the fields stay 0, because the global
    // flag replaces the window.
    EXPECT_EQ(command.Get(RegFieldId::PoolStrideW), 0u);
    EXPECT_EQ(command.Get(RegFieldId::PoolStrideH), 0u);
    EXPECT_EQ(command.Get(RegFieldId::PoolSizeW), 0u);
    EXPECT_EQ(command.Get(RegFieldId::PoolZeroPoint), 3u);
    EXPECT_EQ(command.GetRegister(RegId::PoolPad), 0u);
    // round(2^26 / 256) x 256.
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc2), (1u << 18) * 256);
}

// The verifier keeps such a pooling from the accelerator; given to the generator, it fails the
// generation with the field rather than ending the process.
TEST_F(SingleOpEmitterTest, AValueWiderThanItsFieldFailsTheGenerationNamingTheField) {
    qir::Tensor* const input = layers.Activation(kUInt8, {1, 16, 16, 8});
    input->SetShape(qir::Shape(kUInt8, {1, 16, 16, 8}, 0.5f, 3));
    // The last padding value is the left one. Width is 16 + 1 + 22 - 3 + 1 = 37 and height 16 + 1
    // + 1 - 3 + 1 = 16, so the shapes agree and the left padding of 22 is what cannot be encoded.
    auto* const pool =
        layers.Make<qir::MaxPool2DLayer>(qir::Shape(kUInt8, {1, 16, 37, 8}, 0.5f, 3), input,
                                         NNSize{3, 3}, NNSize{1, 1}, NNPadding{1, 1, 1, 22});
    ci::CommandInfoList list(compiler::TargetId::KRIX_2_1);
    ci::CommandInfo* const info =
        ci::CIBuilder(layers.GetContext(), list).LowerQIR(pool, input, nullptr);
    const compiler::CompilerOptions options;
    // The fixture's Emit does without tiling, but this test goes the whole way: lower, tile,
    // attach the buffer, generate. Tiling must succeed before the generator's failure means
    // anything, hence the ASSERT.
    ASSERT_TRUE(tile::TileCommands(list.GetKind(), GetTileOptions(options), {info}, 1).empty());
    Command command;
    list.SetCommandBuffer(std::make_unique<CommandBuffer>(std::span(&command, 1), 0));
    const LogCapture log;
    CodeGenerator generator;
    EXPECT_FALSE(generator.Emit(list));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("Cannot encode the command of "));
    EXPECT_THAT(log.Text(),
                ::testing::HasSubstr(": the value 22 does not fit the field PoolPadLeft"));
}

TEST_F(SingleOpEmitterTest, ATransposeTheUnitCannotDoIsLeftToLoadAndStore) {
    qir::Tensor* const input = layers.Activation(DataType::Float16, {1, 2, 3, 4});
    const auto Transpose = [&](std::initializer_list<int64_t> permutation) {
        return layers.Make<qir::TransposeLayer>(
            qir::Shape(DataType::Float16, {1, 3, 2, 4}), input,
            qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {4}),
                                  permutation));
    };
    // Swapping height and width leaves the command untouched and still counts as success, since
    // `encodes` keeps its default of true. Swapping width and channels, below, is encoded in the
    // transpose function.
    EXPECT_EQ(Emit(Transpose({0, 2, 1, 3}), input), Command());
    EXPECT_EQ(Emit(Transpose({0, 1, 3, 2}), input).Get(RegFieldId::TnpsFunc), 1u);
}

}  // namespace
}  // namespace qavren::krix::V1_X
