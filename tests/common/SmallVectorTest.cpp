/*
 * Tests SmallVector, which keeps a few elements inside itself and moves to the heap when they no
 * longer fit, and ArrayRef, a view of elements held elsewhere. Exact capacities and buffer
 * addresses are compared, so the growth rule and the choice between taking a buffer and moving
 * elements are part of what is fixed here. A randomized test holds the edits against std::vector,
 * and death tests cover requests for memory that cannot be met.
 */
#include "qavren/common/SmallVector.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qavren/common/ArrayRef.h"

namespace qavren {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Integers grow to twice the capacity plus one, 5 to 11 and 4 to 9, while strings go from 4 to 8.
// A change to either growth rule shows up here.
TEST(SmallVector, GrowsByTheRuleOfItsElementType) {
    SmallVector<uint32_t, 5> numbers(5, 7);
    EXPECT_EQ(numbers.capacity(), 5U);
    numbers.push_back(8);
    EXPECT_EQ(numbers.capacity(), 11U);

    SmallVector<uint32_t, 4> four(4);
    four.emplace_back();
    EXPECT_EQ(four.capacity(), 9U);

    SmallVector<std::string, 4> texts(4);
    texts.emplace_back("fifth");
    EXPECT_EQ(texts.capacity(), 8U);
}

TEST(SmallVector, ACopyTooLargeForItsTargetGrowsItToTheSourceSizeAtLeast) {
    const SmallVector<uint32_t, 8> numbers(7, 1);
    SmallVector<uint32_t, 2> podVector;
    // The base class reference hides the inline size, so vectors with different inline sizes can
    // be assigned to each other.
    SmallVectorImpl<uint32_t>& podTarget = podVector;
    podTarget = numbers;
    // Growing from 2 by the rule would give 5, too few for 7 elements, so the source size decides.
    // The strings below end at 8 instead.
    EXPECT_EQ(podTarget.capacity(), 7U);

    const SmallVector<std::string, 8> texts(7, "text");
    SmallVector<std::string, 2> vector{"old"};
    SmallVectorImpl<std::string>& target = vector;
    target = texts;
    EXPECT_EQ(target.capacity(), 8U);
    EXPECT_THAT(target, ElementsAreArray(texts));

    // With room enough, the buffer stays.
    const auto* buffer = target.data();
    // The three new strings sit inside the temporary, so there is no heap buffer to take and they
    // go into the existing room for 8.
    target = SmallVector<std::string, 8>(3, "new");
    EXPECT_EQ(target.data(), buffer);
    EXPECT_THAT(target, ElementsAre("new", "new", "new"));
}

TEST(SmallVector, KeepsItsInlineElementsInsideItself) {
    // True if the whole capacity, not just the elements in use, lies within the object. The
    // elements cannot start at the object's own address, since the vector's bookkeeping comes
    // first.
    const auto isInside = [](const auto& vector) {
        const auto* object = reinterpret_cast<const std::byte*>(&vector);
        const auto* data = reinterpret_cast<const std::byte*>(vector.data());
        const size_t bytes = vector.capacity() * sizeof(*vector.data());
        return object < data && data + bytes <= object + sizeof(vector);
    };
    // An element with a stricter alignment than the bookkeeping needs, so that the inline storage
    // has to be aligned for it.
    struct alignas(16) Wide {
        char byte;
    };

    EXPECT_TRUE(isInside(SmallVector<char, 3>{'a'}));
    EXPECT_TRUE(isInside(SmallVector<uint32_t, 5>{1}));
    EXPECT_TRUE(isInside(SmallVector<std::string, 2>{"a"}));
    EXPECT_TRUE(isInside(SmallVector<Wide, 2>{Wide{}}));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(SmallVector<Wide, 2>(1).data()) % 16, 0U);
}

TEST(SmallVector, AMoveTakesAHeapBufferAndLeavesInlineRoom) {
    SmallVector<std::unique_ptr<int>, 2> source;
    source.push_back(std::make_unique<int>(1));
    // One element fits inline, so it is moved by itself and the source keeps its inline capacity
    // of 2.
    auto target = std::move(source);
    EXPECT_EQ(source.capacity(), 2U);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(*target[0], 1);

    // Three elements exceed the two inline places and force a heap buffer, which the next move can
    // take over whole.
    source.resize(3);
    const auto* buffer = source.data();
    target = std::move(source);
    EXPECT_EQ(target.data(), buffer);
    // The source gave its buffer away and is left with capacity 0, so the next element must
    // allocate, and the capacity becomes 4.
    EXPECT_EQ(source.capacity(), 0U);

    source.emplace_back();
    EXPECT_EQ(source.capacity(), 4U);

    // Nothing to take: the empty source keeps its heap buffer, and the new vector is inline.
    target.clear();
    const auto empty = std::move(target);
    EXPECT_EQ(empty.capacity(), 2U);
    EXPECT_EQ(target.data(), buffer);
}

