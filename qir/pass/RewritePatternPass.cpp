#include "qavren/qir/pass/RewritePatternPass.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/pass/PassServices.h"
#include "qavren/qir/pass/PatternEmitter.h"
#include "qavren/qir/pass/PatternMatcher.h"

namespace qavren::qir::pass {
namespace {

/// One match group: its layers in group order, those at end nodes, and the tensors that enter
/// and leave it, each once in the order first met.
struct MatchGroup {
    std::vector<Layer*> layers;
    std::vector<Layer*> ends;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
};

void AddOnce(std::vector<Tensor*>& tensors, Tensor* tensor) {
    if (std::find(tensors.begin(), tensors.end(), tensor) == tensors.end()) {
        tensors.push_back(tensor);
    }
}

MatchGroup CollectGroup(const Rule& rule, MatchIterator first) {
    MatchGroup group;
    const size_t count = rule.GetNodes().size();
    for (auto record = first; record != first + count; ++record) {
        Layer* const layer = record->layer;
        group.layers.push_back(layer);
        if (rule.IsStart(record->nodeIndex)) {
            AddOnce(group.inputs, layer->GetOperand(0));
        }
        if (rule.IsEnd(record->nodeIndex)) {
            group.ends.push_back(layer);
            for (OpResult& result : layer->GetResults()) {
                AddOnce(group.outputs, &result);
            }
        }
    }
    return group;
}

}  // namespace

bool RewritePatternPass::Run(Graph& graph) {
    const PatternMatcher matcher(PatternMatcherMode::Rewrite, graph);
    const RuleList& rules =
        PatternEmitter(PatternMatcherMode::Rewrite).GetRuleList(compiler::TargetId::UnknownTarget);
    const std::vector<MatchedResultInfo>& records = matcher.GetMatchedResults();

    bool changed = false;
    for (auto record = records.begin(); record != records.end();) {
        if (!record->start) {
            ++record;
            continue;
        }
        const Rule& rule = *rules.GetRules()[record->ruleIndex].rule;
        const MatchGroup group = CollectGroup(rule, record);
        const MatchIterator first = record;
        record += static_cast<std::ptrdiff_t>(rule.GetNodes().size());
        if (group.inputs.size() != 1 || group.outputs.size() != 1) {
            continue;
        }

        const Shape& resultShape = group.ends.back()->GetResult(0)->GetShape();
        auto [replacement, made] = PatternEmitter::GetEmitter(rule.GetRuleId())(
            graph.GetContext(), resultShape, group.inputs.front(), first);
        if (!made || replacement.empty() || !IsSupportedByAnyTarget(*mOptions, replacement)) {
            continue;
        }
        Layer* const last = &replacement.back();
        graph.GetLayers().splice(group.ends.back()->getIterator(), replacement);
        group.ends.front()->GetResult(0)->ReplaceAllUsesWith(last->GetResult(0));
        // Unlink the whole group first: its layers read one another's results.
        for (Layer* layer : group.layers) {
            layer->DropReferences();
        }
        for (Layer* layer : group.layers) {
            graph.GetLayers().erase(layer->getIterator());
        }
        changed = true;
    }

    if (changed) {
        GraphLinearizer::Linearize(graph);
    }
    return true;
}

}  // namespace qavren::qir::pass
