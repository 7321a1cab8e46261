#pragma once

#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Shape.h"

namespace qavren::test {

/// The graphs of a loop over (f0, f1, f2, f3, x, y), flags of Boolean [1] and values of the
/// given shape: the body shifts the flags down, keeps f3 and doubles x, and the condition reads
/// f0 alone. y is an input of the condition graph that nothing reads, and the body holds an If
/// on f1 whose taken branch doubles x once more on the last turn but one, and whose other branch
/// copies it. The graphs belong to the module.
struct ShiftingLoop {
    qir::Graph* condition;
    qir::Graph* body;
};
ShiftingLoop BuildShiftingLoop(qir::Module& module, const qir::Shape& values);

/// The six inputs (f0, f1, f2, f3, x, y) of the loop, made in `graph`.
std::vector<qir::Input*> ShiftingLoopInputs(qir::Graph& graph, const qir::Shape& values);

}  // namespace qavren::test
