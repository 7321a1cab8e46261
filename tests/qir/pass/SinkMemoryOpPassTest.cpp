#include "qavren/qir/pass/SinkMemoryOpPass.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;

const Shape kInput(DataType::Float32, {2, 4});
const Shape kReshaped(DataType::Float32, {1, 8});

class SinkMemoryOpPassTest : public ::testing::Test {
protected:
    SinkMemoryOpPassTest()
        : module(Module::Create(context)),
          graph(module->CreateGraph()),
          builder(*graph),
          input(graph->CreateInput(kInput, 0, true)) {}

    /// Runs the pass; the outputs must stay exactly what they were, since the swapped layers
    /// compute the same operation on the same elements.
    void Run() {
        const std::vector<testing::Array> inputs = testing::RandomInputs(*graph, 7);
        const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<SinkMemoryOpPass>());
        EXPECT_TRUE(std::get<0>(pipeline.Run(*module)));
        test::ExpectWellFormed(*module);
        testing::ExpectNear(testing::Evaluate(*module, inputs), before, 0.0);
    }

    std::vector<Layer::Kind> Kinds() const {
        std::vector<Layer::Kind> kinds;
        for (const Layer& layer : *graph) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
    Input* input;
};

TEST_F(SinkMemoryOpPassTest, AnActivationMovesAboveTheReshape) {
    ReshapeLayer* const reshape = builder.CreateReshape(kReshaped, input);
    ReLULayer* const relu = builder.CreateReLU(kReshaped, reshape->GetResult(0));
    builder.SetOutput(relu->GetResult(0), 0, true);

    Run();

    EXPECT_THAT(Kinds(), ElementsAre(Layer::Kind::ReLULayer, Layer::Kind::ReshapeLayer,
                                     Layer::Kind::OutputLayer));
    EXPECT_EQ(relu->GetOperand(0), input);
    EXPECT_EQ(relu->GetResult(0)->GetShape(), kInput);
    EXPECT_EQ(reshape->GetOperand(0), relu->GetResult(0));
    EXPECT_EQ(graph->GetOutputs()[0]->GetOperand(0), reshape->GetResult(0));
    EXPECT_EQ(reshape->GetResult(0)->GetShape(), kReshaped);
}

TEST_F(SinkMemoryOpPassTest, ATransposeSinksOneUserAtATime) {
    const Shape transposed(DataType::Float32, {4, 2});
    const Shape quantized(DataType(DataType::UInt8, true, true), {4, 2}, 0.5f, 3);
    Constant* const permutation = Constant::Create(context, Shape(DataType::Int32, {2}), {1, 0});
    TransposeLayer* const transpose = builder.CreateTranspose(transposed, input, permutation);
    Layer* const sigmoid = builder.CreateSigmoid(transposed, transpose->GetResult(0));
    Layer* const tanh = builder.CreateTanh(transposed, sigmoid->GetResult(0));
    Layer* const quantize = builder.CreateQuantize(quantized, tanh->GetResult(0));
    builder.SetOutput(quantize->GetResult(0), 0, true);

    Run();

    EXPECT_THAT(Kinds(), ElementsAre(Layer::Kind::SigmoidLayer, Layer::Kind::TanhLayer,
                                     Layer::Kind::QuantizeLayer, Layer::Kind::TransposeLayer,
                                     Layer::Kind::OutputLayer));
    EXPECT_EQ(sigmoid->GetOperand(0), input);
    EXPECT_EQ(transpose->GetOperand(0), quantize->GetResult(0));
    EXPECT_EQ(quantize->GetResult(0)->GetShape(), Shape(quantized.GetDataType(), {2, 4}, 0.5f, 3));
    // The transpose now moves the quantised values.
    EXPECT_EQ(transpose->GetResult(0)->GetShape(), quantized);
}

