#pragma once

// A module with one graph for the tests of single passes.

#include <memory>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir::pass {

class PassTestGraph {
public:
    /// Runs a new T on the graph.
    template <typename T>
    bool RunPass() {
        return Pass::Create<T>()->RunOnGraph(graph);
    }

    /// The kinds of the top-level layers, in list order.
    std::vector<Layer::Kind> Kinds() const {
        std::vector<Layer::Kind> kinds;
        for (const Layer& layer : graph) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    bool Contains(const Layer* layer) const {
        for (const Layer& each : graph) {
            if (&each == layer) {
                return true;
            }
        }
        return false;
    }

    /// An Int32 constant of `values`, of extents [count].
    Constant* Ints(std::initializer_list<int64_t> values) {
        return Constant::Create(context, Shape(DataType::Int32, {uint32_t(values.size())}), values);
    }

    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
};

}  // namespace qavren::qir::pass
