// The targets' answers and what the planner makes of them: layer verifiers and their reports,
// the support query over the options' targets, capability tables, and the evaluators that choose
// one target per layer.

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <sstream>

#include "qavren/compiler/TargetCapability.h"
#include "qavren/compiler/plan/LayerVerifier.h"
#include "qavren/compiler/plan/Partition.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/compiler/plan/TargetEvaluator.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/compiler/ScriptedTarget.h"
#include "tests/support/LogCapture.h"

namespace qavren::compiler {
namespace {

using qir::Layer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

/// One graph of its own module, with one frontend input.
struct Fixture {
    // The members build on one another from top to bottom: the module needs the context, the graph
    // the module, the builder the graph, and the input both graph and shape. Initialisation
    // follows declaration order, so moving a member up would use one that does not exist yet.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph* graph = module->CreateGraph();
    qir::LayerBuilder builder{*graph};
    qir::Shape shape{qir::DataType::Float32, {1, 2, 2, 4}};
    qir::Input* input = graph->CreateInput(shape, 0, true);
};

/// Runs Abs layers of rank 4 and float32, refusing others with one line per failed check, and
/// Neg layers unchecked; every other kind is refused by default.
class CheckingVerifier : public LayerVerifierBase {
public:
    // With collect false the verdicts are the same but no report strings are kept.
    CheckingVerifier(const CompilerOptions& options, const qir::LayerList& layers, bool collect)
        : LayerVerifierBase("Check", options, layers, collect) {}

