/*
 * Checks two decisions about blocks: whether an activation may be linked directly to a
 * convolution, and whether the X2 block mode has to be disabled. The fixture chains small layers
 * by feeding result 0 of one into the next, and the tests hand a layer or a fused composite to
 * DirectLinkChecker or BlockX2ModeChecker. The link checker takes one block extent, while the X2
 * checker takes an ShrBufContext whose slots ContextOf fills. Where padding decides the link, the
 * test reads it through ElwPadding first, so a wrong verdict can be told from a misread padding.
 */
#include "qavren/proprietary/krix/onchip/ShrBufCheckers.h"

#include <gtest/gtest.h>

#include "qavren/proprietary/krix/info/ElwPadding.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

using compiler::TargetId;
using qir::DataType;

// Extents run width, height, channels. The three blocks hold the same 512 elements (8 x 4 x 16, 16
// x 8 x 4, 32 x 16 x 1), so the cases differ in the block's form and not in its size.
constexpr NNCube k16Channel = {8, 4, 16};
constexpr NNCube k4Channel = {16, 8, 4};
constexpr NNCube k1Channel = {32, 16, 1};

class ShrBufCheckersTest : public ::testing::Test {
protected:
    qir::Conv2DLayer* Conv(DataType type = DataType::Int8) {
        return mLayers.Conv(mLayers.Activation(type, {1, 4, 4, 8}), type);
    }
    qir::Layer* Relu(qir::Layer* before) {
        return mLayers.Make<qir::ReLULayer>(before->GetResult(0)->GetShape(), before->GetResult(0));
    }
    qir::Layer* Quantize(qir::Layer* before) {
        return mLayers.Make<qir::QuantizeLayer>(before->GetResult(0)->GetShape(),
                                                before->GetResult(0));
    }
    /// An add whose second operand a Pad layer pads by `pairs` (before, after) pairs.
    qir::ElementWiseAddLayer* Add(qir::Layer* before, std::initializer_list<int64_t> pairs) {
        // The pad and the add are both declared with the shape of `before`, whatever the pairs
        // would add. The pairs matter here as the constant from which ElwPadding reads.
        const qir::Shape& shape = before->GetResult(0)->GetShape();
        qir::Tensor* other = mLayers.Activation(DataType::Int8, {1, 4, 4, 8});
        // The flat list becomes a count x 2 constant: the eight numbers {0, 0, 1, 1, 2, 3, 4, 5}
        // make a 4 x 2 one.
        const uint32_t count = static_cast<uint32_t>(pairs.size() / 2);
        auto* paddings = qir::Constant::Create(mLayers.GetContext(),
                                               qir::Shape(DataType::Int32, {count, 2}), pairs);
        auto* pad = mLayers.Make<qir::PadLayer>(shape, other, paddings,
                                                mLayers.Constant(DataType::Int8, {1}));
        return mLayers.Make<qir::ElementWiseAddLayer>(shape, before->GetResult(0),
                                                      pad->GetResult(0));
    }

    static ShrBufContext ContextOf(NNCube block, size_t slot = 0, NNCube other = k16Channel) {
        ShrBufContext context;
        // Fills the slots with `other` first and then overwrites one, so a test can put a single
        // deviating block anywhere. `slot` indexes mBlocks directly and must lie within it.
        for (BlockEntry& entry : context.mBlocks) {
            entry.extent = other;
        }
        context.mBlocks[slot].extent = block;
        return context;
    }

    test::KrixLayers mLayers;
};

TEST_F(ShrBufCheckersTest, TheLinkHoldsForAnActivationRightAfterTheConvolutionInWideBlocks) {
    qir::Conv2DLayer* conv = Conv();
    qir::Layer* relu = Relu(conv);
    const qir::CompositeLayer& linked = *mLayers.Fuse({conv, relu});
    EXPECT_TRUE(DirectLinkChecker(linked, k16Channel).IsDirectLink());
    EXPECT_FALSE(DirectLinkChecker(linked, k4Channel).IsDirectLink());

    qir::Conv2DLayer* quantizedConv = Conv();
    qir::Layer* quantize = Quantize(quantizedConv);
    // Same block as the linked case above, but a quantize layer now stands between the convolution
    // and the activation.
    const qir::CompositeLayer& quantized = *mLayers.Fuse({quantizedConv, quantize, Relu(quantize)});
    EXPECT_FALSE(DirectLinkChecker(quantized, k16Channel).IsDirectLink());
}

