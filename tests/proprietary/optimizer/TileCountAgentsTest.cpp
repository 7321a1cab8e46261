// The agents that choose tile counts themselves: the factor spreading and fair cuts they share,
// SMP over the KRIX cores, and NDF's search against a scripted cost model.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/Engine.h"
#include "qavren/proprietary/optimizer/EngineKRIX_2_0.h"
#include "qavren/proprietary/optimizer/Graphian.h"
#include "qavren/proprietary/optimizer/TileCountAgents.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/OptimizerFixture.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::qir::pass::graphite {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(TileCounts, PrimeFactorsAscend) {
    const std::pair<uint32_t, std::vector<uint32_t>> kCases[] = {
        {12, {2, 2, 3}},           {1, {}},      {9, {3, 3}}, {7, {7}}, {2, {2}},
        {360, {2, 2, 2, 3, 3, 5}}, {49, {7, 7}},
    };
    // The stale 99 and the reuse of one vector check that each call replaces the old contents; for
    // 1 the result must be empty.
    std::vector<uint32_t> factors = {99};
    for (const auto& [n, expected] : kCases) {
        PrimeFactorization(n, factors);
        EXPECT_THAT(factors, ElementsAreArray(expected)) << n;
    }
}

TEST(TileCounts, FactorsGoToTheLargestTileableExtentsLastFirst) {
    // The factors are listed in ascending order, as PrimeFactorization delivers them, and are
    // consumed from the back.
    struct Case {
        std::vector<uint32_t> factors;
        Dimensions output;
        Dimensions minimum;
        TileableSet tileable;
        Dimensions counts;
    };
    // Counts along one dimension multiply. In the second case H and W, at 16, are below their
    // minimum of 24, so C takes both twos, going from 64 to 32 to 16, for a count of 4. The last
    // case shows that a factor need not divide the extent: 5 goes to H with 64 rows.
    const Case kCases[] = {
        // W (64) and H (64) tie: the later wins; then H is the largest left.
        {{2, 2}, {1, 64, 64, 32}, {1, 24, 24, 24}, {false, true, true, true}, {1, 2, 2, 1}},
        {{2, 2}, {1, 16, 16, 64}, {1, 24, 24, 24}, {false, true, true, true}, {1, 1, 1, 4}},
        // The largest factor first: 3 to W, leaving 16 below the minimum, so 2 goes to H.
        {{2, 3}, {1, 48, 48, 8}, {1, 24, 24, 24}, {false, true, true, true}, {1, 2, 3, 1}},
        // Nothing reaches its minimum: the factors are dropped.
        {{2}, {1, 8, 8, 8}, {1, 24, 24, 24}, {false, true, true, true}, {1, 1, 1, 1}},
        {{5}, {1, 64, 64, 64}, {1, 8, 8, 1}, {false, true, false, false}, {1, 5, 1, 1}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(TileByFactors(c.factors, c.output, c.minimum, c.tileable), c.counts)
            << c.output[Dimensions::H] << " " << c.counts[Dimensions::W];
    }
    // 4 is one past the last dimension index and means that none qualifies.
    EXPECT_EQ(SelectDimension({1, 8, 8, 8}, {1, 24, 24, 24}, {false, true, true, true}), 4u);
    // N qualifies with 2 against a minimum of 1, although the other extents are larger: at 8 they
    // miss their minimum of 24.
    EXPECT_EQ(SelectDimension({2, 8, 8, 8}, {1, 24, 24, 24}, {true, true, true, true}), 0u);
}

TEST(TileCounts, FairCutsPutTheLargerPiecesFirst) {
    struct Case {
        uint32_t extent;
        uint32_t align;  // 0: the search's form, without alignment
        uint32_t count;
        std::vector<uint32_t> sizes;
    };
    // 10 over 4 is 2 with 2 left, so the first two pieces get one more. With alignment whole
    // blocks are dealt out: 100 holds six blocks of 16, over 5 pieces the first gets two, and the
    // remaining 4 joins the last, making 20. An extent of 20 has one whole block, so its remainder
    // becomes a piece of its own. The count is an upper bound: 3 over 4 gives three pieces and
    // never an empty one.
    const Case kCases[] = {
        {10, 0, 4, {3, 3, 2, 2}},
        {3, 0, 4, {1, 1, 1}},
        {8, 0, 1, {8}},
        {100, 16, 3, {32, 32, 36}},
        {100, 16, 5, {32, 16, 16, 16, 20}},
        {20, 16, 4, {16, 4}},
        {64, 16, 4, {16, 16, 16, 16}},
        {7, 1, 2, {4, 3}},
        {5, 1, 8, {1, 1, 1, 1, 1}},
    };
    // Shared by all cases, so both forms must overwrite what the previous call left.
    std::vector<uint32_t> sizes;
    for (const Case& c : kCases) {
        if (c.align == 0) {
            FairTiling(sizes, c.extent, c.count);
        } else {
            SMPAgent::FairTiling(sizes, c.extent, c.align, c.count);
        }
        EXPECT_THAT(sizes, ElementsAreArray(c.sizes)) << c.extent << " " << c.count;
    }
}

TEST(TileCounts, MalformedMinimumTilesFallBack) {
    // The second argument is the fallback and must not win over a well-formed first one.
    EXPECT_EQ(ParseMinTileParams("1:16:32:4", "1:8:8:1"), Dimensions(1, 16, 32, 4));
    // One bad field discards the whole text, valid fields included. The cases cover too few and
    // too many fields, a sign, trailing letters, an empty field and a number beyond 32 bits.
    for (const char* text : {"1:16:32", "1:16:32:4:5", "1:-16:32:4", "1:16x:32:4", "", "1::2:3",
                             "1:99999999999:2:3"}) {
        EXPECT_EQ(ParseMinTileParams(text, "1:8:8:1"), Dimensions(1, 8, 8, 1)) << text;
    }
}

TEST(TileCounts, TheFillingRuleLaysTilesRowMajor) {
    const Context context;
    TTileMatrix* const matrix = TTileMatrix::Create(context);
    // The four lists are the piece sizes along N, H, W and C, so there are 1 x 2 x 1 x 3 = 6
    // tiles.
    SMPAgent::Tile(*matrix, {1}, {3, 4}, {5}, {2, 2, 4});
    // A wrong count must stop the test here, as tile 5 is dereferenced next.
    ASSERT_EQ(matrix->GetCounts(), Dimensions(1, 2, 1, 3));
    // Tile (0, 1, 0, 2): the second H piece, the third C piece.
    const TTile& tile = *matrix->GetTile(5);
    EXPECT_EQ(tile.shape, Dimensions(1, 4, 5, 4));
    // Offsets are the sums of the pieces before: 3 along H, and 2 + 2 = 4 along C.
    EXPECT_THAT(tile.offset.values, ElementsAre(0, 3, 0, 4));
    // Index 1 is already the second C piece, so C runs fastest.
    EXPECT_EQ(matrix->GetTile(1)->offset.values[Dimensions::C], 2u);
    TTileMatrix::Destroy(matrix);
}

// A test builds its graph through the fixture first and then calls RunSMP, possibly several times
// on the same graph with other options.
class SMPAgentTest : public ::testing::Test, public OptimizerFixture {
protected:
    /// Runs SMP with `cores` cores; the supernodes it added.
    const std::vector<TSupernode*>& RunSMP(const char* cores) {
        // The options are set before the turn begins, and the agent is made only after that. The
        // agent is gone on return, while the supernodes stay with the run; read them before
        // calling again, since the next turn starts over.
        SetOptions({"--num-krix", cores});
        BeginTurn();
        SMPAgent agent(run);
        agent.Run();
        return run.GetSupernodes();
    }

    Input* input = nullptr;
};

TEST_F(SMPAgentTest, FourCoresSplitTheLargestExtentTwice) {
    // Four cores give the factors 2 and 2. C goes from 64 to 32 and is still ahead of the 16 rows
    // and columns, so it takes the second 2 as well.
    input = graph.CreateInput(Shape(DataType::Float32, {1, 16, 16, 64}), 0, true);
    Layer* const relu = ReLU(input);
    Layer* const sigmoid = builder.CreateSigmoid(input->GetShape(), relu->GetResult(0));
    builder.SetOutput(sigmoid->GetResult(0), 0, true);

    const std::vector<TSupernode*>& supernodes = RunSMP("4");
    // An assertion rather than an expectation, because the next line indexes the list.
    ASSERT_EQ(supernodes.size(), 1u);
    EXPECT_THAT(supernodes[0]->GetLayers(), ElementsAre(relu, sigmoid));
    const TTileMatrix& tiles = OutTiles(*sigmoid);
    EXPECT_EQ(tiles.GetCounts(), Dimensions(1, 1, 1, 4));
    for (uint32_t index = 0; index < 4; ++index) {
        EXPECT_EQ(tiles.GetTile(index)->shape, Dimensions(1, 16, 16, 16));
        // The tiles start at channels 0, 16, 32 and 48, without gap or overlap.
        EXPECT_EQ(tiles.GetTile(index)->offset.values[Dimensions::C], 16 * index);
    }
    // The tiler carried the cut to the front.
    EXPECT_EQ(OutTiles(*relu).GetCounts(), Dimensions(1, 1, 1, 4));
}

TEST_F(SMPAgentTest, TheCoreCountFactorsOverHAndW) {
    // H and W tie at 48 and the later one, W, takes the first factor. For 6 the 3 goes first and
    // leaves W at 16, so the 2 goes to H.
    const std::pair<const char*, Dimensions> kCases[] = {
        {"2", {1, 1, 2, 1}}, {"3", {1, 1, 3, 1}}, {"4", {1, 2, 2, 1}}, {"6", {1, 2, 3, 1}}};
    input = graph.CreateInput(Shape(DataType::Float32, {1, 48, 48, 8}), 0, true);
    Layer* const convolution = Convolution(input, 8);
    Layer* const relu = ReLU(convolution->GetResult(0));
    builder.SetOutput(relu->GetResult(0), 0, true);
    // The graph is reused for each core count. Finding exactly one supernode each time also shows
    // that nothing remains from the turn before.
    for (const auto& [cores, counts] : kCases) {
        const std::vector<TSupernode*>& supernodes = RunSMP(cores);
        ASSERT_EQ(supernodes.size(), 1u) << cores;
        EXPECT_THAT(supernodes[0]->GetLayers(), ElementsAre(convolution, relu));
        EXPECT_EQ(OutTiles(*relu).GetCounts(), counts) << cores;
    }
}

TEST_F(SMPAgentTest, ARunEndsWhereConvolutionsRepeatTooMuchWork) {
    // Two 3 x 3 convolutions over 8 channels to 64: 512 each, 1024 together.
    input = graph.CreateInput(Shape(DataType::Float32, {1, 48, 48, 8}), 0, true);
    Layer* const first = Convolution(input, 64);
    Layer* const relu = ReLU(first->GetResult(0));
    Layer* const second = Convolution(relu->GetResult(0), 8);
    builder.SetOutput(second->GetResult(0), 0, true);
    EXPECT_EQ(SMPAgent::GetRecomputeMac(*first), 512u);

    // The first convolution alone is accepted with its 512, and the second would bring the sum to
    // 1024, so the run is closed after the relu and the second convolution starts a new one.
    const std::vector<TSupernode*>& supernodes = RunSMP("2");
    ASSERT_EQ(supernodes.size(), 2u);
    EXPECT_THAT(supernodes[0]->GetLayers(), ElementsAre(first, relu));
    EXPECT_THAT(supernodes[1]->GetLayers(), ElementsAre(second));
}

TEST_F(SMPAgentTest, ALaterConvolutionKeepsTheRunWhole) {
    // Channels are the largest extent, but a convolution inside the run cannot be cut there.
    input = graph.CreateInput(Shape(DataType::Float32, {1, 32, 32, 128}), 0, true);
    Layer* const relu = ReLU(input);
    Layer* const convolution = builder.CreateConv2D(
        input->GetShape(), relu->GetResult(0),
        Constant::Create(context, Shape(DataType::Float32, {128, 1, 1, 128}), 0.5f), nullptr,
        {1, 1}, {0, 0, 0, 0}, {1, 1});
    builder.SetOutput(convolution->GetResult(0), 0, true);

    // C, with 128, would win by size. As it is ruled out, H and W tie at 32 and W takes the
    // factor, instead of the run being broken before the convolution.
    const std::vector<TSupernode*>& supernodes = RunSMP("2");
    ASSERT_EQ(supernodes.size(), 1u);
    EXPECT_THAT(supernodes[0]->GetLayers(), ElementsAre(relu, convolution));
    EXPECT_EQ(OutTiles(*convolution).GetCounts(), Dimensions(1, 1, 2, 1));
}

TEST_F(SMPAgentTest, OneCoreOrNoneLeavesTheGraph) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 48, 48, 8}), 0, true);
    builder.SetOutput(ReLU(input)->GetResult(0), 0, true);
    EXPECT_TRUE(RunSMP("1").empty());
    EXPECT_TRUE(RunSMP("0").empty());
    // The control: the same graph does get a supernode with two cores, so the empty results above
    // are due to the core count.
    EXPECT_EQ(RunSMP("2").size(), 1u);
}

