/*
 * Connects EvaluateLayer to the pass services. Exec turns the constant operands of a layer into
 * arrays, evaluates it and keeps each result as a constant under its result tensor, where GetValue
 * finds it. ScopedReferenceEvaluator installs a factory that makes such an evaluator for a graph.
 */
#include "tests/support/ReferenceLayerEvaluator.h"

#include <iostream>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::testing {

ReferenceLayerEvaluator::ReferenceLayerEvaluator(const qir::Graph& graph)
    : mContext(graph.GetContext()) {}

bool ReferenceLayerEvaluator::CanSupport(const qir::Layer& layer) const {
    return HasRule(layer.GetKind());
}

int ReferenceLayerEvaluator::Exec(const qir::Layer& layer, std::ostream& reporter) {
    try {
        std::vector<Array> operands;
        for (const qir::Use& use : layer.GetOperands()) {
            const qir::Tensor* const tensor = use.GetDefTensor();
            if (const auto* const value = dyn_cast<qir::Value>(tensor)) {
                operands.push_back(ArrayFromValue(*value));
            } else if (isa<qir::Invalid>(tensor)) {
                // The empty array holds the slot of the missing operand, so the operands after it
                // keep their positions.
                operands.emplace_back();
            } else {
                reporter << layer.GetName() << ": an operand is not a constant\n";
                return kRefused;
            }
        }
        const std::vector<Array> results = EvaluateLayer(layer, operands);
        for (size_t index = 0; index < results.size(); ++index) {
            const qir::OpResult* const result = layer.GetResult(index);
            // The map holds plain pointers: the constants live in the context's arena. A second
            // Exec of the layer replaces its entries.
            mValues[result] = ConstantFromArray(mContext, result->GetShape(), results[index]);
        }
        return kSuccess;
    } catch (const EvaluationError& error) {
        // Only a refusal by the evaluator becomes a return code; other exceptions pass through to
        // the caller.
        reporter << error.what() << '\n';
        return kRefused;
    }
}

const qir::Value& ReferenceLayerEvaluator::GetValue(const qir::Tensor& result) const {
    // Needs a successful Exec of the layer that makes `result`; at() throws std::out_of_range for
    // an unknown tensor.
    return *mValues.at(&result);
}

std::ostream& ReferenceLayerEvaluator::DefaultReporter() const {
    return std::cerr;
}

ScopedReferenceEvaluator::ScopedReferenceEvaluator(qir::PassServices services) {
    // Replaces a factory that the caller may have set; the other services stay as given.
    services.createEvaluator = [](const qir::Graph& graph) {
        return std::make_unique<ReferenceLayerEvaluator>(graph);
    };
    qir::SetPassServices(std::move(services));
}

ScopedReferenceEvaluator::~ScopedReferenceEvaluator() {
    qir::SetPassServices({});
}

}  // namespace qavren::testing
