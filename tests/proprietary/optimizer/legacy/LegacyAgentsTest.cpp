// The legacy agents' turns end to end on a convolution chain: each agent tiles it its way, the
// rewriter replaces the supernodes, and the graph must still compute what it computed.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <cxxopts.hpp>

#include "qavren/common/Options.h"

#include "qavren/proprietary/optimizer/legacy/GQOPass.h"
#include "qavren/proprietary/optimizer/legacy/GraphManipulator.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/legacy/LegacyFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::qir::pass::graphite_legacy {
namespace {

/// input -> 3 x 3 convolution to 72 channels -> 3 x 3 depthwise -> ReLU -> output, all padded
/// to keep 40 x 36.
struct ConvChain {
    // The batch is the one extent that varies, so that an agent cutting along it has something to
    // cut.
    explicit ConvChain(uint32_t batch) {
        const DataType type = DataType::Float32;
        input = graph.CreateInput(Shape(type, {batch, 40, 36, 8}), 0, true);
        const Shape result(type, {batch, 40, 36, 72});
        // Filters put output channels first and input channels last. Each constant gets its own
        // seed, so weights and biases swapped or cut wrongly would show in the values.
        Layer* conv = builder.CreateConv2D(result, input, Random(Shape(type, {72, 3, 3, 8}), 1),
                                           Random(Shape(type, {72}), 2), NNSize{1, 1},
                                           NNPadding{1, 1, 1, 1}, NNSize{1, 1});
        Layer* depthwise = builder.CreateDepthwiseConv2D(
            result, conv->GetResult(0), Random(Shape(type, {1, 3, 3, 72}), 3),
            Random(Shape(type, {72}), 4), NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
        Layer* relu = builder.CreateReLU(result, depthwise->GetResult(0));
        builder.SetOutput(relu->GetResult(0), 0, true);
    }

    Constant* Random(const Shape& shape, uint32_t seed) {
        return testing::ConstantFromArray(context, shape, testing::RandomArray(shape, seed));
    }

    // The initialisers run in this order, and the constructor's body then builds layers with all
    // of them in place. The module is made from the context and must be destroyed before it.
    const Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    Input* input = nullptr;
    compiler::CompilerOptions options;
};

struct AgentCase {
    // Doubles as the generated test's name, so it has to be unique in the table.
    const char* name;
    const char* agent;
    uint32_t batch;
    uint8_t cores;
    // Given to the counting engine before the agent runs; it bounds how many layers go into one
    // command.
    uint32_t fusedLength;
    // Without fusion SMP makes one supernode for each of the three layers; a fused length of 2 or
    // 3 leaves one.
    size_t supernodes;
    Dimensions tailCounts;  ///< of the first supernode
};

void PrintTo(const AgentCase& test, std::ostream* out) {
    *out << test.name;
}

// Tail counts are in the order N, H, W, C. NDF's 40 rows become 16, 16 and 8 and its 36 columns
// 16, 16 and 4, hence 3 by 3. BMP cuts the batch of 2 into single images.
const AgentCase kAgentCases[] = {
    // 40 rows and 36 columns of 16 and 16: three by three tiles, the fastest of the scripted
    // latency.
    {"NDF", "NDF", 1, 1, 1, 1, {1, 3, 3, 1}},
    {"LS", "LS", 1, 1, 1, 1, {1, 3, 3, 1}},
    {"BMP", "BMP", 2, 1, 1, 1, {2, 1, 1, 1}},
    // 72 channels over 8 cores in units of 16: 16, 16, 16, 16, 0, 0, 0, 8, the empty ones
    // dropped.
    {"SMP", "SMP", 1, 8, 1, 3, {1, 1, 1, 5}},
    // Two layers to a command: the convolution with the depthwise; the ReLU would take the
    // output with it, which has nothing to cut.
    {"SMPFused", "SMP", 1, 8, 2, 1, {1, 1, 1, 5}},
    {"SMPTwoCores", "SMP", 1, 2, 3, 1, {1, 1, 1, 2}},
};

class LegacyAgentTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(LegacyAgentTest, TheRewrittenChainEqualsTheOriginal) {
    const AgentCase& test = GetParam();
    ConvChain chain(test.batch);
    chain.options.numKrix = test.cores;
    const std::vector<testing::Array> inputs = testing::RandomInputs(chain.graph, 7);
    // Evaluated before anything is tiled, because the rewriter changes this same graph in place
    // and the original could not be computed afterwards.
    const std::vector<testing::Array> expected = testing::Evaluate(chain.graph, inputs);

