/*
 * Drives compilations that run as coroutines and checks what a caller can read at their pauses and
 * after their end. Two hand-written coroutines exercise the progress type alone: one pauses, the
 * other wraps it and passes its state outwards. The fixture tests then compile small step graphs
 * against a scripted target. Order matters there: the step is added to the graph, options and
 * builder flags are set, Build() gives the progress, and MoveResult() is called once that progress
 * has finished.
 */
#include <gmock/gmock.h>

#include <list>
#include <sstream>

#include "qavren/compiler/CompilationContext.h"
#include "qavren/compiler/CompilationProgress.h"
#include "qavren/compiler/CompiledResultBuilder.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::CompilationProgress;
using compiler::CompilationState;
using compiler::Error;
using compiler::Stage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// Publishes its map and pauses, then finishes with a result of kind NEON.
CompilationProgress PausingCoroutine() {
    // The reference names this coroutine's own state, which the caller reads through GetState().
    // It is taken once and used across both pauses, so later writes through it are seen outside.
    CompilationState& state = co_await CompilationProgress::CurrentState{};
    state.SetIOMap(dla::IOOpndToTensorMap());
    co_yield {};
    // The first pause reads as Stage::IOMap without a SetStage call; this second one has to name
    // its stage itself.
    state.SetStage(Stage::AccessRecord);
    co_yield {};
    co_return std::make_unique<dla::CompiledResult>(compiler::TargetId::NEON, dla::MemoryMap(),
                                                    dla::IOOpndToTensorMap());
}

/// Forwards the inner coroutine's pauses, then finishes with its result.
CompilationProgress ForwardingCoroutine(std::vector<Stage>& seen) {
    CompilationProgress inner = PausingCoroutine();
    while (!inner.IsFinished()) {
        // Yielding the inner progress, not an empty value, is what lets a reader of the outer one
        // see the inner stage.
        co_yield inner;
        // Runs after the outer resume and before the inner one, so it records the stage that was
        // just shown. The inner coroutine pauses twice: IOMap is pushed, the inner moves on to
        // AccessRecord, that is pushed too, and the next Resume() finishes it and ends the loop
        // with two entries.
        seen.push_back((co_await CompilationProgress::CurrentState{}).stage);
        inner.Resume();
    }
    co_return inner.MoveResult().first;
}

TEST(CompilationProgress, ACoroutineRunsToEachPauseAndFinishesWithItsResult) {
    CompilationProgress progress = PausingCoroutine();
    // The state is read before any Resume(): a new progress already shows its first pause.
    EXPECT_EQ(progress.GetState()->stage, Stage::IOMap);
    EXPECT_NE(progress.GetState()->ioMap, nullptr);
    EXPECT_FALSE(progress.IsFinished());

    progress.Resume();
    EXPECT_EQ(progress.GetState()->stage, Stage::AccessRecord);
    // The coroutine still stands at its second pause, so this call has to carry it over to
    // co_return.
    EXPECT_TRUE(progress.RunTillFinish());
    EXPECT_TRUE(progress.IsFinished());

    auto [result, error] = progress.MoveResult();
    EXPECT_EQ(error, Error::Success);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetTargetKind(), compiler::TargetId::NEON);
}

TEST(CompilationProgress, AForwardingCoroutineShowsTheInnerState) {
    // The coroutine keeps a reference to this vector, so it is declared before the progress and
    // outlives it.
    std::vector<Stage> seen;
    CompilationProgress outer = ForwardingCoroutine(seen);
    EXPECT_EQ(outer.GetState()->stage, Stage::IOMap);

    outer.RunTillFinish();

    EXPECT_THAT(seen, ElementsAre(Stage::IOMap, Stage::AccessRecord));
    EXPECT_NE(outer.MoveResult().first, nullptr);
}

