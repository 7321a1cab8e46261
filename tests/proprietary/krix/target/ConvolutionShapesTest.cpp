/*
 * Checks shape arithmetic around convolutions: when one can run as a fully connected layer, when
 * padding satisfies the windows, when a dilation goes to software, and how channel counts round
 * up. The convolution tests build a layer through the fixture's Conv helper and hand it to a
 * static checker, so no network is compiled or run. Cases tend to come in pairs on either side of
 * a limit, differing in as little as possible, so that a failure points at one condition. The
 * channel test at the end needs no graph and works on plain numbers.
 */
#include <gtest/gtest.h>

#include "qavren/proprietary/krix/info/ChannelEnlargement.h"
#include "qavren/proprietary/krix/target/FCChecker.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/proprietary/krix/target/PadChecker.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Dimensions;
using qir::Shape;

class ConvolutionShapesTest : public ::testing::Test {
protected:
    // The filter and bias extents are derived from the two shapes: an input of {1, 7, 7, 64} and
    // an output of {1, 1, 1, 16} with a 7x7 filter give weights of {16, 7, 7, 64} and a bias of
    // {16}. The output shape is taken as given and is not computed from the stride, padding or
    // dilation, so a test can state one that does not fit. With `dynamic` the weights become a
    // graph input instead of a constant.
    qir::Conv2DLayer* Conv(std::initializer_list<uint32_t> input, uint32_t filterH,
                           uint32_t filterW, std::initializer_list<uint32_t> output,
                           NNSize stride = {1, 1}, NNPadding padding = {}, NNSize dilation = {1, 1},
                           bool dynamic = false) {
        const Shape inputShape(DataType::Float32, input);
        const uint32_t channels = inputShape.GetDimensions().GetLastSize();
        const uint32_t outputs = Shape(DataType::Float32, output).GetDimensions().GetLastSize();
        const Shape filter(DataType::Float32, {outputs, filterH, filterW, channels});
        qir::Tensor* weights = dynamic ? static_cast<qir::Tensor*>(In(filter))
                                       : qir::Constant::Create(context, filter, 1.0f);
        return builder.CreateConv2D(
            Shape(DataType::Float32, output), In(inputShape), weights,
            qir::Constant::Create(context, Shape(DataType::Float32, {outputs}), 0.0f), stride,
            padding, dilation);
    }

    // Each call takes the next index, so a test can add many inputs to the one graph without two
    // sharing an index.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    // The order of these members matters, as each initialiser uses one above it: the module needs
    // the context, the graph the module and the builder the graph. Destruction runs in reverse, so
    // the context outlives the module.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
};

TEST_F(ConvolutionShapesTest, FullyConnectedInDisguise) {
    // The filter covers the plane, and the input has a batch the accelerator folds.
    EXPECT_TRUE(V1_X::FCChecker::IsFCLikeConv(TargetId::KRIX_2_1,
                                              *Conv({1, 7, 7, 64}, 7, 7, {1, 1, 1, 16})));
    // A 1x1 filter also covers the plane when the plane is 1x1: 512 elements on both sides.
    EXPECT_TRUE(V1_X::FCChecker::IsFCLikeConv(TargetId::KRIX_2_1,
                                              *Conv({1, 1, 1, 512}, 1, 1, {1, 1, 1, 16})));
    // A batch of 2 has twice the elements the filter covers.
    EXPECT_FALSE(V1_X::FCChecker::IsFCLikeConv(TargetId::KRIX_2_1,
                                               *Conv({2, 7, 7, 64}, 7, 7, {2, 1, 1, 16})));
    // The filter covers the plane only with the padding counted, 5 + 1 + 1 = 7, and that is not
    // enough.
    EXPECT_FALSE(V1_X::FCChecker::IsFCLikeConv(
        TargetId::KRIX_2_1, *Conv({1, 5, 5, 64}, 7, 7, {1, 1, 1, 16}, {1, 1}, {1, 1, 1, 1})));
    // The filter reads 64 of the 576 input elements at a time and has nine positions.
    EXPECT_FALSE(V1_X::FCChecker::IsFCLikeConv(TargetId::KRIX_2_1,
                                               *Conv({1, 3, 3, 64}, 1, 1, {1, 3, 3, 16})));
    // Three channels on a plane need padding channels: the data is not contiguous.
    EXPECT_FALSE(V1_X::FCChecker::IsFCLikeConv(TargetId::KRIX_2_1,
                                               *Conv({1, 2, 2, 3}, 2, 2, {1, 1, 1, 16})));
    // The shapes are those of the first accepted case, so the weights being a graph input are all
    // that turns the answer.
    EXPECT_FALSE(V1_X::FCChecker::IsFCLikeConv(
        TargetId::KRIX_2_1,
        *Conv({1, 7, 7, 64}, 7, 7, {1, 1, 1, 16}, {1, 1}, {}, {1, 1}, /*dynamic=*/true)));

    const V1_X::FCChecker checker;
    // The bound is exclusive: 1048574 is in range and 1048575 is not.
    EXPECT_TRUE(checker.IsInRange(0xFFFFF - 1));
    EXPECT_FALSE(checker.IsInRange(0xFFFFF));
}

