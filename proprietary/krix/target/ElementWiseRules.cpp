#include "qavren/proprietary/krix/target/ElementWiseRules.h"

#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix {

bool IsMultipilerSmallerThanOne(const qir::ConvolutionBase& convolution) {
    const qir::Shape& input = convolution.GetInput()->GetShape();
    if (!input.GetDataType().IsQuantized()) {
        return true;
    }
    const float inputScale = input.GetQuantParams().GetScale();
    const float outputScale = convolution.GetResult(0)->GetShape().GetQuantParams().GetScale();
    for (const float weightScale :
         convolution.GetFilter()->GetShape().GetQuantParams().GetScales()) {
        if (!(inputScale * weightScale < outputScale)) {
            return false;
        }
    }
    return true;
}

namespace V3_0::elw_helper {

namespace {

template <typename Source, typename Hardware, hardware::Data data, bool quantized>
struct CheckElwShiftInRangeDispatchee {
    static bool Run(float scale1, float scale2, float outputScale) {
        return CheckElwShiftInRange<Hardware>(scale1, scale2, outputScale);
    }
};

}  // namespace

template <bool isMul>
bool CheckElwShiftInRange(const qir::Tensor& input1, const qir::Tensor& output,
                          const qir::Tensor& input2) {
    static_assert(isMul, "only multiplications have their output shift checked");
    return TypeDispatch<CheckElwShiftInRangeDispatchee>(
        output.GetShape().GetDataType(), input1.GetShape().GetQuantParams().GetScale(),
        input2.GetShape().GetQuantParams().GetScale(),
        output.GetShape().GetQuantParams().GetScale());
}

template bool CheckElwShiftInRange<true>(const qir::Tensor&, const qir::Tensor&,
                                         const qir::Tensor&);

}  // namespace V3_0::elw_helper
}  // namespace qavren::krix