TEST_F(SMPAgentTest, AnOrderSetsDepthMinimumAndAlignment) {
    input = graph.CreateInput(Shape(DataType::Float32, {1, 8, 8, 40}), 0, true);
    Layer* const relu = ReLU(input);
    Layer* const sigmoid = builder.CreateSigmoid(input->GetShape(), relu->GetResult(0));
    builder.SetOutput(sigmoid->GetResult(0), 0, true);
    // The reference stays in use for the whole test: each change to the order takes effect at the
    // next RunSMP.
    SMPAgentUSO& order = AddOrder<SMPAgentUSO>();
    // C needs a minimum of no more than 40 to be cut, and 8 leaves room for two pieces.
    order.mMinTileParams = "1:8:8:8";
    order.mChannelAlign = 8;

    // The default depth of an order is one layer.
    const std::vector<TSupernode*>& single = RunSMP("2");
    ASSERT_EQ(single.size(), 2u);
    EXPECT_THAT(single[1]->GetLayers(), ElementsAre(sigmoid));
    // 40 channels are five blocks of 8; the first core gets three and the second two.
    std::vector<uint32_t> extents;
    for (size_t index = 0; index < OutTiles(*sigmoid).GetTileCount(); ++index) {
        extents.push_back(OutTiles(*sigmoid).GetTile(index)->shape[Dimensions::C]);
    }
    // 40 channels in multiples of 8 over two cores.
    EXPECT_THAT(extents, ElementsAre(24, 16));

    // A depth of 5 exceeds the two layers of the chain, so both fit into one supernode.
    order.mMaxFusionDepth = 5;
    // The switch overrides mChannelAlign, which is still 8 here: the split becomes 20 and 20.
    order.mDisableChannelAlign = true;
    const std::vector<TSupernode*>& fused = RunSMP("2");
    ASSERT_EQ(fused.size(), 1u);
    EXPECT_THAT(fused[0]->GetLayers(), ElementsAre(relu, sigmoid));
    EXPECT_EQ(OutTiles(*sigmoid).GetTile(1)->shape[Dimensions::C], 20u);

    // An alignment of 0 asks for none.
    order.mDisableChannelAlign = false;
    order.mChannelAlign = 0;
    // The first piece tells the two apart: 20 without alignment, 24 with blocks of 8.
    ASSERT_EQ(RunSMP("2").size(), 1u);
    EXPECT_EQ(OutTiles(*sigmoid).GetTile(0)->shape[Dimensions::C], 20u);

    // This outranks the depth of 5 that is still set, so each layer is again on its own.
    order.mEnableFusion = false;
    EXPECT_EQ(RunSMP("2").size(), 2u);
}

