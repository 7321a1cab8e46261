#include "qavren/adapter/Executor.h"

#include <unistd.h>

#include <algorithm>

#include "qavren/Qavren.h"
#include "qavren/adapter/HMP.h"
#include "qavren/adapter/Memory.h"
#include "qavren/adapter/Model.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/adapter/QoS.h"
#include "qavren/adapter/UniqueFd.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
/// A memory binding at an offset of another alignment cannot run behind a fence.
constexpr uint64_t kFencedAlignment = 128;

/// Waits for the fence and closes it.
void WaitAndClose(int fd) {
    if (fd >= 0) {
        SyncWait(fd, -1);
        UniqueFd(fd).Reset();
    }
}

}  // namespace

AdapterFencedExecutionCallback::AdapterFencedExecutionCallback(std::unique_ptr<FenceInfo> fence)
    : mFenceInfo(std::move(fence)) {}

AdapterFencedExecutionCallback::~AdapterFencedExecutionCallback() {
    // A run nobody asked about still has to end before its record goes.
    getExecutionStatus();
}

int AdapterFencedExecutionCallback::getExecutionStatus() const {
    const std::lock_guard lock(mMutex);
    if (mFenceInfo == nullptr) {
        return mStatus;
    }
    if (mFenceInfo->callback != nullptr) {
        mFenceInfo->callback(mFenceInfo->callbackContext);
    }
    const auto status = static_cast<uint32_t>(mFenceInfo->status);
    mStatus = status == 0 ? QAVREN_SUCCESS : GetInferenceErrorCode(status);
    UniqueFd(mFenceInfo->outputFd).Reset();
    mFenceInfo.reset();
    return mStatus;
}

int PreparedModel::CreateExecutor(Executor** out) {
    if (!mFinished) {
        QAVREN_LOG(ERROR) << "QavrenExecution_create called with unfinished compilation";
        return QAVREN_INVALID_STATE;
    }
    const ExecutionGate::Lock lock = mGate.Enter();
    if (!mEnvironment->IsExecutionStarted() && !mEnvironment->NotifyExecutionStart()) {
        return QAVREN_INVALID_STATE;
    }
    *out = new Executor(mModel, *mEnvironment, mGate, &mQoS, &mHMP);
    return QAVREN_SUCCESS;
}

Executor::Executor(const Model& model, Environment& environment, ExecutionGate& gate, QoS* qos,
                   HMP* hmp)
    : mModel(model), mEnvironment(environment), mGate(gate), mQoS(qos), mHMP(hmp) {}

Executor::~Executor() {
    CompleteFencedRun();
}

int Executor::CheckBinding(Side side, uint32_t index, const void* buffer, uint64_t length,
                           const char* rangeMessage) const {
    const Subgraph& main = mModel.mMain;
    const size_t count =
        side == Side::kInput ? main.inputIndexes.size() : main.outputIndexes.size();
    if (index >= count || !BindingTable::HasSlot(mEnvironment, side, index)) {
        QAVREN_LOG(ERROR) << rangeMessage;
        return QAVREN_INVALID_ARGUMENT;
    }
    if (buffer == nullptr) {
        QAVREN_LOG(ERROR) << "Setting argument as having no value but non-zero length passed.";
        return QAVREN_INVALID_ARGUMENT;
    }
    // A short output is accepted: the run answers QAVREN_OUTPUT_BUFFER_TOO_SMALL.
    if (side == Side::kOutput) {
        return QAVREN_SUCCESS;
    }
    const std::optional<uint64_t> needed = BindingTable::NeededBytes(mEnvironment, side, index);
    if (needed && length < *needed) {
        QAVREN_LOG(ERROR) << "Input #" << index << " has " << length << " bytes, " << *needed
                          << " are needed";
        return QAVREN_INVALID_ARGUMENT;
    }
    return QAVREN_SUCCESS;
}