TEST(CompilationProgress, ReadyAndEmptyProgressesAreFinished) {
    CompilationProgress ready(std::make_unique<dla::CompiledResult>(
        compiler::TargetId::VPU, dla::MemoryMap(), dla::IOOpndToTensorMap()));
    EXPECT_EQ(ready.GetKind(), compiler::TargetId::VPU);
    EXPECT_TRUE(ready.IsFinished());
    // Takes the result out for good: the last check of this test asks again and gets
    // Error::Internal.
    auto [result, error] = ready.MoveResult();
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(error, Error::Success);

    // An empty progress is how some targets fail: nothing to resume, and no result.
    CompilationProgress empty = nullptr;
    EXPECT_TRUE(empty.IsFinished());
    EXPECT_TRUE(empty.RunTillFinish());
    // Has to be harmless although no coroutine stands behind the progress.
    empty.Resume();
    EXPECT_EQ(empty.MoveResult().second, Error::Internal);
    EXPECT_EQ(ready.MoveResult().second, Error::Internal);
}

/// One step graph of the kind's scripted target, compiled through a step builder.
class StepBuilderTest : public ::testing::Test, public CompileFixture {
protected:
    // Pauses by default, so that tests can look at the stages between Resume() calls; a derived
    // fixture passes its own script.
    explicit StepBuilderTest(TargetScript a = {.pauses = true}) : CompileFixture(std::move(a)) {}

    /// x + x of the element type, read by the model's output 0.
    void AddStep(qir::DataType type) {
        const qir::Shape shape(type, {1, 1, 1, kElements});
        qir::Input* const x = graph.CreateInput(shape, 0, true);
        qir::LayerBuilder builder(graph);
        builder.SetOutput(builder.CreateElementWiseAdd(shape, x, x)->GetResult(0), 0, true);
        // Kept because the tensor record and the result's memory map are both looked up by this
        // id.
        input = x->GetId();
    }

    // Makes a new context over the shared graph and returns the builder inside it. The executor
    // must be able to prepare a device of the kind, so a test that uses another kind registers one
    // first.
    compiler::CompiledResultBuilder& Builder(compiler::TargetId::Kind kind = kTargetA) {
        Device* const device = environment->GetExecutor().PrepareDevice(kind);
        return contexts.emplace_back(kind, graph, options, device, report, nullptr, 0).GetBuilder();
    }

    qir::Graph& graph = *module->CreateGraph();
    uint64_t input = 0;
    std::ostringstream report;
    // A list leaves its elements in place when it grows, so a builder from an earlier Builder()
    // call stays valid after the next one.
    std::list<compiler::CompilationContext> contexts;
};

TEST_F(StepBuilderTest, TheStepPausesWithTheTargetAndItsFloat16BoundaryReadsAsFloat32) {
    AddStep(qir::DataType::Float16);
    compiler::CompiledResultBuilder& builder = Builder();
    // Set before Build() so that it holds when the tensor record is published. The data type
    // widens to Float32 while the raw type keeps Float16, and the finished memory map must show
    // the same pair.
    builder.rewriteFp16To32 = true;

    CompilationProgress progress = builder.Build();
    EXPECT_EQ(progress.GetKind(), kTargetA);
    ASSERT_EQ(progress.GetState()->stage, Stage::IOMap);
    progress.Resume();
    ASSERT_EQ(progress.GetState()->stage, Stage::TensorRecord);
    progress.Resume();
    // The record was rewritten when the builder saw it published.
    const compiler::Activation& record = *progress.GetState()->tensorRecord->Get(input);
    EXPECT_EQ(record.dataType, qir::DataType::Float32);
    EXPECT_EQ(record.rawDataType, qir::DataType::Float16);
    progress.RunTillFinish();

    auto [result, error] = progress.MoveResult();
    ASSERT_EQ(error, Error::Success);
    const dla::MemoryObject* const object = result->GetMemoryMap().QueryObject(input);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->objDataType, qir::DataType::Float32);
    EXPECT_EQ(object->objRawDataType, qir::DataType::Float16);
}