// The scripted engine replaces the cost model by a function of member count and tile count, so the
// tests decide which choice is cheapest and can see each question asked.
class NDFAgentTest : public ::testing::Test, public OptimizerFixture {
protected:
    /// input [1, 64, 64, 8] -> relu -> sigmoid -> output.
    void BuildChain() {
        Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 64, 64, 8}), 0, true);
        relu = ReLU(input);
        sigmoid = builder.CreateSigmoid(input->GetShape(), relu->GetResult(0));
        builder.SetOutput(sigmoid->GetResult(0), 0, true);
    }

    /// Runs NDF with `cores` cores against the latency; the counts that the engine was asked.
    std::vector<uint64_t> RunNDF(const char* cores, Latency latency) {
        SetOptions({"--num-krix", cores});
        BeginTurn();
        auto engine = std::make_unique<ScriptedEngine>(run, std::move(latency));
        // Taken before the move below. Moving the unique_ptr hands over ownership but leaves the
        // object in place, so the reference is valid as long as the agent lives.
        ScriptedEngine& scripted = *engine;
        NDFAgent agent(run, std::move(engine), std::make_unique<LatencyReward>());
        agent.Run();
        // Returned by value, because the engine is destroyed together with the agent.
        return scripted.asked;
    }

    Layer* relu = nullptr;
    Layer* sigmoid = nullptr;
};

