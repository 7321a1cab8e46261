/*
 * Checks that the pass stores an accumulator shift for a 16-bit convolution and leaves it at zero
 * for an 8-bit convolution and for a ReLU. The three layers are lowered into one command list, the
 * pass runs over it once, and the commands are then read back in lowering order.
 */
#include "qavren/proprietary/krix/target/CalculateAcc40BitPass.h"

#include <gmock/gmock.h>

#include "qavren/qir/Tensor.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X::ci {
namespace {

using qir::DataType;

TEST(CalculateAcc40BitTest, RecordsTheAccumulatorShiftOfWideConvolutions) {
    test::KrixLayers layers;
    CommandInfoList list(compiler::TargetId::KRIX_2_1);
    CIBuilder builder(layers.GetContext(), list);
    const DataType sym16(DataType::Int16, true);
    qir::Tensor* const wide = layers.Activation(sym16, {1, 1, 1, 1});
    // A unit input and weight scale over an output scale of 2^18: the accumulator shifts by 3.
    auto* const shifted = layers.Make<qir::Conv2DLayer>(
        qir::Shape(sym16, {1, 1, 1, 1}, 0x1p18f), wide, layers.Constant(sym16, {1, 1, 1, 1}),
        layers.Constant(DataType::Int32, {1}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    builder.LowerQIR(shifted, wide);
    // The 8-bit input is shared by the next two commands, which cover the cases that must keep a
    // shift of zero.
    qir::Tensor* const narrow = layers.Activation(DataType(DataType::Int8, true), {1, 4, 4, 8});
    builder.LowerQIR(layers.Conv(narrow, DataType(DataType::Int8, true)), narrow);
    builder.LowerQIR(layers.Make<qir::ReLULayer>(narrow->GetShape(), narrow), narrow);

    ASSERT_TRUE(CalculateAcc40BitPass(0).Run(list));
    // The iterator advances inside the checks below, so their order must follow the order of the
    // LowerQIR calls.
    auto info = list.begin();
    EXPECT_EQ(info->mAcc40BitShift, 3u);
    EXPECT_EQ((++info)->mAcc40BitShift, 0u);
    EXPECT_EQ((++info)->mAcc40BitShift, 0u);
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
