#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/legalize/Legalizer.h"
#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Utils.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::krix {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using Kind = qir::Layer::Kind;

const DataType kHalf(DataType::Float16);
const DataType kSingle(DataType::Float32);
const DataType kAsymUInt8(DataType::UInt8, true, true);
const DataType kSymInt8(DataType::Int8, true, false);

Shape Half(std::initializer_list<uint32_t> extents) {
    return Shape(kHalf, extents);
}

/// One layer in a graph, legalised in place.
class LegalizerTest : public ::testing::Test {
public:
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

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
        constexpr int kMaxPasses = 4;
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            const std::vector<const qir::Layer*> before = Layers();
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
        const std::vector<testing::Array> in = testing::RandomInputs(graph, 7, low, high);
        const std::vector<testing::Array> expected = testing::Evaluate(graph, in);
        EXPECT_EQ(LegalizeToFixedPoint<Legalizer>(kind), 1);
        testing::ExpectNear(testing::Evaluate(graph, in), expected, tolerance);
        EXPECT_TRUE(graph.Verify());
    }

    compiler::CompilerOptions options;
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
    uint64_t outputs = 0;
};

struct RuleCase {
    const char* what;
    TargetId::Kind kind;
    std::function<qir::Layer*(LegalizerTest&)> build;
    double tolerance;
    std::vector<Kind> kinds;  ///< What the layer becomes; empty to leave unchecked.
    double low = -1.0;
    double high = 1.0;
};

qir::Layer* SoftMax(LegalizerTest& t, const Shape& shape, float beta) {
    LegalizerTest& b = t;
    return b.builder.CreateSoftMax(shape, b.In(shape), beta, -1);
}

qir::Constant* Axes(LegalizerTest& t, std::initializer_list<int64_t> axes) {
    LegalizerTest& b = t;
    return qir::Constant::Create(
        b.context, Shape(DataType::Int32, {static_cast<uint32_t>(axes.size())}), axes);
}

template <typename Create>
qir::Layer* Binary(LegalizerTest& t, const Shape& output, const Shape& first, qir::Tensor* second,
                   Create create) {
    LegalizerTest& b = t;
    return create(b.builder, output, b.In(first), second);
}

std::vector<double> Ramp(size_t count, double start, double step) {
    std::vector<double> values(count);
    for (size_t index = 0; index < count; ++index) {
        values[index] = start + step * static_cast<double>(index);
    }
    return values;
}

