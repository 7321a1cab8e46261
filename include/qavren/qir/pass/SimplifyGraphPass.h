#pragma once

#include "qavren/qir/LayerConverter.h"
#include "qavren/qir/pass/Pass.h"

namespace qavren::qir {

/// Rewrites layers that do not move data into cheaper ones: a transpose that keeps the order of
/// the elements becomes a reshape. Every other kind is left alone.
class LayerSimplifier : public LayerConverter {
public:
    explicit LayerSimplifier(const Context& context) : LayerConverter(context) {}

    void VisitTransposeLayer(const TransposeLayer& layer) override;
    void VisitStridedSliceLayer(const StridedSliceLayer& layer) override;
};

}  // namespace qavren::qir

namespace qavren::qir::pass {

/// Removes the top-level layers that pass their input through unchanged, redirecting their users
/// to that input, and offers every other layer to a LayerSimplifier.
class SimplifyGraphPass : public GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "SimplifyGraphPass"; }

protected:
    bool Run(Graph& graph) override;
};

/// Whether a strided slice walks some axis of extent 2 or more backwards.
bool IsDataOrderChanged(const StridedSliceLayer& stridedSlice);

}  // namespace qavren::qir::pass
