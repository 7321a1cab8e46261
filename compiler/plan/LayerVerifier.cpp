/*
 * Visits every layer in list order and records whether it is supported, with an optional text
 * report for each. Derived verifiers give their verdicts through Support, and the results of
 * supported layers are remembered by id.
 */
#include "qavren/compiler/plan/LayerVerifier.h"

#include <algorithm>

#include "qavren/qir/LayerList.h"

namespace qavren::compiler {

LayerVerifierBase::LayerVerifierBase(const std::string& name, const CompilerOptions& options,
                                     const qir::LayerList& layers, bool collectReports)
    : options(&options),
      layers(&layers),
      prefix(" ├ " + name + ": "),
      collectReports(collectReports) {
    supported.reserve(layers.size());
    if (collectReports) {
        reports.reserve(layers.size());
    }
}

const std::vector<bool>& LayerVerifierBase::Run() {
    VisitBegin();
    for (const qir::Layer& layer : *layers) {
        layer.Accept(*this);
    }
    VisitEnd();
    return supported;
}

// Must be called once per visited layer, because verdicts are matched to layers by position only.
void LayerVerifierBase::Support(const qir::Layer& layer, bool ok) {
    supported.push_back(ok);
    if (ok) {
        for (const qir::OpResult& result : layer.GetResults()) {
            supportedResults.insert(result.GetId());
        }
    }
}

void LayerVerifierBase::SkipVerification(const qir::Layer& layer) {
    Support(layer, true);
    // The empty report keeps the report list in step with the verdicts.
    AddReport(std::string());
}

void LayerVerifierBase::VisitLayer(const qir::Layer& layer) {
    Support(layer, false);
    AddReport(prefix + "unsupported operation\n");
}

void LayerVerifierBase::AddReport(std::string&& report) {
    if (collectReports) {
        reports.push_back(std::move(report));
    }
}

// True when no verdict has been recorded yet, so it says something only after Run.
bool LayerVerifierBase::IsGraphSupported() const {
    return std::ranges::none_of(supported, [](bool ok) { return !ok; });
}

}  // namespace qavren::compiler
