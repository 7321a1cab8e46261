// Interpolations, crops, the L2 and 3-D pools, the one-input element-wise operations, ELU, the
// division and channel-wise sums compiled for KRIX through the C interface and run on the
// functional model, held against the reference evaluator.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

const std::vector<uint32_t> kSmall = {1, 5, 6, 16};
const std::vector<uint32_t> kLarge = {1, 10, 12, 16};

/// A resize of the interface: the output's width and height, then whether the layout is NCHW,
/// whether corners align and whether pixels are sampled at their centres. The unit samples at
/// pixel corners only: half-pixel centres are refused.
template <qir::ResizeLayer::Mode mode, bool alignCorners>
qir::Layer* MakeResize(KrixLayers& layers, const qir::Shape& shape,
                       const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::ResizeLayer>(shape, inputs[0], mode, alignCorners, false);
}

template <qir::CropAndResizeLayer::Mode mode>
qir::Layer* MakeCrop(KrixLayers& layers, const qir::Shape& shape,
                     const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::CropAndResizeLayer>(shape, inputs[0], inputs[1], inputs[2], 0.0f, mode);
}

constexpr auto kBilinear = qir::ResizeLayer::Mode::BILINEAR;
constexpr auto kNearest = qir::ResizeLayer::Mode::NEAREST;

const OperationCase kResizes[] = {
    {"BilinearUp",
     QAVREN_RESIZE_BILINEAR,
     {{kSmall, 3}},
     {12, 10, Scalar::Flag(false), Scalar::Flag(false), Scalar::Flag(false)},
     {kLarge, 3},
     MakeResize<kBilinear, false>,
     kAllTypes},
    {"BilinearDown",
     QAVREN_RESIZE_BILINEAR,
     {{kLarge, 3}},
     {6, 5, Scalar::Flag(false), Scalar::Flag(false), Scalar::Flag(false)},
     {kSmall, 3},
     MakeResize<kBilinear, false>,
     kAllTypes},
    {"BilinearAlignedCorners",
     QAVREN_RESIZE_BILINEAR,
     {{kSmall, 3}},
     {11, 9, Scalar::Flag(false), Scalar::Flag(true), Scalar::Flag(false)},
     {{1, 9, 11, 16}, 3},
     MakeResize<kBilinear, true>,
     kAllTypes},
    {"NearestUp",
     QAVREN_RESIZE_NEAREST_NEIGHBOR,
     {{kSmall, 3}},
     {12, 10, Scalar::Flag(false), Scalar::Flag(false), Scalar::Flag(false)},
     {kLarge, 3},
     MakeResize<kNearest, false>,
     kAllTypes},
    {"NearestAlignedCorners",
     QAVREN_RESIZE_NEAREST_NEIGHBOR,
     {{kSmall, 3}},
     {11, 9, Scalar::Flag(false), Scalar::Flag(true), Scalar::Flag(false)},
     {{1, 9, 11, 16}, 3},
     MakeResize<kNearest, true>,
     kAllTypes},
};

/// The crops of a vendor operation: the image, constant boxes (y1, x1, y2, x2 as fractions of the
/// image), the image of each box and the crop's extents; the value outside the image and the
/// interpolation (1 bilinear; the nearest neighbour is refused).
std::vector<TensorSpec> CropInputs(std::vector<uint32_t> image, std::vector<double> boxes) {
    const auto count = static_cast<uint32_t>(boxes.size() / 4);
    return {{std::move(image), 3},
            {{count, 4}, 0, 1.0f, true, false, qir::DataType::Float32, std::move(boxes)},
            {{count}, 0, 1.0f, true, false, qir::DataType::Int32, std::vector<double>(count, 0)},
            {{2}, 0, 1.0f, true, false, qir::DataType::Int32, {5, 6}}};
}

const std::vector<double> kWholeAndInner = {0.0, 0.0, 1.0, 1.0, 0.2, 0.1, 0.8, 0.6};
// A box that starts on a whole input coordinate: 0.5 of a width of 9.
const std::vector<double> kOnACoordinate = {0.25, 0.5, 0.75, 0.95};

