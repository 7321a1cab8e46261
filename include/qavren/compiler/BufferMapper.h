#pragma once

// The buffer-mapping strategies of one compiled result and the builder that picks one for a
// backend: every tensor in a buffer of its own, greedy reuse of freed buffers in simulated memory
// pools, or interval colouring of the intermediates into on-chip memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/dla/TensorRecord.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::compiler {

/// What a backend fills in to have a strategy chosen for it. Every reference and the hint table
/// must outlive the strategy that Create returns.
struct BufferMapperBuilder {
    /// What keeping the tensors flagged true in on-chip memory costs; smaller is better.
    using CostFunction = std::function<double(const std::unordered_map<uint64_t, bool>&, uint64_t)>;

    /// Interval colouring when `baseOffset` is not 0; else the options' mapping, else
    /// `defaultMapping`, else greedy.
    std::unique_ptr<BufferMappingStrategy> Create() const;
    /// None is fatal.
    std::unique_ptr<BufferMappingStrategy> CreateImpl(CompilerOptions::BufferMapping mapping) const;

    const CompilerOptions& options;
    const TensorRecord& tensors;
    const AccessRecord& accesses;
    const MemoryHintTable* hints = nullptr;
    /// For interval colouring; empty costs nothing.
    CostFunction costFunction;
    /// For interval colouring: the granule of a coloured tensor, in bytes.
    uint32_t alignment = 0;
    CompilerOptions::BufferMapping defaultMapping = CompilerOptions::BufferMapping::None;
    /// For interval colouring: the first on-chip offset it may use; the bytes below it belong to
    /// tensors that hints pin.
    uint64_t baseOffset = 0;
};

/// Every tensor in a DRAM buffer of its own, numbered in record order.
class NoReuseBufferMapper : public BufferMappingStrategy {
public:
    NoReuseBufferMapper(const TensorRecord& tensors, const AccessRecord& accesses)
        : BufferMappingStrategy(&tensors, &accesses, nullptr) {}

protected:
    std::pair<ObjectMap, BufferList> MapImpl() const override;
};

/// Walks the commands of the first sequence in order and places what each writes in the first
/// pool that has room (L1, then L2, then DRAM), reusing buffers freed after their tensor's last
/// reader. Inputs and constants get DRAM buffers of their own; outputs go to DRAM and are never
/// reused. Only the first sequence is read.
class GreedyBufferMapper : public BufferMappingStrategy {
public:
    /// The written tensor of a command and the tensors it reads.
    struct Step {
        std::optional<uint64_t> written;
        std::vector<uint64_t> reads;
    };

    GreedyBufferMapper(const CompilerOptions& options, const TensorRecord& tensors,
                       const AccessRecord& accesses, const MemoryHintTable* hints)
        : BufferMappingStrategy(&tensors, &accesses, hints), options(&options) {}

    /// The tensor must be in the record.
    bool IsOutput(uint64_t id) const;
    /// One step per command of the first sequence, in order; a command that writes nothing
    /// places nothing.
    std::vector<Step> BuildFreeLists() const;

protected:
    std::pair<ObjectMap, BufferList> MapImpl() const override;

private:
    void MapVariableAndOutputGreedy(const std::vector<Step>& steps, ObjectMap& objects,
                                    BufferList& buffers) const;

    const CompilerOptions* options;
};

}  // namespace qavren::compiler
