/*
 * Builds small constant filters, passes them through FilterBuilder and checks the extents and
 * elements of the result. The cases cover sampling by offset and stride, padding, and widening of
 * the channels, with float, per-channel quantised and two-dimensional weights.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "qavren/proprietary/krix/target/FilterBuilder.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using qir::Dimensions;
using qir::Shape;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Copies the elements out of the raw bytes. T must be the constant's element type, because the
// length is counted in elements: a wider T would read past the end of the data.
template <typename T>
std::vector<T> Elements(const qir::Constant& constant) {
    const auto* data = reinterpret_cast<const T*>(constant.GetRawData().data());
    return std::vector<T>(data, data + constant.GetShape().GetDimensions().GetSize());
}

class FilterBuilderTest : public ::testing::Test {
protected:
    /// One output channel of 3 x 3 taps, numbered 0 to 8 row by row.
    qir::Constant* ThreeByThree() {
        // Static, so the taps outlive this call and the returned constant.
        static const float kTaps[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        return qir::Constant::Create(context, Shape(DataType::Float32, {1, 3, 3, 1}), kTaps);
    }

    const qir::Context context;
};

TEST_F(FilterBuilderTest, SamplesEveryStrideFromTheOffset) {
    qir::Constant* centre = FilterBuilder(context, *ThreeByThree())
                                .SetInputOffset({1, 1})
                                .SetInputStride({2, 2})
                                .Build();
    // On both axes index 1 is taken and the next, 3, is outside the extent of 3. What is left is
    // row 1, column 1, tap 3 * 1 + 1 = 4.
    EXPECT_EQ(centre->GetShape().GetDimensions(), Dimensions(1, 1, 1, 1));
    EXPECT_THAT(Elements<float>(*centre), ElementsAre(4));

    qir::Constant* corners = FilterBuilder(context, *ThreeByThree()).SetInputStride({2, 2}).Build();
    EXPECT_EQ(corners->GetShape().GetDimensions(), Dimensions(1, 2, 2, 1));
    // From offset 0 the indices 0 and 2 are taken on both axes, which gives the four corner taps.
    EXPECT_THAT(Elements<float>(*corners), ElementsAre(0, 2, 6, 8));

    // An offset at the extent takes no tap on that axis: only the padding is left.
    qir::Constant* empty = FilterBuilder(context, *ThreeByThree())
                               .SetInputOffset({3, 0})
                               .SetOutputPadding({0, 1, 0, 0})
                               .Build();
    // The offset's first number is for the width: 3 - 3 = 0 columns remain, and the padding adds
    // one. The height keeps its 3 rows, so three zeros result.
    EXPECT_EQ(empty->GetShape().GetDimensions(), Dimensions(1, 3, 1, 1));
    EXPECT_THAT(Elements<float>(*empty), ElementsAre(0, 0, 0));
}

TEST_F(FilterBuilderTest, PaddingAndExtraChannelsHoldEachChannelsZeroPoint) {
    const uint8_t taps[] = {10, 11, 20, 21};
    const float scales[] = {0.5f, 0.25f};
    const int32_t offsets[] = {3, 7};
    const Shape shape(DataType(DataType::UInt8, true, true), Dimensions(2, 1, 1, 2),
                      qir::QuantParams(scales, offsets));
    qir::Constant* source = qir::Constant::Create(context, shape, taps);
    qir::Constant* built =
        FilterBuilder(context, *source).SetChannelSize(3).SetOutputPadding({0, 1, 0, 0}).Build();
    EXPECT_EQ(built->GetShape().GetDimensions(), Dimensions(2, 1, 2, 3));
    EXPECT_THAT(built->GetShape().GetQuantParams().GetOffsets(), ElementsAreArray(offsets));
    // Each output channel holds two positions of three channels: the taps and one added channel,
    // then a padded position. The fill is 3 for the first and 7 for the second, the codes for a
    // real 0; a code of 0 would mean (0 - 3) * 0.5 = -1.5 in the first.
    EXPECT_THAT(Elements<uint8_t>(*built), ElementsAre(10, 11, 3, 3, 3, 3, 20, 21, 7, 7, 7, 7));
}

TEST_F(FilterBuilderTest, AFullyConnectedWeightWidensItsChannels) {
    const int16_t weights[] = {1, 2, 3, 4};
    qir::Constant* source = qir::Constant::Create(
        context, Shape(DataType(DataType::Int16, true, false), {2, 2}, 0.5f, 0), weights);
    qir::Constant* built = FilterBuilder(context, *source).SetChannelSize(3).Build();
    EXPECT_EQ(built->GetShape().GetDimensions(), Dimensions({2, 3}));
    // The new channel goes at the end of each row, not at the end of the data, and holds the zero
    // point 0.
    EXPECT_THAT(Elements<int16_t>(*built), ElementsAre(1, 2, 0, 3, 4, 0));
}

}  // namespace
}  // namespace qavren::krix::V1_X
