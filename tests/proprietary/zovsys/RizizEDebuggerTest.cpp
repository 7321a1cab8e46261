// The micro-processor's debugger on a network compiled for KRIX through the C interface and run
// on the functional model: per-operation profiling, step execution from the console, and the
// console's commands. Each run leaves the program as it found it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/proprietary/zovsys/DeviceDebugger.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/proprietary/zovsys/RizizEDebugger.h"
#include "qavren/proprietary/zovsys/RizizEDevice.h"
#include "qavren/runtime/Environment.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/proprietary/zovsys/KrixNetwork.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProfiledChild.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

using platforms::zovsys::V1_0::RizizECompiledResult;
using platforms::zovsys::V1_0::RizizEDebugger;
using platforms::zovsys::V1_0::RizizEDevice;
using ::testing::HasSubstr;

const std::vector<uint32_t> kPlane = {1, 8, 8, 16};
const std::vector<uint32_t> kFilter = {16, 3, 3, 16};
constexpr size_t kPlaneBytes = 8 * 8 * 16;

/// A 3x3 convolution of `input`, by the filter and bias after it, that keeps the plane.
NetworkOperation Convolution(uint32_t input, bool relu) {
    return {QAVREN_CONV_2D,
            {input, input + 1, input + 2},
            {1, 1, 1, 1, 1, 1, relu ? QAVREN_FUSED_RELU : QAVREN_FUSED_NONE},
            input + 3};
}

/// The filter of convolution `layer` and its bias, for an input of scale `inputScale`: codes
/// around the zero point 128, and sums of 37 a channel from -200.
std::vector<TensorSpec> FilterAndBias(uint32_t layer, float inputScale) {
    constexpr float kFilterScale = 0.0078125f;
    TensorSpec filter = {kFilter, 0, kFilterScale, true};
    for (size_t index = 0; index < kFilter[0] * 9 * 16; ++index) {
        filter.values.push_back(kFilterScale *
                                (static_cast<int32_t>((index * (7 + layer) + 3) % 251) - 128));
    }
    TensorSpec bias = {{16}, 0, inputScale * kFilterScale, true, true};
    for (int32_t channel = 0; channel < 16; ++channel) {
        bias.values.push_back(bias.scale * (channel * 37 - 200));
    }
    return {filter, bias};
}

/// Two 3x3 convolutions of unsigned 8-bit data that keep the plane, the first with a ReLU.
class TwoConvolutions : public Model {
public:
    TwoConvolutions() : Model(Tensors(), Operations(), Type::UInt8) {}

private:
    static std::vector<TensorSpec> Tensors() {
        std::vector<TensorSpec> tensors = {{kPlane, 3 - 128, 0.125f}};
        for (const TensorSpec& spec : FilterAndBias(0, 0.125f)) {
            tensors.push_back(spec);
        }
        tensors.push_back({kPlane, 5 - 128, 0.0625f});
        for (const TensorSpec& spec : FilterAndBias(1, 0.0625f)) {
            tensors.push_back(spec);
        }
        tensors.push_back({kPlane, 130 - 128, 0.09375f});
        return tensors;
    }

    static std::vector<NetworkOperation> Operations() {
        return {Convolution(0, true), Convolution(3, false)};
    }
};

std::vector<uint8_t> Input(uint32_t seed) {
    std::vector<uint8_t> bytes(kPlaneBytes);
    for (size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<uint8_t>((index * (13 + seed) + seed * 101) % 256);
    }
    return bytes;
}

