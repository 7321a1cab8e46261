#include "qavren/qir/pass/PatternMatcher.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "qavren/qir/pass/PatternEmitter.h"

namespace qavren::qir {
namespace {

uint16_t KindNumber(Layer::Kind kind) {
    return static_cast<uint16_t>(kind);
}

template <typename Container>
void RemoveFirst(Container& container, uint32_t value) {
    const auto found = std::find(container.begin(), container.end(), value);
    if (found != container.end()) {
        container.erase(found);
    }
}

template <typename Container>
bool Contains(const Container& container, uint32_t value) {
    return std::find(container.begin(), container.end(), value) != container.end();
}

ConstUseRange UsesOf(const Layer& layer) {
    return static_cast<const Tensor&>(*layer.GetResult(0)).GetUses();
}

}  // namespace

uint32_t Rule::AddNode(Layer::Kind kind) {
    mNodes.push_back(kind);
    return static_cast<uint32_t>(mNodes.size() - 1);
}

void Rule::RemoveStart(uint32_t node) {
    RemoveFirst(mStarts, node);
}

void Rule::RemoveEnd(uint32_t node) {
    RemoveFirst(mEnds, node);
}

void Rule::AddEdge(uint32_t from, uint32_t to, int32_t tag) {
    const Edge edge{from, to, tag};
    if (std::find(mEdges.begin(), mEdges.end(), edge) == mEdges.end()) {
        mEdges.push_back(edge);
    }
}

std::vector<uint32_t> Rule::GetEdgeOutputs(uint32_t node) const {
    std::vector<uint32_t> outputs;
    for (const Edge& edge : mEdges) {
        if (edge.from == node) {
            outputs.push_back(edge.to);
        }
    }
    return outputs;
}

std::vector<std::pair<Layer::Kind, uint32_t>> Rule::GetNodeOutputList(uint32_t node) const {
    std::vector<std::pair<Layer::Kind, uint32_t>> outputs;
    for (const uint32_t output : GetEdgeOutputs(node)) {
        outputs.emplace_back(mNodes[output], output);
    }
    return outputs;
}

std::vector<uint32_t> Rule::GetEdgeInputs(uint32_t node) const {
    std::vector<uint32_t> inputs;
    for (const Edge& edge : mEdges) {
        if (edge.to == node) {
            inputs.push_back(edge.from);
        }
    }
    return inputs;
}

bool Rule::IsStart(uint32_t node) const {
    return Contains(mStarts, node);
}

bool Rule::IsEnd(uint32_t node) const {
    return Contains(mEnds, node);
}

uint32_t RuleBuilder::AddNode(Layer::Kind kind) {
    const uint32_t node = mRule->AddNode(kind);
    mRule->AddStart(node);
    mRule->AddEnd(node);
    return node;
}

void RuleBuilder::AddEdge(uint32_t from, uint32_t to, int32_t tag) {
    mRule->AddEdge(from, to, tag);
    mRule->RemoveStart(to);
    mRule->RemoveEnd(from);
}

void RuleBuilder::Build(RuleList& list) {
    list.AddRule(mRule);
    mRule->SetRuleId(mRuleId);
}

/// The layers assigned so far to the nodes of one rule, from one start layer.
struct PatternMatcher::PartialMatch {
    PartialMatch(const RuleInfo& info)
        : rule(info),
          layers(info.rule->GetNodes().size(), nullptr),
          confirmed(info.rule->GetNodes().size(), false) {}

    /// False when the node has another layer, or the layer another node.
    bool Assign(uint32_t node, Layer* layer) {
        if (layers[node] != nullptr || nodeOf.contains(layer)) {
            return layers[node] == layer;
        }
        if (layer->GetKind() != rule.rule->GetNodes()[node] || !layer->HasSingleResult()) {
            return false;
        }
        layers[node] = layer;
        nodeOf.emplace(layer, node);
        pending.push_back(node);
        return true;
    }

