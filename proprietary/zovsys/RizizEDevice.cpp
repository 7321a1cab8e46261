#include "qavren/proprietary/zovsys/RizizEDevice.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"
#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"
#include "qavren/proprietary/zovsys/RewritePass.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/proprietary/zovsys/RizizEDebugger.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"
#include "qavren/runtime/QoS.h"

namespace qavren::platforms::zovsys::V1_0 {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using Parser = Node::NodeParserWrapper;

constexpr uint64_t kMagic = 0x3d2070ece309c231;

// The nodes of the program's header; those behind the metas follow them.
constexpr size_t kMagicNode = 0;
constexpr size_t kPriorityNode = 3;
constexpr size_t kAbortTimeNode = 4;
constexpr size_t kDeadlineNode = 5;
constexpr size_t kUserPidNode = 6;
constexpr size_t kFlagsNode = 7;
constexpr size_t kMetaCountNode = 8;
constexpr size_t kFirstMetaNode = 11;

constexpr uint64_t kPreferenceBit = 1 << 0;
constexpr uint64_t kAsynchronousBit = 1 << 1;
constexpr uint32_t kDeviceTimeout = 1;
constexpr uint32_t kDeviceFailed = 2;
constexpr int32_t kStatusFailed = 1 << 1;
constexpr int32_t kStatusDeviceFailed = 1 << 2;

// The fields of a meta.
constexpr size_t kTypeField = 0;
constexpr size_t kDriverTimeField = 1;
constexpr size_t kHardwareTimeField = 2;
constexpr size_t kSuggestedTimeField = 3;
constexpr size_t kBandwidthField = 4;
constexpr size_t kBoostField = 7;
constexpr size_t kPMUField = 15;
constexpr uint32_t kAcceleratorType = 2;

const char kDeviceGroup[] = "ZOVSys Device Status (LEVEL 2)";
const TimerAttr kInputTimer{"PreprocessInput", "Input Preprocess", "ZOVSys", kDeviceGroup};
const TimerAttr kOutputTimer{"PostprocessOutput", "Output Postprocess", "ZOVSys", kDeviceGroup};
const TimerAttr kExecuteTimer{"Execute", "Execute On Device", "ZOVSys", kDeviceGroup};

Parser Meta(const Parser& root, uint32_t index) {
    return root.At(kFirstMetaNode + index).Follow();
}

uint32_t DeviceStatus(uint64_t flags) {
    return static_cast<uint32_t>((flags >> 2) & 0xF);
}

/// The status bits that the program's own status gives.
int32_t StatusOfDevice(uint32_t status) {
    if (status == kDeviceTimeout) {
        return InferenceOptions::kTimeout;
    }
    return status == kDeviceFailed ? kStatusDeviceFailed : 0;
}

}  // namespace

RizizEDevice::RizizEDevice(Executor& executor)
    : DeviceBase(executor.GetDeviceOptions(), &mEngine), mExecutor(executor) {
    mTransits.max_load_factor(1.0f);
    mFencedRun.device = this;
}

RizizEDevice::~RizizEDevice() {
    CompleteFencedRun();
}

std::optional<std::string> RizizEDevice::IsCompiledResultIncompatible(
    const dla::CompiledResult& result) const {
    if (RizizECompiledResult::Of(result) == nullptr) {
        return "a program of the micro-processor that this process did not build";
    }
    return std::nullopt;
}

StaticString RizizEDevice::GetName() {
    return util::GetTypeName<RizizEDevice>();
}

