#pragma once

#include <cstddef>
#include <memory>

#include "qavren/common/IntrusiveList.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Metadata.h"

namespace qavren::qir {

/// The graphs of a module live in its arena: the list runs their destructors and frees nothing.
class GraphListTraits : public ilist_traits<Graph> {
public:
    size_t GetNodeCount() const { return mCount; }
    void OnAdd(Graph&) { ++mCount; }
    void OnRemove(Graph&) { --mCount; }
    void Delete(Graph& graph) { std::destroy_at(&graph); }

private:
    size_t mCount = 0;
};

class Module;

/// Runs the module's destructor; its storage stays in the context's arena.
struct ModuleDeleter {
    void operator()(Module* module) const;
};

/// The intermediate representation of one model: graphs over one context, of which the first is
/// the entry graph and the others are called by control-flow layers.
class Module : public MetadataTrait<Module> {
public:
    /// A module in the context's arena, which must outlive it.
    static std::unique_ptr<Module, ModuleDeleter> Create(const Context& context);

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// Takes every layer out of every use list and graph reference, then destroys the metadata
    /// and the graphs in order.
    ~Module();

    const Context& GetContext() const { return *mContext; }

    /// A new graph at the end of the list; the first one made is the entry graph.
    Graph* CreateGraph();

    iplist<Graph, GraphListTraits>& GetGraphs() { return mGraphs; }
    const iplist<Graph, GraphListTraits>& GetGraphs() const { return mGraphs; }
    Graph* GetEntryGraph() { return mGraphs.empty() ? nullptr : &mGraphs.front(); }

    /// Whether every graph verifies; the first graph that fails ends the walk.
    bool Verify() const;

private:
    friend class MetadataTrait<Module>;

    explicit Module(const Context& context) : mContext(&context) {}

    const Context* mContext;
    iplist<Graph, GraphListTraits> mGraphs;
    std::unique_ptr<MetadataList> mMetadata;
};

}  // namespace qavren::qir