/// A compilation for the accelerator alone and one execution of it.
class Compiled {
public:
    /// With `l1SizeKb`, the compiler may place tensors in on-chip memory.
    explicit Compiled(const TwoConvolutions& model, uint32_t l1SizeKb = 0)
        : mCompilation(model.Get(), {.options = "", .l1SizeKb = l1SizeKb}) {
        status = mCompilation.result;
        if (status == QAVREN_SUCCESS) {
            VerifiedSteps(mCompilation);
            status = QavrenExecution_create(mCompilation.handle, &mExecution);
        }
    }
    ~Compiled() { QavrenExecution_free(mExecution); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    /// The output of one run, 0xFF-filled first; empty when the run fails.
    std::vector<uint8_t> Run(const std::vector<uint8_t>& input) {
        std::vector<uint8_t> output(kPlaneBytes, 0xFF);
        if (QavrenExecution_setInput(mExecution, 0, nullptr, input.data(), input.size()) != 0 ||
            QavrenExecution_setOutput(mExecution, 0, nullptr, output.data(), output.size()) != 0 ||
            QavrenExecution_compute(mExecution) != 0) {
            return {};
        }
        return output;
    }

    Environment& GetEnvironment() const { return mCompilation.Prepared().GetEnvironment(); }
    dla::CompiledResult& Program() const {
        return *GetEnvironment().GetCompiledNetwork()->GetEntryGraph().GetCompiledResults()[0];
    }
    RizizEDevice& Device() const {
        return static_cast<RizizEDevice&>(
            GetEnvironment().GetExecutor().GetDevice(compiler::TargetId::ZOVSYS_1_0));
    }
    /// The program's bytes in device memory.
    std::span<uint8_t> ProgramBytes() const {
        const dla::MemoryMap::BufferInfo* buffer =
            Program().GetMemoryMap().QueryBufferInfo(Program().GetCodeObjId(0));
        auto* bytes =
            static_cast<uint8_t*>(Device().GetDeviceMemoryManager().GetHostPtr(buffer->handle));
        return {bytes, buffer->targetSize};
    }
    /// Runs the debugger on the program as the last run left it.
    bool Debug(RizizEDebugger::Mode mode, const std::string& input, std::string& output) const {
        std::istringstream in(input);
        std::ostringstream out;
        const std::span<uint8_t> bytes = ProgramBytes();
        const RizizEDebugger::Parser root =
            RizizECompiledResult::Of(Program())->GetNodeBuilder().Parse(bytes);
        const bool ran = RizizEDebugger(Device(), mode, in, out).Execute(Program(), root);
        output = out.str();
        return ran;
    }
    /// The accelerator's commands of the program's one meta.
    uint32_t CommandCount() const {
        return static_cast<uint32_t>(
            RizizECompiledResult::Of(Program())->GetGroupedResults()[0]->GetCodeBufferSize(0) /
            448);
    }

    int status = -1;

private:
    const Compilation mCompilation;
    QavrenExecution* mExecution = nullptr;
};

/// The bytes of a program of one meta that differ from `before` but for the times and the status
/// that every run writes.
std::vector<size_t> ChangedBytes(const std::vector<uint8_t>& before, std::span<const uint8_t> now) {
    std::vector<size_t> changed;
    for (size_t index = 0; index < before.size() && index < now.size(); ++index) {
        const bool written = (index >= 24 && index < 25) || (index >= 56 && index < 60) ||
                             (index >= 64 + 4 && index < 64 + 12);
        if (before[index] != now[index] && !written) {
            changed.push_back(index);
        }
    }
    return changed;
}

std::vector<uint8_t> Copy(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RizizEDebugger, PerOperationProfilingGivesThePlainOutputsAndLeavesTheProgramAsItWas) {
    const TwoConvolutions model;
    ASSERT_EQ(model.finished, QAVREN_SUCCESS);
    Compiled compiled(model);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> first = compiled.Run(Input(1));
    const std::vector<uint8_t> second = compiled.Run(Input(2));
    ASSERT_EQ(first.size(), kPlaneBytes);
    ASSERT_EQ(second.size(), kPlaneBytes);
    ASSERT_NE(first, second);
    ASSERT_GE(compiled.CommandCount(), 2u);
    const std::vector<uint8_t> program = Copy(compiled.ProgramBytes());
    {
        const ScopedEnv profile("TVXNN_PER_OP_PROFILE", "1");
        EXPECT_EQ(compiled.Run(Input(2)), second);
        EXPECT_EQ(compiled.Run(Input(1)), first);
    }
    // The runs that follow run every command again, on new inputs too.
    EXPECT_EQ(compiled.Run(Input(2)), second);
    EXPECT_EQ(compiled.Run(Input(1)), first);
    EXPECT_THAT(ChangedBytes(program, compiled.ProgramBytes()), ::testing::IsEmpty());
}

TEST(RizizEDebugger, StepExecutionFromTheConsoleRunsOneCommandAtATime) {
    const TwoConvolutions model;
    Compiled compiled(model);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> plain = compiled.Run(Input(3));
    ASSERT_EQ(plain.size(), kPlaneBytes);
    const uint32_t commands = compiled.CommandCount();
    // Every command ends its group: one step each, and the step mode stays for the subgraph.
    std::string input = "e+p\n";
    for (uint32_t step = 1; step < commands; ++step) {
        input += "e\n";
    }
    std::string output;
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive, input, output));
    EXPECT_THAT(output, HasSubstr("Number of subgraphs: 1\nsubgraph #0: KRIX_2_1 device\n"
                                  "Halted at software breakpoint on subgraph #0 (KRIX_2_1 device)\n"
                                  "Ready to accept input from console.\ninput 'm' for detail "
                                  "usage.\nExecute subgraph #0 by step execution...\n"
                                  "Ready to execute subgraph #0 (KRIX_2_1 device) from cmdIdx #0\n"
                                  "Subcommand completed\n"));
    EXPECT_EQ(CountOf(output, "Subcommand completed\n"), commands);
    EXPECT_EQ(CountOf(output, "Execute subgraph #0 by step execution...\n"), commands);
    for (uint32_t step = 0; step < commands; ++step) {
        EXPECT_THAT(output, HasSubstr("from cmdIdx #" + std::to_string(step) + "\n"));
    }
    EXPECT_EQ(compiled.Run(Input(3)), plain);
}