bool RizizEDevice::Execute(dla::CompiledResult& result, const InferenceOptions& options,
                           SubgraphQoSInfo* qos) {
    // The previous fenced run still owns the program, its buffers and its copy-backs.
    CompleteFencedRun();
    RizizECompiledResult* group = RizizECompiledResult::Of(result);
    QAVREN_CHECK(group != nullptr);
    if (result.IsDynamicShape() && group->AreAllInputZeroSize(result)) {
        return true;
    }
    const dla::MemoryMap::BufferInfo& code =
        *result.GetMemoryMap().QueryBufferInfo(result.GetCodeObjId(0));
    const uint64_t handle = code.handle;
    auto* host = static_cast<uint8_t*>(Manager().GetHostPtr(handle));
    const uint64_t device = Manager().GetDevBufferRef(handle);
    const Parser root = group->GetNodeBuilder().Parse({host, code.targetSize});
    const uint32_t metaCount = root.At(kMetaCountNode).Get<uint32_t>();

    if (const uint64_t magic = root.At(kMagicNode).Get<uint64_t>(); magic != kMagic) {
        QAVREN_LOG(ERROR) << "Code buffer va (" << fmt::format("{}", fmt::ptr(host)) << ") and "
                          << "iova (" << fmt::format("{:#x}", device) << ") are corrupted. "
                          << "magic number " << magic << " is not expected.";
        return false;
    }
    ResetProfilingInfo(root, metaCount);
    SetQoSInfo(root, metaCount, qos);
    const Parser flags = root.At(kFlagsNode);
    const bool fenced = options.fence != nullptr;
    flags.Set<uint64_t>(fenced ? flags.Get<uint64_t>() | kAsynchronousBit
                               : flags.Get<uint64_t>() & ~kAsynchronousBit);
    if (!Manager().SyncBuffer(handle)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine code buffer sync failed";
    }
    if (!Manager().SyncBuffers(BufferType::Input)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine input buffer sync failed";
    }
    const uint64_t engineHandle = Manager().GetOwner(handle).second;

    if (fenced) {
        // The adapter leaves the word at 0 or -1 for none: only a descriptor above 0 is one.
        if (options.fence->inputFd > 0) {
            QAVREN_LOG(ERROR) << "ZOVSys 1.0 don't support fences for input";
            return false;
        }
        if (!mEngine.ExecuteAsync(engineHandle)) {
            options.SetStatus(kStatusFailed);
            return false;
        }
        if (!Manager().InvalidateBuffer(handle)) {
            QAVREN_LOG(WARNING) << "ZOVSysEngine code buffer sync failed";
        }
        FenceInfo& record = *options.fence;
        const std::lock_guard lock(mFencedRunMutex);
        record.outputFd = static_cast<int>(root.At(kFirstMetaNode + metaCount).Get<uint64_t>());
        record.callback = __fence_execution_trampoline__;
        record.callbackContext = &mFencedRun;
        record.programWait = root.At(kFirstMetaNode + metaCount + 1).GetBytes().data();
        record.programSignal = flags.GetBytes().data();
        mFencedRun.codeHandle = handle;
        mFencedRun.record = &record;
        mFencedRun.time = static_cast<const uint8_t*>(record.programWait);
        mFencedRun.flags = static_cast<const uint8_t*>(record.programSignal);
        return true;
    }

    bool succeeded;
    if (DynamicOptions().PerOpProfile()) {
        succeeded = RizizEDebugger(*this, RizizEDebugger::kNonInteractive).Execute(result, root);
    } else {
        {
            const NamedScopeTimer timer(kExecuteTimer);
            succeeded = mEngine.Execute(engineHandle);
        }
        ShowProfilingReport(root, metaCount, result);
    }
    if (const uint64_t magic = root.At(kMagicNode).Get<uint64_t>(); magic != kMagic) {
        QAVREN_LOG(ERROR) << "Code buffer va (" << fmt::format("{}", fmt::ptr(host)) << ") and "
                          << "iova (" << fmt::format("{:#x}", device) << ") is corrupted. "
                          << "magic number after execution: " << magic << " is not expected.";
        return false;
    }
    if (!succeeded) {
        options.SetStatus(kStatusFailed);
    }
    options.SetStatus(StatusOfDevice(DeviceStatus(flags.Get<uint64_t>())));
    if (!Manager().InvalidateBuffers(BufferType::Output)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine output buffer invalidation failed";
    }
    if (mProfiler.IsEnabled() && !Manager().InvalidateBuffer(handle)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine code buffer sync failed";
    }
    CollectQoSInfo(root, metaCount, qos);
    return succeeded;
}

void __fence_execution_trampoline__(void* context) {
    static_cast<RizizEDevice::FencedRun*>(context)->device->CompleteFencedRun();
}

