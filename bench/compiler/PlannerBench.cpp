// Planning time against graph size: a chain, a residual ladder, and fan-outs of the graph's
// input, of a constant and of the first result, over two targets, whose layers alternate between
// the targets, so that every layer starts a step of its own.

#include <benchmark/benchmark.h>

#include <set>

#include "qavren/compiler/Target.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/compiler/plan/Partitioner.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::compiler {
namespace {

using qir::Layer;

/// Runs one kind of layer and the output layers; compiles nothing. The kinds it is registered
/// for have no target of the library.
class OneKindTarget : public Target {
public:
    // The id decides the one kind this instance runs: Abs for KRIX_3_0, addition for any other.
    // PlanGraph alternates these two kinds, so neither target can take two neighbouring computing
    // layers.
    OneKindTarget(TargetId id, const CompilerOptions& options)
        : Target(id, options),
          mKind(id.GetKind() == TargetId::KRIX_3_0 ? Layer::Kind::AbsLayer
                                                   : Layer::Kind::ElementWiseAddLayer) {}

    // Gives one flag per layer, in list order. Both targets accept the output layer, so it never
    // forces a choice between them.
    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override {
        std::vector<bool> supported;
        for (const Layer& layer : layers) {
            supported.push_back(layer.GetKind() == mKind ||
                                layer.GetKind() == Layer::Kind::OutputLayer);
        }
        return supported;
    }
    // Keeps one entry per layer, each an empty string.
    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override {
        return std::vector<std::string>(layers.size());
    }
    // Planning is all that is measured, so there is never a result to return.
    CompilationProgress GenCompiledResult(qir::Graph&, Device&, std::ostream&,
                                          const GraphBindings&) const override {
        return nullptr;
    }
    qir::Pipeline GetQIRPipeline() const override { return qir::Pipeline("OneKind", false); }

private:
    Layer::Kind mKind;
};

enum class Shape { Chain, Ladder, FanOut, SharedConstant, SharedResult };

// Builds a new graph for every iteration with the clock stopped, then plans it with the clock
// running. The form changes only the second operand of each addition, so all shapes have the same
// number of layers and differ in their edges.
void PlanGraph(benchmark::State& state, Shape form) {
    for (const TargetId::Kind kind : {TargetId::KRIX_3_0, TargetId::TFLITE_CPU}) {
        // One factory serves both kinds, as the constructor picks the layer kind from the id it is
        // given. Registration comes before the TargetList below, which names the same two kinds.
        TargetRegistry::Get().Register(
            kind,
            [](TargetId::Kind made, const CompilerOptions& options) {
                return std::make_unique<OneKindTarget>(made, options);
            },
            "");
    }
    const CompilerOptions options;
    const TargetList targets({TargetId::KRIX_3_0, TargetId::TFLITE_CPU}, options);
    const qir::Shape shape(qir::DataType::Float32, {1, 2, 2, 4});
    const auto layerCount = static_cast<size_t>(state.range(0));

    for (auto _ : state) {
        state.PauseTiming();
        qir::Context context;
        auto module = qir::Module::Create(context);
        qir::Graph& graph = *module->CreateGraph();
        qir::LayerBuilder builder(graph);
        qir::Tensor* const input = graph.CreateInput(shape, 0, true);
        qir::Tensor* const constant = qir::Constant::Create(context, shape, 1.0F);
        qir::Tensor* value = input;
        qir::Tensor* first = nullptr;
        // Each round adds two layers, an Abs and an addition, so 500 gives 250 rounds. An odd
        // count is rounded down: 501 also gives 250.
        for (size_t index = 0; index + 1 < layerCount; index += 2) {
            qir::Tensor* const abs = builder.CreateAbs(shape, value)->GetResult(0);
            // Remembers the result of the first round only. In that round SharedResult therefore
            // adds abs to itself, as a chain does.
            first = first != nullptr ? first : abs;
            // A ladder rung adds the step's input back in, a fan-out the shared tensor; a chain
            // adds its own result twice.
            qir::Tensor* other = abs;
            switch (form) {
                case Shape::Ladder:
                    other = value;
                    break;
                case Shape::FanOut:
                    other = input;
                    break;
                case Shape::SharedConstant:
                    other = constant;
                    break;
                case Shape::SharedResult:
                    other = first;
                    break;
                case Shape::Chain:
                    break;
            }
            // The sum feeds the next round's Abs, which makes every shape one long dependent
            // sequence, whatever extra edges it has.
            value = builder.CreateElementWiseAdd(shape, abs, other)->GetResult(0);
        }
        builder.SetOutput(value, 0, true);
        state.ResumeTiming();

        // A new Partitioner is made each time, while the options and the target list are shared by
        // all iterations.
        const ExecutionPlan plan = Partitioner(options, targets, nullptr).GetPlanImpl(*module);
        benchmark::DoNotOptimize(plan.empty());

        state.PauseTiming();
        // Frees the module while the clock is stopped, and before the context it was created in
        // goes out of scope.
        module.reset();
        state.ResumeTiming();
    }
    // Complexity() needs this N to fit a growth curve through the times at 500 and 4000 layers.
    state.SetComplexityN(state.range(0));
}

void BM_PlanChain(benchmark::State& state) {
    PlanGraph(state, Shape::Chain);
}

void BM_PlanLadder(benchmark::State& state) {
    PlanGraph(state, Shape::Ladder);
}

void BM_PlanFanOut(benchmark::State& state) {
    PlanGraph(state, Shape::FanOut);
}

void BM_PlanSharedConstant(benchmark::State& state) {
    PlanGraph(state, Shape::SharedConstant);
}

void BM_PlanSharedResult(benchmark::State& state) {
    PlanGraph(state, Shape::SharedResult);
}

// Each shape is a benchmark of its own because the library fits one curve per benchmark family;
// shapes passed as arguments would be mixed into a single fit.
BENCHMARK(BM_PlanChain)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PlanLadder)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PlanFanOut)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PlanSharedConstant)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PlanSharedResult)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace qavren::compiler