TEST_F(NDFAgentTest, TheSearchTriesMultiplesOfTheCoresBeyondTwelve) {
    BuildChain();
    // The latency is lowest, 100, at 6 tiles and grows by one for each tile away from that, on
    // both sides.
    const auto best6 = [](size_t, uint64_t tiles) {
        return 100 + (tiles > 6 ? tiles - 6 : 6 - tiles);
    };
    // The last count asked is the first multiple of the core count above 12: 13 for one core, 14
    // for two, 15 for five.
    EXPECT_THAT(RunNDF("1", best6), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13));
    ASSERT_EQ(run.GetSupernodes().size(), 1u);
    EXPECT_THAT(run.GetSupernodes()[0]->GetLayers(), ElementsAre(relu, sigmoid));
    // 6 = 3 x 2: W takes the 3, H the 2; C and N are never cut.
    EXPECT_EQ(OutTiles(*sigmoid).GetCounts(), Dimensions(1, 2, 3, 1));

    EXPECT_THAT(RunNDF("2", best6), ElementsAre(1, 2, 4, 6, 8, 10, 12, 14));
    EXPECT_THAT(RunNDF("5", best6), ElementsAre(1, 5, 10, 15));
    // Among 1, 5, 10 and 15 the latencies are 105, 101, 104 and 109, so 5 wins although the true
    // minimum, 6, is not a multiple.
    EXPECT_EQ(OutTiles(*sigmoid).GetTileCount(), 5u);
}

