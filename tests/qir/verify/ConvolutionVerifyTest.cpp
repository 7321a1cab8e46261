#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/qir/verify/RuleCase.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;

// Input scale 0.5 times each weight scale, exactly.
const float kWeightScales[16] = {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f,
                                 1.125f, 1.25f, 1.375f, 1.5f, 1.625f, 1.75f, 1.875f, 2.0f};
const float kBiasScales[16] = {0.0625f, 0.125f, 0.1875f, 0.25f, 0.3125f, 0.375f, 0.4375f, 0.5f,
                               0.5625f, 0.625f, 0.6875f, 0.75f, 0.8125f, 0.875f, 0.9375f, 1.0f};

const DataType kSymmetricInt8(DataType::Int8, true, false);
const DataType kSymmetricInt32(DataType::Int32, true, false);

Shape PerChannel(DataType type, Extents extents, ArrayRef<float> scales) {
    return Shape(type, Dimensions(extents), QuantParams(scales));
}

/// A quantised bias of one scale: input scale 0.5 times weight scale 0.25.
Shape QBias(Extents extents) {
    return Shape(kSymmetricInt32, extents, 0.125f, 0);
}

template <typename Convolution>
Convolution* Make2D(Maker& m, const Shape& output, const Shape& input, const Shape& weight,
                    const Shape& bias, NNSize dilation = {1, 1}) {
    return m.Make<Convolution>(output, input, weight, bias, NNSize{1, 1}, NNPadding{}, dilation);
}

/// A Float32 Conv2D from [1, 4, 4, 2] to [1, 2, 2, 8] with one of its shapes replaced.
Conv2DLayer* Conv(Maker& m, const Shape& output = F32({1, 2, 2, 8}),
                  const Shape& input = F32({1, 4, 4, 2}), const Shape& weight = F32({8, 3, 3, 2}),
                  const Shape& bias = F32({8})) {
    return Make2D<Conv2DLayer>(m, output, input, weight, bias);
}

/// A quantised Conv2D with 16 output channels, per channel when `weightScales` has more than one.
Conv2DLayer* QuantizedConv(Maker& m, ArrayRef<float> weightScales, const Shape& bias) {
    return Conv(m, QU8({1, 2, 2, 16}), QU8({1, 4, 4, 2}),
                PerChannel(kSymmetricInt8, {16, 3, 3, 2}, weightScales), bias);
}

/// A Float32 Conv3D from [1, 4, 4, 4, 2] to [1, 2, 2, 2, 8] with one of its shapes replaced.
Conv3DLayer* Conv3D(Maker& m, const Shape& weight = F32({8, 3, 3, 3, 2}),
                    const Shape& input = F32({1, 4, 4, 4, 2}),
                    const Shape& output = F32({1, 2, 2, 2, 8}), const Shape& bias = F32({8}),
                    NNSize3D dilation = {1, 1, 1}) {
    return m.Make<Conv3DLayer>(output, input, weight, bias, NNSize3D{1, 1, 1}, NNPadding3D{},
                               dilation);
}

/// A Float32 FullyConnected of input [2, 3, 4] with one of its shapes replaced.
FullyConnectedLayer* FC(Maker& m, const Shape& weight = F32({10, 12}),
                        const Shape& output = F32({2, 10}), const Shape& input = F32({2, 3, 4})) {
    return m.Make<FullyConnectedLayer>(output, input, weight, F32({10}));
}

BatchMatMulLayer* MatMul(Maker& m, const Shape& output, const Shape& lhs, const Shape& rhs,
                         bool adjX = false, bool adjY = false) {
    return m.Make<BatchMatMulLayer>(output, lhs, rhs, adjX, adjY);
}

