#pragma once

// The run-time device of the GPU: it loads the program that a GPU compiled result carries into the
// process's GPU network library handle, runs its INIT once, its EXECUTE per inference over the
// bound buffers and its END when the device goes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/memory/LinearAllocator.h"
#include "qavren/platform/Xelq.h"
#include "qavren/runtime/Device.h"

namespace qavren::platforms::gpu {

/// The operation id of a profiled operation named "<id>_<type>", the id an unsigned decimal; 0 for
/// any other name.
uint64_t GetProfiledOperationId(const std::string& name);

/// Buffers in host memory, named by their host address and freed all at once with the manager.
/// Large ones, such as a code buffer that holds the weights, come from the process's block pool,
/// so that compiling again reuses their pages. A buffer may be pointed at the caller's memory
/// instead, which the GPU then reads or writes directly.
class GPUMemoryManager : public DeviceMemoryManager {
public:
    explicit GPUMemoryManager(const DeviceOptions& options);
    GPUMemoryManager(const GPUMemoryManager&) = delete;
    GPUMemoryManager& operator=(const GPUMemoryManager&) = delete;
    ~GPUMemoryManager() override;

    using DeviceMemoryManager::Allocate;
    /// At least one byte; never fails.
    uint64_t Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                      dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override;
    bool AreAllStaticBuffersReady() override { return true; }
    /// The buffer uses the caller's memory from now on; a null pointer drops the hint.
    bool HintFrontendBuffer(uint64_t bufferId, const void* userPointer, const void* userHandle,
                            uint64_t size) override;
    /// The caller's memory of a hinted buffer, else the buffer id itself.
    void* GetHostPtr(uint64_t bufferId) const override;
    DeviceReference GetDevBufferRef(uint64_t bufferId) const override { return bufferId; }

    /// Whether the manager allocated the buffer.
    bool Owns(uint64_t bufferId) const { return mUserPointers.contains(bufferId); }

private:
    memory::LinearAllocator mAllocator;
    std::vector<void*> mPooledBlocks;
    /// Buffer id to the caller's memory, null for none.
    std::unordered_map<uint64_t, void*> mUserPointers;
};

/// One loaded program: a root of the process's handle, which it takes out and releases, after
/// running its END, when it goes.
class XelqProgram {
public:
    /// Loads a saved program tree into the handle. The root is null, after a WARNING, when that
    /// fails or there is no handle.
    static std::unique_ptr<XelqProgram> Create(ArrayRef<uint8_t> image);

    XelqProgram(const XelqProgram&) = delete;
    XelqProgram& operator=(const XelqProgram&) = delete;
    ~XelqProgram();

    XelQ_TreeNode_s* GetRoot() const { return mRoot; }

private:
    explicit XelqProgram(XelQ_TreeNode_s* root) : mRoot(root) {}

    XelQ_TreeNode_s* mRoot;
};

/// The device of target kind 80. All devices of the kind in the process share one handle of the
/// GPU network library and one mutex.
class GPUDevice : public DeviceBase<Device, GPUMemoryManager> {
public:
    /// Serialises the handle's creation and release, program loading and removal, every run of a
    /// program and the GPU target's recording and tuning runs.
    static inline std::mutex mMutex;

    explicit GPUDevice(const DeviceOptions& options);
    ~GPUDevice() override;

    /// Loads the result's program, once per code object, and runs its INIT.
    bool PreprocessCompiledResult(dla::CompiledResult& result) override;
    /// Why the result cannot run: a code buffer that does not hold together, or a program that
    /// the library refuses.
    std::optional<std::string> IsCompiledResultIncompatible(
        const dla::CompiledResult& result) const override;
    /// Runs the program's EXECUTE over the buffers bound to the result's slots.
    bool Execute(dla::CompiledResult& result, const InferenceOptions& options,
                 SubgraphQoSInfo* qos) override;
    /// Copies at most as many bytes as the buffer holds, unless the buffer is the caller's memory.
    void PreprocessInput(DeviceMemoryManagerBuffer buffer, const void* data, uint64_t size,
                         const qir::BasicShape& shape) override;
    void PostprocessOutput(void* data, uint64_t size, DeviceMemoryManagerBuffer buffer,
                           const qir::BasicShape& shape) override;
    StaticString GetName() override;

    /// Asks the extension driver to raise the GPU clock; false when it cannot.
    bool BoostWyr(uint8_t level);
    /// Points the program's inputs and outputs at the buffers of the result's slots. Call it
    /// under the mutex.
    bool SetXelqPtr(const dla::CompiledResult& result, XelQ_TreeNode_s* root);
    /// Adds the GPU time of each source layer of the program's last run to the timing report.
    void DumpPerOpProfile(const dla::CompiledResult& result, XelQ_TreeNode_s* root,
                          int32_t subgraph);

private:
    /// The result's code buffer: in device memory once the result is mapped, else in its
    /// static data. The reason when there is none or it does not hold together.
    std::optional<std::string> FindCodeBuffer(const dla::CompiledResult& result,
                                              ArrayRef<uint8_t>& bytes) const;
    const GPUMemoryManager& Manager() const {
        return static_cast<const GPUMemoryManager&>(GetDeviceMemoryManager());
    }

    /// Code object id to its loaded program.
    std::unordered_map<uint64_t, std::unique_ptr<XelqProgram>> mPrograms;
    /// Where the program trees are dumped; empty for nowhere.
    std::string mDumpDirectory;
    bool mClProfile = false;
    bool mClFinish = false;
    /// Taken once, as the timing report is: its programs are loaded with the control it sets.
    bool mPerOpProfile = false;
};

}  // namespace qavren::platforms::gpu
