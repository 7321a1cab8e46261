/*
 * Tests the builder that creates layers and appends them to a graph or to a bare layer list. A
 * large table runs the named operations and compares kind, operands, result count and location
 * with what is expected. The remaining tests cover what the builder adds by itself: a zero bias
 * for convolutions, a shared placeholder for absent tensors, constants for slice bounds, default
 * load attributes and the choice of custom layer kind. The builder carries a current location,
 * which it gives to the layers it makes until another is set. ShapeBuilder, which edits a copy of
 * a shape, is tested last.
 */
#include "qavren/qir/LayerBuilder.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = Layer::Kind;

// Takes its tensors, graphs and module from a LayerCatalog, so the tests share ready-made operands
// instead of building them. The members below refer into the catalog, which therefore has to be
// declared first: they are initialised from it in order and destroyed before it.
class LayerBuilderTest : public ::testing::Test {
protected:
    // Copies the values out of a constant so that they can be matched as a list. The tensor must
    // be a Constant holding int32_t data, as the begins, sizes and strides made by the builder
    // are.
    static std::vector<int32_t> Values(const Tensor* tensor) {
        const ArrayRef<int32_t> data = cast<Constant>(tensor)->GetData<int32_t>();
        return {data.begin(), data.end()};
    }

    test::LayerCatalog catalog;
    const Context& context = catalog.GetContext();
    Graph& graph = *catalog.GetModule().GetEntryGraph();
    LayerBuilder builder{graph};
    const Shape shape = test::LayerCatalog::ResultShape();
    Tensor* const in = catalog.Input();
    // Kept as a Constant pointer and not as a plain Tensor, unlike its neighbours, because it is
    // passed both to operations and to helpers that may want the constant itself.
    Constant* const ints = catalog.IntConstant();
    Tensor* const filter = catalog.Filter();
    Tensor* const bias = catalog.Bias();
};

/// One builder operation: the layer it makes and the operands it must have; a null operand
/// stands for one that the builder makes itself.
struct BuildCase {
    Kind kind;
    // Deferred in a function so that the layer is made inside the checking loop, after the
    // location has been set and right before the graph's last layer is examined.
    std::function<Layer*(LayerBuilder&)> build;
    // Listed in the layer's own operand order, with repeats where the same tensor is used twice.
    std::vector<Tensor*> operands;
};

