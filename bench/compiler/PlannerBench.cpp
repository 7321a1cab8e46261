// Planning time against graph size: a chain and a residual ladder over two targets, whose
// layers alternate between the targets, so that every layer starts a step of its own.

#include <benchmark/benchmark.h>

#include "qavren/compiler/plan/Partitioner.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/compiler/ScriptedTarget.h"

namespace qavren::compiler {
namespace {

using qir::Layer;

enum class Shape { Chain, Ladder };

void PlanGraph(benchmark::State& state, Shape form) {
    testing::RegisterScriptedTargets({TargetId::KRIX_3_0, TargetId::GPU});
    testing::Scripts()[TargetId::KRIX_3_0] = {{Layer::Kind::AbsLayer, Layer::Kind::OutputLayer}};
    testing::Scripts()[TargetId::GPU] = {
        {Layer::Kind::ElementWiseAddLayer, Layer::Kind::OutputLayer}};
    const CompilerOptions options;
    const TargetList targets({TargetId::KRIX_3_0, TargetId::GPU}, options);
    const qir::Shape shape(qir::DataType::Float32, {1, 2, 2, 4});
    const auto layerCount = static_cast<size_t>(state.range(0));

    for (auto _ : state) {
        state.PauseTiming();
        qir::Context context;
        auto module = qir::Module::Create(context);
        qir::Graph& graph = *module->CreateGraph();
        qir::LayerBuilder builder(graph);
        qir::Tensor* value = graph.CreateInput(shape, 0, true);
        for (size_t index = 0; index + 1 < layerCount; index += 2) {
            qir::Tensor* const abs = builder.CreateAbs(shape, value)->GetResult(0);
            // A ladder rung adds the step's input back in; a chain adds its own result twice.
            qir::Tensor* const other = form == Shape::Ladder ? value : abs;
            value = builder.CreateElementWiseAdd(shape, abs, other)->GetResult(0);
        }
        builder.SetOutput(value, 0, true);
        state.ResumeTiming();

        const ExecutionPlan plan = Partitioner(options, targets, nullptr).GetPlanImpl(*module);
        benchmark::DoNotOptimize(plan.empty());

        state.PauseTiming();
        module.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void BM_PlanChain(benchmark::State& state) {
    PlanGraph(state, Shape::Chain);
}

void BM_PlanLadder(benchmark::State& state) {
    PlanGraph(state, Shape::Ladder);
}

BENCHMARK(BM_PlanChain)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PlanLadder)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace qavren::compiler
