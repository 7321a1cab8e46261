// Networks compiled for two KRIX cores through the C interface and run on the functional model:
// the split streams give the single core's bytes whichever core runs first.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/runtime/Environment.h"
#include "tests/host/ZovsysProgram.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCancelled =
    "Force dual core mode is cancelled since the model can't be splitted.";

const std::vector<uint32_t> kBlock = {1, 8, 8, 16};
const std::vector<uint32_t> kFilter = {16, 3, 3, 16};

/// A 3x3 convolution that keeps the plane.
NetworkOperation Convolution(uint32_t input, uint32_t filter, uint32_t output) {
    return {
        QAVREN_CONV_2D, {input, filter, filter + 1}, {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE}, output};
}

/// The tensors of `count` convolutions after the input: filter, bias and result each.
std::vector<TensorSpec> ConvolutionTensors(uint32_t count) {
    std::vector<TensorSpec> tensors = {{kBlock, 3}};
    for (uint32_t layer = 0; layer < count; ++layer) {
        const float filterScale = 0.0078125f / static_cast<float>(1 + layer % 2);
        const float inputScale = layer == 0 ? kScale : 0.0625f;
        tensors.push_back({kFilter, 5 - static_cast<int32_t>(layer), filterScale, true});
        tensors.push_back({{16}, 0, inputScale * filterScale, true, true});
        tensors.push_back({kBlock, -4 + static_cast<int32_t>(layer), 0.0625f});
    }
    return tensors;
}

struct DualCoreCase {
    const char* name;
    std::vector<TensorSpec> tensors;
    std::vector<NetworkOperation> operations;
    /// The two cores' streams replace the single one.
    bool split;
    /// Per core, each command's number and its done and wait registers, with ">" after the first
    /// command of a fused pair.
    const char* layout = "";
};

/// 0 -> 1, 0 -> 2 -> 3, (1, 3) -> 4: two branches from the first convolution that meet in a sum.
DualCoreCase Diamond() {
    std::vector<TensorSpec> tensors = ConvolutionTensors(4);
    tensors.push_back({kBlock, 1, 0.125f});
    return {"Diamond",
            tensors,
            {Convolution(0, 1, 3),
             Convolution(3, 4, 6),
             Convolution(3, 7, 9),
             Convolution(9, 10, 12),
             {QAVREN_ADD, {6, 12}, {QAVREN_FUSED_NONE}, 13}},
            true,
            // The sum joins the last convolution: core 1 runs the chain of two convolutions
            // after the first one signals it, and signals the sum on core 0 in turn.
            "1:2/0 2:0/2 | 1:0/1 2:1/0 | "};
}

/// Two diamonds one after the other: the single core reuses the first one's buffers in the
/// second, which the cores may run while the other still reads them.
DualCoreCase TwoDiamonds() {
    std::vector<TensorSpec> tensors = ConvolutionTensors(8);
    // The fifth convolution reads the first sum, of scale 0.125.
    tensors[14].scale = 0.125f * tensors[13].scale;
    tensors.push_back({kBlock, 1, 0.125f});
    tensors.push_back({kBlock, -2, 0.125f});
    return {"TwoDiamonds",
            tensors,
            {Convolution(0, 1, 3),
             Convolution(3, 4, 6),
             Convolution(3, 7, 9),
             Convolution(9, 10, 12),
             {QAVREN_ADD, {6, 12}, {QAVREN_FUSED_NONE}, 25},
             Convolution(25, 13, 15),
             Convolution(15, 16, 18),
             Convolution(15, 19, 21),
             Convolution(21, 22, 24),
             {QAVREN_ADD, {18, 24}, {QAVREN_FUSED_NONE}, 26}},
            true,
            // Each diamond as above, the cores swapping roles: the first sum on core 0 signals
            // the fifth convolution on core 1, whose branches go to core 0 (the chain) and
            // core 1 (the sum).
            "1:2/0 2:2/2 3:0/2 4:2/0 | 1:0/1 2:1/0 3:1/1 4:0/1 | "};
}

