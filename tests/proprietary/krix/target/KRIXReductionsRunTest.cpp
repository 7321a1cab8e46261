// Reshapes, softmaxes and maximum and minimum reductions compiled for KRIX through the C
// interface, alone and in the small classifiers they end, run on the functional model and held
// against the reference evaluator; and those that the accelerator refuses, with their reasons.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

qir::Layer* MakeReshape(KrixLayers& layers, const qir::Shape& shape,
                        const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::ReshapeLayer>(shape, inputs[0]);
}

template <int32_t kAxis>
qir::Layer* MakeSoftMax(KrixLayers& layers, const qir::Shape& shape,
                        const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::SoftMaxLayer>(shape, inputs[0], 1.0f, kAxis);
}

template <float kBeta>
qir::Layer* MakeSoftMaxBeta(KrixLayers& layers, const qir::Shape& shape,
                            const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<qir::SoftMaxLayer>(shape, inputs[0], kBeta, -1);
}

template <typename Reduce, bool kKeepDims>
qir::Layer* MakeReduce(KrixLayers& layers, const qir::Shape& shape,
                       const std::vector<qir::Tensor*>& inputs) {
    return layers.Make<Reduce>(shape, inputs[0], qir::cast<qir::Constant>(inputs[1]), kKeepDims);
}

constexpr int32_t kGlobal4x4[8] = {0, 0, 0, 0, 1, 1, 4, 4};

/// What the interface asks of a quantised softmax's result: 1/256 from the type's lowest code.
constexpr int32_t kSoftMaxZeroPoint = -128;
constexpr float kSoftMaxScale = 1.0f / 256;

// The convolution's 24 channels are stored apart from the flattened tensor's dense rows.
const NetworkCase kConvFlattenFullyConnected = {
    "ConvFlattenFullyConnected",
    {
        {{1, 4, 4, 16}, 3},                            // 0 input
        {{24, 3, 3, 16}, 5, 0.0078125f, true},         // 1
        {{24}, 0, kScale * 0.0078125f, true, true},    // 2
        {{1, 4, 4, 24}, -4, 0.0625f},                  // 3 relu(conv)
        Integers({2}, {1, 384}),                       // 4 the flat shape
        {{1, 384}, -4, 0.0625f},                       // 5 flattened
        {{10, 384}, 4, 0.00390625f, true},             // 6
        {{10}, 0, 0.0625f * 0.00390625f, true, true},  // 7
        {{1, 10}, 7, 0.125f},                          // 8
    },
    {
        {QAVREN_CONV_2D, {0, 1, 2}, SameConvolution<true>(), 3},
        {QAVREN_RESHAPE, {3, 4}, {}, 5},
        {QAVREN_FULLY_CONNECTED, {5, 6, 7}, kNoActivation, 8},
    },
    {MakeSameConvolution, MakeReshape, MakeFullyConnected},
    {true, false, false},
    // The convolution stores the flattened rows itself.
    2,
};

/// One operation of the interface as a network of its own.
NetworkCase Single(const char* name, int32_t code, std::vector<TensorSpec> inputs,
                   std::vector<Scalar> scalars, TensorSpec output, MakeLayer make, size_t commands,
                   std::vector<Type> types = kAllTypes) {
    return AsNetwork({name, code, std::move(inputs), std::move(scalars), std::move(output), make,
                      std::move(types)},
                     commands);
}

const std::vector<Type> kHalf = {Type::Half};

