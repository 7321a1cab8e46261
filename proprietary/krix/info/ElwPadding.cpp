#include "qavren/proprietary/krix/info/ElwPadding.h"

#include <ostream>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {

ElwPadding ElwPadding::Of(const qir::ElementWiseBase& layer) {
    ElwPadding padding;
    const auto* result = qir::dyn_cast<qir::OpResult>(layer.GetInput2());
    const auto* pad =
        result == nullptr ? nullptr : qir::dyn_cast<qir::PadLayer>(result->GetOwner());
    const auto* list = pad == nullptr ? nullptr : qir::dyn_cast<qir::Value>(pad->GetPaddings());
    if (list == nullptr) {
        return padding;
    }
    const ArrayRef<int32_t> values = list->GetData<int32_t>();
    const size_t pairs = values.size() / 2;
    if (pairs < 1 || pairs > 4) {
        return padding;
    }
    const auto before = [&](size_t fromLast) { return values[2 * (pairs - fromLast)]; };
    const auto after = [&](size_t fromLast) { return values[2 * (pairs - fromLast) + 1]; };
    padding.mFront = static_cast<uint16_t>(before(1));
    padding.mBack = static_cast<uint16_t>(after(1));
    if (pairs >= 2) {
        padding.mLeft = static_cast<uint8_t>(before(2));
        padding.mRight = static_cast<uint8_t>(after(2));
    }
    if (pairs >= 3) {
        padding.mTop = static_cast<uint8_t>(before(3));
        padding.mBottom = static_cast<uint8_t>(after(3));
    }
    return padding;
}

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

}  // namespace qavren::krix::V1_X
