/*
 * Measures periods and gathers them into groups that report them. A Timer adds up the time between
 * StartTimer and StopTimer, or takes finished records through InsertTimeRecord, under its own
 * mutex. A TimerGroup links its timers in an intrusive list; RemoveTimer queues a timer's figures,
 * and the report is printed once the last timer has left. Groups themselves hang in a process-wide
 * list, guarded by one mutex, which PrintAll and ClearAll walk. The manager supplies the clock and
 * the current inference and subgraph indices.
 */
#include "qavren/common/Timer.h"

#include <chrono>
#include <utility>

#include "qavren/common/Logging.h"

namespace qavren {
namespace {

/// Guards TimerGroup::mTimerGroupList and the groups' links in it.
constinit std::mutex gGroupListMutex;

}  // namespace

// Null before any dynamic initialization runs, so groups built at load can link in.
TimerGroup* TimerGroup::mTimerGroupList = nullptr;

double SystemClockMs() {
    using std::chrono::microseconds;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Counts microseconds first to keep the fraction: 1500 of them give 1.5 ms.
    return static_cast<double>(std::chrono::duration_cast<microseconds>(sinceEpoch).count()) / 1000;
}

TimeRecord TimeRecord::GetCurrentTime(const TimerClock& clock) {
    const double now = clock();
    return {.start = now, .elapsed = now};
}

Timer::Timer(std::string name, std::string description, TimerGroup* group)
    : Timer(std::move(name), std::move(description), group, NamedScopeTimerManager::GetInstance()) {
}

Timer::Timer(std::string name, std::string description, TimerGroup* group,
             const NamedScopeTimerManager& manager)
    : mName(std::move(name)),
      mDescription(std::move(description)),
      mGroup(group),
      mManager(manager) {}

Timer::~Timer() {
    if (mGroup != nullptr) {
        mGroup->RemoveTimer(*this);
    }
}

void Timer::StartTimer() {
    {
        const std::lock_guard lock(mMutex);
        if (!mRunning) {
            StartLocked();
            return;
        }
    }
    // Reached only when the timer was already running; the lock is released before logging.
    QAVREN_LOG(ERROR) << "Cannot start a running timer (" << mDescription << ")";
}

void Timer::StopTimer() {
    {
        const std::lock_guard lock(mMutex);
        if (mRunning) {
            StopLocked();
            return;
        }
    }
    QAVREN_LOG(ERROR) << "Cannot stop a paused timer (" << mDescription << ")";
}

void Timer::InsertTimeRecord(double elapsed, double start) {
    const std::lock_guard lock(mMutex);
    // RemoveTimer has taken the final figures by then, so later records are dropped.
    if (mRetired) {
        return;
    }
    mTriggered = true;
    ++mStartCount;
    if (start == -1) {
        start = Now();
    }
    mAccumulated.start = start;
    if (mKeepPeriods) {
        mPeriods.push_back({start, elapsed, mManager.GetInferIndex(), mManager.GetSubgraphIndex()});
    }
    mAccumulated.elapsed += elapsed;
}

// Clearing a running timer abandons the open period, so a StopTimer that follows directly logs an
// error.
void Timer::Clear() {
    const std::lock_guard lock(mMutex);
    mCurrentStart = TimeRecord{};
    mAccumulated = mCurrentStart;
    mRunning = false;
    mTriggered = false;
}

void Timer::SetAveragePerInference(bool enabled) {
    const std::lock_guard lock(mMutex);
    mAveragePerInference = enabled;
}

void Timer::SetKeepPeriods(bool enabled) {
    const std::lock_guard lock(mMutex);
    mKeepPeriods = enabled;
}

bool Timer::IsRunning() const {
    const std::lock_guard lock(mMutex);
    return mRunning;
}

bool Timer::IsTriggered() const {
    const std::lock_guard lock(mMutex);
    return mTriggered;
}

TimerGroup::PrintRecord Timer::Snapshot() const {
    const std::lock_guard lock(mMutex);
    return SnapshotLocked();
}

double Timer::Now() const {
    return mManager.GetClock()();
}

void Timer::StartLocked() {
    mRunning = true;
    mTriggered = true;
    ++mStartCount;
    mCurrentStart = TimeRecord::GetCurrentTime(mManager.GetClock());
}

// Expects mMutex to be held. mRunning is reset even on a retired timer, so a scope that outlives
// its group stops without an error.
void Timer::StopLocked() {
    mRunning = false;
    if (mRetired) {
        return;
    }
    mAccumulated.start = mCurrentStart.start;
    const double elapsed = Now() - mCurrentStart.start;
    if (mKeepPeriods) {
        mPeriods.push_back(
            {mCurrentStart.start, elapsed, mManager.GetInferIndex(), mManager.GetSubgraphIndex()});
    }
    mAccumulated.elapsed += elapsed;
}

TimerGroup::PrintRecord Timer::SnapshotLocked() const {
    return {
        .accumulated = mAccumulated,
        .name = mName,
        .description = mDescription,
        .periods = mPeriods,
        .averagePerInference = mAveragePerInference,
        .startCount = static_cast<int32_t>(mStartCount),
    };
}

TimerGroup::TimerGroup(std::string name, std::string description)
    : TimerGroup(std::move(name), std::move(description), NamedScopeTimerManager::GetInstance()) {}

TimerGroup::TimerGroup(std::string name, std::string description,
                       const NamedScopeTimerManager& manager)
    : mName(std::move(name)), mDescription(std::move(description)), mManager(manager) {
    const std::lock_guard lock(gGroupListMutex);
    mNext = mTimerGroupList;
    if (mNext != nullptr) {
        mNext->mPrevious = &mNext;
    }
    // mPrevious holds the address of the pointer that leads to this group, the list head or the
    // previous group's mNext, so removal needs no special case for the head.
    mPrevious = &mTimerGroupList;
    mTimerGroupList = this;
}

TimerGroup::~TimerGroup() {
    // RemoveTimer advances mFirstTimer, so the loop ends; taking out the last timer prints what is
    // queued.
    while (mFirstTimer != nullptr) {
        RemoveTimer(*mFirstTimer);
    }
    const std::lock_guard lock(gGroupListMutex);
    *mPrevious = mNext;
    if (mNext != nullptr) {
        mNext->mPrevious = mPrevious;
    }
}

void TimerGroup::AddTimer(Timer& timer) {
    // A null mPrevious marks a timer that is in no list; linking it twice would break the links.
    QAVREN_CHECK(timer.mPrevious == nullptr) << "the timer is in a group already";
    timer.mGroup = this;
    timer.mNext = mFirstTimer;
    if (mFirstTimer != nullptr) {
        mFirstTimer->mPrevious = &timer.mNext;
    }
    timer.mPrevious = &mFirstTimer;
    mFirstTimer = &timer;
}

void TimerGroup::RemoveTimer(Timer& timer) {
    {
        const std::lock_guard lock(timer.mMutex);
        if (timer.mTriggered) {
            // A period still open is not in the snapshot, and a timer never triggered leaves no
            // row.
            mQueue.push_back(timer.SnapshotLocked());
        }
        timer.mRetired = true;
    }
    // Keeps ~Timer from calling a group that may be gone by then.
    timer.mGroup = nullptr;
    Unlink(timer);
    // With two timers in the group, removing the first only queues its figures; removing the
    // second prints both.
    if (mFirstTimer == nullptr && !mQueue.empty()) {
        PrintQueuedTimers();
    }
}

void TimerGroup::Unlink(Timer& timer) {
    // A timer made for a group is not in its list before AddTimer.
    if (timer.mPrevious == nullptr) {
        return;
    }
    *timer.mPrevious = timer.mNext;
    if (timer.mNext != nullptr) {
        timer.mNext->mPrevious = timer.mPrevious;
    }
    timer.mPrevious = nullptr;
    timer.mNext = nullptr;
}

void TimerGroup::PrepareToPrintList() {
    for (Timer* timer = mFirstTimer; timer != nullptr; timer = timer->mNext) {
        const std::lock_guard lock(timer->mMutex);
        if (!timer->mTriggered) {
            continue;
        }
        const bool running = timer->mRunning;
        // Stopping and restarting puts the time so far into the snapshot and counts as one more
        // start. The Locked forms are needed because the mutex is already held and is not
        // recursive.
        if (running) {
            timer->StopLocked();
        }
        mQueue.push_back(timer->SnapshotLocked());
        if (running) {
            timer->StartLocked();
        }
    }
}

void TimerGroup::Print() {
    PrepareToPrintList();
    if (!mQueue.empty()) {
        PrintQueuedTimers();
    }
}

void TimerGroup::Clear() {
    for (Timer* timer = mFirstTimer; timer != nullptr; timer = timer->mNext) {
        timer->Clear();
    }
}

void TimerGroup::PrintAll() {
    // Held during printing, so nothing called from Print may create or destroy a TimerGroup.
    const std::lock_guard lock(gGroupListMutex);
    for (TimerGroup* group = mTimerGroupList; group != nullptr; group = group->mNext) {
        group->Print();
    }
}

void TimerGroup::ClearAll() {
    const std::lock_guard lock(gGroupListMutex);
    for (TimerGroup* group = mTimerGroupList; group != nullptr; group = group->mNext) {
        group->Clear();
    }
}

}  // namespace qavren
