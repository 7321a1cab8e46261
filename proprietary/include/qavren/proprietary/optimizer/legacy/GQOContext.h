#pragma once

// The state of one run of the legacy graph optimizer, shared by its agents, tiler, cost model
// and rewriter, and the arithmetic helpers they share.

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/legacy/TileNetwork.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass::graphite_legacy {

using graphite::ConvertIndex;
using graphite::Float64To36BitFixPoint;
using graphite::GetResizeFactor;
using graphite::GetResizeQuotient;

/// What is left of the larger extent over the smaller one's whole ratio: with aligned corners
/// (max - 1) mod (min - 1), max - 1 for min 1; else max mod min, max for min 0. When a is 1, the
/// ratio max / min itself (0 for min 0).
template <bool kAlignCorners>
uint32_t GetResizeRemainder(uint32_t a, uint32_t b) {
    const uint32_t larger = std::max(a, b);
    const uint32_t smaller = std::min(a, b);
    if (a == 1) {
        return smaller == 0 ? 0 : larger / smaller;
    }
    if constexpr (kAlignCorners) {
        return smaller <= 1 ? larger - 1 : (larger - 1) % (smaller - 1);
    } else {
        return smaller == 0 ? larger : larger % smaller;
    }
}

/// Held by the pass for its whole run; rebuilt from the graph at every turn. The options must
/// outlive the context. For one thread.
class GQOContext {
public:
    explicit GQOContext(const compiler::CompilerOptions& options) : mOptions(&options) {}
    GQOContext(const GQOContext&) = delete;
    GQOContext& operator=(const GQOContext&) = delete;
    ~GQOContext() { Clear(true); }

    /// Clear, then the tile network of `graph`: its nodes, dominators and modules.
    void Rebuild(Graph* graph, bool clearAll);
    /// Forgets the graph, the network, the supernodes and the dirty set; the memory types only
    /// with `clearAll`.
    void Clear(bool clearAll);

    void AddSupernode(TSupernode* supernode) { mSupernodes.push_back(supernode); }
    /// Every leaf of every supernode becomes dirty.
    void MarkDirty();
    bool IsDirty(const TLayer& node) const { return mDirty.contains(&node); }

    /// Null between turns.
    Graph* GetGraph() const { return mGraph; }
    /// The arena of the graph's layers, where the network lives. Needs a graph.
    const Context& GetIRContext() const { return mGraph->GetContext(); }
    const compiler::CompilerOptions& GetOptions() const { return *mOptions; }

    TLayerList& GetNetwork() { return mNetwork; }
    const TTnMap& GetMap() const { return mMap; }
    /// In the order they were added.
    const std::vector<TSupernode*>& GetSupernodes() const { return mSupernodes; }

    /// Where the rewriter placed each tensor it generated, by tensor id; the first record of a
    /// tensor stays.
    std::unordered_map<uint64_t, dla::MemoryMap::MemoryType>& GetMemoryTypes() {
        return mMemoryTypes;
    }

    /// The key of a tensor in the memory types: its address divided by 8.
    static uint64_t GetTensorId(const Tensor& tensor) {
        return reinterpret_cast<uintptr_t>(&tensor) >> 3;
    }

private:
    Graph* mGraph = nullptr;
    TLayerList mNetwork;
    TTnMap mMap;
    std::vector<TSupernode*> mSupernodes;
    std::set<const TLayer*, ByCreation> mDirty;
    std::unordered_map<uint64_t, dla::MemoryMap::MemoryType> mMemoryTypes;
    const compiler::CompilerOptions* mOptions;
};

}  // namespace qavren::qir::pass::graphite_legacy
