/*
 * Checks how ChunkListAllocator hands out numbered units that run on from chunk to chunk: where a
 * first request lands, how later ones continue from the current chunk, and how a request moves.
 * The placement table builds a fresh PresetAllocator for each row, with units taken straight from
 * the chunks before the first request. The tables of requests and of moves run on one allocator,
 * so each row starts from the state the rows before it left, and their order matters. Ranges are
 * half open: {2, 6} holds units 2 to 5.
 */
#include "qavren/memory/ChunkListAllocator.h"

#include <gmock/gmock.h>

#include <optional>
#include <vector>

namespace qavren {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Range = ChunkListAllocator::Range;
using RowFit = ChunkListAllocator::RowFit;

constexpr uint64_t kNone = ChunkListAllocator::kNone;
// Requests are made in bytes and served in units, so 17 bytes take two units of 16.
constexpr uint64_t kUnitSize = 16;

/// An allocator whose chunks have their first units taken by hand.
class PresetAllocator : public ChunkListAllocator {
public:
    // Units taken here belong to no request: they get no id, and the next Allocate is still the
    // first one the allocator sees.
    PresetAllocator(const std::vector<uint64_t>& sizes, const std::vector<uint64_t>& taken)
        : ChunkListAllocator(sizes, kUnitSize) {
        for (size_t index = 0; index < taken.size(); ++index) {
            MutableChunks()[index].AllocateN(taken[index]);
        }
    }

    /// The ranges of a new request of `count` units; none when it fails.
    std::optional<std::vector<Range>> AllocateUnits(uint64_t count) {
        // Multiplying by the unit size makes the request exactly `count` units, with no rounding.
        const auto id = Allocate(count * kUnitSize);
        if (!id) {
            return std::nullopt;
        }
        std::vector<Range> ranges;
        const auto starts = GetStartUnit(*id);
        const auto ends = GetEndUnit(*id);
        // Starts and ends are parallel: entry i of both describes the piece of the request that
        // lies in one chunk.
        for (size_t index = 0; index < starts.size(); ++index) {
            ranges.push_back({starts[index], ends[index]});
        }
        return ranges;
    }
};

struct PlacementCase {
    const char* name;
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> taken;  ///< From the start of each chunk.
    uint64_t count;
    std::optional<std::vector<Range>> ranges;
};

TEST(ChunkListAllocator, PlacesAFirstRequestInTheFewestAndTightestChunks) {
    // Unit numbers count through the chunks. In the second row chunk 1 covers units 4 to 7 and has
    // two taken, so its free run is 6 to 8, an exact fit. In the fourth, chunks 2 and 3 have 3 + 4
    // free and leave one unit, where chunks 0 and 1 would leave two. A row can go on only into a
    // chunk whose first unit is free, so three chunks with 3 free units apiece cannot serve 4.
    const PlacementCase kCases[] = {
        {"the fewest chunks", {2, 8}, {0, 0}, 4, {{{2, 6}}}},
        {"the tighter chunk", {4, 4, 4}, {0, 2, 1}, 2, {{{6, 8}}}},
        {"the first of equals", {4, 4}, {1, 1}, 2, {{{1, 3}}}},
        {"a row that leaves less", {4, 4, 4, 4}, {0, 0, 1, 0}, 6, {{{9, 12}, {12, 15}}}},
        {"the first of equal rows", {4, 4, 4}, {0, 0, 0}, 6, {{{0, 4}, {4, 6}}}},
        {"a row that wraps", {4, 4, 4}, {0, 3, 0}, 6, {{{8, 12}, {0, 2}}}},
        {"over a chunk of no units", {4, 0, 4}, {2, 0, 0}, 6, {{{2, 4}, {4, 8}}}},
        {"only into wholly free chunks", {4, 4, 4}, {1, 1, 1}, 4, std::nullopt},
        {"more than is free", {4, 4}, {4, 0}, 5, std::nullopt},
        {"no chunks", {}, {}, 1, std::nullopt},
    };

    for (const auto& [name, sizes, taken, count, ranges] : kCases) {
        SCOPED_TRACE(name);
        PresetAllocator allocator(sizes, taken);
        // Read before the request, since a success lowers it by `count` and a failure must leave
        // it as it was.
        const uint32_t available = allocator.AvailableUnit();

        EXPECT_EQ(allocator.AllocateUnits(count), ranges);
        EXPECT_EQ(allocator.AvailableUnit(), ranges ? available - count : available);
    }
}

// A RowFit gives the chunks a row would use and the units left free in the last of them. Six units
// from chunk 1 take 1 + 4 + 1, wrapping round to chunk 0, which keeps 3: {3, 3}. From chunk 0 the
// row breaks at once, as chunk 1 starts with a taken unit. A default RowFit means that the request
// does not fit.
TEST(ChunkListAllocator, TellsHowARequestWouldRunFromAChunk) {
    const PresetAllocator allocator({4, 4, 4}, {0, 3, 0});

    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(1, 1), (RowFit{1, 0}));
    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(2, 1), (RowFit{2, 3}));
    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(6, 1), (RowFit{3, 3}));
    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(6, 2), (RowFit{2, 2}));
    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(6, 0), RowFit{});
    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(10, 1), RowFit{});
    EXPECT_EQ(allocator.TryToAllocateNUnitFromThisChunkInRow(1, kNone), RowFit{});
    // Starting at chunk 2 needs two chunks, starting at chunk 1 needs three, so chunk 2 wins.
    EXPECT_EQ(allocator.FindStartingChunk(6), 2U);
}

