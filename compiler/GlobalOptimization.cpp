/*
 * Owns the global optimization passes and runs them in the order they were added. Passes reach the
 * options, module, executor and progresses through their owner, so they work on the same objects
 * and a later pass sees what an earlier one changed.
 */
#include "qavren/compiler/GlobalOptimization.h"

#include <iterator>

#include "qavren/compiler/GraphBridging.h"

namespace qavren::compiler {

const CompilerOptions& GlobalOptimizationPassBase::GetOptions() const {
    return mOwner.GetOptions();
}

qir::Module& GlobalOptimizationPassBase::GetModule() const {
    return mOwner.GetModule();
}

Executor& GlobalOptimizationPassBase::GetExecutor() const {
    return mOwner.GetExecutor();
}

CompilationProgressList& GlobalOptimizationPassBase::GetProgresses() const {
    return mOwner.GetProgresses();
}

CompilationProgress& GlobalOptimizationPassBase::GetProgress(size_t index) const {
    return mOwner.GetProgress(index);
}

GlobalOptimization::GlobalOptimization(const CompilerOptions& options, qir::Module& module,
                                       Executor& executor, CompilationContextList& contexts,
                                       CompilationProgressList& progresses, std::ostream& report)
    : mOptions(options),
      mModule(module),
      mExecutor(executor),
      mContexts(contexts),
      mProgresses(progresses),
      mReport(report) {
    // GraphBridging is added first, because GlobalBufferAllocation declines to run unless that
    // pass is done.
    AddPass(std::make_unique<GraphBridging>(*this));
    RegisterProprietaryGlobalOptimizationPasses(*this);
}

void GlobalOptimization::AddPass(std::unique_ptr<GlobalOptimizationPassBase> pass) {
    mPasses.push_back(std::move(pass));
}

bool GlobalOptimization::Run() {
    for (const std::unique_ptr<GlobalOptimizationPassBase>& pass : mPasses) {
        // An unmet precondition merely skips the pass, while a failed run or postcondition ends
        // the optimization before any later pass starts.
        if (!pass->Precondition()) {
            continue;
        }
        if (!pass->Run() || !pass->Postcondition()) {
            return false;
        }
    }
    return true;
}

CompilationProgress& GlobalOptimization::GetProgress(size_t index) const {
    // The check must come first, since advancing an iterator past the end is undefined.
    QAVREN_CHECK_LT(index, mProgresses.size());
    return *std::next(mProgresses.begin(), static_cast<std::ptrdiff_t>(index));
}

}  // namespace qavren::compiler
