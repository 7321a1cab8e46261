/*
 * Checks StubChunk, which tracks the free and taken units of one chunk, and BitmapAllocator, which
 * serves bytes in whole blocks on top of such a chunk. The main check drives a StubChunk and the
 * plain model RowOfFlags through the same random takes and frees and compares them after each
 * step. The other tests fix by hand what the model leaves open, such as the exact cursor, chunks
 * of no units and fatal frees.
 */
#include "qavren/memory/StubChunk.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "qavren/memory/BitmapAllocator.h"

namespace qavren {
namespace {

using ::testing::HasSubstr;

// Means "no such unit"; RowOfFlags also uses it as a length larger than that of any run.
constexpr uint64_t kNone = StubChunk::kNone;

/// A chunk as a plain row of flags, whose best fit comes from listing every free run.
class RowOfFlags {
public:
    explicit RowOfFlags(uint64_t size) : mTaken(size) {}

    // The length of the run of free or of taken units that begins at `position`; 0 if that unit is
    // in the other state or lies past the end.
    uint64_t Run(uint64_t position, bool free) const {
        uint64_t end = position;
        while (end < mTaken.size() && mTaken[end] != free) {
            ++end;
        }
        return end - position;
    }

    uint64_t BestFit(uint64_t count) const {
        uint64_t best = kNone;
        uint64_t bestLength = kNone;
        for (uint64_t start = 0; start < mTaken.size(); ++start) {
            const uint64_t length = Run(start, true);
            // Looks only at the first unit of each free run, as a later one would make the run
            // seem shorter and the fit tighter. The strict comparison keeps the first of equal
            // runs.
            if (length >= count && length < bestLength && (start == 0 || mTaken[start - 1])) {
                best = start;
                bestLength = length;
            }
        }
        return best;
    }

    bool IsFree(uint64_t start, uint64_t count) const {
        return start + count <= mTaken.size() && Run(start, true) >= count;
    }

    void Mark(uint64_t start, uint64_t count, bool taken) {
        std::fill_n(mTaken.begin() + static_cast<ptrdiff_t>(start), count, taken);
    }

