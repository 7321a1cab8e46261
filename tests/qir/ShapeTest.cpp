/*
 * Checks quantisation parameters and the shapes that carry them. The central rule is storage: a
 * single scale or zero point is kept inside the object, while several are only viewed in the
 * caller's array, which must then outlive the object. Copying, assigning, shifting and narrowing
 * each have to respect that rule, so many tests compare data addresses or destroy the source
 * before reading the result. The shape tests then cover sizes, equality, relocation inside a
 * growing vector and normalisation of the extents.
 */
#include "qavren/qir/Shape.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/SmallVector.h"
#include "qavren/qir/Context.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<float> Scales(const QuantParams& quant) {
    return {quant.GetScales().begin(), quant.GetScales().end()};
}

std::vector<int32_t> Offsets(const QuantParams& quant) {
    return {quant.GetOffsets().begin(), quant.GetOffsets().end()};
}

TEST(QuantParams, StartsWithScaleOneAndZeroPointZero) {
    const QuantParams quant;
    EXPECT_THAT(Scales(quant), ElementsAre(1.0f));
    EXPECT_THAT(Offsets(quant), ElementsAre(0));
    EXPECT_FALSE(quant.HasScalePerChannel());
    EXPECT_FALSE(quant.HasOffsetPerChannel());
}

TEST(QuantParams, KeepsOneValueItselfAndViewsMore) {
    std::vector<float> single = {0.5f};
    const std::vector<float> many = {0.5f, 0.25f};
    const std::vector<int32_t> offsets = {3, 4};
    QuantParams quant(single, offsets);
    // Changing the caller's value must not show, because a single scale was copied into the
    // object.
    single[0] = 2.0f;

    EXPECT_THAT(Scales(quant), ElementsAre(0.5f));
    EXPECT_EQ(quant.GetOffsets().data(), offsets.data());

    quant.SetScales(many);
    EXPECT_EQ(quant.GetScales().data(), many.data());
    // An empty array means no change: the earlier scales and offsets stay in place instead of
    // being cleared.
    quant.SetScales({});
    quant.SetOffsets({});
    EXPECT_EQ(quant.GetScales().data(), many.data());
    EXPECT_EQ(quant.GetOffsets().data(), offsets.data());
    EXPECT_TRUE(quant.HasScalePerChannel());
    EXPECT_TRUE(quant.HasOffsetPerChannel());
}

TEST(QuantParams, ACopyCollapsesUniformArraysAndSurvivesItsSource) {
    const std::vector<float> perChannel = {0.5f, 0.25f};
    std::unique_ptr<QuantParams> copy;
    std::unique_ptr<QuantParams> assigned;
    {
        std::vector<float> uniform = {0.5f, 0.5f, 0.5f};
        std::vector<int32_t> offsets = {7, 7};
        const auto source = std::make_unique<QuantParams>(uniform, offsets);
        // Per channel means that the values differ, not that there are several: three equal scales
        // still count as one, although the view keeps its length of 3.
        EXPECT_FALSE(source->HasScalePerChannel());
        EXPECT_EQ(source->GetScales().size(), 3u);

        copy = std::make_unique<QuantParams>(*source);
        // Starts out viewing two differing scales, so the assignment has to switch from a viewed
        // array to the object's own slot.
        assigned = std::make_unique<QuantParams>(QuantParams(perChannel));
        *assigned = *source;
        // Spoils the arrays before they go out of scope, so a copy that still viewed them would
        // most likely read 9 instead of 0.5 and 7.
        uniform.assign(3, 9.0f);
        offsets.assign(2, 9);
    }

    for (const QuantParams* quant : {copy.get(), assigned.get()}) {
        EXPECT_THAT(Scales(*quant), ElementsAre(0.5f));
        EXPECT_THAT(Offsets(*quant), ElementsAre(7));
    }

    const QuantParams source(perChannel);
    const QuantParams shared(source);
    // Differing values cannot collapse, so the copy views the same array as its source and depends
    // on the same lifetime.
    EXPECT_EQ(shared.GetScales().data(), perChannel.data());
    EXPECT_EQ(shared.GetScales().size(), 2u);
    EXPECT_THAT(Offsets(shared), ElementsAre(0));
    // The single zero point lies inside each object, hence at two addresses. Equal addresses would
    // mean that the copy points into its source.
    EXPECT_NE(shared.GetOffsets().data(), source.GetOffsets().data());
}