    RuleInfo rule;
    std::vector<Layer*> layers;
    std::vector<bool> confirmed;
    std::unordered_map<const Layer*, uint32_t> nodeOf;
    /// Assigned nodes whose users are still to be compared, the newest last.
    std::vector<uint32_t> pending;
};

PatternMatcher::PatternMatcher(PatternMatcherMode mode, Graph& graph)
    : PatternMatcher(PatternEmitter(mode).GetRuleList(compiler::TargetId::UnknownTarget), graph) {}

PatternMatcher::PatternMatcher(const RuleList& rules, Graph& graph) : mRules(rules) {
    Run(graph);
}

bool PatternMatcher::Run(Graph& graph) {
    mResults.clear();
    mAccepted.clear();
    mOwners.clear();
    if (mRules.empty()) {
        return true;
    }
    mPositions.clear();
    for (const Layer& layer : graph) {
        mPositions.emplace(&layer, mPositions.size());
    }
    for (Layer& layer : graph) {
        if (layer.HasSingleResult() && AllUsersHasSingleResult(UsesOf(layer))) {
            MatchStart(layer);
        }
    }
    mResults.reserve(graph.GetLayers().size());
    for (const AcceptedMatch& match : mAccepted) {
        if (match.alive) {
            mResults.insert(mResults.end(), match.records.begin(), match.records.end());
        }
    }
    return true;
}

bool PatternMatcher::AllUsersHasSingleResult(ConstUseRange uses) {
    return std::all_of(uses.begin(), uses.end(),
                       [](const Use& use) { return use.GetUser()->HasSingleResult(); });
}

PatternMatcher::Comparison PatternMatcher::CompTwoLists(ConstUseRange uses, const RuleInfo& rule,
                                                        uint32_t node) const {
    Comparison comparison;
    std::vector<std::pair<size_t, Layer*>> users;
    for (const Use& use : uses) {
        Layer* const user = use.GetUser();
        const auto position = mPositions.find(user);
        if (!user->HasSingleResult() || position == mPositions.end()) {
            return comparison;
        }
        const uint64_t id = user->GetResult(0)->GetId();
        if (comparison.userOfTensor.emplace(id, user).second) {
            users.emplace_back(position->second, user);
        }
    }
    std::sort(users.begin(), users.end(), [](const auto& first, const auto& second) {
        return std::tuple(KindNumber(first.second->GetKind()), first.first) <
               std::tuple(KindNumber(second.second->GetKind()), second.first);
    });
    for (const auto& [position, user] : users) {
        comparison.users.emplace_back(user->GetKind(), user->GetResult(0)->GetId());
    }

    comparison.successors = rule.rule->GetNodeOutputList(node);
    std::sort(comparison.successors.begin(), comparison.successors.end(),
              [](const auto& first, const auto& second) {
                  return std::tuple(KindNumber(first.first), first.second) <
                         std::tuple(KindNumber(second.first), second.second);
              });
    comparison.matched =
        comparison.users.size() == comparison.successors.size() &&
        std::equal(
            comparison.users.begin(), comparison.users.end(), comparison.successors.begin(),
            [](const auto& user, const auto& successor) { return user.first == successor.first; });
    return comparison;
}

void PatternMatcher::DumpMatchedResult(const std::vector<MatchedResultInfo>&, int) {}

void PatternMatcher::MatchStart(Layer& layer) {
    for (const RuleInfo& info : mRules.GetRules()) {
        for (const uint32_t start : info.rule->GetStarts()) {
            // Most layers are of no start node's kind: they fail before a match is built.
            if (info.rule->GetNodes()[start] != layer.GetKind()) {
                continue;
            }
            PartialMatch match(info);
            if (match.Assign(start, &layer) && Extend(match)) {
                Accept(match);
            }
        }
    }
}

bool PatternMatcher::Extend(PartialMatch& match) {
    const Rule& rule = *match.rule.rule;
    while (!match.pending.empty()) {
        const uint32_t node = match.pending.back();
        match.pending.pop_back();
        Layer* const layer = match.layers[node];

        // A start node that feeds this one is found among the producers of its operands.
        for (const uint32_t input : rule.GetEdgeInputs(node)) {
            if (match.layers[input] != nullptr || !rule.IsStart(input)) {
                continue;
            }
            bool found = false;
            for (const Use& use : layer->GetOperands()) {
                auto* const result = dyn_cast<OpResult>(use.GetDefTensor());
                if (result != nullptr && mPositions.contains(result->GetOwner()) &&
                    match.Assign(input, result->GetOwner())) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                return false;
            }
        }

        if (!rule.IsEnd(node)) {
            const Comparison comparison = CompTwoLists(UsesOf(*layer), match.rule, node);
            if (!comparison.matched) {
                return false;
            }
            for (size_t index = 0; index < comparison.users.size(); ++index) {
                Layer* const user = comparison.userOfTensor.at(comparison.users[index].second);
                if (!match.Assign(comparison.successors[index].second, user)) {
                    return false;
                }
            }
        }
        match.confirmed[node] = true;
    }
    return std::all_of(match.confirmed.begin(), match.confirmed.end(),
                       [](bool confirmed) { return confirmed; });
}

void PatternMatcher::Accept(PartialMatch& match) {
    const size_t nodeCount = match.layers.size();
    std::vector<size_t> overlapping;
    for (const Layer* layer : match.layers) {
        const auto owner = mOwners.find(layer);
        if (owner == mOwners.end()) {
            continue;
        }
        if (mAccepted[owner->second].records.size() >= nodeCount) {
            return;
        }
        overlapping.push_back(owner->second);
    }
    for (const size_t index : overlapping) {
        AcceptedMatch& earlier = mAccepted[index];
        earlier.alive = false;
        for (const MatchedResultInfo& record : earlier.records) {
            mOwners.erase(record.layer);
        }
    }

    const Rule& rule = *match.rule.rule;
    AcceptedMatch accepted{true, {}};
    std::vector<uint32_t> order = rule.GetStarts();
    for (uint32_t node = 0; node < nodeCount; ++node) {
        if (!rule.IsStart(node)) {
            order.push_back(node);
        }
    }
    for (const uint32_t node : order) {
        Layer* const layer = match.layers[node];
        accepted.records.push_back({static_cast<uint32_t>(match.rule.index), node,
                                    layer->GetResult(0)->GetId(), layer, rule.IsStart(node), true});
        mOwners.emplace(layer, mAccepted.size());
    }
    mAccepted.push_back(std::move(accepted));
}

}  // namespace qavren::qir
