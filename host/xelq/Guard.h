#pragma once

// Keeps exceptions inside the library: the entries run their body through Guarded.

#include <new>

#include "qavren/platform/Xelq.h"

namespace host::xelq {

template <typename Body>
XELQ_Result_e Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return XELQ_OUT_OF_MEMORY;
    } catch (...) {
        return XELQ_RUN_FAILED;
    }
}

}  // namespace host::xelq