// A NaN is unequal to itself, yet one value all the same: the copy keeps its own slot.
TEST(QuantParams, ACopyOfASingleNaNScaleSurvivesItsSource) {
    std::unique_ptr<QuantParams> copy;
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const auto source = std::make_unique<QuantParams>(ArrayRef<float>(&nan, 1));
        EXPECT_FALSE(source->HasScalePerChannel());
        copy = std::make_unique<QuantParams>(*source);
        // Compared while both objects exist, since the source's address is no longer usable after
        // the block.
        EXPECT_NE(copy->GetScales().data(), source->GetScales().data());
    }
    ASSERT_EQ(copy->GetScales().size(), 1u);
    EXPECT_TRUE(std::isnan(copy->GetScale()));
}

TEST(QuantParams, ScalesCompareWithinARelativeToleranceAndZeroPointsExactly) {
    const float one = 1.0f;
    const float nextToOne = std::nextafter(1.0f, 2.0f);
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> pair = {0.5f, 0.25f};
    const std::vector<float> nearPair = {std::nextafter(0.5f, 0.0f), 0.25f};
    const std::vector<float> uniform = {1.0f, 1.0f};
    const std::vector<int32_t> offsets = {1, 2};

    // Neighbouring floats, one step apart, count as equal, while a difference of 0.001 is already
    // too much.
    EXPECT_EQ(QuantParams({&one, 1}), QuantParams({&nextToOne, 1}));
    EXPECT_NE(QuantParams({1.0f}), QuantParams({1.001f}));
    // Near zero a purely relative test would fail, as the difference is as large as the value
    // itself. Zero and the smallest denormal must still be equal.
    EXPECT_EQ(QuantParams({0.0f}), QuantParams({tiny}));
    EXPECT_EQ(QuantParams(pair), QuantParams(nearPair));
    EXPECT_NE(QuantParams(pair), QuantParams({0.5f}));
    // Length counts as well: two scales of 1 are not equal to one scale of 1, even though copying
    // would collapse them.
    EXPECT_NE(QuantParams(uniform), QuantParams({1.0f}));
    EXPECT_NE(QuantParams({1.0f}, offsets), QuantParams({1.0f}, {1}));
    EXPECT_EQ(QuantParams({1.0f}, offsets), QuantParams({1.0f}, std::vector<int32_t>{1, 2}));

    const QuantParams notANumber({nan});
    // An object equals itself even with a NaN scale, but two objects that each hold a NaN differ.
    EXPECT_EQ(notANumber, notANumber);
    EXPECT_NE(notANumber, QuantParams({nan}));
}

TEST(QuantParams, ShiftOffsetMovesEveryZeroPointAndLeavesTheSource) {
    const Context context;
    const std::vector<float> scales = {0.5f, 0.25f};
    const std::vector<int32_t> offsets = {1, -2, 3};

    // The only zero point becomes 5 - 7 = -2 and is held in the result, so it outlives the
    // temporary. The scales are still viewed in the caller's array.
    const QuantParams single = QuantParams(scales, {5}).ShiftOffset(context, -7);
    const QuantParams source(scales, offsets);
    const QuantParams perChannel = source.ShiftOffset(context, 10);
    // The sum wraps around instead of saturating: the largest int32_t plus 1 gives the smallest.
    const QuantParams wrapped =
        QuantParams({1.0f}, {std::numeric_limits<int32_t>::max()}).ShiftOffset(context, 1);

    EXPECT_THAT(Offsets(single), ElementsAre(-2));
    EXPECT_EQ(single.GetScales().data(), scales.data());
    EXPECT_THAT(Offsets(perChannel), ElementsAre(11, 8, 13));
    // Several shifted zero points need storage of their own, because the source array is only
    // viewed and must keep its values.
    EXPECT_NE(perChannel.GetOffsets().data(), offsets.data());
    EXPECT_THAT(offsets, ElementsAre(1, -2, 3));
    EXPECT_THAT(Offsets(wrapped), ElementsAre(std::numeric_limits<int32_t>::min()));
}

