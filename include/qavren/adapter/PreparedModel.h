#pragma once

// The object behind a QavrenCompilation handle: one finished model, the environment that will
// hold its compiled network, the settings that callers set before finishing, and the targets the
// compile may use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qavren/Qavren.h"
#include "qavren/adapter/DeviceManager.h"
#include "qavren/adapter/ExecutionGate.h"
#include "qavren/adapter/HMP.h"
#include "qavren/adapter/Model.h"
#include "qavren/adapter/QoS.h"
#include "qavren/adapter/TargetManager.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren {
class Environment;
class QoSInfo;
namespace dla {
struct MemoryObject;
}
}  // namespace qavren

namespace qavren::adapter {

class Executor;

/// The settings that a stored compilation keeps beside its network.
struct PreparedModelData {
    /// A copy of the operand list of every referenced subgraph, in the model's order.
    std::vector<std::vector<OperandInfo>> mReferenceOperands;
    int32_t mPreference = QAVREN_PREFER_FAST_SINGLE_ANSWER;
    int32_t mPriority = QAVREN_PRIORITY_DEFAULT;
    /// 0 passes no size to the compiler.
    uint32_t mL1MemorySizeKb = 256;
    /// QavrenOptimizationHint bits.
    uint32_t mOptimizationCode = 0;
    bool mTrimIOAlignment = false;
    bool mSWDilatedConv = false;
};

/// One compilation. It refers to its model, which must outlive it, and owns its environment.
/// Used by one thread at a time, except that once it is finished, executions may be created,
/// store requests made and inputs and outputs queried from any thread, while its executions run
/// on theirs: all of them take turns through the gate. Every int result is a QavrenResultCode,
/// and a refusal writes at most one ERROR record; nothing is thrown for a model or its options.
class PreparedModel {
public:
    static constexpr size_t kCacheTokenSize = QAVREN_BYTE_SIZE_OF_CACHE_TOKEN;
    static constexpr uint32_t kMaxL1MemorySizeKb = 256;

    /// `environment` must not be null. `devices` is the caller's choice, absent for none; the
    /// text is never supplied.
    PreparedModel(Model& model, std::unique_ptr<Environment> environment,
                  std::optional<std::vector<Device>> devices = std::nullopt,
                  std::optional<std::string> text = std::nullopt);
    PreparedModel(const PreparedModel&) = delete;
    PreparedModel& operator=(const PreparedModel&) = delete;
    virtual ~PreparedModel();

    /// Builds the argument vector, re-creates the environment from it and compiles the model
    /// into it. QAVREN_COMPILE_FAILED when the environment cannot be re-created or the compiler
    /// fails; the compilation stays open then.
    virtual int Compile();
    /// QAVREN_INVALID_STATE before finishing or when execution cannot be prepared. Defined with
    /// the execution object.
    virtual int CreateExecutor(Executor** out);

    /// The cache when caching is set and it holds the network, else Compile. Defined with the
    /// cache files.
    virtual int Finish();

    // Settings.
    int SetPreference(int preference);
    int SetPriority(int priority);
    int SetL1MemorySizeKb(uint32_t sizeKb);
    int SetOptimizationHint(uint32_t hint);
    /// Appends the blank-separated words of `options` to the argument vector.
    int AddOptimizationHintString(const std::string& options);
    /// `token` holds kCacheTokenSize bytes.
    int SetCaching(const std::string& directory, const uint8_t* token);
    /// Batch processing needs a first input whose first extent is 2 or more.
    bool ValidateOptimizationHint(uint32_t hint) const;

    // The compiled network's inputs and outputs, in the device's padded layout.
    /// Appends N, padded H, W and C.
    int GetDimensions(bool isInput, int32_t index, std::vector<uint32_t>& dimensions) const;
    /// Writes the byte size of the padded layout.
    int GetSize(bool isInput, int32_t index, uint64_t* size) const;
    /// The compiled object of frontend input or output `index`; null when it has none.
    template <bool kIsInput>
    const dla::MemoryObject* GetIOTensorInfo(uint64_t index) const;

