#include "qavren/qir/pass/Int8ConversionPasses.h"

#include <cstdint>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;

constexpr DataType kAsymInt8(DataType::Int8, true, true);
constexpr DataType kAsymUInt8(DataType::UInt8, true, true);
constexpr DataType kSymInt8(DataType::Int8, true, false);

Shape Signed(std::initializer_list<uint32_t> extents, int32_t offset = -3) {
    return Shape(kAsymInt8, extents, 0.25f, offset);
}

Shape Unsigned(std::initializer_list<uint32_t> extents, int32_t offset = -3) {
    return Shape(kAsymUInt8, extents, 0.25f, offset + 128);
}

class Int8ConversionPassesTest : public ::testing::Test {
protected:
    Int8ConversionPassesTest()
        : module(Module::Create(context)), graph(module->CreateGraph()), builder(*graph) {}

    Constant* SignedConstant(std::initializer_list<int8_t> values) {
        auto* const data = context.GetAllocator().allocate<int8_t>(values.size());
        std::copy(values.begin(), values.end(), data);
        return Constant::Create(context, Signed({static_cast<uint32_t>(values.size())}), data);
    }

    /// Runs the module information pass and T. Moving values and zero points together is
    /// exact, so the entry graph's outputs must stay what they were.
    template <typename T>
    void Run() {
        const std::vector<testing::Array> inputs = testing::RandomInputs(*graph, 11);
        const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);
        RunWithoutValues<T>();
        testing::ExpectNear(testing::Evaluate(*module, inputs), before, 0.0);
    }

    template <typename T>
    void RunWithoutValues() {
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<ModuleInfoPass>());
        pipeline.AddPass(Pass::Create<T>());
        EXPECT_TRUE(std::get<0>(pipeline.Run(*module)));
        test::ExpectWellFormed(*module);
    }

    std::vector<Layer*> Layers(Graph& of) const {
        std::vector<Layer*> layers;
        for (Layer& layer : of) {
            layers.push_back(&layer);
        }
        return layers;
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
};

TEST_F(Int8ConversionPassesTest, IsEnabledByItsOption) {
    compiler::CompilerOptions options;
    EXPECT_FALSE(ConvertAsymInt8ToAsymUInt8Pass::CanBeEnabled(options));
    options.int8ToUint8 = true;
    EXPECT_TRUE(ConvertAsymInt8ToAsymUInt8Pass::CanBeEnabled(options));
}

TEST_F(Int8ConversionPassesTest, ConvertedConstantsMoveValuesAndZeroPointsBy128) {
    Constant* const constant = SignedConstant({-128, -1, 0, 127});
    const Constant* const converted =
        ConvertAsymInt8ToAsymUInt8Pass::ConvertConstantImpl(context, *constant);
    EXPECT_EQ(converted->GetShape(), Unsigned({4}));
    EXPECT_THAT(converted->GetData<uint8_t>(), ElementsAre(0, 127, 128, 255));
}

TEST_F(Int8ConversionPassesTest, TheEntryGraphStaysSignedAtItsBoundary) {
    Input* const input = graph->CreateInput(Signed({1, 4}), 0, true);
    Constant* const addend = SignedConstant({-128, 0, 5, 127});
    Layer* const add = builder.CreateElementWiseAdd(Signed({1, 4}, 7), input, addend);
    builder.SetOutput(add->GetResult(0), 0, true);
    // The addend is an output too, which keeps the caller's signed values.
    builder.SetOutput(addend, 1, true);
    builder.SetOutput(input, 2, true);

    Run<ConvertAsymInt8ToAsymUInt8Pass>();

    const std::vector<Layer*> layers = Layers(*graph);
    ASSERT_EQ(layers.size(), 6U);
    EXPECT_TRUE(isa<RequantizeLayer>(layers[0]));
    EXPECT_EQ(layers[0]->GetOperand(0), input);
    EXPECT_EQ(layers[0]->GetResult(0)->GetShape(), Unsigned({1, 4}));
    EXPECT_EQ(layers[1], add);
    EXPECT_EQ(add->GetOperand(0), layers[0]->GetResult(0));
    EXPECT_THAT(cast<Constant>(add->GetOperand(1))->GetData<uint8_t>(),
                ElementsAre(0, 128, 133, 255));
    EXPECT_EQ(add->GetResult(0)->GetShape(), Unsigned({1, 4}, 7));
    EXPECT_TRUE(isa<RequantizeLayer>(layers[2]));
    EXPECT_EQ(layers[2]->GetOperand(0), add->GetResult(0));
    EXPECT_EQ(layers[2]->GetResult(0)->GetShape(), Signed({1, 4}, 7));
    const ArrayRef<OutputLayer*> outputs = graph->GetOutputs();
    EXPECT_EQ(outputs[0]->GetOperand(0), layers[2]->GetResult(0));
    EXPECT_EQ(outputs[1]->GetOperand(0), addend);
    EXPECT_EQ(outputs[2]->GetOperand(0), input);
    EXPECT_EQ(input->GetShape(), Signed({1, 4}));
    EXPECT_EQ(addend->GetShape(), Signed({4}));
}

