#include "qavren/qir/pass/FloatPrecisionPasses.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Float16.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "qavren/qir/pass/PassServices.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;

constexpr DataType kFloat16(DataType::Float16);
constexpr DataType kFloat32(DataType::Float32);

std::vector<float> ValuesOf(const Tensor* tensor) {
    const auto* const constant = cast<Constant>(tensor);
    if (constant->GetShape().GetDataType() == kFloat16) {
        const ArrayRef<Float16> values = constant->GetData<Float16>();
        return {values.begin(), values.end()};
    }
    const ArrayRef<float> values = constant->GetData<float>();
    return {values.begin(), values.end()};
}

/// The outputs hold the same values within `tolerance`, whatever their element types.
void ExpectSameValues(const std::vector<testing::Array>& actual,
                      const std::vector<testing::Array>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t output = 0; output < actual.size(); ++output) {
        ASSERT_EQ(actual[output].dimensions, expected[output].dimensions) << output;
        for (size_t index = 0; index < actual[output].GetSize(); ++index) {
            EXPECT_NEAR(actual[output].values[index], expected[output].values[index], tolerance)
                << "output " << output << ", element " << index;
        }
    }
}

class FloatPrecisionPassesTest : public ::testing::Test {
protected:
    FloatPrecisionPassesTest()
        : module(Module::Create(context)), graph(module->CreateGraph()), builder(*graph) {}

    Constant* MakeConstant(DataType type, std::initializer_list<float> values) {
        const Shape shape(type, {static_cast<uint32_t>(values.size())});
        if (type == kFloat16) {
            auto* const data = context.GetAllocator().allocate<Float16>(values.size());
            std::transform(values.begin(), values.end(), data,
                           [](float value) { return Float16(value); });
            return Constant::Create(context, shape, data);
        }
        auto* const data = context.GetAllocator().allocate<float>(values.size());
        std::copy(values.begin(), values.end(), data);
        return Constant::Create(context, shape, data);
    }

    /// Runs the module information pass and then T; returns T.
    template <typename T>
    std::unique_ptr<PassResultKeeper> Run() {
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<ModuleInfoPass>());
        pipeline.AddPass(Pass::Create<T>());
        auto [succeeded, keeper] = pipeline.Run(*module);
        EXPECT_TRUE(succeeded);
        test::ExpectWellFormed(*module);
        return std::make_unique<PassResultKeeper>(std::move(keeper));
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
};

TEST_F(FloatPrecisionPassesTest, IsEnabledOnlyWithBridgingToATargetAndTheOption) {
    struct Case {
        bool graphBridging;
        compiler::TargetId::Kind coordinator;
        bool relaxFp32;
        bool enabled;
    };
    const Case kCases[] = {
        {true, compiler::TargetId::QVM, true, true},
        {false, compiler::TargetId::QVM, true, false},
        {true, compiler::TargetId::UnknownTarget, true, false},
        {true, compiler::TargetId::QVM, false, false},
    };
    for (const Case& each : kCases) {
        SetPassServices({.coordinatorKind = [&](const compiler::CompilerOptions& options) {
            return options.graphBridging ? each.coordinator : compiler::TargetId::UnknownTarget;
        }});
        compiler::CompilerOptions options;
        options.graphBridging = each.graphBridging;
        options.relaxFp32 = each.relaxFp32;
        EXPECT_EQ(ConvertFloat32ToFloat16Pass::CanBeEnabled(options), each.enabled)
            << each.graphBridging << " " << each.coordinator << " " << each.relaxFp32;
    }
    SetPassServices({});
}

TEST_F(FloatPrecisionPassesTest, RelaxesAFloat32GraphButTheBoxesOfACrop) {
    const Shape image(kFloat32, {1, 4, 4, 2});
    Input* const input = graph->CreateInput(image, 0, true);
    Constant* const bias = MakeConstant(kFloat32, {0.1f, 0.2f});
    Constant* const boxes = MakeConstant(kFloat32, {0.f, 0.f, 0.5f, 0.5f});
    boxes->SetShape(Shape(kFloat32, {1, 4}));
    Constant* const indices = Constant::Create(context, Shape(DataType::Int32, {1}), 0);
    Layer* const add = builder.CreateChannelWiseAdd(image, input, bias);
    Layer* const crop =
        builder.CreateCropAndResize(Shape(kFloat32, {1, 2, 2, 2}), add->GetResult(0), boxes,
                                    indices, 0.0f, CropAndResizeLayer::Mode::BILINEAR);
    // The boxes are read elsewhere too: that reader gets a float16 copy.
    Layer* const boxesCopy = builder.CreateNeg(Shape(kFloat32, {1, 4}), boxes);
    Layer* const other = builder.CreateReLU(Shape(kFloat32, {1, 2, 2, 2}), crop->GetResult(0));
    builder.SetOutput(other->GetResult(0), 0, true);
    builder.SetOutput(boxesCopy->GetResult(0), 1, true);

    const auto keeper = Run<ConvertFloat32ToFloat16Pass>();

    EXPECT_TRUE(keeper->Get<ConvertFloat32ToFloat16Pass>()->mRelaxedIO);
    EXPECT_EQ(input->GetShape().GetDataType(), kFloat16);
    Tensor* const narrowedBias = add->GetOperand(1);
    EXPECT_NE(narrowedBias, bias);
    EXPECT_EQ(narrowedBias->GetShape(), Shape(kFloat16, {2}));
    EXPECT_THAT(ValuesOf(narrowedBias), ElementsAre(float(Float16(0.1f)), float(Float16(0.2f))));
    EXPECT_EQ(crop->GetOperand(1), boxes);
    EXPECT_EQ(boxes->GetShape().GetDataType(), kFloat32);
    EXPECT_EQ(boxesCopy->GetOperand(0)->GetShape(), Shape(kFloat16, {1, 4}));
    for (const Layer* const layer : {add, crop, other, boxesCopy}) {
        EXPECT_EQ(layer->GetResult(0)->GetShape().GetDataType(), kFloat16) << layer->GetName();
    }
}

