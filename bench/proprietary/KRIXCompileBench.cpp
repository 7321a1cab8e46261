// Compiling a quantised network of MobileNet v2's shape for the accelerator through the C
// interface: every convolution and the classifier become KRIX commands.

#include <benchmark/benchmark.h>

#include "bench/proprietary/QuantisedMobileNetV2.h"

namespace {

void CompileQuantisedMobileNetV2ForKrix(benchmark::State& state) {
    const QavrenDevice* device = FindKrixDevice();
    QuantisedMobileNetV2 network;
    if (device == nullptr || !BuildQuantisedMobileNetV2(&network)) {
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
    state.counters["commands"] = network.convolutions;
    state.counters["weight MB"] =
        static_cast<double>(QuantisedMobileNetV2WeightBytes(&network)) / (1024.0 * 1024.0);
    FreeQuantisedMobileNetV2(&network);
}

BENCHMARK(CompileQuantisedMobileNetV2ForKrix)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
