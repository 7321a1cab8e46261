// What mapping the buffers of one compiled result costs as the network grows, for each strategy,
// over a plain chain of layers and over a residual ladder, in which every layer also reads the
// output of the layer before its predecessor. The records are built once per size, outside the
// measurement.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "qavren/compiler/BufferMapper.h"
#include "qavren/compiler/IntervalColoringMapper.h"

namespace {

using qavren::compiler::AccessRecord;
using qavren::compiler::Activation;
using qavren::compiler::CompilerOptions;
using qavren::compiler::TensorCategory;
using qavren::compiler::TensorRecord;

// Times Map() of three mapper classes in four settings, and the interval colouring mapper's
// ConflictRows, on synthetic networks. NetworkOf builds a network once per pair of layer count and
// shape and hands the same const records to later runs. The enumerators' numbers are the benchmark
// arguments, cast straight from state.range, so they must agree with the ArgsProduct lists.
// MapBuffers makes a new mapper in every iteration, while ConflictGraph queries a single one
// throughout.
enum class Shape : int64_t { Chain = 0, Ladder = 1 };
enum class Strategy : int64_t { NoReuse = 0, Greedy = 1, GreedyBitmap = 2, IntervalColoring = 3 };

/// Layer i reads tensor i and writes tensor i + 1, 16 to 64 KiB each; tensor 0 is the input and
/// the last one the output.
struct Network {
    Network(uint32_t layers, Shape shape) {
        accesses.AddSequence();
        // The bound is inclusive: 500 layers need 501 tensors, because layer 499 writes tensor
        // 500.
        for (uint64_t id = 0; id <= layers; ++id) {
            const TensorCategory category = id == 0        ? TensorCategory::Input
                                            : id == layers ? TensorCategory::Output
                                                           : TensorCategory::Temporary;
            // Sizes cycle through 16, 64, 48 and 32 KiB for ids 0 to 3, so neighbouring tensors
            // always differ in size and reuse cannot count on an exact fit.
            const uint64_t size = 16384 * (1 + (id * 7) % 4);
            auto activation = std::make_unique<Activation>(
                category, size, qavren::qir::Dimensions({uint32_t(size)}),
                qavren::qir::DataType::UInt8, qavren::qir::DataType::UInt8,
                qavren::dla::TensorInfoPitch{});
            tensors.Add(id, activation);
        }
        for (uint64_t layer = 0; layer < layers; ++layer) {
            AccessRecord::CommandAccess& command = accesses.AddCommand(0);
            command.reads = {layer};
            // Layer 0 has no earlier tensor to read. In the ladder, layer 5 reads tensors 5 and 4,
            // so tensor 4 must live one layer longer than in the chain.
            if (shape == Shape::Ladder && layer >= 1) {
                command.reads.push_back(layer - 1);
            }
            command.writes = {layer + 1};
        }
    }

    TensorRecord tensors;
    AccessRecord accesses;
};

const Network& NetworkOf(uint32_t layers, Shape shape) {
    static std::map<std::pair<uint32_t, Shape>, std::unique_ptr<Network>> networks;
    // For a new key, operator[] inserts a null pointer, which the test below takes to mean that
    // the network is not built yet.
    auto& network = networks[{layers, shape}];
    if (!network) {
        network = std::make_unique<Network>(layers, shape);
    }
    return *network;
}

/// Arguments: layers, shape (0 chain, 1 ladder), strategy.
void MapBuffers(benchmark::State& state) {
    const Network& network =
        NetworkOf(static_cast<uint32_t>(state.range(0)), static_cast<Shape>(state.range(1)));
    const auto strategy = static_cast<Strategy>(state.range(2));
    CompilerOptions options;
    options.l1SizeBytes = 256 * 1024;
    options.l2SizeBytes = 0;
    // Both greedy strategies use the same mapper class; this option alone tells them apart.
    if (strategy == Strategy::GreedyBitmap) {
        options.bufferMapping = CompilerOptions::BufferMapping::GreedyBitmapL1Pool;
    }
    // A constant cost favours no candidate over another and adds next to nothing to the measured
    // time.
    const auto cost = [](const std::unordered_map<uint64_t, bool>&, uint64_t) { return 0.0; };

    size_t buffers = 0;
    for (auto _ : state) {
        // The mapper is made inside the loop, so its construction is measured with Map() and no
        // state carries over between iterations.
        std::unique_ptr<qavren::compiler::BufferMappingStrategy> mapper;
        switch (strategy) {
            case Strategy::NoReuse:
                mapper = std::make_unique<qavren::compiler::NoReuseBufferMapper>(network.tensors,
                                                                                 network.accesses);
                break;
            case Strategy::Greedy:
            case Strategy::GreedyBitmap:
                mapper = std::make_unique<qavren::compiler::GreedyBufferMapper>(
                    options, network.tensors, network.accesses, nullptr);
                break;
            case Strategy::IntervalColoring:
                mapper = std::make_unique<qavren::compiler::IntervalColoringMapper>(
                    options, network.tensors, network.accesses, cost, 0, 256, nullptr, true);
                break;
        }
        const auto map = mapper->Map();
        buffers = map->GetBuffers().size();
        benchmark::DoNotOptimize(buffers);
    }
    state.counters["buffers"] = static_cast<double>(buffers);
}

BENCHMARK(MapBuffers)
    ->ArgNames({"layers", "ladder", "strategy"})
    ->ArgsProduct({{500, 4000}, {0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

/// The interval-colouring mapper's own share: the conflict graph of every intermediate.
void ConflictGraph(benchmark::State& state) {
    const Network& network =
        NetworkOf(static_cast<uint32_t>(state.range(0)), static_cast<Shape>(state.range(1)));
    CompilerOptions options;
    options.l1SizeBytes = 256 * 1024;
    const qavren::compiler::IntervalColoringMapper mapper(
        options, network.tensors, network.accesses,
        [](const std::unordered_map<uint64_t, bool>&, uint64_t) { return 0.0; }, 0, 256, nullptr,
        true);
    std::vector<uint32_t> nodes;
    // Leaves out tensor 0 and the last one, the input and the output: 500 layers give nodes 1 to
    // 499. Adding to node, rather than subtracting from the size, avoids unsigned wraparound.
    for (uint32_t node = 1; node + 1 < network.tensors.size(); ++node) {
        nodes.push_back(node);
    }
    size_t edges = 0;
    for (auto _ : state) {
        // Starts again in each pass, so the counter reports the total of one pass, whatever the
        // number of iterations.
        edges = 0;
        for (const auto& row : mapper.ConflictRows(nodes)) {
            edges += row.size();
        }
        benchmark::DoNotOptimize(edges);
    }
    state.counters["edges"] = static_cast<double>(edges);
}

BENCHMARK(ConflictGraph)
    ->ArgNames({"layers", "ladder"})
    ->ArgsProduct({{500, 4000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
