/*
 * Holds at most one request for a failure, which HostXelq_failCall sets or clears and FailsNow
 * consumes. Both work on one process-wide record under its mutex.
 */
#include "host/xelq/Failures.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "host/Xelq.h"

namespace host::xelq {
namespace {

struct AskedFailure {
    std::string entry;
    uint32_t skipped;
};

/// Never destroyed: the library may still call in while the process exits.
struct Failures {
    std::mutex mutex;
    std::optional<AskedFailure> asked;

    static Failures& Get() {
        static auto* failures = new Failures;
        return *failures;
    }
};

}  // namespace

bool FailsNow(std::string_view entry) noexcept {
    try {
        Failures& failures = Failures::Get();
        const std::lock_guard lock(failures.mutex);
        if (!failures.asked || failures.asked->entry != entry) {
            return false;
        }
        // With `skipped` at 2, the first two matching calls pass and the third fails. Calls of
        // other entries do not count.
        if (failures.asked->skipped != 0) {
            --failures.asked->skipped;
            return false;
        }
        // The request is spent by one failure, so later calls pass until another is made.
        failures.asked.reset();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace host::xelq

void HostXelq_failCall(const char* name, uint32_t skipped) {
    try {
        host::xelq::Failures& failures = host::xelq::Failures::Get();
        const std::lock_guard lock(failures.mutex);
        failures.asked.reset();
        if (name != nullptr) {
            failures.asked = host::xelq::AskedFailure{name, skipped};
        }
    } catch (...) {
        // Nothing is asked then.
    }
}
