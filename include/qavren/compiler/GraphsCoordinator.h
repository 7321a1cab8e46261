#pragma once

// After a network is assembled, the layouts of its compiled results are made to meet: wherever a
// tensor passes between two results, or between the user and a result, and the two sides lay it
// out or hold it differently, an adapter graph compiled by the bridging target is inserted next
// to the results it connects.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qavren/compiler/CompiledObjectPasses.h"
#include "qavren/compiler/ConversionGraphs.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/qir/Shape.h"
#include "qavren/target/TargetId.h"

namespace qavren {
class Executor;
}  // namespace qavren

namespace qavren::qir {
class Graph;
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

class CompilerOptions;

/// Decides and builds the adapter graphs of one compiled graph, reading each tensor's layout
/// from the memory object of its result. The module, options and compiled graph outlive it.
class AdapterGraphBuilder {
public:
    using CompiledResults = std::map<Edge, std::unique_ptr<dla::CompiledResult>>;

    AdapterGraphBuilder(qir::Module& module, const CompilerOptions& options,
                        dla::CompiledGraph& graph);

    /// The adapter graphs, made in the module; the results' IO maps then read the adapters'
    /// outputs. Model inputs and outputs are left alone where their conversion is suppressed.
    /// Empty, with an ERROR, when a result lacks the object of a tensor it exchanges.
    std::optional<ConversionGraphMap> Build();

    /// True when no tensor needs an adapter; otherwise false, with an ERROR naming each one.
    /// Builds nothing.
    bool RequireNone();

    /// Inserts each adapter's result next to the results it connects.
    void AddCompiledResultsToGraph(CompiledResults results);

    /// The natural pitch of the shape's extents, taken as four.
    static qir::Pitch GetPitchByShape(const qir::BasicShape& shape);

    qir::Graph* CreateGraph();

private:
    qir::Module& mModule;
    const CompilerOptions& mOptions;
    dla::CompiledGraph& mGraph;
};

class GraphsCoordinator {
public:
    /// The executor prepares the bridging target's device and outlives the coordinator.
    explicit GraphsCoordinator(Executor& executor) : mExecutor(executor) {}

    /// The bridging target while graph bridging is on; UnknownTarget (no coordination) when off.
    static TargetId GetCoordinatorKind(const CompilerOptions& options);

    /// Compiles the adapters of the graph, inserts them and renumbers its results. False, with an
    /// ERROR, when the bridging device cannot be prepared or an adapter cannot be compiled or
    /// mapped; the graph may then hold some of the adapters. Without graph bridging it adds
    /// none, and is false, with an ERROR, where the graph would need one.
    bool AddAdapters(qir::Module& module, const CompilerOptions& options,
                     dla::CompiledGraph& compiledGraph);

private:
    Executor& mExecutor;
};

namespace pass {

/// Coordinates every graph of the network; without graph bridging, checks that none needs it.
class GraphCoordinatingPass : public CompiledNetworkPass {
public:
    GraphCoordinatingPass(uint64_t passId, Executor& executor, const CompilerOptions& options)
        : CompiledNetworkPass(passId), mExecutor(executor), mOptions(options) {}

    /// False at the first graph whose adapters fail.
    bool Run(dla::CompiledNetwork& network) override;
    std::string GetPassName() const override { return "GraphCoordinatingPass"; }

private:
    Executor& mExecutor;
    const CompilerOptions& mOptions;
};

}  // namespace pass
}  // namespace qavren::compiler