const OperationCase kCrops[] = {
    {"CropBilinear",
     QAVREN_OPERATION_BY_NAME,
     CropInputs(kLarge, kWholeAndInner),
     {Scalar::Float(0.0f), 1},
     {{2, 5, 6, 16}, 3},
     MakeCrop<qir::CropAndResizeLayer::Mode::BILINEAR>,
     kAllTypes,
     "TVXEXT_CROP_AND_RESIZE"},
    {"CropOnACoordinate",
     QAVREN_OPERATION_BY_NAME,
     CropInputs({1, 10, 9, 16}, kOnACoordinate),
     {Scalar::Float(0.0f), 1},
     {{1, 5, 6, 16}, 3},
     MakeCrop<qir::CropAndResizeLayer::Mode::BILINEAR>,
     kAllTypes,
     "TVXEXT_CROP_AND_RESIZE"},
};

constexpr int32_t kWindow2x2[8] = {0, 0, 0, 0, 2, 2, 2, 2};
constexpr int32_t kPadded3x3[8] = {1, 1, 1, 1, 2, 2, 3, 3};
constexpr int32_t kWhole6x5[8] = {0, 0, 0, 0, 1, 1, 6, 5};

template <const int32_t (&scalars)[8]>
qir::Layer* MakeL2(KrixLayers& layers, const qir::Shape& shape,
                   const std::vector<qir::Tensor*>& inputs) {
    return MakePool<qir::L2Pool2DLayer>(layers, shape, inputs, scalars);
}

// Norms of windows of negative and positive values, in outputs that hold no negative value; a
// norm kept in the input's quantisation; the norm of a whole plane; that of one point, its
// magnitude.
constexpr int32_t kPoint[8] = {0, 0, 0, 0, 1, 1, 1, 1};
const OperationCase kL2Pools[] = {
    {"L2Point",
     QAVREN_L2_POOL_2D,
     {{{2, 6, 6, 8}, -1}},
     PoolScalars(kPoint),
     {{2, 6, 6, 8}, -128, 0.25f},
     MakeL2<kPoint>,
     kQuantised},
    {"L2Window",
     QAVREN_L2_POOL_2D,
     {{{2, 6, 6, 8}, -1}},
     PoolScalars(kWindow2x2),
     {{2, 3, 3, 8}, -128, 0.25f},
     MakeL2<kWindow2x2>,
     kQuantised},
    {"L2WindowInTheInputsQuantisation",
     QAVREN_L2_POOL_2D,
     {{{2, 6, 6, 8}, 60, 0.0625f}},
     PoolScalars(kWindow2x2),
     {{2, 3, 3, 8}, 60, 0.0625f},
     MakeL2<kWindow2x2>,
     kQuantised},
    {"L2PaddedWindow",
     QAVREN_L2_POOL_2D,
     {{{1, 9, 8, 16}, 3}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}, -100, 0.125f},
     MakeL2<kPadded3x3>,
     kQuantised},
    {"L2WholePlane",
     QAVREN_L2_POOL_2D,
     {{kSmall, 3}},
     PoolScalars(kWhole6x5),
     {{1, 1, 1, 16}, -128, 0.0625f},
     MakeL2<kWhole6x5>,
     kQuantised},
};

qir::Layer* MakeElu(KrixLayers& layers, const qir::Shape& shape,
                    const std::vector<qir::Tensor*>& inputs) {
    auto* const elu = layers.Make<qir::EluLayer>(shape, inputs[0]);
    elu->mAlpha = 1.0f;
    return elu;
}

const OperationCase kUnary[] = {
    {"Abs", QAVREN_ABS, {{kSmall, 3}}, {}, {kSmall, 3}, Make<qir::AbsLayer>},
    {"AbsRescaled", QAVREN_ABS, {{kSmall, 3}}, {}, {kSmall, -100, 0.0625f}, Make<qir::AbsLayer>},
    {"Neg", QAVREN_NEG, {{kSmall, 3}}, {}, {kSmall, -3}, Make<qir::NegLayer>},
    {"NegRescaled", QAVREN_NEG, {{kSmall, 3}}, {}, {kSmall, 7, 0.1875f}, Make<qir::NegLayer>},
    // A quantised square is the product of its input with itself.
    {"Square",
     QAVREN_OPERATION_BY_NAME,
     {{kSmall, 3, 0.0625f}},
     {},
     {kSmall, -128, 0.25f},
     Make<qir::SquareLayer>,
     kAllTypes,
     "TVXEXT_SQUARE"},
    {"Elu", QAVREN_ELU, {{kSmall, 3}}, {Scalar::TypedFloat(1.0f)}, {kSmall, -90, 0.0625f}, MakeElu},
};

