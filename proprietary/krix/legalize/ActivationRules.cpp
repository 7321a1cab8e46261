/*
 * Rewrites a hard swish, x * ReLU6(x + 3) / 6, as an addition, a ReLU6 and two multiplications.
 * The visitor leaves quantised Int8, Int16 and UInt8 layers as they are and dispatches the others
 * on their element type. HardSwishShapes then fixes the shapes of the three intermediate tensors
 * before any layer is built, and the constants 3 and 1/6 are made as one-element tensors.
 */
#include <cmath>
#include <limits>
#include <type_traits>

#include "qavren/proprietary/krix/legalize/LegalizerBase.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/TypeDispatch.h"

namespace qavren::krix {

using qir::DataType;

namespace {

template <typename T>
struct CreateConstForHardSwishDispatchee {
    static qir::Constant* Run(const qir::Context& context, const qir::Shape& shape, float value) {
        qir::Shape one(shape.GetDataType(), {1});
        T* const element = context.GetAllocator().allocate<T>(1);
        if (shape.GetDataType().IsQuantized() && !std::is_floating_point_v<T> &&
            !std::is_same_v<T, Float16>) {
            // The largest element, scaled to stand for the value.
            const T largest = std::numeric_limits<T>::max();
            *element = largest;
            // Element times scale gives the value back: for 3.0 in int8_t the element is 127 and
            // the scale 3 / 127, about 0.0236. The zero point is 0, so the value must be positive
            // for the scale to be positive, as 3 and 1/6 are.
            one.SetQuantParams(qir::QuantParams({value / static_cast<float>(largest)}, {0}));
        } else {
            *element = qir::ConvertElement<T>(value);
        }
        return qir::Constant::Create(context, one, element);
    }
};

/// The shapes of x + 3, of ReLU6 of it and of that over 6, for an input of element type T.
template <typename T>
struct HardSwishShapes {
    qir::Shape sum;
    qir::Shape clamped;
    qir::Shape scaled;

    explicit HardSwishShapes(const qir::Shape& input) : sum(input), clamped(input), scaled(input) {
        constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
        // Quantise is instantiated only for integer types. For the others, and for integers that
        // are not quantised, the three shapes stay copies of the input's.
        if constexpr (kInteger) {
            if (input.GetDataType().IsQuantized()) {
                Quantise(input);
            }
        }
    }

private:
    void Quantise(const qir::Shape& input) {
        const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
        const double highest = static_cast<double>(std::numeric_limits<T>::max());
        const double span = highest - lowest;
        const double scale = input.GetQuantParams().GetScale();
        const double zeroPoint = input.GetQuantParams().GetOffset();
        // -3 lands on the shifted zero point; where that leaves the range, the range starts at
        // -3 and reaches the input's largest value plus 3.
        double sumZeroPoint = zeroPoint - std::round(3.0 / scale);
        double sumScale = scale;
        // With a signed 8-bit range, zero point 0 and scale 0.05, 3 is 60 steps and the zero point
        // moves to -60 at the same scale. At scale 0.02 it would be -150, below -128, so it
        // becomes -128 and the scale (127 * 0.02 + 3) / 255, about 0.0217.
        if (sumZeroPoint < lowest) {
            sumZeroPoint = lowest;
            sumScale = ((highest - zeroPoint) * scale + 3.0) / span;
        }
        const auto zero = static_cast<int32_t>(lowest);
        sum.SetQuantParams(
            qir::QuantParams({static_cast<float>(sumScale)}, {static_cast<int32_t>(sumZeroPoint)}));
        // The lowest element stands for 0 and the highest for 6, so the clamped values use the
        // whole range; the next shape does the same for 0 to 1.
        clamped.SetQuantParams(qir::QuantParams({static_cast<float>(6.0 / span)}, {zero}));
        scaled.SetQuantParams(qir::QuantParams({static_cast<float>(1.0 / span)}, {zero}));
    }
};

}  // namespace

qir::Constant* LegalizerBase::CreateConstForHardSwish(const qir::Context& context,
                                                      const qir::Shape& shape, float value) {
    return qir::TypeDispatch<CreateConstForHardSwishDispatchee>(shape.GetDataType(), context, shape,
                                                                value);
}

template <typename T>
void LegalizerBase::MapHardSwishDispatchee<T>::Run(const qir::Context& context,
                                                   const qir::HardSwishLayer& hardSwish,
                                                   qir::LayerBuilder& builder) {
    qir::Tensor* const input = hardSwish.GetOperand(0);
    const HardSwishShapes<T> shapes(input->GetShape());
    qir::Tensor* const sum =
        builder
            .CreateElementWiseAdd(shapes.sum, input,
                                  CreateConstForHardSwish(context, input->GetShape(), 3.0f))
            ->GetResult(0);
    qir::Tensor* const clamped = builder.CreateReLU6(shapes.clamped, sum)->GetResult(0);
    qir::Tensor* const scaled =
        builder
            .CreateElementWiseMul(shapes.scaled, clamped,
                                  CreateConstForHardSwish(context, shapes.clamped, 0.16666667f))
            ->GetResult(0);
    // The last product takes the layer's own result shape, so the quantisation chosen for the
    // intermediate tensors stays internal.
    builder.CreateElementWiseMul(hardSwish.GetResult(0)->GetShape(), scaled, input);
}

void LegalizerBase::VisitHardSwishLayer(const qir::HardSwishLayer& layer) {
    const DataType type = layer.GetOperand(0)->GetShape().GetDataType();
    const DataType::Kind kind = type.GetKind();
    // The activation unit computes these itself.
    if (type.IsQuantized() &&
        (kind == DataType::Int8 || kind == DataType::Int16 || kind == DataType::UInt8)) {
        return;
    }
    qir::LayerBuilder builder = MakeBuilder();
    qir::TypeDispatch<MapHardSwishDispatchee>(type, *mContext, layer, builder);
}

}  // namespace qavren::krix