/// The diamond with a fused pair on one branch: a 3x3 convolution into a pointwise one, which
/// the cores move as one, then a convolution that the sum joins.
DualCoreCase FusedBranch() {
    std::vector<TensorSpec> tensors = ConvolutionTensors(5);
    tensors[7].dims = {16, 1, 1, 16};
    tensors.push_back({kBlock, 1, 0.125f});
    return {"FusedBranch",
            tensors,
            {Convolution(0, 1, 3),
             Convolution(3, 4, 6),
             {QAVREN_CONV_2D, {6, 7, 8}, {0, 0, 0, 0, 1, 1, QAVREN_FUSED_NONE}, 9},
             Convolution(9, 10, 12),
             Convolution(3, 13, 15),
             {QAVREN_ADD, {12, 15}, {QAVREN_FUSED_NONE}, 16}},
            true,
            // The branches are the pair and the convolution beside it: the first convolution
            // signals the pair on core 1, which signals the sum in turn; the pair ends core 1's
            // stream, and its first command carries the final done.
            "1:2/0 2:0/0 3:0/2 | 1:1/1> 2:0/0 | "};
}

/// Three convolutions, each reading the one before: nothing can run at once.
DualCoreCase Chain() {
    return {"Chain",
            ConvolutionTensors(3),
            {Convolution(0, 1, 3), Convolution(3, 4, 6), Convolution(6, 7, 9)},
            false};
}

using Stream = std::vector<krix::V1_X::Command>;

/// The commands of a program's first accelerator meta: the single core's, then cores 0 and 1.
std::vector<Stream> MetaStreams(const uint8_t* program) {
    const auto metas = ProgramBytes::Get<uint32_t>(program, 32);
    for (uint32_t index = 0; index < metas; ++index) {
        const auto meta = ProgramBytes::Get<uint32_t>(program, 44 + 4 * index);
        if (ProgramBytes::Get<uint32_t>(program, meta) != 2) {
            continue;
        }
        std::vector<Stream> streams;
        for (uint32_t object = 0; object < 3; ++object) {
            const auto section = ProgramBytes::Get<uint32_t>(program, meta + 36 + 4 * object);
            const auto bytes = ProgramBytes::Get<uint64_t>(program, section);
            const auto count = ProgramBytes::Get<uint32_t>(program, section + 20);
            Stream& stream = streams.emplace_back(count);
            if (count != 0) {
                std::memcpy(stream.data(), program + bytes, count * sizeof(krix::V1_X::Command));
            }
        }
        return streams;
    }
    return {};
}

/// The bytes of the compilation's program in device memory; null before it is written.
const uint8_t* ProgramOf(const Compilation& compilation) {
    Environment& environment = compilation.Prepared().GetEnvironment();
    const dla::CompiledNetwork* network = environment.GetCompiledNetwork();
    for (const std::unique_ptr<dla::CompiledGraph>& graph : network->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            if (platforms::zovsys::V1_0::RizizECompiledResult::Of(*result) == nullptr) {
                continue;
            }
            const DeviceMemoryManager& manager =
                environment.GetExecutor().GetDeviceMemoryManager(result->GetTargetKind());
            const auto* program = static_cast<const uint8_t*>(result->GetCodeBuffer(manager, 0));
            if (program != nullptr) {
                return program;
            }
        }
    }
    return nullptr;
}

/// The streams of the accelerator meta of the compilation's program.
std::vector<Stream> ProgramStreams(const Compilation& compilation) {
    const uint8_t* program = ProgramOf(compilation);
    return program != nullptr ? MetaStreams(program) : std::vector<Stream>();
}

struct Outcome {
    std::vector<uint8_t> output;
    std::string log;
    /// The single core's commands, then those of cores 0 and 1.
    std::vector<Stream> streams;
    /// The target sizes of the accelerator result's buffers, those that a remapper adds last.
    std::vector<uint64_t> buffers;
};

/// The target sizes of the buffers of the compilation's first accelerator result.
std::vector<uint64_t> BufferSizes(const Compilation& compilation) {
    const std::vector<dla::CompiledResult*> results =
        KrixResults(*compilation.Prepared().GetEnvironment().GetCompiledNetwork());
    std::vector<uint64_t> sizes;
    if (!results.empty()) {
        for (const dla::MemoryMap::BufferInfo& buffer :
             results.front()->GetMemoryMap().GetBuffers()) {
            sizes.push_back(buffer.targetSize);
        }
    }
    return sizes;
}

/// Runs a finished compilation once; the output stays empty when a step fails.
Outcome RunCompiled(const Compilation& compilation, const std::vector<uint8_t>& input,
                    size_t outputSize) {
    Outcome run;
    const LogCapture capture;
    run.output = RunOnce(compilation, {input}, outputSize);
    if (!run.output.empty()) {
        run.streams = ProgramStreams(compilation);
        run.buffers = BufferSizes(compilation);
    }
    run.log = capture.Text();
    return run;
}