TEST_F(NDFAgentTest, TenTriesWithoutGainEndTheSearch) {
    BuildChain();
    // Every count loses to one tile, so the run from the front is left and the search starts
    // again from the next layer.
    const std::vector<uint64_t> asked = RunNDF("1", [](size_t, uint64_t tiles) { return tiles; });
    EXPECT_THAT(asked,
                ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
    // An uncut run leaves no supernode behind.
    EXPECT_TRUE(run.GetSupernodes().empty());
}

TEST_F(NDFAgentTest, ACountThatCutsTheOutputsUnevenlyEndsTheSearch) {
    // Two outputs, the second pooled to half the extents: 11 pieces along W cut its 8 columns
    // into 8, the first's 16 into 11.
    Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 16, 16, 8}), 0, true);
    Layer* const first = ReLU(input);
    builder.SetOutput(first->GetResult(0), 0, true);
    // A 2 x 2 window with stride 2 takes 16 rows and columns to 8, so both outputs lie in one run
    // but differ in how finely they can be cut.
    Layer* const halved = builder.CreateMaxPool2D(Shape(DataType::Float32, {1, 8, 8, 8}),
                                                  first->GetResult(0), {2, 2}, {2, 2}, {});
    builder.SetOutput(halved->GetResult(0), 1, true);

    // Eight asks for three halvings, of which the 8 x 8 output takes two.
    const std::vector<uint64_t> asked =
        RunNDF("1", [](size_t, uint64_t tiles) { return 100 - tiles; });
    // The engine is told the tiles really cut, so the try for 8 is seen as 4. The try for 11 is
    // not scored at all. Latency falls with the count, which makes the last one scored, 10, the
    // best.
    EXPECT_THAT(asked, ElementsAre(1, 2, 3, 4, 5, 6, 7, 4, 9, 10));
    ASSERT_EQ(run.GetSupernodes().size(), 1u);
    EXPECT_THAT(run.GetSupernodes()[0]->GetLayers(), ElementsAre(first, halved));
    // 10 = 5 x 2: W takes the 5 down to one column, H the 2.
    EXPECT_EQ(OutTiles(*halved).GetCounts(), Dimensions(1, 2, 5, 1));
    // The larger output must share the counts of the smaller, so that the tiles of both pair up by
    // position.
    EXPECT_EQ(OutTiles(*first).GetCounts(), Dimensions(1, 2, 5, 1));
}

