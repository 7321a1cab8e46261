/*
 * Checks which result extents a resize, a crop-and-resize and a region-align layer derive when
 * their operands have other extents than at construction. Each test builds a layer through a
 * fixture method, passes Derive a list with one set of extents per operand, and compares the
 * outcome with derived extents or with the exact text of a failure. The shapes given at
 * construction still count: resize takes its scale from them, and region align takes its height
 * and width from them.
 */
#include <cstdint>
#include <string>

#include <gmock/gmock.h>

#include "tests/qir/shape/DerivationTesting.h"

namespace qavren::qir {
namespace {

class ResizeShapesTest : public ::testing::Test {
protected:
    /// A resize built to scale `from` to `to`.
    LayerPtr MakeResize(std::initializer_list<uint32_t> from, std::initializer_list<uint32_t> to) {
        // The result shape goes in first and the input shape second, so the scale is the ratio of
        // `to` over `from`, taken per axis.
        return LayerPtr(new (maker.GetContext().GetAllocator().allocate<ResizeLayer>())
                            ResizeLayer(Shape(DataType::Float32, to), maker.Input(from),
                                        ResizeLayer::Mode::BILINEAR, false, false));
    }

    // The second and third operands are created without extents, because the tests hand theirs to
    // Derive by position.
    LayerPtr MakeCropAndResize(std::initializer_list<uint32_t> from,
                               std::initializer_list<uint32_t> to) {
        return LayerPtr(
            new (maker.GetContext().GetAllocator().allocate<CropAndResizeLayer>())
                CropAndResizeLayer(Shape(DataType::Float32, to), maker.Input(from), maker.Input(),
                                   maker.Input(), 0.0f, CropAndResizeLayer::Mode::NEAREST));
    }

    LayerPtr MakeRoiAlign(std::initializer_list<uint32_t> output) {
        // One tensor can stand for all three operands, since the list passed to Derive has a
        // separate entry for each position.
        Tensor* const input = maker.Input();
        return LayerPtr(new (maker.GetContext().GetAllocator().allocate<RoiAlignLayer>())
                            RoiAlignLayer(Shape(DataType::Float32, output), input, input, input));
    }

