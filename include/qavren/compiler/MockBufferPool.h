#pragma once

// The simulated memory pools of the greedy buffer mapper. A pool hands out buffers of its memory
// kind, takes them back when their tensor is dead, and keeps the freed ones by size for reuse.
// Nothing is allocated: the pools only count, and report each placement through `onMap`.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "qavren/dla/MemoryMap.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/memory/BitmapAllocator.h"

namespace qavren::compiler {

class MockBufferPoolBase;

/// A simulated buffer: its id in the buffer list, its size and the pool it came from.
struct MockBuffer {
    uint32_t id = 0;
    uint64_t size = 0;
    MockBufferPoolBase* pool = nullptr;
    /// Goes back to its pool's free set once its tensor is dead.
    bool reusable = true;
    /// Holds an intermediate, though it is never reused.
    bool temporary = false;
};

/// The buffers in use, by the tensor they hold.
using MockLiveMap = std::unordered_map<uint64_t, MockBuffer>;

class MockBufferPoolBase {
public:
    struct OrderBufferBySize {
        bool operator()(const MockBuffer& a, const MockBuffer& b) const { return a.size < b.size; }
    };

    /// Ascending size; among equal sizes the earliest added comes first.
    using FreeSet = std::multiset<MockBuffer, OrderBufferBySize>;
    using Position = FreeSet::iterator;
    using PlacementSink = std::function<void(uint64_t id, const Activation& activation,
                                             uint32_t bufferId, uint64_t offset)>;
    using IdSource = std::function<uint32_t()>;

    /// Both functions are shared by the pools of one mapping and must outlive the pool.
    MockBufferPoolBase(const IdSource& genBufferId, const PlacementSink& onMap,
                       dla::MemoryMap::MemoryType memType)
        : onMap(onMap), genBufferId(genBufferId), memType(memType) {}
    MockBufferPoolBase(const MockBufferPoolBase&) = delete;
    MockBufferPoolBase& operator=(const MockBufferPoolBase&) = delete;
    virtual ~MockBufferPoolBase() = default;

    virtual bool CanCreateNewBuffer(uint64_t size) const = 0;
    virtual bool CanExtendLargestBufferTo(uint64_t size) const = 0;
    virtual void BufferCreated(uint32_t id, uint64_t size) = 0;
    virtual void BufferExtended(uint32_t id, uint64_t size) = 0;
    virtual dla::AddressSpaceGroupId GetAddressGroupId() const = 0;

    /// A new free buffer of `size` bytes, or none when the pool has no room for it.
    virtual std::optional<Position> TryCreateNewBuffer(uint64_t size);
    /// The smallest free buffer of at least `size` bytes, or the end of the free set.
    virtual Position GetBufferJustEnough(uint64_t size);
    /// Places the tensor in the free buffer at `position`; false when it does not fit there.
    virtual bool UseBufferOnTensor(uint64_t id, const Activation& activation, Position position,
                                   MockLiveMap& live, bool reusable, bool temporary);
    /// Frees the buffer of a dead tensor, unless it may not be reused.
    virtual void ReturnBufferIfPossible(MockLiveMap::iterator entry, MockLiveMap& live);

    /// The free set must not be empty.
    bool IsLargestBufferLargerThan(uint64_t size) const;
    /// Grows the largest free buffer to `size` bytes under its id, or none without room.
    std::optional<Position> TryExtendLargestBufferTo(uint64_t size);
    uint32_t GenBufferId() const { return genBufferId(); }

    const FreeSet& GetFreeSet() const { return freeSet; }
    dla::MemoryMap::MemoryType GetMemoryType() const { return memType; }

protected:
    FreeSet freeSet;
    const PlacementSink& onMap;
    const IdSource& genBufferId;
    dla::MemoryMap::MemoryType memType;
};

/// On-chip memory of a fixed capacity, in which every buffer takes a whole number of 256-byte
/// granules.
class MockSRAMPool : public MockBufferPoolBase {
public:
    MockSRAMPool(const IdSource& genBufferId, const PlacementSink& onMap, uint32_t capacity,
                 dla::MemoryMap::MemoryType memType)
        : MockBufferPoolBase(genBufferId, onMap, memType), remaining(capacity) {}

    bool CanCreateNewBuffer(uint64_t size) const override;
    bool CanExtendLargestBufferTo(uint64_t size) const override;
    void BufferCreated(uint32_t id, uint64_t size) override;
    void BufferExtended(uint32_t id, uint64_t size) override;
    dla::AddressSpaceGroupId GetAddressGroupId() const override;

    uint64_t GetRemaining() const { return remaining; }

private:
    uint64_t remaining;
    std::map<uint32_t, uint64_t> sizes;
};

/// External memory: no limit.
class MockDRAMPool : public MockBufferPoolBase {
public:
    using MockBufferPoolBase::MockBufferPoolBase;

    bool CanCreateNewBuffer(uint64_t) const override { return true; }
    bool CanExtendLargestBufferTo(uint64_t) const override { return true; }
    void BufferCreated(uint32_t, uint64_t) override {}
    void BufferExtended(uint32_t, uint64_t) override {}
    dla::AddressSpaceGroupId GetAddressGroupId() const override;
};

/// On-chip memory as one buffer of the whole capacity, shared by many tensors at offsets that a
/// bitmap of 256-byte granules hands out. The buffer never leaves the free set.
class MockBitmapL1Pool : public MockBufferPoolBase {
public:
    MockBitmapL1Pool(const IdSource& genBufferId, const PlacementSink& onMap, uint64_t capacity,
                     dla::MemoryMap::MemoryType memType)
        : MockBufferPoolBase(genBufferId, onMap, memType), remaining(capacity), bitmap(capacity) {}

    bool CanCreateNewBuffer(uint64_t size) const override;
    /// The pool never grows or counts single buffers: these are not called.
    bool CanExtendLargestBufferTo(uint64_t size) const override;
    void BufferCreated(uint32_t id, uint64_t size) override;
    void BufferExtended(uint32_t id, uint64_t size) override;
    dla::AddressSpaceGroupId GetAddressGroupId() const override;

    /// The one buffer of the whole capacity, made on the first request that fits.
    std::optional<Position> TryCreateNewBuffer(uint64_t size) override;
    Position GetBufferJustEnough(uint64_t size) override;
    bool UseBufferOnTensor(uint64_t id, const Activation& activation, Position position,
                           MockLiveMap& live, bool reusable, bool temporary) override;
    /// Frees the tensor's granules; its live entry stays.
    void ReturnBufferIfPossible(MockLiveMap::iterator entry, MockLiveMap& live) override;

private:
    uint64_t remaining;
    BitmapAllocator<256> bitmap;
    std::unordered_map<uint64_t, uint64_t> offsets;
};

}  // namespace qavren::compiler
