#pragma once

// What some passes ask of the layers above the IR: an evaluator of single layers for constant
// folding, whether any compile target supports a list of layers for pattern rewriting, and the
// target kind of graph bridging for the float16 gate. At start-up, before any pipeline runs, the
// compiler installs the last two and the interpreter the evaluator. Until then no layer can be
// evaluated, no target supports anything and bridging has no target, so the passes that need them
// change nothing.

#include <functional>
#include <iosfwd>
#include <memory>

#include "qavren/target/TargetId.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir {

class Graph;
class Layer;
class LayerList;
class Tensor;
class Value;

/// Evaluates layers of one graph whose operands are all constants, one layer at a time.
class LayerEvaluator {
public:
    /// The compile result code of a successful Exec.
    static constexpr int kSuccess = 1;

    virtual ~LayerEvaluator() = default;

    virtual bool CanSupport(const Layer& layer) const = 0;

    /// Computes the results of `layer`; messages go to `reporter`. Returns a compile result code,
    /// kSuccess when every result has a value.
    virtual int Exec(const Layer& layer, std::ostream& reporter) = 0;

    /// The value of a result of an earlier successful Exec. It lives as long as the evaluator.
    virtual const Value& GetValue(const Tensor& result) const = 0;

    /// The stream that Exec's messages normally go to.
    virtual std::ostream& DefaultReporter() const = 0;
};

struct PassServices {
    /// An evaluator over the constants of `graph`, which outlives it.
    std::function<std::unique_ptr<LayerEvaluator>(const Graph& graph)> createEvaluator;

    /// Whether every layer of `layers` is supported by at least one target of `options`.
    std::function<bool(const compiler::CompilerOptions& options, const LayerList& layers)>
        isSupportedByAnyTarget;

    /// The target kind of graph bridging under `options`; UnknownTarget when bridging is off.
    std::function<compiler::TargetId::Kind(const compiler::CompilerOptions& options)>
        coordinatorKind;
};

/// Replaces the services. Not thread-safe: call it before any pipeline runs.
void SetPassServices(PassServices services);

/// Replaces the services that `services` holds and keeps the others, so that each layer can
/// install its own in any order; the same rules.
void InstallPassServices(PassServices services);

/// Replaces the evaluator's factory alone, for the layer that supplies it; the same rules.
void SetLayerEvaluatorFactory(
    std::function<std::unique_ptr<LayerEvaluator>(const Graph& graph)> createEvaluator);

/// The installed services; each member falls back to "nothing" when it was not installed.
std::unique_ptr<LayerEvaluator> CreateLayerEvaluator(const Graph& graph);
bool IsSupportedByAnyTarget(const compiler::CompilerOptions& options, const LayerList& layers);
compiler::TargetId::Kind GetCoordinatorKind(const compiler::CompilerOptions& options);

}  // namespace qavren::qir
