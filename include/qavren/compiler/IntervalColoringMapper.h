#pragma once

// Packs the intermediates of a compiled result into one on-chip L1 buffer. Two intermediates may
// share bytes only when every access of one comes before every access of the other in the order
// of the access record; the conflict graph of the others is coloured with address intervals
// within the L1 capacity, and what does not fit shares one DRAM spill buffer laid out the same
// way. Inputs, outputs, constants and dynamically shaped intermediates get DRAM buffers of their
// own; tensors that a hint pins to an L1 offset are placed first.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/dla/TensorRecord.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::compiler {

class IntervalColoringMapper : public BufferMappingStrategy {
public:
    /// What keeping the tensors flagged true in L1 costs, given the extent of their layout above
    /// the base offset (or 1 where only the selection counts); smaller is better.
    using CostFunction = std::function<double(const std::unordered_map<uint64_t, bool>&, uint64_t)>;
    /// The same, keyed by node id.
    using NodeCostFunction =
        std::function<double(const std::unordered_map<uint32_t, bool>&, uint64_t)>;

    /// The records, the options and the hint table must outlive the mapper. Coloured tensors
    /// start at `baseOffset` or above and take a multiple of `alignment` bytes (their own size
    /// when it is 0). Without `spillToDram`, tensors that do not fit in L1 get no object.
    IntervalColoringMapper(const CompilerOptions& options, const TensorRecord& tensors,
                           const AccessRecord& accesses, const CostFunction& costFunction,
                           uint64_t baseOffset, uint64_t alignment, const MemoryHintTable* hints,
                           bool spillToDram);
    /// The cost function refers to the mapper.
    IntervalColoringMapper(const IntervalColoringMapper&) = delete;
    IntervalColoringMapper& operator=(const IntervalColoringMapper&) = delete;

    /// A non-dynamic intermediate.
    static bool IsStaticallyShapedVariable(const Activation& activation);

    /// Whether the two tensors are alive together: they are the same, or neither has all its
    /// accesses strictly before all accesses of the other. A tensor without accesses is alive
    /// with itself only.
    bool IsCoAlive(uint64_t a, uint64_t b) const;

    /// For each node id, the nodes among `nodes` alive together with it, ascending; the rows of
    /// the conflict graph that colouring is given.
    std::vector<std::vector<uint32_t>> ConflictRows(const std::vector<uint32_t>& nodes) const;

    /// The node id of a tensor is its position in the record; both must exist.
    uint64_t ToTensor(uint64_t node) const;
    uint32_t ToFixed(uint64_t tensor) const;
    const Activation& GetTensorByFixedID(uint32_t node) const;

    /// Tensors written once and read once, in the same sequence, 16 or more commands later.
    const std::vector<uint64_t>& GetLongUnused() const { return longUnused; }

protected:
    std::pair<ObjectMap, BufferList> MapImpl() const override;

private:
    /// The command keys that access each tensor, ascending.
    using InverseAccessRecord = std::unordered_map<uint64_t, std::vector<uint64_t>>;

    void BuildInverseAccessRecord();
    void CollectLongUnusedLifeSpan();
    void BuildFixedIdForTensors();

    /// The L1 buffer that colouring uses.
    uint32_t MapSpecifiedL1Offset(ObjectMap& objects, BufferList& buffers) const;
    void MapVariableWithIntervalColoring(ObjectMap& objects, BufferList& buffers,
                                         uint32_t l1Buffer) const;

    const std::vector<uint64_t>& AccessesOf(uint64_t tensor) const;
    /// Whether `command` comes strictly before, or strictly after, every one of `accesses`.
    bool IsBeforeAll(uint64_t command, const std::vector<uint64_t>& accesses) const;
    bool IsAfterAll(uint64_t command, const std::vector<uint64_t>& accesses) const;

    const CompilerOptions* options;
    NodeCostFunction costFunction;
    uint64_t baseOffset;
    uint64_t alignment;
    InverseAccessRecord inverseAccesses;
    std::vector<uint64_t> longUnused;
    std::vector<uint64_t> fixedIds;
    std::unordered_map<uint64_t, uint32_t> fixedOf;
    bool spillToDram;
};

}  // namespace qavren::compiler
