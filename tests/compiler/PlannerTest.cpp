#include <gmock/gmock.h>

#include <random>
#include <sstream>
#include <unordered_map>

#include "qavren/compiler/GraphCutter.h"
#include "qavren/compiler/TargetCapability.h"
#include "qavren/compiler/plan/OpCapability.h"
#include "qavren/compiler/plan/Partitioner.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/compiler/plan/TargetEvaluator.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/compiler/ScriptedTarget.h"

namespace qavren::compiler {
namespace {

using qir::Layer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr TargetId::Kind kKrix = TargetId::KRIX_3_0;
constexpr TargetId::Kind kGpu = TargetId::GPU;
constexpr TargetId::Kind kNeon = TargetId::NEON;

class PlannerTest : public ::testing::Test {
protected:
    PlannerTest() {
        testing::RegisterScriptedTargets({kKrix, kGpu, kNeon});
        Script(kKrix, {Layer::Kind::AbsLayer}, "no abs here");
        Script(kGpu, {Layer::Kind::AbsLayer, Layer::Kind::ElementWiseAddLayer}, "gpu says no");
        Script(kNeon, {}, "neon says no");
        input = graph->CreateInput(shape, 0, true);
    }

    static void Script(TargetId::Kind kind, std::set<Layer::Kind> kinds, std::string reason) {
        kinds.insert(Layer::Kind::OutputLayer);
        testing::Scripts()[kind] = {std::move(kinds), std::move(reason)};
    }

    /// The plan of the module over the kinds, without QVM.
    ExecutionPlan Plan(std::vector<TargetId> kinds) {
        list = std::make_unique<TargetList>(kinds, options);
        return Partitioner(options, *list, nullptr).GetPlanImpl(*module);
    }

    qir::Tensor* Abs(qir::Tensor* from) { return builder.CreateAbs(shape, from)->GetResult(0); }
    qir::Tensor* Add(qir::Tensor* a, qir::Tensor* b) {
        return builder.CreateElementWiseAdd(shape, a, b)->GetResult(0);
    }

    CompilerOptions options;
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph* graph = module->CreateGraph();
    qir::LayerBuilder builder{*graph};
    qir::Shape shape{qir::DataType::Float32, {1, 2, 2, 4}};
    qir::Input* input;
    std::unique_ptr<TargetList> list;
};

/// The links of every step: internal inputs and outputs by tensor id.
struct Links {
    std::unordered_map<uint64_t, uint32_t> producedIn;
    std::vector<std::pair<uint64_t, uint32_t>> readIn;
};

Links CollectLinks(const ExecutionPlan& plan) {
    Links links;
    for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
        for (const qir::Input* in : step.graph->GetInputs()) {
            if (!in->GetLink().IsFrontend()) {
                links.readIn.emplace_back(in->GetLink().GetIndex(), step.id);
            }
        }
        for (const qir::OutputLayer* out : step.graph->GetOutputs()) {
            if (!out->mLink.IsFrontend()) {
                links.producedIn.emplace(out->mLink.GetIndex(), step.id);
            }
        }
    }
    return links;
}

TEST_F(PlannerTest, RandomGraphsPlaceEveryLayerOnceLinkFromEarlierStepsAndRepeat) {
    for (const unsigned seed : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U}) {
        // The same graph twice, from the seed, in two modules.
        std::string texts[2];
        for (std::string& text : texts) {
            qir::Context own;
            auto ownModule = qir::Module::Create(own);
            qir::Graph& ownGraph = *ownModule->CreateGraph();
            qir::LayerBuilder ownBuilder(ownGraph);
            std::mt19937 random(seed);
            std::vector<qir::Tensor*> values{ownGraph.CreateInput(shape, 0, true)};
            const size_t layerCount = 30;
            for (size_t index = 0; index < layerCount; ++index) {
                qir::Tensor* const a = values[random() % values.size()];
                qir::Tensor* const b = values[random() % values.size()];
                values.push_back(random() % 2 == 0
                                     ? ownBuilder.CreateAbs(shape, a)->GetResult(0)
                                     : ownBuilder.CreateElementWiseAdd(shape, a, b)->GetResult(0));
            }
            ownBuilder.SetOutput(values.back(), 0, true);
            const size_t original = ownGraph.GetLayers().size();

            const TargetList targets({kKrix, kGpu}, options);
            const ExecutionPlan plan =
                Partitioner(options, targets, nullptr).GetPlanImpl(*ownModule);
            ASSERT_FALSE(plan.empty()) << "seed " << seed;
            EXPECT_TRUE(VerifyExecutionPlan(plan, targets));

            size_t placed = 0;
            for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
                for (const Layer& layer : *step.graph) {
                    const auto* out = qir::dyn_cast<qir::OutputLayer>(&layer);
                    placed += out == nullptr || out->mLink.IsFrontend() ? 1 : 0;
                }
            }
            EXPECT_EQ(placed, original) << "seed " << seed;
            const Links links = CollectLinks(plan);
            for (const auto& [id, reader] : links.readIn) {
                ASSERT_TRUE(links.producedIn.contains(id)) << "seed " << seed;
                EXPECT_LT(links.producedIn.at(id), reader) << "seed " << seed;
            }
            std::ostringstream out;
            out << plan;
            text = out.str();
        }
        EXPECT_EQ(texts[0], texts[1]) << "seed " << seed;
    }
}

