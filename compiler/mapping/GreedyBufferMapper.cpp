/*
 * Gives each recorded tensor a buffer by walking the commands of the first sequence in order.
 * Inputs and static tensors go to DRAM first; then each command's written tensor is offered to an
 * L1, an L2 and a DRAM mock pool in turn, and its buffer goes back to its pool after the last
 * read. The pools report placements through a callback that fills the object map and draw buffer
 * ids from one shared counter. The buffer list is written only once the walk is over, when the
 * sizes are final.
 */
#include <algorithm>
#include <array>

#include "qavren/common/Logging.h"
#include "qavren/compiler/BufferMapper.h"
#include "qavren/compiler/MockBufferPool.h"

namespace qavren::compiler {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

bool HasCategory(const Activation& activation, TensorCategory category) {
    return activation.category == category;
}

/// Whether a hint keeps the tensor out of a pool: it asks for slower memory than the pool's.
bool IsHintedAway(const MemoryHintTable* hints, uint64_t id, MemoryType poolType) {
    if (hints == nullptr) {
        return false;
    }
    const auto hint = hints->find(id);
    if (hint == hints->end() || !hint->second.memType ||
        *hint->second.memType == MemoryType::UNKNOWN) {
        return false;
    }
    // Relies on MemoryType values growing from the fastest memory to the slowest. A hint for
    // memory faster than the pool's returns false here, so it forbids nothing.
    return *hint->second.memType > poolType;
}

}  // namespace

bool GreedyBufferMapper::IsOutput(uint64_t id) const {
    const Activation* activation = tensors->Get(id);
    QAVREN_CHECK(activation != nullptr) << "Tensor " << id << " is not recorded.";
    return activation->category == TensorCategory::Output;
}

// Flattens the first sequence into one step per command. Only the first write of a command is
// kept, so its further writes are not placed by the greedy walk and are left to the catch-all at
// the end of MapImpl.
std::vector<GreedyBufferMapper::Step> GreedyBufferMapper::BuildFreeLists() const {
    std::vector<Step> steps;
    const auto& sequences = accesses->GetSequences();
    if (sequences.empty()) {
        return steps;
    }
    for (const AccessRecord::CommandAccess& command : sequences[0]) {
        Step& step = steps.emplace_back();
        if (!command.writes.empty()) {
            step.written = command.writes.front();
        }
        step.reads = command.reads;
    }
    return steps;
}

std::pair<BufferMappingStrategy::ObjectMap, BufferMappingStrategy::BufferList>
GreedyBufferMapper::MapImpl() const {
    const std::vector<Step> steps = BuildFreeLists();
    ObjectMap objects;
    BufferList buffers;
    MapASingleDRAMBufferFor(
        [](uint64_t, const Activation& a) { return HasCategory(a, TensorCategory::Input); },
        objects, buffers);
    MapASingleDRAMBufferFor(
        [](uint64_t, const Activation& a) { return HasCategory(a, TensorCategory::Static); },
        objects, buffers);
    MapVariableAndOutputGreedy(steps, objects, buffers);
    // A tensor that no command of the first sequence writes would be left without memory.
    MapASingleDRAMBufferFor([](uint64_t, const Activation&) { return true; }, objects, buffers);
    return {std::move(objects), std::move(buffers)};
}

