#pragma once

// Passes and pipelines over compiled objects (results, graphs, networks, command lists), each
// with the options type its passes read.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"

namespace qavren::compiler {

template <typename T, typename O>
class PassResultKeeperBase;

/// One transformation of a T. Made by Create, run once by a pipeline, then kept or destroyed.
template <typename T, typename O>
class PassBase {
public:
    /// The identity of pass class P: equal for all its objects, different between classes.
    template <typename P>
    static uint64_t PassId() {
        static const char kIdentity = 0;
        return reinterpret_cast<uintptr_t>(&kIdentity);
    }

    template <typename P, typename... Arguments>
    static std::unique_ptr<P> Create(Arguments&&... arguments) {
        return std::make_unique<P>(PassId<P>(), std::forward<Arguments>(arguments)...);
    }

    explicit PassBase(uint64_t passId) : mPassId(passId) {}
    PassBase(const PassBase&) = delete;
    PassBase& operator=(const PassBase&) = delete;
    virtual ~PassBase() = default;

    virtual bool Run(T& object) = 0;
    /// Whether the pipeline keeps the pass after a successful run, for its result.
    virtual bool KeepResult() const { return false; }
    /// Whether the pass reads the passes kept before it in the same run.
    virtual bool NeedResult() const { return false; }
    virtual std::string GetPassName() const = 0;

    uint64_t GetPassId() const { return mPassId; }
    void SetResultKeeper(const PassResultKeeperBase<T, O>* keeper) { mKeeper = keeper; }
    const PassResultKeeperBase<T, O>* GetResultKeeper() const { return mKeeper; }

private:
    uint64_t mPassId;
    const PassResultKeeperBase<T, O>* mKeeper = nullptr;
};

/// The passes a run kept, in run order.
template <typename T, typename O>
class PassResultKeeperBase {
public:
    using Pass = PassBase<T, O>;

    /// Keeps the pass when it asks for it, else destroys it.
    void Add(std::unique_ptr<Pass> pass) {
        if (pass->KeepResult()) {
            mPasses.push_back(std::move(pass));
        }
    }

    /// The latest kept pass of class P, or null.
    template <typename P>
    P* Get() const {
        for (auto pass = mPasses.rbegin(); pass != mPasses.rend(); ++pass) {
            if ((*pass)->GetPassId() == Pass::template PassId<P>()) {
                return static_cast<P*>(pass->get());
            }
        }
        return nullptr;
    }

    template <typename P>
    bool IsReady() const {
        return Get<P>() != nullptr;
    }

private:
    std::vector<std::unique_ptr<Pass>> mPasses;
};

/// Passes in run order, run once.
template <typename T, typename O>
class PipelineBase {
public:
    using Pass = PassBase<T, O>;
    using Keeper = PassResultKeeperBase<T, O>;
    /// Called after each pass with the object; false stops the run.
    using Hook = std::function<bool(const T&, bool)>;

    PipelineBase(std::string name, bool verbose) : mVerbose(verbose), mName(std::move(name)) {}
    PipelineBase(PipelineBase&&) = default;
    PipelineBase& operator=(PipelineBase&&) = default;

    void AddPass(std::unique_ptr<Pass> pass) { mPasses.push_back(std::move(pass)); }
    void SetHook(Hook hook) { mHook = std::move(hook); }
    const std::string& GetName() const { return mName; }
    size_t size() const { return mPasses.size(); }

    /// Stops at the first pass that fails, or whose hook refuses.
    std::pair<bool, Keeper> Run(T& object) {
        Keeper keeper;
        if (mVerbose) {
            QAVREN_LOG(INFO) << "------ " << mName << " ------";
        }
        for (std::unique_ptr<Pass>& pass : mPasses) {
            const std::string name = pass->GetPassName();
            if (mVerbose) {
                QAVREN_LOG(INFO) << name;
            }
            if (pass->NeedResult()) {
                pass->SetResultKeeper(&keeper);
            }
            NamedScopeTimer timer({.name = name, .text = name, .category = mName, .group = mName});
            const bool succeeded = pass->Run(object);
            pass->SetResultKeeper(nullptr);
            if (!succeeded) {
                QAVREN_LOG(ERROR) << "Fail to run " << name;
                return {false, std::move(keeper)};
            }
            if (mHook && !mHook(object, true)) {
                QAVREN_LOG(ERROR) << "Fail to run the hook after " << name;
                return {false, std::move(keeper)};
            }
            keeper.Add(std::move(pass));
        }
        mPasses.clear();
        return {true, std::move(keeper)};
    }

private:
    bool mVerbose;
    std::string mName;
    std::vector<std::unique_ptr<Pass>> mPasses;
    Hook mHook;
};

/// A pass class with a gate of its own over the options.
template <typename P, typename O>
concept GatedCompiledPass = requires(const O& options) {
    { P::CanBeEnabled(options) } -> std::convertible_to<bool>;
};

/// Assembles one pipeline for the options it was made with. Used once.
template <typename T, typename O>
class PassBuilderBase {
public:
    PassBuilderBase(std::string name, const O& options, bool verbose)
        : mPipeline(std::move(name), verbose), mOptions(options) {}
    PassBuilderBase(const PassBuilderBase&) = delete;
    PassBuilderBase& operator=(const PassBuilderBase&) = delete;
    virtual ~PassBuilderBase() = default;

    PipelineBase<T, O> Build() {
        RegisterPasses();
        return std::move(mPipeline);
    }

    /// Appends a new P unless its gate refuses the options.
    template <typename P, typename... Arguments>
    void AddPass(Arguments&&... arguments) {
        if constexpr (GatedCompiledPass<P, O>) {
            if (!P::CanBeEnabled(mOptions)) {
                return;
            }
        }
        mPipeline.AddPass(
            PassBase<T, O>::template Create<P>(std::forward<Arguments>(arguments)...));
    }

    const O& GetOptions() const { return mOptions; }

protected:
    virtual void RegisterPasses() = 0;

private:
    PipelineBase<T, O> mPipeline;
    const O& mOptions;
};

}  // namespace qavren::compiler