const RuleCase kConvolutionCases[] = {
    {"Conv2D", [](Maker& m) { return Conv(m); }, ""},
    {"Conv2DOfIntWeight",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), I32({8, 3, 3, 2}));
     },
     "input types are incompatible with each other"},
    {"Conv2DOfQuantizedKindsThatDiffer",
     [](Maker& m) {
         return Conv(m, QU8({1, 2, 2, 8}), QU8({1, 4, 4, 2}), QI8({8, 3, 3, 2}), QBias({8}));
     },
     ""},
    {"HybridConv2D",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), QI8({8, 3, 3, 2}));
     },
     ""},
    {"HybridConv2DOfQuantizedBias",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), QI8({8, 3, 3, 2}), QBias({8}));
     },
     "Bias should be floating point type when using hybrid/dynamic quant."},
    {"Conv2DOfPerChannelInput",
     [](Maker& m) {
         return Conv(m, QU8({1, 2, 2, 8}), PerChannel(kSymmetricInt8, {1, 4, 4, 2}, kWeightScales),
                     QI8({8, 3, 3, 2}), QBias({8}));
     },
     "Input cannot be per-channel quantization."},
    {"Conv2DIntoPerChannelOutput",
     [](Maker& m) {
         return Conv(m, PerChannel(kSymmetricInt8, {1, 2, 2, 8}, kWeightScales), QU8({1, 4, 4, 2}),
                     QI8({8, 3, 3, 2}), QBias({8}));
     },
     "Output cannot be per-channel quantization."},
    {"PerChannelConv2D",
     [](Maker& m) {
         return QuantizedConv(m, kWeightScales, PerChannel(kSymmetricInt32, {16}, kBiasScales));
     },
     ""},
    {"PerChannelConv2DOfOneBiasScale",
     [](Maker& m) { return QuantizedConv(m, kWeightScales, QBias({16})); },
     "Bias shape should be per channel quant."},
    {"QuantizedConv2DOfFloatBias",
     [](Maker& m) {
         return Conv(m, QU8({1, 2, 2, 8}), QU8({1, 4, 4, 2}), QI8({8, 3, 3, 2}), F32({8}));
     },
     "Bias type should be Symmetric Int32."},
    {"QuantizedConv2DOfAnotherBiasScale",
     [](Maker& m) {
         return Conv(m, QU8({1, 2, 2, 8}), QU8({1, 4, 4, 2}), QI8({8, 3, 3, 2}),
                     Shape(kSymmetricInt32, {8}, 0.5f, 0));
     },
     "Bias scale should be close to input_scale * weight_scale."},
    {"Conv2DOfMatrixBias",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}), F32({1, 8}));
     },
     "The bias should be 1-D."},
    {"Conv2DOfTooShortBias",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}), F32({4}));
     },
     "output shape is incompatible with inputs"},
    {"Conv2DOfNoWidthDilation",
     [](Maker& m) {
         return Make2D<Conv2DLayer>(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}),
                                    F32({8}), NNSize{0, 1});
     },
     "Dilation rate of width should be greater than zero."},
    {"Conv2DOfNoHeightDilation",
     [](Maker& m) {
         return Make2D<Conv2DLayer>(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}),
                                    F32({8}), NNSize{1, 0});
     },
     "Dilation rate of height should be greater than zero."},
    {"Conv2DOfRank3Input",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({4, 4, 2}));
     },
     "input rank is invalid"},
    {"Conv2DOfRank3Weight",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, 9, 2}));
     },
     "weight rank is invalid"},
    {"Conv2DOfDynamicWeight",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, kDynamic, 3, 2}));
     },
     "Weight with dynamic shape is unsupported"},
    {"Conv2DIntoRank3",
     [](Maker& m) {
         return Conv(m, F32({2, 2, 8}));
     },
     "output rank is invalid"},
    {"Conv2DOfUnknownInputChannels",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, kDynamic}));
     },
     "Unknown input channel."},
    {"Conv2DOfOtherInputChannels",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 3}));
     },
     "input shapes are incompatible with each other"},
    {"Conv2DIntoUnknownChannels",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, kDynamic}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}),
                     F32({kDynamic}));
     },
     "Unknown output channel."},
    {"Conv2DIntoOtherChannels",
     [](Maker& m) {
         return Conv(m, F32({1, 2, 2, 4}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}), F32({4}));
     },
     "output shape is incompatible with inputs"},
    {"TransposeConv2D",
     [](Maker& m) {
         return Make2D<TransposeConv2DLayer>(m, F32({1, 8, 8, 8}), F32({1, 4, 4, 2}),
                                             F32({8, 3, 3, 2}), F32({8}));
     },
     ""},
    {"TransposeConv2DVariantOfOtherInputChannels",
     [](Maker& m) {
         return m.Make<TransposeConv2DVariant>(F32({1, 8, 8, 8}), F32({1, 4, 4, 3}),
                                               F32({8, 3, 3, 2}), F32({8}), NNPadding{},
                                               NNSize{1, 1}, NNSize{1, 1});
     },
     "input shapes are incompatible with each other"},
    {"DepthwiseConv2DOfMultiplier2",
     [](Maker& m) {
         return Make2D<DepthwiseConv2DLayer>(m, F32({1, 2, 2, 16}), F32({1, 4, 4, 8}),
                                             F32({1, 3, 3, 16}), F32({16}));
     },
     ""},
    {"DepthwiseConv2DOfNoWholeMultiplier",
     [](Maker& m) {
         return Make2D<DepthwiseConv2DLayer>(m, F32({1, 2, 2, 12}), F32({1, 4, 4, 8}),
                                             F32({1, 3, 3, 12}), F32({12}));
     },
     "input shapes are incompatible with each other"},
    {"DepthwiseConv2DIntoOtherChannels",
     [](Maker& m) {
         return Make2D<DepthwiseConv2DLayer>(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 8}),
                                             F32({1, 3, 3, 16}), F32({8}));
     },
     "output shape is incompatible with inputs"},
    {"GroupConv2DOf4Groups",
     [](Maker& m) {
         return Make2D<GroupConv2DLayer>(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 32}),
                                         F32({8, 3, 3, 8}), F32({8}));
     },
     ""},
    {"GroupConv2DOfOutputChannelsNotPerGroup",
     [](Maker& m) {
         return Make2D<GroupConv2DLayer>(m, F32({1, 2, 2, 6}), F32({1, 4, 4, 32}),
                                         F32({6, 3, 3, 8}), F32({6}));
     },
     "output shape is incompatible with inputs"},
    {"GroupConv2DOfNoWholeGroups",
     [](Maker& m) {
         return Make2D<GroupConv2DLayer>(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 30}),
                                         F32({8, 3, 3, 8}), F32({8}));
     },
     "input shapes are incompatible with each other"},
    {"GroupConv2DOfOtherFilterCount",
     [](Maker& m) {
         return Make2D<GroupConv2DLayer>(m, F32({1, 2, 2, 8}), F32({1, 4, 4, 32}),
                                         F32({4, 3, 3, 8}), F32({8}));
     },
     "output shape is incompatible with inputs"},
    {"Conv3D", [](Maker& m) { return Conv3D(m); }, ""},
    {"Conv3DOfRank4Weight",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, 2}));
     },
     "weight rank is invalid"},
    {"Conv3DOfDynamicWeight",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, kDynamic, 2}));
     },
     "Weight with dynamic shape is unsupported."},
    {"Conv3DOfRank4Input",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, 3, 2}), F32({4, 4, 4, 2}));
     },
     "input rank is invalid"},
    {"Conv3DOfNoDepthDilation",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, 3, 2}), F32({1, 4, 4, 4, 2}), F32({1, 2, 2, 2, 8}),
                       F32({8}), NNSize3D{0, 1, 1});
     },
     "Dilation rate of depth should be greater than zero."},
    {"Conv3DOfNoWidthDilation",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, 3, 2}), F32({1, 4, 4, 4, 2}), F32({1, 2, 2, 2, 8}),
                       F32({8}), NNSize3D{1, 1, 0});
     },
     "Dilation rate of width should be greater than zero."},
    {"Conv3DOfNoWholeGroups",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, 3, 2}), F32({1, 4, 4, 4, 3}));
     },
     "input shapes are incompatible with each other"},
    {"Conv3DOfFiltersNotPerGroup",
     [](Maker& m) {
         return Conv3D(m, F32({3, 3, 3, 3, 2}), F32({1, 4, 4, 4, 4}), F32({1, 2, 2, 2, 3}),
                       F32({3}));
     },
     "Invalid number of filters."},
    {"Conv3DIntoOtherChannels",
     [](Maker& m) {
         return Conv3D(m, F32({8, 3, 3, 3, 2}), F32({1, 4, 4, 4, 2}), F32({1, 2, 2, 2, 4}),
                       F32({4}));
     },
     "output shape is incompatible with inputs"},
    {"FullyConnected", [](Maker& m) { return FC(m); }, ""},
    {"FullyConnectedOfDynamicBatch",
     [](Maker& m) {
         return FC(m, F32({10, 12}), F32({kDynamic, 10}));
     },
     ""},
    {"FullyConnectedOfRank3Weight",
     [](Maker& m) {
         return FC(m, F32({10, 3, 4}));
     },
     "weight rank is invalid"},
    {"FullyConnectedIntoRank1",
     [](Maker& m) {
         return FC(m, F32({10, 12}), F32({10}));
     },
     "output rank is invalid"},
    {"FullyConnectedOfOtherFilterCount",
     [](Maker& m) {
         return FC(m, F32({9, 12}), F32({2, 10}));
     },
     "output shape is incompatible with inputs"},
    {"FullyConnectedOfNoWholeBatch",
     [](Maker& m) {
         return FC(m, F32({10, 5}));
     },
     "The input size of FC should be a multiple of filter channel size."},
    {"FullyConnectedIntoOtherBatch",
     [](Maker& m) {
         return FC(m, F32({10, 12}), F32({3, 10}));
     },
     "FC batch should be equal to input_size / filter_channel."},
};
INSTANTIATE_TEST_SUITE_P(Convolution, VerifyRulesTest, ::testing::ValuesIn(kConvolutionCases),
                         CaseName);

