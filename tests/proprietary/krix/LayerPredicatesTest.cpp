/*
 * Checks the small helpers that classify blocks and layers, along with the padding offset and the
 * data conversion. Plain functions are called with literal dimensions, blocks and numbers, some
 * from tables of cases. The layer predicates need real layers, so a fixture builds them around one
 * Int8 activation and fuses some into composite layers. Expectations are fixed return values, a
 * printed string and a death message.
 */
#include "qavren/proprietary/krix/info/LayerPredicates.h"

#include <sstream>
#include <utility>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/ElwPadding.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using ::testing::Pair;

TEST(LayerPredicatesTest, NormalisesAFullyConnectedWeightToAFilter) {
    // The first extent, 10, stays in front and the second, 20, becomes the channels at the end,
    // with height and width of 1 between them.
    EXPECT_EQ(NormalizeFCWeightDims(qir::Dimensions{10, 20}), qir::Dimensions(10, 1, 1, 20));
    const qir::Shape weight(DataType(DataType::Int8, true), {10, 20}, 0.5f, 0);
    const qir::Shape filter = NormalizeFCWeightShape(weight);
    EXPECT_EQ(filter.GetDimensions(), qir::Dimensions(10, 1, 1, 20));
    EXPECT_EQ(filter.GetDataType(), weight.GetDataType());
    EXPECT_EQ(filter.GetQuantParams(), weight.GetQuantParams());
}

TEST(LayerPredicatesTest, CountsOnlyTheExactFourAndOneChannelBlocks) {
    struct BlockCase {
        NNCube block;
        bool is4C;
        bool is1C;
    };
    // The last two blocks are near misses: {16, 8, 1} has one channel and {32, 16, 4} has four,
    // but their planes belong to the other block, so the channel count alone must not decide.
    const BlockCase kBlocks[] = {
        {{16, 8, 4}, true, false},  {{32, 16, 1}, false, true},  {{8, 4, 16}, false, false},
        {{16, 8, 1}, false, false}, {{32, 16, 4}, false, false},
    };
    for (const BlockCase& block : kBlocks) {
        EXPECT_EQ(Is4CBlock(block.block), block.is4C);
        EXPECT_EQ(Is1CBlock(block.block), block.is1C);
        EXPECT_EQ(Is4C1CBlock(block.block), block.is4C || block.is1C);
        // Is16CBlock is expected to be the complement of the two exact matches, so it holds even
        // for {16, 8, 1}.
        EXPECT_EQ(Is16CBlock(block.block), !block.is4C && !block.is1C);
    }
}

TEST(LayerPredicatesTest, SkipsTheChannelsBeyondWholeSixteens) {
    // The results fit (first * second) % 16 / second: 7 x 3 is 21, which leaves 5, and 5 / 3 is 1.
    // A second operand of zero must give 0 rather than divide by it, and the last product exceeds
    // 32 bits.
    const std::pair<std::pair<uint32_t, uint32_t>, uint32_t> kSkips[] = {
        {{3, 2}, 3}, {{8, 2}, 0}, {{5, 0}, 0}, {{7, 3}, 1}, {{0x80000001, 4}, 1},
    };
    for (const auto& [operands, skipped] : kSkips) {
        EXPECT_EQ(ComputeChannelSkipping(operands.first, operands.second), skipped)
            << operands.first << " x " << operands.second;
    }
}

class LayerKindPredicatesTest : public ::testing::Test {
protected:
    test::KrixLayers layers;
    qir::Tensor* input = layers.Activation(DataType::Int8, {1, 4, 4, 16});
};

TEST_F(LayerKindPredicatesTest, FindsTheHardwareRearrangementsInFusedLayers) {
    auto* const depthToSpace =
        layers.Make<qir::DepthToSpaceLayer>(qir::Shape(DataType::Int8, {1, 8, 8, 4}), input);
    auto* const relu = layers.Make<qir::ReLULayer>(input->GetShape(), input);
    auto* const spaceToDepth = layers.Make<qir::SpaceToDepthLayer>(input->GetShape(), input);

    EXPECT_TRUE(IsHardwareXToYLayers(*depthToSpace));
    EXPECT_FALSE(IsHardwareXToYLayers(*relu));
    // The rearrangement comes second here, which separates the three predicates: the composite
    // contains one, is not led by one, and is not one itself.
    const qir::CompositeLayer* reluFirst = layers.Fuse({relu, spaceToDepth});
    EXPECT_FALSE(LeadByHardwareXToYLayers(*reluFirst));
    EXPECT_TRUE(HasHardwareXToYLayers(*reluFirst));
    EXPECT_FALSE(IsHardwareXToYLayers(*reluFirst));
    EXPECT_TRUE(LeadByHardwareXToYLayers(*layers.Fuse({depthToSpace})));
}

