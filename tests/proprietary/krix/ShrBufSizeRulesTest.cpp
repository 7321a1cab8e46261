#include "qavren/proprietary/krix/onchip/ShrBufSizeRules.h"

#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qavren/qir/Tensor.h"
#include "qavren/qir/print/Printing.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

using qir::DataType;

class ShrBufSizeRulesTest : public ::testing::Test {
protected:
    qir::Layer* Relu(qir::Layer* before) {
        return mLayers.Make<qir::ReLULayer>(before->GetResult(0)->GetShape(), before->GetResult(0));
    }
    qir::Layer* Pool(qir::Tensor* input) {
        // Window and stride of 2 turn a 4 x 4 x 8 input into the fixed 2 x 2 x 8 output, so the
        // helper suits inputs of that shape. The element type follows the input.
        return mLayers.Make<qir::MaxPool2DLayer>(
            qir::Shape(input->GetShape().GetDataType(), {1, 2, 2, 8}), input, NNSize{2, 2},
            NNSize{2, 2}, NNPadding{});
    }
    // Gives the slots one block and code; the tiles, scales and walker mode stay at their defaults
    // until a test sets them.
    static ShrBufContext ContextOf(NNCube block, uint8_t code = 0) {
        ShrBufContext context;
        for (BlockEntry& entry : context.mBlocks) {
            entry = {code, block};
        }
        return context;
    }

    test::KrixLayers mLayers;
};

TEST_F(ShrBufSizeRulesTest, EachEngineRemembersTheEngineBeforeItsFirstRun) {
    qir::Conv2DLayer* conv =
        mLayers.Conv(mLayers.Activation(DataType::Int8, {1, 4, 4, 8}), DataType::Int8);
    qir::Layer* first = Relu(conv);
    qir::Layer* second = Relu(first);
    const ExecFlow flow(*mLayers.Fuse({conv, first, second}), false);
    // The second activation keeps the predecessor of the first: the convolution.
    EXPECT_EQ(flow.GetImmediatePrevEngine(EngineCategory::ACT).category, EngineCategory::CE);
    EXPECT_EQ(flow.GetImmediatePrevEngine(EngineCategory::ACT).layer, conv);
    EXPECT_TRUE(flow.IsAfterActiOrElw(EngineCategory::STE));
    // The two queries differ for the store: IsAfterActiOrElw sees the activation right before it,
    // while GetPrevExecInfo looks past the activations to the convolution.
    EXPECT_EQ(flow.GetPrevExecInfo(EngineCategory::STE).category, EngineCategory::CE);
    // No pooling runs in this composite. An absent engine answers InvalidEngine, so callers can
    // ask without checking first.
    EXPECT_EQ(flow.GetImmediatePrevEngine(EngineCategory::Pool).category,
              EngineCategory::InvalidEngine);

    // With `true` the flow has a CBL run that follows the pooling. The pooling comes first itself
    // and has DMA before it.
    const ExecFlow pair(*Pool(mLayers.Activation(DataType::Int8, {1, 4, 4, 8})), true);
    EXPECT_EQ(pair.GetImmediatePrevEngine(EngineCategory::Pool).category, EngineCategory::DMA);
    EXPECT_EQ(pair.GetImmediatePrevEngine(EngineCategory::CBL).category, EngineCategory::Pool);
    EXPECT_EQ(ExecFlow::GetName(EngineCategory::TNPS), "TNPS");
}

/// Counts how often it is asked, slot by slot.
class CountingRule : public AllocHelperImpl {
public:
    CountingRule() : AllocHelperImpl(1, nullptr) {}
    uint64_t GetRequiredInputSizeImpl(const ShrBufContext&, size_t slot) const override {
        ++inputs;
        // The slot number serves as the size. Since the rule reports the largest size it saw, the
        // result tells the highest slot that was asked, and the counter tells how many were.
        return slot;
    }
    uint64_t GetRequiredOutputSizeImpl(const ShrBufContext&, size_t slot) const override {
        ++outputs;
        return slot;
    }
    void DumpShrBufInfoMore(std::ostream&, const ShrBufContext&) const override {}
    EngineCategory GetEngineCategory() const override { return EngineCategory::InvalidEngine; }

    // Mutable because the size queries are const.
    mutable int inputs = 0;
    mutable int outputs = 0;
};

