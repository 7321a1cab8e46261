/*
 * Checks where each kind of constant starts in the configuration buffer, and how those starts
 * reach the command registers. A lookup reduces a layer, or a fused pair, to a few factors such as
 * data type, batch-norm kind, PReLU and channel count, and finds a precomputed answer for them; a
 * false first element means there is none. The tests go through layers first and then query the
 * tables directly. The last fixture takes a configuration as given and has the engine write it
 * into a real command.
 */
#include "qavren/proprietary/krix/codegen/CfgBufEngine.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using BnKind = CfgBufSolution::BnKind;
using qir::DataType;

const DataType kInt8(DataType::Int8, true);
const DataType kUInt8(DataType::UInt8, true, true);
const DataType kInt16(DataType::Int16, true);
const DataType kFloat(DataType::Float16);

// The lookups are given sizes as cubes; these tests vary the channels and keep the other two
// extents at 1.
constexpr NNCube Channels(uint32_t channels) {
    return {1, 1, channels};
}

class CfgBufTest : public ::testing::Test {
protected:
    qir::Tensor* Input(DataType type) { return layers.Activation(type, {1, 4, 4, 8}); }

    qir::Layer* ChannelWiseAdd(qir::Tensor* input) {
        return layers.Make<qir::ChannelWiseAddLayer>(
            input->GetShape(), input, layers.Constant(input->GetShape().GetDataType(), {8}));
    }

    qir::Layer* PRelu(qir::Tensor* input) {
        return layers.Make<qir::PReluLayer>(input->GetShape(), input,
                                            layers.Constant(input->GetShape().GetDataType(), {8}));
    }

    // The channel and tile counts are passed separately from the layer, so an eight-channel layer
    // can probe the limits of any table row.
    static CfgBufAnswer Single(const qir::Layer& layer, uint32_t channels, uint32_t tiles) {
        return LookUpCfgBufConfig(layer, Channels(channels), Channels(tiles));
    }

    test::KrixLayers layers;
};

TEST_F(CfgBufTest, ACommandWithoutConstantsStartsThemAllAtZero) {
    qir::Tensor* const input = Input(kInt8);
    auto* const sigmoid = layers.Make<qir::SigmoidLayer>(input->GetShape(), input);
    EXPECT_EQ(Single(*sigmoid, 2048, 3), CfgBufAnswer(true, CfgBufConfig()));
}

TEST_F(CfgBufTest, AnswersASingleCommandUpToTheMaximumOfItsRow) {
    qir::Tensor* const input = Input(kInt8);
    qir::Layer* const add = ChannelWiseAdd(input);
    const qir::CompositeLayer* fused = layers.Fuse({add, PRelu(add->GetResult(0))});

    // The starts lie 27 apart, which is 432 / 16. With one tile the first two starts coincide, as
    // do the next two, and the distance doubles to 864 / 16 = 54. One channel more than 432 with
    // two tiles has no answer.
    EXPECT_EQ(Single(*fused, 432, 2), CfgBufAnswer(true, {99, 72, 45, 18, 0, 0}));
    EXPECT_FALSE(Single(*fused, 433, 2).first);
    EXPECT_EQ(Single(*fused, 864, 1), CfgBufAnswer(true, {72, 72, 18, 18, 0, 0}));
}

TEST_F(CfgBufTest, AnswersNoneForMixedTypesAndTooManyChannels) {
    qir::Conv2DLayer* const conv = layers.Conv(Input(kInt8), kInt8);
    qir::Layer* const wideAdd = ChannelWiseAdd(Input(kInt16));
    // An Int8 convolution fused with an Int16 addition has no single data type, so the lookup
    // gives up even at 16 channels.
    EXPECT_FALSE(Single(*layers.Fuse({conv, wideAdd}), 16, 2).first);

    qir::Conv2DLayer* const alone = layers.Conv(Input(kInt8), kInt8);
    // A lone convolution is answered up to and including 2048 channels.
    EXPECT_EQ(Single(*alone, 2048, 1), CfgBufAnswer(true, CfgBufConfig()));
    EXPECT_FALSE(Single(*alone, 2049, 1).first);
}