void RizizEDevice::CompleteFencedRun() {
    const std::lock_guard lock(mFencedRunMutex);
    FenceInfo* record = std::exchange(mFencedRun.record, nullptr);
    if (record == nullptr) {
        return;
    }
    if (record->outputFd >= 0) {
        pollfd fence{record->outputFd, POLLIN, 0};
        while (::poll(&fence, 1, -1) < 0 && errno == EINTR) {
        }
    }
    PostFenceExecution(mFencedRun.codeHandle);
    uint32_t time = 0;
    std::memcpy(&time, mFencedRun.time, sizeof(time));
    uint64_t flags = 0;
    std::memcpy(&flags, mFencedRun.flags, sizeof(flags));
    record->status = StatusOfDevice(DeviceStatus(flags));
    record->time = time;
    // The run is complete: a later call of the record's callback has nothing to do.
    record->callback = nullptr;
}

void RizizEDevice::PostFenceExecution(uint64_t codeHandle) {
    if (!Manager().InvalidateBuffers(BufferType::Output)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine output buffer invalidation failed";
    }
    if (!Manager().InvalidateBuffer(codeHandle)) {
        QAVREN_LOG(WARNING) << "ZOVSysEngine code buffer sync failed";
    }
    for (const ProcessingInfo<false>& info : mPendingInfos) {
        if (GetOptions().IsOutputSuppressed()) {
            PostprocessOutputNoConversion(info.data, info.size, info.buffer, info.shape);
        } else {
            PostprocessOutput(info.data, info.size, info.buffer, info.shape);
        }
    }
    mPendingInfos.clear();
}

void RizizEDevice::MovePostProcessingInfos(std::vector<ProcessingInfo<false>> infos) {
    const std::lock_guard lock(mFencedRunMutex);
    mPendingInfos = std::move(infos);
}

void RizizEDevice::ResetProfilingInfo(const Parser& root, uint32_t metaCount) {
    for (uint32_t index = 0; index < metaCount; ++index) {
        const Parser meta = Meta(root, index);
        meta.At(kDriverTimeField).Set<uint32_t>(0);
        meta.At(kHardwareTimeField).Set<uint32_t>(0);
        if (!mProfiler.IsEnabled() || meta.At(kTypeField).Get<uint32_t>() != kAcceleratorType ||
            meta.At(kPMUField).Get<uint32_t>() == 0) {
            continue;
        }
        const Parser pmu = meta.At(kPMUField).Follow();
        for (size_t core = 0; core < 2; ++core) {
            const std::span<uint8_t> bytes = pmu.At(core).Follow().GetBytes();
            std::fill_n(bytes.begin(), std::min<uint64_t>(bytes.size(), mProfiler.GetBufferSize()),
                        uint8_t{0});
        }
    }
}

void RizizEDevice::SetQoSInfo(const Parser& root, uint32_t metaCount, const SubgraphQoSInfo* qos) {
    if (qos == nullptr) {
        return;
    }
    root.At(kDeadlineNode).Set<uint16_t>(qos->GetDeadline());
    root.At(kAbortTimeNode).Set<uint16_t>(qos->GetAbortTime());
    root.At(kPriorityNode).Set<uint8_t>(static_cast<uint8_t>(qos->GetJobPriority()));
    const Parser flags = root.At(kFlagsNode);
    const bool preferred = static_cast<uint32_t>(qos->GetPreference()) == 1;
    flags.Set<uint64_t>(preferred ? flags.Get<uint64_t>() | kPreferenceBit
                                  : flags.Get<uint64_t>() & ~kPreferenceBit);
    root.At(kUserPidNode).Set<uint16_t>(static_cast<uint16_t>(qos->GetUserPID()));
    if (qos->GetNumSubCmd() != metaCount) {
        return;
    }
    for (uint32_t index = 0; index < metaCount; ++index) {
        const Parser meta = Meta(root, index);
        meta.At(kSuggestedTimeField).Set<uint32_t>(qos->GetSuggestedTimeAt(index));
        meta.At(kHardwareTimeField).Set<uint32_t>(static_cast<uint32_t>(qos->GetExecTimeAt(index)));
        meta.At(kBoostField).Set<uint8_t>(qos->GetBoostValueAt(index));
        meta.At(kBandwidthField).Set<uint32_t>(qos->GetBandwidthAt(index));
    }
}

