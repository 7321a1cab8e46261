/*
 * Owns a compiled network together with the options, the executor and the bytes it was loaded
 * from. A load goes through SetCompiledNetwork, which drops old bindings, and then
 * NotifyExecutionStart, which has the executor prepare the network. Inference is passed on to the
 * executor. A clone loads the same file again and reads its command-line options through the
 * environment it was cloned from.
 */
#include "qavren/runtime/Environment.h"

#include <cxxopts.hpp>

#include <fstream>
#include <new>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/Options.h"

namespace qavren {

std::unique_ptr<Environment> Environment::Create(ArrayRef<const char*> argv, bool interpreterMode) {
    auto parseResult = std::make_unique<cxxopts::ParseResult>(Options::Parse(argv));
    return std::make_unique<Environment>(std::move(parseResult), interpreterMode);
}

std::unique_ptr<Environment> Environment::Create(ArrayRef<std::string> args, bool interpreterMode) {
    // These pointers borrow from args and need to last only until the parse inside Create is done.
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return Create(ArrayRef<const char*>(argv), interpreterMode);
}

std::unique_ptr<Environment> Environment::Create(bool interpreterMode) {
    // The registry is complete before any environment is made, so every option at its default
    // parses to the same result: parse it once and share it.
    static const std::shared_ptr<const cxxopts::ParseResult> kDefaults = [] {
        const char* const argv[] = {""};
        return std::make_shared<const cxxopts::ParseResult>(
            Options::Parse(ArrayRef<const char*>(argv)));
    }();
    return std::make_unique<Environment>(kDefaults, interpreterMode);
}

// The options are built from the parse result and the executor from the options. Members are
// initialized in the order of their declaration, so the class must declare them in that order.
Environment::Environment(std::shared_ptr<const cxxopts::ParseResult> parseResult,
                         bool interpreterMode)
    : mParseResult(std::move(parseResult)),
      mDeviceOptions(mParseResult.get()),
      mExecutor(*this, mDeviceOptions),
      mInterpreterMode(interpreterMode) {
    mSharedManagers.max_load_factor(1.0f);
}

// A clone has no parse result of its own and finds it through mReference. That is a plain pointer,
// so the reference environment must outlive the clone.
Environment::Environment(const DeviceOptions& options, Environment& reference)
    : mDeviceOptions(options), mExecutor(*this, mDeviceOptions), mReference(&reference) {
    mSharedManagers.max_load_factor(1.0f);
}

// The executor stops its workers before the network and the managers go.
Environment::~Environment() = default;

std::unique_ptr<Environment> Environment::Clone() {
    if (!mExecutionStarted) {
        QAVREN_LOG(ERROR) << "The reference Environment is not execution ready";
        return nullptr;
    }
    if (mInterpreterMode) {
        QAVREN_LOG(ERROR) << "The reference Environment cannot be an interpreter";
        return nullptr;
    }
    // The nothrow form yields null when memory for the object runs out, and the check below
    // reports it instead of letting an exception out.
    std::unique_ptr<Environment> clone(new (std::nothrow)
                                           Environment(DeviceOptions(mDeviceOptions), *this));
    if (clone == nullptr) {
        QAVREN_LOG(ERROR) << "Environment allocation failed in Environment::Clone()";
        return nullptr;
    }
    if (!clone->LoadCompiledNetwork(mPath)) {
        return nullptr;
    }
    return clone;
}

// Takes over the network without preparing it; NotifyExecutionStart must follow before it can run.
// A null network is refused before anything changes, so the present one stays in place.
bool Environment::SetCompiledNetwork(std::unique_ptr<dla::CompiledNetwork> network) {
    if (network == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot set a nullptr compiled network.";
        return false;
    }
    network->SetImmutable();
    // Bindings made for the old network name its graphs.
    while (mExecutor.GetFrameCount() != 0) {
        mExecutor.Pop();
    }
    // The old network is destroyed by this assignment and the bytes are released afterwards, since
    // its data may still point into them.
    mNetwork = std::move(network);
    mNetworkBytes.reset();
    return true;
}

bool Environment::InstallLoaded(std::unique_ptr<dla::CompiledNetwork> network,
                                std::shared_ptr<const void> bytes) {
    if (!SetCompiledNetwork(std::move(network))) {
        return false;
    }
    // Must come after SetCompiledNetwork, which resets mNetworkBytes for the network it replaces.
    mNetworkBytes = std::move(bytes);
    return NotifyExecutionStart();
}

bool Environment::LoadCompiledNetwork(const std::string& path) {
    auto loader = std::make_shared<dla::CompiledNetworkLoader>();
    if (!SetCompiledNetwork(loader->FromFile(path))) {
        QAVREN_LOG(ERROR) << "Cannot set compiled network.";
        return false;
    }
    // The loader is kept as the owner of what it read from the file, and so lives as long as the
    // network that may refer to it.
    mNetworkBytes = std::move(loader);
    if (!NotifyExecutionStart()) {
        QAVREN_LOG(ERROR) << "Successfully load network but cannot start execution.";
        return false;
    }
    // Recorded only after the network is ready to run, because Clone loads from this path.
    mPath = path;
    return true;
}

bool Environment::LoadCompiledNetwork(const void* data, uint64_t size) {
    if (data == nullptr) {
        return dla::CompiledNetworkLoader().FromMemory(data, size) != nullptr;
    }
    const auto* begin = static_cast<const char*>(data);
    // The network works on a copy, so the caller may release its memory after the call. Moving the
    // shared pointer later does not move the bytes, and pointers into them stay valid.
    auto bytes = std::make_shared<std::vector<char>>(begin, begin + size);
    // An empty buffer is no container, not a missing one.
    static constexpr char kNoBytes = 0;
    // An empty vector may return null from data(), which the loader could not tell from a missing
    // buffer.
    std::unique_ptr<dla::CompiledNetwork> network =
        dla::CompiledNetworkLoader().FromMemory(bytes->empty() ? &kNoBytes : bytes->data(), size);
    return network != nullptr && InstallLoaded(std::move(network), std::move(bytes));
}

bool Environment::StoreCompiledNetwork(std::ostream& out) {
    if (mNetwork == nullptr) {
        QAVREN_LOG(ERROR) << "There is no compiled network to store";
        return false;
    }
    // A program of the micro-processor names this process's device memory.
    for (const std::unique_ptr<dla::CompiledGraph>& graph : mNetwork->GetGraphs()) {
        for (const std::unique_ptr<dla::CompiledResult>& result : graph->GetCompiledResults()) {
            if (result->GetTargetKind() == compiler::TargetId::ZOVSYS_1_0) {
                QAVREN_LOG(ERROR) << "A network that the runtime grouped for the ZOV system "
                                     "cannot be stored";
                return false;
            }
        }
    }
    return MakeCompiledNetworkSaver(*this).ToBinFormat(out);
}

bool Environment::StoreCompiledNetwork(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        QAVREN_LOG(ERROR) << "Fail to open DLA file";
        return false;
    }
    return StoreCompiledNetwork(file);
}

