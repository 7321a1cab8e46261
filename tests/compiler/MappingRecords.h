#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "qavren/dla/TensorRecord.h"

namespace qavren::test {

/// A tensor record and an access record built together, with byte-sized one-dimensional tensors.
struct MappingRecords {
    void Add(uint64_t id, uint64_t size, compiler::TensorCategory category, bool dynamic = false) {
        const qir::Dimensions dims({dynamic ? qir::Dimensions::kDynamic : uint32_t(size)});
        std::unique_ptr<compiler::Activation> activation = std::make_unique<compiler::Activation>(
            category, dynamic ? 0 : size, dims, qir::DataType::UInt8, qir::DataType::UInt8,
            dla::TensorInfoPitch{});
        tensors.Add(id, activation);
    }

    void Temporary(uint64_t id, uint64_t size) {
        Add(id, size, compiler::TensorCategory::Temporary);
    }

    /// Appends a command to the sequence, which is opened when it is the next one.
    void Command(uint32_t sequence, std::initializer_list<uint64_t> reads,
                 std::initializer_list<uint64_t> writes) {
        while (accesses.GetSequences().size() <= sequence) {
            accesses.AddSequence();
        }
        compiler::AccessRecord::CommandAccess& command = accesses.AddCommand(sequence);
        command.reads = reads;
        command.writes = writes;
    }

    /// A single sequence in which command i writes tensor i of `sizes` and reads the tensors
    /// listed for it.
    static MappingRecords Chain(const std::vector<uint64_t>& sizes,
                                const std::vector<std::vector<uint64_t>>& reads);

    /// Random commands over `sequences` sequences: each writes one new tensor and reads up to
    /// two earlier ones, inputs or constants; some reads cross sequences, mostly after ordering
    /// the writer before the reader. Some written tensors are outputs, some dynamic.
    static MappingRecords Random(uint32_t seed, uint32_t sequences, uint32_t commands);

    compiler::TensorRecord tensors;
    compiler::AccessRecord accesses;
};

/// Whether the two tensors may not share bytes, from the definition: neither has every access
/// strictly before every access of the other. Independent of the mappers.
bool AreAliveTogether(const compiler::AccessRecord& accesses, uint64_t a, uint64_t b);

/// Checks a placement: every recorded tensor has an object inside its buffer, no two tensors that
/// are alive together overlap, and the L1 buffers add up to at most `l1Capacity` bytes (each
/// counted in 256-byte granules when `granules` is set).
void ExpectSoundPlacement(const MappingRecords& records, const dla::MemoryMap& map,
                          uint64_t l1Capacity, bool granules);

}  // namespace qavren::test
