/*
 * Tests how channel counts are widened to ones the hardware lays out, first through the plain
 * calculations and then through the pass that rewrites commands. The layers are lowered into a
 * shared command list and the pass runs over that list. The tests then read the new channel counts
 * from the commands and the new constants from the layers. A widened filter is a new constant, so
 * comparing pointers tells whether a layer was touched.
 */
#include "qavren/proprietary/krix/target/EnlargeConvICPass.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/info/ChannelEnlargement.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::ci {
namespace {

using qir::DataType;
using ::testing::ElementsAre;

TEST(EnlargeChannelTest, GivesTheChannelsThatTheAcceleratorLaysOut) {
    struct Case {
        uint32_t channels;
        bool convolution;
        bool rearrangement;
        uint32_t desired;
    } const kCases[] = {
        {1, false, true, 1},  {3, true, false, 4}, {3, false, false, 16},
        {20, true, true, 32}, {4, false, true, 4}, {16, false, false, 16},
    };
    // With the convolution flag 3 channels become 4, and without either flag they go to 16. Larger
    // counts round up to a multiple of 16, as 20 does to 32.
    for (const Case& test : kCases) {
        EXPECT_EQ(KRIXEnlargeChannel::GetDesiredChannelWithSmallInput(
                      test.channels, test.convolution, test.rearrangement),
                  test.desired)
            << test.channels;
        EXPECT_EQ(KRIXEnlargeChannel::IsDataContiguousInNHWC(test.channels, test.convolution,
                                                             test.rearrangement),
                  test.channels == test.desired);
    }

    const qir::BasicShape narrow(DataType::Int8, qir::Dimensions{1, 2, 6, 3});
    EXPECT_EQ(KRIXEnlargeChannel::GetPreprocessedInputChannel(narrow, 96), 4u);
    EXPECT_EQ(KRIXEnlargeChannel::GetPreprocessedInputChannel(narrow, 2 * 6 * 16 * 16), 16u);
    const qir::BasicShape aligned(DataType::Int16, qir::Dimensions{1, 2, 4, 3});
    // Four channels of 2 x 4 two-byte values fill exactly these 64 bytes, and the answer is 4.
    EXPECT_EQ(KRIXEnlargeChannel::GetPreprocessedInputChannel(aligned, 2 * 2 * 4 * 4), 4u);
    const qir::BasicShape wide(DataType::Int8, qir::Dimensions{1, 2, 4, 5});
    EXPECT_EQ(KRIXEnlargeChannel::GetPreprocessedInputChannel(wide, 0), 16u);
}

class EnlargeConvICTest : public ::testing::Test {
protected:
    // Builds a convolution with two filters and appends its command to the list. The filter holds
    // the real value 1.0 at scale 1.0 and zero point 5, stored as 1 + 5 = 6.
    qir::Conv2DLayer* Conv(DataType type, uint32_t channels, uint32_t kernel) {
        qir::Tensor* const input = layers.Activation(type, {1, 4, 4, channels});
        auto* const conv = layers.Make<qir::Conv2DLayer>(
            qir::Shape(type, {1, 4, 4, 2}), input,
            qir::Constant::Create(layers.GetContext(),
                                  qir::Shape(type, {2, kernel, kernel, channels}, 1.0f, 5), 1.0f),
            layers.Constant(DataType::Int32, {2}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        builder.LowerQIR(conv, input);
        return conv;
    }

    test::KrixLayers layers;
    CommandInfoList list{compiler::TargetId::KRIX_2_1};
    // Declared last because it is built from the two members above.
    CIBuilder builder{layers.GetContext(), list};
};

TEST_F(EnlargeConvICTest, WidensOneByOneFiltersWithTheZeroPoint) {
    const DataType asym8(DataType::Int8, true, true);
    qir::Conv2DLayer* const narrow = Conv(asym8, 2, 1);
    qir::Tensor* const original = narrow->GetFilter();
    qir::Conv2DLayer* const halves = Conv(DataType(DataType::Int16, true), 2, 1);
    qir::Tensor* const halvesFilter = halves->GetFilter();
    qir::Conv2DLayer* const kernel = Conv(asym8, 1, 3);
    qir::Tensor* const kernelFilter = kernel->GetFilter();

    // Of the three commands just the first is widened, from 2 channels to 3: the second has 16-bit
    // data and the third a 3 x 3 kernel. The list keeps the order of lowering, which the iterator
    // steps below rely on.
    ASSERT_TRUE(EnlargeConvICPass(0, layers.GetContext()).Run(list));
    auto info = list.begin();
    EXPECT_EQ(info->mInputShape.mC, 3u);
    EXPECT_EQ((++info)->mInputShape.mC, 2u);
    EXPECT_EQ((++info)->mInputShape.mC, 1u);
    EXPECT_EQ(halves->GetFilter(), halvesFilter);
    EXPECT_EQ(kernel->GetFilter(), kernelFilter);

    ASSERT_NE(narrow->GetFilter(), original);
    // The added weight 5 stands for (5 - 5) x 1.0 = 0, so the third channel adds nothing to either
    // output whatever its input holds.
    const auto* enlarged = qir::cast<qir::Constant>(narrow->GetFilter());
    EXPECT_THAT(enlarged->GetShape().GetDimensions().GetDims(), ElementsAre(2, 1, 1, 3));
    // Each output channel: its two weights (1.0 quantised with zero point 5), then the zero point.
    EXPECT_THAT(enlarged->GetData<int8_t>(), ElementsAre(6, 6, 5, 6, 6, 5));
}

TEST_F(EnlargeConvICTest, ADepthwiseCommandAlsoWidensItsOutputAndBias) {
    const DataType sym8(DataType::Int8, true);
    qir::Tensor* const input = layers.Activation(sym8, {1, 4, 4, 1});
    const int32_t biasValue = 40;
    const qir::Shape biasShape(DataType(DataType::Int32, true, true), {1}, 0.25f, 7);
    auto* const depthwise = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(sym8, {1, 4, 4, 1}), input, layers.Constant(sym8, {1, 1, 1, 1}),
        qir::Constant::Create(layers.GetContext(), biasShape, &biasValue), NNSize{1, 1},
        NNPadding{}, NNSize{1, 1});
    builder.LowerQIR(depthwise, input);

    ASSERT_TRUE(EnlargeConvICPass(0, layers.GetContext()).Run(list));
    // A depthwise filter works channel by channel, so input, output, filter and bias have to go
    // from 1 to 3 together.
    EXPECT_EQ(list.front().mInputShape.mC, 3u);
    EXPECT_EQ(list.front().mOutputShape.mC, 3u);
    const auto* bias = qir::cast<qir::Constant>(depthwise->GetBias());
    // The two added biases equal the zero point, which stands for (7 - 7) x 0.25 = 0; scale and
    // type must survive the widening for that to hold.
    EXPECT_THAT(bias->GetData<int32_t>(), ElementsAre(40, 7, 7));
    EXPECT_EQ(bias->GetShape().GetQuantParams().GetScale(), 0.25f);
    EXPECT_EQ(bias->GetShape().GetDataType(), biasShape.GetDataType());
    EXPECT_EQ(depthwise->GetFilter()->GetShape().GetDimensions().GetLastSize(), 3u);
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
