#pragma once

#include <memory>

namespace qavren {

/// A library loaded at run time, and closed with this object. Thread-safe.
class SharedLib {
public:
    /// Null when the library does not load. Unless it is `unloadable`, its code stays mapped after
    /// it is closed.
    template <bool kLogFailure = true>
    static std::unique_ptr<SharedLib> Load(const char* path, bool unloadable = false) {
        std::unique_ptr<SharedLib> library = LoadImpl(path, unloadable);
        if (kLogFailure && library == nullptr) {
            LogLoaderError();
        }
        return library;
    }

    static std::unique_ptr<SharedLib> LoadImpl(const char* path, bool unloadable);

    SharedLib(const SharedLib&) = delete;
    SharedLib& operator=(const SharedLib&) = delete;
    ~SharedLib();

    /// Null when the library has no such symbol.
    template <typename FunctionPointer, bool kLogFailure = true>
    FunctionPointer LoadFunc(const char* name) const {
        return reinterpret_cast<FunctionPointer>(LoadFuncImpl(name, kLogFailure));
    }

    void* LoadFuncImpl(const char* name, bool logFailure) const;

private:
    explicit SharedLib(void* handle) : mHandle(handle) {}

    static void LogLoaderError();

    void* mHandle;
};

}  // namespace qavren
