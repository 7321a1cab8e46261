/*
 * Checks the text that JsonIshFormatter writes and how forgiving its reader is. Reflection lists
 * name the members of a few records, Write turns a value into text and Read parses it back. A
 * vector is written as its count followed by its elements in brackets, and a record as keys and
 * values in braces, with one space after the outermost value. Values are matched to members by
 * position, since the reader skips the keys. The remaining tests cover number syntax, counts
 * larger than the text, and text that is cut short.
 */
#include "qavren/freezer/JsonIshFormatter.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Heater.h"
#include "tests/support/ScratchDirectory.h"

namespace freezer::test {

struct TileConfig {
    uint32_t mHead = 0;
    uint32_t mNeck = 0;
    uint32_t mTail = 0;
    std::vector<uint32_t> mWTiles;
    std::vector<uint32_t> mHTiles;
    std::vector<uint32_t> mCTiles;

    bool operator==(const TileConfig&) const = default;
};

struct Metrics {
    uint64_t cycles = 0;
    double seconds = 0;
};

struct Nothing {};

struct Around {
    Nothing nothing;
    uint32_t after = 0;
};

struct Lookup {
    // Values are 64 bits wide, so the tests can store 2^40, which a 32-bit member would refuse.
    std::map<uint32_t, uint64_t> entries;
};

}  // namespace freezer::test

template <>
struct freezer::Reflection<freezer::test::TileConfig> {
    using T = test::TileConfig;
    // The order matters more than the names: the reader assigns the first value to the first
    // entry, whatever its key says.
    static constexpr auto kMembers =
        Members(Member("mHead", &T::mHead), Member("mNeck", &T::mNeck), Member("mTail", &T::mTail),
                Member("mWTiles", &T::mWTiles), Member("mHTiles", &T::mHTiles),
                Member("mCTiles", &T::mCTiles));
};

template <>
struct freezer::Reflection<freezer::test::Metrics> {
    static constexpr auto kMembers = Members(Member("cycles", &test::Metrics::cycles),
                                             Member("seconds", &test::Metrics::seconds));
};

template <>
struct freezer::Reflection<freezer::test::Nothing> {
    // An empty list is valid and is written as a bare pair of braces.
    static constexpr auto kMembers = Members();
};

template <>
struct freezer::Reflection<freezer::test::Around> {
    static constexpr auto kMembers =
        Members(Member("nothing", &test::Around::nothing), Member("after", &test::Around::after));
};

template <>
struct freezer::Reflection<freezer::test::Lookup> {
    static constexpr auto kMembers = Members(Member("entries", &test::Lookup::entries));
};

