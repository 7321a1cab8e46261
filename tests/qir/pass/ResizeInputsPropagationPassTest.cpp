/*
 * Gives chosen inputs new dimensions and checks that the shapes of the layers behind them are
 * derived again. Inputs are named by tensor id, and the fixture's Run wraps the pass in a
 * pipeline, so error lines of both pass and pipeline reach the log. The tests follow a new extent
 * through one graph and over links between graphs, and then cover an untyped operand, a layer that
 * cannot be derived and an input that belongs to no graph.
 */
#include "qavren/qir/pass/ResizeInputsPropagationPass.h"

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;

Shape Float(std::initializer_list<uint32_t> extents) {
    return Shape(DataType::Float32, extents);
}

class ResizeInputsPropagationPassTest : public ::testing::Test {
protected:
    ResizeInputsPropagationPassTest()
        : module(Module::Create(context)), graph(module->CreateGraph()), builder(*graph) {}

    // Only the success flag is returned and the keeper is dropped at once. That costs nothing
    // here, because the tests read the new shapes from the module's own tensors.
    bool Run(ResizeInputsPropagationPass::InputDimensions dims) {
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<ResizeInputsPropagationPass>(std::move(dims)));
        return std::get<0>(pipeline.Run(*module));
    }

    static const Dimensions& DimsOf(const Tensor* tensor) {
        return tensor->GetShape().GetDimensions();
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
};

TEST_F(ResizeInputsPropagationPassTest, DerivesEveryResultFromTheNewBatch) {
    Input* const input = graph->CreateInput(Float({1, 5, 5, 2}), 0, true);
    // Three 3x3 filters over 2 channels, with no padding and stride 1, turn 5x5 into 3x3 since 5 -
    // 3 + 1 = 3. Only the batch changes, from 1 to 4, so the other extents must come out as they
    // were.
    Constant* const weight = Constant::Create(context, Float({3, 3, 3, 2}), 0.5f);
    Layer* const conv = builder.CreateConv2D(Float({1, 3, 3, 3}), input, weight, nullptr, {1, 1},
                                             {0, 0, 0, 0}, {1, 1});
    Layer* const relu = builder.CreateReLU(Float({1, 3, 3, 3}), conv->GetResult(0));
    builder.SetOutput(relu->GetResult(0), 0, true);

    EXPECT_TRUE(Run({{input->GetId(), Dimensions{4, 5, 5, 2}}}));

    EXPECT_EQ(DimsOf(input), (Dimensions{4, 5, 5, 2}));
    EXPECT_EQ(DimsOf(conv->GetResult(0)), (Dimensions{4, 3, 3, 3}));
    EXPECT_EQ(DimsOf(relu->GetResult(0)), (Dimensions{4, 3, 3, 3}));
}

TEST_F(ResizeInputsPropagationPassTest, FollowsInternalLinksIntoOtherGraphs) {
    builder.SetOutput(graph->CreateInput(Float({1}), 0, true), 0, true);
    // The condition graph passes its value on to the body through link 3.
    Graph* const condition = module->CreateGraph();
    Input* const value = condition->CreateInput(Float({2, 2}), 1, false);
    LayerBuilder conditionBuilder(*condition);
    Layer* const neg = conditionBuilder.CreateNeg(Float({2, 2}), value);
    // The number 3 here and on the body's input below is what joins the two graphs; no layer
    // connects them directly.
    conditionBuilder.SetOutput(neg->GetResult(0), 3, false);
    Graph* const body = module->CreateGraph();
    Input* const linked = body->CreateInput(Float({2, 2}), 3, false);
    // No output feeds link 4: that input keeps its extents.
    Input* const unlinked = body->CreateInput(Float({7}), 4, false);
    LayerBuilder bodyBuilder(*body);
    Layer* const relu = bodyBuilder.CreateReLU(Float({2, 2}), linked);
    Layer* const abs = bodyBuilder.CreateAbs(Float({7}), unlinked);
    bodyBuilder.SetOutput(relu->GetResult(0), 5, false);
    bodyBuilder.SetOutput(abs->GetResult(0), 4, false);

    // The new extent 6 travels from value through Neg to link 3, and from there into the body's
    // input and its ReLU.
    EXPECT_TRUE(Run({{value->GetId(), Dimensions{6, 2}}}));

    EXPECT_EQ(DimsOf(neg->GetResult(0)), (Dimensions{6, 2}));
    EXPECT_EQ(DimsOf(linked), (Dimensions{6, 2}));
    EXPECT_EQ(DimsOf(relu->GetResult(0)), (Dimensions{6, 2}));
    EXPECT_EQ(DimsOf(unlinked), (Dimensions{7}));
}

