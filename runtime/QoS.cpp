#include "qavren/runtime/QoS.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "qavren/common/Logging.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/runtime/Executor.h"

namespace qavren {

SubgraphQoSInfo::SubgraphQoSInfo(QoSInfo* owner, compiler::TargetId::Kind kind)
    : mOwner(owner), mEntries{QoSInfoBase(kind)} {}

SubgraphQoSInfo::SubgraphQoSInfo(QoSInfo* owner, std::vector<QoSInfoBase> entries)
    : mOwner(owner), mEntries(std::move(entries)) {}

QoS::JobPriorityLevel SubgraphQoSInfo::GetJobPriority() const {
    return mOwner ? mOwner->priority : QoS::JobPriorityLevel::Medium;
}
QoS::Preference SubgraphQoSInfo::GetPreference() const {
    return mOwner ? mOwner->preference : QoS::Preference{};
}
QoS::PowerPolicy SubgraphQoSInfo::GetPowerPolicy() const {
    return mOwner ? mOwner->powerPolicy : QoS::PowerPolicy{};
}
QoS::ApplicationType SubgraphQoSInfo::GetAppType() const {
    return mOwner ? mOwner->appType : QoS::ApplicationType{};
}
uint16_t SubgraphQoSInfo::GetDeadline() const {
    return mOwner ? mOwner->deadline : 0;
}
uint16_t SubgraphQoSInfo::GetAbortTime() const {
    return mOwner ? mOwner->abortTime : 0;
}
uint32_t SubgraphQoSInfo::GetUserPID() const {
    return mOwner ? mOwner->userPID : 0;
}
uint32_t SubgraphQoSInfo::GetDelayedPowerOffTime() const {
    return mOwner ? mOwner->delayedPowerOffTime : 2000;
}
void SubgraphQoSInfo::SetAbortTime(uint16_t milliseconds) {
    if (mOwner != nullptr) {
        mOwner->abortTime = milliseconds;
    }
}

const QoSInfoBase& SubgraphQoSInfo::At(size_t index) const {
    QAVREN_CHECK_LT(index, mEntries.size());
    return mEntries[index];
}

uint16_t SubgraphQoSInfo::GetBoostValueRangeAt(size_t index) const {
    return static_cast<uint16_t>(At(index).boostRangeFirst | At(index).boostRangeSecond << 8);
}

void SubgraphQoSInfo::SetSubCmdQoS(const std::vector<QoSInfoBase>& entries) {
    QAVREN_CHECK_EQ(entries.size(), mEntries.size());
    for (size_t index = 0; index < entries.size(); ++index) {
        mEntries[index].execTime = entries[index].execTime;
        mEntries[index].suggestedTime = entries[index].suggestedTime;
        mEntries[index].boostValue = entries[index].boostValue;
        mEntries[index].bandwidth = entries[index].bandwidth;
    }
}

ProfiledQoSDataAllocator::ProfiledQoSDataAllocator(
    const std::vector<std::unique_ptr<SubgraphQoSInfo>>& records)
    : mCounts(records.size(), 0) {
    for (const std::unique_ptr<SubgraphQoSInfo>& record : records) {
        mRowStorage.emplace_back(record->GetNumSubCmd());
    }
    for (std::vector<ProfiledQoSData::Entry>& row : mRowStorage) {
        mRows.push_back(row.data());
    }
    mData = {mRows.data(), mCounts.data(), static_cast<uint32_t>(records.size())};
}

QoSInfo::QoSInfo() : mProfiledData(std::make_unique<ProfiledQoSDataAllocator>(mSubgraphs)) {
    mDevices.max_load_factor(1.0f);
}

QoSInfo::~QoSInfo() = default;

void QoSInfo::InitNetwork(const dla::CompiledNetwork& network, Executor& executor) {
    InitSubgraph(network.GetEntryGraph().GetCompiledResults(), executor);
}

void QoSInfo::InitSubgraph(const std::vector<std::unique_ptr<dla::CompiledResult>>& results,
                           Executor& executor) {
    const bool fresh = mSubgraphs.empty();
    for (size_t index = 0; index < results.size(); ++index) {
        const dla::CompiledResult& result = *results[index];
        const auto kind = result.GetTargetKind();
        Device* device = executor.FindDevice(kind);
        std::optional<std::vector<compiler::TargetId::Kind>> kinds =
            device ? device->GetSubgraphTypes(result) : std::nullopt;
        if (kinds && !kinds->empty()) {
            std::vector<QoSInfoBase> entries;
            for (const compiler::TargetId::Kind grouped : *kinds) {
                entries.emplace_back(grouped);
                AddDevice(grouped);
            }
            if (fresh) {
                mSubgraphs.push_back(std::make_unique<SubgraphQoSInfo>(this, std::move(entries)));
            } else if (index < mSubgraphs.size() &&
                       mSubgraphs[index]->GetNumSubCmd() == entries.size()) {
                mSubgraphs[index]->SetSubCmdQoS(entries);
            }
            continue;
        }
        if (fresh) {
            mSubgraphs.push_back(std::make_unique<SubgraphQoSInfo>(this, kind));
        }
        AddDevice(kind);
    }
    mProfiledData = std::make_unique<ProfiledQoSDataAllocator>(mSubgraphs);
}

const QoSInfoBase* QoSInfo::FindDevice(Kind kind) const {
    const auto found = mDevices.find(kind);
    return found == mDevices.end() ? nullptr : found->second.get();
}

QoSInfoBase* QoSInfo::GetDevQoSInfo(Kind kind) {
    return const_cast<QoSInfoBase*>(FindDevice(kind));
}

void QoSInfo::Configure() {
    for (const std::unique_ptr<SubgraphQoSInfo>& record : mSubgraphs) {
        for (QoSInfoBase& entry : record->GetEntries()) {
            const QoSInfoBase* device = FindDevice(entry.kind);
            if (device == nullptr || device->boostValue == 101) {
                continue;
            }
            entry.boostValue = device->boostValue;
            entry.boostRangeFirst = device->boostRangeFirst;
            entry.boostRangeSecond = device->boostRangeSecond;
            entry.bandwidth = device->bandwidth;
            entry.execTime = 0;
        }
    }
    if (!mSubgraphs.empty()) {
        CalculateSuggestedTime();
    }
}

void QoSInfo::CalculateSuggestedTime() {
    for (const std::unique_ptr<SubgraphQoSInfo>& record : mSubgraphs) {
        for (QoSInfoBase& entry : record->GetEntries()) {
            const QoSInfoBase* device = FindDevice(entry.kind);
            if (device == nullptr || device->execTime == 0 || device->suggestedTime == 0) {
                continue;
            }
            entry.suggestedTime = static_cast<uint32_t>(uint64_t{device->suggestedTime} *
                                                        entry.execTime / device->execTime);
        }
    }
}

void QoSInfo::CollectResult() {
    for (auto& [kind, device] : mDevices) {
        device->execTime = 0;
        device->bandwidth = 0;
        device->boostValue = 0;
    }
    for (const std::unique_ptr<SubgraphQoSInfo>& record : mSubgraphs) {
        for (const QoSInfoBase& entry : record->GetEntries()) {
            if (QoSInfoBase* device = GetDevQoSInfo(entry.kind)) {
                device->execTime += entry.execTime;
                device->bandwidth = std::max(device->bandwidth, entry.bandwidth);
            }
        }
    }
    std::unordered_map<Kind, float> boosts;
    for (const std::unique_ptr<SubgraphQoSInfo>& record : mSubgraphs) {
        for (const QoSInfoBase& entry : record->GetEntries()) {
            const QoSInfoBase* device = FindDevice(entry.kind);
            if (device != nullptr && device->execTime != 0) {
                boosts[entry.kind] += static_cast<float>(entry.boostValue) *
                                      static_cast<float>(entry.execTime) /
                                      static_cast<float>(device->execTime);
            }
        }
    }
    uint64_t total = 0;
    uint32_t widest = 0;
    for (auto& [kind, device] : mDevices) {
        device->boostValue = static_cast<uint8_t>(boosts[kind]);
        total += device->execTime;
        widest = std::max(widest, device->bandwidth);
    }
    SetBandwidth(widest);
    uint64_t collected = 0;
    if (total != 0) {
        for (const auto& [kind, device] : mDevices) {
            collected += device->execTime * device->boostValue / total;
        }
    }
    collectedBoostValue = static_cast<uint8_t>(collected);
    execTime = total * 1000;
}

bool QoSInfo::SetProfiledQoSInfo(const std::vector<std::vector<QoSInfoBase>>& profiled) {
    if (mSubgraphs.empty() || profiled.size() != mSubgraphs.size()) {
        QAVREN_LOG(ERROR)
            << "The structure of profiled QoS Data is not compatbile with the network.";
        return false;
    }
    for (size_t index = 0; index < profiled.size(); ++index) {
        if (profiled[index].size() != mSubgraphs[index]->GetNumSubCmd()) {
            QAVREN_LOG(ERROR) << "Number of sub-command in subgraph mismatched.";
            return false;
        }
        mSubgraphs[index]->SetSubCmdQoS(profiled[index]);
    }
    return true;
}

bool QoSInfo::GetProfiledQoSData(ProfiledQoSData** data) {
    if (data == nullptr) {
        return false;
    }
    if (*data == nullptr) {
        *data = mProfiledData->Get();
    } else {
        if ((*data)->subgraphCount != mSubgraphs.size()) {
            return false;
        }
        for (size_t index = 0; index < mSubgraphs.size(); ++index) {
            if ((*data)->subCommandCounts[index] != mSubgraphs[index]->GetNumSubCmd()) {
                return false;
            }
        }
    }
    for (size_t index = 0; index < mSubgraphs.size(); ++index) {
        const std::vector<QoSInfoBase>& entries = mSubgraphs[index]->GetEntries();
        (*data)->subCommandCounts[index] = static_cast<uint32_t>(entries.size());
        for (size_t command = 0; command < entries.size(); ++command) {
            const QoSInfoBase& entry = entries[command];
            (*data)->rows[index][command] = {entry.execTime, entry.suggestedTime, entry.bandwidth,
                                             entry.boostValue};
        }
    }
    return true;
}

void QoSInfo::ShowQoSInfo() const {
    std::string text = "================ Model QoSInfo ================\n";
    text += fmt::format("Preference = {}\n", static_cast<uint32_t>(preference));
    text += fmt::format("PowerPolicy = {}\n", static_cast<uint32_t>(powerPolicy));
    text += fmt::format("ApplicationType = {}\n", static_cast<uint32_t>(appType));
    text += fmt::format("BoostValue = {}\n", boostValue);
    text += fmt::format("BoostValueRange = {} ~ {}\n", boostRangeFirst, boostRangeSecond);
    text += fmt::format("Priority = {}\n", static_cast<uint32_t>(priority));
    text += fmt::format("ExecTime = {} ns\n", execTime);
    text += fmt::format("ExecBoostValue = {}\n", collectedBoostValue);
    text += fmt::format("Bandwidth = {} MS/s\n", bandwidth);
    text += fmt::format("Deadline = {} ms\n", deadline);
    text += fmt::format("AbortTime = {} ms\n", abortTime);
    text += fmt::format("DelayedPowerOffTime = {} ms\n", delayedPowerOffTime);
    text += "============= Sub-command QoSInfo ==============\n";
    text += fmt::format("numSubgraph = {}\n", mSubgraphs.size());
    for (size_t index = 0; index < mSubgraphs.size(); ++index) {
        const std::vector<QoSInfoBase>& entries = mSubgraphs[index]->GetEntries();
        text += fmt::format("subgraph[{}]->GetNumSubCmd() = {}\n", index, entries.size());
        for (size_t command = 0; command < entries.size(); ++command) {
            const QoSInfoBase& entry = entries[command];
            text += fmt::format(
                "sub-command[{}] = [kind = {}, suggested time = {}, execution time = {}, boost "
                "value = {}, max boost value = {}, min boost value = {}, bandwidth = {}]\n",
                command, fmt::to_string(compiler::TargetId(entry.kind)), entry.suggestedTime,
                entry.execTime, entry.boostValue, entry.boostRangeFirst, entry.boostRangeSecond,
                entry.bandwidth);
        }
    }
    text += "=============== Device QoSInfo ================\n";
    for (const auto& [kind, device] : mDevices) {
        text += fmt::format(
            "Device {} = [suggested time = {}, execution time = {}, boost value = {}, max boost "
            "value = {}, min boost value = {}, bandwidth = {}]\n",
            fmt::to_string(compiler::TargetId(kind)), device->suggestedTime, device->execTime,
            device->boostValue, device->boostRangeFirst, device->boostRangeSecond,
            device->bandwidth);
    }
    QAVREN_LOG(INFO) << text;
}

void QoSInfo::SetBoostValue(uint8_t boost) {
    boostValue = boost;
    for (auto& [kind, device] : mDevices) {
        device->boostValue = boost;
    }
}

void QoSInfo::SetBoostValueRange(BoostRange range) {
    boostRangeFirst = range.first;
    boostRangeSecond = range.second;
    for (auto& [kind, device] : mDevices) {
        device->boostRangeFirst = range.first;
        device->boostRangeSecond = range.second;
    }
}

void QoSInfo::SetBandwidth(uint32_t value) {
    bandwidth = value;
    for (auto& [kind, device] : mDevices) {
        device->bandwidth = value;
    }
}

uint8_t QoSInfo::GetBoostValue(Kind kind) const {
    const QoSInfoBase* device = FindDevice(kind);
    return device ? device->boostValue : 0;
}

QoSInfo::BoostRange QoSInfo::GetBoostValueRange(Kind kind) const {
    const QoSInfoBase* device = FindDevice(kind);
    return device ? BoostRange{device->boostRangeFirst, device->boostRangeSecond} : BoostRange{};
}

uint64_t QoSInfo::GetExecTime(Kind kind) const {
    const QoSInfoBase* device = FindDevice(kind);
    return device ? device->execTime : 0;
}

uint32_t QoSInfo::GetBandwidth(Kind kind) const {
    const QoSInfoBase* device = FindDevice(kind);
    return device ? device->bandwidth : 0;
}

void QoSInfo::SetBoostValue(Kind kind, uint8_t boost) {
    if (QoSInfoBase* device = GetDevQoSInfo(kind)) {
        device->boostValue = boost;
    }
}

void QoSInfo::SetBoostValueRange(Kind kind, BoostRange range) {
    if (QoSInfoBase* device = GetDevQoSInfo(kind)) {
        device->boostRangeFirst = range.first;
        device->boostRangeSecond = range.second;
    }
}

void QoSInfo::SetSuggestedTime(Kind kind, uint32_t time) {
    if (QoSInfoBase* device = GetDevQoSInfo(kind)) {
        device->suggestedTime = time;
    }
}

QoSInfoBase& QoSInfo::AddDevice(Kind kind) {
    std::unique_ptr<QoSInfoBase>& device = mDevices[kind];
    if (device == nullptr) {
        device = std::make_unique<QoSInfoBase>(kind);
    }
    return *device;
}

std::vector<QoSInfo::Kind> QoSInfo::GetQoSDevices() const {
    std::vector<Kind> kinds;
    for (const auto& [kind, device] : mDevices) {
        kinds.push_back(kind);
    }
    return kinds;
}

SubgraphQoSInfo* QoSInfo::GetSubgraphQoSInfo(uint32_t index) {
    return index < mSubgraphs.size() ? mSubgraphs[index].get() : nullptr;
}

}  // namespace qavren
