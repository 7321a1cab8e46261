// The support queries of the quantised network of MobileNet v2's shape, one for each device, as
// a caller choosing its devices makes them: the GPU refuses every layer, so its query writes the
// GPU's target report to the log, line by line. Run with ANDROID_LOG_TAGS='*:s' to time them when
// the log's filter drops the report.

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "examples/QuantisedNetworks.h"

namespace {

const QavrenDevice* FindDevice(std::string_view wanted) {
    uint32_t count = 0;
    if (Qavren_getDeviceCount(&count) != QAVREN_SUCCESS) {
        return nullptr;
    }
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        if (Qavren_getDevice(index, &device) == QAVREN_SUCCESS &&
            QavrenDevice_getName(device, &name) == QAVREN_SUCCESS && wanted == name) {
            return device;
        }
    }
    return nullptr;
}

void QueryQuantisedMobileNetV2ForEachDevice(benchmark::State& state) {
    const QavrenDevice* const devices[] = {FindDevice("tvx-krix"), FindDevice("tvx-gpu")};
    QuantisedNetwork network;
    if (devices[0] == nullptr || devices[1] == nullptr || !BuildQuantisedMobileNetV2(&network)) {
        state.SkipWithError("a device is missing, or the model could not be built");
        return;
    }
    const auto flags = std::make_unique<bool[]>(network.operationCount);
    for (auto _ : state) {
        for (const QavrenDevice* device : devices) {
            if (QavrenModel_getSupportedOperationsForDevices(network.model, &device, 1,
                                                             flags.get()) != QAVREN_SUCCESS) {
                state.SkipWithError("the support query failed");
                break;
            }
        }
    }
    state.counters["operations"] = network.operationCount;
    FreeQuantisedNetwork(&network);
}

BENCHMARK(QueryQuantisedMobileNetV2ForEachDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
