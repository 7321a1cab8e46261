#pragma once

namespace qavren::dla {

class CompiledNetwork;

/// Whether the runtime can index, copy and wait by the values of the network as they stand:
/// buffers and objects sorted by id and unique, every object inside its buffer with three
/// strides, enumerations in range, every code, binding and IO record naming an object of its
/// result (an unused input may name none), the IO records of a result naming that result, the
/// graph's slots naming results in range (an unused slot may name none), bindings inside their
/// code, frontend indexes below the graph's slot counts, static data no longer
/// than its buffer, every consumed link produced and no cycle among links, and a graph section on
/// every dynamic-shape result. The first fault found is logged as an ERROR and answers false.
///
/// What the code in the network does is not checked: it runs as it is.
bool Validate(const CompiledNetwork& network);

}  // namespace qavren::dla