/// Compiles the network for the accelerator alone, verifies its commands and runs it once.
Outcome RunNetwork(const DualCoreCase& network, const std::vector<uint8_t>& input,
                   size_t outputSize) {
    const Model model(network.tensors, network.operations, Type::UInt8);
    const Compilation compilation(model.Get(), {.options = ""});
    if (compilation.result != QAVREN_SUCCESS) {
        return {.output = {}, .log = compilation.log, .streams = {}, .buffers = {}};
    }
    VerifiedSteps(compilation);
    Outcome run = RunCompiled(compilation, input, outputSize);
    run.log = compilation.log + run.log;
    return run;
}

using krix::V1_X::RegFieldId;
using krix::V1_X::RegId;

/// Whether the command signals core `core` when done, and waits for its signal before it starts.
bool Signals(const krix::V1_X::Command& command, uint32_t core) {
    return command.Get(core == 0 ? RegFieldId::Krix0ExtSwcmdDone : RegFieldId::Krix1ExtSwcmdDone);
}
bool Waits(const krix::V1_X::Command& command, uint32_t core) {
    return command.Get(core == 0 ? RegFieldId::Krix0WaitExtSwcmdDone
                                 : RegFieldId::Krix1WaitExtSwcmdDone);
}

/// The two cores share the single core's commands, each numbered from 1, and every wait of one
/// core has a signal of the other.
void ExpectSplit(const DualCoreCase& network, const Stream& single,
                 const std::vector<Stream>& streams) {
    if (!network.split) {
        EXPECT_TRUE(streams[1].empty());
        EXPECT_TRUE(streams[2].empty());
        return;
    }
    ASSERT_FALSE(streams[1].empty());
    ASSERT_FALSE(streams[2].empty());
    EXPECT_EQ(streams[1].size() + streams[2].size(), single.size());
    size_t signals[2] = {0, 0};
    size_t waits[2] = {0, 0};
    for (uint32_t core = 0; core < 2; ++core) {
        const Stream& stream = streams[1 + core];
        // The last group's first command ends the core's work.
        size_t last = stream.size() - 1;
        if (last > 0 && stream[last - 1].Get(RegFieldId::LayerEnd) == 0) {
            --last;
        }
        for (size_t position = 0; position < stream.size(); ++position) {
            EXPECT_EQ(stream[position].Get(RegFieldId::SwcmdId), position + 1);
            EXPECT_EQ(stream[position].Get(RegFieldId::SwcmdFinishIntEn),
                      position == last ? 1u : 0u);
            signals[core] += Signals(stream[position], 1 - core) ? 1 : 0;
            waits[core] += Waits(stream[position], 1 - core) ? 1 : 0;
        }
    }
    EXPECT_EQ(signals[0], waits[1]);
    EXPECT_EQ(signals[1], waits[0]);
    EXPECT_GE(signals[0] + signals[1], 1u);
    std::string layout;
    for (uint32_t core = 0; core < 2; ++core) {
        for (const krix::V1_X::Command& command : streams[1 + core]) {
            layout += std::to_string(command.Get(RegFieldId::SwcmdId)) + ":" +
                      std::to_string(command.GetRegister(krix::V1_X::RegId::GeneralCtrl2)) + "/" +
                      std::to_string(command.GetRegister(krix::V1_X::RegId::GeneralCtrl3)) +
                      (command.Get(RegFieldId::LayerEnd) == 0 ? "> " : " ");
        }
        layout += "| ";
    }
    EXPECT_EQ(layout, network.layout);
}

/// A remapper of the split streams: the switch that chooses it (none for the default one), and
/// what it logs when it runs.
struct Remapper {
    const char* name;
    std::optional<std::string> bitmap;
    std::optional<std::string> intervalColoring;
    const char* log;
    /// Whether it places the network's intermediate tensors away from where the single core has
    /// them; none where that depends on the compile's own plan.
    std::optional<bool> moves;
};

const Remapper kRemappers[] = {
    {"Default", std::nullopt, std::nullopt, "", false},
    {"Bitmap", "1", std::nullopt, "Enable Experimental Feature BitmapRemapper.", true},
    // It takes precedence over the bitmap remapper. Its on-chip plan may be the compile's own.
    {"IntervalColoring", "1", "1", "", std::nullopt},
};

