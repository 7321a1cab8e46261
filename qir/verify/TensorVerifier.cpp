/*
 * Checks a single tensor's type and extents, and decides whether moving data between two shapes
 * would need its quantised values recomputed. The two functions share no state.
 */
#include <cmath>
#include <limits>

#include "qavren/common/Logging.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/verify/NeedRequant.h"

namespace qavren::qir {

bool Tensor::Verify() const {
    // This has to precede the type test, since an Invalid tensor marks an omitted operand and is
    // allowed.
    if (mKind == Kind::Invalid) {
        return true;
    }
    if (mShape.GetDataType().GetKind() == DataType::Invalid) {
        QAVREN_LOG(WARNING) << "Invalid shape";
        return false;
    }
    // Constants and variables need fixed extents; other kinds of tensor may have dynamic ones. A
    // shape without extents passes the loop.
    const bool isValue = mKind == Kind::Constant || mKind == Kind::Variable;
    for (const uint32_t extent : mShape.GetDimensions()) {
        if (extent == 0) {
            QAVREN_LOG(WARNING) << "Dimension should not be zero";
            return false;
        }
        if (extent == Dimensions::kDynamic && isValue) {
            QAVREN_LOG(WARNING) << "Value with dynamic shape";
            return false;
        }
    }
    return true;
}

bool NeedRequant(const Shape& from, const Shape& to) {
    const DataType fromType = from.GetDataType();
    const DataType toType = to.GetDataType();
    if (!fromType.IsQuantized() || !toType.IsQuantized()) {
        return false;
    }
    // Differing types need it whatever the scales are, even when only the asymmetric bit differs.
    if (fromType != toType) {
        return true;
    }
    const float a = from.GetQuantParams().GetScale();
    const float b = to.GetQuantParams().GetScale();
    const float difference = std::fabs(a - b);
    // The first bound covers scales that are equal or both zero, where the relative bound may be 0
    // and nothing lies below it. The second allows rounding error: around 0.5 it is about 5 *
    // 1.19e-7 * 1.0 = 6e-7, so 0.5 and 0.5000003 match while 0.5 and 0.500001 do not. Offsets get
    // no such tolerance.
    const bool isSameScale =
        difference < std::numeric_limits<float>::min() ||
        difference < 5 * std::numeric_limits<float>::epsilon() * std::fabs(a + b);
    return !(isSameScale && from.GetQuantParams().GetOffset() == to.GetQuantParams().GetOffset());
}

}  // namespace qavren::qir
