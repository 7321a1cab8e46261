/*
 * Runs tables of small layers through Verify, with each row aimed at one condition. A row holds a
 * test name, a function that builds the layer with a Maker, and the warning expected, which is
 * empty when the layer should pass. One parameterized body serves all the tables, which are
 * grouped by layer family and instantiated under separate prefixes. Shapes are passed with the
 * output first and the inputs after it. A faulty row must be correct in everything checked before
 * its target condition, or another warning would appear in place of the expected one.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/qir/verify/RuleCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WithoutIds.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_P(VerifyRulesTest, PassesOrNamesTheFailedCondition) {
    // Declared before the layer so that it outlives it.
    Maker maker;
    const LayerPtr layer(GetParam().make(maker));
    // Started once the layer is built, so that lines logged during construction would not count.
    test::LogCapture log;

    const bool isValid = layer->Verify();

    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        // Some warnings print tensors with their ids, which the tables cannot predict. After this
        // step such an id reads "#", as in the channel-wise rows.
        lines.push_back(test::WithoutIds(line));
    }
    if (GetParam().warning.empty()) {
        EXPECT_TRUE(isValid);
        EXPECT_THAT(lines, IsEmpty());
    } else {
        EXPECT_FALSE(isValid);
        // A failing layer must log these two lines and no more, so a check that went on after its
        // first fault would break the test.
        EXPECT_THAT(lines,
                    ElementsAre("WARNING: " + std::string(GetParam().warning),
                                "ERROR: Invalid " + std::string(layer->GetName()) +
                                    ": check the messages above for the cause of the error"));
    }
}

const RuleCase kActivationCases[] = {
    {"ReLUKeepsExtentsNotType",
     [](Maker& m) {
         // ReLU compares extents only: an Int32 output from a Float32 input passes here, whereas
         // Abs rejects the same change further down.
         return m.Make<ReLULayer>(I32({2, 3}), F32({2, 3}));
     },
     ""},
    {"TanhChangesExtents",
     [](Maker& m) {
         // Both shapes hold six elements, so this fails only if extents are compared axis by axis
         // and not by element count.
         return m.Make<TanhLayer>(F32({2, 3}), F32({3, 2}));
     },
     "output shape is incompatible with inputs"},
    {"PReluBroadcastsAlpha",
     [](Maker& m) {
         // Alpha's extent 4 lines up with the last axis of {2, 4} and is repeated along the first.
         return m.Make<PReluLayer>(F32({2, 4}), F32({2, 4}), F32({4}));
     },
     ""},
    {"PReluAlphaDoesNotBroadcast",
     [](Maker& m) {
         // Extents line up from the last axis, where 3 is neither 1 nor 4, so alpha cannot
         // broadcast.
         return m.Make<PReluLayer>(F32({2, 4}), F32({2, 4}), F32({3}));
     },
     "input shapes are incompatible with each other"},
    {"PReluAlphaTypeDiffers",
     [](Maker& m) {
         // An alpha of another type is reported as an output type fault, not as a mismatch between
         // the inputs.
         return m.Make<PReluLayer>(F32({2, 4}), F32({2, 4}), I32({4}));
     },
     "output type is incompatible with inputs"},
    {"PReluChangesExtents",
     [](Maker& m) {
         // Alpha {1} broadcasts with {2, 4} to {2, 4}, so the inputs agree and the fault lies in
         // the output's first extent, 4 against 2.
         return m.Make<PReluLayer>(F32({4, 4}), F32({2, 4}), F32({1}));
     },
     "output shape is incompatible with inputs"},
    {"SoftMaxOverLastAxis",
     [](Maker& m) {
         // A negative axis counts from the end, so -1 means axis 1 at rank 2.
         return m.Make<SoftMaxLayer>(F32({2, 3}), F32({2, 3}), 1.0f, -1);
     },
     ""},
    {"SoftMaxAxisBeyondRank",
     [](Maker& m) {
         // At rank 2 the valid axes run from -2 to 1, which makes 2 the first value too high. The
         // next row takes -3, the first too low.
         return m.Make<SoftMaxLayer>(F32({2, 3}), F32({2, 3}), 1.0f, 2);
     },
     "Axis must be in the range [-n, n)."},
    {"LogSoftMaxAxisBelowMinusRank",
     [](Maker& m) {
         return m.Make<LogSoftMaxLayer>(F32({2, 3}), F32({2, 3}), 1.0f, -3);
     },
     "Axis must be in the range [-n, n)."},
    {"HardSwishChangesExtents", [](Maker& m) { return m.Make<HardSwishLayer>(F32({2}), F32({3})); },
     "output shape is incompatible with inputs"},
    {"ArgMaxOverLastAxis",
     [](Maker& m) {
         // The output loses the axis searched: {2, 3, 4} over its last axis leaves {2, 3}.
         return m.Make<ArgMaxLayer>(I32({2, 3}), F32({2, 3, 4}), -1);
     },
     ""},
    {"ArgMaxAxisEqualToRank",
     [](Maker& m) {
         // The bound comes from the input's rank of 4, so 3 would be the highest valid axis.
         return m.Make<ArgMaxLayer>(I32({2, 3, 4}), F32({2, 3, 4, 5}), 4);
     },
     "Axis must be in the range [-n, n)."},
    {"ArgMinOfEmptyInput",
     [](Maker& m) {
         // The zero extent lies on axis 1, the one searched, so it shows in the input but not in
         // the output {2, 3}.
         return m.Make<ArgMinLayer>(I32({2, 3}), F32({2, 0, 3}), 1);
     },
     "Input must be non-empty."},
};
// The prefix must differ from table to table, because all of them instantiate the same test. Row
// names therefore need to be unique within their own table only.
INSTANTIATE_TEST_SUITE_P(Activation, VerifyRulesTest, ::testing::ValuesIn(kActivationCases),
                         CaseName);

// The families differ in strictness. Arithmetic and comparison layers broadcast their inputs,
// while Select wants equal extents throughout, so {1} beside {4} fails for a value and for the
// condition alike. Comparisons need a Boolean output; the logical layers need Boolean inputs as
// well, and with two inputs the message says which one is wrong. Quantization details are not
// compared in the Exp row, where the zero points differ and the layer passes.
const RuleCase kElementWiseCases[] = {
    {"AddBroadcastsTheSecondInput",
     [](Maker& m) {
         return m.Make<ElementWiseAddLayer>(F32({2, 3}), F32({2, 3}), F32({3}));
     },
     ""},
    {"AddBroadcastsTheFirstInput",
     [](Maker& m) {
         // The mirror of the row above: broadcasting must work whichever input is the smaller.
         return m.Make<ElementWiseAddLayer>(F32({2, 3}), F32({1, 3}), F32({2, 3}));
     },
     ""},
    {"AddOfIncompatibleExtents",
     [](Maker& m) {
         // Last extents 3 and 4 differ and neither is 1, so there is no common shape.
         return m.Make<ElementWiseAddLayer>(F32({2, 3}), F32({2, 3}), F32({4}));
     },
     "input shapes are incompatible with each other"},
    {"AddBroadcastsBothInputs",
     [](Maker& m) {
         // Neither input has the output's shape. {2, 1} stretches along the last axis and {1, 3}
         // along the first, and together they give {2, 3}.
         return m.Make<ElementWiseAddLayer>(F32({2, 3}), F32({2, 1}), F32({1, 3}));
     },
     ""},
    {"MulIntoAnOutputThatNeitherInputBroadcastsTo",
     [](Maker& m) {
         // The inputs fit neither each other nor the output, and the inputs are what the message
         // names.
         return m.Make<ElementWiseMulLayer>(F32({9}), F32({2, 3}), F32({5, 7}));
     },
     "input shapes are incompatible with each other"},
    {"AddIntoADynamicOutput",
     [](Maker& m) {
         // The inputs {2, 3} and {4} fail with a fixed output two rows up. A dynamic extent in the
         // output lets them pass, so the extents of such a layer are not verified here.
         return m.Make<ElementWiseAddLayer>(F32({kDynamic, 3}), F32({2, 3}), F32({4}));
     },
     ""},
    {"AddOfSymmetricAndAsymmetricInt8",
     [](Maker& m) { return m.Make<ElementWiseAddLayer>(F32({4}), QI8({4}, true), QI8({4})); }, ""},
    {"SubOfQuantizedAndFloat",
     [](Maker& m) { return m.Make<ElementWiseSubLayer>(QU8({4}), QU8({4}), F32({4})); },
     "input types are incompatible with each other"},
    {"LessIntoFloat", [](Maker& m) { return m.Make<LessLayer>(F32({4}), F32({4}), I32({4})); },
     "The output data type should be boolean."},
    {"EqualOfDifferentTypes",
     [](Maker& m) { return m.Make<EqualLayer>(Bool({4}), F32({4}), I32({4})); },
     "input types are incompatible with each other"},
    {"GreaterOfIncompatibleExtents",
     [](Maker& m) {
         // Extents align from the right, so {2} meets the 3 of {2, 3} and not the 2.
         return m.Make<GreaterLayer>(Bool({2, 3}), F32({2, 3}), F32({2}));
     },
     "input shapes are incompatible with each other"},
    {"GreaterEqualBroadcasts",
     [](Maker& m) {
         // A single value stretches to any extents, here to all six elements.
         return m.Make<GreaterEqualLayer>(Bool({2, 3}), F32({2, 3}), F32({1}));
     },
     ""},
    {"LogicalNotIntoFloat", [](Maker& m) { return m.Make<LogicalNotLayer>(F32({4}), Bool({4})); },
     "The data type of output should be boolean."},
    {"LogicalNotOfFloat", [](Maker& m) { return m.Make<LogicalNotLayer>(Bool({4}), F32({4})); },
     "The data type of input should be boolean."},
    {"LogicalNotChangesExtents",
     [](Maker& m) { return m.Make<LogicalNotLayer>(Bool({4}), Bool({2})); },
     "output shape is incompatible with inputs"},
    {"LogicalAndIntoInt",
     [](Maker& m) { return m.Make<LogicalAndLayer>(I32({4}), Bool({4}), Bool({4})); },
     "The data type of output should be boolean."},
    {"LogicalAndOfIntFirst",
     [](Maker& m) { return m.Make<LogicalAndLayer>(Bool({4}), I32({4}), Bool({4})); },
     "The data type of input1 should be boolean."},
    {"LogicalOrOfIntSecond",
     [](Maker& m) { return m.Make<LogicalOrLayer>(Bool({4}), Bool({4}), I32({4})); },
     "The data type of input2 should be boolean."},
    {"LogicalOrOfIncompatibleExtents",
     [](Maker& m) { return m.Make<LogicalOrLayer>(Bool({4}), Bool({4}), Bool({3})); },
     "input shapes are incompatible with each other"},
    {"AbsChangesType", [](Maker& m) { return m.Make<AbsLayer>(I32({4}), F32({4})); },
     "output type is incompatible with inputs"},
    {"SqrtChangesExtents",
     [](Maker& m) {
         // Four elements on both sides, but of rank 1 and rank 2, which is a mismatch.
         return m.Make<SqrtLayer>(F32({4}), F32({2, 2}));
     },
     "output shape is incompatible with inputs"},
    {"ExpOfQuantized", [](Maker& m) { return m.Make<ExpLayer>(QU8({4}), QU8({4}, 3)); }, ""},
    {"PowChangesType", [](Maker& m) { return m.Make<PowLayer>(I32({4}), F32({4}), F32({1})); },
     "output type is incompatible with inputs"},
    {"PowOfIntExponent", [](Maker& m) { return m.Make<PowLayer>(F32({4}), F32({4}), I32({1})); },
     "input types are incompatible with each other"},
    {"SelectOfEqualShapes",
     [](Maker& m) { return m.Make<SelectLayer>(F32({4}), F32({4}), F32({4}), Bool({4})); }, ""},
    {"SelectOfDifferentTypes",
     [](Maker& m) { return m.Make<SelectLayer>(F32({4}), F32({4}), I32({4}), Bool({4})); },
     "input types are incompatible with each other"},
    {"SelectOnAnIntCondition",
     [](Maker& m) { return m.Make<SelectLayer>(F32({4}), F32({4}), F32({4}), I32({4})); },
     "Condition should be boolean."},
    {"SelectOfDifferentValueExtents",
     [](Maker& m) { return m.Make<SelectLayer>(F32({4}), F32({4}), F32({1}), Bool({4})); },
     "input shapes are incompatible with each other"},
    {"SelectOnAConditionOfOtherExtents",
     [](Maker& m) { return m.Make<SelectLayer>(F32({4}), F32({4}), F32({4}), Bool({1})); },
     "input shapes are incompatible with each other"},
};
INSTANTIATE_TEST_SUITE_P(ElementWise, VerifyRulesTest, ::testing::ValuesIn(kElementWiseCases),
                         CaseName);

// The operand after the first input holds either one value for each channel or a single value for
// all of them. Channels are the last axis of the first input.
const RuleCase kChannelWiseCases[] = {
    {"AddOfOneValuePerChannel",
     [](Maker& m) {
         // Eight values match the last extent of {1, 2, 8}; the extent 2 before it plays no part.
         return m.Make<ChannelWiseAddLayer>(F32({1, 2, 8}), F32({1, 2, 8}), F32({8}));
     },
     ""},
    {"MulOfOneValue",
     [](Maker& m) {
         // One value passes although there are eight channels.
         return m.Make<ChannelWiseMulLayer>(F32({1, 2, 8}), F32({1, 2, 8}), F32({1}));
     },
     ""},
    {"SubOfDifferentTypes",
     [](Maker& m) {
         // The value count is right, so the type is the only fault.
         return m.Make<ChannelWiseSubLayer>(F32({1, 8}), F32({1, 8}), I32({8}));
     },
     "input types are incompatible with each other"},
    {"MaxOfTooFewValues",
     [](Maker& m) {
         // Four values are neither 1 nor the 8 channels. The warning prints both tensors over
         // several lines, and as it is a single log entry its line breaks belong to the expected
         // text.
         return m.Make<ChannelWiseMaxLayer>(F32({1, 8}), F32({1, 8}), F32({4}));
     },
     "Two inputs should be channelwise. Input1: [Auxiliary TensorId: #]\n"
     "            Float32<1 x 8> and Input2: [Auxiliary TensorId: #]\n"
     "            Float32<4>"},
    {"MulAddOfChannelValues",
     [](Maker& m) {
         // The addend has rank 2, unlike the multiplier, and passes with its last extent of 8.
         return m.Make<ChannelWiseMulAddLayer>(F32({1, 8}), F32({1, 8}), F32({8}), F32({1, 8}));
     },
     ""},
    {"MulAddOfAnIntAddend",
     [](Maker& m) {
         // The addend's type is reported against the output, whereas ChannelWiseSub above reports
         // its second operand's type as a mismatch between inputs.
         return m.Make<ChannelWiseMulAddLayer>(F32({1, 8}), F32({1, 8}), F32({8}), I32({8}));
     },
     "output type is incompatible with inputs"},
    {"MulAddOfTooManyAddends",
     [](Maker& m) {
         return m.Make<ChannelWiseMulAddLayer>(F32({1, 8}), F32({1, 8}), F32({8}), F32({16}));
     },
     "Inputs should be channelwise. Input1: [Auxiliary TensorId: #]\n"
     "            Float32<1 x 8> and Input2: [Auxiliary TensorId: #]\n"
     "            Float32<8>"},
};
INSTANTIATE_TEST_SUITE_P(ChannelWise, VerifyRulesTest, ::testing::ValuesIn(kChannelWiseCases),
                         CaseName);

// These layers differ in what may change between input and output. Cast may change the type but
// not the extents, and Identity may change nothing, not even the zero point. Dequantize goes from
// quantized to float, and Quantize the other way. Requantize stays on one side: quantized to
// quantized passes, as does Boolean to Float32, while a crossing such as Float32 to quantized
// fails.
const RuleCase kConversionCases[] = {
    {"CastChangesType",
     [](Maker& m) {
         return m.Make<CastLayer>(I32({2, 3}), F32({2, 3}));
     },
     ""},
    {"CastChangesExtents",
     [](Maker& m) {
         // {6} and {2, 3} hold the same number of elements, but a cast does not reshape.
         return m.Make<CastLayer>(I32({6}), F32({2, 3}));
     },
     "output shape is incompatible with inputs"},
    {"IdentityOfEqualShapes", [](Maker& m) { return m.Make<IdentityLayer>(QU8({4}), QU8({4})); },
     ""},
    {"IdentityChangesTheZeroPoint",
     [](Maker& m) { return m.Make<IdentityLayer>(QU8({4}, 127), QU8({4})); },
     "The input and output tensors should have the same shape."},
    {"DequantizeToFloat", [](Maker& m) { return m.Make<DequantizeLayer>(F32({4}), QU8({4})); }, ""},
    {"DequantizeOfFloat", [](Maker& m) { return m.Make<DequantizeLayer>(F32({4}), F32({4})); },
     "input type is invalid"},
    {"DequantizeToQuantized", [](Maker& m) { return m.Make<DequantizeLayer>(QI8({4}), QU8({4})); },
     "output type is invalid"},
    {"DequantizeChangesExtents",
     [](Maker& m) { return m.Make<DequantizeLayer>(F32({2}), QU8({4})); },
     "output shape is incompatible with inputs"},
    {"QuantizeOfFloat", [](Maker& m) { return m.Make<QuantizeLayer>(QU8({4}), F32({4})); }, ""},
    {"QuantizeOfQuantized", [](Maker& m) { return m.Make<QuantizeLayer>(QU8({4}), QI8({4})); },
     "input type is invalid"},
    {"QuantizeToFloat", [](Maker& m) { return m.Make<QuantizeLayer>(F32({4}), F32({4})); },
     "output type is invalid"},
    {"RequantizeBetweenQuantizedTypes",
     [](Maker& m) { return m.Make<RequantizeLayer>(QU8({4}), QI8({4})); }, ""},
    {"RequantizeOfFloatToQuantized",
     [](Maker& m) { return m.Make<RequantizeLayer>(QU8({4}), F32({4})); },
     "output type is invalid"},
    {"RequantizeOfUnquantizedInt",
     [](Maker& m) { return m.Make<RequantizeLayer>(QU8({4}), I32({4})); }, "input type is invalid"},
    {"RequantizeOfQuantizedToFloat",
     [](Maker& m) { return m.Make<RequantizeLayer>(F32({4}), QI8({4})); },
     "output type is invalid"},
    {"RequantizeOfBoolean", [](Maker& m) { return m.Make<RequantizeLayer>(F32({4}), Bool({4})); },
     ""},
    {"RequantizeChangesExtents",
     [](Maker& m) { return m.Make<RequantizeLayer>(F32({2}), Shape(DataType::Float16, {4})); },
     "output shape is incompatible with inputs"},
};
INSTANTIATE_TEST_SUITE_P(Conversion, VerifyRulesTest, ::testing::ValuesIn(kConversionCases),
                         CaseName);

// Fixes input and output at {2, 4, 8}, so the rows vary only gamma, beta and the parameter axis.
// Rank 3 puts the valid axes in the range from -3 to 2.
LayerNormLayer* MakeLayerNorm(Maker& m, const Shape& gamma, const Shape& beta,
                              int32_t beginParamsAxis) {
    // The -1 keeps the normalization axis valid; a row that needs another value sets the field on
    // the layer afterwards.
    return m.Make<LayerNormLayer>(F32({2, 4, 8}), F32({2, 4, 8}), gamma, beta, -1, beginParamsAxis);
}

// Two LayerNorm rows lie close to a limit. A parameter axis of 0 is inside [-3, 3) and passes the
// range check, but is then refused because it must be negative. Gamma and beta of {7} agree with
// each other, so the comparison with the input's last extent, 8, is what fails.
const RuleCase kNormalizationCases[] = {
    {"L2NormOverScalarAxis",
     [](Maker& m) {
         // The axis operand is a scalar, one of the two ranks allowed.
         return m.Make<L2NormLayer>(F32({2, 8}), F32({2, 8}), I32({}));
     },
     ""},
    {"L2NormChangesType",
     [](Maker& m) {
         return m.Make<L2NormLayer>(I32({2, 8}), F32({2, 8}), I32({1}));
     },
     "output type is incompatible with inputs"},
    {"L2NormOverMatrixAxis",
     [](Maker& m) {
         // The axis operand holds one element, but its rank of 2 is what counts.
         return m.Make<L2NormLayer>(F32({2, 8}), F32({2, 8}), I32({1, 1}));
     },
     "Rank of axis should be 0 or 1."},
    {"LRNChangesType",
     [](Maker& m) { return m.Make<LRNLayer>(I32({8}), F32({8}), 2, 1.0f, 1.0f, 0.5f); },
     "output type is incompatible with inputs"},
    {"InstanceNormPerChannel",
     [](Maker& m) {
         // Gamma and beta each hold 16 values, one for each channel in the last axis.
         return m.Make<InstanceNormLayer>(F32({1, 16}), F32({1, 16}), F32({16}), F32({16}), 0.1f);
     },
     ""},
    {"InstanceNormOfOtherBetaExtents",
     [](Maker& m) {
         // Gamma fits the 16 channels, so only the disagreement with beta's 8 is left to report.
         return m.Make<InstanceNormLayer>(F32({1, 16}), F32({1, 16}), F32({16}), F32({8}), 0.1f);
     },
     "Gamma dimension should be equal to beta dimension."},
    {"InstanceNormPerChannelOfTooFewChannels",
     [](Maker& m) {
         // Gamma and beta agree at 3, which gets them past the comparison with each other and on
         // to the one with the 16 channels.
         return m.Make<InstanceNormLayer>(F32({1, 16}), F32({1, 16}), F32({3}), F32({3}), 0.1f);
     },
     "Gamma dimension should be equal to channel size for per-channel."},
    {"InstanceNormNotPerChannel",
     [](Maker& m) {
         auto* const layer =
             m.Make<InstanceNormLayer>(F32({1, 16}), F32({1, 16}), F32({3}), F32({3}), 0.1f);
         // The shapes are those of the failing row above. Clearing the flag after construction
         // turns off the channel comparison, which shows that the layer starts out as per-channel.
         layer->mPerChannel = false;
         return layer;
     },
     ""},
    {"LayerNormOverLastAxis", [](Maker& m) { return MakeLayerNorm(m, F32({8}), F32({8}), -1); },
     ""},
    {"LayerNormOverTwoAxes",
     [](Maker& m) {
         // Axis -2 at rank 3 is axis 1, so gamma's {4, 8} is matched with input axes 1 and 2.
         return MakeLayerNorm(m, F32({4, 8}), F32({4, 8}), -2);
     },
     ""},
    {"LayerNormNormAxisBelowMinusRank",
     [](Maker& m) {
         LayerNormLayer* const layer = MakeLayerNorm(m, F32({8}), F32({8}), -1);
         // The helper always passes a valid normalization axis, so the bad value is written here.
         // At rank 3, -4 is the first value below the range.
         layer->mBeginNormAxis = -4;
         return layer;
     },
     "The range of beginNormAxis should be [-inputRank, inputRank)."},
    {"LayerNormParamsAxisBelowMinusRank",
     [](Maker& m) { return MakeLayerNorm(m, F32({8}), F32({8}), -4); },
     "The range of beginParamsAxis should be [-inputRank, inputRank)."},
    {"LayerNormParamsAxisZero", [](Maker& m) { return MakeLayerNorm(m, F32({8}), F32({8}), 0); },
     "Begin parameter axis should be less than zero."},
    {"LayerNormOfOtherBetaExtents",
     [](Maker& m) { return MakeLayerNorm(m, F32({8}), F32({4}), -1); },
     "Gamma Dimension should be equal to beta dimension."},
    {"LayerNormGammaPastTheInput",
     [](Maker& m) {
         // Axis -1 is axis 2 at rank 3. A gamma of rank 2 placed there would end at 2 + 2 = 4,
         // past the input's rank.
         return MakeLayerNorm(m, F32({4, 8}), F32({4, 8}), -1);
     },
     "Axis offset should be less than or equal to input rank."},
    {"LayerNormGammaOfOtherExtent",
     [](Maker& m) { return MakeLayerNorm(m, F32({7}), F32({7}), -1); },
     "Gamma dimension must be equal to dimension of the corresponding input axis"},
};
INSTANTIATE_TEST_SUITE_P(Normalization, VerifyRulesTest, ::testing::ValuesIn(kNormalizationCases),
                         CaseName);

// The 3D layers want rank 5 for input and output and have a separate message for each side, so the
// two rank rows break one side at a time.
const RuleCase kPoolCases[] = {
    {"AvgPool2D",
     [](Maker& m) {
         // The two middle extents halve from 4 to 2, while the first and last stay as they are.
         return m.Make<AvgPool2DLayer>(F32({1, 2, 2, 8}), F32({1, 4, 4, 8}), NNSize{2, 2},
                                       NNSize{2, 2}, NNPadding{});
     },
     ""},
    {"MaxPool2DChangesType",
     [](Maker& m) {
         // The extents are those of the passing row above, so only the type can fail.
         return m.Make<MaxPool2DLayer>(I32({1, 2, 2, 8}), F32({1, 4, 4, 8}), NNSize{2, 2},
                                       NNSize{2, 2}, NNPadding{});
     },
     "output type is incompatible with inputs"},
    {"AvgPool3D",
     [](Maker& m) {
         return m.Make<AvgPool3DLayer>(F32({1, 2, 2, 2, 8}), F32({1, 4, 4, 4, 8}),
                                       NNSize3D{2, 2, 2}, NNSize3D{2, 2, 2}, NNPadding3D{});
     },
     ""},
    {"MaxPool3DChangesType",
     [](Maker& m) {
         return m.Make<MaxPool3DLayer>(I32({1, 2, 2, 2, 8}), F32({1, 4, 4, 4, 8}),
                                       NNSize3D{2, 2, 2}, NNSize3D{2, 2, 2}, NNPadding3D{});
     },
     "output type is incompatible with inputs"},
    {"L2Pool3DOfRank4",
     [](Maker& m) {
         // The input lacks its leading extent while the output keeps rank 5, so the input's
         // message is the one expected.
         return m.Make<L2Pool3DLayer>(F32({1, 2, 2, 2, 8}), F32({4, 4, 4, 8}), NNSize3D{2, 2, 2},
                                      NNSize3D{2, 2, 2}, NNPadding3D{});
     },
     "input rank is invalid"},
    {"MinPool3DIntoRank4",
     [](Maker& m) {
         // The reverse of the row above: a valid input and an output of rank 4.
         return m.Make<MinPool3DLayer>(F32({2, 2, 2, 8}), F32({1, 4, 4, 4, 8}), NNSize3D{2, 2, 2},
                                       NNSize3D{2, 2, 2}, NNPadding3D{});
     },
     "output rank is invalid"},
};
INSTANTIATE_TEST_SUITE_P(Pool, VerifyRulesTest, ::testing::ValuesIn(kPoolCases), CaseName);

// Axes, indices, K and dims are given here by type and shape alone, so the rows test type and rank
// and not the values. The rank rules are not uniform: a scalar axis is fine for ReduceMax but not
// for Mean, and a matrix of axes is refused by ReduceAny but accepted by Sum.
const RuleCase kReductionCases[] = {
    {"ReduceMaxOverScalarAxis",
     [](Maker& m) {
         // With the last argument false the reduced axis disappears, so {2, 3} becomes {2}.
         return m.Make<ReduceMaxLayer>(F32({2}), F32({2, 3}), I32({}), false);
     },
     ""},
    {"ReduceMinChangesType",
     [](Maker& m) {
         return m.Make<ReduceMinLayer>(I32({2}), F32({2, 3}), I32({1}), false);
     },
     "output type is incompatible with inputs"},
    {"ReduceAnyOverMatrixAxes",
     [](Maker& m) {
         // A {1, 1} operand holds a single axis but has rank 2, which is too high here.
         return m.Make<ReduceAnyLayer>(Bool({2}), Bool({2, 3}), I32({1, 1}), false);
     },
     "Axis should be scalar or 1-D tensor"},
    {"ReduceMaxOverFloatAxes",
     [](Maker& m) {
         return m.Make<ReduceMaxLayer>(F32({2}), F32({2, 3}), F32({1}), false);
     },
     "Type of axis should be int32."},
    {"MeanOverVectorAxes",
     [](Maker& m) {
         // With the last argument true the reduced axis stays with extent 1, so the output is {2,
         // 1}.
         return m.Make<MeanLayer>(F32({2, 1}), F32({2, 3}), I32({1}), true);
     },
     ""},
    {"MeanOverScalarAxis",
     [](Maker& m) {
         // Differs from the passing row above only in the rank of the axis operand, 0 instead of
         // 1.
         return m.Make<MeanLayer>(F32({2, 1}), F32({2, 3}), I32({}), true);
     },
     "The axis should be a 1-D tensor."},
    {"MeanOverFloatAxes",
     [](Maker& m) {
         return m.Make<MeanLayer>(F32({2, 1}), F32({2, 3}), F32({1}), true);
     },
     "The data type of axis should be Int32."},
    {"SumOverMatrixAxes",
     [](Maker& m) {
         return m.Make<SumLayer>(F32({2}), F32({2, 3}), I32({1, 1}), false);
     },
     ""},
    {"SumOverFloatAxes",
     [](Maker& m) {
         // This message ends without a full stop, unlike that of ReduceMax. The texts are compared
         // in full, so the two must not be merged into one constant.
         return m.Make<SumLayer>(F32({2}), F32({2, 3}), F32({1}), false);
     },
     "Type of axis should be int32"},
    {"GatherAlongTheFirstAxis",
     [](Maker& m) {
         // Five indices along axis 0 replace the extent 4, which gives {5, 3}.
         return m.Make<GatherLayer>(F32({5, 3}), F32({4, 3}), I32({5}), 0);
     },
     ""},
    {"GatherChangesType",
     [](Maker& m) {
         return m.Make<GatherLayer>(I32({5, 3}), F32({4, 3}), I32({5}), 0);
     },
     "output type is incompatible with inputs"},
    {"GatherOfFloatIndices",
     [](Maker& m) {
         return m.Make<GatherLayer>(F32({5, 3}), F32({4, 3}), F32({5}), 0);
     },
     "The data type of indices should be Int32."},
    {"GatherAlongAnAxisBeyondRank",
     [](Maker& m) {
         // Rank 2 allows axes from -2 to 1. The output {4, 5} is what gathering along axis 1 would
         // give, so the axis value is the fault.
         return m.Make<GatherLayer>(F32({4, 5}), F32({4, 3}), I32({5}), 2);
     },
     "Axis must be in the range [-n, n)."},
    {"TopKOfScalarK",
     [](Maker& m) {
         // This layer has two results, so their shapes come as a vector: the Float32 values first
         // and the Int32 indices second.
         return m.Make<TopKLayer>(std::vector{F32({2}), I32({2})}, F32({8}), I32({}));
     },
     ""},
    {"TopKOfFloatK",
     [](Maker& m) {
         return m.Make<TopKLayer>(std::vector{F32({2}), I32({2})}, F32({8}), F32({}));
     },
     "Data type of K should be Int32."},
    {"TopKOfVectorK",
     [](Maker& m) {
         // K must be of rank 0; a vector with one element is refused.
         return m.Make<TopKLayer>(std::vector{F32({2}), I32({2})}, F32({8}), I32({1}));
     },
     "Rank of K is invalid."},
    {"FillOfOneValue",
     [](Maker& m) {
         // The dims operand has one entry for each axis of the output: two entries for {2, 3}.
         return m.Make<FillLayer>(F32({2, 3}), I32({2}), F32({}));
     },
     ""},
    {"FillOfMatrixDims",
     [](Maker& m) {
         // Two entries again, but laid out as a matrix, so the rank check fails before the count
         // matters.
         return m.Make<FillLayer>(F32({2, 3}), I32({1, 2}), F32({}));
     },
     "Rank of the dims should be 1."},
    {"FillOfFloatDims",
     [](Maker& m) {
         return m.Make<FillLayer>(F32({2, 3}), F32({2}), F32({}));
     },
     "Type of the dims should be int32."},
    {"FillOfDimsOtherThanTheRank",
     [](Maker& m) {
         // Three entries cannot describe an output of rank 2.
         return m.Make<FillLayer>(F32({2, 3}), I32({3}), F32({}));
     },
     "Dims size should be equal to the rank of output shape."},
    {"FillOfTwoValues",
     [](Maker& m) {
         return m.Make<FillLayer>(F32({2, 3}), I32({2}), F32({2}));
     },
     "Value should be a scalar."},
    {"FillOfAnIntValue",
     [](Maker& m) {
         // A value of extents {1} gets past the scalar check that stops {2} in the row above, so
         // the type is what fails. One element is enough; rank 0 is not required.
         return m.Make<FillLayer>(F32({2, 3}), I32({2}), I32({1}));
     },
     "output type is incompatible with inputs"},
};
INSTANTIATE_TEST_SUITE_P(Reduction, VerifyRulesTest, ::testing::ValuesIn(kReductionCases),
                         CaseName);

}  // namespace
}  // namespace qavren::qir
