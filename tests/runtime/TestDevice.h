#pragma once

// A device of the tests that really computes: the code object of each of its results is a program
// of element-wise float instructions whose operand fields the binding table patches with the
// addresses of their objects. Some kinds also run fenced, or share static buffers between clones.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qavren/runtime/Device.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/DeviceRegistry.h"
#include "qavren/runtime/Executor.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"

namespace qavren::test {

/// One instruction: out[i] = a[i] + b[i], out[i] = a[i], or a pause of `count` milliseconds.
struct Instruction {
    enum Op : uint32_t { kAdd = 1, kCopy = 2, kSleep = 3 };

    /// Where the binding table patches the operand addresses.
    static constexpr uint32_t kOffsetOfA = 8;
    static constexpr uint32_t kOffsetOfB = 16;
    static constexpr uint32_t kOffsetOfOut = 24;

    uint32_t op;
    uint32_t count;
    uint64_t a;
    uint64_t b;
    uint64_t out;
};

static_assert(sizeof(Instruction) == 32);

/// Executes left before an Execute fails; negative never fails. Any thread may count it down.
inline std::atomic<int> gExecutesUntilFailure{-1};

/// The threads that have run Execute on a test device, for tests of where results run. Any
/// thread may add itself.
class ExecuteThreads {
public:
    void Add() {
        const std::lock_guard lock(mMutex);
        mThreads.insert(std::this_thread::get_id());
    }

    /// The threads added since the last call.
    std::set<std::thread::id> Take() {
        const std::lock_guard lock(mMutex);
        return std::exchange(mThreads, {});
    }

private:
    std::mutex mMutex;
    std::set<std::thread::id> mThreads;
};

inline ExecuteThreads gExecuteThreads;

/// Host memory that may take the static buffers of a clone over from the manager of its
/// reference: the i-th static buffer of one uses the memory of the i-th of the other.
class TestMemoryManager : public HostDeviceMemoryManager {
public:
    TestMemoryManager(const DeviceOptions& options, bool sharesStatics)
        : HostDeviceMemoryManager(options), mSharesStatics(sharesStatics) {}

    using HostDeviceMemoryManager::Allocate;
    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                      dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override {
        const uint64_t id = HostDeviceMemoryManager::Allocate(size, bufferType, memoryType, result);
        if (bufferType == dla::MemoryMap::BufferType::Static) {
            mStatics.push_back(id);
        }
        return id;
    }

    bool AreAllStaticBuffersReady() override {
        ++mReadyQuestions;
        return true;
    }

    bool SupportStaticDataSharing() const override { return mSharesStatics; }

    bool ReuseBuffer(DeviceMemoryManager& other, ArrayRef<uint64_t> ids) override {
        const auto& source = static_cast<const TestMemoryManager&>(other);
        for (const uint64_t id : ids) {
            const size_t index = IndexOf(id);
            if (index >= source.mStatics.size()) {
                return false;
            }
            HintFrontendBuffer(id, source.GetHostPtr(source.mStatics[index]), nullptr, 0);
        }
        return true;
    }

    const std::vector<uint64_t>& GetStatics() const { return mStatics; }
    int GetReadyQuestions() const { return mReadyQuestions; }

private:
    size_t IndexOf(uint64_t id) const {
        size_t index = 0;
        while (index < mStatics.size() && mStatics[index] != id) {
            ++index;
        }
        return index;
    }

    bool mSharesStatics;
    std::vector<uint64_t> mStatics;
    int mReadyQuestions = 0;
};

class TestDevice : public DeviceBase<Device, TestMemoryManager, bool> {
public:
    explicit TestDevice(const DeviceOptions& options, bool fenced = false,
                        bool sharesStatics = false)
        : DeviceBase(options, sharesStatics), mFenced(fenced) {}

    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const override {
        if (result.GetCodeInfoTable().size() != 1) {
            return "it has no program";
        }
        return std::nullopt;
    }

    bool Execute(dla::CompiledResult& result, const InferenceOptions& options,
                 SubgraphQoSInfo* qos) override {
        gExecuteThreads.Add();
        if (gExecutesUntilFailure.fetch_sub(1) == 0) {
            return false;
        }
        if (options.fence != nullptr) {
            return Submit(result, *options.fence);
        }
        const uint64_t count = RunProgram(result);
        if (qos != nullptr) {
            qos->SetExecTime(count);
        }
        return true;
    }

    void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                         const qir::BasicShape& shape) override {
        PreprocessInputNoConversion(buffer, data, size, shape);
    }

