#include "qavren/qir/pass/Pipeline.h"

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"

namespace qavren::qir {
namespace {

bool RunPass(Pass& pass, Graph& graph) {
    return pass.RunOnGraph(graph);
}

bool RunPass(Pass& pass, Module& module) {
    return pass.RunOnModule(module);
}

}  // namespace

std::tuple<bool, PassResultKeeper> Pipeline::Run(Graph& graph) {
    return RunImpl(graph);
}

std::tuple<bool, PassResultKeeper> Pipeline::Run(Module& module) {
    return RunImpl(module);
}

template <typename Unit>
std::tuple<bool, PassResultKeeper> Pipeline::RunImpl(Unit& unit) {
    PassResultKeeper keeper;
    if (mVerbose) {
        QAVREN_LOG(INFO) << "------ " << mName << " ------";
    }

    for (std::unique_ptr<Pass>& pass : mPasses) {
        if (mVerbose) {
            QAVREN_LOG(INFO) << pass->GetPassName();
        }
        if (pass->NeedsResults()) {
            pass->LinkResultKeeper(&keeper);
        }

        // Pass timers are named but not enabled, so the scope records nothing.
        const NamedScopeTimer timer({.name = pass->GetPassName(),
                                     .text = pass->GetPassName(),
                                     .category = mName,
                                     .group = mName,
                                     .enabled = false});
        const bool succeeded = RunPass(*pass, unit);
        // The keeper moves out when the run ends: a link to it would dangle.
        pass->LinkResultKeeper(nullptr);
        if (!succeeded) {
            QAVREN_LOG(ERROR) << "Fail to run " << pass->GetPassName();
            std::erase(mPasses, nullptr);
            return {false, std::move(keeper)};
        }
        pass->AfterRun();
        keeper.Add(std::move(pass));
    }
    mPasses.clear();
    return {true, std::move(keeper)};
}

Pipeline PassBuilder::Build() {
    RegisterPrologue();
    RegisterPasses();
    RegisterEpilogue();
    return std::move(mPipeline);
}

std::tuple<bool, PassResultKeeper> Optimizer::Run(Module& module) const {
    Pipeline pipeline = CreatePipeline(*mOptions);
    return pipeline.Run(module);
}

}  // namespace qavren::qir