TEST_F(CfgBufTest, UsesTheEightBitColumnForAnAsymmetricConvolutionAndMultiply) {
    qir::Conv2DLayer* const conv = layers.Conv(Input(kUInt8), kUInt8);
    qir::Tensor* const result = conv->GetResult(0);
    auto* const multiply = layers.Make<qir::ChannelWiseMulLayer>(result->GetShape(), result,
                                                                 layers.Constant(kUInt8, {8}));

    // The used regions follow each other in steps of 512 / 16 = 32, giving starts of 0, 32, 64 and
    // 96.
    EXPECT_EQ(Single(*layers.Fuse({conv, multiply}), 512, 2),
              CfgBufAnswer(true, {96, 64, 0, 0, 32, 0}));
}

TEST_F(CfgBufTest, AMultiplyAddOffTheBatchNormPathCountsAsAMultiply) {
    qir::Tensor* const input = Input(kInt16);
    // The addend here is an ordinary input, not a constant, and that takes the layer off the
    // batch-norm path. It is then looked up as a plain multiply, which Int16 has a row for; the
    // variant with two constants stays a multiply-add and gets no answer.
    auto* const dynamic = layers.Make<qir::ChannelWiseMulAddLayer>(
        input->GetShape(), input, layers.Constant(kInt16, {8}), Input(kInt16));
    auto* const constant = layers.Make<qir::ChannelWiseMulAddLayer>(
        input->GetShape(), input, layers.Constant(kInt16, {8}), layers.Constant(kInt16, {8}));

    EXPECT_FALSE(CanUseBN(*dynamic));
    EXPECT_EQ(CfgBufSolution::GetBnKind(dynamic), BnKind::BN_MUL);
    EXPECT_EQ(Single(*dynamic, 512, 2), CfgBufAnswer(true, {32, 0, 0, 0, 0, 0}));
    EXPECT_EQ(CfgBufSolution::GetBnKind(constant), BnKind::BN_MULADD);
    EXPECT_FALSE(Single(*constant, 16, 2).first);
}

// Each combination of tile count and PReLU is tried, so that a row added for a multiply-add in
// Int16 or Float16 would be noticed whichever case it served.
TEST(CfgBufSolutionTest, AnswersAMultiplyAddOnlyForEightBitTypes) {
    for (const bool oneTile : {false, true}) {
        for (const bool prelu : {false, true}) {
            EXPECT_TRUE(CfgBufSolution::GetPreComputedAnswer(16, oneTile, false, prelu,
                                                             BnKind::BN_MULADD, kInt8)
                            .first);
            for (const DataType type : {kInt16, kFloat}) {
                EXPECT_FALSE(CfgBufSolution::GetPreComputedAnswer(16, oneTile, true, prelu,
                                                                  BnKind::BN_MULADD, type)
                                 .first);
            }
        }
    }
    // A default DataType is skipped when the types are compared. The others must match in
    // quantisation as well as width, so plain Int8 does not agree with symmetric Int8, and Int32
    // is refused even alone.
    EXPECT_EQ(CfgBufSolution::GetType({kInt8, DataType(), kInt8}), std::make_pair(true, kInt8));
    EXPECT_FALSE(CfgBufSolution::GetType({kInt8, DataType(DataType::Int8)}).first);
    EXPECT_FALSE(CfgBufSolution::GetType({DataType(DataType::Int32)}).first);
    // GetTypeIdx ends the process on an unsupported type, whereas GetType reports it, so callers
    // need to ask GetType first.
    EXPECT_DEATH(CfgBufSolution::GetTypeIdx(DataType(DataType::Int32)),
                 "unsupported data type: Int32");
}

