/*
 * Runs two KRIX graph passes over small hand-built graphs and checks both the layers that result
 * and the values they compute. A test builds a graph, evaluates it on seeded random inputs, runs
 * the pass on that same graph, then looks at the layer kinds and, where a rewrite could alter
 * results, evaluates again. The pass edits the graph in place, so the expected values have to be
 * taken before it runs. The tests on convolutions share a fixture that owns the module, graph and
 * builder; the zero-skipping test builds its own, since its pass takes neither target nor options.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qavren/proprietary/krix/target/FullyConnectedRewrites.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Layer;
using qir::Shape;

const DataType kSymInt8(DataType::Int8, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

class FCLikeConv2DToFCTest : public ::testing::Test {
protected:
    FCLikeConv2DToFCTest() { options.targets = {TargetId::KRIX_2_1}; }

    /// A convolution whose filter of seeded codes covers its whole 1 x 1 input.
    qir::Conv2DLayer* Conv(qir::Tensor* input, uint32_t outputs) {
        // The filter is as deep as the input's last dimension, so a second call can take the first
        // one's result: 64 channels to 32, then 32 to 16.
        const uint32_t channels = input->GetShape().GetDimensions().GetLastSize();
        const Shape filter(kSymInt8, {outputs, 1, 1, channels}, 0.0078125f, 0);
        // The bias scale is input scale times filter scale, 0.5 * 0.0078125 = 0.00390625. The 0.5
        // is written out, so an input passed here must have scale 0.5, as this function's own
        // results do.
        const Shape bias(kQuantInt32, {outputs}, 0.5f * 0.0078125f, 0);
        // The output shape fixes the batch at 1. The seeds come from the sizes, so two calls with
        // different sizes draw from different seeds.
        return builder.CreateConv2D(
            Shape(kSymInt8, {1, 1, 1, outputs}, 0.5f, 0), input,
            qavren::testing::ConstantFromArray(context, filter,
                                               qavren::testing::RandomArray(filter, outputs)),
            qavren::testing::ConstantFromArray(context, bias,
                                               qavren::testing::RandomArray(bias, channels)),
            {1, 1}, {}, {1, 1});
    }

    std::vector<Layer::Kind> Kinds() const {
        std::vector<Layer::Kind> kinds;
        for (const Layer& layer : graph.GetLayers()) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    // The result does not tell whether the graph changed: it is also true for graphs the pass
    // leaves as they were.
    bool RunPass() {
        return qir::Pass::Create<pass::FCLikeConv2DToFCPass>(TargetId::KRIX_2_1, options)
            ->RunOnGraph(graph);
    }

    // The order of these members matters: the module is created in the context, the graph belongs
    // to the module and the builder refers to the graph. Destruction runs in reverse, so the
    // context goes last.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    compiler::CompilerOptions options;
};

TEST_F(FCLikeConv2DToFCTest, ReplacesConvolutionsInTheirPlaces) {
    qir::Tensor* input = graph.CreateInput(Shape(kSymInt8, {1, 1, 1, 64}, 0.5f, 0), 0, true);
    qir::Conv2DLayer* first = Conv(input, 32);
    qir::Conv2DLayer* second = Conv(first->GetResult(0), 16);
    qir::OutputLayer* output = builder.SetOutput(second->GetResult(0), 0, true);
    const std::vector<qavren::testing::Array> in = qavren::testing::RandomInputs(graph, 5);
    const std::vector<qavren::testing::Array> expected = qavren::testing::Evaluate(graph, in);
    ASSERT_TRUE(RunPass());
    // The fully connected layers compute what the convolutions did, as rows of channels.
    const std::vector<qavren::testing::Array> actual = qavren::testing::Evaluate(graph, in);
    // The convolution's result was {1, 1, 1, 16}. Only the values are compared with the old
    // output, because the dimensions are expected to change.
    EXPECT_EQ(actual.front().dimensions.GetDims(), (std::vector<uint32_t>{1, 16}));
    EXPECT_EQ(actual.front().values, expected.front().values);
    // No reshape may stand between the two layers or before the output, so this also checks that
    // the second layer accepts the first one's row form directly.
    EXPECT_EQ(Kinds(), (std::vector{Layer::Kind::FullyConnectedLayer,
                                    Layer::Kind::FullyConnectedLayer, Layer::Kind::OutputLayer}));
    const Layer& fc1 = graph.GetLayers().front();
    const Layer& fc2 = *std::next(graph.GetLayers().begin());
    // The operands are checked as well as the kinds, since a replacement in the right place could
    // still read a tensor of the replaced layer.
    EXPECT_EQ(fc1.GetOperand(0), input);
    EXPECT_EQ(fc2.GetOperand(0), fc1.GetResult(0));
    EXPECT_EQ(output->GetOperand(0), fc2.GetResult(0));
    // The first convolution's input is read by its replacement only.
    EXPECT_TRUE(input->HasOneUse());
}

// A graph with nothing to rewrite must still make the pass return true.
TEST_F(FCLikeConv2DToFCTest, LeavesOtherLayersAlone) {
    qir::Tensor* input = graph.CreateInput(Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0), 0, true);
    builder.SetOutput(builder.CreateReLU(input->GetShape(), input)->GetResult(0), 0, true);
    ASSERT_TRUE(RunPass());
    EXPECT_EQ(Kinds(), (std::vector{Layer::Kind::ReLULayer, Layer::Kind::OutputLayer}));
}

TEST_F(FCLikeConv2DToFCTest, KeepsAConvolutionThatTheLegalizerWouldRewriteBack) {
    // A fully connected command takes 1, 2, 4 or 8 rows: a batch of 3 is legalised as a
    // convolution, so the convolution stays.
    qir::Tensor* input = graph.CreateInput(Shape(kSymInt8, {3, 1, 1, 32}, 0.5f, 0), 0, true);
    // The filter covers the whole 1 x 1 plane, just as the fixture's does, so the batch of 3 is
    // what sets this convolution apart. The bias scale below follows the same product rule: 0.5 *
    // 0.02 = 0.01.
    const Shape filterShape(kSymInt8, {16, 1, 1, 32}, 0.02f, 0);
    qir::Constant* filter = qavren::testing::ConstantFromArray(
        context, filterShape, qavren::testing::RandomArray(filterShape, 5));
    builder.SetOutput(
        builder
            .CreateConv2D(Shape(kSymInt8, {3, 1, 1, 16}, 0.5f, 0), input, filter,
                          qir::Constant::Create(context, Shape(kQuantInt32, {16}, 0.01f, 0), 0.0f),
                          {1, 1}, {}, {1, 1})
            ->GetResult(0),
        0, true);
    const std::vector<qavren::testing::Array> in = qavren::testing::RandomInputs(graph, 11);
    const std::vector<qavren::testing::Array> expected = qavren::testing::Evaluate(graph, in);
    ASSERT_TRUE(RunPass());
    EXPECT_EQ(Kinds(), (std::vector{Layer::Kind::Conv2DLayer, Layer::Kind::OutputLayer}));
    // The tolerance is zero because an untouched layer has no reason to compute anything else.
    qavren::testing::ExpectNear(qavren::testing::Evaluate(graph, in), expected, 0.0);
}

TEST(FCActZeroSkippingWorkaroundTest, WidensBatchOneLayersWithoutChangingTheirValues) {
    const DataType asym(DataType::UInt8, true, true);
    const qir::Context context;
    auto module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    qir::Tensor* input = graph.CreateInput(Shape(asym, {1, 8}, 0.05f, 128), 0, true);
    // The zero point of 3 is deliberately not 0: it is the code that stands for a weight of zero,
    // and the padding check below looks for it.
    const Shape filterShape(asym, {4, 8}, 0.02f, 3);
    qir::Constant* filter = qavren::testing::ConstantFromArray(
        context, filterShape, qavren::testing::RandomArray(filterShape, 3));
    builder.SetOutput(
        builder
            .CreateFullyConnected(
                Shape(asym, {1, 4}, 0.1f, 120), input, filter,
                qir::Constant::Create(context, Shape(kQuantInt32, {4}, 0.001f, 0), 0.0f))
            ->GetResult(0),
        0, true);
    const std::vector<qavren::testing::Array> in = qavren::testing::RandomInputs(graph, 7);
    const std::vector<qavren::testing::Array> expected = qavren::testing::Evaluate(graph, in);
    ASSERT_TRUE(qir::Pass::Create<pass::FCActZeroSkippingWorkaroundPass>()->RunOnGraph(graph));
    std::vector<Layer::Kind> kinds;
    for (const Layer& layer : graph.GetLayers()) {
        kinds.push_back(layer.GetKind());
    }
    // The reshape and the concatenation come first because the layer's input has to grow by one
    // element to fit the wider filter.
    EXPECT_EQ(kinds, (std::vector{Layer::Kind::ReshapeLayer, Layer::Kind::ConcatLayer,
                                  Layer::Kind::FullyConnectedLayer, Layer::Kind::OutputLayer}));
    const auto& widened =
        qir::cast<qir::FullyConnectedLayer>(*std::next(graph.GetLayers().begin(), 2));
    const auto& weights = qir::cast<qir::Constant>(*widened.GetFilter());
    ASSERT_EQ(weights.GetShape().GetDimensions().GetDims(), (std::vector<uint32_t>{4, 9}));
    // A row now has 9 codes, so its added one is at row * 9 + 8: bytes 8, 17, 26 and 35. It must
    // equal the filter's zero point 3, which makes the weight zero, so the extra input element
    // adds nothing to the sum.
    for (uint32_t row = 0; row < 4; ++row) {
        EXPECT_EQ(weights.GetRawData()[row * 9 + 8], 3U) << row;
    }
    qavren::testing::ExpectNear(qavren::testing::Evaluate(graph, in), expected, 1e-6);
}

}  // namespace
}  // namespace qavren::krix::V1_X
