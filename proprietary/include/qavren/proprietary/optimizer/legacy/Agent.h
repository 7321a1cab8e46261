#pragma once

// The agents of the legacy graph optimizer: in one turn each chooses supernodes of the tile
// network and the output tiles of their tails; the tiler then propagates the tiles back through
// every supernode.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qavren/proprietary/optimizer/legacy/Engine.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/proprietary/optimizer/legacy/Tiler.h"

namespace qavren::qir::pass::graphite_legacy {

/// One agent lives for one turn: made by Create, run once, destroyed. Context, tiler, engine and
/// reward must outlive it.
class Agent {
public:
    Agent(GQOContext& context, Tiler& tiler, Engine& engine, Reward& reward)
        : mContext(&context), mTiler(&tiler), mEngine(&engine), mReward(&reward) {}
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    virtual ~Agent();

    /// Adds the agent's supernodes to the context. The pass does not consult the result.
    virtual bool Run() = 0;

    /// The agent that `name` names ("LS", "NDF", "SMP", "Config" or "BMP", compared exactly);
    /// null after an ERROR record for any other name.
    static std::unique_ptr<Agent> Create(std::string_view name, GQOContext& context, Tiler& tiler,
                                         Engine& engine, Reward& reward);

    /// The supernode from head to tail fed by the immediate dominator of the head's neck; null
    /// when it fails its check.
    TSupernode* CreateSupernode(TLayer* head, TLayer* tail) const;

    /// False for a tail resize with aligned corners whose output tiles are less than 2 high or
    /// wide.
    bool Workaround_Resize_Constraint(const TSupernode& supernode) const;

protected:
    const Context& GetIRContext() const { return mContext->GetIRContext(); }
    TLayerList& GetNetwork() const { return mContext->GetNetwork(); }

    GQOContext* mContext;
    Tiler* mTiler;
    Engine* mEngine;
    Reward* mReward;
};

/// One supernode of every layer between the graph's input and output, cut along N.
class BMPAgent final : public Agent {
public:
    using Agent::Agent;

    bool Run() override;
    bool IsBatchTileable() const;
    void BatchTiler();
    void FillOPTiles(TSupernode* supernode);
};

/// A greedy search over runs of nodes that the cost model judges tile by tile.
class NDFAgent : public Agent {
public:
    using Agent::Agent;

    bool Run() override;
    void GreedySearch(TLayer* first, TLayer* end);
    /// The supernode from head to tail and its gain; none with 0.
    std::pair<TSupernode*, float> TryFuse(TLayer* head, TLayer* tail);
    /// Leaves the best tiling on the tail and answers its gain over the untiled one; 0 when no
    /// tiling beats it.
    float SearchTile(TSupernode* supernode);
    Reward::reward_type TileAndScore(TSupernode* supernode, const Dimensions& full,
                                     const Dimensions& tile);
    /// Tiles of `tile`'s extents over `full` along H and W, the last ones the remainders.
    void FillOPTiles(TTileMatrix& matrix, const Dimensions& full, const Dimensions& tile) const;
    std::vector<uint32_t> CreateCandidatesH(const TLayer& node) const;
    std::vector<uint32_t> CreateCandidatesW(const TLayer& node) const;
    bool IsTileable(const TLayer& node) const;
    bool HasPotential(const TLayer& node) const;

protected:
    /// The last node of the fusion span that starts at `node`, before `end`.
    TLayer* Reach(TLayer* node, TLayer* end);
};

/// Single-entry single-exit runs of at most 15 nodes and whole modules.
class LSAgent final : public NDFAgent {
public:
    using NDFAgent::NDFAgent;

    bool Run() override;
    void LinearSearch(TLayer* first, TLayer* end);
    /// The last node of the run fed by `start`.
    TLayer* SearchLinearFuse(TLayer* start, TLayer* end);
    TLayer* SearchModuleFuse(TLayer* node);
};

/// Cuts fused runs into one tile per KRIX core, along C or H.
class SMPAgent final : public Agent {
public:
    using Agent::Agent;

    /// N, H, W and C of the smallest tile.
    using Params = std::array<uint32_t, 4>;

    bool Run() override;
    void SymTiler(uint32_t cores, const Params& minTile);
    TSupernode* SearchTile(TLayer* head, TLayer* tail, uint32_t cores, const Params& minTile);
    bool IsParallelableC(const TSupernode& supernode, const Params& minTile) const;
    bool IsParallelableH(const TSupernode& supernode, const Params& minTile) const;
    bool IsParallelableLayerC(const TLayer& node) const;
    bool IsParallelableLayerH(const TLayer& node) const;
    /// `count` extents over `extent` in units of `align`, the remainder last. Zero entries are
    /// kept.
    static void FairTiling(std::vector<uint32_t>& sizes, uint32_t extent, uint32_t align,
                           uint32_t count);
    /// The node's output tiles from the extents along H, W and C.
    void Tile(TLayer& node, const std::vector<uint32_t>& sizesH,
              const std::vector<uint32_t>& sizesW, const std::vector<uint32_t>& sizesC);
    /// The first four words as decimal numbers; 0 for a word that is none.
    static Params GetParams(const std::vector<std::string>& words);

private:
    bool IsParallelable(const TSupernode& supernode, const Params& minTile,
                        Dimensions::Index dim) const;
    bool IsParallelableLayer(const TLayer& node, Dimensions::Index dim) const;
};

std::unique_ptr<Agent> CreateAgentLS(GQOContext& context, Tiler& tiler, Engine& engine,
                                     Reward& reward);
std::unique_ptr<Agent> CreateAgentNDF(GQOContext& context, Tiler& tiler, Engine& engine,
                                      Reward& reward);
std::unique_ptr<Agent> CreateAgentSMP(GQOContext& context, Tiler& tiler, Engine& engine,
                                      Reward& reward);
std::unique_ptr<Agent> CreateAgentConfig(GQOContext& context, Tiler& tiler, Engine& engine,
                                         Reward& reward);
std::unique_ptr<Agent> CreateAgentBMP(GQOContext& context, Tiler& tiler, Engine& engine,
                                      Reward& reward);

}  // namespace qavren::qir::pass::graphite_legacy
