/*
 * Covers the queries of CompilerBase that tell which layers and model operations the targets can
 * run, and the pass lists that CompilerPassBuilder assembles from the options. The fixture ties
 * layers to model operations with SetLocation, so the same answer can be checked by layer position
 * and by operation index. Scripted targets decide what is supported and supply the reasons for a
 * refusal. The graph is ready once the constructor has run; tests then change the options or the
 * graph before they ask.
 */
#include "qavren/compiler/CompilerBase.h"

#include <gmock/gmock.h>

#include "qavren/compiler/CompilerOptimizer.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::Error;
using Kind = qir::Layer::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// A graph of four model operations: 0 an addition (run by A), 1 a reshape and a second addition
/// (run by B and A), 2 a tanh that nobody runs, 3 nothing.
class CompilerDriverTest : public ::testing::Test, public CompileFixture {
protected:
    // The layers take positions 0 to 4 as addition, reshape, addition, tanh and output, the order
    // in which the per-layer tables list them.
    CompilerDriverTest(TargetScript b = {.supported = {Kind::ReshapeLayer, Kind::OutputLayer}})
        : CompileFixture({.supported = {Kind::ElementWiseAddLayer, Kind::OutputLayer}},
                         std::move(b), {"--opt=0"}) {
        qir::LayerBuilder builder(graph);
        qir::Input* const x = graph.CreateInput(Floats(), 0, true);
        builder.SetLocation(0, "ADD");
        qir::Tensor* sum = builder.CreateElementWiseAdd(Floats(), x, x)->GetResult(0);
        builder.SetLocation(1, "RESHAPE_ADD");
        const qir::Shape folded(qir::DataType::Float32, {1, 1, 2, kElements / 2});
        qir::Tensor* const reshaped = builder.CreateReshape(folded, sum)->GetResult(0);
        sum = builder.CreateElementWiseAdd(folded, reshaped, reshaped)->GetResult(0);
        builder.SetLocation(2, "TANH");
        builder.SetOutput(builder.CreateTanh(folded, sum)->GetResult(0), 0, true);
    }

    std::string Reason(compiler::TargetId::Kind kind) const {
        // Asks a temporary target of the same kind for its text, so the tests need not repeat the
        // wording.
        return ScriptedTarget(kind, options, {}).Reason();
    }

    qir::Graph& graph = *module->CreateGraph();
    compiler::CompilerBase compiler{*environment, optimizer};
};

TEST_F(CompilerDriverTest, TheSupportTableJoinsTheTargetsPerLayerAndPerOperation) {
    // Only the tanh at position 3 has no target; the output layer at position 4 is accepted by A
    // and B.
    EXPECT_THAT(compiler.GetSupportTable(graph), ElementsAre(true, true, true, false, true));

    const auto [error, operations] = compiler.GetSupportTable(*module, 4);
    // The table is filled in although the error says that there is no plan. Operation 1 counts as
    // supported even though its two layers need different targets, and operation 3, which owns no
    // layer, is true as well.
    EXPECT_EQ(error, Error::NoExecPlan);
    EXPECT_THAT(operations, ElementsAre(true, true, false, true));
}

TEST_F(CompilerDriverTest, TheTargetReportGivesEveryTargetsReasonForWhatNoneRuns) {
    // QVM, first in every list, refuses without a reason.
    const std::string tanh = Reason(kTargetA) + Reason(kTargetB);

    EXPECT_THAT(compiler.GetTargetReport(graph), ElementsAre("", "", "", tanh, ""));
    const auto [error, operations] = compiler.GetTargetReport(*module, 4);
    // Unlike the support table, the report succeeds for a model that cannot be planned.
    EXPECT_EQ(error, Error::Success);
    EXPECT_THAT(operations, ElementsAre("", "", tanh, ""));
}

TEST_F(CompilerDriverTest, AnOperationIsSupportedWhenEveryLayerOfItIs) {
    // Without B the reshape has no target. The addition of the same operation would still run on
    // A, but one refused layer makes operation 1 false.
    options.targets = {kTargetA};

    const auto [error, operations] = compiler.GetSupportTable(*module, 4);

    EXPECT_EQ(error, Error::NoExecPlan);
    EXPECT_THAT(operations, ElementsAre(true, false, false, true));
}

class SilentTargetTest : public CompilerDriverTest {
protected:
    // B supports the same kinds as in the base fixture, so it still refuses the tanh but gives no
    // text for it.
    SilentTargetTest()
        : CompilerDriverTest(
              {.supported = {Kind::ReshapeLayer, Kind::OutputLayer}, .silentReport = true}) {}
};

