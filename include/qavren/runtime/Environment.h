#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "qavren/common/ArrayRef.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Container.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/Executor.h"
#include "qavren/target/CompilerOptions.h"

namespace cxxopts {
class ParseResult;
}

namespace qavren {

/// The unit of execution: parsed options, one compiled network, its devices' options and the
/// executor that runs it, and memory managers that devices share. Used by one thread at a time.
class Environment {
public:
    using Kind = compiler::TargetId::Kind;

    /// argv[0] is the program name.
    static std::unique_ptr<Environment> Create(ArrayRef<const char*> argv, bool interpreterMode);
    static std::unique_ptr<Environment> Create(ArrayRef<std::string> args, bool interpreterMode);
    /// No options.
    static std::unique_ptr<Environment> Create(bool interpreterMode);

    /// Environments may share one parse result; none changes it.
    Environment(std::shared_ptr<const cxxopts::ParseResult> parseResult, bool interpreterMode);
    /// A clone's: options copied from its reference, which must outlive it.
    Environment(const DeviceOptions& options, Environment& reference);
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment();

    /// A new environment that loads this one's network again from its file; null unless this
    /// one started execution from a file and is no interpreter.
    std::unique_ptr<Environment> Clone();

    // Network.
    /// Installs the network, immutable, in place of any other, whose bindings are dropped; not
    /// prepared.
    bool SetCompiledNetwork(std::unique_ptr<dla::CompiledNetwork> network);
    /// Loads, installs and prepares; the environment keeps the bytes the network refers to.
    bool LoadCompiledNetwork(const std::string& path);
    bool LoadCompiledNetwork(const void* data, uint64_t size);
    bool StoreCompiledNetwork(std::ostream& out);
    bool StoreCompiledNetwork(const std::string& path);
    bool HasCompiledNetwork() const;
    dla::CompiledNetwork* GetCompiledNetwork() const { return mNetwork.get(); }
    dla::CompiledGraph& GetEntryGraph() { return mNetwork->GetEntryGraph(); }
    const dla::CompiledGraph& GetEntryGraph() const { return mNetwork->GetEntryGraph(); }
    dla::CompiledGraph& GetGraphById(uint64_t id) { return mNetwork->GetGraphById(id); }
    const dla::CompiledGraph& GetGraphById(uint64_t id) const { return mNetwork->GetGraphById(id); }
    /// Prepares the installed network for execution; false, with it removed, when it cannot run.
    bool NotifyExecutionStart();
    bool IsExecutionStarted() const { return mExecutionStarted; }
    bool IsInterpreterMode() const { return mInterpreterMode; }
    const std::string& GetLoadedPath() const { return mPath; }

    // Options.
    /// The root of the reference chain.
    const Environment& GetOptions() const;
    compiler::CompilerOptions GetCompilerOptions() const;
    /// The root's parse result; null for an environment made without one.
    const cxxopts::ParseResult* GetParseResult() const;
    DeviceOptions& GetDeviceOptions() { return mDeviceOptions; }
    const DeviceOptions& GetDeviceOptions() const { return mDeviceOptions; }
    /// Null unless this is a clone.
    Environment* GetReference() const { return mReference; }

    // Execution.
    Executor& GetExecutor() { return mExecutor; }
    bool Inference(InferenceOptions options);
    bool IsFenceSupported() const;
    bool InferenceFenced(InferenceOptions options);
    template <typename... Arguments>
    bool SetQoSInfo(Arguments&&... arguments) {
        return mExecutor.SetQoSInfo(std::forward<Arguments>(arguments)...);
    }

    // Memory managers shared by the devices of the environment.
    /// The kind's first manager stays; a later one is destroyed.
    void AddSharedDeviceMemoryManager(Kind kind, std::unique_ptr<DeviceMemoryManager> manager);
    /// The kind must have one.
    DeviceMemoryManager& GetSharedDeviceMemoryManager(Kind kind);
    bool IsSharedDMMPrepared(Kind kind) const { return mSharedManagers.contains(kind); }

private:
    /// Installs a loaded network with the bytes it refers to, and prepares it.
    bool InstallLoaded(std::unique_ptr<dla::CompiledNetwork> network,
                       std::shared_ptr<const void> bytes);

    std::shared_ptr<const cxxopts::ParseResult> mParseResult;
    std::unordered_map<Kind, std::unique_ptr<DeviceMemoryManager>> mSharedManagers;
    /// What the static data of a loaded network points into; outlives the network.
    std::shared_ptr<const void> mNetworkBytes;
    std::unique_ptr<dla::CompiledNetwork> mNetwork;
    DeviceOptions mDeviceOptions;
    Executor mExecutor;
    std::string mPath;
    Environment* mReference = nullptr;
    bool mExecutionStarted = false;
    bool mInterpreterMode = false;
};

/// The container writer over an environment's network, reading static data from the memory
/// managers of its executor's devices. The environment must outlive it.
dla::CompiledNetworkSaver MakeCompiledNetworkSaver(Environment& environment);

}  // namespace qavren
