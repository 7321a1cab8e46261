#pragma once

// Weights computed by the network are permuted into the accelerator's weight layout on the
// accelerator itself: Reshape and Transpose layers in front of the convolutions that read them.

#include <array>
#include <cstdint>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/pass/Pass.h"
#include "qavren/target/TargetId.h"

namespace qavren::qir {
class Context;
class Graph;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::pass {

/// A Reshape of `tensor` to its own shape with `dimensions`, in no list.
qir::Layer* MakeReshape(const qir::Context& context, qir::Tensor* tensor,
                        std::vector<uint32_t> dimensions);
/// A Transpose of the four-dimensional `tensor` by `permutation`, in no list.
qir::Layer* MakeTranspose(const qir::Context& context, qir::Tensor* tensor,
                          const std::array<uint32_t, 4>& permutation);
/// Inserts `layers` in order right after the producer of `tensor`, or at the start of the graph
/// when it has none there, and returns the last one's result.
qir::Tensor* InsertAfterATensor(qir::Graph& graph, const qir::Tensor& tensor,
                                ArrayRef<qir::Layer*> layers);

/// Repacks the run-time filters of depthwise convolutions, one chain per layer. Always true.
class DWConv2DDynamicWeightRepackPass : public qir::GraphPass {
public:
    DWConv2DDynamicWeightRepackPass(uint64_t id, compiler::TargetId::Kind kind)
        : GraphPass(id), mKind(kind) {}

    const char* GetPassName() const override { return "DWConv2DDynamicWeightRepackPass"; }

protected:
    bool Run(qir::Graph& graph) override;

private:
    compiler::TargetId::Kind mKind;
};

/// Repacks the run-time filters of convolutions, one chain per filter tensor. Always true.
class Conv2DDynamicWeightRepackPass : public qir::GraphPass {
public:
    using GraphPass::GraphPass;

    const char* GetPassName() const override { return "Conv2DDynamicWeightRepackPass"; }

protected:
    bool Run(qir::Graph& graph) override;
};

}  // namespace qavren::krix::V1_X::pass
