/*
 * Opens a library through the dynamic loader, looks up symbols in it, and closes the handle when
 * the owning object goes.
 */
#include "qavren/common/SharedLib.h"

#include <dlfcn.h>

#include "qavren/common/Logging.h"

namespace qavren {

std::unique_ptr<SharedLib> SharedLib::LoadImpl(const char* path, bool unloadable) {
    // RTLD_NODELETE keeps the library mapped even after dlclose, so pointers into it stay usable.
    void* const handle = ::dlopen(path, unloadable ? RTLD_LAZY : RTLD_LAZY | RTLD_NODELETE);
    return std::unique_ptr<SharedLib>(handle != nullptr ? new SharedLib(handle) : nullptr);
}

SharedLib::~SharedLib() {
    ::dlclose(mHandle);
}

void* SharedLib::LoadFuncImpl(const char* name, bool logFailure) const {
    // A symbol's address may be null, so only a fresh error text means failure.
    ::dlerror();
    void* const symbol = ::dlsym(mHandle, name);
    const char* const error = ::dlerror();
    if (error == nullptr) {
        return symbol;
    }

    if (logFailure) {
        QAVREN_LOG(ERROR) << error;
    }
    return nullptr;
}

void SharedLib::LogLoaderError() {
    // dlerror clears the error it returns, so a second call would find none.
    const char* const error = ::dlerror();
    QAVREN_LOG(ERROR) << (error != nullptr ? error : "");
}

}  // namespace qavren
