#pragma once

// Quality of service: the model-level settings of an executor, one entry per device kind, and one
// record per compiled result of the entry graph with an entry per sub-command, which devices read
// when they submit work and write after it. Not locked: during an inference only the devices
// write, each into the records of its own results.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren {

namespace dla {
class CompiledNetwork;
class CompiledResult;
}  // namespace dla

class Executor;
class QoSInfo;

namespace QoS {
enum class PowerPolicy : uint32_t { Default = 0 };
enum class ApplicationType : uint32_t { Default = 0 };
/// Lower values run first.
enum class JobPriorityLevel : uint8_t { High = 0, Medium = 10, Low = 20 };
enum class Preference : uint8_t { Default = 0 };
}  // namespace QoS

/// The settings and measurements of one device kind or one sub-command.
struct QoSInfoBase {
    QoSInfoBase() = default;
    explicit QoSInfoBase(compiler::TargetId::Kind kind) : kind(kind) {}

    uint64_t execTime = 0;
    uint32_t suggestedTime = 0;
    uint32_t bandwidth = 0;
    uint8_t boostValue = 100;
    uint8_t boostRangeFirst = 100;
    uint8_t boostRangeSecond = 100;
    compiler::TargetId::Kind kind = compiler::TargetId::UnknownTarget;
};

/// The record of one compiled result: an entry per sub-command, and the model's settings through
/// its owner, which may be null.
class SubgraphQoSInfo {
public:
    SubgraphQoSInfo(QoSInfo* owner, compiler::TargetId::Kind kind);
    SubgraphQoSInfo(QoSInfo* owner, std::vector<QoSInfoBase> entries);

    QoS::JobPriorityLevel GetJobPriority() const;
    QoS::Preference GetPreference() const;
    QoS::PowerPolicy GetPowerPolicy() const;
    QoS::ApplicationType GetAppType() const;
    uint16_t GetDeadline() const;
    uint16_t GetAbortTime() const;
    uint32_t GetUserPID() const;
    uint32_t GetDelayedPowerOffTime() const;
    /// Writes the owner's abort time.
    void SetAbortTime(uint16_t milliseconds);

    size_t GetNumSubCmd() const { return mEntries.size(); }
    /// The index must be below GetNumSubCmd.
    uint64_t GetExecTimeAt(size_t index) const { return At(index).execTime; }
    uint32_t GetSuggestedTimeAt(size_t index) const { return At(index).suggestedTime; }
    uint8_t GetBoostValueAt(size_t index) const { return At(index).boostValue; }
    uint32_t GetBandwidthAt(size_t index) const { return At(index).bandwidth; }
    /// First in the low byte.
    uint16_t GetBoostValueRangeAt(size_t index) const;
    compiler::TargetId::Kind GetKindAt(size_t index) const { return At(index).kind; }
    uint8_t GetBoostValue() const { return At(0).boostValue; }
    void SetExecTime(uint64_t time) { mEntries.at(0).execTime = time; }

    /// Takes the times, boost and bandwidth of `entries`, which must be as many as its own.
    void SetSubCmdQoS(const std::vector<QoSInfoBase>& entries);

    std::vector<QoSInfoBase>& GetEntries() { return mEntries; }
    const std::vector<QoSInfoBase>& GetEntries() const { return mEntries; }

private:
    const QoSInfoBase& At(size_t index) const;

    QoSInfo* mOwner;
    std::vector<QoSInfoBase> mEntries;
};

/// Profiled values as callers of the facade read and write them.
struct ProfiledQoSData {
    struct Entry {
        uint64_t execTime;
        uint32_t suggestedTime;
        uint32_t bandwidth;
        uint8_t boostValue;
    };

    /// Per subgraph, a row of its sub-commands.
    Entry** rows = nullptr;
    uint32_t* subCommandCounts = nullptr;
    uint32_t subgraphCount = 0;
};

static_assert(sizeof(ProfiledQoSData::Entry) == 24);

