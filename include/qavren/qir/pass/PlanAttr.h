#pragma once

// The execution hints that a caller gives a layer as metadata: "executionPlan", the target that
// should run it, and "groupId", the group of layers that should run together.

#include <cstdint>

#include "qavren/qir/Context.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {

class Layer;

/// The hints of one layer.
struct PlanAttr {
    static constexpr int64_t kNoGroup = -1;

    /// The layer's AttrTarget under `id`; UnknownTarget (0) when it has none, or one of another
    /// kind.
    static compiler::TargetId GetTargetId(const Layer& layer, Identifier id);

    /// The layer's AttrInt64 under `id`; kNoGroup when it has none, or one of another kind.
    static int64_t GetGroupId(const Layer& layer, Identifier id);

    /// Both hints are there.
    bool IsComplete() const {
        return targetId != compiler::TargetId::UnknownTarget && groupId >= 0;
    }

    bool operator==(const PlanAttr&) const = default;

    compiler::TargetId targetId;
    int64_t groupId = kNoGroup;
};

/// Reads the hints of layers of one context.
class PlanAttrFactory {
public:
    explicit PlanAttrFactory(const Context& context)
        : mExecutionPlan(Identifier::Get(context, "executionPlan")),
          mGroupId(Identifier::Get(context, "groupId")) {}

    PlanAttr CreatePlanAttr(const Layer& layer) const {
        return {PlanAttr::GetTargetId(layer, mExecutionPlan),
                PlanAttr::GetGroupId(layer, mGroupId)};
    }

    Identifier GetExecutionPlanId() const { return mExecutionPlan; }
    Identifier GetGroupIdId() const { return mGroupId; }

private:
    Identifier mExecutionPlan;
    Identifier mGroupId;
};

}  // namespace qavren::qir
