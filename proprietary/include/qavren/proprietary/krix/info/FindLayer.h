#pragma once

// The lookups of a layer of some class inside a command's layer, which may be a composite.

#include "qavren/qir/Casting.h"
#include "qavren/qir/layers/CompositeLayer.h"

namespace qavren::krix {

/// The layer when it is a T (a class or a family), else the first sub-layer of a composite that
/// is one, else null.
template <typename T>
const T* FindFirstQIRLayer(const qir::Layer* layer) {
    if (qir::isa<T>(layer)) {
        return qir::cast<T>(layer);
    }
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(layer)) {
        return composite->FindFirstSubLayer<T>();
    }
    return nullptr;
}

/// The layer when it is a T, else a composite's first sub-layer when that is one, else null.
template <typename T>
const T* GetFirstQIRLayer(const qir::Layer* layer) {
    if (qir::isa<T>(layer)) {
        return qir::cast<T>(layer);
    }
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(layer)) {
        const qir::LayerList& subLayers = composite->GetSubLayers();
        if (!subLayers.empty() && qir::isa<T>(subLayers.front())) {
            return &qir::cast<T>(subLayers.front());
        }
    }
    return nullptr;
}

}  // namespace qavren::krix