TEST_F(LayerBuilderTest, EveryOperationMakesItsKindWithItsOperandsAtTheCurrentLocation) {
    // The number of shapes decides the number of results for operations that take a list. It has
    // to agree with the count that the catalog records for the kind: two for the IfLayer and three
    // for the WhileLayer, for example.
    const std::vector<Shape> two(2, shape);
    const std::vector<Shape> three(3, shape);
    std::array<Tensor*, 15> fifteen;
    // All fifteen operands are the same tensor, so the QLSTM case can confirm their number but not
    // their order.
    fifteen.fill(in);
    // Short names keep the table readable. They are the same pointers as the fixture's members, so
    // a call may pass ints while the expected operands say k.
    Tensor* const x = in;
    Tensor* const k = ints;
    Tensor* const f = filter;
    Tensor* const b = bias;
    // Where a case uses different tensors, such as x, b, k and f for the BboxTransformLayer, a
    // swapped pair of operands is noticed. Where it repeats one, as in {x, k, k}, a swap would
    // pass. Attribute values are not compared here; a later test reads a selection of them back.
    const std::vector<BuildCase> kCases = {
        {Kind::ReLULayer, [&](LayerBuilder& lb) { return lb.CreateReLU(shape, x); }, {x}},
        {Kind::ReLU1Layer, [&](LayerBuilder& lb) { return lb.CreateReLU1(shape, x); }, {x}},
        {Kind::ReLU6Layer, [&](LayerBuilder& lb) { return lb.CreateReLU6(shape, x); }, {x}},
        {Kind::SigmoidLayer, [&](LayerBuilder& lb) { return lb.CreateSigmoid(shape, x); }, {x}},
        {Kind::TanhLayer, [&](LayerBuilder& lb) { return lb.CreateTanh(shape, x); }, {x}},
        {Kind::ClipLayer, [&](LayerBuilder& lb) { return lb.CreateClip(shape, x, 6, 0); }, {x}},
        {Kind::EluLayer, [&](LayerBuilder& lb) { return lb.CreateElu(shape, x, 1); }, {x}},
        {Kind::PReluLayer, [&](LayerBuilder& lb) { return lb.CreatePRelu(shape, x, b); }, {x, b}},
        {Kind::SoftMaxLayer,
         [&](LayerBuilder& lb) { return lb.CreateSoftMax(shape, x, 1, -1); },
         {x}},
        {Kind::LogSoftMaxLayer,
         [&](LayerBuilder& lb) { return lb.CreateLogSoftMax(shape, x, 1, -1); },
         {x}},
        {Kind::HardSwishLayer, [&](LayerBuilder& lb) { return lb.CreateHardSwish(shape, x); }, {x}},
        {Kind::ArgMaxLayer, [&](LayerBuilder& lb) { return lb.CreateArgMax(shape, x, 3); }, {x}},
        {Kind::ArgMinLayer, [&](LayerBuilder& lb) { return lb.CreateArgMin(shape, x, 3); }, {x}},
        {Kind::BatchToSpaceLayer,
         [&](LayerBuilder& lb) { return lb.CreateBatchToSpace(shape, x, ints, ints); },
         {x, k, k}},
        {Kind::BoxNmsLimitLayer,
         [&](LayerBuilder& lb) {
             // Four result shapes come first, then three operands, then the scalar attributes. The
             // shapes and scalars do not appear among the operands.
             return lb.CreateBoxNmsLimit(shape, shape, shape, shape, x, b, k, 0.5f, 10, 1, 0.3f,
                                         0.1f, 0.2f);
         },
         {x, b, k}},
        {Kind::BboxTransformLayer,
         [&](LayerBuilder& lb) { return lb.CreateBboxTransform(shape, x, b, k, f); },
         {x, b, k, f}},
        {Kind::ChannelWiseAddLayer,
         [&](LayerBuilder& lb) { return lb.CreateChannelWiseAdd(shape, x, b); },
         {x, b}},
        {Kind::ChannelWiseMulLayer,
         [&](LayerBuilder& lb) { return lb.CreateChannelWiseMul(shape, x, b); },
         {x, b}},
        {Kind::ChannelShuffleLayer,
         [&](LayerBuilder& lb) { return lb.CreateChannelShuffle(shape, x, 2, -1); },
         {x}},
        {Kind::ConcatLayer,
         [&](LayerBuilder& lb) {
             // The same tensor is given twice on purpose: the operands must not be merged, so the
             // layer ends up with three.
             return lb.CreateConcat(shape, {x, b, x}, 3);
         },
         {x, b, x}},
        {Kind::IfLayer,
         [&](LayerBuilder& lb) {
             // The two graphs are passed after the operands and are not operands themselves, so
             // the expected list holds just the three tensors.
             return lb.CreateIf(two, {k, x, b}, catalog.Branch(0), catalog.Branch(1));
         },
         {k, x, b}},
        {Kind::WhileLayer,
         [&](LayerBuilder& lb) {
             // Same arrangement as the IfLayer above, with as many results as operands.
             return lb.CreateWhile(three, {x, b, k}, catalog.Branch(0), catalog.Branch(1));
         },
         {x, b, k}},
        {Kind::Conv2DLayer,
         [&](LayerBuilder& lb) {
             // A real bias is given here, so it must arrive as it is. What happens without one has
             // a test of its own further down.
             return lb.CreateConv2D(shape, x, f, b, {1, 1}, {}, {1, 1});
         },
         {x, f, b}},
        {Kind::DepthwiseConv2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateDepthwiseConv2D(shape, x, f, b, {1, 1}, {}, {1, 1});
         },
         {x, f, b}},
        {Kind::GroupConv2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateGroupConv2D(shape, x, f, b, {1, 1}, {}, {1, 1});
         },
         {x, f, b}},
        {Kind::TransposeConv2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateTransposeConv2D(shape, x, f, b, {2, 2}, {}, {1, 1});
         },
         {x, f, b}},
        {Kind::Conv3DLayer,
         [&](LayerBuilder& lb) {
             // The 3D form takes three numbers where the 2D forms take two. The empty braces ask
             // for default padding.
             return lb.CreateConv3D(shape, x, f, b, {1, 1, 1}, {}, {1, 1, 1});
         },
         {x, f, b}},
        {Kind::FullyConnectedLayer,
         [&](LayerBuilder& lb) { return lb.CreateFullyConnected(shape, x, f, nullptr); },
         {x, f, nullptr}},
        {Kind::DepthToSpaceLayer,
         [&](LayerBuilder& lb) { return lb.CreateDepthToSpace(shape, x, 2); },
         {x}},
        {Kind::ElementWiseAddLayer,
         [&](LayerBuilder& lb) { return lb.CreateElementWiseAdd(shape, x, b); },
         {x, b}},
        {Kind::ElementWiseDivLayer,
         [&](LayerBuilder& lb) { return lb.CreateElementWiseDiv(shape, x, b); },
         {x, b}},
        {Kind::ElementWiseMaxLayer,
         [&](LayerBuilder& lb) { return lb.CreateElementWiseMax(shape, x, b); },
         {x, b}},
        {Kind::ElementWiseMinLayer,
         [&](LayerBuilder& lb) { return lb.CreateElementWiseMin(shape, x, b); },
         {x, b}},
        {Kind::ElementWiseMulLayer,
         [&](LayerBuilder& lb) { return lb.CreateElementWiseMul(shape, x, b); },
         {x, b}},
        {Kind::ElementWiseSubLayer,
         [&](LayerBuilder& lb) { return lb.CreateElementWiseSub(shape, x, b); },
         {x, b}},
        {Kind::SquaredDifferenceLayer,
         [&](LayerBuilder& lb) { return lb.CreateSquaredDifference(shape, x, b); },
         {x, b}},
        {Kind::LessLayer, [&](LayerBuilder& lb) { return lb.CreateLess(shape, x, b); }, {x, b}},
        {Kind::LessEqualLayer,
         [&](LayerBuilder& lb) { return lb.CreateLessEqual(shape, x, b); },
         {x, b}},
        {Kind::EqualLayer, [&](LayerBuilder& lb) { return lb.CreateEqual(shape, x, b); }, {x, b}},
        {Kind::NotEqualLayer,
         [&](LayerBuilder& lb) { return lb.CreateNotEqual(shape, x, b); },
         {x, b}},
        {Kind::GreaterLayer,
         [&](LayerBuilder& lb) { return lb.CreateGreater(shape, x, b); },
         {x, b}},
        {Kind::GreaterEqualLayer,
         [&](LayerBuilder& lb) { return lb.CreateGreaterEqual(shape, x, b); },
         {x, b}},
        {Kind::LogicalNotLayer,
         [&](LayerBuilder& lb) { return lb.CreateLogicalNot(shape, x); },
         {x}},
        {Kind::LogicalAndLayer,
         [&](LayerBuilder& lb) { return lb.CreateLogicalAnd(shape, x, b); },
         {x, b}},
        {Kind::LogicalOrLayer,
         [&](LayerBuilder& lb) { return lb.CreateLogicalOr(shape, x, b); },
         {x, b}},
        {Kind::DequantizeLayer,
         [&](LayerBuilder& lb) { return lb.CreateDequantize(shape, x); },
         {x}},
        {Kind::GatherLayer,
         [&](LayerBuilder& lb) { return lb.CreateGather(shape, x, k, 0); },
         {x, k}},
        {Kind::HeatmapMaxKeyLayer,
         [&](LayerBuilder& lb) { return lb.CreateHeatmapMaxKey(shape, shape, x, b); },
         {x, b}},
        {Kind::InitOnceLayer,
         [&](LayerBuilder& lb) { return lb.CreateInitOnce(shape, x, ints); },
         {x, k}},
        {Kind::L2NormLayer,
         [&](LayerBuilder& lb) { return lb.CreateL2Norm(shape, x, ints); },
         {x, k}},
        {Kind::InstanceNormLayer,
         [&](LayerBuilder& lb) {
             // The expected operands name b twice, so this also relies on catalog.Bias() returning
             // the same tensor at each call.
             return lb.CreateInstanceNorm(shape, x, catalog.Bias(), catalog.Bias(), 1e-5f);
         },
         {x, b, b}},
        {Kind::LayerNormLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateLayerNorm(shape, x, catalog.Bias(), catalog.Bias(), 3, 0);
         },
         {x, b, b}},
        {Kind::LoadLayer,
         [&](LayerBuilder& lb) {
             // Uses the short form with an offset and no multiplier; the values that the builder
             // fills in are checked in the test of the short loads.
             return lb.CreateLoad(shape, x, NNTesseract{0, 1, 0, 0});
         },
         {x}},
        {Kind::PadLayer,
         [&](LayerBuilder& lb) { return lb.CreatePad(shape, x, ints); },
         {x, k, nullptr}},
        {Kind::AvgPool2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateAvgPool2D(shape, x, {2, 2}, {1, 1}, {});
         },
         {x}},
        {Kind::L2Pool2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateL2Pool2D(shape, x, {2, 2}, {1, 1}, {});
         },
         {x}},
        {Kind::MaxPool2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateMaxPool2D(shape, x, {2, 2}, {1, 1}, {});
         },
         {x}},
        {Kind::MinPool2DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateMinPool2D(shape, x, {2, 2}, {1, 1}, {});
         },
         {x}},
        {Kind::AvgPool3DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateAvgPool3D(shape, x, {1, 2, 2}, {1, 1, 1}, {});
         },
         {x}},
        {Kind::MaxPool3DLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateMaxPool3D(shape, x, {1, 2, 2}, {1, 1, 1}, {});
         },
         {x}},
        {Kind::PowLayer, [&](LayerBuilder& lb) { return lb.CreatePow(shape, x, b); }, {x, b}},
        {Kind::QLSTMLayer, [&](LayerBuilder& lb) { return lb.CreateQLSTM(shape, shape, fifteen); },
         std::vector<Tensor*>(15, x)},
        {Kind::QuantizeLayer, [&](LayerBuilder& lb) { return lb.CreateQuantize(shape, x); }, {x}},
        {Kind::StoreLayer,
         [&](LayerBuilder& lb) {
             // Offsets and multipliers run parallel to the inputs, one of each per input, so
             // adding a tensor here means adding an entry to both lists.
             return lb.CreateStore(shape, {x, b}, {NNTesseract{}, NNTesseract{0, 0, 0, 4}},
                                   {NNMultiplier{1, 1, 1}, NNMultiplier{1, 1, 1}});
         },
         {x, b}},
        {Kind::ReduceAnyLayer,
         [&](LayerBuilder& lb) { return lb.CreateReduceAny(shape, x, ints, true); },
         {x, k}},
        {Kind::ReduceMaxLayer,
         [&](LayerBuilder& lb) { return lb.CreateReduceMax(shape, x, ints, true); },
         {x, k}},
        {Kind::ReduceMinLayer,
         [&](LayerBuilder& lb) { return lb.CreateReduceMin(shape, x, ints, true); },
         {x, k}},
        {Kind::MeanLayer,
         [&](LayerBuilder& lb) { return lb.CreateMean(shape, x, ints, false); },
         {x, k}},
        {Kind::SumLayer,
         [&](LayerBuilder& lb) { return lb.CreateSum(shape, x, ints, false); },
         {x, k}},
        {Kind::RequantizeLayer,
         [&](LayerBuilder& lb) { return lb.CreateRequantize(shape, x); },
         {x}},
        {Kind::ReshapeLayer, [&](LayerBuilder& lb) { return lb.CreateReshape(shape, x); }, {x}},
        {Kind::ReverseLayer,
         [&](LayerBuilder& lb) { return lb.CreateReverse(shape, x, ints); },
         {x, k}},
        {Kind::CropAndResizeLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateCropAndResize(shape, x, b, k, 0.0f, CropAndResizeLayer::Mode::NEAREST);
         },
         {x, b, k}},
        {Kind::ResizeLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateResize(shape, x, ResizeLayer::Mode::BILINEAR, false, true);
         },
         {x}},
        {Kind::RoiAlignLayer,
         [&](LayerBuilder& lb) { return lb.CreateRoiAlign(shape, x, b, k, 0.5f, 0.5f, 2, 2); },
         {x, b, k}},
        {Kind::AbsLayer, [&](LayerBuilder& lb) { return lb.CreateAbs(shape, x); }, {x}},
        {Kind::FloorLayer, [&](LayerBuilder& lb) { return lb.CreateFloor(shape, x); }, {x}},
        {Kind::ExpLayer, [&](LayerBuilder& lb) { return lb.CreateExp(shape, x); }, {x}},
        {Kind::LogLayer, [&](LayerBuilder& lb) { return lb.CreateLog(shape, x); }, {x}},
        {Kind::NegLayer, [&](LayerBuilder& lb) { return lb.CreateNeg(shape, x); }, {x}},
        {Kind::RecipLayer, [&](LayerBuilder& lb) { return lb.CreateRecip(shape, x); }, {x}},
        {Kind::RSqrtLayer, [&](LayerBuilder& lb) { return lb.CreateRSqrt(shape, x); }, {x}},
        {Kind::SqrtLayer, [&](LayerBuilder& lb) { return lb.CreateSqrt(shape, x); }, {x}},
        {Kind::SquareLayer, [&](LayerBuilder& lb) { return lb.CreateSquare(shape, x); }, {x}},
        {Kind::SliceLayer,
         [&](LayerBuilder& lb) { return lb.CreateSlice(shape, x, ints, ints); },
         {x, k, k}},
        {Kind::StridedSliceLayer,
         [&](LayerBuilder& lb) { return lb.CreateStridedSlice(shape, x, ints, ints); },
         {x, k, k}},
        {Kind::CastLayer, [&](LayerBuilder& lb) { return lb.CreateCast(shape, x); }, {x}},
        {Kind::RelayoutLayer,
         [&](LayerBuilder& lb) {
             // The input pitch comes first and the output pitch second, each as width, height and
             // channel.
             return lb.CreateRelayout(shape, x, {8, 4, 4}, {16, 4, 4});
         },
         {x}},
        {Kind::SelectLayer,
         [&](LayerBuilder& lb) { return lb.CreateSelect(shape, x, b, k); },
         {x, b, k}},
        {Kind::SpaceToBatchLayer,
         [&](LayerBuilder& lb) { return lb.CreateSpaceToBatch(shape, x, k, ints); },
         {x, k, k}},
        {Kind::SpaceToDepthLayer,
         [&](LayerBuilder& lb) { return lb.CreateSpaceToDepth(shape, x, 2); },
         {x}},
        {Kind::SplitLayer, [&](LayerBuilder& lb) { return lb.CreateSplit(two, x, -1, true); }, {x}},
        {Kind::TileLayer, [&](LayerBuilder& lb) { return lb.CreateTile(shape, x, k); }, {x, k}},
        {Kind::TransposeLayer,
         [&](LayerBuilder& lb) { return lb.CreateTranspose(shape, x, ints); },
         {x, k}},
        {Kind::TopKLayer,
         [&](LayerBuilder& lb) { return lb.CreateTopK(shape, shape, x, ints); },
         {x, k}},
        {Kind::UpdateInputLayer,
         [&](LayerBuilder& lb) { return lb.CreateUpdateInput(x, IOLink(3)); },
         {x}},
        {Kind::FillLayer, [&](LayerBuilder& lb) { return lb.CreateFill(shape, k, b); }, {k, b}},
        {Kind::BackendCustomLayer,
         [&](LayerBuilder& lb) {
             // Passing a list of shapes gives a custom layer with several results; the next cases
             // pass a single shape. The target "krix" is not "common" and the name has no special
             // prefix, so the backend kind is expected.
             return lb.CreateCustom(two, "op", "vendor", "krix", {x, b});
         },
         {x, b}},
        {Kind::CommonCustomLayer,
         [&](LayerBuilder& lb) { return lb.CreateCustom(shape, "op", "vendor", "common", {x}); },
         {x}},
        {Kind::CVCommonLayer,
         [&](LayerBuilder& lb) {
             // The target is neither "common" nor related to the kind: the prefix of the operation
             // name alone decides this case.
             return lb.CreateCustom(shape, "tcv_op", "v", "t", {x, b, k});
         },
         {x, b, k}},
        {Kind::UnknownLayer,
         [&](LayerBuilder& lb) {
             return lb.CreateUnknown(shape, {x, k});
         },
         {x, k}},
    };

    // Set once before the loop. Every layer below must carry it, which shows that the location
    // stays current after it has been used.
    builder.SetLocation(12, "operation");
    for (const BuildCase& test : kCases) {
        // Names the kind in failure messages, since all the cases share the assertions below.
        SCOPED_TRACE(std::string(LayerKindId::GetKindName(test.kind)));
        // The catalog's entries are looked up by the number of the kind, so they have to stand in
        // the order of the Kind enumeration. A kind inserted in one and not in the other would
        // shift the expected result counts.
        const test::LayerCatalog::Entry& entry =
            test::LayerCatalog::Entries()[static_cast<size_t>(test.kind)];

        Layer* const layer = test.build(builder);

        EXPECT_EQ(layer->GetKind(), test.kind);
        // Layers from earlier cases stay in the graph, so the new one is looked for at the back
        // and not by position.
        EXPECT_EQ(&graph.GetLayers().back(), layer);
        EXPECT_EQ(layer->GetSourceName(), "operation");
        EXPECT_EQ(layer->GetLocation()->GetLayerIndex(), 12u);
        EXPECT_EQ(layer->GetNumResults(), entry.resultCount);
        // Fatal because the loop below indexes the operands by the expected count. A mismatch ends
        // the whole test, so the later cases are then not run.
        ASSERT_EQ(layer->GetNumOperands(), test.operands.size());
        for (size_t index = 0; index < test.operands.size(); ++index) {
            Tensor* const operand = layer->GetOperand(index);
            // A null entry means that the tensor was created by the builder and its address cannot
            // be known in advance, so the check is just that there is one. The bias of the
            // FullyConnectedLayer and the value of the PadLayer are such operands.
            if (test.operands[index] != nullptr) {
                EXPECT_EQ(operand, test.operands[index]) << "operand " << index;
            } else {
                EXPECT_NE(operand, nullptr) << "operand " << index;
            }
        }
    }
}

