#pragma once

// Every layer class, and `dispatch`, through which every per-kind operation goes.

#include <type_traits>
#include <utility>

#include "qavren/qir/Layer.h"
#include "qavren/qir/layers/ActivationLayers.h"
#include "qavren/qir/layers/CompositeLayer.h"
#include "qavren/qir/layers/ControlFlowLayers.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "qavren/qir/layers/CustomLayers.h"
#include "qavren/qir/layers/DataMovementLayers.h"
#include "qavren/qir/layers/DetectionLayers.h"
#include "qavren/qir/layers/ElementWiseLayers.h"
#include "qavren/qir/layers/ImageLayers.h"
#include "qavren/qir/layers/MemoryLayers.h"
#include "qavren/qir/layers/NormalizationLayers.h"
#include "qavren/qir/layers/PoolLayers.h"
#include "qavren/qir/layers/RecurrentLayers.h"
#include "qavren/qir/layers/ReductionLayers.h"
#include "qavren/qir/layers/ResizeLayers.h"

namespace qavren::qir {

/// Each class is what the kind table says: its kind, family and storage forms.
#define QAVREN_LAYER(number, Class, Family, Operands, Results, Attributes)                   \
    static_assert(Class::kKind == Layer::Kind::Class);                                       \
    static_assert(std::is_base_of_v<Family, Class>, #Class " derives from " #Family);        \
    static_assert(Class::kOperandForm == OperandForm::Operands, #Class " keeps " #Operands); \
    static_assert(Class::kResultForm == ResultForm::Results, #Class " keeps " #Results);
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER

/// Calls `function` with the layer as its own class, and returns what it returns; for a kind
/// outside the table, calls nothing and returns a value-initialised result.
template <typename LayerType, typename Function>
requires std::is_same_v<std::remove_const_t<LayerType>, Layer>
decltype(auto) dispatch(LayerType& layer, Function&& function) {
    using Result = decltype(function(
        static_cast<std::conditional_t<std::is_const_v<LayerType>, const ReLULayer&, ReLULayer&>>(
            layer)));
    switch (layer.GetKind()) {
#define QAVREN_LAYER(number, Class, ...)                                                       \
    case Layer::Kind::Class:                                                                   \
        return function(                                                                       \
            static_cast<std::conditional_t<std::is_const_v<LayerType>, const Class&, Class&>>( \
                layer));
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
    }
    if constexpr (std::is_void_v<Result>) {
        return;
    } else {
        return Result{};
    }
}

}  // namespace qavren::qir
