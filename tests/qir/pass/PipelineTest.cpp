/*
 * Checks in what order a Pipeline runs its passes, which of them outlive the run, and what it
 * logs. The journal passes append their name and graph position when they run and "~" plus their
 * name when destroyed, so one vector shows both order and lifetime. Run returns a success flag and
 * a keeper that owns the passes asking to be kept, while passes that succeed leave the pipeline's
 * own list. During a run, a later pass can look up a kept one by type. The builder and optimizer
 * classes at the end assemble pipelines from options and feed them through the same kind of run.
 */
#include "qavren/qir/pass/Pipeline.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Module.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

/// What the passes of a test did, in order.
using Journal = std::vector<std::string>;

/// A graph pass that writes its name and the graph's position into the journal, and answers as
/// it was told.
template <const char* kName, bool kKeepsResult = false>
class JournalPass : public GraphPass {
public:
    // With succeeds set to false the pass still writes its journal entry and then reports failure,
    // so the journal shows where a run stopped.
    JournalPass(uint64_t id, Journal& journal, const Module& module, bool succeeds = true)
        : GraphPass(id), mJournal(journal), mModule(module), mSucceeds(succeeds) {}
    // The destructor writes to the journal, so the journal must outlive each pass. The fixture
    // owns it, and the pipelines and keepers are locals of the test bodies.
    ~JournalPass() override { mJournal.push_back(std::string("~") + kName); }

    bool KeepsResult() const override { return kKeepsResult; }
    const char* GetPassName() const override { return kName; }

protected:
    // The position is found by comparing addresses within the module, not by counting runs: a run
    // on the second graph alone still gives "First1".
    bool Run(Graph& graph) override {
        size_t position = 0;
        for (const Graph& each : mModule.GetGraphs()) {
            if (&each == &graph) {
                break;
            }
            ++position;
        }
        mJournal.push_back(kName + std::to_string(position));
        return mSucceeds;
    }

private:
    Journal& mJournal;
    const Module& mModule;
    bool mSucceeds;
};

// A string literal cannot be a template argument, so the names are arrays with static storage.
// Each name also makes a distinct pass type, which lookup by type depends on.
constexpr char kFirst[] = "First";
constexpr char kSecond[] = "Second";
constexpr char kKept[] = "Kept";
using FirstPass = JournalPass<kFirst>;
using SecondPass = JournalPass<kSecond>;
using KeptPass = JournalPass<kKept, true>;

/// A module pass that reads what the passes before it kept.
class ReaderPass : public ModulePass {
public:
    // The caller supplies the place for the answer, because this pass does not ask to be kept and
    // so cannot be questioned after the run.
    ReaderPass(uint64_t id, const KeptPass** found) : ModulePass(id), mFound(found) {}

    bool NeedsResults() const override { return true; }
    const char* GetPassName() const override { return "ReaderPass"; }

protected:
    bool Run(Module&) override {
        *mFound = GetResult<KeptPass>();
        return true;
    }

private:
    const KeptPass** mFound;
};

/// A kept pass that reads what the passes before it kept, as the float16 conversion does.
class KeptReaderPass : public ModulePass {
public:
    // This pass asks to be kept, so a test can fetch it from the keeper afterwards and read its
    // flag.
    explicit KeptReaderPass(uint64_t id) : ModulePass(id) {}

    bool KeepsResult() const override { return true; }
    bool NeedsResults() const override { return true; }
    const char* GetPassName() const override { return "KeptReaderPass"; }

    bool sawKeptPass = false;

protected:
    bool Run(Module&) override {
        // Only the outcome of the lookup made during the run is stored; the same lookup made after
        // the run gives a different answer.
        sawKeptPass = GetResult<KeptPass>() != nullptr;
        return true;
    }
};

class PipelineTest : public ::testing::Test {
protected:
    // Two graphs let the journal tell a pass that visits all graphs (positions 0 and 1) from one
    // that stops early.
    PipelineTest() : mModule(Module::Create(mContext)) {
        mModule->CreateGraph();
        mModule->CreateGraph();
    }

    Context mContext;
    std::unique_ptr<Module, ModuleDeleter> mModule;
    Journal mJournal;
};

TEST_F(PipelineTest, AnEmptyPipelineSucceedsAndLogsOnlyItsHeader) {
    const LogCapture log;
    // The second argument turns on progress output. With true, the header and one INFO line per
    // pass are logged; with false, as in the failure test, only the error appears.
    Pipeline pipeline("Empty Passes", true);

    auto [succeeded, keeper] = pipeline.Run(*mModule);

    EXPECT_TRUE(succeeded);
    EXPECT_EQ(keeper.size(), 0U);
    EXPECT_THAT(log.Lines(), ElementsAre("INFO: ------ Empty Passes ------"));
}

