/*
 * Tests the intrusive list together with the traits that customize it. One traits class keeps a
 * tagged owner word, a count and a tally of transfers; another counts and destroys elements in
 * place; the default one does neither. A long random run compares three lists with standard ones
 * after each edit, and the shorter tests fix single operations such as removal, splicing and
 * erasure. A shared counter of living items reveals elements that were leaked or deleted twice.
 */
#include "qavren/common/IntrusiveList.h"

#include <gmock/gmock.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace qavren {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// An element that counts how many of its kind are alive.
struct Item : ilist_node<Item> {
    // The constructor and destructor keep the number of living items in step. Copying an Item
    // would bypass this constructor and upset the count, so the tests create each one from a
    // value.
    explicit Item(int initialValue) : value(initialValue) { ++sAlive; }
    ~Item() { --sAlive; }

    int value;
    // The untagged owner address, or null while the item is in no list.
    const void* owner = nullptr;

    static inline int sAlive = 0;
};

/// Keeps an owner word whose low three bits are tags, and the count of elements. Each element
/// points to the owner, without the tags.
struct OwnedListTraits : ilist_traits<Item> {
    // Three tag bits need an owner address that is a multiple of eight; otherwise masking would
    // cut off part of the address.
    static constexpr uintptr_t kTagBits = 7;

    // The default word gives a null owner, for tests in which ownership does not matter.
    explicit OwnedListTraits(uintptr_t ownerWord = 0) : mOwnerWord(ownerWord) {}

    // Clears the tag: a word of 0x1006 yields the address 0x1000, the same as 0x1001 does.
    const void* GetOwner() const { return reinterpret_cast<const void*>(mOwnerWord & ~kTagBits); }
    size_t GetNodeCount() const { return mCount; }

    void OnAdd(Item& item) {
        item.owner = GetOwner();
        ++mCount;
    }

    void OnRemove(Item& item) {
        item.owner = nullptr;
        --mCount;
    }

    /// Lists of one owner can be two lists, so the count moves whenever the source is another one.
    void transferNodesFromList(OwnedListTraits& source, ilist_iterator<Item> first,
                               ilist_iterator<Item> last) {
        // Counted before the test for the same list, so that the tests can tell whether the hook
        // was called at all, even when it has nothing to update.
        ++mTransfers;
        // Within one list, owner and count are already right.
        if (&source == this) {
            return;
        }
        for (; first != last; ++first) {
            // Not guarded by a comparison of owners: two lists with the same owner still have
            // separate counts, and both must change.
            first->owner = GetOwner();
            --source.mCount;
            ++mCount;
        }
    }

    uintptr_t mOwnerWord;
    size_t mCount = 0;
    int mTransfers = 0;
};

using OwnedList = iplist<Item, OwnedListTraits>;

std::vector<int> ValuesOf(const OwnedList& list) {
    std::vector<int> values;
    for (const Item& item : list) {
        values.push_back(item.value);
    }
    return values;
}

/// An intrusive list beside the standard list that it must equal.
struct MirroredList {
    // The owner word passes through the list's constructor to its traits.
    explicit MirroredList(uintptr_t ownerWord) : actual(ownerWord) {}

    auto ActualAt(size_t index) { return std::next(actual.begin(), index); }
    auto ExpectedAt(size_t index) { return std::next(expected.begin(), index); }

    void Check() const {
        std::list<int> forwards;
        for (const Item& item : actual) {
            forwards.push_back(item.value);
            // Compares with the untagged owner, so lists that differ only in their tags expect the
            // same pointer.
            ASSERT_EQ(item.owner, actual.GetOwner());
        }
        std::list<int> backwards;
        // Follows the back links from the tail to the null before the head; an empty list has no
        // tail, so it starts at null.
        for (const Item* item = actual.empty() ? nullptr : &actual.back(); item != nullptr;
             item = item->getPrevNode()) {
            backwards.push_front(item->value);
        }
        ASSERT_EQ(forwards, expected);
        ASSERT_EQ(backwards, expected);
        ASSERT_EQ(actual.size(), expected.size());
    }

