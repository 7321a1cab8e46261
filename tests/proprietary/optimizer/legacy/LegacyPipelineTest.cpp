// The legacy optimizer's pass in the KRIX pipeline: where it joins, for which target lists, and
// how the pipeline fails once it runs, as no target kind has a legacy cost model.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <cxxopts.hpp>

#include "qavren/common/Options.h"
#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/optimizer/legacy/GQOPass.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass::graphite_legacy {
namespace {

using compiler::TargetId;
using ::testing::Contains;

/// Compile options parsed from `words`, for the targets given.
struct ParsedOptions {
    // Members are built in the order they are declared, not in the order written here: `words`
    // first, then `parsed`, which reads it, then `options`, which takes the address of `parsed`.
    // Moving a declaration would hand one of them something not yet constructed.
    ParsedOptions(std::vector<const char*> given, std::vector<TargetId> targets)
        : words(WithProgram(std::move(given))) {
        // Set once the options are parsed, so the given list replaces whatever target list parsing
        // left there. An empty `targets` therefore means no target at all.
        options.targets = std::move(targets);
    }

    static std::vector<const char*> WithProgram(std::vector<const char*> words) {
        // A command line starts with the program's name, so one is put in front: {"--opt-bw"}
        // becomes {"qavren", "--opt-bw"}. Without it the first real option would stand in that
        // place.
        words.insert(words.begin(), "qavren");
        return words;
    }

    std::vector<const char*> words;
    const cxxopts::ParseResult parsed = Options::Parse(words);
    compiler::CompilerOptions options{&parsed};
};

// Keeps one name per pass, in pipeline order, so a position in the result is also the position of
// the pass in GetPasses(). The test below relies on that to get from a name back to its pass.
std::vector<std::string> PassNames(const Pipeline& pipeline) {
    std::vector<std::string> names;
    for (const std::unique_ptr<Pass>& pass : pipeline.GetPasses()) {
        names.emplace_back(pass->GetPassName());
    }
    return names;
}

// Each case gives the target list and the pipeline's version separately, since the two can differ.
// The expected answer is checked both ways: a case that must not join fails if the pass turns up.
TEST(LegacyPipelineTest, ThePassJoinsBeforeTheLastCanonicalisationWhenALegacyTargetIsListed) {
    const struct {
        const char* what;
        TargetId::Kind kind;
        std::vector<TargetId> targets;
        std::vector<const char*> words;
        bool joins;
    } kCases[] = {
        {"bandwidth on 2.0", TargetId::KRIX_2_0, {TargetId::KRIX_2_0}, {"--opt-bw"}, true},
        {"an agent on 1.5", TargetId::KRIX_1_5, {TargetId::KRIX_1_5}, {"--gqo=LS"}, true},
        {"two cores at level 3 on 1.7",
         TargetId::KRIX_1_7,
         {TargetId::KRIX_1_7},
         {"-O", "3", "--num-krix", "2"},
         true},
        {"one core at level 3", TargetId::KRIX_1_7, {TargetId::KRIX_1_7}, {"-O", "3"}, false},
        {"nothing asked", TargetId::KRIX_2_0, {TargetId::KRIX_2_0}, {}, false},
        {"2.1 alone", TargetId::KRIX_2_1, {TargetId::KRIX_2_1}, {"--opt-bw"}, false},
        // The gate reads the target list, not the pipeline's version.
        {"2.1 beside 2.0",
         TargetId::KRIX_2_1,
         {TargetId::KRIX_2_0, TargetId::KRIX_2_1},
         {"--opt-bw"},
         true},
    };
    // The baseline: no words and no targets, so that a pipeline built from it shows how many
    // passes there are when nothing asks for the optimizer.
    const ParsedOptions plain({}, {});
    for (const auto& test : kCases) {
        const ParsedOptions parsed(test.words, test.targets);
        const Pipeline pipeline = krix::V1_X::KRIXPassBuilder(parsed.options, test.kind).Build();
        const std::vector<std::string> names = PassNames(pipeline);
        const auto found = std::find(names.begin(), names.end(), "GQOPass");
        // Has to stop the test on a mismatch, because the lines below dereference `found` and its
        // neighbours, which would be invalid if the search had ended at `end()`.
        ASSERT_EQ(found != names.end(), test.joins) << test.what;
        if (!test.joins) {
            continue;
        }
        // Built for the same version as the case, so the counts differ only by what the options
        // and targets add: exactly one pass. A second pass slipped in by the same options would
        // break the equality.
        const size_t without =
            krix::V1_X::KRIXPassBuilder(plain.options, test.kind).Build().GetPasses().size();
        EXPECT_EQ(names.size(), without + 1) << test.what;
        EXPECT_EQ(*std::prev(found), "SimplifyGraphPass") << test.what;
        EXPECT_EQ(*std::next(found), "CanonicalizeGraphPass") << test.what;
        // Turns the position of the name into the pass itself. The cast then proves that the pass
        // is a GQOPass and not just another class that reports this name.
        const Pass& pass = *pipeline.GetPasses()[found - names.begin()];
        EXPECT_NE(dynamic_cast<const GQOPass*>(&pass), nullptr) << test.what;
    }
}

/// input 1 x 20 x 20 x 8 -> 1 x 1 convolution -> ReLU -> output, quantised.
struct ConvReLU {
    // The 1 x 1 kernel of shape {8, 1, 1, 8} needs no padding and maps 8 channels to 8, so the
    // input, the convolution's result and the ReLU's result all have dimensions 1 x 20 x 20 x 8.
    ConvReLU() {
        const DataType type(DataType::UInt8, true, true);
        const Shape plane(type, {1, 20, 20, 8}, 0.5f, 128);
        Input* input = graph.CreateInput(plane, 0, true);
        Layer* conv = builder.CreateConv2D(
            Shape(type, {1, 20, 20, 8}, 1.0f, 128), input,
            Constant::Create(context, Shape(type, {8, 1, 1, 8}, 0.5f, 128), 0.5f),
            builder.GetInvalid(), {1, 1}, {}, {1, 1});
        Layer* relu =
            builder.CreateReLU(Shape(type, {1, 20, 20, 8}, 1.0f, 128), conv->GetResult(0));
        builder.SetOutput(relu->GetResult(0), 0, true);
    }

