/*
 * Checks that named timers are gathered into groups whose totals and kept periods are reported to
 * the log or a file. A manager hands out timers by attribute, the timers read its clock when
 * started and stopped, and Summary prints the groups and then drops them. Most tests put a
 * variable in place of the clock, which makes the expected durations exact. Towards the end, a
 * child program is run to check the environment switches, and threads race against Summary, where
 * only bounds on the counts can be checked.
 */
#include "qavren/common/Timer.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Strings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::ScratchDirectory;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::FieldsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Summary titles are centred in these 100 columns, with the odd space on the right: 41 + 17 + 42
// for "Compile - Summary".
const std::string kRule(100, '-');
// This rule is shorter than the title line between two of them, which is still padded to 100
// columns: 40 + 19 + 41 for "Compile - Breakdown".
const std::string kBreakdownRule(94, '-');

// Timers made from these attributes share one group and so land in one report. The text differs
// from the name because reports and error messages print the text, while the name identifies the
// timer.
TimerAttr Attr(const std::string& name, bool averagePerInference = false,
               bool keepPeriods = false) {
    return {.name = name,
            .text = name + " stage",
            .category = "test",
            .group = "Compile",
            .averagePerInference = averagePerInference,
            .keepPeriods = keepPeriods};
}

/// The records that a report's lines become in the log.
std::vector<std::string> Logged(const std::vector<std::string>& lines) {
    std::vector<std::string> records;
    for (const std::string& line : lines) {
        // A report reaches the log as one record per line, including the empty line that closes
        // it.
        records.push_back("INFO: " + line);
    }
    return records;
}

/// A manager that reports to the log, on a clock that the test sets.
class TimerReport : public ::testing::Test {
protected:
    /// One period from `from` to `to`.
    void Time(Timer& timer, double from, double to) {
        // The timer reads the clock inside StartTimer and StopTimer, so the time has to be set
        // before each call. The clock stays at `to` afterwards, which matters to later calls that
        // read it.
        now = from;
        timer.StartTimer();
        now = to;
        timer.StopTimer();
    }

    // Members are destroyed in reverse order, so the manager has to stay last: its destructor
    // reports groups that are left, and needs both the log and the clock variable at that point.
    LogCapture log;
    std::atomic<double> now{0};
    NamedScopeTimerManager manager{true, "", [this] { return now.load(); }};
};

TEST_F(TimerReport, AGroupReportsItsTimersInCreationOrderAndTheirPeriods) {
    // The order of these Get calls fixes the order of the report rows, not the order in which the
    // timers first record something: "copy" records first below and is still printed last.
    const auto parse = manager.Get(Attr("parse"));
    const auto load = manager.Get(Attr("load", false, true));
    const auto run = manager.Get(Attr("run", true, true));
    const auto idle = manager.Get(Attr("idle"));
    const auto copy = manager.Get(Attr("copy", false, true));

    // No inference or graph index has been set yet, so the breakdown shows this period with ---
    // and #-1.
    copy->InsertTimeRecord(2, 200);
    Time(*parse, 0, 10);
    Time(*parse, 20, 25);
    manager.SetInferIndex(0);
    // The graph index starts out unset, and the first increase brings it to #0. The inference
    // index, in contrast, is set outright.
    manager.IncreaseSubgraphIndex();
    Time(*load, 100, 103);
    Time(*run, 30, 35);
    manager.SetInferIndex(1);
    manager.IncreaseSubgraphIndex();
    Time(*run, 40, 50);
    now = 300;
    copy->InsertTimeRecord(4, -1);
    // The 2 is the divisor for averages: "run" gets 15 / 2 = 7.5, and the Total row shows the same
    // because no other timer asks for a per-inference time. The breakdown of "copy" still prints
    // its own average, 6 / 2 = 3. Ratios are shares of the 39 ms, so 15 ms gives 38.5%.
    manager.Summary(2);

    // 39 ms in all; "run" spent 15 ms over 2 inferences. "idle" never ran, and "load" kept only
    // one period.
    EXPECT_THAT(log.Lines(),
                ElementsAreArray(Logged({
                    kRule,
                    std::string(41, ' ') + "Compile - Summary" + std::string(42, ' '),
                    kRule,
                    "  Total Execution Time: 39 ms over 2 times inference.",
                    " ====Time===, ==Ratio==, =ExeTimes=, =Time/Inf.=, ===Description===",
                    "      15.000,     38.5%,          2, -----------, parse stage",
                    "       3.000,      7.7%,          1, -----------, load stage",
                    "      15.000,     38.5%,          2,       7.500, run stage",
                    "       6.000,     15.4%,          2, -----------, copy stage",
                    "      39.000,    100.0%,          2,       7.500, Total",
                    kBreakdownRule,
                    std::string(40, ' ') + "Compile - Breakdown" + std::string(41, ' '),
                    kBreakdownRule,
                    "  run stage: avg Time/inf.: 7.5 ms over 2 times inference.",
                    " ====Time===, ==GraphIdx==, ==ExeIdx==, ===Description===",
                    "       5.000,           #0,         #0, run stage",
                    "      10.000,           #1,         #1, run stage",
                    " " + kBreakdownRule,
                    "  copy stage: avg Time/inf.: 3 ms over 2 times inference.",
                    " ====Time===, ==GraphIdx==, ==ExeIdx==, ===Description===",
                    "       2.000,          ---,        #-1, copy stage",
                    "       4.000,           #1,         #1, copy stage",
                    " " + kBreakdownRule,
                    "",
                })));
}

