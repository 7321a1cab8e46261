#pragma once

// The common base of the backends' layer verifiers: one verdict per layer and, on request, one
// report per layer that says why a layer was refused.

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/qir/Visitor.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir {
class LayerList;
}  // namespace qavren::qir

namespace qavren::compiler {

/// Visits the layers of one list and records a verdict for each. A backend overrides the per-kind
/// operations of the kinds it can run; every other kind is refused as "unsupported operation".
/// The verdicts line up with the list when each layer is visited once, in list order, as Run does.
/// The options and the list outlive the verifier.
class LayerVerifierBase : public qir::Visitor {
public:
    LayerVerifierBase(const std::string& name, const CompilerOptions& options,
                      const qir::LayerList& layers, bool collectReports);

    /// Visits every layer of the list in order and returns the verdicts.
    const std::vector<bool>& Run();

    /// Records a verdict; a supported layer's results join the supported results.
    void Support(const qir::Layer& layer, bool ok);

    /// Records the layer as supported with no check, and an empty report.
    void SkipVerification(const qir::Layer& layer);

    /// The verdict for every kind the backend does not handle.
    void VisitLayer(const qir::Layer& layer) override;

    /// Kept only while reports are collected.
    void AddReport(std::string&& report);

    /// No verdict is false; true before any verdict.
    bool IsGraphSupported() const;

    /// The hooks before and after a list; nothing here.
    virtual void VisitBegin() {}
    virtual void VisitEnd() {}

    const std::vector<bool>& GetSupported() const { return supported; }
    const std::vector<std::string>& GetReports() const { return reports; }
    bool IsCollectingReports() const { return collectReports; }
    const std::string& GetPrefix() const { return prefix; }
    const CompilerOptions& GetOptions() const { return *options; }
    /// Whether a layer found supported so far produces the tensor.
    bool IsSupportedResult(uint64_t tensorId) const { return supportedResults.contains(tensorId); }

protected:
    const CompilerOptions* options;
    const qir::LayerList* layers;
    /// " ├ " + the verifier's name + ": ", the head of every report line.
    std::string prefix;
    bool collectReports;
    std::vector<bool> supported;
    std::vector<std::string> reports;
    /// The ids of the results of every supported layer.
    std::unordered_set<uint64_t> supportedResults;
};

/// The checks of one layer: each failed check refuses the layer and writes one report line
/// through an ErrorReporter. The verdict and the report are submitted when the scope ends.
template <typename Verifier>
class VerificationScope {
public:
    VerificationScope(Verifier& verifier, const qir::Layer& layer)
        : verifier(verifier), layer(layer) {
        if (verifier.IsCollectingReports()) {
            text.emplace();
        }
    }
    VerificationScope(const VerificationScope&) = delete;
    VerificationScope& operator=(const VerificationScope&) = delete;
    ~VerificationScope() { Submit(); }

    /// Records the verdict and the report once; later calls do nothing.
    void Submit() {
        if (submitted) {
            return;
        }
        submitted = true;
        verifier.Support(layer, ok);
        if (verifier.IsCollectingReports()) {
            verifier.AddReport(text->str());
        }
    }

    /// Refuses the layer when `condition` fails, with `reason` as the report line.
    bool Require(bool condition, std::string_view reason);

    Verifier& verifier;
    const qir::Layer& layer;
    /// The report, kept only while the verifier collects reports: most scopes of a compile check
    /// layers that nobody reads a report of, and a stream costs more to set up than most checks.
    std::optional<std::ostringstream> text;
    bool ok = true;

private:
    bool submitted = false;
};

/// One report line of a scope: the verifier's prefix, the reason written to stream(), a line end.
/// Without report collection everything written is dropped.
template <typename Scope>
class ErrorReporter {
public:
    explicit ErrorReporter(Scope& scope) : scope(scope) {
        scope.ok = false;
        if (scope.verifier.IsCollectingReports()) {
            *scope.text << scope.verifier.GetPrefix();
        }
    }
    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;
    ~ErrorReporter() {
        if (scope.verifier.IsCollectingReports()) {
            *scope.text << '\n';
        }
    }

    std::ostream& stream() {
        if (scope.verifier.IsCollectingReports()) {
            return *scope.text;
        }
        return mDiscard;
    }

    Scope& scope;

private:
    NullStream mDiscard;
};

template <typename Verifier>
bool VerificationScope<Verifier>::Require(bool condition, std::string_view reason) {
    if (!condition) {
        ErrorReporter<VerificationScope> reporter(*this);
        reporter.stream() << reason;
    }
    return condition;
}

}  // namespace qavren::compiler
