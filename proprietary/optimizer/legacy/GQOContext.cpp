/*
 * Holds the state that one optimizer run shares: the graph, the network built from it, the map
 * between the two, the supernodes, the dirty nodes and the memory types.
 */
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"

namespace qavren::qir::pass::graphite_legacy {

void GQOContext::Rebuild(Graph* graph, bool clearAll) {
    // Clearing also resets mGraph, so the new graph is set after it.
    Clear(clearAll);
    mGraph = graph;
    TNBuilder builder(*graph, mNetwork, mMap, graph->GetContext());
    builder.BuildTN();
    builder.BuildModules();
}

void GQOContext::Clear(bool clearAll) {
    mGraph = nullptr;
    mNetwork.clear();
    mMap.Clear();
    mSupernodes.clear();
    mDirty.clear();
    // Memory types are keyed by tensor id, not by node, so they can outlive the network when the
    // caller asks for that.
    if (clearAll) {
        mMemoryTypes.clear();
    }
}

void GQOContext::MarkDirty() {
    for (const TSupernode* supernode : mSupernodes) {
        for (const TLayer* leaf : supernode->GetLeafLayers()) {
            mDirty.insert(leaf);
        }
    }
}

}  // namespace qavren::qir::pass::graphite_legacy