const auto kAdd = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseAdd(s, x, y);
};
const auto kMul = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseMul(s, x, y);
};
const auto kSub = [](qir::LayerBuilder& b, const Shape& s, qir::Tensor* x, qir::Tensor* y) {
    return b.CreateElementWiseSub(s, x, y);
};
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
         return SoftMax(t, Shape(kSingle, {1, 2, 3, 8}), 0.5f);
     },
     2e-3},
    {"quantised softmax", TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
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
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({16}), Ramp(16, -1, 0.125)), kMax);
     },
     1e-3,
     {Kind::ReshapeLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::SplitLayer,
      Kind::ElementWiseMaxLayer, Kind::ElementWiseMaxLayer, Kind::ElementWiseMaxLayer,
      Kind::ElementWiseMaxLayer, Kind::ConcatLayer}},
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
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}), Input(t, Half({1, 1, 1, 16})),
                       kMin);
     },
     1e-3,
     {Kind::ChannelWiseMinLayer}},
    {"difference to constant channels",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({1, 1, 1, 16}), Ramp(16, -1, 0.125)), kSub);
     },
     1e-3,
     {Kind::ChannelWiseAddLayer}},
    {"reversed difference to constant channels", TargetId::KRIX_1_5,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 4, 4, 16}), Half({1, 4, 4, 16}),
                       Constant(t, Half({16}), Ramp(16, -1, 0.125)), kRSub);
     },
     1e-3},
    // Equal extents: the reversed difference itself turns into a sum of the negated constant.
    {"reversed difference from constant channels",
     TargetId::KRIX_1_5,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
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
         qir::Tensor* other = b.In(Half({1, 4, 4, 8}));
         qir::Layer* conv =
             b.builder.CreateConv2D(Half({1, 4, 4, 8}), b.In(Half({1, 4, 4, 8})),
                                    b.Const(Half({8, 1, 1, 8}), Ramp(64, -1, 1.0 / 32)),
                                    b.builder.GetInvalid(), {1, 1}, {}, {1, 1});
         return b.builder.CreateElementWiseSub(Half({1, 4, 4, 8}), other, conv->GetResult(0));
     },
     1e-2,
     {Kind::Conv2DLayer, Kind::ElementWiseRSubLayer}},
    {"split along H",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 8, 8, 16}), Half({1, 8, 8, 16}), Input(t, Half({1, 1, 8, 16})),
                       kAdd);
     },
     1e-3,
     {Kind::SplitLayer, Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer,
      Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer,
      Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer, Kind::ElementWiseAddLayer,
      Kind::ConcatLayer}},
    {"one value over the channels",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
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
         return Binary(t, Half({1, 8, 8, 16}), Half({1, 8, 8, 16}), Input(t, Half({1, 8, 8, 1})),
                       kMax);
     },
     1e-3,
     {Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer,
      Kind::ElementWiseMaxLayer}},
    {"five channels of a plane",
     TargetId::KRIX_1_7,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 2, 2, 5}), Half({1, 2, 2, 5}), Input(t, Half({1, 2, 2, 1})),
                       kSub);
     },
     1e-3,
     {Kind::ConcatLayer, Kind::ConcatLayer, Kind::ConcatLayer, Kind::ElementWiseSubLayer}},
    {"broadcast from a lower rank",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Binary(t, Half({1, 3, 4, 8}), Half({1, 3, 4, 8}), Input(t, Half({3, 1, 8})), kMul);
     },
     1e-3,
     {Kind::SplitLayer, Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer,
      Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer, Kind::ConcatLayer}},
    {"division by a constant",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         return Binary(t, Shape(kSingle, {1, 2, 2, 4}), Shape(kSingle, {1, 2, 2, 4}),
                       Constant(t, Shape(kSingle, {4}), {0.5, -2, 4, 0.25}), kDiv);
     },
     1e-6,
     {Kind::ChannelWiseMulLayer}},
    {"reciprocal",
     TargetId::KRIX_2_1,
     [](LegalizerTest& t) {
         LegalizerTest& b = t;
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
         return Binary(t, Shape(kAsymUInt8, {1, 2, 2, 4}, 0.25f, 0),
                       Shape(kAsymUInt8, {1, 2, 2, 4}, 0.25f, 0),
                       Constant(t, Shape(kAsymUInt8, {1, 2, 2, 4}, 0.5f, 0),
                                {0.5, 2, 1, 0.5, 2, 1, 0.5, 2, 1, 1, 2, 0.5, 2, 2, 1, 1}),
                       kDiv);
     },
     0.25,
     {Kind::ElementWiseMulLayer}},
};

