#pragma once

// The graph optimizer's pass: for each agent it is given, one turn in which the agent groups
// layers into supernodes and cuts their outputs into tiles, and the rewriter replaces every
// supernode by per-tile copies of its layers joined by concatenations. It joins the common
// pipeline for KRIX 3.0 only, which no target registers.

#include <cstdint>
#include <string_view>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass::graphite {

/// Runs on the compiling thread. The options must outlive the pass.
class GQOPass : public GraphPass {
public:
    GQOPass(uint64_t id, const compiler::CompilerOptions& options)
        : GraphPass(id), mContext(options) {}

    /// For a compile that targets KRIX 3.0 and asks for an agent: by the option "gqo", by
    /// bandwidth optimisation, or by level 3 with more than one KRIX core.
    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    const char* GetPassName() const override { return "GQOPass"; }

    /// One agent's turn on the graph that Initialize set: the agent, then the rewriter.
    bool RunOne(std::string_view agentName);

    /// Starts a turn: every layer gets a tile record, the context forgets the last turn's
    /// supernodes and takes the graph.
    bool Initialize(Graph& graph);

    /// Ends a successful run: the graph's orders, every tile record and the context's state go.
    bool Clear(Graph& graph);

    /// Gives the layer a tile record with one matrix per operand and per result, unless it has
    /// one.
    static void CreateLayerTinfo(const Context& context, Layer& layer);

    /// Releases the layer's tile record and removes it.
    static void EraseLayerTinfo(const Context& context, Layer& layer);

protected:
    /// The agents of "gqo" in order, or the default agent of the options, each in one turn. A
    /// failed turn stops the run and leaves the tile records on the layers.
    bool Run(Graph& graph) override;

private:
    GQOContext mContext;
};

}  // namespace qavren::qir::pass::graphite

namespace qavren::qir::pass::h2o {

/// A pass that the pipeline offers before the graph optimizer and that changes nothing; its
/// option "h2o-enable" is declared by no table, so it never joins a pipeline.
class H2OPass : public ModulePass {
public:
    H2OPass(uint64_t id, const compiler::CompilerOptions&) : ModulePass(id) {}

    static bool CanBeEnabled(const compiler::CompilerOptions& options);

    bool KeepsResult() const override { return true; }
    bool NeedsResults() const override { return true; }
    const char* GetPassName() const override { return "H2OPass"; }

protected:
    bool Run(Module&) override { return true; }
};

}  // namespace qavren::qir::pass::h2o
