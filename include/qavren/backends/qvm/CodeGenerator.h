#pragma once

// Writes the node program of a QVM step graph into its code buffer, collecting the tensors that
// the nodes name and one binding per node entry.

#include <cstdint>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/platforms/qvm/QVMNode.h"
#include "qavren/qir/Visitor.h"

namespace qavren::compiler {
class GraphBindings;
}  // namespace qavren::compiler

namespace qavren::qir {
class Graph;
class LayerList;
}  // namespace qavren::qir

namespace qavren::qvm {

/// The code buffer of a graph as a view of nodes.
struct NodeBuffer {
    uint8_t* start = nullptr;
    uint64_t nodeCount = 0;
};

/// The bytes of the code buffer of `layers`. A kind that QVM cannot write is fatal.
uint32_t ComputeCodeSize(const qir::LayerList& layers);

/// Lives inside one compile of one step; the buffer, zeroed and of ComputeCodeSize bytes, and
/// the bindings outlive it.
class CodeGenerator : public qir::Visitor {
public:
    void Map(const qir::Graph& graph, NodeBuffer nodes, const compiler::GraphBindings& bindings);

    void BindAndMapThisLayer(const qir::Layer& layer);
    /// A binding of the tensor's object at `entryOffset` in the current node.
    void AddBinding(uint32_t entryOffset, const qir::Tensor& tensor, int32_t extra);

    void VisitRequantizeLayer(const qir::RequantizeLayer& layer) override;
    void VisitIfLayer(const qir::IfLayer& layer) override;
    void VisitWhileLayer(const qir::WhileLayer& layer) override;
    void VisitUpdateInputLayer(const qir::UpdateInputLayer& layer) override;
    void VisitInitOnceLayer(const qir::InitOnceLayer& layer) override;
    void VisitConcatLayer(const qir::ConcatLayer& layer) override;
    void VisitCastLayer(const qir::CastLayer& layer) override;
    void VisitRelayoutLayer(const qir::RelayoutLayer& layer) override;
    void VisitIdentityLayer(const qir::IdentityLayer& layer) override;
    /// Fatal: every other kind.
    void VisitLayer(const qir::Layer& layer) override;

    compiler::TensorRecord& GetTensorRecord() { return mTensorRecord; }
    dla::BindingTable& GetBindingTable() { return mBindingTable; }

private:
    void WriteGraphIds(const qir::ControlFlowBase& layer);

    NodeBuffer mNodes;
    compiler::TensorRecord mTensorRecord;
    dla::BindingTable mBindingTable;
    uint8_t* mCurrent = nullptr;
    const compiler::GraphBindings* mBindings = nullptr;
};

/// A filler that copies the bytes of constant operand `index` of its layer.
compiler::Static::Filler FillConstant(uint32_t index);

}  // namespace qavren::qvm
