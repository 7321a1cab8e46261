/*
 * Builds a three-layer chain in a graph, folds runs of it into a composite, and checks what the
 * rest of the graph then sees: operands, result owners, list contents and parents. The fixture's
 * `Form` does the folding in three steps: move the run, insert the composite where the run stood,
 * then update the uses. The tests at the end need no graph; they send single layers through
 * visitors and check which family hooks fire and what shape comes back.
 */
#include "qavren/qir/layers/CompositeLayer.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Module.h"
#include "qavren/qir/Visitor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LayerCatalog.h"

namespace qavren::qir {
namespace {

using test::LayerCatalog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// A graph of Conv2D -> ReLU -> Tanh over the catalog's operands.
class CompositeLayerTest : public ::testing::Test {
protected:
    CompositeLayerTest() : graph(catalog.Branch(0)) {
        conv = Append(catalog.Make(Layer::Kind::Conv2DLayer));
        // Each layer reads the result of the one appended before it, so list order and data order
        // agree at the start of every test.
        relu = Append(Make<ReLULayer>(conv->GetResult(0)));
        tanh = Append(Make<TanhLayer>(relu->GetResult(0)));
    }

    Layer* Append(Layer* layer) {
        graph->GetLayers().push_back(layer);
        return layer;
    }

    template <typename T>
    T* Make(Tensor* input) {
        return new (catalog.GetContext().GetAllocator().allocate<T>())
            T(LayerCatalog::ResultShape(), input);
    }

    /// Forms a composite of the run from `first` as the fusion pass does.
    CompositeLayer* Form(Layer* first, size_t count) {
        CompositeLayer* const composite = CompositeLayer::Create(catalog.GetContext());
        const auto position =
            MoveToCompositeLayer(composite, graph, first->getIterator(), count, false);
        // The returned position is the place after the moved run, so the composite takes the run's
        // place: folding two of conv, relu, tanh leaves composite, tanh.
        graph->GetLayers().insert(position, composite);
        UpdateDefineUseForComposite(composite);
        return composite;
    }