TEST_F(PlannerTest, AlternatingTargetsGiveOneStepEachInDependencyOrder) {
    Script(kGpu, {Layer::Kind::ElementWiseAddLayer}, "");
    qir::Tensor* const first = Abs(input);
    qir::Tensor* const second = Add(first, first);
    builder.SetOutput(Abs(second), 0, true);
    // The third layer cannot join the first step, which comes before its input's step.
    const ExecutionPlan plan = Plan({kKrix, kGpu});

    std::vector<std::pair<uint32_t, std::string>> steps;
    for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
        steps.emplace_back(step.id, step.target);
    }
    EXPECT_THAT(steps, ElementsAre(std::pair<uint32_t, std::string>{0, "KRIX_3_0"},
                                   std::pair<uint32_t, std::string>{1, "GPU"},
                                   std::pair<uint32_t, std::string>{2, "KRIX_3_0"}));
    std::ostringstream text;
    text << plan;
    EXPECT_THAT(text.str(), HasSubstr("===Graph[0] has 3 Execution Step(s)===\nGraph[0] Step[0]\n"
                                      "ExecutionStep\n ├ StepId: 0\n ├ Target: KRIX_3_0\n"
                                      " └ Subgraph:\n   ├ AbsLayer"));
    EXPECT_THAT(text.str(), HasSubstr("   └ Output: OpResult (internal)\n"));
}

TEST_F(PlannerTest, OneTargetGivesOneStepWithItsOwnInputsAndConstants) {
    qir::Constant* const one = qir::Constant::Create(context, shape, 1.0F);
    builder.SetOutput(Add(Abs(input), one), 0, true);
    const ExecutionPlan plan = Plan({kGpu});

    const auto steps = plan.GetExecutionSteps(0);
    ASSERT_EQ(steps.size(), 1U);
    const qir::Graph& step = *steps[0].graph;
    EXPECT_EQ(step.GetLayers().size(), 3U);
    ASSERT_EQ(step.GetInputs().size(), 1U);
    EXPECT_NE(step.GetInputs()[0], input);
    EXPECT_TRUE(step.GetInputs()[0]->GetLink().IsFrontend());
    EXPECT_FALSE(input->HasUses());
    EXPECT_FALSE(one->HasUses()) << "the step reads a copy of the constant";
    EXPECT_EQ(step.GetOutputs().size(), 1U);
    EXPECT_TRUE(graph->GetLayers().empty());
}

TEST_F(PlannerTest, ALayerNoTargetRunsLeavesThePlanEmptyAndEachTargetSaysWhy) {
    builder.SetOutput(builder.CreateNeg(shape, Abs(input))->GetResult(0), 0, true);
    const TargetList targets({kKrix, kNeon}, options);
    // As the compile driver gathers them: every target's reason, for the layers none runs.
    std::vector<std::string> reports(graph->GetLayers().size());
    std::vector<bool> runs(reports.size(), false);
    for (const auto& target : targets) {
        const std::vector<bool> supported = target->GetSupportedLayers(graph->GetLayers());
        for (size_t index = 0; index < runs.size(); ++index) {
            runs[index] = runs[index] || supported[index];
        }
    }
    for (const auto& target : targets) {
        const std::vector<std::string> texts = target->GetTargetReport(graph->GetLayers());
        for (size_t index = 0; index < reports.size(); ++index) {
            reports[index] += runs[index] ? "" : texts[index];
        }
    }
    std::ostringstream printed;
    TargetReportPrinter(reports, *graph).Print(printed);
    EXPECT_THAT(printed.str(), HasSubstr("QIR[1]: NegLayer"));
    EXPECT_THAT(printed.str(), HasSubstr(" ├ Script: no abs here\n ├ Script: neon says no\n"));
    EXPECT_THAT(printed.str(), ::testing::Not(HasSubstr("QIR[0]")));

    EXPECT_TRUE(Partitioner(options, targets, nullptr).GetPlanImpl(*module).empty());
}

