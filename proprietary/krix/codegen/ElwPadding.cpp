#include "qavren/proprietary/krix/codegen/ElwPadding.h"

#include <ostream>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::krix::V1_X {

uint32_t ElwPadding::ComputeBufferOffset(uint64_t rowPitch, uint64_t pixelPitch,
                                         qir::DataType type) const {
    if (!HasPadding()) {
        return 0;
    }
    const uint64_t unitSize = GetTargetUnitSize(type);
    uint64_t elements = mTop * rowPitch;
    if (IsMultipleOf(unitSize * pixelPitch, 16)) {
        elements += mLeft * pixelPitch;
    }
    return static_cast<uint32_t>(unitSize * elements);
}

std::ostream& operator<<(std::ostream& out, const ElwPadding& padding) {
    return out << "{" << unsigned{padding.mTop} << "," << unsigned{padding.mBottom} << ","
               << unsigned{padding.mLeft} << "," << unsigned{padding.mRight} << ","
               << padding.mFront << "," << padding.mBack << "}";
}

uint32_t ResizeOperandSizeWorkaround(compiler::TargetId::Kind /*kind*/,
                                     const qir::Tensor& /*tensor*/, const qir::Pitch& /*pitch*/,
                                     uint32_t size) {
    return size;
}

}  // namespace qavren::krix::V1_X
