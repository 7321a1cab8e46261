#pragma once

#include <mutex>

namespace qavren::adapter {

/// A platform library opened on first use, with lazy binding, and kept for the life of the
/// process. A library that does not open is tried again by the next function resolved from it;
/// a function that does not resolve stays unavailable. Thread-safe.
class RuntimeLibrary {
public:
    explicit constexpr RuntimeLibrary(const char* fileName) : mFileName(fileName) {}

    /// The function `name`, or null after an ERROR record. Call it once per function and keep
    /// the answer.
    template <typename Function>
    Function Resolve(const char* name) {
        return reinterpret_cast<Function>(ResolveImpl(name));
    }

private:
    void* ResolveImpl(const char* name);

    const char* mFileName;
    std::mutex mMutex;
    void* mHandle = nullptr;
};

}  // namespace qavren::adapter
