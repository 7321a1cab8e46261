/*
 * Checks LinearAllocator, an arena that serves requests from shared pages of growing size and
 * gives large ones a page of their own, and MMapAllocator, which unmaps the pages it has adopted.
 * Most arena checks compare the statistics before and after a request, as the growth of
 * requestedBytes shows whether a page was made and how large it is. Witness objects record the
 * order of destruction, and Mapping asks the system whether pages still exist.
 */
#include "qavren/memory/LinearAllocator.h"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/memory/MMapAllocator.h"

namespace qavren::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What requestedBytes grows by for a page beyond the page's size: a page of 512 adds 520.
constexpr size_t kLinkBytes = 8;

struct Request {
    size_t bytes;
    size_t newPageSize;  ///< Of the page made for the request; 0 for none.
    bool dedicated;
};

struct RequestCase {
    const char* name;
    std::vector<Request> requests;
};

/// A request from a shared page gets the bytes that follow the previous one, unless it needs a
/// new page. The arena counts the page sizes in, and the rounded requests from them out.
TEST(LinearAllocator, PlacesEachRequestByItsSizeAndWhatIsLeft) {
    // Each case starts a new arena, so its first request also decides the first page: 512 if the
    // request fits there, 8192 if it is too large for that but within the limit of 4096, and a
    // dedicated page above the limit.
    const RequestCase kCases[] = {
        {"small first",
         {
             {8, 512, false},
             {496, 0, false},    // The rest of the small page.
             {8, 16384, false},  // The small page stood in for the first 8 KiB one.
         }},
        {"first too large for the small page",
         {
             {512, 8192, false},  // The small page holds 504 beside its head.
             {4097, 0, false},    // Above the limit of 4096, but it fits.
             {4096, 16384, false},
             {8192, 0, false},  // The limit has grown to 8192.
             {8193, 8200, true},
             {4088, 0, false},  // The rest of the shared page, which the one above left alone.
             {0, 0, false},
             {1, 32768, false},
         }},
        {"large first",
         {
             {5000, 5000, true},
             {16, 16384, false},
             {4097, 0, false},
         }},
        {"empty first", {{0, 512, false}, {8, 0, false}, {8, 0, false}}},
        // Only a shared page raises the limit.
        {"two large first", {{4097, 4104, true}, {4104, 4104, true}, {8, 16384, false}}},
    };

    for (const auto& [name, requests] : kCases) {
        SCOPED_TRACE(name);
        LinearAllocator arena;
        // Has to stay a view of the arena's live counts, because the loop reads it before and
        // after each request.
        const auto& statistics = arena.GetStatistics();
        size_t sharedBytes = 0;
        size_t dedicatedPages = 0;
        // Where the next request from the current shared page must land. In each case a shared
        // page is made before this is compared, so the null is not used.
        std::byte* next = nullptr;

        for (const auto& [bytes, newPageSize, dedicated] : requests) {
            SCOPED_TRACE(bytes);
            const size_t requestedBefore = statistics.requestedBytes;
            auto* const block = static_cast<std::byte*>(arena.allocImpl(bytes));

            const size_t newPageBytes = newPageSize == 0 ? 0 : newPageSize + kLinkBytes;
            EXPECT_EQ(statistics.requestedBytes - requestedBefore, newPageBytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0U);
            if (dedicated) {
                ++dedicatedPages;
                // A dedicated page leaves the current shared page alone: neither its next free
                // byte nor the shared tally changes.
                continue;
            }
            if (newPageSize == 0) {
                // After an empty request `next` has not moved, so the following request gets the
                // same address.
                EXPECT_EQ(block, next);
            }
            // What is left in a shared page stays counted after the arena goes on to a new one.
            // The first case ends at 512 - 8 - 496 + 16384 - 8 = 16384.
            sharedBytes += newPageSize;
            sharedBytes -= AlignUp(bytes, 8);
            next = block + AlignUp(bytes, 8);
        }
        EXPECT_EQ(statistics.remainingBytes, sharedBytes);
        EXPECT_EQ(statistics.dedicatedPageCount, dedicatedPages);
    }
}

