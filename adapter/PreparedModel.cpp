#include "qavren/adapter/PreparedModel.h"

#include <unistd.h>

#include <cxxopts.hpp>

#include <exception>
#include <utility>

#include "qavren/adapter/Compiler.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Arithmetic.h"
#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Options.h"
#include "qavren/common/Strings.h"
#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

constexpr int kPreferenceCount = 4;

bool IsValidPriority(int priority) {
    return priority == QAVREN_PRIORITY_LOW || priority == QAVREN_PRIORITY_MEDIUM ||
           priority == QAVREN_PRIORITY_HIGH;
}

/// An environment over the parsed argument vector; null, with the parser's message logged, when
/// a word does not parse.
std::unique_ptr<Environment> CreateEnvironment(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        auto parsed = Options::TryParse(ArrayRef<const char*>(argv));
        if (!parsed) {
            QAVREN_LOG(ERROR) << parsed.error();
            return nullptr;
        }
        // The parse result declares a copy constructor and so has no move constructor; its move
        // assignment spares copying every parsed option.
        auto result = std::make_unique<cxxopts::ParseResult>();
        *result = *std::move(parsed);
        return std::make_unique<Environment>(std::move(result), false);
    } catch (const std::exception& error) {
        QAVREN_LOG(ERROR) << error.what();
        return nullptr;
    }
}

}  // namespace

PreparedModel::PreparedModel(Model& model, std::unique_ptr<Environment> environment,
                             std::optional<std::vector<Device>> devices,
                             std::optional<std::string> text)
    : mModel(model),
      mEnvironment(std::move(environment)),
      mTargetManager(std::move(devices), std::move(text)),
      mQoS(this, GetQoSDevices(), QAVREN_PREFER_FAST_SINGLE_ANSWER, QAVREN_PRIORITY_MEDIUM),
      mHMP(this, GetQoSDevices()) {
    AddDesiredTargets();
    InitializeReferencedOperandInfo();
}

PreparedModel::~PreparedModel() = default;

void PreparedModel::AddDesiredTargets() {
    mTargetManager.GetDesiredTargets(mDesiredTargets, "");
}

void PreparedModel::InitializeReferencedOperandInfo() {
    mData.mReferenceOperands.clear();
    for (const Subgraph& subgraph : mModel.mReferenced) {
        mData.mReferenceOperands.push_back(subgraph.operands);
    }
}

void PreparedModel::UpdateEnvironment(std::unique_ptr<Environment> environment) {
    // The core mode comes from a switch read at creation, not from the argument vector.
    const uint8_t multicoreMode = mEnvironment->GetDeviceOptions().GetMulticoreMode();
    mEnvironment = std::move(environment);
    mEnvironment->GetDeviceOptions().SetMulticoreMode(multicoreMode);
    if (QoSInfo* record = GetQoSInfo()) {
        record->userPID = static_cast<uint32_t>(getpid());
    }
    AddDesiredTargets();
    InitializeReferencedOperandInfo();
}

// Settings.

int PreparedModel::SetPreference(int preference) {
    if (mFinished) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setPreference can't modify after compilation "
                             "finished";
        return QAVREN_INVALID_STATE;
    }
    if (preference >= kPreferenceCount) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setPreference invalid preference " << preference;
        return QAVREN_INVALID_ARGUMENT;
    }
    mData.mPreference = preference;
    mQoS.SetPreference(preference);
    return QAVREN_SUCCESS;
}

int PreparedModel::SetPriority(int priority) {
    if (mFinished) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setPriority can't modify after compilation "
                             "finished";
        return QAVREN_INVALID_STATE;
    }
    if (!IsValidPriority(priority)) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setPriority invalid priority " << priority;
        return QAVREN_INVALID_ARGUMENT;
    }
    mData.mPriority = priority;
    mQoS.SetPriority(priority);
    return QAVREN_SUCCESS;
}

int PreparedModel::SetL1MemorySizeKb(uint32_t sizeKb) {
    if (sizeKb > kMaxL1MemorySizeKb) {
        return QAVREN_INVALID_ARGUMENT;
    }
    mData.mL1MemorySizeKb = sizeKb;
    return QAVREN_SUCCESS;
}

int PreparedModel::SetOptimizationHint(uint32_t hint) {
    if (mEnvironment->IsExecutionStarted()) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setOptimizationHint can't modify after "
                             "compilation finished";
        return QAVREN_INVALID_STATE;
    }
    if (!ValidateOptimizationHint(hint)) {
        return QAVREN_INVALID_ARGUMENT;
    }
    mData.mOptimizationCode = hint;
    return QAVREN_SUCCESS;
}

