// The agent factory, the batch and capability agents, and the agents that follow user orders.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/OptionRegistry.h"
#include "qavren/proprietary/optimizer/Agent.h"
#include "qavren/proprietary/optimizer/BasicAgents.h"
#include "qavren/proprietary/optimizer/OrderAgents.h"
#include "tests/proprietary/optimizer/OptimizerFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir::pass::graphite {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// No table of the library declares the direct-couple switch; these tests do, to reach the
// agent that asks for it.
const OptionRegistry<GraphiteOptionTraits> kDirectCouple{{
    {"direct-couple", "Couple the layers of an order directly", cxxopts::value<bool>()},
}};

// GoogleTest makes a new fixture object for each test, so graph, run, options and orders start
// fresh there. Within one test they are shared: a test builds its graph, adds an order, calls
// RunAgent and may then change one thing and run again over the same graph.
class AgentsTest : public ::testing::Test, public OptimizerFixture {
protected:
    AgentsTest() { SetOptions({}); }

    /// Runs the agent of `name`; its log lines.
    std::vector<std::string> RunAgent(const char* name) {
        // Tests call this several times over one graph, so every run opens its own turn. The
        // checks that a refused run leaves no supernodes count on nothing remaining from the run
        // before.
        BeginTurn();
        const std::unique_ptr<Agent> agent = Agent::Create(name, run);
        // GoogleTest's fatal ASSERT macros need a function returning void, so this one can only
        // use EXPECT.
        EXPECT_NE(agent, nullptr) << name;
        // The capture starts after the agent has been created, so the returned lines are those
        // logged while it runs and none from the factory.
        const test::LogCapture log;
        agent->Run();
        return log.Lines();
    }

    /// input [1, 16, 16, 8] -> 0: convolution -> 1: relu -> 2: relu -> output, with the first
    /// relu's result a graph output too when `middleOutput` is set.
    void BuildChain(bool middleOutput = false) {
        // Extents are in N, H, W, C order: one image of 16 x 16 with 8 channels. The pieces in the
        // orders of the tests below must add up to these extents.
        input = graph.CreateInput(Shape(DataType::Float32, {1, 16, 16, 8}), 0, true);
        Name(0);
        layers.push_back(Convolution(input, 8));
        Name(1);
        layers.push_back(ReLU(layers.back()->GetResult(0)));
        if (middleOutput) {
            // The middle relu takes output index 0 here, which is why the last relu moves to index
            // 1 below. A failed ASSERT leaves only BuildChain, not the test that called it.
            ASSERT_NE(builder.SetOutput(layers.back()->GetResult(0), 0, true), nullptr);
        }
        Name(2);
        layers.push_back(ReLU(layers.back()->GetResult(0)));
        builder.SetOutput(layers.back()->GetResult(0), middleOutput ? 1 : 0, true);
    }

    // Returns the layers of the run's single supernode. With none, the size check fails and the
    // caller compares against an empty list instead of indexing past the end. With two or more,
    // the check fails too, but the first one's layers are still returned.
    const std::vector<Layer*>& OnlySupernode() {
        // Static, because the function returns a reference that has to outlive the call.
        static const std::vector<Layer*> kNone;
        EXPECT_EQ(run.GetSupernodes().size(), 1u);
        return run.GetSupernodes().empty() ? kNone : run.GetSupernodes()[0]->GetLayers();
    }

    Input* input = nullptr;
    // After BuildChain the position equals the layer's id, so layers[2] is the layer an order
    // calls 2. DCSearchesTheLayersTheOrderLeavesOut fills it with ids 3 to 6 instead, so there
    // layers[0] has id 3.
    std::vector<Layer*> layers;
};

// Agent names are matched with their case: "SMP" yields an agent, while "smp" yields null and one
// error line.
TEST_F(AgentsTest, NamesAreExact) {
    BuildChain();
    // The factory is called directly here, so the turn that RunAgent would begin is begun by hand.
    BeginTurn();
    for (const char* name : {"SMP", "Caps", "DC", "NDF", "BMP", "Config", "Slice", "Split"}) {
        EXPECT_NE(Agent::Create(name, run), nullptr) << name;
    }
    const test::LogCapture log;
    EXPECT_EQ(Agent::Create("smp", run), nullptr);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: No match type of Agent: smp"));
}