TEST_F(NDFAgentTest, FissionKeepsTheSplitsThatScoreBetter) {
    BuildChain();
    Layer* const tanh =
        builder.CreateTanh(sigmoid->GetResult(0)->GetShape(), sigmoid->GetResult(0));
    // BuildChain made the sigmoid the graph's output; it is redirected to the tanh, so that the
    // new layer ends the chain.
    graph.GetOutputs()[0]->SetOperand(0, tanh->GetResult(0));
    // RunNDF is not used here, because the test calls the fission step directly and not the whole
    // agent.
    SetOptions({"--num-krix", "1"});
    BeginTurn();
    // Long supernodes cost quadratically more: every split point pays, the first of equal ones
    // is kept.
    const Latency latency = [](size_t members, uint64_t tiles) {
        // Leaving the tiles aside, three layers together cost 900, a split into one and two costs
        // 100 + 400 = 500, and three single layers cost 300. Splitting therefore pays down to the
        // last layer.
        return 100 * members * members - tiles;
    };
    NDFAgent agent(run, std::make_unique<ScriptedEngine>(run, latency),
                   std::make_unique<LatencyReward>());
    // Only H and W are marked as tileable.
    agent.ExploreFission(TSupernode::Create(context, relu, tanh), {false, true, true, false});
    const std::vector<TSupernode*>& supernodes = run.GetSupernodes();
    ASSERT_EQ(supernodes.size(), 3u);
    EXPECT_THAT(supernodes[0]->GetLayers(), ElementsAre(relu));
    EXPECT_THAT(supernodes[1]->GetLayers(), ElementsAre(sigmoid));
    EXPECT_THAT(supernodes[2]->GetLayers(), ElementsAre(tanh));
    // More tiles are cheaper, so the largest count the search tries for one core wins.
    EXPECT_EQ(OutTiles(*relu).GetTileCount(), 13u);

    // Without a penalty for length the whole run stays one supernode.
    run.Clear();
    // Set again after the clear, so that the second exploration has its graph.
    run.SetGraph(&graph);
    NDFAgent flat(
        run,
        std::make_unique<ScriptedEngine>(run, [](size_t, uint64_t tiles) { return 100 - tiles; }),
        std::make_unique<LatencyReward>());
    // With 13 tiles one supernode scores 100 - 13 = 87 whatever its length, and two would add up
    // to 174, so no split is kept.
    flat.ExploreFission(TSupernode::Create(context, relu, tanh), {false, true, true, false});
    ASSERT_EQ(run.GetSupernodes().size(), 1u);
    EXPECT_THAT(run.GetSupernodes()[0]->GetLayers(), ElementsAre(relu, sigmoid, tanh));
}

