// Compiling the quantised outside networks for the accelerator alone through the C interface,
// read where they lie (../shared/conformance/networks.jsonl.gz from the project's folder, as
// `make bench` runs): one benchmark a network, registered when the file can be read.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/OutsideNetworks.h"
#include "examples/QuantisedNetworks.h"

namespace {

constexpr char kNetworks[] = "../shared/conformance/networks.jsonl.gz";

void CompileOutsideNetworkForKrix(benchmark::State& state,
                                  const qavren::bench::OutsideNetwork& network) {
    const QavrenDevice* device = FindKrixDevice();
    const std::unique_ptr<qavren::bench::OutsideModel> model =
        qavren::bench::OutsideModel::Build(network);
    if (device == nullptr || model == nullptr) {
        state.SkipWithError("no KRIX device, or the model could not be built");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QavrenCompilation* compilation = nullptr;
        QavrenCompilation_createForDevices(model->Get(), &device, 1, &compilation);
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
}

/// Registers a benchmark for each quantised network of the file; none without the file.
bool RegisterOutsideNetworks() {
    static const std::vector<qavren::bench::OutsideNetwork> networks =
        qavren::bench::ReadOutsideNetworks(kNetworks);
    for (const qavren::bench::OutsideNetwork& network : networks) {
        if (!qavren::bench::IsQuantised(network)) {
            continue;
        }
        benchmark::RegisterBenchmark(("CompileOutsideNetworkForKrix/" + network.name).c_str(),
                                     CompileOutsideNetworkForKrix, network)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return !networks.empty();
}

const bool kRegistered = RegisterOutsideNetworks();

}  // namespace