TEST_F(LayerBuilderTest, LayersCarryTheLocationCurrentWhenTheyWereMade) {
    // Made before any location has been set, so its location must be null rather than an empty
    // object.
    ReLULayer* const before = builder.CreateReLU(shape, in);
    builder.SetLocation(1, "first");
    ReLULayer* const first = builder.CreateReLU(shape, before->GetResult(0));
    builder.SetLocation(2, "second");
    ReLULayer* const second = builder.CreateReLU(shape, first->GetResult(0));
    // The output is made while "second" is current and still gets no location. SetOutput both
    // appends the layer and records it among the graph's outputs, which the checks below look at
    // separately.
    OutputLayer* const output = builder.SetOutput(second->GetResult(0), 0, true);

    EXPECT_EQ(before->GetLocation(), nullptr);
    EXPECT_EQ(first->GetSourceName(), "first");
    EXPECT_EQ(second->GetSourceName(), "second");
    EXPECT_EQ(second->GetLocation()->GetLayerIndex(), 2u);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->GetLocation(), nullptr);
    EXPECT_EQ(&graph.GetLayers().back(), output);
    EXPECT_THAT(graph.GetOutputs(), ElementsAre(output));
    EXPECT_EQ(first->GetOperand(0), before->GetResult(0));
}

TEST_F(LayerBuilderTest, AnOutputThatTheGraphRefusesIsNotAppended) {
    // Taken before the call, because the catalog may already have put layers into the graph.
    const size_t count = graph.GetLayers().size();
    test::LogCapture log;

    // Index 1 is out of turn while the graph has no output, so the graph refuses it. The builder
    // must then return null and append nothing.
    EXPECT_EQ(builder.SetOutput(in, 1, true), nullptr);
    EXPECT_EQ(graph.GetLayers().size(), count);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Frontend outputs should be created in order"));
}