// A batch of 4 becomes four tiles of one image each, and the cut of the last layer's output is
// carried back to the convolution before it.
TEST_F(AgentsTest, BMPCutsTheWholeGraphIntoItsBatch) {
    input = graph.CreateInput(Shape(DataType::Float32, {4, 8, 8, 3}), 0, true);
    Layer* const convolution = Convolution(input, 5);
    Layer* const relu = ReLU(convolution->GetResult(0));
    builder.SetOutput(relu->GetResult(0), 0, true);

    EXPECT_THAT(RunAgent("BMP"), IsEmpty());
    EXPECT_THAT(OnlySupernode(), ElementsAre(convolution, relu));
    const TTileMatrix& tiles = OutTiles(*relu);
    EXPECT_EQ(tiles.GetCounts(), Dimensions(4, 1, 1, 1));
    for (uint32_t index = 0; index < 4; ++index) {
        EXPECT_EQ(tiles.GetTile(index)->shape, Dimensions(1, 8, 8, 5));
        // Only the batch offset moves from tile to tile. Tile 2, for example, starts at (2, 0, 0,
        // 0) and spans the full 8 x 8 x 5 image.
        EXPECT_THAT(tiles.GetTile(index)->offset.values, ElementsAre(index, 0, 0, 0));
    }
    EXPECT_EQ(OutTiles(*convolution).GetCounts(), Dimensions(4, 1, 1, 1));

    // Only the relu gets this group id, so the two layers no longer agree and may not share a
    // supernode. The graph is otherwise the one that was just cut successfully.
    Meta::SetAttr<Meta::Kind::GroupId>(context, *relu, 1);
    EXPECT_THAT(RunAgent("BMP"),
                ElementsAre("ERROR: BMP failed: 2+ H2O group id in one Supernode is not allowed."));
    EXPECT_TRUE(run.GetSupernodes().empty());
}

// Walks through BMP's preconditions one at a time: an empty graph, a graph that does not end in an
// output, a batch of 1, and finally a layer that cannot be cut along its batch.
TEST_F(AgentsTest, BMPNeedsABatchEveryLayerCanCut) {
    const std::string last = "WARNING: The last layer should be OutputLayer when using BMP.";
    EXPECT_THAT(RunAgent("BMP"), ElementsAre(last));
    input = graph.CreateInput(Shape(DataType::Float32, {1, 8, 8, 3}), 0, true);
    Layer* const relu = ReLU(input);
    // The graph now has a layer, but a relu comes last, so the warning is the same as for the
    // empty graph.
    EXPECT_THAT(RunAgent("BMP"), ElementsAre(last));
    builder.SetOutput(relu->GetResult(0), 0, true);
    EXPECT_THAT(RunAgent("BMP"), ElementsAre("WARNING: BMP aborted: Input shape in batch "
                                             "dimension should be greater than 1."));

    // The fixture's graph already has an input with a batch of 1, which BMP turns down early. A
    // second graph with a batch of 2 gets past that check and reaches the one on the layers.
    Graph& batched = *module->CreateGraph();
    LayerBuilder other(batched);
    Input* const wide = batched.CreateInput(Shape(DataType::Float32, {2, 8, 8, 3}), 0, false);
    Layer* const elu = other.CreateElu(wide->GetShape(), wide, 1.0f);
    // The reshape folds the batch into the height: 2 x 8 x 8 x 3 and 1 x 16 x 8 x 3 both hold 384
    // elements. Its result has a batch of 1, so there is no cut per image to carry through it.
    Layer* const reshape =
        other.CreateReshape(Shape(DataType::Float32, {1, 16, 8, 3}), elu->GetResult(0));
    other.SetOutput(reshape->GetResult(0), 0, false);
    // This graph is run without RunAgent, so the test creates the tile records of its layers
    // itself and erases them again at the end.
    for (Layer& layer : batched) {
        GQOPass::CreateLayerTinfo(context, layer);
    }
    run.SetGraph(&batched);
    const test::LogCapture log;
    BMPAgent(run).Run();
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: BMP failed: ReshapeLayer is not batch-tileable."));
    for (Layer& layer : batched) {
        GQOPass::EraseLayerTinfo(context, layer);
    }
    // The run was pointed at the second graph, so its state is cleared once that graph's tile
    // records are gone.
    run.Clear();
}

