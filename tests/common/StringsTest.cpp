/*
 * Checks splitting text at delimiter characters and matching prefixes and suffixes with and
 * without regard to case. Tables of cases drive both, and a failure names the text concerned. An
 * empty delimiter set ends the process, so it is checked apart as a death test.
 */
#include "qavren/common/Strings.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace qavren {
namespace {

using ::testing::ElementsAreArray;

TEST(Strings, SplitsAtEveryDelimiterAndKeepsEmptyParts) {
    struct Case {
        std::string text;
        std::string delimiters;
        std::vector<std::string> parts;
    };
    // clang-format off
    const Case kCases[] = {
        // text     delimiters parts
        {"a,,b,",   ",",       {"a", "", "b", ""}},
        {"",        ",",       {""}},
        {",",       ",",       {"", ""}},
        {"a;b,c d", ",;",      {"a", "b", "c d"}},
        {"abc",     ",",       {"abc"}},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        // The delimiters are a set of single characters, so ",;" cuts "a;b,c d" at both marks. The
        // parts number one more than the delimiters found: "a,,b," has three commas and gives four
        // parts, and empty text gives one empty part.
        EXPECT_THAT(Split(testCase.text, testCase.delimiters), ElementsAreArray(testCase.parts))
            << testCase.text;
    }
}

TEST(StringsDeathTest, SplitNeedsADelimiter) {
    // The expected text is a regular expression, hence the escaped parentheses. It also pins the
    // operand values in the message.
    EXPECT_DEATH(Split("a,b", ""),
                 "Check failed: delimiters.size\\(\\) != 0U \\(delimiters.size\\(\\)=0, 0U=0\\) ");
}

TEST(Strings, TestsPrefixesAndSuffixes) {
    struct Case {
        const char* text;
        const char* affix;
        bool startsWith;
        bool startsWithIgnoreCase;
        bool endsWith;
        bool endsWithIgnoreCase;
    };
    // A ~ marks the forms that ignore case.
    // clang-format off
    const Case kCases[] = {
        // text       affix    starts starts~ ends   ends~
        {"model.BIN", ".bin",  false, false,  false, true},
        {"model.bin", "MODEL", false, true,   false, false},
        {"model.bin", "model", true,  true,   false, false},
        {"bin",       ".bin",  false, false,  false, false},
        {"",          "",      true,  true,   true,  true},
        {"abc",       "",      true,  true,   true,  true},
        {"abc",       "abc",   true,  true,   true,  true},
    };
    // clang-format on
    for (const Case& testCase : kCases) {
        SCOPED_TRACE(std::string(testCase.text) + " and " + testCase.affix);
        EXPECT_EQ(StartsWith(testCase.text, testCase.affix), testCase.startsWith);
        EXPECT_EQ(StartsWithIgnoreCase(testCase.text, testCase.affix),
                  testCase.startsWithIgnoreCase);
        EXPECT_EQ(EndsWith(testCase.text, testCase.affix), testCase.endsWith);
        // The third argument of EndsWith asks for a case-sensitive match: true agrees with the
        // two-argument form, false with EndsWithIgnoreCase.
        EXPECT_EQ(EndsWith(testCase.text, testCase.affix, true), testCase.endsWith);
        EXPECT_EQ(EndsWith(testCase.text, testCase.affix, false), testCase.endsWithIgnoreCase);
        EXPECT_EQ(EndsWithIgnoreCase(testCase.text, testCase.affix), testCase.endsWithIgnoreCase);
    }
}

}  // namespace
}  // namespace qavren