TEST_F(CfgBufTest, AnswersAFusedPairByTheSecondCommandsChannels) {
    qir::Conv2DLayer* const conv = layers.Conv(Input(kInt8), kInt8);
    qir::Tensor* const result = conv->GetResult(0);
    auto* const next = layers.Make<qir::SigmoidLayer>(result->GetShape(), result);

    // The same two layers serve all the cases; the channel cubes alone change the answer.
    const auto pair = [&](uint32_t first, uint32_t second) {
        return LookUpCfgBufConfig(*conv, Channels(first), *next, Channels(second));
    };
    // The fifth start is the second command's channel count divided by 16 and rounded up: 512
    // gives 32, 8 gives 1 and 1000 gives 63. The first command's 1020 channels do not enter into
    // it, but either count above 1024, or a second count of zero, leaves the pair without an
    // answer.
    EXPECT_EQ(pair(1020, 512), CfgBufPairAnswer(true, {0, 0, 0, 0, 32, 0}, CfgBufConfig()));
    EXPECT_EQ(pair(16, 8), CfgBufPairAnswer(true, {0, 0, 0, 0, 1, 0}, CfgBufConfig()));
    EXPECT_EQ(pair(16, 1000), CfgBufPairAnswer(true, {0, 0, 0, 0, 63, 0}, CfgBufConfig()));
    EXPECT_FALSE(std::get<0>(pair(16, 1025)));
    EXPECT_FALSE(std::get<0>(pair(1025, 16)));
    EXPECT_FALSE(std::get<0>(pair(16, 0)));
}

TEST(CfgBufSolutionTest, HoldsTheGivenRowsOfTheFusedTable) {
    struct Row {
        uint64_t k2;
        bool conv;
        BnKind first;
        BnKind second;
        bool prelu1;
        DataType type;
        CfgBufPairAnswer answer;
    };
    // Stands for the second command's configuration in every row, and for both configurations
    // where no answer is expected.
    const CfgBufConfig none;
    const Row kRows[] = {
        {512, false, BnKind::BN_ADD, BnKind::NONE, false, kInt16, {true, {8, 0, 0, 0, 0, 0}, none}},
        {512,
         false,
         BnKind::BN_ADD,
         BnKind::NONE,
         false,
         kFloat,
         {true, {16, 0, 0, 0, 0, 0}, none}},
        {8, true, BnKind::BN_ADD, BnKind::NONE, true, kFloat, {true, {77, 0, 26, 0, 1, 0}, none}},
        {1024,
         true,
         BnKind::BN_ADD,
         BnKind::BN_ADD,
         false,
         kInt8,
         {true, {90, 26, 0, 0, 64, 0}, none}},
        {1024,
         true,
         BnKind::NONE,
         BnKind::BN_MUL,
         false,
         kFloat,
         {true, {0, 64, 0, 0, 64, 0}, none}},
        {1024, true, BnKind::NONE, BnKind::BN_MUL, false, kInt8, {false, none, none}},
        {16, true, BnKind::BN_ADD, BnKind::NONE, true, kInt8, {false, none, none}},
        {256, false, BnKind::BN_ADD, BnKind::NONE, false, kInt8, {false, none, none}},
    };
    // The first command's channel count is held at 16 so that the rows differ in the remaining
    // factors alone.
    for (const Row& row : kRows) {
        EXPECT_EQ(CfgBufSolution::GetPreComputedAnswer(16, row.k2, row.conv, row.first, row.second,
                                                       row.prelu1, false, row.type),
                  row.answer)
            << row.k2;
    }
    // The same factors at 1024 channels are answered in the table above with 16 first-command
    // channels; 832 of them leave no answer.
    EXPECT_FALSE(std::get<0>(CfgBufSolution::GetPreComputedAnswer(
        832, 1024, true, BnKind::BN_ADD, BnKind::BN_ADD, false, false, kInt8)));
}

TEST_F(CfgBufTest, PacksTheFactorsOfALookupIntoItsKey) {
    qir::Conv2DLayer* const conv = layers.Conv(Input(kInt8), kInt8);
    qir::Tensor* const result = conv->GetResult(0);
    qir::Layer* const prelu = PRelu(result);
    const CfgBufFactors factors =
        CollectFactors(*layers.Fuse({conv, prelu}), 64, 3, ChannelWiseAdd(Input(kInt8)));

    EXPECT_EQ(factors.conv, conv);
    EXPECT_EQ(factors.prelu, prelu);
    EXPECT_EQ(factors.channelWise, nullptr);
    EXPECT_NE(factors.secondChannelWise, nullptr);
    // The two counts passed in sit at bit 0 and bit 26, and three single-bit flags sit at 55 to
    // 57. The flags need a 64-bit operand, because shifting a 32-bit one that far is undefined.
    EXPECT_EQ(factors.key.value,
              64u | 3u << 26 | uint64_t{1} << 55 | uint64_t{1} << 56 | uint64_t{1} << 57);
}