// A softmax in half precision: the row maxima, the shifted exponentials (one command), the
// reciprocal sums and their products, with the transposes to and from the rows on either side of
// them when there is more than one row. A single row needs no transpose, but a graph output is
// written by a command of its own. A quantised one takes the codes less their row's largest in
// its own type, from rows that a command of their own lays out, and dequantises the differences
// with the exponentials; a quantising command ends it.
const NetworkCase kSingles[] = {
    // An input flattened for the output: a command that stores it in rows.
    Single("ReshapeInput", QAVREN_RESHAPE, {{{1, 2, 3, 16}, 3}, Integers({2}, {6, 16})}, {},
           {{6, 16}, 3}, MakeReshape, 1),
    Single("SoftMaxRows", QAVREN_SOFTMAX, {{{1, 2, 3, 16}, 3}}, {Scalar::TypedFloat(1.0)},
           {{1, 2, 3, 16}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<-1>, 9, kQuantised),
    Single("SoftMaxRows", QAVREN_SOFTMAX, {{{1, 2, 3, 16}, 3}}, {Scalar::TypedFloat(1.0)},
           {{1, 2, 3, 16}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<-1>, 6, kHalf),
    // The product by beta before the exponentials is a command of its own.
    Single("SoftMaxHalfBeta", QAVREN_SOFTMAX, {{{1, 24}, 3}}, {Scalar::TypedFloat(0.5)},
           {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<0.5f>, 7, kQuantised),
    Single("SoftMaxHalfBeta", QAVREN_SOFTMAX, {{{1, 24}, 3}}, {Scalar::TypedFloat(0.5)},
           {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<0.5f>, 6, kHalf),
    // A beta beyond half precision, which a quantised or single-precision model carries, applied
    // as two factors that half precision holds: as one it would be infinite. The input's step
    // keeps the quantised products in the exponent's range.
    Single("SoftMaxBetaBeyondHalf", QAVREN_SOFTMAX, {{{1, 24}, 3, 0.00001f}},
           {Scalar::TypedFloat(70000.0)}, {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale},
           MakeSoftMaxBeta<70000.0f>, 8, kQuantised),
    Single("SoftMaxBetaBeyondHalf", QAVREN_SOFTMAX, {{{1, 24}, 3}}, {Scalar::TypedFloat(70000.0)},
           {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<70000.0f>, 7,
           {Type::Relaxed}),
    // Inputs far from zero: half precision would round them at their own magnitude, coarser
    // than the probabilities' step once beta spreads them.
    Single("SoftMaxDoubleBeta", QAVREN_SOFTMAX, {{{1, 8, 9, 17}, 0, 0.15f}},
           {Scalar::TypedFloat(2.0)}, {{1, 8, 9, 17}, kSoftMaxZeroPoint, kSoftMaxScale},
           MakeSoftMaxBeta<2.0f>, 8, kQuantised),
    // A beta of 0 makes every probability of a row the same.
    Single("SoftMaxZeroBeta", QAVREN_SOFTMAX, {{{1, 24}, 3}}, {Scalar::TypedFloat(0.0)},
           {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<0.0f>, 7, kQuantised),
    Single("SoftMaxZeroBeta", QAVREN_SOFTMAX, {{{1, 24}, 3}}, {Scalar::TypedFloat(0.0)},
           {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<0.0f>, 6, kHalf),
    Single("SoftMaxFarFromZero", QAVREN_SOFTMAX, {{{1, 8, 9, 17}, -100, 0.2f}},
           {Scalar::TypedFloat(1.0)}, {{1, 8, 9, 17}, kSoftMaxZeroPoint, kSoftMaxScale},
           MakeSoftMax<-1>, 8, kQuantised),
    // The classes of an image classifier, the axis given.
    Single("SoftMaxWide", QAVREN_SOFTMAX, {{{1, 1001}, 3}}, {Scalar::TypedFloat(1.0), -1},
           {{1, 1001}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<-1>, 7, kQuantised),
    Single("SoftMaxWide", QAVREN_SOFTMAX, {{{1, 1001}, 3}}, {Scalar::TypedFloat(1.0), -1},
           {{1, 1001}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<-1>, 5, kHalf),
    // A row longer than one convolution converts from half precision: the quantisation runs
    // over slices of the channels, each converted by a convolution of its own, concatenated.
    Single("SoftMaxLongRow", QAVREN_SOFTMAX, {{{1, 3366}, 3}}, {Scalar::TypedFloat(1.0)},
           {{1, 3366}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<-1>, 8, kQuantised),
    // The rows of each reduced axis pooled by one command, between reshapes to and from them.
    Single("ReduceMaxPlane", QAVREN_REDUCE_MAX, {{{1, 4, 6, 16}, 3}, Integers({2}, {1, 2})},
           {Scalar::Flag(true)}, {{1, 1, 1, 16}, 3}, MakeReduce<qir::ReduceMaxLayer, true>, 3),
    Single("ReduceMaxBatches", QAVREN_REDUCE_MAX, {{{2, 3, 5, 16}, 3}, Integers({1}, {1})},
           {Scalar::Flag(false)}, {{2, 5, 16}, 3}, MakeReduce<qir::ReduceMaxLayer, false>, 3),
    // The batch reduced: its four images side by side, 1600 channels each, under one window.
    Single("ReduceMaxOverBatch", QAVREN_REDUCE_MAX, {{{4, 10, 10, 16}, 3}, Integers({1}, {0})},
           {Scalar::Flag(false)}, {{10, 10, 16}, 3}, MakeReduce<qir::ReduceMaxLayer, false>, 2),
    Single("ReduceMinChannels", QAVREN_REDUCE_MIN, {{{1, 4, 6, 16}, 3}, Integers({1}, {-1})},
           {Scalar::Flag(false)}, {{1, 4, 6}, 3}, MakeReduce<qir::ReduceMinLayer, false>, 3),
};

// The end of a classifier: the plane pooled, flattened, weighed and made probabilities.
NetworkCase Classifier(size_t commands, std::vector<Type> types) {
    return {
        "Classifier",
        {
            {{1, 4, 4, 16}, 3},                           // 0 input
            {{1, 1, 1, 16}, 3},                           // 1 average
            Integers({2}, {1, 16}),                       // 2 the flat shape
            {{1, 16}, 3},                                 // 3 flattened
            {{10, 16}, 4, 0.015625f, true},               // 4
            {{10}, 0, kScale * 0.015625f, true, true},    // 5
            {{1, 10}, 7, 0.125f},                         // 6 scores
            {{1, 10}, kSoftMaxZeroPoint, kSoftMaxScale},  // 7 probabilities
        },
        {
            {QAVREN_AVERAGE_POOL_2D, {0}, PoolScalars(kGlobal4x4), 1},
            {QAVREN_RESHAPE, {1, 2}, {}, 3},
            {QAVREN_FULLY_CONNECTED, {3, 4, 5}, kNoActivation, 6},
            {QAVREN_SOFTMAX, {6}, {Scalar::TypedFloat(1.0)}, 7},
        },
        {[](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
             return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, kGlobal4x4);
         },
         MakeReshape, MakeFullyConnected, MakeSoftMax<-1>},
        {false, false, false, false},
        commands,
        std::move(types),
    };
}

// The pool and the weighing, then the softmax of one row as below.
const NetworkCase kClassifiers[] = {Classifier(8, kQuantised), Classifier(6, kHalf)};

constexpr int32_t kPool2x2[8] = {0, 0, 0, 0, 2, 2, 2, 2};
constexpr int32_t kPool3x1[8] = {0, 0, 0, 0, 1, 1, 3, 1};

template <const int32_t (&scalars)[8]>
qir::Layer* MakeMaxPool(KrixLayers& layers, const qir::Shape& shape,
                        const std::vector<qir::Tensor*>& inputs) {
    return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, scalars);
}

/// Probabilities as the interface quantises them.
TensorSpec Probabilities(std::vector<uint32_t> dims) {
    return {std::move(dims), kSoftMaxZeroPoint, kSoftMaxScale};
}

// A pooling of the probabilities: the quantising command of the softmax would take a pooling of
// asymmetric codes into a command that reads half-precision data.
const NetworkCase kPooledSoftMaxes[] = {
    {"SoftMaxMaxPool",
     {{{1, 13, 16, 24}, 3}, Probabilities({1, 13, 16, 24}), Probabilities({1, 6, 8, 24})},
     {{QAVREN_SOFTMAX, {0}, {Scalar::TypedFloat(1.0)}, 1},
      {QAVREN_MAX_POOL_2D, {1}, PoolScalars(kPool2x2), 2}},
     {MakeSoftMax<-1>, MakeMaxPool<kPool2x2>},
     {false, false},
     std::nullopt,
     kQuantised},
    {"SoftMaxReluMaxPool",
     {{{1, 8, 9, 24}, 3},
      Probabilities({1, 8, 9, 24}),
      Probabilities({1, 8, 9, 24}),
      Probabilities({1, 8, 7, 24})},
     {{QAVREN_SOFTMAX, {0}, {Scalar::TypedFloat(1.0)}, 1},
      {QAVREN_RELU, {1}, {}, 2},
      {QAVREN_MAX_POOL_2D, {2}, PoolScalars(kPool3x1), 3}},
     {MakeSoftMax<-1>, Make<qir::ReLULayer>, MakeMaxPool<kPool3x1>},
     {false, false, false},
     std::nullopt,
     kQuantised},
};

std::vector<NetworkRunCase> AllCases() {
    std::vector<NetworkRunCase> cases;
    const auto add = [&cases](const NetworkCase& network) {
        for (const Type type : network.types) {
            cases.push_back({&network, type});
        }
    };
    add(kConvFlattenFullyConnected);
    for (const NetworkCase& network : kClassifiers) {
        add(network);
    }
    for (const NetworkCase& network : kPooledSoftMaxes) {
        add(network);
    }
    for (const NetworkCase& network : kSingles) {
        add(network);
    }
    return cases;
}

class KRIXReductionsRun : public ::testing::TestWithParam<NetworkRunCase> {};

TEST_P(KRIXReductionsRun, GivesTheReferenceEvaluatorsValuesInItsCommands) {
    ExpectReferenceValues(*GetParam().network, GetParam().type);
}

// An input coarser than the exponent's accuracy allows by default: one row of steps of 0.5.
const NetworkCase kCoarseSoftMax =
    Single("SoftMaxCoarse", QAVREN_SOFTMAX, {{{1, 16}, 3, 0.5f}}, {Scalar::TypedFloat(1.0)},
           {{1, 16}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<-1>, 7, {Type::Int8});

// Differences of codes of this scale beyond half precision, whose exponentials the beta makes 0.
const NetworkCase kVeryCoarseSoftMax = Single(
    "SoftMaxVeryCoarse", QAVREN_SOFTMAX, {{{1, 24}, 3, 300.0f}}, {Scalar::TypedFloat(0.001f)},
    {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<0.001f>, 7, {Type::UInt8});

constexpr const char* kAggressive = "--show-exec-plan --opt-aggressive";

TEST(KRIXReductionsRun, ACoarseSoftMaxRunsWithTheAggressiveExponent) {
    ExpectReferenceValues(kCoarseSoftMax, Type::Int8, {.options = kAggressive});
    ExpectReferenceValues(kVeryCoarseSoftMax, Type::UInt8, {.options = kAggressive});
}

/// A layer that the accelerator refuses, and the reason that the compile's report gives.
struct RefusedCase {
    NetworkCase network;
    Type type;
    const char* reason;
    const char* options = "--show-exec-plan";
};

/// A softmax of one row of 24 and the beta given.
template <float kBeta>
NetworkCase SoftMaxOfBeta(const char* name, float inputScale = kScale) {
    return Single(name, QAVREN_SOFTMAX, {{{1, 24}, 3, inputScale}}, {Scalar::TypedFloat(kBeta)},
                  {{1, 24}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMaxBeta<kBeta>, 0);
}

constexpr const char* kBetaReason = "SoftMax beta must be finite and not negative.";

// A softmax is computed along rows of the last axis only, and a large input scale needs the
// aggressive exponent; a reduction may keep at most 255 elements before a reduced axis.
const RefusedCase kRefused[] = {
    {Single("SoftMaxOtherAxis", QAVREN_SOFTMAX, {{{1, 4, 16}, 3}}, {Scalar::TypedFloat(1.0), 1},
            {{1, 4, 16}, kSoftMaxZeroPoint, kSoftMaxScale}, MakeSoftMax<1>, 0),
     Type::Half, "softmax axis  (1)"},
    {kCoarseSoftMax, Type::Int8,
     "Large scale quant Softmax may have accuracy issue. Try --opt-aggressive?"},
    // A negative beta makes the exponentials of the differences from the row's largest grow
    // without bound, and a beta that is not finite leaves them no value.
    {SoftMaxOfBeta<-1.0f>("SoftMaxNegativeBeta"), Type::Half, kBetaReason},
    {SoftMaxOfBeta<-1.0f>("SoftMaxNegativeBeta"), Type::Int8, kBetaReason},
    {SoftMaxOfBeta<std::numeric_limits<float>::quiet_NaN()>("SoftMaxNaNBeta"), Type::UInt8,
     kBetaReason},
    {SoftMaxOfBeta<std::numeric_limits<float>::infinity()>("SoftMaxInfiniteBeta"), Type::Half,
     kBetaReason},
    // Differences of more than 218 codes of 300 overflow half precision, and a beta this small
    // leaves their probabilities above half a step.
    {SoftMaxOfBeta<8e-5f>("SoftMaxOverflowingDifferences", 300.0f), Type::UInt8,
     "Quant Softmax of this scale needs a larger beta", kAggressive},
    {SoftMaxOfBeta<0.0f>("SoftMaxOverflowingDifferences", 300.0f), Type::Int8,
     "Quant Softmax of this scale needs a larger beta", kAggressive},
    // Each of them alone stays below half a step here, but the 23 of a row of 24 codes 219 below
    // its largest together take 0.042 from its largest probability, 10 steps, when they vanish.
    {SoftMaxOfBeta<9.6e-5f>("SoftMaxOverflowingRow", 300.0f), Type::UInt8,
     "Quant Softmax of this scale needs a larger beta", kAggressive},
    {Single("ReduceMaxAfterMany", QAVREN_REDUCE_MAX, {{{1, 16, 32, 8}, 3}, Integers({1}, {3})},
            {Scalar::Flag(false)}, {{1, 16, 32}, 3}, MakeReduce<qir::ReduceMaxLayer, false>, 0),
     Type::UInt8, "The size before reduced axis 3 cannot exceed 255"},
};

TEST(KRIXReductionsRefused, GiveTheirReason) {
    for (const RefusedCase& test : kRefused) {
        const Model model(test.network.tensors, test.network.operations, test.type);
        ASSERT_EQ(model.finished, QAVREN_SUCCESS) << test.network.name;
        std::string log;
        EXPECT_TRUE(CompileAndRun(model, model.Inputs(), 1, log, nullptr, {.options = test.options})
                        .empty())
            << test.network.name;
        EXPECT_THAT(log, ::testing::HasSubstr(test.reason)) << test.network.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXReductionsRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.network->name) +
                                    TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