    // Must stay declared before `graph`: members are initialised in declaration order, and `graph`
    // is obtained from the catalog.
    LayerCatalog catalog;
    Graph* graph;
    Layer* conv;
    Layer* relu;
    Layer* tanh;
};

TEST_F(CompositeLayerTest, StandsForItsChainAtTheBoundary) {
    Tensor* const reluResult = relu->GetResult(0);
    CompositeLayer* const composite = Form(conv, 2);

    EXPECT_THAT(composite->GetInputTensors(),
                ElementsAre(catalog.Input(), catalog.Filter(), catalog.Bias()));
    ASSERT_EQ(composite->GetNumResults(), 1u);
    EXPECT_EQ(composite->GetResult(0), reluResult);
    EXPECT_EQ(cast<OpResult>(reluResult)->GetOwner(), composite);
    EXPECT_EQ(composite->GetOperands()[0].GetUser(), composite);
    EXPECT_EQ(reluResult->GetUses().begin()->GetUser(), tanh);
    // The convolution's result is read only inside the run, so it keeps its owner. The ReLU's
    // result crosses the boundary to tanh, so the composite becomes its owner.
    EXPECT_EQ(cast<OpResult>(conv->GetResult(0))->GetOwner(), conv);

    EXPECT_TRUE(conv->IsInComposite());
    EXPECT_TRUE(relu->IsInComposite());
    EXPECT_FALSE(composite->IsInComposite());
    EXPECT_EQ(GetFirstLayer(composite), conv);
    EXPECT_THAT(std::vector<Layer*>({&graph->GetLayers().front(), &graph->GetLayers().back()}),
                ElementsAre(composite, tanh));
    EXPECT_EQ(dyn_owner_cast<CompositeLayer>(reluResult), composite);
    // An owner of another kind gives null, not a failed cast: the owner here is the composite.
    EXPECT_EQ(dyn_owner_cast<PadLayer>(reluResult), nullptr);
    EXPECT_EQ(dyn_owner_cast<PadLayer>(catalog.Input()), nullptr);
}

TEST_F(CompositeLayerTest, MovesOneLayerAndReturnsThePlaceAfterIt) {
    CompositeLayer* const composite = CompositeLayer::Create(catalog.GetContext());
    const auto position = MoveToCompositeLayer(composite, graph, conv->getIterator(), 1, false);
    EXPECT_EQ(&*position, relu);
    EXPECT_EQ(composite->GetSubLayers().size(), 1u);
    EXPECT_EQ(graph->GetLayers().size(), 2u);
    // This composite was never inserted in the graph, so the pointer takes it over.
    LayerPtr owned(composite);
}

TEST_F(CompositeLayerTest, FollowsTheDataRatherThanTheListOrder) {
    // Tanh now sits between the convolution and its user.
    graph->GetLayers().splice(relu->getIterator(), graph->GetLayers(), tanh->getIterator());
    // The splice left conv, tanh, relu. Rewiring both operands makes tanh the reader of the
    // convolution and takes relu off it, so a run of two from conv ends in tanh.
    tanh->SetOperand(0, conv->GetResult(0));
    relu->SetOperand(0, catalog.Input());
    CompositeLayer* const composite = Form(conv, 2);
    EXPECT_EQ(&composite->GetSubLayers().back(), tanh);
}

TEST_F(CompositeLayerTest, FindsTheFirstSubLayerOfAFamily) {
    CompositeLayer* const composite = Form(conv, 3);
    EXPECT_EQ(composite->FindFirstSubLayer<ConvolutionBase>(), conv);
    EXPECT_EQ(composite->FindFirstSubLayer<Convolution2DBase>(), conv);
    EXPECT_EQ(composite->FindFirstSubLayer<ActivationBase>(), relu);
    EXPECT_EQ(composite->FindFirstSubLayer<Pool2DBase>(), nullptr);
    // Belonging to the same family is not enough for a concrete kind: the plain convolution
    // matches `Convolution2DBase` above but not its depthwise relative.
    EXPECT_EQ(composite->FindFirstSubLayer<DepthwiseConv2DLayer>(), nullptr);
}

TEST_F(CompositeLayerTest, TakesOverTheSubLayersOfAnother) {
    CompositeLayer* const source = Form(conv, 3);
    LayerPtr target(catalog.Make(Layer::Kind::CompositeLayer));
    auto& composite = cast<CompositeLayer>(*target);
    composite.MoveSubLayersFrom(*source);
    EXPECT_THAT(source->GetSubLayers(), IsEmpty());
    EXPECT_EQ(composite.GetSubLayers().size(), 3u);
    // A layer's parent is the address of the list that holds it, so moving the sub-layers has to
    // repoint it from the source's list to the target's.
    EXPECT_EQ(relu->GetParent(), &composite.GetSubLayers());
}

struct ConvolutionVisitor : Visitor {
    void VisitConvolutionBase(const ConvolutionBase& layer) override {
        seen.push_back(layer.GetKind());
    }
    std::vector<Layer::Kind> seen;
};

// All three hooks append to one vector, so it records the order of visits across the families.
struct ElementWiseVisitor : Visitor {
    void VisitElementWiseBase(const ElementWiseBase& layer) override {
        seen.push_back(layer.GetKind());
    }
    void VisitResizeBase(const ResizeBase& layer) override { seen.push_back(layer.GetKind()); }
    void VisitBinaryLogicalBase(const BinaryLogicalBase& layer) override {
        seen.push_back(layer.GetKind());
    }
    std::vector<Layer::Kind> seen;
};

TEST(VisitorTest, AFamilyOperationSeesItsMembersOnly) {
    LayerCatalog catalog;
    ConvolutionVisitor convolutions;
    ElementWiseVisitor others;
    Visitor nothing;
    for (const LayerCatalog::Entry& entry : LayerCatalog::Entries()) {
        // The layer lasts for one iteration only; the visitors store kinds, not references, so
        // their lists remain valid after the loop.
        LayerPtr layer(catalog.Make(entry.kind));
        layer->Accept(convolutions);
        layer->Accept(others);
        layer->Accept(nothing);
    }
    std::vector<int> convolutionKinds;
    for (Layer::Kind kind : convolutions.seen) {
        convolutionKinds.push_back(static_cast<int>(kind));
    }
    // The match is exact and ordered, so a missing, extra or repeated kind fails it.
    EXPECT_THAT(convolutionKinds, ElementsAre(28, 29, 30, 31, 32, 33, 34));
    std::vector<int> otherKinds;
    for (Layer::Kind kind : others.seen) {
        otherKinds.push_back(static_cast<int>(kind));
    }
    EXPECT_THAT(otherKinds, ElementsAre(36, 37, 38, 39, 40, 41, 42, 43, 51, 52, 90, 91));
}

TEST(VisitorTest, TheNormalisedShapeIsTheSameForEveryKind) {
    LayerCatalog catalog;
    LayerPtr split(SplitLayer::Create(
        catalog.GetContext(), {Shape(DataType::Float32, {6}), Shape(DataType::Int8, {2, 3})},
        catalog.Input(), 0, false));
    // Index 1 picks the second result, whose type and rank differ from the first's. Its {2, 3} is
    // padded with leading ones to {1, 1, 2, 3}, and Int8 is kept.
    GetNormalizedShapeVisitor visitor(1);
    EXPECT_FALSE(visitor.GetShape().has_value());
    split->Accept(visitor);
    EXPECT_EQ(visitor.GetShape(), Shape(DataType::Int8, {1, 1, 2, 3}));

    LayerPtr relu(catalog.Make(Layer::Kind::ReLULayer));
    GetNormalizedShapeVisitor first(0);
    relu->Accept(first);
    EXPECT_EQ(first.GetShape(), LayerCatalog::ResultShape());
}

}  // namespace
}  // namespace qavren::qir
