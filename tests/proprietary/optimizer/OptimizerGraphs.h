#pragma once

// Graphs for the optimizer's tests, with the layers that an agent would fuse.

#include <cstdint>
#include <memory>
#include <vector>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::qir::pass::graphite {

/// input -> conv (stride 2, dilation 2, padding 2) -> depthwise (padding 1) -> average pool
/// (3 x 3, padding 1) -> add of the pool and the depthwise -> transposed conv (stride 2,
/// padding 1) back to the input's extents. The depthwise result is also an output of the graph,
/// the transposed conv's the other.
struct ChainGraph {
    explicit ChainGraph(uint32_t batch);

    /// Every member's tile record, as the pass makes them.
    void CreateTileInfos() const;
    /// The graph's outputs for `inputs`.
    std::vector<testing::Array> Evaluate(const std::vector<testing::Array>& inputs) const;

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    compiler::CompilerOptions options;
    Input* input = nullptr;
    std::vector<Layer*> members;
    Layer* conv = nullptr;
    Layer* depthwise = nullptr;
    Layer* pool = nullptr;
    Layer* add = nullptr;
    Layer* transposed = nullptr;
};

/// Whether no layer of the graph carries a tile record.
bool HasNoTileInfo(const Graph& graph);

}  // namespace qavren::qir::pass::graphite
