/*
 * Checks the helpers for order and counting: intervals with open or closed ends, pairs without
 * order, selections of k elements, and two structures that track reachability. Small cases are
 * written out by hand, while larger ones are compared with a separate computation, Pascal's
 * triangle for the counts and test::Closure for the poset. The two reachability structures differ
 * on cycles: Poset treats one as fatal, whereas ReachabilityTrackingEdges accepts it.
 */
#include "qavren/algorithm/Ordering.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "tests/algorithm/RandomGraphs.h"

namespace qavren::algorithm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(Interval, NormalisesAndClosesEveryKindOfEnd) {
    struct Case {
        Interval<int> interval;
        Interval<int> normal;
        int size;
        Interval<int> closed;
    };
    // The flags say whether the start and the end are open. In the second row the integers are 3,
    // 4 and 5, hence [3, 6) as the normal form and 3 to 5 when closed. In the last row Normalize
    // yields the empty [5, 5), but Close moves each end by itself, 4 + 1 and 4 - 1, and gives 5 to
    // 3.
    const Case kCases[] = {
        // interval             normal            size  closed
        {{2, 5, false, true}, {2, 5, false, true}, 3, {2, 4, false, false}},
        {{2, 5, true, false}, {3, 6, false, true}, 3, {3, 5, false, false}},
        {{2, 5, false, false}, {2, 6, false, true}, 4, {2, 5, false, false}},
        {{2, 5, true, true}, {3, 5, false, true}, 2, {3, 4, false, false}},
        {{4, 4, true, true}, {5, 5, false, true}, 0, {5, 3, false, false}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.interval.Normalize(), c.normal);
        EXPECT_EQ(c.interval.Size(), c.size);
        EXPECT_EQ(c.interval.Close(), c.closed);
    }
}

TEST(UnorderedPair, EqualsAndHashesTheSameInEitherOrder) {
    const UnorderedPair<uint32_t> pair{3, 8};
    EXPECT_EQ(pair, (UnorderedPair<uint32_t>{8, 3}));
    EXPECT_NE(pair, (UnorderedPair<uint32_t>{3, 3}));
    // Equal pairs must hash alike, or a hash container could miss a pair stored the other way
    // round.
    EXPECT_EQ(std::hash<UnorderedPair<uint32_t>>()(pair),
              std::hash<UnorderedPair<uint32_t>>()({8, 3}));
}

TEST(Combination, WalksTheSelectionsInMaskOrder) {
    const std::vector<uint32_t> four{0, 1, 2, 3};
    // The two iterators come from different Combination objects, so the end must be recognised
    // without regard to which object made it. Both temporaries live until the vector is built.
    std::vector<std::vector<uint32_t>> seen(Combination(four, 2).begin(),
                                            Combination(four, 2).end());
    EXPECT_THAT(seen, ElementsAre(ElementsAre(0, 1), ElementsAre(0, 2), ElementsAre(0, 3),
                                  ElementsAre(1, 2), ElementsAre(1, 3), ElementsAre(2, 3)));

    const std::vector<uint32_t> three{7, 8, 9};
    EXPECT_EQ(std::distance(Combination(three, 4).begin(), Combination(three, 4).end()), 0);
    // Choosing nothing still gives one selection, the empty one.
    EXPECT_THAT(*Combination(three, 0).begin(), IsEmpty());
}

