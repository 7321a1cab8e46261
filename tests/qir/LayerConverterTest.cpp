#include "qavren/qir/LayerConverter.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// Rewrites ReLU as Abs then Neg, leaving the output to the base; Sigmoid as Tanh, which it then
/// rewrites as HardSwish; and TopK as two Identities, one per result, in reverse order.
class SampleConverter : public LayerConverter {
public:
    explicit SampleConverter(const Context& context) : LayerConverter(context) {}

    void VisitReLULayer(const ReLULayer& layer) override {
        LayerBuilder builder = MakeBuilder();
        const Shape& shape = layer.GetResult(0)->GetShape();
        builder.CreateNeg(shape, builder.CreateAbs(shape, layer.GetOperand(0))->GetResult(0));
    }

    void VisitSigmoidLayer(const SigmoidLayer& layer) override {
        MakeBuilder().CreateTanh(layer.GetResult(0)->GetShape(), layer.GetOperand(0));
    }

    void VisitTanhLayer(const TanhLayer& layer) override {
        MakeBuilder().CreateHardSwish(layer.GetResult(0)->GetShape(), layer.GetOperand(0));
    }

    void VisitTopKLayer(const TopKLayer& layer) override {
        LayerBuilder builder = MakeBuilder();
        Tensor* const input = layer.GetOperand(0);
        IdentityLayer* const indices =
            builder.Create<IdentityLayer>(layer.GetResult(1)->GetShape(), input);
        IdentityLayer* const values =
            builder.Create<IdentityLayer>(layer.GetResult(0)->GetShape(), input);
        ReserveOutputs(2);
        PushOutput(values->GetResult(0));
        PushOutput(indices->GetResult(0));
    }

    /// Adds layers for a two-result layer without naming outputs.
    void VisitHeatmapMaxKeyLayer(const HeatmapMaxKeyLayer& layer) override {
        MakeBuilder().Create<IdentityLayer>(layer.GetResult(0)->GetShape(), layer.GetOperand(0));
    }

    const Layer* GetRootLayer() const { return mRootLayer; }
};

class LayerConverterTest : public ::testing::Test {
protected:
    static std::vector<Layer::Kind> Kinds(const LayerList& list) {
        std::vector<Layer::Kind> kinds;
        for (const Layer& layer : list) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    const Shape shape{DataType::Float32, {1, 2, 2, 4}};
    Input* const input = graph.CreateInput(shape, 0, true);
    SampleConverter converter{context};
};

TEST_F(LayerConverterTest, AVisitThatAddsNothingLeavesTheLayerAlone) {
    ExpLayer* const exp = builder.CreateExp(shape, input);
    builder.SetOutput(exp->GetResult(0), 0, true);

    auto [layers, outputs] = converter.Convert(*exp);

    EXPECT_TRUE(layers.empty());
    EXPECT_THAT(outputs, IsEmpty());
    EXPECT_FALSE(LayerConverter::Rewrite(*exp, layers, outputs, true));
    EXPECT_TRUE(exp->GetResult(0)->HasOneUse());
    EXPECT_EQ(converter.GetRootLayer(), exp);
}

TEST_F(LayerConverterTest, ASingleResultGoesToTheLastNewLayer) {
    ReLULayer* const relu = builder.CreateReLU(shape, input);

    auto [layers, outputs] = converter.Convert(*relu);

    EXPECT_THAT(Kinds(layers), ElementsAre(Layer::Kind::AbsLayer, Layer::Kind::NegLayer));
    EXPECT_THAT(outputs, ElementsAre(layers.back().GetResult(0)));
}

TEST_F(LayerConverterTest, RewriteSplicesTheReplacementInBeforeTheOldLayer) {
    builder.SetLocation(4, "relu");
    ReLULayer* const relu = builder.CreateReLU(shape, input);
    OutputLayer* const output = builder.SetOutput(relu->GetResult(0), 0, true);
    const Identifier key = Identifier::Get(context, "groupId");
    const Attribute* const group = AttrInt64::Create(context, 3);
    relu->SetAttr(key, group);
    relu->GetResult(0)->SetAttr(key, group);

    auto [layers, outputs] = converter.Convert(*relu);
    Layer* const neg = &layers.back();
    ASSERT_TRUE(LayerConverter::Rewrite(*relu, layers, outputs, true));

    EXPECT_TRUE(layers.empty());
    EXPECT_THAT(Kinds(graph.GetLayers()),
                ElementsAre(Layer::Kind::AbsLayer, Layer::Kind::NegLayer, Layer::Kind::ReLULayer,
                            Layer::Kind::OutputLayer));
    EXPECT_FALSE(relu->GetResult(0)->HasUses());
    EXPECT_EQ(output->GetOperand(0), neg->GetResult(0));
    for (const Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() != Layer::Kind::OutputLayer) {
            EXPECT_EQ(layer.GetSourceName(), "relu");
            EXPECT_EQ(layer.GetAttr(key), group);
        }
    }
    EXPECT_EQ(neg->GetResult(0)->GetAttr(key), group);
}

TEST_F(LayerConverterTest, ReplacementsAreConvertedAgainAndOutputsFollow) {
    SigmoidLayer* const sigmoid = builder.CreateSigmoid(shape, input);

    auto [layers, outputs] = converter.Convert(*sigmoid);

    EXPECT_THAT(Kinds(layers), ElementsAre(Layer::Kind::HardSwishLayer));
    EXPECT_THAT(outputs, ElementsAre(layers.front().GetResult(0)));
    EXPECT_EQ(layers.front().GetOperand(0), input);
    EXPECT_EQ(converter.GetRootLayer(), sigmoid);
}

TEST_F(LayerConverterTest, ConvertListReplacesEveryLayerAndPatchesTheOutputs) {
    Constant* const k = Constant::Create(context, Shape(DataType::Int32, {1}), {2});
    TopKLayer* const topK = builder.CreateTopK(shape, shape, input, k);
    ReLULayer* const relu = builder.CreateReLU(shape, topK->GetResult(1));
    ExpLayer* const exp = builder.CreateExp(shape, relu->GetResult(0));
    std::vector<Tensor*> outputs = {topK->GetResult(0), relu->GetResult(0), exp->GetResult(0)};

    converter.ConvertList(graph.GetLayers(), outputs);

    EXPECT_THAT(Kinds(graph.GetLayers()),
                ElementsAre(Layer::Kind::IdentityLayer, Layer::Kind::IdentityLayer,
                            Layer::Kind::AbsLayer, Layer::Kind::NegLayer, Layer::Kind::ExpLayer));
    auto layer = graph.GetLayers().begin();
    Layer& indices = *layer++;
    Layer& values = *layer++;
    Layer& abs = *layer++;
    Layer& neg = *layer++;
    EXPECT_EQ(abs.GetOperand(0), indices.GetResult(0));
    EXPECT_EQ(exp->GetOperand(0), neg.GetResult(0));
    EXPECT_THAT(outputs, ElementsAre(values.GetResult(0), neg.GetResult(0), exp->GetResult(0)));
}

TEST_F(LayerConverterTest, TooFewOutputsForTheResultsAreFatal) {
    HeatmapMaxKeyLayer* const heatmap = builder.CreateHeatmapMaxKey(shape, shape, input, input);
    std::vector<Tensor*> outputs;

    EXPECT_DEATH(converter.ConvertList(graph.GetLayers(), outputs),
                 ::testing::HasSubstr("Check failed"));
    EXPECT_EQ(heatmap->GetNumResults(), 2u);
}

}  // namespace
}  // namespace qavren::qir