TEST(RizizEDebugger, TheConsoleRefusesBadOperandsAndEndsWithItsInput) {
    const TwoConvolutions model;
    Compiled compiled(model);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> plain = compiled.Run(Input(4));
    const std::vector<uint8_t> program = Copy(compiled.ProgramBytes());
    std::string output;
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive,
                               "\ns 1\nw 0x6 0x1 0x1\nc 99\nx\nee\nw 0x100000000 0x1 0x1\nc "
                               "99999999999999999999\na\n",
                               output));
    const std::string usage = "Ready to accept input from console.\ninput 'm' for detail usage.\n";
    const std::string halted = "Halted at software breakpoint on subgraph #0 (KRIX_2_1 device)\n";
    const std::string invalid = "Invalid operand, please check the usage again.\n";
    const std::string status = "=====================================================\n";
    // An empty line asks again; the progress table executes the subgraph.
    EXPECT_EQ(output,
              "Number of subgraphs: 1\nsubgraph #0: KRIX_2_1 device\n" + halted + usage + usage +
                  "Subgraph ID (#1) exceeds the number of subgraphs (1)\n" + invalid + halted +
                  usage + "offset (0x000006) must be aligned to 4.\n" + invalid + halted + usage +
                  "Select command buffer for single-core\nCommand Index (#99) exceeds "
                  "the length of command list (" +
                  std::to_string(compiled.CommandCount()) + ")\n" + invalid + halted + usage +
                  invalid + halted + usage + invalid + halted + usage + invalid + halted + usage +
                  "Select command buffer for single-core\n" + invalid + halted + usage + status +
                  "subgraph #0(KRIX_2_1): {status: ready, sw breakpoint: enabled} <--- "
                  "we are here\n" +
                  status +
                  "Ready to execute subgraph #0 (KRIX_2_1 device) from cmdIdx #0\n"
                  "Subgraph completed\n");
    // A dump decodes the commands of the subgraph, then executes it.
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive, "c 1\n", output));
    EXPECT_THAT(output, HasSubstr("Select command buffer for single-core\nDump command #1:\n"
                                  "InputActiAddr:\n"));
    EXPECT_EQ(CountOf(output, "SwcmdId:\n"), 1u);
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive, "c -1\n", output));
    EXPECT_THAT(output, HasSubstr(fmt::format("Dump all the {} commands:\nCommand #0:\n",
                                              compiled.CommandCount())));
    EXPECT_EQ(CountOf(output, "SwcmdId:\n"), compiled.CommandCount());
    // The cores' buffers of a program that runs on one core hold no commands.
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive, "cm 1 0\na\n", output));
    EXPECT_THAT(output, HasSubstr("Select command buffer for multi-core: core #1\nCommand Index "
                                  "(#0) exceeds the length of command list (0)\n" +
                                  invalid));
    // At the end of the input the run cannot go on.
    EXPECT_FALSE(compiled.Debug(RizizEDebugger::kInteractive, "m\n", output));
    EXPECT_THAT(output, HasSubstr("Available operands:"));
    EXPECT_THAT(ChangedBytes(program, compiled.ProgramBytes()), ::testing::IsEmpty());
    EXPECT_EQ(compiled.Run(Input(4)), plain);
}