    OwnedList actual;
    std::list<int> expected;
};

TEST(IntrusiveList, BehavesLikeAStandardListAndKeepsItsOwnersAndCounts) {
    std::mt19937 random(2);
    // Only the addresses matter. The elements lie eight bytes apart, which leaves the low three
    // bits of an eight-byte aligned address free for a tag.
    const std::array<uint64_t, 2> owners{};
    // The last two lists share an owner and differ in their tags.
    const auto ownerWord = [&](size_t index, uintptr_t tag) {
        return reinterpret_cast<uintptr_t>(&owners[index]) | tag;
    };
    // The owner words carry tags 0, 1 and 6, so the run covers splices between different owners,
    // between lists of one owner, and within one list.
    MirroredList lists[] = {MirroredList(ownerWord(0, 0)), MirroredList(ownerWord(1, 1)),
                            MirroredList(ownerWord(1, 6))};

    for (int step = 0; step < 3000; ++step) {
        MirroredList& to = lists[random() % 3];
        MirroredList& from = lists[random() % 3];
        // Positions run from 0 to the size inclusive, so the end is drawn too, and an empty list
        // gives 0 without a division by zero.
        const size_t position = random() % (to.expected.size() + 1);
        const size_t first = random() % (from.expected.size() + 1);
        const size_t last = first + random() % (from.expected.size() - first + 1);
        // The standard list does not allow a range to be moved into itself, so such draws are
        // skipped; the position right behind the range is fine.
        const bool overlaps = &to == &from && first <= position && position < last;

        const auto choice = random() % 10;
        if (choice < 4) {
            to.actual.insert(to.ActualAt(position), new Item(step));
            to.expected.insert(to.ExpectedAt(position), step);
        } else if (choice == 4) {
            from.actual.erase(from.ActualAt(first), from.ActualAt(last));
            from.expected.erase(from.ExpectedAt(first), from.ExpectedAt(last));
        } else if (choice == 5 && first != last) {
            // A named iterator is needed because the removal changes it to point to the next
            // element.
            auto removed = from.ActualAt(first);
            // The list gives up ownership here, and the smart pointer frees the item at the end of
            // this branch, before the living items are counted.
            const std::unique_ptr<Item> item(from.actual.remove(removed));
            ASSERT_EQ(item->owner, nullptr);
            ASSERT_EQ(item->value, *from.ExpectedAt(first));
            from.expected.erase(from.ExpectedAt(first));
            // After the erasure, the index that held the removed element holds its successor or is
            // the end, and the iterator must agree.
            ASSERT_EQ(removed, from.ActualAt(first));
        } else if (choice == 6 && first != last) {
            to.actual.splice(to.ActualAt(position), from.actual, from.ActualAt(first));
            to.expected.splice(to.ExpectedAt(position), from.expected, from.ExpectedAt(first));
        } else if (choice == 7 && &to != &from) {
            // Splicing a whole list into itself is undefined for the standard list, so this branch
            // requires two different ones. Otherwise the draw falls through to the range splice.
            to.actual.splice(to.ActualAt(position), from.actual);
            to.expected.splice(to.ExpectedAt(position), from.expected);
        } else if (!overlaps) {
            to.actual.splice(to.ActualAt(position), from.actual, from.ActualAt(first),
                             from.ActualAt(last));
            to.expected.splice(to.ExpectedAt(position), from.expected, from.ExpectedAt(first),
                               from.ExpectedAt(last));
        }
        ASSERT_NO_FATAL_FAILURE(to.Check());
        ASSERT_NO_FATAL_FAILURE(from.Check());
        // Items live only inside the three lists at this point, so a higher number means a leak
        // and a lower one a deletion too many.
        ASSERT_EQ(Item::sAlive,
                  static_cast<int>(lists[0].expected.size() + lists[1].expected.size() +
                                   lists[2].expected.size()));
    }
}

