// The tile network: nodes in graph order, dominators, the modules folded from single-entry
// single-exit regions, and the supernodes' check.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/legacy/ConfigAgent.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/optimizer/legacy/LegacyFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir::pass::graphite_legacy {
namespace {

/// A graph of ReLUs and adds over one 1 x 20 x 20 x 8 input.
class NetworkTest : public ::testing::Test {
protected:
    // Returns the layer's first result, so that calls can be nested and a test reads like the
    // expression it builds.
    Tensor* ReLU(Tensor* input) { return builder.CreateReLU(shape, input)->GetResult(0); }
    Tensor* Add(Tensor* left, Tensor* right) {
        return builder.CreateElementWiseAdd(shape, left, right)->GetResult(0);
    }
    // Call it once the graph is complete: the network is made from the layers that exist at this
    // moment.
    void Build() { context.Rebuild(&graph, true); }

    /// The kinds of a list, 'I' input, 'L' layer, 'M' module.
    static std::string Kinds(TLayerList& list) {
        std::string kinds;
        for (const TLayer& node : list) {
            kinds += node.GetNodeKind() == TNodeKind::Input    ? 'I'
                     : node.GetNodeKind() == TNodeKind::Module ? 'M'
                                                               : 'L';
        }
        return kinds;
    }

    // Initialised top to bottom, each member from those above it. The input is thus already in the
    // graph when a test body starts, which is why the lists below begin with 'I'.
    const Context ir;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(ir);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    const Shape shape{DataType::Float32, {1, 20, 20, 8}};
    Input* input = graph.CreateInput(shape, 0, true);
    compiler::CompilerOptions options;
    GQOContext context{options};
};

// "ILLLL" is the input, the three ReLUs and the output layer. With a single path there is nothing
// to fold, so the list stays as long as the graph.
TEST_F(NetworkTest, AChainHasNoModuleAndEachNodeIsDominatedByTheOneBefore) {
    builder.SetOutput(ReLU(ReLU(ReLU(input))), 0, true);
    Build();
    TLayerList& network = context.GetNetwork();
    EXPECT_EQ(Kinds(network), "ILLLL");
    // Starts at the second node, as the front has no node before it to compare with.
    for (TLayer* node = NextNode(network.front()); node != nullptr; node = NextNode(*node)) {
        // Both directions of the same link are checked: the node's immediate dominator is its
        // predecessor, and the predecessor's immediate post-dominator is the node.
        EXPECT_EQ(node->mDom->mIdom, PreviousNode(*node));
        EXPECT_EQ(PreviousNode(*node)->mPdom->mIdom, node);
    }
}

// Six layers become four nodes. The two branches and the add are folded into the module, while the
// fork stays outside as the node that feeds it.
TEST_F(NetworkTest, ADiamondBecomesOneModuleAfterItsFork) {
    Tensor* fork = ReLU(input);
    Tensor* join = Add(ReLU(fork), ReLU(fork));
    builder.SetOutput(join, 0, true);
    Build();
    TLayerList& network = context.GetNetwork();
    ASSERT_EQ(Kinds(network), "ILML");
    // The cast holds only because the kinds were asserted just above: the third node is the 'M'.
    auto& diamond = static_cast<TModule&>(*NextNode(*NextNode(network.front())));
    EXPECT_EQ(Kinds(diamond), "LLL");
    // The head lies outside the module, the neck is its first inner node and the tail its last,
    // here the add that joins the branches.
    EXPECT_EQ(diamond.GetHead()->GetLayer(), cast<OpResult>(fork)->GetOwner());
    EXPECT_EQ(diamond.GetNeck(), &diamond.front());
    EXPECT_EQ(diamond.GetTail()->GetLayer(), cast<OpResult>(join)->GetOwner());
    // Every leaf may be cut along C, the module never.
    EXPECT_TRUE(diamond.front().IsTileable(Dimensions::C));
    // The last flag is the one for C. A module's answer is therefore not simply that of its inner
    // nodes, which may be cut there.
    EXPECT_THAT(diamond.GetCapability(), ::testing::ElementsAre(true, true, true, false));
}

// The same four-node network as in the diamond test, but each node is reached through a TNode
// pointer, so the answers must come from the overrides of its real type.
TEST_F(NetworkTest, EveryNodeAnswersThroughTheAbstractNode) {
    Tensor* fork = ReLU(input);
    Tensor* join = Add(ReLU(fork), ReLU(fork));
    builder.SetOutput(join, 0, true);
    Build();
    std::vector<TNode*> nodes;
    for (TLayer& node : context.GetNetwork()) {
        nodes.push_back(&node);
    }
    ASSERT_EQ(nodes.size(), 4u);
    auto& diamond = static_cast<TModule&>(*nodes[2]);
    const Layer* forkLayer = cast<OpResult>(fork)->GetOwner();
    const struct {
        TNodeKind kind;
        // Null for the input and for the module, as neither stands for a single layer of the
        // graph.
        const Layer* layer;
        // Null means that the node must log nothing at all, not that the log is left unchecked.
        const char* warning;
        // A plain node is its own neck and tail. The module instead names its first and last inner
        // nodes.
        const TLayer* neck;
        const TLayer* tail;
    } kCases[] = {
        {TNodeKind::Input, nullptr, "WARNING: Attemp to access layer type of input",
         &context.GetNetwork().front(), &context.GetNetwork().front()},
        {TNodeKind::Layer, forkLayer, nullptr, diamond.GetHead(), diamond.GetHead()},
        {TNodeKind::Module, nullptr, "WARNING: Attemp to access nullptr", &diamond.front(),
         &diamond.back()},
        // The graph's Output layer.
        {TNodeKind::Layer, &graph.GetLayers().back(), nullptr, &context.GetNetwork().back(),
         &context.GetNetwork().back()},
    };
    for (size_t position = 0; position < nodes.size(); ++position) {
        TNode& node = *nodes[position];
        const auto& expected = kCases[position];
        // A new capture for each node keeps one node's warning out of the next one's lines. The
        // comparison below is exact, so asking for the kind must stay silent and asking for the
        // layer may warn just once.
        const test::LogCapture log;
        EXPECT_EQ(node.GetNodeKind(), expected.kind) << position;
        EXPECT_EQ(node.GetLayer(), expected.layer) << position;
        EXPECT_EQ(log.Lines(), expected.warning == nullptr
                                   ? std::vector<std::string>{}
                                   : std::vector<std::string>{expected.warning})
            << position;
        EXPECT_EQ(node.GetNeck(), expected.neck) << position;
        EXPECT_EQ(node.GetTail(), expected.tail) << position;
    }
    EXPECT_EQ(diamond.GetTail()->GetLayer(), cast<OpResult>(join)->GetOwner());
}

// The outer module holds four nodes: the inner fork, the inner diamond as one 'M', the ReLU of the
// other branch and the outer add.
TEST_F(NetworkTest, AnInnerDiamondIsOneNodeOfTheOuterModule) {
    Tensor* outer = ReLU(input);
    Tensor* inner = ReLU(outer);
    Tensor* innerJoin = Add(ReLU(inner), ReLU(inner));
    builder.SetOutput(Add(innerJoin, ReLU(outer)), 0, true);
    Build();
    TLayerList& network = context.GetNetwork();
    ASSERT_EQ(Kinds(network), "ILML");
    auto& module = static_cast<TModule&>(*NextNode(*NextNode(network.front())));
    EXPECT_EQ(Kinds(module), "LMLL");
    std::vector<TLayer*> leaves;
    // Goes down into nested modules and gives their nodes instead of the module itself: three
    // plain nodes of the outer module and three from the inner diamond make six.
    for (TLayer* leaf : GetLeafLayers(module)) {
        leaves.push_back(leaf);
    }
    EXPECT_EQ(leaves.size(), 6u);
}

// The two branches never meet again in a layer, so the region after the fork has no single exit to
// close a module. All six layers stay at the top level.
TEST_F(NetworkTest, BranchesThatEndInTwoOutputsMakeNoModule) {
    Tensor* fork = ReLU(input);
    builder.SetOutput(ReLU(fork), 0, true);
    builder.SetOutput(ReLU(fork), 1, true);
    Build();
    EXPECT_EQ(Kinds(context.GetNetwork()), "ILLLLL");
}

TEST_F(NetworkTest, ASupernodeMustReadOnlyItsFeederAndItself) {
    Input* other = graph.CreateInput(shape, 1, true);
    builder.SetOutput(Add(ReLU(ReLU(input)), other), 0, true);
    Build();
    // Gathered so that nodes can be named by position. By the kinds asserted below, the second
    // input is node 3, right before the add that reads it, though it was created ahead of both
    // ReLUs.
    std::vector<TLayer*> nodes;
    for (TLayer& node : context.GetNetwork()) {
        nodes.push_back(&node);
    }
    ASSERT_EQ(Kinds(context.GetNetwork()), "ILLILL");
    // The add reads the second input, which does not feed the run from the first ReLU.
    EXPECT_EQ(TSupernode::Create(ir, nodes[1], nodes[2], nodes[4]), nullptr);
    // Here the run of the two ReLUs reads only node 0, its feeder, and its own results, so the
    // check passes.
    EXPECT_NE(TSupernode::Create(ir, nodes[0], nodes[1], nodes[2]), nullptr);
    // The head must lie before the run. Naming one node as both head and neck is refused.
    EXPECT_EQ(TSupernode::Create(ir, nodes[1], nodes[1], nodes[2]), nullptr);
}

TEST_F(NetworkTest, TheIndexOfAnUnflattenedNetworkNamesAModuleByItsPositionAlone) {
    Tensor* fork = ReLU(input);
    builder.SetOutput(Add(ReLU(fork), ReLU(fork)), 0, true);
    Build();
    test::ScratchDirectory directory;
    // EmitIndex() writes "tn.log" into the working directory, so the test moves to a scratch one
    // first.
    directory.Enter();
    Tiler tiler(context);
    CountingEngine engine;
    LatencyReward reward;
    ConfigAgent agent(context, tiler, engine, reward);
    const test::LogCapture log;
    ASSERT_TRUE(agent.EmitIndex());
    EXPECT_EQ(directory.Read("tn.log"),
              "0, , Input, \n"
              "1, 4294967295, ReLULayer, \n"
              "2, \n"
              "3, 4294967295, OutputLayer, \n");
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("Unexpected Module"));
    // Flattening puts the module's three inner nodes in its place, and four nodes become six.
    agent.FlattenTGraph();
    EXPECT_EQ(Kinds(context.GetNetwork()), "ILLLLL");
}

/// input -> fork -> two ReLUs -> add -> output; with `stray`, a ReLU of the input itself comes
/// between the fork and the add in graph order, and the module of the fork holds it, though
/// only the input feeds it.
struct StrayDiamond {
    // Creation order is graph order, so the stray ReLU is made right after the fork to land among
    // the layers of the diamond. Rebuild comes last, when both outputs are in place.
    explicit StrayDiamond(bool stray) {
        const Shape shape{DataType::Float32, {1, 20, 20, 8}};
        Input* input = graph.CreateInput(shape, 0, true);
        Tensor* fork = builder.CreateReLU(shape, input)->GetResult(0);
        Tensor* other = stray ? builder.CreateReLU(shape, input)->GetResult(0) : nullptr;
        Tensor* left = builder.CreateReLU(shape, fork)->GetResult(0);
        Tensor* right = builder.CreateReLU(shape, fork)->GetResult(0);
        builder.SetOutput(builder.CreateElementWiseAdd(shape, left, right)->GetResult(0), 0, true);
        if (stray) {
            builder.SetOutput(other, 1, true);
        }
        context.Rebuild(&graph, true);
    }

    const Context ir;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(ir);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    compiler::CompilerOptions options;
    GQOContext context{options};
};

// The same search runs over two networks that differ in one layer, so a different outcome can only
// come from that layer. The stray raises the module's size from 3 to 4.
TEST(LegacyModuleSearchTest, LSPassesOverAWholeModuleThatFailsTheSupernodeCheck) {
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "with the stray layer" : "without");
        StrayDiamond network(stray);
        TLayerList& list = network.context.GetNetwork();
        TLayer* head = NextNode(list.front());
        auto* diamond = static_cast<TModule*>(NextNode(*head));
        ASSERT_EQ(diamond->GetNodeKind(), TNodeKind::Module);
        ASSERT_EQ(diamond->size(), stray ? 4u : 3u);
        // Neck and tail are both the module, which makes it the whole run. This supernode is not
        // added to the context, so the count taken later is the agent's own.
        EXPECT_EQ(TSupernode::Create(network.ir, head, diamond, diamond) == nullptr, stray);

        Tiler tiler(network.context);
        CountingEngine engine;
        LatencyReward reward;
        LSAgent(network.context, tiler, engine, reward).Run();
        // Every inner node may be cut, so the module is tried whole; with the stray layer the
        // check refuses it and nothing is scored.
        EXPECT_EQ(network.context.GetSupernodes().size(), stray ? 0u : 1u);
        // The engine counts its calls, which shows that the refused module was dropped before
        // scoring and not scored and then rejected.
        EXPECT_EQ(engine.processed == 0, stray);
    }
}

// Missing values are filled with zeros up to four. A fifth has no place and ends the process,
// which is why that call is made in a death test.
TEST(TileRecordsTest, OffsetsTakeAtMostFourValues) {
    EXPECT_EQ(MakeOffsets({1, 2}), (TOffsets{{1, 2, 0, 0}}));
    EXPECT_DEATH(MakeOffsets({1, 2, 3, 4, 5}), "Unsupported rank: 5");
}

// With `true` the results follow the sizes less one: (5 - 1) / (3 - 1) = 2, and (7 - 1) mod (4 -
// 1) = 0. With `false` they follow the sizes themselves: 8 mod 3 = 2. A size of 1 would make the
// first divisor zero, so it has results of its own: the quotient is 5 for (1, 5) and the factor 0
// for (1, 9).
TEST(TileRecordsTest, ResizeArithmetic) {
    EXPECT_EQ(GetResizeQuotient<true>(1, 5), 5u);
    EXPECT_EQ(GetResizeQuotient<true>(3, 5), 2u);
    EXPECT_EQ(GetResizeRemainder<true>(4, 7), 0u);
    EXPECT_EQ(GetResizeRemainder<false>(3, 8), 2u);
    EXPECT_EQ(GetResizeFactor<true>(1, 9), 0.0);
}

}  // namespace
}  // namespace qavren::qir::pass::graphite_legacy