TEST_F(ShrBufSizeRulesTest, RepeatedSlotsAreSizedOnceAndEmptyOnesNever) {
    CountingRule same;
    const ShrBufContext uniform = ContextOf({8, 4, 16});
    EXPECT_EQ(same.GetRequiredInputSize(uniform), 0u);
    EXPECT_EQ(same.GetRequiredOutputSize(uniform), 0u);
    // The blocks are alike, so slot 0 answers for the rest: size 0 after one call.
    EXPECT_EQ(same.inputs, 1);
    EXPECT_EQ(same.outputs, 1);

    // Slot 0 is empty, so is slot 1 after it; slot 2 differs again. Slot 5 differs from the slot
    // before it in its code alone, which an input ignores and an output does not.
    ShrBufContext gaps = ContextOf({8, 4, 16});
    gaps.mBlocks[0].extent = {};
    gaps.mBlocks[1].extent = {};
    gaps.mBlocks[5].code = 1;
    CountingRule skipping;
    EXPECT_EQ(skipping.GetRequiredInputSize(gaps), 2u);
    EXPECT_EQ(skipping.inputs, 1);
    // Slots 2, 5 and 6 are asked. Slot 5 differs by its code, and slot 6 differs from slot 5 by
    // returning to code 0. A slot is compared with its neighbour and not with earlier ones, so 6
    // is sized again although it equals 2. The largest answer is 6.
    EXPECT_EQ(skipping.GetRequiredOutputSize(gaps), 6u);
    EXPECT_EQ(skipping.outputs, 3);
}

