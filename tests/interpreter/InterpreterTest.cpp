/*
 * Builds small graphs, runs them through the Interpreter a layer or a whole graph at a time, and
 * compares results, error codes and remembered values with what is expected. Random arrays become
 * constants or input variables, pass through Exec or the constant folding pass, and are read back
 * as arrays to meet the reference evaluator's. The fixtures share one context, module, graph and
 * builder per test. The evaluator factory and the device's failure counter are global and outlive
 * a test, so the fixture that changes them also restores them.
 */
#include "qavren/interpreter/Interpreter.h"

#include <gmock/gmock.h>

#include <sstream>
#include <vector>

#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ConstantFoldingPass.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/runtime/Environment.h"
#include "tests/compiler/ScriptedTarget.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::interpreter {
namespace {

using compiler::Error;
using Kind = qir::Layer::Kind;
using qir::DataType;
using testing::Array;

// The two shapes differ only in data type, so a cast or relayout between them keeps all 24
// elements in place.
const qir::Shape kFloats(DataType::Float32, {1, 2, 3, 4});
const qir::Shape kHalves(DataType::Float16, {1, 2, 3, 4});

/// A graph of one module over its own context, and values to feed it.
class InterpreterTest : public ::testing::Test {
protected:
    // Callers pass different seeds so that the operands of one layer do not hold the same values.
    qir::Constant* Constant(const qir::Shape& shape, uint32_t seed) {
        return testing::ConstantFromArray(context, shape, testing::RandomArray(shape, seed, -8, 8));
    }

    /// A variable over a copy of the array, for a graph input.
    qir::Variable* Variable(const qir::Shape& shape, const Array& array) {
        // The constant serves to turn the array into raw bytes of the shape's data type.
        // GetRawData gives read-only bytes and Create takes a mutable pointer, hence the cast.
        qir::Constant* const constant = testing::ConstantFromArray(context, shape, array);
        return qir::Variable::Create(context, shape,
                                     const_cast<uint8_t*>(constant->GetRawData().data()));
    }

    /// What the reference evaluator makes of the layer from the operands' present values.
    static std::vector<Array> Expected(const qir::Layer& layer) {
        // Each operand must itself be a qir::Value. Call this before a pass that may replace the
        // layer, since it reads the operands through the layer's use list.
        std::vector<Array> operands;
        for (const qir::Use& use : layer.GetOperands()) {
            operands.push_back(testing::ArrayFromValue(*qir::cast<qir::Value>(use.GetDefTensor())));
        }
        return testing::EvaluateLayer(layer, operands);
    }