TEST(LinearAllocator, ARequestTheSystemCannotGiveFailsWhenAllowedTo) {
    LinearAllocator arena;
    // No system gives an exabyte; the arena stays usable.
    EXPECT_EQ(arena.tryAllocImpl(size_t{1} << 60), nullptr);
    // Rounding this size up to a multiple of 8 would overflow; it must give null, not a tiny
    // block.
    EXPECT_EQ(arena.tryAllocImpl(SIZE_MAX), nullptr);
    void* const small = arena.tryAllocImpl(64);
    ASSERT_NE(small, nullptr);
    std::memset(small, 1, 64);
    // Larger than the largest shared page of 128 KiB, so it gets a page of its own. Both blocks
    // are written in full to show that the memory is really there.
    void* const dedicated = arena.tryAllocImpl(256 * 1024);
    ASSERT_NE(dedicated, nullptr);
    std::memset(dedicated, 1, 256 * 1024);
}

TEST(LinearAllocator, AllocatesNothingUntilAsked) {
    const LinearAllocator arena;
    EXPECT_EQ(arena.GetStatistics().requestedBytes, 0U);
    EXPECT_EQ(arena.GetStatistics().pageCount, 0U);
}

TEST(LinearAllocator, SharedPagesDoubleUpTo128KiB) {
    LinearAllocator arena;
    std::vector<size_t> pageSizes;
    for (int request = 0; request < 64; ++request) {
        const size_t requestedBefore = arena.GetStatistics().requestedBytes;
        arena.allocImpl(4096);
        if (arena.GetStatistics().requestedBytes != requestedBefore) {
            pageSizes.push_back(arena.GetStatistics().requestedBytes - requestedBefore -
                                kLinkBytes);
        }
    }

    // With 8 bytes of each page used by its head, the pages hold 1, 3, 7, 15 and 31 requests of
    // 4096 bytes. That makes 57, and the last 7 go into a second page of 128 KiB.
    EXPECT_THAT(pageSizes, ElementsAre(8192, 16384, 32768, 65536, 131072, 131072));
    EXPECT_EQ(arena.GetStatistics().pageCount, 6U);
}

TEST(LinearAllocator, RewindsOnlyTheLastRequest) {
    LinearAllocator arena;
    void* const first = arena.allocImpl(12);
    void* const second = arena.allocImpl(20);
    const size_t remaining = arena.GetStatistics().remainingBytes;

    // `first` is no longer the last request, so nothing is given back; doing so would hand out
    // bytes that `second` still uses.
    arena.rewindIfLastAlloc(first, 12);
    EXPECT_EQ(arena.GetStatistics().remainingBytes, remaining);

    arena.rewindIfLastAlloc(second, 20);
    // The 20 bytes were rounded up to 24, and the whole 24 come back.
    EXPECT_EQ(arena.GetStatistics().remainingBytes, remaining + 24);
    EXPECT_EQ(arena.allocImpl(24), second);

    // Above the limit of 4096, so it has its own page. Rewinding it must not move the shared
    // page's position, which still follows the 24 bytes at `second`.
    void* const dedicated = arena.allocImpl(9000);
    arena.rewindIfLastAlloc(dedicated, 9000);
    EXPECT_EQ(arena.allocImpl(8), static_cast<std::byte*>(second) + 24);
}

/// Records its own destruction.
class Witness {
public:
    Witness(std::vector<std::string>& destroyed, std::string name)
        : mDestroyed(destroyed), mName(std::move(name)) {}
    ~Witness() { mDestroyed.push_back(mName); }

private:
    // Held by reference, so the vector must outlive the arena; the tests declare it first for that
    // reason.
    std::vector<std::string>& mDestroyed;
    std::string mName;
};

TEST(LinearAllocator, DestroysEachObjectOnceTheLatestFirst) {
    std::vector<std::string> destroyed;
    {
        LinearAllocator arena;
        arena.create<Witness>(destroyed, "a");
        Witness* const b = arena.create<Witness>(destroyed, "b");
        arena.create<Witness>(destroyed, "c");
        arena.create<int>(1);

        // The second call finds nothing left to destroy. When the arena dies, "c" and "a" follow
        // in reverse order of creation, without "b".
        arena.runDestructorFor(b);
        arena.runDestructorFor(b);
        EXPECT_THAT(destroyed, ElementsAre("b"));
    }
    EXPECT_THAT(destroyed, ElementsAre("b", "c", "a"));
}