TEST_F(ShrBufSizeRulesTest, TheRulesFollowThePreviousEngineAndTheBlocks) {
    // An activation after a pooling of the same element size needs 2048 bytes, whatever the tile.
    qir::Layer* pool = Pool(mLayers.Activation(DataType::Int8, {1, 4, 4, 8}));
    auto* relu = qir::cast<qir::ActivationBase>(Relu(pool));
    const ExecFlow afterPool(*mLayers.Fuse({pool, relu}), false);
    ShrBufContext context = ContextOf({8, 4, 16});
    // The tile has 64 x 32 x 64 = 131072 elements, 64 times the 2048 bytes expected, which shows
    // that it has no part in the size.
    context.mCTile = {64, 32, 64};
    context.mOTile = {64, 32, 64};
    const ElwAllocHelper<qir::ActivationBase> activation(2, *relu, afterPool, false);
    EXPECT_EQ(activation.GetRequiredInputSize(context), 2048u);
    EXPECT_EQ(activation.GetRequiredOutputSize(context), 2048u);

    // A 1:1 depthwise convolution stores through a W8 H1 block by half the output height:
    // ((2 - 1) x cdiv(16, 2) + 1) x 512.
    qir::Tensor* input = mLayers.Activation(DataType::Int8, {1, 16, 16, 64});
    auto* depthwise = mLayers.Make<qir::DepthwiseConv2DLayer>(
        input->GetShape(), input, mLayers.Constant(DataType::Int8, {1, 3, 3, 64}),
        mLayers.Constant(DataType::Int32, {64}), NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    const ExecFlow store(*depthwise, false);
    ShrBufContext narrow = ContextOf({8, 1, 32});
    narrow.mOTile = {16, 16, 64};
    // The formula gives 1 x 8 + 1 = 9 units of 512 bytes, 4608 in all.
    EXPECT_EQ(SteAllocHelper(1, *depthwise, store).GetRequiredInputSize(narrow), 4608u);

    // Resize rows: 2 bytes x 1 x 4 x 1024 = 8192 below a vertical scale of 1; at scale 2,
    // 2 x (4 + 1) / 2 + 1 = 6 rows of it, raised to 65536.
    auto* resize =
        mLayers.Make<qir::ResizeLayer>(qir::Shape(DataType::Float16, {1, 16, 64, 16}),
                                       mLayers.Activation(DataType::Float16, {1, 8, 32, 16}),
                                       qir::ResizeLayer::Mode::BILINEAR, false, false);
    ShrBufContext scaled = ContextOf({8, 4, 16});
    scaled.mITile = {32, 8, 16};
    // A scale of exactly 1 still counts as a single row. The formula for several rows would give 1
    // x 5 / 2 + 1 = 3 rows in whole numbers, or 24576 bytes.
    scaled.mScaleFactorY = 1;
    EXPECT_EQ(ResizeAllocHelper(*resize).GetRequiredInputSize(scaled), 8192u);
    scaled.mScaleFactorY = 2;
    // Six rows of 8192 are 49152 bytes, which the rule raises to 65536.
    EXPECT_EQ(ResizeAllocHelper(*resize).GetRequiredInputSize(scaled), 65536u);
    // A crop box far outside its image reaches more rows than 32 bits count: they stop at
    // 2^32 - 1, so (2^32 - 1) / 2 + 1 = 2^31 rows of 8192 bytes. A NaN scale reaches no row.
    scaled.mScaleFactorY = 1e12f;
    // 2^31 rows x 2^13 bytes = 2^44, so the product has to be formed in 64 bits. The size is
    // reported as it is and not cut to the buffer, which lets the planner see that it cannot fit.
    EXPECT_EQ(ResizeAllocHelper(*resize).GetRequiredInputSize(scaled), uint64_t{1} << 44);
    // Converting a NaN to an integer is undefined in C++, and comparisons with it are false, so
    // the rule has to settle this case before it counts rows. The result is the size of a single
    // row.
    scaled.mScaleFactorY = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(ResizeAllocHelper(*resize).GetRequiredInputSize(scaled), 8192u);

    // A loader under the XYC walker asks for more than the buffer holds.
    ShrBufContext xyc = ContextOf({8, 4, 16});
    xyc.mBlkWalkerMode = 1;
    xyc.mCTile = {8, 4, 16};
    // The check is a bound, not an exact size: 65536 bytes is the whole buffer, and exceeding it
    // is what makes such a plan fail.
    EXPECT_GT(SblAllocHelper(*pool, 1).GetRequiredOutputSize(xyc), 65536u);
    // The loader has no input rule, and asking for one ends the process. The death test makes the
    // call in a child process, so the remaining tests still run.
    EXPECT_DEATH(SblAllocHelper(*pool, 1).GetRequiredInputSize(xyc),
                 "Share Buffer Loader doesn't need to specify input size");
}

TEST_F(ShrBufSizeRulesTest, TheDumpsShowEachRulesInputs) {
    // Takes the base type, so one lambda serves every helper below, whichever rule it implements.
    const auto dump = [](const BaseAllocHelper& rule, const ShrBufContext& context) {
        std::ostringstream out;
        rule.DumpShrBufInfoMore(out, context);
        return out.str();
    };
    qir::Layer* pool = Pool(mLayers.Activation(DataType::Int8, {1, 4, 4, 8}));
    auto* relu = qir::cast<qir::ActivationBase>(Relu(pool));
    const ExecFlow afterPool(*mLayers.Fuse({pool, relu}), false);
    ShrBufContext context = ContextOf({8, 4, 16});
    // Tiles are stored width first but printed height first: {10, 6, 8} appears as { 6, 10, 8 }.
    // Width and height differ in the three tiles, so a swapped pair would show.
    context.mITile = {10, 6, 8};
    context.mCTile = {64, 32, 16};
    context.mOTile = {32, 16, 8};
    context.mScaleFactorX = 0.5f;
    context.mScaleFactorY = 2;

    // Tiles print as H, W, C.
    EXPECT_EQ(dump(ElwAllocHelper<qir::ActivationBase>(1, *relu, afterPool, false), context),
              "CTile Shape: { 32, 64, 16 }\nOTile Shape: { 16, 32, 8 }\nPrevious Engine: Pool\n"
              "Previous QIR: " +
                  qir::Printing::PrettyLayer(*pool, false) + "\n");
    EXPECT_EQ(dump(SblAllocHelper(*pool, 2), context),
              "CTile Shape: { 32, 64, 16 }\nThe number of tensors: 2\n");
    EXPECT_EQ(dump(PoolHistAllocHelper(*pool), context), "Pooling History Size: 8192\n");
    // The convolution rule adds nothing of its own to the dump.
    EXPECT_EQ(dump(ConvAllocHelper(*pool), context), "");
    auto* resize =
        mLayers.Make<qir::ResizeLayer>(qir::Shape(DataType::Float16, {1, 16, 64, 16}),
                                       mLayers.Activation(DataType::Float16, {1, 8, 32, 16}),
                                       qir::ResizeLayer::Mode::BILINEAR, false, false);
    EXPECT_EQ(dump(ResizeAllocHelper(*resize), context),
              "ITile Shape: { 6, 10, 8 }\nScaling Factor X: 0.5\nScaling Factor Y: 2\n");
}

}  // namespace
}  // namespace qavren::krix::V1_X::shrbuf
