/*
 * Runs one or more agents over a graph and rewrites the graph after each. Run puts the layers in
 * linear order and chooses the agents from the options; RunOne then rebuilds the context, creates
 * the engine and the reward, lets the agent form supernodes and has GraphManipulator replace them
 * by tiled layers. A later agent therefore starts from the graph that the earlier one left.
 */
#include "qavren/proprietary/optimizer/legacy/GQOPass.h"

#include <string>
#include <vector>

#include "qavren/proprietary/optimizer/legacy/Agent.h"
#include "qavren/proprietary/optimizer/legacy/GraphManipulator.h"
#include "qavren/proprietary/optimizer/legacy/Tiler.h"
#include "qavren/qir/pass/GraphLinearizer.h"

namespace qavren::qir::pass::graphite_legacy {

GQOPass::~GQOPass() {
    // This body runs before the members are destroyed, so the engine, which may point to mContext,
    // goes while the context still exists.
    mReward.reset();
    mEngine.reset();
}

bool GQOPass::CanBeEnabled(const compiler::CompilerOptions& options) {
    using compiler::TargetId;
    const bool legacyTarget = options.HasTarget(TargetId::KRIX_1_5) ||
                              options.HasTarget(TargetId::KRIX_1_7) ||
                              options.HasTarget(TargetId::KRIX_2_0);
    return legacyTarget && options["gqo"] != nullptr &&
           (options.count("gqo") > 0 || options.optBandwidth ||
            (options.optLevel == 3 && options.numKrix > 1));
}

bool GQOPass::Run(Graph& graph) {
    if (!GraphLinearizer::Linearize(graph)) {
        return false;
    }
    const compiler::CompilerOptions& options = mContext.GetOptions();
    // Named agents take precedence. Without them, bandwidth optimization picks NDF, level 3 with
    // at least two units picks SMP, and otherwise the pass succeeds without further change.
    if (options.count("gqo") == 0) {
        if (options.optBandwidth) {
            return RunOne("NDF", graph);
        }
        if (options.optLevel == 3 && options.numKrix >= 2) {
            return RunOne("SMP", graph);
        }
        return true;
    }
    const auto agents = options.GetAs<std::vector<std::string>>("gqo");
    for (const std::string& agent : agents.value_or(std::vector<std::string>{})) {
        if (!RunOne(agent, graph)) {
            return false;
        }
    }
    return true;
}

bool GQOPass::RunOne(std::string_view name, Graph& graph) {
    mContext.Rebuild(&graph, true);
    mEngine = Engine::Create(mContext, mKind);
    if (mEngine == nullptr) {
        return false;
    }
    mReward = Reward::Create(Reward::GetCategory(), mKind);
    if (mReward == nullptr) {
        return false;
    }
    Tiler tiler(mContext);
    std::unique_ptr<Agent> agent = Agent::Create(name, mContext, tiler, *mEngine, *mReward);
    if (agent == nullptr) {
        return false;
    }
    agent->Run();
    // The order matters: the agent creates the supernodes, MarkDirty collects their leaves, and
    // GraphManipulator then erases the layers behind those leaves.
    mContext.MarkDirty();
    GraphManipulator(mContext, *mEngine).Run();
    return true;
}

}  // namespace qavren::qir::pass::graphite_legacy