TEST_F(AgentsTest, CapsPrintsWhatEachLayerCanBeCutAlong) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 8, 8, 3}), 0, true);
    Tensor* tensor = input;
    // Ten relus take indices 0 to 9, which puts the elu at 10. The expected text therefore covers
    // both the padded "[ 0]" and the two-digit "[10]".
    for (int index = 0; index < 10; ++index) {
        tensor = ReLU(tensor)->GetResult(0);
    }
    Name(7);
    tensor = builder.CreateElu(tensor->GetShape(), tensor, 1.0f)->GetResult(0);
    builder.SetOutput(tensor, 0, true);

    BeginTurn();
    ::testing::internal::CaptureStdout();
    // The dump goes to standard output and not to the log, so it is caught with GoogleTest's
    // stdout capture instead of LogCapture.
    CapsAgent(run).Run();
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(text, ::testing::StartsWith("Dump tile capability of each layer...\n"
                                            "QIR[ 0]: ReLULayer<Unknown>          : "
                                            "N:1, H:1, W:1, C:1\n"));
    EXPECT_THAT(text, HasSubstr("\nQIR[10]: EluLayer<7>                 : N:1, H:0, W:0, C:0\n"
                                "QIR[11]: OutputLayer<Unknown>        : N:0, H:0, W:0, C:0\n"
                                "Dump tile capability done\n"));
    // The agent only reports; it leaves the run without supernodes.
    EXPECT_TRUE(run.GetSupernodes().empty());
}

TEST_F(AgentsTest, ConfigCutsBetweenTheNamedLayers) {
    BuildChain();
    ConfigAgentUSO& order = AddOrder<ConfigAgentUSO>();
    // Reads as front id 0, back id 2, then for output 2 the pieces along N, H, W and C. Two pieces
    // in H times two in W give four tiles.
    order.mSNConfigs.push_back({0, 2, {{2, {{{1}, {8, 8}, {10, 6}, {8}}}}}});

    EXPECT_THAT(RunAgent("Config"), IsEmpty());
    EXPECT_THAT(OnlySupernode(), ElementsAre(layers[0], layers[1], layers[2]));
    const TTileMatrix& tiles = OutTiles(*layers[2]);
    EXPECT_EQ(tiles.GetCounts(), Dimensions(1, 2, 2, 1));
    // Tile 3 is the last of the 2 x 2: the second piece of H, 8 rows from row 8, and the second
    // piece of W, 6 columns from column 10.
    EXPECT_EQ(tiles.GetTile(3)->shape, Dimensions(1, 8, 6, 8));
    EXPECT_THAT(tiles.GetTile(3)->offset.values, ElementsAre(0, 8, 10, 0));
}

TEST_F(AgentsTest, ConfigTakesTheFirstFrontAndTheLastBack) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 16, 16, 8}), 0, true);
    // The id stays in force for the layers made after it, so all three relus carry id 3. An order
    // from 3 to 3 then has several candidates for each end, and the widest span is expected.
    Name(3);
    Layer* const first = ReLU(input);
    Layer* const second = ReLU(first->GetResult(0));
    Layer* const third = ReLU(second->GetResult(0));
    builder.SetOutput(third->GetResult(0), 0, true);
    ConfigAgentUSO& order = AddOrder<ConfigAgentUSO>();
    // A configuration that cuts nothing is skipped.
    order.mSNConfigs.push_back({3, 3, {{3, {{{1}, {16}, {16}, {8}}}}}});
    // Pieces need not be equal: 4 + 12 makes up the 16 rows. This second configuration is the one
    // that produces the supernode.
    order.mSNConfigs.push_back({3, 3, {{3, {{{1}, {4, 12}, {16}, {8}}}}}});

    EXPECT_THAT(RunAgent("Config"), IsEmpty());
    EXPECT_THAT(OnlySupernode(), ElementsAre(first, second, third));
}

