/*
 * Checks how a module is split into execution steps over a list of targets, with scripted targets
 * that claim chosen layer kinds. Tests that plan build a graph, run the partitioner and compare
 * the steps, their links or their printed text. Planning moves layers into step graphs and rewires
 * their operands, so names and counts of the original have to be taken beforehand. Others call
 * single parts directly: the graph cutter, the tracker of derived subgraph information, and
 * internal checks that end the process. A script belongs to a target kind, so a test may replace
 * the fixture's script before it plans.
 */
#include <gmock/gmock.h>

#include <random>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include "qavren/compiler/GraphCutter.h"
#include "qavren/compiler/TargetCapability.h"
#include "qavren/compiler/plan/OpCapability.h"
#include "qavren/compiler/plan/Partition.h"
#include "qavren/compiler/plan/Partitioner.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/compiler/plan/TargetEvaluator.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/compiler/ScriptedTarget.h"

namespace qavren::compiler {
namespace {

using qir::Layer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Kinds that the library registers no target for, and that the other tests leave alone.
constexpr TargetId::Kind kKrix = TargetId::KRIX_3_0;
constexpr TargetId::Kind kCpu = TargetId::TFLITE_CPU;
constexpr TargetId::Kind kFpu = TargetId::VPU_FPU;

class PlannerTest : public ::testing::Test {
protected:
    // Sets the scripts again for each test, since a test may have replaced them; the input is made
    // here, once the members it uses exist.
    PlannerTest() {
        Script(kKrix, {Layer::Kind::AbsLayer});
        Script(kCpu, {Layer::Kind::AbsLayer, Layer::Kind::ElementWiseAddLayer});
        Script(kFpu, {});
        input = graph->CreateInput(shape, 0, true);
    }

    // Every set gets OutputLayer, because each step graph ends in one, be it for a model output or
    // for a link. A later call for the same kind takes the place of the earlier script.
    static void Script(TargetId::Kind kind, std::set<Layer::Kind> kinds) {
        kinds.insert(Layer::Kind::OutputLayer);
        test::ScriptTarget(kind, {.supported = std::move(kinds)});
    }

    /// The plan of the fixture's module over the kinds, without QVM.
    ExecutionPlan Plan(std::vector<TargetId> kinds) { return PlanOf(*module, std::move(kinds)); }

    /// The plan of a module over the kinds, with the hints if any.
    ExecutionPlan PlanOf(qir::Module& planned, std::vector<TargetId> kinds,
                         const ExecutionHints* hints = nullptr) {
        // The list stays in the fixture so that a test can hand it to VerifyExecutionPlan after
        // planning. The next plan replaces it, so it matches only the latest one.
        list = std::make_unique<TargetList>(kinds, options);
        return Partitioner(options, *list, hints).GetPlanImpl(planned);
    }

    qir::Tensor* Abs(qir::Tensor* from) { return builder.CreateAbs(shape, from)->GetResult(0); }
    qir::Tensor* Add(qir::Tensor* a, qir::Tensor* b) {
        return builder.CreateElementWiseAdd(shape, a, b)->GetResult(0);
    }

