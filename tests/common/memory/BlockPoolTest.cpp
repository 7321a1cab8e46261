#include "qavren/memory/BlockPool.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstring>

namespace qavren::memory {
namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

TEST(BlockPool, HandsAReleasedBlockToTheNextRequestThatItFits) {
    BlockPool pool(64 * kPage);
    void* const first = pool.Allocate(10 * kPage + 1);
    ASSERT_NE(first, nullptr);
    std::memset(first, 7, 10 * kPage + 1);
    pool.Release(first);
    EXPECT_EQ(pool.GetKeptBytes(), 11 * kPage);

    // Less than half of the kept block: a mapping of its own. Then one that fits well.
    void* const small = pool.Allocate(5 * kPage);
    void* const again = pool.Allocate(9 * kPage);
    EXPECT_NE(small, first);
    EXPECT_EQ(again, first);
    EXPECT_EQ(pool.GetKeptBytes(), 0);
    // Handed out again, its bytes are those of the new request.
    std::memset(again, 1, 9 * kPage);
    pool.Release(small);
    pool.Release(again);
    EXPECT_EQ(pool.GetKeptBytes(), 16 * kPage);
}

TEST(BlockPool, KeepsNoMoreThanItsBoundAndIgnoresForeignBlocks) {
    BlockPool pool(4 * kPage);
    void* const kept = pool.Allocate(3 * kPage);
    void* const unmapped = pool.Allocate(2 * kPage);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(unmapped, nullptr);
    pool.Release(kept);
    pool.Release(unmapped);
    EXPECT_EQ(pool.GetKeptBytes(), 3 * kPage);

    int local = 0;
    pool.Release(&local);
    pool.Release(kept);  // already released
    EXPECT_EQ(pool.GetKeptBytes(), 3 * kPage);
}

}  // namespace
}  // namespace qavren::memory
