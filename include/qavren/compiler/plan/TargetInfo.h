#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <vector>

#include "qavren/common/SmallVector.h"

namespace qavren::qir {
class Graph;
}  // namespace qavren::qir

namespace qavren::compiler {

class Target;
class TargetList;

/// A handle on one target of a target list, or on none. Handles are equal when they name the same
/// target, and are ordered by the target's place in its list, so that every container keyed by
/// them lists targets in target-list order on every run. The target outlives the handle.
class TargetInfo {
public:
    static constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

    TargetInfo() = default;
    TargetInfo(const Target* target, uint32_t rank) : mTarget(target), mRank(rank) {}

    /// One handle per target of the list, in list order.
    static SmallVector<TargetInfo, 6> GetTargetInfoVec(const TargetList& list);

    const Target* Get() const { return mTarget; }
    const Target* operator->() const { return mTarget; }
    explicit operator bool() const { return mTarget != nullptr; }
    /// The place of the target in its list; kNoRank for none.
    uint32_t GetRank() const { return mRank; }

    /// The name of the target's kind; "UnknownTarget" for none.
    const char* Name() const;

    /// One flag per layer of the graph, in layer order: whether the target can run it. All false
    /// for no target.
    std::vector<bool> Can(const qir::Graph& graph) const;

    bool operator==(const TargetInfo& other) const { return mTarget == other.mTarget; }
    /// For handles of one list.
    bool operator<(const TargetInfo& other) const { return mRank < other.mRank; }

private:
    const Target* mTarget = nullptr;
    uint32_t mRank = kNoRank;
};

/// The name.
std::ostream& operator<<(std::ostream& out, const TargetInfo& info);

}  // namespace qavren::compiler
