#pragma once

// Seeded random graphs for checking passes by value: chains and branches of element-wise,
// activation, convolution, pad, pool, reshape, transpose, concatenation and mean layers over
// [1, H, W, C] tensors, with constant-only subexpressions, layers that pass their input through,
// dead layers and several outputs.

#include <cstdint>

namespace qavren::qir {
class Graph;
}  // namespace qavren::qir

namespace qavren::testing {

struct RandomGraphOptions {
    /// Quantised activations of one grid, quantised weights and Int32 biases at the scale that
    /// their convolution expects; else Float32 throughout.
    bool quantized = false;
};

/// Builds a graph of 5 to 40 layers (outputs not counted) into the empty `graph`, the same for
/// the same seed on every machine. It has one or two inputs and one to three outputs.
void BuildRandomGraph(qir::Graph& graph, uint32_t seed, RandomGraphOptions options = {});

}  // namespace qavren::testing
