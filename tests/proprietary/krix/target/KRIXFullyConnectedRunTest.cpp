// Fully connected layers of every batch, convolutions that act as fully connected layers, and
// convolutions whose filters are inputs of the model, compiled for KRIX through the C interface
// and run on the functional model, held against the reference evaluator; and the run-time filters
// that the accelerator refuses, with their reasons.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

/// A fully connected layer of `rows` rows of `channels` into `units`, of a constant filter.
OperationCase FullyConnected(const char* name, uint32_t rows, uint32_t channels, uint32_t units) {
    return {name,
            QAVREN_FULLY_CONNECTED,
            {{{rows, channels}, 3},
             {{units, channels}, 4, 0.0078125f, true},
             {{units}, 0, kScale * 0.0078125f, true, true}},
            kNoActivation,
            {{rows, units}, 7, 0.25f},
            MakeFullyConnected};
}

// The command takes 1, 2, 4 or 8 rows; other batches run as a pointwise convolution of a plane
// of the rows.
const OperationCase kBatches[] = {
    FullyConnected("Rows3", 3, 64, 16),
    FullyConnected("Rows5", 5, 64, 16),
    FullyConnected("Rows16", 16, 64, 16),
    FullyConnected("Rows4", 4, 64, 16),
};

std::vector<RunCase> BatchCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kBatches);
    return cases;
}

class KRIXFullyConnectedBatchRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXFullyConnectedBatchRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Batches, KRIXFullyConnectedBatchRun, ::testing::ValuesIn(BatchCases()));

using Inputs = std::vector<qir::Tensor*>;

template <typename Layer, uint32_t kPadding>
qir::Layer* MakeConvolution(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<Layer>(shape, inputs[0], inputs[1], inputs[2], NNSize{1, 1},
                              NNPadding{kPadding, kPadding, kPadding, kPadding}, NNSize{1, 1});
}

/// A filter that the model reads as an input, of steps of 1/128.
TensorSpec RunTimeFilter(std::vector<uint32_t> dims) {
    return {std::move(dims), 4, 0.0078125f};
}

TensorSpec Bias(uint32_t units) {
    return {{units}, 0, kScale * 0.0078125f, true, true};
}