TEST(SmallVector, InsertsInTheMiddleOfAFullVector) {
    SmallVector<uint32_t, 4> numbers{1, 2, 6, 7};
    const uint32_t inserted[] = {3, 4, 5};
    // Four elements fill the inline storage, so adding three moves everything to a new buffer. The
    // returned pointer must point into that one, which is why it is compared with a begin() read
    // after the call.
    const uint32_t* const firstNumber = numbers.insert(numbers.begin() + 2, inserted, inserted + 3);
    EXPECT_EQ(firstNumber, numbers.begin() + 2);
    EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 4, 5, 6, 7));

    SmallVector<std::string, 4> texts{"a", "b", "f", "g"};
    const std::vector<std::string> more = {"c", "d", "e"};
    const std::string* const firstText = texts.insert(texts.begin() + 2, more.begin(), more.end());
    EXPECT_EQ(firstText, texts.begin() + 2);
    EXPECT_THAT(texts, ElementsAre("a", "b", "c", "d", "e", "f", "g"));
}

/// An element that lives on the heap, so that a read after free or a leak shows.
using Boxed = std::shared_ptr<const size_t>;

/// Applies the same random edits to a small vector and to a standard one. Whatever is added comes
/// out of the small vector itself, so that a read after growth shows.
template <typename T>
void CompareWithStandardVector(T (*makeValue)(size_t)) {
    // The fixed seed makes each run apply the same edits, so a failure can be repeated.
    std::mt19937 random(1);
    for (int round = 0; round < 200; ++round) {
        SmallVector<T, 3> actual{makeValue(random())};
        std::vector<T> expected{actual[0]};

        // A round ends once the vector is empty or has reached 40 elements. The edits below can
        // therefore rely on at least one element.
        while (!expected.empty() && expected.size() < 40) {
            const size_t first = random() % expected.size();
            // The range may be empty or reach the end, and the position below may be the end
            // itself, so the border cases come up as well.
            const size_t last = first + random() % (expected.size() - first + 1);
            const size_t position = random() % (expected.size() + 1);
            // Copied before the edit, because std::vector does not allow inserting a range of its
            // own elements. The small vector is given its own iterators on purpose.
            const std::vector<T> range(expected.begin() + first, expected.begin() + last);

            switch (random() % 11) {
                case 0:
                    actual.push_back(actual[first]);
                    expected.push_back(expected[first]);
                    break;
                case 1:
                    actual.emplace_back(actual[first]);
                    expected.push_back(expected[first]);
                    break;
                case 2:
                    actual.append(actual.begin() + first, actual.begin() + last);
                    expected.insert(expected.end(), range.begin(), range.end());
                    break;
                case 3:
                    // The source range may lie before, after or across the insertion point, and
                    // its elements may shift or move to a new buffer during the call.
                    actual.insert(actual.begin() + position, actual.begin() + first,
                                  actual.begin() + last);
                    expected.insert(expected.begin() + position, range.begin(), range.end());
                    break;
                case 4:
                    actual.insert(actual.begin() + position, actual[first]);
                    expected.insert(expected.begin() + position, expected[first]);
                    break;
                case 5:
                    actual.erase(actual.begin() + first, actual.begin() + last);
                    expected.erase(expected.begin() + first, expected.begin() + last);
                    break;
                case 6:
                    // Since last lies between 0 and the size, this can shrink the vector to 2
                    // elements or grow it by up to 2 new ones. The new ones must be
                    // value-initialized, as in std::vector.
                    actual.resize(last + 2);
                    expected.resize(last + 2);
                    break;
                case 7:
                    // Here the new value comes from outside the small vector, so expected is
                    // changed first and then supplies it.
                    expected.insert(expected.begin() + position, makeValue(random()));
                    actual.insert(actual.begin() + position, expected[position]);
                    break;
                case 8: {
                    // A copy assignment over existing elements, then a move back. The contents
                    // must come out the same, so expected is left alone.
                    SmallVector<T, 3> other(range.begin(), range.end());
                    other = actual;
                    actual = std::move(other);
                    break;
                }
                case 9: {
                    // Rebuilds the contents in two parts, replaces actual by a part of itself, and
                    // copies the whole back. Expected does not change here either.
                    SmallVector<T, 3> other(actual.begin(), actual.begin() + last);
                    other.append(actual.begin() + last, actual.end());
                    actual = SmallVector<T, 3>(range.begin(), range.end());
                    actual = other;
                    break;
                }
                default:
                    actual.pop_back();
                    expected.pop_back();
            }
            ASSERT_THAT(actual, ElementsAreArray(expected));
        }
    }
}

// Integers can be copied as raw bytes, while shared pointers and strings need their constructors
// and destructors run, so both ways of moving elements are exercised.
TEST(SmallVector, BehavesLikeAStandardVector) {
    CompareWithStandardVector<size_t>([](size_t seed) { return seed; });
    CompareWithStandardVector<Boxed>(
        [](size_t seed) { return std::make_shared<const size_t>(seed); });
    CompareWithStandardVector<std::string>(
        [](size_t seed) { return "too long to be stored inline " + std::to_string(seed); });
}

