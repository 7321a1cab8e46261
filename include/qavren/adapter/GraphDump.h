#pragma once

#include <ostream>

#include "qavren/adapter/Model.h"

namespace qavren::adapter {

/// Writes the model's main graph as a Graphviz digraph to `out`, or as one INFO record a line
/// when `out` is null: operands as ellipses, operations as boxes, indexes as edges. Referenced
/// graphs are only counted. The stream is flushed after every line and left open.
void graphDump(const char* header, const Model& model, std::ostream* out);

}  // namespace qavren::adapter