TEST_F(TimerReport, WithAllTotalsZeroTheRatiosAreLeftOut) {
    // Equal start and stop times still count as a run, so both timers are listed with a count of
    // 1. A share of a zero total is undefined, and the rows therefore have one cell fewer than the
    // header.
    Time(*manager.Get(Attr("parse")), 5, 5);
    Time(*manager.Get(Attr("run", true)), 6, 6);
    manager.Summary(1);

    EXPECT_THAT(log.Lines(),
                ElementsAreArray(Logged({
                    kRule,
                    std::string(41, ' ') + "Compile - Summary" + std::string(42, ' '),
                    kRule,
                    "  Total Execution Time: 0 ms over 1 times inference.",
                    " ====Time===, ==Ratio==, =ExeTimes=, =Time/Inf.=, ===Description===",
                    "       0.000,          1, -----------, parse stage",
                    "       0.000,          1,       0.000, run stage",
                    "       0.000,          1,       0.000, Total",
                    "",
                })));
}

TEST_F(TimerReport, StartingARunningTimerOrStoppingAPausedOneLogsAndChangesNothing) {
    const auto timer = manager.Get(Attr("parse"));

    now = 1;
    timer->StartTimer();
    now = 5;
    // The refused start must not move the start time: the period lasts 11 - 1 = 10, where a
    // restart at 5 would have given 6.
    timer->StartTimer();
    now = 11;
    timer->StopTimer();
    timer->StopTimer();

    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Cannot start a running timer (parse stage)",
                                         "ERROR: Cannot stop a paused timer (parse stage)"));
    const TimerGroup::PrintRecord record = timer->Snapshot();
    // The fields are start, elapsed time, inference index and graph index, with -1 for an index
    // that is not set.
    EXPECT_THAT(record.accumulated, FieldsAre(1, 10, -1, -1));
    EXPECT_EQ(record.startCount, 1);
}

TEST_F(TimerReport, AnInsertedPeriodStartsNowUnlessItsStartIsGiven) {
    const auto timer = manager.Get(Attr("copy", false, true));
    manager.SetInferIndex(3);

    now = 42;
    // A start of -1 stands for the current clock, here 42, while the 7 in the next call is taken
    // as it is.
    timer->InsertTimeRecord(5.0, -1);
    timer->InsertTimeRecord(1.5, 7);

    const TimerGroup::PrintRecord record = timer->Snapshot();
    EXPECT_THAT(record.periods, ElementsAre(FieldsAre(42, 5, 3, -1), FieldsAre(7, 1.5, 3, -1)));
    // Elapsed time adds up to 5 + 1.5. The indices stay at -1 although both periods carry
    // inference 3, since they belong to single periods and not to the sum.
    EXPECT_THAT(record.accumulated, FieldsAre(7, 6.5, -1, -1));
    EXPECT_EQ(record.startCount, 2);
}

