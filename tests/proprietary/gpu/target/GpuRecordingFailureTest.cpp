// A GPU step whose recording fails at one call of the GPU network library: the compile fails with
// the reason, and leaves nothing behind that would stop the next compile; only the dump of the
// recording for a person may fail without failing the compile.

#include <gmock/gmock.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/Xelq.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/platform/Xelq.h"
#include "qavren/runtime/Executor.h"
#include "tests/proprietary/gpu/GpuModel.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

using qir::DataType;
using qir::Shape;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

/// x + c, then x + c + x, over two outputs: a network that the adapter loads, runs and unloads
/// with an input and two outputs attached.
std::unique_ptr<GpuModel> SumModel(std::vector<std::string> args = {}) {
    auto model = std::make_unique<GpuModel>(std::move(args));
    const Shape shape(DataType::Float32, {1, 2, 2, 3});
    qir::Tensor* x = model->graph.CreateInput(shape, 0, true);
    qir::Tensor* shifted =
        model->builder
            .CreateElementWiseAdd(shape, x, model->RandomConstant(Shape(DataType::Float32, {3}), 4))
            ->GetResult(0);
    qir::Tensor* again = model->builder.CreateElementWiseAdd(shape, shifted, x)->GetResult(0);
    model->builder.SetOutput(shifted, 0, true);
    model->builder.SetOutput(again, 1, true);
    return model;
}

struct FailureCase {
    const char* name;
    const char* entry;
    /// Calls of the entry that succeed before the one that fails.
    uint32_t skipped;
    const char* warning;
    /// What the step says last: a failed tuning run ends it before any recording.
    const char* ending = "Network conversion is failed.";
    std::vector<std::string> args = {};
};

const FailureCase kFailureCases[] = {
    {"RootNotCreated", "VQProgram_Create", 0, "Creating XelQ program is failed."},
    {"EndNotCreated", "VQProgram_Create", 3, "Creating XelQ program is failed."},
    {"InitNotAttached", "VQProgram_AttachProgram", 0, "Attaching XelQ INIT program is failed."},
    {"ExecuteNotAttached", "VQProgram_AttachProgram", 1,
     "Attaching XelQ EXECUTE program is failed."},
    {"EndNotAttached", "VQProgram_AttachProgram", 2, "Attaching XelQ END program is failed."},
    {"InitNotPushed", "VQProgramStack_Push", 0, "ArmNN LoadNetwork is failed."},
    {"ExecuteNotPushed", "VQProgramStack_Push", 1, "ArmNN EnqueueWorkload failed"},
    {"EndNotPushed", "VQProgramStack_Push", 2, "ArmNN UnloadNetwork failed"},
    {"NotLoaded", "XelQHost_LoadNetwork", 0, "ArmNN LoadNetwork is failed."},
    {"NotRun", "XelQHost_RunNetwork", 0, "ArmNN EnqueueWorkload failed"},
    {"NotUnloaded", "XelQHost_UnloadNetwork", 0, "ArmNN UnloadNetwork failed"},
    {"InputNotAttached", "VQProgram_AttachInputTensor", 0,
     "Attaching XelQ input tensor is failed."},
    {"SecondOutputNotAttached", "VQProgram_AttachOutputTensor", 1,
     "Attaching XelQ output tensor is failed."},
    {"StreamNotCreated", "VQStream_Create", 0, "Creating XelQ stream is failed."},
    {"RootNotInserted", "VQStream_Insert", 0, "Creating XelQ stream is failed."},
    {"StreamNotSaved", "VQStream_SaveToBuffer", 0, "Saving XelQ stream is failed."},
    {"NotLoadedForTuning",
     "XelQHost_LoadNetwork",
     0,
     "CLTuner: LoadNetwork is failed.",
     "CLtuner is failed.",
     {"--cltuning-mode=1"}},
    {"NotRunForTuning",
     "XelQHost_RunNetwork",
     0,
     "CLTuner: EnqueueWorkload failed",
     "CLtuner is failed.",
     {"--cltuning-mode=2"}},
};