int Executor::SetInput(uint32_t index, const QavrenOperandType* /*type*/, const void* buffer,
                       uint64_t length) {
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "SetInput: idx " << index << ", length: " << length;
    }
    if (buffer == nullptr && length == 0 && index < mModel.mMain.inputIndexes.size()) {
        return QAVREN_SUCCESS;
    }
    const ExecutionGate::Lock lock = mGate.Enter();
    if (const int result = CheckBinding(Side::kInput, index, buffer, length,
                                        "Setting input with an out of range index");
        result != QAVREN_SUCCESS) {
        return result;
    }
    // The runtime only reads inputs.
    mBindings.Bind(mEnvironment, Side::kInput, index, const_cast<void*>(buffer), length, false);
    mFallback = true;
    return QAVREN_SUCCESS;
}

int Executor::SetOutput(uint32_t index, const QavrenOperandType* /*type*/, void* buffer,
                        uint64_t length) {
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "SetOutput: idx " << index;
    }
    if (buffer == nullptr && length == 0 && index < mModel.mMain.outputIndexes.size()) {
        return QAVREN_SUCCESS;
    }
    const ExecutionGate::Lock lock = mGate.Enter();
    if (const int result = CheckBinding(Side::kOutput, index, buffer, length,
                                        "Setting output with an out of range index");
        result != QAVREN_SUCCESS) {
        return result;
    }
    mBindings.Bind(mEnvironment, Side::kOutput, index, buffer, length, false);
    mFallback = true;
    return QAVREN_SUCCESS;
}

uint8_t* Executor::MapPool(Side side, uint32_t index, const Memory& memory, uint64_t offset,
                           uint64_t length, int* result) {
    const bool input = side == Side::kInput;
    const Subgraph& main = mModel.mMain;
    const size_t count = input ? main.inputIndexes.size() : main.outputIndexes.size();
    if (index >= count || !BindingTable::HasSlot(mEnvironment, side, index)) {
        QAVREN_LOG(ERROR) << (input ? "Setting input from memory with an out of range index: "
                                    : "Setting output from memory with an out of range index: ")
                          << index;
        *result = QAVREN_INVALID_ARGUMENT;
        return nullptr;
    }
    auto pool = std::make_unique<RunTimePoolInfo>(memory);
    if (const int initialized = pool->InitilizeRuntimeInfo(!input); initialized != QAVREN_SUCCESS) {
        *result = QAVREN_INVALID_ARGUMENT;
        return nullptr;
    }
    const uint64_t size = pool->GetSize();
    if (length > size || offset > size - length) {
        QAVREN_LOG(ERROR) << (input
                                  ? "Setting input from memory with out of range offset and length"
                                  : "Setting output from memory with out of range offset and "
                                    "length");
        if (IsDebugEnabled(kDebugMemory)) {
            QAVREN_LOG(INFO) << "Offset: " << offset << ", length: " << length
                             << ", buffer length: " << size;
        }
        *result = QAVREN_INVALID_ARGUMENT;
        return nullptr;
    }
    uint8_t* address = pool->GetAddress() + offset;
    const int fd = pool->GetMemoryFd();
    mPools.push_back(std::move(pool));
    if (fd >= 0 && !mBoundFds.contains(static_cast<uint32_t>(fd))) {
        mBoundFds.emplace(static_cast<uint32_t>(fd), 0);
        if (IsDebugEnabled(kDebugExecution)) {
            QAVREN_LOG(INFO) << (input ? "[SetInputFromMemory]" : "[SetOutputFromMemory]")
                             << " Add into map, fd: " << fd;
        }
    }
    *result = QAVREN_SUCCESS;
    return address;
}

int Executor::BindFromMemory(Side side, uint32_t index, const Memory& memory, uint64_t offset,
                             uint64_t length) {
    const bool input = side == Side::kInput;
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << (input ? "SetInputFromMemory index " : "SetOutputFromMemory index ")
                         << index << ", offset: " << offset << " ,length: " << length;
    }
    const ExecutionGate::Lock lock = mGate.Enter();
    int result = QAVREN_SUCCESS;
    uint8_t* address = MapPool(side, index, memory, offset, length, &result);
    if (address == nullptr) {
        return result;
    }
    if (const int checked = CheckBinding(side, index, address, length, "");
        checked != QAVREN_SUCCESS) {
        return checked;
    }
    QAVREN_LOG(INFO) << (input ? "SetInputFromMemory from BufferType::MMAP_FD"
                               : "SetOutputFromMemory from BufferType::MMAP_FD");
    mBindings.Bind(mEnvironment, side, index, address, length, true);
    mFallback = offset % kFencedAlignment != 0;
    return QAVREN_SUCCESS;
}

