/*
 * Checks how reads from unaligned positions are moved back to an aligned one, and when an output
 * may be stored plainly instead of in the padded layout. Commands are lowered from hand-made
 * layers and given a start coordinate and a pitch, from which the pass works out the elements to
 * skip. The second test asks the layout question directly, without running the pass.
 */
#include "qavren/proprietary/krix/codegen/InvalidChannels.h"

#include <gmock/gmock.h>

#include "qavren/qir/Tensor.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;

class InvalidChannelsTest : public ::testing::Test {
protected:
    /// A command of `layer` reading `input` from (column, channel) under a channel stride.
    ci::CommandInfo& Command(qir::Layer* layer, qir::Tensor* input, uint32_t column,
                             uint32_t channel, uint32_t channelStride) {
        ci::CommandInfo& info = *builder.LowerQIR(layer, input);
        info.GetIOTensor(ci::IORole::Input).mStartCoord = {0, 0, column, channel};
        // The pitch is recorded in the list for the tensor, not for this command, so commands that
        // share an input should pass the same stride, as the two over `halves` do.
        list.SetTensorPitch(input, qir::Pitch{8, 4, channelStride});
        return info;
    }

    qir::Layer* ReLU(qir::Tensor* input) {
        return layers.Make<qir::ReLULayer>(input->GetShape(), input);
    }

    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
};

TEST_F(InvalidChannelsTest, ReadsFromTheGranuleBeforeAnUnalignedStart) {
    qir::Tensor* const bytes = layers.Activation(DataType::Int8, {1, 4, 8, 16});
    ci::CommandInfo& channels = Command(ReLU(bytes), bytes, 0, 3, 16);
    // The pass changes the shapes in place, so the counts must be copied before it runs.
    const uint32_t inputChannels = channels.mInputShape.mC;
    const uint32_t outputChannels = channels.mOutputShape.mC;

    qir::Tensor* const halves = layers.Activation(DataType::Int16, {1, 4, 8, 4});
    ci::CommandInfo& columns = Command(ReLU(halves), halves, 3, 0, 4);
    ci::CommandInfo& convolved = Command(layers.Conv(halves, DataType::Int16, 4), halves, 3, 0, 4);
    const uint32_t convolvedChannels = convolved.mInputShape.mC;

    ASSERT_TRUE(ci::RewriteInvalidCAndInvalidXPass(0).Run(list));

    const ci::IOTensor& first = channels.GetIOTensor(ci::IORole::Input);
    // The start moves from channel 3 back to 0, and the three channels now read in front are
    // marked invalid. Both shapes grow by 3 to make room for them.
    EXPECT_EQ(first.mInvalidC, 3u);
    EXPECT_EQ(first.mInvalidX, 0u);
    EXPECT_EQ(first.mStartCoord.c, 0u);
    EXPECT_EQ(channels.mInputShape.mC, inputChannels + 3);
    EXPECT_EQ(channels.mOutputShape.mC, outputChannels + 3);

    // d = 12 halves: 24 bytes, no invalid channel, and an unaligned column for the ReLU.
    const ci::IOTensor& second = columns.GetIOTensor(ci::IORole::Input);
    EXPECT_EQ(second.mInvalidC, 0u);
    // A column takes 4 * 2 = 8 bytes. Column 3 starts at byte 24, off a 16-byte boundary; column 2
    // starts at byte 16, so the read begins there and skips one column.
    EXPECT_EQ(second.mInvalidX, 1u);
    EXPECT_EQ(second.mStartCoord.w, 2u);

    // A convolution reads its columns as they are.
    EXPECT_EQ(convolved.GetIOTensor(ci::IORole::Input).mInvalidX, 0u);
    EXPECT_EQ(convolved.GetIOTensor(ci::IORole::Input).mStartCoord.w, 3u);
    EXPECT_EQ(convolved.mInputShape.mC, convolvedChannels);
}

TEST_F(InvalidChannelsTest, StoresPlainlyOnlyWhatThePaddedLayoutWouldSpread) {
    // With a stride of 16, 20 channels fill one group and leave 4 over, which padding would spread
    // to 32, so they are stored plainly. 32 channels fill two groups exactly and gain nothing. 3
    // and 4 channels repeat this for a stride of 4.
    struct Case {
        uint32_t channels;
        uint32_t channelStride;
        bool plain;
    } const kCases[] = {
        {20, 16, true},
        {32, 16, false},
        {3, 4, true},
        {4, 4, false},
    };
    for (const Case& test : kCases) {
        qir::Tensor* const input = layers.Activation(DataType::Int8, {1, 4, 8, test.channels});
        ci::CommandInfo& info = *builder.LowerQIR(ReLU(input), input);
        const qir::Tensor& output = *info.GetLayer().GetResult(0);
        EXPECT_EQ(CanBeReshapePostprocessed(info, qir::Pitch{8, 4, test.channelStride}, output,
                                            compiler::TargetId::KRIX_2_1),
                  test.plain)
            << test.channels;
    }

    // A command that writes more channels than its tensor holds keeps the padded layout.
    qir::Tensor* const input = layers.Activation(DataType::Int8, {1, 4, 8, 20});
    ci::CommandInfo& enlarged = *builder.LowerQIR(ReLU(input), input);
    enlarged.mOutputShape.mC = 23;
    EXPECT_FALSE(CanBeReshapePostprocessed(enlarged, qir::Pitch{8, 4, 16},
                                           *enlarged.GetLayer().GetResult(0),
                                           compiler::TargetId::KRIX_2_1));
    // Back at 20 channels the command would qualify again, as in the first case above, so the
    // refusal below is due to the invalid channel alone.
    enlarged.mOutputShape.mC = 20;
    enlarged.GetIOTensor(ci::IORole::Input).mInvalidC = 1;
    EXPECT_FALSE(CanBeReshapePostprocessed(enlarged, qir::Pitch{8, 4, 16},
                                           *enlarged.GetLayer().GetResult(0),
                                           compiler::TargetId::KRIX_2_1));
}

}  // namespace
}  // namespace qavren::krix::V1_X
