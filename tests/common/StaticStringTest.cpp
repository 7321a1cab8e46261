/*
 * Checks searching, slicing, indexing and comparison on a constexpr string of six characters, and
 * the type names returned in the same string type. The value tests share that constant, whose two
 * equal halves make expected offsets easy to read off. Accesses that abort have a death test of
 * their own.
 */
#include "qavren/common/StaticString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qavren/common/Geometry.h"
#include "tests/support/ToString.h"

namespace qavren {
namespace {

using test::ToString;

constexpr StaticString kAbcabc = "abcabc";

TEST(StaticString, FindsANeedleFromAPosition) {
    struct Case {
        StaticString needle;
        size_t position;
        size_t found;
    };
    // clang-format off
    const Case kCases[] = {
        // needle   position found
        {"bc",      0,       1},
        {"bc",      2,       4},
        {"bc",      5,       StaticString::npos},
        {"",        6,       6},
        {"",        7,       StaticString::npos},
        {"abcabcd", 0,       StaticString::npos},
        {"cab",     0,       2},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        // A search from 2 skips the match at 1 and finds 4. An empty needle is found at 6, the
        // very end, but not at 7.
        EXPECT_EQ(kAbcabc.find(testCase.needle, testCase.position), testCase.found)
            << testCase.needle << " from " << testCase.position;
    }
    EXPECT_EQ(StaticString().find(StaticString(), 0), 0U);
}

TEST(StaticString, CutsSubstringsAndComparesCharacters) {
    EXPECT_EQ(kAbcabc.substr(1, 3), StaticString("bca"));
    EXPECT_EQ(kAbcabc.substr(4), StaticString("bc"));
    EXPECT_EQ(kAbcabc.substr(4, 100).size(), 2U);
    EXPECT_TRUE(kAbcabc.substr(6).empty());
    // The empty tail points at the end of the source, so a substring shares its characters instead
    // of copying them.
    EXPECT_EQ(kAbcabc.substr(6).begin(), kAbcabc.end());

    const StaticString empty = StaticString().substr(0, 3);
    EXPECT_EQ(empty.begin(), nullptr);
    EXPECT_EQ(empty.end(), nullptr);

    // Equality goes by content: both halves are "abc" at different addresses.
    EXPECT_EQ(kAbcabc.substr(0, 3), kAbcabc.substr(3));
    EXPECT_EQ(StaticString(), kAbcabc.substr(2, 0));
    EXPECT_NE(kAbcabc.substr(0, 2), kAbcabc.substr(1, 2));
    EXPECT_NE(kAbcabc.substr(0, 2), kAbcabc.substr(0, 3));

    EXPECT_EQ(kAbcabc[5], 'c');
    EXPECT_EQ(std::string(kAbcabc.substr(2, 2)), "ca");
    EXPECT_EQ(ToString(kAbcabc.substr(3)), "abc");
}

TEST(StaticStringDeathTest, AnIndexOrPositionOutOfRangeAborts) {
    // Index 6 equals the size and aborts, whereas substr accepts 6 as an empty tail and aborts
    // from 7.
    EXPECT_DEATH(kAbcabc[6], "");
    EXPECT_DEATH(StaticString()[0], "");
    EXPECT_DEATH(kAbcabc.substr(7), "");
    EXPECT_DEATH(StaticString().substr(1), "");
}

namespace inner {
struct Record {};
}  // namespace inner

TEST(StaticString, NamesTypes) {
    EXPECT_EQ(util::GetTypeName<NNSize>(), StaticString("qavren::NNSize"));
    EXPECT_EQ(util::GetTypeName<inner::Record>(),
              StaticString("qavren::{anonymous}::inner::Record"));
    EXPECT_EQ(util::GetTypeName<int>(), StaticString("int"));
    EXPECT_EQ((util::GetTypeName<std::map<int, char>>()), StaticString("std::map<int, char>"));
}

}  // namespace
}  // namespace qavren