bool PreparedModel::ValidateOptimizationHint(uint32_t hint) const {
    QAVREN_LOG(INFO) << "Validate optimization hint code: " << hint;
    if ((hint & QAVREN_HINT_BATCH_PROCESSING) == 0) {
        return true;
    }
    const Subgraph& main = mModel.mMain;
    const std::vector<uint32_t>* dimensions = nullptr;
    if (!main.inputIndexes.empty() && main.inputIndexes[0] < main.operands.size()) {
        dimensions = &main.operands[main.inputIndexes[0]].dimensions;
    }
    if (dimensions == nullptr || dimensions->empty() || (*dimensions)[0] <= 1) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setOptimizationHint can only support "
                             "BATCH_PROCESSING with input shape in batch dimension >= 1";
        return false;
    }
    return true;
}

int PreparedModel::AddOptimizationHintString(const std::string& options) {
    if (mEnvironment->IsExecutionStarted()) {
        QAVREN_LOG(ERROR) << "AddOptimizationHintString can't modify after compilation finished";
        return QAVREN_INVALID_STATE;
    }
    if (options.empty()) {
        return QAVREN_SUCCESS;
    }
    for (std::string& word : Split(options, " ")) {
        mArgs.push_back(std::move(word));
    }
    return QAVREN_SUCCESS;
}

int PreparedModel::SetCaching(const std::string& directory, const uint8_t* token) {
    if (mFinished) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_setCaching can't modify after compilation "
                             "finished";
        return QAVREN_INVALID_STATE;
    }
    mCacheDir = directory;
    if (!mCacheDir.empty() && !mCacheDir.ends_with('/')) {
        mCacheDir += '/';
    }
    std::copy_n(token, kCacheTokenSize, mCacheToken.begin());
    mCachingEnabled = true;
    return QAVREN_SUCCESS;
}

// The compiled network's inputs and outputs.

template <bool kIsInput>
const dla::MemoryObject* PreparedModel::GetIOTensorInfo(uint64_t index) const {
    if (!mEnvironment->HasCompiledNetwork()) {
        return nullptr;
    }
    const dla::CompiledGraph& graph = mEnvironment->GetEntryGraph();
    const dla::GraphIOMap& ioMap = graph.GetIOMap();
    const auto& slots = kIsInput ? ioMap.GetInputMap().mData : ioMap.GetOutputMap().mData;
    if (index >= slots.size() || slots[index].empty()) {
        return nullptr;
    }
    const dla::IOTensorInfo& info = slots[index].front();
    const auto& results = graph.GetCompiledResults();
    if (info.IsUnused() || info.mCompiledResultIdx >= results.size()) {
        return nullptr;
    }
    return results[info.mCompiledResultIdx]->GetMemoryMap().QueryObject(info.mId);
}

template const dla::MemoryObject* PreparedModel::GetIOTensorInfo<true>(uint64_t) const;
template const dla::MemoryObject* PreparedModel::GetIOTensorInfo<false>(uint64_t) const;

namespace {

/// N of the graph shape, then H, W and C of the padded layout; an object without strides whose
/// rank is not 4 has no pitch, and then its own extents are the layout. None for a shape with
/// no 4-D layout.
std::optional<std::array<uint32_t, 4>> GetPaddedExtents(const dla::MemoryObject& object) {
    using Index = qir::Dimensions::Index;
    const std::optional<qir::Dimensions> shape =
        qir::Dimensions::TryNormalizeTo4D(object.objGraphDimensions);
    if (!shape) {
        QAVREN_LOG(ERROR) << "Tensor " << object.objId << " has an unknown extent in a rank of "
                          << object.objGraphDimensions.GetRank() << ", which has no 4-D layout";
        return std::nullopt;
    }
    const qir::Pitch pitch = object.GetTensorPitch();
    if (!pitch.IsValid()) {
        return std::array{(*shape)[Index::N], (*shape)[Index::H], (*shape)[Index::W],
                          (*shape)[Index::C]};
    }
    return std::array{(*shape)[Index::N], pitch.height, pitch.width, pitch.channel};
}

}  // namespace