void RizizEDevice::CollectQoSInfo(const Parser& root, uint32_t metaCount, SubgraphQoSInfo* qos) {
    if (qos == nullptr || qos->GetNumSubCmd() != metaCount) {
        return;
    }
    for (uint32_t index = 0; index < metaCount; ++index) {
        const Parser meta = Meta(root, index);
        QoSInfoBase& entry = qos->GetEntries()[index];
        entry.execTime = meta.At(kHardwareTimeField).Get<uint32_t>();
        entry.boostValue = meta.At(kBoostField).Get<uint8_t>();
        entry.bandwidth = meta.At(kBandwidthField).Get<uint32_t>();
    }
}

void RizizEDevice::ShowProfilingReport(const Parser& root, uint32_t metaCount,
                                       const dla::CompiledResult& result) {
    for (uint32_t index = 0; mProfiler.IsEnabled() && index < metaCount; ++index) {
        const Parser meta = Meta(root, index);
        if (meta.At(kTypeField).Get<uint32_t>() != kAcceleratorType ||
            meta.At(kPMUField).Get<uint32_t>() == 0) {
            continue;
        }
        const Parser pmu = meta.At(kPMUField).Follow();
        mProfiler.ShowReport(pmu.At(0).Follow().GetBytes().data(),
                             pmu.At(1).Follow().GetBytes().data(), index);
    }
    NamedScopeTimerManager& timers = NamedScopeTimerManager::GetInstance();
    const auto& grouped = RizizECompiledResult::Of(result)->GetGroupedResults();
    for (uint32_t index = 0; index < metaCount; ++index) {
        if (index > 0) {
            timers.IncreaseSubgraphIndex();
        }
        RizizEDebugger(*this, RizizEDebugger::kNonInteractive)
            .GenerateProfilingReport(Meta(root, index), grouped[index].get(),
                                     static_cast<uint32_t>(timers.GetSubgraphIndex()), 0, false);
    }
}

void RizizEDevice::PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data,
                                   uint64_t size, const qir::BasicShape&) {
    const NamedScopeTimer timer(kInputTimer);
    if (Manager().IsION(buffer.bufferId)) {
        return;
    }
    void* destination = Manager().GetHostPtr(buffer.bufferId);
    if (destination != nullptr && destination != data) {
        std::memcpy(destination, data, std::min(size, buffer.GetValidSize()));
    }
}

void RizizEDevice::PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                                     const qir::BasicShape&) {
    const NamedScopeTimer timer(kOutputTimer);
    if (Manager().IsION(buffer.bufferId)) {
        return;
    }
    uint64_t objectSize = buffer.size;
    if (objectSize == DeviceMemoryManagerBuffer::kDynamicSize) {
        const dla::CompiledResult& owner =
            RizizECompiledResult::Of(*buffer.result)->GetCompiledResult(buffer.objectId);
        objectSize = owner.GetMemoryMap().QueryObject(buffer.objectId)->objSize;
    }
    const void* source = Manager().GetHostPtr(buffer.bufferId);
    if (source != nullptr && source != data) {
        std::memcpy(data, source, std::min(objectSize, size));
    }
}

void RizizEDevice::RunTransits(const dla::CompiledResult& result, const TransitMap& transits,
                               bool first) {
    const RizizECompiledResult* group = RizizECompiledResult::Of(result);
    for (const auto& [key, records] : result.GetIOMap().GetInputMap()) {
        if (dla::IsFrontendKey(key)) {
            continue;
        }
        for (const dla::IOTensorInfo& record : records) {
            // An input that no command reads has no object, and nothing moves into it.
            if (record.IsUnused()) {
                continue;
            }
            const dla::CompiledResult& owner = group->GetCompiledResult(record.mId);
            if (!transits.HasTransit(owner, record.mId)) {
                continue;
            }
            if (first) {
                transits.RunTransit<true>(owner, record.mId);
            } else {
                transits.RunTransit<false>(owner, record.mId);
            }
        }
    }
}