/// Owns one ProfiledQoSData shaped after a list of records; the counts are left to be filled.
class ProfiledQoSDataAllocator {
public:
    explicit ProfiledQoSDataAllocator(const std::vector<std::unique_ptr<SubgraphQoSInfo>>& records);
    ProfiledQoSDataAllocator(const ProfiledQoSDataAllocator&) = delete;
    ProfiledQoSDataAllocator& operator=(const ProfiledQoSDataAllocator&) = delete;

    ProfiledQoSData* Get() { return &mData; }

private:
    std::vector<std::vector<ProfiledQoSData::Entry>> mRowStorage;
    std::vector<ProfiledQoSData::Entry*> mRows;
    std::vector<uint32_t> mCounts;
    ProfiledQoSData mData;
};

class QoSInfo {
public:
    using Kind = compiler::TargetId::Kind;
    using BoostRange = std::pair<uint8_t, uint8_t>;

    QoSInfo();
    ~QoSInfo();

    /// Builds the records of the entry graph's results; see InitSubgraph.
    void InitNetwork(const dla::CompiledNetwork& network, Executor& executor);
    /// Appends a record per result when there are none; else refreshes the grouped results'
    /// entries of the existing records.
    void InitSubgraph(const std::vector<std::unique_ptr<dla::CompiledResult>>& results,
                      Executor& executor);

    /// Copies the device entries into the records at the start of an inference; a device whose
    /// boost value is 101 leaves its records' values alone.
    void Configure();
    void CalculateSuggestedTime();
    /// Sums the records' measurements into the device entries and the model.
    void CollectResult();
    /// One list of entries per record; false, with an ERROR, when the shape differs.
    bool SetProfiledQoSInfo(const std::vector<std::vector<QoSInfoBase>>& profiled);
    /// Fills `*data`, or points it at the own record when null; false when the shape differs.
    bool GetProfiledQoSData(ProfiledQoSData** data);
    void ShowQoSInfo() const;

    void SetBoostValue(uint8_t boost);
    void SetBoostValueRange(BoostRange range);
    void SetBandwidth(uint32_t bandwidth);

    // Per device kind; nothing or 0 for a kind without an entry.
    QoSInfoBase* GetDevQoSInfo(Kind kind);
    uint8_t GetBoostValue(Kind kind) const;
    BoostRange GetBoostValueRange(Kind kind) const;
    uint64_t GetExecTime(Kind kind) const;
    uint32_t GetBandwidth(Kind kind) const;
    void SetBoostValue(Kind kind, uint8_t boost);
    void SetBoostValueRange(Kind kind, BoostRange range);
    void SetSuggestedTime(Kind kind, uint32_t time);
    /// The kind's entry, made with defaults when absent.
    QoSInfoBase& AddDevice(Kind kind);
    std::vector<Kind> GetQoSDevices() const;

    /// Null when the index is out of range.
    SubgraphQoSInfo* GetSubgraphQoSInfo(uint32_t index);
    size_t GetNumSubgraphs() const { return mSubgraphs.size(); }

    uint64_t execTime = 0;
    uint32_t bandwidth = 0;
    uint16_t deadline = 0;
    uint16_t abortTime = 0;
    uint8_t boostValue = 100;
    uint8_t collectedBoostValue = 100;
    uint8_t boostRangeFirst = 100;
    uint8_t boostRangeSecond = 100;
    uint32_t userPID = 0;
    uint32_t delayedPowerOffTime = 2000;
    QoS::PowerPolicy powerPolicy = QoS::PowerPolicy::Default;
    QoS::ApplicationType appType = QoS::ApplicationType::Default;
    QoS::JobPriorityLevel priority = QoS::JobPriorityLevel::Medium;
    QoS::Preference preference = QoS::Preference::Default;

private:
    const QoSInfoBase* FindDevice(Kind kind) const;

    std::unordered_map<Kind, std::unique_ptr<QoSInfoBase>> mDevices;
    std::vector<std::unique_ptr<SubgraphQoSInfo>> mSubgraphs;
    std::unique_ptr<ProfiledQoSDataAllocator> mProfiledData;
};

}  // namespace qavren
