// Compiling a quantised network of MobileNet v2's shape for the accelerator through the C
// interface: every convolution and the classifier become KRIX commands; with command fusion
// (argument 1) or without it (0).

#include <benchmark/benchmark.h>

#include <optional>

#include "bench/proprietary/QuantisedMobileNetV2.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"

namespace {

void CompileQuantisedMobileNetV2ForKrix(benchmark::State& state) {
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

BENCHMARK(CompileQuantisedMobileNetV2ForKrix)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