/// Real values of `count` elements, each some steps of `scale` away from zero, of both signs.
std::vector<double> AwayFromZero(size_t count, float scale) {
    std::vector<double> values(count);
    for (size_t index = 0; index < count; ++index) {
        const auto steps = static_cast<double>(1 + index * 7 % 40);
        values[index] = (index % 3 == 0 ? -steps : steps) * scale;
    }
    return values;
}

// In half precision only: a quantised quotient goes through a reciprocal in the output's
// quantisation, and the product of the two roundings misses by several steps.
const OperationCase kDivisions[] = {
    {"DivByInput",
     QAVREN_DIV,
     {{kSmall, 3},
      {kSmall, 0, 0.0625f, false, false, qir::DataType::Invalid, AwayFromZero(480, 0.0625f)}},
     kNoActivation,
     {kSmall, 0, 0.25f},
     Make<qir::ElementWiseDivLayer>,
     {Type::Half}},
    {"DivByConstant",
     QAVREN_DIV,
     {{kSmall, 3},
      {{16}, 0, 0.0625f, true, false, qir::DataType::Invalid, AwayFromZero(16, 0.0625f)}},
     kNoActivation,
     {kSmall, 0, 0.25f},
     Make<qir::ElementWiseDivLayer>,
     {Type::Half}},
};

template <typename Pool>
qir::Layer* MakePool3D(KrixLayers& layers, const qir::Shape& shape,
                       const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<Pool>(shape, inputs[0], NNSize3D{2, 2, 2}, NNSize3D{2, 2, 2}, NNPadding3D{});
}

// Vendor operations: the padding scheme (2, none), strides and windows (width, height, depth),
// the fused activation.
const OperationCase kPools3D[] = {
    {"AveragePool3D",
     QAVREN_OPERATION_BY_NAME,
     {{{1, 4, 6, 6, 8}, 3}},
     {2, 2, 2, 2, 2, 2, 2, 0},
     {{1, 2, 3, 3, 8}, 3},
     MakePool3D<qir::AvgPool3DLayer>,
     kAllTypes,
     "TVXEXT_AVERAGE_POOL_3D"},
    {"MaxPool3D",
     QAVREN_OPERATION_BY_NAME,
     {{{1, 4, 6, 6, 8}, 3}},
     {2, 2, 2, 2, 2, 2, 2, 0},
     {{1, 2, 3, 3, 8}, 3},
     MakePool3D<qir::MaxPool3DLayer>,
     kAllTypes,
     "TVXEXT_MAX_POOL_3D"},
};

// Constants of sums as channel-wise coefficients: one a channel, one for all, and first.
const OperationCase kChannelWise[] = {
    {"AddConstantChannels",
     QAVREN_ADD,
     {{kSmall, 3}, {{16}, -7, 0.0625f, true}},
     kNoActivation,
     {kSmall, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>},
    {"AddConstantScalar",
     QAVREN_ADD,
     {{kSmall, 3}, {{1}, -7, 0.0625f, true}},
     kNoActivation,
     {kSmall, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>},
    {"AddConstantChannelsFirst",
     QAVREN_ADD,
     {{{16}, -7, 0.0625f, true}, {kSmall, 3}},
     kNoActivation,
     {kSmall, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>},
};

class KRIXResizeAndUnaryRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXResizeAndUnaryRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

std::vector<RunCase> AllCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kResizes);
    AddCases(cases, kCrops);
    AddCases(cases, kL2Pools);
    AddCases(cases, kUnary);
    AddCases(cases, kDivisions);
    AddCases(cases, kPools3D);
    AddCases(cases, kChannelWise);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXResizeAndUnaryRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.operation.name) +
                                    TypeName(info.param.type);
                         });

using krix::V1_X::Command;
using krix::V1_X::RegFieldId;

/// The only command of a case run in `type`.
Command OnlyCommand(const OperationCase& operation, Type type) {
    std::vector<Command> commands;
    ExpectReferenceValues(operation, type, &commands);
    EXPECT_EQ(commands.size(), 1u);
    return commands.empty() ? Command() : commands.front();
}

const std::vector<uint32_t> kPlane = {1, 5, 6, 16};

qir::Layer* MakeSub(KrixLayers& layers, const qir::Shape& shape,
                    const std::vector<qir::Tensor*>& inputs) {
    return Make<qir::ElementWiseSubLayer>(layers, shape, inputs);
}

