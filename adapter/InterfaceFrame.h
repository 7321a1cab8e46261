#pragma once

// The frame that every function of the C interface runs its body in.

#include <new>
#include <type_traits>

#include "qavren/Qavren.h"
#include "qavren/adapter/Tracer.h"
#include "qavren/common/Logging.h"

namespace qavren::adapter {

/// Runs `body` inside a trace section named after the interface function, and turns anything
/// that it throws into a result code: no exception crosses the C interface.
template <typename Body>
auto CallInterface(const char* function, Body&& body) noexcept -> decltype(body()) {
    const QavrenScopedTrace trace(function);
    try {
        return body();
    } catch (const std::bad_alloc&) {
        QAVREN_LOG(ERROR) << function << " ran out of memory";
        if constexpr (!std::is_void_v<decltype(body())>) {
            return QAVREN_ALLOCATION_FAILED;
        }
    } catch (...) {
        QAVREN_LOG(ERROR) << function << " failed";
        if constexpr (!std::is_void_v<decltype(body())>) {
            return QAVREN_OPERATION_FAILED;
        }
    }
}

/// The refusal of a null required pointer, after the ERROR record `message`.
inline int NullArgument(const char* message) {
    QAVREN_LOG(ERROR) << message;
    return QAVREN_NULL_ARGUMENT;
}

}  // namespace qavren::adapter