TEST(ChunkListAllocator, GoesOnFromTheCurrentChunkAndNumbersTheRequests) {
    ChunkListAllocator allocator({8, 8}, kUnitSize);
    struct Request {
        uint64_t bytes;
        std::vector<uint64_t> starts;
        std::vector<uint64_t> ends;
    };
    // An empty request still takes one unit. The last one needs 8 units and is split 3 + 5 from
    // the cursor, although chunk 1 alone could hold it: the search for the tightest place is for
    // the first request.
    const Request kRequests[] = {
        {0, {0}, {1}}, {1, {1}, {2}}, {16, {2}, {3}}, {17, {3}, {5}}, {128, {5, 8}, {8, 13}},
    };

    uint32_t expectedId = 0;
    for (const auto& [bytes, starts, ends] : kRequests) {
        const auto id = allocator.Allocate(bytes);
        ASSERT_EQ(id, expectedId++);
        EXPECT_EQ(allocator.GetStartUnit(*id), starts);
        EXPECT_EQ(allocator.GetEndUnit(*id), ends);
    }
    EXPECT_EQ(allocator.GetCurrentChunkIndex(), 1U);
    EXPECT_THAT(allocator.AvailableBlocksInChunks(), ElementsAre(0, 3));

    // Three units are left, so four fail. The failure uses up no number: the request after it gets
    // the id that was next.
    EXPECT_EQ(allocator.Allocate(4 * kUnitSize), std::nullopt);
    EXPECT_EQ(allocator.AvailableUnit(), 3U);
    EXPECT_EQ(allocator.Allocate(3 * kUnitSize), expectedId);
}

TEST(ChunkListAllocator, ARequestThatMeetsUnitsLeftByAMoveFailsAndChangesNothing) {
    // The free units after the cursor are not one run.
    ChunkListAllocator holed({8}, 1);
    // The requests take units 0 to 1 and 2 to 3. Moving the first to 6 leaves 0 to 1 and 4 to 5
    // free: four units, but no run of three.
    const uint32_t first = *holed.Allocate(2);
    holed.Allocate(2);
    ASSERT_TRUE(holed.Move(first, 6));
    EXPECT_EQ(holed.Allocate(3), std::nullopt);
    EXPECT_EQ(holed.AvailableUnit(), 4U);
    const auto id = holed.Allocate(2);
    ASSERT_TRUE(id);
    EXPECT_THAT(holed.GetStartUnit(*id), ElementsAre(0));

    // The free run after the cursor ends before the chunk does, and the request would go on.
    ChunkListAllocator broken({8, 8}, 1);
    broken.Allocate(2);
    const uint32_t second = *broken.Allocate(2);
    ASSERT_TRUE(broken.Move(second, 6));
    // Units 2 to 5 are free, but 6 is taken, so the row cannot reach chunk 1. The request fails
    // even though chunk 1 has 8 free units.
    EXPECT_EQ(broken.Allocate(6), std::nullopt);
    EXPECT_THAT(broken.AvailableBlocksInChunks(), ElementsAre(4, 8));
}