TEST_F(StepBuilderTest, AStaticResultHasNoGraphSection) {
    AddStep(qir::DataType::Float32);
    CompilationProgress progress = Builder().Build();
    progress.RunTillFinish();

    auto [result, error] = progress.MoveResult();
    ASSERT_EQ(error, Error::Success);
    // The shift leaves the top two header bits: 0 for this static result, 2 (binary 10) for a
    // dynamic one, 3 (binary 11) once a shape depends on data.
    EXPECT_EQ(result->GetHeader() >> 62, 0u);
    EXPECT_FALSE(result->HasSection(dla::SectionKind::QIRGraph));
}

class DynamicStepTest : public StepBuilderTest {
protected:
    // Asks for no pauses, so the progress is finished as soon as Build() returns.
    DynamicStepTest() : StepBuilderTest({.dynamic = true}) {}
};

TEST_F(DynamicStepTest, ADynamicResultCarriesItsGraphAndMarksDataDependentShapes) {
    AddStep(qir::DataType::Float32);
    CompilationProgress plain = Builder().Build();
    EXPECT_TRUE(plain.IsFinished());
    auto [plainResult, plainError] = plain.MoveResult();
    ASSERT_EQ(plainError, Error::Success);
    EXPECT_EQ(plainResult->GetHeader() >> 62, 2u);
    EXPECT_TRUE(plainResult->HasSection(dla::SectionKind::QIRGraph));

    // Extends the graph that already holds the addition, so the second compile covers both. How
    // many boxes are kept depends on the scores, and that turns the header bits from 2 to 3.
    qir::LayerBuilder builder(graph);
    qir::Input* const scores =
        graph.CreateInput(qir::Shape(qir::DataType::Float32, {4, 2}), 1, true);
    qir::Input* const boxes =
        graph.CreateInput(qir::Shape(qir::DataType::Float32, {4, 8}), 2, true);
    qir::Input* const split = graph.CreateInput(qir::Shape(qir::DataType::Int32, {1}), 3, true);
    qir::Layer* const nms = builder.CreateBoxNmsLimit(
        qir::Shape(qir::DataType::Float32, {4}), qir::Shape(qir::DataType::Float32, {4, 4}),
        qir::Shape(qir::DataType::Int32, {4}), qir::Shape(qir::DataType::Int32, {4}), scores, boxes,
        split, 0.5f, 4, 0, 0.5f, 0.5f, 0.5f);
    builder.SetOutput(nms->GetResult(0), 1, true);
    CompilationProgress withNms = Builder().Build();

    auto [result, error] = withNms.MoveResult();
    ASSERT_EQ(error, Error::Success);
    EXPECT_EQ(result->GetHeader() >> 62, 3u);
    EXPECT_TRUE(result->HasSection(dla::SectionKind::QIRGraph));
}

TEST_F(StepBuilderTest, TheMemorySummaryNamesTheAcceleratorByItsMarketName) {
    for (const auto kind : {compiler::TargetId::KRIX_2_1, compiler::TargetId::KRIX_2_0}) {
        // Builder() prepares a device of the kind, so a device factory is needed beside the
        // scripted target.
        platforms::DeviceRegistry::Get().Register(kind, [](Executor& executor) {
            return std::make_unique<TestDevice>(executor.GetDeviceOptions());
        });
        ScriptInPlaceOfLibraryTarget(kind, {});
    }
    AddStep(qir::DataType::Float32);
    options.showMemorySummary = true;

    for (const auto kind : {compiler::TargetId::KRIX_2_1, compiler::TargetId::KRIX_2_0}) {
        // Both contexts write into the one report stream, which is read after the loop. The empty
        // script does not pause, so the result can be moved at once.
        CompilationProgress progress = Builder(kind).Build();
        ASSERT_EQ(progress.MoveResult().second, Error::Success);
    }

    EXPECT_THAT(report.str(), HasSubstr("============== KRIX_1_7e ==============\n"));
    EXPECT_THAT(report.str(), HasSubstr("============== KRIX_2_0 ==============\n"));
    EXPECT_THAT(report.str(), ::testing::Not(HasSubstr("KRIX_2_1")));
}

}  // namespace
}  // namespace qavren::test