TEST_F(AgentsTest, ConfigRefusesOrdersItCannotFollow) {
    // Making the middle relu a graph output as well gives a supernode over layers 0 to 2 two
    // results that leave it, 1 and 2. The last case depends on this.
    BuildChain(true);
    const std::string illegal =
        "ERROR: GQO ConfigAgent Abort: Illegal config to construct Supernodes";
    struct Case {
        ConfigAgentUSO::SNConfig config;
        std::vector<std::string> lines;
    };
    // Cuts the 16 rows into 8 + 8 and leaves the other dimensions whole. It fits the results of
    // all three layers, so cases that use it fail for another reason.
    const USOSizes halves = {{{1}, {8, 8}, {16}, {8}}};
    // An unknown id logs its own line before the general one; the other faults log only the
    // general line. In the case with pieces 8 + 7 the sum is 15 instead of 16, and output 1 is
    // given valid halves so that the sum is the only thing wrong. The last case leaves out output
    // 1, whose result also leaves the supernode.
    const Case kCases[] = {
        {{9, 2, {{2, halves}}}, {"ERROR: GQO ConfigAgent Abort: Cannot find front id 9", illegal}},
        {{0, 9, {{2, halves}}}, {"ERROR: GQO ConfigAgent Abort: Cannot find back id 9", illegal}},
        {{0, 2, {{7, halves}}},
         {"ERROR: GQO ConfigAgent Abort: Cannot find given OutputId ", "ERROR: 7", illegal}},
        // No configuration, back before front, pieces that do not make up the output, and an
        // output of the supernode left uncut.
        {{0, 2, {}}, {illegal}},
        {{2, 0, {{2, halves}}}, {illegal}},
        {{0, 2, {{2, {{{1}, {8, 7}, {16}, {8}}}}, {1, halves}}}, {illegal}},
        {{0, 2, {{2, halves}}}, {illegal}},
    };
    for (size_t index = 0; index < std::size(kCases); ++index) {
        const Case& c = kCases[index];
        // Drops the previous case's order, so the agent sees only the configuration of this case.
        orders = nullptr;
        AddOrder<ConfigAgentUSO>().mSNConfigs = {c.config};
        // Compares the whole list, so an extra, missing or reordered line fails as well.
        EXPECT_EQ(RunAgent("Config"), c.lines) << index;
        EXPECT_TRUE(run.GetSupernodes().empty());
    }
}

TEST_F(AgentsTest, OrderAgentsNeedAnOrder) {
    BuildChain();
    for (const char* name : {"Config", "Slice", "Split"}) {
        const std::string agent = std::string(name) + "Agent";
        EXPECT_THAT(RunAgent(name), ElementsAre("ERROR: GQO " + agent + " Abort: Invalid USI.",
                                                "INFO: GQO " + agent + " Abort"));
    }
    // With still no order present, the same agent now ends with a single INFO line. The
    // default-only option is therefore tested before the order is looked up.
    options.genDefaultUsiOnly = true;
    EXPECT_THAT(RunAgent("Split"),
                ElementsAre("INFO: GQO SplitAgent Abort: Generate default USI only."));
}

TEST_F(AgentsTest, SplitCutsEveryOutputByItsCounts) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 7, 8, 16}), 0, true);
    Name(4);
    Layer* const relu = ReLU(input);
    Name(5);
    Layer* const sigmoid = builder.CreateSigmoid(input->GetShape(), relu->GetResult(0));
    builder.SetOutput(sigmoid->GetResult(0), 0, true);
    // Gives a number of pieces for each dimension and names no output, unlike mOutTileConfigs,
    // which lists the pieces for each output id.
    AddOrder<SplitAgentUSO>().mSplitCounts = Dimensions(1, 2, 2, 1);

    EXPECT_THAT(RunAgent("Split"), IsEmpty());
    EXPECT_THAT(OnlySupernode(), ElementsAre(relu, sigmoid));
    const TTileMatrix& tiles = OutTiles(*sigmoid);
    EXPECT_EQ(tiles.GetCounts(), Dimensions(1, 2, 2, 1));
    // Seven rows do not halve evenly: the first piece gets 3 and the last gets 4, so tile 3 is 4
    // rows high and starts at row 3. The 8 columns split into 4 + 4.
    EXPECT_EQ(tiles.GetTile(3)->shape, Dimensions(1, 4, 4, 16));
    EXPECT_THAT(tiles.GetTile(3)->offset.values, ElementsAre(0, 3, 4, 0));
}

