// Per-operation GPU times as the timing report shows them, from one thread and from two. Each
// test runs its body again in a child process started with profiling on.

#include <gmock/gmock.h>

#include <string>
#include <thread>
#include <vector>

#include "qavren/proprietary/gpu/device/GPUDevice.h"
#include "tests/proprietary/gpu/GpuModel.h"
#include "tests/support/ProfiledChild.h"

namespace qavren::test {
namespace {

using qir::DataType;
using qir::Shape;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

/// [relu ->] conv -> add -> add -> pool, the conv at source layer `base` + 1, the two adds at
/// `base`, the pool at `base` + 2, each named `prefix` and its kind; the relu has no source layer.
void BuildModel(GpuModel& model, uint32_t base, const std::string& prefix,
                bool unlocatedRelu = false) {
    const DataType f32 = DataType::Float32;
    qir::LayerBuilder& builder = model.builder;
    qir::Tensor* x = model.graph.CreateInput(Shape(f32, {1, 4, 4, 2}), 0, true);
    if (unlocatedRelu) {
        x = builder.CreateReLU(Shape(f32, {1, 4, 4, 2}), x)->GetResult(0);
    }
    builder.SetLocation(base + 1, prefix + "conv");
    qir::Tensor* conv = builder
                            .CreateConv2D(Shape(f32, {1, 4, 4, 3}), x,
                                          model.RandomConstant(Shape(f32, {3, 3, 3, 2}), base),
                                          model.RandomConstant(Shape(f32, {3}), base + 1), {1, 1},
                                          {1, 1, 1, 1}, {1, 1})
                            ->GetResult(0);
    builder.SetLocation(base, prefix + "add");
    qir::Tensor* once = builder
                            .CreateElementWiseAdd(Shape(f32, {1, 4, 4, 3}), conv,
                                                  model.RandomConstant(Shape(f32, {3}), base + 2))
                            ->GetResult(0);
    builder.SetLocation(base, prefix + "second add");
    qir::Tensor* twice = builder
                             .CreateElementWiseAdd(Shape(f32, {1, 4, 4, 3}), once,
                                                   model.RandomConstant(Shape(f32, {3}), base + 3))
                             ->GetResult(0);
    builder.SetLocation(base + 2, prefix + "pool");
    qir::Tensor* pooled =
        builder.CreateAvgPool2D(Shape(f32, {1, 2, 2, 3}), twice, {2, 2}, {2, 2}, {0, 0, 0, 0})
            ->GetResult(0);
    builder.SetOutput(pooled, 0, true);
}

/// Compiles and runs the model once, against the reference.
void CompileAndRun(GpuModel& model) {
    const std::vector<testing::Array> inputs = testing::RandomInputs(model.graph, 9);
    ASSERT_EQ(model.Compile(inputs), compiler::Error::Success) << model.report.str();
    testing::ExpectNear(model.Run(inputs), model.expected, 1e-5);
}

/// A line of the report per source layer, in ascending order, the adds summed into one that keeps
/// the first one's name; with `once`, the report covers one run and holds each line only once.
void ExpectLayers(const std::string& report, uint32_t base, const std::string& prefix, bool once) {
    const std::string at = "location#" + std::to_string(base);
    EXPECT_THAT(report,
                ContainsRegex(at + ": " + prefix + "add\n(.*\n)*.*location#" +
                              std::to_string(base + 1) + ": " + prefix + "conv\n(.*\n)*.*" +
                              "location#" + std::to_string(base + 2) + ": " + prefix + "pool\n"));
    EXPECT_THAT(report, Not(HasSubstr(prefix + "second add")));
    if (once) {
        EXPECT_EQ(report.find(at + ":"), report.rfind(at + ":")) << report;
    }
}

TEST(GpuPerOpProfile, AnOperationIdIsTheNumberBeforeTheOnlyUnderscore) {
    const struct {
        const char* name;
        uint64_t id;
    } cases[] = {
        {"12_Conv2d", 12}, {"0_Pooling2d", 0}, {"Conv2d", 0},
        {"conv_12", 0},    {"12_Conv_2d", 0},  {"_Conv2d", 0},
        {"-3_Conv2d", 0},  {"12a_Conv2d", 0},  {"+4_Conv2d", 0},
        {"", 0},           {"7_", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platforms::gpu::GetProfiledOperationId(c.name), c.id) << c.name;
    }
}

TEST(GpuPerOpProfile, TimesLandOnTheirSourceLayers) {
    if (!InProfiledChild()) {
        return;
    }
    GpuModel model({"--gen-debug-info"});
    BuildModel(model, 3, "", true);
    CompileAndRun(model);
    const std::string report = ProfileReport();
    ExpectLayers(report, 3, "", true);
    // An operation of no source layer comes last, under a name of its own.
    EXPECT_THAT(report, ContainsRegex("location#5: pool\n(.*\n)*.*location#N/A: Data "
                                      "Conversion/Relayout Opt\n"));
}

TEST(GpuPerOpProfile, WithoutDebugInfoNothingIsTimedPerOperation) {
    if (!InProfiledChild()) {
        return;
    }
    GpuModel model;
    BuildModel(model, 3, "");
    CompileAndRun(model);
    EXPECT_THAT(ProfileReport(), Not(HasSubstr("location#")));
}

TEST(GpuPerOpProfile, TwoThreadsCompileAndRunDifferentModels) {
    if (!InProfiledChild()) {
        return;
    }
    const auto work = [](uint32_t base, const std::string& prefix) {
        for (int round = 0; round < 3; ++round) {
            GpuModel model({"--gen-debug-info"});
            BuildModel(model, base, prefix);
            CompileAndRun(model);
        }
    };
    std::thread first(work, 10, "first ");
    std::thread second(work, 20, "second ");
    first.join();
    second.join();
    const std::string report = ProfileReport();
    ExpectLayers(report, 10, "first ", false);
    ExpectLayers(report, 20, "second ", false);
    EXPECT_THAT(report, Not(HasSubstr("location#N/A")));
}

}  // namespace
}  // namespace qavren::test
