#pragma once

// The agents of the graph optimizer: each groups runs of layers into supernodes and cuts their
// outputs into tiles, leaving the supernodes in the run context and the tiles in the layers'
// tile records; the tiler derives the other tiles of the members from those of the outputs.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"

namespace qavren::qir::pass::graphite {

class TSupernode;
class Tiler;

/// One agent lives for one turn of the pass: made by Create, run once, destroyed.
class Agent {
public:
    /// The agent that `name` names ("SMP", "Caps", "DC", "NDF", "BMP", "Config", "Slice" or
    /// "Split", compared exactly); null after an ERROR record for any other name.
    static std::unique_ptr<Agent> Create(std::string_view name, GQOContext& context);

    /// Makes the agent's tiler.
    explicit Agent(GQOContext& context);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    virtual ~Agent();

    /// Adds the agent's supernodes to the context. The pass does not consult the result.
    virtual bool Run() = 0;

protected:
    Graph& GetGraph() const { return *mContext->GetGraph(); }
    const Context& GetIRContext() const { return mContext->GetIRContext(); }
    const compiler::CompilerOptions& GetOptions() const { return mContext->GetOptions(); }

    /// Whether the output matrices of all producers of the supernode hold the same counts. The
    /// rewriter walks every output by one tile count, so a supernode whose outputs are cut into
    /// different numbers of tiles cannot be rewritten.
    bool HasUniformOutputTiles(const TSupernode& supernode) const;

    /// HasUniformOutputTiles; otherwise a WARNING, and the supernode is released.
    bool KeepUniformlyTiled(TSupernode* supernode) const;

    /// Whether every producer of the supernode was given tiles (is in `filled`) and all hold the
    /// same counts.
    bool IsWhollyTiled(const TSupernode& supernode,
                       const std::unordered_set<const Layer*>& filled) const;

    /// Whether the tiler can cut every member along every dimension (N, H, W, C) of `cut`; an
    /// ERROR naming the first member that it cannot.
    bool CanCut(const TSupernode& supernode, const std::array<bool, 4>& cut) const;

    /// The supernode of every layer of the graph; null for an empty graph.
    TSupernode* CreateWholeGraphSupernode() const;

    /// The first layer of the graph whose location id is `id`, searching from the front or from
    /// the back; null for none.
    Layer* FindFirstLayer(int64_t id) const;
    Layer* FindLastLayer(int64_t id) const;

    /// Has the tiler derive the members' tiles from the outputs' and adds the supernode.
    void TileAndAdd(TSupernode* supernode);

    GQOContext* mContext;
    std::unique_ptr<Tiler> mTiler;
};

std::unique_ptr<Agent> CreateAgentSMP(GQOContext& context);
std::unique_ptr<Agent> CreateAgentCaps(GQOContext& context);
std::unique_ptr<Agent> CreateAgentDC(GQOContext& context);
std::unique_ptr<Agent> CreateAgentNDF(GQOContext& context);
std::unique_ptr<Agent> CreateAgentBMP(GQOContext& context);
std::unique_ptr<Agent> CreateAgentConfig(GQOContext& context);
std::unique_ptr<Agent> CreateAgentSlice(GQOContext& context);
std::unique_ptr<Agent> CreateAgentSplit(GQOContext& context);

}  // namespace qavren::qir::pass::graphite