    GQOContext context(chain.options);
    // Builds the tile network from the graph. It has to follow the change to the core count and
    // precede the agent, which works on that network.
    context.Rebuild(&chain.graph, true);
    Tiler tiler(context);
    CountingEngine engine;
    engine.fusedLength = test.fusedLength;
    LatencyReward reward;
    std::unique_ptr<Agent> agent = Agent::Create(test.agent, context, tiler, engine, reward);
    ASSERT_NE(agent, nullptr);
    agent->Run();
    // Has to stop the test on a mismatch, since front() on an empty list is undefined.
    ASSERT_EQ(context.GetSupernodes().size(), test.supernodes);
    EXPECT_EQ(context.GetSupernodes().front()->mTail->GetOPTiles()->GetCounts(), test.tailCounts);
    context.MarkDirty();
    GraphManipulator(context, engine).Run();

    EXPECT_TRUE(chain.graph.Verify());
    // Equal values do not prove a sound graph, so the order of definitions and uses among the new
    // layers is checked separately.
    EXPECT_TRUE(DefUseOrderChecker::Verify(chain.graph));
    // Compared with a tolerance, not bit for bit, on the same inputs as before the rewrite.
    testing::ExpectNear(testing::Evaluate(chain.graph, inputs), expected, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Agents, LegacyAgentTest, ::testing::ValuesIn(kAgentCases),
                         [](const auto& info) { return info.param.name; });

// Whole units of the alignment are dealt out from the front and the last entry takes the
// remainder. 100 holds six units of 16, two for each of 3 entries, and the 4 left over make the
// last 36. 20 holds a single unit for 4 entries, so the middle two stay at 0. With alignment 0 the
// whole extent lands on the last entry.
TEST(LegacyAgentsTest, FairTilingKeepsEmptyEntries) {
    const struct {
        uint32_t extent;
        uint32_t align;
        uint32_t count;
        std::vector<uint32_t> sizes;
    } kCases[] = {
        {100, 16, 3, {32, 32, 36}},
        {20, 16, 4, {16, 0, 0, 4}},
        {64, 16, 2, {32, 32}},
        {7, 0, 2, {0, 7}},
    };
    for (const auto& test : kCases) {
        std::vector<uint32_t> sizes;
        // The list has as many entries as were asked for, zeros included; dropping the empty ones
        // is left to later steps, as the SMP cases above show with 5 tiles for 8 cores.
        SMPAgent::FairTiling(sizes, test.extent, test.align, test.count);
        EXPECT_EQ(sizes, test.sizes) << test.extent << " in " << test.count;
    }
}

TEST(LegacyAgentsTest, NDFCutsRowsAndColumnsWithTheRemainderLast) {
    LegacyRun run;
    NDFAgent agent(run.context, run.tiler, run.engine, run.reward);
    TTileMatrix& matrix = *run.NodeAt(1)->GetOPTiles();
    // The extents come from the arguments, not from the node's own result. 50 rows in steps of 16
    // give 16, 16, 16 and 2, and a step of 0 leaves the 20 columns uncut.
    agent.FillOPTiles(matrix, Dimensions(1, 50, 20, 4), Dimensions(1, 16, 0, 4));
    ASSERT_EQ(matrix.GetCounts(), Dimensions(1, 4, 1, 1));
    EXPECT_EQ(matrix.GetTile(3)->shape, Dimensions(1, 2, 20, 4));
    // Three full tiles of 16 rows come before the last one, so it starts at row 48.
    EXPECT_EQ(matrix.GetTile(3)->offset, MakeOffsets({0, 48, 0, 0}));
}

TEST(LegacyAgentsTest, BMPRefusesAGraphWithTwoOutputs) {
    LegacyRun run(2);
    BMPAgent agent(run.context, run.tiler, run.engine, run.reward);
    const test::LogCapture log;
    // The agent can be constructed for such a graph; the refusal comes from Run, as a false result
    // and a logged reason.
    EXPECT_FALSE(agent.Run());
    EXPECT_THAT(log.Text(),
                ::testing::HasSubstr("BMP only supports single-input and single-output graph."));
}

TEST(LegacyAgentsTest, AnUnknownNameMakesNoAgent) {
    LegacyRun run;
    const test::LogCapture log;
    // An unknown name gives null and a log line, so a caller has to test the result before running
    // the agent.
    EXPECT_EQ(Agent::Create("Caps", run.context, run.tiler, run.engine, run.reward), nullptr);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("No match type of Agent: Caps"));
}

TEST(LegacyPassTest, IsEnabledForKRIX_1_5To2_0Only) {
    std::vector<const char*> words{"qavren"};
    const cxxopts::ParseResult parsed = Options::Parse(words);
    compiler::CompilerOptions options(&parsed);
    // Held on for every row, so that the target alone decides the outcome.
    options.optBandwidth = true;
    const struct {
        compiler::TargetId target;
        bool enabled;
    } kCases[] = {
        {compiler::TargetId::KRIX_1_5, true},  {compiler::TargetId::KRIX_1_7, true},
        {compiler::TargetId::KRIX_2_0, true},  {compiler::TargetId::KRIX_2_1, false},
        {compiler::TargetId::KRIX_3_0, false},
    };
    for (const auto& test : kCases) {
        // Replaces the whole list, so no target from an earlier round affects this one.
        options.targets = {test.target};
        EXPECT_EQ(GQOPass::CanBeEnabled(options), test.enabled) << test.target;
    }
}

TEST(LegacyPassTest, ATurnFailsForWantOfAnEngineWithTheNetworkBuilt) {
    LegacyRun run;
    run.chain.options.optBandwidth = true;
    auto pass = Pass::Create<GQOPass>(run.chain.options, compiler::TargetId::KRIX_2_0);
    // Counted before the turn, to show after its failure that the graph has neither gained nor
    // lost layers.
    const size_t layers = run.chain.graph.GetLayers().size();
    const test::LogCapture log;
    EXPECT_FALSE(pass->RunOnGraph(run.chain.graph));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("No match type of target Engine: KRIX_2_0"));
    // The network is built before the engine is looked up, so its eight nodes are still there
    // after the failure.
    EXPECT_EQ(pass->GetContext().GetNetwork().size(), 8u);
    EXPECT_EQ(run.chain.graph.GetLayers().size(), layers);
}

TEST(LegacyPassTest, TheFirstFailedTurnEndsTheRun) {
    LegacyRun run;
    std::vector<const char*> words{"qavren", "--gqo=BMP,SMP"};
    const cxxopts::ParseResult parsed = Options::Parse(words);
    // Assigning the parsed options overwrites all of them, so the target must be set after this
    // and not before.
    run.chain.options = compiler::CompilerOptions(&parsed);
    run.chain.options.targets = {compiler::TargetId::KRIX_2_0};
    // Rules out a disabled pass as the reason for the false result below.
    ASSERT_TRUE(GQOPass::CanBeEnabled(run.chain.options));
    auto pass = Pass::Create<GQOPass>(run.chain.options, compiler::TargetId::KRIX_2_0);
    const test::LogCapture log;
    EXPECT_FALSE(pass->RunOnGraph(run.chain.graph));
    const std::vector<std::string> lines = log.Lines();
    // Either turn would log this line for want of an engine. Finding it once shows that SMP was
    // not started after BMP failed.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "ERROR: No match type of target Engine: KRIX_2_0"),
        1);
}