    CompilerOptions options;
    // Each initialiser below uses members declared above it, so the order must stay: context,
    // module, graph, builder. Destruction runs the other way and ends the module before its
    // context.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph* graph = module->CreateGraph();
    qir::LayerBuilder builder{*graph};
    qir::Shape shape{qir::DataType::Float32, {1, 2, 2, 4}};
    qir::Input* input;
    std::unique_ptr<TargetList> list;
};

/// A module of one graph of its own, for a case of a table.
struct OwnModule {
    // Same order rule as in the fixture. A fresh context and module per case keep the layers and
    // tensors of one case out of the next.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
};

/// The links of every step: internal inputs and outputs by tensor id.
struct Links {
    // Tensor id to the step that hands it on; emplace keeps the first step if an id turns up
    // twice.
    std::unordered_map<uint64_t, uint32_t> producedIn;
    std::vector<std::pair<uint64_t, uint32_t>> readIn;
};

Links CollectLinks(const ExecutionPlan& plan) {
    Links links;
    for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
        for (const qir::Input* in : step.graph->GetInputs()) {
            // A frontend link's index counts model inputs, not tensors; kept in, input 0 would be
            // taken for the tensor with id 0.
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
            OwnModule own;
            qir::Graph& ownGraph = own.graph;
            qir::LayerBuilder& ownBuilder = own.builder;
            // Seeded anew in each round, so both modules get the same graph while their addresses
            // may differ; a plan that followed addresses could then print two different texts.
            std::mt19937 random(seed);
            std::vector<qir::Tensor*> values{ownGraph.CreateInput(shape, 0, true)};
            const size_t layerCount = 30;
            for (size_t index = 0; index < layerCount; ++index) {
                // Drawn in statements of their own, since the order in which call arguments are
                // evaluated is not fixed. The second operand is drawn even when an abs ignores it,
                // so each layer uses three draws.
                qir::Tensor* const a = values[random() % values.size()];
                qir::Tensor* const b = values[random() % values.size()];
                // Operands come from earlier values only, so the graph has no cycle. Values that
                // nothing reads are left in and must still be placed.
                values.push_back(random() % 2 == 0
                                     ? ownBuilder.CreateAbs(shape, a)->GetResult(0)
                                     : ownBuilder.CreateElementWiseAdd(shape, a, b)->GetResult(0));
            }
            ownBuilder.SetOutput(values.back(), 0, true);
            // Counted before planning, which empties the graph: 30 layers and one output give 31.
            const size_t original = ownGraph.GetLayers().size();

            const ExecutionPlan plan = PlanOf(*own.module, {kKrix, kCpu});
            ASSERT_FALSE(plan.empty()) << "seed " << seed;
            EXPECT_TRUE(VerifyExecutionPlan(plan, *list));

            size_t placed = 0;
            for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
                for (const Layer& layer : *step.graph) {
                    const auto* out = qir::dyn_cast<qir::OutputLayer>(&layer);
                    // Output layers with an internal link were made by the planner to pass a
                    // tensor between steps, so they do not count. The frontend output does, or the
                    // sum would be 30 instead of 31.
                    placed += out == nullptr || out->mLink.IsFrontend() ? 1 : 0;
                }
            }
            EXPECT_EQ(placed, original) << "seed " << seed;
            const Links links = CollectLinks(plan);
            for (const auto& [id, reader] : links.readIn) {
                ASSERT_TRUE(links.producedIn.contains(id)) << "seed " << seed;
                // Strictly less: a step may not read a link from itself.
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
    // Takes Abs away from the cpu; with it, the cpu could run all three layers in one step.
    Script(kCpu, {Layer::Kind::ElementWiseAddLayer});
    qir::Tensor* const first = Abs(input);
    qir::Tensor* const second = Add(first, first);
    builder.SetOutput(Abs(second), 0, true);
    // The third layer cannot join the first step, which comes before its input's step.
    const ExecutionPlan plan = Plan({kKrix, kCpu});

    std::vector<std::pair<uint32_t, std::string>> steps;
    for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
        steps.emplace_back(step.id, step.target);
    }
    EXPECT_THAT(steps, ElementsAre(std::pair<uint32_t, std::string>{0, "KRIX_3_0"},
                                   std::pair<uint32_t, std::string>{1, "TFLITE_CPU"},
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
    const ExecutionPlan plan = Plan({kCpu});

    const auto steps = plan.GetExecutionSteps(0);
    ASSERT_EQ(steps.size(), 1U);
    const qir::Graph& step = *steps[0].graph;
    // Abs, Add and the output: with one step there is no link, so no output layer is added.
    EXPECT_EQ(step.GetLayers().size(), 3U);
    ASSERT_EQ(step.GetInputs().size(), 1U);
    // The step has an input of its own that keeps the frontend link, and the original input loses
    // its last reader because the moved layers now read the new one.
    EXPECT_NE(step.GetInputs()[0], input);
    EXPECT_TRUE(step.GetInputs()[0]->GetLink().IsFrontend());
    EXPECT_FALSE(input->HasUses());
    EXPECT_FALSE(one->HasUses()) << "the step reads a copy of the constant";
    EXPECT_EQ(step.GetOutputs().size(), 1U);
    EXPECT_TRUE(graph->GetLayers().empty());
}

TEST_F(PlannerTest, ALayerNoTargetRunsLeavesThePlanEmptyAndEachTargetSaysWhy) {
    // Layer 0 is the abs, which krix runs, layer 1 the neg, which neither target runs, and layer 2
    // the output. So only layer 1 may be reported.
    builder.SetOutput(builder.CreateNeg(shape, Abs(input))->GetResult(0), 0, true);
    const TargetList targets({kKrix, kFpu}, options);
    // As the compile driver gathers them: every target's reason, for the layers none runs.
    std::vector<std::string> reports(graph->GetLayers().size());
    std::vector<bool> runs(reports.size(), false);
    // This pass has to finish for every target before reasons are gathered: VPU_FPU refuses layer
    // 0, and only the answer from krix shows that the layer is covered.
    for (const auto& target : targets) {
        const std::vector<bool> supported = target->GetSupportedLayers(graph->GetLayers());
        for (size_t index = 0; index < runs.size(); ++index) {
            runs[index] = runs[index] || supported[index];
        }
    }
    for (const auto& target : targets) {
        const std::vector<std::string> texts = target->GetTargetReport(graph->GetLayers());
        for (size_t index = 0; index < reports.size(); ++index) {
            // Reasons are joined in the order of the list, which is why krix stands before VPU_FPU
            // in the expected text. A covered layer keeps an empty report and is not printed.
            reports[index] += runs[index] ? "" : texts[index];
        }
    }
    std::ostringstream printed;
    TargetReportPrinter(reports, *graph).Print(printed);
    EXPECT_THAT(printed.str(), HasSubstr("QIR[1]: NegLayer"));
    EXPECT_THAT(
        printed.str(),
        HasSubstr(" ├ KRIX_3_0: unsupported operation\n ├ VPU_FPU: unsupported operation\n"));
    EXPECT_THAT(printed.str(), ::testing::Not(HasSubstr("QIR[0]")));

    // One uncovered layer leaves no plan at all, not a plan for the rest.
    EXPECT_TRUE(Partitioner(options, targets, nullptr).GetPlanImpl(*module).empty());
}

TEST_F(PlannerTest, CutterKeepsThePathBetweenTheSetsAndLeavesTheRest) {
    Layer* const a = builder.CreateAbs(shape, input);
    Layer* const b = builder.CreateAbs(shape, a->GetResult(0));
    Layer* const c = builder.CreateAbs(shape, b->GetResult(0));
    Layer* const d = builder.CreateAbs(shape, c->GetResult(0));
    builder.SetOutput(d->GetResult(0), 0, true);
    // The chain runs A, B, C, D, output. MakeLayerSet gives an empty set for this graph, and the
    // end set is copied from it before B goes into the begin set.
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
    // No path leads from D back to A, so the cut fails and must leave all five layers. It comes
    // before the cut that succeeds, which takes layers away.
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
    // B's operand was made outside the kept part, so a link input named by A's result id stands in
    // for it.
    EXPECT_FALSE(graph->GetInputs()[0]->GetLink().IsFrontend());
    EXPECT_EQ(graph->GetInputs()[0]->GetLink().GetIndex(), a->GetResult(0)->GetId());
}

/// The steps of graph 0 as (schedule order, target, kinds of their layers).
using StepSummary = std::tuple<uint32_t, std::string, std::vector<Layer::Kind>>;
// Output layers are listed too, so a step that passes tensors on shows one for each. Graphs other
// than the entry are chosen by id, and a graph with no steps gives an empty list.
std::vector<StepSummary> Summarise(const ExecutionPlan& plan, uint32_t graphId = 0) {
    std::vector<StepSummary> steps;
    for (const ExecutionStep& step : plan.GetExecutionSteps(graphId)) {
        std::vector<Layer::Kind> kinds;
        for (const Layer& layer : *step.graph) {
            kinds.push_back(layer.GetKind());
        }
        steps.emplace_back(step.id, step.target, std::move(kinds));
    }
    return steps;
}

TEST_F(PlannerTest, HintsKeepGroupsApartAndLetWaitPartitionsTakeLaterLayers) {
    Script(kKrix, {Layer::Kind::AbsLayer, Layer::Kind::WaitLayer});
    const Layer::Kind kAbs = Layer::Kind::AbsLayer;
    const Layer::Kind kWait = Layer::Kind::WaitLayer;
    const Layer::Kind kOut = Layer::Kind::OutputLayer;
    struct Case {
        const char* name;
        uint8_t waitGroup;
        std::vector<StepSummary> steps;
    };
    // krix (group 0) -> cpu (group 0) -> krix (group 1), and a wait on krix. The third layer comes
    // after the cpu step, so no krix partition scheduled before that may take it; a partition of
    // waits alone is held to no schedule, and one with other layers is.
    const Case cases[] = {
        {"wait in group 1",
         1,
         {{0, "KRIX_3_0", {kAbs, kOut}},
          {1, "TFLITE_CPU", {kAbs, kOut}},
          {2, "KRIX_3_0", {kWait, kAbs, kOut}}}},
        {"wait in group 0",
         0,
         {{0, "KRIX_3_0", {kAbs, kWait, kOut}},
          {1, "TFLITE_CPU", {kAbs, kOut}},
          {2, "KRIX_3_0", {kAbs, kOut}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnModule own;
        qir::Graph& ownGraph = own.graph;
        qir::LayerBuilder& ownBuilder = own.builder;
        Layer* const first = ownBuilder.CreateAbs(shape, ownGraph.CreateInput(shape, 0, true));
        // Made without operands, so no tensor ties the wait to a partition and its hint alone
        // decides where it may go.
        Layer* const wait = ownBuilder.Create<qir::WaitLayer>();
        Layer* const second = ownBuilder.CreateAbs(shape, first->GetResult(0));
        Layer* const third = ownBuilder.CreateAbs(shape, second->GetResult(0));
        ownBuilder.SetOutput(third->GetResult(0), 0, true);
        ExecutionHints hints;
        // With the wait in group 1, it forms a partition that the schedule does not bind, and the
        // third layer joins it in step 2. With the wait in group 0, it joins the first layer in
        // step 0, and the third layer has to open a partition after the cpu step.
        hints.Add(first, kKrix, 0);
        hints.Add(wait, kKrix, c.waitGroup);
        hints.Add(second, kCpu, 0);
        hints.Add(third, kKrix, 1);

        EXPECT_EQ(Summarise(PlanOf(*own.module, {kKrix, kCpu}, &hints)), c.steps);
    }
}

TEST_F(PlannerTest, HintGroupsSplitWhatOneTargetWouldRunAlone) {
    Layer* const first = builder.CreateAbs(shape, input);
    Layer* const second = builder.CreateAbs(shape, first->GetResult(0));
    builder.SetOutput(second->GetResult(0), 0, true);
    ExecutionHints hints;
    // Group numbers only have to differ to keep the layers apart. Steps are numbered by order, so
    // groups 3 and 4 become steps 0 and 1.
    hints.Add(first, kKrix, 3);
    hints.Add(second, kKrix, 4);
    const ExecutionPlan plan = PlanOf(*module, {kKrix}, &hints);
    const Layer::Kind kAbs = Layer::Kind::AbsLayer;
    EXPECT_THAT(Summarise(plan),
                ElementsAre(StepSummary{0, "KRIX_3_0", {kAbs, Layer::Kind::OutputLayer}},
                            StepSummary{1, "KRIX_3_0", {kAbs, Layer::Kind::OutputLayer}}));
}

TEST_F(PlannerTest, ControlFlowGraphsRunOnTheTargetOfTheirLayerUnlessThatIsQvm) {
    const Layer::Kind kWhile = Layer::Kind::WhileLayer;
    const Layer::Kind kOut = Layer::Kind::OutputLayer;
    struct Case {
        TargetId::Kind loopOn;
        /// The steps of the condition and of the body; none when the module is unplanned.
        std::vector<StepSummary> condition;
        std::vector<StepSummary> body;
    };
    // On QVM each inner graph is planned over krix and the cpu: the condition's abs goes to krix,
    // although the cpu runs abs as well, and the body's neg to the cpu, the only one scripted for
    // it.
    const Case cases[] = {
        {TargetId::QVM,
         {{0, "KRIX_3_0", {Layer::Kind::AbsLayer, kOut}}},
         {{0, "TFLITE_CPU", {Layer::Kind::NegLayer, kOut}}}},
        // The body's layer runs only on the cpu, which the loop's target keeps out.
        {kKrix, {}, {}},
    };
    // QVM is the library's own: it takes a loop whose graphs the targets of the options run.
    ASSERT_TRUE(options.AddTarget(kKrix));
    ASSERT_TRUE(options.AddTarget(kCpu));
    for (const Case& c : cases) {
        SCOPED_TRACE(TargetId::GetName(c.loopOn));
        Script(kKrix, {Layer::Kind::AbsLayer});
        Script(kCpu, {Layer::Kind::AbsLayer, Layer::Kind::NegLayer});
        if (c.loopOn != TargetId::QVM) {
            // For krix this replaces the script set just above, adding the loop but still no neg.
            // Hence both scripts are set again at the start of each case.
            Script(c.loopOn, {kWhile, Layer::Kind::AbsLayer});
        }
        OwnModule own;
        qir::Graph& entry = own.graph;
        // Creation order gives the graph ids used below: entry 0, condition 1, body 2.
        qir::Graph& condition = *own.module->CreateGraph();
        qir::Graph& body = *own.module->CreateGraph();
        for (qir::Graph* graph : {&condition, &body}) {
            qir::LayerBuilder inner(*graph);
            qir::Input* const value = graph->CreateInput(shape, 0, true);
            // The condition gets an abs and the body a neg. The cast gives both arms of the
            // conditional one type, which two different layer pointer types would not have.
            qir::Layer* const layer = graph == &body
                                          ? static_cast<Layer*>(inner.CreateNeg(shape, value))
                                          : inner.CreateAbs(shape, value);
            inner.SetOutput(layer->GetResult(0), 0, true);
        }
        const qir::Shape shapes[] = {shape};
        qir::Tensor* const inputs[] = {entry.CreateInput(shape, 0, true)};
        Layer* const loop = own.builder.CreateWhile(shapes, inputs, &condition, &body);
        own.builder.SetOutput(loop->GetResult(0), 0, true);

        const ExecutionPlan plan = PlanOf(*own.module, {TargetId::QVM, kKrix, kCpu});
        EXPECT_EQ(Summarise(plan, 1), c.condition);
        EXPECT_EQ(Summarise(plan, 2), c.body);
        if (!c.body.empty()) {
            EXPECT_THAT(Summarise(plan), ElementsAre(StepSummary{0, "QVM", {kWhile, kOut}}));
        }
    }
}

/// The results of a plan that depend on the order in which the planner works, by names given
/// before planning: each step's inputs with their links, tags and readers in use-list order, its
/// layers with their operands, and the readers of its constants and results. Layers are named by
/// their position, "new" when made by the planner; tensors by their producer and result index, a
/// graph input by its link, a constant by its bytes.
class PlanDump {
public:
    // Has to run before planning, while the layers still stand in their graph and their operands
    // are unchanged. The names are kept by layer address, which survives the move into a step
    // graph.
    explicit PlanDump(const qir::Graph& graph)
        : mTag(qir::Identifier::Get(graph.GetContext(), "tag")) {
        for (const Layer& layer : graph) {
            // The size is read before the insertion, so the first layer is L0.
            mLayers.emplace(&layer, "L" + std::to_string(mLayers.size()));
        }
        for (const Layer& layer : graph) {
            for (const qir::Use& use : layer.GetOperands()) {
                if (const auto* constant = qir::dyn_cast<qir::Constant>(use.GetDefTensor())) {
                    // Keyed by the address of the bytes, because each step reads a copy of the
                    // constant with an address of its own while the bytes are shared. A constant
                    // met again adds nothing, so the numbers have no gaps.
                    mConstants.try_emplace(constant->GetRawData().data(),
                                           "C" + std::to_string(mConstants.size()));
                }
            }
            for (const qir::OpResult& result : layer.GetResults()) {
                // A link carries only the id of its tensor; this map turns it back into the name
                // of the result that was linked.
                mLinks.emplace(result.GetId(), Name(result));
            }
        }
    }

    // For each step, the inputs come first, then the layers, the constants and the results, so
    // that a difference in the text shows which order has changed. The plan has to come from the
    // module that was named, or the lookups with at throw.
    std::string operator()(const ExecutionPlan& plan) const {
        std::string text;
        for (const ExecutionStep& step : plan.GetExecutionSteps(0)) {
            text += "step " + std::to_string(step.id) + " " + step.target + "\n";
            for (const qir::Input* in : step.graph->GetInputs()) {
                text += "  in " + Name(*in) + Tag(*in) + " <-" + Readers(*in) + "\n";
            }
            // Gathered in the order in which the layers first read them; a set of pointers would
            // order them by address and make the text vary.
            std::vector<const qir::Constant*> constants;
            for (const Layer& layer : *step.graph) {
                text += "  " + Name(layer) + "(";
                for (const qir::Use& use : layer.GetOperands()) {
                    // The address of the first operand tells where no space is needed; comparing
                    // tensors would fail when one layer reads the same tensor twice.
                    text +=
                        (&use == layer.GetOperands().data() ? "" : " ") + Name(*use.GetDefTensor());
                    const auto* constant = qir::dyn_cast<qir::Constant>(use.GetDefTensor());
                    if (constant != nullptr &&
                        std::ranges::find(constants, constant) == constants.end()) {
                        constants.push_back(constant);
                    }
                }
                text += ")";
                if (const auto* out = qir::dyn_cast<qir::OutputLayer>(&layer)) {
                    text += out->mLink.IsFrontend()
                                ? " front " + std::to_string(out->mLink.GetIndex())
                                : " link " + mLinks.at(out->mLink.GetIndex());
                }
                text += "\n";
            }
            for (const qir::Constant* constant : constants) {
                text += "  " + Name(*constant) + Tag(*constant) + " <-" + Readers(*constant) + "\n";
            }
            for (const Layer& layer : *step.graph) {
                for (const qir::OpResult& result : layer.GetResults()) {
                    text += "  " + Name(result) + " <-" + Readers(result) + "\n";
                }
            }
        }
        return text;
    }

private:
    std::string Name(const Layer& layer) const {
        const auto found = mLayers.find(&layer);
        return found != mLayers.end() ? found->second : "new";
    }

    std::string Name(const qir::Tensor& tensor) const {
        if (const auto* result = qir::dyn_cast<qir::OpResult>(&tensor)) {
            return Name(*result->GetOwner()) + "." + std::to_string(result->GetResultId());
        }
        if (const auto* in = qir::dyn_cast<qir::Input>(&tensor)) {
            return in->GetLink().IsFrontend() ? "X" + std::to_string(in->GetLink().GetIndex())
                                              : "link " + mLinks.at(in->GetLink().GetIndex());
        }
        if (const auto* constant = qir::dyn_cast<qir::Constant>(&tensor)) {
            return mConstants.at(constant->GetRawData().data());
        }
        return std::string(tensor.GetName());
    }

    std::string Readers(const qir::Tensor& tensor) const {
        std::string readers;
        for (const qir::Use& use : tensor.GetUses()) {
            // Uses lie side by side in the operands of their layer, so the difference of addresses
            // is the operand's position: L8.1 is the second operand of layer 8. The order of the
            // list is kept as found, being what the test pins.
            readers += " " + Name(*use.GetUser()) + "." +
                       std::to_string(&use - use.GetUser()->GetOperands().data());
        }
        return readers;
    }

    std::string Tag(const qir::Tensor& tensor) const {
        // The cast is unchecked, so an attribute by this name must be an AttrInt64, as the test
        // makes it. A tensor without one gets no text.
        const auto* tag = static_cast<const qir::AttrInt64*>(tensor.GetAttr(mTag));
        return tag != nullptr ? " tag " + std::to_string(tag->GetValue()) : "";
    }

    qir::Identifier mTag;
    std::unordered_map<const Layer*, std::string> mLayers;
    std::unordered_map<const void*, std::string> mConstants;
    std::unordered_map<uint64_t, std::string> mLinks;
};

TEST_F(PlannerTest, TensorsReadByEveryStepAreRewiredInAFixedOrder) {
    // Abs on krix and Add on the cpu alternate, so that every layer starts a step of its own, and
    // every Add reads one shared tensor: the graph's input, a constant or the first result, which
    // a frontend output reads too. The dumps pin the order of every step's inputs, which the
    // roles of the tensors decide, and of every use list, which the order of rewiring decides.
    Script(kCpu, {Layer::Kind::ElementWiseAddLayer});
    enum class Shared { Input, Constant, FirstResult };
    struct Case {
        const char* name;
        Shared shared;
        const char* plan;
    };
    const Case cases[] = {
        {"input", Shared::Input,
         R"(step 0 KRIX_3_0
  in X0 tag 3 <- L0.0
  L0(X0)
  L1(L0.0) front 0
  L2(L0.0)
  new(L2.0) link L2.0
  L0.0 <- L2.0 L1.0
  L2.0 <- new.0
step 1 TFLITE_CPU
  in X0 tag 3 <- L3.0
  in link L2.0 <- L3.1
  L3(X0 link L2.0)
  new(L3.0) link L3.0
  L3.0 <- new.0
step 2 KRIX_3_0
  in link L3.0 <- L4.0
  L4(link L3.0)
  new(L4.0) link L4.0
  L4.0 <- new.0
step 3 TFLITE_CPU
  in X0 tag 3 <- L5.0
  in link L4.0 <- L5.1
  L5(X0 link L4.0)
  new(L5.0) link L5.0
  L5.0 <- new.0
step 4 KRIX_3_0
  in link L5.0 <- L6.0
  L6(link L5.0)
  new(L6.0) link L6.0
  L6.0 <- new.0
step 5 TFLITE_CPU
  in X0 tag 3 <- L7.0 L8.1 L9.1 L10.1 L11.1 L12.1 L13.1
  in link L6.0 <- L7.1
  L7(X0 link L6.0)
  L8(L7.0 X0)
  L9(L8.0 X0)
  L10(L9.0 X0)
  L11(L10.0 X0)
  L12(L11.0 X0)
  L13(L12.0 X0)
  L14(L13.0) front 1
  L7.0 <- L8.0
  L8.0 <- L9.0
  L9.0 <- L10.0
  L10.0 <- L11.0
  L11.0 <- L12.0
  L12.0 <- L13.0
  L13.0 <- L14.0
)"},
        {"constant", Shared::Constant,
         R"(step 0 KRIX_3_0
  in X0 tag 3 <- L0.0
  L0(X0)
  L1(L0.0) front 0
  L2(L0.0)
  new(L2.0) link L2.0
  L0.0 <- L2.0 L1.0
  L2.0 <- new.0
step 1 TFLITE_CPU
  in link L2.0 <- L3.1
  L3(C0 link L2.0)
  new(L3.0) link L3.0
  C0 tag 7 <- L3.0
  L3.0 <- new.0
step 2 KRIX_3_0
  in link L3.0 <- L4.0
  L4(link L3.0)
  new(L4.0) link L4.0
  L4.0 <- new.0
step 3 TFLITE_CPU
  in link L4.0 <- L5.1
  L5(C0 link L4.0)
  new(L5.0) link L5.0
  C0 tag 7 <- L5.0
  L5.0 <- new.0
step 4 KRIX_3_0
  in link L5.0 <- L6.0
  L6(link L5.0)
  new(L6.0) link L6.0
  L6.0 <- new.0
step 5 TFLITE_CPU
  in link L6.0 <- L7.1
  L7(C0 link L6.0)
  L8(L7.0 C0)
  L9(L8.0 C0)
  L10(L9.0 C0)
  L11(L10.0 C0)
  L12(L11.0 C0)
  L13(L12.0 C0)
  L14(L13.0) front 1
  C0 tag 7 <- L7.0 L8.1 L9.1 L10.1 L11.1 L12.1 L13.1
  L7.0 <- L8.0
  L8.0 <- L9.0
  L9.0 <- L10.0
  L10.0 <- L11.0
  L11.0 <- L12.0
  L12.0 <- L13.0
  L13.0 <- L14.0
)"},
        {"first result", Shared::FirstResult,
         R"(step 0 KRIX_3_0
  in X0 tag 3 <- L0.0
  L0(X0)
  L1(L0.0) front 0
  L2(L0.0)
  new(L0.0) link L0.0
  new(L2.0) link L2.0
  L0.0 <- new.0 L2.0 L1.0
  L2.0 <- new.0
step 1 TFLITE_CPU
  in link L2.0 <- L3.1
  in link L0.0 <- L3.0
  L3(link L0.0 link L2.0)
  new(L3.0) link L3.0
  L3.0 <- new.0
step 2 KRIX_3_0
  in link L3.0 <- L4.0
  L4(link L3.0)
  new(L4.0) link L4.0
  L4.0 <- new.0
step 3 TFLITE_CPU
  in link L4.0 <- L5.1
  in link L0.0 <- L5.0
  L5(link L0.0 link L4.0)
  new(L5.0) link L5.0
  L5.0 <- new.0
step 4 KRIX_3_0
  in link L5.0 <- L6.0
  L6(link L5.0)
  new(L6.0) link L6.0
  L6.0 <- new.0
step 5 TFLITE_CPU
  in link L6.0 <- L7.1
  in link L0.0 <- L7.0 L8.1 L9.1 L10.1 L11.1 L12.1 L13.1
  L7(link L0.0 link L6.0)
  L8(L7.0 link L0.0)
  L9(L8.0 link L0.0)
  L10(L9.0 link L0.0)
  L11(L10.0 link L0.0)
  L12(L11.0 link L0.0)
  L13(L12.0 link L0.0)
  L14(L13.0) front 1
  L7.0 <- L8.0
  L8.0 <- L9.0
  L9.0 <- L10.0
  L10.0 <- L11.0
  L11.0 <- L12.0
  L12.0 <- L13.0
  L13.0 <- L14.0
)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnModule own;
        qir::Graph& ownGraph = own.graph;
        qir::LayerBuilder& ownBuilder = own.builder;
        const qir::Identifier tag = qir::Identifier::Get(own.context, "tag");
        qir::Input* const in = ownGraph.CreateInput(shape, 0, true);
        // The tags 3 and 7 must turn up on the copies of input and constant in every step that
        // reads them, which shows that attributes go along.
        in->SetAttr(tag, qir::AttrInt64::Create(own.context, 3));
        qir::Constant* const one = qir::Constant::Create(own.context, shape, 1.0F);
        one->SetAttr(tag, qir::AttrInt64::Create(own.context, 7));

        qir::Tensor* value = ownBuilder.CreateAbs(shape, in)->GetResult(0);
        // For FirstResult this takes the result of layer 0, before value moves on to later layers.
        qir::Tensor* const shared = c.shared == Shared::Input      ? in
                                    : c.shared == Shared::Constant ? one
                                                                   : value;
        // This output is layer 1, so the rungs use layers 2 to 7, the adds after them 8 to 13, and
        // the last output is 14.
        ownBuilder.SetOutput(value, 0, true);
        for (int rung = 0; rung < 3; ++rung) {
            qir::Tensor* const abs = ownBuilder.CreateAbs(shape, value)->GetResult(0);
            // The shared tensor is operand 0 here and operand 1 in the adds below, hence L7.0 next
            // to L8.1 in the expected lists.
            value = ownBuilder.CreateElementWiseAdd(shape, shared, abs)->GetResult(0);
        }
        // These join the last step, so that the shared tensor has many uses and several in one
        // step.
        for (int more = 0; more < 6; ++more) {
            value = ownBuilder.CreateElementWiseAdd(shape, value, shared)->GetResult(0);
        }
        ownBuilder.SetOutput(value, 1, true);
        const PlanDump dump(ownGraph);

        EXPECT_EQ(dump(PlanOf(*own.module, {kKrix, kCpu})), c.plan);
    }
}

TEST(SubgraphInfoTrackerTest, FindsTheNewestInformationOfAGenerationThatHoldsTheLayer) {
    qir::Context context;
    auto module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder(graph);
    const qir::Shape shape(qir::DataType::Float32, {4});
    Layer* const x = builder.CreateAbs(shape, graph.CreateInput(shape, 0, true));
    Layer* const y = builder.CreateAbs(shape, x->GetResult(0));
    const auto info = [&](std::initializer_list<const Layer*> layers) {
        LayerSet set = MakeLayerSet(graph);
        set.insert(layers);
        return SubgraphInfo(std::move(set), TargetInfo());
    };
    // The tracker tells information apart by object and not by content: a and again hold the same
    // layer, yet are tracked as two.
    SubgraphInfo a = info({x});
    SubgraphInfo b = info({y});
    SubgraphInfo merged = info({x, y});
    SubgraphInfo again = info({x});
    SubgraphInfo untracked = info({y});

    SubgraphInfoTracker tracker;
    EXPECT_EQ(tracker.SubgraphInfoOf(*x), nullptr);
    // Without parents the generation is 1. The untracked parent of b adds nothing, so b is 1 as
    // well; merged comes one after its parents and is 2.
    tracker.AddDerivation(&a, {});
    tracker.AddDerivation(&b, {&untracked});
    tracker.AddDerivation(&merged, {&a, &b});
    tracker.AddDerivation(&again, {});
    // The tracker already knows a, so it must stay in generation 1 instead of becoming 3. The null
    // information in the next call is ignored.
    tracker.AddDerivation(&a, {&merged});
    tracker.AddDerivation(nullptr, {&a});

    struct Case {
        const SubgraphInfo* info;
        int generation;
    };
    // -1 stands for information that was never added, even if it was named as a parent.
    for (const Case& c :
         {Case{&a, 1}, Case{&b, 1}, Case{&merged, 2}, Case{&again, 1}, Case{&untracked, -1}}) {
        EXPECT_EQ(tracker.GenerationOf(c.info), c.generation) << c.info->GetId();
    }
    // The highest generation wins over the latest insertion: again was added after merged, but is
    // of generation 1.
    EXPECT_EQ(tracker.SubgraphInfoOf(*x), &merged);
    EXPECT_EQ(tracker.SubgraphInfoOf(*y), &merged);
    EXPECT_EQ(tracker.SubgraphInfoOf(*x, 1), &again) << "later insertions first";
    EXPECT_EQ(tracker.SubgraphInfoOf(*y, 1), &b);
    EXPECT_EQ(tracker.SubgraphInfoOf(*y, 0), nullptr);
    EXPECT_THAT(tracker.DerivationsOf(&a), ElementsAre(&merged)) << "a is tracked once";
    EXPECT_THAT(tracker.DerivationsOf(&b), ElementsAre(&merged));
}

using PlannerDeathTest = PlannerTest;

// EXPECT_DEATH runs its statement in a child process, so the checks do not disturb one another's
// graph or assignment.
TEST_F(PlannerDeathTest, InternalInconsistenciesEndTheProcess) {
    Layer* const first = builder.CreateAbs(shape, input);
    Layer* const second = builder.CreateAbs(shape, first->GetResult(0));
    Layer* const third = builder.CreateAbs(shape, second->GetResult(0));
    const TargetList targets({kKrix}, options);
    const auto infos = TargetInfo::GetTargetInfoVec(targets);
    TargetAssignment assignment;
    for (const Layer& layer : *graph) {
        assignment.emplace(&layer, infos[0]);
    }

    qir::Graph& empty = *module->CreateGraph();
    EXPECT_DEATH(SubgraphInfoBuilder(infos, nullptr).Build(empty),
                 "Check failed: !graph.empty\\(\\)");

    TargetAssignment missing = assignment;
    missing.erase(second);
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_DEATH((PartitionBuilder{*graph, missing}),
                 "Check failed: map.find\\(&e\\) != map.end\\(\\)");

    EXPECT_DEATH(TrivialPartitionBuilder(*graph, assignment)
                     .GetMergeCandidate(Partition(MakeLayerSet(*graph), infos[0])),
                 "TrivialPartitionBuilder::GetMergeCandidate\\(const Partition&\\) const "
                 "unimplemented");

    // The first and the third layer in one partition, the second between them in another: each
    // waits for the other.
    PartitionList cycle;
    LayerSet outer = MakeLayerSet(*graph);
    outer.insert({first, third});
    LayerSet inner = MakeLayerSet(*graph);
    inner.insert(second);
    // The third layer needs the second, which needs the first, which sits in the same partition as
    // the third; no partition can go first, and the ordering must stop instead of looping.
    cycle.Insert(Partition(std::move(outer), infos[0]));
    cycle.Insert(Partition(std::move(inner), infos[0]));
    EXPECT_DEATH(PartitionOrder{cycle}, "Check failed: changed");
}

TEST_F(PlannerTest, CutterKeepsOneSetWhenBothAreEqualAndAllWhenTheyBoundTheGraph) {
    Layer* const a = builder.CreateAbs(shape, input);
    Layer* const b = builder.CreateAbs(shape, a->GetResult(0));
    builder.SetOutput(b->GetResult(0), 0, true);
    builder.SetOutput(a->GetResult(0), 1, true);
    const auto set = [&](std::initializer_list<const Layer*> layers) {
        LayerSet made = MakeLayerSet(*graph);
        made.insert(layers);
        return made;
    };
    const LayerSet first = set({a});
    const LayerSet last = set({b});
    // Collecting does not cut, so the graph is still whole for the next check. B and its output
    // lie outside when both ends are A.
    EXPECT_EQ(qir::GraphCutter(graph, &first, &first).CollectBoundedLayers().size(), 2U)
        << "A and the output of A";
    // A and B bound all four layers: the two abs layers and their two outputs. The cut succeeds
    // without removing anything and keeps the input itself, where a cut that drops A would put a
    // link input in its place.
    ASSERT_TRUE(qir::GraphCutter(graph, &first, &last).Cut());
    EXPECT_EQ(graph->GetLayers().size(), 4U) << "unchanged";
    EXPECT_EQ(graph->GetInputs().front(), input);
}

}  // namespace
}  // namespace qavren::compiler
