#pragma once

// Carries a compilation's preference, priority and boost hint into the runtime's
// quality-of-service record before each inference.

#include <cstdint>
#include <vector>

#include "qavren/target/TargetId.h"

namespace qavren::adapter {

class PreparedModel;

/// Shared by all executions of one compilation, on the caller's thread; not locked.
class QoS {
public:
    /// `preparedModel` owns this bridge and must outlive it; null leaves it without a record.
    /// The kind list is not used.
    QoS(PreparedModel* preparedModel, const std::vector<compiler::TargetId::Kind>& kinds,
        int preference, int priority);

    /// 0 clears the boost hint, any other preference sets it to 100.
    void SetPreference(int preference);
    /// 90 gives level 20, 110 level 0, any other value 10; a negative value changes nothing.
    void SetPriority(int priority);
    void SetBoostHint(uint8_t boost) { mBoostHint = boost; }

    /// Writes the settings into the runtime record before an inference.
    void NotifyExecutionBegin(int pid);
    /// Prints the runtime record when the execution debug bit was set at creation.
    void NotifyExecutionEnd(int pid, bool success);
    double GetAverageExecutionTime() const { return 0; }

    int GetPreference() const { return mPreference; }
    int GetPriorityLevel() const { return mPriorityLevel; }

private:
    PreparedModel* mPreparedModel = nullptr;
    int32_t mPreference = 0;
    int32_t mPriorityLevel = -1;
    uint8_t mBoostHint = 0;
    bool mShowQoSInfo = false;
};

}  // namespace qavren::adapter