TEST_F(LayerBuilderTest, ConvolutionsGetAZeroBiasWhenTheyHaveNone) {
    // The last extent is what matters here: the zero bias gets one value per output channel, so 32
    // channels give a bias of shape {32}.
    const Shape output(DataType::Float32, {1, 7, 7, 32});
    const Conv2DLayer* const withNone =
        builder.CreateConv2D(output, in, filter, nullptr, {1, 1}, {}, {1, 1});
    // The builder's placeholder tensor counts as no bias, exactly like a null pointer.
    const Conv2DLayer* const withInvalid =
        builder.CreateConv2D(output, in, filter, builder.GetInvalid(), {1, 1}, {}, {1, 1});
    const Conv2DLayer* const withBias =
        builder.CreateConv2D(output, in, filter, bias, {1, 1}, {}, {1, 1});

    for (const Conv2DLayer* conv : {withNone, withInvalid}) {
        const Constant* const zero = conv->GetConstBias();
        // Fatal, since the checks below read through the pointer. It would be null if the bias
        // were missing or not a constant.
        ASSERT_NE(zero, nullptr);
        EXPECT_EQ(zero->GetShape(), Shape(DataType::Float32, {32}));
        EXPECT_THAT(zero->GetData<float>(), ::testing::Each(0.0f));
    }
    // A bias given by the caller is used as it is, compared by address and not by content.
    EXPECT_EQ(withBias->GetBias(), bias);
    // The generic form applies no rule.
    EXPECT_EQ(builder
                  .Create<Conv2DLayer>(output, in, filter, builder.GetInvalid(), NNSize{1, 1},
                                       NNPadding{}, NNSize{1, 1})
                  ->GetBias(),
              builder.GetInvalid());
}

