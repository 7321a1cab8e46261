#include "qavren/proprietary/krix/codegen/ElwPadding.h"

namespace qavren::krix::V1_X {

uint32_t ResizeOperandSizeWorkaround(compiler::TargetId::Kind /*kind*/,
                                     const qir::Tensor& /*tensor*/, const qir::Pitch& /*pitch*/,
                                     uint32_t size) {
    return size;
}

}  // namespace qavren::krix::V1_X
