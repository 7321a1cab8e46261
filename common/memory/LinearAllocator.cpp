/*
 * Carves allocations one after another out of pages that are freed together when the arena goes.
 * Shared pages are appended to the page list and the last one is filled from mNext towards mEnd,
 * while large requests get dedicated pages at the front. Objects with destructors are recorded in
 * a second list, whose entries lie in the arena too. The newest allocation can be taken back.
 */
#include "qavren/memory/LinearAllocator.h"

#include <algorithm>
#include <cstdint>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/memory/Poison.h"

namespace qavren::memory {

/// The head of a page; its data follows.
struct LinearAllocator::Page {
    Page* next = nullptr;
};

struct LinearAllocator::DestructorEntry {
    Destructor destructor;
    void* object;
    DestructorEntry* next;
};

// Destructors run newest first and before any page is freed, because both the objects and the list
// entries lie in the pages.
LinearAllocator::~LinearAllocator() {
    // Unlink each entry first: a destructor may call back into the arena.
    while (mDestructors != nullptr) {
        const DestructorEntry* const entry = std::exchange(mDestructors, mDestructors->next);
        entry->destructor(entry->object);
    }
    while (mFirstPage != nullptr) {
        Free(std::exchange(mFirstPage, mFirstPage->next));
    }
}

void* LinearAllocator::allocImpl(size_t size) {
    QAVREN_CHECK_LE(size, static_cast<size_t>(PTRDIFF_MAX)) << "Cannot allocate that many bytes";
    const size_t rounded = AlignUp(size, kAlignment);

    std::byte* block = nullptr;
    // A large request gets its own page only if the current page has no room for it; that page's
    // remaining room then stays in use.
    if (rounded > mInPageLimit && !fitsInCurrentPage(rounded)) {
        block = start(newDedicatedPage(rounded));
    } else {
        ensureNext(rounded);
        block = std::exchange(mNext, mNext + rounded);
        mStatistics.remainingBytes -= rounded;
    }

    // Only the requested bytes are opened up, so the padding from rounding stays poisoned.
    Unpoison(block, size);
    return block;
}

void* LinearAllocator::tryAllocImpl(size_t size) {
    // The margin of kAlignment keeps the rounded size within PTRDIFF_MAX, so an excessive size
    // gives null here instead of failing the check in allocImpl.
    if (size > static_cast<size_t>(PTRDIFF_MAX) - kAlignment) {
        return nullptr;
    }
    const size_t rounded = AlignUp(size, kAlignment);
    if (rounded <= mInPageLimit || fitsInCurrentPage(rounded)) {
        return allocImpl(size);
    }
    Page* const page = newDedicatedPage(rounded, true);
    if (page == nullptr) {
        return nullptr;
    }
    Unpoison(start(page), size);
    return start(page);
}

void LinearAllocator::addToDestructionList(Destructor destructor, void* object) {
    static_assert(sizeof(DestructorEntry) == 24);
    // The new entry goes to the head of the list, which makes the destructors run in reverse
    // order.
    mDestructors = create<DestructorEntry>(DestructorEntry{destructor, object, mDestructors});
}

void LinearAllocator::runDestructorFor(void* object) {
    for (DestructorEntry** link = &mDestructors; *link != nullptr; link = &(*link)->next) {
        DestructorEntry* const entry = *link;
        if (entry->object == object) {
            *link = entry->next;
            // Read before the entry is poisoned, as it may not be touched afterwards.
            const Destructor destructor = entry->destructor;
            Poison(entry, sizeof(DestructorEntry));
            destructor(object);
            // The entry was allocated after its object, so taking it back first can make the
            // object the last allocation again, ready for rewindIfLastAlloc to take back.
            rewindIfLastAlloc(entry, sizeof(DestructorEntry));
            return;
        }
    }
}

// Runs the object's destructor, if one is recorded, and reclaims its bytes if nothing was
// allocated after it. Otherwise the bytes stay in use until the arena goes.
void LinearAllocator::rewindIfLastAlloc(void* object, size_t size) {
    runDestructorFor(object);
    if (mNext == nullptr) {
        return;
    }

    const size_t rounded = AlignUp(size, kAlignment);
    const size_t usedBytes = mNext - start(mLastPage);
    // Comparing with the used bytes first keeps mNext - rounded from pointing before the start of
    // the page.
    if (rounded <= usedBytes && mNext - rounded == object) {
        mNext -= rounded;
        mStatistics.remainingBytes += rounded;
        Poison(mNext, rounded);
    }
}

std::byte* LinearAllocator::start(Page* page) {
    return reinterpret_cast<std::byte*>(page) + AlignUp(sizeof(Page), kAlignment);
}

bool LinearAllocator::fitsInCurrentPage(size_t size) const {
    return mNext != nullptr && static_cast<size_t>(mEnd - mNext) >= size;
}

void LinearAllocator::ensureNext(size_t size) {
    if (fitsInCurrentPage(size)) {
        return;
    }
    // A page's size counts its head.
    const size_t smallPageRoom = kSmallPageSize - AlignUp(sizeof(Page), kAlignment);
    if (mLastPage == nullptr && size <= smallPageRoom) {
        addSharedPage(kSmallPageSize);
        return;
    }
    // The small page stands in for the first of the doubling pages.
    if (mLastPage != nullptr) {
        mPageSize = std::min(2 * mPageSize, kMaxPageSize);
        mInPageLimit = mPageSize / 2;
    }
    addSharedPage(mPageSize);
}

void LinearAllocator::addSharedPage(size_t size) {
    Page* const page = newPage(size);
    // In an empty list the new page becomes the first; otherwise it follows the last.
    Page*& link = mLastPage != nullptr ? mLastPage->next : mFirstPage;
    link = page;
    mLastPage = page;
    mNext = start(page);
    mEnd = reinterpret_cast<std::byte*>(page) + size;
    mStatistics.remainingBytes += size;
}

LinearAllocator::Page* LinearAllocator::newPage(size_t size) {
    return newPage(size, false);
}

LinearAllocator::Page* LinearAllocator::newPage(size_t size, bool mayFail) {
    const size_t bytes = AlignUp(sizeof(Page), kAlignment) + size;
    // Null can come back only when `mayFail` is set, since Allocate treats failure as fatal. The
    // statistics count a page only once it exists.
    void* const memory = mayFail ? TryAllocate(bytes) : Allocate(bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    mStatistics.requestedBytes += bytes;
    ++mStatistics.pageCount;

    auto* const page = new (memory) Page;
    Poison(start(page), size);
    return page;
}

LinearAllocator::Page* LinearAllocator::newDedicatedPage(size_t size, bool mayFail) {
    Page* const page = newPage(size, mayFail);
    if (page == nullptr) {
        return nullptr;
    }
    ++mStatistics.dedicatedPageCount;

    page->next = std::exchange(mFirstPage, page);
    // mNext stays null here, so the next small request still adds a shared page, linked behind
    // this one.
    if (mLastPage == nullptr) {
        mLastPage = page;
    }
    return page;
}

}  // namespace qavren::memory
