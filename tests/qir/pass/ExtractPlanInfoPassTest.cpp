#include "qavren/qir/pass/ExtractPlanInfoPass.h"

#include <gmock/gmock.h>

#include "qavren/qir/Attribute.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass {
namespace {

using compiler::TargetId;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kIncomplete[] =
    "WARNING: The execution hint is not complete, correct it if necessary.";

class ExtractPlanInfoPassTest : public ::testing::Test {
protected:
    ExtractPlanInfoPassTest()
        : module(Module::Create(context)),
          graph(module->CreateGraph()),
          builder(*graph),
          shape(DataType::Float32, {4}),
          input(graph->CreateInput(shape, 0, true)) {}

    void Hint(Layer* layer, TargetId target, int64_t group) {
        layer->SetAttr(Identifier::Get(context, "executionPlan"),
                       AttrTarget::Create(context, target));
        layer->SetAttr(Identifier::Get(context, "groupId"), AttrInt64::Create(context, group));
    }

    /// The hints that the pass recorded.
    compiler::ExecutionHints Run() {
        Pipeline pipeline("Passes", false);
        pipeline.AddPass(Pass::Create<ExtractPlanInfoPass>(options));
        auto [succeeded, keeper] = pipeline.Run(*module);
        EXPECT_TRUE(succeeded);
        return keeper.Get<ExtractPlanInfoPass>()->GetHints();
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
    Shape shape;
    Input* input;
    compiler::CompilerOptions options;
};

TEST_F(ExtractPlanInfoPassTest, RecordsEveryCompleteHintWhenNotVerifying) {
    Layer* const hinted = builder.CreateNeg(shape, input);
    Layer* const targetOnly = builder.CreateAbs(shape, hinted->GetResult(0));
    Layer* const wrongKinds = builder.CreateExp(shape, targetOnly->GetResult(0));
    Layer* const wideGroup = builder.CreateExp(shape, wrongKinds->GetResult(0));
    Layer* const bare = builder.CreateExp(shape, wideGroup->GetResult(0));
    builder.SetOutput(bare->GetResult(0), 0, true);
    Hint(hinted, TargetId::KRIX_2_1, 2);
    targetOnly->SetAttr(Identifier::Get(context, "executionPlan"),
                        AttrTarget::Create(context, TargetId::GPU));
    // Attributes of other kinds count as absent.
    wrongKinds->SetAttr(Identifier::Get(context, "executionPlan"), AttrUint8::Create(context, 80));
    wrongKinds->SetAttr(Identifier::Get(context, "groupId"), AttrUint32::Create(context, 1));
    // The table keeps a group in one byte.
    Hint(wideGroup, TargetId::QVM, 300);
    const test::LogCapture log;

    const compiler::ExecutionHints hints = Run();

    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_EQ(hints.size(), 2U);
    EXPECT_EQ(hints.GetTargetId(*hinted), TargetId::KRIX_2_1);
    EXPECT_EQ(hints.GetGroupId(*hinted), 2);
    EXPECT_EQ(hints.GetTargetId(*wideGroup), TargetId::QVM);
    EXPECT_EQ(hints.GetGroupId(*wideGroup), 300 % 256);
    for (const Layer* const layer : {targetOnly, wrongKinds, bare}) {
        EXPECT_EQ(hints.GetTargetId(*layer), TargetId::UnknownTarget) << layer->GetName();
    }
}

TEST_F(ExtractPlanInfoPassTest, VerifyingRefusesAnyLayerWithoutBothHints) {
    options.usiPath = "hints.usi";
    Layer* const neg = builder.CreateNeg(shape, input);
    builder.SetOutput(neg->GetResult(0), 0, true);
    Hint(&graph->GetLayers().back(), TargetId::QVM, 0);
    neg->SetAttr(Identifier::Get(context, "executionPlan"),
                 AttrTarget::Create(context, TargetId::QVM));
    const test::LogCapture log;

    EXPECT_TRUE(Run().empty());
    EXPECT_THAT(log.Lines(), ElementsAre(kIncomplete));
}

TEST_F(ExtractPlanInfoPassTest, VerifyingRefusesAGroupThatAPathLeavesAndReenters) {
    options.usiPath = "hints.usi";
    struct Case {
        const char* name;
        int64_t middleGroup;
        bool accepted;
    };
    // A -> B -> C with A -> C as well; A and C share target and group.
    const Case kCases[] = {{"B in another group", 1, false}, {"B in the same group", 0, true}};
    for (const Case& each : kCases) {
        SCOPED_TRACE(each.name);
        module = Module::Create(context);
        graph = module->CreateGraph();
        builder = LayerBuilder(*graph);
        input = graph->CreateInput(shape, 0, true);
        Layer* const a = builder.CreateNeg(shape, input);
        Layer* const b = builder.CreateAbs(shape, a->GetResult(0));
        Layer* const c = builder.CreateElementWiseAdd(shape, a->GetResult(0), b->GetResult(0));
        builder.SetOutput(c->GetResult(0), 0, true);
        Hint(a, TargetId::KRIX_2_1, 0);
        Hint(b, TargetId::KRIX_2_1, each.middleGroup);
        Hint(c, TargetId::KRIX_2_1, 0);
        Hint(&graph->GetLayers().back(), TargetId::QVM, 5);
        const test::LogCapture log;

        const compiler::ExecutionHints hints = Run();

        EXPECT_EQ(hints.size(), each.accepted ? 4U : 0U);
        EXPECT_EQ(log.Lines().empty(), each.accepted);
    }
}

TEST_F(ExtractPlanInfoPassTest, EqualHintsOfUnconnectedLayersFormSeparateGroups) {
    options.usiPath = "hints.usi";
    // Two branches of the same hints, joined by a layer of another group: no path leaves a branch
    // and comes back.
    Layer* const left = builder.CreateNeg(shape, input);
    Layer* const right = builder.CreateAbs(shape, input);
    Layer* const join =
        builder.CreateElementWiseAdd(shape, left->GetResult(0), right->GetResult(0));
    builder.SetOutput(join->GetResult(0), 0, true);
    Hint(left, TargetId::GPU, 1);
    Hint(right, TargetId::GPU, 1);
    Hint(join, TargetId::QVM, 2);
    Hint(&graph->GetLayers().back(), TargetId::QVM, 2);
    const test::LogCapture log;

    const compiler::ExecutionHints hints = Run();

    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_EQ(hints.size(), 4U);
    EXPECT_EQ(hints.GetTargetId(*right), TargetId::GPU);
}

}  // namespace
}  // namespace qavren::qir::pass
