/*
 * Checks the filter helpers on small constants, most of them filled with consecutive numbers so
 * that the value of an element tells where it came from. A case builds its filter in a context of
 * its own, passes it to one helper and compares the extents or the raw elements of the result with
 * a layout worked out by hand. Iota takes its storage from that context, so the context is
 * declared first and the constants are read only within the case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "qavren/proprietary/krix/legalize/FilterTransforms.h"

namespace qavren::krix {
namespace {

using qir::DataType;
using qir::Shape;
using ::testing::ElementsAreArray;

// Counts up from `first` in storage order, the last axis fastest. The storage comes from the
// context and is not freed here. The last value, first + count - 1, has to fit T: 108 elements
// from 0 end at 107 in int8_t.
template <typename T>
qir::Constant* Iota(const qir::Context& context, const Shape& shape, T first = 0) {
    const uint64_t count = shape.GetDimensions().GetSize();
    T* const data = context.GetAllocator().allocate<T>(count);
    std::iota(data, data + count, first);
    return qir::Constant::Create(context, shape, data);
}

TEST(FilterTransformsTest, OneToNDepthwiseFilterMovesItsChannelsToTheOutputs) {
    const qir::Context context;
    const qir::Constant* const reordered = Reorder1toNDepthwiseConv2DFilter(
        context, *Iota<float>(context, Shape(DataType::Float32, {1, 3, 3, 4})));
    EXPECT_EQ(reordered->GetShape().GetDimensions(), (qir::Dimensions{4, 3, 3, 1}));
    // (0, h, w, m) lands on (m, h, w, 0).
    std::vector<float> expected;
    // In the source m runs fastest, so (h, w, m) holds hw * 4 + m. Output 1 therefore gathers 1,
    // 5, 9 and so on up to 33.
    for (int m = 0; m < 4; ++m) {
        for (int hw = 0; hw < 9; ++hw) {
            expected.push_back(static_cast<float>(hw * 4 + m));
        }
    }
    EXPECT_THAT(reordered->GetData<float>(), ElementsAreArray(expected));
}

TEST(FilterTransformsTest, PaddedFilterFillsEachOutputChannelWithItsZeroPoint) {
    const qir::Context context;
    static const int32_t kZeroPoints[] = {5, -3};
    static const float kScales[] = {0.5f, 0.25f};
    Shape shape(DataType(DataType::Int8, true), {2, 1, 1, 3});
    shape.SetQuantParams(qir::QuantParams(kScales, kZeroPoints));
    // The padding is top, right, bottom, left: one column after and one row below turn the 1 x 1
    // plane into 2 x 2. The three old elements come first for each output, then nine of that
    // output's own zero point.
    const qir::Constant* const padded =
        CreatePaddedFilter(context, *Iota<int8_t>(context, shape, 10), NNPadding{0, 1, 1, 0});
    EXPECT_EQ(padded->GetShape().GetDimensions(), (qir::Dimensions{2, 2, 2, 3}));
    EXPECT_THAT(padded->GetData<int8_t>(), ElementsAreArray(std::vector<int8_t>{
                                               10, 11, 12, 5,  5,  5,  5,  5,  5,  5,  5,  5,
                                               13, 14, 15, -3, -3, -3, -3, -3, -3, -3, -3, -3}));
}

TEST(FilterTransformsTest, PaddedUnsignedFilterKeepsItsZeroPointBits) {
    const qir::Context context;
    const Shape shape(DataType(DataType::UInt8, true, true), {1, 1, 1, 2}, 0.1f, 200);
    // One row above the data. Its elements must be 200 as stored: read as a signed byte the same
    // bits would be -56.
    const qir::Constant* const padded =
        CreatePaddedFilter(context, *Iota<uint8_t>(context, shape, 250), NNPadding{1, 0, 0, 0});
    EXPECT_THAT(padded->GetData<uint8_t>(),
                ElementsAreArray(std::vector<uint8_t>{200, 200, 250, 251}));
}

TEST(FilterTransformsTest, DummyFiltersPassTheirInputThroughScaled) {
    const qir::Context context;
    // One 64 per output on the diagonal hands input channel c to output c.
    const qir::Constant* const identity =
        CreateConv2DDummyFilter(context, Shape(DataType::Float32, {3, 1, 1, 3}), 64, false);
    EXPECT_THAT(identity->GetData<float>(),
                ElementsAreArray(std::vector<float>{64, 0, 0, 0, 64, 0, 0, 0, 64}));
    // A depthwise filter has one element a channel, so no zeros lie between them. The 2 is the
    // stored element: as a real number in steps of 0.5 it would be stored as 4.
    const qir::Constant* const depthwise = CreateConv2DDummyFilter(
        context, Shape(DataType(DataType::Int8, true), {1, 1, 1, 3}, 0.5f, 0), 2, true);
    EXPECT_THAT(depthwise->GetData<int8_t>(), ElementsAreArray(std::vector<int8_t>{2, 2, 2}));
}

TEST(FilterTransformsTest, GroupDataStartsAtItsGroupsBlock) {
    const qir::Context context;
    const qir::Constant* const filter =
        Iota<int8_t>(context, Shape(DataType(DataType::Int8, true), {3, 3, 3, 4}, 0.1f, 0));
    const Shape group(DataType(DataType::Int8, true), {1, 3, 3, 4}, 0.1f, 0);
    const qir::Constant* const third = GroupConvGetData(context, *filter, group, 36, 2);
    // Equal addresses, not only equal values: the group is a view into the filter's storage. Group
    // 2 of 36 elements starts at 72.
    EXPECT_EQ(third->GetData<int8_t>().data(), filter->GetData<int8_t>().data() + 72);
    EXPECT_EQ(third->GetData<int8_t>()[0], 72);
    // Groups beyond 65535 elements are addressed in full.
    const qir::Constant* const wide =
        Iota<float>(context, Shape(DataType::Float32, {2, 1, 1, 70000}));
    const qir::Constant* const second =
        GroupConvGetData(context, *wide, Shape(DataType::Float32, {1, 1, 1, 70000}), 70000, 1);
    EXPECT_EQ(second->GetData<float>()[0], 70000.0f);
    EXPECT_EQ(second->GetData<float>()[69999], 139999.0f);
}

}  // namespace
}  // namespace qavren::krix
