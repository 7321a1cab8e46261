/*
 * Gathers the shortest execution time seen for each compute target from a prepared model's QoS
 * records. Times are taken in only when configuration data was present at construction; they build
 * up in a map and are copied to a list on request.
 */
#include "qavren/adapter/HMP.h"

#include <mutex>

#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Logging.h"
#include "qavren/runtime/QoS.h"

namespace qavren::adapter {
namespace {

using compiler::TargetId;

/// Guards every timing table's update: the only lock of the adapter.
std::mutex& TimingMutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr double kNanosecondsPerMillisecond = 1e6;

}  // namespace

HMPConfigureData& HMPConfigureData::Get() {
    static HMPConfigureData data;
    return data;
}

// The KRIX versions share one name; a kind without a name gives an empty string.
std::string GetQosName(TargetId::Kind kind) {
    switch (kind) {
        case TargetId::NEON:
            return "cpu";
        case TargetId::GPU:
            return "gpu";
        case TargetId::VPU:
            return "vpu";
        case TargetId::KVPU:
            return "kvpu";
        case TargetId::KRIX_1_0:
        case TargetId::KRIX_1_5:
        case TargetId::KRIX_1_7:
        case TargetId::KRIX_2_0:
        case TargetId::KRIX_2_1:
        case TargetId::KRIX_3_0:
            return "krix";
        default:
            return "";
    }
}

HMP::HMP(PreparedModel* preparedModel, const std::vector<TargetId::Kind>& kinds) {
    mTargetTime.max_load_factor(1.0F);
    if (preparedModel == nullptr) {
        QAVREN_LOG(ERROR) << "Invalid prepared model";
        return;
    }
    mPreparedModel = preparedModel;
    mTargets = kinds;
    mActive = HMPConfigureData::Get().GetHMPConfigFileData() != nullptr;
}

// Keeps the minimum: times of 5.0, 3.0 and 4.0 for one kind leave 3.0.
void HMP::UpdateTargetTime(int kind, double milliseconds) {
    const auto [entry, inserted] = mTargetTime.try_emplace(kind, milliseconds);
    if (!inserted && milliseconds < entry->second) {
        entry->second = milliseconds;
    }
}

void HMP::UpdatetoTargetTimeList() {
    for (const auto& [kind, time] : mTargetTime) {
        mTargetTimeList.emplace_back(kind, time);
    }
}

void HMP::SetHMPInfo() {
    if (!mActive) {
        return;
    }
    // The lock is held from the collection to the last table update, so another thread's call
    // cannot come between them.
    const std::lock_guard lock(TimingMutex());
    if (!mPreparedModel->CollectQoSResult()) {
        QAVREN_LOG(ERROR) << "Failed to collect QoS data";
    }
    const QoSInfo* record = mPreparedModel->GetQoSInfo();
    if (record == nullptr) {
        return;
    }
    for (const TargetId::Kind kind : record->GetQoSDevices()) {
        if (TargetId::GetFamily(kind) == compiler::TargetFamily::EDMA) {
            continue;
        }
        // A zero time is skipped, since as the minimum it would never be replaced. A time of
        // 2,500,000 ns is stored as 2.5 ms.
        if (const uint64_t time = record->GetExecTime(kind); time != 0) {
            UpdateTargetTime(kind, static_cast<double>(time) / kNanosecondsPerMillisecond);
        }
    }
}

}  // namespace qavren::adapter
