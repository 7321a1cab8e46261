/*
 * Hands out runs of units from a row of chunks numbered as one line, so that a run may cross from
 * one chunk into the next and wrap from the last to the first. Allocate picks a first chunk, works
 * out the ranges and only then marks them through Take; Move cuts a new run, checks it and swaps
 * it for the old one. A request keeps its ranges in run order, and no range crosses the end of a
 * chunk. The choice of a chunk goes by free counts alone, so RangesFromCursors has to check the
 * positions afterwards.
 */
#include "qavren/memory/ChunkListAllocator.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren {

// An empty range does not include itself: {4, 4} in {4, 4} is false, though {0, 4} does include
// {4, 4}.
bool ChunkListAllocator_Range::Include(const ChunkListAllocator_Range& other) const {
    const bool within = start <= other.start && other.end <= end;
    const bool bothEmptyAtOnePoint = start >= other.end && other.start >= end;
    return within && !bothEmptyAtOnePoint;
}

ChunkListAllocator::ChunkListAllocator(const std::vector<uint64_t>& chunkSizes, uint64_t unitSize)
    : mUnitSize(unitSize) {
    QAVREN_CHECK_NE(unitSize, 0U);
    mChunks.reserve(chunkSizes.size());
    mChunkStarts.reserve(chunkSizes.size() + 1);
    // Holds one entry more than there are chunks, the last being the sum of all sizes: sizes 4, 0
    // and 6 give 0, 4, 4, 10.
    mChunkStarts.push_back(0);
    for (const uint64_t size : chunkSizes) {
        mChunks.emplace_back(size);
        mChunkStarts.push_back(mChunkStarts.back() + size);
    }
}

std::optional<uint32_t> ChunkListAllocator::Allocate(uint64_t bytes) {
    // Even a request for 0 bytes takes one unit, so no request has an empty run.
    const uint64_t count = std::max<uint64_t>(CeilDivide(bytes, mUnitSize), 1);
    uint64_t first = mCurrentChunk;
    // The chunk last allocated from goes first, and the full search runs only when no row starting
    // there has the room.
    if (TryToAllocateNUnitFromThisChunkInRow(count, first).chunkCount == 0) {
        first = FindStartingChunk(count);
        if (first == kNone) {
            return std::nullopt;
        }
    }
    std::optional<std::vector<Range>> ranges = RangesFromCursors(count, first);
    if (!ranges) {
        return std::nullopt;
    }

    // Nothing has changed up to here, so each earlier return leaves the chunks and the requests as
    // they were.
    Take(*ranges);
    const uint32_t id = mNextId++;
    const bool isNew = mRequests.emplace(static_cast<int32_t>(id), std::move(*ranges)).second;
    QAVREN_CHECK(isNew) << "Request numbers are used up";
    return id;
}

// Moves a request so that its run starts at `newStart`, keeping its length. Every check comes
// before the first change, so a false result leaves the request where it was.
bool ChunkListAllocator::Move(uint32_t id, uint64_t newStart) {
    const auto request = mRequests.find(static_cast<int32_t>(id));
    if (request == mRequests.end()) {
        return false;
    }
    std::vector<Range>& ranges = request->second;
    if (newStart == ranges.front().start) {
        return true;
    }

    // A request is one run, possibly wrapping: its length is the sum of its ranges.
    uint64_t length = 0;
    for (const Range& range : ranges) {
        length += range.end - range.start;
    }
    std::optional<std::vector<Range>> pieces = CutRun(newStart, length);
    if (!pieces) {
        return false;
    }

    // A piece that lies wholly within one of the request's own ranges is taken again; every
    // other piece must be free, also where it overlaps units of the request.
    for (const Range& piece : *pieces) {
        // With chunks of 4 units, a request of {2, 4} and {4, 8} moved to 4 becomes {4, 8} and {8,
        // 10}: the first piece is its own, the second must be free. A request of only {4, 6}
        // cannot move to 5, since {5, 7} is not within it and unit 5 is taken.
        const bool isOwn = std::ranges::any_of(
            ranges, [&piece](const Range& range) { return range.Include(piece); });
        const auto [index, start] = Locate(piece.start);
        if (!isOwn && !mChunks[index].IsFree(start, piece.end - piece.start)) {
            return false;
        }
    }

    // The old ranges are released first, because Take fails its check on units that are still
    // marked as taken.
    for (const Range& range : ranges) {
        const auto [index, start] = Locate(range.start);
        mChunks[index].DeallocateN(start, range.end - range.start);
    }
    Take(*pieces);
    ranges = std::move(*pieces);
    return true;
}

