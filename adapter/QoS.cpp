#include "qavren/adapter/QoS.h"

#include <unistd.h>

#include "qavren/adapter/PreparedModel.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/runtime/QoS.h"

namespace qavren::adapter {
namespace {

namespace runtime_qos = ::qavren::QoS;

constexpr int kLowPriority = 90;
constexpr int kHighPriority = 110;
constexpr int kPreferenceCount = 4;
constexpr uint8_t kFullBoost = 100;

}  // namespace

QoS::QoS(PreparedModel* preparedModel, const std::vector<compiler::TargetId::Kind>& /*kinds*/,
         int preference, int priority) {
    if (preparedModel == nullptr) {
        QAVREN_LOG(ERROR) << "Invalid prepared model";
        return;
    }
    mPreparedModel = preparedModel;
    if (QoSInfo* record = mPreparedModel->GetQoSInfo()) {
        record->userPID = static_cast<uint32_t>(getpid());
    }
    if (preference >= kPreferenceCount) {
        QAVREN_LOG(ERROR) << "Invalid execution preference";
        return;
    }
    mPreference = preference;
    SetPriority(priority);
    mShowQoSInfo = IsDebugEnabled(kDebugExecution);
}

void QoS::SetPreference(int preference) {
    mPreference = preference;
    mBoostHint = preference == QAVREN_PREFER_LOW_POWER ? 0 : kFullBoost;
}

void QoS::SetPriority(int priority) {
    if (priority < 0) {
        return;
    }
    if (priority == kLowPriority) {
        mPriorityLevel = static_cast<int>(runtime_qos::JobPriorityLevel::Low);
    } else if (priority == kHighPriority) {
        mPriorityLevel = static_cast<int>(runtime_qos::JobPriorityLevel::High);
    } else {
        mPriorityLevel = static_cast<int>(runtime_qos::JobPriorityLevel::Medium);
    }
}

void QoS::NotifyExecutionBegin(int /*pid*/) {
    if (mPreparedModel == nullptr) {
        return;
    }
    QoSInfo* record = mPreparedModel->GetQoSInfo();
    if (record == nullptr) {
        QAVREN_LOG(ERROR) << "Failed to get QoSInfo";
        return;
    }
    record->priority = static_cast<runtime_qos::JobPriorityLevel>(mPriorityLevel);
    switch (mPreference) {
        case QAVREN_PREFER_LOW_POWER:
        case QAVREN_PREFER_SUSTAINED_SPEED:
            record->preference = static_cast<runtime_qos::Preference>(1);
            record->powerPolicy = static_cast<runtime_qos::PowerPolicy>(
                mPreference == QAVREN_PREFER_SUSTAINED_SPEED ? 1 : 3);
            if (mBoostHint != 0) {
                record->SetBoostValue(mBoostHint);
            }
            if (mPriorityLevel == static_cast<int>(runtime_qos::JobPriorityLevel::High)) {
                record->deadline = 0;
            }
            break;
        case QAVREN_PREFER_FAST_SINGLE_ANSWER:
        case QAVREN_PREFER_FAST_SINGLE_ANSWER_BOOSTED:
            record->powerPolicy = static_cast<runtime_qos::PowerPolicy>(2);
            record->preference = static_cast<runtime_qos::Preference>(
                mPreference == QAVREN_PREFER_FAST_SINGLE_ANSWER_BOOSTED ? 2 : 0);
            record->SetBoostValue(kFullBoost);
            break;
        default:
            break;
    }
}

void QoS::NotifyExecutionEnd(int /*pid*/, bool /*success*/) {
    if (mPreparedModel == nullptr || !mShowQoSInfo) {
        return;
    }
    if (const QoSInfo* record = mPreparedModel->GetQoSInfo()) {
        record->ShowQoSInfo();
    }
}

}  // namespace qavren::adapter