TEST(SmallVector, AssignsFromValuesAndRanges) {
    SmallVector<std::string, 2> texts{"a", "b", "c"};
    // The value is an element of the vector being overwritten, so it has to survive until both
    // copies are made.
    texts.assign(2, texts[2]);
    EXPECT_THAT(texts, ElementsAre("c", "c"));
    texts.assign({"x", "y", "z", "w"});
    EXPECT_THAT(texts, ElementsAre("x", "y", "z", "w"));
    texts.append({"v"});
    EXPECT_THAT(texts, ElementsAre("x", "y", "z", "w", "v"));
    texts.clear();
    EXPECT_TRUE(texts.empty());
    // Clearing destroys the five elements but keeps the room they had.
    EXPECT_GE(texts.capacity(), 5U);

    SmallVector<uint32_t, 2> numbers{1, 2, 3};
    numbers.resize(5);
    // The two added numbers must be zero and not whatever the buffer held.
    EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 0, 0));
    numbers.resize(1);
    EXPECT_THAT(numbers, ElementsAre(1));
    EXPECT_TRUE(numbers == (SmallVector<uint32_t, 4>{1}));
    EXPECT_TRUE(numbers != (SmallVector<uint32_t, 4>{1, 0}));
}

TEST(SmallVectorDeathTest, ASizeThatOverflowsIsFatal) {
    SmallVector<uint64_t, 1> numbers;
    // A quarter of SIZE_MAX elements of 8 bytes is about twice SIZE_MAX bytes, so the byte count
    // would wrap around to a smaller number if it were not checked.
    EXPECT_DEATH(numbers.reserve(SIZE_MAX / 4), HasSubstr("Cannot allocate"));
    SmallVector<std::string, 1> texts;
    EXPECT_DEATH(texts.reserve(SIZE_MAX / 4), HasSubstr("Cannot allocate"));
}

TEST(SmallVectorDeathTest, AnAllocationThatFailsIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "The address sanitizer stops a request this large itself.";
#endif
    // More than any heap can give, but no overflow: the system allocator refuses it.
    constexpr size_t kHuge = SIZE_MAX / 16;
    SmallVector<uint64_t, 1> inlineNumbers;
    EXPECT_DEATH(inlineNumbers.reserve(kHuge), HasSubstr("Cannot allocate"));
    // Two elements exceed the single inline place, so this vector is already on the heap and the
    // request has to enlarge an existing buffer rather than make a first one.
    SmallVector<uint64_t, 1> heapNumbers(2);
    EXPECT_DEATH(heapNumbers.reserve(kHuge), HasSubstr("Cannot allocate"));
    SmallVector<std::string, 1> texts;
    // Dividing by the string size and multiplying by 8 asks for about the same number of bytes as
    // the integer cases.
    EXPECT_DEATH(texts.reserve(kHuge / sizeof(std::string) * 8), HasSubstr("Cannot allocate"));
}

TEST(ArrayRef, ViewsWhateverHoldsTheElements) {
    const int array[] = {1, 2, 3};
    const std::vector<int> vector = {1, 2, 3};
    const SmallVector<int, 2> small = {1, 2, 3};
    const ArrayRef<int> view = array;

    // Equal addresses show that the view refers to the elements in place. Whatever holds them must
    // therefore outlive it.
    EXPECT_EQ(view.data(), array);
    EXPECT_EQ(ArrayRef<int>(vector).data(), vector.data());
    EXPECT_EQ(ArrayRef<int>(small).data(), small.data());
    EXPECT_EQ(view.size(), 3U);
    EXPECT_EQ(view.front(), 1);
    EXPECT_EQ(view.back(), 3);
    EXPECT_TRUE(ArrayRef<int>().empty());
    EXPECT_THAT(view, ElementsAre(1, 2, 3));
}

TEST(ArrayRef, ComparesContentsWhateverHoldsThem) {
    const int array[] = {1, 2, 3};
    const ArrayRef<int> view = array;

    EXPECT_TRUE(view == (std::vector{1, 2, 3}));
    EXPECT_TRUE(view == (SmallVector<int, 2>{1, 2, 3}));
    // The first two elements agree, so the difference in length alone must make them unequal.
    EXPECT_FALSE(view == ArrayRef<int>(array, 2));
    // The list's array lives until the end of the full expression, long enough for a comparison
    // but not for a view that is kept.
    EXPECT_FALSE(view == ArrayRef<int>({1, 2, 4}));
    EXPECT_TRUE(view != ArrayRef<int>({1, 2, 4}));
    // Two empty views are equal, even though one has no array behind it and the other points at
    // one.
    EXPECT_TRUE(ArrayRef<int>() == ArrayRef<int>(array, 0));
}

}  // namespace
}  // namespace qavren