TEST_F(TimerReport, SummaryNeedsAnInferenceAndForgetsWhatItReported) {
    const auto first = manager.Get(Attr("parse"));
    Time(*first, 0, 1);

    // A count of 0 prints nothing and also keeps the group, so the 1 ms is still there for the
    // next call.
    manager.Summary(0);
    EXPECT_THAT(log.Lines(), IsEmpty());

    manager.Summary(3);
    EXPECT_THAT(log.Lines(),
                Contains("INFO:   Total Execution Time: 1 ms over 3 times inference."));

    log.Clear();
    manager.Summary(3);
    EXPECT_THAT(log.Lines(), IsEmpty());
    // Asking again with the same attributes makes a new timer. Because `first` keeps the old one
    // alive, its address cannot be reused, and the comparison is meaningful.
    EXPECT_NE(manager.Get(Attr("parse")), first);
}

TEST_F(TimerReport, AScopeOpenDuringSummaryKeepsItsTimerAndRecordsNothingMore) {
    // A weak pointer adds no owner, so the use count at the end is not distorted by the test
    // itself.
    const std::weak_ptr<Timer> watched = manager.Get(Attr("run"));
    now = 2;
    // The scope starts the timer at 2 and stays open across the Summary below. The optional lets
    // the test end it at a chosen point.
    std::optional<TimeScope> scope(std::in_place, manager.Get(Attr("run")));
    Time(*manager.Get(Attr("parse")), 0, 4);

    // The start of the open scope is counted, but its time is not: "run" shows 0.000 although the
    // clock has moved from 2 to 4.
    manager.Summary(1);
    EXPECT_THAT(log.Lines(), Contains("INFO:        0.000,      0.0%,          1, -----------, "
                                      "run stage"));

    log.Clear();
    // The manager has let go of the timer by now, and the open scope is what keeps it alive for
    // this lock.
    const std::shared_ptr<Timer> timer = watched.lock();
    ASSERT_NE(timer, nullptr);
    now = 10;
    // Finishing at 10 stops the retired timer without adding the 8 ms since its start, and without
    // an error in the log.
    scope->Finish();
    EXPECT_FALSE(timer->IsRunning());
    EXPECT_EQ(timer->Snapshot().accumulated.elapsed, 0);
    EXPECT_THAT(log.Lines(), IsEmpty());

    scope.reset();
    // With the scope gone, this pointer is the sole owner, so the manager has kept no reference.
    EXPECT_EQ(timer.use_count(), 1);
}

TEST_F(TimerReport, GroupsLeftAtTheEndAreReportedWithNoInferences) {
    {
        // The inner block ends this manager before the checks, because its destructor is what
        // reports the group. No Summary has supplied an inference count, so the count is 0 and the
        // average of 10 ms is a floating-point division by zero.
        NamedScopeTimerManager last(true, "", [this] { return now.load(); });
        Time(*last.Get(Attr("run", true)), 0, 10);
    }

    EXPECT_THAT(log.Lines(),
                Contains("INFO:   Total Execution Time: 10 ms over 0 times inference."));
    // What the per-inference time of no inference looks like is the formatting library's affair.
    EXPECT_THAT(log.Lines(), Contains(AllOf(HasSubstr("inf"), EndsWith(", run stage"))));
}

