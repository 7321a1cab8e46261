/*
 * Builds the records that mapper tests feed in and judges the resulting placements without calling
 * a mapper. Chain and Random append commands that each write one new tensor. AreAliveTogether
 * collects the commands touching two tensors and asks the access order whether one set lies wholly
 * before the other, and ExpectSoundPlacement uses that answer to decide which tensors may share
 * bytes. Random takes all its choices from one generator, so adding or moving a draw changes the
 * records that existing seeds produce.
 */
#include "tests/compiler/MappingRecords.h"

#include <algorithm>
#include <map>
#include <set>

namespace qavren::test {
namespace {

using compiler::AccessRecord;
using compiler::TensorCategory;

// A command that both reads and writes the tensor gives one key, and a tensor that no command
// touches gives an empty set.
std::set<uint64_t> AccessesOf(const AccessRecord& accesses, uint64_t id) {
    std::set<uint64_t> keys;
    for (const auto& sequence : accesses.GetSequences()) {
        for (const AccessRecord::CommandAccess& command : sequence) {
            const bool reads = std::count(command.reads.begin(), command.reads.end(), id) != 0;
            const bool writes = std::count(command.writes.begin(), command.writes.end(), id) != 0;
            if (reads || writes) {
                keys.insert(command.key);
            }
        }
    }
    return keys;
}

// Every access in `first` must reach every access in `second`. An empty set passes at once, so an
// untouched tensor conflicts with no other.
bool Precedes(const AccessRecord& accesses, const std::set<uint64_t>& first,
              const std::set<uint64_t>& second) {
    for (const uint64_t x : first) {
        for (const uint64_t y : second) {
            // Equal keys mean one command touches both tensors and needs them at the same time, so
            // neither can precede the other.
            if (x == y || !accesses.GetOrder().IsReachable(x, y)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

MappingRecords MappingRecords::Chain(const std::vector<uint64_t>& sizes,
                                     const std::vector<std::vector<uint64_t>>& reads) {
    MappingRecords records;
    records.accesses.AddSequence();
    for (uint64_t id = 0; id < sizes.size(); ++id) {
        records.Temporary(id, sizes[id]);
        AccessRecord::CommandAccess& command = records.accesses.AddCommand(0);
        command.writes = {id};
        // `reads` may be shorter than `sizes`: with three sizes and one list, commands 1 and 2
        // read nothing.
        command.reads = id < reads.size() ? reads[id] : std::vector<uint64_t>{};
    }
    return records;
}

MappingRecords MappingRecords::Random(uint32_t seed, uint32_t sequences, uint32_t commands) {
    // The standard fixes the output of mt19937, and plain remainders are used instead of library
    // distributions, whose results may differ between implementations. `sequences` must be at
    // least 1, as it is a divisor below.
    std::mt19937 random(seed);
    MappingRecords records;
    for (uint32_t s = 0; s < sequences; ++s) {
        records.accesses.AddSequence();
    }
    // Tensors 0-3 are inputs and 4-5 constants; each command writes one more.
    for (uint64_t id = 0; id < 6; ++id) {
        records.Add(id, 64 + random() % 512,
                    id < 4 ? TensorCategory::Input : TensorCategory::Static);
    }
    struct Writer {
        uint32_t sequence;
        uint32_t command;
    };
    std::map<uint64_t, Writer> writers;
    for (uint32_t n = 0; n < commands; ++n) {
        const uint32_t sequence = random() % sequences;
        // The command is added after its reads are drawn, so the present length of the sequence is
        // the index it will get.
        const auto index = static_cast<uint32_t>(records.accesses.GetSequences()[sequence].size());
        const uint64_t id = 6 + n;
        std::vector<uint64_t> reads;
        for (uint32_t r = random() % 3; r > 0; --r) {
            // Draws among the tensors with lower IDs, so a command never reads its own output, but
            // it may draw the same tensor twice.
            const uint64_t read = random() % id;
            // Inputs and constants have no writer, so reading them adds no order.
            const auto writer = writers.find(read);
            // Commands are made in order, so ordering an earlier one first never makes a cycle;
            // a quarter of the reads across sequences stay unordered.
            if (writer != writers.end() && writer->second.sequence != sequence &&
                random() % 4 != 0) {
                records.accesses.Order(writer->second.sequence, writer->second.command, sequence,
                                       index);
            }
            reads.push_back(read);
        }
        // One value in ten gives an output and another a dynamic tensor, so no tensor is both.
        const uint32_t kind = random() % 10;
        const TensorCategory category =
            kind == 0 ? TensorCategory::Output : TensorCategory::Temporary;
        // A dynamic tensor uses up its size draw too, although Add records size 0 for it.
        records.Add(id, 1 + random() % 4096, category, kind == 1);
        AccessRecord::CommandAccess& command = records.accesses.AddCommand(sequence);
        command.reads = reads;
        command.writes = {id};
        writers[id] = {sequence, index};
    }
    return records;
}

bool AreAliveTogether(const AccessRecord& accesses, uint64_t a, uint64_t b) {
    if (a == b) {
        return true;
    }
    const std::set<uint64_t> first = AccessesOf(accesses, a);
    const std::set<uint64_t> second = AccessesOf(accesses, b);
    // If commands 0 and 3 of a sequence touch a, and command 1 touches b, then 3 does not precede
    // 1 and 1 does not precede 0, so both are alive at command 1.
    return !Precedes(accesses, first, second) && !Precedes(accesses, second, first);
}

void ExpectSoundPlacement(const MappingRecords& records, const dla::MemoryMap& map,
                          uint64_t l1Capacity, bool granules) {
    struct Placed {
        uint64_t id;
        uint64_t begin;
        uint64_t end;
    };
    std::map<size_t, std::vector<Placed>> byBuffer;
    for (const auto& [id, activation] : records.tensors) {
        const dla::MemoryObject* object = map.QueryObject(id);
        // A failed assertion leaves this function but not the test that called it, whose later
        // lines still run.
        ASSERT_NE(object, nullptr) << "tensor " << id << " has no memory";
        const dla::MemoryMap::BufferInfo* buffer = map.QueryBufferInfo(id);
        ASSERT_NE(buffer, nullptr);
        EXPECT_LE(object->offsetInBuffer + activation->size, buffer->targetSize)
            << "tensor " << id << " leaves its buffer";
        // Grouped by buffer, because offsets in different buffers cannot be compared.
        byBuffer[object->bufferIdx].push_back(
            {id, object->offsetInBuffer, object->offsetInBuffer + activation->size});
    }
    for (const auto& [buffer, placed] : byBuffer) {
        for (size_t i = 0; i < placed.size(); ++i) {
            for (size_t j = i + 1; j < placed.size(); ++j) {
                // Ends are exclusive: ranges 0-256 and 256-512 touch without overlapping.
                const bool overlap =
                    placed[i].begin < placed[j].end && placed[j].begin < placed[i].end;
                EXPECT_FALSE(overlap &&
                             AreAliveTogether(records.accesses, placed[i].id, placed[j].id))
                    << "tensors " << placed[i].id << " and " << placed[j].id << " overlap";
            }
        }
    }
    uint64_t l1 = 0;
    for (const dla::MemoryMap::BufferInfo& buffer : map.GetBuffers()) {
        if (buffer.memoryAffinity == dla::MemoryMap::MemoryType::L1) {
            // In granules, a buffer of 300 bytes counts as (300 + 255) / 256 * 256 = 512.
            l1 += granules ? (buffer.targetSize + 255) / 256 * 256 : buffer.targetSize;
        }
    }
    EXPECT_LE(l1, l1Capacity);
}

}  // namespace qavren::test