    void VisitAbsLayer(const qir::AbsLayer& layer) override {
        // One scope covers one layer and gathers its checks. A failed Require() does not leave the
        // method, so an Int8 layer of rank 1 fails both checks and gets two report lines.
        VerificationScope scope(*this, layer);
        const qir::Shape& shape = layer.GetResult(0)->GetShape();
        scope.Require(shape.GetDataType() == qir::DataType::Float32, "takes float32 only");
        scope.Require(shape.GetDimensions().GetRank() == 4, "takes rank 4 only");
    }
    // A skipped layer still gets an entry: its verdict is true and its report is empty, which
    // keeps both lists in step with the layers.
    void VisitNegLayer(const qir::NegLayer& layer) override { SkipVerification(layer); }
};

TEST(LayerVerifierTest, RecordsOneVerdictPerLayerAndOneReportLinePerFailedCheck) {
    Fixture f;
    Layer* const good = f.builder.CreateAbs(f.shape, f.input);
    Layer* const bad = f.builder.CreateAbs(qir::Shape(qir::DataType::Int8, {4}), f.input);
    f.builder.CreateNeg(f.shape, f.input);
    f.builder.CreateElementWiseMul(f.shape, f.input, f.input);
    const CompilerOptions options;

    CheckingVerifier collecting(options, f.graph->GetLayers(), true);
    // Before Run() there is no refusal on record, so the graph counts as supported; the same
    // question gives false afterwards.
    EXPECT_TRUE(collecting.IsGraphSupported()) << "nothing visited yet";
    // The verdicts follow the order in which the layers were created: the float32 Abs, the Int8
    // Abs, the Neg, and the Mul that has no visitor here.
    EXPECT_THAT(collecting.Run(), ElementsAre(true, false, true, false));
    EXPECT_THAT(collecting.GetReports(),
                ElementsAre("", " ├ Check: takes float32 only\n ├ Check: takes rank 4 only\n", "",
                            " ├ Check: unsupported operation\n"));
    EXPECT_FALSE(collecting.IsGraphSupported());
    // A single verdict can also be asked for by the id of the layer's result, not by its index.
    EXPECT_TRUE(collecting.IsSupportedResult(good->GetResult(0)->GetId()));
    EXPECT_FALSE(collecting.IsSupportedResult(bad->GetResult(0)->GetId()));

    CheckingVerifier silent(options, f.graph->GetLayers(), false);
    EXPECT_THAT(silent.Run(), ElementsAre(true, false, true, false));
    EXPECT_TRUE(silent.GetReports().empty());
}

TEST(TargetReportPrinterTest, PrintsRefusedLayersUnderTheirOwnIndex) {
    Fixture f;
    f.builder.CreateNeg(f.shape, f.input);
    f.builder.CreateAbs(qir::Shape(qir::DataType::Int8, {4}), f.input);
    f.builder.CreateNeg(f.shape, f.input);
    f.builder.CreateElementWiseMul(f.shape, f.input, f.input);
    const CompilerOptions options;
    CheckingVerifier verifier(options, f.graph->GetLayers(), true);
    verifier.Run();

    std::ostringstream text;
    // The printer takes each layer's index from its place in the report list. Accepted layers have
    // empty reports and are left out, but they still count, so the refused ones appear as 1 and 3,
    // not 0 and 1.
    TargetReportPrinter(verifier.GetReports(), *f.module).Print(text);
    EXPECT_THAT(text.str(), HasSubstr("QIR[1]: AbsLayer"));
    // The heading of layer 3 has to follow the last line of layer 1 directly, which proves that
    // nothing at all is printed for layer 2.
    EXPECT_THAT(text.str(), HasSubstr(" ├ Check: takes float32 only\n ├ Check: takes rank 4 only\n"
                                      "QIR[3]: ElementWiseMulLayer"));
    EXPECT_THAT(text.str(), Not(HasSubstr("QIR[0]")));
    EXPECT_THAT(text.str(), Not(HasSubstr("QIR[2]")));

    std::ostringstream none;
    // Four empty reports match the four layers, so this is a valid list with nothing to print.
    const std::vector<std::string> empty(4);
    TargetReportPrinter(empty, *f.graph).Print(none);
    EXPECT_EQ(none.str(), "");

    const test::LogCapture log;
    std::ostringstream refused;
    // Three reports cannot be matched to four layers. The printer then writes none of them, though
    // they hold text, and logs the mismatch instead.
    const std::vector<std::string> short_(3, "why\n");
    TargetReportPrinter(short_, *f.graph).Print(refused);
    EXPECT_EQ(refused.str(), "");
    EXPECT_THAT(log.Text(), HasSubstr("Invalid target report"));
}

TEST(SupportQueryTest, AsksOnlyTheRegisteredTargetsOfTheOptions) {
    test::ScriptTarget(TargetId::KRIX_3_0, {.supported = {Layer::Kind::AbsLayer}});
    test::ScriptTarget(TargetId::TFLITE_CPU, {.supported = {Layer::Kind::NegLayer}});
    Fixture abs;
    abs.builder.CreateAbs(abs.shape, abs.input);
    Fixture both;
    both.builder.CreateAbs(both.shape, both.input);
    both.builder.CreateNeg(both.shape, both.input);
    Fixture none;

    struct Case {
        std::vector<TargetId> targets;
        // A pointer, since a Fixture owns its module through a unique_ptr and cannot be copied
        // into the table.
        const Fixture* layers;
        bool supported;
    };
    // KRIX_1_0 is registered by nobody.
    const Case cases[] = {
        {{TargetId::KRIX_1_0, TargetId::KRIX_3_0}, &abs, true},
        {{TargetId::KRIX_1_0, TargetId::KRIX_3_0}, &both, false},
        {{TargetId::KRIX_3_0, TargetId::TFLITE_CPU}, &both, true},
        {{TargetId::KRIX_1_0}, &abs, false},
        {{TargetId::KRIX_1_0}, &none, true},
    };
    for (const Case& c : cases) {
        CompilerOptions options;
        // Assigned directly because AddTarget() refuses a kind that is not registered, and these
        // cases need KRIX_1_0 in the list.
        options.targets = c.targets;
        // Each layer needs some registered target that runs it, not one target that runs them all.
        // Abs and Neg together fail with KRIX_3_0 alone, as nobody takes the Neg, and pass once
        // TFLITE_CPU joins. A graph without layers passes even when no listed target is
        // registered.
        EXPECT_EQ(IsSupportedByAnyTarget(options, c.layers->graph->GetLayers()), c.supported)
            << c.targets.size() << " targets over " << c.layers->graph->GetLayers().size()
            << " layers";
    }
}

TEST(TargetCapabilityTest, LooksTypesUpByTheirQuantisedNames) {
    Fixture f;
    Layer& abs = *f.builder.CreateAbs(f.shape, f.input);
    // One 64-bit mask per layer kind, indexed by the kind's number. The braces zero the whole
    // table, so kinds other than Abs support no type. The capability is given a bare pointer to
    // it, so the table has to outlive the capability.
    std::array<uint64_t, qir::Layer::kKindCount> table{};
    table[static_cast<size_t>(Layer::Kind::AbsLayer)] =
        (1U << 5) | (1U << 6) | (1U << 7) | (1U << 23);
    const TargetCapability capability{
        .name = "Test", .target = TargetId::GPU, .opTable = table.data()};

    EXPECT_TRUE(
        capability.CanSupportedQirType(abs, qir::DataType(qir::DataType::UInt8, true, true)));
    // Differs from the type accepted just above in the last flag alone, so the lookup must take
    // the quantisation flags into account and not just the base type.
    EXPECT_FALSE(capability.CanSupportedQirType(abs, qir::DataType(qir::DataType::UInt8, true)));
    EXPECT_TRUE(capability.CanSupportedQirType(abs, qir::DataType(qir::DataType::Int8, true)));
    EXPECT_FALSE(capability.CanSupportedQirType(abs, qir::DataType::Float32));
    // A default capability answers no, even for Int8.
    EXPECT_FALSE(TargetCapability{}.CanSupportedQirType(abs, qir::DataType::Int8));

    std::ostringstream text;
    text << capability;
    EXPECT_THAT(text.str(), HasSubstr("|  AbsLayer"));
    EXPECT_THAT(text.str(), HasSubstr("|          AsymInt8"));
    const size_t asym = text.str().find("AsymInt8");
    // The search starts behind the first hit. A missing SymInt8 gives npos, which the second
    // comparison below cannot accept as less than anything.
    const size_t sym = text.str().find("SymInt8", asym + 1);
    // The bar and the padding belong to the pattern, because the bare text Int8 also occurs inside
    // the two longer names.
    const size_t plain = text.str().find("|          Int8");
    EXPECT_LT(asym, sym);
    EXPECT_LT(sym, plain);

    std::ostringstream empty;
    empty << TargetCapability{};
    // The box is 60 characters wide inside its bars. The titles are padded to that width: two
    // spaces, 11 letters and 47 spaces for the first, two, 18 and 40 for the second.
    const std::string dashes = "|" + std::string(60, '-') + "|\n";
    const std::string border = "+" + std::string(60, '-') + "+\n";
    EXPECT_EQ(empty.str(), border + dashes + "|  Empty Table" + std::string(47, ' ') + "|\n" +
                               dashes + dashes + dashes + "|  Support QIR Layers" +
                               std::string(40, ' ') + "|\n" + dashes + dashes + border);
}

/// Targets made here rather than taken from the registry, so that the kinds whose families the
/// evaluators know are the ones under test, whatever the library registers.
class EvaluatorTest : public ::testing::Test {
protected:
    void Add(TargetId::Kind kind, std::set<Layer::Kind> kinds) {
        // Each target can run output layers, so a graph output is never refused for its kind and
        // the tests need not list it.
        kinds.insert(Layer::Kind::OutputLayer);
        owned.push_back(std::make_unique<test::ScriptedTarget>(
            kind, options, test::TargetScript{.supported = std::move(kinds)}));
        // The index passed is the list size before the insertion, so the first target gets 0. The
        // info points at a target held by unique_ptr, whose address does not change when the
        // owning vector grows.
        infos.push_back(TargetInfo(owned.back().get(), static_cast<uint32_t>(infos.size())));
    }