int Executor::SetInputFromMemory(uint32_t index, const QavrenOperandType* /*type*/,
                                 const Memory& memory, uint64_t offset, uint64_t length) {
    return BindFromMemory(Side::kInput, index, memory, offset, length);
}

int Executor::SetOutputFromMemory(uint32_t index, const QavrenOperandType* /*type*/,
                                  const Memory& memory, uint64_t offset, uint64_t length) {
    return BindFromMemory(Side::kOutput, index, memory, offset, length);
}

uint32_t Executor::LoopTimeoutMs() const {
    if (mLoopTimeoutNs == 0) {
        return 0;
    }
    // 0 means no limit to the runtime: a short time-out must not become none.
    return static_cast<uint32_t>(std::max<uint64_t>(mLoopTimeoutNs / kNsPerMs, 1));
}

void Executor::ReleasePools() {
    mPools.clear();
    mBindings.ReleasePoolBindings();
    mBoundFds.clear();
}

void Executor::CompleteFencedRun() {
    if (mFencedCallback != nullptr) {
        mFencedCallback->getExecutionStatus();
    }
}

int Executor::StartCompute() {
    CompleteFencedRun();
    const ExecutionGate::Lock lock = mGate.EnterForRun();
    return Run();
}

int Executor::Run() {
    if (const int checked = mBindings.CheckComplete(mEnvironment); checked != QAVREN_SUCCESS) {
        return checked;
    }
    const int pid = ::getpid();
    if (mQoS != nullptr) {
        mQoS->NotifyExecutionBegin(pid);
    }
    int32_t status = 0;
    const bool succeeded =
        mBindings.HandTo(mEnvironment.GetExecutor()) &&
        mEnvironment.Inference({.timeout = 0, .loopTimeout = LoopTimeoutMs(), .status = &status});
    if (mQoS != nullptr) {
        mQoS->NotifyExecutionEnd(pid, succeeded);
    }
    if (!succeeded) {
        return GetInferenceErrorCode(static_cast<uint32_t>(status));
    }
    if (!mKeepPoolsAfterRun) {
        ReleasePools();
    }
    if (mHMP != nullptr) {
        mHMP->SetHMPInfo();
    }
    return QAVREN_SUCCESS;
}

