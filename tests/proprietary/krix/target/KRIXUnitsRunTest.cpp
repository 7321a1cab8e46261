// Single layers of the pooling and activation units compiled for KRIX through the C
// interface and run on the functional model, held against the reference evaluator.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::test {
namespace {

class KRIXUnitsRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXUnitsRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

constexpr int32_t kPadded3x3[8] = {1, 1, 1, 1, 2, 2, 3, 3};
/// Wider than a sliding window can be: the whole plane at once.
constexpr int32_t kGlobal12x10[8] = {0, 0, 0, 0, 1, 1, 12, 10};
constexpr int32_t kWindow2x2[8] = {0, 0, 0, 0, 2, 2, 2, 2};

const OperationCase kPools[] = {
    {"AveragePaddedWindow",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 9, 8, 16}, 3}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}, 3},
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, kPadded3x3);
     }},
    {"AverageWholePlane",
     QAVREN_AVERAGE_POOL_2D,
     {{{1, 10, 12, 24}, 10}},
     PoolScalars(kGlobal12x10),
     {{1, 1, 1, 24}, 10},
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, kGlobal12x10);
     }},
    {"MaxPaddedWindow",
     QAVREN_MAX_POOL_2D,
     {{{1, 9, 8, 16}, 3}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}, 3},
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kPadded3x3);
     }},
    // The input brought to the output's quantisation first.
    {"MaxRescaled",
     QAVREN_MAX_POOL_2D,
     {{{1, 9, 8, 16}, 3}},
     PoolScalars(kPadded3x3),
     {{1, 5, 4, 16}, -5, 0.25f},
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kPadded3x3);
     }},
    {"MaxWindow",
     QAVREN_MAX_POOL_2D,
     {{{2, 6, 6, 8}, -1}},
     PoolScalars(kWindow2x2),
     {{2, 3, 3, 8}, -1},
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kWindow2x2);
     }},
};

/// The plane of the activation cases.
const std::vector<uint32_t> kPlane = {1, 5, 6, 16};

const OperationCase kActivations[] = {
    {"Relu", QAVREN_RELU, {{kPlane, 3}}, {}, {kPlane, 3}, Make<qir::ReLULayer>},
    {"Relu1", QAVREN_RELU1, {{kPlane, 3}}, {}, {kPlane, 3}, Make<qir::ReLU1Layer>},
    {"Relu6", QAVREN_RELU6, {{kPlane, 3}}, {}, {kPlane, 3}, Make<qir::ReLU6Layer>},
    // A slope a channel comes from tables, a single one from the command.
    {"PRelu",
     QAVREN_PRELU,
     {{kPlane, 3}, {{16}, 2, 0.0625f, true}},
     {},
     {kPlane, -1, 0.1875f},
     Make<qir::PReluLayer>},
    {"LeakyRelu",
     QAVREN_PRELU,
     {{kPlane, 3}, {{1}, -50, 0.0078125f, true}},
     {},
     {kPlane, -1, 0.1875f},
     Make<qir::PReluLayer>},
    // The output quantisations that the interface asks of these two.
    {"Logistic",
     QAVREN_LOGISTIC,
     {{kPlane, 3}},
     {},
     {kPlane, -128, 1.0f / 256},
     Make<qir::SigmoidLayer>},
    {"Tanh", QAVREN_TANH, {{kPlane, 3}}, {}, {kPlane, 0, 1.0f / 128}, Make<qir::TanhLayer>},
    // Lookup tables for the quantised types, the activation unit's own functions in half. The
    // square root's quantised inputs are not negative.
    {"Exp", QAVREN_EXP, {{kPlane, 3, 0.03125f}}, {}, {kPlane, -100, 0.0625f}, Make<qir::ExpLayer>},
    {"Sqrt", QAVREN_SQRT, {{kPlane, -128}}, {}, {kPlane, -100, 0.015625f}, Make<qir::SqrtLayer>},
    // A table in the quantised types; in half, the sum, clip and products it is rewritten into.
    {"HardSwish",
     QAVREN_HARD_SWISH,
     {{kPlane, 3}},
     {},
     {kPlane, -5, 0.0625f},
     Make<qir::HardSwishLayer>},
};

