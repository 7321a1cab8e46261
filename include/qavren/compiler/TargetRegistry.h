#pragma once

// The process-wide registry of compile targets, filled when the library is loaded, and the
// target list that one compile builds from it.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qavren/compiler/Target.h"
#include "qavren/target/TargetId.h"

namespace qavren::compiler {

class CompilerOptions;
class TargetMemos;

/// Makes the target of a kind for one compile; may return null.
using TargetFactoryFunction =
    std::function<std::unique_ptr<Target>(TargetId::Kind kind, const CompilerOptions& options)>;

/// Registered during library load, before any compile, and only read afterwards: not locked.
class TargetRegistry {
public:
    static TargetRegistry& Get();

    /// A kind keeps its first factory and a name its first kind. An empty name adds no name.
    void Register(TargetId id, TargetFactoryFunction factory, std::string_view name);

    /// Puts `factory` in place of the kind's factory, registered or not, and keeps its names: for
    /// tests that stand a scripted target in for one of the library's, between compiles.
    void Replace(TargetId id, TargetFactoryFunction factory);

    /// Null for a kind that is not registered, and where the factory returns null.
    std::unique_ptr<Target> Lookup(TargetId id, const CompilerOptions& options) const;

    bool IsRegistered(TargetId id) const;

    /// The kind registered under the architecture name `name`; empty for an unknown name.
    std::optional<TargetId> FindByName(std::string_view name) const;

    /// "Available targets:" and one line for each name, in name order, except those of the
    /// EDMA kinds.
    void PrintOptions(std::ostream& out) const;

private:
    TargetRegistry() = default;

    std::map<TargetId::Kind, TargetFactoryFunction> mFactories;
    /// The names point to static text.
    std::map<std::string_view, TargetId> mNames;
};

/// Makes targets for the options it holds, which outlive it.
class TargetFactory {
public:
    /// Targets that share their memos with no other.
    explicit TargetFactory(const CompilerOptions& options) : mOptions(options), mMemos(nullptr) {}
    /// Targets that share the memos of a compile, which outlive the factory.
    TargetFactory(const CompilerOptions& options, TargetMemos& memos)
        : mOptions(options), mMemos(&memos) {}

    /// Null for a kind that is not registered.
    std::unique_ptr<Target> Create(TargetId id) const;

private:
    const CompilerOptions& mOptions;
    TargetMemos* mMemos;
};

/// The targets of one compile, in the order they were added, each kind once. Owns the targets.
class TargetList {
public:
    /// QVM first, then the targets of the options in their order.
    explicit TargetList(const CompilerOptions& options);
    /// As above, the targets sharing the compile's `memos`.
    TargetList(const CompilerOptions& options, TargetMemos& memos);
    /// The given kinds in their order, without QVM.
    TargetList(const std::vector<TargetId>& ids, const CompilerOptions& options);
    /// As above, the targets sharing the compile's `memos`.
    TargetList(const std::vector<TargetId>& ids, const CompilerOptions& options,
               TargetMemos& memos);

    TargetList(TargetList&&) = default;
    TargetList& operator=(TargetList&&) = default;

    /// Nothing for a kind the list holds. A factory that makes no target is fatal.
    void AddTarget(const TargetFactory& factory, TargetId id);

    /// The kinds, in list order.
    std::vector<TargetId> GetTargetIds() const;
    bool HasTarget(TargetId id) const;
    /// The target of the kind, which the list must hold.
    const Target& GetTarget(TargetId id) const;
    /// The target whose kind name is `name`, exactly; null when there is none.
    const Target* GetTarget(const char* name) const;

    size_t size() const { return mTargets.size(); }
    bool empty() const { return mTargets.empty(); }
    auto begin() const { return mTargets.begin(); }
    auto end() const { return mTargets.end(); }
    const Target& operator[](size_t index) const { return *mTargets[index]; }

private:
    /// QVM, then the targets of the options.
    void AddTargetsOf(const TargetFactory& factory, const CompilerOptions& options);
    void AddTargets(const TargetFactory& factory, const std::vector<TargetId>& ids);

    std::vector<std::unique_ptr<Target>> mTargets;
};

/// Registers the compile targets of the library with the registry; called once at load.
void Initialize();

/// Registers QVM, kind 1, without an architecture name; defined with the QVM target.
void InitializeQVMTarget();

/// Registers the GPU as kind 80 named "gpu" when both of its libraries load. Defined with the
/// target.
void InitializeGPUTarget();

/// Registers KRIX 2.1 as kind 204 named "krix1.7e". Defined with the target.
void InitializeKRIX_2_1Target();

}  // namespace qavren::compiler