TEST_F(ConvolutionShapesTest, FullyConnectedInputAsFourDimensions) {
    qir::Constant* weights =
        qir::Constant::Create(context, Shape(DataType::Float32, {10, 256}), 1.0f);
    qir::Constant* bias = qir::Constant::Create(context, Shape(DataType::Float32, {10}), 0.0f);
    const auto* fc = builder.CreateFullyConnected(
        Shape(DataType::Float32, {4, 10}), In(Shape(DataType::Float32, {4, 256})), weights, bias);
    // The batch stays in front and the size goes last, with a height and width of 1 between them.
    EXPECT_EQ(FCCheckerBase::NormalizeFCInputShape(*fc).GetDimensions(), Dimensions(4, 1, 1, 256));
    const auto* dynamic = builder.CreateFullyConnected(
        Shape(DataType::Float32, {Dimensions::kDynamic, 10}),
        In(Shape(DataType::Float32, {Dimensions::kDynamic, 256})), weights, bias);
    // An unknown batch must stay unknown and not be worked out from the weights.
    EXPECT_EQ(FCCheckerBase::NormalizeFCInputShape(*dynamic).GetDimensions(),
              Dimensions(Dimensions::kDynamic, 1, 1, 256));
}

TEST_F(ConvolutionShapesTest, PaddingCoversEveryWindow) {
    using V1_X::PadChecker;
    EXPECT_TRUE(PadChecker::InEncodingRange(15));
    EXPECT_FALSE(PadChecker::InEncodingRange(16));
    // in + pad >= filter + stride x (out - 1)
    EXPECT_TRUE(PadChecker::IsValidInputSize(5, 5, 3, 1, 2));
    // The window needs 3 + 1 x 4 = 7, which 5 + 2 reaches and 5 + 1 does not.
    EXPECT_FALSE(PadChecker::IsValidInputSize(5, 5, 3, 1, 1));
    // With a stride of 2 the need is 3 + 2 x 111 = 225, exactly 224 + 1.
    EXPECT_TRUE(PadChecker::IsValidInputSize(224, 112, 3, 2, 1));
    EXPECT_FALSE(PadChecker::IsValidInputSize(224, 112, 3, 2, 0));

    // A dilation of 2 makes a 3x3 filter 5x5.
    const qir::Conv2DLayer& dilated =
        *Conv({1, 9, 9, 8}, 3, 3, {1, 5, 5, 8}, {1, 1}, {0, 0, 1, 0}, {2, 2});
    // Two gaps of 2 plus one element: (3 - 1) x 2 + 1 = 5.
    EXPECT_EQ(PadChecker::GetFilterSize(dilated, Dimensions::H), 5U);
    // Both axes need 5 + 4 = 9, which the input has without padding. The extra 1 of padding on one
    // side does no harm, since the rule is a lower bound.
    EXPECT_TRUE(PadChecker::IsValidPaddingOf(Dimensions::W, dilated, dilated.mPadding));
    EXPECT_TRUE(PadChecker::IsValidPaddingOf(Dimensions::H, dilated, dilated.mPadding));
    // One more output position needs 5 + 5 = 10 of the 9 there are.
    const qir::Conv2DLayer& tooLarge = *Conv({1, 9, 9, 8}, 3, 3, {1, 6, 6, 8}, {1, 1}, {}, {2, 2});
    EXPECT_FALSE(PadChecker::IsValidPaddingOf(Dimensions::H, tooLarge, tooLarge.mPadding));

    // A transposed convolution compares its output with its input.
    const qir::Shape input(DataType::Float32, {1, 4, 4, 8});
    auto* transpose = builder.CreateTransposeConv2D(
        Shape(DataType::Float32, {1, 9, 9, 8}), In(input),
        qir::Constant::Create(context, Shape(DataType::Float32, {8, 3, 3, 8}), 1.0f),
        qir::Constant::Create(context, Shape(DataType::Float32, {8}), 0.0f), {2, 2}, {}, {1, 1});
    // The roles are swapped: the output of 9 must reach 3 + 2 x (4 - 1) = 9.
    EXPECT_TRUE(PadChecker::IsValidPaddingOf(Dimensions::H, *transpose, {}));
}

