/*
 * Creates optimizer agents by name and gives them the steps they share for building, checking and
 * handing over supernodes. Create searches a table of factory functions, and the constructor
 * equips the agent with the "Basic" tiler and the context. An agent obtains a supernode, fills the
 * tiles of its producers, checks that their grids agree and ends with TileAndAdd. A supernode that
 * fails the check is destroyed on the way.
 */
#include "qavren/proprietary/optimizer/Agent.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/BasicAgents.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/OrderAgents.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/TileCountAgents.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir::pass::graphite {
namespace {

struct AgentName {
    std::string_view name;
    std::unique_ptr<Agent> (*create)(GQOContext& context);
};

/// In the order in which names are compared.
const AgentName kAgentNames[] = {
    {"SMP", CreateAgentSMP},     {"Caps", CreateAgentCaps},   {"DC", CreateAgentDC},
    {"NDF", CreateAgentNDF},     {"BMP", CreateAgentBMP},     {"Config", CreateAgentConfig},
    {"Slice", CreateAgentSlice}, {"Split", CreateAgentSplit},
};

}  // namespace

// The match is exact and case-sensitive. An unknown name is logged and gives null, which the
// caller has to test for.
std::unique_ptr<Agent> Agent::Create(std::string_view name, GQOContext& context) {
    for (const AgentName& agent : kAgentNames) {
        if (agent.name == name) {
            return agent.create(context);
        }
    }
    QAVREN_LOG(ERROR) << "No match type of Agent: " << name;
    return nullptr;
}

Agent::Agent(GQOContext& context) : mContext(&context), mTiler(Tiler::Create("Basic", context)) {}

Agent::~Agent() = default;

// Compares the grid of output 0 for neighbouring producers, which is enough because equality
// carries along the chain. It looks at counts per dimension, not at tile shapes: {4, 1, 1, 1} and
// {2, 2, 1, 1} differ although both hold four tiles. With one producer or none the answer is true.
bool Agent::HasUniformOutputTiles(const TSupernode& supernode) const {
    const Dimensions* counts = nullptr;
    for (const Layer* producer : supernode.Producers()) {
        const Dimensions& own = GetTileInfo(GetIRContext(), *producer)->OutTileAt(0)->GetCounts();
        if (counts != nullptr && own != *counts) {
            return false;
        }
        counts = &own;
    }
    return true;
}

// Takes over the supernode on failure: after false the pointer is dead and the caller must neither
// use nor destroy it. The warning reads the layer names, so it has to come before Destroy.
bool Agent::KeepUniformlyTiled(TSupernode* supernode) const {
    if (HasUniformOutputTiles(*supernode)) {
        return true;
    }
    QAVREN_LOG(WARNING) << "The supernode from " << supernode->GetFront()->GetName() << " to "
                        << supernode->GetBack()->GetName()
                        << " is left out: its outputs are cut into different numbers of tiles.";
    TSupernode::Destroy(supernode);
    return false;
}

// Membership in filled is tested first, so that the grids are compared only once every producer is
// known to have its tiles.
bool Agent::IsWhollyTiled(const TSupernode& supernode,
                          const std::unordered_set<const Layer*>& filled) const {
    for (const Layer* producer : supernode.Producers()) {
        if (!filled.contains(producer)) {
            return false;
        }
    }
    return HasUniformOutputTiles(supernode);
}

// The flags are indexed by dimension, and a dimension that is not cut is not asked about. The
// first layer that refuses ends the search.
bool Agent::CanCut(const TSupernode& supernode, const std::array<bool, 4>& cut) const {
    for (const Layer* layer : supernode.GetLayers()) {
        for (const Dimensions::Index dimension : kAllDimensions) {
            if (cut[dimension] && !mTiler->IsTileable(*layer, dimension)) {
                QAVREN_LOG(ERROR) << *layer << "\n Layer is not tileable.";
                return false;
            }
        }
    }
    return true;
}

TSupernode* Agent::CreateWholeGraphSupernode() const {
    LayerList& layers = GetGraph().GetLayers();
    // An empty list has no front or back to refer to, hence the early null.
    return layers.empty() ? nullptr
                          : TSupernode::Create(GetIRContext(), &layers.front(), &layers.back());
}

Layer* Agent::FindFirstLayer(int64_t id) const {
    for (Layer& layer : GetGraph()) {
        if (int64_t{GetLocationId(layer)} == id) {
            return &layer;
        }
    }
    return nullptr;
}

// Several layers can carry the same location id; this finds the last of them and FindFirstLayer
// the first, so the pair can bound a range. The step back comes before the access because end()
// must not be dereferenced.
Layer* Agent::FindLastLayer(int64_t id) const {
    LayerList& layers = GetGraph().GetLayers();
    for (auto position = layers.end(); position != layers.begin();) {
        --position;
        if (int64_t{GetLocationId(*position)} == id) {
            return &*position;
        }
    }
    return nullptr;
}

// The producers' output tiles must be in place before this call, as BMPAgent::ProcessGraph does
// with FillOutTiles. The supernode joins the context only after tiling.
void Agent::TileAndAdd(TSupernode* supernode) {
    mTiler->Tile(*supernode);
    mContext->AddSupernode(supernode);
}

std::unique_ptr<Agent> CreateAgentSMP(GQOContext& context) {
    return std::make_unique<SMPAgent>(context);
}

std::unique_ptr<Agent> CreateAgentCaps(GQOContext& context) {
    return std::make_unique<CapsAgent>(context);
}

std::unique_ptr<Agent> CreateAgentDC(GQOContext& context) {
    return std::make_unique<DCAgent>(context);
}

std::unique_ptr<Agent> CreateAgentNDF(GQOContext& context) {
    return std::make_unique<NDFAgent>(context);
}

std::unique_ptr<Agent> CreateAgentBMP(GQOContext& context) {
    return std::make_unique<BMPAgent>(context);
}

std::unique_ptr<Agent> CreateAgentConfig(GQOContext& context) {
    return std::make_unique<ConfigAgent>(context);
}

std::unique_ptr<Agent> CreateAgentSlice(GQOContext& context) {
    return std::make_unique<SliceAgent>(context);
}

std::unique_ptr<Agent> CreateAgentSplit(GQOContext& context) {
    return std::make_unique<SplitAgent>(context);
}

}  // namespace qavren::qir::pass::graphite