TEST_F(PlannerTest, PriorityPrefersNeonForIntegerResultsAndFollowsSharedProducers) {
    Script(kNeon, {Layer::Kind::AbsLayer, Layer::Kind::ElementWiseAddLayer}, "");
    const qir::Shape quantised(qir::DataType(qir::DataType::UInt8, true, true), {1, 2, 2, 4});
    Layer* const floating = builder.CreateAbs(shape, input);
    Layer* const integer = builder.CreateAbs(quantised, input);
    // Both producers on the GPU: an addition the GPU runs stays there.
    Layer* const left = builder.CreateAbs(shape, floating->GetResult(0));
    Layer* const sum = builder.CreateElementWiseAdd(shape, left->GetResult(0), left->GetResult(0));
    const TargetList targets({kKrix, kGpu, kNeon}, options);
    Script(kKrix, {}, "");
    const AbleProcess able(TargetInfo::GetTargetInfoVec(targets), *graph);
    PriorityBasedTargetEvaluator evaluator(able);
    EXPECT_EQ(evaluator.Evaluate(*floating)->Name(), std::string("GPU"));
    EXPECT_EQ(evaluator.Evaluate(*integer)->Name(), std::string("NEON"));
    EXPECT_EQ(evaluator.Evaluate(*sum)->Name(), std::string("GPU"));
}

TEST(TargetCapabilityTest, LooksTypesUpByTheirQuantisedNames) {
    qir::Context context;
    auto module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder(graph);
    const qir::Shape shape(qir::DataType::Float32, {4});
    const Layer& abs = *builder.CreateAbs(shape, graph.CreateInput(shape, 0, true));
    std::array<uint64_t, qir::Layer::kKindCount> table{};
    table[static_cast<size_t>(Layer::Kind::AbsLayer)] =
        (1U << 5) | (1U << 6) | (1U << 7) | (1U << 23);
    const TargetCapability capability{
        .name = "Test", .target = TargetId::GPU, .opTable = table.data()};

    EXPECT_TRUE(
        capability.CanSupportedQirType(abs, qir::DataType(qir::DataType::UInt8, true, true)));
    EXPECT_FALSE(capability.CanSupportedQirType(abs, qir::DataType(qir::DataType::UInt8, true)));
    EXPECT_TRUE(capability.CanSupportedQirType(abs, qir::DataType(qir::DataType::Int8, true)));
    EXPECT_FALSE(capability.CanSupportedQirType(abs, qir::DataType::Float32));
    EXPECT_FALSE(TargetCapability{}.CanSupportedQirType(abs, qir::DataType::Int8));

    std::ostringstream text;
    text << capability;
    EXPECT_THAT(text.str(), HasSubstr("|  AbsLayer"));
    EXPECT_THAT(text.str(), HasSubstr("|          AsymInt8"));
    const size_t asym = text.str().find("AsymInt8");
    const size_t sym = text.str().find("SymInt8", asym + 1);
    const size_t plain = text.str().find("|          Int8");
    EXPECT_LT(asym, sym);
    EXPECT_LT(sym, plain);
}

TEST_F(PlannerTest, CutterKeepsThePathBetweenTheSetsAndLeavesTheRest) {
    Layer* const a = builder.CreateAbs(shape, input);
    Layer* const b = builder.CreateAbs(shape, a->GetResult(0));
    Layer* const c = builder.CreateAbs(shape, b->GetResult(0));
    Layer* const d = builder.CreateAbs(shape, c->GetResult(0));
    builder.SetOutput(d->GetResult(0), 0, true);
    LayerSet begin = MakeLayerSet(*graph);
    LayerSet end = begin;
    begin.insert(b);
    end.insert(c);
    LayerSet none = begin;
    none.clear();
    none.insert(d);
    LayerSet onlyA = begin;
    onlyA.clear();
    onlyA.insert(a);
    EXPECT_FALSE(qir::GraphCutter(graph, &none, &onlyA).Cut());
    EXPECT_EQ(graph->GetLayers().size(), 5U);

    ASSERT_TRUE(qir::GraphCutter(graph, &begin, &end).Cut());
    std::vector<const Layer*> kept;
    for (const Layer& layer : *graph) {
        kept.push_back(&layer);
    }
    ASSERT_EQ(kept.size(), 3U) << "B, C and the output that carries C's result onwards";
    EXPECT_EQ(kept[0], b);
    EXPECT_EQ(kept[1], c);
    ASSERT_EQ(graph->GetInputs().size(), 1U);
    EXPECT_FALSE(graph->GetInputs()[0]->GetLink().IsFrontend());
    EXPECT_EQ(graph->GetInputs()[0]->GetLink().GetIndex(), a->GetResult(0)->GetId());
}

}  // namespace
}  // namespace qavren::compiler
