/*
 * Keeps one target and group per layer, keyed by the layer's address, so a lookup finds the very
 * object that was added and not an equal one.
 */
#include "qavren/target/ExecutionHints.h"

#include "qavren/common/Logging.h"

namespace qavren::compiler {

void ExecutionHints::Add(const qir::Layer* layer, TargetId target, uint8_t groupId) {
    QAVREN_CHECK(layer != nullptr);
    // An existing entry stays as it is: the first hint for a layer wins.
    mHints.try_emplace(layer, ExecutionHintsInfo{target, groupId});
}

TargetId ExecutionHints::GetTargetId(const qir::Layer& layer) const {
    const ExecutionHintsInfo* const hint = Find(layer);
    return hint != nullptr ? hint->target : TargetId();
}

uint8_t ExecutionHints::GetGroupId(const qir::Layer& layer) const {
    const ExecutionHintsInfo* const hint = Find(layer);
    // Group 0 can therefore mean either a stored 0 or no hint.
    return hint != nullptr ? hint->groupId : 0;
}

const ExecutionHintsInfo* ExecutionHints::Find(const qir::Layer& layer) const {
    const auto found = mHints.find(&layer);
    return found != mHints.end() ? &found->second : nullptr;
}

}  // namespace qavren::compiler