TEST(LinearAllocator, RewindingAnObjectDestroysIt) {
    std::vector<std::string> destroyed;
    LinearAllocator arena;
    // Opens the shared page first, so that the count taken next is not changed by a new page.
    arena.allocImpl(8);
    const size_t remaining = arena.GetStatistics().remainingBytes;

    Witness* const witness = arena.create<Witness>(destroyed, "a");
    // Must give back all that create took, since the count returns to its earlier value, and the
    // next request gets the same address.
    arena.rewindIfLastAlloc(witness, sizeof(Witness));

    EXPECT_THAT(destroyed, ElementsAre("a"));
    EXPECT_EQ(arena.GetStatistics().remainingBytes, remaining);
    EXPECT_EQ(arena.allocImpl(8), witness);
}

TEST(LinearAllocatorDeathTest, AnOverflowingSizeIsFatal) {
    LinearAllocator arena;
    // The first size overflows when multiplied by the 8 bytes of an element, the second when
    // rounded up to a multiple of 8: SIZE_MAX - 3 would become 0.
    EXPECT_DEATH(arena.allocate<uint64_t>(SIZE_MAX / 4), HasSubstr("Cannot allocate"));
    EXPECT_DEATH(arena.allocImpl(SIZE_MAX - 3), HasSubstr("Cannot allocate"));
}

TEST(LinearAllocatorDeathTest, BytesThatHoldNoObjectCannotBeTouched) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "Only AddressSanitizer sees it";
#else
    LinearAllocator arena;
    auto* const text = arena.create<std::string>("long enough to be kept on the heap");
    arena.allocImpl(1);
    arena.runDestructorFor(text);
    EXPECT_DEATH(static_cast<void>(text->size()), HasSubstr("use-after-poison"));

    // Volatile keeps the compiler from dropping writes whose result is not read. Five bytes take
    // up eight, yet the three of padding are poisoned too, so writing bytes[5] is caught.
    auto* const bytes = static_cast<volatile char*>(arena.allocImpl(5));
    bytes[4] = 1;
    EXPECT_DEATH(bytes[5] = 1, HasSubstr("use-after-poison"));

    arena.rewindIfLastAlloc(const_cast<char*>(bytes), 5);
    EXPECT_DEATH(bytes[0] = 1, HasSubstr("use-after-poison"));
#endif
}

/// Anonymous pages, unmapped at the end of the scope unless something else did it before.
class Mapping {
public:
    explicit Mapping(size_t size)
        : mSize(size),
          mAddress(
              mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~Mapping() {
        // Skips pages that the allocator under test has already unmapped.
        if (IsMapped()) {
            munmap(mAddress, mSize);
        }
    }

    std::byte* Address() const { return static_cast<std::byte*>(mAddress); }

    // msync fails with ENOMEM when part of the range is not mapped; any other error still means
    // that the pages exist.
    bool IsMapped() const { return msync(mAddress, mSize, MS_ASYNC) == 0 || errno != ENOMEM; }

private:
    size_t mSize;
    void* mAddress;
};

TEST(MMapAllocator, UnmapsWhatItOwnsWhenItDies) {
    const auto pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const Mapping first(pageSize);
    const Mapping second(2 * pageSize);
    ASSERT_TRUE(first.IsMapped() && second.IsMapped());
    {
        MMapAllocator<std::byte> owner;
        owner.Adopt(first.Address(), pageSize);
        owner.Adopt(second.Address(), 2 * pageSize);
        // The system call itself rejects a length of 0, and a failed unmapping is fatal, so a null
        // block has to be passed over.
        owner.Munmap(nullptr, 0);
    }
    EXPECT_FALSE(first.IsMapped());
    EXPECT_FALSE(second.IsMapped());
}

TEST(MMapAllocatorDeathTest, AFailedUnmappingIsFatal) {
    const MMapAllocator<std::byte> owner;
    const Mapping mapping(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    // munmap needs an address at a page boundary, so one byte further on makes it fail with the
    // pages still mapped.
    EXPECT_DEATH(owner.Munmap(mapping.Address() + 1, 1),
                 HasSubstr("Check failed: ::munmap(p, size) == 0 (::munmap(p, size)=-1, 0=0) \n"));
}

}  // namespace
}  // namespace qavren::memory