TEST_F(LayerBuilderTest, PadsWithoutAValueShareOnePlaceholder) {
    const PadLayer* const first = builder.CreatePad(shape, in, ints);
    const PadLayer* const second = builder.CreatePad(shape, in, ints);
    // A fresh Invalid tensor, distinct from the builder's own. It must be replaced by the shared
    // placeholder, so that later code can compare addresses to find pads without a value.
    const PadLayer* const invalid =
        builder.CreatePad(shape, in, ints, context.CreateTensor<Invalid>());
    // The counterpart: a real value has to pass through untouched.
    const PadLayer* const valued = builder.CreatePad(shape, in, ints, bias);

    EXPECT_TRUE(isa<Invalid>(first->GetPadValue()));
    EXPECT_EQ(first->GetPadValue(), builder.GetInvalid());
    EXPECT_EQ(second->GetPadValue(), builder.GetInvalid());
    EXPECT_EQ(invalid->GetPadValue(), builder.GetInvalid());
    EXPECT_EQ(valued->GetPadValue(), bias);
}

TEST_F(LayerBuilderTest, CustomLayersAreRoutedByOpNameThenTarget) {
    struct Case {
        std::string_view opName;
        std::string_view target;
        Kind kind;
    };
    // The operation name is tested first: with the prefix "tcv_" the target does not matter, so
    // both "common" and "gpu" give the CVCommonLayer. "tc" is too short and "tcvx" differs in the
    // last character, so these fall through to the target. There "common" gives the
    // CommonCustomLayer and anything else, an empty target included, gives the BackendCustomLayer.
    const Case kCases[] = {
        {"tcv_resize", "common", Kind::CVCommonLayer}, {"tcv_resize", "gpu", Kind::CVCommonLayer},
        {"tc", "common", Kind::CommonCustomLayer},     {"tcvx", "common", Kind::CommonCustomLayer},
        {"resize", "krix", Kind::BackendCustomLayer},  {"", "", Kind::BackendCustomLayer},
    };
    for (const Case& test : kCases) {
        const CustomLayerBase* const layer =
            builder.CreateCustom(shape, test.opName, "vendor", test.target, {in});
        EXPECT_EQ(layer->GetKind(), test.kind) << test.opName << " " << test.target;
        // Routing must not rewrite the names: the prefix stays in the operation name and the
        // target is kept even where it had no influence.
        EXPECT_EQ(layer->mOpName, test.opName);
        EXPECT_EQ(layer->mVendorName, "vendor");
        EXPECT_EQ(layer->mTargetName, test.target);
        // No operation data was passed, so it has to be empty rather than left unset.
        EXPECT_TRUE(layer->mOpData.empty());
    }
}