TEST_F(FloatPrecisionPassesTest, RelaxedValuesStayWithinFloat16Rounding) {
    const Shape shape(kFloat32, {2, 8});
    Input* const input = graph->CreateInput(shape, 0, true);
    Constant* const scale = MakeConstant(kFloat32, {0.3f});
    Constant* const offset =
        MakeConstant(kFloat32, {0.7f, -0.2f, 0.1f, 0.4f, 0.f, 1.f, -1.f, 0.25f});
    Layer* const mul = builder.CreateElementWiseMul(shape, input, scale);
    Layer* const add = builder.CreateElementWiseAdd(shape, mul->GetResult(0), offset);
    Layer* const tanh = builder.CreateTanh(shape, add->GetResult(0));
    builder.SetOutput(tanh->GetResult(0), 0, true);
    const std::vector<testing::Array> inputs = testing::RandomInputs(*graph, 5);
    const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);

    Run<ConvertFloat32ToFloat16Pass>();

    // Every value stays below 2 in magnitude, where half a float16 step is 2^-11; the input, two
    // constants and three results are each rounded once.
    ExpectSameValues(testing::Evaluate(*module, inputs), before, 6 * 0x1p-11);
}

TEST_F(FloatPrecisionPassesTest, LeavesAGraphWithFloat16IOAlone) {
    Input* const input = graph->CreateInput(Shape(kFloat32, {4}), 0, true);
    Layer* const cast = builder.CreateCast(Shape(kFloat16, {4}), input);
    builder.SetOutput(cast->GetResult(0), 0, true);
    const test::LogCapture log;

    const auto keeper = Run<ConvertFloat32ToFloat16Pass>();

    EXPECT_THAT(log.Lines(),
                ElementsAre("INFO: Disable --relax-fp32 since there are fp16 inputs or outputs"));
    EXPECT_FALSE(keeper->Get<ConvertFloat32ToFloat16Pass>()->mRelaxedIO);
    EXPECT_EQ(input->GetShape().GetDataType(), kFloat32);
}

TEST_F(FloatPrecisionPassesTest, WidensInsideAndCastsAtTheBoundary) {
    const Shape shape(kFloat16, {2});
    Input* const first = graph->CreateInput(shape, 0, true);
    Input* const second = graph->CreateInput(shape, 1, true);
    Constant* const constant = MakeConstant(kFloat16, {0.5f, 3.0f});
    Layer* const add = builder.CreateElementWiseAdd(shape, first, constant);
    Layer* const mul = builder.CreateElementWiseMul(shape, add->GetResult(0), second);
    builder.SetOutput(mul->GetResult(0), 0, true);
    // Outputs fed directly by an input or a constant keep reading them.
    builder.SetOutput(second, 1, true);
    builder.SetOutput(constant, 2, true);
    const std::vector<testing::Array> inputs = testing::RandomInputs(*graph, 9);
    const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);

    Run<ConvertFloat16ToFloat32Pass>();

    // Before, the sum and the product were rounded to float16 each; after, only the product is,
    // perhaps the other way. The values stay below 4, where half a float16 step is 2^-10.
    ExpectSameValues(testing::Evaluate(*module, inputs), before, 3 * 0x1p-10);

    std::vector<Layer*> layers;
    for (Layer& layer : *graph) {
        layers.push_back(&layer);
    }
    ASSERT_EQ(layers.size(), 8U);
    // The inputs' Casts come in reverse input order.
    EXPECT_TRUE(isa<CastLayer>(layers[0]));
    EXPECT_EQ(layers[0]->GetOperand(0), second);
    EXPECT_EQ(layers[1]->GetOperand(0), first);
    EXPECT_EQ(add->GetOperand(0), layers[1]->GetResult(0));
    EXPECT_EQ(mul->GetOperand(1), layers[0]->GetResult(0));
    EXPECT_THAT(ValuesOf(add->GetOperand(1)), ElementsAre(0.5f, 3.0f));
    for (const Layer* const layer : {layers[0], layers[1], add, mul}) {
        EXPECT_EQ(layer->GetResult(0)->GetShape(), Shape(kFloat32, {2})) << layer->GetName();
    }
    EXPECT_TRUE(isa<CastLayer>(layers[4]));
    EXPECT_EQ(layers[4]->GetOperand(0), mul->GetResult(0));
    EXPECT_EQ(layers[4]->GetResult(0)->GetShape(), shape);
    const ArrayRef<OutputLayer*> outputs = graph->GetOutputs();
    EXPECT_EQ(outputs[0]->GetOperand(0), layers[4]->GetResult(0));
    EXPECT_EQ(outputs[1]->GetOperand(0), second);
    EXPECT_EQ(outputs[2]->GetOperand(0), constant);
    EXPECT_EQ(first->GetShape(), shape);
}

}  // namespace
}  // namespace qavren::qir::pass