    // Being a fixture member, it outlives the layers a test holds in local variables, which are
    // allocated from its context.
    LayerMaker maker;
};

TEST_F(ResizeShapesTest, ResizeScalesHeightAndWidthRoundingUp) {
    // The factors are 20 / 10 = 2 for the height and 15 / 10 = 1.5 for the width.
    LayerPtr resize = MakeResize({1, 10, 10, 3}, {1, 20, 15, 3});
    // 7 x 1.5 = 10.5, which rounds up to 11; rounding to nearest even or down would give 10.
    EXPECT_EQ(Derive(*resize, {{2, 7, 7, 3}}), Derived({{2, 14, 11, 3}}));
    // Batch and channels are copied from the operand without arithmetic, so they may be dynamic.
    EXPECT_EQ(Derive(*resize, {{kDyn, 10, 10, kDyn}}), Derived({{kDyn, 20, 15, kDyn}}));
    // 4 x 1/3 is about 1.33 and becomes 2, which rounding to nearest would miss.
    EXPECT_EQ(Derive(*MakeResize({1, 3, 3, 1}, {1, 1, 1, 1}), {{1, 4, 4, 1}}),
              Derived({{1, 2, 2, 1}}));
    EXPECT_EQ(Derive(*resize, {{2, 7, 7}}),
              Failed("ResizeLayer: input rank should be equal to 4, got 3 != 4."));
    EXPECT_EQ(Derive(*resize, {{1, kDyn, 10, 3}}),
              Failed("ResizeLayer: input height[1] should not be dynamic."));
    EXPECT_EQ(Derive(*resize, {{1, 10, kDyn, 3}}),
              Failed("ResizeLayer: input width[2] should not be dynamic."));
    // The input width fits 32 bits but 1.5 times it does not, so the product has to be checked
    // before it is narrowed.
    EXPECT_EQ(Derive(*resize, {{1, 10, 4000000000u, 3}}),
              Failed("ResizeLayer: output width should be smaller than 4294967295, got "
                     "6000000000 >= 4294967295."));
}

// The factor 29 / 7 times 7 is slightly above 29 in double arithmetic.
TEST_F(ResizeShapesTest, ResizeGivesBackTheExtentsItWasBuiltWith) {
    // Plain rounding up would turn 7 scaled by 29 / 7 into 30. The two loops reach this pair and
    // the others up to 64.
    for (uint32_t from = 1; from <= 64; ++from) {
        for (uint32_t to = 1; to <= 64; ++to) {
            // Height goes from `from` to `to` while width goes the opposite way, so one layer
            // tests both ratios.
            LayerPtr resize = MakeResize({1, from, to, 1}, {1, to, from, 1});
            EXPECT_EQ(Derive(*resize, {{1, from, to, 1}}), Derived({{1, to, from, 1}}))
                << from << " to " << to;
        }
    }
}

// A ratio needs both of its extents, so a dynamic one on either side refuses. In the last case the
// height factor 4 / 0 is infinite and is reported as the largest 64-bit value; the width factor 0
// / 0 is not a number, but the height fails first.
TEST_F(ResizeShapesTest, ResizeBuiltFromADynamicExtentCannotDerive) {
    EXPECT_EQ(Derive(*MakeResize({1, kDyn, 10, 3}, {1, 20, 20, 3}), {{1, 10, 10, 3}}),
              Failed("Height Scaling should not be dynamic for shape derivation."));
    EXPECT_EQ(Derive(*MakeResize({1, 10, 10, 3}, {1, 20, kDyn, 3}), {{1, 10, 10, 3}}),
              Failed("Width Scaling should not be dynamic for shape derivation."));
    // Built from an empty image, the factors are infinite or no number.
    EXPECT_EQ(Derive(*MakeResize({1, 0, 0, 3}, {1, 4, 0, 3}), {{1, 2, 2, 3}}),
              Failed("ResizeLayer: output height should be smaller than 4294967295, got "
                     "18446744073709551615 >= 4294967295."));
}

TEST_F(ResizeShapesTest, CropAndResizeMakesOneImagePerBox) {
    LayerPtr crop = MakeCropAndResize({1, 8, 8, 3}, {5, 4, 4, 3});
    EXPECT_EQ(Derive(*crop, {{1, 8, 8, 3}, {5, 4}, {5}}), Derived({{5, 4, 4, 3}}));
    // The failing cases spoil one operand at a time, so the expected message can come from that
    // operand alone.
    EXPECT_EQ(Derive(*crop, {{1, 8, 8, 3}, {5, 4, 1}, {5}}),
              Failed("CropAndResizeLayer: box rank should be equal to 2, got 3 != 2."));
    EXPECT_EQ(Derive(*crop, {{1, 8, 8}, {5, 4}, {5}}),
              Failed("CropAndResizeLayer: input rank should be equal to 4, got 3 != 4."));
    EXPECT_EQ(Derive(*crop, {{1, 8, kDyn, 3}, {5, 4}, {5}}),
              Failed("CropAndResizeLayer: input width[2] should not be dynamic."));
    // All listed operands are valid here; the dynamic height sits in the shape the layer was built
    // with.
    EXPECT_EQ(
        Derive(*MakeCropAndResize({1, 8, 8, 3}, {5, kDyn, 4, 3}), {{1, 8, 8, 3}, {5, 4}, {5}}),
        Failed("Height Scaling should not be dynamic for shape derivation."));
}

TEST_F(ResizeShapesTest, RoiAlignKeepsTheHeightAndWidthOfItsResult) {
    LayerPtr align = MakeRoiAlign({2, 7, 7, 16});
    // The layer was built for batch 2 and 16 channels, yet 10 and 64 come out: those follow the
    // operands, and 7 x 7 is what remains of the built shape.
    EXPECT_EQ(Derive(*align, {{1, 32, 32, 64}, {10, 4}, {10}}), Derived({{10, 7, 7, 64}}));
    EXPECT_EQ(Derive(*align, {{1, 32, 32}, {10, 4}, {10}}),
              Failed("RoiAlignLayer: input rank should be equal to 4, got 3 != 4."));
    EXPECT_EQ(Derive(*MakeRoiAlign({2, 7, kDyn, 16}), {{1, 32, 32, 64}, {10, 4}, {10}}),
              Failed("RoiAlignLayer: output dimensions[i][2] should not be dynamic."));
    // Dimensions() has rank 0, so there is no first extent from which to take a number of regions.
    EXPECT_EQ(Derive(*align, {{1, 32, 32, 64}, Dimensions(), {10}}),
              Failed("RoiAlignLayer: regions rank should be greater than 0, got 0 <= 0."));
    EXPECT_EQ(Derive(*MakeRoiAlign({7, 7}), {{1, 32, 32, 64}, {10, 4}, {10}}),
              Failed("RoiAlignLayer: output rank should be equal to 4, got 2 != 4."));
}

}  // namespace
}  // namespace qavren::qir