    // The declaration order matters: each member is built from the one before it, and destruction
    // runs in reverse, so the context outlives the module and the module outlives the builder.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    std::ostringstream report;
};

/// The layers QVM computes, each over constants alone.
struct FoldCase {
    // Becomes the last part of the generated test's name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the table's lambdas cannot capture anything and receive the
    // fixture and the builder as arguments.
    qir::Layer* (*build)(InterpreterTest& test, qir::LayerBuilder& builder);
};

// The using declaration makes the protected Constant public here, which lets the lambdas in the
// table call it from outside the class.
class FoldingTest : public InterpreterTest, public ::testing::WithParamInterface<FoldCase> {
public:
    using InterpreterTest::Constant;
};

const FoldCase kFoldCases[] = {
    {"CastToHalf",
     [](InterpreterTest& test, qir::LayerBuilder& builder) -> qir::Layer* {
         // FoldCase is declared before FoldingTest and so names the base class. The downcast holds
         // because build is only called with a FoldingTest.
         auto& self = static_cast<FoldingTest&>(test);
         return builder.CreateCast(kHalves, self.Constant(kFloats, 1));
     }},
    {"CastToSingle",
     [](InterpreterTest& test, qir::LayerBuilder& builder) -> qir::Layer* {
         auto& self = static_cast<FoldingTest&>(test);
         return builder.CreateCast(kFloats, self.Constant(kHalves, 2));
     }},
    {"ConcatAlongHeight",
     [](InterpreterTest& test, qir::LayerBuilder& builder) -> qir::Layer* {
         auto& self = static_cast<FoldingTest&>(test);
         // Heights add up along axis 1, 2 + 2 = 4, while the other dimensions match the inputs.
         const qir::Shape tall(DataType::Float32, {1, 4, 3, 4});
         qir::Tensor* const inputs[] = {self.Constant(kFloats, 3), self.Constant(kFloats, 4)};
         return builder.CreateConcat(tall, inputs, 1);
     }},
    {"RelayoutToHalf",
     [](InterpreterTest& test, qir::LayerBuilder& builder) -> qir::Layer* {
         auto& self = static_cast<FoldingTest&>(test);
         // One pitch is passed twice, so the elements keep their arrangement and the relayout
         // changes only the data type.
         const qir::Pitch pitch = qir::Pitch::FromDimensions(kFloats.GetDimensions());
         return builder.CreateRelayout(kHalves, self.Constant(kFloats, 5), pitch, pitch);
     }},
};

/// Folding goes through the interpreter that the library installs at load: the layer is compiled
/// for QVM, run, and its output replaced by a constant of what the reference evaluator computes.
TEST_P(FoldingTest, FoldsWhatQVMComputesToTheReferenceValues) {
    qir::Layer* const layer = GetParam().build(*this, builder);
    // Guards the call to Expected below, which needs the reference evaluator to know this kind of
    // layer.
    ASSERT_TRUE(testing::HasRule(layer->GetKind()));
    qir::OutputLayer* const output = builder.SetOutput(layer->GetResult(0), 0, true);
    // Taken before the pass runs, because folding removes the layer from the graph.
    const std::vector<Array> expected = Expected(*layer);

    auto pass = qir::Pass::Create<qir::pass::ConstantFoldingPass>();
    ASSERT_TRUE(pass->RunOnGraph(graph));

    // The output layer is the one left; constants do not count among the layers.
    ASSERT_EQ(graph.GetLayers().size(), 1U);
    const auto* const folded = qir::dyn_cast<qir::Constant>(output->GetOperand(0));
    ASSERT_NE(folded, nullptr);
    // The tolerance is zero, so folding must give exactly the reference values, including the
    // rounding to Float16.
    EXPECT_TRUE(testing::AreNear({testing::ArrayFromValue(*folded)}, expected, 0));
}

/// Registering the compile targets again, as a later start-up does, keeps the interpreter as the
/// evaluator of constant folding.
TEST_F(InterpreterTest, RegisteringTheTargetsAgainKeepsTheInterpreterAsEvaluator) {
    // The folding below is the evidence: had this call displaced the evaluator, the cast would not
    // become a constant.
    compiler::Initialize();

    qir::CastLayer* const cast = builder.CreateCast(kHalves, Constant(kFloats, 17));
    qir::OutputLayer* const output = builder.SetOutput(cast->GetResult(0), 0, true);
    auto pass = qir::Pass::Create<qir::pass::ConstantFoldingPass>();
    ASSERT_TRUE(pass->RunOnGraph(graph));

    EXPECT_EQ(graph.GetLayers().size(), 1U);
    EXPECT_TRUE(qir::isa<qir::Constant>(output->GetOperand(0)));
}

INSTANTIATE_TEST_SUITE_P(QVMLayers, FoldingTest, ::testing::ValuesIn(kFoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SetKeepResults is not called, so the value between the two casts can still be read after the
// run.
TEST_F(InterpreterTest, RunsAGraphFromTheValuesOfItsInputs) {
    qir::Input* const x = graph.CreateInput(kFloats, 0, true);
    qir::CastLayer* const half = builder.CreateCast(kHalves, x);
    qir::CastLayer* const single = builder.CreateCast(kFloats, half->GetResult(0));
    builder.SetOutput(single->GetResult(0), 0, true);
    const Array input = testing::RandomArray(kFloats, 7, -100, 100);
    Interpreter interpreter(graph);
    interpreter.SetValue(*x, *Variable(kFloats, input));

    ASSERT_EQ(interpreter.Exec(report), Error::Success);

    // The second cast is fed the rounded values, not the original input, because Float16 has
    // already lost precision: between 64 and 128 its values are 0.0625 apart. Expecting the input
    // back would fail.
    const Array rounded = testing::EvaluateLayer(*half, {input})[0];
    testing::ExpectNear(testing::ArrayFromValue(*interpreter.GetValue(*half->GetResult(0))),
                        rounded, 0);
    testing::ExpectNear(testing::ArrayFromValue(*interpreter.GetValue(*single->GetResult(0))),
                        testing::EvaluateLayer(*single, {rounded})[0], 0);
}

TEST_F(InterpreterTest, WithoutKeepingResultsAGraphRunForgetsWhatNothingLaterReads) {
    qir::Input* const x = graph.CreateInput(kFloats, 0, true);
    qir::CastLayer* const half = builder.CreateCast(kHalves, x);
    qir::CastLayer* const single = builder.CreateCast(kFloats, half->GetResult(0));
    builder.SetOutput(single->GetResult(0), 0, true);
    Interpreter interpreter(graph);
    interpreter.SetValue(*x, *Variable(kFloats, testing::RandomArray(kFloats, 8)));
    // Must be set before the run, since values are dropped while it goes on.
    interpreter.SetKeepResults(false);

    ASSERT_EQ(interpreter.Exec(report), Error::Success);

    // The first cast's only reader is the second cast, so its value is dropped. The second cast's
    // result goes to the graph output, and the input was set by the caller; both stay.
    EXPECT_FALSE(interpreter.HasValue(*half->GetResult(0)));
    EXPECT_TRUE(interpreter.HasValue(*single->GetResult(0)));
    EXPECT_TRUE(interpreter.HasValue(*x));
}

/// A result that nothing reads is dead as soon as its layer has run.
TEST_F(InterpreterTest, WithoutKeepingResultsAGraphRunForgetsAResultThatNothingReads) {
    qir::Input* const x = graph.CreateInput(kFloats, 0, true);
    // Nothing uses this result, so there is no last reader after which it could be dropped.
    qir::CastLayer* const unread = builder.CreateCast(kHalves, x);
    qir::CastLayer* const cast = builder.CreateCast(kHalves, x);
    builder.SetOutput(cast->GetResult(0), 0, true);
    Interpreter interpreter(graph);
    interpreter.SetValue(*x, *Variable(kFloats, testing::RandomArray(kFloats, 16)));
    interpreter.SetKeepResults(false);

    ASSERT_EQ(interpreter.Exec(report), Error::Success);

    EXPECT_FALSE(interpreter.HasValue(*unread->GetResult(0)));
    EXPECT_TRUE(interpreter.HasValue(*cast->GetResult(0)));
}

/// The interpreted graph keeps its shape and its use lists: the one-layer module is gone.
TEST_F(InterpreterTest, LeavesTheInterpretedGraphAsItWas) {
    qir::Constant* const constant = Constant(kFloats, 9);
    qir::CastLayer* const cast = builder.CreateCast(kHalves, constant);
    builder.SetOutput(cast->GetResult(0), 0, true);
    Interpreter interpreter(graph);

    // Running a single layer needs no SetValue here, because its operand is a constant.
    ASSERT_EQ(interpreter.Exec(*cast, report), Error::Success);

    // A second use would mean that a clone made for the run still refers to the constant. The two
    // layers counted next are the cast and the output.
    EXPECT_TRUE(constant->HasOneUse());
    EXPECT_EQ(graph.GetLayers().size(), 2U);
    EXPECT_TRUE(graph.Verify());
}

// The unsupported layer stands between the input and a cast that could run, which shows that the
// run ends there instead of skipping ahead: neither the tanh nor the cast after it gets a value.
TEST_F(InterpreterTest, ALayerThatNoTargetRunsStopsAGraphRunWithNoExecPlan) {
    qir::Input* const x = graph.CreateInput(kFloats, 0, true);
    qir::TanhLayer* const tanh = builder.CreateTanh(kFloats, x);
    qir::CastLayer* const cast = builder.CreateCast(kHalves, tanh->GetResult(0));
    qir::OutputLayer* const output = builder.SetOutput(cast->GetResult(0), 0, true);
    Interpreter interpreter(graph);
    interpreter.SetValue(*x, *Variable(kFloats, testing::RandomArray(kFloats, 10)));

    EXPECT_FALSE(interpreter.CanSupport(*tanh));
    EXPECT_EQ(interpreter.Exec(report), Error::NoExecPlan);

    EXPECT_FALSE(interpreter.HasValue(*tanh->GetResult(0)));
    EXPECT_FALSE(interpreter.HasValue(*cast->GetResult(0)));
    EXPECT_EQ(report.str(), "");
    // An output layer run by itself succeeds although its operand never received a value.
    EXPECT_EQ(interpreter.Exec(*output, report), Error::Success);
}

/// QVM runs the If, but its clone would name graphs that the one-layer module does not hold.
TEST_F(InterpreterTest, ControlFlowIsNotSupported) {
    const qir::Shape flag(DataType::Boolean, {1});
    qir::Input* const condition = graph.CreateInput(flag, 0, true);
    qir::Input* const x = graph.CreateInput(kFloats, 1, true);
    qir::Graph* branches[2];
    // Iterates by reference so that each new graph is stored back into the array. Each branch
    // takes one input, which corresponds to x, and yields the kHalves result that the If declares.
    for (qir::Graph*& branch : branches) {
        branch = module->CreateGraph();
        qir::Input* const inner = branch->CreateInput(kFloats, 0, false);
        qir::LayerBuilder inside(*branch);
        inside.SetOutput(inside.CreateCast(kHalves, inner)->GetResult(0), 0, false);
    }
    qir::Tensor* const inputs[] = {condition, x};
    qir::IfLayer* const ifLayer = builder.CreateIf({kHalves}, inputs, branches[0], branches[1]);
    builder.SetOutput(ifLayer->GetResult(0), 0, true);
    Interpreter interpreter(graph);
    const compiler::TargetList targets(interpreter.GetCompilerOptions());
    // Establishes that a target does accept the If, so the refusal below comes from the
    // interpreter and not from the target. front() is the answer for the If, the first layer built
    // in this graph.
    ASSERT_TRUE(targets[0].GetSupportedLayers(graph.GetLayers()).front());

    EXPECT_FALSE(interpreter.CanSupport(*ifLayer));
    EXPECT_EQ(interpreter.Exec(*ifLayer, report), Error::NoExecPlan);
}

// The input is never given a value. The cast itself is supported, so the error is Internal and not
// NoExecPlan.
TEST_F(InterpreterTest, AnOperandWithoutAValueFailsAsInternal) {
    qir::Input* const x = graph.CreateInput(kFloats, 0, true);
    qir::CastLayer* const cast = builder.CreateCast(kHalves, x);
    builder.SetOutput(cast->GetResult(0), 0, true);
    Interpreter interpreter(graph);

    EXPECT_EQ(interpreter.Exec(*cast, report), Error::Internal);

    EXPECT_FALSE(interpreter.HasValue(*cast->GetResult(0)));
}

/// Changed options hold from the next layer on, and the support map follows them.
TEST_F(InterpreterTest, NewOptionsAskTheirTargetsAgain) {
    qir::CastLayer* const cast = builder.CreateCast(kHalves, Constant(kFloats, 11));
    builder.SetOutput(cast->GetResult(0), 0, true);
    std::unique_ptr<Environment> environment = Environment::Create(false);
    compiler::CompilerOptions options = environment->GetCompilerOptions();
    options.relaxFp32 = true;
    Interpreter interpreter(graph, options);
    // The constructor does not take the options as they are: relaxFp32 was set to true just above
    // and reads back as false.
    EXPECT_FALSE(interpreter.GetCompilerOptions().relaxFp32);
    // Asked before the options change, so that an answer kept from this call would show up as a
    // wrong one afterwards.
    ASSERT_TRUE(interpreter.CanSupport(*cast));

    // QVM casts only while graph bridging is on.
    options.graphBridging = false;
    interpreter.SetCompilerOptions(options);

    EXPECT_FALSE(interpreter.CanSupport(*cast));
    EXPECT_EQ(interpreter.Exec(*cast, report), Error::NoExecPlan);
}

TEST(InterpreterPassBuilder, LevelZeroRunsOnlyThePrologue) {
    // Returns the pass names in pipeline order. ElementsAre compares order and length as well, so
    // adding, removing or moving a pass means updating these lists. Level 1 begins with the same
    // three passes that make up level 0.
    const auto names = [](uint8_t level) {
        compiler::CompilerOptions options;
        options.optLevel = level;
        const qir::Pipeline pipeline = InterpreterOptimizer(options).CreatePipeline(options);
        std::vector<std::string> passes;
        for (const auto& pass : pipeline.GetPasses()) {
            passes.emplace_back(pass->GetPassName());
        }
        return passes;
    };

    EXPECT_THAT(names(0), ::testing::ElementsAre("ModuleInfoPass", "ExtractPlanInfoPass",
                                                 "LinearizeGraphPass"));
    EXPECT_THAT(names(1), ::testing::ElementsAre("ModuleInfoPass", "ExtractPlanInfoPass",
                                                 "LinearizeGraphPass", "DeadCodeEliminationPass",
                                                 "SimplifyGraphPass", "MergePadIntoUsersPass",
                                                 "LegalizeGraphPass"));
}

/// A target of the tests that adds on a device that can be made to fail.
class FailingDeviceTest : public InterpreterTest {
protected:
    // Scripts the target first and then names it in the options. It supports only the addition and
    // the output layer, so tests on this fixture should build nothing else.
    FailingDeviceTest() {
        test::TestDevice::Register();
        test::ScriptTarget(test::kTargetA,
                           {.supported = {Kind::ElementWiseAddLayer, Kind::OutputLayer}});
        const char* const argv[] = {"", "--no-parallel"};
        environment = Environment::Create(ArrayRef<const char*>(argv), false);
        options = environment->GetCompilerOptions();
        EXPECT_TRUE(options.AddTarget(test::kTargetA));
    }

    /// Also puts back the evaluator that the library installs, which a test may replace.
    ~FailingDeviceTest() override {
        // The counter is global. A 0 left behind would make the device fail in whichever test ran
        // next.
        test::gExecutesUntilFailure = -1;
        // Also needed for lifetime: a factory installed by a test may capture this fixture and
        // read its options, so it has to be replaced before the fixture is gone.
        Initialize();
    }

    std::unique_ptr<Environment> environment;
    compiler::CompilerOptions options;
};

TEST_F(FailingDeviceTest, ARunOnTheTargetsOfTheOptionsComputesTheLayer) {
    const qir::Shape shape(DataType::Float32, {1, 1, 1, 8});
    qir::ElementWiseAddLayer* const add =
        builder.CreateElementWiseAdd(shape, Constant(shape, 12), Constant(shape, 13));
    builder.SetOutput(add->GetResult(0), 0, true);
    // Passing the fixture's options is what brings the scripted target in; an Interpreter built
    // from the graph alone would not know of it.
    Interpreter interpreter(graph, options);

    ASSERT_EQ(interpreter.Exec(*add, report), Error::Success);

    testing::ExpectNear(testing::ArrayFromValue(*interpreter.GetValue(*add->GetResult(0))),
                        Expected(*add)[0], 0);
}

/// A failed inference leaves no value to fold, and folding keeps the layer.
TEST_F(FailingDeviceTest, AFailedInferenceIsInternalAndNothingIsFolded) {
    const qir::Shape shape(DataType::Float32, {1, 1, 1, 8});
    qir::ElementWiseAddLayer* const add =
        builder.CreateElementWiseAdd(shape, Constant(shape, 14), Constant(shape, 15));
    qir::OutputLayer* const output = builder.SetOutput(add->GetResult(0), 0, true);
    // Zero lets no execution succeed before the failure, so the very next one fails.
    test::gExecutesUntilFailure = 0;
    {
        // The block ends this interpreter before the folding pass creates an evaluator of its own.
        Interpreter interpreter(graph, options);
        EXPECT_EQ(interpreter.Exec(*add, report), Error::Internal);
        EXPECT_FALSE(interpreter.HasValue(*add->GetResult(0)));
    }

    // The factory gives the evaluator these options, so folding runs the addition on the same
    // failing device. It captures the fixture, whose destructor puts the library's factory back.
    qir::SetLayerEvaluatorFactory([this](const qir::Graph& evaluated) {
        return std::make_unique<InterpreterEvaluator>(evaluated, options);
    });
    // Armed again, because the failed run above may have used the counter up.
    test::gExecutesUntilFailure = 0;
    auto pass = qir::Pass::Create<qir::pass::ConstantFoldingPass>();
    // The pass still succeeds: a layer that cannot be evaluated is left alone and is no error of
    // the pass.
    ASSERT_TRUE(pass->RunOnGraph(graph));

    // The addition and the output remain, and the output still reads the addition's own result
    // instead of a constant.
    EXPECT_EQ(graph.GetLayers().size(), 2U);
    EXPECT_EQ(output->GetOperand(0), add->GetResult(0));
}

}  // namespace
}  // namespace qavren::interpreter
