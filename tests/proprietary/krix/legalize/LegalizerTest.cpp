/*
 * Builds small graphs, legalises them in place and holds the evaluated outputs against those of
 * the graph before. Tables of RuleCase name a builder, a target, a tolerance and often the layer
 * kinds expected, and three parameterised suites run them through the shared rules, through the
 * rewrites that CallingLegalizer calls and through V1_X::Legalizer. The free helpers draw inputs,
 * constants and output numbers from the fixture they are given, so the order of their calls
 * decides the numbering. The remaining tests check what equal values would not show, such as pool
 * windows, chunk sizes, log texts and layers that must stay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cxxopts.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/common/Options.h"
#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"
#include "qavren/proprietary/krix/legalize/ConvolutionUtilities.h"
#include "qavren/proprietary/krix/legalize/DirectTransposeConv.h"
#include "qavren/proprietary/krix/legalize/KRIXBufferTrier.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/proprietary/krix/legalize/QLSTMDecomposition.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Utils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::krix {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using Kind = qir::Layer::Kind;

// After the element type, the first flag makes a type quantised and the second asymmetric. The
// symmetric types are used with zero point 0, apart from the one case that asks for the hard swish
// constants.
const DataType kHalf(DataType::Float16);
const DataType kSingle(DataType::Float32);
const DataType kAsymUInt8(DataType::UInt8, true, true);
const DataType kSymInt8(DataType::Int8, true, false);
const DataType kSymInt16(DataType::Int16, true, false);

Shape Half(std::initializer_list<uint32_t> extents) {
    return Shape(kHalf, extents);
}

/// One layer in a graph, legalised in place.
class LegalizerTest : public ::testing::Test {
public:
    // Takes the next input number as a side effect. Where several inputs are arguments of one
    // call, C++ leaves open which is made first, so code that depends on the numbering creates
    // them in statements of their own.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    // Makes only result 0 an output; layers with more results pass through AllOut first. Outputs
    // have to be set before the graph is evaluated, as the comparison covers the outputs alone.
    void Out(qir::Layer* layer) { builder.SetOutput(layer->GetResult(0), outputs++, true); }

    /// A constant of the shape's type holding `values` as real numbers.
    qir::Constant* Const(const Shape& shape, const std::vector<double>& values) {
        return testing::ConstantFromArray(context, shape, testing::MakeArray(shape, values));
    }

    /// Converts every layer of the graph until nothing changes; the number of passes that
    /// changed something. A pass converts what its rules emit as well, so one pass must reach
    /// the fixed point and the next must leave every layer where it is.
    template <typename Legalizer = LegalizerBase>
    int LegalizeToFixedPoint(TargetId::Kind kind) {
        // A return of 0 means that no rule applied, 1 that a single pass did all the work, and 4
        // that the graph was still changing when the loop gave up. The cap keeps two rules that
        // undo each other from looping for ever.
        constexpr int kMaxPasses = 4;
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            // The layers are remembered by address, so one that is replaced by another of the same
            // kind still counts as a change. Comparing kinds would miss a rule that keeps
            // rewriting its own result.
            const std::vector<const qir::Layer*> before = Layers();
            // A new legalizer for each pass, so the next pass sees only the graph and no state of
            // the pass before. The options are read here, after the case had its chance to change
            // them.
            Legalizer legalizer(context, kind, options);
            std::vector<qir::Tensor*> none;
            legalizer.ConvertList(graph.GetLayers(), none);
            if (Layers() == before) {
                return pass;
            }
        }
        return kMaxPasses;
    }

    std::vector<const qir::Layer*> Layers() const {
        std::vector<const qir::Layer*> layers;
        for (const qir::Layer& layer : graph.GetLayers()) {
            layers.push_back(&layer);
        }
        return layers;
    }

    /// The kinds of the graph's layers, without its outputs.
    std::vector<Kind> Kinds() const {
        std::vector<Kind> kinds;
        // The outputs are left out because their number depends on the case and not on the rule: a
        // case of several results would otherwise have to list them at the end of its kinds.
        for (const qir::Layer& layer : graph.GetLayers()) {
            if (layer.GetKind() != Kind::OutputLayer) {
                kinds.push_back(layer.GetKind());
            }
        }
        return kinds;
    }

    /// Legalises for `kind` and holds the outputs against those of the graph as it was.
    template <typename Legalizer = LegalizerBase>
    void ExpectSameValues(TargetId::Kind kind, double tolerance, double low = -1.0,
                          double high = 1.0) {
        // The inputs are drawn once and used for both evaluations. Drawn again after the rewrite
        // they could differ, and the comparison would say nothing about the rule.
        const std::vector<testing::Array> in = testing::RandomInputs(graph, 7, low, high);
        // This must run before the legalisation below, which changes the graph itself: afterwards
        // there is no layer left to take the expected values from.
        const std::vector<testing::Array> expected = testing::Evaluate(graph, in);
        // Exactly one changing pass. 0 would mean that the rule under test did not apply, so the
        // values would agree trivially; 2 or more that a rule emitted something the same pass did
        // not finish.
        EXPECT_EQ(LegalizeToFixedPoint<Legalizer>(kind), 1);
        testing::ExpectNear(testing::Evaluate(graph, in), expected, tolerance);
        // Equal values do not show that the graph is still well formed, so it is verified on its
        // own after the rewrite.
        EXPECT_TRUE(graph.Verify());
    }

    // Cases may set options while they build their layer, because the legalizers are made later.
    // GoogleTest makes a new fixture for each test, so a setting does not reach the next case.
    compiler::CompilerOptions options;
    // The order of these members matters. The module is made in the context, the graph in the
    // module and the builder on the graph, and members are constructed in this order and destroyed
    // in the reverse one, so the module goes before its context.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    // The next free numbers of the graph's inputs and outputs. The helpers outside the class
    // advance them too, so a helper that sets an output without counting would give two outputs
    // one number.
    uint64_t inputs = 0;
    uint64_t outputs = 0;
};

// One row of a table, filled by position. A row that gives a range of inputs but no kinds
// therefore needs an empty {} in between, as the quantised hard swish has.
struct RuleCase {
    // Also the name of the test, with everything but letters and digits turned into underscores.
    // Within one table the names must still differ after that, as GoogleTest refuses duplicates.
    const char* what;
    TargetId::Kind kind;
    // Called in the test's body with its fixture. It returns the layer whose first result the body
    // makes an output; outputs of further layers or results are the builder's own task.
    std::function<qir::Layer*(LegalizerTest&)> build;
    // The bound on the difference between the outputs before and after, in real numbers. Quantised
    // cases set it around one step of the output, and rewrites that only move data set it to 0.
    double tolerance;
    std::vector<Kind> kinds;  ///< What the layer becomes; empty to leave unchecked.
    // The range of the random inputs. Reciprocals and roots draw from 0.5 to 2, away from 0 and
    // from negative values, where a small error of the input would become a large one of the
    // result.
    double low = -1.0;
    double high = 1.0;
};

// The axis -1 counts from the end, so one helper serves shapes of rank 2 and rank 4 alike.
qir::Layer* SoftMax(LegalizerTest& t, const Shape& shape, float beta) {
    LegalizerTest& b = t;
    return b.builder.CreateSoftMax(shape, b.In(shape), beta, -1);
}

// The extent is the number of axes. The values come as signed numbers so that axes counted from
// the end can be given, and they are held as Int32.
qir::Constant* Axes(LegalizerTest& t, std::initializer_list<int64_t> axes) {
    LegalizerTest& b = t;
    return qir::Constant::Create(
        b.context, Shape(DataType::Int32, {static_cast<uint32_t>(axes.size())}), axes);
}

// `second` is made by the caller before this body runs. Where it is a graph input it takes input
// number 0 and the first operand number 1, the reverse of their order as operands.
template <typename Create>
qir::Layer* Binary(LegalizerTest& t, const Shape& output, const Shape& first, qir::Tensor* second,
                   Create create) {
    LegalizerTest& b = t;
    return create(b.builder, output, b.In(first), second);
}

std::vector<double> Ramp(size_t count, double start, double step) {
    std::vector<double> values(count);
    for (size_t index = 0; index < count; ++index) {
        // Multiplied out rather than summed step by step, so no rounding error builds up along a
        // long ramp. Ramp(16, -1, 0.125) runs from -1 to 0.875.
        values[index] = start + step * static_cast<double>(index);
    }
    return values;
}

// These lambdas give the builder's calls one signature, so that Binary can take any of them as its
// last argument.
const auto kAdd = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseAdd(s, x, y);
};
const auto kMul = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseMul(s, x, y);
};
const auto kSub = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseSub(s, x, y);
};
// Computes the second operand minus the first. With x the input and y a constant the result is y -
// x.
const auto kRSub = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.Create<qir::ElementWiseRSubLayer>(s, x, y);
};
const auto kMax = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseMax(s, x, y);
};
const auto kMin = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseMin(s, x, y);
};
const auto kDiv = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseDiv(s, x, y);
};

qir::Tensor* Input(LegalizerTest& t, const Shape& shape) {
    return t.In(shape);
}

qir::Constant* Constant(LegalizerTest& t, const Shape& shape, const std::vector<double>& values) {
    return t.Const(shape, values);
}

qir::Constant* Int32s(LegalizerTest& t, std::initializer_list<uint32_t> extents,
                      std::initializer_list<int64_t> values) {
    // The values are listed in storage order. Extents of {4, 2} hold one pair for each of four
    // axes, the amount before and the amount after, so {0, 0, 1, 2, 0, 0, 0, 0} pads only H, by 1
    // and 2.
    return qir::Constant::Create(t.context, Shape(DataType::Int32, extents), values);
}

/// A pool of class T over an input of `input`, its result `output`.
template <typename T>
qir::Layer* Pool(LegalizerTest& t, const Shape& output, const Shape& input, NNSize filter,
                 NNSize stride, NNPadding padding = {}) {
    // Sizes are width first while shapes have H before W: a filter of {3, 19} is 3 wide and 19
    // high. The padding goes top, right, bottom, left. Mixing the two up would pass unseen on
    // square cases.
    return t.builder.Create<T>(output, t.In(input), filter, stride, padding);
}

// Unlike the sizes in 2-D these start with the depth, in the order of the shape. The padding
// starts with its two depth amounts: {1, 0, 1, 1, 1, 1} adds one plane in depth, in front, and 1
// on every side of H and W.
template <typename T>
qir::Layer* Pool3D(LegalizerTest& t, const Shape& output, const Shape& input, NNSize3D filter,
                   NNSize3D stride, NNPadding3D padding = {}) {
    return t.builder.Create<T>(output, t.In(input), filter, stride, padding);
}

/// Every result of a layer of several is an output; the first is left to the case.
qir::Layer* AllOut(LegalizerTest& t, qir::Layer* layer) {
    // Starts at 1 because the test's body passes the returned layer to Out. Result 1 thus gets its
    // output number before result 0 does, which is harmless as both evaluations use the same
    // numbering.
    for (size_t index = 1; index < layer->GetNumResults(); ++index) {
        t.builder.SetOutput(layer->GetResult(index), t.outputs++, true);
    }
    return layer;
}

/// A convolution of class T over an input of `input` with a ramp filter of `filter` and a ramp
/// bias, its result `output`.
template <typename T>
qir::Layer* Convolution(LegalizerTest& t, const Shape& output, const Shape& input,
                        const Shape& filter, NNSize stride, NNPadding padding = {},
                        NNSize dilation = {1, 1}) {
    // The ramp covers -0.5 up to just below 0.5 whatever the number of elements, so the products
    // stay moderate, and neighbouring elements differ, so a filter block taken from the wrong
    // place changes the result.
    const uint64_t count = filter.GetDimensions().GetSize();
    const uint32_t channels = output.GetDimensions().GetLastSize();
    qir::Constant* const weights =
        t.Const(filter, Ramp(count, -0.5, 1.0 / static_cast<double>(count)));
    // A quantised convolution adds its bias in the steps of its products.
    Shape biasShape(kSingle, {channels});
    // With an input in steps of 0.05 and a filter in steps of 0.01 the bias counts in steps of
    // 0.0005, with zero point 0. Any other scale would add the bias to the products in the wrong
    // unit.
    if (input.GetDataType().IsQuantized()) {
        // Per-channel scales are viewed, so they live in the context.
        const ArrayRef<float> filterScales = filter.GetQuantParams().GetScales();
        // One scale for each scale of the filter: a filter with a single scale gives a bias with a
        // single one, and a per-channel filter a bias scale per output channel.
        float* const scales = t.context.GetAllocator().allocate<float>(filterScales.size());
        for (size_t index = 0; index < filterScales.size(); ++index) {
            scales[index] = filterScales[index] * input.GetQuantParams().GetScale();
        }
        biasShape = Shape(DataType(DataType::Int32, true), {channels});
        biasShape.SetQuantParams(
            qir::QuantParams(ArrayRef<float>(scales, filterScales.size()), {0}));
    }
    // One value for each output channel, from -0.25 up. The values differ, so outputs that end up
    // in the wrong order show in the comparison.
    qir::Constant* const bias = t.Const(biasShape, Ramp(channels, -0.25, 0.0625));
    return t.builder.Create<T>(output, t.In(input), weights, bias, stride, padding, dilation);
}

/// A quantised LSTM cell of a batch of 2, 3 inputs and 2 units, its weights in steps of
/// `weightScale` and its gate biases in the steps of their products, weightScale / 128. In the
/// unsigned form that the interface's cell takes, the input, the output state and the weights are
/// UInt8, the activations at zero point 128 and the weights at 100; otherwise the activations are
/// asymmetric Int8 at 0 and the weights symmetric.
qir::Layer* QuantisedLSTM(LegalizerTest& t, float weightScale, bool unsignedForm = false) {
    // The input's step is 1 / 128, so this is the step of an input times a weight. Both callers'
    // scales matter here: 0.125 gives 1 / 1024 and 1 / 64 gives 1 / 8192.
    const float biasScale = weightScale / 128;
    const DataType int8 = unsignedForm ? kAsymUInt8 : DataType(DataType::Int8, true, true);
    const int32_t zero = unsignedForm ? 128 : 0;
    const Shape state(int8, {2, 2}, 1.0f / 128, zero);
    // Int16 in steps of 1 / 2048 reaches to about 16 on either side of 0, while the 8-bit output
    // state ends just below 1.
    const Shape cell(DataType(DataType::Int16, true), {2, 2}, 1.0f / 2048, 0);
    const DataType weights = unsignedForm ? kAsymUInt8 : kSymInt8;
    const int32_t weightZero = unsignedForm ? 100 : 0;
    // The slots are fixed by position: the input, then four weights of the input, four of the
    // output state and four biases, one for each gate, and last the old cell state and the old
    // output state.
    std::array<qir::Tensor*, 15> operands{};
    operands[0] = t.In(Shape(int8, {2, 3}, 1.0f / 128, zero));
    for (size_t gate = 0; gate < 4; ++gate) {
        // Over the four gates all the weights, these and the recurrent ones below, lie between
        // -0.37 and 0.35. In steps of 0.01 that is -37 to 35 in the signed form and 63 to 135
        // around zero point 100, so none is clipped.
        operands[1 + gate] = t.Const(Shape(weights, {2, 3}, weightScale, weightZero),
                                     Ramp(6, -0.3 + 0.1 * gate, 0.07));
        operands[5 + gate] = t.Const(Shape(weights, {2, 2}, weightScale, weightZero),
                                     Ramp(4, 0.2 - 0.1 * gate, -0.09));
        operands[9 + gate] = t.Const(Shape(DataType(DataType::Int32, true), {2}, biasScale, 0),
                                     Ramp(2, 0.1 * gate - 0.1, 0.05));
    }
    // Made after the input in slot 0, in separate statements, so the inputs are numbered 0 for the
    // input, 1 for the cell state and 2 for the output state.
    operands[13] = t.In(cell);
    operands[14] = t.In(state);
    // The new cell state is result 0 and the new output state result 1. Both become outputs, so an
    // error in the cell state cannot hide behind a good output.
    return AllOut(t, t.builder.CreateQLSTM(cell, state, operands));
}

qir::Layer* Pow(LegalizerTest& t, const Shape& shape, double exponent) {
    // The exponent is a Float32 constant of one element even when the base is half. It has to be a
    // constant: the cases below expect other layers for each of its values.
    return t.builder.CreatePow(shape, t.In(shape), t.Const(Shape(kSingle, {1}), {exponent}));
}

// Half precision keeps about three decimal digits; every case runs its rule and those of what
// it emits down to layers that no rule changes.
const RuleCase kRuleCases[] = {
    {"softmax of rank 2", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return SoftMax(t, Half({3, 8}), 1.0f);
     },
     2e-3},
    {"softmax with beta, in Float32", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Unlike a beta of 1, which needs no scaling step at all, 0.5 has to be multiplied into
         // the input.
         return SoftMax(t, Shape(kSingle, {1, 2, 3, 8}), 0.5f);
     },
     2e-3},
    {"quantised softmax", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // Steps of 1 / 256 from zero point 0 cover 0 to 255 / 256, the range of a softmax but for
         // its very end. The tolerance is one such step.
         return b.builder.CreateSoftMax(Shape(kAsymUInt8, {1, 1, 4, 8}, 1.0f / 256, 0),
                                        b.In(Shape(kAsymUInt8, {1, 1, 4, 8}, 0.05f, 128)), 1.0f, 3);
     },
     1.0 / 256},
    {"softmax on 3.0", TargetId::KRIX_3_0,
     [](LegalizerTest& t) {
         return SoftMax(t, Shape(kSingle, {1, 1, 2, 8}), 1.0f);
     },
     2e-3},
    {"layer norm of rank 3", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         return b.builder.CreateLayerNorm(Half({2, 3, 8}), b.In(Half({2, 3, 8})),
                                          b.Const(Half({8}), Ramp(8, 0.5, 0.125)),
                                          b.Const(Half({8}), Ramp(8, -0.5, 0.125)), -1, -1);
     },
     2e-2},
    {"instance norm, gamma Int8", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // Steps of 0.125 hold the gamma values 0.25 to 2 exactly, as 2 to 16. The error that
         // remains is that of the arithmetic and not of the constants.
         return b.builder.CreateInstanceNorm(
             Half({1, 4, 4, 8}), b.In(Half({1, 4, 4, 8})),
             b.Const(Shape(kSymInt8, {8}, 0.125f, 0), Ramp(8, 0.25, 0.25)),
             b.Const(Half({8}), Ramp(8, -1.0, 0.25)), 1e-3f);
     },
     2e-2},
    {"sum over H",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // A sum over four rows is their mean times 4, which is why a mean and a channel-wise
         // product are expected.
         return b.builder.CreateSum(Half({1, 1, 1, 8}), b.In(Half({1, 4, 1, 8})), Axes(t, {1}),
                                    true);
     },
     4e-3,
     {Kind::MeanLayer, Kind::ChannelWiseMulLayer}},
    // The rank-2 sum is computed on [1, 1, 4, 8] into [1, 1, 4, 1], not [1, 1, 1, 4].
    {"sum of rank 2 over its last axis", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         return b.builder.CreateSum(Shape(kSingle, {4}), b.In(Shape(kSingle, {4, 8})), Axes(t, {1}),
                                    false);
     },
     1e-2},
    {"hard swish in half",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // x * min(max(x + 3, 0), 6) / 6, in the order of the expected kinds: add 3, clip to 0 and
         // 6, scale by a sixth, multiply by x. Inputs from -4 to 4 reach both ends of the clipping
         // as well as the part between them.
         return b.builder.CreateHardSwish(Half({1, 4, 4, 8}), b.In(Half({1, 4, 4, 8})));
     },
     1e-2,
     {Kind::ChannelWiseAddLayer, Kind::ReLU6Layer, Kind::ChannelWiseMulLayer,
      Kind::ElementWiseMulLayer},
     -4.0,
     4.0},
    // x + 3 of an unsigned 16-bit input would start below 0: its range begins at -3 instead.
    {"hard swish in quantised UInt16",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // In steps of 1 / 4096 a zero point of 8192 puts the lowest value at -2 and the highest
         // just below 14. The tolerance is four of these steps.
         const Shape shape(DataType(DataType::UInt16, true, true), {1, 2, 4, 8}, 1.0f / 4096, 8192);
         return t.builder.CreateHardSwish(shape, t.In(shape));
     },
     4.0 / 4096,
     {},
     -4.0,
     4.0},
    {"smaller operand first",
     TargetId::KRIX_2_0,
     [](LegalizerTest& t) {
         // A sum may exchange its operands, so the full input can go first and the 16 channel
         // values second, the form a channel-wise sum takes.
         return Binary(t, Half({1, 8, 8, 16}), Half({1, 1, 1, 16}), Input(t, Half({1, 8, 8, 16})),
                       kAdd);
     },
     1e-3,
     {Kind::ChannelWiseAddLayer}},
    {"product by constant channels on 1.7",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({16}), Ramp(16, -1, 0.125)), kMul);
     },
     1e-3,
     {Kind::ChannelWiseMulLayer}},
    {"maximum of constant channels on 1.7",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // The twelve layers spread the constant by hand: it becomes one position of 16 channels,
         // two concatenations double that from 1 to 2 to 4, and the input, sliced in four, meets
         // it slice by slice before the parts are joined.
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({16}), Ramp(16, -1, 0.125)), kMax);
     },
     1e-3,
     {Kind::ReshapeLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::SliceLayer, Kind::SliceLayer,
      Kind::SliceLayer, Kind::SliceLayer, Kind::ElementWiseMaxLayer, Kind::ElementWiseMaxLayer,
      Kind::ElementWiseMaxLayer, Kind::ElementWiseMaxLayer, Kind::ConcatLayer}},
    // A constant of one value is filled out to the other's extents.
    {"maximum of one constant on 1.7",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}), Constant(t, Half({1}), {0.25}),
                       kMax);
     },
     0.0,
     {Kind::ElementWiseMaxLayer}},
    {"minimum of input channels on 2.1",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Here the channels come from an input and one channel-wise layer is enough, where the
         // maximum of the same extents on 1.7 above takes twelve layers.
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}), Input(t, Half({1, 1, 1, 16})),
                       kMin);
     },
     1e-3,
     {Kind::ChannelWiseMinLayer}},
    {"difference to constant channels",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // x - c is x + (-c). As c is a constant its negation can be worked out beforehand, and
         // the difference costs no more than a channel-wise sum.
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({1, 1, 1, 16}), Ramp(16, -1, 0.125)), kSub);
     },
     1e-3,
     {Kind::ChannelWiseAddLayer}},
    {"reversed difference to constant channels", TargetId::KRIX_1_5,
     [](LegalizerTest& t) {
         // This is the constant minus the input. Negating the constant alone does not give that,
         // so the case leaves the kinds open and holds only the values.
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({16}), Ramp(16, -1, 0.125)), kRSub);
     },
     1e-3},
    // Equal extents: the reversed difference itself turns into a sum of the negated constant.
    {"reversed difference from constant channels",
     TargetId::KRIX_1_5,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // With the constant first this is the input minus the constant, so its first channel, -1,
         // is added as 1.
         return b.builder.Create<qir::ElementWiseRSubLayer>(
             Half({1, 1, 1, 16}), b.Const(Half({1, 1, 1, 16}), Ramp(16, -1, 0.125)),
             b.In(Half({1, 1, 1, 16})));
     },
     1e-3,
     {Kind::ChannelWiseAddLayer}},
    // On 3.0 the convolution's result goes first, where the fused command reads it.
    {"convolution turned to the first input on 3.0",
     TargetId::KRIX_3_0,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // Made in a statement of its own, before the convolution's input, so that it gets input
         // number 0.
         qir::Tensor* other = b.In(Half({1, 4, 4, 8}));
         qir::Layer* conv =
             b.builder.CreateConv2D(Half({1, 4, 4, 8}), b.In(Half({1, 4, 4, 8})),
                                    b.Const(Half({8, 1, 1, 8}), Ramp(64, -1, 1.0 / 32)),
                                    b.builder.GetInvalid(), {1, 1}, {}, {1, 1});
         // other - conv is the same as the reversed difference of conv and other. Exchanging the
         // operands without reversing the layer would flip the sign of every element.
         return b.builder.CreateElementWiseSub(Half({1, 4, 4, 8}), other, conv->GetResult(0));
     },
     1e-2,
     {Kind::Conv2DLayer, Kind::ElementWiseRSubLayer}},
    {"split along H",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The second operand has one row for the eight of the first. Eight slices of one row,
         // eight sums and one concatenation in the order of the rows replace the layer.
         return Binary(t, Half({1, 8, 8, 16}), Half({1, 8, 8, 16}), Input(t, Half({1, 1, 8, 16})),
                       kAdd);
     },
     1e-3,
     {Kind::SliceLayer, Kind::SliceLayer, Kind::SliceLayer, Kind::SliceLayer, Kind::SliceLayer,
      Kind::SliceLayer, Kind::SliceLayer, Kind::SliceLayer, Kind::ElementWiseAddLayer,
      Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer,
      Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer,
      Kind::ElementWiseAddLayer, Kind::ConcatLayer}},
    {"one value over the channels",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // A 1x1 convolution from one input channel to 16 outputs copies the value to all the
         // channels, after which the extents are equal and the maximum needs no broadcast.
         return Binary(t, Half({1, 1, 1, 16}), Half({1, 1, 1, 16}), Input(t, Half({1, 1, 1, 1})),
                       kMax);
     },
     1e-3,
     {Kind::Conv2DLayer, Kind::ElementWiseMaxLayer}},
    // The filter's elements are 2 in steps of 0.5: the value passes unchanged.
    {"one quantised value over the channels",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         const Shape single(kAsymUInt8, {1, 1, 1, 1}, 1.0f / 64, 100);
         return Binary(t, Shape(kAsymUInt8, {1, 1, 1, 16}, 1.0f / 64, 100),
                       Shape(kAsymUInt8, {1, 1, 1, 16}, 1.0f / 64, 100), Input(t, single), kMax);
     },
     0.0,
     {Kind::Conv2DLayer, Kind::ElementWiseMaxLayer}},
    {"a plane over the channels",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // Four concatenations of the plane with itself double its channels from 1 to 2, 4, 8 and
         // 16.
         return Binary(t, Half({1, 8, 8, 16}), Half({1, 8, 8, 16}), Input(t, Half({1, 8, 8, 1})),
                       kMax);
     },
     1e-3,
     {Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer,
      Kind::ElementWiseMaxLayer}},
    {"five channels of a plane",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // Five is no power of two: the plane grows from 1 to 2 to 4 channels, and the third
         // concatenation adds the one still wanting.
         return Binary(t, Half({1, 2, 2, 5}), Half({1, 2, 2, 5}), Input(t, Half({1, 2, 2, 1})),
                       kSub);
     },
     1e-3,
     {Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::ElementWiseSubLayer}},
    {"broadcast from a lower rank",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The lower rank is aligned at the right, so [3, 1, 8] is read as [1, 3, 1, 8]. Then only
         // W differs, 1 against 4, which gives four slices along W and four products.
         return Binary(t, Half({1, 3, 4, 8}), Half({1, 3, 4, 8}), Input(t, Half({3, 1, 8})), kMul);
     },
     1e-3,
     {Kind::SliceLayer, Kind::SliceLayer, Kind::SliceLayer, Kind::SliceLayer,
      Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer,
      Kind::ElementWiseMulLayer, Kind::ConcatLayer}},
    {"division by a constant",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The divisors' reciprocals, 2, -0.5, 0.25 and 4, are exact in binary, so a product with
         // them may differ from the quotient only by a trace of rounding.
         return Binary(t, Shape(kSingle, {1, 2, 2, 4}), Shape(kSingle, {1, 2, 2, 4}),
                       Constant(t, Shape(kSingle, {4}), {0.5, -2, 4, 0.25}), kDiv);
     },
     1e-6,
     {Kind::ChannelWiseMulLayer}},
    {"reciprocal",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
         // A dividend of 1 makes the product with the reciprocal pointless, so a single layer is
         // expected here and two in the next case.
         return b.builder.CreateElementWiseDiv(Half({1, 2, 2, 4}), b.Const(Half({1}), {1.0}),
                                               b.In(Half({1, 2, 2, 4})));
     },
     1e-3,
     {Kind::RecipLayer},
     0.5,
     2.0},
    {"division by an input",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 2, 2, 4}), Half({1, 2, 2, 4}), Input(t, Half({1, 2, 2, 4})),
                       kDiv);
     },
     4e-3,
     {Kind::RecipLayer, Kind::ElementWiseMulLayer},
     0.5,
     2.0},
    // Halves and doubles of the divisor's step have exact reciprocals on its own grid.
    {"quantised division by a constant",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // With a step of 0.5 the divisors 0.5, 2 and 1 are stored as 1, 4 and 2, and their
         // reciprocals 2, 0.5 and 1 as 4, 1 and 2.
         return Binary(t, Shape(kAsymUInt8, {1, 2, 2, 4}, 0.25f, 0),
                       Shape(kAsymUInt8, {1, 2, 2, 4}, 0.25f, 0),
                       Constant(t, Shape(kAsymUInt8, {1, 2, 2, 4}, 0.5f, 0),
                                {0.5, 2, 1, 0.5, 2, 1, 0.5, 2, 1, 1, 2, 0.5, 2, 2, 1, 1}),
                       kDiv);
     },
     0.25,
     {Kind::ElementWiseMulLayer}},
    {"max pool in 3-D",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The maximum of a block is the maximum over the depth of the maxima of its planes. So
         // the depth is folded away by a reshape, the plane pooled, the depth laid into a plane by
         // the next reshape and pooled in turn.
         return Pool3D<qir::MaxPool3DLayer>(t, Half({1, 2, 4, 4, 16}), Half({1, 4, 8, 8, 16}),
                                            {2, 2, 2}, {2, 2, 2});
     },
     1e-3,
     {Kind::ReshapeLayer, Kind::MaxPool2DLayer, Kind::ReshapeLayer, Kind::MaxPool2DLayer,
      Kind::ReshapeLayer}},
    // The depth pool averages into the output's own, narrower, range; the plane pool rounds to
    // the input's step first.
    {"padded quantised average pool in 3-D", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Pool3D<qir::AvgPool3DLayer>(t, Shape(kAsymUInt8, {2, 2, 3, 3, 4}, 0.02f, 100),
                                            Shape(kAsymUInt8, {2, 3, 5, 5, 4}, 0.05f, 128),
                                            {2, 3, 3}, {2, 2, 2}, {1, 0, 1, 1, 1, 1});
     },
     0.05 / 2 + 0.021},
    {"min and L2 pools in 3-D", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Two layers in one case: the first is given its output here and the second is returned
         // for the test's body to do so. Without the first Out the minimum pool would have no part
         // in the comparison.
         t.Out(Pool3D<qir::MinPool3DLayer>(t, Half({1, 2, 2, 2, 8}), Half({1, 4, 4, 4, 8}),
                                           {2, 2, 2}, {2, 2, 2}));
         return Pool3D<qir::L2Pool3DLayer>(t, Half({1, 1, 2, 2, 8}), Half({1, 3, 4, 4, 8}),
                                           {3, 2, 2}, {1, 2, 2});
     },
     4e-3},
    {"1x1 L2 pool",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // A window of one element leaves the root of x squared, which is the magnitude of x. What
         // remains of the pool is its stride, and a strided slice takes that over.
         return Pool<qir::L2Pool2DLayer>(t, Half({1, 4, 4, 8}), Half({1, 8, 8, 8}), {1, 1}, {2, 2});
     },
     1e-3,
     {Kind::StridedSliceLayer, Kind::AbsLayer}},
    {"1x1 L2 pool of unsigned data",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Pool<qir::L2Pool2DLayer>(t, Shape(kAsymUInt8, {1, 4, 4, 8}, 0.05f, 0),
                                         Shape(kAsymUInt8, {1, 8, 8, 8}, 0.05f, 0), {1, 1}, {2, 2});
     },
     0.05,
     {Kind::StridedSliceLayer},
     0.0,
     10.0},
    // A zero point above 0 holds negative values, whose norm is their magnitude.
    {"1x1 L2 pool of unsigned data with negatives",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Pool<qir::L2Pool2DLayer>(t, Shape(kAsymUInt8, {1, 4, 4, 8}, 0.05f, 0),
                                         Shape(kAsymUInt8, {1, 8, 8, 8}, 0.05f, 128), {1, 1},
                                         {2, 2});
     },
     0.05,
     {Kind::StridedSliceLayer, Kind::AbsLayer},
     -6.0,
     6.0},
    {"1x1 reciprocal sum",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The sum has one term, so its reciprocal is 1 / x at every second position of the plane.
         return Pool<qir::Recip2DSumLayer>(t, Half({1, 2, 2, 8}), Half({1, 4, 4, 8}), {1, 1},
                                           {2, 2});
     },
     2e-3,
     {Kind::StridedSliceLayer, Kind::RecipLayer},
     0.5,
     2.0},
    {"1x1 reciprocal root of the mean",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The mean of one element is the element, leaving one over its root. The slice is
         // expected even at a stride of 1, where it picks every position.
         return Pool<qir::RecipSqrtOf2DMeanLayer>(t, Half({1, 4, 4, 8}), Half({1, 4, 4, 8}), {1, 1},
                                                  {1, 1});
     },
     2e-3,
     {Kind::StridedSliceLayer, Kind::SqrtLayer, Kind::RecipLayer},
     0.5,
     2.0},
    {"split into unequal parts",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Along H the parts start at 0 and at 3. The second start has to be the sum of the
         // extents before it; with equal parts an index times the extent would pass as well.
         const Shape shapes[] = {Half({1, 3, 4, 4}), Half({1, 7, 4, 4})};
         return AllOut(t, t.builder.CreateSplit(shapes, t.In(Half({1, 10, 4, 4})), 1, false));
     },
     0.0,
     {Kind::SliceLayer, Kind::SliceLayer}},
    {"unpack along W", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Three results without the unpacked axis: [2, 4, 3, 5] gives three of [2, 4, 5]. W is
         // not the last axis, so the parts do not lie in one piece in storage.
         const std::vector<Shape> shapes(3, Half({2, 4, 5}));
         qir::UnpackLayer* const unpack =
             qir::UnpackLayer::Create(t.context, shapes, t.In(Half({2, 4, 3, 5})), 2);
         // The layer is made directly in the context, and belongs to the graph only once it is
         // inserted. Its results must not be set as outputs before that.
         t.builder.InsertImpl(unpack);
         return AllOut(t, unpack);
     },
     0.0},
    {"pack along C",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The elements of a braced list are made from left to right, so these two inputs are
         // numbered 0 and 1 in the order in which they are packed.
         qir::Tensor* const inputs[] = {t.In(Half({1, 3, 4})), t.In(Half({1, 3, 4}))};
         qir::PackLayer* const pack =
             qir::PackLayer::Create(t.context, Half({1, 3, 4, 2}), inputs, 3);
         t.builder.InsertImpl(pack);
         return pack;
     },
     0.0,
     {Kind::ReshapeLayer, Kind::ReshapeLayer, Kind::ConcatLayer}},
    {"tile along H and C",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // One concatenation for each repeated axis: H goes from 2 to 4 and C from 3 to 9. The
         // axes repeated once add no layer.
         return t.builder.CreateTile(Half({1, 4, 2, 9}), t.In(Half({1, 2, 2, 3})),
                                     Int32s(t, {4}, {1, 2, 1, 3}));
     },
     0.0,
     {Kind::ConcatLayer, Kind::ConcatLayer}},
    {"tile once",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Nothing is repeated, yet the layer still has to give way to one that yields the same
         // result: a reshape into the extents it already has.
         return t.builder.CreateTile(Half({1, 2, 2, 3}), t.In(Half({1, 2, 2, 3})),
                                     Int32s(t, {4}, {1, 1, 1, 1}));
     },
     0.0,
     {Kind::ReshapeLayer}},
    {"reverse of rank 3 along its middle axis",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The axis -2 of a rank of 3 is axis 1. A fourth axis is added for the slice and taken
         // away again, so the axis has to be resolved against the old rank before it is moved.
         return t.builder.CreateReverse(Half({3, 5, 4}), t.In(Half({3, 5, 4})),
                                        Int32s(t, {1}, {-2}));
     },
     0.0,
     {Kind::ReshapeLayer, Kind::StridedSliceLayer, Kind::ReshapeLayer}},
    {"reverse over H and W",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Both axes turn in one strided slice, as begin and stride are given per axis. Rank 4
         // needs no reshapes around it.
         return t.builder.CreateReverse(Half({2, 3, 5, 4}), t.In(Half({2, 3, 5, 4})),
                                        Int32s(t, {2}, {1, 2}));
     },
     0.0,
     {Kind::StridedSliceLayer}},
    {"reciprocal square root",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return t.builder.CreateRSqrt(Half({1, 2, 2, 8}), t.In(Half({1, 2, 2, 8})));
     },
     2e-3,
     {Kind::SqrtLayer, Kind::RecipLayer},
     0.5,
     2.0},
    // The difference keeps its sign: in the output's range it would clip at 0.
    {"quantised squared difference",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Inputs from -1 to 1 differ by at most 2, so the square reaches 4, and 255 steps of 4 /
         // 255 just cover it. The difference itself runs from -2 to 2.
         const Shape input(kAsymUInt8, {1, 2, 4, 8}, 0.01f, 128);
         return t.builder.CreateSquaredDifference(Shape(kAsymUInt8, {1, 2, 4, 8}, 4.0f / 255, 0),
                                                  t.In(input), t.In(input));
     },
     0.05,
     {Kind::ElementWiseSubLayer, Kind::SquareLayer}},
    {"pad along H with zeros",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // One block of zeros before and one after the input go into a single concatenation,
         // giving 1 + 4 + 2 = 7 rows.
         return t.builder.CreatePad(Half({1, 7, 4, 3}), t.In(Half({1, 4, 4, 3})),
                                    Int32s(t, {4, 2}, {0, 0, 1, 2, 0, 0, 0, 0}),
                                    t.Const(Half({1}), {0.0}));
     },
     0.0,
     {Kind::ConcatLayer}},
    {"quantised pad without a value",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         const Shape input(kAsymUInt8, {1, 3, 3, 4}, 0.05f, 100);
         // Two padded axes take one concatenation each. H grows only at its end, from 3 to 4, and
         // W on both sides, 2 + 3 + 1 = 6.
         return t.builder.CreatePad(Shape(kAsymUInt8, {1, 4, 6, 4}, 0.05f, 100), t.In(input),
                                    Int32s(t, {4, 2}, {0, 0, 0, 1, 2, 1, 0, 0}));
     },
     0.0,
     {Kind::ConcatLayer, Kind::ConcatLayer}},
    {"reflecting pad", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Reflection does not repeat the edge: rows a b c d e padded by 2 begin with c b a b. At
         // most one row less than the extent can be reflected, and here 2 of 5 and 1 of 4 are.
         return t.builder.Create<qir::MirrorPadLayer>(Half({1, 9, 6, 3}), t.In(Half({1, 5, 4, 3})),
                                                      Int32s(t, {4, 2}, {0, 0, 2, 2, 1, 1, 0, 0}),
                                                      qir::MirrorPadLayer::Mode::REFLECT);
     },
     0.0},
    {"symmetric pad", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The symmetric mode repeats the edge: the same rows padded by 2 begin with b a a b.
         return t.builder.Create<qir::MirrorPadLayer>(Half({1, 9, 4, 3}), t.In(Half({1, 5, 4, 3})),
                                                      Int32s(t, {4, 2}, {0, 0, 2, 2, 0, 0, 0, 0}),
                                                      qir::MirrorPadLayer::Mode::SYMMETRIC);
     },
     0.0},
    {"maximum over two axes",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The axes 1 and -1, the latter being 3, do not lie side by side, so one pool cannot take
         // both. The reshape between the two pools brings the second axis into a plane.
         return t.builder.CreateReduceMax(Half({2, 4}), t.In(Half({2, 3, 4, 5})),
                                          Int32s(t, {2}, {1, -1}), false);
     },
     0.0,
     {Kind::ReshapeLayer, Kind::MaxPool2DLayer, Kind::ReshapeLayer, Kind::MaxPool2DLayer,
      Kind::ReshapeLayer}},
    {"minimum over the batch", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The batch is no part of a pool's window, so here it first has to be brought into the
         // plane. The case holds the values and leaves the kinds open.
         return t.builder.CreateReduceMin(Half({1, 3, 4}), t.In(Half({3, 3, 4})),
                                          Int32s(t, {1}, {0}), true);
     },
     0.0},
    {"cube on 1.7",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // x * x * x as two products, whereas the same power on 2.1 below starts with a square.
         return Pow(t, Half({1, 2, 2, 8}), 3.0);
     },
     4e-3,
     {Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer}},
    {"cube on 2.1",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Pow(t, Half({1, 2, 2, 8}), 3.0);
     },
     4e-3,
     {Kind::SquareLayer, Kind::ElementWiseMulLayer}},
    {"fifth power",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Five is 101 in binary: x squared, squared again to the fourth power, then once more
         // times x.
         return Pow(t, Half({1, 2, 2, 8}), 5.0);
     },
     8e-3,
     {Kind::SquareLayer, Kind::SquareLayer, Kind::ElementWiseMulLayer}},
    {"inverse square",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The power is taken first and inverted last, so only one reciprocal is needed. Inputs
         // stay at 0.5 and above, where that of the square is at most 4.
         return Pow(t, Half({1, 2, 2, 8}), -2.0);
     },
     8e-3,
     {Kind::SquareLayer, Kind::RecipLayer},
     0.5,
     2.0},
    {"first power",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The result is the input as it is. A reshape to the same extents passes it on exactly,
         // hence the tolerance of 0.
         return Pow(t, Half({1, 2, 2, 8}), 1.0);
     },
     0.0,
     {Kind::ReshapeLayer}},
    {"power 0",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The result is 1 for whatever input, so neither a product nor a power is left, only a
         // reshape.
         return Pow(t, Half({1, 2, 2, 8}), 0.0);
     },
     0.0,
     {Kind::ReshapeLayer}},
};

// Runs its table through LegalizerBase itself, which holds the rules that the versions share.
class RuleTest : public LegalizerTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, EndsAndKeepsTheValues) {
    const RuleCase& c = GetParam();
    // The layer is built and made an output first: ExpectSameValues evaluates the graph on entry
    // and needs it complete.
    Out(c.build(*this));
    ExpectSameValues(c.kind, c.tolerance, c.low, c.high);
    // Checked after the legalisation, as the graph then holds the final layers. An empty list
    // would otherwise demand a graph without layers.
    if (!c.kinds.empty()) {
        EXPECT_EQ(Kinds(), c.kinds);
    }
}

// GoogleTest accepts only letters, digits and underscores in the names of parameters, so "1x1 L2
// pool" becomes 1x1_L2_pool.
INSTANTIATE_TEST_SUITE_P(Cases, RuleTest, ::testing::ValuesIn(kRuleCases), [](const auto& info) {
    std::string name = info.param.what;
    for (char& letter : name) {
        // The cast keeps a negative char away from std::isalnum, which is undefined for negative
        // values other than EOF.
        if (!std::isalnum(static_cast<unsigned char>(letter))) {
            letter = '_';
        }
    }
    return name;
});

/// The shared rewrites that only a version's legalizer calls, called as it calls them.
class CallingLegalizer : public LegalizerBase {
public:
    using LegalizerBase::LegalizerBase;

    void VisitMeanLayer(const qir::MeanLayer& layer) override {
        // The rewrites tell whether they replaced the layer, and the chain stops at the first that
        // did. Going on would emit a second replacement for one result. What was emitted is
        // visited again in the same pass.
        if (!NormalizeQir(layer) && !LegalizeMeanOnChannel(layer)) {
            LegalizeMeanOnHW(layer, 64);
        }
    }

    void VisitMaxPool2DLayer(const qir::MaxPool2DLayer& layer) override {
        // Windows larger than 8 are split into a cascade. The rule makes its pools through the
        // callback, so the rule does not need to know whether they are maxima or minima.
        LegalizeLargeMinMaxPoolStride1(
            layer, 8,
            [](qir::LayerBuilder& b, const Shape& shape, qir::Tensor* input, NNSize filter,
               NNSize stride, NNPadding padding) {
                return b.CreateMaxPool2D(shape, input, filter, stride, padding)->GetResult(0);
            });
    }

    void VisitAvgPool2DLayer(const qir::AvgPool2DLayer& layer) override {
        LegalizeAvgPoolByCascaded(layer, 8);
    }

    void VisitSliceLayer(const qir::SliceLayer& layer) override { LegalizeSlice(layer); }
    void VisitStridedSliceLayer(const qir::StridedSliceLayer& layer) override {
        LegalizeStridedSlice(layer);
    }
    void VisitBatchToSpaceLayer(const qir::BatchToSpaceLayer& layer) override {
        LegalizeBatchToSpace(layer);
    }
    void VisitSpaceToBatchLayer(const qir::SpaceToBatchLayer& layer) override {
        LegalizeSpaceToBatch(layer);
    }
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override {
        LegalizeSpaceToDepth(layer);
    }
    void VisitDepthToSpaceLayer(const qir::DepthToSpaceLayer& layer) override {
        LegalizeDepthToSpaceToSplitX(layer);
    }

    /// Input channels beyond which a convolution is split.
    static constexpr uint32_t kMaxChannels = 16;

    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override {
        // The order goes from the whole layer to its details: first too many images, then too many
        // input channels, then the dilation and the stride. The emitted convolutions come back
        // through this method, so each needs to meet only one rule at a time.
        if (LegalizeBatchedConv(layer, 255)) {
            return;
        }
        // The last extent of the filter is the number of input channels. The chunks have at most
        // 16 of them, so they do not enter this branch again.
        if (layer.GetFilter()->GetShape().GetDimensions().GetLastSize() > kMaxChannels) {
            SplitIC(layer, kMaxChannels);
            return;
        }
        // A large stride is looked at last, when neither the dilated nor the strided pointwise
        // form has taken the layer.
        if (!LegalizeDilatedConv2D(layer) && !LegalizeStridedPointwiseConv2D(layer)) {
            LegalizeLargeStrideConv2D(layer);
        }
    }

    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override {
        // A filter that makes several outputs of one input is reordered before the dilation is
        // considered. The layer emitted keeps its dilation and gets it resolved on its own visit.
        if (!LegalizeBatchedConv(layer, 255) && !Legalize1ToNDepthwiseConv2D(layer)) {
            LegalizeDilatedConv2D(layer);
        }
    }

    void VisitGroupConv2DLayer(const qir::GroupConv2DLayer& layer) override {
        if (!LegalizeBatchedConv(layer, 255)) {
            LegalizeGroupConv2D(layer);
        }
    }

    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override {
        LegalizeFCtoConv2D(layer);
    }

    // Here and below the number is the limit of channels for the conversion's convolution.
    // SixteenChannelLegalizer passes 16 instead, to test both sides of such a limit.
    void VisitQuantizeLayer(const qir::QuantizeLayer& layer) override {
        LegalizeQuantOrRequantToConv2D(layer, 8194);
    }

    void VisitRequantizeLayer(const qir::RequantizeLayer& layer) override {
        const qir::Shape& input = layer.GetOperand(0)->GetShape();
        // Between types of one width a channel-wise sum is enough, for instance from UInt8 to
        // UInt8. A change of width takes a convolution, with a lower limit of channels for an
        // input of more than one byte.
        if (input.GetDataType().GetBitWidth() ==
            layer.GetResult(0)->GetShape().GetDataType().GetBitWidth()) {
            LegalizeRequantToBnAdd(layer);
        } else {
            LegalizeQuantOrRequantToConv2D(layer, input.GetDataType().GetSize() == 1 ? 8194 : 4095);
        }
    }

    void VisitDequantizeLayer(const qir::DequantizeLayer& layer) override {
        LegalizeDequantToConv2D(layer, 8194);
    }

    void VisitTransposeConv2DLayer(const qir::TransposeConv2DLayer& layer) override {
        LegalizeTransposeConv2D(layer);
    }

    // LegalizeTransposeConv2D leads here through the variant it emits. Variants that the direct
    // form cannot compute are left as they are, so nothing is built for them.
    void VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) override {
        if (V1_X::CanBeDirectTransposeConv2D(layer)) {
            qir::LayerBuilder builder = MakeBuilder();
            V1_X::MapToDirectTransposeConv2D(layer, builder, mKind, mOptions, *mContext);
        }
    }
};

/// The shared rules, and quantised LSTM cells decomposed as a version's legalizer asks.
class LSTMLegalizer : public LegalizerBase {
public:
    using LegalizerBase::LegalizerBase;

    void VisitQLSTMLayer(const qir::QLSTMLayer& layer) override {
        qir::LayerBuilder builder = MakeBuilder();
        // True on all but 2.0 and 2.1. The comparison relies on the order of the enumerators
        // following that of the versions.
        const bool useBiasScale = mKind < TargetId::KRIX_2_0 || mKind > TargetId::KRIX_2_1;
        const auto [cell, output] = DecomposeQLSTM(layer, builder, useBiasScale);
        // The outputs are pushed in the order of the layer's results, cell state first. The other
        // way round each would take the place of the other.
        PushOutput(cell);
        PushOutput(output);
    }
};

class CalledRewriteTest : public LegalizerTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CalledRewriteTest, EndsAndKeepsTheValues) {
    const RuleCase& c = GetParam();
    Out(c.build(*this));
    // For kinds that CallingLegalizer does not override the rules of its base still run, so what
    // its rewrites emit may be converted further by them.
    ExpectSameValues<CallingLegalizer>(c.kind, c.tolerance, c.low, c.high);
    if (!c.kinds.empty()) {
        EXPECT_EQ(Kinds(), c.kinds);
    }
}

// Most cases sit just past a limit that CallingLegalizer passes on, so that the rewrite applies
// while the graph stays small enough to evaluate.
const RuleCase kCalledRewriteCases[] = {
    {"mean over the channels",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // A pool averages over H and W only, so the channels are transposed into the plane first.
         // The last reshape restores [2, 3, 4, 1].
         return t.builder.CreateMean(Half({2, 3, 4, 1}), t.In(Half({2, 3, 4, 16})),
                                     Int32s(t, {1}, {-1}), true);
     },
     2e-3,
     {Kind::ReshapeLayer, Kind::TransposeLayer, Kind::AvgPool2DLayer, Kind::ReshapeLayer}},
    // Without kept extents the batch of 2 must not be pooled as a plane.
    {"mean over H and W of a batch of 2",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return t.builder.CreateMean(Half({2, 8}), t.In(Half({2, 5, 6, 8})), Int32s(t, {2}, {1, 2}),
                                     false);
     },
     2e-3,
     {Kind::AvgPool2DLayer, Kind::ReshapeLayer}},
    {"13x13 max pool padded by 6",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // At stride 1 two windows of a and b cover a + b - 1 positions. Two of at most 8 reach up
         // to 15, so two pools are enough for 13.
         return Pool<qir::MaxPool2DLayer>(t, Half({1, 20, 20, 8}), Half({1, 20, 20, 8}), {13, 13},
                                          {1, 1}, {6, 6, 6, 6});
     },
     0.0,
     {Kind::MaxPool2DLayer, Kind::MaxPool2DLayer}},
    {"max pool taller than wide", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // 3 wide and 19 high, padded by 7 above and 11 below. Together that is 18, which keeps
         // the 24 rows; the uneven halves must survive the cascade, or the result would be
         // shifted.
         return Pool<qir::MaxPool2DLayer>(t, Half({1, 24, 10, 8}), Half({1, 24, 10, 8}), {3, 19},
                                          {1, 1}, {7, 1, 11, 1});
     },
     0.0},
    {"300x300 average",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Windows of 8 leave 38 positions of 300, and the last of them covers only 300 - 37 * 8 =
         // 4 rows. Its average would count too much without the correction. Three concatenations
         // double that from 1 to 8 channels.
         return Pool<qir::AvgPool2DLayer>(t, Shape(kSingle, {1, 1, 1, 8}),
                                          Shape(kSingle, {1, 300, 300, 8}), {300, 300}, {300, 300});
     },
     1e-5,
     // The correction, one value per position, is spread over the channels.
     {Kind::AvgPool2DLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer,
      Kind::ElementWiseMulLayer, Kind::AvgPool2DLayer}},
    {"1000x140 average in half", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The plane has 140000 elements, more than the largest half, 65504, so neither the count
         // nor a sum of that size can be held in half. Of the sides, 1000 is a multiple of 8 and
         // 140 is not.
         return Pool<qir::AvgPool2DLayer>(t, Half({1, 1, 1, 4}), Half({1, 1000, 140, 4}),
                                          {140, 1000}, {140, 1000});
     },
     2e-3},
    {"slice",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Begins at row 1, column 2 and channel 3. The begins all differ, so a mix-up of the axes
         // changes the result.
         return t.builder.CreateSlice(Half({1, 3, 3, 4}), t.In(Half({1, 6, 6, 8})),
                                      Int32s(t, {4}, {0, 1, 2, 3}));
     },
     0.0,
     {Kind::LoadLayer}},
    {"strided slice over the plane",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Reads rows 1, 3, 5 and 7 and columns 0, 2, 4 and 6: the begin applies before the
         // stride.
         return t.builder.CreateStridedSlice(Half({1, 4, 4, 16}), t.In(Half({1, 8, 8, 16})),
                                             Int32s(t, {4}, {0, 1, 0, 0}),
                                             Int32s(t, {4}, {1, 2, 2, 1}));
     },
     0.0,
     {Kind::LoadLayer}},
    {"strided slice over the channels",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Takes the channels 1, 3 and so on up to 15. Where a stride over the plane needs one
         // load, one over the channels needs two with a reshape in between.
         return t.builder.CreateStridedSlice(Half({1, 4, 4, 8}), t.In(Half({1, 4, 4, 16})),
                                             Int32s(t, {4}, {0, 0, 0, 1}),
                                             Int32s(t, {4}, {1, 1, 1, 2}));
     },
     0.0,
     {Kind::LoadLayer, Kind::ReshapeLayer, Kind::LoadLayer, Kind::ReshapeLayer}},
    {"strided slice of rank 3",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Rows 1, 3 and 5 and columns 1, 4 and 7. The missing first axis is put in front for the
         // load and removed behind it.
         return t.builder.CreateStridedSlice(Half({3, 3, 5}), t.In(Half({6, 8, 5})),
                                             Int32s(t, {3}, {1, 1, 0}), Int32s(t, {3}, {2, 3, 1}));
     },
     0.0,
     {Kind::ReshapeLayer, Kind::LoadLayer, Kind::ReshapeLayer}},
    {"batch to space", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Blocks of 2 x 2 take 4 images for each output image, so 8 become 2, while 2 x 3
         // positions become 4 x 6.
         return t.builder.CreateBatchToSpace(Half({2, 4, 6, 3}), t.In(Half({8, 2, 3, 3})),
                                             Int32s(t, {2}, {2, 2}),
                                             Int32s(t, {2, 2}, {0, 0, 0, 0}));
     },
     0.0},
    {"batch to space with crops", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // A block of 2 x 3 turns 6 images into one of 4 x 6, and the crop takes one column off
         // its left side, leaving 5.
         return t.builder.CreateBatchToSpace(Half({1, 4, 5, 2}), t.In(Half({6, 2, 2, 2})),
                                             Int32s(t, {2}, {2, 3}),
                                             Int32s(t, {2, 2}, {0, 0, 1, 0}));
     },
     0.0},
    {"padded space to batch", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The padding comes first, making 6 x 6 out of 4 x 4; then each of the 2 x 2 places in a
         // block gives an image of 3 x 3.
         return t.builder.CreateSpaceToBatch(Half({4, 3, 3, 3}), t.In(Half({1, 4, 4, 3})),
                                             Int32s(t, {2}, {2, 2}),
                                             Int32s(t, {2, 2}, {1, 1, 1, 1}));
     },
     0.0},
    {"space to depth",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // One strided load for each of the four places in a block, joined along the channels: 4 *
         // 3 = 12.
         return t.builder.CreateSpaceToDepth(Half({1, 2, 2, 12}), t.In(Half({1, 4, 4, 3})), 2);
     },
     0.0,
     {Kind::LoadLayer, Kind::LoadLayer, Kind::LoadLayer, Kind::LoadLayer, Kind::ConcatLayer}},
    {"depth to space", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return t.builder.CreateDepthToSpace(Half({2, 4, 6, 2}), t.In(Half({2, 2, 3, 8})), 2);
     },
     0.0},
    {"convolution of 600 images",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // With at most 255 images at a time 600 fall into 255, 255 and 90, each a load and a
         // convolution.
         return Convolution<qir::Conv2DLayer>(t, Half({600, 2, 2, 4}), Half({600, 2, 2, 4}),
                                              Half({4, 1, 1, 4}), {1, 1});
     },
     2e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer,
      Kind::Conv2DLayer, Kind::ConcatLayer}},
    // Every chunk keeps the dilation, and is then computed phase by phase.
    {"dilated convolution split by input channels", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // 40 channels make chunks of 16, 16 and 8. A filter of 3 at dilation 2 spans 5 positions,
         // so a padding of 2 keeps the 8 x 8 plane.
         return Convolution<qir::Conv2DLayer>(
             t, Shape(kSingle, {1, 8, 8, 4}), Shape(kSingle, {1, 8, 8, 40}),
             Shape(kSingle, {4, 3, 3, 40}), {1, 1}, {2, 2, 2, 2}, {2, 2});
     },
     1e-4},
    {"quantised convolution split by input channels",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // 24 channels make chunks of 16 and 8. Their partial sums are added before the last
         // convolution brings the total into the output's 8 bits; rounding each part to 8 bits
         // first would lose more.
         return Convolution<qir::Conv2DLayer>(t, Shape(kAsymUInt8, {1, 4, 4, 4}, 0.25f, 128),
                                              Shape(kAsymUInt8, {1, 4, 4, 24}, 0.05f, 128),
                                              Shape(kSymInt8, {4, 3, 3, 24}, 0.01f, 0), {1, 1},
                                              {1, 1, 1, 1});
     },
     0.25,
     {Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer,
      Kind::ElementWiseAddLayer, Kind::Conv2DLayer}},
    {"dilated 1-to-N depthwise convolution", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // One input channel gives four outputs. At dilation 2 the filter spans 5 of 7 positions
         // and leaves 3.
         return Convolution<qir::DepthwiseConv2DLayer>(t, Half({1, 3, 3, 4}), Half({1, 7, 7, 1}),
                                                       Half({1, 3, 3, 4}), {1, 1}, {}, {2, 2});
     },
     2e-3},
    {"dilation 3 at stride 1", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // At dilation 3 the rows fall into phases that are computed apart. 3 does not divide 10,
         // so the phases have 4, 3 and 3 rows, while the 9 columns divide evenly.
         return Convolution<qir::DepthwiseConv2DLayer>(t, Half({1, 10, 9, 8}), Half({1, 10, 9, 8}),
                                                       Half({1, 3, 3, 8}), {1, 1}, {3, 3, 3, 3},
                                                       {3, 3});
     },
     2e-3},
    {"dilation 4 at stride 2", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The filter spans 9 at dilation 4. Over 12 + 4 + 4 rows at stride 2 this gives 6, and
         // over 11 + 3 + 3 columns 5.
         return Convolution<qir::Conv2DLayer>(t, Half({1, 6, 5, 4}), Half({1, 12, 11, 4}),
                                              Half({4, 3, 3, 4}), {2, 2}, {4, 3, 4, 3}, {4, 4});
     },
     4e-3},
    {"filter 2, stride 4, input 9",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The windows start at 0 and 4 and read two positions each, so positions 2, 3 and 6 to 8
         // have no effect on the result.
         return Convolution<qir::Conv2DLayer>(t, Half({1, 2, 2, 4}), Half({1, 9, 9, 4}),
                                              Half({4, 2, 2, 4}), {4, 4});
     },
     2e-3,
     {Kind::Conv2DLayer}},
    {"filter 2, stride 4, input 6",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The sides differ here: two rows at stride 4 down the 6 rows, and one column at stride 3
         // over the 5, reading the columns 0 and 3.
         return Convolution<qir::Conv2DLayer>(t, Half({1, 2, 2, 4}), Half({1, 6, 5, 4}),
                                              Half({4, 2, 1, 4}), {3, 4});
     },
     2e-3,
     {Kind::Conv2DLayer}},
    {"strided pointwise convolution",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // A 1x1 filter at stride 2 looks at every second position only, so a load can pick these
         // out and the convolution runs at stride 1.
         return Convolution<qir::Conv2DLayer>(t, Half({1, 8, 8, 8}), Half({1, 16, 16, 8}),
                                              Half({8, 1, 1, 8}), {2, 2});
     },
     2e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer}},
    // Output rows and columns over the padding read no input: they stay the stride-1
    // convolution's padding.
    {"padded strided pointwise convolution",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Output row r reads input row 2r - 3, so of the 11 rows the first two and the last two
         // lie over the padding and seven read the rows 1 to 13. Column c reads 3c - 1: four
         // columns read input, and one on each side does not.
         return Convolution<qir::Conv2DLayer>(t, Half({1, 11, 6, 8}), Half({1, 15, 13, 8}),
                                              Half({8, 1, 1, 8}), {3, 2}, {3, 2, 3, 1});
     },
     2e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer}},
    {"grouped convolution",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // 16 input channels over filters of 4 make four groups of two outputs each, hence four
         // pairs of a load and a convolution.
         return Convolution<qir::GroupConv2DLayer>(t, Half({1, 4, 4, 8}), Half({1, 6, 6, 16}),
                                                   Half({8, 3, 3, 4}), {1, 1});
     },
     2e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer,
      Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::ConcatLayer}},
    {"quantised grouped convolution with per-channel scales", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Two groups of two outputs: the first must take the scales 0.01 and 0.02 and the second
         // 0.03 and 0.04. Static, as the parameters only view the array.
         static const float kScales[] = {0.01f, 0.02f, 0.03f, 0.04f};
         Shape filter(kSymInt8, {4, 3, 3, 3});
         filter.SetQuantParams(qir::QuantParams(kScales, {0}));
         return Convolution<qir::GroupConv2DLayer>(t, Shape(kAsymUInt8, {1, 3, 3, 4}, 0.1f, 128),
                                                   Shape(kAsymUInt8, {1, 5, 5, 6}, 0.05f, 128),
                                                   filter, {1, 1});
     },
     0.1},
    {"fully connected",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return t.builder.CreateFullyConnected(Half({3, 6}), t.In(Half({3, 10})),
                                               t.Const(Half({6, 10}), Ramp(60, -0.5, 1.0 / 60)),
                                               t.Const(Half({6}), Ramp(6, -0.25, 0.125)));
     },
     2e-3,
     {Kind::ReshapeLayer, Kind::Conv2DLayer, Kind::ReshapeLayer}},
    {"quantisation on 2.0",
     TargetId::KRIX_2_0,
     [](LegalizerTest& t) {
         return t.builder.CreateQuantize(Shape(kSymInt8, {1, 2, 2, 8}, 1.0f / 64, 0),
                                         t.In(Half({1, 2, 2, 8})));
     },
     1.0 / 64,
     {Kind::Conv2DLayer}},
    {"quantisation on 3.0",
     TargetId::KRIX_3_0,
     [](LegalizerTest& t) {
         // The same conversion as on 2.0 above, but to a depthwise convolution: the version
         // decides which of the two is emitted.
         return t.builder.CreateQuantize(Shape(kSymInt8, {1, 2, 2, 8}, 1.0f / 64, 0),
                                         t.In(Half({1, 2, 2, 8})));
     },
     1.0 / 64,
     {Kind::DepthwiseConv2DLayer}},
    {"dequantisation of rank 2 on 1.7",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         // The input of rank 2 is given a plane for the convolution, and the result goes back to
         // [4, 16].
         return t.builder.CreateDequantize(Half({4, 16}),
                                           t.In(Shape(kAsymUInt8, {4, 16}, 0.03f, 100)));
     },
     2e-3,
     {Kind::ReshapeLayer, Kind::Conv2DLayer, Kind::ReshapeLayer}},
    {"requantisation to a wider type",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // From 8 to 16 bits the width changes, so a convolution is expected and not the
         // channel-wise sum of the last case.
         return t.builder.CreateRequantize(
             Shape(DataType(DataType::Int16, true), {1, 3, 3, 4}, 0.001f, 0),
             t.In(Shape(kAsymUInt8, {1, 3, 3, 4}, 0.02f, 120)));
     },
     0.001,
     {Kind::Conv2DLayer}},
    {"transposed convolution of stride 2",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // A stride of 2 has 2 x 2 phases. Each is an ordinary convolution over a part of the
         // filter, and the store puts the results in alternate rows and columns. The extent is 3 *
         // 2 + 3 - 1 = 8.
         return Convolution<qir::TransposeConv2DLayer>(t, Half({1, 8, 8, 4}), Half({1, 4, 4, 3}),
                                                       Half({4, 3, 3, 3}), {2, 2}, {1, 1, 0, 0});
     },
     4e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer,
      Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::StoreLayer}},
    {"transposed convolution of stride 3", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Nine phases over a filter of 4, which 3 does not divide, so the phases get different
         // numbers of taps: 2, 1 and 1 along each side. The extent is 3 * 3 + 4 - 2 = 11.
         return Convolution<qir::TransposeConv2DLayer>(t, Half({1, 11, 11, 2}), Half({1, 4, 4, 2}),
                                                       Half({2, 4, 4, 2}), {3, 3}, {1, 1, 1, 1});
     },
     4e-3},
    // Stride 4 over a filter of 3: a phase in four meets no tap and is the bias alone.
    {"transposed convolution of stride 4", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Convolution<qir::TransposeConv2DLayer>(t, Half({1, 15, 15, 2}), Half({1, 4, 4, 2}),
                                                       Half({2, 3, 3, 2}), {4, 4});
     },
     4e-3},
    {"quantised transposed convolution", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Convolution<qir::TransposeConv2DLayer>(
             t, Shape(kAsymUInt8, {1, 7, 7, 4}, 0.1f, 128),
             Shape(kAsymUInt8, {1, 4, 4, 4}, 0.05f, 128), Shape(kSymInt8, {4, 3, 3, 4}, 0.01f, 0),
             {2, 2}, {1, 1, 1, 1});
     },
     0.1},
    {"requantisation in one width",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // UInt8 to UInt8 is one width, so the conversion is done by the sum alone. The tolerance
         // is one step of the new scale.
         return t.builder.CreateRequantize(Shape(kAsymUInt8, {1, 3, 3, 4}, 0.03f, 90),
                                           t.In(Shape(kAsymUInt8, {1, 3, 3, 4}, 0.02f, 120)));
     },
     0.03,
     {Kind::ChannelWiseAddLayer}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CalledRewriteTest, ::testing::ValuesIn(kCalledRewriteCases),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& letter : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(letter))) {
                                     letter = '_';
                                 }
                             }
                             return name;
                         });

class VersionRuleTest : public LegalizerTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(VersionRuleTest, EndsAndKeepsTheValues) {
    const RuleCase& c = GetParam();
    Out(c.build(*this));
    // V1_X::Legalizer chooses between the rewrites by itself, so these cases hold its choices,
    // where the suite above calls the rewrites directly.
    ExpectSameValues<V1_X::Legalizer>(c.kind, c.tolerance, c.low, c.high);
    if (!c.kinds.empty()) {
        EXPECT_EQ(Kinds(), c.kinds);
    }
}

qir::Layer* Mean(LegalizerTest& t, const Shape& output, const Shape& input,
                 std::initializer_list<int64_t> axes, bool keepDims) {
    return t.builder.CreateMean(output, t.In(input), Axes(t, axes), keepDims);
}

const RuleCase kVersionRuleCases[] = {
    // 100 = 5 x 20: one local 5 x 5 pool, then the 20 x 20 plane at once.
    {"float mean of a 100x100 plane",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Mean(t, Shape(kSingle, {1, 1, 1, 8}), Shape(kSingle, {1, 100, 100, 8}), {1, 2},
                     true);
     },
     1e-5,
     {Kind::AvgPool2DLayer, Kind::AvgPool2DLayer}},
    // A prime above 64 leaves no local pool.
    {"float mean of a 67-wide plane",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The axes are given in the order 2, 1, which must make no difference: both belong to the
         // plane.
         return Mean(t, Shape(kSingle, {1, 1, 1, 4}), Shape(kSingle, {1, 6, 67, 4}), {2, 1}, true);
     },
     1e-5,
     {Kind::AvgPool2DLayer}},
    {"mean over H and W of a batch of 2 without kept extents",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         return Mean(t, Half({2, 8}), Half({2, 5, 6, 8}), {1, 2}, false);
     },
     2e-3,
     {Kind::AvgPool2DLayer, Kind::ReshapeLayer}},
    {"quantised mean over axes counted from the end",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // For a rank of 4 the axes -3 and -2 are H and W. The output has its own zero point, and
         // the tolerance lies just above one of its steps.
         return Mean(t, Shape(kAsymUInt8, {2, 1, 1, 8}, 0.02f, 120),
                     Shape(kAsymUInt8, {2, 5, 6, 8}, 0.02f, 128), {-3, -2}, true);
     },
     0.021,
     {Kind::AvgPool2DLayer}},
    {"fully connected of 3 rows",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return t.builder.CreateFullyConnected(Half({3, 8}), t.In(Half({3, 16})),
                                               t.Const(Half({8, 16}), Ramp(128, -0.5, 1.0 / 128)),
                                               t.Const(Half({8}), Ramp(8, -0.25, 0.0625)));
     },
     2e-3,
     {Kind::ReshapeLayer, Kind::Conv2DLayer, Kind::ReshapeLayer}},
    {"1x1 minimum pool of stride 2",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // The minimum of one element is that element, so all that is left is to read every second
         // row and column.
         return Pool<qir::MinPool2DLayer>(t, Half({1, 4, 4, 16}), Half({1, 8, 8, 16}), {1, 1},
                                          {2, 2});
     },
     0.0,
     {Kind::LoadLayer}},
    {"13x13 minimum pool padded by 6",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Pool<qir::MinPool2DLayer>(t, Half({1, 20, 20, 8}), Half({1, 20, 20, 8}), {13, 13},
                                          {1, 1}, {6, 6, 6, 6});
     },
     0.0,
     {Kind::MinPool2DLayer, Kind::MinPool2DLayer}},
    {"1x1 average pool of stride 2",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Pool<qir::AvgPool2DLayer>(t, Half({1, 4, 4, 16}), Half({1, 8, 8, 16}), {1, 1},
                                          {2, 2});
     },
     0.0,
     {Kind::LoadLayer}},
    {"dilated convolution in software", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Set while the layer is built, before a legalizer is made from the options.
         t.options.useSwDilatedConv = true;
         return Convolution<qir::Conv2DLayer>(t, Half({1, 6, 6, 4}), Half({1, 10, 10, 8}),
                                              Half({4, 3, 3, 8}), {1, 1}, {}, {2, 2});
     },
     4e-3},
    {"grouped convolution of 2 groups",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Filters of 4 input channels over 8 give two groups, each with its own padding of 1 as
         // in the whole layer.
         return Convolution<qir::GroupConv2DLayer>(t, Half({1, 6, 6, 8}), Half({1, 6, 6, 8}),
                                                   Half({8, 3, 3, 4}), {1, 1}, {1, 1, 1, 1});
     },
     4e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::ConcatLayer}},
    {"grouped convolution of 4 groups and 300 images", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // 300 images and four groups in one layer, so a split of the images and one of the groups
         // have to work together. Only the values are held.
         return Convolution<qir::GroupConv2DLayer>(t, Half({300, 2, 2, 8}), Half({300, 2, 2, 8}),
                                                   Half({8, 1, 1, 2}), {1, 1});
     },
     4e-3},
    {"strided pointwise convolution",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Convolution<qir::Conv2DLayer>(t, Half({1, 4, 4, 8}), Half({1, 8, 8, 8}),
                                              Half({8, 1, 1, 8}), {2, 2});
     },
     2e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer}},
    {"direct transposed convolution of stride 2",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         // Asks for the transposed convolution in software; the same layer without the option is
         // the case that follows.
         t.options.useSwDeconv = true;
         return Convolution<qir::TransposeConv2DLayer>(t, Half({1, 8, 8, 4}), Half({1, 4, 4, 3}),
                                                       Half({4, 3, 3, 3}), {2, 2}, {1, 1, 0, 0});
     },
     4e-3,
     {Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::LoadLayer,
      Kind::Conv2DLayer, Kind::LoadLayer, Kind::Conv2DLayer, Kind::StoreLayer}},
    // The accelerator's transposed convolution unless software is asked for.
    {"transposed convolution in hardware",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Convolution<qir::TransposeConv2DLayer>(t, Half({1, 8, 8, 4}), Half({1, 4, 4, 3}),
                                                       Half({4, 3, 3, 3}), {2, 2}, {1, 1, 0, 0});
     },
     4e-3,
     {Kind::TransposeConv2DVariant}},
    {"run-time asymmetric filter",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         const Shape output(kAsymUInt8, {1, 2, 2, 4}, 0.25f, 128);
         // Input and filter are both graph inputs, made in separate statements so that the data is
         // input 0 and the filter input 1. Its values being unknown here, the zero point of the
         // filter cannot be worked into a constant.
         qir::Tensor* const input = t.In(Shape(kAsymUInt8, {1, 4, 4, 8}, 0.05f, 128));
         qir::Tensor* const filter = t.In(Shape(kAsymUInt8, {4, 3, 3, 8}, 0.01f, 120));
         qir::Constant* const bias =
             t.Const(Shape(DataType(DataType::Int32, true), {4}, 0.0005f, 0), {0.0, 0.25, -0.5, 1});
         return t.builder.CreateConv2D(output, input, filter, bias, {1, 1}, {}, {1, 1});
     },
     0.251,
     // Both requantisations to 16 bits become convolutions in turn.
     {Kind::Conv2DLayer, Kind::Conv2DLayer, Kind::Conv2DLayer}},
    {"run-time asymmetric depthwise filter",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         const Shape output(kAsymUInt8, {1, 2, 2, 8}, 0.0625f, 128);
         // The bias step 0.0005 is again 0.05 times 0.01. The output step of 0.0625 is finer than
         // in the case before, and the tolerance lies just above it.
         qir::Tensor* const input = t.In(Shape(kAsymUInt8, {1, 4, 4, 8}, 0.05f, 100));
         qir::Tensor* const filter = t.In(Shape(kAsymUInt8, {1, 3, 3, 8}, 0.01f, 140));
         qir::Constant* const bias =
             t.Const(Shape(DataType(DataType::Int32, true), {8}, 0.0005f, 0), Ramp(8, -0.5, 0.125));
         return t.builder.CreateDepthwiseConv2D(output, input, filter, bias, {1, 1}, {}, {1, 1});
     },
     0.0626,
     {Kind::Conv2DLayer, Kind::Conv2DLayer, Kind::DepthwiseConv2DLayer}},
};

INSTANTIATE_TEST_SUITE_P(Cases, VersionRuleTest, ::testing::ValuesIn(kVersionRuleCases),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& letter : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(letter))) {
                                     letter = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(LegalizerTest, LocalPoolsShrinkAFloatPlaneTo64) {
    Out(Mean(*this, Shape(kSingle, {1, 1, 1, 8}), Shape(kSingle, {1, 100, 100, 8}), {1, 2}, true));
    // The number of passes is of no interest here, only the pools that result.
    LegalizeToFixedPoint<V1_X::Legalizer>(TargetId::KRIX_2_1);
    std::vector<std::pair<NNSize, NNSize>> windows;
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (const auto* pool = qir::dyn_cast<qir::AvgPool2DLayer>(&layer)) {
            windows.emplace_back(pool->mFilterShape, pool->mStride);
        }
    }
    // 100 is cut to 20 by a 5 x 5 pool that moves by its own size, so no element counts twice. The
    // 20 x 20 that are left are averaged at once, where the stride of 1 has nothing to move over.
    const std::vector<std::pair<NNSize, NNSize>> expected = {{{5, 5}, {5, 5}}, {{20, 20}, {1, 1}}};
    EXPECT_EQ(windows, expected);
    EXPECT_TRUE(V1_X::IsShrinkableByLocalPooling(100));
    // 66 has small divisors, 6 for one, while 67 is a prime and 134 is twice that prime: halved it
    // is still above 64, and no local pool takes it further.
    EXPECT_TRUE(V1_X::IsShrinkableByLocalPooling(66));
    EXPECT_FALSE(V1_X::IsShrinkableByLocalPooling(67));
    EXPECT_FALSE(V1_X::IsShrinkableByLocalPooling(134));
    // The largest divisor up to 8 is 5 for 100, 1 for 67 and 8 for 48. 1 stands for no local pool
    // at all.
    EXPECT_EQ(V1_X::GetMaxPoolingFilterSize(100), 5U);
    EXPECT_EQ(V1_X::GetMaxPoolingFilterSize(67), 1U);
    EXPECT_EQ(V1_X::GetMaxPoolingFilterSize(48), 8U);
    // One side above 64 is enough, and 64 itself is not. A quantised plane is not shrunk, however
    // large it is.
    EXPECT_TRUE(V1_X::NeedShrink(Half({1, 65, 1, 4})));
    EXPECT_FALSE(V1_X::NeedShrink(Half({1, 64, 64, 4})));
    EXPECT_FALSE(V1_X::NeedShrink(Shape(kAsymUInt8, {1, 100, 100, 4})));
}

TEST_F(LegalizerTest, TheVersionsLegalizerKeepsWhatTheAcceleratorRuns) {
    // Four rows of a constant filter make one fully connected command.
    qir::Layer* const fc = builder.CreateFullyConnected(
        Half({4, 8}), In(Half({4, 16})), Const(Half({8, 16}), Ramp(128, -0.5, 1.0 / 128)),
        Const(Half({8}), Ramp(8, -0.25, 0.0625)));
    // A mean over the channels runs only from KRIX 2.0 on.
    qir::Layer* const channelMean = Mean(*this, Half({1, 4, 4, 1}), Half({1, 4, 4, 8}), {3}, true);
    qir::Layer* const batchMean = Mean(*this, Half({1, 4, 4, 8}), Half({2, 4, 4, 8}), {0}, true);
    qir::Layer* const conv = Convolution<qir::Conv2DLayer>(
        *this, Half({1, 4, 4, 8}), Half({1, 4, 4, 64}), Half({8, 3, 3, 64}), {1, 1}, {1, 1, 1, 1});
    // With an 8-bit input 5000 channels are within the limit of the command.
    qir::Layer* const wide =
        Convolution<qir::Conv2DLayer>(*this, Shape(kAsymUInt8, {1, 1, 1, 16}, 0.5f, 128),
                                      Shape(kAsymUInt8, {1, 1, 1, 5000}, 0.5f, 128),
                                      Shape(kSymInt8, {16, 1, 1, 5000}, 0.01f), {1, 1});
    // An empty list from Convert means that the layer is kept. No outputs are set because nothing
    // is evaluated, and each layer gets a legalizer of its own.
    for (qir::Layer* const layer : {fc, channelMean, batchMean, conv, wide}) {
        V1_X::Legalizer legalizer(context, TargetId::KRIX_1_7, options);
        EXPECT_TRUE(legalizer.Convert(*layer).first.empty()) << layer->GetName();
    }
}

TEST_F(LegalizerTest, SixteenBitChunksStayBelowTheirChannelLimit) {
    Out(Convolution<qir::Conv2DLayer>(*this, Shape(kSymInt16, {1, 1, 1, 16}, 0.5f),
                                      Shape(kSymInt16, {1, 1, 1, 5000}, 0.001f),
                                      Shape(kSymInt16, {16, 1, 1, 5000}, 0.0005f), {1, 1}));
    // The capture has to exist before the legalisation writes its messages.
    const test::LogCapture log;
    // One step of the output, 0.5, is allowed, and the factor leaves room for the rounding of the
    // comparison itself.
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 0.5 * 1.001);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("The split IC size 5000 should be less than "
                                                 "4095, legalized to 4064"));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(" has IC split and quantized model will have "
                                                 "catastrophic accuracy issue!"));
    std::vector<uint32_t> chunks;
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (const auto* chunk = qir::dyn_cast<qir::Conv2DLayer>(&layer)) {
            chunks.push_back(chunk->GetFilter()->GetShape().GetDimensions().GetLastSize());
        }
    }
    // 4064 is 127 * 32, the largest multiple of 32 below 4095, and 936 channels remain for the
    // second chunk.
    EXPECT_EQ(chunks, (std::vector<uint32_t>{4064, 936}));
}

TEST_F(LegalizerTest, ReshapesAndTransposesKeepTheOperandsTypeAndQuantisation) {
    qir::Tensor* const input = In(Shape(kAsymUInt8, {2, 3, 4, 5}, 0.5f, 100));
    qir::LayerList layers;
    // This builder fills a list of its own, so the layers made here do not enter the graph.
    qir::LayerBuilder b(context, layers);
    const qir::ReshapeLayer* const reshape = V1_X::MakeReshape(b, input, {1, 6, 4, 5});
    EXPECT_EQ(reshape->GetResult(0)->GetShape(), Shape(kAsymUInt8, {1, 6, 4, 5}, 0.5f, 100));
    // Axis i of the result is axis perm[i] of the input: 2, 5, 3, 4 out of 2, 3, 4, 5. Only the
    // order changes, so scale and zero point stay.
    const qir::TransposeLayer* const transpose = V1_X::MakeTranspose(b, input, {0, 3, 1, 2});
    EXPECT_EQ(transpose->GetResult(0)->GetShape(), Shape(kAsymUInt8, {2, 5, 3, 4}, 0.5f, 100));
    const auto* const perm = qir::cast<qir::Constant>(transpose->GetOperand(1));
    EXPECT_EQ(perm->GetShape().GetDataType(), DataType(DataType::Int32));
    EXPECT_THAT(perm->GetData<int32_t>(), ::testing::ElementsAre(0, 3, 1, 2));
}

/// Fits a trial of at most `most` channels, counting the trials.
struct ChannelBound {
    uint32_t most;
    // Shared, so that copies of the bound count into one number and the test can read it through
    // its own.
    std::shared_ptr<int> trials = std::make_shared<int>(0);

    bool operator()(TargetId::Kind, const compiler::CompilerOptions&,
                    const qir::Layer& layer) const {
        // Counts before it decides, so trials that do not fit are counted too.
        ++*trials;
        return layer.GetOperand(0)->GetShape().GetDimensions().GetLastSize() <= most;
    }
};

TEST_F(LegalizerTest, TheChannelSearchFindsAMultipleOfTheGranuleThatFits) {
    qir::Conv2DLayer* const conv = qir::cast<qir::Conv2DLayer>(Convolution<qir::Conv2DLayer>(
        *this, Half({1, 2, 2, 4}), Half({1, 2, 2, 300}), Half({4, 1, 1, 300}), {1, 1}));
    // Builds the trial convolution for a given number of channels. The search decides which
    // numbers to ask for.
    const auto make = [conv](auto& trier, uint32_t count) -> const qir::Layer& {
        return trier.MakeConv2D(*conv, count);
    };
    // The bounds lie around the points where the result changes: nothing fits, below, at and just
    // above the granule of 16, one below all the channels, and all of them.
    for (const uint32_t most : {0U, 1U, 5U, 16U, 17U, 31U, 130U, 299U, 300U, 1000U}) {
        const ChannelBound bound{most};
        KRIXBufferTrier<ChannelBound> trier(context, TargetId::KRIX_2_1, options, bound);
        const test::LogCapture log;
        const uint32_t found = trier.FindChannels(300, 16, make);
        if (most == 0) {
            EXPECT_EQ(found, 0U);
            EXPECT_THAT(log.Text(), ::testing::HasSubstr("Cannot find any input channel setting "
                                                         "for fitting KRIX buffer."));
        } else if (most >= 300) {
            // The full number is taken as it is, although 300 is no multiple of 16.
            EXPECT_EQ(found, 300U);
        } else if (most <= 16) {
            // At or below the granule the count is used as found.
            EXPECT_EQ(found, most);
        } else {
            // Above it, the search stops within a granule of the bound and rounds down.
            EXPECT_EQ(found % 16, 0U) << most;
            EXPECT_LE(found, most);
            // Stopping costs less than one granule and rounding down less than another, so the
            // result is less than 32 below the bound. For 31 that allows only 16.
            EXPECT_GT(found + 32, most) << most;
        }
        // Halving 300 takes about nine steps, while trying the granules one by one would take up
        // to nineteen.
        EXPECT_LE(*bound.trials, 12) << most;
    }
}

TEST_F(LegalizerTest, DepthwiseTrialsKeepTheMultiplier) {
    qir::DepthwiseConv2DLayer* const dw =
        qir::cast<qir::DepthwiseConv2DLayer>(Convolution<qir::DepthwiseConv2DLayer>(
            *this, Half({1, 4, 4, 64}), Half({1, 6, 6, 32}), Half({1, 3, 3, 64}), {1, 1}));
    KRIXBufferTrier<ChannelBound> trier(context, TargetId::KRIX_2_1, options, {1000});
    // 32 inputs and 64 outputs are a multiplier of 2, so a trial of 8 inputs needs 16 filter
    // channels, 16 biases and 16 outputs. With 8 of them it would look smaller than the chunk it
    // stands for.
    const qir::Layer& trial = trier.MakeDWConv2D(*dw, 8);
    EXPECT_EQ(trial.GetOperand(0)->GetShape().GetDimensions(), qir::Dimensions({1, 6, 6, 8}));
    EXPECT_EQ(trial.GetOperand(1)->GetShape().GetDimensions(), qir::Dimensions({1, 3, 3, 16}));
    EXPECT_EQ(trial.GetOperand(2)->GetShape().GetDimensions(), qir::Dimensions({16}));
    EXPECT_EQ(trial.GetResult(0)->GetShape().GetDimensions(), qir::Dimensions({1, 4, 4, 16}));
    EXPECT_TRUE(qir::cast<qir::Constant>(trial.GetOperand(1))->GetShape().GetQuantParams() ==
                qir::QuantParams());
}

TEST_F(LegalizerTest, TheConstantsOfATrialAreZerosOfTheirOwn) {
    // Small operands take slices of the shared zeros; one beyond them takes a block of its own.
    const uint32_t wide = static_cast<uint32_t>(SharedZeroBytes().size() / (8 * 64 * 2) + 8);
    qir::DepthwiseConv2DLayer* const dw =
        qir::cast<qir::DepthwiseConv2DLayer>(Convolution<qir::DepthwiseConv2DLayer>(
            *this, Half({1, 8, 64, 64}), Half({1, 8, 64, 64}), Half({1, 3, 3, 64}), {1, 1}));
    KRIXBufferTrier<ChannelBound> trier(context, TargetId::KRIX_2_1, options, {1000});
    // The trial's input takes 8 * 64 * 2 = 1024 bytes a channel, so `wide` goes beyond the shared
    // zeros by more than 7168 bytes, whatever their size is.
    for (const uint32_t channels : {8U, 64U, wide}) {
        SCOPED_TRACE(channels);
        const qir::Layer& trial = trier.MakeDWConv2D(*dw, channels);
        std::vector<ArrayRef<uint8_t>> constants;
        for (const size_t slot : {0, 1, 2}) {
            const ArrayRef<uint8_t> bytes =
                qir::cast<qir::Constant>(trial.GetOperand(slot))->GetRawData();
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 16, 0U);
            EXPECT_TRUE(std::ranges::all_of(bytes, [](uint8_t byte) { return byte == 0; }));
            // Compares with all the operands before it. Ranges that merely touch are allowed;
            // sharing a byte is not, although all of them are zeros.
            for (const ArrayRef<uint8_t> other : constants) {
                EXPECT_TRUE(bytes.data() + bytes.size() <= other.data() ||
                            other.data() + other.size() <= bytes.data());
            }
            constants.push_back(bytes);
        }
    }
}

TEST_F(LegalizerTest, LargePoolsOutsideTheCascadesStay) {
    // Padded by less than its window: the output is smaller than the input.
    Out(Pool<qir::MaxPool2DLayer>(*this, Half({1, 14, 14, 8}), Half({1, 20, 20, 8}), {13, 13},
                                  {1, 1}, {3, 3, 3, 3}));
    // Strided, and a window within the kernel limit.
    Out(Pool<qir::MaxPool2DLayer>(*this, Half({1, 1, 1, 8}), Half({1, 20, 20, 8}), {20, 20},
                                  {2, 2}));
    // At stride 1 and with its extents kept like a pool that would be split, but 7 wide and so
    // within the limit of 8.
    Out(Pool<qir::MaxPool2DLayer>(*this, Half({1, 20, 20, 8}), Half({1, 20, 20, 8}), {7, 7}, {1, 1},
                                  {3, 3, 3, 3}));
    // Quantised averages keep their one pool, and so does a plane within the limit.
    Out(Pool<qir::AvgPool2DLayer>(*this, Shape(kAsymUInt8, {1, 1, 1, 8}, 0.1f, 0),
                                  Shape(kAsymUInt8, {1, 200, 200, 8}, 0.1f, 0), {200, 200},
                                  {200, 200}));
    Out(Pool<qir::AvgPool2DLayer>(*this, Half({1, 1, 1, 8}), Half({1, 100, 128, 8}), {128, 100},
                                  {128, 100}));
    // 0 passes for the graph as a whole, so a single pool that was rewritten would fail the test.
    EXPECT_EQ(LegalizeToFixedPoint<CallingLegalizer>(TargetId::KRIX_2_1), 0);
}

/// A global average of a 300 x 300 plane under the limit that `word` gives.
class CascadedAverageTest : public LegalizerTest,
                            public ::testing::WithParamInterface<const char*> {
public:
    void SetUp() override {
        // The options are built from a pointer to the parse result, so that is a member of the
        // fixture and not a local of this method.
        result = Options::Parse({"qavren", GetParam()});
        options = compiler::CompilerOptions(&result);
        Out(Pool<qir::AvgPool2DLayer>(*this, Shape(kSingle, {1, 1, 1, 2}),
                                      Shape(kSingle, {1, 300, 300, 2}), {300, 300}, {300, 300}));
    }

    cxxopts::ParseResult result;
};

TEST_P(CascadedAverageTest, PoolsDownToTheLimit) {
    const std::string word = GetParam();
    if (word == "--cascaded-pooling=400") {
        // 300 is within a limit of 400, so the one pool stays. ExpectSameValues would not do here,
        // since it demands a pass that changes something.
        EXPECT_EQ(LegalizeToFixedPoint<CallingLegalizer>(TargetId::KRIX_2_1), 0);
        return;
    }
    ExpectSameValues<CallingLegalizer>(TargetId::KRIX_2_1, 1e-5);
    const std::vector<Kind> kinds = Kinds();
    // 300 to 38 and then, under a limit below the kernel of 8, 38 to 5; one pool of the rest.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::AvgPool2DLayer),
              word == "--cascaded-pooling=2" ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(Limits, CascadedAverageTest,
                         ::testing::Values("--cascaded-pooling", "--cascaded-pooling=400",
                                           "--cascaded-pooling=2"));

TEST_F(LegalizerTest, SlicesOfLowerRankLoadAtTheirRightAlignedBegin) {
    qir::SliceLayer* const slice =
        builder.CreateSlice(Half({2, 3}), In(Half({4, 8})), Int32s(*this, {2}, {1, 4}));
    Out(slice);
    CallingLegalizer legalizer(context, TargetId::KRIX_2_1, options);
    auto [layers, results] = legalizer.Convert(*slice);
    ASSERT_EQ(layers.size(), 1U);
    const auto& load = qir::cast<qir::LoadLayer>(layers.front());
    // The begin [1, 4] of rank 2 belongs to the last two of the four axes, and those in front
    // begin at 0.
    EXPECT_EQ(load.mOffset, (NNTesseract{0, 0, 1, 4}));
    // Without strides the load steps by one along each of its axes.
    EXPECT_EQ(load.mPitchMultiplier, (NNMultiplier{1, 1, 1}));
}

TEST_F(LegalizerTest, QuantisationConvolutionsAreMarkedAsDummies) {
    qir::Layer* const quantize =
        builder.CreateQuantize(Shape(kSymInt8, {1, 2, 2, 8}, 0.1f, 0), In(Half({1, 2, 2, 8})));
    Out(quantize);
    CallingLegalizer legalizer(context, TargetId::KRIX_2_1, options);
    auto [layers, results] = legalizer.Convert(*quantize);
    ASSERT_EQ(layers.size(), 1U);
    const qir::Attribute* const mark =
        layers.front().GetAttr(qir::Identifier::Get(context, "IsDummyConv"));
    // Stops the test when the mark is missing, as the lines below read through the pointer.
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(qir::isa<qir::AttrBool>(mark));
    EXPECT_TRUE(qir::cast<qir::AttrBool>(mark)->GetValue());
}

/// Converts quantisation layers with a channel limit of 16.
class SixteenChannelLegalizer : public LegalizerBase {
public:
    using LegalizerBase::LegalizerBase;

    // The limit is lowered to 16 so that both sides of it can be tried with 16 and 17 channels.
    void VisitQuantizeLayer(const qir::QuantizeLayer& layer) override {
        LegalizeQuantOrRequantToConv2D(layer, 16);
    }

    void VisitDequantizeLayer(const qir::DequantizeLayer& layer) override {
        LegalizeDequantToConv2D(layer, 16);
    }
};

TEST_F(LegalizerTest, ConversionsOfTheWidthOverMoreChannelsThanTheLimitStay) {
    const struct {
        const char* what;
        std::function<qir::Layer*(uint32_t channels)> build;
        size_t layers16;  ///< What 16 channels become; 17 are kept, unless the width is kept.
        size_t layers17;
    } kCases[] = {
        {"quantize to 8 bits",
         [&](uint32_t c) {
             // Of rank 2, so the convolution comes with a reshape on either side and three layers
             // are counted.
             return builder.CreateQuantize(Shape(kSymInt8, {1, c}, 0.1f, 0), In(Half({1, c})));
         },
         3, 0},
        {"dequantize from 8 bits",
         [&](uint32_t c) {
             return builder.CreateDequantize(Half({1, 1, 1, c}),
                                             In(Shape(kAsymUInt8, {1, 1, 1, c}, 0.5f, 128)));
         },
         1, 0},
        // A depthwise filter holds one element a channel.
        {"quantize within 16 bits",
         [&](uint32_t c) {
             // Half to Int16 keeps the width of 16 bits, and the limit of channels does not apply.
             return builder.CreateQuantize(Shape(kSymInt16, {1, 1, 1, c}, 0.1f, 0),
                                           In(Half({1, 1, 1, c})));
         },
         1, 1},
    };
    for (const auto& entry : kCases) {
        for (const uint32_t channels : {16U, 17U}) {
            SixteenChannelLegalizer legalizer(context, TargetId::KRIX_2_1, options);
            const size_t expected = channels == 16 ? entry.layers16 : entry.layers17;
            // 0 layers means that the conversion is kept. The legalizer is made anew for every
            // number of channels.
            EXPECT_EQ(legalizer.Convert(*entry.build(channels)).first.size(), expected)
                << entry.what << ", " << channels << " channels";
        }
    }
}

// A split of the input channels of a conversion to 8 bits would end in a requantisation of the
// 16-bit partial sums of every channel, which is the same convolution again, and one from 8 bits
// would hold the square of the channels in its columns: a conversion that does not fit runs over
// slices of the channels instead, each through its block of the identity, and no filter of the
// whole square is built.
TEST_F(LegalizerTest, AConversionConvolutionThatDoesNotFitRunsOverSlicesOfTheChannels) {
    const struct {
        const char* what;
        std::function<qir::Layer*()> build;
        uint32_t channels;
        uint16_t one;                ///< The identity's 1 in the filter's element type.
        std::vector<uint32_t> runs;  ///< Empty where only their sum and sameness are checked.
    } kCases[] = {
        // The search halves from 2049 down to a fitting 2033 within a granule of 16 of the first
        // that does not fit, and rounds it down to 2032. A half-precision 1 is 0x3C00.
        {"quantize half to 8 bits",
         [&] {
             return builder.CreateQuantize(Shape(kAsymUInt8, {1, 1, 1, 2049}, 1.0f / 256, 0),
                                           In(Half({1, 1, 1, 2049})));
         },
         2049,
         0x3C00,
         {2032, 17}},
        {"dequantize 8 bits to half",
         [&] {
             return builder.CreateDequantize(Half({1, 4100}),
                                             In(Shape(kAsymUInt8, {1, 4100}, 0.5f, 128)));
         },
         4100,
         1,
         {}},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.what);
        V1_X::Legalizer legalizer(context, TargetId::KRIX_2_1, options);
        // A second trier, apart from the one the legalizer uses, checks that each convolution it
        // emitted does fit.
        KRIXBufferTrier<> trier(context, TargetId::KRIX_2_1, options);
        const test::LogCapture log;
        const qir::LayerList layers = legalizer.Convert(*entry.build()).first;
        std::vector<uint32_t> runs;
        for (const qir::Layer& layer : layers) {
            const auto* const conv = qir::dyn_cast<qir::Conv2DLayer>(&layer);
            if (conv == nullptr) {
                continue;
            }
            EXPECT_TRUE(trier.Fits(*conv));
            const auto& filter = qir::cast<qir::Constant>(*conv->GetFilter());
            const uint32_t channels = filter.GetShape().GetDimensions().GetLastSize();
            // The filter must be square, channels by channels. This stops the test otherwise,
            // since the rows below are read on that assumption.
            ASSERT_EQ(filter.GetShape().GetDimensions().GetSize(), uint64_t{channels} * channels);
            // Each row of the identity: its 1, little-endian, at its own place, zeros elsewhere.
            const ArrayRef<uint8_t> bytes = filter.GetRawData();
            const uint32_t size = filter.GetDataSize();
            // Holds the one row that is expected next. It is moved along instead of building the
            // whole square, which would be over four million elements for 2032 channels.
            std::vector<uint8_t> expected(size_t{channels} * size, 0);
            for (uint32_t row = 0; row < channels; ++row) {
                for (uint32_t byte = 0; byte < size; ++byte) {
                    // Takes the bytes of the 1 from the lowest up: 0x3C00 gives 0x00 and then
                    // 0x3C.
                    expected[row * size + byte] = static_cast<uint8_t>(entry.one >> (8 * byte));
                }
                const uint8_t* const at = bytes.data() + size_t{row} * channels * size;
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), at)) << "row " << row;
                // Clears the 1 of this row, so the next iteration starts from zeros and sets only
                // its own.
                std::fill_n(expected.begin() + row * size, size, 0);
            }
            runs.push_back(channels);
        }
        ASSERT_GT(runs.size(), 1U);
        if (!entry.runs.empty()) {
            EXPECT_EQ(runs, entry.runs);
        }
        EXPECT_EQ(std::accumulate(runs.begin(), runs.end(), 0U), entry.channels);
        // All runs but the last have the same length, and the last takes what is left over, such
        // as 17 after 2032.
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end() - 1,
                                [&](uint32_t run) { return run == runs.front(); }));
        // No constant of the long form is wider than its widest run's filter.
        const uint64_t widest = uint64_t{runs.front()} * runs.front();
        for (const qir::Layer& layer : layers) {
            for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
                if (const auto* constant = qir::dyn_cast<qir::Constant>(layer.GetOperand(slot))) {
                    EXPECT_LE(constant->GetShape().GetDimensions().GetSize(), widest);
                }
            }
        }
        // The concatenation comes last, or last but one where a reshape to the rank of the output
        // follows it.
        EXPECT_TRUE(qir::isa<qir::ConcatLayer>(*std::prev(layers.end(), 2)) ||
                    qir::isa<qir::ConcatLayer>(layers.back()));
        EXPECT_THAT(log.Text(), ::testing::Not(::testing::HasSubstr("has IC split")));
    }
}

TEST_F(LegalizerTest, DirectTransposedConvolutionsNeedOneRateAndASquareFilter) {
    const auto variant = [&](NNSize rate, uint32_t filterH, uint32_t filterW) {
        // The variant is only tested and not inserted, so it stays outside the graph's layers.
        return qir::TransposeConv2DVariant(
            Half({1, 8, 8, 2}), In(Half({1, 4, 4, 2})),
            Const(Half({2, filterH, filterW, 2}), Ramp(4 * filterH * filterW, 0, 0.1)),
            builder.GetInvalid(), NNPadding{}, rate, NNSize{1, 1});
    };
    EXPECT_TRUE(V1_X::CanBeDirectTransposeConv2D(variant({1, 1}, 3, 3)));
    EXPECT_FALSE(V1_X::CanBeDirectTransposeConv2D(variant({1, 2}, 3, 3)));
    EXPECT_FALSE(V1_X::CanBeDirectTransposeConv2D(variant({1, 1}, 3, 2)));
    V1_X::FilterOrder order;
    // Block 2 is entered for the place (1, 0). A place without an entry, such as (0, 0), answers
    // with the largest 32-bit number, which is no block.
    order.AddOrder(1, 0, 2);
    EXPECT_EQ(order.GetBlockID(1, 0), 2U);
    EXPECT_EQ(order.GetBlockID(0, 0), 0xFFFFFFFFU);
}

TEST_F(LegalizerTest, QuantisedLSTMCellOn2_1) {
    Out(QuantisedLSTM(*this, 0.01f));
    // Three steps of the 8-bit output state. Each gate rounds on its way, so one step would be too
    // strict.
    ExpectSameValues<LSTMLegalizer>(TargetId::KRIX_2_1, 3.0 / 128);
}

TEST_F(LegalizerTest, QuantisedLSTMCellWithUnsignedWeightsOn2_1) {
    Out(QuantisedLSTM(*this, 0.01f, true));
    ExpectSameValues<LSTMLegalizer>(TargetId::KRIX_2_1, 3.0 / 128);
}

// The gates at the input gate bias's scale, then requantised to the fixed point.
TEST_F(LegalizerTest, QuantisedLSTMCellOn1_7) {
    Out(QuantisedLSTM(*this, 0.125f));
    ExpectSameValues<LSTMLegalizer>(TargetId::KRIX_1_7, 3.0 / 128);
}

TEST_F(LegalizerTest, LSTMGatesTakeTheBiasScaleOnlyWhereAsked) {
    // Bias scales of 2^-10, 2^-13 and 2^-10.
    for (const auto& [kind, weightScale, scale, requantised] :
         {std::tuple{TargetId::KRIX_2_1, 0.125f, 1.0f / 4096, false},
          std::tuple{TargetId::KRIX_1_7, 1.0f / 64, 1.0f / 4096, false},
          std::tuple{TargetId::KRIX_1_7, 0.125f, std::nextafter(1.0f / 1024, 1.0f), true}}) {
        // The scales in the list are powers of two so that the quotient by 128 is exact. 1 / 64
        // gives 2^-13, finer than the 1 / 4096 of the gates, which then keep it; 0.125 gives
        // 2^-10, which is coarser, and on 1.7 the gates take the next float above it.
        qir::Layer* const lstm = QuantisedLSTM(*this, weightScale);
        LSTMLegalizer legalizer(context, kind, options);
        auto [layers, results] = legalizer.Convert(*lstm);
        ASSERT_EQ(results.size(), 2U);
        auto layer = layers.begin();
        // The first layer of the decomposition is passed over, and the second is a gate's fully
        // connected layer.
        ASSERT_EQ((++layer)->GetKind(), Kind::FullyConnectedLayer);
        EXPECT_EQ(layer->GetResult(0)->GetShape().GetQuantParams().GetScale(), scale);
        // A requantisation follows only where the gate was computed at the bias's scale, to bring
        // it back to the fixed point.
        EXPECT_EQ((++layer)->GetKind() == Kind::RequantizeLayer, requantised);
    }
}

TEST_F(LegalizerTest, DepthwiseConvolutionsSplitIntoChannelChunks) {
    qir::Layer* const depthwise = Convolution<qir::DepthwiseConv2DLayer>(
        *this, Half({1, 4, 4, 40}), Half({1, 6, 6, 40}), Half({1, 3, 3, 40}), {1, 1});
    Out(depthwise);
    // Inputs and expected values come first here too, since Rewrite below takes the depthwise
    // layer out of the graph.
    const std::vector<testing::Array> in = testing::RandomInputs(graph, 7);
    const std::vector<testing::Array> expected = testing::Evaluate(graph, in);
    // Calls the splitter itself. The chunks come as a list outside the graph, so their kinds can
    // be read before they are put in.
    qir::LayerList chunks = ConvICSplitter::SplitDepthwiseConv2D(
        context, qir::cast<qir::DepthwiseConv2DLayer>(*depthwise), 16, 16);
    std::vector<Kind> kinds;
    for (const qir::Layer& layer : chunks) {
        kinds.push_back(layer.GetKind());
    }
    // Chunks of 16, 16 and 8 channels.
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::SliceLayer, Kind::DepthwiseConv2DLayer, Kind::SliceLayer,
                                 Kind::DepthwiseConv2DLayer, Kind::SliceLayer,
                                 Kind::DepthwiseConv2DLayer, Kind::ConcatLayer}));
    // The concatenation is the last layer, and its result takes the place of the old layer's. It
    // is read before the list is handed to Rewrite.
    qir::Tensor* const result = chunks.back().GetResult(0);
    ASSERT_TRUE(qir::LayerConverter::Rewrite(*depthwise, chunks, {result}, false));
    testing::ExpectNear(testing::Evaluate(graph, in), expected, 2e-3);
}

TEST_F(LegalizerTest, DepthwiseConvolutionsThatDoNotFitRunOverChunksOfChannels) {
    // A 16 x 16 window over 1024 channels holds more filter than the buffers take at once.
    Out(Convolution<qir::DepthwiseConv2DLayer>(
        *this, Half({1, 1, 1, 1024}), Half({1, 16, 16, 1024}), Half({1, 16, 16, 1024}), {1, 1}));
    // Each output channel depends on its own input channel alone, so splitting the channels
    // changes no sum and the values must agree exactly.
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 0.0);
    uint32_t channels = 0;
    size_t chunks = 0;
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (const auto* chunk = qir::dyn_cast<qir::DepthwiseConv2DLayer>(&layer)) {
            const uint32_t count = chunk->GetInput()->GetShape().GetDimensions().GetLastSize();
            EXPECT_EQ(count % 16, 0U);
            // The chunks have to cover all 1024 channels between them. How many there are is left
            // to the buffers, as long as there is more than one.
            channels += count;
            ++chunks;
        }
    }
    EXPECT_EQ(channels, 1024U);
    EXPECT_GT(chunks, 1U);

    // Chunks of channels are no chunks of a multiplier's outputs: such a layer stays.
    qir::Layer* const doubled = Convolution<qir::DepthwiseConv2DLayer>(
        *this, Half({1, 1, 1, 2048}), Half({1, 16, 16, 1024}), Half({1, 16, 16, 2048}), {1, 1});
    V1_X::Legalizer legalizer(context, TargetId::KRIX_2_1, options);
    // 1024 inputs and 2048 outputs make a multiplier of 2, and an empty list means that the layer
    // is kept.
    EXPECT_TRUE(legalizer.Convert(*doubled).first.empty());
}

TEST_F(LegalizerTest, LayersThatNoRuleChangesStay) {
    const Shape int8(kSymInt8, {1, 4, 4, 8}, 0.05f, 0);
    // A symmetric Int8 hard swish, in contrast to the half and UInt16 ones that are decomposed in
    // the table.
    Out(builder.CreateHardSwish(int8, In(int8)));
    // The extents are equal and there is nothing to broadcast, so the sum is already in its final
    // form.
    Out(builder.CreateElementWiseAdd(Half({1, 8, 8, 16}), In(Half({1, 8, 8, 16})),
                                     In(Half({1, 8, 8, 16}))));
    // Constants are no data inputs, so nothing keeps a plain Int16 divisor away.
    Out(builder.CreateElementWiseDiv(Half({1, 2, 2, 4}), In(Half({1, 2, 2, 4})),
                                     Const(Shape(DataType::Int16, {4}), {1, 2, 3, 4})));
    // The rows of a softmax and a layer normalisation run along the last axis only.
    Out(builder.CreateSoftMax(Half({1, 4, 4, 8}), In(Half({1, 4, 4, 8})), 1.0f, 1));
    Out(builder.CreateLayerNorm(Half({2, 3, 8}), In(Half({2, 3, 8})),
                                Const(Half({8}), Ramp(8, 0, 1)), Const(Half({8}), Ramp(8, 0, 1)),
                                -2, -1));
    EXPECT_EQ(LegalizeToFixedPoint(TargetId::KRIX_2_1), 0);
    EXPECT_EQ(Kinds(), (std::vector<Kind>{Kind::HardSwishLayer, Kind::ElementWiseAddLayer,
                                          Kind::ElementWiseDivLayer, Kind::SoftMaxLayer,
                                          Kind::LayerNormLayer}));
}

TEST_F(LegalizerTest, OperandsThatNoBroadcastRelatesAreFatal) {
    // W is 8 against 4. An extent can be spread only from 1, so there is no slicing that would
    // relate the two.
    qir::Layer* sum = builder.CreateElementWiseAdd(Half({1, 8, 8, 16}), In(Half({1, 8, 8, 16})),
                                                   In(Half({1, 8, 4, 16})));
    // A single integer value is spread over the channels only when it is quantised.
    const Shape single(DataType::Int32, {1, 1, 1, 1});
    qir::Layer* maximum =
        builder.CreateElementWiseMax(Shape(DataType::Int32, {1, 1, 1, 16}),
                                     In(Shape(DataType::Int32, {1, 1, 1, 16})), In(single));
    LegalizerBase legalizer(context, TargetId::KRIX_1_7, options);
    // EXPECT_DEATH runs its statement in a child process, so the legalizer here survives and
    // serves the second layer as well.
    EXPECT_DEATH(legalizer.Convert(*sum), "Dimensions are not compatible: input1.* input2");
    EXPECT_DEATH(legalizer.Convert(*maximum), "Unsupported data type : ");
}

TEST_F(LegalizerTest, SoftMaxDecomposesWithoutBetaWhenItIsOne) {
    qir::Layer* softMax =
        builder.CreateSoftMax(Half({1, 1, 1, 8}), In(Half({1, 1, 1, 8})), 1.0f, 3);
    Out(softMax);
    LegalizerBase legalizer(context, TargetId::KRIX_2_1, options);
    // The decomposition is exp(x - max) / sum of exp(x - max). Subtracting the maximum keeps every
    // exponent at 0 or below, so the exponential cannot overflow. The transposes bring the
    // channels into the plane for the pool and take them back.
    auto [layers, results] = legalizer.Convert(*softMax);
    std::vector<Kind> kinds;
    std::vector<std::string> customs;
    for (const qir::Layer& layer : layers) {
        kinds.push_back(layer.GetKind());
        if (const auto* custom = qir::dyn_cast<qir::CustomLayerBase>(&layer)) {
            // A custom layer says only that it is custom, so its operation, vendor and target are
            // collected to tell which one it is.
            customs.push_back(custom->mOpName + "/" + custom->mVendorName + "/" +
                              custom->mTargetName);
        }
    }
    // A single row: its maximum and reciprocal are single values, taken as channel-wise ones.
    EXPECT_EQ(kinds, (std::vector<Kind>{
                         Kind::ReshapeLayer, Kind::TransposeLayer, Kind::MaxPool2DLayer,
                         Kind::ChannelWiseSubLayer, Kind::ExpLayer, Kind::BackendCustomLayer,
                         Kind::ChannelWiseMulLayer, Kind::TransposeLayer, Kind::ReshapeLayer}));
    EXPECT_EQ(customs, std::vector<std::string>{"Recip2DSum/tvx/krix"});
}

TEST_F(LegalizerTest, QuantisedReciprocalsKeepTheDivisorsQuantisation) {
    const Shape divisorShape(kAsymUInt8, {8}, 0.5f, 0);
    // Besides exact reciprocals the divisors include a 0 and a 64, whose reciprocals the element
    // type cannot hold.
    qir::Constant* divisor = Const(divisorShape, {0.5, 2, 1, 4, 0, 0.5, 1, 64});
    Out(builder.CreateElementWiseDiv(Shape(kAsymUInt8, {1, 2, 2, 8}, 0.125f, 3),
                                     In(Shape(kAsymUInt8, {1, 2, 2, 8}, 0.25f, 0)), divisor));
    LegalizeToFixedPoint(TargetId::KRIX_1_7);
    // The product is the first layer of the graph, with the reciprocal as its second operand.
    const auto& product = qir::cast<qir::ChannelWiseMulLayer>(graph.GetLayers().front());
    const auto* reciprocal = qir::cast<qir::Constant>(product.GetOperand(1));
    EXPECT_TRUE(reciprocal->GetShape() == divisorShape);
    // 1 / 0.5, 1 / 2, 1 / 1 and 1 / 4 in steps of 0.5, rounded half away from zero; 0 has no
    // reciprocal and takes the largest element; 1 / 64 rounds to 0.
    EXPECT_THAT(reciprocal->GetData<uint8_t>(), ::testing::ElementsAre(4, 1, 2, 1, 255, 4, 2, 0));
}

// No register holds a quantised square's input scale twice: it becomes the input times itself,
// on every version. A float square stays from KRIX 2.0 on.
TEST_F(LegalizerTest, QuantisedSquareBecomesTheProductOfItsInputWithItself) {
    const Shape input(kAsymUInt8, {1, 4, 4, 8}, 1.0f / 64, 120);
    qir::Layer* square =
        builder.CreateSquare(Shape(kAsymUInt8, {1, 4, 4, 8}, 1.0f / 128, 2), In(input));
    Out(square);
    // Read before the legalisation, which replaces the square. The two operands of the product are
    // compared with it below.
    qir::Tensor* const x = square->GetOperand(0);
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 1.0 / 128);
    ASSERT_EQ(Kinds(), std::vector<Kind>{Kind::ElementWiseMulLayer});
    const qir::Layer& product = graph.GetLayers().front();
    EXPECT_EQ(product.GetOperand(0), x);
    EXPECT_EQ(product.GetOperand(1), x);

    qir::Layer* half = builder.CreateSquare(Half({1, 4, 4, 8}), In(Half({1, 4, 4, 8})));
    // Converted outside the rules of the table: an empty list on 2.1, where the half square is
    // kept, and a single layer on 1.7.
    EXPECT_TRUE(V1_X::Legalizer(context, TargetId::KRIX_2_1, options).Convert(*half).first.empty());
    EXPECT_EQ(V1_X::Legalizer(context, TargetId::KRIX_1_7, options).Convert(*half).first.size(),
              1U);
}

// Within one width a requantisation is a channel-wise sum of real 0 into the new quantisation.
TEST_F(LegalizerTest, RequantisationWithinOneWidthAddsZero) {
    const Shape from(kAsymUInt8, {1, 4, 4, 8}, 0.05f, 120);
    Out(builder.CreateRequantize(Shape(kAsymUInt8, {1, 4, 4, 8}, 0.125f, 3), In(from)));
    // One step of the new scale, as the result is rounded to it once, with a little room for the
    // comparison.
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 0.125 * 1.001);
    EXPECT_EQ(Kinds(), std::vector<Kind>{Kind::ChannelWiseAddLayer});
}

TEST(LegalizerValueTest, IsValueReadsTheElementsAsRealNumbers) {
    const qir::Context context;
    const auto make = [&](const Shape& shape, std::vector<double> values) {
        return testing::ConstantFromArray(context, shape, testing::MakeArray(shape, values));
    };
    // All elements must have the value: one that differs is enough for false.
    EXPECT_TRUE(LegalizerBase::IsValue(*make(Half({2}), {1, 1}), 1.0f));
    EXPECT_FALSE(LegalizerBase::IsValue(*make(Half({2}), {1, 0.5}), 1.0f));
    // In steps of 0.25 from zero point 8 the number 1 is stored as 12 and 0.75 as 11, so comparing
    // the stored elements with 1 would fail here.
    EXPECT_TRUE(LegalizerBase::IsValue(*make(Shape(kAsymUInt8, {2}, 0.25f, 8), {1, 1}), 1.0f));
    EXPECT_FALSE(LegalizerBase::IsValue(*make(Shape(kAsymUInt8, {2}, 0.25f, 8), {1, 0.75}), 1.0f));
    // A plain integer constant gives false even though it holds a 1.
    EXPECT_FALSE(LegalizerBase::IsValue(*make(Shape(DataType::Int32, {1}), {1}), 1.0f));
}

TEST(LegalizerValueTest, HardSwishConstantsOfQuantisedTypes) {
    const qir::Context context;
    const qir::Constant* three =
        LegalizerBase::CreateConstForHardSwish(context, Shape(kSymInt8, {1, 4}, 0.1f, 5), 3.0f);
    // The constant gets a quantisation of its own, in which 3 is the largest element, 127, at zero
    // point 0. In the 0.1 and 5 of the shape passed in it would be stored as 35.
    EXPECT_EQ(three->Get<int8_t>(0), 127);
    EXPECT_FLOAT_EQ(three->GetShape().GetQuantParams().GetScale(), 3.0f / 127);
    EXPECT_EQ(three->GetShape().GetQuantParams().GetOffset(), 0);
    const qir::Constant* half = LegalizerBase::CreateConstForHardSwish(context, Half({4}), 3.0f);
    EXPECT_EQ(static_cast<float>(half->Get<Float16>(0)), 3.0f);
}

/// [2, 3, 4, 5] transposed by `perm`.
qir::TransposeLayer* Transpose(LegalizerTest& t, const std::array<int32_t, 4>& perm) {
    // Four different extents, so that exchanged axes show in the shape already and not only in the
    // values.
    const std::array<uint32_t, 4> extents = {2, 3, 4, 5};
    const Shape input = Half({2, 3, 4, 5});
    Shape output = input;
    for (size_t axis = 0; axis < 4; ++axis) {
        // Axis i of the output takes its extent from axis perm[i] of the input: {3, 2, 1, 0} gives
        // [5, 4, 3, 2].
        output.GetDimensions()[static_cast<qir::Dimensions::Index>(axis)] =
            extents[static_cast<size_t>(perm[axis])];
    }
    return t.builder.CreateTranspose(output, t.In(input),
                                     Int32s(t, {4}, {perm[0], perm[1], perm[2], perm[3]}));
}

class TransposeTest : public LegalizerTest,
                      public ::testing::WithParamInterface<std::array<int32_t, 4>> {};

// The batch goes into the plane, two axes change places there, and one transpose that keeps the
// batch puts the rest in order: every transpose left is one the accelerator runs.
TEST_P(TransposeTest, MovesTheBatchThroughThePlane) {
    const std::array<int32_t, 4> perm = GetParam();
    Out(Transpose(*this, perm));
    // The six orders that leave the batch in front are kept as they are, and the count of passes
    // is 0.
    if (perm[0] == 0) {
        EXPECT_EQ(LegalizeToFixedPoint<V1_X::Legalizer>(TargetId::KRIX_2_1), 0);
        return;
    }
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 0.0);
    const std::vector<Kind> kinds = Kinds();
    // Guards the indexing below. There are three layers when the last transpose would change
    // nothing and is left out, and four otherwise.
    ASSERT_GE(kinds.size(), 3U);
    EXPECT_LE(kinds.size(), 4U);
    EXPECT_EQ(kinds[0], Kind::ReshapeLayer);
    EXPECT_EQ(kinds[1], Kind::TransposeLayer);
    EXPECT_EQ(kinds[2], Kind::ReshapeLayer);
    for (const qir::Layer& layer : graph.GetLayers()) {
        if (const auto* transpose = qir::dyn_cast<qir::TransposeLayer>(&layer)) {
            const ArrayRef<uint32_t> kept =
                qir::cast<qir::Constant>(transpose->GetOperand(1))->GetData<uint32_t>();
            // Asks the helper of the engine itself whether it runs this order, and checks on top
            // that the batch stays where it is.
            EXPECT_TRUE(TransposeEngineHelper::IsValid(kept));
            EXPECT_EQ(kept[0], 0U);
        }
    }
}

std::vector<std::array<int32_t, 4>> FourAxisPermutations() {
    // Must start in ascending order: std::next_permutation returns false when it wraps round to
    // that order, so the loop ends after all 24.
    std::array<int32_t, 4> perm = {0, 1, 2, 3};
    std::vector<std::array<int32_t, 4>> all;
    do {
        // Pushed before the step, so the first order, which changes nothing, is part of the list.
        all.push_back(perm);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return all;
}

INSTANTIATE_TEST_SUITE_P(All, TransposeTest, ::testing::ValuesIn(FourAxisPermutations()),
                         [](const auto& info) {
                             std::string name = "Perm";
                             for (const int32_t axis : info.param) {
                                 // Gives names such as Perm3210, which are unique because the
                                 // orders are.
                                 name += std::to_string(axis);
                             }
                             return name;
                         });

TEST_F(LegalizerTest, TransposeReversingTheAxesEndsInAnInnerReversal) {
    Out(Transpose(*this, {3, 2, 1, 0}));
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 0.0);
    ASSERT_EQ(Kinds(), (std::vector<Kind>{Kind::ReshapeLayer, Kind::TransposeLayer,
                                          Kind::ReshapeLayer, Kind::TransposeLayer}));
    // The graph's last layer is its output, so the transpose is the one before it.
    const qir::Layer& last = *std::prev(graph.GetLayers().end(), 2);
    EXPECT_EQ(qir::cast<qir::Constant>(last.GetOperand(1))->GetData<int32_t>(),
              (ArrayRef<int32_t>{0, 3, 2, 1}));
    // Each wanted axis is looked up in the order already reached: in {3, 0, 1, 2} the axes 3, 2, 1
    // and 0 stand at the places 0, 3, 2 and 1.
    EXPECT_EQ(V1_X::CalculateNewPerm({3, 2, 1, 0}, {3, 0, 1, 2}),
              (std::array<int32_t, 4>{0, 3, 2, 1}));
    // Where the wanted order is already reached, what remains is {0, 1, 2, 3}, and the transpose
    // can go.
    EXPECT_TRUE(V1_X::IsRedundantTranspose(V1_X::CalculateNewPerm({3, 0, 1, 2}, {3, 0, 1, 2})));
}

// Hardware support and being kept are separate answers: the case of one channel with a reader is
// supported and yet rewritten.
struct DepthToSpaceCase {
    const char* what;
    uint32_t inputChannels;
    int32_t block;
    /// A ReLU reads the result, besides the graph's output.
    bool reader;
    /// The accelerator rearranges it itself.
    bool hardware;
    bool kept;
};

class DepthToSpaceTest : public LegalizerTest,
                         public ::testing::WithParamInterface<DepthToSpaceCase> {};

TEST_P(DepthToSpaceTest, KeepsWhatTheHardwareRearrangesForItsReaders) {
    const DepthToSpaceCase& c = GetParam();
    const auto block = static_cast<uint32_t>(c.block);
    // The block is taken out of the channels: 16 channels at a block of 2 give [1, 6, 8, 4].
    const Shape output = Half({1, 3 * block, 4 * block, c.inputChannels / (block * block)});
    qir::DepthToSpaceLayer* const layer =
        builder.CreateDepthToSpace(output, In(Half({1, 3, 4, c.inputChannels})), c.block);
    Out(layer);
    // The ReLU has an output of its own, so the layer then has two readers and the graph two
    // outputs to compare.
    if (c.reader) {
        Out(builder.CreateReLU(output, layer->GetResult(0)));
    }
    // Stops the test if the support differs from the case's, since what follows is derived from
    // it.
    ASSERT_EQ(V1_X::IsHWSupport(options, *layer), c.hardware);
    if (c.kept) {
        EXPECT_EQ(LegalizeToFixedPoint<V1_X::Legalizer>(TargetId::KRIX_2_1), 0);
        return;
    }
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 0.0);
    EXPECT_EQ(std::ranges::count(Kinds(), Kind::DepthToSpaceLayer), 0);
    // The rewrite ends in one concatenation that brings the pieces together, and no layer of the
    // old kind is left.
    EXPECT_EQ(std::ranges::count(Kinds(), Kind::ConcatLayer), 1);
}

const DepthToSpaceCase kDepthToSpaceCases[] = {
    {"SixteenChannels", 16, 2, true, true, true},
    // One channel per block goes to graph outputs alone.
    {"OneChannelToTheOutput", 4, 2, false, true, true},
    {"OneChannelToAReader", 4, 2, true, true, false},
    // Only blocks of 2 over 16 or 4 channels.
    {"EightChannels", 8, 2, false, false, false},
    {"BlockOfThree", 18, 3, false, false, false},
};

// The names in this table are already made of letters alone, so they are used without replacing
// anything.
INSTANTIATE_TEST_SUITE_P(Cases, DepthToSpaceTest, ::testing::ValuesIn(kDepthToSpaceCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qavren::krix