const OperationCase kElementWise[] = {
    {"Add",
     QAVREN_ADD,
     {{kPlane, 3}, {kPlane, -7, 0.0625f}},
     kNoActivation,
     {kPlane, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>},
    {"Sub",
     QAVREN_SUB,
     {{kPlane, 3, 0.0625f}, {kPlane, -7}},
     kNoActivation,
     {kPlane, 5, 0.1875f},
     Make<qir::ElementWiseSubLayer>},
    // The larger scale on the second operand.
    {"SubLargerSecond",
     QAVREN_SUB,
     {{kPlane, 3, 0.0625f}, {kPlane, -7, 0.25f}},
     kNoActivation,
     {kPlane, 5, 0.1875f},
     Make<qir::ElementWiseSubLayer>},
    {"Mul",
     QAVREN_MUL,
     {{kPlane, 3}, {kPlane, -7, 0.0625f}},
     kNoActivation,
     {kPlane, 5, 0.25f},
     Make<qir::ElementWiseMulLayer>},
    {"Maximum",
     QAVREN_MAXIMUM,
     {{kPlane, 3}, {kPlane, 3}},
     {},
     {kPlane, 3},
     Make<qir::ElementWiseMaxLayer>},
    {"Minimum",
     QAVREN_MINIMUM,
     {{kPlane, 3}, {kPlane, 3}},
     {},
     {kPlane, 3},
     Make<qir::ElementWiseMinLayer>},
    {"AddChannelBroadcast",
     QAVREN_ADD,
     {{kPlane, 3}, {{16}, -7, 0.0625f}},
     kNoActivation,
     {kPlane, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>},
    {"AddPlaneBroadcast",
     QAVREN_ADD,
     {{kPlane, 3}, {{1, 5, 6, 1}, -7, 0.0625f}},
     kNoActivation,
     {kPlane, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>},
    // A float constant becomes a channel-wise addition of its negation.
    {"SubConstantScalar",
     QAVREN_SUB,
     {{kPlane, 3}, {{1}, -7, 0.0625f, true}},
     kNoActivation,
     {kPlane, 5, 0.1875f},
     Make<qir::ElementWiseSubLayer>,
     {Type::Half}},
    // One value for a single channel, and a constant first.
    {"AddConstantOneChannel",
     QAVREN_ADD,
     {{{1, 2, 1, 1}, 3}, {{1, 1, 1, 1}, -7, 0.0625f, true}},
     kNoActivation,
     {{1, 2, 1, 1}, 5, 0.1875f},
     Make<qir::ElementWiseAddLayer>,
     {Type::Half}},
    {"AddConstantFirst",
     QAVREN_ADD,
     {{{16}, 3, kScale, true}, {kPlane, 3}},
     kNoActivation,
     {kPlane, 3},
     Make<qir::ElementWiseAddLayer>,
     {Type::Half}},
    {"MulConstantChannels",
     QAVREN_MUL,
     {{kPlane, 3}, {{16}, -7, 0.0625f, true}},
     kNoActivation,
     {kPlane, 5, 0.25f},
     Make<qir::ElementWiseMulLayer>},
};

std::vector<RunCase> AllCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kPools);
    AddCases(cases, kActivations);
    AddCases(cases, kElementWise);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXUnitsRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.operation.name) +
                                    TypeName(info.param.type);
                         });

constexpr int32_t kGlobal4x4[8] = {0, 0, 0, 0, 1, 1, 4, 4};

const std::vector<uint32_t> kBlock = {1, 8, 8, 16};
const std::vector<uint32_t> kPooled = {1, 4, 4, 16};
const std::vector<uint32_t> kFilter = {16, 3, 3, 16};

