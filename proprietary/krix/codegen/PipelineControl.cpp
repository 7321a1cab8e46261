/*
 * Keeps the skipped optional steps as bits of one process-wide atomic word, which a ScopedSkip
 * adds to and later puts back.
 */
#include "qavren/proprietary/krix/codegen/PipelineControl.h"

#include <atomic>

namespace qavren::krix {
namespace {

/// One bit per step.
std::atomic<uint32_t> gSkipped{0};

// Step values must stay below 32, the width of the word.
uint32_t Bit(OptionalStep step) {
    return uint32_t{1} << static_cast<uint32_t>(step);
}

}  // namespace

bool PipelineControl::IsSkipped(OptionalStep step) {
    return (gSkipped.load() & Bit(step)) != 0;
}

PipelineControl::ScopedSkip::ScopedSkip(std::initializer_list<OptionalStep> steps) {
    uint32_t bits = 0;
    for (const OptionalStep step : steps) {
        bits |= Bit(step);
    }
    mPrevious = gSkipped.fetch_or(bits);
}

PipelineControl::ScopedSkip::~ScopedSkip() {
    // Restores the whole earlier word, so scopes must end in reverse order of creation, across
    // threads too.
    gSkipped.store(mPrevious);
}

}  // namespace qavren::krix