TEST_F(LayerBuilderTest, AttributesReachTheLayer) {
    // The ceiling comes before the floor in the argument list, which is easy to reverse; the two
    // values differ so that a swap shows.
    const ClipLayer* const clip = builder.CreateClip(shape, in, 6.0f, -1.0f);
    // The floating-point arguments all have different values, because a mix-up between the
    // thresholds and sigma would compile without complaint.
    const BoxNmsLimitLayer* const nms = builder.CreateBoxNmsLimit(
        shape, shape, shape, shape, in, in, in, 0.5f, 10, 1, 0.3f, 0.1f, 0.2f);
    // Height precedes width in both pairs, the ratios as well as the sampling counts.
    const RoiAlignLayer* const roi = builder.CreateRoiAlign(shape, in, in, in, 0.5f, 0.25f, 2, 3);
    const RelayoutLayer* const relayout = builder.CreateRelayout(shape, in, {8, 4, 4}, {16, 4, 4});
    const SoftMaxLayer* const softMax = builder.CreateSoftMax(shape, in, 0.5f, -1);

    EXPECT_EQ(clip->mCeiling, 6.0f);
    EXPECT_EQ(clip->mFloor, -1.0f);
    EXPECT_EQ(builder.CreateElu(shape, in, 0.75f)->mAlpha, 0.75f);
    // Block sizes 2 and 4 are used for the two opposite operations, so neither check can pass on a
    // value left from the other.
    EXPECT_EQ(builder.CreateDepthToSpace(shape, in, 2)->mBlockSize, 2);
    EXPECT_EQ(builder.CreateSpaceToDepth(shape, in, 4)->mBlockSize, 4);
    EXPECT_EQ(nms->mScoreThreshold, 0.5f);
    EXPECT_EQ(nms->mMaxNumBox, 10);
    EXPECT_EQ(nms->mKernelKind, 1);
    EXPECT_EQ(nms->mIoUThreshold, 0.3f);
    EXPECT_EQ(nms->mSigma, 0.1f);
    EXPECT_EQ(nms->mNmsScoreThreshold, 0.2f);
    EXPECT_EQ(roi->mHeightRatio, 0.5f);
    EXPECT_EQ(roi->mWidthRatio, 0.25f);
    EXPECT_EQ(roi->mSamplingHeight, 2);
    EXPECT_EQ(roi->mSamplingWidth, 3);
    EXPECT_EQ(relayout->mInputPitch, (Pitch{8, 4, 4}));
    EXPECT_EQ(relayout->mOutputPitch, (Pitch{16, 4, 4}));
    EXPECT_EQ(softMax->mBeta, 0.5f);
    // The axis was given as -1 and is stored without a sign: counted from the end of four extents
    // it becomes 4 - 1 = 3.
    EXPECT_EQ(softMax->mAxis, 3u);
}

