#pragma once

// The steps of the KRIX pipelines that may be left out of a compile, so that a test can compare
// a network compiled with a step against the same network compiled without it. No option word
// and no call of the C interface reaches this control: a product compile runs every step.

#include <cstdint>
#include <initializer_list>

namespace qavren::krix {

enum class OptionalStep : uint8_t {
    /// Runs of layers fused into one command.
    OperationFusion = 0,
    /// Neighbouring commands fused into one pass through the on-chip buffers.
    CommandFusion = 1,
};

/// Process-wide, for every compile that starts while it is set. Thread-safe.
class PipelineControl {
public:
    static bool IsSkipped(OptionalStep step);

    /// Leaves the steps out of the compiles that start during its lifetime, then restores what
    /// was left out before.
    class ScopedSkip {
    public:
        explicit ScopedSkip(std::initializer_list<OptionalStep> steps);
        ~ScopedSkip();
        ScopedSkip(const ScopedSkip&) = delete;
        ScopedSkip& operator=(const ScopedSkip&) = delete;

    private:
        uint32_t mPrevious;
    };
};

}  // namespace qavren::krix
