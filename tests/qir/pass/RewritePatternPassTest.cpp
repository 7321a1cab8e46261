/*
 * Runs the pass on small graphs and checks two things: which kinds of layers remain, and that the
 * graph still computes the same values. The graph is evaluated on the same random inputs before
 * and after, since the pass changes it in place. Whether a target supports a pattern is answered
 * by a service installed in SetUp, which reads the fixture's supported flag. Two rewrites are
 * covered, Log then Tanh into plain arithmetic and a chain of seven layers into a LayerNorm, each
 * with near misses that must stay as they are.
 */
#include "qavren/qir/pass/RewritePatternPass.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/PassServices.h"
#include "qavren/target/CompilerOptions.h"
#include "tests/support/ReferenceEvaluator.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAre;
using Kind = Layer::Kind;

class RewritePatternPassTest : public ::testing::Test {
protected:
    RewritePatternPassTest() : module(Module::Create(context)), graph(module->CreateGraph()) {}

    void SetUp() override {
        // The lambda captures the fixture and not the flag's value, so a test can change supported
        // after SetUp and the pass sees the new answer.
        SetPassServices({.isSupportedByAnyTarget = [this](const compiler::CompilerOptions&,
                                                          const LayerList&) { return supported; }});
    }
    // The installed service points at this fixture, so it is cleared before the fixture goes away;
    // otherwise a later call would reach a destroyed object.
    void TearDown() override { SetPassServices({}); }

    Input* MakeInput(const Shape& shape) { return graph->CreateInput(shape, 0, true); }

    // A single element of shape {1} broadcasts against any of the shapes used here.
    Constant* Scalar(float value) {
        return Constant::Create(context, Shape(DataType::Float32, {1}), value);
    }

    // The constant's length follows the list, so {1, 2} gives shape {2} and {-1} gives shape {1}.
    // Negative axes count from the end.
    Constant* Axes(std::initializer_list<int64_t> axes) {
        return Constant::Create(context, Shape(DataType::Int32, {uint32_t(axes.size())}), axes);
    }

    /// Runs the pass and, unless the graph was never complete, checks what it left.
    void RunPass(bool checkGraph = true) {
        const compiler::CompilerOptions options;
        // The pass is run directly on the graph without a pipeline, so its return value is checked
        // here.
        auto pass = Pass::Create<RewritePatternPass>(options);
        EXPECT_TRUE(pass->RunOnGraph(*graph));
        if (checkGraph) {
            test::ExpectWellFormed(*module);
        }
    }

    // Kinds come in the graph's list order and include the output layer, so the expected lists fix
    // the order of replacement layers too.
    std::vector<Kind> Kinds() const {
        std::vector<Kind> kinds;
        for (const Layer& layer : *graph) {
            kinds.push_back(layer.GetKind());
        }
        return kinds;
    }

