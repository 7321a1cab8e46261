#pragma once

// The object behind a QavrenExecution handle: the caller's bindings, the pools that make memory
// objects reachable from the CPU, and synchronous and fenced runs of the compilation's network.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qavren/adapter/BindingTable.h"
#include "qavren/adapter/ExecutionGate.h"
#include "qavren/adapter/SyncFence.h"

struct AHardwareBuffer;
struct QavrenOperandType;

namespace qavren {
class Environment;
struct FenceInfo;
}  // namespace qavren

namespace qavren::adapter {

class HMP;
class Memory;
class Model;
class QoS;

/// A memory object's bytes, reachable from the CPU while the pool lives: mapped for descriptor
/// memory, locked for hardware buffers.
class RunTimePoolInfo {
public:
    explicit RunTimePoolInfo(const Memory& memory) : mMemory(memory) {}
    RunTimePoolInfo(const RunTimePoolInfo&) = delete;
    RunTimePoolInfo& operator=(const RunTimePoolInfo&) = delete;
    /// Unmaps or unlocks, when initialised.
    ~RunTimePoolInfo();

    /// Maps or locks the memory; a result code, with an ERROR record on failure. `writable`
    /// asks for memory that the run may write: descriptor memory without PROT_WRITE is refused.
    int InitilizeRuntimeInfo(bool writable);

    uint8_t* GetAddress() const { return mAddress; }
    uint64_t GetSize() const { return mSize; }
    int GetMemoryFd() const { return mMemoryFd; }

private:
    int MapFd(bool writable);
    int LockHardwareBuffer();

    const Memory& mMemory;
    AHardwareBuffer* mBuffer = nullptr;
    uint64_t mSize = 0;
    uint64_t mOffset = 0;
    /// The first usable byte; the mapping itself may start up to a page below.
    uint8_t* mAddress = nullptr;
    void* mMapping = nullptr;
    uint64_t mMappingSize = 0;
    int mMemoryFd = 0;
    bool mInitialized = false;
};

/// The status of one fenced run, read by the event that the run returned, by its execution and
/// by the next run of the compilation. The completion hook runs once, on the first read, and
/// the others wait for it; every later read answers the same code. Thread-safe.
class AdapterFencedExecutionCallback : public FencedExecutionCallback {
public:
    explicit AdapterFencedExecutionCallback(std::unique_ptr<FenceInfo> fence);
    ~AdapterFencedExecutionCallback() override;

    int getExecutionStatus() const override;

private:
    mutable std::mutex mMutex;
    mutable std::unique_ptr<FenceInfo> mFenceInfo;
    mutable int mStatus = 0;
};

/// Runs one compilation's network for a caller. The compilation, its model and its environment
/// must outlive it; memory objects bound to it must live until the next successful run, or the
/// execution's end. One execution is used by one thread at a time; the executions of one
/// compilation may run on threads of their own, one after the other through the gate.
class Executor {
public:
    static constexpr uint64_t kDefaultLoopTimeoutNs = 2'000'000'000;
    static constexpr uint64_t kMaximumLoopTimeoutNs = 15'000'000'000;

    /// `gate`, `qos` and `hmp` belong to the compilation and are shared by its executions; `qos`
    /// and `hmp` may be null.
    Executor(const Model& model, Environment& environment, ExecutionGate& gate, QoS* qos, HMP* hmp);
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    /// Completes an outstanding fenced run before releasing the pools it may use.
    virtual ~Executor();

    virtual int SetInput(uint32_t index, const QavrenOperandType* type, const void* buffer,
                         uint64_t length);
    virtual int SetOutput(uint32_t index, const QavrenOperandType* type, void* buffer,
                          uint64_t length);
    virtual int SetInputFromMemory(uint32_t index, const QavrenOperandType* type,
                                   const Memory& memory, uint64_t offset, uint64_t length);
    virtual int SetOutputFromMemory(uint32_t index, const QavrenOperandType* type,
                                    const Memory& memory, uint64_t offset, uint64_t length);
    virtual int StartCompute();
    /// Owns `inFd` (-1 for none) and closes it. On success `event` is the run's event, made
    /// before another execution may complete the run and close its fence; it has no fence when
    /// the run was synchronous.
    virtual int ComputeFenced(const int& inFd, std::unique_ptr<SyncFenceEvent>& event);
    virtual int GetOutputDimensions(uint32_t index, std::vector<uint32_t>& dims);

    int SetLoopTimeout(uint64_t ns);
    int SetBoostHint(uint8_t boost);
    bool FlushBuffer() { return true; }

    uint64_t GetLoopTimeoutNs() const { return mLoopTimeoutNs; }

protected:
    using Side = BindingTable::Side;
    /// The synchronous run, entered for it.
    int Run();

    /// Index, length and pointer checks of a binding; QAVREN_SUCCESS when it may be made.
    int CheckBinding(Side side, uint32_t index, const void* buffer, uint64_t length,
                     const char* rangeMessage) const;
    /// Maps the memory for a binding of `length` bytes at `offset`; null with `*result` set on
    /// failure. The pool is kept until the next successful run.
    uint8_t* MapPool(Side side, uint32_t index, const Memory& memory, uint64_t offset,
                     uint64_t length, int* result);
    int BindFromMemory(Side side, uint32_t index, const Memory& memory, uint64_t offset,
                       uint64_t length);
    /// Waits for the last fenced run, if its status was not read yet.
    void CompleteFencedRun();
    /// The loop time-out for the runtime, in whole milliseconds, 1 at least for a non-zero value.
    uint32_t LoopTimeoutMs() const;
    /// Releases the pools and what was bound into them.
    void ReleasePools();

    const Model& mModel;
    std::vector<std::unique_ptr<RunTimePoolInfo>> mPools;
    Environment& mEnvironment;
    ExecutionGate& mGate;
    QoS* mQoS;
    HMP* mHMP;
    std::shared_ptr<const FencedExecutionCallback> mFencedCallback;
    uint64_t mLoopTimeoutNs = kDefaultLoopTimeoutNs;
    std::map<uint32_t, uint32_t> mBoundFds;
    bool mFallback = false;
    /// Set by an execution that still reads the pools after a successful run; it releases them.
    bool mKeepPoolsAfterRun = false;
    BindingTable mBindings;
};

}  // namespace qavren::adapter
