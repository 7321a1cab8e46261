#pragma once

#include <initializer_list>
#include <utility>

#include "qavren/qir/Context.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::test {

/// Tensors and layers of one context for the KRIX tests, made by hand.
class KrixLayers {
public:
    /// An activation of the type and extents.
    qir::Tensor* Activation(qir::DataType type, std::initializer_list<uint32_t> extents) {
        return mContext.CreateTensor<qir::Auxiliary>(qir::Shape(type, extents));
    }

    /// A constant of `extents`, every element `value`.
    qir::Constant* Constant(qir::DataType type, std::initializer_list<uint32_t> extents,
                            float value = 1.0f) {
        return qir::Constant::Create(mContext, qir::Shape(type, extents), value);
    }

    template <typename T, typename... Arguments>
    T* Make(Arguments&&... arguments) {
        return new (mContext.GetAllocator().allocate<T>()) T(std::forward<Arguments>(arguments)...);
    }

    /// A convolution of `input` with a 1x1 filter, whose result has `type`.
    qir::Conv2DLayer* Conv(qir::Tensor* input, qir::DataType type, uint32_t channels = 8) {
        const uint32_t inputChannels = input->GetShape().GetDimensions().GetLastSize();
        return Make<qir::Conv2DLayer>(
            qir::Shape(type, {1, 4, 4, channels}), input,
            Constant(input->GetShape().GetDataType(), {channels, 1, 1, inputChannels}),
            Constant(qir::DataType::Int32, {channels}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    }

    /// The layers, which must be in no list, fused into one.
    qir::CompositeLayer* Fuse(std::initializer_list<qir::Layer*> layers) {
        qir::CompositeLayer* const composite = qir::CompositeLayer::Create(mContext);
        for (qir::Layer* layer : layers) {
            composite->GetSubLayers().push_back(layer);
        }
        return composite;
    }

    const qir::Context& GetContext() const { return mContext; }

private:
    qir::Context mContext;
};

}  // namespace qavren::test