class GpuRecordingFailureTest : public ::testing::TestWithParam<FailureCase> {
protected:
    ~GpuRecordingFailureTest() override { HostXelq_failCall(nullptr, 0); }
};

TEST_P(GpuRecordingFailureTest, TheCompileFailsWithTheReasonAndTheNextOneWorks) {
    const FailureCase& param = GetParam();
    {
        std::unique_ptr<GpuModel> failing = SumModel(param.args);
        const std::vector<testing::Array> inputs = testing::RandomInputs(failing->graph, 3);
        HostXelq_failCall(param.entry, param.skipped);
        const LogCapture log;

        EXPECT_NE(failing->Compile(inputs), compiler::Error::Success);

        EXPECT_THAT(log.Lines(), ElementsAre(std::string("WARNING: ") + param.warning,
                                             std::string("WARNING: ") + param.ending,
                                             "ERROR: Fail to emit native code for GPU"));
        EXPECT_FALSE(failing->environment->HasCompiledNetwork());
    }
    // Every program that the failed recording pushed is popped again.
    EXPECT_EQ(VQProgramStack_Pop(), XELQ_INVALID_STATE);

    std::unique_ptr<GpuModel> next = SumModel(param.args);
    const std::vector<testing::Array> inputs = testing::RandomInputs(next->graph, 5);
    const LogCapture log;
    ASSERT_EQ(next->Compile(inputs), compiler::Error::Success) << next->report.str();
    testing::ExpectNear(next->Run(inputs), next->expected, 1e-5);
    EXPECT_THAT(log.Text(), Not(HasSubstr("WARNING")));
}

INSTANTIATE_TEST_SUITE_P(Calls, GpuRecordingFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DumpCase {
    const char* name;
    /// The entry that fails once, if any.
    const char* failing;
    std::vector<std::string> files;
};

const DumpCase kDumpCases[] = {
    {"Written", nullptr, {"xelq.bin", "xelq_compiler.json"}},
    // The dump is a help to a person: a program that cannot be saved there still compiles.
    {"ProgramNotSaved", "VQStream_SaveToFile", {"xelq_compiler.json"}},
};

class GpuDumpTest : public ::testing::TestWithParam<DumpCase> {
protected:
    ~GpuDumpTest() override { HostXelq_failCall(nullptr, 0); }
};

TEST_P(GpuDumpTest, TheDumpDirectoryGetsTheRecordedProgram) {
    const DumpCase& param = GetParam();
    const ScratchDirectory directory;
    std::unique_ptr<GpuModel> model = SumModel({"--xelq-dir=" + directory.Path()});
    const std::vector<testing::Array> inputs = testing::RandomInputs(model->graph, 3);
    if (param.failing != nullptr) {
        HostXelq_failCall(param.failing, 0);
    }
    const LogCapture log;

    ASSERT_EQ(model->Compile(inputs), compiler::Error::Success) << model->report.str();

    std::vector<std::string> lines = {"INFO: xelqDumpDir(" + directory.Path() + ")"};
    if (param.failing != nullptr) {
        lines.emplace_back("WARNING: Save XelQ bin failed");
    }
    EXPECT_THAT(log.Lines(), ::testing::IsSupersetOf(lines));
    EXPECT_EQ(directory.List(), param.files);
    testing::ExpectNear(model->Run(inputs), model->expected, 1e-5);
    if (param.failing != nullptr) {
        return;
    }
    // The saved program is the image behind the code buffer's size word.
    const dla::CompiledResult& result =
        *model->environment->GetCompiledNetwork()->GetEntryGraph().GetCompiledResults().front();
    const auto* code = static_cast<const uint8_t*>(result.GetCodeBuffer(
        model->environment->GetExecutor().GetDeviceMemoryManager(compiler::TargetId::GPU), 0));
    uint32_t sizeWord = 0;
    uint32_t imageSize = 0;
    std::memcpy(&sizeWord, code, sizeof(sizeWord));
    std::memcpy(&imageSize, code + sizeWord, sizeof(imageSize));
    const std::string image(reinterpret_cast<const char*>(code) + sizeWord + 4, imageSize);
    EXPECT_EQ(directory.Read("xelq.bin"), image);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpuDumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qavren::test