// The filter's bytes are laid out for the accelerator by layers that the compile inserts before
// the convolution; an asymmetric one is first requantised to 16 bits about zero.
const OperationCase kRunTimeFilters[] = {
    {"PointwiseConv2D",
     QAVREN_CONV_2D,
     {{{1, 4, 4, 32}, 3}, RunTimeFilter({16, 1, 1, 32}), Bias(16)},
     {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE},
     {{1, 4, 4, 16}, 7, 0.25f},
     MakeConvolution<qir::Conv2DLayer, 0>,
     kAllTypes},
    // More input channels than a tile holds in 16 bits, to which the 8-bit operands of a
    // run-time filter are widened: the convolution is split along them.
    {"LongConv2D",
     QAVREN_CONV_2D,
     {{{1, 8, 8, 2048}, 3}, RunTimeFilter({16, 3, 3, 2048}), Bias(16)},
     {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
     {{1, 8, 8, 16}, 7, 4.0f},
     MakeConvolution<qir::Conv2DLayer, 1>,
     kAllTypes},
    {"FullyConnected",
     QAVREN_FULLY_CONNECTED,
     {{{2, 32}, 3}, RunTimeFilter({16, 32}), Bias(16)},
     kNoActivation,
     {{2, 16}, 7, 0.25f},
     MakeFullyConnected,
     kAllTypes},
    {"DepthwiseConv2D",
     QAVREN_DEPTHWISE_CONV_2D,
     {{{1, 4, 4, 32}, 3}, RunTimeFilter({1, 3, 3, 32}), Bias(32)},
     {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
     {{1, 4, 4, 32}, 7, 0.125f},
     MakeConvolution<qir::DepthwiseConv2DLayer, 1>,
     kAllTypes},
};

/// A convolution that acts as a fully connected layer: its filter covers its whole input.
OperationCase FullyConnectedLike(const char* name, uint32_t side, uint32_t channels) {
    return {name,
            QAVREN_CONV_2D,
            {{{1, side, side, channels}, 3},
             {{16, side, side, channels}, 4, 0.0078125f, true},
             {{16}, 0, kScale * 0.0078125f, true, true}},
            {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE},
            {{1, 1, 1, 16}, 7, 0.25f},
            MakeConvolution<qir::Conv2DLayer, 0>};
}

// Such convolutions become fully connected layers.
const OperationCase kFullyConnectedLike[] = {
    FullyConnectedLike("OnePixel", 1, 64),
    FullyConnectedLike("WholePlane", 3, 16),
};

TEST(KRIXFullyConnectedLikeRun, GivesTheReferenceEvaluatorsValues) {
    for (const OperationCase& operation : kFullyConnectedLike) {
        for (const Type type : operation.types) {
            SCOPED_TRACE(std::string(operation.name) + TypeName(type));
            ExpectReferenceValues(operation, type);
        }
    }
}

template <int32_t kAxis>
qir::Layer* MakeConcat(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return qir::ConcatLayer::Create(layers.GetContext(), shape, inputs, kAxis);
}

// Its rows of channels are joined to another tensor along the channels of the convolution's
// four extents.
const NetworkCase kFullyConnectedLikeIntoConcat = {
    "FullyConnectedLikeIntoConcat",
    {
        {{1, 1, 1, 64}, 3},                          // 0 input
        {{16, 1, 1, 64}, 4, 0.0078125f, true},       // 1
        {{16}, 0, kScale * 0.0078125f, true, true},  // 2
        {{1, 1, 1, 16}, 7, 0.25f},                   // 3
        {{1, 1, 1, 16}, 7, 0.25f},                   // 4 input
        {{1, 1, 1, 32}, 7, 0.25f},                   // 5 output
    },
    {
        {QAVREN_CONV_2D, {0, 1, 2}, {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE}, 3},
        {QAVREN_CONCATENATION, {3, 4}, {3}, 5},
    },
    {MakeConvolution<qir::Conv2DLayer, 0>, MakeConcat<3>},
    {false, false},
};

TEST(KRIXFullyConnectedLikeRun, JoinsItsChannelsToAnotherTensor) {
    for (const Type type : kAllTypes) {
        SCOPED_TRACE(TypeName(type));
        ExpectReferenceValues(kFullyConnectedLikeIntoConcat, type);
    }
}

// A run-time filter heading a command that its activation joins.
NetworkCase WithRelu(NetworkCase network) {
    network.operations.front().scalars.back() = QAVREN_FUSED_RELU;
    network.relu = {true};
    return network;
}

const NetworkCase kRunTimeFilterRelu =
    WithRelu(AsNetwork({"SameConv2DRelu",
                        QAVREN_CONV_2D,
                        {{{1, 4, 4, 32}, 3}, RunTimeFilter({32, 3, 3, 32}), Bias(32)},
                        {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
                        {{1, 4, 4, 32}, -100, 0.5f},
                        MakeConvolution<qir::Conv2DLayer, 1>}));

TEST(KRIXRunTimeFilterRun, JoinsTheActivationThatFollows) {
    for (const Type type : kRunTimeFilterRelu.types) {
        SCOPED_TRACE(TypeName(type));
        ExpectReferenceValues(kRunTimeFilterRelu, type);
    }
}

qir::Layer* MakeSlice(KrixLayers& layers, const qir::Shape& shape, const Inputs& inputs) {
    return layers.Make<qir::SliceLayer>(shape, inputs[0], inputs[1], inputs[2]);
}

// A depthwise convolution of a run-time filter reads channels from an odd one on within a wider
// tensor: its filter's layout has no slots for channels before them.
const NetworkCase kSlicedDepthwise = {
    "SlicedDepthwise",
    {
        {{1, 4, 4, 96}, 3},            // 0 input
        Integers({4}, {0, 0, 0, 41}),  // 1 begin
        Integers({4}, {1, 4, 4, 32}),  // 2 size
        {{1, 4, 4, 32}, 3},            // 3 slice
        RunTimeFilter({1, 3, 3, 32}),  // 4
        Bias(32),                      // 5
        {{1, 4, 4, 32}, 7, 0.125f},    // 6 output
    },
    {
        {QAVREN_SLICE, {0, 1, 2}, {}, 3},
        {QAVREN_DEPTHWISE_CONV_2D, {3, 4, 5}, {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, 6},
    },
    {MakeSlice, MakeConvolution<qir::DepthwiseConv2DLayer, 1>},
    {false, false},
};

TEST(KRIXRunTimeFilterRun, ReadsChannelsFromWithinAWiderTensor) {
    for (const Type type : kAllTypes) {
        SCOPED_TRACE(TypeName(type));
        ExpectReferenceValues(kSlicedDepthwise, type);
    }
}

std::vector<RunCase> RunTimeFilterCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kRunTimeFilters);
    return cases;
}

class KRIXRunTimeFilterRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXRunTimeFilterRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Filters, KRIXRunTimeFilterRun, ::testing::ValuesIn(RunTimeFilterCases()));

/// A run-time filter that the accelerator refuses, and the reasons that the compile reports.
struct RefusedCase {
    OperationCase operation;
    std::vector<const char*> reasons;
};

// The filter is laid out in groups of 16 outputs of whole 32-byte runs of channels; a depthwise
// one only one to one.
const RefusedCase kRefused[] = {
    {{"Conv2DOutputs",
      QAVREN_CONV_2D,
      {{{1, 4, 4, 32}, 3}, RunTimeFilter({8, 1, 1, 32}), Bias(8)},
      {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE},
      {{1, 4, 4, 8}, 7, 0.25f},
      MakeConvolution<qir::Conv2DLayer, 0>},
     {"dynamic filter batch should be 16-aligned"}},
    {{"Conv2DChannels",
      QAVREN_CONV_2D,
      {{{1, 4, 4, 16}, 3}, RunTimeFilter({16, 1, 1, 16}), Bias(16)},
      {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE},
      {{1, 4, 4, 16}, 7, 0.25f},
      MakeConvolution<qir::Conv2DLayer, 0>},
     {"dynamic filter channel should be 32-bytes aligned"}},
    {{"FullyConnectedBoth",
      QAVREN_FULLY_CONNECTED,
      {{{2, 48}, 3}, RunTimeFilter({24, 48}), Bias(24)},
      kNoActivation,
      {{2, 24}, 7, 0.25f},
      MakeFullyConnected},
     {"dynamic filter batch should be 16-aligned",
      "dynamic filter channel should be 32-bytes aligned"}},
    {{"DepthwiseChannels",
      QAVREN_DEPTHWISE_CONV_2D,
      {{{1, 4, 4, 16}, 3}, RunTimeFilter({1, 3, 3, 16}), Bias(16)},
      {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
      {{1, 4, 4, 16}, 7, 0.125f},
      MakeConvolution<qir::DepthwiseConv2DLayer, 1>},
     {"channel size should be 32-bytes aligned for DW dynamic weight"}},
    {{"DepthwiseMultiplier",
      QAVREN_DEPTHWISE_CONV_2D,
      {{{1, 4, 4, 1}, 3}, RunTimeFilter({1, 3, 3, 32}), Bias(32)},
      {1, 1, 1, 1, 1, 1, 32, QAVREN_FUSED_NONE},
      {{1, 4, 4, 32}, 7, 0.125f},
      MakeConvolution<qir::DepthwiseConv2DLayer, 1>},
     {"only support 1-1 DW dynamic weight 32"}},
    // Nothing repacks the filter of a grouped convolution at run time.
    {{"GroupConv2D",
      QAVREN_GROUPED_CONV_2D,
      {{{1, 4, 4, 64}, 3}, RunTimeFilter({32, 3, 3, 32}), Bias(32)},
      {1, 1, 1, 1, 1, 1, 2, QAVREN_FUSED_NONE, Scalar::Flag(false)},
      {{1, 4, 4, 32}, 7, 0.25f},
      MakeConvolution<qir::GroupConv2DLayer, 1>},
     {"Doesn't support dynamic weight for GroupConv2DLayer"}},
};

TEST(KRIXRunTimeFilterRefused, GiveTheirReasons) {
    for (const RefusedCase& test : kRefused) {
        for (const Type type : kQuantised) {
            SCOPED_TRACE(std::string(test.operation.name) + TypeName(type));
            const NetworkCase network = AsNetwork(test.operation);
            const Model model(network.tensors, network.operations, type);
            ASSERT_EQ(model.finished, QAVREN_SUCCESS);
            std::string log;
            EXPECT_TRUE(CompileAndRun(model, model.Inputs(), 1, log).empty());
            for (const char* reason : test.reasons) {
                EXPECT_THAT(log, ::testing::HasSubstr(reason));
            }
        }
    }
}

}  // namespace
}  // namespace qavren::test