// An invalid chunk counts as 0 rather than being left out, so positions in the result match chunk
// indices.
std::vector<uint64_t> ChunkListAllocator::AvailableBlocksInChunks() const {
    std::vector<uint64_t> counts;
    counts.reserve(mChunks.size());
    for (const StubChunk& chunk : mChunks) {
        counts.push_back(chunk.IsValid() ? chunk.GetFreeCount() : 0);
    }
    return counts;
}

uint64_t ChunkListAllocator::GetChunkIndex(uint64_t unit) const {
    if (unit >= GetTotalUnits()) {
        return kNone;
    }
    // The last chunk that starts at or before the unit: chunks of no units start where the next
    // one does.
    const auto after = std::upper_bound(mChunkStarts.begin(), mChunkStarts.end() - 1, unit);
    return static_cast<uint64_t>(after - mChunkStarts.begin()) - 1;
}

// A range whose end lies before its start wraps: with 10 units in chunks of 4, 0 and 6, {8, 2}
// becomes {8, 10} and {0, 2}.
std::vector<ChunkListAllocator::Range> ChunkListAllocator::MakeSubranges(Range range) const {
    std::vector<Range> pieces;
    if (range.end < range.start) {
        QAVREN_CHECK_LE(range.start, GetTotalUnits());
        AppendSubranges({range.start, GetTotalUnits()}, pieces);
        AppendSubranges({0, range.end}, pieces);
    } else {
        AppendSubranges(range, pieces);
    }
    return pieces;
}

// Tells how many chunks in a row, the first included, `count` units would need, and how many free
// units the last of them would keep; a chunk count of 0 means no fit. With 2 units free in the
// first chunk and wholly free chunks of 4 behind it, 8 units give {3, 2}.
ChunkListAllocator::RowFit ChunkListAllocator::TryToAllocateNUnitFromThisChunkInRow(
    uint64_t count, uint64_t chunk) const {
    if (chunk >= mChunks.size() || !mChunks[chunk].IsValid() ||
        mChunks[chunk].GetFreeCount() == 0) {
        return {};
    }
    if (mChunks[chunk].GetFreeCount() >= count) {
        return {1, 0};
    }

    // A chunk of no units is wholly free, and gives nothing.
    uint64_t remainder = count - mChunks[chunk].GetFreeCount();
    for (uint64_t step = 1; step < mChunks.size(); ++step) {
        const StubChunk& next = mChunks[(chunk + step) % mChunks.size()];
        // The run has to pass through this chunk from its first unit, so a partly taken one ends
        // the row.
        if (!next.IsWhollyFree()) {
            return {};
        }
        const uint64_t given = std::min(next.GetFreeCount(), remainder);
        remainder -= given;
        if (remainder == 0) {
            return {step + 1, next.GetFreeCount() - given};
        }
    }
    return {};
}

// Picks the chunk whose row needs the fewest chunks, or kNone if no row fits.
uint64_t ChunkListAllocator::FindStartingChunk(uint64_t count) const {
    if (CountFreeUnits() < count) {
        return kNone;
    }

    uint64_t best = kNone;
    RowFit bestFit;
    for (uint64_t index = 0; index < mChunks.size(); ++index) {
        const StubChunk& chunk = mChunks[index];
        if (!chunk.IsValid() || chunk.GetFreeCount() == 0) {
            continue;
        }
        const RowFit fit = TryToAllocateNUnitFromThisChunkInRow(count, index);
        if (fit.chunkCount == 0) {
            continue;
        }

        bool isBetter = best == kNone || fit.chunkCount < bestFit.chunkCount;
        if (!isBetter && fit.chunkCount == bestFit.chunkCount) {
            // In a row, leave wholly free chunks whole; alone, fill the tighter chunk.
            const StubChunk& bestChunk = mChunks[best];
            // For 3 units, chunks with 5 and 3 free both fit alone, and the second wins. Among
            // longer rows, a start in a partly taken chunk is never displaced by a tie.
            isBetter = fit.chunkCount >= 2
                           ? bestChunk.IsWhollyFree() && fit.leftover < bestFit.leftover
                           : bestChunk.GetFreeCount() > chunk.GetFreeCount();
        }
        if (isBetter) {
            best = index;
            bestFit = fit;
        }
    }
    return best;
}