TEST_F(LayerKindPredicatesTest, LimitsPoolingWindowsByScopeAndKind) {
    // The null pointer argument is never read; it only lets the template parameter be deduced, so
    // one lambda builds both pooling kinds with the same window.
    const auto make = [&]<typename T>(T*) {
        return layers.Make<T>(input->GetShape(), input, NNSize{2, 2}, NNSize{1, 1}, NNPadding{});
    };
    const qir::Pool2DBase& l2 = *make(static_cast<qir::L2Pool2DLayer*>(nullptr));
    const qir::Pool2DBase& average = *make(static_cast<qir::AvgPool2DLayer*>(nullptr));
    // The flag selects the global limits. The local maximum for L2 pooling is 8, while the global
    // one depends on the kind: 1024 for L2 and 262144 for average.
    EXPECT_THAT(GetPoolingHWMinMax(false, l2), Pair(1u, 8u));
    EXPECT_THAT(GetPoolingHWMinMax(true, l2), Pair(1u, 1024u));
    EXPECT_THAT(GetPoolingHWMinMax(true, average), Pair(1u, 262144u));

    qir::Tensor* const volume = layers.Activation(DataType::Int8, {1, 4, 4, 4, 16});
    auto* const l2Volume = layers.Make<qir::L2Pool3DLayer>(
        volume->GetShape(), volume, NNSize3D{2, 2, 2}, NNSize3D{1, 1, 1}, NNPadding3D{});
    EXPECT_THAT(GetPooling3DHWMinMax(true, *l2Volume), Pair(1u, 1024u));
    EXPECT_THAT(GetPooling3DHWMinMax(false, *l2Volume), Pair(1u, 8u));
}

TEST_F(LayerKindPredicatesTest, FindsTheElementWiseLayerBehindAConvolution) {
    qir::Conv2DLayer* const conv = layers.Conv(input, DataType::Int8, 16);
    auto* const add =
        layers.Make<qir::ElementWiseAddLayer>(input->GetShape(), conv->GetResult(0), input);
    EXPECT_EQ(FindFirstQIRLayer<qir::ElementWiseBase>(layers.Fuse({conv, add})), add);
}

TEST(ElwPaddingTest, OffsetsByTheTopRowsAndByLeftColumnsOfWholeUnits) {
    ElwPadding padding;
    EXPECT_FALSE(padding.HasPadding());
    EXPECT_EQ(padding.ComputeBufferOffset(64, 16, DataType::Int8), 0u);

    // Back padding counts as padding yet leaves the offset at zero.
    padding.mBack = 1;
    EXPECT_TRUE(padding.HasPadding());
    EXPECT_EQ(padding.ComputeBufferOffset(64, 16, DataType::Int8), 0u);

    padding = ElwPadding{.mTop = 1, .mLeft = 2};
    // The top row adds 64 elements. Two left columns of 8 Int8 channels are 16 bytes and add
    // nothing, while 16 channels make 32 bytes and give 64 + 32 = 96. Float32 counts two bytes per
    // element, so 8 channels already reach 32 bytes: 128 + 32 = 160.
    EXPECT_EQ(padding.ComputeBufferOffset(64, 8, DataType::Int8), 64u);
    EXPECT_EQ(padding.ComputeBufferOffset(64, 16, DataType::Int8), 96u);
    EXPECT_EQ(padding.ComputeBufferOffset(64, 8, DataType::Float32), 2u * (64 + 16));
}

TEST(ElwPaddingTest, PrintsTopBottomLeftRightFrontBack) {
    std::ostringstream out;
    // Six different values expose any swapped pair. Designated initialisers must follow
    // declaration order, which differs from the printed order: right is declared second but
    // printed fourth.
    out << ElwPadding{.mTop = 1, .mRight = 2, .mBottom = 3, .mLeft = 4, .mFront = 5, .mBack = 6};
    EXPECT_EQ(out.str(), "{1,3,4,2,5,6}");
}

TEST(SafeCastDataTest, ConvertsBetweenTypesAndRefusesTheSameType) {
    const int32_t source[] = {-3, 7};
    int16_t destination[2] = {};
    SafeCastData(destination, source, 2);
    EXPECT_EQ(destination[0], -3);
    EXPECT_EQ(destination[1], 7);

    int8_t bytes[1] = {};
    EXPECT_DEATH(SafeCastData(bytes, bytes, 1), "src and dest should have different data types");
}

}  // namespace
}  // namespace qavren::krix::V1_X
