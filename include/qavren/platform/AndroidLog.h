#pragma once

// The part of the platform's liblog.so that the library calls.

namespace qavren::platform {

enum class LogPriority : int {
    kVerbose = 2,
    kDebug = 3,
    kInfo = 4,
    kWarning = 5,
    kError = 6,
    kFatal = 7,
    kSilent = 8,
};

}  // namespace qavren::platform

/// Writes one record. Returns 1 when it was written, a negative error number when it was not.
extern "C" int __android_log_write(int priority, const char* tag, const char* text);