TEST(ChunkListAllocator, MovesARequestOntoFreeUnitsOnly) {
    ChunkListAllocator allocator({4, 4}, 1);
    const uint32_t moved = *allocator.Allocate(2);
    const uint32_t other = *allocator.Allocate(1);

    struct Move {
        uint64_t newStart;
        bool succeeds;
        std::vector<uint64_t> starts;
        std::vector<uint64_t> ends;
        std::vector<uint64_t> available;
    };
    // The target must be free, with one exception: moving a request to where it already starts
    // succeeds. Units 2 and 1 fail because `other` holds unit 2, and 8 lies past the last unit.
    // From 7 the request wraps round to unit 0.
    const Move kMoves[] = {
        {0, true, {0}, {2}, {1, 4}},        {2, false, {0}, {2}, {1, 4}},
        {3, true, {3, 4}, {4, 5}, {2, 3}},  {4, false, {3, 4}, {4, 5}, {2, 3}},  // Over itself.
        {7, true, {7, 0}, {8, 1}, {2, 3}},  {1, false, {7, 0}, {8, 1}, {2, 3}},
        {8, false, {7, 0}, {8, 1}, {2, 3}},
    };
    for (const auto& [newStart, succeeds, starts, ends, available] : kMoves) {
        SCOPED_TRACE(newStart);
        EXPECT_EQ(allocator.Move(moved, newStart), succeeds);
        EXPECT_EQ(allocator.GetStartUnit(moved), starts);
        EXPECT_EQ(allocator.GetEndUnit(moved), ends);
        EXPECT_EQ(allocator.AvailableBlocksInChunks(), available);
    }

    // Moving units into chunk 1 did not make it the current chunk.
    EXPECT_EQ(allocator.GetCurrentChunkIndex(), 0U);
    EXPECT_THAT(allocator.GetStartUnit(other), ElementsAre(2));
    // An id that was not handed out makes Move return false, whereas GetStartUnit ends the
    // process.
    EXPECT_FALSE(allocator.Move(other + 1, 0));
}

TEST(ChunkListAllocator, MovesNoRequestOverAChunkOfNoUnits) {
    ChunkListAllocator allocator({4, 0, 4}, 1);
    const uint32_t id = *allocator.Allocate(3);
    // The row would need units 2 to 4, which lie on both sides of the empty chunk; unit 2 is also
    // still the request's own.
    EXPECT_FALSE(allocator.Move(id, 2));
    EXPECT_TRUE(allocator.Move(id, 4));
    EXPECT_THAT(allocator.GetStartUnit(id), ElementsAre(4));
    EXPECT_THAT(allocator.AvailableBlocksInChunks(), ElementsAre(4, 0, 1));
}

TEST(ChunkListAllocator, CutsRangesAtChunkStarts) {
    const ChunkListAllocator allocator({4, 0, 4, 4}, 1);
    struct Cut {
        Range range;
        std::vector<Range> pieces;
    };
    // An end below the start means that the range wraps past the last unit: {10, 2} becomes 10 to
    // 12 and 0 to 2. A start at the very end, 12, gives an empty first piece. An empty range stays
    // one piece.
    const Cut kCuts[] = {
        {{1, 10}, {{1, 4}, {4, 8}, {8, 10}}},
        {{4, 8}, {{4, 8}}},
        {{5, 5}, {{5, 5}}},
        {{10, 2}, {{10, 12}, {0, 2}}},
        {{12, 3}, {{12, 12}, {0, 3}}},
    };
    for (const auto& [range, pieces] : kCuts) {
        EXPECT_THAT(allocator.MakeSubranges(range), ElementsAreArray(pieces))
            << range.start << " " << range.end;
    }

    // Chunks 1 and 2 both start at unit 4; the unit belongs to chunk 2, which has units.
    const std::pair<uint64_t, uint64_t> kChunkOfUnit[] = {
        {0, 0}, {3, 0}, {4, 2}, {7, 2}, {8, 3}, {11, 3}, {12, kNone}, {kNone, kNone},
    };
    for (const auto& [unit, chunk] : kChunkOfUnit) {
        EXPECT_EQ(allocator.GetChunkIndex(unit), chunk) << unit;
    }
}

TEST(ChunkListAllocatorRange, IncludesWhatLiesWithinItButNotAnEmptyRangeAtItsOwnPoint) {
    struct Inclusion {
        Range outer;
        Range inner;
        bool included;
    };
    // An empty inner range counts as included even at the outer end, as {6, 6} in {2, 6}. An empty
    // outer range includes nothing, not even itself.
    const Inclusion kInclusions[] = {
        {{2, 6}, {3, 5}, true},  {{2, 6}, {2, 6}, true},  {{2, 6}, {1, 3}, false},
        {{2, 6}, {5, 7}, false}, {{2, 6}, {6, 6}, true},  {{2, 6}, {2, 2}, true},
        {{4, 4}, {4, 4}, false}, {{4, 4}, {3, 5}, false},
    };
    for (const auto& [outer, inner, included] : kInclusions) {
        EXPECT_EQ(outer.Include(inner), included)
            << outer.start << " " << outer.end << " " << inner.start << " " << inner.end;
    }
}

TEST(ChunkListAllocatorDeathTest, AskingForARequestThatDoesNotExistIsFatal) {
    const ChunkListAllocator allocator({4}, 1);
    EXPECT_DEATH(allocator.GetStartUnit(0), HasSubstr("There is no request 0"));
    EXPECT_DEATH(static_cast<void>(ChunkListAllocator({4}, 0)),
                 HasSubstr("Check failed: unitSize != 0U"));
}

}  // namespace
}  // namespace qavren
