#include "qavren/compiler/plan/TargetInfo.h"

#include <ostream>

#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Graph.h"

namespace qavren::compiler {

SmallVector<TargetInfo, 6> TargetInfo::GetTargetInfoVec(const TargetList& list) {
    SmallVector<TargetInfo, 6> infos;
    for (size_t index = 0; index < list.size(); ++index) {
        infos.push_back(TargetInfo(&list[index], static_cast<uint32_t>(index)));
    }
    return infos;
}

const char* TargetInfo::Name() const {
    const char* const name = mTarget != nullptr ? mTarget->GetName() : nullptr;
    return name != nullptr ? name : "UnknownTarget";
}

std::vector<bool> TargetInfo::Can(const qir::Graph& graph) const {
    const size_t count = graph.GetLayers().size();
    if (mTarget == nullptr) {
        return std::vector<bool>(count, false);
    }
    std::vector<bool> answer = mTarget->GetSupportedLayers(graph.GetLayers());
    // A target that answers for fewer layers refuses the rest.
    answer.resize(count, false);
    return answer;
}

std::ostream& operator<<(std::ostream& out, const TargetInfo& info) {
    return out << info.Name();
}

}  // namespace qavren::compiler