TEST_F(ResizeInputsPropagationPassTest, WarnsOfAnOperandWithoutAType) {
    Input* const input = graph->CreateInput(Float({2, 3}), 0, true);
    // The rows are the padding before and after each axis: none on the first, 1 and 1 on the
    // second. The last extent is thus 3 + 1 + 1 = 5, and a batch of 4 gives {4, 5}.
    Constant* const paddings =
        Constant::Create(context, Shape(DataType::Int32, {2, 2}), {0, 0, 1, 1});
    // No pad value: its slot holds the placeholder, which has no type.
    Layer* const pad = builder.CreatePad(Float({2, 5}), input, paddings);
    builder.SetOutput(pad->GetResult(0), 0, true);
    const test::LogCapture log;

    // The untyped operand causes a warning only; the run still succeeds and the result shape is
    // derived.
    EXPECT_TRUE(Run({{input->GetId(), Dimensions{4, 3}}}));

    EXPECT_THAT(log.Lines(), ElementsAre("WARNING: PadLayer has operand with invalid shape, which "
                                         "might fail the shape derivation."));
    EXPECT_EQ(DimsOf(pad->GetResult(0)), (Dimensions{4, 5}));
}

TEST_F(ResizeInputsPropagationPassTest, StopsAtALayerThatCannotBeDerived) {
    Input* const input = graph->CreateInput(Float({1, 4}), 0, true);
    Layer* const neg = builder.CreateNeg(Float({1, 4}), input);
    Constant* const addend = Constant::Create(context, Float({1, 4}), 1.0f);
    Layer* const add = builder.CreateElementWiseAdd(Float({1, 4}), neg->GetResult(0), addend);
    builder.SetOutput(add->GetResult(0), 0, true);
    const test::LogCapture log;

    // Neg accepts the new {1, 3}, but the add then meets a constant of {1, 4}, and 3 and 4 do not
    // broadcast.
    EXPECT_FALSE(Run({{input->GetId(), Dimensions{1, 3}}}));

    // A failed run is not rolled back: layers before the failure have their new shape and the
    // failing one keeps its old shape. Callers must not go on using such a graph as if it were
    // consistent.
    EXPECT_EQ(DimsOf(neg->GetResult(0)), (Dimensions{1, 3}));
    EXPECT_EQ(DimsOf(add->GetResult(0)), (Dimensions{1, 4}));
}

TEST_F(ResizeInputsPropagationPassTest, FailsForAnInputThatNoGraphHas) {
    // The tensor is created straight from the context, so a layer can read it although no graph
    // lists it as an input.
    Input* const stray = context.CreateTensor<Input>(Float({2}), IOLink(0));
    Layer* const neg = builder.CreateNeg(Float({2}), stray);
    builder.SetOutput(neg->GetResult(0), 0, true);
    const test::LogCapture log;

    EXPECT_FALSE(Run({{stray->GetId(), Dimensions{5}}}));

    // The first line comes from setting the dimensions and the second from the pipeline, which
    // reports a failed pass even with progress output off.
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Failed to set input dimensions <5>.",
                                         "ERROR: Fail to run ResizeInputsPropagationPass"));
    // The static helper refuses the stray input as well when called without a pass or pipeline.
    EXPECT_FALSE(ResizeInputsPropagationPass::SetInputDimensions(*module, stray, Dimensions{5}));
}

}  // namespace
}  // namespace qavren::qir::pass
