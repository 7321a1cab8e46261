/*
 * Registers a handful of test options in several groups and checks how the shared command line
 * parser reads, reports and documents them. The registries are built at namespace scope, before
 * any test runs, and parsing and usage text then draw on them without being handed them. TryParse
 * returns an error message for a malformed word, whereas Parse prints it and exits with status 1,
 * so the latter is covered by death tests.
 */
#include "qavren/common/Options.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/OptionRegistry.h"
#include "qavren/common/Strings.h"

namespace qavren {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each entry is a name, a help text, a typed value and, if given, the word that stands for the
// argument in the usage text. The long text of two-letter words is there for the wrapping test.
const OptionRegistry<OptionTraits> kDefaultOptions{{
    {"test-level", "A level", cxxopts::value<int>()->default_value("2"), "N"},
    {"test-name", "A name", cxxopts::value<std::string>()->default_value("none")},
    {"test-flag", "A flag", cxxopts::value<bool>()->default_value("false")},
    {"test-wrapped",
     "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab "
     "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab",
     cxxopts::value<bool>()},
}};
const OptionRegistry<UndocumentedOptionTraits> kHiddenOptions{{
    {"test-hidden", "Not for users", cxxopts::value<bool>()},
}};
const OptionRegistry<GPUOptionTraits> kGpuOptions{{
    {"test-gpu", "A GPU compiler option", cxxopts::value<bool>()},
}};
const OptionRegistry<GPUDeviceOptionTraits> kGpuDeviceOptions{{
    {"test-gpu-device", "A GPU device option", cxxopts::value<bool>()},
}};
const OptionRegistry<KRIXOptionTraits> kKrixOptions{{
    {"test-cores", "Cores", cxxopts::value<int>()->default_value("1")},
}};

TEST(Options, OnlyTheProgramNameGivesEveryDefault) {
    const cxxopts::ParseResult result = Options::Parse({"qavren"});

    EXPECT_EQ(result["test-level"].as<int>(), 2);
    EXPECT_EQ(result["test-name"].as<std::string>(), "none");
    EXPECT_FALSE(result["test-flag"].as<bool>());
    EXPECT_EQ(result["test-cores"].as<int>(), 1);
    // An option left at its default can be read but counts as not given, which is how a caller
    // tells the two apart.
    EXPECT_EQ(result.count("test-level"), 0U);
    EXPECT_THAT(result.unmatched(), ElementsAre());
}

// Here even the program name is missing, so the parser has no first word to skip.
TEST(Options, AnEmptyListGivesEveryDefault) {
    const auto result = Options::TryParse(ArrayRef<const char*>());

    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["test-level"].as<int>(), 2);
    EXPECT_EQ((*result)["test-cores"].as<int>(), 1);
    EXPECT_EQ(result->count("test-flag"), 0U);
    EXPECT_THAT(result->unmatched(), ElementsAre());
}

TEST(Options, WordsNamingNoOptionAreKeptAndIgnored) {
    // The timing report's option is defined but registered nowhere.
    const cxxopts::ParseResult result = Options::Parse(
        {"qavren", "--no-such-option=7", "--test-level=3", "--time-report", "--test-flag"});

    EXPECT_EQ(result["test-level"].as<int>(), 3);
    EXPECT_TRUE(result["test-flag"].as<bool>());
    // An unknown word is kept whole, with its "=7", and does not stop the known options after it
    // from being read.
    EXPECT_THAT(result.unmatched(), ElementsAre("--no-such-option=7", "--time-report"));
}

TEST(Options, UsageShowsTheUndocumentedGroupOnlyWhenAllAreAskedFor) {
    const std::string usage = Options::Usage(false);
    const std::string all = Options::Usage(true);

    // The program name in the usage line is empty, hence the spaces before the bracket.
    EXPECT_THAT(usage, StartsWith("\nUsage:\n   [OPTION...]\n\n"));
    EXPECT_THAT(usage, HasSubstr("--test-level N"));
    // The library's own options of a group come before those registered here.
    const size_t gpu = usage.find("\n gpu options:\n");
    ASSERT_NE(gpu, std::string::npos);
    // Searching from the group's heading onwards shows that the option stands below it, without
    // fixing which options come between. The pattern leaves the width of the padding open.
    EXPECT_THAT(usage.substr(gpu), ContainsRegex("\n      --test-gpu +A GPU compiler option"));
    EXPECT_THAT(usage, HasSubstr("--test-gpu-device"));
    const size_t krix = usage.find("\n krix options:\n");
    ASSERT_NE(krix, std::string::npos);
    EXPECT_THAT(usage.substr(krix), ContainsRegex("\n      --test-cores arg +Cores"));
    EXPECT_THAT(usage, Not(HasSubstr("undocumented")));
    EXPECT_THAT(usage, Not(HasSubstr("test-hidden")));

    // The groups in the parser's order: the hidden one comes last.
    ASSERT_THAT(all, StartsWith(usage));
    EXPECT_THAT(all.substr(usage.size()), StartsWith("\n undocumented options:\n"));
    EXPECT_THAT(all.substr(usage.size()), ContainsRegex("\n      --test-hidden +Not for users\n"));
}

