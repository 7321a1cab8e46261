#pragma once

// The legacy graph optimizer's pass, for KRIX 1.5, 1.7 and 2.0: for each agent it is given, one
// turn that rebuilds the tile network, lets the agent choose supernodes and rewrites them. No
// target kind has a legacy cost model, so an enabled pass fails once the network is built.

#include <cstdint>
#include <memory>
#include <string_view>

#include "qavren/proprietary/optimizer/legacy/Engine.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir::pass::graphite_legacy {

/// Runs on the compiling thread. The options must outlive the pass.
class GQOPass : public GraphPass {
public:
    GQOPass(uint64_t id, const compiler::CompilerOptions& options, compiler::TargetId::Kind kind)
        : GraphPass(id), mContext(options), mKind(kind) {}
    ~GQOPass() override;

    /// For a compile that targets KRIX 1.5, 1.7 or 2.0 and asks for an agent: by the option
    /// "gqo", by bandwidth optimisation, or by level 3 with more than one KRIX core.
    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    const char* GetPassName() const override { return "GQOPass"; }

    /// One turn with the agent `name`: false when the target has no cost model or the name no
    /// agent.
    bool RunOne(std::string_view name, Graph& graph);

    GQOContext& GetContext() { return mContext; }

protected:
    /// The agents of "gqo" in order, or the default agent of the options; the first failed
    /// turn ends the run.
    bool Run(Graph& graph) override;

private:
    GQOContext mContext;
    compiler::TargetId::Kind mKind;
    std::unique_ptr<Engine> mEngine;
    std::unique_ptr<Reward> mReward;
};

}  // namespace qavren::qir::pass::graphite_legacy
