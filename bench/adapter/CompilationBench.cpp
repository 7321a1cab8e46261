// Compilation time through the C interface: against graph size for a chain and a residual
// ladder of additions, and for a network of MobileNet's shape against copying its weights once.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "examples/MobileNetModel.h"
#include "qavren/Qavren.h"

namespace {

/// The device that the benchmarks compile for: the GPU takes every operation that they use.
const QavrenDevice* GpuDevice() {
    uint32_t count = 0;
    Check(Qavren_getDeviceCount(&count), "Qavren_getDeviceCount");
    for (uint32_t index = 0; index < count; ++index) {
        QavrenDevice* device = nullptr;
        const char* name = nullptr;
        Check(Qavren_getDevice(index, &device), "Qavren_getDevice");
        Check(QavrenDevice_getName(device, &name), "QavrenDevice_getName");
        if (std::string_view(name) == "tvx-gpu") {
            return device;
        }
    }
    return nullptr;
}

/// The page faults that the process has taken so far. A first touch of memory costs a fault per
/// page, so that fresh buffers of the weights' size can take longer than copying into them.
int64_t PageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

/// Times QavrenCompilation_finish of a finished model; creating and freeing the compilation
/// stay outside the timed region. Counts the page faults of each compilation.
void CompileRepeatedly(benchmark::State& state, QavrenModel* model) {
    const QavrenDevice* device = GpuDevice();
    if (device == nullptr) {
        state.SkipWithError("no GPU device");
        return;
    }
    int64_t faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QavrenCompilation* compilation = nullptr;
        Check(QavrenCompilation_createForDevices(model, &device, 1, &compilation),
              "QavrenCompilation_createForDevices");
        const int64_t before = PageFaults();
        state.ResumeTiming();

        Check(QavrenCompilation_finish(compilation), "QavrenCompilation_finish");

        state.PauseTiming();
        faults += PageFaults() - before;
        QavrenCompilation_free(compilation);
        state.ResumeTiming();
    }
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

enum class Shape { Chain, Ladder };

/// How far back a ladder's rung reaches for its second operand.
constexpr uint32_t kRungReach = 3;

/// A finished model of `count` additions over float32 [1, 4, 4, 8]. In a chain each adds the
/// previous value to itself; in a ladder, to the value from a few steps back.
QavrenModel* BuildAdditions(Shape shape, uint32_t count) {
    QavrenModel* model = nullptr;
    Check(QavrenModel_create(&model), "QavrenModel_create");
    const uint32_t dims[] = {1, 4, 4, 8};
    const QavrenOperandType tensor = {QAVREN_TENSOR_FLOAT32, 4, dims, 0.0F, 0};
    const QavrenOperandType scalar = {QAVREN_INT32, 0, nullptr, 0.0F, 0};
    Check(QavrenModel_addOperand(model, &scalar), "QavrenModel_addOperand");
    const int32_t none = QAVREN_FUSED_NONE;
    Check(QavrenModel_setOperandValue(model, 0, &none, sizeof(none)),
          "QavrenModel_setOperandValue");
    // values[i] is the operand of the value after i additions; values[0] is the input.
    std::vector<uint32_t> values;
    for (uint32_t step = 0; step <= count; ++step) {
        Check(QavrenModel_addOperand(model, &tensor), "QavrenModel_addOperand");
        values.push_back(step + 1);
        if (step == 0) {
            continue;
        }
        const uint32_t previous = values[step - 1];
        const uint32_t other =
            shape == Shape::Chain ? previous : values[step > kRungReach ? step - kRungReach : 0];
        const uint32_t inputs[] = {previous, other, 0};
        Check(QavrenModel_addOperation(model, QAVREN_ADD, 3, inputs, 1, &values[step]),
              "QavrenModel_addOperation");
    }
    Check(QavrenModel_identifyInputsAndOutputs(model, 1, &values.front(), 1, &values.back()),
          "QavrenModel_identifyInputsAndOutputs");
    Check(QavrenModel_finish(model), "QavrenModel_finish");
    return model;
}

void CompileAdditions(benchmark::State& state, Shape shape) {
    QavrenModel* model = BuildAdditions(shape, static_cast<uint32_t>(state.range(0)));
    CompileRepeatedly(state, model);
    QavrenModel_free(model);
    state.SetComplexityN(state.range(0));
}

void BM_CompileChain(benchmark::State& state) {
    CompileAdditions(state, Shape::Chain);
}

void BM_CompileLadder(benchmark::State& state) {
    CompileAdditions(state, Shape::Ladder);
}

BENCHMARK(BM_CompileChain)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CompileLadder)->Arg(500)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_CompileMobileNet(benchmark::State& state) {
    MobileNet network;
    BuildMobileNet(&network);
    CompileRepeatedly(state, network.model);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(MobileNetWeightBytes(&network)));
    FreeMobileNet(&network);
}

/// Copies the weights into `copy` end to end.
void CopyWeights(const MobileNet& network, char* copy) {
    for (uint32_t index = 0; index < network.constantCount; ++index) {
        std::memcpy(copy, network.constants[index], network.constantBytes[index]);
        copy += network.constantBytes[index];
    }
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
}

/// The yardstick of the compilation above: one allocation of the weights, filled. The allocator
/// hands the same memory back on every iteration, so no page is touched for the first time.
void BM_CopyMobileNetWeights(benchmark::State& state) {
    MobileNet network;
    BuildMobileNet(&network);
    const size_t bytes = MobileNetWeightBytes(&network);
    const int64_t before = PageFaults();
    for (auto _ : state) {
        const std::unique_ptr<char[]> copy(new char[bytes]);
        CopyWeights(network, copy.get());
    }
    state.counters["faults"] = benchmark::Counter(static_cast<double>(PageFaults() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    FreeMobileNet(&network);
}

/// The same copy into memory fresh from the system, as a process's first copy of its weights:
/// every page faults once.
void BM_CopyMobileNetWeightsToFreshPages(benchmark::State& state) {
    MobileNet network;
    BuildMobileNet(&network);
    const size_t bytes = MobileNetWeightBytes(&network);
    const int64_t before = PageFaults();
    for (auto _ : state) {
        void* const copy =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        CopyWeights(network, static_cast<char*>(copy));
        munmap(copy, bytes);
    }
    state.counters["faults"] = benchmark::Counter(static_cast<double>(PageFaults() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    FreeMobileNet(&network);
}

BENCHMARK(BM_CompileMobileNet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMobileNetWeights)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMobileNetWeightsToFreshPages)->Unit(benchmark::kMillisecond);

}  // namespace