TEST(IntrusiveList, LinksANewHeadBeforeTheOldOne) {
    OwnedList list;
    // Inserting at the end of an empty list makes this element both head and tail; the next
    // insertion must replace it as head and leave it as tail.
    Item* const old = &*list.insert(list.end(), new Item(2));
    Item* const head = &*list.insert(list.begin(), new Item(1));

    EXPECT_EQ(&list.front(), head);
    EXPECT_EQ(head->getPrevNode(), nullptr);
    EXPECT_EQ(old->getPrevNode(), head);
    EXPECT_EQ(list.getNextNode(*head), old);
    EXPECT_EQ(list.getNextNode(*old), nullptr);
    EXPECT_EQ(&list.back(), old);
}

TEST(IntrusiveList, InsertsAfterAndHandsBackWhatItRemoves) {
    OwnedList list;
    OwnedList other;
    other.push_back(new Item(0));
    // An empty list appends, whatever the position.
    const auto first = list.insertAfter(other.begin(), new Item(1));
    // Inserted before the middle element exists, so the insertion that follows has to link between
    // two neighbours rather than append.
    list.insertAfter(first, new Item(3));
    auto position = list.insertAfter(first, new Item(2));
    EXPECT_THAT(ValuesOf(list), ElementsAre(1, 2, 3));

    const std::unique_ptr<Item> removed(list.remove(position));

    EXPECT_EQ(removed->value, 2);
    EXPECT_EQ(removed->getPrevNode(), nullptr);
    EXPECT_EQ(removed->owner, nullptr);
    EXPECT_EQ(position->value, 3);
    EXPECT_EQ(list.getNextNode(*first), &*position);
    EXPECT_EQ(list.size(), 2U);
}

TEST(IntrusiveList, RemovingTheLastElementsKeepsTheEndInPlace) {
    OwnedList list;
    list.push_back(new Item(1));
    list.push_back(new Item(2));

    auto last = std::prev(list.end());
    // Removing the tail moves the iterator on to the end, which must still lead back to the
    // element that is now last.
    delete list.remove(last);
    EXPECT_EQ(last, list.end());
    EXPECT_EQ(list.back().value, 1);
    EXPECT_EQ(&*std::prev(list.end()), &list.front());

    // This overload takes the element itself, and removing the only one must reset head and tail,
    // or the later push would link to freed memory.
    delete list.remove(list.front());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ(list.size(), 0U);

    list.push_back(new Item(3));
    EXPECT_THAT(ValuesOf(list), ElementsAre(3));
}

TEST(IntrusiveList, SplicingAWholeListMovesOwnersAndCount) {
    // An int alone guarantees less alignment than the three tag bits require.
    alignas(8) int firstOwner = 0;
    alignas(8) int secondOwner = 0;
    // Tag 5 sets bits that the owner stored in the items must not contain.
    OwnedList target(reinterpret_cast<uintptr_t>(&firstOwner) | 5);
    OwnedList source(reinterpret_cast<uintptr_t>(&secondOwner));
    target.push_back(new Item(1));
    target.push_back(new Item(4));
    source.push_back(new Item(2));
    source.push_back(new Item(3));

    target.splice(std::next(target.begin()), source);

    EXPECT_THAT(ValuesOf(target), ElementsAre(1, 2, 3, 4));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(target.size(), 4U);
    EXPECT_EQ(source.size(), 0U);
    for (const Item& item : target) {
        EXPECT_EQ(item.owner, &firstOwner);
    }

    // An empty source changes nothing, and calls no hook.
    target.splice(target.begin(), source);
    // The one call comes from the first splice; the empty one must return before it reaches the
    // traits.
    EXPECT_EQ(target.mTransfers, 1);
}

