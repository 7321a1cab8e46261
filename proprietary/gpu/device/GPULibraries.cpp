/*
 * Loads two shared libraries on first use and exposes their functions as tables of resolved entry
 * points. Each GetInstance opens its library once, moves the handle into a manager that keeps it,
 * and returns a pointer the caller doesn't own. That pointer is null when the library could not be
 * loaded, so callers must test it.
 */
#include "qavren/proprietary/gpu/device/GPULibraries.h"

#include "qavren/common/Logging.h"

namespace qavren::platforms::gpu {
namespace {

template <typename Function>
void Resolve(const SharedLib& library, const char* name, Function& entry) {
    entry = library.LoadFunc<Function, false>(name);
}

}  // namespace

XelqLibManager::XelqLibManager(std::unique_ptr<SharedLib> library) : mLibrary(std::move(library)) {
// The one name gives both the symbol to look up and the field that receives it, so the two can't
// drift apart.
#define QAVREN_XELQ_RESOLVE(name) Resolve(*mLibrary, #name, mEntries.name);
    QAVREN_XELQ_ENTRIES(QAVREN_XELQ_RESOLVE)
#undef QAVREN_XELQ_RESOLVE
}

XelqLibManager* XelqLibManager::GetInstance() {
    // A function-local static is initialised once, even under concurrent first calls. A failed
    // load is therefore remembered as null and not tried again.
    static const std::unique_ptr<XelqLibManager> instance =
        []() -> std::unique_ptr<XelqLibManager> {
        std::unique_ptr<SharedLib> library = SharedLib::Load("libxelq.so");
        if (library == nullptr) {
            QAVREN_LOG(WARNING)
                << "dlopen failed: libxelq_ndk.tvx.vndk.so and libxelq_ndk.tvx.so not found";
            return nullptr;
        }
        return std::unique_ptr<XelqLibManager>(new XelqLibManager(std::move(library)));
    }();
    return instance.get();
}

WyrDriverLibManager::WyrDriverLibManager(std::unique_ptr<SharedLib> library)
    : mLibrary(std::move(library)) {
    Resolve(*mLibrary, "wyr_create", mEntries.wyr_create);
    Resolve(*mLibrary, "wyr_boost_gpu_freq_ext", mEntries.wyr_boost_gpu_freq_ext);
    Resolve(*mLibrary, "wyr_destroy", mEntries.wyr_destroy);
}

WyrDriverLibManager* WyrDriverLibManager::GetInstance() {
    // The same one-time load, except that failure leaves no log entry.
    static const std::unique_ptr<WyrDriverLibManager> instance =
        []() -> std::unique_ptr<WyrDriverLibManager> {
        std::unique_ptr<SharedLib> library = SharedLib::Load("libwyr.so");
        if (library == nullptr) {
            return nullptr;
        }
        return std::unique_ptr<WyrDriverLibManager>(new WyrDriverLibManager(std::move(library)));
    }();
    return instance.get();
}

}  // namespace qavren::platforms::gpu
