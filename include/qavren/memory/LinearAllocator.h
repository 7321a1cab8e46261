#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "qavren/memory/Heap.h"
#include "qavren/memory/Poison.h"

namespace qavren::memory {

/// An arena: memory is cut from pages and goes back to the system only when the arena dies.
/// Shared pages double from 8 KiB to 128 KiB, but when the first request fits a small page, the
/// first page is small in place of 8 KiB. A large request gets a page of its own.
/// For one thread at a time. A failed allocation is fatal.
class LinearAllocator {
public:
    static constexpr size_t kAlignment = 8;

    using Destructor = void (*)(void* object);

    struct Statistics {
        size_t requestedBytes = 0;  ///< Taken from the system.
        size_t remainingBytes = 0;  ///< Of shared pages, and not handed out.
        size_t pageCount = 0;
        size_t dedicatedPageCount = 0;
    };

    LinearAllocator() = default;
    LinearAllocator(const LinearAllocator&) = delete;
    LinearAllocator& operator=(const LinearAllocator&) = delete;

    /// Runs the registered destructors, the latest first.
    ~LinearAllocator();

    /// Uninitialised room for `count` objects.
    template <typename T = std::byte>
    T* allocate(size_t count = 1) {
        static_assert(alignof(T) <= kAlignment);
        return static_cast<T*>(allocImpl(ArrayBytes(count, sizeof(T))));
    }

    /// Makes an object that is destroyed with the arena, or earlier by runDestructorFor.
    /// Under AddressSanitizer any later use of a destroyed object is reported.
    template <typename T, typename... Arguments>
    T* create(Arguments&&... arguments) {
        T* const object = new (allocate<T>()) T(std::forward<Arguments>(arguments)...);
        if constexpr (!std::is_trivially_destructible_v<T>) {
            addToDestructionList([](void* doomed) { DestroyAndPoison(static_cast<T*>(doomed)); },
                                 object);
        }
        return object;
    }

    /// `size` uninitialised bytes, aligned to kAlignment. A request of 0 bytes gets the next free
    /// address, which the following request gets too.
    void* allocImpl(size_t size);

    /// As allocImpl, but null when the system cannot give the bytes, for requests whose size
    /// comes from outside.
    void* tryAllocImpl(size_t size);

    /// Has `destructor(object)` called when the arena dies. The entry takes 24 bytes of the arena.
    void addToDestructionList(Destructor destructor, void* object);

    /// Calls and forgets the destructor registered for `object`, if there is one.
    void runDestructorFor(void* object);

    /// Runs the destructor of `object`, and takes its bytes back if they were the last handed out
    /// from the current shared page. Any other object keeps its bytes.
    void rewindIfLastAlloc(void* object, size_t size);

    const Statistics& GetStatistics() const { return mStatistics; }

private:
    struct Page;
    struct DestructorEntry;

    /// Many arenas live briefly and take a few hundred bytes, as the contexts of a single layer's
    /// checks do. A page this small comes from the system allocator's cache of small blocks; an
    /// 8 KiB one first makes it merge the small blocks freed since, which costs far more.
    static constexpr size_t kSmallPageSize = 512;
    static constexpr size_t kFirstPageSize = 8 * 1024;
    static constexpr size_t kMaxPageSize = 128 * 1024;

    static std::byte* start(Page* page);

    bool fitsInCurrentPage(size_t size) const;
    void ensureNext(size_t size);
    void addSharedPage(size_t size);
    Page* newPage(size_t size);
    Page* newPage(size_t size, bool mayFail);
    /// Null when the system cannot give the page.
    Page* newDedicatedPage(size_t size, bool mayFail = false);

    size_t mPageSize = kFirstPageSize;
    size_t mInPageLimit = kFirstPageSize / 2;
    std::byte* mNext = nullptr;
    std::byte* mEnd = nullptr;  ///< Of the latest shared page.
    Page* mLastPage = nullptr;
    Page* mFirstPage = nullptr;
    DestructorEntry* mDestructors = nullptr;
    Statistics mStatistics;
};

}  // namespace qavren::memory
