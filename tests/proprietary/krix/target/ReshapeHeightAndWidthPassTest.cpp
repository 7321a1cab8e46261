/*
 * Checks that global poolings and 1 x 1 convolutions over a thin plane are moved to a squarer
 * plane of the same area. The derivation of the new height and width is tested alone first, then
 * the pass on whole graphs, then its place in the pipeline. In the graph tests the fixture's
 * helpers add inputs, layers and outputs to one shared graph, the pass rewrites it in place, and
 * the layers are read back by position. Where values matter, the graph is evaluated before and
 * after the pass on the same inputs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/proprietary/krix/target/ReshapeHeightAndWidthPass.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::krix {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using Kind = qir::Layer::Kind;
using ::testing::ElementsAre;

// The area is kept in each case, and the new height is never above the new width in this table: 48
// splits by 8 into 6 x 8, and 10 splits by 2 into 2 x 5. A plane for which nothing better is found
// comes back unchanged, which callers can take as no rewrite.
TEST(DeriveNewHWTest, ThinPlanesTakeTheFirstDivisorOfTheirArea) {
    const struct {
        uint32_t height, width, newHeight, newWidth;
    } kCases[] = {
        // plane  -> new plane
        {1, 64, 8, 8},   // 8 first
        {16, 3, 6, 8},   // 48: 8
        {1, 32, 4, 8},   // 32: 8, quotient 4
        {1, 12, 3, 4},   // 4 before 2
        {2, 6, 3, 4},    // the same area, the same plane
        {1, 10, 2, 5},   // 2
        {1, 4, 2, 2},    // 4 needs an area of 5: 2
        {1, 9, 3, 3},    // 3
        {1, 25, 5, 5},   // 5
        {1, 49, 7, 7},   // 7
        {4, 8, 4, 8},    // high and wide enough
        {1, 7, 1, 7},    // 7 needs an area of 8
        {2, 4, 2, 4},    // 4 gives the plane back
        {1, 11, 1, 11},  // no divisor
        {5, 7, 5, 7},    // 35: 5 gives the plane back
    };
    for (const auto& test : kCases) {
        // The pair holds the height first. The message names the plane, since all cases share one
        // loop and a failure would not tell them apart.
        EXPECT_EQ(pass::DeriveNewHW(test.height, test.width),
                  std::make_pair(test.newHeight, test.newWidth))
            << test.height << " x " << test.width;
    }
}

class ReshapeHeightAndWidthTest : public ::testing::Test {
protected:
    // The pass receives V1_X::GetPoolingHWMinMax as a function, so the results below hold for the
    // limits of that version.
    void RunPass() {
        const auto pass =
            qir::Pass::Create<pass::ReshapeHeightAndWidthPass>(&V1_X::GetPoolingHWMinMax);
        EXPECT_TRUE(pass->RunOnGraph(graph));
    }

    /// Runs the pass and checks that the graph still computes the values it computed before.
    void RunPassKeepingValues() {
        // The inputs and the expected values must be taken before the pass runs, because it
        // rewrites the graph in place and leaves no original to evaluate. The inputs fit both
        // evaluations, as the pass puts its Reshape behind the graph input and leaves the input's
        // own shape alone.
        const std::vector<testing::Array> inputs = testing::RandomInputs(graph, 7);
        const std::vector<testing::Array> expected = testing::Evaluate(graph, inputs);
        RunPass();
        testing::ExpectNear(testing::Evaluate(graph, inputs), expected, 1e-5);
    }

    std::vector<Kind> Kinds() const {
        std::vector<Kind> kinds;
        for (const qir::Layer& layer : graph.GetLayers()) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    // Walks the list from its start and does not check the end, so `index` must be below the
    // number of layers. Outputs count as layers too.
    const qir::Layer& LayerAt(size_t index) const {
        return *std::next(graph.GetLayers().begin(), static_cast<std::ptrdiff_t>(index));
    }

    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    // Outputs are numbered in the order of the calls, so the n-th call, counted from 0, is found
    // at graph.GetOutputs()[n].
    void Out(qir::Layer* layer) {
        builder.SetOutput(layer->GetResult(0), graph.GetOutputs().size(), true);
    }

    /// A pooling of `kind` over the whole of `plane` (height, width) with `channels` channels.
    qir::Layer* GlobalPool(Kind kind, uint32_t height, uint32_t width, uint32_t channels = 16,
                           NNSize stride = {1, 1}) {
        const Shape output(DataType::Float32, {1, 1, 1, channels});
        qir::Tensor* input = In(Shape(DataType::Float32, {1, height, width, channels}));
        // NNSize takes the width first, whereas shapes list the height first. Swapped, the window
        // for a 1 x 64 plane would be 64 high and 1 wide and no longer cover it.
        const NNSize window{width, height};
        switch (kind) {
            case Kind::AvgPool2DLayer:
                return builder.CreateAvgPool2D(output, input, window, stride, {});
            case Kind::L2Pool2DLayer:
                return builder.CreateL2Pool2D(output, input, window, stride, {});
            case Kind::MaxPool2DLayer:
                return builder.CreateMaxPool2D(output, input, window, stride, {});
            case Kind::MinPool2DLayer:
                return builder.CreateMinPool2D(output, input, window, stride, {});
            // Every kind not named above ends up here, so a caller passing some other kind also
            // gets a Recip2DSumLayer.
            default:
                return builder.Create<qir::Recip2DSumLayer>(output, input, window, stride,
                                                            NNPadding{});
        }
    }

    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
};

TEST_F(ReshapeHeightAndWidthTest, GlobalPoolsOfAThinPlanePoolASquarerOne) {
    // A plane of 1 x 64 with 16 channels and stride 1 meets all conditions of the rewrite, which
    // makes it the base case that the tests of kept pools vary.
    for (const Kind kind :
         {Kind::AvgPool2DLayer, Kind::L2Pool2DLayer, Kind::MaxPool2DLayer, Kind::MinPool2DLayer}) {
        Out(GlobalPool(kind, 1, 64));
    }
    RunPassKeepingValues();
    EXPECT_THAT(Kinds(), ElementsAre(Kind::ReshapeLayer, Kind::AvgPool2DLayer, Kind::OutputLayer,
                                     Kind::ReshapeLayer, Kind::L2Pool2DLayer, Kind::OutputLayer,
                                     Kind::ReshapeLayer, Kind::MaxPool2DLayer, Kind::OutputLayer,
                                     Kind::ReshapeLayer, Kind::MinPool2DLayer, Kind::OutputLayer));
    // Each pool leaves a group of three layers: Reshape, pool, output. The group starting at
    // `index` therefore belongs to output index / 3, and four kinds make 12 layers.
    for (size_t index = 0; index < 12; index += 3) {
        const qir::Layer& reshape = LayerAt(index);
        const auto& pool = qir::cast<qir::Pool2DBase>(LayerAt(index + 1));
        EXPECT_EQ(reshape.GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 8, 8, 16}));
        EXPECT_EQ(pool.GetInput(), reshape.GetResult(0));
        // The window has to follow the plane, or the pool would stop being global. Both 1 x 64 and
        // 8 x 8 cover 64 elements, so an average still divides by the same count.
        EXPECT_EQ(pool.mFilterShape, (NNSize{8, 8}));
        EXPECT_EQ(pool.mStride, (NNSize{1, 1}));
        EXPECT_EQ(pool.GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 1, 1, 16}));
        EXPECT_EQ(graph.GetOutputs()[index / 3]->GetOperand(0), pool.GetResult(0));
    }
}

TEST_F(ReshapeHeightAndWidthTest, AWideLowPlaneBecomesHigherAndNarrower) {
    // 2 x 24: 48 elements on 6 x 8.
    Out(GlobalPool(Kind::MaxPool2DLayer, 2, 24, 8));
    RunPassKeepingValues();
    // Width first again: the window is 8 wide and 6 high, matching the new 6 x 8 plane.
    EXPECT_EQ(qir::cast<qir::Pool2DBase>(LayerAt(1)).mFilterShape, (NNSize{8, 6}));
}

TEST_F(ReshapeHeightAndWidthTest, PoolsThatCannotBeReshapedKeepTheirPlane) {
    // Each case below departs from a pool that would be rewritten in one respect, so a pool that
    // changes here points to the condition that no longer holds.
    Out(GlobalPool(Kind::AvgPool2DLayer, 4, 8));               // wide and high enough
    Out(GlobalPool(Kind::AvgPool2DLayer, 1, 7));               // the same plane again
    Out(GlobalPool(Kind::AvgPool2DLayer, 1, 64, 4));           // too few channels
    Out(GlobalPool(Kind::AvgPool2DLayer, 1, 64, 16, {2, 1}));  // not of stride 1
    Out(GlobalPool(Kind::Recip2DSumLayer, 1, 64));             // no rewrite of its own
    // A window of 2 with stride 2 turns the width of 64 into 32, so the pool yields many positions
    // and its window cannot simply grow with the plane.
    qir::Tensor* plane = In(Shape(DataType::Float32, {1, 1, 64, 16}));
    Out(builder.CreateAvgPool2D(Shape(DataType::Float32, {1, 1, 32, 16}), plane, {2, 1}, {2, 1},
                                {}));  // not global
    // This pool alone would be reshaped. What keeps it is its reader, a channel-wise
    // multiplication by a constant.
    qir::Layer* scaled = GlobalPool(Kind::AvgPool2DLayer, 1, 64);
    Out(builder.CreateChannelWiseMul(
        scaled->GetResult(0)->GetShape(), scaled->GetResult(0),
        qir::Constant::Create(context, Shape(DataType::Float32, {16}), 2.0f)));
    // Taken before the pass, so that any Reshape added or layer replaced in these graphs shows up
    // as a difference.
    const std::vector<Kind> before = Kinds();
    RunPass();
    EXPECT_EQ(Kinds(), before);
}

TEST_F(ReshapeHeightAndWidthTest, PoolingCustomLayersAreRemadeForTheAcceleratorOnTheNewPlane) {
    const Shape output(DataType::Float32, {1, 1, 1, 16});
    qir::Tensor* input = In(Shape(DataType::Float32, {1, 1, 64, 16}));
    auto* custom = qir::cast<qir::BackendCustomLayer>(
        builder.CreateCustom(output, "RecipSqrtOf2DMean", "vendor", "any", {input}));
    // Arbitrary bytes that let the test see whether the data of the operation is carried over to
    // the new layer.
    custom->mOpData = {1, 2, 3};
    Out(custom);
    // Same plane and output as the first custom layer, so the operation name is what decides that
    // this one is left alone.
    qir::Tensor* other = In(Shape(DataType::Float32, {1, 1, 64, 16}));
    Out(builder.CreateCustom(output, "Something", "vendor", "any", {other}));
    RunPass();

    EXPECT_THAT(Kinds(),
                ElementsAre(Kind::ReshapeLayer, Kind::BackendCustomLayer, Kind::OutputLayer,
                            Kind::BackendCustomLayer, Kind::OutputLayer));
    const qir::Layer& reshape = LayerAt(0);
    EXPECT_EQ(reshape.GetOperand(0), input);
    EXPECT_EQ(reshape.GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 8, 8, 16}));
    // Fetched from the graph again because the pass puts a new layer in the place of `custom`.
    const auto& remade = qir::cast<qir::BackendCustomLayer>(LayerAt(1));
    EXPECT_EQ(remade.mOpName, "RecipSqrtOf2DMean");
    // Neither of the strings the layer was created with: the target is set anew, while the
    // operation name and its data are kept.
    EXPECT_EQ(remade.mTargetName, "krix");
    EXPECT_THAT(remade.mOpData, ElementsAre(1, 2, 3));
    // Stops the test before GetOperand(0) is read from a layer without operands.
    ASSERT_EQ(remade.GetNumOperands(), 1U);
    EXPECT_EQ(remade.GetOperand(0), reshape.GetResult(0));
    EXPECT_EQ(remade.GetResult(0)->GetShape(), output);
    EXPECT_EQ(graph.GetOutputs()[0]->GetOperand(0), remade.GetResult(0));
    EXPECT_EQ(LayerAt(3).GetOperand(0), other);
}

TEST_F(ReshapeHeightAndWidthTest, PointwiseConvolutionsOfAThinPlaneComputeOnASquarerOne) {
    // Filter and bias hold random values, so positions or channels that get mixed up by the
    // reshaping change the result and fail the comparison of values.
    const auto conv = [&](uint32_t filterExtent, uint32_t outputWidth) {
        qir::Tensor* filter = testing::ConstantFromArray(
            context, Shape(DataType::Float32, {16, filterExtent, filterExtent, 8}),
            testing::RandomArray(Shape(DataType::Float32, {16, filterExtent, filterExtent, 8}), 3));
        qir::Tensor* bias =
            testing::ConstantFromArray(context, Shape(DataType::Float32, {16}),
                                       testing::RandomArray(Shape(DataType::Float32, {16}), 4));
        return builder.CreateConv2D(Shape(DataType::Float32, {1, 1, outputWidth, 16}),
                                    In(Shape(DataType::Float32, {1, 1, 64, 8})), filter, bias,
                                    {1, 1}, {}, {1, 1});
    };
    // A 1 x 1 filter computes each position from that position alone, so the 64 positions can be
    // laid out as 8 x 8 without changing a value.
    Out(conv(1, 64));
    // A 1 x 3 window reads neighbours across the rows of a new plane: kept.
    qir::Tensor* filter =
        qir::Constant::Create(context, Shape(DataType::Float32, {16, 1, 3, 8}), 0.5f);
    // Without padding, a window of 3 fits 64 - 3 + 1 = 62 times into the width.
    Out(builder.CreateConv2D(Shape(DataType::Float32, {1, 1, 62, 16}),
                             In(Shape(DataType::Float32, {1, 1, 64, 8})), filter, nullptr, {1, 1},
                             {}, {1, 1}));
    RunPassKeepingValues();

    // Unlike a pool, whose 1 x 1 result is the same on either plane, the convolution needs a
    // second Reshape behind it to return to 1 x 64.
    EXPECT_THAT(Kinds(), ElementsAre(Kind::ReshapeLayer, Kind::Conv2DLayer, Kind::ReshapeLayer,
                                     Kind::OutputLayer, Kind::Conv2DLayer, Kind::OutputLayer));
    EXPECT_EQ(LayerAt(0).GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 8, 8, 8}));
    EXPECT_EQ(LayerAt(1).GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 8, 8, 16}));
    EXPECT_EQ(LayerAt(2).GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 1, 64, 16}));
    // The output must read the second Reshape; reading the convolution would hand out an 8 x 8
    // plane instead of the declared 1 x 64.
    EXPECT_EQ(graph.GetOutputs()[0]->GetOperand(0), LayerAt(2).GetResult(0));
}

TEST(ReshapeHeightAndWidthPipelineTest, ThePassFollowsTheWeightRepackingsAndPrecedesASimplify) {
    // The two versions differ in the pass that comes right before this one, so both are built to
    // pin the position in each pipeline.
    for (const TargetId::Kind kind : {TargetId::KRIX_1_7, TargetId::KRIX_2_0}) {
        compiler::CompilerOptions options;
        const qir::Pipeline pipeline = V1_X::KRIXPassBuilder(options, kind).Build();
        std::vector<std::string> names;
        for (const std::unique_ptr<qir::Pass>& pass : pipeline.GetPasses()) {
            names.emplace_back(pass->GetPassName());
        }
        const auto found = std::find(names.begin(), names.end(), "ReshapeHeightAndWidthPass");
        // An assertion rather than an expectation, since the neighbours of `found` are read below
        // and the end of the list has no element to read.
        ASSERT_NE(found, names.end());
        // std::find stops at the first match, so a second occurrence would otherwise go unnoticed
        // and its neighbours unchecked.
        EXPECT_EQ(std::count(names.begin(), names.end(), "ReshapeHeightAndWidthPass"), 1);
        EXPECT_EQ(*std::prev(found), kind == TargetId::KRIX_2_0 ? "Conv2DDynamicWeightRepackPass"
                                                                : "FCLikeConv2DToFCPass");
        EXPECT_EQ(*std::next(found), "SimplifyGraphPass");
    }
}

}  // namespace
}  // namespace qavren::krix