// The write breaks the run; the word stays, the rest of the program is put back, and writing the
// word back makes the program whole again.
TEST(RizizEDebugger, AWriteFromTheConsoleStaysInTheProgramAfterAFailedRun) {
    const TwoConvolutions model;
    Compiled compiled(model);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> plain = compiled.Run(Input(5));
    ASSERT_EQ(plain.size(), kPlaneBytes);
    const std::vector<uint8_t> program = Copy(compiled.ProgramBytes());
    const std::span<uint8_t> commands =
        RizizEDebugger::DebuggingContext(compiled.Program(),
                                         RizizECompiledResult::Of(compiled.Program())
                                             ->GetNodeBuilder()
                                             .Parse(compiled.ProgramBytes()))
            .GetCodeBuf(0, -1);
    const size_t offset = commands.data() - compiled.ProgramBytes().data();
    // SwcmdId of the first command, which must count up from 1.
    uint32_t old;
    std::memcpy(&old, commands.data() + 4 * 84, sizeof(old));
    ASSERT_EQ(old & 0x22u, 0u);
    const uint32_t expected = old | 0x2u;
    std::string output;
    {
        const LogCapture log;
        EXPECT_FALSE(compiled.Debug(RizizEDebugger::kInteractive, "w 0x150 0x102 0x22\n", output));
        EXPECT_THAT(log.Text(), HasSubstr("SwcmdId"));
    }
    EXPECT_THAT(output, HasSubstr(fmt::format("Original value at 0x000150: {:#08x}\nWrote "
                                              "0x000102 with mask 0x000022 to offset 0x000150\n"
                                              "Updated value at 0x000150: {:#08x}\n",
                                              old, expected)));
    EXPECT_THAT(output, HasSubstr("Subgraph completed with error reported from libzovsys\n"));
    EXPECT_THAT(ChangedBytes(program, compiled.ProgramBytes()),
                ::testing::ElementsAre(offset + 4 * 84));
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive,
                               fmt::format("w 0x150 {:#x} 0xffffffff\n", old), output));
    EXPECT_THAT(ChangedBytes(program, compiled.ProgramBytes()), ::testing::IsEmpty());
    EXPECT_EQ(compiled.Run(Input(5)), plain);
}

// Each bound tensor of the program and of its subgraph is written to a file of its object id in
// the working directory; among them the input and the output of the last run.
TEST(RizizEDebugger, DumpsTheTensorsOfTheSubgraphAndOfTheProgram) {
    const TwoConvolutions model;
    Compiled compiled(model);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> input = Input(6);
    const std::vector<uint8_t> plain = compiled.Run(input);
    ASSERT_EQ(plain.size(), kPlaneBytes);
    ScratchDirectory directory;
    directory.Enter();
    std::string output;
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive, "t\n", output));
    EXPECT_EQ(CountOf(output, "Dump tensors for ZOVSYS RizizE\n"), 2u);
    EXPECT_EQ(CountOf(output, "Dump tensors for target: KRIX_2_1\n"), 1u);
    // The program's tensors, its inputs and outputs, are also the subgraph's, and the first
    // subgraph is the last: one file each.
    const std::vector<std::string> files = directory.List();
    std::set<std::string> written;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t at = line.find(" to ./");
            line.starts_with("Wrote tensor ") && at != std::string::npos) {
            written.insert(line.substr(at + 6));
        }
    }
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.end()), files);
    EXPECT_GT(files.size(), 2u);
    bool sawInput = false;
    bool sawOutput = false;
    for (const std::string& name : files) {
        EXPECT_THAT(output, HasSubstr(" to ./" + name + "\n"));
        const std::string bytes = directory.Read(name);
        sawInput = sawInput || bytes == std::string(input.begin(), input.end());
        sawOutput = sawOutput || bytes == std::string(plain.begin(), plain.end());
    }
    EXPECT_TRUE(sawInput) << output;
    EXPECT_TRUE(sawOutput) << output;
    EXPECT_EQ(compiled.Run(input), plain);
}

