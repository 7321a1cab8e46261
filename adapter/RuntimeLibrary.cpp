#include "qavren/adapter/RuntimeLibrary.h"

#include <dlfcn.h>

#include "qavren/common/Logging.h"

namespace qavren::adapter {

void* RuntimeLibrary::ResolveImpl(const char* name) {
    const std::lock_guard lock(mMutex);
    if (mHandle == nullptr) {
        mHandle = ::dlopen(mFileName, RTLD_LAZY);
        if (mHandle == nullptr) {
            QAVREN_LOG(ERROR) << "error: unable to open library " << mFileName;
        }
    }
    void* const function = mHandle != nullptr ? ::dlsym(mHandle, name) : nullptr;
    if (function == nullptr) {
        QAVREN_LOG(ERROR) << "error: unable to open function " << name;
    }
    return function;
}

}  // namespace qavren::adapter
