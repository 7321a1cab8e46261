#pragma once

// Fixed sub-graphs of layers, described as rules, and the matcher that finds them in a graph.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Use.h"

namespace qavren::qir {

/// A pattern: nodes that stand for layers of given kinds, and edges a -> b meaning that the layer
/// at b reads the result of the layer at a.
class Rule {
public:
    struct Edge {
        uint32_t from;
        uint32_t to;
        /// Not consulted by the matcher.
        int32_t tag;

        bool operator==(const Edge&) const = default;
    };

    /// The index of the new node.
    uint32_t AddNode(Layer::Kind kind);

    void AddStart(uint32_t node) { mStarts.push_back(node); }
    void AddEnd(uint32_t node) { mEnds.push_back(node); }

    /// Removes the first occurrence, if any.
    void RemoveStart(uint32_t node);
    void RemoveEnd(uint32_t node);

    /// Appends the edge unless an equal one is there.
    void AddEdge(uint32_t from, uint32_t to, int32_t tag);

    /// The nodes that `node` has edges to, in edge order.
    std::vector<uint32_t> GetEdgeOutputs(uint32_t node) const;

    /// The same as (kind, node) pairs.
    std::vector<std::pair<Layer::Kind, uint32_t>> GetNodeOutputList(uint32_t node) const;

    /// The nodes that have edges to `node`, in edge order.
    std::vector<uint32_t> GetEdgeInputs(uint32_t node) const;

    bool IsStart(uint32_t node) const;
    bool IsEnd(uint32_t node) const;

    const std::vector<Layer::Kind>& GetNodes() const { return mNodes; }
    const std::vector<Edge>& GetEdges() const { return mEdges; }
    const std::vector<uint32_t>& GetStarts() const { return mStarts; }
    const std::vector<uint32_t>& GetEnds() const { return mEnds; }

    /// Selects the emitter of the matches; 0 for none.
    int32_t GetRuleId() const { return mRuleId; }
    void SetRuleId(int32_t ruleId) { mRuleId = ruleId; }

private:
    std::vector<Layer::Kind> mNodes;
    std::vector<Edge> mEdges;
    std::vector<uint32_t> mStarts;
    std::vector<uint32_t> mEnds;
    int32_t mRuleId = 0;
};

/// A rule and its position in a rule list. The rule is referenced: it must outlive the list.
struct RuleInfo {
    uint64_t index;
    Rule* rule;
};

/// Rules in the order they were added.
class RuleList {
public:
    /// Appends (number of rules so far, rule).
    void AddRule(Rule* rule) { mRules.push_back({mRules.size(), rule}); }

    const std::vector<RuleInfo>& GetRules() const { return mRules; }
    bool empty() const { return mRules.empty(); }

private:
    std::vector<RuleInfo> mRules;
};

/// Builds a rule node by node: every new node is a start and an end until an edge says
/// otherwise.
class RuleBuilder {
public:
    RuleBuilder(Rule& rule, int32_t ruleId) : mRule(&rule), mRuleId(ruleId) {}

    uint32_t AddNode(Layer::Kind kind);

    /// The edge; `to` stops being a start and `from` an end.
    void AddEdge(uint32_t from, uint32_t to, int32_t tag = 0);

    /// Gives the rule its id and adds it to `list`.
    void Build(RuleList& list);

private:
    Rule* mRule;
    int32_t mRuleId;
};

/// One layer of a match.
struct MatchedResultInfo {
    uint32_t ruleIndex;
    /// The rule node that the layer stands for.
    uint32_t nodeIndex;
    /// The id of the layer's single result.
    uint64_t tensorId;
    Layer* layer;
    /// The node is a start node of the rule.
    bool start;
    /// The node has been confirmed: it is an end node, or its users are its successors.
    bool complete;
};

/// Which built-in rule set a matcher uses.
enum class PatternMatcherMode : uint32_t {
    /// The rules that the rewrite pass replaces.
    Rewrite = 1,
    /// Groupings of reshapes, requantisations and additions, which nothing replaces.
    Grouping = 2,
};

/// Finds the matches of a rule list in a graph, at construction. A match assigns one layer with
/// a single result to each rule node so that every edge of the rule is a use between the
/// assigned layers, and the users of each layer that is not at an end node are exactly the
/// layers at its successors: an intermediate result is read nowhere else. A layer plays one role
/// in a match. Where matches share a layer, the one with more nodes stays, or on equal size the
/// one found first.
///
/// Among users of one kind, the one earlier in the graph goes to the successor with the smaller
/// node index; a wrong pairing is not retried. The graph must not change while the results are
/// read: they point at its layers.
class PatternMatcher {
public:
    /// What CompTwoLists found. Users are (kind, result id) and successors (kind, node).
    struct Comparison {
        bool matched = false;
        std::vector<std::pair<Layer::Kind, uint64_t>> users;
        std::vector<std::pair<Layer::Kind, uint32_t>> successors;
        std::unordered_map<uint64_t, Layer*> userOfTensor;
    };

    /// Matches the rule set of the mode against the graph.
    PatternMatcher(PatternMatcherMode mode, Graph& graph);

    /// Matches `rules`, which must outlive the matcher, against the graph.
    PatternMatcher(const RuleList& rules, Graph& graph);

    bool Run(Graph& graph);

    /// Groups of records, one per match, in the order the matches were found. Each group holds
    /// one record per rule node in node order, the start nodes first.
    const std::vector<MatchedResultInfo>& GetMatchedResults() const { return mResults; }

    /// Every user in the range has exactly one result.
    static bool AllUsersHasSingleResult(ConstUseRange uses);

    /// Compares the users of a result with the successors of `node`: the same number and, sorted
    /// by kind, the same kinds. A user that reads the result twice counts once; a user without
    /// exactly one result fails the comparison. The i-th sorted user pairs with the i-th sorted
    /// successor.
    Comparison CompTwoLists(ConstUseRange uses, const RuleInfo& rule, uint32_t node) const;

    /// A hook for debugging; does nothing.
    static void DumpMatchedResult(const std::vector<MatchedResultInfo>& results, int level);

private:
    struct PartialMatch;

    /// A match found, until a larger one that shares a layer replaces it.
    struct AcceptedMatch {
        bool alive;
        std::vector<MatchedResultInfo> records;
    };

    void MatchStart(Layer& layer);
    bool Extend(PartialMatch& match);
    void Accept(PartialMatch& match);

    RuleList mRules;
    std::vector<MatchedResultInfo> mResults;
    std::vector<AcceptedMatch> mAccepted;
    /// The accepted match that each layer belongs to.
    std::unordered_map<const Layer*, size_t> mOwners;
    /// The position of each layer of the graph in its list.
    std::unordered_map<const Layer*, size_t> mPositions;
};

}  // namespace qavren::qir
