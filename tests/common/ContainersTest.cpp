/*
 * Tests three containers against simple references. SmallVector and the intrusive list each go
 * through long random edit sequences beside their standard counterpart, with the contents compared
 * after every step, while shorter tests pin down capacities, moves and returned positions.
 * ArrayRef is checked for equality by content. The list tests use a traits class whose hooks stamp
 * each element with its owner and keep a count, so a hook that is skipped or called twice shows up
 * in the comparison.
 */
#include <gmock/gmock.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/IntrusiveList.h"
#include "qavren/common/SmallVector.h"

namespace qavren {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(SmallVector, GrowsByTheRuleOfItsElementType) {
    SmallVector<uint32_t, 5> numbers(5, 7);
    EXPECT_EQ(numbers.capacity(), 5U);
    numbers.push_back(8);
    // A full vector of numbers grows from 5 to 2 * 5 + 1 = 11, while the full vector of strings
    // below goes from 4 to 8.
    EXPECT_EQ(numbers.capacity(), 11U);

    SmallVector<std::string, 4> texts(4);
    texts.emplace_back("fifth");
    EXPECT_EQ(texts.capacity(), 8U);
}

TEST(SmallVector, AMoveTakesAHeapBufferAndLeavesInlineRoom) {
    SmallVector<std::unique_ptr<int>, 2> source;
    source.push_back(std::make_unique<int>(1));
    // One element fits the inline room of two, so there is no heap buffer to hand over: the
    // element itself is moved, and the source keeps its inline capacity.
    auto target = std::move(source);
    EXPECT_EQ(source.capacity(), 2U);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(*target[0], 1);

    // Three elements exceed the inline room, so they live on the heap. The move must pass on that
    // same buffer, which the pointer comparison shows, and it leaves the source with capacity 0
    // rather than 2.
    source.resize(3);
    const auto* buffer = source.data();
    target = std::move(source);
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(source.capacity(), 0U);

    // A vector left without capacity must still be usable: its first insertion allocates room for
    // four.
    source.emplace_back();
    EXPECT_EQ(source.capacity(), 4U);
}

/// Applies the same random edits to a small vector and to a standard one. Whatever is added comes
/// out of the small vector itself, so a read after growth shows.
template <typename T>
void CompareWithStandardVector(T (*makeValue)(size_t)) {
    // The fixed seed repeats the same edits on every run, so a failure can be reproduced.
    std::mt19937 random(1);
    for (int round = 0; round < 200; ++round) {
        SmallVector<T, 3> actual{makeValue(random())};
        std::vector<T> expected{actual[0]};

        while (!expected.empty() && expected.size() < 40) {
            const size_t first = random() % expected.size();
            // The range may be empty but never passes the end: with five elements and first = 3,
            // last is 3, 4 or 5. The loop condition keeps the vector non-empty, so first always
            // names a real element.
            const size_t last = first + random() % (expected.size() - first + 1);
            const size_t position = random() % (expected.size() + 1);
            // A standard vector may not insert a range of its own elements, so the reference
            // inserts from this copy, while the small vector is given iterators into itself.
            const std::vector<T> range(expected.begin() + first, expected.begin() + last);

            switch (random() % 6) {
                case 0:
                    actual.push_back(actual[first]);
                    expected.push_back(expected[first]);
                    break;
                case 1:
                    actual.insert(actual.begin() + position, actual.begin() + first,
                                  actual.begin() + last);
                    expected.insert(expected.begin() + position, range.begin(), range.end());
                    break;
                case 2:
                    actual.erase(actual.begin() + first, actual.begin() + last);
                    expected.erase(expected.begin() + first, expected.begin() + last);
                    break;
                case 3:
                    // Since last lies between 0 and the size, this can shrink the vector to two
                    // elements or grow it by up to two, with new elements value-initialized.
                    actual.resize(last + 2);
                    expected.resize(last + 2);
                    break;
                case 4:
                    // The reference goes first, so that expected[position] already holds the new
                    // value when the small vector copies it.
                    expected.insert(expected.begin() + position, makeValue(random()));
                    actual.insert(actual.begin() + position, expected[position]);
                    break;
                default:
                    // Makes a copy and assigns the temporary back, which must leave the contents
                    // as they were.
                    actual = SmallVector<T, 3>(actual);
            }
            ASSERT_THAT(actual, ElementsAreArray(expected));
        }
    }
}

TEST(SmallVector, BehavesLikeAStandardVector) {
    CompareWithStandardVector<size_t>([](size_t seed) { return seed; });
    // Strings that own heap memory exercise construction, moving and destruction, which plain
    // numbers cannot reveal.
    CompareWithStandardVector<std::string>(
        [](size_t seed) { return "too long to be stored inline " + std::to_string(seed); });
}

TEST(SmallVectorDeathTest, ASizeThatOverflowsIsFatal) {
    SmallVector<uint64_t, 1> numbers;
    // A quarter of SIZE_MAX elements at eight bytes each needs about twice what size_t can hold,
    // so the byte count would wrap if it were multiplied unchecked. The statement runs in a child
    // process, and the test itself goes on.
    EXPECT_DEATH(numbers.reserve(SIZE_MAX / 4), HasSubstr("Cannot allocate"));
}

TEST(ArrayRef, ComparesContentsWhateverHoldsThem) {
    const int array[] = {1, 2, 3};
    const ArrayRef<int> view = array;

    EXPECT_TRUE(view == (std::vector{1, 2, 3}));
    EXPECT_TRUE(view == (SmallVector<int, 2>{1, 2, 3}));
    EXPECT_FALSE(view == ArrayRef<int>(array, 2));
    // The array behind the braces is a temporary that lives until the end of the full expression,
    // long enough for this comparison but not for a stored view.
    EXPECT_FALSE(view == ArrayRef<int>({1, 2, 4}));
}

// Item points to the traits and the traits handle Items, so one of them has to be declared ahead.
struct OwningTraits;

struct Item : ilist_node<Item> {
    explicit Item(int initialValue) : value(initialValue) {}