// The scale of a bias is the product of its convolution's input and filter scales.
const NetworkCase kResidual = {
    "Residual",
    {
        {kBlock, 3},                                   // 0 input
        {kFilter, 5, 0.0078125f, true},                // 1
        {{16}, 0, kScale * 0.0078125f, true, true},    // 2
        {kBlock, -4, 0.0625f},                         // 3 relu(conv)
        {kFilter, -6, 0.00390625f, true},              // 4
        {{16}, 0, 0.0625f * 0.00390625f, true, true},  // 5
        {kBlock, 2, 0.09375f},                         // 6 conv
        {kBlock, -3, 0.125f},                          // 7 the sum
        {kPooled, -3, 0.125f},                         // 8 max pool
        {{16}, 2, 0.0625f, true},                      // 9 slopes
        {kPooled, 1, 0.1875f},                         // 10 prelu
        {kPooled, -128, 1.0f / 256},                   // 11 logistic
        {{1, 1, 1, 16}, -128, 1.0f / 256},             // 12 average
        {{10, 16}, 4, 0.015625f, true},                // 13
        {{10}, 0, 0.015625f / 256, true, true},        // 14
        {{1, 10}, 7, 0.03125f},                        // 15
    },
    {
        {QAVREN_CONV_2D, {0, 1, 2}, SameConvolution<true>(), 3},
        {QAVREN_CONV_2D, {3, 4, 5}, SameConvolution<false>(), 6},
        {QAVREN_ADD, {3, 6}, kNoActivation, 7},
        {QAVREN_MAX_POOL_2D, {7}, PoolScalars(kWindow2x2), 8},
        {QAVREN_PRELU, {8, 9}, {}, 10},
        {QAVREN_LOGISTIC, {10}, {}, 11},
        {QAVREN_AVERAGE_POOL_2D, {11}, PoolScalars(kGlobal4x4), 12},
        {QAVREN_FULLY_CONNECTED, {12, 13, 14}, kNoActivation, 15},
    },
    {MakeSameConvolution, MakeSameConvolution, Make<qir::ElementWiseAddLayer>,
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kWindow2x2);
     },
     Make<qir::PReluLayer>, Make<qir::SigmoidLayer>,
     [](KrixLayers& layers, const qir::Shape& shape, const std::vector<qir::Tensor*>& inputs) {
         return MakePool<qir::AvgPool2DLayer>(layers, shape, inputs, kGlobal4x4);
     },
     MakeFullyConnected},
    {true, false, false, false, false, false, false, false},
    // Nine layers, the first convolution's activation among them, in seven commands: the
    // global average reads its 4 x 4 plane as 2 x 8, behind a reshape.
    7,
};

// The larger scale on the second operand of the difference, and every zero point apart.
const NetworkCase kConvReluSub = {
    "ConvReluSub",
    {
        {kBlock, 3},                                 // 0 input
        {kFilter, 5, 0.0078125f, true},              // 1
        {{16}, 0, kScale * 0.0078125f, true, true},  // 2
        {kBlock, -4, 0.0625f},                       // 3 relu(conv)
        {kBlock, 9, 0.25f},                          // 4 second input
        {kBlock, -11, 0.1875f},                      // 5 the difference
    },
    {
        {QAVREN_CONV_2D, {0, 1, 2}, SameConvolution<true>(), 3},
        {QAVREN_SUB, {3, 4}, kNoActivation, 5},
    },
    {MakeSameConvolution, Make<qir::ElementWiseSubLayer>},
    {true, false},
    // The convolution, its activation and the difference in one command.
    1,
};

qir::Layer* MakeMaxPool2x2(KrixLayers& layers, const qir::Shape& shape,
                           const std::vector<qir::Tensor*>& inputs) {
    return MakePool<qir::MaxPool2DLayer>(layers, shape, inputs, kWindow2x2);
}

