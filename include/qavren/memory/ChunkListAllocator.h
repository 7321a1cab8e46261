#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qavren/memory/StubChunk.h"

namespace qavren {

/// A half-open range [start, end) of global unit numbers, which run over all chunks in order.
struct ChunkListAllocator_Range {
    uint64_t start = 0;
    uint64_t end = 0;

    /// Whether `other` lies within this range; an empty range at the same point as this empty one
    /// does not.
    bool Include(const ChunkListAllocator_Range& other) const;

    bool operator==(const ChunkListAllocator_Range&) const = default;
};

/// Hands out units of a row of chunks of different sizes, and touches no memory. A request takes
/// one run of units, which may go on from one chunk into the following wholly free ones, wrapping
/// from the last chunk to the first. Requests are numbered and can be moved; none is released
/// alone: the owner replaces the whole allocator.
class ChunkListAllocator {
public:
    using Range = ChunkListAllocator_Range;

    static constexpr uint64_t kNone = StubChunk::kNone;

    /// How a request would be placed from one chunk on; no chunks means that it would not fit.
    struct RowFit {
        uint64_t chunkCount = 0;
        uint64_t leftover = 0;  ///< Free units that the last chunk used would keep.

        bool operator==(const RowFit&) const = default;
    };

    /// `chunkSizes` in units; `unitSize` in bytes, which must not be 0.
    ChunkListAllocator(const std::vector<uint64_t>& chunkSizes, uint64_t unitSize);

    /// The number of a new request of `bytes` bytes, which takes at least one unit; none, with
    /// nothing changed, when it does not fit.
    std::optional<uint32_t> Allocate(uint64_t bytes);

    /// Moves request `id` to start at unit `newStart`. False, with nothing changed, when there is
    /// no such request or a unit that it would take is held by another one.
    bool Move(uint32_t id, uint64_t newStart);

    /// The starts and the ends of the request's ranges, one a chunk, in order. The request must
    /// exist.
    std::vector<uint64_t> GetStartUnit(uint32_t id) const { return DoGetUnit(id, true); }
    std::vector<uint64_t> GetEndUnit(uint32_t id) const { return DoGetUnit(id, false); }

    /// The free units of all chunks, cut to 32 bits.
    uint32_t AvailableUnit() const { return static_cast<uint32_t>(CountFreeUnits()); }

    /// The free units of each chunk.
    std::vector<uint64_t> AvailableBlocksInChunks() const;

    /// The chunk that holds a global unit, or kNone beyond the last unit.
    uint64_t GetChunkIndex(uint64_t unit) const;

    /// The pieces of a range in each chunk that it touches, in order. A range whose end lies before
    /// its start wraps past the last unit. An empty range gives one empty piece.
    std::vector<Range> MakeSubranges(Range range) const;

    /// How `count` units would be placed from the cursor of chunk `chunk` on: its free units, then
    /// whole following chunks, wrapping to chunk 0, each of which must be wholly free.
    RowFit TryToAllocateNUnitFromThisChunkInRow(uint64_t count, uint64_t chunk) const;

    /// The chunk from which `count` units are best placed: fewest chunks, then the tighter fit;
    /// kNone when there is none.
    uint64_t FindStartingChunk(uint64_t count) const;

    uint64_t GetUnitSize() const { return mUnitSize; }
    std::span<const StubChunk> GetChunks() const { return mChunks; }

    /// Where the next request is tried first; kNone before the first one.
    uint64_t GetCurrentChunkIndex() const { return mCurrentChunk; }

protected:
    /// For allocators built on this one. The chunks must keep their sizes.
    std::span<StubChunk> MutableChunks() { return mChunks; }
    void SetCurrentChunkIndex(uint64_t index) { mCurrentChunk = index; }

private:
    std::vector<uint64_t> DoGetUnit(uint32_t id, bool start) const;
    uint64_t CountFreeUnits() const;
    uint64_t GetTotalUnits() const { return mChunkStarts.back(); }

    /// The ranges that `count` units would take from chunk `first` on, each at its chunk's
    /// cursor; none when they would not be one run of free units.
    std::optional<std::vector<Range>> RangesFromCursors(uint64_t count, uint64_t first) const;

    /// The pieces of the run of `length` units from unit `start` on, wrapping past the last unit;
    /// none when it starts beyond the last unit or meets a chunk of no units.
    std::optional<std::vector<Range>> CutRun(uint64_t start, uint64_t length) const;

    /// Takes each range, which must be free, in its chunk, and makes that chunk the current one.
    void Take(const std::vector<Range>& ranges);

    /// Appends the pieces of a range that does not wrap.
    void AppendSubranges(Range range, std::vector<Range>& pieces) const;

    /// The chunk of a unit, and the unit's number within it.
    std::pair<uint64_t, uint64_t> Locate(uint64_t unit) const;

    uint64_t mUnitSize;
    uint32_t mNextId = 0;
    std::map<int32_t, std::vector<Range>> mRequests;  ///< Each a run of ranges, one a chunk.
    std::vector<StubChunk> mChunks;
    std::vector<uint64_t> mChunkStarts;  ///< One a chunk, then the number of all units.
    uint64_t mCurrentChunk = kNone;
};

}  // namespace qavren
