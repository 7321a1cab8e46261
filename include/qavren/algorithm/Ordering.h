#pragma once

// Small ordering helpers: intervals, node weights, unordered pairs, a partial order that keeps its
// reachability, and combinations.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "qavren/algorithm/Graph.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::algorithm {

/// An interval of T, each end open or closed.
template <typename T>
struct Interval {
    T begin{};
    T end{};
    bool leftOpen = false;
    bool rightOpen = true;

    /// The same values as [begin, end): an empty interval keeps its begin.
    Interval Normalize() const {
        const T first = leftOpen ? static_cast<T>(begin + 1) : begin;
        const T last = rightOpen ? end : static_cast<T>(end + 1);
        return {first, std::max(last, first), false, true};
    }

    T Size() const {
        const Interval normal = Normalize();
        return static_cast<T>(normal.end - normal.begin);
    }

    /// The same values as [begin, end].
    Interval Close() const {
        return {leftOpen ? static_cast<T>(begin + 1) : begin,
                rightOpen ? static_cast<T>(end - 1) : end, false, false};
    }

    bool operator==(const Interval&) const = default;
};

/// A value for each node, such as its size.
template <typename Node, typename Value>
using NodeWeight = std::function<Value(const Node&)>;

/// Two values in no order: {a, b} equals {b, a}.
template <typename T>
struct UnorderedPair {
    T first;
    T second;

    bool operator==(const UnorderedPair& other) const {
        return (first == other.first && second == other.second) ||
               (first == other.second && second == other.first);
    }
};

/// A partial order over u64 keys, built up by ordering pairs. Every key reaches itself.
class Poset : public Graph<uint64_t, ReachabilityTrackingEdges<uint64_t>> {
public:
    void Add(uint64_t x) {
        AddNode(x);
        AddEdge(x, x);
    }

    void AddEdge(uint64_t a, uint64_t b) {
        EditEdges([&](ReachabilityTrackingEdges<uint64_t>& edges) { edges.SetEdge(a, b); });
    }

    /// Whether a comes before b, or is b.
    bool IsReachable(uint64_t a, uint64_t b) const { return GetEdges().IsReachable(a, b); }

    /// Puts a before b, adding either when new. Ordering a pair against the order is fatal.
    bool Order(uint64_t a, uint64_t b) {
        Add(a);
        Add(b);
        if (a == b) {
            return true;
        }
        if (IsReachable(b, a)) {
            QAVREN_LOG(FATAL) << "Order() lead to cycle.";
        }
        AddEdge(a, b);
        return true;
    }
};

/// The k-element selections of an array, in the order of a mask that starts with the first k
/// elements selected and moves the rightmost selection that can move one place to the right,
/// packing the selections behind it against it. For four elements and k = 2: {0, 1}, {0, 2},
/// {0, 3}, {1, 2}, {1, 3}, {2, 3}. No selection when k exceeds the array.
template <typename T = uint32_t, template <typename> class ListType = config::DefaultListType>
class Combination {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ListType<T>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;

        Iterator() = default;

        /// The selected elements in array order.
        value_type operator*() const {
            value_type selected;
            for (size_t index = 0; index < mMask.size(); ++index) {
                if (mMask[index]) {
                    selected.push_back((*mElements)[index]);
                }
            }
            return selected;
        }

        Iterator& operator++() {
            Advance();
            return *this;
        }

        Iterator operator++(int) {
            Iterator before = *this;
            Advance();
            return before;
        }

        bool operator==(const Iterator& other) const {
            return mDone == other.mDone && (mDone || mMask == other.mMask);
        }

    private:
        friend class Combination;

        Iterator(const ListType<T>& elements, size_t k)
            : mElements(&elements), mMask(elements.size(), false), mDone(k > elements.size()) {
            std::fill_n(mMask.begin(), std::min(k, elements.size()), true);
        }

        void Advance() {
            // The rightmost selected element with a free place after it.
            size_t moving = mMask.size();
            for (size_t index = mMask.size(); index-- > 1;) {
                if (!mMask[index] && mMask[index - 1]) {
                    moving = index - 1;
                    break;
                }
            }
            if (moving == mMask.size()) {
                mDone = true;
                return;
            }
            const size_t behind = static_cast<size_t>(std::count(
                mMask.begin() + static_cast<std::ptrdiff_t>(moving) + 1, mMask.end(), true));
            mMask[moving] = false;
            std::fill(mMask.begin() + static_cast<std::ptrdiff_t>(moving) + 1, mMask.end(), false);
            std::fill_n(mMask.begin() + static_cast<std::ptrdiff_t>(moving) + 1, behind + 1, true);
        }

        const ListType<T>* mElements = nullptr;
        std::vector<bool> mMask;
        bool mDone = true;
    };

    /// The array must outlive the iteration.
    Combination(const ListType<T>& elements, size_t k) : mElements(&elements), mK(k) {}

    Iterator begin() const { return Iterator(*mElements, mK); }
    Iterator end() const { return Iterator(); }

private:
    const ListType<T>* mElements;
    size_t mK;
};

/// The number of k-element selections out of n, 0 when k exceeds n; by convention 1 whenever n or
/// k is 0. A count beyond 64 bits is fatal.
inline uint64_t CountCombination(uint64_t n, uint64_t k) {
    if (n == 0 || k == 0) {
        return 1;
    }
    if (n < k) {
        return 0;
    }
    // Each step multiplies by m / i; dividing both sides by their common factor first keeps every
    // step exact and as small as it can be.
    uint64_t count = 1;
    uint64_t m = n;
    for (uint64_t i = 1; i <= std::min(k, n - k); ++i, --m) {
        const uint64_t common = std::gcd(count, i);
        const std::optional<uint64_t> next = CheckedMultiply(m / (i / common), count / common);
        QAVREN_CHECK(next.has_value()) << "C(" << n << ", " << k << ") does not fit in 64 bits.";
        count = *next;
    }
    return count;
}

}  // namespace qavren::algorithm

template <typename T>
struct std::hash<qavren::algorithm::UnorderedPair<T>> {
    size_t operator()(const qavren::algorithm::UnorderedPair<T>& pair) const {
        const auto [low, high] = std::minmax(pair.first, pair.second);
        const size_t lowHash = std::hash<T>()(low);
        return lowHash ^
               (std::hash<T>()(high) + 0x9e3779b97f4a7c15ULL + (lowHash << 6) + (lowHash >> 2));
    }
};