    /// One flag per operation of the main graph, in the order they were added.
    std::vector<bool> GetSupportedOperations();

    /// Whether a compile may begin: QAVREN_INVALID_STATE when the compilation is finished,
    /// QAVREN_INVALID_ARGUMENT when an operand has a length but no value, each after an ERROR;
    /// QAVREN_SUCCESS otherwise.
    int CheckCompilable() const;
    /// The first steps of every compile and support query: builds the argument vector,
    /// re-creates the environment from it and gives the compile options with the desired
    /// targets. None, after an ERROR, when the environment cannot be re-created.
    std::optional<compiler::CompilerOptions> PrepareCompileOptions();
    /// Appends the words of the settings and the debug switches to the argument vector.
    void InitCommandLineArgs(bool relax);
    /// The environment's compile options with `targets` added in ascending order.
    compiler::CompilerOptions GetDefaultOptions(const TargetSet& targets) const;
    bool ValidateDesiredTargets() const;

    // The compilation cache; defined with its files.
    int LoadCompilationFromCache();
    /// Writes both cache files; failures are logged only.
    void CreateCache(const std::string& directory, const uint8_t* token);

    // The public blob; defined with its reader and writer.
    int StoreCompiledNetwork();
    int GetCompiledNetworkSize(size_t* size);
    int GetCompiledNetwork(void* buffer, size_t size);
    int LoadCompilation(const void* buffer, size_t size);
    std::string Serialize() const;
    /// The offset after the compilation's part, read from `offset` on.
    size_t Deserialize(const void* buffer, size_t size, size_t offset);

    /// Replaces the environment, keeping its core mode, and adds the desired targets again.
    void UpdateEnvironment(std::unique_ptr<Environment> environment);

    // Quality of service.
    /// The runtime's record; null when the executor keeps none.
    QoSInfo* GetQoSInfo();
    bool CollectQoSResult();
    std::vector<compiler::TargetId::Kind> GetQoSDevices();

    Model& GetModel() { return mModel; }
    const Model& GetModel() const { return mModel; }
    Environment& GetEnvironment() { return *mEnvironment; }
    const Environment& GetEnvironment() const { return *mEnvironment; }
    bool IsFinished() const { return mFinished; }
    PreparedModelData& GetData() { return mData; }
    const PreparedModelData& GetData() const { return mData; }
    const std::vector<std::string>& GetArgs() const { return mArgs; }
    const TargetSet& GetDesiredTargets() const { return mDesiredTargets; }
    const std::string& GetCacheDir() const { return mCacheDir; }
    QoS& GetQoS() { return mQoS; }
    HMP& GetHMP() { return mHMP; }

protected:
    /// Adds the desired targets to the set, which is never cleared.
    void AddDesiredTargets();
    void InitializeReferencedOperandInfo();

    Model& mModel;
    bool mFinished = false;
    PreparedModelData mData;
    std::vector<std::string> mArgs;
    std::unique_ptr<Environment> mEnvironment;
    /// Empty, or ending with "/".
    std::string mCacheDir;
    std::array<uint8_t, kCacheTokenSize> mCacheToken{};
    bool mCachingEnabled = false;
    TargetSet mDesiredTargets;
    std::string mCompiledNetworkBlob;
    TargetManager mTargetManager;
    QoS mQoS;
    HMP mHMP;
    /// Shared with the executions, which use the environment's runtime executor in turn.
    mutable ExecutionGate mGate;
};

}  // namespace qavren::adapter

/// The padded extents of a compiled input or output; exported under its C++ name.
int QavrenCompilation_getInputOutputDimensions(QavrenCompilation* compilation, bool isInput,
                                               int32_t index, uint32_t* dimensions);
/// The padded byte size of a compiled input or output; exported under its C++ name.
int QavrenCompilation_getInputOutputSize(QavrenCompilation* compilation, bool isInput,
                                         int32_t index, size_t* size);