// An activation ends what a pooling heads: the ReLU starts a command of its own, which the
// absolute value joins.
const NetworkCase kPoolReluAbs = {
    "PoolReluAbs",
    {
        {kBlock, 3},   // 0 input
        {kPooled, 3},  // 1 max pool
        {kPooled, 3},  // 2 relu
        {kPooled, 3},  // 3 abs
    },
    {
        {QAVREN_MAX_POOL_2D, {0}, PoolScalars(kWindow2x2), 1},
        {QAVREN_RELU, {1}, {}, 2},
        {QAVREN_ABS, {2}, {}, 3},
    },
    {MakeMaxPool2x2, Make<qir::ReLULayer>, Make<qir::AbsLayer>},
    {false, false, false},
    2,
};

// A PReLU after a pooling, and an element-wise operation after it, ride in the pooling's
// command.
const NetworkCase kPoolPReluAbs = {
    "PoolPReluAbs",
    {
        {kBlock, 3},               // 0 input
        {kPooled, 3},              // 1 max pool
        {{16}, 2, 0.0625f, true},  // 2 slopes
        {kPooled, 1, 0.1875f},     // 3 prelu
        {kPooled, 1, 0.1875f},     // 4 abs
    },
    {
        {QAVREN_MAX_POOL_2D, {0}, PoolScalars(kWindow2x2), 1},
        {QAVREN_PRELU, {1, 2}, {}, 3},
        {QAVREN_ABS, {3}, {}, 4},
    },
    {MakeMaxPool2x2, Make<qir::PReluLayer>, Make<qir::AbsLayer>},
    {false, false, false},
    1,
};

const NetworkCase* const kNetworks[] = {&kResidual, &kConvReluSub, &kPoolReluAbs, &kPoolPReluAbs};

class KRIXNetworkRun : public ::testing::TestWithParam<NetworkRunCase> {};

/// Runs the network, checks its values and its number of commands, and gives its commands.
std::vector<krix::V1_X::Command> ExpectNetworkValues(const NetworkCase& network, Type type) {
    std::vector<krix::V1_X::Command> commands;
    ExpectReferenceValues(network, type, {}, &commands);
    return commands;
}

TEST_P(KRIXNetworkRun, GivesTheReferenceEvaluatorsValuesInItsCommands) {
    ExpectNetworkValues(*GetParam().network, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Networks, KRIXNetworkRun, ::testing::ValuesIn(EveryType(kNetworks)),
                         [](const auto& info) {
                             return std::string(info.param.network->name) +
                                    TypeName(info.param.type);
                         });

using krix::V1_X::RegFieldId;

// The unit codes of each command say what fused into it.
TEST(KRIXNetworkFusion, APoolingTakesAPReluAndWhatFollowsButNoReLU) {
    for (const Type type : kAllTypes) {
        SCOPED_TRACE(TypeName(type));
        const std::vector<krix::V1_X::Command> split = ExpectNetworkValues(kPoolReluAbs, type);
        ASSERT_EQ(split.size(), 2u);
        EXPECT_EQ(split[0].Get(RegFieldId::PoolFunc), 3u);
        EXPECT_EQ(split[0].Get(RegFieldId::ActiFunc), 0u);
        EXPECT_EQ(split[0].Get(RegFieldId::ElwFunc), 0u);
        EXPECT_EQ(split[1].Get(RegFieldId::PoolFunc), 0u);
        EXPECT_EQ(split[1].Get(RegFieldId::ActiFunc), 6u);
        EXPECT_EQ(split[1].Get(RegFieldId::ElwFunc), 4u);

        const std::vector<krix::V1_X::Command> whole = ExpectNetworkValues(kPoolPReluAbs, type);
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(whole[0].Get(RegFieldId::PoolFunc), 3u);
        EXPECT_EQ(whole[0].Get(RegFieldId::ActiFunc), 7u);
        EXPECT_EQ(whole[0].Get(RegFieldId::ElwFunc), 4u);
    }
}

}  // namespace
}  // namespace qavren::test
