/*
 * Runs graph passes over modules and keeps the passes whose results are wanted later.
 */
#include "qavren/qir/pass/Pass.h"

#include <ranges>

#include "qavren/common/Logging.h"
#include "qavren/qir/Module.h"

namespace qavren::qir {

bool GraphPass::RunOnModule(Module& module) {
    // Stops at the first failing graph; earlier ones keep their changes.
    for (Graph& graph : module.GetGraphs()) {
        if (!Run(graph)) {
            return false;
        }
    }
    return true;
}

bool ModulePass::RunOnGraph(Graph& /*graph*/) {
    QAVREN_LOG(FATAL) << "Using ModulePass in Graph pipeline is invalid: " << GetPassName();
    return false;
}

void PassResultKeeper::Add(std::unique_ptr<Pass> pass) {
    // Other passes are destroyed on return.
    if (pass->KeepsResult()) {
        mPasses.push_back(std::move(pass));
    }
}

Pass* PassResultKeeper::GetPassById(uint64_t id) const {
    // Searched from the newest, so a repeated id finds the pass added last.
    for (const std::unique_ptr<Pass>& pass : std::views::reverse(mPasses)) {
        if (pass->GetPassId() == id) {
            return pass.get();
        }
    }
    return nullptr;
}

}  // namespace qavren::qir
