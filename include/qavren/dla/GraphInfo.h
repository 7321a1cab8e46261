#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "qavren/qir/Context.h"
#include "qavren/qir/Module.h"

namespace qavren::qir {
class Graph;
class LayerList;
class Tensor;
}  // namespace qavren::qir

namespace qavren::dla {

struct RawSection;

/// The IR graph of one compiled result again, with its tensors by id. Owns the context that
/// every layer and tensor of the graph lives in.
class GraphInfo {
public:
    GraphInfo();
    GraphInfo(const GraphInfo&) = delete;
    GraphInfo& operator=(const GraphInfo&) = delete;
    ~GraphInfo();

    /// The graph of a QIR graph section, read from its graph image, with its tensors indexed;
    /// null when the image does not read.
    static std::unique_ptr<GraphInfo> Create(const RawSection& section);

    /// Creates the graph in the owned module. A GraphInfo has one graph.
    qir::Graph* CreateGraph();
    /// The graph, or null before CreateGraph.
    const qir::Graph* GetGraph() const;

    const qir::Context& GetContext() const { return mContext; }

    /// Indexes the operands and then the results of every layer in list order, entering
    /// composite layers; an id keeps its first tensor.
    void CollectTensor(const qir::LayerList& layers);

    /// The tensor with that id, or null.
    const qir::Tensor* GetTensor(uint64_t id) const;

private:
    void AddTensor(const qir::Tensor* tensor);

    qir::Context mContext;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> mModule;
    std::unordered_map<uint64_t, const qir::Tensor*> mTensors;
};

}  // namespace qavren::dla