TEST(QuantParams, SubParamsNarrowsPerChannelArraysToTheChannels) {
    const std::vector<float> scales = {0.5f, 0.25f, 0.125f, 2.0f};
    const QuantParams quant(scales, {3});

    // The arguments are the first channel and the number of channels, so (1, 2) selects 0.25 and
    // 0.125. The result views the middle of the same array; the single zero point applies to every
    // channel and is passed on.
    const QuantParams middle = quant.SubParams(1, 2);
    const QuantParams last = quant.SubParams(3, 1);

    EXPECT_THAT(Scales(middle), ElementsAre(0.25f, 0.125f));
    EXPECT_EQ(middle.GetScales().data(), scales.data() + 1);
    EXPECT_THAT(Offsets(middle), ElementsAre(3));
    EXPECT_THAT(Scales(last), ElementsAre(2.0f));
    EXPECT_FALSE(last.HasScalePerChannel());
    // A single scale has no channels to narrow, so a range beyond it is accepted.
    EXPECT_THAT(Scales(QuantParams({0.5f}).SubParams(5, 2)), ElementsAre(0.5f));
}

TEST(QuantParamsDeathTest, SubParamsBeyondThePerChannelArrayIsFatal) {
    const std::vector<float> scales = {0.5f, 0.25f};
    const QuantParams quant(scales);
    EXPECT_DEATH(quant.SubParams(1, 2), HasSubstr("Check failed"));
    // SIZE_MAX + 2 wraps to 1, which would pass a bounds check that adds first and compares with
    // the length 2 afterwards.
    EXPECT_DEATH(quant.SubParams(SIZE_MAX, 2), HasSubstr("Check failed"));
}

TEST(Shape, PhysicalSizeIsTheElementCountTimesTheElementSize) {
    EXPECT_EQ(Shape(DataType::Float16, {1, 2, 3, 4}).GetPhysicalSize(), 48u);
    // Eight Int4 elements take eight bytes: they are counted one per byte, not packed in pairs.
    EXPECT_EQ(Shape(DataType::Int4, {8}).GetPhysicalSize(), 8u);
    EXPECT_EQ(Shape(DataType::Raw, {8}).GetPhysicalSize(), 0u);
    // No extents means one element, not none, so the size is that of one double.
    EXPECT_EQ(Shape(DataType::Double, Dimensions()).GetPhysicalSize(), 8u);
    EXPECT_EQ(Shape(DataType::Float32, {1, 2, 3, 4}).GetSizeOf(Dimensions::W), 3u);
}

TEST(Shape, InvalidHasNoExtentsNoTypeAndTheDefaultQuantisation) {
    const Shape invalid = Shape::Invalid();
    EXPECT_EQ(invalid.GetRank(), 0u);
    EXPECT_EQ(invalid.GetDataType().GetValue(), 0);
    EXPECT_EQ(invalid.GetQuantParams(), QuantParams());
    EXPECT_EQ(invalid, Shape(DataType(), {}, 1.0f, 0));
}

TEST(Shape, EqualityTakesExtentsTypeByteAndQuantisation) {
    const Shape shape(DataType::Int8, {1, 4}, 0.5f, 3);
    EXPECT_EQ(shape, Shape(DataType::Int8, {1, 4}, 0.5f, 3));
    EXPECT_NE(shape, Shape(DataType::Int8, {4, 1}, 0.5f, 3));
    // The kind is the same and only a flag of the type differs, which is enough to make the shapes
    // unequal.
    EXPECT_NE(shape, Shape(DataType(DataType::Int8, true), {1, 4}, 0.5f, 3));
    EXPECT_NE(shape, Shape(DataType::Int8, {1, 4}, 0.5f, 4));
    EXPECT_NE(shape, Shape(DataType::Int8, {1, 4}, 0.25f, 3));
}