TEST_F(SinkMemoryOpPassTest, SwapsOnlyWithUsersThatWorkElementByElement) {
    const Shape perChannel(DataType(DataType::Int8, true, true), {1, 8});
    const float scales[8] = {0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f};
    struct Case {
        std::string name;
        std::function<Layer*(LayerBuilder&, Tensor*)> makeUser;
        bool swapped;
    };
    const auto scalar = [&](float value) {
        return Constant::Create(context, Shape(DataType::Float32, {1}), value);
    };
    const Case kCases[] = {
        {"Add of one value",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreateElementWiseAdd(kReshaped, scalar(1), x);
         },
         true},
        {"Add of a row",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreateElementWiseAdd(
                 kReshaped, x, Constant::Create(context, Shape(DataType::Float32, {1, 8}), 1.0f));
         },
         false},
        {"Add that broadcasts to a higher rank",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreateElementWiseAdd(
                 Shape(DataType::Float32, {1, 1, 8}), x,
                 Constant::Create(context, Shape(DataType::Float32, {1, 1, 1}), 1.0f));
         },
         false},
        {"ChannelWiseMul by one value",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreateChannelWiseMul(kReshaped, x, scalar(2));
         },
         true},
        {"leaky PRelu",
         [&](LayerBuilder& b, Tensor* x) { return b.CreatePRelu(kReshaped, x, scalar(0.1f)); },
         true},
        {"PRelu with a slope per channel",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreatePRelu(kReshaped, x,
                                  Constant::Create(context, Shape(DataType::Float32, {8}), 0.1f));
         },
         false},
        {"Quantize to a per-tensor scale",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreateQuantize(Shape(perChannel.GetDataType(), {1, 8}, 0.5f, 0), x);
         },
         true},
        {"Quantize to scales per channel",
         [&](LayerBuilder& b, Tensor* x) {
             return b.CreateQuantize(Shape(perChannel.GetDataType(), {1, 8}, QuantParams(scales)),
                                     x);
         },
         false},
        {"Cast", [&](LayerBuilder& b, Tensor* x) { return b.CreateCast(kReshaped, x); }, true},
        {"Exp", [&](LayerBuilder& b, Tensor* x) { return b.CreateExp(kReshaped, x); }, true},
        {"SoftMax",
         [&](LayerBuilder& b, Tensor* x) { return b.CreateSoftMax(kReshaped, x, 1.0f, -1); },
         false},
    };
    for (const Case& each : kCases) {
        SCOPED_TRACE(each.name);
        module = Module::Create(context);
        graph = module->CreateGraph();
        builder = LayerBuilder(*graph);
        input = graph->CreateInput(kInput, 0, true);
        ReshapeLayer* const reshape = builder.CreateReshape(kReshaped, input);
        Layer* const user = each.makeUser(builder, reshape->GetResult(0));
        builder.SetOutput(user->GetResult(0), 0, true);

        Run();

        EXPECT_EQ(&graph->GetLayers().front() == user, each.swapped);
        EXPECT_EQ(reshape->GetOperand(0) == input, !each.swapped);
    }
}

// Read by the addition in place of the reshaped data, the one value of three axes would
// broadcast the sum to three axes: the data before the reshape has only two.
TEST_F(SinkMemoryOpPassTest, StaysAboveAUserWhoseOneValueHasMoreAxesThanTheData) {
    const Shape raised(DataType::Float32, {1, 2, 4});
    ReshapeLayer* const reshape = builder.CreateReshape(raised, input);
    Layer* const add = builder.CreateElementWiseAdd(
        raised, reshape->GetResult(0),
        Constant::Create(context, Shape(DataType::Float32, {1, 1, 1}), 1.0f));
    builder.SetOutput(add->GetResult(0), 0, true);

    Run();

    EXPECT_EQ(reshape->GetOperand(0), input);
    EXPECT_EQ(add->GetResult(0)->GetShape(), raised);
}

TEST_F(SinkMemoryOpPassTest, AReshapeWithTwoUsersStays) {
    ReshapeLayer* const reshape = builder.CreateReshape(kReshaped, input);
    Layer* const relu = builder.CreateReLU(kReshaped, reshape->GetResult(0));
    Layer* const tanh = builder.CreateTanh(kReshaped, reshape->GetResult(0));
    builder.SetOutput(relu->GetResult(0), 0, true);
    builder.SetOutput(tanh->GetResult(0), 1, true);

    Run();

    EXPECT_EQ(&graph->GetLayers().front(), reshape);
    EXPECT_EQ(relu->GetOperand(0), reshape->GetResult(0));
}

TEST_F(SinkMemoryOpPassTest, GoesDownToAUserWhoseOtherOperandComesLater) {
    // The one-element scale is computed after the reshape, so the Mul cannot move up to it.
    Input* const scale = graph->CreateInput(Shape(DataType::Float32, {1}), 1, true);
    ReshapeLayer* const reshape = builder.CreateReshape(kReshaped, input);
    Layer* const exp = builder.CreateExp(Shape(DataType::Float32, {1}), scale);
    Layer* const mul =
        builder.CreateElementWiseMul(kReshaped, reshape->GetResult(0), exp->GetResult(0));
    builder.SetOutput(mul->GetResult(0), 0, true);

    Run();

    EXPECT_THAT(Kinds(), ElementsAre(Layer::Kind::ExpLayer, Layer::Kind::ElementWiseMulLayer,
                                     Layer::Kind::ReshapeLayer, Layer::Kind::OutputLayer));
    EXPECT_EQ(reshape->GetOperand(0), mul->GetResult(0));
}

}  // namespace
}  // namespace qavren::qir::pass