// Lists the starts or the ends of a request's ranges in run order, so both lists match index by
// index. An unknown id fails the check.
std::vector<uint64_t> ChunkListAllocator::DoGetUnit(uint32_t id, bool start) const {
    const auto request = mRequests.find(static_cast<int32_t>(id));
    QAVREN_CHECK(request != mRequests.end()) << "There is no request " << id;

    std::vector<uint64_t> units;
    units.reserve(request->second.size());
    for (const Range& range : request->second) {
        units.push_back(start ? range.start : range.end);
    }
    return units;
}

uint64_t ChunkListAllocator::CountFreeUnits() const {
    uint64_t count = 0;
    for (const StubChunk& chunk : mChunks) {
        count += chunk.IsValid() ? chunk.GetFreeCount() : 0;
    }
    return count;
}

void ChunkListAllocator::AppendSubranges(Range range, std::vector<Range>& pieces) const {
    uint64_t cut = range.start;
    for (const uint64_t chunkStart : mChunkStarts) {
        // The strict comparison with `cut` keeps a chunk of no units from producing an empty
        // piece: with starts 0, 4, 4, 10, {2, 8} is cut once, into {2, 4} and {4, 8}.
        if (cut < chunkStart && chunkStart < range.end) {
            pieces.push_back({cut, chunkStart});
            cut = chunkStart;
        }
    }
    pieces.push_back({cut, range.end});
}

std::optional<std::vector<ChunkListAllocator::Range>> ChunkListAllocator::RangesFromCursors(
    uint64_t count, uint64_t first) const {
    // Moves may have left taken units after a cursor; then a share may not be free, or may end
    // before its chunk does and so break the run.
    std::vector<Range> ranges;
    uint64_t remaining = count;
    for (uint64_t step = 0; step < mChunks.size() && remaining > 0; ++step) {
        const uint64_t index = (first + step) % mChunks.size();
        const StubChunk& chunk = mChunks[index];
        if (!chunk.IsValid() || chunk.GetFreeCount() == 0) {
            continue;
        }
        const uint64_t share = std::min(remaining, chunk.GetFreeCount());
        const uint64_t start = chunk.GetCursor();
        remaining -= share;
        const bool runsOn = remaining > 0;
        // In a chunk of 8 with its cursor at 4 and only unit 7 taken beyond it, a share of 3 is
        // free but ends at 7, so the run could not continue into the next chunk.
        if (!chunk.IsFree(start, share) || (runsOn && start + share != chunk.GetSize())) {
            return std::nullopt;
        }
        const uint64_t globalStart = mChunkStarts[index] + start;
        ranges.push_back({globalStart, globalStart + share});
    }
    if (remaining > 0) {
        return std::nullopt;
    }
    return ranges;
}

std::optional<std::vector<ChunkListAllocator::Range>> ChunkListAllocator::CutRun(
    uint64_t start, uint64_t length) const {
    const uint64_t total = GetTotalUnits();
    if (start >= total) {
        return std::nullopt;
    }
    const uint64_t end = start + length;
    const uint64_t firstChunk = GetChunkIndex(start);
    // The end is exclusive, hence the 1 taken off. With 10 units in total, a run of 4 from 8 ends
    // at 12, so its last unit is 1.
    const uint64_t lastChunk = GetChunkIndex((end > total ? end - total : end) - 1);
    if (lastChunk == kNone) {
        return std::nullopt;
    }
    for (uint64_t index = firstChunk;; index = (index + 1) % mChunks.size()) {
        if (!mChunks[index].IsValid()) {
            return std::nullopt;
        }
        if (index == lastChunk) {
            break;
        }
    }

    // Not through MakeSubranges: a run of all units would end where it starts, and be empty.
    std::vector<Range> pieces;
    AppendSubranges({start, std::min(end, total)}, pieces);
    if (end > total) {
        AppendSubranges({0, end - total}, pieces);
    }
    return pieces;
}

void ChunkListAllocator::Take(const std::vector<Range>& ranges) {
    for (const Range& range : ranges) {
        const auto [index, start] = Locate(range.start);
        // AllocateN answers with the chunk's cursor, which is a number even when the chunk has
        // just become full; kNone means that the range was not free.
        QAVREN_CHECK_NE(mChunks[index].AllocateN(start, range.end - range.start), kNone);
        // After several ranges this is the chunk where the run ends, and the next Allocate tries
        // it first.
        mCurrentChunk = index;
    }
}

// Needs a unit below the total, since kNone is no index into mChunkStarts.
std::pair<uint64_t, uint64_t> ChunkListAllocator::Locate(uint64_t unit) const {
    const uint64_t index = GetChunkIndex(unit);
    return {index, unit - mChunkStarts[index]};
}

}  // namespace qavren
