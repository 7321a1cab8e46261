// Compiling quantised networks of MobileNet v2's and DeepLab v3's shapes for the accelerator
// through the C interface, every layer becoming KRIX commands; with command fusion (argument 1)
// or without it (0), for one core or asking for two.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include <optional>

#include "examples/QuantisedNetworks.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"

namespace {

void CompileForKrix(benchmark::State& state, int (*build)(QuantisedNetwork*)) {
    const QavrenDevice* device = FindKrixDevice();
    QuantisedNetwork network;
    if (device == nullptr || !build(&network)) {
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
    state.counters["operations"] = network.operationCount;
    state.counters["weight MB"] =
        static_cast<double>(QuantisedNetworkWeightBytes(&network)) / (1024.0 * 1024.0);
    FreeQuantisedNetwork(&network);
}

void CompileQuantisedMobileNetV2ForKrix(benchmark::State& state) {
    CompileForKrix(state, BuildQuantisedMobileNetV2);
}

void CompileQuantisedDeepLabV3ForKrix(benchmark::State& state) {
    CompileForKrix(state, BuildQuantisedDeepLabV3);
}

/// MobileNet v2's shape with the switches that ask for both cores: the compile adds the multicore
/// hint, and the program's meta tries the split.
void CompileQuantisedMobileNetV2ForTwoKrixCores(benchmark::State& state) {
    setenv("TVXNN_KRIX_ENABLE_MULTI_CORE", "1", 1);
    setenv("TVXNN_ADAPTER_KRIX_CORE_NUM", "2", 1);
    CompileForKrix(state, BuildQuantisedMobileNetV2);
    unsetenv("TVXNN_KRIX_ENABLE_MULTI_CORE");
    unsetenv("TVXNN_ADAPTER_KRIX_CORE_NUM");
}

BENCHMARK(CompileQuantisedMobileNetV2ForKrix)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CompileQuantisedDeepLabV3ForKrix)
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