int PreparedModel::GetDimensions(bool isInput, int32_t index,
                                 std::vector<uint32_t>& dimensions) const {
    const ExecutionGate::Lock lock = mGate.Enter();
    if (!mEnvironment->HasCompiledNetwork()) {
        return QAVREN_INVALID_STATE;
    }
    const dla::GraphIOMap& ioMap = mEnvironment->GetEntryGraph().GetIOMap();
    const size_t slots =
        isInput ? ioMap.GetInputMap().mData.size() : ioMap.GetOutputMap().mData.size();
    if (index < 0 || static_cast<size_t>(index) >= slots) {
        QAVREN_LOG(ERROR) << "Fail to get IOMap, isInput" << (isInput ? 1 : 0)
                          << ", index: " << index;
        return QAVREN_INVALID_ARGUMENT;
    }
    const auto position = static_cast<uint64_t>(index);
    const dla::MemoryObject* object =
        isInput ? GetIOTensorInfo<true>(position) : GetIOTensorInfo<false>(position);
    if (object == nullptr) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const std::optional<std::array<uint32_t, 4>> extents = GetPaddedExtents(*object);
    if (!extents) {
        return QAVREN_INVALID_ARGUMENT;
    }
    dimensions.insert(dimensions.end(), extents->begin(), extents->end());
    return QAVREN_SUCCESS;
}

int PreparedModel::GetSize(bool isInput, int32_t index, uint64_t* size) const {
    const ExecutionGate::Lock lock = mGate.Enter();
    if (!mEnvironment->HasCompiledNetwork()) {
        return QAVREN_INVALID_STATE;
    }
    if (index < 0) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const auto position = static_cast<uint64_t>(index);
    const dla::MemoryObject* object =
        isInput ? GetIOTensorInfo<true>(position) : GetIOTensorInfo<false>(position);
    if (object == nullptr) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const std::optional<std::array<uint32_t, 4>> extents = GetPaddedExtents(*object);
    if (!extents || std::ranges::find(*extents, qir::Dimensions::kDynamic) != extents->end()) {
        return QAVREN_INVALID_ARGUMENT;
    }
    const std::optional<uint64_t> bytes =
        CheckedProduct(*extents, object->objRawDataType.GetSize());
    if (!bytes) {
        return QAVREN_INVALID_ARGUMENT;
    }
    *size = *bytes;
    return QAVREN_SUCCESS;
}

// Compiling.

void PreparedModel::InitCommandLineArgs(bool relax) {
    const DynamicOptions switches;
    const bool showOptions = IsDebugEnabled(kDebugCompile);
    const uint32_t hint = mData.mOptimizationCode;
    std::vector<std::string> words = {"adapter"};
    const auto add = [&](std::initializer_list<std::string> added) {
        words.insert(words.end(), added);
    };
    if (relax) {
        add({"--relax-fp32"});
    }
    if (switches.AdapterShowExecPlan() || switches.EnableDebugger()) {
        add({"--show-exec-plan"});
    }
    if (switches.EnableProfiler() || switches.PerOpProfile()) {
        add({"--time-report", "--gen-debug-info"});
    }
    if (mData.mL1MemorySizeKb != 0) {
        const uint64_t tcmSizeKb = switches.AdapterZovTcmSizeKb();
        add({"--l1-size-kb",
             std::to_string(tcmSizeKb > 0 ? tcmSizeKb : uint64_t{mData.mL1MemorySizeKb})});
    }
    if ((hint & QAVREN_HINT_BATCH_PROCESSING) != 0) {
        QAVREN_LOG(INFO) << "Add GQO agent: BMP";
        add({"--gqo=BMP"});
    }
    if ((hint & QAVREN_HINT_FUSE_GRAPH) != 0) {
        QAVREN_LOG(INFO) << "Add GQO agent: NDF";
        add({"--gqo=NDF"});
    }
    if ((hint & QAVREN_HINT_MULTI_CORE) != 0 || switches.EnableMultiKRIX()) {
        QAVREN_LOG(INFO) << "Add GQO agent: SMP";
        const uint64_t cores = switches.AdapterKrixCoreNum();
        add({"--gqo=SMP", "--num-krix", cores > 0 ? std::to_string(cores) : "1"});
    }
    if (mModel.mSuppressInputConversion) {
        add({"--suppress-input"});
    }
    if (mModel.mSuppressOutputConversion) {
        add({"--suppress-output"});
    }
    if (mData.mTrimIOAlignment) {
        PrintUserOption("trim-io-alignment");
        add({"--trim-io-alignment"});
    }
    if (mData.mSWDilatedConv) {
        PrintUserOption("use-sw-dilated-conv");
        add({"--use-sw-dilated-conv"});
    }
    if (showOptions) {
        add({"--show-exec-plan"});
    }
    if (switches.ClProfle()) {
        add({"--clprofile"});
    }
    if (switches.ClFinish()) {
        add({"--clfinish"});
    }
    if (const std::string dir = switches.XelqDumpDir(); !dir.empty()) {
        add({"--xelq-dir", dir});
    }
    if (const std::string mode = switches.ClTuningMode(); !mode.empty()) {
        add({"--cltuning-mode", mode});
    }
    if (const std::string file = switches.ClTunerFilePath(); !file.empty()) {
        add({"--cltuner-file", file});
    }
    // "adapter" goes in front of the words that earlier hint strings left.
    mArgs.insert(mArgs.begin(), words.front());
    mArgs.insert(mArgs.end(), words.begin() + 1, words.end());
    if (const std::string options = switches.AdapterCompilerOptions(); !options.empty()) {
        for (std::string& word : Split(options, " ")) {
            mArgs.push_back(std::move(word));
        }
    }
    if (showOptions) {
        for (const std::string& word : mArgs) {
            QAVREN_LOG(INFO) << " Optimization arg: " << word;
        }
    }
}

