#pragma once

// Which 1x1 convolutions must read more input channels than their tensors have, and the
// biases widened with them.

#include <cstdint>

#include "qavren/qir/DataType.h"

namespace qavren::qir {
class Constant;
class Context;
class Convolution2DBase;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X::ci {

class CommandInfoList;

/// The input channels that a 1x1 filter needs at least: 3 for 8-bit data, else 2.
uint32_t GetRequiredInputChannelSize(qir::DataType type);

/// Whether the convolution's filter is 1x1 with fewer input channels than that.
bool NeedToWorkaround(const qir::Convolution2DBase& convolution);

/// Whether a command that writes `tensor` writes more channels than its depthwise convolution's
/// result holds: it was widened with its 1x1 filter, and its extra channels, at the zero point,
/// have room in the padded layout of its own tensor only, not in a tensor it would write in
/// place or in a reshaped store. Asked before leading invalid channels widen commands too.
bool HasWidenedWriter(const CommandInfoList& list, const qir::Tensor* tensor);

/// A bias of `channels` elements: the bias's own first, then its zero point (0 for a type that is
/// not quantised asymmetric). In the context's arena.
qir::Constant* EnlargeBias(const qir::Context& context, const qir::Constant& bias,
                           uint32_t channels);

}  // namespace qavren::krix::V1_X::ci