TEST(Options, UsageIsWrappedAtEightyColumns) {
    size_t widest = 0;
    for (const std::string& line : Split(Options::Usage(true), "\n")) {
        widest = std::max(widest, line.size());
    }

    // The two-letter words fill every line to within three columns of the limit.
    EXPECT_GE(widest, 77U);
    EXPECT_LE(widest, 80U);
}

// A command line word the parser rejects, with the exact message it must give.
struct MalformedCase {
    const char* word;
    const char* message;
};

// The first two carry a value that does not fit the option's type. The third has none, and since
// an int option would take the following word as its argument, it has to come last on the command
// line.
const MalformedCase kMalformedCases[] = {
    {"--test-level=abc", "Argument ‘abc’ failed to parse"},
    {"--test-flag=maybe", "Argument ‘maybe’ failed to parse"},
    {"--test-level", "Option ‘test-level’ is missing an argument"},
};

TEST(Options, AMalformedWordGivesTheParsersMessage) {
    for (const MalformedCase& entry : kMalformedCases) {
        // The flag before the malformed word is valid and takes no following word, so the error is
        // about the last word alone.
        const auto result = Options::TryParse({"qavren", "--test-flag", entry.word});
        ASSERT_FALSE(result) << entry.word;
        EXPECT_EQ(result.error(), entry.message);
    }
}

TEST(OptionsDeathTest, AMalformedWordEndsTheProcessWithStatusOne) {
    for (const MalformedCase& entry : kMalformedCases) {
        EXPECT_EXIT((void)Options::Parse({"qavren", entry.word}), ExitedWithCode(1),
                    HasSubstr(std::string(entry.message) + "\n"))
            << entry.word;
    }
}

// Registration itself fails here, in the registry's constructor. The first name was registered
// under another group above, which shows that names must be unique across groups and not just
// within one.
TEST(OptionsDeathTest, ARepeatedOrMalformedNameEndsTheProcessWithStatusOne) {
    // The parentheses around the whole expression keep the commas inside its braces from splitting
    // the macro's arguments.
    EXPECT_EXIT(
        (OptionRegistry<KRIXOptionTraits>{{{"test-level", "Again", cxxopts::value<int>()}}}),
        ExitedWithCode(1), HasSubstr("Option ‘test-level’ already exists\n"));
    EXPECT_EXIT((OptionRegistry<OptionTraits>{{{"a,b", "Two short names", cxxopts::value<int>()}}}),
                ExitedWithCode(1), HasSubstr("‘a,b’"));
}

/// What reading `text` into `value` gives: its value as a word, or the parser's error.
std::string ReadFlag(const cxxopts::Value& value, const std::string& text) {
    // Parsing stores the result in the value, so a clone is used and the caller's value stays as
    // it was for the next word.
    const std::shared_ptr<cxxopts::Value> copy = value.clone();
    try {
        copy->parse(text);
    } catch (const std::exception& error) {
        return error.what();
    }
    // The cast to a reference throws if the value is not the parser library's own bool type, so
    // FlagValue has to return something derived from it.
    return dynamic_cast<const cxxopts::values::standard_value<bool>&>(*copy).get() ? "true"
                                                                                   : "false";
}

TEST(Options, AFlagReadsEveryWordAsTheParsersOwnFlagDoes) {
    const std::shared_ptr<cxxopts::Value> flag = FlagValue();
    const std::shared_ptr<cxxopts::Value> reference = cxxopts::value<bool>();
    EXPECT_EQ(flag->get_default_value(), reference->get_default_value());
    EXPECT_EQ(flag->get_implicit_value(), reference->get_implicit_value());
    // Accepted spellings come first, then near misses: wrong case, blanks, extra digits, prefixes
    // and signs. The last word is given with its length so that it keeps its null character and
    // differs from a plain "t". No expected results are listed, as the library's own flag decides
    // them.
    const std::string kWords[] = {
        "t",      "T",     "true",  "True",  "1",     "f",
        "F",      "false", "False", "0",     "",      "tr",
        "TRUE",   "tRue",  "truE",  "true ", " 1",    "01",
        "10",     "yes",   "no",    "fa",    "FALSE", "falsE",
        "false0", "0x0",   "-1",    "+1",    "on",    std::string("t\0", 2),
    };
    for (const std::string& word : kWords) {
        EXPECT_EQ(ReadFlag(*flag, word), ReadFlag(*reference, word)) << word;
    }
    // Without a text, the value parses its default, which is "false".
    flag->parse();
    EXPECT_FALSE(dynamic_cast<const cxxopts::values::standard_value<bool>&>(*flag).get());
}

// Four threads parse different levels through the same registered options, so a result leaking
// from one parse into another would show as a wrong level. The unknown word sends each parse
// through the unmatched path too.
TEST(Options, ThreadsParseAtOnce) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The number is captured by value because the loop changes its variable while the thread
        // runs.
        threads.emplace_back([thread] {
            // Parse receives a pointer into this string, so it is kept in a variable that outlives
            // the calls.
            const std::string level = "--test-level=" + std::to_string(thread);
            for (int round = 0; round < 50; ++round) {
                const cxxopts::ParseResult result =
                    Options::Parse({"qavren", level.c_str(), "--unknown"});
                EXPECT_EQ(result["test-level"].as<int>(), thread);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace qavren