TEST_F(NDFAgentTest, TheKrixModelsChoiceRewritesToTheSameValues) {
    Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 32, 32, 16}), 0, true);
    const Shape filter(DataType::Float32, {16, 3, 3, 16});
    Layer* const first = builder.CreateConv2D(
        input->GetShape(), input,
        testing::ConstantFromArray(context, filter, testing::RandomArray(filter, 11)), nullptr,
        {1, 1}, {1, 1, 1, 1}, {1, 1});
    Layer* const activation = ReLU(first->GetResult(0));
    Layer* const second = builder.CreateConv2D(
        input->GetShape(), activation->GetResult(0),
        testing::ConstantFromArray(context, filter, testing::RandomArray(filter, 12)), nullptr,
        {1, 1}, {1, 1, 1, 1}, {1, 1});
    builder.SetOutput(second->GetResult(0), 0, true);
    // The inputs and the reference values are taken first, since the transformation below rewrites
    // this same graph.
    const std::vector<testing::Array> inputs = testing::RandomInputs(graph, 4);
    const std::vector<testing::Array> before = testing::Evaluate(*module, inputs);

    SetOptions({"--num-krix", "2", "--l1-size-kb", "256"});
    BeginTurn();
    // The KRIX engine and reward take the place of the scripted ones, so the test fixes the
    // outcome, one supernode with more than one tile, and not a particular count.
    NDFAgent agent(run, CreateEngineKRIX_2_0(run),
                   CreateRewardKRIX_2_0(Reward::RewardCategory::Latency));
    EXPECT_TRUE(agent.Run());
    ASSERT_EQ(run.GetSupernodes().size(), 1u);
    EXPECT_THAT(run.GetSupernodes()[0]->GetLayers(), ElementsAre(first, activation, second));
    // With a single tile the comparison at the end would say nothing about cutting.
    EXPECT_GT(OutTiles(*second).GetTileCount(), 1u);
    ASSERT_TRUE(BasicGraphian(run).Transform());
    // The tile records are removed from every layer once the rewrite has used them, before the
    // graph is verified and evaluated.
    for (Layer& layer : graph) {
        GQOPass::EraseLayerTinfo(context, layer);
    }
    // The order of definitions and uses is checked before the evaluation, which compares the
    // values within 1e-4.
    EXPECT_TRUE(DefUseOrderChecker::Verify(graph));
    testing::ExpectNear(testing::Evaluate(*module, inputs), before, 1e-4);
}

TEST_F(NDFAgentTest, WithoutAnEngineOrCoresNothingHappens) {
    BuildChain();
    SetOptions({"--num-krix", "2"});
    BeginTurn();
    // Without an engine nothing can be scored, so Run reports false.
    NDFAgent withoutEngine(run, nullptr, std::make_unique<LatencyReward>());
    EXPECT_FALSE(withoutEngine.Run());
    // With no cores the engine is present but never asked, so even a constant latency leads to no
    // choice.
    EXPECT_TRUE(RunNDF("0", [](size_t, uint64_t) { return 1; }).empty());
    EXPECT_TRUE(run.GetSupernodes().empty());
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