TEST(Shape, IsPerChannelQuantNeedsAQuantisedTypeAndScalesThatDiffer) {
    const std::vector<float> differ = {0.5f, 0.25f};
    const std::vector<float> same = {0.5f, 0.5f};
    const DataType quantized(DataType::Int8, true);

    EXPECT_TRUE(Shape(quantized, {2}, QuantParams(differ)).IsPerChannelQuant());
    EXPECT_FALSE(Shape(DataType::Int8, {2}, QuantParams(differ)).IsPerChannelQuant());
    EXPECT_FALSE(Shape(quantized, {2}, QuantParams(same)).IsPerChannelQuant());
}

TEST(Shape, CopiesAndMovesKeepTheQuantisationValid) {
    // A small vector that grows moves its elements one by one, never as bytes.
    SmallVector<Shape, 2> shapes;
    for (int index = 0; index < 10; ++index) {
        // The vector has room for two shapes, so adding ten forces relocations. Each index gets
        // its own scale and offset to reveal mix-ups.
        shapes.emplace_back(DataType::Int8, Dimensions{1, 2, 3, 4, 5, 6}, 0.5f * index, index);
    }
    for (int index = 0; index < 10; ++index) {
        const Shape& shape = shapes[index];
        const auto* const begin = reinterpret_cast<const std::byte*>(&shape);
        const auto* const scale =
            reinterpret_cast<const std::byte*>(shape.GetQuantParams().GetScales().data());
        // The scale pointer must lie within the shape at its present address. A bytewise move
        // would leave it aimed at the old location.
        EXPECT_TRUE(scale >= begin && scale < begin + sizeof(Shape)) << index;
        EXPECT_EQ(shape.GetQuantParams().GetScale(), 0.5f * index);
        EXPECT_EQ(shape.GetQuantParams().GetOffset(), index);
    }
    const Shape copy = shapes[9];
    // Destroys the original, so the copy has to live on its own values: scale 0.5 * 9 = 4.5 and
    // offset 9.
    shapes.clear();

    EXPECT_EQ(copy.GetQuantParams().GetScale(), 4.5f);
    EXPECT_EQ(copy.GetQuantParams().GetOffset(), 9);
    EXPECT_EQ(copy.GetDimensions(), (Dimensions{1, 2, 3, 4, 5, 6}));
}

TEST(Shape, NormalizationChangesTheExtentsOnly) {
    const std::vector<float> scales = {0.5f, 0.25f};
    const DataType type(DataType::Int8, true, true);
    const QuantParams quant(scales, {3});
    const struct {
        std::vector<uint32_t> input;
        std::vector<uint32_t> to4D;
        std::vector<uint32_t> to4DNC;
    } kCases[] = {
        {{6, 2}, {1, 1, 6, 2}, {6, 1, 1, 2}},
        {{1, 1, 6, 2}, {1, 1, 6, 2}, {6, 1, 1, 2}},
        {{6, 1, 1, 2}, {6, 1, 1, 2}, {6, 1, 1, 2}},
    };
    for (const auto& c : kCases) {
        const Shape shape(type, c.input, quant);
        EXPECT_EQ(Shape::NormalizeTo4D(shape), Shape(type, c.to4D, quant));
        EXPECT_EQ(Shape::Normalize2DTo4DNC(shape), Shape(type, c.to4DNC, quant));
    }
    // Three extents fit neither the two-dimensional nor the four-dimensional case and are rejected
    // fatally.
    EXPECT_DEATH(Shape::Normalize2DTo4DNC(Shape(type, {1, 2, 3}, quant)),
                 HasSubstr("Check failed"));
}

}  // namespace
}  // namespace qavren::qir
