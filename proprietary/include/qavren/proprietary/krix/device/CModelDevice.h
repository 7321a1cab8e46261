#pragma once

// The base of a device that runs the accelerator's command streams on the C model, a simulator
// library loaded at run time. No concrete device of it is registered: a subclass supplies the
// host allocator, the run operation and the input and output handling.

#include <cstdint>
#include <memory>
#include <vector>

#include "qavren/common/SharedLib.h"
#include "qavren/memory/MMapAllocator.h"
#include "qavren/proprietary/krix/device/KRIXDevice.h"

namespace qavren::platforms {

/// The host memory of a C-model device: memory-mapped blocks, unmapped when it goes, one of which
/// is the DRAM arena that the model reads, and the device-address bounds of the on-chip range.
/// A concrete allocator maps the blocks and hands out its buffers.
class KRIXHostAllocatorEx : public DeviceMemoryManager {
public:
    using DeviceMemoryManager::DeviceMemoryManager;

    /// Null before the arena is mapped.
    uint8_t* GetDramBase() const { return mDramBase; }
    uint32_t GetOnChipBegin() const { return mOnChipBegin; }
    uint32_t GetOnChipEnd() const { return mOnChipEnd; }

protected:
    memory::MMapAllocator<uint8_t> mBlocks;
    uint8_t* mDramBase = nullptr;
    uint32_t mOnChipBegin = 0;
    uint32_t mOnChipEnd = 0;
};

}  // namespace qavren::platforms

namespace qavren::platforms::krix_cmodel {

/// The process's handle of the C model library, loaded once; a missing library or function is
/// tolerated.
class CModelLib {
public:
    /// Null when the library does not load. Thread-safe.
    static const SharedLib* GetHandle();

    /// The function of that name, or null; `kLog` changes nothing.
    template <typename F, bool kLog = false>
    static F LoadFunc(const char* name) {
        const SharedLib* library = GetHandle();
        return library == nullptr ? nullptr : library->LoadFunc<F, false>(name);
    }

private:
    /// Logs the loader's ERROR when the library does not load.
    static std::unique_ptr<SharedLib> LoadLib();
};

class CModelDeviceBase : public KRIXDeviceBase {
public:
    /// One on-chip image slot per accelerator core, empty until Initialize.
    CModelDeviceBase(const DeviceOptions& options, std::unique_ptr<KRIXHostAllocatorEx> allocator,
                     uint32_t coreCount);

    const DeviceMemoryManager& GetDeviceMemoryManager() const override { return *mAllocator; }
    DeviceMemoryManager& GetDeviceMemoryManager() override { return *mAllocator; }

    /// Starts the model over the allocator's arena and gives each core its share of the on-chip
    /// memory. False after an ERROR when the arena is not mapped.
    bool Initialize() override;
    /// Passes the result's bandwidth and frequency hints to the model.
    bool PreprocessCompiledResult(dla::CompiledResult& result) override;

    /// Fatal: the model has no per-core register access.
    virtual void WriteKRIX(uint32_t krixId, uint32_t address, uint32_t data) const;
    virtual void WaitIdle() const;
    /// Starts the model on the command stream.
    virtual void Run() = 0;

    /// Runs, then waits until every core is idle.
    void RunCModel();
    bool CheckLibrary() const { return CModelLib::GetHandle() != nullptr; }
    void WriteKRIX(uint32_t address, uint32_t data) const;

    void SetDramBW(uint32_t bandwidth) const;
    void SetKRIXFreq(uint32_t frequency) const;
    void SetOPMap(const char* map) const;
    void SetOPMap(const char* text, uint32_t id) const;
    void SetEventId(const char* text, uint32_t id) const;
    void SetFirmwarePath(const char* path) const;
    void SetKRIXVersion(const char* version) const;

    const std::vector<std::unique_ptr<uint8_t[]>>& GetOnChipImages() const { return mOnChipImages; }

private:
    std::unique_ptr<KRIXHostAllocatorEx> mAllocator;
    std::vector<std::unique_ptr<uint8_t[]>> mOnChipImages;
};

}  // namespace qavren::platforms::krix_cmodel