TEST(Timer, ADisabledManagerOrAttributeGivesNoTimer) {
    const LogCapture log;
    NamedScopeTimerManager disabled(false, "");
    NamedScopeTimerManager enabled(true, "");
    TimerAttr off = Attr("parse");
    off.enabled = false;

    // Switching off either the manager or the attribute yields a null timer. The TimeScope below
    // accepts null, so code timed through a scope needs no check of its own.
    EXPECT_EQ(disabled.Get(Attr("parse")), nullptr);
    EXPECT_EQ(enabled.Get(off), nullptr);
    { const TimeScope scope(disabled.Get(Attr("parse"))); }
    disabled.Summary(1);
    enabled.Summary(1);

    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Timer, AReportGoesLineByLineToTheProfilerLogFile) {
    const LogCapture log;
    const ScratchDirectory directory;
    // Text already in the file has to survive, as the report is appended to it.
    directory.Write("profile.log", "earlier\n");
    {
        // The clock variable comes before the managers so that it outlives them, and the block
        // ends both managers before the file is read.
        double now = 0;
        NamedScopeTimerManager manager(true, directory.PathOf("profile.log"),
                                       [&now] { return now; });
        // Its directory does not exist. The report is dropped: no directory is created, and
        // nothing falls back to the log.
        NamedScopeTimerManager lost(true, directory.PathOf("missing/profile.log"));
        const auto timer = manager.Get(Attr("parse"));
        timer->StartTimer();
        now = 2.5;
        timer->StopTimer();
        manager.Summary(1);
        lost.Get(Attr("parse"))->InsertTimeRecord(1, -1);
        lost.Summary(1);
    }

    EXPECT_EQ(directory.Read("profile.log"),
              "earlier\n" + kRule + "\n" + std::string(41, ' ') + "Compile - Summary" +
                  std::string(42, ' ') + "\n" + kRule +
                  "\n"
                  "  Total Execution Time: 2.5 ms over 1 times inference.\n"
                  " ====Time===, ==Ratio==, =ExeTimes=, =Time/Inf.=, ===Description===\n"
                  "       2.500,    100.0%,          1, -----------, parse stage\n"
                  "       2.500,    100.0%,          1,       0.000, Total\n"
                  "\n");
    EXPECT_THAT(directory.List(), ElementsAre("profile.log"));
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Timer, AGroupPrintsOnDemandAndItsLastTimerPrintsWhatIsQueued) {
    LogCapture log;
    double now = 0;
    // Being disabled affects what Get returns, but a group and a timer built by hand can still use
    // this manager for their clock.
    const NamedScopeTimerManager manager(false, "", [&now] { return now; });
    // The timer holds a plain pointer to the group. The optional allows the group to be ended
    // first, while the timer still exists.
    std::optional<TimerGroup> group(std::in_place, "Stages", "Stages", manager);
    Timer parse("parse", "Parse", &*group, manager);
    group->AddTimer(parse);
    parse.StartTimer();
    now = 3;

    // A running timer is stopped for its snapshot and started again.
    group->Print();
    EXPECT_THAT(log.Lines(),
                Contains("INFO:        3.000,    100.0%,          1, -----------, Parse"));
    EXPECT_TRUE(parse.IsRunning());
    EXPECT_EQ(parse.Snapshot().startCount, 2);

    log.Clear();
    group->Clear();
    EXPECT_FALSE(parse.IsTriggered());
    group->PrintAll();
    EXPECT_THAT(log.Lines(), IsEmpty());

    // The count of 3 in the row is the first start, the restart made by Print and this insertion:
    // Clear resets the time and the triggered state but not the number of starts.
    parse.InsertTimeRecord(4, 0);
    group.reset();
    EXPECT_THAT(log.Lines(),
                Contains("INFO:        4.000,    100.0%,          3, -----------, Parse"));
}