void GreedyBufferMapper::MapVariableAndOutputGreedy(const std::vector<Step>& steps,
                                                    ObjectMap& objects, BufferList& buffers) const {
    // Ids continue after the buffers already listed. The counter is captured by reference and
    // shared by the three pools, so no two of them hand out the same id.
    auto nextId = static_cast<uint32_t>(buffers.size());
    const MockBufferPoolBase::IdSource genBufferId = [&nextId] { return nextId++; };
    const MockBufferPoolBase::PlacementSink onMap = [&objects](uint64_t id, const Activation& a,
                                                               uint32_t bufferId, uint64_t offset) {
        objects.try_emplace(id, a.size, a.dims, a.dataType, a.rawDataType, a.pitch, bufferId,
                            offset);
    };

    std::unique_ptr<MockBufferPoolBase> l1;
    if (options->bufferMapping == CompilerOptions::BufferMapping::GreedyBitmapL1Pool &&
        options->numKrix != 2) {
        l1 = std::make_unique<MockBitmapL1Pool>(genBufferId, onMap, options->l1SizeBytes,
                                                MemoryType::L1);
    } else {
        l1 = std::make_unique<MockSRAMPool>(genBufferId, onMap, options->l1SizeBytes,
                                            MemoryType::L1);
    }
    MockSRAMPool l2(genBufferId, onMap, options->l2SizeBytes, MemoryType::L2);
    MockDRAMPool dram(genBufferId, onMap, MemoryType::DRAM);
    const std::array<MockBufferPoolBase*, 3> pools = {l1.get(), &l2, &dram};
    const bool bitmapL1 = dynamic_cast<MockBitmapL1Pool*>(l1.get()) != nullptr;

    // Counts every occurrence of a read, so the walk below can count down to zero and recognise
    // the last one.
    std::unordered_map<uint64_t, uint32_t> readers;
    for (const Step& step : steps) {
        for (const uint64_t id : step.reads) {
            ++readers[id];
        }
    }

    MockLiveMap live;
    const auto place = [&](uint64_t id, const Activation& activation) {
        const bool output = IsOutput(id);
        for (MockBufferPoolBase* pool : pools) {
            const bool isDram = pool == &dram;
            // Outputs may live only in DRAM, and a hint can rule out the faster pools for other
            // tensors.
            if ((output && !isDram) || IsHintedAway(hints, id, pool->GetMemoryType())) {
                continue;
            }
            std::optional<MockBufferPoolBase::Position> position;
            // An output gets a buffer of its own even when free ones exist. The empty test must
            // also come first, because IsLargestBufferLargerThan checks that the free set is not
            // empty.
            if (pool->GetFreeSet().empty() || output) {
                // With free buffers of 100 and 400 bytes, a request for 300 takes the 400 one, and
                // a request for 500 tries to grow it to 500. The bitmap pool skips the size test
                // because asking it to grow is fatal.
                position = pool->TryCreateNewBuffer(activation.size);
            } else if ((pool == l1.get() && bitmapL1) ||
                       pool->IsLargestBufferLargerThan(activation.size)) {
                position = pool->GetBufferJustEnough(activation.size);
            } else {
                position = pool->TryExtendLargestBufferTo(activation.size);
            }
            // A pool can offer a position and still refuse the tensor, as the bitmap pool does
            // when no range is left; the next pool is then tried.
            if (position &&
                pool->UseBufferOnTensor(id, activation, *position, live, !output, false)) {
                return;
            }
        }
    };

    for (const Step& step : steps) {
        // The write is placed before the reads of the same command are released, so a command's
        // result never takes over a buffer that its own operands still need.
        if (step.written && !objects.contains(*step.written)) {
            const uint64_t id = *step.written;
            const Activation* activation = tensors->Get(id);
            QAVREN_CHECK(activation != nullptr) << "Tensor " << id << " is not recorded.";
            // A dynamically shaped tensor always gets a new DRAM buffer that is not reusable. The
            // temporary flag keeps it from being listed as an output unless it is one.
            if (activation->dims.IsDynamic()) {
                const auto position = dram.TryCreateNewBuffer(activation->size);
                dram.UseBufferOnTensor(id, *activation, *position, live, false, !IsOutput(id));
            } else if (activation->size != 0) {
                place(id, *activation);
            }
        }
        for (const uint64_t id : step.reads) {
            if (--readers[id] == 0) {
                // Inputs and static tensors were never placed by a pool, so they are not found
                // here and nothing is released for them.
                if (const auto entry = live.find(id); entry != live.end()) {
                    entry->second.pool->ReturnBufferIfPossible(entry, live);
                }
            }
        }
    }

    const auto list = [&](const MockBuffer& buffer, const MockBufferPoolBase& pool) {
        const BufferType type =
            buffer.reusable || buffer.temporary ? BufferType::Temporary : BufferType::Output;
        buffers.emplace_back(buffer.id, buffer.size, type, pool.GetMemoryType(),
                             pool.GetAddressGroupId(), true, dla::MemoryMap::kNoHandle);
    };
    // Guards against listing a buffer twice: the bitmap pool's single buffer stays in the free set
    // while live tensors also refer to it.
    std::unordered_map<uint32_t, bool> listed;
    for (const MockBufferPoolBase* pool : pools) {
        for (const MockBuffer& buffer : pool->GetFreeSet()) {
            list(buffer, *pool);
            listed.emplace(buffer.id, true);
        }
    }
    // The buffers still in use, by id, so that the list is the same on every run.
    std::vector<const MockBuffer*> used;
    for (const auto& [id, buffer] : live) {
        if (listed.emplace(buffer.id, true).second) {
            used.push_back(&buffer);
        }
    }
    std::sort(used.begin(), used.end(),
              [](const MockBuffer* a, const MockBuffer* b) { return a->id < b->id; });
    for (const MockBuffer* buffer : used) {
        list(*buffer, *buffer->pool);
    }
}

}  // namespace qavren::compiler
