#pragma once

// What parts of the C interface's operations mean as QIR, for tests that build a graph of the same
// meaning as a model by hand: a fused activation, and the padding that QAVREN_PADDING_SAME takes.

#include <cstdint>
#include <utility>

namespace qavren::qir {
class LayerBuilder;
class Tensor;
}  // namespace qavren::qir

namespace qavren::testing {

/// The tensor after the fused activation `fuse` (QAVREN_FUSED_*), a layer of `builder` over it;
/// the tensor itself for none.
qir::Tensor* FusedActivation(qir::LayerBuilder& builder, qir::Tensor* tensor, int32_t fuse);

/// The padding of one axis for QAVREN_PADDING_SAME, before and after: the output has
/// ceil(input / stride) elements, and the padding that this takes is split with the smaller half
/// in front.
std::pair<uint32_t, uint32_t> SamePadding(uint32_t input, uint32_t kernel, uint32_t stride);

}  // namespace qavren::testing