TEST_F(ShrBufCheckersTest, AnOperandPaddedOnBothChannelSidesBreaksTheLink) {
    qir::Conv2DLayer* conv = Conv();
    qir::Layer* relu = Relu(conv);
    // Four pairs follow the axes from batch to channels: batch 0/0, height 1/1, width 2/3,
    // channels 4/5. Height and width are padded too, but the link is lost over the channels having
    // both a front and a back.
    qir::ElementWiseAddLayer* both = Add(relu, {0, 0, 1, 1, 2, 3, 4, 5});
    EXPECT_EQ(
        ElwPadding::Of(*both),
        (ElwPadding{.mTop = 1, .mRight = 3, .mBottom = 1, .mLeft = 2, .mFront = 4, .mBack = 5}));
    EXPECT_FALSE(DirectLinkChecker(*mLayers.Fuse({conv, relu, both}), k16Channel).IsDirectLink());

    qir::Conv2DLayer* frontConv = Conv();
    qir::Layer* frontRelu = Relu(frontConv);
    // A lone pair belongs to the last axis, the channels, so {4, 0} is front 4 and back 0. Padding
    // on one channel side keeps the link.
    qir::ElementWiseAddLayer* front = Add(frontRelu, {4, 0});
    EXPECT_EQ(ElwPadding::Of(*front), (ElwPadding{.mFront = 4}));
    EXPECT_TRUE(
        DirectLinkChecker(*mLayers.Fuse({frontConv, frontRelu, front}), k16Channel).IsDirectLink());

    // Five pairs are one more than the four axes; they read as no padding at all instead of being
    // matched in part.
    qir::ElementWiseAddLayer* five = Add(Conv(), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_FALSE(ElwPadding::Of(*five).HasPadding());
}

TEST_F(ShrBufCheckersTest, X2ModeNeedsAPlainConvolutionWithoutChannelBlocksOrSecondOperands) {
    struct Case {
        const char* what;
        TargetId::Kind kind;
        bool floatInput;
        NNCube block;
        size_t slot;
        bool withAdd;
        bool disabled;
    };
    const Case kCases[] = {
        {"plain", TargetId::KRIX_2_1, false, k16Channel, 0, false, false},
        {"1C block in slot 5", TargetId::KRIX_2_1, false, k1Channel, 5, false, true},
        {"4C block", TargetId::KRIX_1_5, false, k4Channel, 0, false, true},
        {"float on 2.0", TargetId::KRIX_2_0, true, k16Channel, 0, false, true},
        {"float on 2.1", TargetId::KRIX_2_1, true, k16Channel, 0, false, true},
        {"float on 1.7", TargetId::KRIX_1_7, true, k16Channel, 0, false, false},
        {"second operand", TargetId::KRIX_2_1, false, k16Channel, 0, true, true},
    };
    for (const Case& test : kCases) {
        qir::Conv2DLayer* conv = Conv(test.floatInput ? DataType::Float16 : DataType::Int8);
        qir::Layer* layer = conv;
        if (test.withAdd) {
            // The {0, 0} pair pads nothing, so it is the second operand itself that disables the
            // mode.
            layer = mLayers.Fuse({conv, Add(conv, {0, 0})});
        }
        const BlockX2ModeChecker checker(test.kind, *layer, ContextOf(test.block, test.slot), true);
        EXPECT_EQ(checker.IsBlockX2Disabled(), test.disabled) << test.what;
    }

    qir::Tensor* input = mLayers.Activation(DataType::Int8, {1, 4, 4, 8});
    auto* depthwise = mLayers.Make<qir::DepthwiseConv2DLayer>(
        input->GetShape(), input, mLayers.Constant(DataType::Int8, {1, 3, 3, 8}),
        mLayers.Constant(DataType::Int32, {8}), NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    // Target and blocks are those of the "plain" row above, which keeps the mode; the depthwise
    // layer is what changes the answer.
    EXPECT_TRUE(BlockX2ModeChecker(TargetId::KRIX_2_1, *depthwise, ContextOf(k16Channel), true)
                    .IsBlockX2Disabled());
}

}  // namespace
}  // namespace qavren::krix::V1_X::shrbuf