// The unit scales its first input by the larger factor: with the larger scale on the second
// input the operands change places, and the difference is taken the other way round.
TEST(KRIXUnitsRegisters, ASubtractionWithTheLargerSecondScaleSubtractsTheOtherWayRound) {
    const OperationCase equal = {
        "SubEqualScales", QAVREN_SUB,           {{kPlane, 3}, {kPlane, -7}},
        kNoActivation,    {kPlane, 5, 0.1875f}, MakeSub};
    const OperationCase swapped = {
        "SubLargerSecond", QAVREN_SUB,           {{kPlane, 3, 0.0625f}, {kPlane, -7, 0.25f}},
        kNoActivation,     {kPlane, 5, 0.1875f}, MakeSub};
    for (const Type type : kQuantised) {
        SCOPED_TRACE(TypeName(type));
        const Command kept = OnlyCommand(equal, type);
        EXPECT_EQ(kept.Get(RegFieldId::ElwFunc), 6u);
        EXPECT_EQ(kept.Get(RegFieldId::EweLargeScaleFor2NdTensor), 0u);
        const Command turned = OnlyCommand(swapped, type);
        EXPECT_EQ(turned.Get(RegFieldId::ElwFunc), 7u);
        EXPECT_EQ(turned.Get(RegFieldId::EweLargeScaleFor2NdTensor), 1u);
    }
}

constexpr int32_t kWhole7x7[8] = {0, 0, 0, 0, 1, 1, 7, 7};
constexpr int32_t kWhole12x4[8] = {0, 0, 0, 0, 1, 1, 12, 4};

template <const int32_t (&scalars)[8]>
qir::Layer* MakeAverage(KrixLayers& layers, const qir::Shape& shape,
                        const std::vector<qir::Tensor*>& inputs) {
    return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, scalars);
}

// A window over the whole plane that a sliding window can cover stays one: 7 x 7 is encoded as
// its window, without the reciprocal of a global mean.
TEST(KRIXUnitsRegisters, AWholePlaneWithinTheWindowLimitIsPooledAsAWindow) {
    const OperationCase pool = {"AverageSevenBySeven", QAVREN_AVERAGE_POOL_2D,
                                {{{1, 7, 7, 16}, 3}},  PoolScalars(kWhole7x7),
                                {{1, 1, 1, 16}, 3},    MakeAverage<kWhole7x7>};
    const Command half = OnlyCommand(pool, Type::Half);
    EXPECT_EQ(half.Get(RegFieldId::PoolGbl), 0u);
    EXPECT_EQ(half.Get(RegFieldId::PoolSizeW), 7u);
    EXPECT_EQ(half.Get(RegFieldId::PoolSizeH), 7u);
    EXPECT_EQ(half.Get(RegFieldId::PoolRecipB31ToB0), 0u);
}

// The mean of 48 values multiplies by a reciprocal: round(2^34 / 48) in half precision, a 29-bit
// number with 35 leading zeros of 64; round(2^26 / 48) in steps of 256 for 8-bit outputs.
TEST(KRIXUnitsRegisters, AGlobalAverageCarriesItsReciprocal) {
    const OperationCase pool = {"AverageTwelveByFour", QAVREN_AVERAGE_POOL_2D,
                                {{{1, 4, 12, 16}, 3}}, PoolScalars(kWhole12x4),
                                {{1, 1, 1, 16}, 3},    MakeAverage<kWhole12x4>};
    const Command half = OnlyCommand(pool, Type::Half);
    EXPECT_EQ(half.Get(RegFieldId::PoolGbl), 1u);
    EXPECT_EQ(half.Get(RegFieldId::PoolOblkShape), 3u);
    EXPECT_EQ(half.Get(RegFieldId::PoolSizeW), 0u);
    EXPECT_EQ(half.Get(RegFieldId::PoolFp16Subamt), 22u);
    EXPECT_EQ(half.Get(RegFieldId::PoolFp16Lsh), 6u);
    EXPECT_EQ(half.Get(RegFieldId::PoolRecipB31ToB0), 357913941u);
    EXPECT_EQ(half.Get(RegFieldId::PoolRecipB33ToB32), 0u);
    const Command bytes = OnlyCommand(pool, Type::UInt8);
    EXPECT_EQ(bytes.Get(RegFieldId::PoolGbl), 1u);
    EXPECT_EQ(bytes.Get(RegFieldId::PoolFp16Subamt), 0u);
    EXPECT_EQ(bytes.Get(RegFieldId::PoolFp16Lsh), 0u);
    EXPECT_EQ(bytes.Get(RegFieldId::PoolRecipB31ToB0), 1398101u * 256);
}

}  // namespace
}  // namespace qavren::test
