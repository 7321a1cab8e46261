/*
 * Runs a graph layer by layer. The operands of a layer are looked up in a scope that maps tensors
 * to arrays, the layer's kind picks a rule from a table, and the rule's results are fitted to
 * their tensors before they enter the scope for later layers. Each rule also receives the
 * Evaluation, through which it can run other graphs or sub-layers: RunGraph opens a scope of its
 * own, while RunSubLayers works in the current one if there is one. Both put the previous scope
 * back on return and on a throw.
 */
#include "tests/support/ReferenceEvaluator.h"

#include <array>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing {

using namespace evaluator;

namespace {

using RuleTable = std::array<Rule, qir::Layer::kKindCount>;

/// The rules of every family, by kind; a kind that no family lists has none.
RuleTable BuildRuleTable() {
    // Value-initialised, so the slot of a kind without a rule stays null, which is what FindRule
    // and HasRule test for.
    RuleTable table{};
    for (ArrayRef<RuleRow> rows :
         {ActivationRules(), ElementWiseRules(), ConvolutionRules(), PoolRules(),
          DataMovementRules(), ReductionRules(), NormalizationRules(), ConversionRules(),
          ResizeRules(), StructuralRules(), RecurrentRules(), DetectionRules()}) {
        for (const RuleRow& row : rows) {
            Rule& slot = table[static_cast<size_t>(row.kind)];
            // Without this check the later of two rows for one kind would win silently, and the
            // order of the families would decide a layer's meaning.
            if (slot != nullptr) {
                throw EvaluationError("reference evaluator has two rules for " +
                                      std::string(qir::LayerKindId::GetKindName(row.kind)));
            }
            slot = row.rule;
        }
    }
    return table;
}

const RuleTable& Rules() {
    // Built on the first call. If building throws, the static stays uninitialised and the next
    // call builds again, so the error shows on each lookup and not just the first.
    static const RuleTable table = BuildRuleTable();
    return table;
}

Rule FindRule(qir::Layer::Kind kind) {
    const auto index = static_cast<size_t>(kind);
    // A kind whose number lies past the table counts as one without a rule, so the lookup never
    // reads out of bounds.
    return index < Rules().size() ? Rules()[index] : nullptr;
}

Rule FindRule(const qir::Layer& layer) {
    const Rule rule = FindRule(layer.GetKind());
    if (rule == nullptr) {
        throw EvaluationError("reference evaluator has no rule for " +
                              std::string(layer.GetName()));
    }
    return rule;
}

/// Gives `array` the type of `shape` and, where they are fixed, its extents: the element counts
/// must agree.
void FitToResult(const qir::Layer& layer, Array& array, const qir::Shape& shape) {
    const qir::Dimensions& dims = shape.GetDimensions();
    if (!dims.IsDynamic()) {
        // Only the number of elements is compared: a rule may return 6 values with extents [6] for
        // a result of [2, 3], and the array then takes [2, 3]. For a dynamic result the extents
        // that the rule gave stay.
        if (dims.GetSize() != array.values.size()) {
            Refuse(layer, "its rule made " + std::to_string(array.values.size()) +
                              " elements for a result of " + std::to_string(dims.GetSize()));
        }
        array.dimensions = dims;
    }
    PutOnGrid(array, shape);
}

}  // namespace