TEST_F(Int8ConversionPassesTest, AStateWrittenBackStaysSigned) {
    Input* const state = graph->CreateInput(Signed({4}), 0, true);
    Layer* const neg = builder.CreateNeg(Signed({4}), state);
    builder.SetOutput(neg->GetResult(0), 0, true);
    Layer* const update = builder.CreateUpdateInput(neg->GetResult(0), state->GetLink());

    Run<ConvertAsymInt8ToAsymUInt8Pass>();

    const Tensor* const written = update->GetOperand(0);
    const auto* const requantize = cast<OpResult>(written)->GetOwner();
    EXPECT_TRUE(isa<RequantizeLayer>(requantize));
    EXPECT_EQ(written->GetShape(), Signed({4}));
    EXPECT_EQ(requantize->GetOperand(0), neg->GetResult(0));
    EXPECT_EQ(neg->GetResult(0)->GetShape(), Unsigned({4}));
}

TEST_F(Int8ConversionPassesTest, AModuleWithDynamicShapesStaysAsItIs) {
    Input* const input = graph->CreateInput(Signed({Dimensions::kDynamic, 4}), 0, true);
    Layer* const neg = builder.CreateNeg(Signed({Dimensions::kDynamic, 4}), input);
    builder.SetOutput(neg->GetResult(0), 0, true);

    RunWithoutValues<ConvertAsymInt8ToAsymUInt8Pass>();

    EXPECT_EQ(graph->GetLayers().size(), 2U);
    EXPECT_EQ(neg->GetResult(0)->GetShape().GetDataType(), kAsymInt8);
}

TEST_F(Int8ConversionPassesTest, ACalledGraphConvertsItsInputsAndOutputs) {
    builder.SetOutput(graph->CreateInput(Signed({4}), 0, true), 0, true);
    Graph* const body = module->CreateGraph();
    Input* const input = body->CreateInput(Signed({4}), 0, false);
    Constant* const constant = SignedConstant({-128, 0, 1, 2});
    LayerBuilder bodyBuilder(*body);
    Layer* const neg = bodyBuilder.CreateNeg(Signed({4}), input);
    bodyBuilder.SetOutput(neg->GetResult(0), 0, false);
    // The caller reads this output as the unsigned result of its control-flow layer.
    bodyBuilder.SetOutput(constant, 1, false);

    Run<ConvertAsymInt8ToAsymUInt8Pass>();

    EXPECT_EQ(Layers(*body).size(), 3U);
    EXPECT_EQ(input->GetShape(), Unsigned({4}));
    EXPECT_EQ(neg->GetResult(0)->GetShape(), Unsigned({4}));
    const ArrayRef<OutputLayer*> outputs = body->GetOutputs();
    EXPECT_EQ(outputs[0]->GetOperand(0), neg->GetResult(0));
    EXPECT_EQ(outputs[1]->GetOperand(0)->GetShape(), Unsigned({4}));
}

TEST_F(Int8ConversionPassesTest, SymmetricInt8BecomesAsymmetric) {
    const Shape symmetric(kSymInt8, {4}, 0.5f, 0);
    Input* const input = graph->CreateInput(symmetric, 0, true);
    auto* const data = context.GetAllocator().allocate<int8_t>(4);
    std::fill_n(data, 4, int8_t{-5});
    Constant* const constant = Constant::Create(context, symmetric, data);
    Layer* const add = builder.CreateElementWiseAdd(symmetric, input, constant);
    Layer* const cast = builder.CreateCast(Shape(DataType::Float32, {4}), add->GetResult(0));
    builder.SetOutput(cast->GetResult(0), 0, true);

    Run<ConvertSymInt8ToAsymInt8Pass>();

    const Shape asymmetric(kAsymInt8, {4}, 0.5f, 0);
    for (const Tensor* const tensor : {static_cast<Tensor*>(input), add->GetOperand(1),
                                       static_cast<Tensor*>(add->GetResult(0))}) {
        EXPECT_EQ(tensor->GetShape(), asymmetric);
    }
    EXPECT_EQ(add->GetOperand(1), constant);
    EXPECT_THAT(constant->GetData<int8_t>(), ElementsAre(-5, -5, -5, -5));
    EXPECT_EQ(cast->GetResult(0)->GetShape().GetDataType(), DataType(DataType::Float32));
}

}  // namespace
}  // namespace qavren::qir::pass
