// Fusion on the accelerator, through the C interface and on the functional model: runs of layers
// fused into one command, and neighbouring commands fused into one pass through the on-chip
// buffers. Whatever fuses, the output bytes are those of the same network compiled without it.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/PipelineControl.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/ScopedEnv.h"

namespace qavren::test {
namespace {

using krix::OptionalStep;
using krix::PipelineControl;
using krix::V1_X::Command;
using krix::V1_X::RegFieldId;
using krix::V1_X::RegId;

/// The units of a command, "+" between them, and ">" after the first command of a fused pair.
std::string Describe(const Command& command) {
    std::string units;
    const auto add = [&](RegFieldId field, const char* name) {
        if (command.Get(field) != 0) {
            units += (units.empty() ? "" : "+") + std::string(name);
        }
    };
    add(RegFieldId::ConvFunc, "conv");
    add(RegFieldId::PoolFunc, "pool");
    add(RegFieldId::ElwFunc, "elw");
    add(RegFieldId::ActiFunc, "acti");
    return command.Get(RegFieldId::LayerEnd) == 0 ? units + ">" : units;
}

std::vector<std::string> Describe(const std::vector<Command>& commands) {
    std::vector<std::string> described;
    for (const Command& command : commands) {
        described.push_back(Describe(command));
    }
    return described;
}

struct FusionCase {
    const char* name;
    std::vector<TensorSpec> tensors;
    std::vector<NetworkOperation> operations;
    /// The commands with every fusion, as Describe gives them.
    std::vector<std::string> fused;
    /// The number of commands without any fusion.
    size_t unfused;
    std::vector<Type> types = kAllTypes;
};

const std::vector<Scalar> kNone = {QAVREN_FUSED_NONE};
/// Convolution scalars: (left, right, top, bottom), stride, activation.
const std::vector<Scalar> kSame3x3 = {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE};
const std::vector<Scalar> kSame3x3Relu = {1, 1, 1, 1, 1, 1, QAVREN_FUSED_RELU};
const std::vector<Scalar> kPointwise = {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE};
const std::vector<Scalar> kPointwiseRelu = {0, 0, 0, 0, 1, 1, QAVREN_FUSED_RELU};
const std::vector<Scalar> kStride2 = {0, 0, 0, 0, 2, 2, QAVREN_FUSED_NONE};
const std::vector<Scalar> kStride3 = {0, 0, 0, 0, 3, 3, QAVREN_FUSED_NONE};
/// Depthwise: the same, with the multiplier before the activation.
const std::vector<Scalar> kDepthwiseSame3x3 = {1, 1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE};
/// A 2 x 2 window of stride 2.
const std::vector<Scalar> kPool2x2 = {0, 0, 0, 0, 2, 2, 2, 2, QAVREN_FUSED_NONE};
/// A window one wide and two high of stride 1, over one row of padding on top.
const std::vector<Scalar> kPool1x2Top = {0, 0, 1, 0, 1, 1, 1, 2, QAVREN_FUSED_NONE};

const std::vector<uint32_t> kPlane = {1, 8, 8, 16};
const std::vector<uint32_t> kPooled = {1, 4, 4, 16};
/// A plane whose pooled form is wide enough for a pointwise convolution to keep it.
const std::vector<uint32_t> kWide = {1, 8, 16, 16};
const std::vector<uint32_t> kWidePooled = {1, 4, 8, 16};

/// A filter of `outputs` x `h` x `w` x `inputs` and its bias, for an input of scale `input`.
std::vector<TensorSpec> Filter(uint32_t outputs, uint32_t h, uint32_t w, uint32_t inputs,
                               float input, int32_t zeroPoint) {
    const float scale = 0.0078125f;
    return {{{outputs, h, w, inputs}, zeroPoint, scale, true},
            {{outputs}, 0, input * scale, true, true}};
}

/// A depthwise filter of one 3 x 3 window per channel and its bias.
std::vector<TensorSpec> DepthwiseFilter(uint32_t channels, float input, int32_t zeroPoint) {
    const float scale = 0.0078125f;
    return {{{1, 3, 3, channels}, zeroPoint, scale, true},
            {{channels}, 0, input * scale, true, true}};
}

/// The tensors of the groups, in order.
std::vector<TensorSpec> Tensors(std::initializer_list<std::vector<TensorSpec>> groups) {
    std::vector<TensorSpec> tensors;
    for (const std::vector<TensorSpec>& group : groups) {
        tensors.insert(tensors.end(), group.begin(), group.end());
    }
    return tensors;
}

// clang-format off
const FusionCase kCases[] = {
    // A convolution into a pointwise one: the pair runs as one pass.
    {"ConvolutionThenPointwise",
     Tensors({{{kPlane, 3}}, Filter(16, 3, 3, 16, kScale, 5), {{kPlane, -4, 0.0625f}},
              Filter(16, 1, 1, 16, 0.0625f, -6), {{kPlane, 2, 0.09375f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kSame3x3, 3}, {QAVREN_CONV_2D, {3, 4, 5}, kPointwise, 6}},
     {"conv>", "conv"}, 2},
    {"DepthwiseThenPointwise",
     Tensors({{{kPlane, 3}}, DepthwiseFilter(16, kScale, 5), {{kPlane, -4, 0.0625f}},
              Filter(16, 1, 1, 16, 0.0625f, -6), {{kPlane, 2, 0.09375f}}}),
     {{QAVREN_DEPTHWISE_CONV_2D, {0, 1, 2}, kDepthwiseSame3x3, 3},
      {QAVREN_CONV_2D, {3, 4, 5}, kPointwise, 6}},
     {"conv>", "conv"}, 2},
    {"SumThenPointwise",
     Tensors({{{kPlane, 3}, {kPlane, -2, 0.25f}, {kPlane, 1, 0.1875f}},
              Filter(16, 1, 1, 16, 0.1875f, 4), {{kPlane, 2, 0.09375f}}}),
     {{QAVREN_ADD, {0, 1}, kNone, 2}, {QAVREN_CONV_2D, {2, 3, 4}, kPointwise, 5}},
     {"elw>", "conv"}, 2},
    {"PoolThenPointwise",
     Tensors({{{kWide, 3}, {kWidePooled, 3}}, Filter(16, 1, 1, 16, kScale, 4),
              {{kWidePooled, 2, 0.09375f}}}),
     {{QAVREN_MAX_POOL_2D, {0}, kPool2x2, 1}, {QAVREN_CONV_2D, {1, 2, 3}, kPointwise, 4}},
     {"pool>", "conv"}, 2},
    // Commands of several layers fuse as pairs too, unless the second holds an element-wise one.
    {"CompositesAround",
     Tensors({{{kPlane, 3}}, Filter(16, 3, 3, 16, kScale, 5), {{kPlane, -4, 0.0625f}},
              Filter(16, 1, 1, 16, 0.0625f, -6), {{kPlane, 2, 0.09375f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kSame3x3Relu, 3}, {QAVREN_CONV_2D, {3, 4, 5}, kPointwiseRelu, 6}},
     {"conv+acti>", "conv+acti"}, 4},
    // A second command that multiplies by an operand of its own stays single. The factors stay
    // below 1, so that a rounding step of the convolution moves the product by at most one step.
    {"ElementWiseInTheSecond",
     Tensors({{{kPlane, 3}}, Filter(16, 3, 3, 16, kScale, 5), {{kPlane, -4, 0.0625f}},
              Filter(16, 1, 1, 16, 0.0625f, -6),
              {{kPlane, 2, 0.09375f}, {{1, 1, 1, 16}, 1, 0.0078125f}, {kPlane, 3, 0.125f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kSame3x3, 3}, {QAVREN_CONV_2D, {3, 4, 5}, kPointwise, 6},
      {QAVREN_MUL, {6, 7}, kNone, 8}},
     {"conv", "conv+elw"}, 3},
    {"RectifierThenPointwise",
     Tensors({{{kPlane, 3}, {kPlane, 3}}, Filter(16, 1, 1, 16, kScale, 4),
              {{kPlane, 2, 0.09375f}}}),
     {{QAVREN_RELU, {0}, {}, 1}, {QAVREN_CONV_2D, {1, 2, 3}, kPointwise, 4}},
     {"acti>", "conv"}, 2},
    // Three in a row fuse as one pair and a single command.
    {"ThreeConvolutions",
     Tensors({{{kPlane, 3}}, Filter(16, 1, 1, 16, kScale, 5), {{kPlane, -4, 0.0625f}},
              Filter(16, 1, 1, 16, 0.0625f, -6), {{kPlane, 2, 0.09375f}},
              Filter(16, 1, 1, 16, 0.09375f, 3), {{kPlane, 1, 0.125f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kPointwise, 3}, {QAVREN_CONV_2D, {3, 4, 5}, kPointwise, 6},
      {QAVREN_CONV_2D, {6, 7, 8}, kPointwise, 9}},
     {"conv>", "conv", "conv"}, 3},
    // The sum reads the first convolution's result too, which must reach memory; the second
    // convolution takes the sum into its command.
    {"SecondReader",
     Tensors({{{kPlane, 3}}, Filter(16, 1, 1, 16, kScale, 5), {{kPlane, -4, 0.0625f}},
              Filter(16, 1, 1, 16, 0.0625f, -6), {{kPlane, 2, 0.09375f}},
              {{kPlane, 1, 0.125f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kPointwise, 3}, {QAVREN_CONV_2D, {3, 4, 5}, kPointwise, 6},
      {QAVREN_ADD, {3, 6}, kNone, 7}},
     {"conv", "conv+elw"}, 3},
    // A pointwise convolution of one channel reads three, or two in half precision, which the
    // pooling before it does not write: the pair stays apart.
    {"WidenedSecond",
     Tensors({{{{2, 7, 10, 1}, 3}, {{2, 7, 10, 1}, 3}, {{2, 7, 10, 1}, 3}},
              Filter(1, 1, 1, 1, kScale, 4), {{{2, 7, 10, 1}, 2, 0.09375f}}}),
     {{QAVREN_MAX_POOL_2D, {0}, kPool1x2Top, 1}, {QAVREN_RELU6, {1}, {}, 2},
      {QAVREN_CONV_2D, {2, 3, 4}, kPointwise, 5}},
     {"pool+acti", "conv"}, 3},
    {"DepthwiseNeverSecond",
     Tensors({{{kPlane, 3}}, Filter(16, 1, 1, 16, kScale, 5), {{kPlane, -4, 0.0625f}},
              DepthwiseFilter(16, 0.0625f, -6), {{kPlane, 2, 0.09375f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kPointwise, 3},
      {QAVREN_DEPTHWISE_CONV_2D, {3, 4, 5}, kDepthwiseSame3x3, 6}},
     {"conv", "conv"}, 2},
    {"StrideThreeSecond",
     Tensors({{{{1, 9, 9, 16}, 3}, {{1, 9, 9, 16}, -2, 0.25f}, {{1, 9, 9, 16}, 1, 0.1875f}},
              Filter(16, 3, 3, 16, 0.1875f, 4), {{{1, 3, 3, 16}, 2, 0.09375f}}}),
     {{QAVREN_ADD, {0, 1}, kNone, 2}, {QAVREN_CONV_2D, {2, 3, 4}, kStride3, 5}},
     {"elw", "conv"}, 2},
    {"StrideTwoSecond",
     Tensors({{{kPlane, 3}, {kPlane, -2, 0.25f}, {kPlane, 1, 0.1875f}},
              Filter(16, 2, 2, 16, 0.1875f, 4), {{kPooled, 2, 0.09375f}}}),
     {{QAVREN_ADD, {0, 1}, kNone, 2}, {QAVREN_CONV_2D, {2, 3, 4}, kStride2, 5}},
     {"elw>", "conv"}, 2},
    // Operation fusion: the activation joins its convolution; a pooling takes the rectifier
    // after it but not the sigmoid after that; a convolution takes a slope and a pooling.
    {"ConvolutionRelu",
     Tensors({{{kPlane, 3}}, Filter(16, 3, 3, 16, kScale, 5), {{kPlane, -4, 0.0625f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kSame3x3Relu, 3}},
     {"conv+acti"}, 2},
    {"PoolReluSigmoid",
     {{kPlane, 3}, {kPooled, 3}, {kPooled, 3}, {kPooled, -128, 1.0f / 256}},
     {{QAVREN_MAX_POOL_2D, {0}, kPool2x2, 1}, {QAVREN_RELU, {1}, {}, 2},
      {QAVREN_LOGISTIC, {2}, {}, 3}},
     {"pool+acti", "acti"}, 3},
    {"ConvolutionPReluPool",
     Tensors({{{kPlane, 3}}, Filter(16, 3, 3, 16, kScale, 5),
              {{kPlane, -4, 0.0625f}, {{16}, 2, 0.0625f, true}, {kPlane, 1, 0.1875f},
               {kPooled, 1, 0.1875f}}}),
     {{QAVREN_CONV_2D, {0, 1, 2}, kSame3x3, 3}, {QAVREN_PRELU, {3, 4}, {}, 5},
      {QAVREN_MAX_POOL_2D, {5}, kPool2x2, 6}},
     {"conv+pool+acti"}, 3},
};
// clang-format on

struct Outcome {
    std::vector<uint8_t> output;
    std::vector<Command> commands;
    std::string log;
};

Outcome CompileAndRunWithout(const FusionCase& test, Type type, const Model& model,
                             std::initializer_list<OptionalStep> steps) {
    const qir::Shape output = ShapeOf(test.tensors[test.operations.back().output], type);
    const PipelineControl::ScopedSkip skip(steps);
    Outcome run;
    run.output =
        CompileAndRun(model, model.Inputs(), output.GetPhysicalSize(), run.log, &run.commands);
    return run;
}

struct FusionRunCase {
    const FusionCase* network;
    Type type;
};

void PrintTo(const FusionRunCase& test, std::ostream* out) {
    *out << test.network->name << TypeName(test.type);
}

class KRIXFusionRun : public ::testing::TestWithParam<FusionRunCase> {};

TEST_P(KRIXFusionRun, FusesWhatTheRulesAllowAndKeepsTheUnfusedBytes) {
    const FusionCase& test = *GetParam().network;
    const Type type = GetParam().type;
    const Model model(test.tensors, test.operations, type);
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    const Outcome fused = CompileAndRunWithout(test, type, model, {});
    ASSERT_FALSE(fused.output.empty()) << fused.log;
    EXPECT_EQ(Describe(fused.commands), test.fused);
    // All three compiles give the reference evaluator's values.
    ExpectValues(fused.output, ShapeOf(test.tensors[test.operations.back().output], type),
                 model.Reference());
    // The second of a fused pair loads what the first leaves on the chip.
    for (size_t index = 1; index < fused.commands.size(); ++index) {
        const bool pair = fused.commands[index - 1].Get(RegFieldId::LayerEnd) == 0;
        EXPECT_EQ(fused.commands[index].Get(RegFieldId::CblFunc) == 2, pair) << index;
        if (pair) {
            // The first of the pair writes through the second's output pitches.
            for (const RegId pitch :
                 {RegId::Output0ActiPitch, RegId::Output1ActiPitch, RegId::Output2ActiPitch}) {
                EXPECT_EQ(fused.commands[index - 1].GetRegister(pitch),
                          fused.commands[index].GetRegister(pitch));
            }
        }
    }

    const Outcome apart = CompileAndRunWithout(test, type, model, {OptionalStep::CommandFusion});
    ASSERT_FALSE(apart.output.empty()) << apart.log;
    EXPECT_EQ(apart.commands.size(), test.fused.size());
    for (const Command& command : apart.commands) {
        EXPECT_EQ(command.Get(RegFieldId::LayerEnd), 1u);
    }
    EXPECT_EQ(fused.output, apart.output);
    {
        // Per-operation profiling runs a fused pair as one step.
        const ScopedEnv profile("TVXNN_PER_OP_PROFILE", "1");
        const Outcome profiled = CompileAndRunWithout(test, type, model, {});
        EXPECT_EQ(profiled.output, fused.output) << profiled.log;
    }

    const Outcome single = CompileAndRunWithout(
        test, type, model, {OptionalStep::CommandFusion, OptionalStep::OperationFusion});
    ASSERT_FALSE(single.output.empty()) << single.log;
    EXPECT_EQ(single.commands.size(), test.unfused);
    EXPECT_EQ(fused.output, single.output);
}

std::vector<FusionRunCase> AllCases() {
    std::vector<FusionRunCase> cases;
    for (const FusionCase& network : kCases) {
        for (const Type type : network.types) {
            cases.push_back({&network, type});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Networks, KRIXFusionRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.network->name) +
                                    TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