    uint64_t FreeCount() const { return std::count(mTaken.begin(), mTaken.end(), false); }
    // The number of taken units at the front is also the index of the first free one; a full row
    // gives its size.
    uint64_t FirstFree() const { return Run(0, false); }

private:
    std::vector<bool> mTaken;
};

TEST(StubChunk, AgreesWithARowOfFlags) {
    // A fixed seed makes each run repeat the same steps, so a failure can be reproduced.
    std::mt19937 random(3);
    for (const uint64_t size : {1, 63, 64, 65, 200}) {
        SCOPED_TRACE(size);
        StubChunk chunk(size);
        RowOfFlags row(size);
        std::vector<std::pair<uint64_t, uint64_t>> taken;

        for (int step = 0; step < 3000; ++step) {
            const auto choice = random() % 3;
            if (choice == 0) {
                const uint64_t count = 1 + random() % 12;
                const uint64_t start = row.BestFit(count);
                ASSERT_EQ(chunk.AllocateMostFit(count), start);
                if (start != kNone) {
                    row.Mark(start, count, true);
                    taken.emplace_back(start, count);
                }
            } else if (choice == 1) {
                // Reaches up to two units past the last one, so takes that begin or end outside
                // the chunk are tried too and must fail.
                const uint64_t start = random() % (size + 2);
                const uint64_t count = 1 + random() % 8;
                const bool isFree = row.IsFree(start, count);
                ASSERT_EQ(chunk.IsFree(start, count), isFree);
                ASSERT_EQ(chunk.AllocateN(start, count) != kNone, isFree);
                if (isFree) {
                    row.Mark(start, count, true);
                    taken.emplace_back(start, count);
                }
            } else if (!taken.empty()) {
                // Frees exactly what one earlier take got, since freeing a unit that is not taken
                // is fatal.
                const size_t index = random() % taken.size();
                const auto [start, count] = taken[index];
                chunk.DeallocateN(start, count);
                row.Mark(start, count, false);
                taken.erase(taken.begin() + static_cast<ptrdiff_t>(index));
            }

            ASSERT_EQ(chunk.GetFreeCount(), row.FreeCount());
            // The cursor may lag behind the first free unit but must not pass it, or free units
            // would be missed.
            ASSERT_LE(chunk.GetCursor(), row.FirstFree());
            // Includes the position just past the end, where both runs are empty.
            const uint64_t position = random() % (size + 1);
            ASSERT_EQ(chunk.CountContinuousBlocks<true>(position), row.Run(position, true));
            ASSERT_EQ(chunk.CountContinuousBlocks<false>(position), row.Run(position, false));
        }
    }
}

TEST(StubChunk, TakesTheFirstOfTheSmallestRunsThatFit) {
    StubChunk chunk(14);
    // The walls leave free runs of 5, 3 and 3 units at 0, 6 and 10. The two exact fits go first,
    // then the run of 5, which keeps 2 units, too few for a fourth take.
    for (const uint64_t wall : {5, 9, 13}) {
        chunk.AllocateN(wall, 1);
    }

    EXPECT_EQ(chunk.AllocateMostFit(3), 6U);
    EXPECT_EQ(chunk.AllocateMostFit(3), 10U);
    EXPECT_EQ(chunk.AllocateMostFit(3), 0U);
    EXPECT_EQ(chunk.AllocateMostFit(3), kNone);
    EXPECT_EQ(chunk.GetFreeCount(), 2U);
}

TEST(StubChunk, MovesItsCursorPastATakeAtItOrToTheFirstFreeUnit) {
    struct Take {
        uint64_t start;
        uint64_t count;
        uint64_t cursor;  ///< Returned.
    };
    // A take at the cursor moves it past the take, even onto a taken unit (the third and the
    // seventh); any other take moves it to the first free unit.
    const Take kTakes[] = {
        {4, 2, 0}, {0, 2, 2}, {2, 2, 4}, {4, 1, kNone}, {7, 1, 6}, {6, 0, 6}, {6, 1, 7}, {3, 0, 7},
    };

    StubChunk chunk(8);
    for (const auto& [start, count, cursor] : kTakes) {
        // AllocateN returns the new cursor, not the start of the take as AllocateMostFit does.
        // After the third take the cursor is at 4, so the take at 7 moves it to 6, the first free
        // unit.
        EXPECT_EQ(chunk.AllocateN(start, count), cursor) << start << " " << count;
    }
    EXPECT_EQ(chunk.GetFreeCount(), 0U);

    // Freeing units before the cursor pulls it back to them; the take without a start then begins
    // there, at 5, and ends at 7.
    chunk.DeallocateN(5, 2);
    EXPECT_EQ(chunk.GetCursor(), 5U);
    EXPECT_EQ(chunk.AllocateN(2), 7U);
}

TEST(StubChunk, AChunkOfNoUnitsGivesNothing) {
    StubChunk chunk(0);
    EXPECT_FALSE(chunk.IsValid());
    EXPECT_EQ(chunk.GetCursor(), kNone);
    EXPECT_EQ(chunk.AllocateMostFit(1), kNone);
    EXPECT_EQ(chunk.AllocateN(0, 1), kNone);
    EXPECT_EQ(chunk.CountContinuousBlocks<true>(0), 0U);

    chunk.Init(70);
    EXPECT_TRUE(chunk.IsValid());
    // A request for no units succeeds but takes none, so the 70 units still fit after it.
    EXPECT_EQ(chunk.AllocateMostFit(0), 0U);
    EXPECT_EQ(chunk.AllocateMostFit(70), 0U);
    EXPECT_EQ(chunk.GetFreeCount(), 0U);

    // Reset frees the units but keeps the size, whereas Init sets a new one.
    chunk.Reset();
    EXPECT_EQ(chunk.GetCursor(), 0U);
    EXPECT_TRUE(chunk.IsFree(0, 70));

    chunk.Init(0);
    EXPECT_FALSE(chunk.IsValid());
    EXPECT_EQ(chunk.GetFreeCount(), 0U);
}

TEST(StubChunkDeathTest, FreeingUnitsThatAreNotTakenIsFatal) {
    StubChunk chunk(4);
    chunk.AllocateN(0, 2);
    // The first range is half taken, the second runs past the chunk's end. The message names the
    // end as one past the last unit.
    EXPECT_DEATH(chunk.DeallocateN(1, 2), HasSubstr("Units 1 to 3 are not all taken"));
    EXPECT_DEATH(chunk.DeallocateN(0, 5), HasSubstr("Units 0 to 5 are not all taken"));
}

TEST(BitmapAllocator, ServesBytesInWholeBlocksByBestFit) {
    BitmapAllocator<256> pool(1000);
    // 1000 bytes are rounded up to four blocks of 256.
    EXPECT_EQ(pool.GetBlocks().GetSize(), 4U);

    EXPECT_EQ(pool.Allocate(1), 0U);
    EXPECT_EQ(pool.Allocate(300), 256U);
    pool.Deallocate(0);
    EXPECT_EQ(pool.Allocate(200), 0U);
    // 257 bytes need two blocks in a row, and only the one at 768 is free.
    EXPECT_EQ(pool.Allocate(257), kNone);
    EXPECT_EQ(pool.Allocate(256), 768U);

    // Deallocate gets no size: the pool knows that 300 bytes took two blocks and frees both, so
    // 512 bytes fit there again.
    pool.Deallocate(256);
    EXPECT_EQ(pool.Allocate(512), 256U);
}

TEST(BitmapAllocator, AnEmptyRequestTakesABlockOfItsOwn) {
    BitmapAllocator<512> pool(2048);
    // Without a block of its own, an empty request would share its offset with the next one, and
    // freeing either would free both.
    const uint64_t empty = pool.Allocate(0);
    const uint64_t full = pool.Allocate(512);
    EXPECT_NE(empty, full);

    pool.Deallocate(empty);
    EXPECT_EQ(pool.GetBlocks().GetFreeCount(), 3U);
    pool.Deallocate(full);
    EXPECT_EQ(pool.GetBlocks().GetFreeCount(), 4U);

    EXPECT_EQ(BitmapAllocator<512>(0).Allocate(0), kNone);
}

TEST(BitmapAllocatorDeathTest, FreeingAnOffsetThatWasNotHandedOutIsFatal) {
    BitmapAllocator<256> pool(1024);
    pool.Allocate(512);
    // Offset 256 lies inside the allocation at 0 but does not start one.
    EXPECT_DEATH(pool.Deallocate(256), HasSubstr("Nothing is allocated at 256"));
}

}  // namespace
}  // namespace qavren