TEST_F(AgentsTest, SplitRefusesCutsThatALayerCannotTake) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 8, 8, 16}), 0, true);
    Name(4);
    Layer* const relu = ReLU(input);
    Name(5);
    Layer* const elu = builder.CreateElu(input->GetShape(), relu->GetResult(0), 1.0f);
    builder.SetOutput(elu->GetResult(0), 0, true);
    // The pieces are valid, since 4 + 4 makes up the 8 rows. The refusal comes from the elu, which
    // can only be cut along N, as the capability dump above shows.
    AddOrder<SplitAgentUSO>().mOutTileConfigs = {{5, {{{1}, {4, 4}, {8}, {16}}}}};

    const std::vector<std::string> lines = RunAgent("Split");
    // An ASSERT, because the lines are indexed right after it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR: QIR[0]: EluLayer<5>"));
    EXPECT_THAT(lines[0], ::testing::EndsWith("\n Layer is not tileable."));
    EXPECT_EQ(lines[1], "ERROR: GQO SplitAgent Abort: Illegal config to construct Supernode");
    EXPECT_TRUE(run.GetSupernodes().empty());
}

TEST_F(AgentsTest, SplitRefusesPiecesAndGroupsItCannotFollow) {
    const std::string illegal =
        "ERROR: GQO SplitAgent Abort: Illegal config to construct Supernode";
    input = graph.CreateInput(Shape(DataType::Float32, {1, 8, 8, 16}), 0, true);
    Name(4);
    Layer* const relu = ReLU(input);
    Name(5);
    Layer* const sigmoid = builder.CreateSigmoid(input->GetShape(), relu->GetResult(0));
    builder.SetOutput(sigmoid->GetResult(0), 0, true);

    // Pieces that do not make up the output, an empty piece, an output that no piece names.
    const USOSizes kWrong[] = {
        {{{1}, {8}, {8}, {10, 7}}},
        {{{2, 0}, {8}, {8}, {16}}},
    };
    // Along C, 10 + 7 gives 17 where the output has 16 channels. Along N, the single image is
    // asked for as pieces of 2 and 0.
    for (const USOSizes& sizes : kWrong) {
        AddOrder<SplitAgentUSO>().mOutTileConfigs = {{5, sizes}};
        EXPECT_THAT(RunAgent("Split"), ElementsAre(illegal));
    }
    // No layer has id 9, so output 5 is left without pieces. Unlike ConfigAgent, this agent logs
    // no separate line for the unknown id.
    AddOrder<SplitAgentUSO>().mOutTileConfigs = {{9, {{{1}, {4, 4}, {8}, {16}}}}};
    EXPECT_THAT(RunAgent("Split"), ElementsAre(illegal));
    AddOrder<SplitAgentUSO>().mOutTileConfigs = {};
    EXPECT_THAT(RunAgent("Split"), ElementsAre(illegal));

    Meta::SetAttr<Meta::Kind::GroupId>(context, *relu, 1);
    // These pieces are valid, 8 + 8 channels of 16, so the group id set on the relu alone is what
    // stops the agent.
    AddOrder<SplitAgentUSO>().mOutTileConfigs = {{5, {{{1}, {8}, {8}, {8, 8}}}}};
    EXPECT_THAT(RunAgent("Split"),
                ElementsAre("ERROR: GQO SplitAgent Abort: 2+ H2O group id in one Supernode is "
                            "not allowed.",
                            illegal));
    EXPECT_TRUE(run.GetSupernodes().empty());

    // A first configuration that cuts nothing asks for no supernode.
    AddOrder<SplitAgentUSO>().mOutTileConfigs = {{5, {{{1}, {8}, {8}, {16}}}}};
    // The relu still has its group id, yet nothing is logged: a first configuration of one whole
    // tile ends the run before groups are compared.
    EXPECT_THAT(RunAgent("Split"), IsEmpty());
    EXPECT_TRUE(run.GetSupernodes().empty());
}

