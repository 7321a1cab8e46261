#pragma once

// The failures that a caller of the stand-in asks for through HostXelq_failCall.

#include <string_view>

namespace host::xelq {

/// Whether this call of the entry point is the one asked to fail. Counts the call.
bool FailsNow(std::string_view entry) noexcept;

}  // namespace host::xelq
