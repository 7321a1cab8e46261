#pragma once

#include "qavren/qir/pass/Pass.h"

namespace qavren::qir {
class Context;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::qir::pass {

/// Puts a copy between every graph output and the graph input or constant that feeds it directly,
/// so that every output is some layer's result.
class LegalizeGraphPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "LegalizeGraphPass"; }

    /// A new layer in `context`, in no list, whose one result copies `tensor`; an IdentityLayer
    /// here. Derived passes make other kinds of copy.
    virtual Layer* CreateIdentity(const Context& context, Tensor* tensor) const;

protected:
    bool Run(Graph& graph) override;
};

}  // namespace qavren::qir::pass
