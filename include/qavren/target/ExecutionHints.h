#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Layer;
}  // namespace qavren::qir

namespace qavren::compiler {

/// What a model asks for one layer: the target to run it and the group it belongs to.
struct ExecutionHintsInfo {
    TargetId target;
    uint8_t groupId = 0;
};

/// The hinted target and group of each layer, taken from the model's metadata. Layers serve only
/// as keys and are never read. The table answers lookups and lists nothing, so no order by address
/// can leak out of it.
class ExecutionHints {
public:
    /// Records the hint of `layer`, which must not be null. A layer keeps its first hint.
    void Add(const qir::Layer* layer, TargetId target, uint8_t groupId);

    /// The hinted target; UnknownTarget (0) for a layer without a hint.
    TargetId GetTargetId(const qir::Layer& layer) const;

    /// The hinted group; 0 for a layer without a hint.
    uint8_t GetGroupId(const qir::Layer& layer) const;

    bool empty() const { return mHints.empty(); }
    size_t size() const { return mHints.size(); }

private:
    const ExecutionHintsInfo* Find(const qir::Layer& layer) const;

    std::unordered_map<const qir::Layer*, ExecutionHintsInfo> mHints;
};

}  // namespace qavren::compiler