TEST(Combination, CountsAgreeWithTheSelectionsAndPascalsTriangle) {
    // Cells with k above n stay 0, which is also the expected count there.
    std::vector<std::vector<uint64_t>> pascal(61, std::vector<uint64_t>(61, 0));
    for (uint64_t n = 0; n <= 60; ++n) {
        pascal[n][0] = 1;
        for (uint64_t k = 1; k <= n; ++k) {
            pascal[n][k] = pascal[n - 1][k - 1] + pascal[n - 1][k];
        }
    }
    // Row 0 is left out because CountCombination(0, 3) is 1, where the triangle holds 0.
    for (uint64_t n = 1; n <= 60; ++n) {
        for (uint64_t k = 0; k <= 60; ++k) {
            EXPECT_EQ(CountCombination(n, k), pascal[n][k]) << n << " " << k;
        }
    }
    EXPECT_EQ(CountCombination(5, 2), 10U);
    EXPECT_EQ(CountCombination(3, 5), 0U);
    EXPECT_EQ(CountCombination(0, 3), 1U);
    EXPECT_EQ(CountCombination(0, 0), 1U);
    EXPECT_EQ(CountCombination(67, 33), 14226520737620288370ULL);

    for (uint32_t n = 1; n <= 8; ++n) {
        std::vector<uint32_t> elements(n);
        for (uint32_t k = 0; k <= n; ++k) {
            size_t count = 0;
            for (const auto& selection : Combination(elements, k)) {
                EXPECT_EQ(selection.size(), k);
                ++count;
            }
            EXPECT_EQ(count, CountCombination(n, k));
        }
    }
}

TEST(CombinationDeathTest, ACountBeyond64BitsIsFatal) {
    // This count is twice that of 67 over 33 above, about 2.8e19, and 64 bits end near 1.8e19.
    EXPECT_DEATH(CountCombination(68, 34), HasSubstr("Check failed"));
}

TEST(Poset, ReachabilityIsTheClosureOfTheOrderedPairs) {
    std::mt19937 random(23);
    for (int round = 0; round < 30; ++round) {
        const uint32_t n = 2 + random() % 15;
        auto arcs = test::RandomPairs(random, n, 0.2);
        // Shuffling makes the poset join chains that were built separately, instead of growing
        // them in node order.
        std::shuffle(arcs.begin(), arcs.end(), random);

        // Keys far apart, as command keys of different sequences are.
        const auto key = [](uint32_t node) { return (uint64_t{node % 3} << 32) | node; };
        Poset poset;
        for (const auto& [a, b] : arcs) {
            EXPECT_TRUE(poset.Order(key(a), key(b)));
        }
        const auto reach = test::Closure(n, arcs);
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = 0; b < n; ++b) {
                // A node without arcs was never entered, so it is skipped.
                if (poset.Has(key(a)) && poset.Has(key(b))) {
                    EXPECT_EQ(poset.IsReachable(key(a), key(b)), a == b || reach[a][b]);
                }
            }
        }
        for (const auto& [a, b] : arcs) {
            EXPECT_TRUE(poset.IsEdge(key(a), key(b)));
            EXPECT_TRUE(poset.IsEdge(key(a), key(a)));
        }
    }
}

TEST(PosetDeathTest, OrderingAgainstTheOrderIsFatal) {
    Poset poset;
    poset.Order(1, 2);
    poset.Order(2, 3);
    EXPECT_TRUE(poset.IsReachable(1, 3));
    // Ordering a key against itself is allowed; 3 before 1 would close the cycle 1, 2, 3.
    EXPECT_TRUE(poset.Order(3, 3));
    EXPECT_DEATH(poset.Order(3, 1), HasSubstr("FATAL: Order() lead to cycle."));
}

TEST(ReachabilityTrackingEdges, KeepsTheClosureWithoutReflexiveEdges) {
    ReachabilityTrackingEdges<uint32_t> edges;
    edges.SetEdge(2, 3);
    edges.SetEdge(0, 1);
    // This edge joins two chains, so 0 must now reach 3 although neither end of the new edge is 0
    // or 3.
    edges.SetEdge(1, 2);
    EXPECT_TRUE(edges.IsReachable(0, 3));
    EXPECT_FALSE(edges.IsReachable(0, 0));
    EXPECT_FALSE(edges.HasEdge(0, 3));

    // Closing the ring makes every node reach every node, itself included, so a self-reach comes
    // from a real cycle here.
    edges.SetEdge(3, 0);
    for (uint32_t a = 0; a < 4; ++a) {
        for (uint32_t b = 0; b < 4; ++b) {
            EXPECT_TRUE(edges.IsReachable(a, b)) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace qavren::algorithm
