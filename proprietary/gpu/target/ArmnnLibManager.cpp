#include "qavren/proprietary/gpu/target/ArmnnLibManager.h"

#include "qavren/common/Logging.h"

namespace qavren::gpu {
namespace {

template <typename Function>
void Resolve(const SharedLib& library, const char* name, Function& entry) {
    entry = library.LoadFunc<Function, false>(name);
}

}  // namespace

ArmnnLibManager::ArmnnLibManager(std::unique_ptr<SharedLib> library)
    : mLibrary(std::move(library)) {
#define QAVREN_ARMNN_RESOLVE_OP(op)                                \
    Resolve(*mLibrary, "armnn_verify_" #op, mEntries.verify_##op); \
    Resolve(*mLibrary, "armnn_add_" #op, mEntries.add_##op);
    QAVREN_ARMNN_OPS(QAVREN_ARMNN_RESOLVE_OP)
#undef QAVREN_ARMNN_RESOLVE_OP
#define QAVREN_ARMNN_RESOLVE(name) Resolve(*mLibrary, #name, mEntries.name);
    QAVREN_ARMNN_LIFECYCLE(QAVREN_ARMNN_RESOLVE)
#undef QAVREN_ARMNN_RESOLVE
}

ArmnnLibManager* ArmnnLibManager::GetInstance() {
    static const std::unique_ptr<ArmnnLibManager> instance =
        []() -> std::unique_ptr<ArmnnLibManager> {
        std::unique_ptr<SharedLib> library = SharedLib::Load("libarmnn.so");
        if (library == nullptr) {
            QAVREN_LOG(WARNING)
                << "dlopen failed: libarmnn_ndk.tvx.vndk.so and libarmnn_ndk.tvx.so not found";
            return nullptr;
        }
        return std::unique_ptr<ArmnnLibManager>(new ArmnnLibManager(std::move(library)));
    }();
    return instance.get();
}

}  // namespace qavren::gpu