// A declared output of fixed extents over fixed operands is the one the layer derives; the
// derivation writes its own ERROR first where it fails.
TEST(VerifyDerivedResultsTest, RefusesDeclaredExtentsThatDoNotFollowFromTheOperands) {
    struct Case {
        const char* name;
        std::function<Layer*(Maker&)> make;
        bool valid;
    };
    const auto conv = [](Extents input, Extents filter, Extents output) {
        return [=](Maker& m) {
            return Make2D<Conv2DLayer>(m, F32(output), F32(input), F32(filter), F32({1}));
        };
    };
    const auto pool = [](Extents input, NNSize window, Extents output) {
        return [=](Maker& m) {
            return m.Make<MaxPool2DLayer>(F32(output), F32(input), window, NNSize{1, 1},
                                          NNPadding{});
        };
    };
    const Case kCases[] = {
        {"a 3x3 filter on 8x8 into 6x6", conv({1, 8, 8, 1}, {1, 3, 3, 1}, {1, 6, 6, 1}), true},
        {"a 3x3 filter on 8x8 into 7x5", conv({1, 8, 8, 1}, {1, 3, 3, 1}, {1, 7, 5, 1}), false},
        {"a 5x5 filter on 3x3 into 1x1", conv({1, 3, 3, 1}, {1, 5, 5, 1}, {1, 1, 1, 1}), false},
        {"a dynamic batch into anything", conv({kDynamic, 8, 8, 1}, {1, 3, 3, 1}, {1, 7, 5, 1}),
         true},
        {"a 2x2 window on 4x4 into 3x3", pool({1, 4, 4, 2}, {2, 2}, {1, 3, 3, 2}), true},
        {"a 6x6 window on 4x4 into 1x1", pool({1, 4, 4, 2}, {6, 6}, {1, 1, 1, 2}), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Maker maker;
        const Layer* layer = c.make(maker);
        const test::LogCapture log;
        EXPECT_EQ(layer->Verify(), c.valid);
        if (!c.valid) {
            ASSERT_GE(log.Lines().size(), 2U);
            EXPECT_EQ(log.Lines()[log.Lines().size() - 2],
                      "WARNING: output shape is incompatible with inputs");
        }
    }
}

const RuleCase kMatrixProductCases[] = {
    {"BatchMatMul",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 3, 4}), F32({2, 4, 5}));
     },
     ""},
    {"BatchMatMulOfBothAdjoints",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 4, 3}), F32({2, 5, 4}), true, true);
     },
     ""},
    {"BatchMatMulOfAdjointY",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 3, 4}), F32({2, 5, 4}), false, true);
     },
     ""},
    {"BatchMatMulOfVectorLhs",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({4}), F32({2, 4, 5}));
     },
     "input rank is invalid"},
    {"BatchMatMulOfVectorRhs",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 3, 4}), F32({5}));
     },
     "input rank is invalid"},
    {"BatchMatMulIntoVector",
     [](Maker& m) {
         return MatMul(m, F32({5}), F32({2, 3, 4}), F32({2, 4, 5}));
     },
     "output rank is invalid"},
    {"BatchMatMulOfDifferentRanks",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 3, 4}), F32({4, 5}));
     },
     "input rank is invalid"},
    {"BatchMatMulIntoAnotherRank",
     [](Maker& m) {
         return MatMul(m, F32({3, 5}), F32({2, 3, 4}), F32({2, 4, 5}));
     },
     "output rank is invalid"},
    {"BatchMatMulOfDifferentBatches",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 3, 4}), F32({3, 4, 5}));
     },
     "The dimensions 0 of input1(2) and input2(3) should be the same."},
    {"BatchMatMulIntoAnotherBatch",
     [](Maker& m) {
         return MatMul(m, F32({1, 3, 3, 5}), F32({1, 2, 3, 4}), F32({1, 2, 4, 5}));
     },
     "The dimensions 1 of output(3) and input(2) should be the same."},
    {"BatchMatMulOfAdjointXOverOtherExtents",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 5}), F32({2, 3, 4}), F32({2, 4, 5}), true);
     },
     "input shapes are incompatible with each other"},
    {"BatchMatMulIntoOtherRows",
     [](Maker& m) {
         return MatMul(m, F32({2, 4, 5}), F32({2, 3, 4}), F32({2, 4, 5}));
     },
     "output shape is incompatible with inputs"},
    {"BatchMatMulIntoOtherColumns",
     [](Maker& m) {
         return MatMul(m, F32({2, 3, 4}), F32({2, 3, 4}), F32({2, 5, 4}), false, true);
     },
     "output shape is incompatible with inputs"},
};
INSTANTIATE_TEST_SUITE_P(MatrixProduct, VerifyRulesTest, ::testing::ValuesIn(kMatrixProductCases),
                         CaseName);