TEST_F(PipelineTest, RunsGraphPassesOnEveryGraphAndKeepsOnlyWhatAsks) {
    const LogCapture log;
    Pipeline pipeline("Test Passes", true);
    pipeline.AddPass(Pass::Create<FirstPass>(mJournal, *mModule));
    pipeline.AddPass(Pass::Create<KeptPass>(mJournal, *mModule));
    pipeline.AddPass(Pass::Create<KeptPass>(mJournal, *mModule));
    // The address is taken before the run because Run empties the pipeline's list. It stays valid
    // afterwards as long as the keeper owns the pass.
    const Pass* const later = pipeline.GetPasses().back().get();

    auto [succeeded, keeper] = pipeline.Run(*mModule);

    EXPECT_TRUE(succeeded);
    EXPECT_THAT(pipeline.GetPasses(), IsEmpty());
    // The first pass is gone as soon as it succeeds; the two kept ones live with the keeper.
    EXPECT_THAT(mJournal,
                ElementsAre("First0", "First1", "~First", "Kept0", "Kept1", "Kept0", "Kept1"));
    // Both passes of the same type are held, but lookup by type or by id returns the later one.
    EXPECT_EQ(keeper.size(), 2U);
    EXPECT_EQ(keeper.Get<FirstPass>(), nullptr);
    EXPECT_EQ(keeper.Get<KeptPass>(), later);
    EXPECT_EQ(keeper.GetPassById(Pass::PassId<KeptPass>()), later);
    EXPECT_THAT(log.Lines(), ElementsAre("INFO: ------ Test Passes ------", "INFO: First",
                                         "INFO: Kept", "INFO: Kept"));
}

TEST_F(PipelineTest, StopsAtTheFirstFailureAndKeepsTheRestOfThePasses) {
    const LogCapture log;
    Pipeline pipeline("Test Passes", false);
    pipeline.AddPass(Pass::Create<KeptPass>(mJournal, *mModule));
    pipeline.AddPass(Pass::Create<FirstPass>(mJournal, *mModule, /*succeeds=*/false));
    pipeline.AddPass(Pass::Create<SecondPass>(mJournal, *mModule));

    auto [succeeded, keeper] = pipeline.Run(*mModule);

    EXPECT_FALSE(succeeded);
    EXPECT_EQ(keeper.size(), 1U);
    // First fails on graph 0, so it never reaches graph 1 and Second does not run at all. There is
    // no "~First" either, since the failed pass stays in the pipeline, at the front of what is
    // left.
    EXPECT_THAT(mJournal, ElementsAre("Kept0", "Kept1", "First0"));
    ASSERT_EQ(pipeline.GetPasses().size(), 2U);
    EXPECT_STREQ(pipeline.GetPasses()[0]->GetPassName(), "First");
    EXPECT_STREQ(pipeline.GetPasses()[1]->GetPassName(), "Second");
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Fail to run First"));
}

TEST_F(PipelineTest, APassThatNeedsResultsSeesTheLatestKeptOne) {
    const KeptPass* found = nullptr;
    Pipeline pipeline("Test Passes", false);
    pipeline.AddPass(Pass::Create<KeptPass>(mJournal, *mModule));
    pipeline.AddPass(Pass::Create<KeptPass>(mJournal, *mModule));
    const Pass* const later = pipeline.GetPasses().back().get();
    pipeline.AddPass(Pass::Create<ReaderPass>(&found));

    auto [succeeded, keeper] = pipeline.Run(*mModule);

    ASSERT_TRUE(succeeded);
    EXPECT_EQ(found, later);
    // A pass that has not been run by a pipeline has no earlier results to look in, so the lookup
    // yields null instead of failing.
    EXPECT_EQ(Pass::Create<ReaderPass>(&found)->GetResult<KeptPass>(), nullptr);
}

