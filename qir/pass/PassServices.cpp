/*
 * Holds one process-wide set of callbacks through which passes get a layer evaluator, target
 * support and the coordinator kind, and answers with a fallback where a callback is unset.
 */
#include "qavren/qir/pass/PassServices.h"

#include <utility>

namespace qavren::qir {

namespace {

PassServices& Services() {
    // Built on first use, so callers needn't care about the order of static initialisation.
    static PassServices services;
    return services;
}

}  // namespace

void SetPassServices(PassServices services) {
    Services() = std::move(services);
}

void InstallPassServices(PassServices services) {
    // Merges: an empty callback leaves the installed one in place, whereas SetPassServices
    // replaces the whole set.
    PassServices& installed = Services();
    if (services.createEvaluator) {
        installed.createEvaluator = std::move(services.createEvaluator);
    }
    if (services.isSupportedByAnyTarget) {
        installed.isSupportedByAnyTarget = std::move(services.isSupportedByAnyTarget);
    }
    if (services.coordinatorKind) {
        installed.coordinatorKind = std::move(services.coordinatorKind);
    }
}

void SetLayerEvaluatorFactory(
    std::function<std::unique_ptr<LayerEvaluator>(const Graph& graph)> createEvaluator) {
    Services().createEvaluator = std::move(createEvaluator);
}

std::unique_ptr<LayerEvaluator> CreateLayerEvaluator(const Graph& graph) {
    const auto& create = Services().createEvaluator;
    // Without a factory the caller gets null.
    return create ? create(graph) : nullptr;
}

bool IsSupportedByAnyTarget(const compiler::CompilerOptions& options, const LayerList& layers) {
    const auto& isSupported = Services().isSupportedByAnyTarget;
    // No callback counts as no support.
    return isSupported && isSupported(options, layers);
}

compiler::TargetId::Kind GetCoordinatorKind(const compiler::CompilerOptions& options) {
    const auto& coordinatorKind = Services().coordinatorKind;
    return coordinatorKind ? coordinatorKind(options) : compiler::TargetId::UnknownTarget;
}

}  // namespace qavren::qir
