#pragma once

// Pipelines of passes, and the builders and optimizers that assemble them.

#include <concepts>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qavren/qir/pass/Pass.h"

namespace qavren::compiler {
class CompilerOptions;
}  // namespace qavren::compiler

namespace qavren::qir {

/// Passes in run order. A pipeline runs once: each pass that succeeds leaves it for the keeper
/// that the run returns, or is destroyed.
class Pipeline {
public:
    Pipeline(std::string name, bool verbose) : mVerbose(verbose), mName(std::move(name)) {}
    Pipeline(Pipeline&&) = default;
    Pipeline& operator=(Pipeline&&) = default;

    const std::string& GetName() const { return mName; }

    void AddPass(std::unique_ptr<Pass> pass) { mPasses.push_back(std::move(pass)); }

    /// The passes that have not run, or did not succeed, in order.
    const std::vector<std::unique_ptr<Pass>>& GetPasses() const { return mPasses; }

    /// Runs the passes in order and stops at the first that fails. Returns whether all succeeded,
    /// and the passes kept until then.
    std::tuple<bool, PassResultKeeper> Run(Graph& graph);
    std::tuple<bool, PassResultKeeper> Run(Module& module);

private:
    template <typename Unit>
    std::tuple<bool, PassResultKeeper> RunImpl(Unit& unit);

    bool mVerbose;
    std::string mName;
    std::vector<std::unique_ptr<Pass>> mPasses;
};

/// A pass class with a gate of its own, asked before the pass is added to a pipeline.
template <typename T>
concept GatedPass = requires(const compiler::CompilerOptions& options) {
    { T::CanBeEnabled(options) } -> std::convertible_to<bool>;
};

/// Assembles one named pipeline for the compiler options it was made with. Used once.
class PassBuilder {
public:
    PassBuilder(const std::string& name, const compiler::CompilerOptions& options)
        : mPipeline(name, false), mOptions(options) {}
    PassBuilder(const PassBuilder&) = delete;
    PassBuilder& operator=(const PassBuilder&) = delete;
    virtual ~PassBuilder() = default;

    /// The prologue, the passes and the epilogue, in that order.
    Pipeline Build();

    /// Appends a new T, made from `arguments`, unless T's gate refuses the options.
    template <typename T, typename... Arguments>
    void AddPass(Arguments&&... arguments) {
        if constexpr (GatedPass<T>) {
            if (!T::CanBeEnabled(mOptions)) {
                return;
            }
        }
        mPipeline.AddPass(Pass::Create<T>(std::forward<Arguments>(arguments)...));
    }

    const compiler::CompilerOptions& GetOptions() const { return mOptions; }

protected:
    virtual void RegisterPrologue() {}
    virtual void RegisterPasses() = 0;
    virtual void RegisterEpilogue() {}

private:
    Pipeline mPipeline;
    const compiler::CompilerOptions& mOptions;
};

/// Builds a pipeline for a set of options and runs it on a module.
class Optimizer {
public:
    explicit Optimizer(const compiler::CompilerOptions& options) : mOptions(&options) {}
    virtual ~Optimizer() = default;

    virtual Pipeline CreatePipeline(const compiler::CompilerOptions& options) const = 0;

    std::tuple<bool, PassResultKeeper> Run(Module& module) const;

    const compiler::CompilerOptions& GetOptions() const { return *mOptions; }

private:
    const compiler::CompilerOptions* mOptions;
};

}  // namespace qavren::qir