TEST_F(PipelineTest, AKeptPassNoLongerReachesTheKeeperOfItsRun) {
    Pipeline pipeline("Test Passes", false);
    pipeline.AddPass(Pass::Create<KeptPass>(mJournal, *mModule));
    pipeline.AddPass(Pass::Create<KeptReaderPass>());

    auto [succeeded, keeper] = pipeline.Run(*mModule);

    ASSERT_TRUE(succeeded);
    const KeptReaderPass* reader = keeper.Get<KeptReaderPass>();
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->sawKeptPass);
    // The lookup worked while the run lasted, as the flag shows, but returns null now, even though
    // the keeper is still alive. A kept pass must therefore copy what it needs during Run.
    EXPECT_EQ(reader->GetResult<KeptPass>(), nullptr);
}

TEST_F(PipelineTest, AGraphPipelineRunsOnOneGraph) {
    Pipeline pipeline("Test Passes", false);
    pipeline.AddPass(Pass::Create<FirstPass>(mJournal, *mModule));

    // The last graph is the module's second, so its journal entry carries position 1 although it
    // is the only graph visited.
    auto [succeeded, keeper] = pipeline.Run(mModule->GetGraphs().back());

    EXPECT_TRUE(succeeded);
    EXPECT_THAT(mJournal, ElementsAre("First1", "~First"));
}

TEST_F(PipelineTest, AModulePassInAGraphPipelineIsFatal) {
    const KeptPass* found = nullptr;
    Pipeline pipeline("Test Passes", false);
    pipeline.AddPass(Pass::Create<ReaderPass>(&found));

    // The death test runs the statement in a child process and matches what that wrote to stderr,
    // so the abort does not end the test program.
    EXPECT_DEATH(pipeline.Run(*mModule->GetEntryGraph()),
                 HasSubstr("FATAL: Using ModulePass in Graph pipeline is invalid: ReaderPass"));
}

/// Added only when its options relax float32.
class GatedPass : public FirstPass {
public:
    using FirstPass::FirstPass;
    // The gate is static, so it can be asked without an instance. The pass name is inherited,
    // which is why this pass shows up as "First".
    static bool CanBeEnabled(const compiler::CompilerOptions& options) { return options.relaxFp32; }
};

class TestBuilder : public PassBuilder {
public:
    TestBuilder(const compiler::CompilerOptions& options, Journal& journal, const Module& module)
        : PassBuilder("Test Passes", options), mJournal(journal), mModule(module) {}

protected:
    // Registered apart from the ordinary passes; the test expects it at index 0 of the built
    // pipeline.
    void RegisterPrologue() override { AddPass<KeptPass>(mJournal, mModule); }
    void RegisterPasses() override {
        AddPass<GatedPass>(mJournal, mModule);
        AddPass<SecondPass>(mJournal, mModule);
    }

private:
    Journal& mJournal;
    const Module& mModule;
};

class TestOptimizer : public Optimizer {
public:
    TestOptimizer(const compiler::CompilerOptions& options, Journal& journal, const Module& module)
        : Optimizer(options), mJournal(journal), mModule(module) {}

    // The method is const, yet it can pass on the journal for writing, because constness does not
    // reach through a reference member.
    Pipeline CreatePipeline(const compiler::CompilerOptions& options) const override {
        return TestBuilder(options, mJournal, mModule).Build();
    }

private:
    Journal& mJournal;
    const Module& mModule;
};

TEST_F(PipelineTest, BuildersAddTheirPrologueFirstAndAskEachPassItsGate) {
    compiler::CompilerOptions plain;
    compiler::CompilerOptions relaxed;
    relaxed.relaxFp32 = true;

    const Pipeline without = TestBuilder(plain, mJournal, *mModule).Build();
    // With relaxFp32 set, the order is Kept, First, Second; without it, First is missing and the
    // other two keep their order.
    const Pipeline with = TestBuilder(relaxed, mJournal, *mModule).Build();

    EXPECT_EQ(without.GetName(), "Test Passes");
    ASSERT_EQ(without.GetPasses().size(), 2U);
    EXPECT_STREQ(without.GetPasses()[0]->GetPassName(), "Kept");
    EXPECT_STREQ(without.GetPasses()[1]->GetPassName(), "Second");
    ASSERT_EQ(with.GetPasses().size(), 3U);
    EXPECT_STREQ(with.GetPasses()[1]->GetPassName(), "First");

    // The temporary optimizer is gone after this statement. The kept pass refers to the fixture's
    // journal and module and not to the optimizer, so the keeper can still be used.
    auto [succeeded, keeper] = TestOptimizer(plain, mJournal, *mModule).Run(*mModule);
    EXPECT_TRUE(succeeded);
    EXPECT_NE(keeper.Get<KeptPass>(), nullptr);
}

}  // namespace
}  // namespace qavren::qir
