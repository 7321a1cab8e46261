/*
 * Checks the "krix" group of command-line options: its usage text, the optional value of
 * --cascaded-pooling, and how unregistered or otherwise unread words are treated. Each parsing
 * test keeps the parse result in a local variable and builds a CompilerOptions on its address, so
 * the result has to be declared first and outlive the record.
 */
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <cxxopts.hpp>

#include "qavren/common/Options.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

/// The part of the usage text under the group's title, up to the next group.
std::string GroupUsage(const std::string& usage, const std::string& group) {
    const std::string title = "\n " + group + " options:\n";
    const size_t begin = usage.find(title);
    // A missing group gives an empty text, which then fails the comparison in the test instead of
    // making substr throw.
    if (begin == std::string::npos) {
        return "";
    }
    const size_t end = usage.find("\n\n", begin + title.size());
    // Without a blank line after the group, `end` is npos and the count stays far larger than the
    // text, so substr runs to the end and keeps the last newline. A group followed by a blank line
    // would lose that newline, which the expected text below includes.
    return usage.substr(begin + title.size(), end - begin - title.size());
}

TEST(KRIXOptions, UsageListsTheTenOptionsInTheirOrder) {
    EXPECT_EQ(GroupUsage(Options::Usage(false), "krix"),
              "      --num-krix <num>          Use numbers of KRIX cores (default: 1)\n"
              "      --krix-bw <num>           Hint KRIX bandwidth (MB/s) (default: 10240)\n"
              "      --krix-freq <num>         Hint KRIX frequency (MHz) (default: 960)\n"
              "      --krix-wt-pruned          The weight of given model has been pruned\n"
              "      --prefer-large-acc <num>  Use large accumulator to improve accuracy\n"
              "      --use-sw-dilated-conv     Use software dilated convolution\n"
              "      --use-sw-deconv           Convert DeConvolution to Conv2Ds\n"
              "      --req-per-ch-conv         Requant invalid per-channel convs\n"
              "      --trim-io-alignment       Trim the model IO alignment\n"
              "      --cascaded-pooling [=<shrink size>(=128)]\n"
              "                                Use cascaded avg pooling for high accuracy\n");
}

// The 128 belongs to the bare word and is not a default: when the option is left out, it has no
// value at all.
TEST(KRIXOptions, CascadedPoolingTakesItsShrinkSizeOrOneHundredTwentyEight) {
    const struct {
        const char* word;
        size_t count;
        std::optional<uint32_t> size;
    } kCases[] = {
        {"--cascaded-pooling", 1, 128},
        {"--cascaded-pooling=64", 1, 64},
        {"--num-krix=2", 0, std::nullopt},
    };
    for (const auto& entry : kCases) {
        const cxxopts::ParseResult result = Options::Parse({"qavren", entry.word});
        const CompilerOptions options(&result);

        EXPECT_EQ(options.count("cascaded-pooling"), entry.count) << entry.word;
        EXPECT_EQ(options.GetAs<uint32_t>("cascaded-pooling"), entry.size) << entry.word;
    }
}

TEST(KRIXOptions, TheThreeUnregisteredOptionsAreUnmatchedWords) {
    const cxxopts::ParseResult result =
        Options::Parse({"qavren", "--use-dlf16", "--dump-flow-graph", "--report-dummy-dma=dma.txt",
                        "--num-krix=2"});
    const CompilerOptions options(&result);

    // An unregistered word is no parse error. It is kept whole, including any "=value" part, and
    // the registered option after it is still read.
    EXPECT_THAT(result.unmatched(),
                ElementsAre("--use-dlf16", "--dump-flow-graph", "--report-dummy-dma=dma.txt"));
    for (const char* name : {"use-dlf16", "dump-flow-graph", "report-dummy-dma"}) {
        EXPECT_EQ(options[name], nullptr) << name;
        EXPECT_EQ(options.count(name), 0U) << name;
    }
    EXPECT_EQ(options.numKrix, 2);
    EXPECT_EQ(options.Serialize(), "--num-krix 2");
}

TEST(KRIXOptions, TheUnreadOptionsAreAccepted) {
    const cxxopts::ParseResult result =
        Options::Parse({"qavren", "--krix-wt-pruned", "--prefer-large-acc=255"});
    const CompilerOptions options(&result);

    EXPECT_THAT(options.GetAs<bool>("krix-wt-pruned"), Optional(true));
    EXPECT_THAT(options.GetAs<uint8_t>("prefer-large-acc"), Optional(255));
    // An empty list shows that both words were recognised, and 255 is the largest value the 8-bit
    // option takes.
    EXPECT_THAT(result.unmatched(), ElementsAre());
}

}  // namespace
}  // namespace qavren::compiler