    void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                           const qir::BasicShape& shape) override {
        PostprocessOutputNoConversion(data, size, buffer, shape);
    }

    StaticString GetName() override { return "qavren::test::TestDevice"; }

    /// Fits the shapes, gives every dynamic object a buffer of its new size, and patches the
    /// program again: the addresses, and each instruction's count from its output object.
    bool FitDynamicShape(dla::CompiledResult& result) override {
        if (!result.FitDynamicShape()) {
            return false;
        }
        TestMemoryManager& manager = GetMemoryManager();
        const dla::MemoryMap& map = result.GetMemoryMap();
        for (const dla::MemoryObject& object : map.GetObjects()) {
            if (object.objGraphDimensions.IsDynamic() &&
                !manager.Reallocate(map.QueryBufferInfo(object.objId)->handle,
                                    object.GetRuntimeShape().GetPhysicalSize())) {
                return false;
            }
        }
        auto* code = static_cast<uint8_t*>(result.GetCodeBuffer(manager, 0));
        const uint64_t size = result.GetCodeBufferSize(0);
        const dla::BindingTable& bindings = result.GetCodeInfoTable()[0].mBindings;
        bindings.Bind(code, size, [&](const dla::Binding& binding) -> std::optional<uint64_t> {
            const dla::MemoryObject& object = *map.QueryObject(binding.mObjId);
            return manager.GetDevBufferRef(map.QueryBufferInfo(binding.mObjId)->handle) +
                   object.offsetInBuffer;
        });
        for (const dla::Binding& binding : bindings.GetBindings()) {
            if (binding.mOffset % sizeof(Instruction) == Instruction::kOffsetOfOut) {
                const auto count = static_cast<uint32_t>(
                    map.QueryObject(binding.mObjId)->objRuntimeDimensions.GetSize());
                std::memcpy(code + binding.mOffset - Instruction::kOffsetOfOut +
                                offsetof(Instruction, count),
                            &count, sizeof(count));
            }
        }
        return true;
    }

    bool IsFenceSupported() const override { return mFenced; }

    void MovePostProcessingInfos(std::vector<ProcessingInfo<false>> infos) override {
        mPending->outputs = std::move(infos);
    }

    /// Registers the device for the kinds that the tests use, once.
    static void Register() {
        static const bool kRegistered = [] {
            const auto add = [](compiler::TargetId::Kind kind, bool fenced, bool shares) {
                platforms::DeviceRegistry::Get().Register(kind, [=](Executor& executor) {
                    return std::make_unique<TestDevice>(executor.GetDeviceOptions(), fenced,
                                                        shares);
                });
            };
            add(kKindA, false, false);
            add(kKindB, false, false);
            add(kKindFenced, true, false);
            add(kKindSharing, false, true);
            add(kKindBridging, false, false);
            return true;
        }();
        (void)kRegistered;
    }

    /// Kinds that no device of the library serves.
    static constexpr compiler::TargetId::Kind kKindA = compiler::TargetId::NEON;
    static constexpr compiler::TargetId::Kind kKindB = compiler::TargetId::VPU;
    /// Runs fenced: the program runs when the waiter calls the fence's callback, after the
    /// input fence has signalled; then the outputs are copied back and the output fence, an
    /// eventfd that the caller closes, signals.
    static constexpr compiler::TargetId::Kind kKindFenced = compiler::TargetId::VPU_FPU;
    /// Shares static buffers with the reference environment of a clone.
    static constexpr compiler::TargetId::Kind kKindSharing = compiler::TargetId::TFLITE_CPU;
    /// Serves the compiler tests' bridging target.
    static constexpr compiler::TargetId::Kind kKindBridging = compiler::TargetId::KRIX_1_0;

private:
    struct Pending {
        dla::CompiledResult* result;
        FenceInfo* fence;
        std::vector<ProcessingInfo<false>> outputs;
    };

    bool Submit(dla::CompiledResult& result, FenceInfo& fence) {
        fence.outputFd = ::eventfd(0, EFD_CLOEXEC);
        if (fence.outputFd < 0) {
            return false;
        }
        mPending = Pending{&result, &fence, {}};
        fence.callback = [](void* context) { static_cast<TestDevice*>(context)->Complete(); };
        fence.callbackContext = this;
        return true;
    }

    void Complete() {
        if (!mPending) {
            return;
        }
        const Pending pending = std::move(*mPending);
        mPending.reset();
        const auto start = std::chrono::steady_clock::now();
        if (pending.fence->inputFd > 0) {
            pollfd wait{.fd = pending.fence->inputFd, .events = POLLIN, .revents = 0};
            ::poll(&wait, 1, -1);
        }
        RunProgram(*pending.result);
        for (const ProcessingInfo<false>& output : pending.outputs) {
            output.device->PostprocessOutput(output.data, output.size, output.buffer, output.shape);
        }
        pending.fence->status = 0;
        pending.fence->time =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written =
            ::write(pending.fence->outputFd, &one, sizeof(one));
    }

    /// Runs the result's program; answers how many instructions it has.
    uint64_t RunProgram(dla::CompiledResult& result) {
        const auto* code =
            static_cast<const uint8_t*>(result.GetCodeBuffer(GetDeviceMemoryManager(), 0));
        const uint64_t count = result.GetCodeBufferSize(0) / sizeof(Instruction);
        for (uint64_t index = 0; index < count; ++index) {
            Instruction instruction;
            std::memcpy(&instruction, code + index * sizeof(Instruction), sizeof(instruction));
            Run(instruction);
        }
        return count;
    }

    static void Run(const Instruction& instruction) {
        auto* out = reinterpret_cast<float*>(instruction.out);
        const auto* a = reinterpret_cast<const float*>(instruction.a);
        const auto* b = reinterpret_cast<const float*>(instruction.b);
        switch (instruction.op) {
            case Instruction::kAdd:
                for (uint32_t i = 0; i < instruction.count; ++i) {
                    out[i] = a[i] + b[i];
                }
                break;
            case Instruction::kCopy:
                std::memmove(out, a, instruction.count * sizeof(float));
                break;
            case Instruction::kSleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(instruction.count));
                break;
            default:
                break;
        }
    }

    bool mFenced;
    std::optional<Pending> mPending;
};

}  // namespace qavren::test
