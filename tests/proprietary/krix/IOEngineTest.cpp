/*
 * Checks how a command info becomes the shape, pitch and store registers of a command. The first
 * test covers the pitch arithmetic alone. The others lower a layer, adjust the resulting info by
 * hand, run the encoder and compare whole registers, so a stray bit in a neighbouring field fails
 * too. The numbers differ between axes, and between input and output, to make a swapped field
 * visible.
 */
#include "qavren/proprietary/krix/codegen/IOEngine.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/command/Command.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;

CommandPitch Pitch(DataType type, uint32_t width, uint32_t height, uint32_t channel,
                   NNMultiplier multiplier = {1, 1, 1}) {
    CommandPitch pitch;
    pitch.mStrides = qir::Pitch{width, height, channel};
    pitch.mDataType = type;
    pitch.mMultiplier = multiplier;
    return pitch;
}

TEST(IOEnginePitchTest, GivesPlaneWidthChannelAndBatchPitches) {
    // Strides of 4, 2 and 8 would give a plane of 64 and a width pitch of 32. The multiplier {2,
    // 3, 1} doubles the width pitch to 64 and triples the plane to 192; the 2 does not reach the
    // plane. The quantities ignore the element size, which enters with the batch pitch: Int16
    // doubles the plane, and Float32 doubles it as well rather than taking it four times.
    struct Case {
        DataType type;
        CommandPitch pitch;
        PitchQuantities quantities;
        uint64_t batch;
    } const kCases[] = {
        {DataType::Int8, Pitch(DataType::Int8, 16, 8, 16), {2048, 256, 16}, 2048},
        {DataType::Float32, Pitch(DataType::Float32, 16, 8, 16), {2048, 256, 16}, 4096},
        {DataType::Int8, Pitch(DataType::Int8, 4, 2, 8, {2, 3, 1}), {192, 64, 8}, 192},
        // Walking batches backwards: the plane is negative and widens as a signed value.
        {DataType::Int16,
         Pitch(DataType::Int16, 16, 8, 16, {1, -1, 1}),
         {0xFFFF'F800u, 256, 16},
         0xFFFF'FFFF'FFFF'F000u},
    };
    for (const Case& test : kCases) {
        const PitchQuantities quantities = GetPitchQuantities(test.pitch);
        EXPECT_EQ(quantities.plane, test.quantities.plane);
        EXPECT_EQ(quantities.width, test.quantities.width);
        EXPECT_EQ(quantities.channel, test.quantities.channel);
        EXPECT_EQ(ComputeBatchPitch(test.type, test.pitch), test.batch);
    }
}

class IOEngineTest : public ::testing::Test {
protected:
    /// A command info of `layer` over `input`, its pitches those of dense tensors.
    ci::CommandInfo& Info(const qir::Layer* layer, qir::Tensor* input) {
        ci::CommandInfo& info = *builder.LowerQIR(layer, input);
        // These strides give pitches of 192, 48 and 8 for the input and 128, 64 and 16 for the
        // output, whatever the layer's own shapes are. The register values expected below derive
        // from them.
        info.GetIOTensor(ci::IORole::Input).mPitch = Pitch(DataType::Int8, 6, 4, 8);
        info.GetIOTensor(ci::IORole::Output).mPitch = Pitch(DataType::Int8, 4, 2, 16);
        return info;
    }

    ci::CommandInfo& ReLU() {
        qir::Tensor* const input = layers.Activation(DataType::Int8, {1, 4, 6, 8});
        return Info(layers.Make<qir::ReLULayer>(input->GetShape(), input), input);
    }

    // The order of these members matters: the builder is constructed from the context and the
    // list, so both must be declared before it.
    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    Command command;
};

TEST_F(IOEngineTest, ATransposeOnLoadExchangesHeightWithWidthAndTheirPitches) {
    ci::CommandInfo& info = ReLU();
    info.mTransOnLoad = 1;
    info.mInputShape = CommandShape(qir::Shape(DataType::Int8, {1, 4, 6, 8}));
    info.GetIOTensor(ci::IORole::Input).mInvalidC = 3;
    info.GetIOTensor(ci::IORole::Input).mInvalidX = 2;
    IOEngineImpl(command, info).EncodeImpl();

    EXPECT_EQ(command.GetRegister(RegId::InputActiShape0), 0x0006'0001u);  // N 1, H 6
    EXPECT_EQ(command.GetRegister(RegId::InputActiShape1), 0x0002'0004u);  // W 4, invalid X 2
    EXPECT_EQ(command.GetRegister(RegId::InputActiShape2), 0x0000'0083u);  // invalid C 3, C 8
    // The plane pitch keeps its place. The row pitch of 48 and the column pitch of 8 change places
    // along with the extents, so the first step is now 8.
    EXPECT_EQ(command.GetRegister(RegId::InputActiPitch0), 192u);
    EXPECT_EQ(command.GetRegister(RegId::InputActiPitch1), 8u);
    EXPECT_EQ(command.GetRegister(RegId::InputActiPitch2), 48u);
    EXPECT_EQ(command.GetRegister(RegId::InputActi0BatchPitch), 192u);
    // Nothing was asked of the store side, so a transpose on load must leave both store registers
    // at zero.
    EXPECT_EQ(command.GetRegister(RegId::SteFunc), 0u);
    EXPECT_EQ(command.GetRegister(RegId::ThreeReshapeFunc), 0u);
}

TEST_F(IOEngineTest, KeepsTheLowBitsOfWideOutputChannelsAndSkipsEmptyWords) {
    ci::CommandInfo& info = ReLU();
    info.mInputShape = CommandShape(qir::Shape(DataType::Int8, {1, 4, 6, 0}));
    info.mOutputShape = CommandShape(qir::Shape(DataType::Int8, {1, 2, 3, 70000}));
    info.mTransOnStore = 1;
    // With no channels and no invalid channels this word would be zero. The encoder then leaves
    // the register alone instead of clearing it, so the value set here survives.
    command.SetRegister(RegId::InputActiShape2, 0x5555'5555);
    IOEngineImpl(command, info).EncodeImpl();

    EXPECT_EQ(command.GetRegister(RegId::InputActiShape2), 0x5555'5555u);
    EXPECT_EQ(command.GetRegister(RegId::Output0ActiShape), 0x0003'0001u);  // N 1, H 3
    // The channel field has 16 bits: 70000 - 65536 = 4464, or 0x1170, in the upper half.
    EXPECT_EQ(command.GetRegister(RegId::Output1ActiShape), 0x1170'0002u);  // W 2, K 4464
    EXPECT_EQ(command.GetRegister(RegId::Output0ActiPitch), 128u);
    EXPECT_EQ(command.GetRegister(RegId::Output1ActiPitch), 16u);
    EXPECT_EQ(command.GetRegister(RegId::Output2ActiPitch), 64u);
    EXPECT_EQ(command.GetRegister(RegId::OutputActiBatchPitch), 128u);
}

TEST_F(IOEngineTest, StoresReshapedOutputsByTheirShapeOrByTheMarks) {
    ci::CommandInfo& folded = ReLU();
    folded.mStoreShape = CommandShape(qir::Shape(DataType::Int8, {1, 1, 5, 24}));
    IOEngineImpl(command, folded).EncodeImpl();
    EXPECT_EQ(command.GetRegister(RegId::SteFunc), 1u << 26);
    // The store shape's channels, 24 (0x18), go to the upper half and its width of 5 to the lower.
    EXPECT_EQ(command.GetRegister(RegId::ThreeReshapeFunc), 0x0018'0005u);

    // A fresh command is needed because zero words are not written: registers left over from the
    // first encoding could pass for results of the second.
    Command marked;
    ci::CommandInfo& postprocessed = ReLU();
    postprocessed.mReshapePostprocessed = 1;
    IOEngineImpl(marked, postprocessed).EncodeImpl();
    EXPECT_EQ(marked.GetRegister(RegId::SteFunc), 1u << 26);
    EXPECT_EQ(marked.GetRegister(RegId::ThreeReshapeFunc), 0x8000'8000u);
    EXPECT_EQ(marked.GetRegister(RegId::Output0ActiPitch), 1u << 30);
    EXPECT_EQ(marked.GetRegister(RegId::Output1ActiPitch), 1u << 30);
    EXPECT_EQ(marked.GetRegister(RegId::Output2ActiPitch), 0x8000u);
    // The batch pitch still follows the real output.
    EXPECT_EQ(marked.GetRegister(RegId::OutputActiBatchPitch), 128u);
}

TEST_F(IOEngineTest, WritesTheStoreModesOfTheSpaceToDepthFamily) {
    // A block of 2 without padding cuts the 4x4 plane into four planes of 2x2, so the batch grows
    // from 1 to 4 and the channels stay at 8.
    qir::Tensor* const input = layers.Activation(DataType::Int8, {1, 4, 4, 8});
    const qir::Shape result(DataType::Int8, {4, 2, 2, 8});
    const int32_t block = 2;
    const int32_t paddings[] = {0, 0, 0, 0};
    auto* const spaceToBatch = layers.Make<qir::SpaceToBatchLayer>(
        result, input,
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {1}), &block),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {2, 2}), paddings));
    command.Set(RegFieldId::SteRsbufStartaddr, 7);
    IOEngineImpl(command, Info(spaceToBatch, input)).EncodeImpl();
    // The mode starts at bit 20 and the batch at bit 22: 3 << 20 is 0x0030'0000 and 2 << 22 is
    // 0x0080'0000.
    EXPECT_EQ(command.GetRegister(RegId::SteFunc), 0x00B0'0000u);  // mode 3, batch 2

    Command toDepth;
    // This layer and the next reuse the shapes from above, so the differing modes, 1 and 2, come
    // from the layer's kind.
    auto* const spaceToDepth = layers.Make<qir::SpaceToDepthLayer>(result, input);
    IOEngineImpl(toDepth, Info(spaceToDepth, input)).EncodeImpl();
    EXPECT_EQ(toDepth.GetRegister(RegId::SteFunc), 0x0010'0000u);

    Command toSpace;
    auto* const depthToSpace = layers.Make<qir::DepthToSpaceLayer>(result, input);
    IOEngineImpl(toSpace, Info(depthToSpace, input)).EncodeImpl();
    EXPECT_EQ(toSpace.GetRegister(RegId::SteFunc), 0x0020'0000u);
}

}  // namespace
}  // namespace qavren::krix::V1_X