TEST_F(LayerBuilderTest, ShortLoadsTakeUnitMultipliersOrAZeroOffset) {
    // The overloads are told apart by the type of the last argument alone, so the type has to be
    // spelled out; bare braces would not say which is meant.
    const LoadLayer* const offsetOnly = builder.CreateLoad(shape, in, NNTesseract{0, 1, 2, 3});
    const LoadLayer* const multiplierOnly = builder.CreateLoad(shape, in, NNMultiplier{2, 3, 4});

    EXPECT_EQ(offsetOnly->mOffset, (NNTesseract{0, 1, 2, 3}));
    // An omitted multiplier becomes 1 in each direction, which leaves the pitch as it is, whereas
    // an omitted offset becomes zero.
    EXPECT_EQ(offsetOnly->mPitchMultiplier, (NNMultiplier{1, 1, 1}));
    EXPECT_FALSE(offsetOnly->mVolatility);
    EXPECT_EQ(multiplierOnly->mOffset, NNTesseract());
    EXPECT_EQ(multiplierOnly->mPitchMultiplier, (NNMultiplier{2, 3, 4}));
    EXPECT_FALSE(multiplierOnly->mVolatility);
}

TEST_F(LayerBuilderTest, SlicesMakeTheirBeginsSizesAndStrides) {
    const Shape output(DataType::Float32, {1, 2, 3, 4});
    // Begins are given as a constant tensor and the sizes are left out, so the builder takes them
    // from the extents of the output shape, here 1, 2, 3 and 4.
    const SliceLayer* const sized = builder.CreateSlice(output, in, ints);
    // Here the begins are made by the builder too, as a new constant in the order N, H, W, C.
    const SliceLayer* const fromTesseract =
        builder.CreateSlice(output, in, NNTesseract{0, 1, 2, 3});
    // mHeight steps N, mWidth steps H and mChannel steps W.
    const StridedSliceLayer* const strided =
        builder.CreateStridedSlice(output, in, NNTesseract{0, 1, 0, 2}, NNMultiplier{2, 3, 1});
    // Without an offset the begins must be four zeros and not an absent operand.
    const StridedSliceLayer* const fromZero =
        builder.CreateStridedSlice(output, in, NNMultiplier{2, 3, 1});

    // The caller's constant is used directly and not copied.
    EXPECT_EQ(sized->GetOperand(1), ints);
    EXPECT_THAT(Values(sized->GetOperand(2)), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(Values(fromTesseract->GetOperand(1)), ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(Values(fromTesseract->GetOperand(2)), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(Values(strided->GetOperand(1)), ElementsAre(0, 1, 0, 2));
    // The multiplier {2, 3, 1} holds width 2, height 3 and channel 1. Height gives the stride of
    // N, width that of H and channel that of W, and C has stride 1, so the strides read 3, 2, 1,
    // 1. The order is therefore not that of the multiplier's own fields.
    EXPECT_THAT(Values(strided->GetOperand(2)), ElementsAre(3, 2, 1, 1));
    EXPECT_THAT(Values(fromZero->GetOperand(1)), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(Values(fromZero->GetOperand(2)), ElementsAre(3, 2, 1, 1));
    // One value for each of the four positions, whatever the data type of the tensor being sliced.
    EXPECT_EQ(fromZero->GetOperand(2)->GetShape(), Shape(DataType::Int32, {4}));
    // The output has just two extents, so it cannot supply sizes to go with the four begins, and
    // the builder stops instead of making a slice of mixed rank.
    EXPECT_DEATH(builder.CreateSlice(Shape(DataType::Float32, {2, 3}), in, NNTesseract{}),
                 ::testing::HasSubstr("Check failed"));
}

TEST_F(LayerBuilderTest, SelectTakesTrueValuesFalseValuesThenTheCondition) {
    // A Boolean tensor of its own, so that the condition cannot be mistaken for one of the two
    // values.
    Tensor* const condition = context.CreateTensor<Auxiliary>(Shape(DataType::Boolean, {4}));
    const SelectLayer* const select = builder.CreateSelect(shape, in, bias, condition);

    // The condition is the last operand, after both value tensors. Passes that read a select by
    // operand index depend on this order.
    EXPECT_THAT(select->GetInputTensors(), ElementsAre(in, bias, condition));
}

TEST_F(LayerBuilderTest, TheGenericFormTakesALayerForItsFirstResult) {
    SplitLayer* const split = builder.CreateSplit({shape, shape}, in, 0, true);
    // Passing the layer itself stands for its result 0. That is short for layers with one result,
    // but for a layer such as this split the others have to be named through GetResult, as the
    // addition below does.
    IdentityLayer* const identity = builder.Create<IdentityLayer>(shape, split);
    const ElementWiseAddLayer* const add =
        builder.Create<ElementWiseAddLayer>(shape, identity, split->GetResult(1));

    EXPECT_EQ(identity->GetOperand(0), split->GetResult(0));
    // The layer argument and the explicit tensor can be mixed in one call, and both end up as
    // plain tensors in the order given.
    EXPECT_THAT(add->GetInputTensors(), ElementsAre(identity->GetResult(0), split->GetResult(1)));
}

TEST_F(LayerBuilderTest, ABuilderOverAListAppendsThere) {
    // Declared before the builder that appends to it, so the list outlives the builder.
    LayerList list;
    // A bare list belongs to no graph, so the context has to be passed as well.
    LayerBuilder listBuilder(context, list);
    const ReLULayer* const relu = listBuilder.CreateReLU(shape, in);

    EXPECT_EQ(&list.back(), relu);
    EXPECT_EQ(relu->GetParent(), &list);
    // Outputs are recorded in a graph. A builder over a list has none, so this is fatal, unlike
    // the null result for an index out of order.
    EXPECT_DEATH(listBuilder.SetOutput(in, 0, true), ::testing::HasSubstr("Check failed"));
}

TEST(ShapeBuilderTest, SettersEditACopyOfTheShape) {
    // A quantised type and two non-default values after the extents, so that an edit which dropped
    // any of them would show in the comparisons below.
    const Shape start(DataType(DataType::Int8, true), {3, 5}, 0.5f, 2);

    // Ranks below the target are filled with ones in front: {3, 5} becomes {1, 1, 3, 5}.
    const Shape normalized = ShapeBuilder(start).TryNormalizeToND(4);
    // A rank above the target is left alone, without an error. This differs from
    // Dimensions::NormalizeTo4D, which would fold the first two extents into the batch.
    const Shape long5 = ShapeBuilder(Shape(DataType::Float32, {2, 3, 4, 5, 6})).TryNormalizeToND(4);
    // The four extents must be set first: the starting shape has rank two, and setting W on it
    // would be fatal, as the last check shows.
    const Shape edited = ShapeBuilder(start)
                             .SetDimensions({1, 2, 3, 4})
                             .SetIndexN(5)
                             .SetIndexH(6)
                             .SetIndexW(7)
                             .SetIndexC(8);
    const uint32_t extents[] = {9, 9};
    // Takes the extents from a view over a plain array, and may set a list of any rank, not just
    // one of rank four.
    const Shape fromView = ShapeBuilder(start).SetDimensions(ArrayRef<uint32_t>(extents));

    EXPECT_EQ(normalized, Shape(DataType(DataType::Int8, true), {1, 1, 3, 5}, 0.5f, 2));
    EXPECT_EQ(long5.GetDimensions(), (Dimensions{2, 3, 4, 5, 6}));
    EXPECT_EQ(edited, Shape(DataType(DataType::Int8, true), {5, 6, 7, 8}, 0.5f, 2));
    EXPECT_EQ(fromView.GetDimensions(), (Dimensions{9, 9}));
    // The builder worked on copies, so the shape it started from still has its two extents after
    // all the edits.
    EXPECT_EQ(start.GetDimensions(), (Dimensions{3, 5}));
    EXPECT_DEATH(ShapeBuilder(start).SetIndexW(1), ::testing::HasSubstr("Check failed"));
}

}  // namespace
}  // namespace qavren::qir
