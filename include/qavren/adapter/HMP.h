#pragma once

// The best execution time seen per target, kept only when timing configuration data exists,
// which this system never loads: by default it does nothing.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren::adapter {

class PreparedModel;

/// The process-wide timing configuration, built on first use.
class HMPConfigureData {
public:
    static HMPConfigureData& Get();

    /// Null: no configuration data is ever loaded.
    const void* GetHMPConfigFileData() const { return mConfigFileData; }
    /// Loads nothing; false.
    bool LoadHMPConfigFile() { return false; }

private:
    HMPConfigureData() = default;

    const void* mConfigFileData = nullptr;
};

/// The name of a kind in timing configuration data: "cpu", "gpu", "vpu", "kvpu", "krix", or "".
std::string GetQosName(compiler::TargetId::Kind kind);

class HMP {
public:
    /// `preparedModel` owns the table and must outlive it; null leaves it inactive.
    HMP(PreparedModel* preparedModel, const std::vector<compiler::TargetId::Kind>& kinds);

    bool HaveDesiredTarget(int kind) const { return mTargetTime.contains(kind); }
    /// Keeps the smaller of the stored and the given time.
    void UpdateTargetTime(int kind, double milliseconds);
    /// Appends every stored pair to the list, which is not cleared first.
    void UpdatetoTargetTimeList();
    /// After a successful inference: takes the runtime record's times, under the process-wide
    /// timing lock. Does nothing, and takes no lock, while inactive.
    void SetHMPInfo();
    int ReadHMPInfo() const { return 0; }

    bool IsActive() const { return mActive; }
    const std::vector<compiler::TargetId::Kind>& GetTargets() const { return mTargets; }
    const std::vector<std::pair<int, double>>& GetTargetTimeList() const { return mTargetTimeList; }

private:
    PreparedModel* mPreparedModel = nullptr;
    std::vector<compiler::TargetId::Kind> mTargets;
    std::vector<std::pair<int, double>> mTargetTimeList;
    std::unordered_map<int, double> mTargetTime;
    bool mActive = false;
};

}  // namespace qavren::adapter
