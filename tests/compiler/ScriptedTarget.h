#pragma once

// Compile targets whose answers a test writes: each registered kind runs the layer kinds of its
// script and refuses the others with the script's reason, through a real layer verifier.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qavren/compiler/Target.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/compiler/plan/LayerVerifier.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/LayerList.h"

namespace qavren::compiler::testing {

struct Script {
    std::set<qir::Layer::Kind> kinds;
    std::string reason = "not in the script";
};

/// The scripts by target kind; a kind without a script runs nothing.
inline std::map<TargetId::Kind, Script>& Scripts() {
    static std::map<TargetId::Kind, Script> scripts;
    return scripts;
}

class ScriptVerifier : public LayerVerifierBase {
public:
    ScriptVerifier(const Script& script, const CompilerOptions& options,
                   const qir::LayerList& layers, bool collectReports)
        : LayerVerifierBase("Script", options, layers, collectReports), mScript(script) {}

    void VisitLayer(const qir::Layer& layer) override {
        VerificationScope scope(*this, layer);
        scope.Require(mScript.kinds.contains(layer.GetKind()), mScript.reason);
    }

private:
    const Script& mScript;
};

class ScriptedTarget : public Target {
public:
    using Target::Target;

    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override {
        ScriptVerifier verifier(Scripts()[id.GetKind()], options, layers, false);
        return verifier.Run();
    }

    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override {
        ScriptVerifier verifier(Scripts()[id.GetKind()], options, layers, true);
        verifier.Run();
        return verifier.GetReports();
    }

    CompilationProgress GenCompiledResult(qir::Graph&, Device&, std::ostream&,
                                          const GraphBindings&) const override {
        return nullptr;
    }

    qir::Pipeline GetQIRPipeline() const override { return qir::Pipeline("Scripted", false); }
};

/// Registers the scripted target for the kinds; a kind registered before keeps its factory.
inline void RegisterScriptedTargets(std::initializer_list<TargetId::Kind> kinds) {
    for (const TargetId::Kind kind : kinds) {
        TargetRegistry::Get().Register(
            kind,
            [](TargetId::Kind made, const CompilerOptions& options) {
                return std::make_unique<ScriptedTarget>(made, options);
            },
            "");
    }
}

}  // namespace qavren::compiler::testing
