/*
 * Runs a pass pipeline, its result keeper and a pass builder with passes that write what they saw
 * into a Trace. The pipeline hands the same Trace to its passes in turn, and a pass that asks for
 * results also looks up earlier kept passes by their class. Run answers a pair, the success flag
 * and the keeper, so the tests compare the trace, the captured log lines and what the keeper still
 * holds. The stop cases end a run early, by a failing pass or a refusing hook, and the builder
 * cases let options decide which passes exist.
 */
#include "qavren/dla/PassFramework.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// What the passes of a run did, in order.
struct Trace {
    // One entry per pass that ran: the bare name without a keeper, or the name, " sees" and the
    // names found, as in "kept B sees kept A".
    std::vector<std::string> runs;
};

// Handed to the builder, where GatedPass::CanBeEnabled reads it.
struct TraceOptions {
    bool gated = false;
};

using TracePass = compiler::PassBase<Trace, TraceOptions>;
using TracePipeline = compiler::PipelineBase<Trace, TraceOptions>;
using TraceKeeper = compiler::PassResultKeeperBase<Trace, TraceOptions>;

/// Writes its name and whether it saw a keeper, and the names of the kept passes that it can
/// find there; answers `succeeds`.
template <int kTag>
class NamedPass : public TracePass {
public:
    // The tests pass the arguments from the name onward to Create, which supplies the leading id
    // itself.
    NamedPass(uint64_t id, std::string name, bool keep = false, bool need = false,
              bool succeeds = true)
        : TracePass(id), mName(std::move(name)), mKeep(keep), mNeed(need), mSucceeds(succeeds) {}

    bool Run(Trace& trace) override;
    // Decides whether the pass can be found in the keeper once it has succeeded.
    bool KeepResult() const override { return mKeep; }
    // Without this the pass gets a null keeper, so Run records only the name.
    bool NeedResult() const override { return mNeed; }
    std::string GetPassName() const override { return mName; }

private:
    std::string mName;
    bool mKeep;
    bool mNeed;
    bool mSucceeds;
};

using First = NamedPass<1>;
using Second = NamedPass<2>;
using Third = NamedPass<3>;

// Defined below the aliases because First and Second don't depend on kTag, so they must be
// declared before this body is parsed.
template <int kTag>
bool NamedPass<kTag>::Run(Trace& trace) {
    std::string run = mName;
    if (const TraceKeeper* keeper = GetResultKeeper()) {
        run += " sees";
        // The two lookups differ on purpose of coverage: Get answers null for a class that was not
        // kept, while IsReady is asked before Get is dereferenced. Third is not looked up, so a
        // kept Third leaves no mark in later entries.
        if (const First* first = keeper->Get<First>()) {
            run += " " + first->GetPassName();
        }
        if (keeper->IsReady<Second>()) {
            run += " " + keeper->Get<Second>()->GetPassName();
        }
    }
    // Recorded before the result is returned, so a failing pass still appears in the trace, and
    // the hook can read the pass that just ran from the back of the list.
    trace.runs.push_back(run);
    return mSucceeds;
}

TEST(PassPipelineTest, AVerbosePipelineNamesItselfAndEachPass) {
    for (const bool verbose : {true, false}) {
        TracePipeline pipeline("Trace Passes", verbose);
        pipeline.AddPass(TracePass::Create<First>("A"));
        pipeline.AddPass(TracePass::Create<Second>("B"));
        Trace trace;
        // Lives for one round of the loop, so the verbose lines of the first round can't leak into
        // the quiet second one.
        const LogCapture log;

        EXPECT_TRUE(pipeline.Run(trace).first);

        EXPECT_THAT(trace.runs, ElementsAre("A", "B"));
        if (verbose) {
            EXPECT_THAT(log.Lines(),
                        ElementsAre("INFO: ------ Trace Passes ------", "INFO: A", "INFO: B"));
        } else {
            EXPECT_THAT(log.Lines(), IsEmpty());
        }
    }
}

TEST(PassPipelineTest, KeptPassesAreFoundByClassAndOnlyByThoseThatAskForThem) {
    TracePipeline pipeline("Trace Passes", false);
    // The first flag after the name is keep, the second is need.
    pipeline.AddPass(TracePass::Create<First>("kept A", true));
    pipeline.AddPass(TracePass::Create<Second>("dropped B", false, true));
    // Shares its class with "dropped B". That one was not kept, so this pass finds only "kept A",
    // and the later lookup of Second can answer only this pass.
    pipeline.AddPass(TracePass::Create<Second>("kept B", true, true));
    pipeline.AddPass(TracePass::Create<Third>("blind C", true));
    pipeline.AddPass(TracePass::Create<Third>("reading C", false, true));
    Trace trace;

    auto [succeeded, keeper] = pipeline.Run(trace);

    ASSERT_TRUE(succeeded);
    // A pass sees what ran before it and was kept: never itself, nor what asked not to be kept.
    EXPECT_THAT(trace.runs, ElementsAre("kept A", "dropped B sees kept A", "kept B sees kept A",
                                        "blind C", "reading C sees kept A kept B"));
    ASSERT_TRUE(keeper.IsReady<First>());
    EXPECT_EQ(keeper.Get<First>()->GetPassName(), "kept A");
    EXPECT_EQ(keeper.Get<Second>()->GetPassName(), "kept B");
    EXPECT_EQ(keeper.Get<Third>()->GetPassName(), "blind C");
    // The keeper is handed over; the passes no longer point into the pipeline's.
    EXPECT_EQ(keeper.Get<Second>()->GetResultKeeper(), nullptr);
}