class RuleTest : public LegalizerTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, EndsAndKeepsTheValues) {
    const RuleCase& c = GetParam();
    Out(c.build(*this));
    ExpectSameValues(c.kind, c.tolerance, c.low, c.high);
    if (!c.kinds.empty()) {
        EXPECT_EQ(Kinds(), c.kinds);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuleTest, ::testing::ValuesIn(kRuleCases), [](const auto& info) {
    std::string name = info.param.what;
    for (char& letter : name) {
        if (!std::isalnum(static_cast<unsigned char>(letter))) {
            letter = '_';
        }
    }
    return name;
});

TEST_F(LegalizerTest, LayersThatNoRuleChangesStay) {
    const Shape int8(kSymInt8, {1, 4, 4, 8}, 0.05f, 0);
    Out(builder.CreateHardSwish(int8, In(int8)));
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
    qir::Layer* sum = builder.CreateElementWiseAdd(Half({1, 8, 8, 16}), In(Half({1, 8, 8, 16})),
                                                   In(Half({1, 8, 4, 16})));
    // A single integer value is spread over the channels only when it is quantised.
    const Shape single(DataType::Int32, {1, 1, 1, 1});
    qir::Layer* maximum =
        builder.CreateElementWiseMax(Shape(DataType::Int32, {1, 1, 1, 16}),
                                     In(Shape(DataType::Int32, {1, 1, 1, 16})), In(single));
    LegalizerBase legalizer(context, TargetId::KRIX_1_7, options);
    EXPECT_DEATH(legalizer.Convert(*sum), "Dimensions are not compatible: input1.* input2");
    EXPECT_DEATH(legalizer.Convert(*maximum), "Unsupported data type : ");
}

TEST_F(LegalizerTest, SoftMaxDecomposesWithoutBetaWhenItIsOne) {
    qir::Layer* softMax =
        builder.CreateSoftMax(Half({1, 1, 1, 8}), In(Half({1, 1, 1, 8})), 1.0f, 3);
    Out(softMax);
    LegalizerBase legalizer(context, TargetId::KRIX_2_1, options);
    auto [layers, results] = legalizer.Convert(*softMax);
    std::vector<Kind> kinds;
    std::vector<std::string> customs;
    for (const qir::Layer& layer : layers) {
        kinds.push_back(layer.GetKind());
        if (const auto* custom = qir::dyn_cast<qir::CustomLayerBase>(&layer)) {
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
    qir::Constant* divisor = Const(divisorShape, {0.5, 2, 1, 4, 0, 0.5, 1, 64});
    Out(builder.CreateElementWiseDiv(Shape(kAsymUInt8, {1, 2, 2, 8}, 0.125f, 3),
                                     In(Shape(kAsymUInt8, {1, 2, 2, 8}, 0.25f, 0)), divisor));
    LegalizeToFixedPoint(TargetId::KRIX_1_7);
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
    qir::Tensor* const x = square->GetOperand(0);
    ExpectSameValues<V1_X::Legalizer>(TargetId::KRIX_2_1, 1.0 / 128);
    ASSERT_EQ(Kinds(), std::vector<Kind>{Kind::ElementWiseMulLayer});
    const qir::Layer& product = graph.GetLayers().front();
    EXPECT_EQ(product.GetOperand(0), x);
    EXPECT_EQ(product.GetOperand(1), x);

    qir::Layer* half = builder.CreateSquare(Half({1, 4, 4, 8}), In(Half({1, 4, 4, 8})));
    EXPECT_TRUE(V1_X::Legalizer(context, TargetId::KRIX_2_1, options).Convert(*half).first.empty());
    EXPECT_EQ(V1_X::Legalizer(context, TargetId::KRIX_1_7, options).Convert(*half).first.size(),
              1U);
}

TEST(LegalizerValueTest, IsValueReadsTheElementsAsRealNumbers) {
    const qir::Context context;
    const auto make = [&](const Shape& shape, std::vector<double> values) {
        return testing::ConstantFromArray(context, shape, testing::MakeArray(shape, values));
    };
    EXPECT_TRUE(LegalizerBase::IsValue(*make(Half({2}), {1, 1}), 1.0f));
    EXPECT_FALSE(LegalizerBase::IsValue(*make(Half({2}), {1, 0.5}), 1.0f));
    EXPECT_TRUE(LegalizerBase::IsValue(*make(Shape(kAsymUInt8, {2}, 0.25f, 8), {1, 1}), 1.0f));
    EXPECT_FALSE(LegalizerBase::IsValue(*make(Shape(kAsymUInt8, {2}, 0.25f, 8), {1, 0.75}), 1.0f));
    EXPECT_FALSE(LegalizerBase::IsValue(*make(Shape(DataType::Int32, {1}), {1}), 1.0f));
}

TEST(LegalizerValueTest, HardSwishConstantsOfQuantisedTypes) {
    const qir::Context context;
    const qir::Constant* three =
        LegalizerBase::CreateConstForHardSwish(context, Shape(kSymInt8, {1, 4}, 0.1f, 5), 3.0f);
    EXPECT_EQ(three->Get<int8_t>(0), 127);
    EXPECT_FLOAT_EQ(three->GetShape().GetQuantParams().GetScale(), 3.0f / 127);
    EXPECT_EQ(three->GetShape().GetQuantParams().GetOffset(), 0);
    const qir::Constant* half = LegalizerBase::CreateConstForHardSwish(context, Half({4}), 3.0f);
    EXPECT_EQ(static_cast<float>(half->Get<Float16>(0)), 3.0f);
}

}  // namespace
}  // namespace qavren::krix
