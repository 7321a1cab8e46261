// Compiling quantised networks of MobileNet v2's and DeepLab v3's shapes for the accelerator
// through the C interface: every layer becomes KRIX commands.

#include <benchmark/benchmark.h>

#include "examples/QuantisedNetworks.h"

namespace {

void CompileForKrix(benchmark::State& state, int (*build)(QuantisedNetwork*)) {
    const QavrenDevice* device = FindKrixDevice();
    QuantisedNetwork network;
    if (device == nullptr || !build(&network)) {
        state.SkipWithError("no KRIX device, or the model could not be built");
        return;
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

BENCHMARK(CompileQuantisedMobileNetV2ForKrix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CompileQuantisedDeepLabV3ForKrix)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
