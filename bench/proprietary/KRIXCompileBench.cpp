// Compiling a quantised network of MobileNet v2's shape for the accelerator through the C
// interface: every convolution and the classifier become KRIX commands; with command fusion
// (argument 1) or without it (0), for one core or asking for two.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include <optional>

#include "bench/proprietary/QuantisedMobileNetV2.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"

namespace {

void CompileLoop(benchmark::State& state) {
    const QavrenDevice* device = FindKrixDevice();
    QuantisedMobileNetV2 network;
    if (device == nullptr || !BuildQuantisedMobileNetV2(&network)) {
        state.SkipWithError("no KRIX device, or the model could not be built");
        return;
    }
    const bool fusion = state.range(0) != 0;
    std::optional<qavren::krix::PipelineControl::ScopedSkip> skip;
    if (!fusion) {
        skip.emplace(std::initializer_list<qavren::krix::OptionalStep>{
            qavren::krix::OptionalStep::CommandFusion});
    }
    for (auto _ : state) {
        state.PauseTiming();
        QavrenCompilation* compilation = nullptr;
        QavrenCompilation_createForDevices(network.model, &device, 1, &compilation);
        state.ResumeTiming();
        const int result = QavrenCompilation_finish(compilation);
        state.PauseTiming();
        QavrenCompilation_free(compilation);
        state.ResumeTiming();
        if (result != QAVREN_SUCCESS) {
            state.SkipWithError("the compilation failed");
            break;
        }
    }
    state.counters["commands"] = network.convolutions;
    state.counters["weight MB"] =
        static_cast<double>(QuantisedMobileNetV2WeightBytes(&network)) / (1024.0 * 1024.0);
    FreeQuantisedMobileNetV2(&network);
}

void CompileQuantisedMobileNetV2ForKrix(benchmark::State& state) {
    CompileLoop(state);
}

/// The same with the switches that ask for both cores: the compile adds the multicore hint, and
/// the program's meta tries the split (a chain, which cancels it).
void CompileQuantisedMobileNetV2ForTwoKrixCores(benchmark::State& state) {
    setenv("TVXNN_KRIX_ENABLE_MULTI_CORE", "1", 1);
    setenv("TVXNN_ADAPTER_KRIX_CORE_NUM", "2", 1);
    CompileLoop(state);
    unsetenv("TVXNN_KRIX_ENABLE_MULTI_CORE");
    unsetenv("TVXNN_ADAPTER_KRIX_CORE_NUM");
}

BENCHMARK(CompileQuantisedMobileNetV2ForKrix)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CompileQuantisedMobileNetV2ForTwoKrixCores)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
