/*
 * Simulates buffer pools so that a mapper can decide on reuse without allocating memory. A
 * tensor's buffer moves from a pool's ordered free set to the caller's live map and comes back
 * when it is returned. The base class does this moving and calls size-accounting hooks that the
 * SRAM pool implements against a fixed budget. The bitmap L1 pool replaces most of these steps: it
 * creates one buffer that stays in the free set and gives tensors offsets inside it.
 */
#include "qavren/compiler/MockBufferPool.h"

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::compiler {
namespace {

constexpr uint64_t kGranule = 256;

// The pools charge whole granules against their budget, so 300 bytes cost 512.
uint64_t Granules(uint64_t size) {
    return AlignUp(size, kGranule);
}

dla::AddressSpaceGroupId Group(uint8_t id) {
    return dla::AddressSpaceGroupId{id};
}

}  // namespace

std::optional<MockBufferPoolBase::Position> MockBufferPoolBase::TryCreateNewBuffer(uint64_t size) {
    if (!CanCreateNewBuffer(size)) {
        return std::nullopt;
    }
    // The id is drawn only after the capacity check, so a refused request uses none up.
    const uint32_t id = GenBufferId();
    const Position position = freeSet.insert(MockBuffer{id, size, this});
    BufferCreated(id, size);
    return position;
}

// Returns the end position when no buffer is large enough, so callers must check
// IsLargestBufferLargerThan first.
MockBufferPoolBase::Position MockBufferPoolBase::GetBufferJustEnough(uint64_t size) {
    // The first buffer that is not smaller: equal sizes keep their order of arrival.
    return freeSet.lower_bound(MockBuffer{0, size, nullptr});
}

bool MockBufferPoolBase::UseBufferOnTensor(uint64_t id, const Activation& activation,
                                           Position position, MockLiveMap& live, bool reusable,
                                           bool temporary) {
    // Copied before the erase below, which invalidates `position`. The tensor gets the whole
    // buffer, at offset 0.
    const MockBuffer buffer{position->id, position->size, this, reusable, temporary};
    live.insert_or_assign(id, buffer);
    onMap(id, activation, buffer.id, 0);
    freeSet.erase(position);
    return true;
}

void MockBufferPoolBase::ReturnBufferIfPossible(MockLiveMap::iterator entry, MockLiveMap& live) {
    if (!entry->second.reusable) {
        return;
    }
    // The entry is read before it is erased, since erasing invalidates it. A buffer that is not
    // reusable stays in the live map.
    freeSet.insert(MockBuffer{entry->second.id, entry->second.size, this});
    live.erase(entry);
}

bool MockBufferPoolBase::IsLargestBufferLargerThan(uint64_t size) const {
    QAVREN_CHECK(!freeSet.empty());
    return freeSet.rbegin()->size >= size;
}

std::optional<MockBufferPoolBase::Position> MockBufferPoolBase::TryExtendLargestBufferTo(
    uint64_t size) {
    if (!CanExtendLargestBufferTo(size)) {
        return std::nullopt;
    }
    // Elements of an ordered set cannot be resized in place, so the buffer is removed and inserted
    // again. Keeping its id leaves tensors mapped to it earlier valid.
    const uint32_t id = std::prev(freeSet.end())->id;
    freeSet.erase(std::prev(freeSet.end()));
    const Position position = freeSet.insert(MockBuffer{id, size, this});
    BufferExtended(id, size);
    return position;
}

bool MockSRAMPool::CanCreateNewBuffer(uint64_t size) const {
    return remaining >= Granules(size);
}

// Only the growth is charged: from 300 to 700 bytes it is 768 - 512 = 256.
bool MockSRAMPool::CanExtendLargestBufferTo(uint64_t size) const {
    // Extending is asked for only when the largest free buffer is smaller than `size`.
    return remaining >= Granules(size) - Granules(freeSet.rbegin()->size);
}

void MockSRAMPool::BufferCreated(uint32_t id, uint64_t size) {
    sizes[id] = size;
    remaining -= Granules(size);
}

void MockSRAMPool::BufferExtended(uint32_t id, uint64_t size) {
    uint64_t& recorded = sizes[id];
    remaining = remaining + Granules(recorded) - Granules(size);
    recorded = size;
}

dla::AddressSpaceGroupId MockSRAMPool::GetAddressGroupId() const {
    return Group(dla::AddressSpaceGroupId::SUBGRAPH);
}

dla::AddressSpaceGroupId MockDRAMPool::GetAddressGroupId() const {
    return Group(dla::AddressSpaceGroupId::UNIVERSAL);
}

bool MockBitmapL1Pool::CanCreateNewBuffer(uint64_t size) const {
    return remaining >= Granules(size);
}

// The size hooks must not be reached in this pool, which overrides TryCreateNewBuffer to do its
// own accounting. Callers must therefore never ask it to extend.
bool MockBitmapL1Pool::CanExtendLargestBufferTo(uint64_t) const {
    QAVREN_LOG(FATAL) << "The bitmap L1 pool does not grow its buffer.";
    return false;
}

void MockBitmapL1Pool::BufferCreated(uint32_t, uint64_t) {
    QAVREN_LOG(FATAL) << "The bitmap L1 pool does not count single buffers.";
}

void MockBitmapL1Pool::BufferExtended(uint32_t, uint64_t) {
    QAVREN_LOG(FATAL) << "The bitmap L1 pool does not grow its buffer.";
}

dla::AddressSpaceGroupId MockBitmapL1Pool::GetAddressGroupId() const {
    return Group(dla::AddressSpaceGroupId::SUBGRAPH);
}

// The first request takes all the remaining memory as one buffer, whatever its own size. Nothing
// remains afterwards, so later requests of non-zero size are refused.
std::optional<MockBufferPoolBase::Position> MockBitmapL1Pool::TryCreateNewBuffer(uint64_t size) {
    if (remaining < Granules(size)) {
        return std::nullopt;
    }
    const Position position = freeSet.insert(MockBuffer{GenBufferId(), remaining, this});
    remaining = 0;
    return position;
}

// The size does not matter, as there is at most one buffer; whether a range fits is decided in
// UseBufferOnTensor. An empty free set yields the end position, which is rejected there.
MockBufferPoolBase::Position MockBitmapL1Pool::GetBufferJustEnough(uint64_t) {
    return freeSet.begin();
}

bool MockBitmapL1Pool::UseBufferOnTensor(uint64_t id, const Activation& activation,
                                         Position position, MockLiveMap& live, bool reusable,
                                         bool temporary) {
    if (position == freeSet.end()) {
        return false;
    }
    const uint64_t offset = bitmap.Allocate(activation.size);
    if (offset == BitmapAllocator<256>::kNone) {
        return false;
    }
    // The position is not erased from the free set, so later tensors can share the buffer at other
    // offsets.
    onMap(id, activation, position->id, offset);
    offsets.insert_or_assign(id, offset);
    live.insert_or_assign(id, MockBuffer{position->id, position->size, this, reusable, temporary});
    return true;
}

void MockBitmapL1Pool::ReturnBufferIfPossible(MockLiveMap::iterator entry, MockLiveMap&) {
    // Releases only the tensor's range, not the buffer. Forgetting the offset makes a second
    // return of the same tensor do nothing.
    const auto offset = offsets.find(entry->first);
    if (offset == offsets.end()) {
        return;
    }
    bitmap.Deallocate(offset->second);
    offsets.erase(offset);
}

}  // namespace qavren::compiler