std::string Invalid(const Layer& layer) {
    return "ERROR: Invalid " + std::string(layer.GetName()) +
           ": check the messages above for the cause of the error";
}

TEST(ConvolutionVerifyTest, AWrongScaleCountIsNamedBeforeTheQuantisation) {
    Maker maker;
    const LayerPtr layer(QuantizedConv(maker, ArrayRef(kWeightScales, 8),
                                       PerChannel(kSymmetricInt32, {16}, kBiasScales)));
    test::LogCapture log;
    EXPECT_FALSE(layer->Verify());
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: Size of scales should equal size of last dimension: 8",
                            "WARNING: Weight scale or offset is invalid", Invalid(*layer)));
}

TEST(ConvolutionVerifyTest, PerChannelZeroPointsCountToo) {
    const int32_t offsets[] = {0, 1, 2, 3};
    Maker maker;
    const LayerPtr layer(
        QuantizedConv(maker, kWeightScales,
                      Shape(kSymmetricInt32, Dimensions{16}, QuantParams(kBiasScales, offsets))));
    test::LogCapture log;
    EXPECT_FALSE(layer->Verify());
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: Size of offsets should equal size of last dimension: 4",
                            "WARNING: Bias scale or offset is invalid", Invalid(*layer)));
}

TEST(ConvolutionVerifyTest, PerChannelScalesNeedAKnownChannelCount) {
    Maker maker;
    const LayerPtr layer(Conv(maker, QU8({1, 2, 2, kDynamic}), QU8({1, 4, 4, 2}),
                              PerChannel(kSymmetricInt8, {16, 3, 3, 2}, kWeightScales),
                              PerChannel(kSymmetricInt32, {16}, kBiasScales)));
    test::LogCapture log;
    EXPECT_FALSE(layer->Verify());
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: Shape should not be dynamic when using per channel quant.",
                            "WARNING: Weight scale or offset is invalid", Invalid(*layer)));
}

TEST(ConvolutionVerifyTest, ADynamicBiasAgainstFixedChannelsFailsWithoutAWarning) {
    Maker maker;
    const LayerPtr layer(
        Conv(maker, F32({1, 2, 2, 8}), F32({1, 4, 4, 2}), F32({8, 3, 3, 2}), F32({kDynamic})));
    test::LogCapture log;
    EXPECT_FALSE(layer->Verify());
    EXPECT_THAT(log.Lines(), ElementsAre(Invalid(*layer)));
}

}  // namespace
}  // namespace qavren::qir