bool Environment::HasCompiledNetwork() const {
    return mNetwork != nullptr && !mNetwork->GetGraphs().empty();
}

// Makes the stored network ready to run, and succeeds only with a network that the executor
// accepts.
bool Environment::NotifyExecutionStart() {
    if (mNetwork == nullptr) {
        QAVREN_LOG(ERROR) << "Cannot prepare execution.";
        return false;
    }
    // Applied first, because the executor and its passes read these options while they prepare the
    // network.
    mDeviceOptions.SetFromNetworkHeader(*mNetwork);
    // Ownership passes through the executor. On failure the network is already destroyed, so the
    // environment is left without one and its bytes can be dropped.
    mNetwork = mExecutor.PrepareExecution(std::move(mNetwork));
    if (mNetwork == nullptr) {
        mNetworkBytes.reset();
        QAVREN_LOG(ERROR) << "Cannot prepare execution.";
        return false;
    }
    // Done after preparation, so the QoS records match the graphs as the runtime passes left them.
    mExecutor.GetQoSInfo()->InitNetwork(*mNetwork, mExecutor);
    mExecutionStarted = true;
    return true;
}

// Follows the references to the environment that parsed the options. For a clone of a clone that
// takes two steps.
const Environment& Environment::GetOptions() const {
    const Environment* root = this;
    while (root->mReference != nullptr) {
        root = root->mReference;
    }
    return *root;
}

const cxxopts::ParseResult* Environment::GetParseResult() const {
    return GetOptions().mParseResult.get();
}

compiler::CompilerOptions Environment::GetCompilerOptions() const {
    return compiler::CompilerOptions(GetParseResult());
}

bool Environment::Inference(InferenceOptions options) {
    return mExecutor.Inference(options);
}

bool Environment::IsFenceSupported() const {
    // A fence covers a single device run, so the network must be one graph with one result. Two
    // results on the same device already give false.
    if (mNetwork == nullptr || mNetwork->GetGraphs().size() != 1) {
        return false;
    }
    const auto& results = mNetwork->GetEntryGraph().GetCompiledResults();
    if (results.size() != 1) {
        return false;
    }
    const Device* device = mExecutor.FindDevice(results.front()->GetTargetKind());
    return device != nullptr && device->IsFenceSupported();
}

bool Environment::InferenceFenced(InferenceOptions options) {
    // Refused before the executor is called, so the bound inputs and outputs stay in their frame.
    if (!IsFenceSupported() || options.fence == nullptr) {
        return false;
    }
    return mExecutor.Inference(options);
}

void Environment::AddSharedDeviceMemoryManager(Kind kind,
                                               std::unique_ptr<DeviceMemoryManager> manager) {
    // The first manager of a kind stays. A later one is destroyed on return, so references handed
    // out earlier remain valid.
    mSharedManagers.try_emplace(kind, std::move(manager));
}

DeviceMemoryManager& Environment::GetSharedDeviceMemoryManager(Kind kind) {
    const auto found = mSharedManagers.find(kind);
    QAVREN_CHECK(found != mSharedManagers.end());
    return *found->second;
}

// The environment must hold a network here. The saver's callback keeps a reference to the
// executor, so the saver must not outlive the environment; a kind without a device gives null.
dla::CompiledNetworkSaver MakeCompiledNetworkSaver(Environment& environment) {
    Executor& executor = environment.GetExecutor();
    return dla::CompiledNetworkSaver(
        *environment.GetCompiledNetwork(),
        [&executor](compiler::TargetId::Kind kind) -> const DeviceMemoryManager* {
            const Device* device = executor.FindDevice(kind);
            return device != nullptr ? &device->GetDeviceMemoryManager() : nullptr;
        });
}

}  // namespace qavren
