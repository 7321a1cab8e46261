/*
 * Tiles and fuses a linearized graph by running one or more agents over it in sequence. Run takes
 * the agent names from the "gqo" option or, failing that, from the bandwidth and
 * optimization-level settings. For each name, Initialize gives layers tile info and resets the
 * shared context, then RunOne lets the agent work on that context and a graphian rewrite the graph
 * from the supernodes in it. Once the agents have succeeded, Clear releases what is left. The
 * switch for the h2o pass is here too.
 */
#include "qavren/proprietary/optimizer/GQOPass.h"

#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "qavren/common/Logging.h"
#include "qavren/common/OptionRegistry.h"
#include "qavren/proprietary/optimizer/Agent.h"
#include "qavren/proprietary/optimizer/Graphian.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/proprietary/optimizer/UserSpecificOrders.h"
#include "qavren/qir/pass/GraphLinearizer.h"

namespace qavren::qir::pass::graphite {
namespace {

const OptionRegistry<GraphiteOptionTraits> kGraphiteOptions{{
    {"gqo", "Specify a list of graphite qavren optimizations.\nAvailable options: NDF, SMP, BMP",
     cxxopts::value<std::vector<std::string>>(), "<opt1,opt2,...>"},
}};

/// The agent that the options ask for when "gqo" is not given; empty for none.
std::string_view DefaultAgent(const compiler::CompilerOptions& options) {
    // Bandwidth takes precedence: with optBandwidth set, level 3 and numKrix 2 still give NDF, not
    // SMP.
    if (options.optBandwidth) {
        return "NDF";
    }
    if (options.optLevel == 3 && options.numKrix >= 2) {
        return "SMP";
    }
    return {};
}

}  // namespace

// Without an explicit "gqo", the conditions here match those under which DefaultAgent returns a
// name, so the two must change together.
bool GQOPass::CanBeEnabled(const compiler::CompilerOptions& options) {
    return options.HasTarget(compiler::TargetId::KRIX_3_0) && options["gqo"] != nullptr &&
           (options.count("gqo") > 0 || options.optBandwidth ||
            (options.optLevel == 3 && options.numKrix > 1));
}

bool GQOPass::Run(Graph& graph) {
    if (!GraphLinearizer::Linearize(graph)) {
        return false;
    }
    const compiler::CompilerOptions& options = mContext.GetOptions();
    std::vector<std::string> agents;
    if (options.count("gqo") > 0) {
        // If no list can be obtained, agents stays empty, the loop below does nothing and Run goes
        // straight to Clear.
        agents = options.GetAs<std::vector<std::string>>("gqo").value_or(agents);
    } else if (const std::string_view agent = DefaultAgent(options); !agent.empty()) {
        agents.emplace_back(agent);
    }
    // Initialize is repeated for each agent because the previous rewrite left new layers without
    // tile info and supernodes whose layers have been erased.
    for (const std::string& agent : agents) {
        if (!Initialize(graph) || !RunOne(agent)) {
            QAVREN_LOG(ERROR) << "Failed to tile and fuse the graph.";
            return false;
        }
    }
    return Clear(graph);
}

bool GQOPass::RunOne(std::string_view agentName) {
    const std::unique_ptr<Agent> agent = Agent::Create(agentName, mContext);
    const std::unique_ptr<Graphian> graphian = Graphian::Create("Basic", mContext);
    // Both are checked before the agent runs, so a missing one ends the call without touching the
    // graph.
    if (agent == nullptr || graphian == nullptr) {
        QAVREN_LOG(ERROR) << "Unable to create tiling agent or graphian.";
        return false;
    }
    agent->Run();
    // The rewriter puts the graph back in def-use order: the copies follow a supernode's last
    // member, behind any output layer among the members that reads one of them.
    if (!graphian->Transform()) {
        QAVREN_LOG(ERROR) << "Unable to transform the tiled graph.";
        return false;
    }
    return true;
}

bool GQOPass::Initialize(Graph& graph) {
    const Context& context = graph.GetContext();
    for (Layer& layer : graph) {
        CreateLayerTinfo(context, layer);
    }
    // Clear also nulls the graph pointer, so SetGraph has to come after it.
    mContext.Clear();
    mContext.SetGraph(&graph);
    return true;
}

bool GQOPass::Clear(Graph& graph) {
    const Context& context = graph.GetContext();
    ClearUSOs(context, graph);
    for (Layer& layer : graph) {
        EraseLayerTinfo(context, layer);
    }
    mContext.Clear();
    return true;
}

void GQOPass::CreateLayerTinfo(const Context& context, Layer& layer) {
    // The attribute holds a bare pointer; overwriting it would lose the existing TTileInfo.
    if (Meta::HasAttr<Meta::Kind::TileInfo>(context, layer)) {
        return;
    }
    TTileInfo* const info =
        TTileInfo::Create(context, layer.GetNumOperands(), layer.GetNumResults());
    Meta::SetAttr<Meta::Kind::TileInfo>(context, layer, info);
}

void GQOPass::EraseLayerTinfo(const Context& context, Layer& layer) {
    const AttrOpaque* const attribute = Meta::GetAttr<Meta::Kind::TileInfo>(context, layer);
    if (attribute == nullptr || attribute->GetValue() == nullptr) {
        return;
    }
    // Destroy comes before RemoveAttr because the attribute is what leads to the object.
    TTileInfo::Destroy(static_cast<TTileInfo*>(const_cast<void*>(attribute->GetValue())));
    Meta::RemoveAttr<Meta::Kind::TileInfo>(context, layer);
}

}  // namespace qavren::qir::pass::graphite

namespace qavren::qir::pass::h2o {

bool H2OPass::CanBeEnabled(const compiler::CompilerOptions& options) {
    // count answers 0 for a name that the parser does not know, where operator[] would throw.
    return options.count("h2o-enable") > 0;
}

}  // namespace qavren::qir::pass::h2o