TEST_F(ConvolutionShapesTest, DilatedConvolutionsComputedBySoftware) {
    struct Case {
        NNSize stride;
        NNSize dilation;
        NNPadding padding;
        bool software;
    };
    // The shapes are the same in each case, so stride, dilation and padding alone decide. Software
    // takes over when the stride is below the dilation and divides it, as 2 does 4, and the
    // padding and dilation stay within bounds.
    const Case cases[] = {
        {{1, 1}, {2, 2}, {}, true},
        {{1, 1}, {1, 1}, {}, false},
        {{2, 2}, {2, 2}, {}, false},  // the stride is not below the dilation
        {{2, 2}, {3, 3}, {}, false},  // nor divides it
        {{2, 2}, {4, 4}, {}, true},
        {{1, 1}, {2, 2}, {5, 0, 0, 0}, false},    // padding beyond the dilated filter
        {{1, 1}, {16, 16}, {1, 1, 1, 1}, false},  // a dilation beyond the input, padded both sides
    };
    for (const Case& c : cases) {
        const qir::Conv2DLayer& conv =
            *Conv({1, 9, 9, 8}, 3, 3, {1, 9, 9, 8}, c.stride, c.padding, c.dilation);
        EXPECT_EQ(UseSWDilated(conv, TargetId::KRIX_2_1), c.software)
            << c.stride.width << " " << c.dilation.width;
        // The older target refuses even the cases that the newer one accepts.
        EXPECT_FALSE(UseSWDilated(conv, TargetId::KRIX_1_0));
    }
    // Both conditions are needed: the next two cases drop the stride and the pointwise filter in
    // turn.
    EXPECT_TRUE(IsStridedPointwiseConv2D(*Conv({1, 8, 8, 8}, 1, 1, {1, 4, 4, 8}, {2, 2})));
    EXPECT_FALSE(IsStridedPointwiseConv2D(*Conv({1, 8, 8, 8}, 1, 1, {1, 8, 8, 8})));
    EXPECT_FALSE(IsStridedPointwiseConv2D(*Conv({1, 8, 8, 8}, 3, 3, {1, 3, 3, 8}, {2, 2})));
}

TEST(ChannelEnlargementTest, ChannelsRoundUpToTheirBlocks) {
    using V1_X::ci::KRIXEnlargeChannel;
    // The two flags admit the small counts: with the last one a single channel stays 1, with the
    // middle one it becomes 4. Otherwise counts go up to a multiple of 16, so 5 gives 16 even with
    // both flags set, and 17 gives 32.
    EXPECT_EQ(KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(1, false, true), 1U);
    EXPECT_EQ(KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(1, true, false), 4U);
    EXPECT_EQ(KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(3, false, false), 16U);
    EXPECT_EQ(KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(5, true, true), 16U);
    EXPECT_EQ(KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(17, false, false), 32U);
    // Data is contiguous when the count needs no filling up: 4 does with the flag that admits 4,
    // and 48 is three blocks of 16.
    EXPECT_TRUE(KRIXEnlargeChannel::IsDataContiguousInNHWC(4, true, false));
    EXPECT_FALSE(KRIXEnlargeChannel::IsDataContiguousInNHWC(4, false, false));
    EXPECT_TRUE(KRIXEnlargeChannel::IsDataContiguousInNHWC(48, false, false));
}

}  // namespace
}  // namespace qavren::krix
