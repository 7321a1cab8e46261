#pragma once

// The state of one run of the graph optimizer, shared by its agents, tilers and rewriters.

#include <vector>

#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass::graphite {

class TSupernode;

/// Held by the pass for its whole run; the graph is set for one agent's turn at a time. The
/// options must outlive the context. For one thread.
class GQOContext {
public:
    explicit GQOContext(const compiler::CompilerOptions& options) : mOptions(&options) {}
    GQOContext(const GQOContext&) = delete;
    GQOContext& operator=(const GQOContext&) = delete;
    ~GQOContext() { Clear(); }

    /// Null between turns.
    Graph* GetGraph() const { return mGraph; }
    void SetGraph(Graph* graph) { mGraph = graph; }

    /// The arena of the graph's layers, where the optimizer's records live. Needs a graph.
    const Context& GetIRContext() const { return mGraph->GetContext(); }

    const compiler::CompilerOptions& GetOptions() const { return *mOptions; }

    /// In the order they were added.
    const std::vector<TSupernode*>& GetSupernodes() const { return mSupernodes; }
    void AddSupernode(TSupernode* supernode) { mSupernodes.push_back(supernode); }

    /// Forgets the graph and releases every supernode.
    void Clear();

private:
    Graph* mGraph = nullptr;
    std::vector<TSupernode*> mSupernodes;
    const compiler::CompilerOptions* mOptions;
};

}  // namespace qavren::qir::pass::graphite
