/*
 * Runs the fusion passes on small quantised graphs and checks which layers they join, that the
 * results stay the same and what the lowered commands read. FusionTest owns one graph per test,
 * and its helpers append inputs, convolutions and poolings to it. Fuse carries the main path:
 * evaluate, fuse, evaluate again, lower, then describe the layers as text to compare. A table of
 * cases feeds that path, and the tests after it look into single operands, the rule tables, the
 * merging of loads and of channel-wise products with sums, and the target's whole pipeline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/krix/target/OperationFusion.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::krix::V1_X::pass {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;

const DataType kAsymUInt8(DataType::UInt8, true, true);

// With zero point 128 the default scale of 0.5 covers (0 - 128) * 0.5 = -64 to (255 - 128) * 0.5 =
// 63.5; a scale of 1 covers -128 to 127.
Shape Quantised(std::initializer_list<uint32_t> extents, float scale = 0.5f) {
    return Shape(kAsymUInt8, extents, scale, 128);
}

qir::Tensor* Of(qir::Layer* layer) {
    return layer->GetResult(0);
}

/// A run of layers in one graph, fused.
class FusionTest : public ::testing::Test {
public:
    // Inputs are numbered in the order of the calls, so a test that looks one up by position, such
    // as GetInputs()[1], depends on which In call ran first.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    /// A 1x1 convolution of `input` to `channels`, with a constant filter unless one is given.
    qir::Layer* Conv(qir::Tensor* input, uint32_t channels, qir::Tensor* filter = nullptr) {
        // The last extent is the channel count, and the filter's shape is output channels, 1, 1,
        // input channels: going from 16 to 4 channels needs 4 x 1 x 1 x 16. A filter passed in has
        // to follow that layout itself.
        const uint32_t inputChannels = input->GetShape().GetDimensions().GetLastSize();
        const qir::Dimensions& dims = input->GetShape().GetDimensions();
        if (filter == nullptr) {
            filter =
                qir::Constant::Create(context, Quantised({channels, 1, 1, inputChannels}), 0.5f);
        }
        return builder.CreateConv2D(
            Quantised({dims.GetDims()[0], dims.GetDims()[1], dims.GetDims()[2], channels}, 1.0f),
            input, filter, builder.GetInvalid(), {1, 1}, {}, {1, 1});
    }

    // The result shape is fixed, so the input has to be 1 x 8 x 8 x 16 for a 2x2 window with
    // stride 2 to fit it.
    qir::Layer* MaxPool(qir::Tensor* input) {
        return builder.CreateMaxPool2D(Quantised({1, 4, 4, 16}), input, {2, 2}, {2, 2}, {});
    }

    /// The graph's layers after fusion, a composite as its sub-layers in brackets.
    std::string Fuse(TargetId::Kind kind) {
        // The reference values have to be taken first, because the pass rewrites the graph in
        // place.
        const std::vector<testing::Array> in = testing::RandomInputs(graph, 3);
        const std::vector<testing::Array> expected = testing::Evaluate(graph, in);
        auto pass = qir::Pass::Create<BaselineOperationFusionPass>(kind, options);
        // These checks are EXPECT and not ASSERT, since a fatal assertion can be used only in a
        // function that returns void.
        EXPECT_TRUE(pass->RunOnGraph(graph));
        EXPECT_TRUE(graph.Verify());
        // A composite computes what its layers did one by one, and is one command.
        testing::ExpectNear(testing::Evaluate(graph, in), expected, 0.0);
        auto lowering = qir::Pass::Create<LowerQirToCommandInfoPass>(kind);
        EXPECT_TRUE(lowering->RunOnGraph(graph));
        // The output layer has no command, hence the 1 less, and a composite counts as a single
        // layer: MaxPool2D [ReLU Abs] plus the output is three layers and two commands. The count
        // assumes a graph with one output.
        EXPECT_EQ(lowering->GetCommandInfoList().size(), graph.GetLayers().size() - 1);
        return Describe(graph.GetLayers());
    }

    static std::string Describe(const qir::LayerList& layers) {
        std::string text;
        for (const qir::Layer& layer : layers) {
            if (layer.GetKind() == qir::Layer::Kind::OutputLayer) {
                continue;
            }
            text += text.empty() ? "" : " ";
            if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(&layer)) {
                text += "[" + Describe(composite->GetSubLayers()) + "]";
            } else {
                std::string_view name = qir::GetLayerKindName(layer.GetKind());
                // Cuts the last five characters without looking at them, so the kind's name must
                // end in Layer: ReLULayer gives ReLU.
                name.remove_suffix(std::string_view("Layer").size());
                text += name;
            }
        }
        return text;
    }

    compiler::CompilerOptions options;
    // Members are initialised from the top down and destroyed from the bottom up: the module needs
    // the context, the graph comes from the module and the builder writes to the graph, so this
    // order must stay.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
    uint64_t outputs = 0;
};

// The table exists before any fixture does, so a case holds a function that builds its layers in
// the graph of the fixture it is given. The text in fused follows the form of Describe, and what
// is printed when a case fails.
struct FusionCase {
    const char* what;
    TargetId::Kind kind;
    std::function<qir::Layer*(FusionTest&)> build;  ///< Returns the layer of the output.
    std::string fused;
};

// Has to stay below kAsymUInt8, which Quantised reads: constants at namespace scope of one file
// are initialised in the order of their definitions.
const Shape kPlane = Quantised({1, 8, 8, 16});

const FusionCase kFusionCases[] = {
    // The longest rule is applied to the whole graph before shorter ones.
    {"convolution, activation, pooling", TargetId::KRIX_1_5,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         return t.MaxPool(Of(t.builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv))));
     },
     "[Conv2D ReLU MaxPool2D]"},
    {"four steps", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         qir::Layer* scaled = t.builder.CreateChannelWiseMul(
             Quantised({1, 8, 8, 16}, 1.0f), Of(conv),
             qir::Constant::Create(t.context, Quantised({16}), 1.0f));
         qir::Layer* relu = t.builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(scaled));
         return t.builder.CreateAvgPool2D(Quantised({1, 4, 4, 16}), Of(relu), {2, 2}, {2, 2}, {});
     },
     "[Conv2D ChannelWiseMul ReLU AvgPool2D]"},
    // P-A-E2 is no rule, and A-E2 comes before P-A among the pairs.
    {"pooling, activation, absolute", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* relu =
             t.builder.CreateReLU(Quantised({1, 4, 4, 16}), Of(t.MaxPool(t.In(kPlane))));
         return t.builder.CreateAbs(Quantised({1, 4, 4, 16}), Of(relu));
     },
     "MaxPool2D [ReLU Abs]"},
    {"pooling, slopes, absolute", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* prelu =
             t.builder.CreatePRelu(Quantised({1, 4, 4, 16}), Of(t.MaxPool(t.In(kPlane))),
                                   qir::Constant::Create(t.context, Quantised({16}), 0.25f));
         return t.builder.CreateAbs(Quantised({1, 4, 4, 16}), Of(prelu));
     },
     "[MaxPool2D PRelu Abs]"},
    {"a result used twice ends the chain", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         // Both activations read the convolution, so it has to keep a result of its own and cannot
         // vanish into either run.
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         qir::Layer* relu = t.builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
         qir::Layer* other = t.builder.CreateReLU6(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
         return t.builder.CreateElementWiseAdd(Quantised({1, 8, 8, 16}, 2.0f), Of(relu), Of(other));
     },
     "Conv2D ReLU ReLU6 ElementWiseAdd"},
    {"a wide depthwise convolution ends the chain", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         // The case shows that 1024 channels are too many, not where the limit lies.
         const Shape wide = Quantised({1, 2, 2, 1024});
         qir::Layer* depthwise = t.builder.CreateDepthwiseConv2D(
             wide, t.In(wide), qir::Constant::Create(t.context, Quantised({1, 1, 1, 1024}), 0.5f),
             t.builder.GetInvalid(), {1, 1}, {}, {1, 1});
         return t.builder.CreateReLU(wide, Of(depthwise));
     },
     "DepthwiseConv2D ReLU"},
    // The lowering binds no weight of a composite.
    {"a run-time filter starts no chain", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16, t.In(Quantised({16, 1, 1, 16})));
         return t.builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
     },
     "Conv2D ReLU"},
    // From 2.0 a channel-wise step reads its coefficients before the chain has made them.
    {"coefficients made by the chain", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(Quantised({1, 1, 1, 16})), 16);
         return t.builder.CreateChannelWiseAdd(Quantised({1, 8, 8, 16}, 2.0f), t.In(kPlane),
                                               Of(conv));
     },
     "Conv2D ChannelWiseAdd"},
    {"coefficients made by the chain on 1.7", TargetId::KRIX_1_7,
     [](FusionTest& t) {
         // The same graph as in the case before; the target alone decides whether the two layers
         // join.
         qir::Layer* conv = t.Conv(t.In(Quantised({1, 1, 1, 16})), 16);
         return t.builder.CreateChannelWiseAdd(Quantised({1, 8, 8, 16}, 2.0f), t.In(kPlane),
                                               Of(conv));
     },
     "[Conv2D ChannelWiseAdd]"},
    // A division cannot take the chain on its first input in place of the second.
    {"convolution as the divisor", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         return t.builder.CreateElementWiseDiv(Quantised({1, 8, 8, 16}, 2.0f),
                                               t.In(Quantised({1, 8, 8, 16}, 1.0f)), Of(conv));
     },
     "Conv2D ElementWiseDiv"},
    {"convolution as the dividend", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         return t.builder.CreateElementWiseDiv(Quantised({1, 8, 8, 16}, 2.0f), Of(conv),
                                               t.In(Quantised({1, 8, 8, 16}, 1.0f)));
     },
     "[Conv2D ElementWiseDiv]"},
    {"convolution into an addition on 1.5", TargetId::KRIX_1_5,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         return t.builder.CreateElementWiseAdd(Quantised({1, 8, 8, 16}, 2.0f), Of(conv),
                                               t.In(Quantised({1, 8, 8, 16}, 1.0f)));
     },
     "Conv2D ElementWiseAdd"},
    {"convolution into an addition on 1.7", TargetId::KRIX_1_7,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         return t.builder.CreateElementWiseAdd(Quantised({1, 8, 8, 16}, 2.0f), Of(conv),
                                               t.In(Quantised({1, 8, 8, 16}, 1.0f)));
     },
     "[Conv2D ElementWiseAdd]"},
    {"four channels into an addition", TargetId::KRIX_2_1,
     [](FusionTest& t) {
         // Apart from the channel count this is the addition that fuses with 16 channels on 2.1 in
         // AChainThatDoesNotFuseGoesBackInPlace.
         qir::Layer* conv = t.Conv(t.In(kPlane), 4);
         return t.builder.CreateElementWiseAdd(Quantised({1, 8, 8, 4}, 2.0f), Of(conv),
                                               t.In(Quantised({1, 8, 8, 4}, 1.0f)));
     },
     "Conv2D ElementWiseAdd"},
    {"activation after the convolution, then a subtraction", TargetId::KRIX_2_0,
     [](FusionTest& t) {
         // On 2.0 all three layers become one command. The same graph on 1.7, in the next case,
         // fuses the first two and leaves the subtraction on its own.
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         qir::Layer* relu = t.builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
         return t.builder.CreateElementWiseSub(Quantised({1, 8, 8, 16}, 2.0f), Of(relu),
                                               t.In(Quantised({1, 8, 8, 16}, 1.0f)));
     },
     "[Conv2D ReLU ElementWiseSub]"},
    {"activation, then a subtraction, on 1.7", TargetId::KRIX_1_7,
     [](FusionTest& t) {
         qir::Layer* conv = t.Conv(t.In(kPlane), 16);
         qir::Layer* relu = t.builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
         return t.builder.CreateElementWiseSub(Quantised({1, 8, 8, 16}, 2.0f), Of(relu),
                                               t.In(Quantised({1, 8, 8, 16}, 1.0f)));
     },
     "[Conv2D ReLU] ElementWiseSub"},
};

class FusionRunTest : public FusionTest, public ::testing::WithParamInterface<FusionCase> {};

TEST_P(FusionRunTest, FusesTheRunsThatARuleMatches) {
    const FusionCase& c = GetParam();
    // GoogleTest makes a new fixture for each parameter, so each case starts with an empty graph.
    // The output has to be set before Fuse, which evaluates the graph as its first step.
    builder.SetOutput(c.build(*this)->GetResult(0), 0, true);
    EXPECT_EQ(Fuse(c.kind), c.fused) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FusionRunTest, ::testing::ValuesIn(kFusionCases));

// Conv -> ReLU -> Sub with the chain on the second input: the subtraction turns around so that
// the chain feeds its first input, and the command reads the other operand second.
TEST_F(FusionTest, TheChainFeedsTheElementWiseLayersFirstInput) {
    // Created first and so input 0, which leaves input 1 to the convolution; the check on the
    // command's Input relies on it.
    qir::Tensor* other = In(Quantised({1, 8, 8, 16}, 0.25f));
    qir::Layer* conv = Conv(In(kPlane), 16);
    qir::Layer* relu = builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
    // Computes other - relu. After the turn relu is stored first, and ElementWiseRSub takes the
    // first from the second, so the value stays the same.
    qir::Layer* sub = builder.CreateElementWiseSub(Quantised({1, 8, 8, 16}, 2.0f), other, Of(relu));
    builder.SetOutput(sub->GetResult(0), 0, true);
    EXPECT_EQ(Fuse(TargetId::KRIX_2_1), "[Conv2D ReLU ElementWiseRSub]");
    // Fusing changed the subtraction in place, so the pointer taken before still leads to it
    // inside the composite.
    const auto& fused = qir::cast<qir::ElementWiseBase>(*sub);
    EXPECT_EQ(fused.GetInput1(), relu->GetResult(0));
    EXPECT_EQ(fused.GetInput2(), other);

    // Fuse keeps its own lowering to itself, so the graph is lowered once more to look at the
    // command.
    auto lowering = qir::Pass::Create<LowerQirToCommandInfoPass>(TargetId::KRIX_2_1);
    ASSERT_TRUE(lowering->RunOnGraph(graph));
    ASSERT_EQ(lowering->GetCommandInfoList().size(), 1U);
    const ci::CommandInfo& command = lowering->GetCommandInfoList().front();
    EXPECT_EQ(command.GetIOTensor(ci::IORole::Input).mTensor, graph.GetInputs()[1]);
    EXPECT_EQ(command.GetIOTensor(ci::IORole::SecondInput).mTensor, other);
}

// A chain that does not fuse goes back around the layers that sat between its members, and
// those are scanned for the same rule: the depthwise convolution cannot take the addition, the
// convolution between them can.
TEST_F(FusionTest, AChainThatDoesNotFuseGoesBackInPlace) {
    qir::Layer* depthwise = builder.CreateDepthwiseConv2D(
        Quantised({1, 8, 8, 16}, 1.0f), In(kPlane),
        qir::Constant::Create(context, Quantised({1, 1, 1, 16}), 0.5f), builder.GetInvalid(),
        {1, 1}, {}, {1, 1});
    qir::Layer* conv = Conv(In(kPlane), 16);
    qir::Layer* inner = builder.CreateElementWiseAdd(Quantised({1, 8, 8, 16}, 2.0f), Of(conv),
                                                     In(Quantised({1, 8, 8, 16}, 1.0f)));
    // The depthwise convolution was created first, so the convolution and the inner addition lie
    // between it and the outer addition that its chain tries to reach.
    qir::Layer* outer =
        builder.CreateElementWiseAdd(Quantised({1, 8, 8, 16}, 4.0f), Of(depthwise), Of(inner));
    builder.SetOutput(outer->GetResult(0), 0, true);
    EXPECT_EQ(Fuse(TargetId::KRIX_2_1), "DepthwiseConv2D [Conv2D ElementWiseAdd] ElementWiseAdd");
}

// A subtraction turned round for a chain that then did not fuse is lowered as it now stands:
// the command reads the stored first input first.
TEST_F(FusionTest, ATurnedSubtractionIsLoweredInItsStoredOrder) {
    qir::Tensor* minuend = In(kPlane);
    qir::Tensor* subtrahend = In(kPlane);
    auto* sub = qir::cast<qir::ElementWiseBase>(
        builder.CreateElementWiseSub(Quantised({1, 8, 8, 16}, 2.0f), minuend, subtrahend));
    builder.SetOutput(sub->GetResult(0), 0, true);
    // Turns the subtraction by hand, without a fusion pass: minuend - subtrahend becomes a
    // reversed subtraction that stores subtrahend first and minuend second.
    ASSERT_TRUE(sub->TrySwapInputs());
    ASSERT_EQ(sub->GetKind(), qir::Layer::Kind::ElementWiseRSubLayer);

    auto lowering = qir::Pass::Create<LowerQirToCommandInfoPass>(TargetId::KRIX_2_1);
    ASSERT_TRUE(lowering->RunOnGraph(graph));
    ASSERT_EQ(lowering->GetCommandInfoList().size(), 1U);
    const ci::CommandInfo& command = lowering->GetCommandInfoList().front();
    EXPECT_EQ(command.GetIOTensor(ci::IORole::Input).mTensor, subtrahend);
    EXPECT_EQ(command.GetIOTensor(ci::IORole::SecondInput).mTensor, minuend);
}

TEST(FusionRulesTest, TablesByVersion) {
    // The sizes are exact, so a rule added to or taken from a table has to be followed here.
    EXPECT_EQ(OpFusionRules::GetRules(TargetId::KRIX_1_5).size(), 82U);
    EXPECT_EQ(OpFusionRules::GetRules(TargetId::KRIX_1_7).size(), 85U);
    // Compares addresses: both versions share one table object, so the 87 rules below hold for 2.0
    // as well.
    EXPECT_EQ(&OpFusionRules::GetRules(TargetId::KRIX_2_0),
              &OpFusionRules::GetRules(TargetId::KRIX_2_1));
    EXPECT_EQ(OpFusionRules::GetRules(TargetId::KRIX_2_1).size(), 87U);
    std::ostringstream text;
    text << OpFusionRules::GetRules(TargetId::KRIX_2_1).back()
         << OpFusionRules::GetRules(TargetId::KRIX_1_5).front();
    EXPECT_EQ(text.str(),
              "[Convolution, ElementwiseActivation2, Elementwise]\n[Convolution, ChannelWise]\n");
    EXPECT_EQ(QIRCategoryMap::Get().size(), 58U);
    EXPECT_EQ(PrettyCategoryName(static_cast<Category>(14)), "Unknown");
    // GoogleTest runs the call in a child process, so the test goes on after that one dies. A
    // target without a table ends the process instead of returning an empty table.
    EXPECT_DEATH(OpFusionRules::GetRules(TargetId::KRIX_3_0), "unsupported target: ");
}

TEST_F(FusionTest, FusedLengthOfTheLongestMatch) {
    qir::Layer* conv = Conv(In(kPlane), 16);
    qir::Layer* relu = builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv));
    builder.SetOutput(MaxPool(Of(relu))->GetResult(0), 0, true);
    const OpFusionRules rules(TargetId::KRIX_1_5);
    // The length counts from the layer that is asked: the convolution starts a match of three, the
    // activation one of two with the pooling, and a layer that starts no match counts itself as 1.
    EXPECT_EQ(rules.GetFusedLength(*conv), 3U);
    EXPECT_EQ(rules.GetFusedLength(*relu), 2U);
    EXPECT_EQ(rules.GetFusedLength(graph.GetLayers().back()), 1U);
}

TEST_F(FusionTest, StackedLoadsBecomeOne) {
    const Shape whole = Quantised({1, 8, 8, 16});
    qir::Layer* outer = builder.CreateLoad(Quantised({1, 6, 6, 16}), In(whole), {0, 1, 2, 0});
    qir::Layer* inner = builder.CreateLoad(Quantised({1, 2, 2, 16}), Of(outer), {0, 3, 1, 4});
    builder.SetOutput(inner->GetResult(0), 0, true);
    auto pass = qir::Pass::Create<LoadFusionPass>();
    ASSERT_TRUE(pass->RunOnGraph(graph));
    EXPECT_EQ(Describe(graph.GetLayers()), "Load");
    const auto& load = qir::cast<qir::LoadLayer>(graph.GetLayers().front());
    EXPECT_EQ(load.GetOperand(0), graph.GetInputs()[0]);
    // Offsets add up axis by axis: {0, 1, 2, 0} + {0, 3, 1, 4} = {0, 4, 3, 4}.
    EXPECT_EQ(load.mOffset, (NNTesseract{0, 4, 3, 4}));
}

// A product whose only user adds to it becomes one multiply-add, in the sum's quantisation (the
// product's has another zero point; its range holds every product, so nothing saturates there).
TEST_F(FusionTest, ChannelWiseProductAndSumBecomeOneMultiplyAdd) {
    // The input spans -64 to 63.5, so times 1.5 the products span -96 to 95.25. Scale 1 with zero
    // point 100 covers -100 to 155 and clips none of them.
    qir::Layer* product = builder.CreateChannelWiseMul(
        Shape(kAsymUInt8, {1, 4, 4, 16}, 1.0f, 100), In(Quantised({1, 4, 4, 16})),
        qir::Constant::Create(context, Shape(kAsymUInt8, {16}, 0.25f, 0), 1.5f));
    qir::Layer* sum = builder.CreateChannelWiseAdd(
        Quantised({1, 4, 4, 16}, 1.0f), Of(product),
        qir::Constant::Create(context, Shape(kAsymUInt8, {16}, 0.25f, 0), 2.0f));
    builder.SetOutput(sum->GetResult(0), 0, true);
    const std::vector<testing::Array> in = testing::RandomInputs(graph, 5);
    const std::vector<testing::Array> expected = testing::Evaluate(graph, in);

    auto floatsOnly = qir::Pass::Create<ChannelWiseFusionPass>(TargetId::KRIX_2_1, options, false);
    // Succeeding does not mean that something was fused: with the last argument false the pass
    // returns true and leaves this quantised pair as it was.
    ASSERT_TRUE(floatsOnly->RunOnGraph(graph));
    EXPECT_EQ(Describe(graph.GetLayers()), "ChannelWiseMul ChannelWiseAdd");
    auto quantised = qir::Pass::Create<ChannelWiseFusionPass>(TargetId::KRIX_2_1, options, true);
    ASSERT_TRUE(quantised->RunOnGraph(graph));
    EXPECT_EQ(Describe(graph.GetLayers()), "ChannelWiseMulAdd");
    EXPECT_TRUE(graph.Verify());
    EXPECT_TRUE(graph.GetLayers().front().GetResult(0)->GetShape() ==
                Quantised({1, 4, 4, 16}, 1.0f));
    // Rounded once where it was rounded twice: within one step of the sum.
    testing::ExpectNear(testing::Evaluate(graph, in), expected, 1.0);
}

// A product that gives the sum its coefficients is no scaling of the sum's input.
TEST_F(FusionTest, ChannelWiseCoefficientsMadeByAProductStayApart) {
    // The product's result has 16 entries and goes into the sum's second operand, the place of the
    // coefficients, so folding it into a multiply-add would scale the wrong value.
    qir::Layer* product = builder.CreateChannelWiseMul(
        Quantised({16}, 1.0f), In(Quantised({16})),
        qir::Constant::Create(context, Shape(kAsymUInt8, {16}, 0.25f, 0), 1.5f));
    qir::Layer* sum = builder.CreateChannelWiseAdd(Quantised({1, 4, 4, 16}, 1.0f),
                                                   In(Quantised({1, 4, 4, 16})), Of(product));
    builder.SetOutput(sum->GetResult(0), 0, true);
    // Quantised fusion is switched on here, so the pair stays apart because of how it is connected
    // and not because of the option.
    auto pass = qir::Pass::Create<ChannelWiseFusionPass>(TargetId::KRIX_2_1, options, true);
    ASSERT_TRUE(pass->RunOnGraph(graph));
    EXPECT_EQ(Describe(graph.GetLayers()), "ChannelWiseMul ChannelWiseAdd");
}

// The target's pipeline fuses before it lowers: a convolution and its activation are one command.
TEST_F(FusionTest, TheTargetsPipelineLowersAFusedRunToOneCommand) {
    qir::Layer* conv = Conv(In(kPlane), 16);
    builder.SetOutput(builder.CreateReLU(Quantised({1, 8, 8, 16}, 1.0f), Of(conv))->GetResult(0), 0,
                      true);
    const KRIXTarget target(TargetId::KRIX_2_1, options);
    // Nothing is fused by hand before: the graph goes in with the convolution and the activation
    // as two layers, and results gives access to a pass by its type, here the lowering that holds
    // the command list.
    auto [succeeded, results] = target.GetQIRPipeline().Run(graph);
    ASSERT_TRUE(succeeded);
    const ci::CommandInfoList& commands =
        results.Get<LowerQirToCommandInfoPass>()->GetCommandInfoList();
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_TRUE(qir::isa<qir::CompositeLayer>(&commands.front().GetLayer()));
}

}  // namespace
}  // namespace qavren::krix::V1_X::pass
