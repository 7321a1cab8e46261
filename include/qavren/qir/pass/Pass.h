#pragma once

// Passes over modules and graphs, and the keeper of the passes whose results outlive their run.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qavren::qir {

class Graph;
class Module;
class PassResultKeeper;

/// One transformation of a module or of its graphs. A pass is made by Pass::Create, runs once
/// in a pipeline and is then destroyed, or kept for the passes and stages that read its result.
class Pass {
public:
    /// The identity of the pass class T: equal for all its objects, different between classes.
    template <typename T>
    static uint64_t PassId() {
        static const char kIdentity = 0;
        return reinterpret_cast<uintptr_t>(&kIdentity);
    }

    /// Constructs T from its identity, then `arguments`.
    template <typename T, typename... Arguments>
    static std::unique_ptr<T> Create(Arguments&&... arguments) {
        return std::make_unique<T>(PassId<T>(), std::forward<Arguments>(arguments)...);
    }

    explicit Pass(uint64_t passId) : mPassId(passId) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    virtual ~Pass() = default;

    virtual bool RunOnModule(Module& module) = 0;
    virtual bool RunOnGraph(Graph& graph) = 0;

    /// Whether the pipeline keeps the pass after a successful run, for its result.
    virtual bool KeepsResult() const { return false; }

    /// Whether the pipeline links its keeper in before the run, so that GetResult sees the passes
    /// kept earlier in the same run.
    virtual bool NeedsResults() const { return false; }

    /// Called once after a successful run, before the pass is kept or destroyed.
    virtual bool AfterRun() { return true; }

    /// The class name, such as "LinearizeGraphPass".
    virtual const char* GetPassName() const = 0;

    uint64_t GetPassId() const { return mPassId; }

    /// The latest pass of class T kept earlier in this run; null when there is none, and outside
    /// the pass's own run.
    template <typename T>
    T* GetResult() const;

    /// Used by the pipeline: the keeper of the run, or null.
    void LinkResultKeeper(PassResultKeeper* keeper) { mResultKeeper = keeper; }

private:
    uint64_t mPassId;
    PassResultKeeper* mResultKeeper = nullptr;
};

/// A pass that works graph by graph: on a module, on every graph in order.
class GraphPass : public Pass {
public:
    using Pass::Pass;

    /// Stops at the first graph that fails.
    bool RunOnModule(Module& module) final;
    bool RunOnGraph(Graph& graph) final { return Run(graph); }

protected:
    virtual bool Run(Graph& graph) = 0;
};

/// A pass over a whole module. Putting one into a graph pipeline is fatal.
class ModulePass : public Pass {
public:
    using Pass::Pass;

    bool RunOnModule(Module& module) final { return Run(module); }
    bool RunOnGraph(Graph& graph) final;

protected:
    virtual bool Run(Module& module) = 0;
};

/// The passes that a pipeline kept, in the order they were kept.
class PassResultKeeper {
public:
    PassResultKeeper() = default;
    PassResultKeeper(PassResultKeeper&&) = default;
    PassResultKeeper& operator=(PassResultKeeper&&) = default;

    /// Keeps the pass when it asks for it, else destroys it now.
    void Add(std::unique_ptr<Pass> pass);

    /// The latest kept pass of that identity, or null.
    Pass* GetPassById(uint64_t id) const;

    template <typename T>
    T* Get() const {
        return static_cast<T*>(GetPassById(Pass::PassId<T>()));
    }

    size_t size() const { return mPasses.size(); }

private:
    std::vector<std::unique_ptr<Pass>> mPasses;
};

template <typename T>
T* Pass::GetResult() const {
    return mResultKeeper != nullptr ? mResultKeeper->Get<T>() : nullptr;
}

}  // namespace qavren::qir