/// The output addresses of the streams' commands, in ascending order.
std::vector<uint32_t> OutputAddresses(std::span<const Stream> streams) {
    std::vector<uint32_t> addresses;
    for (const Stream& stream : streams) {
        for (const krix::V1_X::Command& command : stream) {
            addresses.push_back(command.GetRegister(krix::V1_X::RegId::OutputActiAddr));
        }
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

class DualCoreRun : public ::testing::TestWithParam<DualCoreCase> {};

TEST_P(DualCoreRun, GivesTheSingleCoresBytesWhicheverCoreStarts) {
    const DualCoreCase& network = GetParam();
    const qir::Shape inputShape = ShapeOf(network.tensors[0], Type::UInt8);
    const std::vector<uint8_t> input =
        BytesOf(testing::MakeArray(inputShape, InputValues(inputShape, 3)), inputShape);
    const size_t outputSize = inputShape.GetDimensions().GetSize();
    const Outcome single = RunNetwork(network, input, outputSize);
    ASSERT_EQ(single.output.size(), outputSize) << single.log;

    const ScopedEnv multiCore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    const ScopedEnv cores("TVXNN_ADAPTER_KRIX_CORE_NUM", "2");
    for (const Remapper& remapper : kRemappers) {
        for (const char* schedule : {"1,0", "1,1", "3,1"}) {
            SCOPED_TRACE(std::string(remapper.name) + " " + schedule);
            const ScopedEnv bitmap("TVXNN_ENABLE_BITMAP_REMAPPER", remapper.bitmap);
            const ScopedEnv intervalColoring("TVXNN_KRIX_ENABLE_ICREMAPPER",
                                             remapper.intervalColoring);
            const ScopedEnv turns("QAVREN_ZOVSYS_SCHEDULE", schedule);
            const Outcome dual = RunNetwork(network, input, outputSize);
            EXPECT_EQ(dual.output, single.output) << schedule << "\n" << dual.log;
            ASSERT_EQ(dual.streams.size(), 3u);
            ExpectSplit(network, single.streams[0], dual.streams);
            if (network.split) {
                EXPECT_THAT(dual.log, Not(HasSubstr(kCancelled)));
                EXPECT_THAT(dual.log, HasSubstr(remapper.log));
                if (remapper.moves) {
                    EXPECT_EQ(OutputAddresses(std::span(dual.streams).subspan(1)) ==
                                  OutputAddresses(std::span(dual.streams).first(1)),
                              !*remapper.moves);
                }
            } else {
                EXPECT_THAT(dual.log, HasSubstr(kCancelled));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, DualCoreRun,
                         ::testing::Values(Diamond(), TwoDiamonds(), FusedBranch(), Chain()),
                         [](const auto& info) { return std::string(info.param.name); });

// Per-operation profiling steps through the single core's stream; the program keeps its split
// streams and its core mode for the runs after it.
TEST(DualCoreRun, PerOperationProfilingGivesTheSingleCoresBytesAndKeepsTheSplit) {
    const DualCoreCase network = Diamond();
    const qir::Shape inputShape = ShapeOf(network.tensors[0], Type::UInt8);
    const std::vector<uint8_t> input =
        BytesOf(testing::MakeArray(inputShape, InputValues(inputShape, 5)), inputShape);
    const size_t outputSize = inputShape.GetDimensions().GetSize();
    const Outcome single = RunNetwork(network, input, outputSize);
    ASSERT_EQ(single.output.size(), outputSize) << single.log;

    const ScopedEnv multiCore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    const ScopedEnv cores("TVXNN_ADAPTER_KRIX_CORE_NUM", "2");
    const Model model(network.tensors, network.operations, Type::UInt8);
    const Compilation compilation(model.Get(), {.options = ""});
    ASSERT_EQ(compilation.result, QAVREN_SUCCESS) << compilation.log;
    VerifiedSteps(compilation);
    const Outcome plain = RunCompiled(compilation, input, outputSize);
    EXPECT_EQ(plain.output, single.output) << plain.log;
    ASSERT_EQ(plain.streams.size(), 3u);
    ExpectSplit(network, single.streams[0], plain.streams);
    // Bits 62 and 63 of the header's flags: 2, both cores.
    const auto coreMode = [&] {
        return ProgramBytes::Get<uint64_t>(ProgramOf(compilation), 24) >> 62;
    };
    EXPECT_EQ(coreMode(), 2u);
    for (const char* schedule : {"1,0", "1,1"}) {
        SCOPED_TRACE(schedule);
        const ScopedEnv turns("QAVREN_ZOVSYS_SCHEDULE", schedule);
        {
            const ScopedEnv profile("TVXNN_PER_OP_PROFILE", "1");
            const Outcome profiled = RunCompiled(compilation, input, outputSize);
            EXPECT_EQ(profiled.output, single.output) << profiled.log;
        }
        EXPECT_EQ(coreMode(), 2u);
        const Outcome after = RunCompiled(compilation, input, outputSize);
        EXPECT_EQ(after.output, single.output) << after.log;
        ASSERT_EQ(after.streams.size(), 3u);
        for (uint32_t stream = 0; stream < 3; ++stream) {
            ASSERT_EQ(after.streams[stream].size(), plain.streams[stream].size());
            EXPECT_EQ(std::memcmp(after.streams[stream].data(), plain.streams[stream].data(),
                                  after.streams[stream].size() * sizeof(krix::V1_X::Command)),
                      0)
                << stream;
        }
    }
}

/// A convolution of `input` into a new plane of `channels` channels, its filter and bias added
/// to the tensors before it.
NetworkOperation AddConvolution(std::vector<TensorSpec>& tensors, uint32_t input,
                                uint32_t channels) {
    const auto filter = static_cast<uint32_t>(tensors.size());
    const float filterScale = 0.0078125f;
    tensors.push_back({{channels, 3, 3, tensors[input].dims[3]},
                       5 - static_cast<int32_t>(filter % 7),
                       filterScale,
                       true});
    tensors.push_back({{channels}, 0, tensors[input].scale * filterScale, true, true});
    tensors.push_back({{1, 8, 8, channels}, -2, 0.0625f});
    return Convolution(input, filter, filter + 2);
}

/// Core 0 runs A (32 channels), B and the concatenation's upper half, core 1 C, D, its lower half
/// and the convolution that reads it. One core puts the concatenation where A was and C where B
/// was: on two cores the lower half and C collide with A and B, written at the same time, and
/// move. C's new buffer is free again once D has read it, and the concatenation takes it, grown
/// from 1 KiB to 2 KiB; but core 0 writes the upper half there whatever core 1 does with C.
DualCoreCase ConcatenatedHalves() {
    std::vector<TensorSpec> tensors = {{kBlock, 3}};
    std::vector<NetworkOperation> operations;
    const auto convolve = [&](uint32_t input, uint32_t channels) {
        operations.push_back(AddConvolution(tensors, input, channels));
        return operations.back().output;
    };
    const uint32_t a = convolve(0, 32);
    const uint32_t upper = convolve(convolve(a, 16), 16);
    const uint32_t lower = convolve(convolve(convolve(0, 16), 16), 16);
    tensors.push_back({{1, 8, 8, 32}, -2, 0.0625f});
    const auto halves = static_cast<uint32_t>(tensors.size() - 1);
    operations.push_back({QAVREN_CONCATENATION, {lower, upper}, {3}, halves});
    convolve(halves, 16);
    return {"ConcatenatedHalves", tensors, operations, true};
}

TEST(DualCoreRepair, GivesTheReferenceValuesWhenHalvesOfAConcatenationShareAReusedBuffer) {
    const DualCoreCase network = ConcatenatedHalves();
    const Model model(network.tensors, network.operations, Type::UInt8);
    const qir::Shape outputShape = ShapeOf(network.tensors.back(), Type::UInt8);
    const size_t outputSize = outputShape.GetDimensions().GetSize();
    const Outcome single = RunNetwork(network, model.Inputs()[0], outputSize);
    ASSERT_EQ(single.output.size(), outputSize) << single.log;
    ExpectValues(single.output, outputShape, model.Reference());

    const ScopedEnv multiCore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    const ScopedEnv cores("TVXNN_ADAPTER_KRIX_CORE_NUM", "2");
    for (const Remapper& remapper : kRemappers) {
        // Without the repair, the third order gives other bytes.
        for (const char* schedule : {"1,0", "1,1", "3,0", "3,1"}) {
            SCOPED_TRACE(std::string(remapper.name) + " " + schedule);
            const ScopedEnv bitmap("TVXNN_ENABLE_BITMAP_REMAPPER", remapper.bitmap);
            const ScopedEnv intervalColoring("TVXNN_KRIX_ENABLE_ICREMAPPER",
                                             remapper.intervalColoring);
            const ScopedEnv turns("QAVREN_ZOVSYS_SCHEDULE", schedule);
            const Outcome dual = RunNetwork(network, model.Inputs()[0], outputSize);
            EXPECT_EQ(dual.output, single.output) << dual.log;
            ASSERT_EQ(dual.streams.size(), 3u);
            DualCoreCase split = network;
            // The opt-in remappers keep the tensors apart and add no sync.
            const bool repairs = !remapper.bitmap;
            // The split's sync, the upper half before the reader; and the repair's, D before the
            // upper half.
            split.layout = repairs ? "1:0/0 2:0/0 3:2/2 | 1:0/0 2:1/0 3:0/0 4:0/1 | "
                                   : "1:0/0 2:0/0 3:2/0 | 1:0/0 2:0/0 3:0/0 4:0/1 | ";
            ExpectSplit(split, single.streams[0], dual.streams);
            // Both halves are written, and read, in one buffer.
            const uint32_t base = dual.streams[2][2].GetRegister(RegId::OutputActiAddr);
            EXPECT_EQ(dual.streams[1][2].GetRegister(RegId::OutputActiAddr), base + 16);
            EXPECT_EQ(dual.streams[2][3].GetRegister(RegId::InputActiAddr), base);
            if (repairs) {
                // The remapper's buffers come last: the concatenation's, C's grown, and C's own.
                ASSERT_GE(dual.buffers.size(), 2u);
                EXPECT_THAT(std::span(dual.buffers).last(2), ::testing::ElementsAre(0x800, 0x400));
            }
        }
    }
}

TEST(DualCoreHint, IsStoredWithTheResultAndSplitsTheRestoredStream) {
    const DualCoreCase network = Diamond();
    const qir::Shape inputShape = ShapeOf(network.tensors[0], Type::UInt8);
    const std::vector<uint8_t> input =
        BytesOf(testing::MakeArray(inputShape, InputValues(inputShape, 3)), inputShape);
    const size_t outputSize = inputShape.GetDimensions().GetSize();
    const Outcome single = RunNetwork(network, input, outputSize);
    ASSERT_EQ(single.output.size(), outputSize) << single.log;

    const ScopedEnv multiCore("TVXNN_KRIX_ENABLE_MULTI_CORE", "1");
    const ScopedEnv cores("TVXNN_ADAPTER_KRIX_CORE_NUM", "2");
    const Model model(network.tensors, network.operations, Type::UInt8);
    std::string blob;
    std::unique_ptr<krix::MulticoreHint> hint;
    {
        const Compilation compilation(model.Get(), {.options = ""});
        ASSERT_EQ(compilation.result, QAVREN_SUCCESS) << compilation.log;
        VerifiedSteps(compilation);
        blob = compilation.Blob();
        ASSERT_FALSE(blob.empty());
        const std::vector<dla::CompiledResult*> results =
            KrixResults(*compilation.Prepared().GetEnvironment().GetCompiledNetwork());
        ASSERT_FALSE(results.empty());
        const dla::CompiledResult* result = results.front();
        for (const dla::RawSection& section : result->GetRawSections()) {
            if (section.GetKind() == dla::SectionKind::Reserved1) {
                hint = dla::MulticoreHintSection::Deserialize(section);
            }
        }
        ASSERT_NE(hint, nullptr);
        // The transfer sizes of the compile, by tensor id: the bound tensors move bytes.
        uint64_t moved = 0;
        for (const dla::Binding& binding :
             result->GetCodeInfoTable().at(0).mBindings.GetBindings()) {
            moved += hint->mTransferSizeMap.GetAccessSize(binding.mObjId);
        }
        EXPECT_GT(moved, 0u);
    }
    // The sum's command reads both branches; the convolutions on the chain read one each.
    const std::vector<std::vector<uint8_t>> depMap = {
        {0, 1, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}};
    EXPECT_EQ(hint->mDepMap, depMap);
    EXPECT_TRUE(hint->mBigBranchHeads.empty());

    QavrenModel* restoredModel = nullptr;
    QavrenCompilation* restoredHandle = nullptr;
    ASSERT_EQ(QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restoredHandle, blob.data(),
                                                     blob.size()),
              0);
    Outcome run;
    {
        const Compilation restored(restoredHandle);
        EXPECT_EQ(VerifiedSteps(restored).size(), 1u);
        run = RunCompiled(restored, input, outputSize);
    }
    QavrenModel_free(restoredModel);
    EXPECT_EQ(run.output, single.output) << run.log;
    ASSERT_EQ(run.streams.size(), 3u);
    ExpectSplit(network, single.streams[0], run.streams);
}

}  // namespace
}  // namespace qavren::test
