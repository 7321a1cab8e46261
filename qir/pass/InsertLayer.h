#pragma once

// Making a layer for a pass and placing it in a graph.

#include <new>
#include <utility>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerList.h"

namespace qavren::qir::pass {

/// A new T in the graph's arena, inserted before `position` with the location of the layer there.
/// Only for classes whose operands and results lie inside the object.
template <typename T, typename... Arguments>
T* InsertLayer(Graph& graph, LayerList::iterator position, Arguments&&... arguments) {
    T* const layer = new (graph.GetContext().GetAllocator().allocate<T>())
        T(std::forward<Arguments>(arguments)...);
    graph.InsertAt(position, layer);
    return layer;
}

/// The position of a layer in its list.
inline LayerList::iterator PositionOf(Layer& layer) {
    return LayerList::iterator(&layer);
}

}  // namespace qavren::qir::pass
