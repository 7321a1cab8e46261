#include "qavren/compiler/GraphBindings.h"

#include "qavren/qir/Module.h"

namespace qavren::compiler {

GraphBindings::GraphBindings(const qir::Module& module) {
    mIds.max_load_factor(1.0F);
    uint32_t id = 0;
    for (const qir::Graph& graph : module.GetGraphs()) {
        mIds.emplace(&graph, id++);
    }
}

std::optional<uint32_t> GraphBindings::Get(const qir::Graph* graph) const {
    const auto entry = mIds.find(graph);
    if (entry == mIds.end()) {
        return std::nullopt;
    }
    return entry->second;
}

}  // namespace qavren::compiler
