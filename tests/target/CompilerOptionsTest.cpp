/*
 * Checks how command-line words become a CompilerOptions record and how that record then answers
 * questions by option name. Most tests build a ParsedOptions, which holds a parse result next to
 * the record made from it. The record keeps a pointer to the result, so the holder has to live as
 * long as anything reads options by name, counts them or serializes them. Fields are compared with
 * literals or with a record built without a parse result, which supplies the defaults. Where
 * warnings matter, a LogCapture is set up before the words are parsed.
 */
#include "qavren/target/CompilerOptions.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Options.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ParsedOptions.h"

namespace qavren::compiler {
namespace {

using test::ParsedOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

/// Every one-byte flag of the record but the graph-bridging one, which is on unless cleared.
const std::pair<const char*, bool CompilerOptions::*> kFlags[] = {
    {"genDebugInfo", &CompilerOptions::genDebugInfo},
    {"int8ToUint8", &CompilerOptions::int8ToUint8},
    {"useSwDilatedConv", &CompilerOptions::useSwDilatedConv},
    {"useSwDeconv", &CompilerOptions::useSwDeconv},
    {"showExecPlan", &CompilerOptions::showExecPlan},
    {"showTargetCapability", &CompilerOptions::showTargetCapability},
    {"relaxFp32", &CompilerOptions::relaxFp32},
    {"showMemorySummary", &CompilerOptions::showMemorySummary},
    {"suppressInput", &CompilerOptions::suppressInput},
    {"suppressOutput", &CompilerOptions::suppressOutput},
    {"reqPerChConv", &CompilerOptions::reqPerChConv},
    {"trimIoAlignment", &CompilerOptions::trimIoAlignment},
    {"optBandwidth", &CompilerOptions::optBandwidth},
    {"optAggressive", &CompilerOptions::optAggressive},
    {"genDefaultUsiOnly", &CompilerOptions::genDefaultUsiOnly},
};

/// Expects `options` to hold what a record built without a parse result holds, except that the
/// flag `set`, if any, is on.
void ExpectUnparsedValues(const CompilerOptions& options, bool CompilerOptions::*set = nullptr) {
    // The defaults come from a fresh record rather than from literals, so a changed default of a
    // plain field needs no edit here. Flags in kFlags are stricter: the loop also requires them to
    // be off in that record.
    const CompilerOptions unparsed;
    EXPECT_EQ(options.targets, unparsed.targets);
    EXPECT_EQ(options.platform, unparsed.platform);
    EXPECT_EQ(options.usiName, unparsed.usiName);
    EXPECT_EQ(options.usiPath, unparsed.usiPath);
    EXPECT_EQ(options.l1SizeBytes, unparsed.l1SizeBytes);
    EXPECT_EQ(options.l2SizeBytes, unparsed.l2SizeBytes);
    EXPECT_EQ(options.krixFrequency, unparsed.krixFrequency);
    EXPECT_EQ(options.krixBandwidth, unparsed.krixBandwidth);
    EXPECT_EQ(options.onChipBandwidth, unparsed.onChipBandwidth);
    EXPECT_EQ(options.intervalColoringCoverage, unparsed.intervalColoringCoverage);
    EXPECT_EQ(options.graphBridgingTarget, unparsed.graphBridgingTarget);
    EXPECT_EQ(options.numKrix, unparsed.numKrix);
    for (const auto& [name, flag] : kFlags) {
        EXPECT_FALSE(unparsed.*flag) << name;
        // Member pointers are equal only when they name the same member, so a switch wired to the
        // wrong flag fails twice: for the flag that stayed off and for the one that came on. A
        // null `set` equals no entry, so every listed flag must then be off.
        EXPECT_EQ(options.*flag, flag == set) << name;
    }
    // Compared outside the loop because this flag is on by default and would fail the loop's check
    // that the default is off.
    EXPECT_EQ(options.graphBridging, unparsed.graphBridging);
    EXPECT_EQ(options.deadCodeElimination, unparsed.deadCodeElimination);
    EXPECT_EQ(options.optLevel, unparsed.optLevel);
    EXPECT_EQ(options.bufferMapping, unparsed.bufferMapping);
}

TEST(CompilerOptions, WithoutAParseResultFindNoOption) {
    const CompilerOptions options;

    // Every kind of lookup has its own empty answer when there is no parse result: a null pointer,
    // no value, a count of zero and an empty string.
    EXPECT_EQ(options.parseResult, nullptr);
    EXPECT_EQ(options["opt"], nullptr);
    EXPECT_EQ(options.GetAs<uint8_t>("opt"), std::nullopt);
    EXPECT_EQ(options.count("opt"), 0U);
    EXPECT_EQ(options.Serialize(), "");
}

TEST(CompilerOptions, OnlyTheProgramNameGivesWhatNoParseResultGives) {
    const ParsedOptions parsed({});

    ExpectUnparsedValues(parsed.options);
    // Unlike a default-built record, this one does have a parse result. Serialize still gives
    // nothing, because options that merely have a default, such as opt, are not listed.
    EXPECT_EQ(parsed.options.parseResult, &parsed.result);
    EXPECT_EQ(parsed.options.Serialize(), "");
}

// Levels 0 to 3 are kept, and larger ones become 3, up to 255, the largest value the 8-bit option
// takes. The switch --opt-bw forces level 3 even against an explicit --opt=0 that follows it.
TEST(CompilerOptions, OptLevelIsThreeAboveTwoAndWithOptBw) {
    const struct {
        std::vector<const char*> words;
        uint8_t level;
        bool optBandwidth;
    } kCases[] = {
        {{"--opt=0"}, 0, false}, {{"-O", "1"}, 1, false},
        {{"--opt=2"}, 2, false}, {{"--opt=3"}, 3, false},
        {{"--opt=7"}, 3, false}, {{"-O", "255"}, 3, false},
        {{"--opt-bw"}, 3, true}, {{"--opt-bw", "--opt=0"}, 3, true},
    };
    for (const auto& entry : kCases) {
        const ParsedOptions parsed(entry.words);
        EXPECT_EQ(parsed.options.optLevel, entry.level) << entry.words.back();
        EXPECT_EQ(parsed.options.optBandwidth, entry.optBandwidth) << entry.words.back();
    }
}

TEST(CompilerOptions, EachSwitchSetsItsOwnFlagAlone) {
    const struct {
        const char* word;
        // The one flag the word is expected to turn on, or null when the word must leave the whole
        // record at its defaults.
        bool CompilerOptions::*flag;
    } kCases[] = {
        {"--opt-aggressive", &CompilerOptions::optAggressive},
        {"--relax-fp32", &CompilerOptions::relaxFp32},
        {"--int8-to-uint8", &CompilerOptions::int8ToUint8},
        {"--suppress-input", &CompilerOptions::suppressInput},
        {"--suppress-output", &CompilerOptions::suppressOutput},
        {"--gen-debug-info", &CompilerOptions::genDebugInfo},
        {"--show-exec-plan", &CompilerOptions::showExecPlan},
        {"--show-memory-summary", &CompilerOptions::showMemorySummary},
        {"--show-target-capability", &CompilerOptions::showTargetCapability},
        {"--use-sw-dilated-conv", &CompilerOptions::useSwDilatedConv},
        {"--use-sw-deconv", &CompilerOptions::useSwDeconv},
        {"--req-per-ch-conv", &CompilerOptions::reqPerChConv},
        {"--trim-io-alignment", &CompilerOptions::trimIoAlignment},
        // Read by name where they are used, or by nothing.
        {"--disable-gba", nullptr},
        {"--krix-wt-pruned", nullptr},
        {"--gen-usi=usi", nullptr},
        {"--usi-file=model.usi", nullptr},
    };
    for (const auto& entry : kCases) {
        SCOPED_TRACE(entry.word);
        // The temporary ParsedOptions lives until the end of this full expression, so the
        // reference stays valid during the call. The helper also compares optLevel, which shows
        // that --opt-aggressive does not raise the level. The switch --opt-bw does raise it, so it
        // cannot be in this table and is covered by the level test.
        ExpectUnparsedValues(ParsedOptions({entry.word}).options, entry.flag);
    }
}

// This switch works the other way round from those in the table above: giving it turns a flag off.
// The second word shows that an ordinary switch still works beside it.
TEST(CompilerOptions, DisableGraphBridgingClearsTheOneFlagThatIsOnByDefault) {
    const ParsedOptions parsed({"--disable-graph-bridging", "--relax-fp32"});

    EXPECT_FALSE(parsed.options.graphBridging);
    EXPECT_TRUE(parsed.options.relaxFp32);
    EXPECT_TRUE(parsed.options.deadCodeElimination);
}

TEST(CompilerOptions, ValuesReachTheirFields) {
    // The words mix both spellings of a value, joined with = and as a word of its own.
    const ParsedOptions parsed({"--l1-size-kb=256", "--l2-size-kb", "1", "--platform=tablet",
                                "--num-krix=2", "--krix-bw=5000", "--krix-freq=800",
                                "--intval-coloring-coverage=0.25", "--prefer-large-acc=3"});
    const CompilerOptions& options = parsed.options;

    // Sizes are given in units of 1024 bytes and stored in bytes: 256 * 1024 = 262144 and 1 * 1024
    // = 1024.
    EXPECT_EQ(options.l1SizeBytes, 262144U);
    EXPECT_EQ(options.l2SizeBytes, 1024U);
    EXPECT_EQ(options.platform, "tablet");
    EXPECT_EQ(options.numKrix, 2);
    EXPECT_EQ(options.krixBandwidth, 5000U);
    EXPECT_EQ(options.krixFrequency, 800U);
    // Exact comparison works here because 0.25 is a power of two and has no rounding error as a
    // float.
    EXPECT_EQ(options.intervalColoringCoverage, 0.25F);
    // No option sets these, and the others leave the optimisation level alone.
    const CompilerOptions unparsed;
    EXPECT_EQ(options.onChipBandwidth, unparsed.onChipBandwidth);
    EXPECT_EQ(options.usiPath, unparsed.usiPath);
    EXPECT_EQ(options.optLevel, unparsed.optLevel);
}

// The largest multiple of 1024 below 2^32 is 4194303 * 1024 = 4294966272, or 0xFFFFFC00. One more,
// 4194304, would give exactly 2^32 and wrap to 0 in 32 bits, and 4194305 would wrap to 1024, so
// both must be held at the limit instead.
TEST(CompilerOptions, AnL1SizeBeyondThirtyTwoBitsOfBytesKeepsTheLargestThatFits) {
    const struct {
        const char* word;
        uint32_t bytes;
        // Tells a size that fits exactly from one that was cut down, as both end at the same
        // number of bytes. It matters most for 4294967295, where plain wrapping would also give
        // 0xFFFFFC00 and only the warning shows that the limit was applied.
        bool warns;
    } kCases[] = {
        {"--l1-size-kb=4194303", 0xFFFFFC00, false},
        {"--l1-size-kb=4194304", 0xFFFFFC00, true},
        {"--l1-size-kb=4194305", 0xFFFFFC00, true},
        {"--l1-size-kb=4294967295", 0xFFFFFC00, true},
    };
    for (const auto& entry : kCases) {
        // A new capture for each case, made before the parse, so that the count covers the
        // warnings of this one word.
        const test::LogCapture capture;
        const ParsedOptions parsed({entry.word});

        EXPECT_EQ(parsed.options.l1SizeBytes, entry.bytes) << entry.word;
        EXPECT_EQ(capture.Lines().size(), entry.warns ? 1U : 0U) << entry.word;
    }

    // The L2 size follows the same limit. Here the full text is checked: it names the option, the
    // value as given and the bytes used instead.
    const test::LogCapture capture;
    EXPECT_EQ(ParsedOptions({"--l2-size-kb=4194304"}).options.l2SizeBytes, 0xFFFFFC00U);
    EXPECT_THAT(capture.Lines(),
                ElementsAre("WARNING: l2-size-kb 4194304 does not fit 32 bits in bytes; using "
                            "4294966272 bytes"));
}

// A value that its option's type cannot hold is refused while parsing, unlike one that fits the
// type but is too large in meaning, such as --opt=7, which is lowered later. The limits are 255
// for the 8-bit options and 4294967295 for the 32-bit ones, and unsigned options take no negative
// number.
TEST(CompilerOptions, ValuesOutOfTheirTypesRangeAreParseErrors) {
    for (const char* word : {"--opt=256", "--num-krix=256", "--prefer-large-acc=-1",
                             "--l1-size-kb=4294967296", "--krix-bw=-1"}) {
        // TryParse reports the failure through its return value, so the loop can go on to the next
        // word.
        EXPECT_FALSE(Options::TryParse({"qavren", word})) << word;
    }
}

TEST(CompilerOptions, LookUpOptionsByNameWithTheirDefaults) {
    const ParsedOptions parsed({"--arch=gpu,krix1.7e", "--disable-gba", "--use-dlf16"});
    const CompilerOptions& options = parsed.options;

    // Must stop the test on null: the next line compares two lookups and would also pass if
    // neither name were found.
    ASSERT_NE(options["opt"], nullptr);
    EXPECT_EQ(options["O"], options["opt"]);
    // Neither opt nor krix-bw was given, so these values are the registered defaults.
    EXPECT_THAT(options.GetAs<uint8_t>("opt"), Optional(2));
    EXPECT_THAT(options.GetAs<uint32_t>("krix-bw"), Optional(10240U));
    EXPECT_THAT(options.GetAs<bool>("disable-gba"), Optional(true));
    EXPECT_THAT(options.GetAs<bool>("suppress-input"), Optional(false));
    EXPECT_EQ(options.count("disable-gba"), 1U);
    // The count covers only given words. A switch that was left out counts 0 although reading it
    // gives false, so the count is what tells "not given" from "given as false".
    EXPECT_EQ(options.count("suppress-input"), 0U);
    // The one word is split at the comma into two list entries.
    EXPECT_THAT(options.GetAs<std::vector<std::string>>("arch"),
                Optional(ElementsAre("gpu", "krix1.7e")));

    // Registered without a default, and not given.
    EXPECT_NE(options["platform"], nullptr);
    EXPECT_EQ(options.GetAs<std::string>("platform"), std::nullopt);

    // Not registered: the word was left unmatched.
    for (const char* name : {"use-dlf16", "dump-flow-graph", ""}) {
        EXPECT_EQ(options[name], nullptr) << name;
        EXPECT_EQ(options.GetAs<bool>(name), std::nullopt) << name;
        EXPECT_EQ(options.count(name), 0U) << name;
    }
    EXPECT_THAT(parsed.result.unmatched(), ElementsAre("--use-dlf16"));
}

TEST(CompilerOptionsDeathTest, ReadingAnOptionAsAnotherTypeIsFatal) {
    const ParsedOptions parsed({});

    // The option is registered as an 8-bit number, and a read as another type ends the process
    // instead of converting or giving no value.
    EXPECT_DEATH((void)parsed.options.GetAs<bool>("opt"),
                 HasSubstr("FATAL: Option opt is not of the type it is read as"));
}

// Words come out in the order given, with long names: -O becomes --opt, a bare switch gets the
// value true, and a bare --cascaded-pooling gets 128. An unregistered word is dropped, a list
// keeps its comma, and a repeated option appears once for each time it was given.
TEST(CompilerOptions, SerializeListsTheGivenWordsInTheirOrder) {
    const struct {
        std::vector<const char*> words;
        const char* serialized;
    } kCases[] = {
        {{"--opt=3", "--relax-fp32"}, "--opt 3 --relax-fp32 true"},
        {{"--relax-fp32", "-O", "1"}, "--relax-fp32 true --opt 1"},
        {{"--unknown=1", "--arch", "gpu,krix1.7e", "--cascaded-pooling"},
         "--arch gpu,krix1.7e --cascaded-pooling 128"},
        {{"--num-krix=2", "--num-krix=1"}, "--num-krix 2 --num-krix 1"},
    };
    for (const auto& entry : kCases) {
        EXPECT_EQ(ParsedOptions(entry.words).options.Serialize(), entry.serialized);
    }
}

TEST(CompilerOptions, ACopyHoldsEveryFieldAndReadsTheSameParseResult) {
    const ParsedOptions parsed({"--opt=1", "--relax-fp32", "--platform=tablet"});
    CompilerOptions options = parsed.options;
    // These fields are changed after parsing, so the copy can only get them from the record itself
    // and not by reading the parse result again.
    options.targets = {TargetId::KRIX_2_1, TargetId::GPU};
    options.graphBridgingTarget = TargetId::QVM;
    options.bufferMapping = CompilerOptions::BufferMapping::IntervalColoring;

    const CompilerOptions copy(options);

    // The pointer is copied, not the result behind it, so `parsed` has to outlive the copy as
    // well.
    EXPECT_EQ(copy.parseResult, &parsed.result);
    EXPECT_THAT(copy.targets, ElementsAre(TargetId::KRIX_2_1, TargetId::GPU));
    EXPECT_EQ(copy.graphBridgingTarget, TargetId::QVM);
    EXPECT_EQ(copy.bufferMapping, CompilerOptions::BufferMapping::IntervalColoring);
    EXPECT_EQ(copy.optLevel, 1);
    EXPECT_TRUE(copy.relaxFp32);
    EXPECT_EQ(copy.platform, "tablet");
    EXPECT_EQ(copy.Serialize(), options.Serialize());
}

TEST(CompilerOptions, HasTargetLooksForTheKind) {
    CompilerOptions options;
    // A record whose targets were never set does not count as having the unknown target.
    EXPECT_FALSE(options.HasTarget(TargetId::UnknownTarget));

    options.targets = {TargetId::GPU, TargetId::KRIX_2_1};
    EXPECT_TRUE(options.HasTarget(TargetId::GPU));
    EXPECT_TRUE(options.HasTarget(TargetId::KRIX_2_1));
    // Kinds are compared exactly: having KRIX 2.1 does not count as having KRIX 2.0.
    EXPECT_FALSE(options.HasTarget(TargetId::KRIX_2_0));
    EXPECT_FALSE(options.HasTarget(TargetId::QVM));
}

}  // namespace
}  // namespace qavren::compiler