// A tensor in on-chip memory has no bytes on the host: the dump tells where it lies and writes no
// file for it.
TEST(RizizEDebugger, WritesNoFileForATensorInOnChipMemory) {
    const TwoConvolutions model;
    Compiled compiled(model, 128);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> plain = compiled.Run(Input(8));
    ASSERT_EQ(plain.size(), kPlaneBytes);
    const dla::CompiledResult& grouped =
        *RizizECompiledResult::Of(compiled.Program())->GetGroupedResults()[0];
    const dla::MemoryMap& map = grouped.GetMemoryMap();
    DeviceMemoryManager& manager =
        compiled.Device().GetSubDevice(grouped.GetTargetKind()).GetDeviceMemoryManager();
    std::set<uint64_t> onChip;
    for (const dla::Binding& binding : grouped.GetCodeInfoTable().at(0).mBindings.GetBindings()) {
        const dla::MemoryObject* object = map.QueryObject(binding.mObjId);
        if (object == nullptr) {
            continue;
        }
        const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[object->bufferIdx];
        if (buffer.memoryAffinity == dla::MemoryMap::MemoryType::L1 && buffer.allocated) {
            ASSERT_EQ(manager.GetHostPtr(buffer.handle), nullptr);
            onChip.insert(binding.mObjId);
        }
    }
    ASSERT_FALSE(onChip.empty());
    ScratchDirectory directory;
    directory.Enter();
    std::string output;
    EXPECT_TRUE(compiled.Debug(RizizEDebugger::kInteractive, "t\n", output));
    for (const uint64_t id : onChip) {
        EXPECT_THAT(output, HasSubstr(fmt::format("Tensor {:#x}: {{Target Handle:", id)));
        EXPECT_THAT(output, ::testing::Not(HasSubstr(fmt::format("Wrote tensor {:#x} ", id))));
        EXPECT_THAT(directory.List(),
                    ::testing::Not(::testing::Contains(fmt::format("tensor_{:#x}.bin", id))));
    }
    EXPECT_GT(CountOf(output, "Wrote tensor "), 0u);
    EXPECT_EQ(compiled.Run(Input(8)), plain);
}

// The runtime option "output-dir" names the directory of the dumps, under the working one. A
// tensor bound at two places of the code is shown at each.
TEST(RizizEDebugger, DumpsTheTensorsIntoTheOutputDirectory) {
    KrixNetwork description;
    description.AddStep({.input = {1, false, 0},
                         .output = {3, false, 0},
                         .binds = {{448 + 4, KrixNetwork::FirstStatic(0)}}});
    std::vector<std::string> args = {"", "--output-dir", "dumps"};
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    ASSERT_TRUE(environment->SetCompiledNetwork(description.Build()));
    ASSERT_TRUE(environment->NotifyExecutionStart());
    dla::CompiledResult& program =
        *environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults()[0];
    auto& device = static_cast<RizizEDevice&>(
        environment->GetExecutor().GetDevice(compiler::TargetId::ZOVSYS_1_0));
    const dla::MemoryMap::BufferInfo* buffer =
        program.GetMemoryMap().QueryBufferInfo(program.GetCodeObjId(0));
    const std::span<uint8_t> bytes(
        static_cast<uint8_t*>(device.GetDeviceMemoryManager().GetHostPtr(buffer->handle)),
        buffer->targetSize);
    ScratchDirectory directory;
    directory.Enter();
    // The dump's text and the log of the run; the program's copy of the first command has lost
    // its tile counts, and the run after the dump fails.
    std::memset(bytes.data() + 192 + 4 * 29, 0, 4);
    const auto dump = [&] {
        std::istringstream in("t\n");
        std::ostringstream out;
        const LogCapture log;
        const RizizEDebugger::Parser root =
            RizizECompiledResult::Of(program)->GetNodeBuilder().Parse(bytes);
        EXPECT_FALSE(
            RizizEDebugger(device, RizizEDebugger::kInteractive, in, out).Execute(program, root));
        return std::make_pair(out.str(), log.Text());
    };
    std::filesystem::create_directory(directory.PathOf("dumps"));
    const std::string text = dump().first;
    // The step's first static holds 0, 1, ..., 9.
    const uint64_t id = KrixNetwork::FirstStatic(0);
    const std::string name = fmt::format("tensor_{:#x}.bin", id);
    const std::string line(56, '-');
    EXPECT_THAT(text, HasSubstr(fmt::format("{}\nTensor {:#x}: {{Target Handle:", line, id)));
    EXPECT_THAT(text, HasSubstr(", Size: 10}\nallocated to physical address {"));
    EXPECT_THAT(text,
                HasSubstr(fmt::format("Wrote tensor {:#x} to ./dumps/{}\n{}\n", id, name, line)));
    EXPECT_EQ(CountOf(text, fmt::format("Tensor {:#x}: ", id)), 2u);
    EXPECT_EQ(directory.Read("dumps/" + name), std::string("\0\1\2\3\4\5\6\7\10\11", 10));

    // Without the directory nothing is written, and the dump says so.
    std::filesystem::remove_all(directory.PathOf("dumps"));
    const auto [missing, log] = dump();
    EXPECT_THAT(missing, HasSubstr(fmt::format("Tensor {:#x}: ", id)));
    EXPECT_THAT(missing, ::testing::Not(HasSubstr("Wrote tensor ")));
    EXPECT_THAT(log, HasSubstr("Cannot write the file: ./dumps/" + name));
}

