#include "qavren/qir/Module.h"

#include <memory>

namespace qavren::qir {

void ModuleDeleter::operator()(Module* module) const {
    std::destroy_at(module);
}

std::unique_ptr<Module, ModuleDeleter> Module::Create(const Context& context) {
    return std::unique_ptr<Module, ModuleDeleter>(new (context.GetAllocator().allocate<Module>())
                                                      Module(context));
}

Module::~Module() {
    // A graph may be called by a layer of a graph destroyed before or after it.
    for (Graph& graph : mGraphs) {
        graph.mLayers.DropReferences();
    }
    mMetadata.reset();
    mGraphs.clear();
}

Graph* Module::CreateGraph() {
    Graph* const graph = new (mContext->GetAllocator().allocate<Graph>()) Graph(*this);
    mGraphs.push_back(graph);
    return graph;
}

}  // namespace qavren::qir
