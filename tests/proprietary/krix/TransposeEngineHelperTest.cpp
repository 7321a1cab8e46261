#include "qavren/proprietary/krix/info/TransposeEngineHelper.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <vector>

namespace qavren::krix {
namespace {

using Permutation = std::vector<uint32_t>;
using Helper = TransposeEngineHelper;

/// p then q: axis i of the result is axis p[q[i]] of the input.
Permutation Then(const Permutation& p, const Permutation& q) {
    Permutation result(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        result[i] = p[q[i]];
    }
    return result;
}

Permutation Exchange(size_t rank, size_t first, size_t second) {
    Permutation permutation(rank);
    std::iota(permutation.begin(), permutation.end(), 0);
    std::swap(permutation[first], permutation[second]);
    return permutation;
}

/// Every permutation that loading, the engine and storing make together, in that order, with
/// the places that make it. Loading and storing exchange the first two moving axes, the engine
/// the last two; a four-axis tensor keeps its batch.
std::map<Permutation, std::set<uint8_t>> Reachable(size_t rank) {
    const size_t first = rank == 4 ? 1 : 0;
    const Permutation identity = Exchange(rank, 0, 0);
    const Permutation outer = rank >= 3 ? Exchange(rank, first, first + 1) : identity;
    const Permutation inner = rank >= 2 ? Exchange(rank, rank - 2, rank - 1) : identity;
    std::map<Permutation, std::set<uint8_t>> reachable;
    for (uint8_t flags = 0; flags < 8; ++flags) {
        if ((rank < 3 && (flags & (Helper::TransOnLoad | Helper::TransOnStore))) ||
            (rank < 2 && flags != 0)) {
            continue;
        }
        Permutation result = identity;
        result = Then(result, flags & Helper::TransOnLoad ? outer : identity);
        result = Then(result, flags & Helper::TransOnTnps ? inner : identity);
        result = Then(result, flags & Helper::TransOnStore ? outer : identity);
        reachable[result].insert(flags);
    }
    return reachable;
}

TEST(TransposeEngineHelper, TableIsWhatTheMovesCompose) {
    size_t entries = 0;
    for (size_t rank = 1; rank <= 4; ++rank) {
        const auto reachable = Reachable(rank);
        for (const auto& [permutation, ways] : reachable) {
            ASSERT_TRUE(Helper::CanSupport(permutation)) << Helper::GetPermIndex(permutation);
            const uint8_t flags = Helper::Query(permutation);
            EXPECT_TRUE(ways.contains(flags)) << Helper::GetPermIndex(permutation);
            EXPECT_EQ(Helper::HasTransOnLoad(permutation), (flags & Helper::TransOnLoad) != 0);
            EXPECT_EQ(Helper::HasTransOnTnps(permutation), (flags & Helper::TransOnTnps) != 0);
            EXPECT_EQ(Helper::HasTransOnStore(permutation), (flags & Helper::TransOnStore) != 0);
            // A transposition in one place alone can move to the other place of the same move.
            const uint8_t other = Helper::Permutable(flags);
            if (other != Helper::None) {
                EXPECT_TRUE(ways.contains(other)) << Helper::GetPermIndex(permutation);
            }
        }
        // No rearrangement outside the composed ones is taken.
        Permutation permutation(rank);
        std::iota(permutation.begin(), permutation.end(), 0);
        do {
            EXPECT_EQ(Helper::IsValid(permutation), reachable.contains(permutation))
                << Helper::GetPermIndex(permutation);
            EXPECT_TRUE(Helper::CanSupport(permutation)) << Helper::GetPermIndex(permutation);
        } while (std::next_permutation(permutation.begin(), permutation.end()));
        entries += reachable.size();
    }
    EXPECT_EQ(entries, Helper::Get().size());
    EXPECT_EQ(&Helper::Get(), &Helper::Get());
}

TEST(TransposeEngineHelper, RefusesWhatIsNoPermutationOfOneToFourAxes) {
    EXPECT_EQ(Helper::GetPermIndex({0, 3, 1, 2}), 312u);
    EXPECT_EQ(Helper::GetPermIndex({1, 2, 0}), 120u);
    EXPECT_FALSE(Helper::CanSupport(Permutation{}));
    EXPECT_FALSE(Helper::CanSupport({0, 1, 2, 3, 4}));
    // (0, 0) has the index of (0); (1, 0, 2, 3) moves the batch, which the legalizer rewrites.
    EXPECT_FALSE(Helper::CanSupport({0, 0}));
    EXPECT_TRUE(Helper::CanSupport({1, 0, 2, 3}));
    EXPECT_FALSE(Helper::IsValid({1, 0, 2, 3}));
    EXPECT_EQ(Helper::Permutable(Helper::TransOnTnps | Helper::TransOnLoad), Helper::None);
    EXPECT_DEATH(Helper::HasTransOnLoad({1, 0, 2, 3}), "no transposition takes the permutation");
}

}  // namespace
}  // namespace qavren::krix