TEST(PassPipelineTest, TheLatestKeptPassOfAClassIsTheOneFound) {
    TracePipeline pipeline("Trace Passes", false);
    pipeline.AddPass(TracePass::Create<First>("first A", true));
    // Has the same class as the pass before it, so it takes over that slot in the keeper and
    // "first A" can no longer be found.
    pipeline.AddPass(TracePass::Create<First>("second A", true));
    Trace trace;

    auto [succeeded, keeper] = pipeline.Run(trace);

    ASSERT_TRUE(succeeded);
    EXPECT_EQ(keeper.Get<First>()->GetPassName(), "second A");
    EXPECT_FALSE(keeper.IsReady<Second>());
    // For a class that was not kept, Get answers null instead of failing, in step with IsReady.
    EXPECT_EQ(keeper.Get<Second>(), nullptr);
}

// Each row sets one of the two flags, and error is the only log line that the run may leave.
struct StopCase {
    const char* name;
    bool passFails;
    bool hookRefuses;
    const char* error;
};

const StopCase kStopCases[] = {
    {"PassFails", true, false, "ERROR: Fail to run B"},
    {"HookRefuses", false, true, "ERROR: Fail to run the hook after B"},
};

class PipelineStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(PipelineStopTest, TheRunStopsAfterTheSecondPassAndKeepsWhatRanBefore) {
    const StopCase& param = GetParam();
    TracePipeline pipeline("Trace Passes", false);
    pipeline.AddPass(TracePass::Create<First>("A", true));
    // Asks to be kept in both cases, yet must be missing from the keeper afterwards: neither a
    // failed pass nor one refused by the hook is retained.
    pipeline.AddPass(TracePass::Create<Second>("B", true, false, !param.passFails));
    pipeline.AddPass(TracePass::Create<Third>("C", true));
    std::vector<std::string> hooked;
    // Notes each call with the pass that ran last. The " done" suffix proves that the call came
    // after the pass, and answering false ends the run.
    pipeline.SetHook([&](const Trace& trace, bool afterPass) {
        hooked.push_back(trace.runs.back() + (afterPass ? " done" : ""));
        return !(param.hookRefuses && trace.runs.back() == "B");
    });
    Trace trace;
    const LogCapture log;

    auto [succeeded, keeper] = pipeline.Run(trace);

    EXPECT_FALSE(succeeded);
    EXPECT_THAT(trace.runs, ElementsAre("A", "B"));
    // The pipeline is not verbose, so this also shows that errors are logged regardless of that
    // setting.
    EXPECT_THAT(log.Lines(), ElementsAre(param.error));
    // A failing pass ends the run before the hook is called for it, so "B done" appears only when
    // the hook itself refuses.
    const std::vector<std::string> hookedAfter = param.hookRefuses
                                                     ? std::vector<std::string>{"A done", "B done"}
                                                     : std::vector<std::string>{"A done"};
    EXPECT_EQ(hooked, hookedAfter);
    // A stopped run still hands over its keeper, with the passes that completed.
    EXPECT_TRUE(keeper.IsReady<First>());
    EXPECT_FALSE(keeper.IsReady<Second>());
    EXPECT_FALSE(keeper.IsReady<Third>());
}

// The row's name becomes part of the test name, so it must consist of characters that GoogleTest
// accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PipelineStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// A pass that the options may leave out.
class GatedPass : public First {
public:
    using First::First;

    // Static, so the options can be judged before an instance exists.
    static bool CanBeEnabled(const TraceOptions& options) { return options.gated; }
};

class TraceBuilder : public compiler::PassBuilderBase<Trace, TraceOptions> {
public:
    using PassBuilderBase::PassBuilderBase;

protected:
    // The order of registration is the order of the run: "gated" comes before "always" when both
    // are present.
    void RegisterPasses() override {
        AddPass<GatedPass>("gated");
        AddPass<Second>("always");
    }
};

TEST(PassPipelineTest, ABuilderAddsAGatedPassOnlyWhenTheOptionsLetIt) {
    for (const bool gated : {false, true}) {
        const TraceOptions options{.gated = gated};
        TraceBuilder builder("Built Passes", options, true);
        TracePipeline pipeline = builder.Build();
        Trace trace;
        const LogCapture log;

        EXPECT_TRUE(pipeline.Run(trace).first);

        EXPECT_EQ(pipeline.GetName(), "Built Passes");
        const std::vector<std::string> runs = gated ? std::vector<std::string>{"gated", "always"}
                                                    : std::vector<std::string>{"always"};
        EXPECT_EQ(trace.runs, runs);
        // The name given to the builder reaches the built pipeline and its title line, as does the
        // verbose flag.
        EXPECT_EQ(log.Lines().front(), "INFO: ------ Built Passes ------");
    }
}

}  // namespace
}  // namespace qavren::test
