/*
 * Builds small graphs by hand, runs a quantisation-related KRIX pass over each, and compares the
 * layers left in the graph, their shapes and their operands with the expected ones. The fixture
 * owns one graph that the builder, the input counter and RunPass share, so a test adds its layers
 * first, then runs the pass, then reads the same graph back. Passes change that graph in place,
 * and a second run in one test starts from what the first one left. The depthwise and the pipeline
 * test build modules of their own; the latter runs the whole pass pipeline of a target instead of
 * a single pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/proprietary/krix/target/QuantizationPasses.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using Kind = qir::Layer::Kind;
using ::testing::ElementsAre;

// The first flag marks the type as quantised, the second as asymmetric. Shapes of the symmetric
// types below are given zero point 0 throughout, while the asymmetric ones use points such as 128
// or 100.
const DataType kAsymUInt8(DataType::UInt8, true, true);
const DataType kSymInt8(DataType::Int8, true, false);
const DataType kSymInt16(DataType::Int16, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

class KRIXPassTest : public ::testing::Test {
protected:
    // The arguments go to the constructor of the pass, for most passes the target version. The
    // expected true means that the pass succeeded, not that it changed something: runs that leave
    // the graph as it was must return true as well.
    template <typename P, typename... Arguments>
    void RunPass(Arguments... arguments) {
        const std::unique_ptr<P> pass = qir::Pass::Create<P>(arguments...);
        EXPECT_TRUE(pass->RunOnGraph(graph));
    }

    // Lists the layers in graph order. Outputs count as layers and appear in the list; graph
    // inputs and constants do not, so expected sequences leave them out.
    std::vector<Kind> Kinds() const {
        std::vector<Kind> kinds;
        for (const qir::Layer& layer : graph.GetLayers()) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    // Each call takes the next input index, so two calls with equal shapes still give two separate
    // inputs.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    // A 1 x 1 convolution with 16 filters, whose depth follows the last extent of the input. The
    // bias scale 0.25 is the product of an input scale of 0.5 and the default filter scale of 0.5;
    // it is a fixed number that follows neither argument.
    qir::Layer* Conv(const Shape& input, const Shape& output, float filterScale = 0.5f) {
        const uint32_t channels = input.GetDimensions().GetLastSize();
        qir::Constant* filter = qir::Constant::Create(
            context, Shape(kAsymUInt8, {16, 1, 1, channels}, filterScale, 128), 1.0f);
        qir::Constant* bias =
            qir::Constant::Create(context, Shape(kQuantInt32, {16}, 0.25f, 0), 0.0f);
        return builder.CreateConv2D(output, In(input), filter, bias, {1, 1}, {}, {1, 1});
    }

    // The order of these members matters: the module is created in the context, the graph in the
    // module, and the builder works on the graph. Destruction runs the other way round, so the
    // context outlives the module.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
};

// Both layers read Float32 and declare a quantised result. The ReLU has to compute in Float32 and
// leave the quantising to a new layer, while the convolution, whose filter is quantised, gets no
// Quantize behind it.
TEST_F(KRIXPassTest, QuantisedResultsOfFloatLayersGetAQuantize) {
    const Shape quantised(kAsymUInt8, {1, 4, 4, 8}, 0.5f, 128);
    qir::Layer* relu = builder.CreateReLU(quantised, In(Shape(DataType::Float32, {1, 4, 4, 8})));
    builder.SetOutput(relu->GetResult(0), 0, true);
    qir::Layer* conv = Conv(Shape(DataType::Float32, {1, 4, 4, 8}), quantised);
    builder.SetOutput(conv->GetResult(0), 1, true);

    RunPass<pass::QuantizationPass>(TargetId::KRIX_2_1);
    EXPECT_THAT(Kinds(), ElementsAre(Kind::ReLULayer, Kind::QuantizeLayer, Kind::OutputLayer,
                                     Kind::Conv2DLayer, Kind::OutputLayer));
    // The ReLU is retyped in place, so the pointer taken before the pass still refers to the layer
    // in the graph.
    EXPECT_EQ(relu->GetResult(0)->GetShape().GetDataType(), DataType::Float32);
    const qir::Layer& quantize = *std::next(graph.GetLayers().begin());
    EXPECT_EQ(quantize.GetResult(0)->GetShape().GetDataType(), kAsymUInt8);
    // The output has to move to the new layer; if it still read the ReLU, the graph would return
    // Float32 where a quantised value was declared.
    EXPECT_EQ(graph.GetOutputs()[0]->GetOperand(0), quantize.GetResult(0));
}

TEST_F(KRIXPassTest, DepthwiseConvolutionsDequantiseUntilKRIX30) {
    // The number beside each version is the expected count of layers. No output is set, so it
    // covers the convolution and what the pass adds: 2 on KRIX 2.0, 1 on KRIX 3.0.
    for (const auto& [kind, kinds] :
         {std::pair{TargetId::KRIX_2_0, 2U}, std::pair{TargetId::KRIX_3_0, 1U}}) {
        // Each round needs a fresh graph, because the pass changes the graph and layers of the
        // first round would be counted in the second.
        const qir::Context local;
        auto localModule = qir::Module::Create(local);
        qir::Graph& g = *localModule->CreateGraph();
        qir::LayerBuilder b{g};
        qir::Tensor* input = g.CreateInput(Shape(kAsymUInt8, {1, 4, 4, 8}, 0.5f, 128), 0, true);
        b.CreateDepthwiseConv2D(
            Shape(DataType::Float32, {1, 2, 2, 8}), input,
            qir::Constant::Create(local, Shape(kAsymUInt8, {1, 3, 3, 8}, 0.5f, 128), 1.0f),
            qir::Constant::Create(local, Shape(kQuantInt32, {8}, 0.25f, 0), 0.0f), {1, 1}, {},
            {1, 1});
        const auto pass = qir::Pass::Create<pass::DequantizationPass>(kind);
        EXPECT_TRUE(pass->RunOnGraph(g));
        EXPECT_EQ(g.GetLayers().size(), kinds);
        // With two layers the convolution itself now yields a quantised value and the layer behind
        // it restores Float32. With one layer the convolution keeps its Float32 result.
        EXPECT_EQ(g.GetLayers().begin()->GetResult(0)->GetShape().GetDataType().IsQuantized(),
                  kinds == 2U);
    }
}

TEST_F(KRIXPassTest, RequantizesOfTheSameWidthFoldIntoElementWiseLayers) {
    // Returns the Abs rather than the Requantize, since the Abs is the layer that survives the
    // fold and can be inspected afterwards.
    const auto absThenRequantize = [&](const DataType& to) {
        qir::Layer* abs = builder.CreateAbs(Shape(kSymInt8, {1, 8}, 0.5f, 0),
                                            In(Shape(kSymInt8, {1, 8}, 0.5f, 0)));
        qir::Layer* requantize =
            builder.CreateRequantize(Shape(to, {1, 8}, 0.25f, 0), abs->GetResult(0));
        builder.SetOutput(requantize->GetResult(0), graph.GetOutputs().size(), true);
        return abs;
    };
    // Int8 to UInt8 keeps 8 bits and folds; the Int16 case below doubles the width and must keep
    // its Requantize.
    qir::Layer* merged = absThenRequantize(DataType(DataType::UInt8, true, true));
    absThenRequantize(kSymInt16);

    RunPass<pass::MergeRequantizeIntoEwePass>();
    EXPECT_THAT(Kinds(), ElementsAre(Kind::AbsLayer, Kind::OutputLayer, Kind::AbsLayer,
                                     Kind::RequantizeLayer, Kind::OutputLayer));
    // The Abs has taken over the whole result type of the Requantize: its scale went from 0.5 to
    // 0.25 and its type from Int8 to UInt8.
    const Shape& shape = merged->GetResult(0)->GetShape();
    EXPECT_EQ(shape.GetDataType(), DataType(DataType::UInt8, true, true));
    EXPECT_EQ(shape.GetQuantParams().GetScale(), 0.25f);
}

TEST_F(KRIXPassTest, ARequantizeThatAloneReadsAConvolutionFoldsIntoIt) {
    const Shape input(kAsymUInt8, {1, 4, 4, 8}, 0.5f, 128);
    const Shape output(kAsymUInt8, {1, 4, 4, 16}, 0.5f, 128);
    const Shape requantized(kAsymUInt8, {1, 4, 4, 16}, 1.0f, 100);
    qir::Layer* single = Conv(input, output);
    builder.SetOutput(builder.CreateRequantize(requantized, single->GetResult(0))->GetResult(0), 0,
                      true);
    qir::Layer* shared = Conv(input, output);
    builder.SetOutput(builder.CreateRequantize(requantized, shared->GetResult(0))->GetResult(0), 1,
                      true);
    // This second reader is what blocks the fold. Folding would give the convolution scale 1.0 and
    // zero point 100, and output 2, declared with 0.5 and 128, would change its meaning.
    builder.SetOutput(shared->GetResult(0), 2, true);

    RunPass<pass::MergeQuantizationRelatedOpsIntoConvPass>(TargetId::KRIX_2_1);
    EXPECT_THAT(Kinds(), ElementsAre(Kind::Conv2DLayer, Kind::OutputLayer, Kind::Conv2DLayer,
                                     Kind::RequantizeLayer, Kind::OutputLayer, Kind::OutputLayer));
    // The zero point moved from 128 to that of the folded Requantize.
    EXPECT_EQ(single->GetResult(0)->GetShape().GetQuantParams().GetOffset(), 100);
}

TEST_F(KRIXPassTest, SignedWeightsOfUnsignedInputsBecomeUnsigned) {
    // Covers both ends of the Int8 range and the two codes around zero, where a wrong shift or a
    // wrap would show.
    const int8_t values[] = {-128, -1, 0, 127};
    qir::Constant* weights =
        qir::Constant::Create(context, Shape(kSymInt8, {4, 1, 1, 1}, 0.5f, 0), values);
    qir::Constant* bias = qir::Constant::Create(context, Shape(kQuantInt32, {4}, 0.25f, 0), 0.0f);
    qir::Layer* conv = builder.CreateConv2D(Shape(kAsymUInt8, {1, 2, 2, 4}, 0.5f, 128),
                                            In(Shape(kAsymUInt8, {1, 2, 2, 1}, 0.5f, 128)), weights,
                                            bias, {1, 1}, {}, {1, 1});
    RunPass<pass::LegalizeWeightPass>();

    const auto* converted = qir::cast<qir::Constant>(conv->GetOperand(1));
    // The conversion makes a new constant and points the convolution at it, so the operand has to
    // be read again from the layer.
    ASSERT_NE(converted, weights);
    EXPECT_EQ(converted->GetShape().GetDataType(), kAsymUInt8);
    EXPECT_EQ(converted->GetShape().GetQuantParams().GetOffset(), 128);
    EXPECT_EQ(converted->GetShape().GetQuantParams().GetScale(), 0.5f);
    // Codes and zero point both move up by 128 while the scale stays, so real values are kept: -1
    // stood for -1 x 0.5 = -0.5, and 127 now stands for (127 - 128) x 0.5 = -0.5.
    EXPECT_THAT(converted->GetRawData(), ElementsAre(0, 127, 128, 255));
}

TEST_F(KRIXPassTest, ConvolutionsWhoseShiftEarlyVersionsCannotEncodeAreRequantised) {
    const Shape input(kAsymUInt8, {1, 4, 4, 8}, 0.5f, 128);
    // Input scale times filter scale over output scale is 0.5 x 0.5 / 1e-12 = 2.5e11, a factor
    // between 2^37 and 2^38.
    qir::Layer* conv = Conv(input, Shape(kAsymUInt8, {1, 4, 4, 16}, 1e-12f, 128));
    builder.SetOutput(conv->GetResult(0), 0, true);
    // KRIX 2.1 has to come first: it leaves the graph alone, so the KRIX 1.7 run still starts from
    // the bare convolution.
    RunPass<V1_X::pass::RequantizationPass>(TargetId::KRIX_2_1);
    EXPECT_THAT(Kinds(), ElementsAre(Kind::Conv2DLayer, Kind::OutputLayer));
    RunPass<V1_X::pass::RequantizationPass>(TargetId::KRIX_1_7);
    EXPECT_THAT(Kinds(), ElementsAre(Kind::Conv2DLayer, Kind::RequantizeLayer, Kind::OutputLayer));
}

// An L2 pool reads the magnitudes of an asymmetric input counted from its lowest code, and a
// symmetric input as it is; its norm is requantised behind it.
TEST_F(KRIXPassTest, AnL2PoolReadsMagnitudesAndRequantisesItsNorm) {
    // No outputs are set in this test, so the kinds listed below are the three pools and the
    // layers the pass puts around them.
    const Shape output(kAsymUInt8, {1, 2, 2, 16}, 0.25f, 0);
    builder.CreateL2Pool2D(output, In(Shape(kAsymUInt8, {1, 4, 4, 16}, 0.5f, 100)), {2, 2}, {2, 2},
                           {});
    builder.CreateL2Pool2D(Shape(kSymInt8, {1, 2, 2, 16}, 0.25f, 0),
                           In(Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0)), {2, 2}, {2, 2}, {});
    // This input already has zero point 0 and the scale of the output, 0.25, so the pool needs
    // neither an Abs in front nor a Requantize behind.
    builder.CreateL2Pool2D(output, In(Shape(kAsymUInt8, {1, 4, 4, 16}, 0.25f, 0)), {2, 2}, {2, 2},
                           {});
    RunPass<V1_X::pass::RequantizationPass>(TargetId::KRIX_2_1);
    EXPECT_THAT(Kinds(),
                ElementsAre(Kind::AbsLayer, Kind::L2Pool2DLayer, Kind::RequantizeLayer,
                            Kind::L2Pool2DLayer, Kind::RequantizeLayer, Kind::L2Pool2DLayer));
    const qir::Layer& abs = graph.GetLayers().front();
    // The scale stays and the zero point drops from 100 to 0. Code 60 stands for (60 - 100) x 0.5
    // = -20, and its magnitude 20 becomes code 40.
    EXPECT_EQ(abs.GetResult(0)->GetShape(), Shape(kAsymUInt8, {1, 4, 4, 16}, 0.5f, 0));
    const auto& first = *std::next(graph.GetLayers().begin());
    EXPECT_EQ(first.GetOperand(0), abs.GetResult(0));
    // The norm comes out in the scale of the pool's input, 0.5; the Requantize behind it then
    // brings it to the declared 0.25.
    EXPECT_EQ(first.GetResult(0)->GetShape(), Shape(kAsymUInt8, {1, 2, 2, 16}, 0.5f, 0));
    const auto& symmetric = *std::next(graph.GetLayers().begin(), 3);
    EXPECT_EQ(symmetric.GetResult(0)->GetShape(), Shape(kSymInt8, {1, 2, 2, 16}, 0.5f, 0));
    // Again, nothing changes.
    RunPass<V1_X::pass::RequantizationPass>(TargetId::KRIX_2_1);
    EXPECT_EQ(Kinds().size(), 6u);
}

// An average reads its input in the output's quantisation where that range holds the input's;
// else a value cut before it is averaged would move the average, so it averages in the input's
// quantisation and its result is requantised behind it. A selection reads its input requantised
// whatever the ranges.
TEST_F(KRIXPassTest, AveragesAreRequantisedWhereNoValueIsCut) {
    // With scale 0.25 and zero point 128 the input spans -32 to 31.75. The first output, 0.5 and
    // 128, spans -64 to 63.5 and holds it; `shifted`, 0.25 and 100, spans -25 to 38.75 and would
    // cut the values below -25.
    const Shape input(kAsymUInt8, {1, 4, 4, 16}, 0.25f, 128);
    const Shape shifted(kAsymUInt8, {1, 2, 2, 16}, 0.25f, 100);
    builder.CreateAvgPool2D(Shape(kAsymUInt8, {1, 2, 2, 16}, 0.5f, 128), In(input), {2, 2}, {2, 2},
                            {});
    builder.CreateAvgPool2D(shifted, In(input), {2, 2}, {2, 2}, {});
    // Bilinear resizing mixes neighbours and so counts as an average, while the nearest mode below
    // picks single values. With equal shapes the Requantize lands behind the first and in front of
    // the second.
    builder.CreateResize(Shape(kAsymUInt8, {1, 8, 8, 16}, 0.25f, 100), In(input),
                         qir::ResizeLayer::Mode::BILINEAR, false, false);
    builder.CreateResize(Shape(kAsymUInt8, {1, 8, 8, 16}, 0.25f, 100), In(input),
                         qir::ResizeLayer::Mode::NEAREST, false, false);
    RunPass<V1_X::pass::RequantizationPass>(TargetId::KRIX_2_1);
    EXPECT_THAT(Kinds(),
                ElementsAre(Kind::RequantizeLayer, Kind::AvgPool2DLayer, Kind::AvgPool2DLayer,
                            Kind::RequantizeLayer, Kind::ResizeLayer, Kind::RequantizeLayer,
                            Kind::RequantizeLayer, Kind::ResizeLayer));
    const auto& pool = *std::next(graph.GetLayers().begin(), 2);
    // The second pool now yields the input's quantisation, zero point 128 instead of the declared
    // 100, which the next layer restores.
    EXPECT_EQ(pool.GetResult(0)->GetShape(), Shape(kAsymUInt8, {1, 2, 2, 16}, 0.25f, 128));
    const auto& requantize = *std::next(graph.GetLayers().begin(), 3);
    EXPECT_EQ(requantize.GetOperand(0), pool.GetResult(0));
    EXPECT_EQ(requantize.GetResult(0)->GetShape(), shifted);
    // Again, nothing changes.
    RunPass<V1_X::pass::RequantizationPass>(TargetId::KRIX_2_1);
    EXPECT_EQ(Kinds().size(), 8u);
}

TEST_F(KRIXPassTest, OutputsThatNoLayerProducesAreLoaded) {
    qir::Tensor* input = In(Shape(kAsymUInt8, {1, 8}, 0.5f, 128));
    // The graph input is set as an output directly, so the graph has no layer but the output until
    // the pass puts a Load between the two.
    builder.SetOutput(input, 0, true);
    RunPass<pass::LegalizeGraphPass>();
    EXPECT_THAT(Kinds(), ElementsAre(Kind::LoadLayer, Kind::OutputLayer));
    EXPECT_EQ(graph.GetLayers().begin()->GetOperand(0), input);
}

TEST(KRIXPipelineTest, TheTargetsPipelineRunsOnAQuantisedStep) {
    compiler::CompilerOptions options;
    const V1_X::KRIXTarget target(TargetId::KRIX_2_1, options);
    qir::Pipeline pipeline = target.GetQIRPipeline();
    EXPECT_EQ(pipeline.GetName(), "KRIX QIR Passes");

    const qir::Context context;
    auto module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    qir::Layer* conv = builder.CreateConv2D(
        Shape(kAsymUInt8, {1, 4, 4, 16}, 0.5f, 128),
        graph.CreateInput(Shape(kAsymUInt8, {1, 4, 4, 8}, 0.5f, 128), 0, true),
        qir::Constant::Create(context, Shape(kSymInt8, {16, 1, 1, 8}, 0.5f, 0), 1.0f),
        qir::Constant::Create(context, Shape(kQuantInt32, {16}, 0.25f, 0), 0.0f), {1, 1}, {},
        {1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    // Run returns a tuple, of which the first element tells whether it succeeded.
    EXPECT_TRUE(std::get<0>(pipeline.Run(graph)));
    // The filter was created as symmetric Int8. Finding it asymmetric UInt8 shows that the weight
    // conversion takes effect within the pipeline, not just when its pass is run alone.
    EXPECT_EQ(conv->GetOperand(1)->GetShape().GetDataType(), kAsymUInt8);
}

}  // namespace
}  // namespace qavren::krix