TEST_F(SilentTargetTest, ATargetThatGivesNoTextsAddsNothing) {
    const std::string refused = Reason(kTargetA);

    EXPECT_THAT(compiler.GetTargetReport(graph), ElementsAre("", "", "", refused, ""));
}

TEST_F(CompilerDriverTest, AModuleThatDoesNotVerifyGivesNoTablesAndNoReports) {
    // An addition whose result has the wrong extents.
    qir::LayerBuilder builder(graph);
    const qir::Shape wrong(qir::DataType::Float32, {1, 1, 1, kElements + 1});
    qir::Tensor* const x = graph.GetInputs().front();
    // Added as output 1 beside the valid output 0, so a single bad layer is enough to refuse the
    // module.
    builder.SetOutput(builder.CreateElementWiseAdd(wrong, x, x)->GetResult(0), 1, true);
    LogCapture log;

    const auto [tableError, table] = compiler.GetSupportTable(*module, 2);
    EXPECT_EQ(tableError, Error::InvalidModule);
    // The table keeps the requested length with false throughout, so it can still be indexed by
    // operation; the reports below come back empty instead.
    EXPECT_THAT(table, ElementsAre(false, false));

    const auto [reportError, reports] = compiler.GetTargetReport(*module);
    EXPECT_EQ(reportError, Error::InvalidModule);
    EXPECT_THAT(reports, IsEmpty());
    EXPECT_THAT(compiler.GetTargetReport(graph, 2), IsEmpty());
    EXPECT_THAT(log.Lines(), ::testing::Contains("ERROR: Fail to verify the given graph"));
}

TEST_F(CompilerDriverTest, OperationsMapToTheirLayersPositions) {
    const std::vector<std::set<uint32_t>> sources = compiler::GetSrcIndexMap(graph, 2);

    // The tanh belongs to operation 2, which is outside the count of 2 given above, so its
    // position 3 appears in no set.
    EXPECT_THAT(sources, ElementsAre(std::set<uint32_t>{0}, std::set<uint32_t>{1, 2}));
}

std::vector<std::string> PassNames(const compiler::CompilerOptions& options) {
    // Builds the pipeline without running it; only the names and their order matter to the tests.
    compiler::CompilerPassBuilder builder(options);
    const qir::Pipeline pipeline = builder.Build();
    std::vector<std::string> names;
    for (const auto& pass : pipeline.GetPasses()) {
        names.emplace_back(pass->GetPassName());
    }
    return names;
}

TEST(CompilerPassBuilder, TheLevelsAddTheirPassesInOrder) {
    compiler::CompilerOptions options;
    options.optLevel = 0;
    EXPECT_THAT(PassNames(options),
                ElementsAre("ModuleInfoPass", "LinearizeGraphPass", "RelaxBiasScalePass",
                            "LegalizeGraphPass", "ExtractPlanInfoPass"));

    // Level 2 puts its passes between RelaxBiasScalePass and LegalizeGraphPass, with
    // simplification and dead code elimination both before and after the rewrites. The uint8
    // conversion follows them and comes before legalization.
    options.optLevel = 2;
    options.int8ToUint8 = true;
    EXPECT_THAT(
        PassNames(options),
        ElementsAre("ModuleInfoPass", "LinearizeGraphPass", "RelaxBiasScalePass",
                    "SimplifyGraphPass", "DeadCodeEliminationPass", "MergePadIntoUsersPass",
                    "ConstantFoldingPass", "ConstantReductionPass", "RewritePatternPass",
                    "SinkMemoryOpPass", "SimplifyGraphPass", "DeadCodeEliminationPass",
                    "ConvertAsymInt8ToAsymUInt8Pass", "LegalizeGraphPass", "ExtractPlanInfoPass"));
}

TEST(CompilerPassBuilder, TheFloat16RelaxationNeedsBridgingAndItsOption) {
    compiler::Initialize();
    compiler::CompilerOptions options;
    options.optLevel = 0;
    options.relaxFp32 = true;
    EXPECT_THAT(PassNames(options), ::testing::Contains("ConvertFloat32ToFloat16Pass"));

    // relaxFp32 is still true, so the pass disappears because of bridging alone: without it there
    // are no adapters to cast the caller's float32 inputs.
    options.graphBridging = false;
    EXPECT_THAT(PassNames(options),
                ::testing::Not(::testing::Contains("ConvertFloat32ToFloat16Pass")));
}

}  // namespace
}  // namespace qavren::test