    // The order matters: the module is created from the context, the graph belongs to the module,
    // and the builder works on the graph. Destruction runs backwards, so the builder goes before
    // the module and the module before its context.
    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
};

// Two agents are named, so a pipeline that carried on after a failed turn would have a second one
// to try. Each kind gets a fresh network, as a run may change the graph it is given.
TEST(LegacyPipelineTest, AnEnabledPassStopsThePipelineForWantOfAnEngine) {
    for (const TargetId::Kind kind : {TargetId::KRIX_1_5, TargetId::KRIX_2_0}) {
        ConvReLU network;
        const ParsedOptions parsed({"--gqo=NDF,SMP"}, {kind});
        const krix::V1_X::KRIXTarget target(kind, parsed.options);
        // Started after the target is constructed and before the run, so the lines counted below
        // do not include anything logged by the constructor.
        const test::LogCapture log;
        auto [succeeded, results] = target.GetQIRPipeline().Run(network.graph);
        EXPECT_FALSE(succeeded);
        // The first turn fails with the pipeline's target kind; the second is never tried.
        const std::string engine =
            "ERROR: No match type of target Engine: " + std::string(TargetId::GetName(kind));
        // Counted rather than searched for: a plain search would also accept the line twice, which
        // is what a second failing turn would leave behind.
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), engine), 1) << log.Text();
        EXPECT_THAT(lines, Contains("ERROR: Fail to run GQOPass"));
        // No pass after it ran, and the graph is whole.
        EXPECT_EQ(results.Get<krix::V1_X::pass::LowerQirToCommandInfoPass>(), nullptr);
        EXPECT_TRUE(network.graph.Verify());
        EXPECT_TRUE(DefUseOrderChecker::Verify(network.graph));
    }
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy
