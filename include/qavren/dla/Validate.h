#pragma once

namespace qavren::dla {

class CompiledNetwork;

/// Whether the runtime can index, copy and wait by the values of the network as they stand:
/// buffers and objects sorted by id and unique, every object inside its buffer with three
/// strides, enumerations in range, every code, binding and IO record naming an object of its
/// result, bindings inside their code, compiled-result indexes in range (an unused frontend
/// record may name none), frontend indexes below the graph's slot counts, static data no longer
/// than its buffer, every consumed link produced and no cycle among links, and a graph section on
/// every dynamic-shape result. The first fault found is logged as an ERROR and answers false.
///
/// What the code in the network does is not checked: it runs as it is.
bool Validate(const CompiledNetwork& network);

}  // namespace qavren::dla