TEST(IntrusiveList, SplicingWithinAListKeepsOwnersAndCount) {
    alignas(8) int owner = 0;
    OwnedList list(reinterpret_cast<uintptr_t>(&owner));
    for (int value = 1; value <= 4; ++value) {
        list.push_back(new Item(value));
    }

    // Moves the elements from index 2 to the end in front of the head, turning 1, 2, 3, 4 into 3,
    // 4, 1, 2.
    list.splice(list.begin(), list, std::next(list.begin(), 2), list.end());
    EXPECT_THAT(ValuesOf(list), ElementsAre(3, 4, 1, 2));
    EXPECT_EQ(list.size(), 4U);
    EXPECT_EQ(list.front().getPrevNode(), nullptr);
    for (const Item& item : list) {
        EXPECT_EQ(item.owner, &owner);
    }

    // A single element moved to its own place, or to the place after it, stays.
    const auto second = std::next(list.begin());
    // Three splices that move nothing: the element before itself, before its successor, and an
    // empty range. Unlinking first would lose the position in the first case, so they have to be
    // recognized early, and none of them reaches the hook.
    list.splice(second, list, second);
    list.splice(std::next(second), list, second);
    list.splice(second, list, second, second);
    EXPECT_THAT(ValuesOf(list), ElementsAre(3, 4, 1, 2));
    EXPECT_EQ(list.mTransfers, 1);
}

/// Keeps the count only, and ends the lives of erased elements in place: their memory is not the
/// list's.
struct CountingTraits : ilist_traits<Item> {
    size_t GetNodeCount() const { return mCount; }
    void OnAdd(Item&) { ++mCount; }
    void OnRemove(Item&) { --mCount; }

    void transferNodesFromList(CountingTraits& source, ilist_iterator<Item> first,
                               ilist_iterator<Item> last) {
        if (&source != this) {
            // The range is measured by walking it, while its links still run from first to last.
            const auto moved = static_cast<size_t>(std::distance(first, last));
            source.mCount -= moved;
            mCount += moved;
        }
    }

    void Delete(Item& item) {
        // The value is recorded first, because the item may not be read once it has been
        // destroyed.
        mDeleted.push_back(item.value);
        std::destroy_at(&item);
    }

    size_t mCount = 0;
    std::vector<int> mDeleted;
};

TEST(IntrusiveList, ErasesThroughTheTraits) {
    // Raw storage for four items, aligned for Item and declared before the lists so that it
    // outlives them.
    alignas(Item) std::byte storage[4][sizeof(Item)];
    iplist<Item, CountingTraits> list;
    iplist<Item, CountingTraits> other;
    for (int value = 0; value < 4; ++value) {
        (value < 2 ? list : other).push_back(new (storage[value]) Item(value));
    }

    // The second list holds 2 and 3, and its head moves over, leaving 0, 1, 2 in the first and
    // only 3 in the second.
    list.splice(list.end(), other, other.begin());
    EXPECT_EQ(list.size(), 3U);
    EXPECT_EQ(other.size(), 1U);

    // Erasing returns the position after what was erased: the new head here, and the end for the
    // whole range below.
    const auto afterFirst = list.erase(list.begin());
    EXPECT_EQ(afterFirst, list.begin());
    const auto afterAll = list.erase(list.begin(), list.end());
    EXPECT_EQ(afterAll, list.end());
    EXPECT_THAT(list.mDeleted, ElementsAre(0, 1, 2));
    EXPECT_EQ(list.size(), 0U);

    other.clear();
    // Clearing goes through the traits as well, so no element is passed to the ordinary delete,
    // which would be invalid for this storage.
    EXPECT_THAT(other.mDeleted, ElementsAre(3));
    EXPECT_EQ(Item::sAlive, 0);
}

TEST(IntrusiveList, CountsByWalkingWhenTheTraitsDoNot) {
    {
        // The inner block ends the list's life before the last check, which shows that its
        // destructor deletes the elements still linked.
        iplist<Item> list;
        EXPECT_EQ(list.size(), 0U);
        list.push_back(new Item(1));
        list.push_back(new Item(2));
        EXPECT_EQ(list.size(), 2U);
        EXPECT_EQ(Item::sAlive, 2);
    }
    EXPECT_EQ(Item::sAlive, 0);
}

}  // namespace
}  // namespace qavren
