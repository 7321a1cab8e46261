#include "qavren/qir/pass/RelaxBiasScalePass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass {
namespace {

constexpr DataType kQuantizedInt32{DataType::Int32, true};

/// `values` copied into the context's arena, so that a quantisation may view them.
template <typename T>
ArrayRef<T> CopyToArena(const Context& context, const std::vector<T>& values) {
    T* const copy = context.GetAllocator().allocate<T>(values.size());
    std::copy(values.begin(), values.end(), copy);
    return {copy, values.size()};
}

/// Element `index` of a per-channel array, or its single element for every index.
template <typename T>
T Broadcast(ArrayRef<T> values, size_t index) {
    return values[values.size() > 1 ? index : 0];
}

/// A per-channel array must hold a value for each of `count` elements; a single value serves all.
bool CoversChannels(size_t arraySize, size_t count) {
    return arraySize == 1 || arraySize >= count;
}

/// The nearest Int32 to `value`; NaN gives 0.
int32_t SaturateToInt32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double kLowest = std::numeric_limits<int32_t>::lowest();
    constexpr double kHighest = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::fmin(std::fmax(value, kLowest), kHighest));
}

bool IsEligible(const ConvolutionBase& convolution) {
    const std::initializer_list<const Tensor*> tensors = {
        convolution.GetInput(),
        convolution.GetFilter(),
        convolution.GetBias(),
        convolution.GetResult(0),
    };
    for (const Tensor* tensor : tensors) {
        if (!tensor->GetShape().GetDataType().IsQuantized()) {
            return false;
        }
    }
    // The values are read as 32-bit integers below.
    if (convolution.GetBias()->GetShape().GetDataType().GetKind() != DataType::Int32) {
        return false;
    }
    return !IsConvBiasScaleAlmostEqual(convolution) && CanLegalizeConvBiasScale(convolution);
}

/// The bias of `convolution` at the scales input scale times each weight scale; null when one of
/// those is 0 or not finite, as no value can be expressed in it, and when the per-channel arrays
/// do not cover the bias.
Constant* RescaleBias(const Context& context, const ConvolutionBase& convolution) {
    const float inputScale = convolution.GetInput()->GetShape().GetQuantParams().GetScale();
    const ArrayRef<float> weightScales =
        convolution.GetFilter()->GetShape().GetQuantParams().GetScales();
    std::vector<float> newScales;
    newScales.reserve(weightScales.size());
    for (const float weightScale : weightScales) {
        const float scale = inputScale * weightScale;
        if (scale == 0 || !std::isfinite(scale)) {
            return nullptr;
        }
        newScales.push_back(scale);
    }

    const Constant& bias = *convolution.GetConstBias();
    const Shape& biasShape = bias.GetShape();
    const ArrayRef<float> oldScales = biasShape.GetQuantParams().GetScales();
    const ArrayRef<int32_t> oldOffsets = biasShape.GetQuantParams().GetOffsets();
    const ArrayRef<int32_t> offsets =
        CopyToArena(context, std::vector<int32_t>(oldOffsets.begin(), oldOffsets.end()));
    const ArrayRef<int32_t> values = bias.GetData<int32_t>();
    if (!CoversChannels(newScales.size(), values.size()) ||
        !CoversChannels(oldScales.size(), values.size()) ||
        !CoversChannels(oldOffsets.size(), values.size())) {
        return nullptr;
    }

    std::vector<int32_t> rescaled(values.size());
    for (size_t index = 0; index < values.size(); ++index) {
        const float real =
            Broadcast(oldScales, index) *
            static_cast<float>(static_cast<int64_t>(values[index]) - Broadcast(oldOffsets, index));
        const float steps = std::roundf(real / Broadcast(ArrayRef<float>(newScales), index));
        rescaled[index] = SaturateToInt32(static_cast<double>(Broadcast(offsets, index)) +
                                          static_cast<double>(steps));
    }

    const QuantParams quantParams(CopyToArena(context, newScales), offsets);
    const Shape shape(kQuantizedInt32, biasShape.GetDimensions(), quantParams);
    const ArrayRef<int32_t> data = CopyToArena(context, rescaled);
    return Constant::Create(context, shape, data.data());
}

}  // namespace

bool RelaxBiasScalePass::Run(Graph& graph) {
    const Context& context = graph.GetContext();
    for (Layer& layer : graph) {
        auto* const convolution = dyn_cast<ConvolutionBase>(&layer);
        if (convolution == nullptr || !IsEligible(*convolution)) {
            continue;
        }
        if (Constant* const bias = RescaleBias(context, *convolution)) {
            convolution->SetOperand(2, bias);
        }
    }
    return true;
}

}  // namespace qavren::qir::pass