namespace evaluator {

// Inputs are matched to tensors by position. The graph starts from a scope that holds nothing but
// its inputs, so a graph called from a rule cannot see the tensors of its caller.
Arrays Evaluation::RunGraph(const qir::Graph& graph, const Arrays& inputs) {
    const std::vector<qir::Input*> tensors = graph.GetInputs();
    if (tensors.size() != inputs.size()) {
        throw EvaluationError("reference evaluator: the graph has " +
                              std::to_string(tensors.size()) + " inputs, " +
                              std::to_string(inputs.size()) + " values were given");
    }
    Scope scope;
    for (size_t index = 0; index < tensors.size(); ++index) {
        const qir::Dimensions& dims = tensors[index]->GetShape().GetDimensions();
        Array value = inputs[index];
        // A dynamic tensor is held to its rank alone. Otherwise the extents must be equal: [2, 3]
        // refuses [3, 2] although both hold 6 elements.
        if (dims.IsDynamic() ? dims.GetRank() != value.GetRank() : !(dims == value.dimensions)) {
            throw EvaluationError("reference evaluator: input " + std::to_string(index) +
                                  " does not have the extents of its tensor");
        }
        PutOnGrid(value, tensors[index]->GetShape());
        scope.emplace(tensors[index], std::move(value));
    }
    // `scope` lives on this stack frame, so mScope must leave it on both ways out; keeping the
    // outer pointer lets graph runs nest.
    Scope* const outer = mScope;
    mScope = &scope;
    try {
        RunLayers(graph.GetLayers());
        Arrays outputs;
        // Read while mScope still points to `scope`. An output may also be an input or a constant,
        // since ValueOf takes those too.
        for (const qir::OutputLayer* output : graph.GetOutputs()) {
            outputs.push_back(ValueOf(*output->GetOperand(0)));
        }
        mScope = outer;
        return outputs;
    } catch (...) {
        mScope = outer;
        throw;
    }
}

// Relies on the list holding producers before their readers; ValueOf throws for a result that is
// not there yet.
void Evaluation::RunLayers(const qir::LayerList& layers) {
    for (const qir::Layer& layer : layers) {
        Arrays operands;
        for (const qir::Use& use : layer.GetOperands()) {
            operands.push_back(ValueOf(*use.GetDefTensor()));
        }
        Arrays results = RunLayer(layer, operands);
        // RunLayer has checked the number of results, so each index names a result of the layer.
        // Assignment, unlike emplace, replaces the value when the same layer runs again.
        for (size_t index = 0; index < results.size(); ++index) {
            (*mScope)[layer.GetResult(index)] = std::move(results[index]);
        }
    }
}

Arrays Evaluation::RunSubLayers(const qir::Layer& composite, const qir::LayerList& subLayers,
                                const Arrays& operands) {
    Scope local;
    Scope* const outer = mScope;
    // Inside a graph run the sub-layers share the graph's scope. EvaluateLayer sets no scope, so a
    // composite evaluated through it uses the local one.
    if (mScope == nullptr) {
        mScope = &local;
    }
    try {
        for (size_t index = 0; index < operands.size(); ++index) {
            // emplace keeps an entry that is already there, such as a result computed earlier in
            // the graph, and adds those that are absent, such as constants.
            mScope->emplace(composite.GetOperand(index), operands[index]);
        }
        RunLayers(subLayers);
        Arrays results;
        for (const qir::OpResult& result : composite.GetResults()) {
            results.push_back(ValueOf(result));
        }
        mScope = outer;
        return results;
    } catch (...) {
        mScope = outer;
        throw;
    }
}

Arrays Evaluation::RunLayer(const qir::Layer& layer, const Arrays& operands) {
    const Rule rule = FindRule(layer);
    Arrays results = rule(Step{layer, operands, *this});
    // Checked before the loop, which asks the layer for a result by index.
    if (results.size() != layer.GetNumResults()) {
        Refuse(layer, "its rule made " + std::to_string(results.size()) + " results for " +
                          std::to_string(layer.GetNumResults()));
    }
    for (size_t index = 0; index < results.size(); ++index) {
        FitToResult(layer, results[index], layer.GetResult(index)->GetShape());
    }
    return results;
}

// The scope comes first, so a value stored there wins over the bytes of a constant or variable.
// The caller gets a copy that it may change or move from.
Array Evaluation::ValueOf(const qir::Tensor& tensor) const {
    if (mScope != nullptr) {
        const auto found = mScope->find(&tensor);
        if (found != mScope->end()) {
            return found->second;
        }
    }
    switch (tensor.GetKind()) {
        case qir::Tensor::Kind::Constant:
        case qir::Tensor::Kind::Variable:
            return ArrayFromValue(static_cast<const qir::Value&>(tensor));
        case qir::Tensor::Kind::Invalid:
            return Array{};
        case qir::Tensor::Kind::OpResult:
            throw EvaluationError(
                "reference evaluator: a result of " +
                std::string(static_cast<const qir::OpResult&>(tensor).GetOwner()->GetName()) +
                " is read before its layer runs");
        default:
            throw EvaluationError("reference evaluator: a tensor of kind " +
                                  std::string(tensor.GetName()) + " has no value");
    }
}

}  // namespace evaluator

std::vector<Array> Evaluate(const qir::Graph& graph, const std::vector<Array>& inputs) {
    Evaluation evaluation;
    return evaluation.RunGraph(graph, inputs);
}

std::vector<Array> Evaluate(const qir::Module& module, const std::vector<Array>& inputs) {
    if (module.GetGraphs().empty()) {
        throw EvaluationError("reference evaluator: the module has no graph");
    }
    return Evaluate(module.GetGraphs().front(), inputs);
}

bool HasRule(qir::Layer::Kind kind) {
    return FindRule(kind) != nullptr;
}

// The operands are used as given, without being put on the grid of their tensors; the results are
// fitted as in a graph run.
std::vector<Array> EvaluateLayer(const qir::Layer& layer, const std::vector<Array>& operands) {
    Evaluation evaluation;
    return evaluation.RunLayer(layer, operands);
}

}  // namespace qavren::testing
