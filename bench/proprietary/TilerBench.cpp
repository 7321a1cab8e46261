// Tiling every convolution-family command of a network of MobileNet-v2's shape at 224 x 224:
// the stem, the inverted residual blocks (expansion, depthwise and projection convolutions), the
// last 1 x 1 convolution and the classifier, built as command infos and tiled in one run; and
// fusing the neighbours of the same network, each command reading the one before.

#include <benchmark/benchmark.h>

#include <vector>

#include "qavren/proprietary/krix/target/CommandFusion.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/proprietary/krix/TilingBench.h"

namespace qavren::krix::V1_X::tile {
namespace {

using qir::DataType;

/// 4000 MB/s at 800 MHz, optimisation level 3.
constexpr TileOptions kOptions{uint64_t{3} << 32 | uint64_t{800} << 16 | 4000};

/// The commands, each reading a fresh input, or with `chained` each the output of the one before
/// (the classifier reads a fresh input).
std::vector<ci::CommandInfo*> MobileNetV2Commands(test::TilingBench& bench, bool chained = false) {
    // The element type shared by the inputs and the classifier.
    constexpr DataType kType = DataType::Float16;
    std::vector<ci::CommandInfo*> commands;
    NNCube extent{224, 224, 3};
    qir::Tensor* input = bench.Input(extent, kType);
    // Picks the input of the command to come. It must run after the new command is pushed and
    // `extent` is updated: the chained case reads `commands.back()`, the other shapes a fresh
    // tensor by `extent`.
    const auto next = [&] {
        if (chained) {
            input = test::TilingBench::Output(commands.back());
        } else {
            input = bench.Input(extent, kType);
        }
    };
    const auto conv = [&](uint32_t channels, uint32_t filter, uint32_t stride) {
        // Half the filter on every side: a 3 x 3 filter gets 1, a 1 x 1 filter gets 0.
        const uint32_t pad = filter / 2;
        commands.push_back(
            bench.Conv(input, channels, {filter, filter}, {stride, stride}, {pad, pad, pad, pad}));
        extent = {test::TilingBench::Slide(extent.width, pad, pad, filter, stride),
                  test::TilingBench::Slide(extent.height, pad, pad, filter, stride), channels};
        next();
    };
    // Depthwise convolution keeps the channel count, so only the width and height of `extent`
    // change.
    const auto depthwise = [&](uint32_t stride) {
        commands.push_back(bench.Depthwise(input, {3, 3}, {stride, stride}, {1, 1, 1, 1}));
        extent = {test::TilingBench::Slide(extent.width, 1, 1, 3, stride),
                  test::TilingBench::Slide(extent.height, 1, 1, 3, stride), extent.channel};
        next();
    };
    conv(32, 3, 2);
    struct Stage {
        uint32_t expansion;
        uint32_t channels;
        uint32_t repeats;
        uint32_t stride;
    };
    // Each row is expansion, channels, repeats and first stride. The first row's one block gives 2
    // commands and the other 16 blocks 3 each; with the stem, the last convolution and the
    // classifier that makes 1 + 2 + 48 + 1 + 1 = 53 commands.
    for (const Stage& stage :
         {Stage{1, 16, 1, 1}, Stage{6, 24, 2, 2}, Stage{6, 32, 3, 2}, Stage{6, 64, 4, 2},
          Stage{6, 96, 3, 1}, Stage{6, 160, 3, 2}, Stage{6, 320, 1, 1}}) {
        for (uint32_t repeat = 0; repeat < stage.repeats; ++repeat) {
            // An expansion of 1 would leave the channels as they are, so that block starts at its
            // depthwise convolution.
            if (stage.expansion != 1) {
                // `extent.channel` is still the previous block's output here: the first block of
                // the 24-channel stage expands 16 to 96, the second 24 to 144.
                conv(extent.channel * stage.expansion, 1, 1);
            }
            // Only a stage's first block applies its stride; the repeats keep the size.
            depthwise(repeat == 0 ? stage.stride : 1);
            conv(stage.channels, 1, 1);
        }
    }
    conv(1280, 1, 1);
    commands.push_back(bench.FullyConnected(1, 1280, 1000, kType));
    return commands;
}

// Times the tiling alone. The commands are built once and shared by the iterations, and the
// argument is the thread count given to the tiler.
void TileMobileNetV2(benchmark::State& state) {
    test::TilingBench bench(compiler::TargetId::KRIX_2_1);
    const std::vector<ci::CommandInfo*> commands = MobileNetV2Commands(bench);
    const auto threads = static_cast<uint32_t>(state.range(0));
    size_t untiled = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (ci::CommandInfo* command : commands) {
            // Drops the previous iteration's tiling outside the measured time, so that each run
            // starts from untiled commands.
            command->mTileEncodeConfigs.reset();
        }
        state.ResumeTiming();
        untiled = TileCommands(bench.GetKind(), kOptions, commands, threads).size();
    }
    if (untiled != 0) {
        state.SkipWithError("a command of the network found no tiling");
    }
    state.counters["commands"] = static_cast<double>(commands.size());
    // An inverted rate, which is the time per command in seconds: 53 commands in 5.3 ms would show
    // as 0.0001.
    state.counters["per_command"] = benchmark::Counter(
        static_cast<double>(commands.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Real time matters for the run with 3 threads, since the default CPU time covers the main thread
// only.
BENCHMARK(TileMobileNetV2)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The command fusion pass over the tiled chain: every candidate pair asked of the pair tiler,
/// and the pairs that fit tiled together.
void FuseMobileNetV2(benchmark::State& state) {
    test::TilingBench bench(compiler::TargetId::KRIX_2_1);
    // Chained, so that neighbours share a tensor; with fresh inputs no command would read the
    // output of the one before.
    const std::vector<ci::CommandInfo*> commands = MobileNetV2Commands(bench, true);
    for (const ci::CommandInfo* command : commands) {
        for (const ci::IOTensor& view : command->mIOTensors) {
            if (view.IsEmpty()) {
                continue;
            }
            const qir::Dimensions dims =
                qir::Dimensions::NormalizeTo4D(view.mTensor->GetShape().GetDimensions());
            // The width and height pitches are the plain extents, while the channels round up to a
            // multiple of 16: 3 becomes 16, 24 becomes 32 and 1000 becomes 1008.
            bench.GetList().SetTensorPitch(view.mTensor,
                                           {dims[qir::Dimensions::W], dims[qir::Dimensions::H],
                                            (dims[qir::Dimensions::C] + 15) / 16 * 16});
        }
    }
    const compiler::CompilerOptions options;
    size_t pairs = 0;
    size_t depthwisePairs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the tiling and both fusion marks left by the iteration before, since the commands
        // are reused.
        for (ci::CommandInfo* command : commands) {
            command->mTileEncodeConfigs.reset();
            command->mFusedWithNext = 0;
            command->mFusedWithPrev = 0;
        }
        // The pass works on tiled commands, so they are tiled again first, untimed and with
        // options derived from the same `options` that the pass gets.
        TileCommands(bench.GetKind(), GetTileOptions(options), commands, 1);
        state.ResumeTiming();
        ci::CommandFusionPass(0, options).Run(bench.GetList());
        // Restarted in each iteration, so the counters report one run's pairs and not a sum over
        // the iterations.
        pairs = 0;
        depthwisePairs = 0;
        for (const ci::CommandInfo* command : commands) {
            // Adds up the mark towards the next command alone; adding `mFusedWithPrev` too would
            // count a pair from both ends.
            pairs += command->mFusedWithNext;
            // Counts the pairs whose first command is the depthwise one.
            if (command->GetLayer().GetKind() == qir::Layer::Kind::DepthwiseConv2DLayer) {
                depthwisePairs += command->mFusedWithNext;
            }
        }
    }
    state.counters["commands"] = static_cast<double>(commands.size());
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["depthwise_pairs"] = static_cast<double>(depthwisePairs);
}

BENCHMARK(FuseMobileNetV2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qavren::krix::V1_X::tile