bool RizizEDevice::FitDynamicShape(dla::CompiledResult& result) {
    const RizizECompiledResult* group = RizizECompiledResult::Of(result);
    for (const std::unique_ptr<dla::CompiledResult>& grouped : group->GetGroupedResults()) {
        const auto recorded = mTransits.find(grouped.get());
        if (recorded != mTransits.end()) {
            for (const TransitInfo& transit : recorded->second) {
                if (const std::optional<qir::Dimensions> dims =
                        transit.source->GetConcreteShape(transit.sourceTensorId)) {
                    transit.destination->ConcretizeShape(transit.destinationTensorId, *dims);
                }
            }
        }
        if (grouped->IsDynamicShape() &&
            !GetSubDevice(grouped->GetTargetKind()).FitDynamicShape(*grouped)) {
            return false;
        }
    }
    for (const auto& [destination, transits] : mTransits) {
        for (const TransitInfo& transit : transits) {
            const dla::MemoryObject* object =
                transit.source->GetMemoryMap().QueryObject(transit.sourceTensorId);
            const std::optional<qir::Dimensions> dims =
                transit.source->GetConcreteShape(transit.sourceTensorId);
            const uint64_t bytes =
                object == nullptr || !dims ? 0 : dims->GetSize() * object->objDataType.GetSize();
            const FrontendBufferHandle handle = FrontendBufferHandle::DeviceBuffer(
                transit.sourceMemoryManager->GetShareableDevBufferRef(transit.sourceHandle), bytes);
            transit.destinationMemoryManager->HintFrontendBuffer(
                transit.destinationHandle,
                transit.sourceMemoryManager->GetHostPtr(transit.sourceHandle), &handle,
                sizeof(handle));
        }
    }
    for (const std::unique_ptr<dla::CompiledResult>& grouped : group->GetGroupedResults()) {
        DeviceMemoryManager& manager =
            GetSubDevice(grouped->GetTargetKind()).GetDeviceMemoryManager();
        void* code = grouped->GetCodeBuffer(manager, 0);
        if (code != nullptr && !grouped->GetCodeInfoTable().empty()) {
            grouped->GetCodeInfoTable()[0].mBindings.Bind(code, grouped->GetCodeBufferSize(0),
                                                          grouped->GetMemoryMap(), manager);
        }
    }
    return true;
}

std::optional<std::vector<compiler::TargetId::Kind>> RizizEDevice::GetSubgraphTypes(
    const dla::CompiledResult& result) {
    std::vector<compiler::TargetId::Kind> kinds;
    for (const auto& grouped : RizizECompiledResult::Of(result)->GetGroupedResults()) {
        kinds.push_back(grouped->GetTargetKind());
    }
    return kinds;
}

bool RizizEDevice::ConcretizeShape(dla::CompiledResult& result, uint64_t tensorId,
                                   const qir::Dimensions& dims) const {
    return RizizECompiledResult::Of(result)->GetCompiledResult(tensorId).ConcretizeShape(tensorId,
                                                                                         dims);
}

std::optional<qir::Dimensions> RizizEDevice::GetConcreteShape(const dla::CompiledResult& result,
                                                              uint64_t tensorId) const {
    return RizizECompiledResult::Of(result)->GetCompiledResult(tensorId).GetConcreteShape(tensorId);
}

Device& RizizEDevice::GetSubDevice(compiler::TargetId::Kind kind) {
    return mExecutor.GetDevice(kind);
}

void RizizEDevice::RecordTransitInfo(const dla::CompiledResult* destination,
                                     const TransitInfo& transit) {
    mTransits[destination].push_back(transit);
}

std::unique_ptr<Device> CreateDevice(Executor& executor) {
    executor.GetTransitManager().PushTransitBuilder<ZOVSysTransitBuilder>();
    return std::make_unique<RizizEDevice>(executor);
}

}  // namespace qavren::platforms::zovsys::V1_0

namespace qavren::platforms {

void InitializeZOVSYS_1_0Device() {
    DeviceRegistry::Get().Register(compiler::TargetId::ZOVSYS_1_0, zovsys::V1_0::CreateDevice);
}

}  // namespace qavren::platforms
