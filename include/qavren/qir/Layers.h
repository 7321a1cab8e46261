#pragma once

// Every layer class, and `dispatch`, through which every per-kind operation goes.

#include <type_traits>
#include <utility>

#include "qavren/qir/ActivationLayers.h"
#include "qavren/qir/CompositeLayer.h"
#include "qavren/qir/ControlFlowLayers.h"
#include "qavren/qir/ConvolutionLayers.h"
#include "qavren/qir/CustomLayers.h"
#include "qavren/qir/DataMovementLayers.h"
#include "qavren/qir/DetectionLayers.h"
#include "qavren/qir/ElementWiseLayers.h"
#include "qavren/qir/ImageLayers.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/MemoryLayers.h"
#include "qavren/qir/NormalizationLayers.h"
#include "qavren/qir/PoolLayers.h"
#include "qavren/qir/RecurrentLayers.h"
#include "qavren/qir/ReductionLayers.h"
#include "qavren/qir/ResizeLayers.h"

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