compiler::CompilerOptions PreparedModel::GetDefaultOptions(const TargetSet& targets) const {
    compiler::CompilerOptions options = mEnvironment->GetCompilerOptions();
    for (const compiler::TargetId::Kind kind : targets) {
        if (!options.AddTarget(kind)) {
            QAVREN_LOG(ERROR) << "Fail to add target: " << compiler::TargetId::GetName(kind);
        }
    }
    return options;
}

std::optional<compiler::CompilerOptions> PreparedModel::PrepareCompileOptions() {
    InitCommandLineArgs(mModel.mRelaxComputationFloat32toFloat16);
    std::unique_ptr<Environment> environment = CreateEnvironment(mArgs);
    if (environment == nullptr) {
        // The old environment lacks the words of this vector: compiling in it would quietly
        // drop the caller's settings.
        QAVREN_LOG(ERROR) << "Fail to re-create environment";
        return std::nullopt;
    }
    UpdateEnvironment(std::move(environment));
    try {
        return GetDefaultOptions(mDesiredTargets);
    } catch (const std::exception& error) {
        QAVREN_LOG(ERROR) << error.what();
        return std::nullopt;
    }
}

bool PreparedModel::ValidateDesiredTargets() const {
    return mTargetManager.ValidateDesiredTargets(mDesiredTargets);
}

int PreparedModel::CheckCompilable() const {
    if (mFinished) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_finish called more than once";
        return QAVREN_INVALID_STATE;
    }
    const std::vector<OperandInfo>& operands = mModel.mMain.operands;
    for (size_t i = 0; i < operands.size(); ++i) {
        if (operands[i].length != 0 && operands[i].buffer == nullptr) {
            QAVREN_LOG(ERROR) << "Operand index " << i << " does not have operand value";
            return QAVREN_INVALID_ARGUMENT;
        }
    }
    return QAVREN_SUCCESS;
}

int PreparedModel::Compile() {
    if (const int status = CheckCompilable(); status != QAVREN_SUCCESS) {
        return status;
    }
    const std::vector<OperandInfo>& operands = mModel.mMain.operands;
    const std::optional<compiler::CompilerOptions> options = PrepareCompileOptions();
    if (!options) {
        return QAVREN_COMPILE_FAILED;
    }
    const compiler::CompilerOptimizer optimizer(*options);
    Compiler compiler(*mEnvironment, optimizer);
    if (!compiler.Compile(mModel, operands, mData.mReferenceOperands)) {
        return QAVREN_COMPILE_FAILED;
    }
    if (mCachingEnabled) {
        CreateCache(mCacheDir, mCacheToken.data());
    }
    if (const std::string path = DynamicOptions().AdapterDlaDumpPath(); !path.empty()) {
        if (!mEnvironment->StoreCompiledNetwork(path)) {
            QAVREN_LOG(ERROR) << "Failed to store compiled network to " << path;
        }
    }
    mFinished = true;
    return QAVREN_SUCCESS;
}

std::vector<bool> PreparedModel::GetSupportedOperations() {
    const std::vector<bool> none(mModel.mMain.operations.size(), false);
    if (!ValidateDesiredTargets()) {
        QAVREN_LOG(ERROR) << "Wrong desired targets.";
        return none;
    }
    const std::optional<compiler::CompilerOptions> options = PrepareCompileOptions();
    if (!options) {
        return none;
    }
    const compiler::CompilerOptimizer optimizer(*options);
    Compiler compiler(*mEnvironment, optimizer);
    return compiler.GetSupportedLayers(mModel, mModel.mMain.operands, mData.mReferenceOperands);
}

// Quality of service.

QoSInfo* PreparedModel::GetQoSInfo() {
    return mEnvironment->GetExecutor().GetQoSInfo();
}

bool PreparedModel::CollectQoSResult() {
    return mEnvironment->GetExecutor().CollectQoSResult();
}

std::vector<compiler::TargetId::Kind> PreparedModel::GetQoSDevices() {
    return mEnvironment->GetExecutor().GetQoSDevices();
}

}  // namespace qavren::adapter
