/*
 * Turns a timer group's queued records into a text report and writes it line by line.
 * PrintQueuedTimers adds up the total, prints a summary row for each record and a total row, then
 * a breakdown of records with several periods, and empties the queue. Each line passes through a
 * Reporter, whose destructor sends it to the profile file or the log. The cells share one
 * comma-separated layout, so the header strings and the cell widths must change together.
 */
#include "common/TimeReport.h"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

#include <cxxopts.hpp>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"

namespace qavren {
namespace {

/// The width of a report's title lines.
constexpr size_t kWidth = 100;

/// The width of the rules around the breakdown.
constexpr size_t kBreakdownRule = 94;

/// Defined for the timing report but registered in no group, so that a "--time-report" word names
/// no option and has no effect: the profiling switches turn the report on.
[[maybe_unused]] const cxxopts::Option kTimeReportOption{
    "time-report", "Print timing summary of each stage", cxxopts::value<bool>()};

void AppendCount(int64_t count, std::string& text) {
    text += fmt::format("{}{:11d}", ",", count);
}

void AppendDescription(std::string_view description, std::string& text) {
    text += fmt::format("{} {}", ",", description);
}

/// A summary line in the layout `type`. `perInference` is the sum of the per-inference times of
/// the lines so far; the line of a timer that reports them adds its own.
std::string SummaryLine(TimeRecord::RECORD_TYPE type, double time, int64_t count,
                        std::string_view description, double total, uint32_t inferences,
                        double& perInference) {
    // The first cell gets no leading comma because the line is still empty; the order of the calls
    // is the order of the columns.
    std::string line;
    AppendPrintVal(time, total, line);
    AppendCount(count, line);
    switch (type) {
        case TimeRecord::kPlain:
            line += fmt::format("{} -----------", ",");
            break;
        case TimeRecord::kPerInference:
            // 30 ms over 10 inferences adds 3 ms to the running sum, which the total row prints; a
            // plain row adds nothing.
            perInference += time / inferences;
            AppendPrintVal(time / inferences, 0, line);
            break;
        case TimeRecord::kTotal:
            // Prints the sum gathered from the rows before, so this row must come after them; the
            // reference of 0 leaves out the ratio.
            AppendPrintVal(perInference, 0, line);
            break;
    }
    AppendDescription(description, line);
    return line;
}

}  // namespace

void AppendPrintVal(double value, double reference, std::string& text) {
    if (!text.empty()) {
        text += ",";
    }
    // Keeps the division below away from a zero reference. With value 5 and reference 20 the other
    // branch writes 5.000 and 25.0%.
    if (reference < 1e-7) {
        text += fmt::format("{:12.3f}", value);
    } else {
        text += fmt::format("{:12.3f}{} {:8.1f}%", value, ",", value * 100 / reference);
    }
}

std::string TimeRecord::GenPeriodReport(const std::string& description) const {
    std::string line;
    AppendPrintVal(elapsed, 0, line);
    // An index of -1 prints as dashes. The comma is part of the text so that padding right-aligns
    // both together.
    const std::string graph =
        subgraphIndex == -1 ? fmt::format("---{}", ",") : fmt::format("#{}{}", subgraphIndex, ",");
    line += fmt::format("{}{:>14s}", ",", graph);
    line += fmt::format("{:>12s}", fmt::format("#{}{}", inferIndex, ","));
    line += fmt::format(" {}", description);
    return line;
}

void TimerGroup::PrintQueuedTimers() {
    const auto emit = [this](std::string_view line) {
        // The temporary Reporter dies at the end of the statement, so each call writes one line.
        Reporter(mManager.GetLogPath()).stream() << line;
    };

    double total = 0;
    // The total is needed before the first row, since each ratio is a share of it.
    for (const PrintRecord& record : mQueue) {
        total += record.accumulated.elapsed;
    }

    emit(std::string(kWidth, '-'));
    emit(fmt::format("{: ^{}s}", mDescription + " - Summary", kWidth));
    emit(std::string(kWidth, '-'));
    emit(fmt::format("  Total Execution Time: {} ms over {} times inference.", total,
                     mInferenceCount));
    emit(fmt::format(" ====Time==={0} ==Ratio=={0} =ExeTimes={0} =Time/Inf.={0} ===Description===",
                     ","));
    double perInference = 0;
    for (const PrintRecord& record : mQueue) {
        const TimeRecord::RECORD_TYPE type =
            record.averagePerInference ? TimeRecord::kPerInference : TimeRecord::kPlain;
        emit(SummaryLine(type, record.accumulated.elapsed, record.startCount, record.description,
                         total, mInferenceCount, perInference));
    }
    emit(SummaryLine(TimeRecord::kTotal, total, mInferenceCount, "Total", total, mInferenceCount,
                     perInference));

    bool headed = false;
    for (const PrintRecord& record : mQueue) {
        // Fewer than two periods leave nothing to break down, and the heading waits for the first
        // record that has more.
        if (record.periods.size() < 2) {
            continue;
        }
        if (!headed) {
            emit(std::string(kBreakdownRule, '-'));
            emit(fmt::format("{: ^{}s}", mDescription + " - Breakdown", kWidth));
            emit(std::string(kBreakdownRule, '-'));
            headed = true;
        }
        emit(fmt::format("  {}: avg Time/inf.: {} ms over {} times inference.", record.description,
                         record.accumulated.elapsed / mInferenceCount, mInferenceCount));
        emit(fmt::format(" ====Time==={0} ==GraphIdx=={0} ==ExeIdx=={0} ===Description===", ","));
        for (const TimeRecord& period : record.periods) {
            emit(period.GenPeriodReport(record.description));
        }
        emit(" " + std::string(kBreakdownRule, '-'));
    }
    emit("");
    // Without this the next report would repeat these records.
    mQueue.clear();
}

Reporter::~Reporter() {
    if (!mLogPath.empty()) {
        ProfileLogger(mLogPath).stream() << mText.str();
    } else {
        QAVREN_LOG(INFO) << mText.str();
    }
}

// mFile opens from mPath, so mPath must stay declared before it.
ProfileLogger::ProfileLogger(const std::string& path)
    : mPath(path), mFile(mPath, std::ios::out | std::ios::app) {
    if (!mFile.is_open()) {
        mFile.open(mPath, std::ios::out | std::ios::trunc);
    }
}

ProfileLogger::~ProfileLogger() {
    mFile << mText.str() << std::endl;
    mFile.close();
}

}  // namespace qavren
