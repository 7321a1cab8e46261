/*
 * Hands out timers by group and name, and times scopes with them. Get makes a group and a timer on
 * first request and returns the same timer afterwards; a TimeScope starts it on construction and
 * stops it in Finish. Summary retires the timers, which prints the reports of groups with recorded
 * times, and empties the table, so later requests start afresh. mMutex guards the table in Get and
 * Summary.
 */
#include "qavren/common/Timer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "qavren/common/DynamicOptions.h"

namespace qavren {
namespace {

/// Makes the process-wide manager at load, so that it reads the switches then.
[[maybe_unused]] const NamedScopeTimerManager& kLoadedManager =
    NamedScopeTimerManager::GetInstance();

}  // namespace

NamedScopeTimerManager& NamedScopeTimerManager::GetInstance() {
    static NamedScopeTimerManager instance(
        DynamicOptions().EnableProfiler() || DynamicOptions().PerOpProfile(),
        DynamicOptions().ProfilerLogPath());
    return instance;
}

NamedScopeTimerManager::NamedScopeTimerManager(bool enabled, std::string logPath, TimerClock clock)
    : mEnabled(enabled), mLogPath(std::move(logPath)), mClock(std::move(clock)) {}

NamedScopeTimerManager::~NamedScopeTimerManager() {
    for (GroupEntry& entry : mGroups) {
        Retire(entry);
    }
}

// Returns null when profiling or this timer is off; TimeScope and TimeRecordInserter then do
// nothing.
std::shared_ptr<Timer> NamedScopeTimerManager::Get(const TimerAttr& attr) {
    if (!mEnabled || !attr.enabled) {
        return nullptr;
    }
    const std::lock_guard lock(mMutex);
    auto entry = std::ranges::find(mGroups, attr.group, &GroupEntry::name);
    if (entry == mGroups.end()) {
        // The group is held by pointer, so the address its timers keep stays valid when entries
        // move.
        mGroups.push_back({
            .name = attr.group,
            .group = std::make_unique<TimerGroup>(attr.group, attr.group, *this),
        });
        entry = std::prev(mGroups.end());
    }

    auto& timers = entry->timers;
    const auto found = std::ranges::find(timers, attr.name, &GroupEntry::NamedTimer::first);
    // An existing timer keeps the text and settings of its first request; those in attr are
    // ignored.
    if (found != timers.end()) {
        return found->second;
    }
    auto timer = std::make_shared<Timer>(attr.name, attr.text, entry->group.get(), *this);
    timer->SetAveragePerInference(attr.averagePerInference);
    timer->SetKeepPeriods(attr.keepPeriods);
    entry->group->AddTimer(*timer);
    timers.emplace_back(attr.name, timer);
    return timer;
}

void NamedScopeTimerManager::SetInferIndex(int32_t index) {
    if (mEnabled) {
        mInferIndex.store(index, std::memory_order_relaxed);
    }
}

void NamedScopeTimerManager::IncreaseSubgraphIndex() {
    if (mEnabled) {
        mSubgraphIndex.fetch_add(1, std::memory_order_relaxed);
    }
}

void NamedScopeTimerManager::Summary(int32_t inferenceCount) {
    if (inferenceCount < 1 || !mEnabled) {
        return;
    }
    const std::lock_guard lock(mMutex);
    for (GroupEntry& entry : mGroups) {
        // The count must be set before Retire, because removing the last timer prints the report
        // with it.
        entry.group->SetInferenceCount(static_cast<uint32_t>(inferenceCount));
        Retire(entry);
    }
    mGroups.clear();
}

// RemoveTimer also clears the timer's link to the group, so a scope that still holds the timer can
// outlive the group.
void NamedScopeTimerManager::Retire(GroupEntry& entry) {
    for (auto& [name, timer] : entry.timers) {
        entry.group->RemoveTimer(*timer);
    }
}

TimeScope::TimeScope(std::shared_ptr<Timer> timer) : mTimer(std::move(timer)) {
    if (mTimer != nullptr) {
        mTimer->StartTimer();
    }
}

TimeScope::~TimeScope() {
    Finish();
}

void TimeScope::Finish() {
    if (mTimer != nullptr) {
        mTimer->StopTimer();
        // Dropping the timer makes a second Finish, such as the destructor's, do nothing.
        mTimer.reset();
    }
}

NamedScopeTimer::NamedScopeTimer(const TimerAttr& attr)
    : TimeScope(NamedScopeTimerManager::GetInstance().Get(attr)) {}

TimeRecordInserter::TimeRecordInserter(const TimerAttr& attr, double elapsed, double start) {
    if (const std::shared_ptr<Timer> timer = NamedScopeTimerManager::GetInstance().Get(attr)) {
        timer->InsertTimeRecord(elapsed, start);
    }
}

}  // namespace qavren