TEST(Timer, TheProcessWideManagerTakesTheProfilerSwitchesAtLoad) {
    // Either variable alone turns reporting on, and "0" and "off" have the same effect as leaving
    // both out.
    const struct {
        std::optional<std::string> enableProfiler;
        std::optional<std::string> perOpProfile;
        bool reports;
    } cases[] = {
        {"1", std::nullopt, true},
        {std::nullopt, "yes", true},
        {"0", "off", false},
        {std::nullopt, std::nullopt, false},
    };
    // The two periods, 2.5 and 1.5 ms, add up to 4 ms and average 2 ms over two inferences. Both
    // ran in graph #0, so only the execution index differs.
    const std::string report =
        kRule + "\n" + std::string(41, ' ') + "Runtime - Summary" + std::string(42, ' ') + "\n" +
        kRule +
        "\n"
        "  Total Execution Time: 4 ms over 2 times inference.\n"
        " ====Time===, ==Ratio==, =ExeTimes=, =Time/Inf.=, ===Description===\n"
        "       4.000,    100.0%,          2, -----------, Copy\n"
        "       4.000,    100.0%,          2,       0.000, Total\n" +
        kBreakdownRule + "\n" + std::string(40, ' ') + "Runtime - Breakdown" +
        std::string(41, ' ') + "\n" + kBreakdownRule +
        "\n"
        "  Copy: avg Time/inf.: 2 ms over 2 times inference.\n"
        " ====Time===, ==GraphIdx==, ==ExeIdx==, ===Description===\n"
        "       2.500,           #0,         #0, Copy\n"
        "       1.500,           #0,         #1, Copy\n"
        " " +
        kBreakdownRule + "\n\n";

    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.reports ? "reports" : "silent");
        const ScratchDirectory directory;
        const ScopedEnv profiler("TVXNN_ENABLE_PROFILER", entry.enableProfiler);
        const ScopedEnv perOp("TVXNN_PER_OP_PROFILE", entry.perOpProfile);
        // The path is set in the silent cases too, so an empty directory there shows that the
        // switches held the report back.
        const ScopedEnv path("TVXNN_PROFILER_LOG_PATH", directory.PathOf("profile.log"));

        // The process-wide manager takes its switches at load, so changing the environment here
        // comes too late for this process. A child program inherits the variables and reads them
        // afresh.
        ASSERT_EQ(std::system(test::ProgramCommand(QAVREN_TIME_STAGES).c_str()), 0);

        if (!entry.reports) {
            EXPECT_THAT(directory.List(), IsEmpty());
            continue;
        }
        const std::string written = directory.Read("profile.log");
        EXPECT_THAT(written, StartsWith(report));
        // The part after the runtime report is matched by its title and one row label, without
        // fixing any times.
        EXPECT_THAT(written.substr(report.size()), HasSubstr("Compiler - Summary"));
        EXPECT_THAT(written.substr(report.size()), HasSubstr(", Plan\n"));
    }
}

TEST(Timer, ThreadsTimeOneNamedTimerWhileAnotherRunsSummary) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    constexpr int kSummaries = 20;
    const LogCapture log;
    NamedScopeTimerManager manager(true, "");
    const TimerAttr shared{
        .name = "shared", .text = "Shared", .group = "Threads", .keepPeriods = true};

    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        // The thread number is captured by value because the loop goes on changing it. The manager
        // and attributes can be captured by reference, as the threads are joined before either
        // goes away.
        threads.emplace_back([&manager, &shared, thread] {
            for (int round = 0; round < kRounds; ++round) {
                // All threads ask for the same timer, so a start can meet a period that another
                // thread has open and be refused. The scope stays open while the indices below
                // change.
                const TimeScope scope(manager.Get(shared));
                manager.SetInferIndex(round);
                if (thread == 0) {
                    manager.IncreaseSubgraphIndex();
                }
            }
        });
    }
    threads.emplace_back([&manager] {
        for (int round = 0; round < kSummaries; ++round) {
            manager.Summary(1);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // This picks up periods recorded after the last concurrent Summary, so the log is complete
    // before it is counted.
    manager.Summary(1);

    // A start is counted in the report of its timer, or refused because another thread's period
    // was running, or lost because a Summary retired the timer between Get and start: at most
    // once per thread and Summary.
    int reported = 0;
    int refused = 0;
    for (const std::string& line : log.Lines()) {
        if (line == "ERROR: Cannot start a running timer (Shared)") {
            ++refused;
        } else if (line.ends_with(", -----------, Shared")) {
            const std::vector<std::string> cells = Split(line, ",");
            // Counting cells from the end finds the number of starts whether or not the ratio is
            // printed: five cells give index 2, four give index 1. Breakdown rows do not get here,
            // as they have an execution index before the text instead of dashes.
            reported += std::stoi(cells[cells.size() - 3]);
        } else {
            EXPECT_TRUE(line.starts_with("INFO: ") ||
                        line == "ERROR: Cannot stop a paused timer (Shared)")
                << line;
        }
    }
    EXPECT_LE(reported + refused, kThreads * kRounds);
    // With 4 threads, 200 rounds and 20 summaries, between 720 and 800 starts must be accounted
    // for. The final Summary costs none, since the threads have ended by then.
    EXPECT_GE(reported + refused, kThreads * kRounds - kThreads * kSummaries);
}

}  // namespace
}  // namespace qavren