    int value;
    // Null while the item is in no list; set and cleared by the hooks below.
    const OwningTraits* owner = nullptr;
};

struct OwningTraits : ilist_traits<Item> {
    void OnAdd(Item& item) {
        item.owner = this;
        ++count;
    }

    void OnRemove(Item& item) {
        item.owner = nullptr;
        --count;
    }

    void OnTransfer(OwningTraits& source, ilist_iterator<Item> first, ilist_iterator<Item> last) {
        for (; first != last; ++first) {
            // Removal from the source comes before the addition here. When both are the same list
            // the count goes, say, from 5 to 4 and back to 5, and the owner ends up set rather
            // than null.
            source.OnRemove(*first);
            OnAdd(*first);
        }
    }

    size_t GetNodeCount() const { return count; }

    size_t count = 0;
};

/// An intrusive list beside the standard list that it must equal.
struct MirroredList {
    auto ActualAt(size_t index) { return std::next(actual.begin(), index); }
    auto ExpectedAt(size_t index) { return std::next(expected.begin(), index); }

    // The assertions return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void Check() const {
        std::list<int> forwards;
        for (const Item& item : actual) {
            forwards.push_back(item.value);
            // The list converts to its traits base, so its address can be compared with the
            // pointer that the hook stored.
            ASSERT_EQ(item.owner, &actual);
        }
        std::list<int> backwards;
        // Walks the previous links from the tail until the head's null, which finds a wrong back
        // link that the forward walk would miss.
        for (const Item* item = actual.empty() ? nullptr : &actual.back(); item != nullptr;
             item = item->getPrevNode()) {
            backwards.push_front(item->value);
        }
        ASSERT_EQ(forwards, expected);
        ASSERT_EQ(backwards, expected);
        ASSERT_EQ(actual.size(), expected.size());
    }

    iplist<Item, OwningTraits> actual;
    std::list<int> expected;
};

TEST(IntrusiveList, BehavesLikeAStandardListAndKeepsItsOwners) {
    std::mt19937 random(2);
    MirroredList lists[2];

    for (int step = 0; step < 2000; ++step) {
        MirroredList& to = lists[random() % 2];
        MirroredList& from = lists[random() % 2];
        const size_t position = random() % (to.expected.size() + 1);
        const size_t first = random() % (from.expected.size() + 1);
        const size_t last = first + random() % (from.expected.size() - first + 1);
        // Splicing a range to a place inside itself is undefined for the standard list. With first
        // = 1 and last = 3, positions 1 and 2 are excluded, while 3, just behind the range, is
        // allowed.
        const bool overlaps = &to == &from && first <= position && position < last;

        const auto choice = random() % 8;
        // Half of the steps insert, which keeps the lists filled against the erasures. A single
        // splice drawn with an empty range falls through to the range splice, where moving nothing
        // is valid.
        if (choice < 4) {
            to.actual.insert(to.ActualAt(position), new Item(step));
            to.expected.insert(to.ExpectedAt(position), step);
        } else if (choice == 4) {
            from.actual.erase(from.ActualAt(first), from.ActualAt(last));
            from.expected.erase(from.ExpectedAt(first), from.ExpectedAt(last));
        } else if (choice == 5 && first != last) {
            to.actual.splice(to.ActualAt(position), from.actual, from.ActualAt(first));
            to.expected.splice(to.ExpectedAt(position), from.expected, from.ExpectedAt(first));
        } else if (!overlaps) {
            to.actual.splice(to.ActualAt(position), from.actual, from.ActualAt(first),
                             from.ActualAt(last));
            to.expected.splice(to.ExpectedAt(position), from.expected, from.ExpectedAt(first),
                               from.ExpectedAt(last));
        }
        ASSERT_NO_FATAL_FAILURE(to.Check());
        ASSERT_NO_FATAL_FAILURE(from.Check());
    }
}

TEST(IntrusiveList, InsertsAfterAndHandsBackWhatItRemoves) {
    iplist<Item> list;
    // The list is empty, so a default-constructed iterator is accepted as the position.
    const auto first = list.insertAfter({}, new Item(1));
    list.insertAfter(first, new Item(3));
    auto position = list.insertAfter(first, new Item(2));

    // Removing unlinks the element without deleting it, so the caller must take ownership. It also
    // moves the iterator passed in on to the next element, here the one with value 3.
    const std::unique_ptr<Item> removed(list.remove(position));

    EXPECT_EQ(removed->value, 2);
    EXPECT_EQ(removed->getPrevNode(), nullptr);
    EXPECT_EQ(position->value, 3);
    EXPECT_EQ(list.getNextNode(*first), &*position);
    EXPECT_EQ(list.getNextNode(*position), nullptr);
    EXPECT_EQ(list.size(), 2U);
}

}  // namespace
}  // namespace qavren