TEST_F(AgentsTest, SliceKeepsOneSliceOfTheOutput) {
    BuildChain();
    // Each entry holds an output id, the offsets and the extents of the slice. Two entries name
    // output 2, and the expectations below match the first.
    AddOrder<SliceAgentUSO>().mOutTileConfigs = {{2, {{0, 4, 2, 0}}, {1, 8, 10, 8}},
                                                 {2, {{0, 0, 0, 0}}, {1, 1, 1, 1}}};
    EXPECT_THAT(RunAgent("Slice"), IsEmpty());
    EXPECT_THAT(OnlySupernode(), ElementsAre(layers[0], layers[1], layers[2]));
    const TTileMatrix& tiles = OutTiles(*layers[2]);
    // One tile that does not cover the output: rows 4 to 11 and columns 2 to 11 of the 16 x 16
    // result. The other agents' tiles together make up the whole output.
    EXPECT_EQ(tiles.GetCounts(), Dimensions(1, 1, 1, 1));
    EXPECT_EQ(tiles.GetTile(0)->shape, Dimensions(1, 8, 10, 8));
    EXPECT_THAT(tiles.GetTile(0)->offset.values, ElementsAre(0, 4, 2, 0));

    // A slice that reaches past the output, or none for the output.
    const std::string illegal =
        "ERROR: GQO SliceAgent Abort: Illegal config to construct Supernode";
    // Starting at row 10 with 8 rows would end at row 18 of 16.
    AddOrder<SliceAgentUSO>().mOutTileConfigs = {{2, {{0, 10, 0, 0}}, {1, 8, 16, 8}}};
    EXPECT_THAT(RunAgent("Slice"), ElementsAre(illegal));
    // The slice itself fits, but it names layer 1, whose result stays inside the supernode. Output
    // 2 then has no slice.
    AddOrder<SliceAgentUSO>().mOutTileConfigs = {{1, {{0, 0, 0, 0}}, {1, 8, 16, 8}}};
    EXPECT_THAT(RunAgent("Slice"), ElementsAre(illegal));
    EXPECT_TRUE(run.GetSupernodes().empty());
}

TEST_F(AgentsTest, DCNeedsTheDirectCoupleSwitchAndAnOrder) {
    BuildChain();
    // Neither the switch nor an order is present, and only the switch is reported, so it is tested
    // first.
    EXPECT_THAT(RunAgent("DC"), ElementsAre("ERROR: DCAgent Abort: DCAgent can only enabled if "
                                            "and only if direct couple is enabled."));
    SetOptions({"--direct-couple"});
    EXPECT_THAT(RunAgent("DC"), ElementsAre("ERROR: DCAgent Abort: No found USO."));
    // The order is still missing, but the default-only option now ends the run first, with an INFO
    // line in place of the error.
    options.genDefaultUsiOnly = true;
    EXPECT_THAT(RunAgent("DC"), ElementsAre("INFO: GQO DCAgent Abort: Generate default USI only."));
}

TEST_F(AgentsTest, DCCouplesTheOrdersRunsInHAndW) {
    BuildChain();
    SetOptions({"--direct-couple"});
    DCAgentUSO& order = AddOrder<DCAgentUSO>();
    // Pieces are given for H and W only, 4 + 12 rows and all 16 columns. N and C stay whole, so
    // tile 1 below keeps all 8 channels.
    order.mDCConfigs.push_back({1, 2, {{2, {{{4, 12}, {16}}}}}});
    EXPECT_THAT(RunAgent("DC"), IsEmpty());
    // The run starts at id 1, so the convolution with id 0 stays out of the supernode.
    EXPECT_THAT(OnlySupernode(), ElementsAre(layers[1], layers[2]));
    const TTileMatrix& tiles = OutTiles(*layers[2]);
    EXPECT_EQ(tiles.GetCounts(), Dimensions(1, 2, 1, 1));
    EXPECT_EQ(tiles.GetTile(1)->shape, Dimensions(1, 12, 16, 8));
    EXPECT_THAT(tiles.GetTile(1)->offset.values, ElementsAre(0, 4, 0, 0));
}

