#pragma once

#include <cstdint>
#include <iosfwd>
#include <iterator>

namespace qavren::compiler {

/// The outcome of a compiler operation: one signed byte.
class Error {
public:
    enum Code : int8_t {
        Unknown,
        Success,
        InvalidGraph,
        InvalidModule,   ///< The module did not verify.
        CommonPipeline,  ///< A pass of the common pipeline failed.
        CreateAdapterGraphs,
        NoExecPlan,      ///< Some layer has no target that supports it.
        TargetPipeline,  ///< A target's compile step failed.
        TargetCodeGen,   ///< A step's target, or a global pass between stages, failed.
        OutOfMemory,     ///< A compiled result could not be mapped to memory.
        Internal,
        NameError,
    };

    /// By code.
    static constexpr const char* kErrorNames[] = {
        "Unknown",       "Success",        "InvalidGraph",
        "InvalidModule", "CommonPipeline", "CreateAdapterGraphs",
        "NoExecPlan",    "TargetPipeline", "TargetCodeGen",
        "OutOfMemory",   "Internal",       "NameError",
    };

    constexpr Error() = default;
    constexpr Error(Code code) : mCode(code) {}

    constexpr operator Code() const { return mCode; }

private:
    Code mCode = Unknown;
};

static_assert(std::size(Error::kErrorNames) == Error::NameError + 1, "One name for each code");

/// The code's name; a byte that is no code prints as its number.
std::ostream& operator<<(std::ostream& out, Error error);

}  // namespace qavren::compiler
