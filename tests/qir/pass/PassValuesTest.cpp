// Every pass, alone and in the usual order, over seeded random graphs: the module stays well
// formed and its outputs keep the values that the reference evaluator gives before the pass.
// QAVREN_PASS_SEEDS sets the number of seeds of each test (a few hundred by default).

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/qir/Module.h"
#include "qavren/qir/pass/ConstantFoldingPass.h"
#include "qavren/qir/pass/DeadCodeEliminationPass.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/pass/MergePadIntoUsersPass.h"
#include "qavren/qir/pass/RelaxBiasScalePass.h"
#include "qavren/qir/pass/RewritePatternPass.h"
#include "qavren/qir/pass/SimplifyGraphPass.h"
#include "qavren/qir/print/Printing.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/RandomGraph.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/ReferenceLayerEvaluator.h"
#include "tests/support/WellFormed.h"
#include "tests/support/WithoutIds.h"

namespace qavren::qir::pass {
namespace {

using PassRun = std::function<bool(Graph&, const compiler::CompilerOptions&)>;

template <typename T>
PassRun RunOf() {
    return [](Graph& graph, const compiler::CompilerOptions&) {
        return Pass::Create<T>()->RunOnGraph(graph);
    };
}

PassRun RunRewrite() {
    return [](Graph& graph, const compiler::CompilerOptions& options) {
        return Pass::Create<RewritePatternPass>(options)->RunOnGraph(graph);
    };
}

struct PassCase {
    const char* name;
    std::vector<PassRun> runs;
};

/// Each pass alone, then the pipeline in the order in which the compiler runs them.
const std::vector<PassCase>& PassCases() {
    static const std::vector<PassCase> cases = {
        {"Linearize", {RunOf<LinearizeGraphPass>()}},
        {"RelaxBiasScale", {RunOf<RelaxBiasScalePass>()}},
        {"Simplify", {RunOf<SimplifyGraphPass>()}},
        {"DeadCode", {RunOf<DeadCodeEliminationPass>()}},
        {"MergePad", {RunOf<MergePadIntoUsersPass>()}},
        {"ConstantFolding", {RunOf<ConstantFoldingPass>()}},
        {"ConstantReduction", {RunOf<ConstantReductionPass>()}},
        {"RewritePattern", {RunRewrite()}},
        {"Pipeline",
         {RunOf<LinearizeGraphPass>(), RunOf<RelaxBiasScalePass>(), RunOf<SimplifyGraphPass>(),
          RunOf<DeadCodeEliminationPass>(), RunOf<MergePadIntoUsersPass>(),
          RunOf<ConstantFoldingPass>(), RunOf<ConstantReductionPass>(), RunRewrite(),
          RunOf<SimplifyGraphPass>(), RunOf<DeadCodeEliminationPass>()}},
    };
    return cases;
}

uint32_t SeedCount() {
    const char* const text = std::getenv("QAVREN_PASS_SEEDS");
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 200;
}

std::string Dump(const Graph& graph) {
    std::ostringstream dump;
    dump << graph;
    return test::WithoutIds(dump.str());
}

std::vector<Layer::Kind> Kinds(const Graph& graph) {
    std::vector<Layer::Kind> kinds;
    for (const Layer& layer : graph) {
        kinds.push_back(layer.GetKind());
    }
    return kinds;
}

struct Variant {
    const char* name;
    testing::RandomGraphOptions options;
};

class PassValuesTest : public ::testing::TestWithParam<std::tuple<size_t, Variant>> {
protected:
    PassValuesTest()
        : services({.isSupportedByAnyTarget = [](const compiler::CompilerOptions&,
                                                 const LayerList&) { return true; }}) {}

    testing::ScopedReferenceEvaluator services;
    const compiler::CompilerOptions options;
};

// Every pass here rewrites exactly: it removes layers that copy their input, turns a transpose
// that keeps the element order into a reshape, moves zero padding into a convolution, computes
// constants with the evaluator itself, or changes nothing. The biases of the quantised graphs
// have the scale that their convolution expects, so the bias relaxation leaves them. The values
// must therefore be equal.
TEST_P(PassValuesTest, KeepsTheValuesAndTheModuleWellFormed) {
    const PassCase& pass = PassCases()[std::get<0>(GetParam())];
    const Variant& variant = std::get<1>(GetParam());
    for (uint32_t seed = 1; seed <= SeedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Context context;
        std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
        Graph& graph = *module->CreateGraph();
        testing::BuildRandomGraph(graph, seed, variant.options);
        ASSERT_TRUE(test::IsWellFormed(*module)) << Dump(graph);
        const std::vector<testing::Array> inputs = testing::RandomInputs(graph, seed, -2.0, 2.0);
        const std::vector<testing::Array> before = testing::Evaluate(graph, inputs);
        const std::string original = Dump(graph);

        for (const PassRun& run : pass.runs) {
            ASSERT_TRUE(run(graph, options));
        }

        ASSERT_TRUE(test::IsWellFormed(*module)) << original << "\nbecame\n" << Dump(graph);
        ASSERT_TRUE(testing::AreNear(testing::Evaluate(graph, inputs), before, 0.0))
            << original << "\nbecame\n"
            << Dump(graph);
    }
}

const Variant kVariants[] = {
    {"Float32", {.quantized = false}},
    {"Quantized", {.quantized = true}},
};

class SettledPipelineTest : public ::testing::TestWithParam<Variant> {
protected:
    SettledPipelineTest()
        : services({.isSupportedByAnyTarget = [](const compiler::CompilerOptions&,
                                                 const LayerList&) { return true; }}) {}

    testing::ScopedReferenceEvaluator services;
    const compiler::CompilerOptions options;
};

// After Simplify and dead code, a second round that removes no layer changes nothing at all.
TEST_P(SettledPipelineTest, ASecondSimplificationThatRemovesNothingLeavesTheDump) {
    const Variant& variant = GetParam();
    for (uint32_t seed = 1; seed <= SeedCount(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Context context;
        std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
        Graph& graph = *module->CreateGraph();
        testing::BuildRandomGraph(graph, seed, variant.options);
        for (const PassRun& run : PassCases().back().runs) {
            ASSERT_TRUE(run(graph, options));
        }
        const std::vector<Layer::Kind> kinds = Kinds(graph);
        const std::string settled = Dump(graph);

        ASSERT_TRUE(Pass::Create<SimplifyGraphPass>()->RunOnGraph(graph));
        ASSERT_TRUE(Pass::Create<DeadCodeEliminationPass>()->RunOnGraph(graph));

        if (Kinds(graph) == kinds) {
            EXPECT_EQ(Dump(graph), settled);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, PassValuesTest,
                         ::testing::Combine(::testing::Range<size_t>(0, 9),
                                            ::testing::ValuesIn(kVariants)),
                         [](const auto& info) {
                             return std::string(PassCases()[std::get<0>(info.param)].name) +
                                    std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Variants, SettledPipelineTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qavren::qir::pass