// The devices' times go to the driver's and the hardware's groups under the device's name. A DMA
// step without operations is a data conversion or relayout, under per-operation profiling.
TEST(DeviceDebugger, ReportsTheTimesOfAStepUnderTheDevicesName) {
    if (!InProfiledChild()) {
        return;
    }
    std::ostringstream out;
    platforms::edma_linux::V2_0::EDMADebugger(out).GenerateProfilingReport("", 2, 5, 1.5, 0.25);
    platforms::edma_linux::V2_0::EDMADebugger(out).GenerateProfilingReport("location#3: ADD", 2, 6,
                                                                           1.5, 0.25);
    platforms::krix_linux::V1_X::KRIXDebugger(out).GenerateProfilingReport("", 2, 7, 1.5, 0.25);
    const std::string report = ProfileReport();
    EXPECT_EQ(CountOf(report, "EDMA - subgraph#2 location#N/A: Data Conversion/Relayout Opt\n"), 2u)
        << report;
    EXPECT_EQ(CountOf(report, "EDMA - subgraph#2 location#3: ADD\n"), 2u) << report;
    EXPECT_EQ(CountOf(report, "KRIX - subgraph#2 \n"), 2u) << report;
    EXPECT_THAT(report, HasSubstr("ZOVSys Driver Execution Time (LEVEL 3) - Summary"));
    EXPECT_THAT(report, HasSubstr("ZOVSys IP Time (LEVEL 4) - Summary"));
    EXPECT_TRUE(out.str().empty());
}

// A step is one command, or the command and the one after it when the first does not end its
// group (bit 12 of the word at byte 112 clear). Each command of the step raises the interrupt at
// its end: bit 24 of the word at byte 340. The step starts on a 64-byte boundary.
TEST(KRIXDebugger, CutsAStepOfOneCommandOrOfAFusedPair) {
    struct Case {
        uint32_t index;
        uint32_t offset;
        uint32_t next;
        std::vector<uint32_t> raised;
    };
    // Commands 1 and 2 end their groups: 0 and 3 start pairs, and the last has none to take.
    const Case kCases[] = {
        {0, 0, 2, {0, 1}},    {1, 448, 2, {1}},  {2, 896, 3, {2}},
        {3, 1344, 5, {3, 4}}, {4, 1792, 5, {4}},
    };
    for (const Case& c : kCases) {
        std::vector<uint8_t> commands(5 * 448, 0);
        for (const uint32_t ends : {1, 2}) {
            commands[ends * 448 + 112 + 1] = 0x10;
        }
        const std::pair<uint32_t, uint32_t> step =
            platforms::krix_linux::V1_X::KRIXDebugger::PrepareForStepExecution(commands, c.index);
        EXPECT_EQ(step, std::make_pair(c.offset, c.next)) << c.index;
        std::vector<uint32_t> raised;
        for (uint32_t command = 0; command < 5; ++command) {
            const uint8_t interrupt = commands[command * 448 + 340 + 3];
            EXPECT_THAT(interrupt, ::testing::AnyOf(0u, 1u));
            if (interrupt == 1) {
                raised.push_back(command);
            }
        }
        EXPECT_EQ(raised, c.raised) << c.index;
    }
}

// A program of one meta ends where a program of four keeps its fourth meta's pointer: the
// micro-processor writes the one-meta program's time there, and the program is whole again
// afterwards.
TEST(RizizEDebugger, TheProgramOfOneMetaDoesNotOverwriteTheHeaderOfTheWhole) {
    KrixNetwork description;
    description.AddStep({.input = {1, false, 0}, .output = {7, true}});
    description.AddStep({.input = {7, true}, .output = {8, true}});
    description.AddStep({.input = {8, true}, .output = {9, true}});
    description.AddStep({.input = {9, true}, .output = {3, false, 0}});
    std::vector<std::string> args = {""};
    auto environment = Environment::Create(ArrayRef<std::string>(args), false);
    ASSERT_TRUE(environment->SetCompiledNetwork(description.Build()));
    ASSERT_TRUE(environment->NotifyExecutionStart());
    dla::CompiledResult& program =
        *environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults()[0];
    auto& device = static_cast<RizizEDevice&>(
        environment->GetExecutor().GetDevice(compiler::TargetId::ZOVSYS_1_0));
    const dla::MemoryMap::BufferInfo* buffer =
        program.GetMemoryMap().QueryBufferInfo(program.GetCodeObjId(0));
    const std::span<uint8_t> bytes(
        static_cast<uint8_t*>(device.GetDeviceMemoryManager().GetHostPtr(buffer->handle)),
        buffer->targetSize);
    uint32_t metas;
    std::memcpy(&metas, bytes.data() + 32, sizeof(metas));
    ASSERT_EQ(metas, 4u);
    const std::vector<uint8_t> before = Copy(bytes);
    std::istringstream in;
    std::ostringstream out;
    {
        const LogCapture log;
        const RizizEDebugger::Parser root =
            RizizECompiledResult::Of(program)->GetNodeBuilder().Parse(bytes);
        EXPECT_FALSE(RizizEDebugger(device, RizizEDebugger::kNonInteractive, in, out)
                         .Execute(program, root));
    }
    // The metas' pointers, the first successor list and the first predecessor count.
    EXPECT_TRUE(std::equal(before.begin() + 32, before.begin() + 60, bytes.begin() + 32));
    uint32_t successors;
    std::memcpy(&successors, bytes.data() + 36, sizeof(successors));
    EXPECT_TRUE(std::equal(before.begin() + successors, before.begin() + successors + 4,
                           bytes.begin() + successors));
}

// Per-operation profiling times each step under the operations of its command: the driver's and
// the hardware's time of every command of the subgraph, in the timing report.
TEST(RizizEDebugger, PerOperationProfilingTimesEachCommandUnderItsOperations) {
    if (!InProfiledChild()) {
        return;
    }
    const TwoConvolutions model;
    Compiled compiled(model);
    ASSERT_EQ(compiled.status, QAVREN_SUCCESS);
    const std::vector<uint8_t> output = compiled.Run(Input(7));
    ASSERT_EQ(output.size(), kPlaneBytes);
    EXPECT_EQ(compiled.Run(Input(7)), output);
    const std::string report = ProfileReport();
    EXPECT_THAT(report, HasSubstr("ZOVSys Driver Execution Time (LEVEL 3) - Summary"));
    EXPECT_THAT(report, HasSubstr("ZOVSys IP Time (LEVEL 4) - Summary"));
    // Each command of each inference (the timer's subgraphs 0 and 1), under the device's, the
    // driver's and the hardware's groups.
    for (const int subgraph : {0, 1}) {
        for (uint32_t command = 0; command < compiled.CommandCount(); ++command) {
            const std::string location = "location#" + std::to_string(command) + ": CONV_2D";
            const std::string at = "subgraph#" + std::to_string(subgraph);
            EXPECT_EQ(CountOf(report, "KRIX - " + at + " " + location + "\n"), 2u) << report;
            EXPECT_THAT(report,
                        HasSubstr("Execute On Device (KRIX_2_1 - " + at + location + ")\n"));
        }
    }
    EXPECT_THAT(report, ::testing::ContainsRegex(
                            "1, -----------, KRIX - subgraph#0 location#0: CONV_2D\n"));
}

}  // namespace
}  // namespace qavren::test