TEST_F(AgentsTest, DCSearchesTheLayersTheOrderLeavesOut) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 64, 64, 8}), 0, true);
    Tensor* tensor = input;
    for (uint32_t id = 3; id <= 6; ++id) {
        Name(id);
        layers.push_back(ReLU(tensor));
        tensor = layers.back()->GetResult(0);
    }
    builder.SetOutput(tensor, 0, true);
    SetOptions({"--direct-couple"});
    // The order covers ids 5 and 6 and cuts the 64 rows into 32 + 32. Ids 3 and 4 are left for the
    // search.
    AddOrder<DCAgentUSO>().mDCConfigs = {{5, 6, {{6, {{{32, 32}, {64}}}}}}};
    BeginTurn();
    // The agent is built directly so that it can be handed a scripted engine and a reward, both of
    // which it takes over. The engine answers 100 minus the number of tiles, so cutting a run into
    // more tiles makes it look cheaper.
    DCAgent agent(
        run,
        std::make_unique<ScriptedEngine>(run, [](size_t, uint64_t tiles) { return 100 - tiles; }),
        std::make_unique<LatencyReward>());
    EXPECT_TRUE(agent.Run());

    // The order's run first; the search's run stops where the order's begins.
    const std::vector<TSupernode*>& supernodes = run.GetSupernodes();
    // Indexed just below, so a wrong count has to end the test here.
    ASSERT_EQ(supernodes.size(), 2u);
    EXPECT_THAT(supernodes[0]->GetLayers(), ElementsAre(layers[2], layers[3]));
    EXPECT_THAT(supernodes[1]->GetLayers(), ElementsAre(layers[0], layers[1]));
    EXPECT_EQ(OutTiles(*layers[3]).GetCounts(), Dimensions(1, 2, 1, 1));
    EXPECT_EQ(OutTiles(*layers[1]).GetTileCount(), 13u);
}

TEST_F(AgentsTest, DCRefusesMissingAndOverlappingRuns) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 16, 16, 8}), 0, true);
    Tensor* tensor = input;
    for (uint32_t id = 3; id <= 7; ++id) {
        Name(id);
        tensor = ReLU(tensor)->GetResult(0);
    }
    builder.SetOutput(tensor, 0, true);
    SetOptions({"--direct-couple"});
    const std::string wrong = "ERROR: DCAgentAbort: Woring configuration.";
    // Names output 5 and cuts its 16 rows into 8 + 8, so it suits only runs that give out the
    // result of layer 5.
    const DCAgentUSO::OutTileConfig halves = {5, {{{8, 8}, {16}}}};
    struct Case {
        std::vector<DCAgentUSO::DCConfig> configs;
        std::vector<std::string> lines;
    };
    // Runs 3 to 5 and 5 to 7 share id 5, which is enough to overlap. Run 3 to 4 does not contain
    // output 5, which its pieces name. In the last case 8 + 4 gives 12 rows of 16. The final line
    // follows every refusal, and the unknown ids and the overlap add a line of their own before
    // it.
    const Case kCases[] = {
        {{{3, 5, {halves}}, {5, 7, {}}},
         {"ERROR: DCAent abort: Given DirectCouple configuration has overlaped.", wrong}},
        {{{1, 5, {halves}}}, {"ERROR: DCAgent abort: Given frontId 1 is not found.", wrong}},
        {{{3, 9, {halves}}}, {"ERROR: DCAgent abort: Given backId 9 is not found.", wrong}},
        // A run back to front covers no ids, but it cannot be built.
        {{{5, 3, {halves}}, {3, 5, {halves}}}, {wrong}},
        // The output must be one of the run's, and its pieces must make it up.
        {{{3, 4, {halves}}}, {wrong}},
        {{{3, 5, {{5, {{{8, 4}, {16}}}}}}}, {wrong}},
    };
    for (const Case& c : kCases) {
        orders = nullptr;
        AddOrder<DCAgentUSO>().mDCConfigs = c.configs;
        // The first expected line labels a failure, so every case must list at least one line.
        EXPECT_EQ(RunAgent("DC"), c.lines) << c.lines.front();
        EXPECT_TRUE(run.GetSupernodes().empty());
    }
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