    std::vector<testing::Array> Evaluate(const std::vector<testing::Array>& inputs) const {
        return testing::Evaluate(*graph, inputs);
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    bool supported = true;
};

TEST_F(RewritePatternPassTest, RewritesLogThenTanhOfFloatsAndKeepsTheValues) {
    const Shape shape(DataType::Float32, {2, 8});
    Input* const input = MakeInput(shape);
    LayerBuilder builder(*graph);
    // The location is set before the layers are created, so that they carry the name. The check on
    // the front layer after the pass shows that replacements take it over.
    builder.SetLocation(3, "mish");
    Layer* const log = builder.CreateLog(shape, input);
    Layer* const tanh = builder.CreateTanh(shape, log->GetResult(0));
    builder.SetOutput(tanh->GetResult(0), 0, true);
    // The inputs stay between 0.05 and 4 because the logarithm needs positive numbers.
    const std::vector<testing::Array> inputs = {testing::RandomArray(shape, 7, 0.05, 4.0)};
    const std::vector<testing::Array> before = Evaluate(inputs);

    RunPass();

    // The multiplication squares x, the add and the sub form x^2 + 1 and x^2 - 1, and the division
    // joins them. For x = 2 that is 3 / 5 = 0.6, the same as tanh(log 2).
    EXPECT_THAT(Kinds(), ElementsAre(Kind::ElementWiseMulLayer, Kind::ElementWiseAddLayer,
                                     Kind::ElementWiseSubLayer, Kind::ElementWiseDivLayer,
                                     Kind::OutputLayer));
    EXPECT_EQ(graph->GetLayers().front().GetSourceName(), "mish");
    // tanh(log x) against (x^2 - 1) / (x^2 + 1) in float: a few units in the last place.
    testing::ExpectNear(Evaluate(inputs), before, 1e-6);
}

TEST_F(RewritePatternPassTest, LeavesLogThenTanhWithoutAFloatingOrAKnownLastExtent) {
    const Shape shapes[] = {
        Shape(DataType(DataType::Int8, true), {2, 8}, 0.1f, 0),
        Shape(DataType::Float32, {2, Dimensions::kDynamic}),
    };
    for (const Shape& shape : shapes) {
        // Replacing the module destroys the previous one and its graphs, so the graph pointer must
        // be renewed before anything uses it.
        module = Module::Create(context);
        graph = module->CreateGraph();
        LayerBuilder builder(*graph);
        Layer* const log = builder.CreateLog(shape, MakeInput(shape));
        builder.CreateTanh(shape, log->GetResult(0));
        // These graphs have no output layer, so the check for a well-formed graph is skipped.
        RunPass(false);
        EXPECT_THAT(Kinds(), ElementsAre(Kind::LogLayer, Kind::TanhLayer));
    }
}

/// Mean, Sub, Mul, Mean, Add, RSqrt, Mul over x [1, 2, 3, 8], and the variations that must keep
/// it from becoming a LayerNorm.
struct NormalizationCase {
    const char* name;
    bool overHeightAndWidth;
    // The rewrite drops this value, so it has to be negligible. Against a variance of 1, an
    // epsilon of 1e-3 scales results by 1 / sqrt(1.001), about 0.9995, an error far above the
    // tolerance of 1e-5.
    float epsilon;
    // Mean minus x has the same square and so the same variance, but the final product changes
    // sign, which a LayerNorm would not reproduce.
    bool reversedSub;
    bool becomesLayerNorm;
};

const NormalizationCase kNormalizationCases[] = {
    {"LastAxis", false, 1e-6f, false, true},
    {"HeightAndWidth", true, 1e-6f, false, false},
    {"LargeEpsilon", false, 1e-3f, false, false},
    {"ReversedSub", false, 1e-6f, true, false},
};

class NormalizationTest : public RewritePatternPassTest,
                          public ::testing::WithParamInterface<NormalizationCase> {};

TEST_P(NormalizationTest, BecomesALayerNormOnlyWhenItNormalisesTheLastAxis) {
    const NormalizationCase& param = GetParam();
    const Shape shape(DataType::Float32, {1, 2, 3, 8});
    // The reduced axes stay as extents of 1, so the mean and the reciprocal root broadcast against
    // x. Over axes 1 and 2 each of the 8 channels has its own mean, unlike normalising the last
    // axis.
    const Shape reduced(DataType::Float32, param.overHeightAndWidth
                                               ? std::initializer_list<uint32_t>{1, 1, 1, 8}
                                               : std::initializer_list<uint32_t>{1, 2, 3, 1});
    Constant* const axes = param.overHeightAndWidth ? Axes({1, 2}) : Axes({-1});
    Input* const x = MakeInput(shape);
    LayerBuilder builder(*graph);
    Layer* const mean = builder.CreateMean(reduced, x, axes, true);
    Layer* const centred = param.reversedSub
                               ? builder.CreateElementWiseSub(shape, mean->GetResult(0), x)
                               : builder.CreateElementWiseSub(shape, x, mean->GetResult(0));
    // The centred values are read three times, twice here and once in the final product, so the
    // pattern is more than a simple chain.
    Layer* const square =
        builder.CreateElementWiseMul(shape, centred->GetResult(0), centred->GetResult(0));
    Layer* const variance = builder.CreateMean(reduced, square->GetResult(0), axes, true);
    Layer* const add =
        builder.CreateElementWiseAdd(reduced, variance->GetResult(0), Scalar(param.epsilon));
    Layer* const rsqrt = builder.CreateRSqrt(reduced, add->GetResult(0));
    Layer* const scaled =
        builder.CreateElementWiseMul(shape, centred->GetResult(0), rsqrt->GetResult(0));
    builder.SetOutput(scaled->GetResult(0), 0, true);
    const std::vector<testing::Array> inputs = {testing::RandomArray(shape, 7, -2.0, 2.0)};
    const std::vector<testing::Array> before = Evaluate(inputs);

    RunPass();

    if (param.becomesLayerNorm) {
        EXPECT_THAT(Kinds(), ElementsAre(Kind::LayerNormLayer, Kind::OutputLayer));
    } else {
        // Seven layers of the chain plus the output: nothing was replaced.
        EXPECT_EQ(Kinds().size(), 8u);
    }
    // The dropped epsilon of 1e-6 against variances near 1 moves results by about 1e-6; the
    // float rounding of the two ways adds a few units in the last place.
    testing::ExpectNear(Evaluate(inputs), before, 1e-5);
}

// The case names become part of the test names, so each must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizationTest, ::testing::ValuesIn(kNormalizationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RewritePatternPassTest, KeepsAPatternThatNoTargetSupports) {
    // This is the graph that the first test sees rewritten; only the answer about target support
    // differs, so that answer alone must hold the rewrite back.
    supported = false;
    const Shape shape(DataType::Float32, {2, 8});
    Input* const input = MakeInput(shape);
    LayerBuilder builder(*graph);
    Layer* const log = builder.CreateLog(shape, input);
    Layer* const tanh = builder.CreateTanh(shape, log->GetResult(0));
    builder.SetOutput(tanh->GetResult(0), 0, true);

    RunPass();

    EXPECT_THAT(Kinds(), ElementsAre(Kind::LogLayer, Kind::TanhLayer, Kind::OutputLayer));
}

}  // namespace
}  // namespace qavren::qir::pass