TEST(LegacyPassTest, WithoutAnAgentToRunThePassDoesNothing) {
    LegacyRun run;
    // Neither bandwidth optimisation nor a list of agents is requested here. The pass then reports
    // success and returns before it builds the network.
    run.chain.options.optLevel = 3;
    auto pass = Pass::Create<GQOPass>(run.chain.options, compiler::TargetId::KRIX_2_0);
    EXPECT_TRUE(pass->RunOnGraph(run.chain.graph));
    EXPECT_TRUE(pass->GetContext().GetNetwork().empty());
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy

namespace qavren::qir::pass::graphite_legacy {
namespace {

TEST(LegacyCompositeTest, ACompositeIsCutThroughItsMembersAndCopiedWhole) {
    ConvChain chain(1);
    const std::vector<testing::Array> inputs = testing::RandomInputs(chain.graph, 5);
    // Taken before the layers are grouped, so the last comparison covers both the grouping and the
    // cutting.
    const std::vector<testing::Array> expected = testing::Evaluate(chain.graph, inputs);
    LayerList& layers = chain.graph.GetLayers();
    CompositeLayer* composite = CompositeLayer::Create(chain.context);
    // Put at the front so that the convolution and the depthwise are the two layers right after
    // it; the move below takes two starting from the composite's successor.
    layers.insert(layers.begin(), composite);
    MoveToCompositeLayer(composite, &chain.graph, std::next(layers.begin()), 2, false);
    // Has to follow the move, since the composite's definitions and uses depend on the layers it
    // now holds.
    UpdateDefineUseForComposite(composite);

    GQOContext context(chain.options);
    context.Rebuild(&chain.graph, true);
    TLayerList& network = context.GetNetwork();
    ASSERT_EQ(network.size(), 4u);  // the input, the composite, the ReLU and the output
    EXPECT_EQ(composite->GetSubLayers().size(), 2u);
    TLayer& node = *NextNode(network.front());
    ASSERT_EQ(node.GetLayer(), composite);
    EXPECT_EQ(GetStepH(node), 1u);
    Tiler tiler(context);
    // The input is the head, and the composite serves as both neck and tail, giving a supernode of
    // one node.
    TSupernode* supernode = TSupernode::Create(chain.context, &network.front(), &node, &node);
    ASSERT_NE(supernode, nullptr);
    TTileMatrix& tiles = *node.GetOPTiles();
    tiles.Resize(Dimensions(1, 2, 1, 1));
    // Heights 25 and 15 cover the 40 rows without gap or overlap. The output tiles are set before
    // Process because the input tiles are derived from them.
    tiles.GetTile(0)->shape = Dimensions(1, 25, 36, 72);
    tiles.GetTile(1)->shape = Dimensions(1, 15, 36, 72);
    tiles.GetTile(1)->offset = MakeOffsets({0, 25, 0, 0});
    ASSERT_TRUE(tiler.Process(*supernode));
    // The composite holds the convolution and the depthwise, whose windows each reach one row
    // further: rows 23 to 39 of the input.
    const TTile& second = *node.GetInTiles(0)->GetTile(1);
    EXPECT_EQ(second.offset, MakeOffsets({0, 23, 0, 0}));
    // The second tile starts at 25 - 1 - 1 = 23 and stops at the input's last row, so it reads 40
    // - 23 = 17 rows. The channels are the input's 8, not the result's 72.
    EXPECT_EQ(second.shape, Dimensions(1, 17, 36, 8));

    // No agent runs in this test, so the supernode is added by hand for the rewriter to find.
    context.AddSupernode(supernode);
    context.MarkDirty();
    CountingEngine engine;
    GraphManipulator(context, engine).Run();
    size_t composites = 0;
    for (const Layer& layer : chain.graph.GetLayers()) {
        composites += layer.GetKind() == Layer::Kind::CompositeLayer;
    }
    // One copy of the whole composite for each of the two tiles, with the uncut original gone from
    // the graph.
    EXPECT_EQ(composites, 2u);
    EXPECT_TRUE(chain.graph.Verify());
    testing::ExpectNear(testing::Evaluate(chain.graph, inputs), expected, 1e-4);
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy
