/*
 * Builds small graphs by hand and checks which layers a PatternMatcher claims for which rule. A
 * TestRule fills a Rule from a list of kinds and pairs of positions in that list; the fixture's
 * Match registers such rules in a RuleList, runs a fresh matcher over the graph and reduces its
 * records to pairs of rule index and layer. The expectations use ElementsAre, so they fix the
 * order of the records as well as their content. Because Match starts anew on each call, a test
 * can change the graph between two calls and compare.
 */
#include "qavren/qir/pass/PatternMatcher.h"

#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = Layer::Kind;

/// A rule made of nodes and edges, kept alive beside the list that references it.
struct TestRule {
    // Edges name nodes by their position in the first list, so this relies on AddNode numbering
    // nodes from 0 in call order, and the nodes go in before the edges. With {Neg, Abs} and {{0,
    // 1}}, Neg feeds Abs.
    TestRule(std::initializer_list<Kind> nodes,
             std::initializer_list<std::pair<uint32_t, uint32_t>> edges) {
        RuleBuilder builder(rule, 1);
        for (const Kind kind : nodes) {
            builder.AddNode(kind);
        }
        for (const auto& [from, to] : edges) {
            builder.AddEdge(from, to);
        }
    }

    // A RuleList refers to this object by address, so a TestRule has to outlive the list and the
    // matcher that read it.
    Rule rule;
};

class PatternMatcherTest : public ::testing::Test {
protected:
    PatternMatcherTest()
        : module(Module::Create(context)),
          graph(module->CreateGraph()),
          builder(*graph),
          input(graph->CreateInput(kShape, 0, true)) {}

    static inline const Shape kShape{DataType::Float32, {1, 4}};

    template <typename... Rules>
    std::vector<std::pair<uint32_t, Layer*>> Match(Rules&... rules) {
        // The comma fold runs left to right, so the first argument gets rule index 0. The builder
        // made here adds no nodes or edges to the filled rule; it only serves to call Build.
        RuleList list;
        (RuleBuilder(rules.rule, 1).Build(list), ...);
        const PatternMatcher matcher(list, *graph);
        std::vector<std::pair<uint32_t, Layer*>> found;
        for (const MatchedResultInfo& record : matcher.GetMatchedResults()) {
            EXPECT_TRUE(record.complete);
            // The rules passed to Match have node 0 as their sole start. The rule with two starts
            // is read by a loop of its own in its test.
            EXPECT_EQ(record.start, record.nodeIndex == 0);
            EXPECT_EQ(record.tensorId, record.layer->GetResult(0)->GetId());
            found.emplace_back(record.ruleIndex, record.layer);
        }
        return found;
    }

    // Members are built in this order and each initializer uses an earlier one; on destruction the
    // module goes before the context it was created in.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
    LayerBuilder builder;
    Input* input;
};

TEST(RuleTest, BuildsStartsEndsAndEdgesOnce) {
    Rule rule;
    RuleBuilder builder(rule, 7);
    const uint32_t log = builder.AddNode(Kind::LogLayer);
    const uint32_t tanh = builder.AddNode(Kind::TanhLayer);
    const uint32_t abs = builder.AddNode(Kind::AbsLayer);
    builder.AddEdge(log, tanh);
    // Repeating an edge must not count twice: three AddEdge calls leave two edges, and tanh
    // appears once among the outputs of log.
    builder.AddEdge(log, tanh);
    builder.AddEdge(log, abs, 3);
    RuleList list;
    builder.Build(list);

    EXPECT_THAT(rule.GetStarts(), ElementsAre(log));
    EXPECT_THAT(rule.GetEnds(), ElementsAre(tanh, abs));
    EXPECT_EQ(rule.GetEdges().size(), 2u);
    EXPECT_THAT(rule.GetEdgeOutputs(log), ElementsAre(tanh, abs));
    EXPECT_THAT(rule.GetNodeOutputList(log),
                ElementsAre(std::pair(Kind::TanhLayer, tanh), std::pair(Kind::AbsLayer, abs)));
    EXPECT_EQ(rule.GetRuleId(), 7);
    ASSERT_EQ(list.GetRules().size(), 1u);
    EXPECT_EQ(list.GetRules()[0].rule, &rule);
}

TEST_F(PatternMatcherTest, MatchesAChainWhoseInnerResultsAreReadOnlyInside) {
    TestRule negAbs({Kind::NegLayer, Kind::AbsLayer}, {{0, 1}});
    Layer* const neg = builder.CreateNeg(kShape, input);
    Layer* const abs = builder.CreateAbs(kShape, neg->GetResult(0));
    // The Exp reads the result of the rule's last node. Readers outside the rule are allowed
    // there, while the Neg inside may have only the reader the rule gives it.
    builder.CreateExp(kShape, abs->GetResult(0));
    EXPECT_THAT(Match(negAbs), ElementsAre(std::pair(0u, neg), std::pair(0u, abs)));

    // Another reader of the Neg is one user more than the rule has.
    builder.CreateFloor(kShape, neg->GetResult(0));
    EXPECT_THAT(Match(negAbs), IsEmpty());
}

TEST_F(PatternMatcherTest, FindsNothingWithoutAStartKindOrBehindAMultiResultUser) {
    TestRule negAbs({Kind::NegLayer, Kind::AbsLayer}, {{0, 1}});
    Layer* const abs = builder.CreateAbs(kShape, input);
    // The graph has no Neg yet, so there is nowhere for the rule to begin.
    EXPECT_THAT(Match(negAbs), IsEmpty());

    Layer* const neg = builder.CreateNeg(kShape, abs->GetResult(0));
    builder.CreateAbs(kShape, neg->GetResult(0));
    // Neg now feeds a fitting Abs and also a Split with two results, and the Abs alone is not
    // enough for a match.
    builder.CreateSplit({kShape, kShape}, neg->GetResult(0), 0, true);
    EXPECT_THAT(Match(negAbs), IsEmpty());
}

TEST_F(PatternMatcherTest, KeepsTheLargerOfTwoOverlappingMatches) {
    TestRule pair({Kind::NegLayer, Kind::AbsLayer}, {{0, 1}});
    TestRule chain({Kind::NegLayer, Kind::AbsLayer, Kind::ExpLayer}, {{0, 1}, {1, 2}});
    Layer* const neg = builder.CreateNeg(kShape, input);
    Layer* const abs = builder.CreateAbs(kShape, neg->GetResult(0));
    Layer* const exp = builder.CreateExp(kShape, abs->GetResult(0));

    // The chain sits second in the first call, hence index 1. Swapping the arguments yields the
    // same three layers under index 0, which shows that size decides and not the place in the
    // list.
    const auto expected = ElementsAre(std::pair(1u, neg), std::pair(1u, abs), std::pair(1u, exp));
    EXPECT_THAT(Match(pair, chain), expected);
    EXPECT_THAT(Match(chain, pair),
                ElementsAre(std::pair(0u, neg), std::pair(0u, abs), std::pair(0u, exp)));
}

TEST_F(PatternMatcherTest, PairsUsersOfOneKindBySuccessorsInListOrder) {
    // Neg feeds two Abs; the first Abs (node 1) feeds an Exp, the second (node 2) a Floor.
    TestRule fork(
        {Kind::NegLayer, Kind::AbsLayer, Kind::AbsLayer, Kind::ExpLayer, Kind::FloorLayer},
        {{0, 1}, {0, 2}, {1, 3}, {2, 4}});
    Layer* const neg = builder.CreateNeg(kShape, input);
    Layer* const first = builder.CreateAbs(kShape, neg->GetResult(0));
    Layer* const second = builder.CreateAbs(kShape, neg->GetResult(0));
    Layer* const exp = builder.CreateExp(kShape, first->GetResult(0));
    Layer* const floor = builder.CreateFloor(kShape, second->GetResult(0));
    EXPECT_THAT(Match(fork),
                ElementsAre(std::pair(0u, neg), std::pair(0u, first), std::pair(0u, second),
                            std::pair(0u, exp), std::pair(0u, floor)));

    // The same graph with the two Abs listed the other way round pairs them wrongly.
    graph->GetLayers().splice(first->getIterator(), graph->GetLayers(), second->getIterator());
    // Node 1 now falls on the Abs that feeds the Floor, where the rule wants an Exp, so the whole
    // match is dropped rather than part of it reported.
    EXPECT_THAT(Match(fork), IsEmpty());
}

TEST_F(PatternMatcherTest, MatchesARuleWithTwoStartsFromEither) {
    // Nodes 0 and 1 have no incoming edge, so both are starts, and they meet in the add.
    TestRule join({Kind::NegLayer, Kind::AbsLayer, Kind::ElementWiseAddLayer}, {{0, 2}, {1, 2}});
    // Abs is created before Neg, against the rule's order. The records still come back as Neg,
    // Abs, Add, which is the order of the rule's nodes and not of the graph.
    Layer* const abs = builder.CreateAbs(kShape, input);
    Layer* const neg = builder.CreateNeg(kShape, input);
    Layer* const add = builder.CreateElementWiseAdd(kShape, neg->GetResult(0), abs->GetResult(0));

    RuleList list;
    RuleBuilder(join.rule, 1).Build(list);
    const PatternMatcher matcher(list, *graph);
    std::vector<Layer*> layers;
    for (const MatchedResultInfo& record : matcher.GetMatchedResults()) {
        layers.push_back(record.layer);
    }
    EXPECT_THAT(layers, ElementsAre(neg, abs, add));
}

}  // namespace
}  // namespace qavren::qir