namespace freezer::test {
namespace {

using formatter::JsonIshFormatter;
using ::testing::ElementsAre;
using ::testing::Pair;

using Configs = std::vector<TileConfig>;

// The first number in each bracket is the count, not an element: [2, 1, 1] holds two ones and [0]
// is empty. The trailing space belongs to the text.
constexpr char kConfigText[] =
    R"([1, {"mHead": 0, "mNeck": 1, "mTail": 2, "mWTiles": [2, 1, 1], "mHTiles": [1, 4], )"
    R"("mCTiles": [0]}] )";

template <typename T>
std::string Write(const T& value) {
    std::ostringstream out;
    EXPECT_TRUE(Freezer<JsonIshFormatter>(out).Freeze(&value));
    return out.str();
}

template <typename T>
bool Read(const std::string& text, T& value) {
    std::istringstream in(text);
    return Heater<JsonIshFormatter>(in).Heat(&value);
}

TEST(JsonIshFormatter, WritesTheConfigurationExample) {
    EXPECT_EQ(Write(Configs{{0, 1, 2, {1, 1}, {4}, {}}}), kConfigText);
    EXPECT_EQ(Write(std::vector<uint32_t>{}), "[0] ");
    // Two default records show the separators: the outer count leads, and the second record
    // follows the first one's closing brace after a comma and a space.
    EXPECT_EQ(Write(Configs{{}, {}}).substr(0, 6), "[2, {\"");
    EXPECT_THAT(Write(Configs{{}, {}}), ::testing::HasSubstr("[0]}, {"));
}

TEST(JsonIshFormatter, ReadsBackWhatItWrote) {
    Configs configs;
    ASSERT_TRUE(Read(kConfigText, configs));
    EXPECT_THAT(configs, ElementsAre(TileConfig{0, 1, 2, {1, 1}, {4}, {}}));

    // 4294967295 is the largest uint32_t, and empty vectors appear in different places, so a
    // miscounted list would shift the values behind it.
    const Configs several{{5, 6, 7, {}, {1, 2, 3}, {4294967295u}}, {1, 0, 0, {8}, {}, {9, 9}}};
    Configs again;
    ASSERT_TRUE(Read(Write(several), again));
    EXPECT_EQ(again, several);

    const Lookup lookup{{{1, 10}, {2, uint64_t{1} << 40}}};
    // A map stores its size under a fixed key, then keys and values in turn as a flat list.
    EXPECT_EQ(Write(lookup), R"({"entries": {"__FREEZER_MAP_SIZE":2, 1, 10, 2, 1099511627776}} )");
    Lookup read;
    ASSERT_TRUE(Read(Write(lookup), read));
    EXPECT_EQ(read.entries, lookup.entries);
}

TEST(JsonIshFormatter, WritesFloatingPointInTheStreamsPrecision) {
    std::ostringstream out;
    // The formatter leaves the precision to the caller's stream. Twenty significant digits reveal
    // the double nearest to 0.1.
    out.precision(20);
    const Metrics metrics{12, 0.1};
    ASSERT_TRUE(Freezer<JsonIshFormatter>(out).Freeze(&metrics));
    EXPECT_EQ(out.str(), R"({"cycles": 12, "seconds": 0.10000000000000000555} )");
}

TEST(JsonIshFormatter, ARecordWithoutMembersIsAPairOfBraces) {
    EXPECT_EQ(Write(Around{{}, 3}), R"({"nothing": {}, "after": 3} )");
    // Elements without content still count, so the size survives the round trip.
    EXPECT_EQ(Write(std::vector<Nothing>(2)), "[2, {}, {}] ");

    Around around;
    ASSERT_TRUE(Read(Write(Around{{}, 3}), around));
    EXPECT_EQ(around.after, 3u);
    std::vector<Nothing> nothings;
    ASSERT_TRUE(Read(Write(std::vector<Nothing>(2)), nothings));
    EXPECT_EQ(nothings.size(), 2u);
}

TEST(JsonIshFormatter, KeysAreSkippedWhateverTheySay) {
    Configs configs;
    ASSERT_TRUE(
        Read(R"([1, {"a": 3, "bb": 4, "": 5, "x": [0], "y": [1, 6], "z": [0]}] )", configs));
    EXPECT_THAT(configs, ElementsAre(TileConfig{3, 4, 5, {}, {6}, {}}));
}

// `value` matters only for cases that are expected to read.
struct NumberCase {
    const char* text;
    bool read;
    uint32_t value;
};

TEST(JsonIshFormatter, NumbersAreDigitsInRange) {
    // A fraction is cut off, not rounded, so 3.75 gives 3, and leading zeros do not mean octal. At
    // least one digit is required, a sign is refused, and 4294967296 is one past the range.
    const NumberCase kCases[] = {
        // text          read   value
        {"7", true, 7},
        {"007", true, 7},
        {"3.75", true, 3},
        {".5", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {".", false, 0},
        {"-1", false, 0},
    };
    for (const NumberCase& number : kCases) {
        const std::string text = std::string("[1, ") + number.text + "] ";
        std::vector<uint32_t> values;
        EXPECT_EQ(Read(text, values), number.read) << text;
        if (number.read) {
            EXPECT_THAT(values, ElementsAre(number.value)) << text;
        }
    }
}

TEST(JsonIshFormatter, ACountBeyondTheTextFailsWithoutAllocating) {
    std::vector<uint32_t> values;
    EXPECT_FALSE(Read("[1099511627776, 1] ", values));
    EXPECT_TRUE(values.empty());
    // Seven elements are announced and two are there. The vector stays empty instead of keeping
    // those two.
    EXPECT_FALSE(Read("[7, 1, 2] ", values));
    EXPECT_TRUE(values.empty());

    Lookup lookup;
    EXPECT_FALSE(Read(R"({"entries": {"__FREEZER_MAP_SIZE":1099511627776, 1, 2}} )", lookup));
}

TEST(JsonIshFormatter, TextThatEndsEarlyFails) {
    const std::string text = kConfigText;
    // The longest prefix lacks just the trailing space and must fail too, so a writer may not drop
    // that space.
    for (size_t length = 0; length < text.size(); ++length) {
        Configs configs;
        EXPECT_FALSE(Read(text.substr(0, length), configs)) << length;
    }
}

TEST(JsonIshFormatter, ReadsAFile) {
    const qavren::test::ScratchDirectory directory;
    const Configs configs{{5, 6, 7, {1, 2, 3, 4, 5, 6, 7, 8}, {1}, {}}};
    directory.Write("gqoConfig.json", Write(configs));

    // Runs the reader on a file stream, where the other tests use text in memory.
    std::ifstream file(directory.PathOf("gqoConfig.json"));
    Configs read;
    ASSERT_TRUE(Heater<JsonIshFormatter>(file).Heat(&read));
    EXPECT_EQ(read, configs);
}

}  // namespace
}  // namespace freezer::test
