#pragma once

// Requantize layers placed around a layer whose inputs are quantised unlike its output, or whose
// accumulator cannot be rescaled to its output in one step.

#include "qavren/qir/LayerList.h"
#include "qavren/qir/layers/ElementWiseLayers.h"

namespace qavren::qir {
class Graph;
class Layer;
}  // namespace qavren::qir

namespace qavren::krix {

namespace detail {

/// A Requantize in front of every data input whose quantisation differs from the output's, one
/// per use of the input by the layer.
void RequantizeInputImpl(qir::Graph& graph, qir::Layer& layer);

/// Lets the layer produce its accumulator's quantisation (a Concat of equally quantised inputs
/// and an average pool of an input of the output's type: their input's) and converts to the
/// requested output behind it.
void RequantizeOutputImpl(qir::Graph& graph, qir::Layer& layer);

/// The same for an element-wise multiplication, whose own output scale is the product of its
/// input scales.
void RequantizeElwMulOutputImpl(qir::Graph& graph, qir::Layer& layer);

}  // namespace detail

/// For a layer of class T: requantises its inputs (or its output), and answers true; false for
/// any other layer.
template <typename T, bool onOutput>
bool Requantize(qir::Graph& graph, qir::LayerList::iterator position);

/// For an L2 pooling of quantised data: makes it read the magnitudes of its input, counted from
/// the lowest code in the input's scale, which no requantisation of its input to the output's
/// could keep, and converts its norm to the output's quantisation behind it; answers true. False
/// for any other layer.
bool RequantizeL2Pool(qir::Graph& graph, qir::LayerList::iterator position);

/// For an average pooling or a bilinear interpolation of quantised data: requantises its input
/// to the output's quantisation where that range holds every input value, else averages in the
/// input's quantisation and converts the result behind it, since a value cut to the output's range
/// before it is averaged moves the average; answers true. False for any other layer.
bool RequantizeAverage(qir::Graph& graph, qir::LayerList::iterator position);

/// Whether the requantisation of RequantizeAverage keeps the layer within a step of its output:
/// the output's range holds the input's, or the output's step is no finer than the input's. True
/// for any other layer.
bool KeepsAverageWithinAStep(const qir::Layer& layer);

/// For a multiplication: requantises its output, and answers true; false for any other layer.
template <typename T>
bool RequantizeElwMulOutput(qir::Graph& graph, qir::LayerList::iterator position);

namespace detail {

/// For a layer of class T whose two inputs are quantised differently: requantises them; false
/// only for a layer of another class.
template <typename T>
bool RequantizeElementWiseInputs(qir::Graph& graph, qir::LayerList::iterator position);

/// For a quantised multiplication whose output shift is not encodable: requantises its output;
/// false only for a layer of another class.
template <typename T>
bool RequantizeElementWiseMulOutput(qir::Graph& graph, qir::LayerList::iterator position);

}  // namespace detail

bool RequantizeElementWiseMax(qir::Graph& graph, qir::LayerList::iterator position);
bool RequantizeElementWiseMin(qir::Graph& graph, qir::LayerList::iterator position);
bool RequantizeElementWiseMul(qir::Graph& graph, qir::LayerList::iterator position);

}  // namespace qavren::krix
