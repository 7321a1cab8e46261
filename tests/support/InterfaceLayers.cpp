/*
 * Appends the activation layer that a fuse code asks for to a graph under construction, and works
 * out SAME padding for one axis in integer arithmetic.
 */
#include "tests/support/InterfaceLayers.h"

#include <algorithm>

#include "qavren/Qavren.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::testing {

qir::Tensor* FusedActivation(qir::LayerBuilder& builder, qir::Tensor* tensor, int32_t fuse) {
    const qir::Shape& shape = tensor->GetShape();
    switch (fuse) {
        case QAVREN_FUSED_RELU:
            return builder.CreateReLU(shape, tensor)->GetResult(0);
        case QAVREN_FUSED_RELU1:
            return builder.CreateReLU1(shape, tensor)->GetResult(0);
        case QAVREN_FUSED_RELU6:
            return builder.CreateReLU6(shape, tensor)->GetResult(0);
        default:
            return tensor;
    }
}

std::pair<uint32_t, uint32_t> SamePadding(uint32_t input, uint32_t kernel, uint32_t stride) {
    const uint32_t output = (input + stride - 1) / stride;
    // Input 4, kernel 3, stride 2 gives output 2 and needs 1 * 2 + 3 - 4 = 1, split {0, 1}. With
    // kernel 1 the sum is -1, hence signed arithmetic and the clamp to 0.
    const int64_t needed = int64_t{output - 1} * stride + kernel - input;
    const auto total = static_cast<uint32_t>(std::max<int64_t>(needed, 0));
    return {total / 2, total - total / 2};
}

}  // namespace qavren::testing
