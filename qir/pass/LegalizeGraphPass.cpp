/*
 * Gives each output layer a layer's result to read: where it reads another kind of tensor, such as
 * an input or a constant, an Identity copy is placed before it. Outputs that share such a tensor
 * get separate copies.
 */
#include "qavren/qir/pass/LegalizeGraphPass.h"

#include <new>

#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"
#include "qir/pass/InsertLayer.h"

namespace qavren::qir::pass {

Layer* LegalizeGraphPass::CreateIdentity(const Context& context, Tensor* tensor) const {
    return new (context.GetAllocator().allocate<IdentityLayer>())
        IdentityLayer(tensor->GetShape(), tensor);
}

bool LegalizeGraphPass::Run(Graph& graph) {
    for (OutputLayer* const output : graph.GetOutputs()) {
        Tensor* const tensor = output->GetOperand(0);
        if (isa<OpResult>(tensor)) {
            continue;
        }
        Layer* const copy = CreateIdentity(graph.GetContext(), tensor);
        graph.InsertAt(PositionOf(*output), copy);
        output->SetOperand(0, copy->GetResult(0));
    }
    return true;
}

}  // namespace qavren::qir::pass
