#include "qavren/qir/pass/PlanAttr.h"

#include "qavren/qir/Attribute.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir {

compiler::TargetId PlanAttr::GetTargetId(const Layer& layer, Identifier id) {
    const auto* const attribute = dyn_cast<AttrTarget>(layer.GetAttr(id));
    return attribute != nullptr ? attribute->GetValue() : compiler::TargetId();
}

int64_t PlanAttr::GetGroupId(const Layer& layer, Identifier id) {
    const auto* const attribute = dyn_cast<AttrInt64>(layer.GetAttr(id));
    return attribute != nullptr ? attribute->GetValue() : kNoGroup;
}

}  // namespace qavren::qir
