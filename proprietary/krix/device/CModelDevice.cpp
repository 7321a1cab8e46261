/*
 * Drives a simulated device through functions looked up by name in a shared library. Initialize
 * hands the library the allocator's DRAM base and on-chip images that the device owns, so it comes
 * before a run. PreprocessCompiledResult passes on the bandwidth and frequency stored in a
 * compiled result, and RunCModel then runs the work and waits for it. A function that the library
 * lacks is skipped, in some setters with an error logged.
 */
#include "qavren/proprietary/krix/device/CModelDevice.h"

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::platforms::krix_cmodel {
namespace {

using InitKrix = void (*)();
using RegisterDram = void (*)(uint8_t*);
using RegisterTcm = void (*)(uint32_t, uint8_t*);
using RegisterGsm = void (*)(uint8_t*);
using SetValue = void (*)(uint32_t);
using SetText = void (*)(const char*);
using SetTextWithId = void (*)(const char*, uint32_t);
using ApbWrite = void (*)(uint32_t, uint32_t);
using WaitAll = void (*)();

/// Calls the library's function of that name, when it has one.
template <typename F, typename... Arguments>
bool CallIfPresent(const char* name, Arguments... arguments) {
    // F must match the library function's real signature, since a lookup by name cannot check it.
    // The result says only that the function was found and called, not that it succeeded.
    if (F function = CModelLib::LoadFunc<F>(name)) {
        function(arguments...);
        return true;
    }
    return false;
}

}  // namespace

const SharedLib* CModelLib::GetHandle() {
    // The local static loads the library on the first call and keeps it until the program exits. A
    // null result is kept too, so a failed load is not tried again.
    static const std::unique_ptr<SharedLib> kLibrary = LoadLib();
    return kLibrary.get();
}

std::unique_ptr<SharedLib> CModelLib::LoadLib() {
    return SharedLib::Load("libKrixCmodel.so");
}

// The options are ignored. Each core gets one image slot, which stays null until Initialize fills
// it, and the allocator must not be null because Initialize dereferences it.
CModelDeviceBase::CModelDeviceBase(const DeviceOptions&,
                                   std::unique_ptr<KRIXHostAllocatorEx> allocator,
                                   uint32_t coreCount)
    : mAllocator(std::move(allocator)), mOnChipImages(coreCount) {}

bool CModelDeviceBase::Initialize() {
    uint8_t* base = mAllocator->GetDramBase();
    if (base == nullptr) {
        QAVREN_LOG(ERROR) << "Failed to initialize CModel.";
        return false;
    }
    CallIfPresent<InitKrix>("CmodelInitKrix");
    CallIfPresent<RegisterDram>("registerKrixDram", base);
    const uint64_t onChip = mAllocator->GetOnChipEnd() - mAllocator->GetOnChipBegin();
    const uint64_t slots = mOnChipImages.size();
    const uint64_t share = SafeDivide(onChip, slots);
    // Allocates a slot's image, zero-filled, and returns a raw pointer to it while mOnChipImages
    // keeps ownership. With 1024 on-chip bytes and 4 slots, each image has 256 bytes. A share of 0
    // leaves the slot null, and the callers then skip registration.
    const auto fill = [&](uint64_t slot) {
        if (share >= 1) {
            mOnChipImages[slot] = std::make_unique<uint8_t[]>(share);
        }
        return mOnChipImages[slot].get();
    };
    if (const auto registerTcm = CModelLib::LoadFunc<RegisterTcm>("registerKrixTcm")) {
        // The slot number doubles as the core index passed to the library.
        for (uint64_t slot = 0; slot < slots; ++slot) {
            // GSM registration is tried only when the library has no TCM function.
            if (uint8_t* image = fill(slot)) {
                registerTcm(static_cast<uint32_t>(slot), image);
            }
        }
    } else if (const auto registerGsm = CModelLib::LoadFunc<RegisterGsm>("registerKrixGsm");
               registerGsm != nullptr && slots != 0) {
        if (uint8_t* image = fill(0)) {
            registerGsm(image);
        }
    }
    return true;
}

bool CModelDeviceBase::PreprocessCompiledResult(dla::CompiledResult& result) {
    // A section list of another type yields null here, which counts as success with nothing to
    // apply.
    const auto* sections = dynamic_cast<const krix::KRIXSectionList*>(result.GetSectionList());
    if (sections == nullptr) {
        return true;
    }
    // Zero means that no bandwidth was recorded, so the library keeps its current setting. The
    // frequency below follows the same rule.
    if (sections->GetAttrs() != nullptr && sections->GetAttrs()->mBandwidth != 0) {
        SetDramBW(sections->GetAttrs()->mBandwidth);
    }
    if (sections->GetKRIXHint() != nullptr && sections->GetKRIXHint()->GetFrequency() != 0) {
        SetKRIXFreq(sections->GetKRIXHint()->GetFrequency());
    }
    return true;
}

void CModelDeviceBase::RunCModel() {
    Run();
    WaitIdle();
}

void CModelDeviceBase::WaitIdle() const {
    CallIfPresent<WaitAll>("waitAllKrixIdle");
}

void CModelDeviceBase::WriteKRIX(uint32_t address, uint32_t data) const {
    // Looked up once and reused by later register writes; if the function is absent, every write
    // is dropped silently.
    static const ApbWrite kWrite = CModelLib::LoadFunc<ApbWrite>("drvApbWriteKrix");
    if (kWrite != nullptr) {
        kWrite(address, data);
    }
}

void CModelDeviceBase::WriteKRIX(uint32_t, uint32_t, uint32_t) const {
    QAVREN_LOG(FATAL)
        << "CModelDeviceBase::WriteKRIX(krixId, address, data) should never be called.";
}

void CModelDeviceBase::SetDramBW(uint32_t bandwidth) const {
    if (!CallIfPresent<SetValue>("CmodelSetDramBW", bandwidth)) {
        QAVREN_LOG(ERROR) << "Warning: Cannot load CmodelSetDramBW and set dram bandwidth failed.";
    }
}

void CModelDeviceBase::SetKRIXFreq(uint32_t frequency) const {
    if (!CallIfPresent<SetValue>("set_krix_freq", frequency)) {
        QAVREN_LOG(ERROR) << "Warning: Cannot load set_krix_freq and set KRIX frequency failed.";
    }
}

void CModelDeviceBase::SetOPMap(const char* map) const {
    if (!CallIfPresent<SetText>("CmodelSetOPMap", map)) {
        QAVREN_LOG(ERROR) << "Warning: Cannot load CmodelSetOPMap and set OP map failed.";
    }
}

// Unlike the overload without an id, this one calls a different library function and logs nothing
// when it is absent.
void CModelDeviceBase::SetOPMap(const char* text, uint32_t id) const {
    CallIfPresent<SetTextWithId>("set_debug_info_string", text, id);
}

void CModelDeviceBase::SetEventId(const char* text, uint32_t id) const {
    CallIfPresent<SetTextWithId>("set_event_id_string", text, id);
}

void CModelDeviceBase::SetFirmwarePath(const char* path) const {
    CallIfPresent<SetText>("setFirmwarePath", path);
}

void CModelDeviceBase::SetKRIXVersion(const char* version) const {
    CallIfPresent<SetText>("setKrixVersion", version);
}

}  // namespace qavren::platforms::krix_cmodel
