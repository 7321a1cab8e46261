#pragma once

// Passes over all steps of one graph, run while the steps' compile coroutines are paused.

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/StaticString.h"
#include "qavren/compiler/CompilationContext.h"
#include "qavren/compiler/CompilationProgress.h"

namespace qavren {
class Executor;
}  // namespace qavren

namespace qavren::qir {
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

class GlobalOptimization;

using CompilationContextList = std::list<CompilationContext>;
using CompilationProgressList = std::list<CompilationProgress>;

/// One pass over the steps of a graph. It runs only when its precondition holds; it fails when
/// its run or its postcondition does.
class GlobalOptimizationPassBase {
public:
    explicit GlobalOptimizationPassBase(GlobalOptimization& owner) : mOwner(owner) {}
    GlobalOptimizationPassBase(const GlobalOptimizationPassBase&) = delete;
    GlobalOptimizationPassBase& operator=(const GlobalOptimizationPassBase&) = delete;
    virtual ~GlobalOptimizationPassBase() = default;

    virtual bool Precondition() = 0;
    virtual bool Run() = 0;
    virtual bool Postcondition() = 0;
    /// Equal for all passes of one class, different between classes.
    virtual const void* GetPassID() const = 0;

    GlobalOptimization& GetGlobalOpt() const { return mOwner; }
    const CompilerOptions& GetOptions() const;
    qir::Module& GetModule() const;
    Executor& GetExecutor() const;
    CompilationProgressList& GetProgresses() const;
    CompilationProgress& GetProgress(size_t index) const;

private:
    GlobalOptimization& mOwner;
};

template <typename P>
class GlobalOptimizationPass : public GlobalOptimizationPassBase {
public:
    using GlobalOptimizationPassBase::GlobalOptimizationPassBase;

    static const void* ID() {
        static const char kPlaceholder = 0;
        return &kPlaceholder;
    }

    const void* GetPassID() const override { return ID(); }
};

/// The passes over one graph's steps, in run order. The lists hold the steps' contexts and
/// progresses in the same order; passes may insert steps into both. Everything it refers to
/// outlives it.
class GlobalOptimization {
public:
    /// Adds the passes: graph bridging, then the hardware side's.
    GlobalOptimization(const CompilerOptions& options, qir::Module& module, Executor& executor,
                       CompilationContextList& contexts, CompilationProgressList& progresses,
                       std::ostream& report);
    GlobalOptimization(const GlobalOptimization&) = delete;
    GlobalOptimization& operator=(const GlobalOptimization&) = delete;

    void AddPass(std::unique_ptr<GlobalOptimizationPassBase> pass);

    /// Skips the passes whose precondition fails; false at the first run or postcondition that
    /// fails.
    bool Run();

    /// The first pass of class P; fatal when there is none.
    template <typename P>
    P& GetPass() const {
        for (const std::unique_ptr<GlobalOptimizationPassBase>& pass : mPasses) {
            if (pass->GetPassID() == P::ID()) {
                return static_cast<P&>(*pass);
            }
        }
        QAVREN_LOG(FATAL) << "The global optimization pass " << util::GetTypeName<P>().view()
                          << " does not exist";
    }

    const CompilerOptions& GetOptions() const { return mOptions; }
    qir::Module& GetModule() const { return mModule; }
    Executor& GetExecutor() const { return mExecutor; }
    CompilationContextList& GetContexts() const { return mContexts; }
    CompilationProgressList& GetProgresses() const { return mProgresses; }
    /// The progress at the position, which must exist.
    CompilationProgress& GetProgress(size_t index) const;
    std::ostream& GetReport() const { return mReport; }

private:
    const CompilerOptions& mOptions;
    qir::Module& mModule;
    Executor& mExecutor;
    CompilationContextList& mContexts;
    CompilationProgressList& mProgresses;
    std::ostream& mReport;
    std::vector<std::unique_ptr<GlobalOptimizationPassBase>> mPasses;
};

/// Adds the hardware side's passes over all steps of a graph; defined by the hardware side.
void RegisterProprietaryGlobalOptimizationPasses(GlobalOptimization& globalOptimization);

}  // namespace qavren::compiler
