#pragma once

// Questions about the tensors and layers of a graph that the planner asks.

#include <vector>

namespace qavren::qir {
class Graph;
class Layer;
class Tensor;
}  // namespace qavren::qir

namespace qavren::compiler {

/// Some reader of the tensor is an output layer with an internal link.
bool IsVirtualOutput(const qir::Tensor& tensor);
/// Some reader of the tensor is an output layer with a frontend link: the caller sees it.
bool IsRealOutput(const qir::Tensor& tensor);

/// The BoxNmsLimit and GenerateProposals layers, whose result shapes depend on the data, in
/// graph order.
std::vector<const qir::Layer*> GetMutableShapeLayer(const qir::Graph& graph);
/// The other layers with a dynamic result shape, in graph order.
std::vector<const qir::Layer*> GetDynamicShapeLayer(const qir::Graph& graph);
bool HasMutableShapeLayer(const qir::Graph& graph);
bool HasDynamicShapeLayer(const qir::Graph& graph);
/// No layer has a mutable or dynamic shape.
bool IsFixedGraph(const qir::Graph& graph);

/// Whether the layer's results are sized by the data.
bool HasMutableShape(const qir::Layer& layer);

}  // namespace qavren::compiler