int Executor::ComputeFenced(const int& inFd, std::unique_ptr<SyncFenceEvent>& event) {
    UniqueFd input(inFd);
    event = std::make_unique<SyncFenceEvent>(-1, nullptr);
    CompleteFencedRun();
    if (const ExecutionGate::Lock lock = mGate.Enter(); !mEnvironment.IsFenceSupported()) {
        mFallback = true;
    }
    QAVREN_LOG(INFO) << "ComputeFenced(), fallback: " << (mFallback ? 1 : 0)
                     << ", input fd: " << inFd;
    // The device reads no input fence: the run starts once the dependencies have signalled.
    if (input.IsValid()) {
        if (IsDebugEnabled(kDebugExecution)) {
            QAVREN_LOG(INFO) << (mFallback ? "Not used input fd, close it: "
                                           : "ComputeFenced() close input fd: ")
                             << inFd;
        }
        WaitAndClose(input.Release());
    }
    if (mFallback) {
        mFencedCallback.reset();
        mFallback = false;
        return StartCompute();
    }
    const ExecutionGate::Lock lock = mGate.EnterForRun();
    if (const int checked = mBindings.CheckComplete(mEnvironment); checked != QAVREN_SUCCESS) {
        mFencedCallback.reset();
        return checked;
    }
    auto fence = std::make_unique<FenceInfo>();
    fence->inputFd = 0;
    const int pid = ::getpid();
    if (mQoS != nullptr) {
        mQoS->NotifyExecutionBegin(pid);
    }
    int32_t status = 0;
    const bool started =
        mBindings.HandTo(mEnvironment.GetExecutor()) &&
        mEnvironment.InferenceFenced(
            {.timeout = 0, .loopTimeout = 0, .status = &status, .fence = fence.get()});
    if (!started) {
        UniqueFd(fence->outputFd).Reset();
        mFencedCallback.reset();
        if (mQoS != nullptr) {
            mQoS->NotifyExecutionEnd(pid, false);
        }
        return GetInferenceErrorCode(static_cast<uint32_t>(status));
    }
    // The event gets its own duplicate; the record keeps this one until the run is complete,
    // which the next run of any execution may do as soon as the gate is left.
    const int outFd = fence->outputFd;
    QAVREN_LOG(INFO) << "ComputeFenced() output fd: " << outFd;
    mFencedCallback = std::make_shared<AdapterFencedExecutionCallback>(std::move(fence));
    mGate.SetPendingRun(mFencedCallback);
    event = std::make_unique<SyncFenceEvent>(outFd, mFencedCallback);
    if (mQoS != nullptr) {
        mQoS->NotifyExecutionEnd(pid, true);
    }
    if (!event->HasFence()) {
        QAVREN_LOG(ERROR) << "QavrenExecution_startComputeWithDependencies cannot duplicate fd: "
                          << outFd;
        return QAVREN_OPERATION_FAILED;
    }
    return QAVREN_SUCCESS;
}

int Executor::GetOutputDimensions(uint32_t index, std::vector<uint32_t>& dims) {
    const ExecutionGate::Lock lock = mGate.EnterForRun();
    const Subgraph& main = mModel.mMain;
    if (index >= main.outputIndexes.size() ||
        !BindingTable::HasSlot(mEnvironment, Side::kOutput, index)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const uint32_t operand = main.outputIndexes[index];
    if (operand >= main.operands.size()) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const std::vector<uint32_t>& declared = main.operands[operand].dimensions;
    if (std::find(declared.begin(), declared.end(), 0U) == declared.end()) {
        dims = declared;
    } else {
        const std::optional<qir::Dimensions> shape =
            mEnvironment.GetExecutor().GetInferenceOutputShape(index);
        if (!shape) {
            return QAVREN_INVALID_ARGUMENT;
        }
        std::vector<uint32_t> produced(shape->begin(), shape->end());
        // The runtime may have padded the rank with leading ones: drop as many as it added.
        size_t extra = produced.size() > declared.size() ? produced.size() - declared.size() : 0;
        for (auto it = produced.begin(); extra != 0 && it != produced.end();) {
            if (*it == 1) {
                it = produced.erase(it);
                --extra;
            } else {
                ++it;
            }
        }
        if (extra != 0) {
            return QAVREN_INVALID_ARGUMENT;
        }
        dims = std::move(produced);
    }
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "[Executor::GetOutputDimensions] Rank: " << dims.size();
        for (size_t i = 0; i < dims.size(); ++i) {
            QAVREN_LOG(INFO) << "[Executor::GetOutputDimensions] Dim[" << i << "]: " << dims[i];
        }
    }
    return QAVREN_SUCCESS;
}

int Executor::SetLoopTimeout(uint64_t ns) {
    if (ns > kMaximumLoopTimeoutNs) {
        QAVREN_LOG(WARNING) << "QavrenExecution_setLoopTimeout input exceeds the maximum allowed "
                            << "duration: " << ns << " > " << kMaximumLoopTimeoutNs;
        ns = kMaximumLoopTimeoutNs;
    }
    mLoopTimeoutNs = ns;
    return QAVREN_SUCCESS;
}

int Executor::SetBoostHint(uint8_t boost) {
    const ExecutionGate::Lock lock = mGate.Enter();
    if (mQoS != nullptr) {
        mQoS->SetBoostHint(boost);
    }
    return QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