class CfgBufEngineTest : public CfgBufTest {
protected:
    /// An allocated, tiled command of the layer, over `command`.
    ci::CommandInfo* Encode(const qir::Layer* layer, qir::Tensor* input, bool fusedWithPrev) {
        ci::CommandInfo* const info = builder.LowerQIR(layer, input);
        info->mFusedWithPrev = fusedWithPrev ? 1 : 0;
        auto config = std::make_unique<TileEncodeConfig>();
        // Six different values, so that a start copied into the wrong register field shows up in
        // the checks.
        config->mCfgBufConfig = {1, 2, 3, 4, 5, 6};
        info->mTileEncodeConfigs = tile::TileConfigGenerator::GenerateSet(std::move(config));
        // The buffer is a view of the fixture's `command`, so the tests can read the registers
        // directly after the build. Each call points the list at that same command again without
        // resetting its registers.
        list.SetCommandBuffer(std::make_unique<CommandBuffer>(std::span(&command, 1), 0));
        CfgBufEngineImpl::BuildFor(*info);
        return info;
    }

    // Declared before the list, whose command buffer refers to it, so that it is destroyed after
    // the list.
    Command command;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
};

TEST_F(CfgBufEngineTest, CopiesTheStartRowsAndKeepsTheOtherFields) {
    // These fields are filled in beforehand to tell what the engine leaves alone from what it
    // overwrites: the PReLU flag and the table size survive, while the tile reuse bit is cleared.
    command.Set(RegFieldId::CfgPreluConstChannelwiseEn, 1);
    command.Set(RegFieldId::CfgTileReuse, 1);
    command.Set(RegFieldId::ActiLutSize, 64);
    qir::Tensor* const input = Input(kFloat);
    Encode(layers.Make<qir::SigmoidLayer>(input->GetShape(), input), input, true);

    EXPECT_EQ(command.Get(RegFieldId::Cfg0BnConstSramStartptr), 1u);
    // The start registers follow the order of the configuration: the first value goes to the Cfg0
    // batch-norm start, the fourth to the Cfg1 PReLU start and the sixth to the Cfg1 convolution
    // start.
    EXPECT_EQ(command.Get(RegFieldId::Cfg1PreluConstSramStartptr), 4u);
    EXPECT_EQ(command.Get(RegFieldId::Cfg1ConvRquConstSramStartptr), 6u);
    EXPECT_EQ(command.Get(RegFieldId::CfgPreluConstChannelwiseEn), 1u);
    EXPECT_EQ(command.Get(RegFieldId::CfgTileReuse), 0u);
    EXPECT_EQ(command.GetRegister(RegId::ActiLutSize), 64u);
}

TEST_F(CfgBufEngineTest, SelectsTheLookupTableOfAQuantisedActivationAfterAFusedCommand) {
    command.Set(RegFieldId::ActiLutSize, 64);
    qir::Tensor* const input = Input(kInt8);
    auto* const sigmoid = layers.Make<qir::SigmoidLayer>(input->GetShape(), input);

    // Without fusion to the previous command the table size keeps its 64, which also leaves the
    // register in a known state for the second call.
    Encode(sigmoid, input, false);
    EXPECT_EQ(command.GetRegister(RegId::ActiLutSize), 64u);
    Encode(
        layers.Fuse({ChannelWiseAdd(input), layers.Make<qir::TanhLayer>(input->GetShape(), input)}),
        input, true);
    // The whole register is compared, so the earlier 64 must be gone and bit 16 alone set. The
    // Float16 sigmoid in the test above was fused too and kept its 64, so the change needs both a
    // quantised type and the fusion.
    EXPECT_EQ(command.GetRegister(RegId::ActiLutSize), 1u << 16);
}

}  // namespace
}  // namespace qavren::krix::V1_X
