#pragma once

// The reference evaluator behind the pass services' layer evaluator, so that constant folding in
// tests computes what the reference evaluator says a layer means.

#include <memory>
#include <ostream>
#include <unordered_map>

#include "qavren/qir/pass/PassServices.h"

namespace qavren::qir {
class Context;
}  // namespace qavren::qir

namespace qavren::testing {

/// Evaluates one layer of constants with EvaluateLayer and keeps each result as a constant in
/// the graph's context. It supports the kinds that the evaluator has a rule for; a layer that the
/// evaluator refuses fails with its message on the reporter.
class ReferenceLayerEvaluator : public qir::LayerEvaluator {
public:
    explicit ReferenceLayerEvaluator(const qir::Graph& graph);

    bool CanSupport(const qir::Layer& layer) const override;
    int Exec(const qir::Layer& layer, std::ostream& reporter) override;
    const qir::Value& GetValue(const qir::Tensor& result) const override;
    std::ostream& DefaultReporter() const override;

    /// The code that Exec returns when the evaluator refuses the layer.
    static constexpr int kRefused = 6;

private:
    const qir::Context& mContext;
    std::unordered_map<const qir::Tensor*, const qir::Value*> mValues;
};

/// Installs `services` with the reference evaluator as their layer evaluator for its lifetime,
/// and the empty services afterwards.
class ScopedReferenceEvaluator {
public:
    explicit ScopedReferenceEvaluator(qir::PassServices services = {});
    ~ScopedReferenceEvaluator();

    ScopedReferenceEvaluator(const ScopedReferenceEvaluator&) = delete;
    ScopedReferenceEvaluator& operator=(const ScopedReferenceEvaluator&) = delete;
};

}  // namespace qavren::testing
