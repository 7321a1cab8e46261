#pragma once

// Named stage timers and the timing report. A timer belongs to a group; when the last timer leaves
// its group, the group reports one summary line per timer that ran and, for timers that keep
// their periods, one line per period with the inference and subgraph at which it was measured.
// All times are milliseconds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qavren {

class NamedScopeTimerManager;
class Timer;

/// Reads the time in milliseconds since its epoch. Called from any thread.
using TimerClock = std::function<double()>;

/// The system clock's count of microseconds since its epoch, in milliseconds.
double SystemClockMs();

/// One measured period. An index of -1 is unset.
struct TimeRecord {
    /// The layout of a line in a report's summary.
    enum RECORD_TYPE : uint8_t {
        kPlain,         ///< Time, ratio and count.
        kPerInference,  ///< Also the time per inference.
        kTotal,         ///< The line of the whole group.
    };

    double start = 0;
    double elapsed = 0;
    int32_t inferIndex = -1;
    int32_t subgraphIndex = -1;

    /// A record whose start and elapsed time both hold the clock's time now.
    static TimeRecord GetCurrentTime(const TimerClock& clock);

    /// The line of this period in the breakdown of a report.
    std::string GenPeriodReport(const std::string& description) const;
};

/// What the code being timed says of its timer.
struct TimerAttr {
    std::string name;      ///< Unique within the group.
    std::string text;      ///< The description in reports.
    std::string category;  ///< Carried along, not used.
    std::string group;     ///< The group's name and its report's title.
    bool enabled = true;
    bool averagePerInference = false;  ///< Report the time per inference.
    bool keepPeriods = false;          ///< Report every period.
};

/// Timers reported together. A group has no lock: change it and its list of timers from one thread
/// at a time (a manager does so under its mutex). Every group is on a process-wide list.
class TimerGroup {
public:
    /// A snapshot of one timer for the report.
    struct PrintRecord {
        TimeRecord accumulated;  ///< Start of the latest period, total of all periods.
        std::string name;
        std::string description;
        std::vector<TimeRecord> periods;
        bool averagePerInference = false;
        int32_t startCount = 0;
    };

    /// Reports where the process-wide manager does.
    TimerGroup(std::string name, std::string description);

    /// Reports where `manager` does; it must outlive the group.
    TimerGroup(std::string name, std::string description, const NamedScopeTimerManager& manager);

    TimerGroup(const TimerGroup&) = delete;
    TimerGroup& operator=(const TimerGroup&) = delete;

    /// Removes the timers left, which may print the report.
    ~TimerGroup();

    const std::string& GetName() const { return mName; }

    /// The N of the report's per-inference times; 0 until it is set.
    void SetInferenceCount(uint32_t count) { mInferenceCount = count; }

    /// Links `timer`, which must be in no group's list, at the head of the list and makes this
    /// group its own.
    void AddTimer(Timer& timer);

    /// Queues the record of `timer` when it ever ran, and takes it out of the group: it records
    /// nothing more. Prints the report when no timer is left and records are queued.
    void RemoveTimer(Timer& timer);

    /// Queues the record of every timer that ran; a running one is stopped for its snapshot and
    /// started again, which counts one more start.
    void PrepareToPrintList();

    void Print();
    void Clear();

    /// Print() or Clear() on every group of the process. Call them while no other thread changes a
    /// group.
    static void PrintAll();
    static void ClearAll();

private:
    void Unlink(Timer& timer);
    void PrintQueuedTimers();

    std::vector<PrintRecord> mQueue;
    const std::string mName;
    const std::string mDescription;
    Timer* mFirstTimer = nullptr;
    TimerGroup** mPrevious = nullptr;  ///< The link that points here.
    TimerGroup* mNext = nullptr;
    uint32_t mInferenceCount = 0;
    const NamedScopeTimerManager& mManager;

    /// The first group of the process; changed under a lock of its own.
    static TimerGroup* mTimerGroupList;
};

/// Accumulates the periods between starts and stops. Thread-safe, though a timer that two threads
/// start at once measures only one of them and reports the other's start as an error.
class Timer {
public:
    /// Reads the clock and indices of the process-wide manager. The timer is not linked into
    /// `group`, which may be null, until TimerGroup::AddTimer.
    Timer(std::string name, std::string description, TimerGroup* group);

    /// Reads the clock and indices of `manager`, which must outlive the timer.
    Timer(std::string name, std::string description, TimerGroup* group,
          const NamedScopeTimerManager& manager);

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Leaves its group, which may print the group's report.
    ~Timer();

    const std::string& GetName() const { return mName; }
    const std::string& GetDescription() const { return mDescription; }

    /// Begins a period. A running timer logs an error and stays as it is.
    void StartTimer();

    /// Ends the period. A timer that is not running logs an error and stays as it is; one that has
    /// left its group records nothing.
    void StopTimer();

