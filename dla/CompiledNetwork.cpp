#include "qavren/dla/CompiledNetwork.h"

#include "qavren/common/Logging.h"

namespace qavren::dla {

CompiledGraph& CompiledNetwork::GetGraphById(uint64_t id) {
    QAVREN_CHECK_LT(id, mGraphs.size());
    return *mGraphs[id];
}

const CompiledGraph& CompiledNetwork::GetGraphById(uint64_t id) const {
    QAVREN_CHECK_LT(id, mGraphs.size());
    return *mGraphs[id];
}

void CompiledNetwork::SetImmutable() {
    mMutable = false;
    for (const std::unique_ptr<CompiledGraph>& graph : mGraphs) {
        graph->SetImmutable();
    }
}

}  // namespace qavren::dla
