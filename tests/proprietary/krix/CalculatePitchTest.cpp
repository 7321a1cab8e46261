/*
 * Checks how the width, height and channel strides of tensors are chosen, from the rule for one
 * tensor up to the pass over a whole command list. The first tests query the pitch requirements of
 * single tensors and layers directly. The later ones build a graph, mark its outputs, lower it
 * into commands and run the pitch pass, then compare the pitch held by each command with the one
 * the list holds for the tensor. Channel modes are written as sums of the permitted block sizes,
 * so 20 allows blocks of 16 and of 4.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qavren/proprietary/krix/codegen/CalculatePitchPass.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/krix/tiling/PitchRequirement.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X::ci {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Pitch;
using qir::Shape;
using ::testing::HasSubstr;

const DataType kAsymUInt8(DataType::UInt8, true, true);
const DataType kSymInt8(DataType::Int8, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

// Turning a pitch into text lets the tables hold plain strings and makes a failed comparison
// readable.
std::string Describe(const Pitch& pitch) {
    return std::to_string(pitch.width) + "x" + std::to_string(pitch.height) + "x" +
           std::to_string(pitch.channel);
}

struct PitchCase {
    DataType type;
    uint32_t width;
    uint32_t channels;
    // A sum of the allowed block sizes: 21 is 16 + 4 + 1, 16 allows whole granules alone, and 0
    // allows nothing and yields a zero pitch.
    ChannelModes modes;
    const char* pitch;  ///< W x H x C; H is always 2.
};

// clang-format off
const PitchCase kPitchCases[] = {
    // type              W  C   modes pitch
    {kSymInt8,           5, 3,  20,   "8x2x4"},    // 4 x 5 bytes widened to 32
    {kSymInt8,           4, 3,  20,   "4x2x4"},
    {kSymInt8,           5, 3,  16,   "5x2x16"},
    {kSymInt8,           3, 1,  21,   "16x2x1"},
    {kSymInt8,           2, 17, 21,   "2x2x32"},
    {DataType::Float16,  2, 20, 16,   "2x2x24"},   // 8 half-precision elements a granule
    {DataType::Float16,  3, 4,  20,   "4x2x4"},
    {DataType::Float32,  2, 20, 16,   "2x2x24"},   // computed in half precision
    {kSymInt8,           5, 3,  0,    "0x0x0"},
};
// clang-format on

TEST(PitchRequirementTest, ThePitchOfATensorInItsModes) {
    // The smallest allowed block that holds the channels wins, and small blocks widen the row to a
    // multiple of 16 bytes. Three Int8 channels in mode 20 take blocks of 4, so a width of 5 gives
    // 20 bytes, padded to 32, hence width 8. Seventeen channels in mode 21 fit neither small block
    // and round up to 32.
    for (const PitchCase& c : kPitchCases) {
        const Shape shape(c.type, {1, 2, c.width, c.channels});
        EXPECT_EQ(Describe(PitchRequirementBase::DoGetTensorPitch(shape, c.modes)), c.pitch)
            << c.width << "x" << c.channels << " in " << int{c.modes};
    }
}

/// Layers made by hand, and the requirements of their tensors.
class PitchRulesTest : public ::testing::Test {
protected:
    // The counter gives each graph input its own index, so a test can create several without
    // numbering them.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    // Builds an Int8 convolution whose result is declared as 8 x 8 whatever the stride and filter,
    // so tests can vary those two and watch the channel modes alone. The filter takes its channel
    // count from the input, and the bias scale of 0.25 is the input scale times the filter scale,
    // 0.5 x 0.5.
    qir::Conv2DLayer* Conv(qir::Tensor* input, uint32_t outputs, uint32_t filter, NNSize stride) {
        const uint32_t channels = input->GetShape().GetDimensions().GetLastSize();
        return builder.CreateConv2D(
            Shape(kSymInt8, {1, 8, 8, outputs}, 0.5f, 0), input,
            qir::Constant::Create(
                context, Shape(kSymInt8, {outputs, filter, filter, channels}, 0.5f, 0), 1.0f),
            qir::Constant::Create(context, Shape(kQuantInt32, {outputs}, 0.25f, 0), 0.0f), stride,
            {}, {1, 1});
    }

    // The declaration order matters: the module is created from the context, the graph belongs to
    // the module and the builder works on the graph. Destruction runs the other way.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
};

TEST_F(PitchRulesTest, ConvolutionsAndTheirChannelBlocks) {
    qir::Tensor* input = In(Shape(kSymInt8, {1, 8, 8, 3}, 0.5f, 0));
    qir::Conv2DLayer* conv = Conv(input, 4, 3, {1, 1});
    // Few input channels may come in 4-channel blocks; the shape rule is not applied.
    EXPECT_EQ(KrixInputPitchRequirement(TargetId::KRIX_2_1, *conv, input, 0).GetChannelModes(), 20);
    EXPECT_EQ(
        KrixOutputPitchRequirement(TargetId::KRIX_2_1, *conv, conv->GetResult(0)).GetChannelModes(),
        20);
    // Stride 3, or a filter plane above 64, keeps the output in 16-channel blocks.
    qir::Conv2DLayer* strided = Conv(input, 4, 3, {3, 3});
    EXPECT_EQ(KrixOutputPitchRequirement(TargetId::KRIX_2_1, *strided, strided->GetResult(0))
                  .GetChannelModes(),
              16);
    // A 9 x 9 filter plane has 81 elements and exceeds the limit of 64, while the 3 x 3 plane used
    // above has 9.
    qir::Conv2DLayer* wide = Conv(input, 4, 9, {1, 1});
    EXPECT_EQ(
        KrixOutputPitchRequirement(TargetId::KRIX_2_1, *wide, wide->GetResult(0)).GetChannelModes(),
        16);
    // Without the 1-channel permission no requirement holds mode 1.
    qir::Conv2DLayer* single = Conv(input, 1, 3, {1, 1});
    // Even with one output channel the result is 16 + 4, not 21.
    EXPECT_EQ(KrixOutputPitchRequirement(TargetId::KRIX_2_1, *single, single->GetResult(0))
                  .GetChannelModes(),
              20);
}

TEST_F(PitchRulesTest, APitchIsCheckedAgainstTheAllowedModes) {
    qir::Tensor* input = In(Shape(kSymInt8, {1, 8, 8, 32}, 0.5f, 0));
    // Three output channels would suit blocks of 4, but the stride of 3 restricts this output to
    // mode 16, which the checks below depend on.
    qir::Conv2DLayer* conv = Conv(input, 3, 3, {3, 3});
    const KrixOutputPitchRequirement output(TargetId::KRIX_2_1, *conv, conv->GetResult(0));
    ASSERT_EQ(output.GetChannelModes(), 16);
    EXPECT_TRUE(output.CheckTensorPitch({8, 8, 16}, kSymInt8));
    EXPECT_FALSE(output.CheckTensorPitch({8, 8, 4}, kSymInt8));   // a mode it does not allow
    EXPECT_FALSE(output.CheckTensorPitch({7, 8, 16}, kSymInt8));  // narrower than the tensor
    EXPECT_FALSE(output.CheckTensorPitch({8, 8, 20}, kSymInt8));  // not whole granules
    // The three channels are rounded up to one granule of 16; the width needs no padding in this
    // mode.
    EXPECT_EQ(Describe(output.GetTensorPitch()), "8x8x16");
}

/// A graph lowered into commands, and the pitch pass over them.
class CalculatePitchTest : public PitchRulesTest {
protected:
    // The returned list belongs to the lowering pass kept in the fixture, so it is valid until the
    // fixture goes or Lower is called again, which replaces that pass. The graph must be complete,
    // outputs included, before the call.
    CommandInfoList& Lower() {
        lowering = qir::Pass::Create<pass::LowerQirToCommandInfoPass>(TargetId::KRIX_2_1);
        EXPECT_TRUE(lowering->RunOnGraph(graph));
        return lowering->GetCommandInfoList();
    }

    // A new pass is created from the fixture's options on each call, so a test must set them
    // beforehand.
    bool RunPass(CommandInfoList& list) {
        const auto pass = CIPass::Create<CalculatePitchPass>(options);
        return pass->Run(list);
    }

    /// The pitch with which the command reads or writes in `role`.
    static std::string PitchOf(const CommandInfo& command, IORole role) {
        const CommandPitch& pitch = command.GetIOTensor(role).mPitch;
        return pitch.mStrides ? Describe(*pitch.mStrides) : "none";
    }

    compiler::CompilerOptions options;
    std::unique_ptr<pass::LowerQirToCommandInfoPass> lowering;
};

// One activation type for the convolution, depthwise and fully connected chain, with the pitches
// expected from it. The quantised rows round 20 channels up to 32, the floating-point rows to 24.
struct ChainCase {
    const char* what;
    DataType activation;
    // Matters for quantised rows alone; the floating-point weights carry no scales.
    bool perChannel;
    const char* convInput;
    const char* convOutput;
    const char* fcOutput;
};

class ConvDepthwiseFCTest : public CalculatePitchTest,
                            public ::testing::WithParamInterface<ChainCase> {};

// clang-format off
const ChainCase kChainCases[] = {
    // what             activation          per-channel  conv in  conv out  FC out
    {"per-tensor",      kAsymUInt8,         false,       "8x8x4", "8x8x32", "1x1x16"},
    {"per-channel",     kAsymUInt8,         true,        "8x8x4", "8x8x32", "1x1x16"},
    {"half",            DataType::Float16,  false,       "8x8x4", "8x8x24", "1x1x16"},
    {"relaxed float32", DataType::Float32,  false,       "8x8x4", "8x8x24", "1x1x16"},
};
// clang-format on

TEST_P(ConvDepthwiseFCTest, PitchesAndModesOfEachTensor) {
    const ChainCase& c = GetParam();
    const bool quantised = c.activation.IsQuantized();
    const auto shape = [&](std::initializer_list<uint32_t> extents) {
        return quantised ? Shape(c.activation, extents, 0.5f, 128) : Shape(c.activation, extents);
    };
    // Quantised weights are symmetric Int8 even though the activations are UInt8 with an offset of
    // 128. Per-channel cases get one scale for each output channel and per-tensor cases a single
    // one; the number of offsets has to match the number of scales.
    const auto weights = [&](std::initializer_list<uint32_t> extents, uint32_t channels) {
        if (!quantised) {
            return qir::Constant::Create(context, Shape(c.activation, extents), 1.0f);
        }
        const std::vector<float> scales(c.perChannel ? channels : 1, 0.5f);
        const std::vector<int32_t> offsets(scales.size(), 0);
        return qir::Constant::Create(
            context, Shape(kSymInt8, extents, qir::QuantParams(scales, offsets)), 1.0f);
    };
    // The bias scale is the product of the activation and weight scales, 0.5 x 0.5 = 0.25.
    const auto bias = [&](uint32_t channels) {
        return qir::Constant::Create(
            context,
            quantised ? Shape(kQuantInt32, {channels}, 0.25f, 0) : Shape(c.activation, {channels}),
            0.0f);
    };
    // This lets Float32 be computed in half precision, which is why its row expects the same
    // granules of 8 elements as the Float16 row. It must be set before the pass is created.
    options.relaxFp32 = c.activation == DataType::Float32;

    qir::Tensor* input = In(shape({1, 8, 8, 3}));
    qir::Layer* conv = builder.CreateConv2D(shape({1, 8, 8, 20}), input, weights({20, 3, 3, 3}, 20),
                                            bias(20), {1, 1}, {1, 1, 1, 1}, {1, 1});
    // With one element of padding in each direction, a 3 x 3 filter and a stride of 2, an extent
    // of 8 becomes (8 + 1 - 3) / 2 + 1 = 4.
    qir::Layer* depthwise = builder.CreateDepthwiseConv2D(shape({1, 4, 4, 20}), conv->GetResult(0),
                                                          weights({1, 3, 3, 20}, 20), bias(20),
                                                          {2, 2}, {0, 1, 1, 0}, {1, 1});
    // The 320 weights for each output are the flattened 4 x 4 x 20 input.
    qir::Layer* fc = builder.CreateFullyConnected(shape({1, 10}), depthwise->GetResult(0),
                                                  weights({10, 320}, 10), bias(10));
    builder.SetOutput(fc->GetResult(0), 0, true);

    CommandInfoList& list = Lower();
    ASSERT_EQ(list.size(), 3U);
    ASSERT_TRUE(RunPass(list));
    std::vector<const CommandInfo*> commands;
    for (const CommandInfo& command : list) {
        commands.push_back(&command);
    }
    // A graph input of 3 channels comes in 4-channel blocks; 20 channels take whole granules.
    EXPECT_EQ(PitchOf(*commands[0], IORole::Input), c.convInput);
    EXPECT_EQ(PitchOf(*commands[0], IORole::Output), c.convOutput);
    // Writer and reader of one tensor must agree on its pitch, so the depthwise input repeats the
    // convolution's output.
    EXPECT_EQ(PitchOf(*commands[1], IORole::Input), c.convOutput);
    const std::string depthwiseOut = std::string("4x4x") + (quantised ? "32" : "24");
    EXPECT_EQ(PitchOf(*commands[1], IORole::Output), depthwiseOut);
    // The fully connected command reads the 4 x 4 x 20 plane as one row of 320 channels.
    EXPECT_EQ(PitchOf(*commands[2], IORole::Input), "1x1x320");
    // Ten channels become 16 in each row of the table: one granule of 16 elements or two granules
    // of 8.
    EXPECT_EQ(PitchOf(*commands[2], IORole::Output), c.fcOutput);

    // Every tensor has one writer, and every command's tensors their pitch and type.
    for (const qir::Layer* layer : {conv, depthwise, fc}) {
        EXPECT_EQ(list.GetStoreCIs(layer->GetResult(0)).size(), 1U);
    }
    for (const CommandInfo* command : commands) {
        for (const IORole role : {IORole::Input, IORole::Output}) {
            const IOTensor& io = command->GetIOTensor(role);
            EXPECT_TRUE(list.HasTensorPitch(io.mTensor));
            // The recorded type stays the tensor's own, so the relaxed case still shows Float32
            // although its strides follow half-precision granules.
            EXPECT_EQ(io.mPitch.mDataType, io.mTensor->GetShape().GetDataType());
        }
    }
    EXPECT_EQ(Describe(list.DCheckGetTensorPitch(depthwise->GetResult(0))), depthwiseOut);
}

INSTANTIATE_TEST_SUITE_P(Chains, ConvDepthwiseFCTest, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) {
                             // GoogleTest does not accept spaces or dashes in parameter names, so
                             // "relaxed float32" becomes "relaxedfloat32". The results must also
                             // stay distinct from one another.
                             std::string name = info.param.what;
                             std::erase(name, ' ');
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(CalculatePitchTest, AFewChannelsTakeFourChannelBlocksWhereTheTilerFitsThem) {
    qir::Tensor* input = In(Shape(kSymInt8, {1, 8, 8, 16}, 0.5f, 0));
    qir::Conv2DLayer* narrow = Conv(input, 4, 3, {1, 1});
    qir::Conv2DLayer* wide = Conv(narrow->GetResult(0), 16, 3, {1, 1});
    builder.SetOutput(wide->GetResult(0), 0, true);
    CommandInfoList& list = Lower();
    const auto pass = CIPass::Create<CalculatePitchPass>(options);

    // Both runs work on the same list. The vanilla strategy leaves the four channels in a block of
    // 16; the full run then replaces that pitch with a block of 4, and writer and reader both have
    // to show the new one.
    ASSERT_TRUE(pass->RunImpl<VanillaOCStrategy>(list));
    EXPECT_EQ(Describe(list.DCheckGetTensorPitch(narrow->GetResult(0))), "8x8x16");
    ASSERT_TRUE(pass->Run(list));
    EXPECT_EQ(Describe(list.DCheckGetTensorPitch(narrow->GetResult(0))), "8x8x4");
    EXPECT_EQ(PitchOf(list.front(), IORole::Output), "8x8x4");
    EXPECT_EQ(PitchOf(list.back(), IORole::Input), "8x8x4");
}

class AdditionModesTest : public CalculatePitchTest, public ::testing::WithParamInterface<bool> {};

// The narrow convolution can write blocks of 4 or 16, and both inputs of the addition must use the
// same size. Without the depthwise reader they settle on 4; with it, `other` is tied to 16, which
// forces the convolution's output and the sum to 16 as well.
TEST_P(AdditionModesTest, BothInputsOfAnAdditionTakeTheModeTheyShare) {
    const bool depthwiseFirst = GetParam();
    qir::Tensor* input = In(Shape(kSymInt8, {1, 8, 8, 16}, 0.5f, 0));
    qir::Tensor* other = In(Shape(kSymInt8, {1, 8, 8, 4}, 0.5f, 0));
    qir::Conv2DLayer* narrow = Conv(input, 4, 3, {1, 1});
    if (depthwiseFirst) {
        // Reads `other` in 16-channel blocks only.
        qir::Layer* depthwise = builder.CreateDepthwiseConv2D(
            Shape(kSymInt8, {1, 8, 8, 4}, 0.5f, 0), other,
            qir::Constant::Create(context, Shape(kSymInt8, {1, 1, 1, 4}, 0.5f, 0), 1.0f),
            qir::Constant::Create(context, Shape(kQuantInt32, {4}, 0.25f, 0), 0.0f), {1, 1}, {},
            {1, 1});
        // The depthwise result becomes the second graph output, since index 0 is taken by the
        // addition below.
        builder.SetOutput(depthwise->GetResult(0), 1, true);
    }
    qir::Layer* add = builder.CreateElementWiseAdd(Shape(kSymInt8, {1, 8, 8, 4}, 0.5f, 0),
                                                   narrow->GetResult(0), other);
    builder.SetOutput(add->GetResult(0), 0, true);
    CommandInfoList& list = Lower();
    // The analysis itself: the check of the blocks afterwards may fall back to 16 channels.
    ASSERT_TRUE(
        CIPass::Create<CalculatePitchPass>(options)->RunImpl<MaxBufferTilingOCStrategy>(list));
    // The addition's other input, and then its output, follow the narrowed one.
    const std::string pitch = depthwiseFirst ? "8x8x16" : "8x8x4";
    // The casts give all three entries one pointer type, which a braced list in a range-based for
    // needs.
    for (const qir::Tensor* tensor : {other, static_cast<qir::Tensor*>(narrow->GetResult(0)),
                                      static_cast<qir::Tensor*>(add->GetResult(0))}) {
        EXPECT_EQ(Describe(list.DCheckGetTensorPitch(tensor)), pitch);
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutADepthwiseReader, AdditionModesTest, ::testing::Bool());

// When the modes allowed by a tensor's writer and readers have nothing in common, the pass must
// return false and log the reason instead of choosing a pitch.
TEST_F(CalculatePitchTest, ATensorWithoutACommonModeFailsThePass) {
    // A one-channel space-to-batch allows mode 1 alone, which no requirement grants.
    qir::Tensor* input = In(Shape(kSymInt8, {1, 8, 8, 1}, 0.5f, 0));
    qir::Layer* spaceToBatch = builder.CreateSpaceToBatch(
        Shape(kSymInt8, {4, 4, 4, 1}, 0.5f, 0), input,
        qir::Constant::Create(context, Shape(DataType::Int32, {2}), {2, 2}),
        qir::Constant::Create(context, Shape(DataType::Int32, {2, 2}), {0, 0, 0, 0}));
    builder.SetOutput(spaceToBatch->GetResult(0), 0, true);
    CommandInfoList& list = Lower();
    // The capture has to exist before the pass runs, or the error message would be missed.
    test::LogCapture capture;
    EXPECT_FALSE(RunPass(list));
    EXPECT_THAT(capture.Text(), HasSubstr("ERROR: TPA::PlaceUniformTensorPitchInMap:\nCannot find "
                                          "pitch mode for the output of the layer\n"));
}

// Checks the registration alone: Find gives null for a slot without a factory.
TEST(CalculatePitchPassTest, TakesItsPlaceInThePipeline) {
    EXPECT_NE(CIPassRegistry::Get().Find(CIPassSlot::CalculatePitchPass), nullptr);
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