    /// Adds a period measured elsewhere that began at `start`, or now when `start` is -1.
    void InsertTimeRecord(double elapsed, double start);

    /// Forgets the current period and the total. The kept periods and the start count stay.
    void Clear();

    void SetAveragePerInference(bool enabled);
    void SetKeepPeriods(bool enabled);

    bool IsRunning() const;

    /// Whether it was started or fed since it was made or cleared.
    bool IsTriggered() const;

    /// What the report shows of the timer now.
    TimerGroup::PrintRecord Snapshot() const;

private:
    friend class TimerGroup;

    double Now() const;
    void StartLocked();
    void StopLocked();
    TimerGroup::PrintRecord SnapshotLocked() const;

    /// Guards every field but the names, the group and its links, which the group looks after.
    mutable std::mutex mMutex;
    std::vector<TimeRecord> mPeriods;
    TimeRecord mAccumulated;
    TimeRecord mCurrentStart;
    const std::string mName;
    const std::string mDescription;
    bool mRunning = false;
    bool mTriggered = false;
    bool mAveragePerInference = false;
    bool mKeepPeriods = false;
    bool mRetired = false;  ///< Has left its group.
    uint32_t mStartCount = 0;
    TimerGroup* mGroup;
    Timer** mPrevious = nullptr;  ///< The link that points here, while in a group's list.
    Timer* mNext = nullptr;
    const NamedScopeTimerManager& mManager;
};

/// The registry of named timers, by group, and the indices at which periods are measured.
/// Thread-safe.
class NamedScopeTimerManager {
public:
    /// The process-wide instance, made when the library is loaded: enabled when the switch
    /// EnableProfiler or PerOpProfile is on, and reporting to the file that ProfilerLogPath names.
    /// The switches are read then and never again.
    static NamedScopeTimerManager& GetInstance();

    /// Reports to the file at `logPath`, or to the log when it is empty.
    NamedScopeTimerManager(bool enabled, std::string logPath, TimerClock clock = SystemClockMs);

    NamedScopeTimerManager(const NamedScopeTimerManager&) = delete;
    NamedScopeTimerManager& operator=(const NamedScopeTimerManager&) = delete;

    /// Reports the groups left, whose inference count is 0.
    ~NamedScopeTimerManager();

    /// The timer that `attr` names, made on first use; null when the manager or `attr` is
    /// disabled. The timer stays usable after Summary has reported it, but records nothing more.
    std::shared_ptr<Timer> Get(const TimerAttr& attr);

    void SetInferIndex(int32_t index);

    /// The first call after construction makes the subgraph index 0.
    void IncreaseSubgraphIndex();

    /// Reports every group with `inferenceCount` as its N and forgets all of them; later calls of
    /// Get start new ones. Does nothing when the count is below 1.
    void Summary(int32_t inferenceCount);

    bool IsEnabled() const { return mEnabled; }
    const std::string& GetLogPath() const { return mLogPath; }
    const TimerClock& GetClock() const { return mClock; }
    int32_t GetInferIndex() const { return mInferIndex.load(std::memory_order_relaxed); }
    int32_t GetSubgraphIndex() const { return mSubgraphIndex.load(std::memory_order_relaxed); }

private:
    struct GroupEntry {
        using NamedTimer = std::pair<std::string, std::shared_ptr<Timer>>;

        std::string name;
        std::unique_ptr<TimerGroup> group;
        std::vector<NamedTimer> timers;  ///< By creation.
    };

    /// Removes the entry's timers from its group in creation order; the last prints the report.
    static void Retire(GroupEntry& entry);

    std::vector<GroupEntry> mGroups;  ///< By creation.
    std::mutex mMutex;
    std::atomic<int32_t> mInferIndex{-1};
    std::atomic<int32_t> mSubgraphIndex{-1};
    const bool mEnabled;
    const std::string mLogPath;
    const TimerClock mClock;
};

/// Times its own life on a timer, which it keeps alive; with a null timer it times nothing.
class TimeScope {
public:
    explicit TimeScope(std::shared_ptr<Timer> timer);
    TimeScope(const TimeScope&) = delete;
    TimeScope& operator=(const TimeScope&) = delete;
    ~TimeScope();

    /// Stops the timer now; the scope then holds none.
    void Finish();

private:
    std::shared_ptr<Timer> mTimer;
};

/// A scope timed on the process-wide manager's timer for `attr`. With profiling off it holds no
/// timer and costs one call.
class NamedScopeTimer : public TimeScope {
public:
    explicit NamedScopeTimer(const TimerAttr& attr);
};

/// Adds one period, measured elsewhere, to the process-wide manager's timer for `attr`.
class TimeRecordInserter {
public:
    /// `start` is -1 for now.
    TimeRecordInserter(const TimerAttr& attr, double elapsed, double start);
};

}  // namespace qavren