    /// The priority-based choice for the layer, over the finished graph.
    std::string ByPriority(const Layer& layer) {
        // Built anew on each call, so it covers the layers added so far. Tests add the complete
        // graph first and ask afterwards.
        const AbleProcess able(infos, *f.graph);
        PriorityBasedTargetEvaluator evaluator(able);
        // The evaluator is new as well, so what it knows of a producer's target cannot come from
        // an earlier Evaluate() on it.
        const std::optional<TargetInfo> chosen = evaluator.Evaluate(layer);
        return chosen ? chosen->Name() : "none";
    }

    std::string ByHint(const Layer& layer, const ExecutionHints& hints) {
        const AbleProcess able(infos, *f.graph);
        HintTargetEvaluator evaluator(able, hints);
        const std::optional<TargetInfo> chosen = evaluator.Evaluate(layer);
        return chosen ? chosen->Name() : "none";
    }

    qir::Tensor* Abs(qir::Tensor* from) { return f.builder.CreateAbs(f.shape, from)->GetResult(0); }

    CompilerOptions options;
    std::vector<std::unique_ptr<test::ScriptedTarget>> owned;
    SmallVector<TargetInfo, 6> infos;
    Fixture f;
};

TEST_F(EvaluatorTest, GpuRunsFloatingPointLayersAndNeonTheOthers) {
    Add(TargetId::GPU, {Layer::Kind::AbsLayer});
    Add(TargetId::NEON, {Layer::Kind::AbsLayer});
    const qir::Shape quantised(qir::DataType(qir::DataType::UInt8, true, true), {1, 2, 2, 4});
    Layer& floating = *f.builder.CreateAbs(f.shape, f.input);
    // Reads the same float32 input as the layer above; the quantised result type is the one
    // difference between them, and it moves the layer from GPU to NEON.
    Layer& integer = *f.builder.CreateAbs(quantised, f.input);
    EXPECT_EQ(ByPriority(floating), "GPU");
    EXPECT_EQ(ByPriority(integer), "NEON");
}

TEST_F(EvaluatorTest, ALayerStaysOnTheTargetOfAllItsProducersButAConvolutionDoesNot) {
    Add(TargetId::KRIX_3_0, {Layer::Kind::ElementWiseAddLayer, Layer::Kind::Conv2DLayer});
    Add(TargetId::GPU, {Layer::Kind::AbsLayer, Layer::Kind::NegLayer,
                        Layer::Kind::ElementWiseAddLayer, Layer::Kind::Conv2DLayer});
    // KRIX_3_0 cannot run Abs or Neg, so both operands can be placed on the GPU alone.
    qir::Tensor* const left = Abs(f.input);
    qir::Tensor* const right = f.builder.CreateNeg(f.shape, f.input)->GetResult(0);
    Layer& sum = *f.builder.CreateElementWiseAdd(f.shape, left, right);
    Layer& mixed = *f.builder.CreateElementWiseAdd(f.shape, left, f.input);
    Layer& fromKrix = *f.builder.CreateElementWiseAdd(f.shape, sum.GetResult(0), left);
    const qir::Shape filter(qir::DataType::Float32, {4, 1, 1, 4});
    Layer& conv = *f.builder.CreateConv2D(
        f.shape, left, qir::Constant::Create(f.context, filter, 1.0F), nullptr, {1, 1}, {}, {1, 1});

    // KRIX_3_0 could run the sum too, and the convolution below shows that it is otherwise
    // preferred. Having both producers on the GPU outweighs that.
    EXPECT_EQ(ByPriority(sum), "GPU");
    EXPECT_EQ(ByPriority(mixed), "GPU") << "a graph input is no producer";
    EXPECT_EQ(ByPriority(fromKrix), "GPU") << "the sum went to the GPU, as did the left value";
    // Its one producing layer is on the GPU as well, yet a convolution is placed by priority.
    EXPECT_EQ(ByPriority(conv), "KRIX_3_0");
}

TEST_F(EvaluatorTest, ASoftMaxOnlyForTheCallerGoesToNeon) {
    const std::set<Layer::Kind> softmax{Layer::Kind::SoftMaxLayer};
    Add(TargetId::KRIX_3_0, softmax);
    Add(TargetId::GPU, softmax);
    Add(TargetId::NEON, softmax);
    Layer& alone = *f.builder.CreateSoftMax(f.shape, f.input, 1.0F, -1);
    f.builder.SetOutput(alone.GetResult(0), 0, true);
    Layer& shared = *f.builder.CreateSoftMax(f.shape, f.input, 1.0F, -1);
    f.builder.SetOutput(shared.GetResult(0), 1, true);
    // A second reader beside the output layer. With it the result is no longer for the caller
    // only, and the usual priority puts the softmax on KRIX_3_0.
    Abs(shared.GetResult(0));

    EXPECT_EQ(ByPriority(alone), "NEON");
    EXPECT_EQ(ByPriority(shared), "KRIX_3_0");
}

TEST_F(EvaluatorTest, ASpaceToDepthOfAGraphInputGoesToEdma) {
    Add(TargetId::KRIX_3_0, {Layer::Kind::SpaceToDepthLayer, Layer::Kind::AbsLayer});
    Add(TargetId::EDMA_3_0, {Layer::Kind::SpaceToDepthLayer});
    Layer& first = *f.builder.CreateSpaceToDepth(f.shape, f.input, 2);
    // The same operation on a computed value. EDMA_3_0 is still able to run it, but the special
    // case is meant for graph inputs, so the layer goes to KRIX_3_0.
    Layer& later = *f.builder.CreateSpaceToDepth(f.shape, Abs(f.input), 2);
    EXPECT_EQ(ByPriority(first), "EDMA_3_0");
    EXPECT_EQ(ByPriority(later), "KRIX_3_0");
}

TEST_F(EvaluatorTest, AnOutputLayerFollowsItsProducerOrGetsNothing) {
    Add(TargetId::KRIX_3_0, {Layer::Kind::NegLayer});
    Add(TargetId::GPU, {Layer::Kind::AbsLayer});
    // KRIX_3_0 is able to run this output layer but not the Abs before it, so following the
    // producer is what leads to the GPU.
    Layer& produced = *f.builder.SetOutput(Abs(f.input), 0, true);
    Layer& direct = *f.builder.SetOutput(f.input, 1, true);
    EXPECT_EQ(ByPriority(produced), "GPU");
    EXPECT_EQ(ByPriority(direct), "none");

    // The output read straight from a graph input has no target, and one such layer makes the
    // whole plan come back empty.
    SubgraphInfoBuilder builder(infos, nullptr);
    EXPECT_TRUE(builder.Build(*f.graph).empty()) << "a layer without a target";
}

TEST_F(EvaluatorTest, HintsChooseTheHintedTargetOrTheFirstAbleOne) {
    // The list's order, not the families' priority, decides where the hint cannot be followed.
    Add(TargetId::NEON, {Layer::Kind::AbsLayer, Layer::Kind::NegLayer});
    // Added second on purpose: NEON stands first in the list, while KRIX_3_0 is first by priority.
    Add(TargetId::KRIX_3_0, {Layer::Kind::AbsLayer, Layer::Kind::NegLayer});
    Layer& followed = *f.builder.CreateAbs(f.shape, f.input);
    Layer& unrunnable = *f.builder.CreateNeg(f.shape, f.input);
    Layer& unhinted = *f.builder.CreateNeg(f.shape, f.input);
    ExecutionHints hints;
    hints.Add(&followed, TargetId::KRIX_3_0, 0);
    // No GPU is in the list, so this hint names a target that cannot take the layer.
    hints.Add(&unrunnable, TargetId::GPU, 0);

    EXPECT_EQ(ByHint(followed, hints), "KRIX_3_0");
    EXPECT_EQ(ByHint(unrunnable, hints), "NEON");
    EXPECT_EQ(ByHint(unhinted, hints), "NEON");
    // An empty set of hints gives no answer at all, unlike a filled set that lacks the layer,
    // which falls back to the first able target.
    EXPECT_EQ(ByHint(followed, ExecutionHints()), "none") << "the next evaluator decides";
    EXPECT_EQ(ByPriority(unrunnable), "KRIX_3_0");
}

TEST_F(EvaluatorTest, AKindOfNoFamilyIsFatal) {
    Add(TargetId::IMG, {Layer::Kind::AbsLayer});
    // An able target of a known family stands beside IMG, and the evaluator must still abort and
    // not pass over the unknown kind.
    Add(TargetId::KRIX_3_0, {Layer::Kind::AbsLayer});
    Layer& abs = *f.builder.CreateAbs(f.shape, f.input);
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is a regular expression, hence the escaped full stop.
    EXPECT_DEATH(ByPriority(abs), "Target IMG is unknown to PriorityBasedTargetEvaluator\\.");
}

}  // namespace
}  // namespace qavren::compiler
