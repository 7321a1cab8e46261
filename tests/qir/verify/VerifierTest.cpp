/*
 * Checks verification from the bottom up: single tensors, the requantization predicate, single
 * layers, a graph's inputs and outputs, and whole modules. A typical test builds its objects in a
 * Context, then starts a LogCapture, calls a verify method and compares both the returned flag and
 * the full list of log lines. Message wording, order and count are therefore part of what is
 * tested, and a change to any of them breaks a test here. The last suite takes its layers from a
 * shared catalog instead and checks the form of the report rather than its exact causes.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"
#include "qavren/qir/verify/NeedRequant.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint32_t kDynamic = Dimensions::kDynamic;
constexpr std::string_view kCause = ": check the messages above for the cause of the error";

// Backing storage shared by the Constant and Variable tensors below. The tests look at shapes and
// messages, not at these values.
const float kData[8] = {};

// An empty list gives a shape of rank 0, a scalar, which is not the same as an extent of zero.
Shape F32(std::initializer_list<uint32_t> extents) {
    return Shape(DataType::Float32, extents);
}

// Builds the line that closes the report of a faulty layer. Invalid("AbsLayer") gives "ERROR:
// Invalid AbsLayer: check the messages above for the cause of the error".
std::string Invalid(std::string_view layer) {
    return "ERROR: Invalid " + std::string(layer) + std::string(kCause);
}

struct TensorCase {
    // Becomes part of the generated test's name, so it must be unique in the table and hold only
    // characters that GoogleTest accepts there.
    std::string_view name;
    Tensor::Kind kind;
    // Not used for the Invalid kind, which is created without a shape.
    Shape shape;
    /// Empty for a tensor that verifies.
    std::string_view warning;
};

class TensorVerifyTest : public ::testing::TestWithParam<TensorCase> {
protected:
    // Turns a table row into a tensor created through the context. A kind without a case of its
    // own falls through to Auxiliary.
    Tensor* Make(Tensor::Kind kind, const Shape& shape) {
        switch (kind) {
            case Tensor::Kind::Input:
                return context.CreateTensor<Input>(shape, IOLink(0));
            case Tensor::Kind::Invalid:
                // The qualifier is needed: in this scope plain Invalid finds the helper function
                // above, which hides the tensor type of the same name.
                return context.CreateTensor<qir::Invalid>();
            case Tensor::Kind::Constant:
                return context.CreateTensor<Constant>(shape, kData);
            case Tensor::Kind::Variable:
                // kData is a const object, so nothing may write through the pointer that this cast
                // yields; a write would be undefined behaviour.
                return context.CreateTensor<Variable>(shape, const_cast<float*>(kData));
            default:
                return context.CreateTensor<Auxiliary>(shape);
        }
    }

    Context context;
};

TEST_P(TensorVerifyTest, PassesOrNamesTheFault) {
    const Tensor* const tensor = Make(GetParam().kind, GetParam().shape);
    // Started after the tensor exists, so that only lines logged by Verify are compared.
    test::LogCapture log;
    if (GetParam().warning.empty()) {
        EXPECT_TRUE(tensor->Verify());
        EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
        EXPECT_FALSE(tensor->Verify());
        // ElementsAre demands a single line, so a tensor with two faults must report just the
        // first one found.
        EXPECT_THAT(log.Lines(), ElementsAre("WARNING: " + std::string(GetParam().warning)));
    }
}

// The extents {kDynamic, 0} appear twice with different results. An Input may have a dynamic
// extent, so its zero is reported; a Constant may not, and fails on the dynamic extent that stands
// before the zero.
const TensorCase kTensorCases[] = {
    {"FixedAuxiliary", Tensor::Kind::Auxiliary, F32({2, 3}), ""},
    {"Scalar", Tensor::Kind::Auxiliary, F32({}), ""},
    {"DynamicInput", Tensor::Kind::Input, F32({kDynamic, 3}), ""},
    {"InvalidKindWithoutExtents", Tensor::Kind::Invalid, Shape::Invalid(), ""},
    {"NoElementKind", Tensor::Kind::Auxiliary, Shape(DataType(), {2}), "Invalid shape"},
    {"QuantizedWithoutElementKind", Tensor::Kind::Auxiliary,
     Shape(DataType::FromValue(DataType::kQuantizedBit), {2}), "Invalid shape"},
    {"ZeroExtentOfAConstant", Tensor::Kind::Constant, F32({2, 0}), "Dimension should not be zero"},
    {"ZeroExtentOfAnInput", Tensor::Kind::Input, F32({kDynamic, 0}),
     "Dimension should not be zero"},
    {"DynamicConstantWithALaterZero", Tensor::Kind::Constant, F32({kDynamic, 0}),
     "Value with dynamic shape"},
    {"DynamicVariable", Tensor::Kind::Variable, F32({2, kDynamic}), "Value with dynamic shape"},
};
INSTANTIATE_TEST_SUITE_P(Tensors, TensorVerifyTest, ::testing::ValuesIn(kTensorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NeedRequantTest, ComparesTypesAndTheFirstScaleAndZeroPoint) {
    const DataType asymUInt8(DataType::UInt8, true, true);
    const DataType asymInt8(DataType::Int8, true, true);
    // Differs from asymInt8 in the last flag alone, which lets a check below isolate symmetry from
    // element type, scale and zero point.
    const DataType symmInt8(DataType::Int8, true, false);
    const auto Quantized = [](DataType type, float scale, int32_t offset) {
        return Shape(type, {4}, scale, offset);
    };

    // The two scales are distinct floats, about 1e-7 apart, so this passes only if scales are
    // compared with a tolerance.
    EXPECT_FALSE(
        NeedRequant(Quantized(asymUInt8, 0.5f, 128), Quantized(asymUInt8, 0.5000001f, 128)));
    // Zero points get no tolerance: 128 against 127 is enough to need requantization, as is a
    // scale 2% larger in the next check.
    EXPECT_TRUE(NeedRequant(Quantized(asymUInt8, 0.5f, 128), Quantized(asymUInt8, 0.5f, 127)));
    EXPECT_TRUE(NeedRequant(Quantized(asymUInt8, 0.5f, 128), Quantized(asymUInt8, 0.51f, 128)));
    EXPECT_TRUE(NeedRequant(Quantized(asymInt8, 0.5f, 0), Quantized(symmInt8, 0.5f, 0)));
    // With an unquantized shape on either side there is nothing to requantize, so the answer is
    // false in both argument orders.
    EXPECT_FALSE(NeedRequant(F32({4}), Quantized(asymUInt8, 0.5f, 128)));
    EXPECT_FALSE(NeedRequant(Quantized(asymUInt8, 0.5f, 128), F32({4})));
    // Scales closer than the least normal float are equal, whatever their ratio.
    EXPECT_FALSE(NeedRequant(Quantized(symmInt8, 0.0f, 0), Quantized(symmInt8, 1e-39f, 0)));

    // Only the first scale counts.
    const float scales[] = {0.5f, 0.25f};
    const float otherScales[] = {0.5f, 0.75f};
    EXPECT_FALSE(NeedRequant(Shape(symmInt8, {2}, QuantParams(scales)),
                             Shape(symmInt8, {2}, QuantParams(otherScales))));
}

class VerifyTest : public ::testing::Test {
protected:
    // Members are initialized in the order of their declaration, so the module must stay declared
    // between the context it is created in and the graph it creates.
    VerifyTest() : module(Module::Create(context)), graph(module->CreateGraph()) {}

    // Constructs a layer in memory from the context's allocator and puts it at the end of the
    // target's layer list. The target is a parameter so that a test can also fill a second graph.
    // The returned pointer is for further setup and must not be deleted.
    template <typename T, typename... Arguments>
    T* Append(Graph* target, Arguments&&... arguments) {
        T* const layer =
            new (context.GetAllocator().allocate<T>()) T(std::forward<Arguments>(arguments)...);
        target->GetLayers().push_back(layer);
        return layer;
    }

    // Gives a layer an operand that is not a graph input, so tests can build layers without
    // calling CreateInput.
    Tensor* Aux(const Shape& shape) const { return context.CreateTensor<Auxiliary>(shape); }

    // Declared first so that it is destroyed last, after the module created in it.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
};

TEST_F(VerifyTest, TheClosingErrorNamesTheLayerWithItsLocation) {
    // Output extents {3} against input extents {2} provoke the failure. The location's number and
    // name then show up in the closing line as <7>{tanh}.
    Append<TanhLayer>(graph, F32({3}), Aux(F32({2})))
        ->SetLocation(Location::Create(context, 7, "tanh"));
    test::LogCapture log;
    EXPECT_FALSE(graph->GetLayers().front().Verify());
    EXPECT_THAT(log.Lines(), ElementsAre("WARNING: output shape is incompatible with inputs",
                                         Invalid("TanhLayer<7>{tanh}")));
}

TEST_F(VerifyTest, EveryFaultyLayerIsReportedAfterTheOutputCheck) {
    Input* const input = graph->CreateInput(F32({2, 3}), 0, true);
    Append<TanhLayer>(graph, F32({3, 2}), input);
    // This layer is valid and leaves no line. It stands between two faulty ones to show that the
    // walk goes on after a failure.
    Append<ReLULayer>(graph, F32({2, 3}), input);
    Append<AbsLayer>(graph, Shape(DataType::Int32, {2, 3}), input);
    test::LogCapture log;

    EXPECT_FALSE(graph->Verify());
    EXPECT_THAT(
        log.Lines(),
        ElementsAre("ERROR: Graphs without any output are invalid",
                    "WARNING: output shape is incompatible with inputs", Invalid("TanhLayer"),
                    "WARNING: output type is incompatible with inputs", Invalid("AbsLayer")));
}

// Unlike an incompatible shape, a result tensor that fails its own check stops the walk: the Tanh
// layer is faulty as well, yet no line mentions it.
TEST_F(VerifyTest, AnInvalidResultEndsTheWalk) {
    Append<ReLULayer>(graph, F32({2, 0}), Aux(F32({2, 0})));
    Append<TanhLayer>(graph, F32({3}), Aux(F32({2})));
    test::LogCapture log;

    EXPECT_FALSE(graph->Verify());
    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: Graphs without any output are invalid",
                            "WARNING: Dimension should not be zero", "WARNING: Invalid op result"));
}

// The first input is read twice, the second not at all and the third once. That makes two distinct
// inputs read out of three, which passes.
TEST_F(VerifyTest, InputsCountOnceAndMayGoUnread) {
    Input* const first = graph->CreateInput(F32({2}), 0, true);
    graph->CreateInput(F32({2}), 1, true);
    Input* const third = graph->CreateInput(F32({2}), 2, true);
    Append<ReLULayer>(graph, F32({2}), first);
    Append<ReLULayer>(graph, F32({2}), first);
    Append<ReLULayer>(graph, F32({2}), third);
    test::LogCapture log;

    EXPECT_TRUE(graph->VerifyInputs());
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(VerifyTest, MoreInputsReadThanTheGraphHasFail) {
    for (uint64_t link = 0; link < 3; ++link) {
        Append<ReLULayer>(graph, F32({2}), graph->CreateInput(F32({2}), link, true));
    }
    // A composite's inputs are those that the layers in its sub-list read.
    CompositeLayer* const composite = CompositeLayer::Create(context);
    // Created straight from the context rather than with CreateInput, so the graph still lists
    // three inputs while its layers read four.
    auto* const relu = new (context.GetAllocator().allocate<ReLULayer>())
        ReLULayer(F32({2}), context.CreateTensor<Input>(F32({2}), IOLink(3)));
    composite->GetSubLayers().push_back(relu);
    // Must follow the push into the sub-list, because the composite's inputs are derived from the
    // layers found there.
    UpdateDefineUseForComposite(composite);
    graph->GetLayers().push_back(composite);
    test::LogCapture log;

    EXPECT_FALSE(graph->VerifyInputs());
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Invalid number of graph inputs: 3 (Used: 4)"));
}

// No layer reads either input, so the failure shows that the graph's own input list is checked.
// The tensor logs the cause and the graph adds its line.
TEST_F(VerifyTest, AnInvalidInputFails) {
    graph->CreateInput(F32({2}), 0, true);
    graph->CreateInput(F32({0}), 1, true);
    test::LogCapture log;

    EXPECT_FALSE(graph->VerifyInputs());
    EXPECT_THAT(log.Lines(), ElementsAre("WARNING: Dimension should not be zero",
                                         "WARNING: Invalid input tensor"));
}

TEST_F(VerifyTest, EveryOutputLayerIsAGraphOutput) {
    Tensor* const tensor = Aux(F32({2}));
    graph->GetLayers().push_back(graph->CreateOutput(tensor, 0, true));
    // Appended without CreateOutput, so the graph records one output while its list holds two
    // output layers.
    Append<OutputLayer>(graph, tensor);
    test::LogCapture log;

    EXPECT_FALSE(graph->VerifyOutputs());
    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: Invalid number of graph outputs: 1 (OutputLayer: 2)"));
}

TEST_F(VerifyTest, AGraphThatEndsInItsOutputVerifies) {
    Input* const input = graph->CreateInput(F32({2, 3}), 0, true);
    Append<TanhLayer>(graph, F32({2, 3}), input);
    // The result of the current last layer is taken before the output layer is pushed, so back()
    // still means the Tanh layer here.
    graph->GetLayers().push_back(
        graph->CreateOutput(graph->GetLayers().back().GetResult(0), 0, true));
    test::LogCapture log;

    EXPECT_TRUE(module->Verify());
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(VerifyTest, AGraphWithoutOutputsNeedsAnUpdateInputLayer) {
    test::LogCapture log;
    EXPECT_FALSE(graph->VerifyOutputs());
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Graphs without any output are invalid"));

    Append<UpdateInputLayer>(graph, Aux(F32({2})), IOLink(0));
    // Drops the error of the first call, which would otherwise still be among the lines compared
    // below.
    log.Clear();
    EXPECT_TRUE(graph->VerifyOutputs());
    EXPECT_THAT(log.Lines(), IsEmpty());
}

// Both graphs hold a faulty layer, but only the first is reported. Within that graph the missing
// output does not hide the layer's fault.
TEST_F(VerifyTest, TheFirstFailingGraphEndsTheModule) {
    Graph* const second = module->CreateGraph();
    Append<TanhLayer>(graph, F32({3}), Aux(F32({2})));
    Append<AbsLayer>(second, F32({3}), Aux(F32({2})));
    test::LogCapture log;

    EXPECT_FALSE(module->Verify());
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Graphs without any output are invalid",
                                         "WARNING: output shape is incompatible with inputs",
                                         Invalid("TanhLayer")));
}

TEST(ModuleVerifyTest, AModuleWithoutGraphsVerifies) {
    Context context;
    // The temporary module is destroyed at the end of this statement, while its context is still
    // alive.
    EXPECT_TRUE(Module::Create(context)->Verify());
}

class EveryKindVerifyTest : public ::testing::TestWithParam<test::LayerCatalog::Entry> {
protected:
    test::LayerCatalog catalog;
};

// Every kind has a check, and each reports in the one form: silence for a valid layer, or its
// causes and then the closing ERROR.
TEST_P(EveryKindVerifyTest, ACheckPassesSilentlyOrEndsWithTheClosingError) {
    // Local to the test body, so the layer is released before the fixture's catalog is destroyed.
    const LayerPtr layer(catalog.Make(GetParam().kind));
    test::LogCapture log;

    const bool isValid = layer->Verify();

    if (isValid) {
        EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
        // An ASSERT, because front() and back() below need a line to read. Two is the least a
        // failure may log: one cause and the closing error.
        ASSERT_GE(log.Lines().size(), 2u);
        EXPECT_THAT(log.Lines().front(), StartsWith("WARNING: "));
        EXPECT_EQ(log.Lines().back(), Invalid(Printing::PrettyLayer(*layer, true)));
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, EveryKindVerifyTest,
                         ::testing::ValuesIn(test::LayerCatalog::Entries()), [](const auto& info) {
                             // The kind's name serves as the test name, so the catalog entries
                             // must have kinds with distinct names.
                             return std::string(LayerKindId::GetKindName(info.param.kind));
                         });

}  // namespace
}  // namespace qavren::qir
