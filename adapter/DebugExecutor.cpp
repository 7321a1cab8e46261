/*
 * Runs a QIR graph through the interpreter one layer at a time and reports the results of each
 * layer, or, when the config sets normalMode, leaves the run to the base Executor and reports just
 * the outputs. Inputs and outputs are bound first; mSetInputs and mOutputInfos remember what is
 * bound. StartCompute checks those bindings, Inference executes the layers, and FillOutputBuffer
 * copies results to the bound buffers, reports them and releases the pools. The mode comes from
 * the config loaded in the constructor, and each binding method branches on it.
 */
#include "qavren/adapter/DebugExecutor.h"

#include <algorithm>
#include <cstring>

#include "qavren/Qavren.h"
#include "qavren/adapter/Memory.h"
#include "qavren/adapter/Model.h"
#include "qavren/adapter/SyncFence.h"
#include "qavren/adapter/TargetManager.h"
#include "qavren/adapter/UniqueFd.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/interpreter/Interpreter.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/ControlFlowLayers.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

/// The targets that a layer falls back to when the configured ones cannot run it.
constexpr const char* kFallbackTargets = "krix,vpu,gpu,neon";

/// The output layer of graph output `index`; null when there is none.
const qir::OutputLayer* FindOutput(const qir::Graph& graph, uint32_t index) {
    for (const qir::OutputLayer* output : graph.GetOutputs()) {
        if (output->mLink.GetIndex() == index) {
            return output;
        }
    }
    return nullptr;
}

}  // namespace

DebugExecutor::DebugExecutor(const Model& model, Environment& environment, ExecutionGate& gate,
                             QoS* qos, HMP* hmp, const qir::Graph& graph,
                             const std::string& reportPath)
    : Executor(model, environment, gate, qos, hmp), mGraph(graph), mReporter(reportPath) {
    QAVREN_LOG(INFO) << "Create DebugExecutor";
    mValueContext = std::make_unique<qir::Context>();
    // A copy, so the target changes below do not reach the environment's own options.
    compiler::CompilerOptions options = mEnvironment.GetCompilerOptions();
    AddDesiredTarget(options, "");
    // The report's names and targets come from the plan text.
    options.showExecPlan = true;
    mInterpreter = std::make_unique<interpreter::Interpreter>(mGraph, std::move(options));
    // Inference and FillOutputBuffer read values back with GetValue after Exec has returned, so
    // the results must still be there.
    mInterpreter->SetKeepResults(true);
    // Has to happen before any binding call, as those read normalMode from this config.
    mReporter.LoadConfig();
    // The report reads the pools after a normal run.
    mKeepPoolsAfterRun = true;
    if (IsDebugEnabled(kDebugExecution)) {
        const std::vector<LayerInfo>& layers = mReporter.GetConfig().layers;
        QAVREN_LOG(INFO) << "DebugExecutor reserve " << layers.size() << " layers";
        for (const LayerInfo& layer : layers) {
            QAVREN_LOG(INFO) << "From Config id: " << layer.index << ", layer: " << layer.layerName
                             << ", target: " << layer.target;
        }
    }
}

// A failed StartCompute returns before its own DeleteReport call, so this one covers the report
// that such a run leaves behind.
DebugExecutor::~DebugExecutor() {
    mReporter.DeleteReport();
    mInterpreter.reset();
}

// Replaces the target list rather than extending it. A target that cannot be added is logged and
// skipped, so the list may end up shorter than requested.
void DebugExecutor::AddDesiredTarget(compiler::CompilerOptions& options,
                                     const std::string& text) const {
    TargetSet targets;
    TargetManager().GetDesiredTargets(targets, text);
    options.targets.clear();
    for (const compiler::TargetId::Kind kind : targets) {
        const char* name = compiler::TargetId::GetName(kind);
        if (IsDebugEnabled(kDebugCompile)) {
            QAVREN_LOG(INFO) << "Add Target: " << name;
        }
        if (!options.AddTarget(kind)) {
            QAVREN_LOG(ERROR) << "Fail to add target: " << name;
        }
    }
}

// The new targets stay in force until the next call. With a config of two layers, the third layer
// and those after it run with whatever was set last, including the fallback targets if the second
// layer needed them.
void DebugExecutor::SetInterpreterTargets(const std::string& text) {
    compiler::CompilerOptions options = mInterpreter->GetCompilerOptions();
    AddDesiredTarget(options, text);
    options.showExecPlan = true;
    mInterpreter->SetCompilerOptions(std::move(options));
}

// In layer mode the bytes are copied into a fresh Variable that is handed to the interpreter, so
// the caller may reuse the buffer once this returns. The type argument is used only in normal
// mode, where the base does the binding.
int DebugExecutor::SetInput(uint32_t index, const QavrenOperandType* type, const void* buffer,
                            uint64_t length) {
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "SetInput index:" << index << ", length: " << length;
    }
    if (mReporter.GetConfig().normalMode) {
        return Executor::SetInput(index, type, buffer, length);
    }
    const std::vector<qir::Input*> inputs = mGraph.GetInputs();
    const qir::Input* input = nullptr;
    for (const qir::Input* candidate : inputs) {
        if (candidate->GetLink().GetIndex() == index) {
            input = candidate;
        }
    }
    if (input == nullptr) {
        QAVREN_LOG(ERROR) << "Setting input with an out of range index";
        return QAVREN_INVALID_ARGUMENT;
    }
    // Accepted without recording a binding: unless the index was bound earlier, StartCompute will
    // report this input as not bound.
    if (buffer == nullptr && length == 0) {
        return QAVREN_SUCCESS;
    }
    if (buffer == nullptr) {
        QAVREN_LOG(ERROR) << "Setting argument as having no value but non-zero length passed.";
        return QAVREN_INVALID_ARGUMENT;
    }
    // The shape decides how much is read. If it needs 24 bytes, a length of 20 is refused, while
    // 32 is accepted and the first 24 bytes are copied.
    const uint64_t needed = input->GetShape().GetPhysicalSize();
    if (length < needed) {
        QAVREN_LOG(ERROR) << "Input #" << index << " has " << length << " bytes, " << needed
                          << " are needed";
        return QAVREN_INVALID_ARGUMENT;
    }
    qir::Variable* value = qir::Variable::Create(*mValueContext, input->GetShape());
    if (value == nullptr) {
        return QAVREN_OPERATION_FAILED;
    }
    std::memcpy(const_cast<uint8_t*>(value->GetRawData().data()), buffer, needed);
    mInterpreter->SetValue(*input, *value);
    // Not cleared after a run, so a later StartCompute still counts this input as bound.
    mSetInputs.insert(index);
    if (IsDebugEnabled(kDebugExecution)) {
        ReportValue(value->GetRawData().data(), needed,
                    "SetInput[" + std::to_string(index) + "]: ");
    }
    return QAVREN_SUCCESS;
}

// Records the buffer in both modes, since FillOutputBuffer walks mOutputInfos to report outputs
// even when the base wrote them. The length is not compared with the output's size here; in layer
// mode FillOutputBuffer does that once the real size is known.
int DebugExecutor::SetOutput(uint32_t index, const QavrenOperandType* type, void* buffer,
                             uint64_t length) {
    if (IsDebugEnabled(kDebugExecution)) {
        QAVREN_LOG(INFO) << "SetOutput index: " << index << ", length: " << length;
    }
    if (FindOutput(mGraph, index) == nullptr || buffer == nullptr) {
        QAVREN_LOG(ERROR) << "Setting output with an out of range index";
        return QAVREN_INVALID_ARGUMENT;
    }
    if (mReporter.GetConfig().normalMode) {
        if (const int result = Executor::SetOutput(index, type, buffer, length);
            result != QAVREN_SUCCESS) {
            return result;
        }
    }
    // Binding again replaces the earlier buffer.
    std::erase_if(mOutputInfos, [&](const OutputInfo& info) { return info.index == index; });
    // Together with the erase above, this keeps one entry per index and puts the newest at the
    // back, where MarkLastOutputFromPool expects it.
    mOutputInfos.push_back({index, length, buffer, {}});
    return QAVREN_SUCCESS;
}

// In layer mode the pool is mapped and its address goes through SetInput, which copies the data
// out. A null address means that the mapping failed, with the reason in result.
int DebugExecutor::SetInputFromMemory(uint32_t index, const QavrenOperandType* type,
                                      const Memory& memory, uint64_t offset, uint64_t length) {
    if (mReporter.GetConfig().normalMode) {
        return Executor::SetInputFromMemory(index, type, memory, offset, length);
    }
    int result = QAVREN_SUCCESS;
    uint8_t* address = MapPool(Side::kInput, index, memory, offset, length, &result);
    if (address == nullptr) {
        return result;
    }
    if (IsDebugEnabled(kDebugMemory)) {
        QAVREN_LOG(INFO) << "SetInputFromMemory index " << index << " at offset " << offset;
    }
    return SetInput(index, type, address, length);
}

int DebugExecutor::SetOutputFromMemory(uint32_t index, const QavrenOperandType* type,
                                       const Memory& memory, uint64_t offset, uint64_t length) {
    // The base call has to come first: it adds the pool that mPools.back() refers to. The recorded
    // address is the pool's start plus the offset, so a pool at 0x1000 with offset 256 gives
    // 0x1100.
    if (mReporter.GetConfig().normalMode) {
        if (const int result = Executor::SetOutputFromMemory(index, type, memory, offset, length);
            result != QAVREN_SUCCESS) {
            return result;
        }
        // The base mapped its own pool: record the address that it bound.
        uint8_t* address = mPools.back()->GetAddress() + offset;
        std::erase_if(mOutputInfos, [&](const OutputInfo& info) { return info.index == index; });
        mOutputInfos.push_back({index, length, address, {}});
        MarkLastOutputFromPool();
        return QAVREN_SUCCESS;
    }
    int result = QAVREN_SUCCESS;
    uint8_t* address = MapPool(Side::kOutput, index, memory, offset, length, &result);
    if (address == nullptr) {
        return result;
    }
    result = SetOutput(index, type, address, length);
    // Mark only after success. When SetOutput fails it adds no entry, and back() would be another
    // output's binding or, in an empty list, nothing valid.
    if (result == QAVREN_SUCCESS) {
        MarkLastOutputFromPool();
    }
    return result;
}

// Needs the entry to have been pushed just before. The flag tells FillOutputBuffer which buffers
// vanish with the pools.
void DebugExecutor::MarkLastOutputFromPool() {
    mOutputInfos.back().fromPool = true;
}

// Holds the gate from creating the report to the end of the run. The binding checks apply to layer
// mode only and do not stop at the first problem, so one attempt logs every unbound input and
// output. When a check or the run fails, FillOutputBuffer is skipped, which leaves the released
// flags as they were.
int DebugExecutor::StartCompute() {
    QAVREN_LOG(INFO) << "StartCompute()";
    // Runs of other executions of the compilation wait, for the runtime and the report folders.
    const ExecutionGate::Lock lock = mGate.EnterForRun();
    mReporter.CreateReport();
    mReporter.GetReport()->DumpJSonConfigs(mReporter.GetConfig());
    int result = QAVREN_SUCCESS;
    if (mReporter.GetConfig().normalMode) {
        result = Run();
    } else {
        // Every graph input needs a value and every output a buffer, as in a plain run.
        for (const qir::Input* input : mGraph.GetInputs()) {
            if (!mSetInputs.contains(static_cast<uint32_t>(input->GetLink().GetIndex()))) {
                QAVREN_LOG(ERROR) << "Input #" << input->GetLink().GetIndex() << " is not bound";
                result = QAVREN_INVALID_ARGUMENT;
            }
        }
        for (const qir::OutputLayer* output : mGraph.GetOutputs()) {
            const auto index = static_cast<uint32_t>(output->mLink.GetIndex());
            const auto info = std::ranges::find(mOutputInfos, index, &OutputInfo::index);
            if (info == mOutputInfos.end()) {
                QAVREN_LOG(ERROR) << "Output #" << index << " is not bound";
                result = QAVREN_INVALID_ARGUMENT;
            } else if (info->released) {
                QAVREN_LOG(ERROR) << "Output #" << index
                                  << " is bound to memory that the last run released";
                result = QAVREN_INVALID_ARGUMENT;
            }
        }
        if (result == QAVREN_SUCCESS) {
            result = Inference(true);
        }
    }
    if (result == QAVREN_SUCCESS) {
        if (IsDebugEnabled(kDebugExecution)) {
            QAVREN_LOG(INFO) << "[DebugExecutor] Inference completed";
        }
        result = FillOutputBuffer();
    }
    if (result != QAVREN_SUCCESS) {
        QAVREN_LOG(ERROR) << "[DebugExecutor] StartCompute fail: " << result;
        return result;
    }
    mReporter.DeleteReport();
    QAVREN_LOG(INFO) << "Completed run normally";
    return QAVREN_SUCCESS;
}

// With perLayer false the whole graph runs in one Exec call and nothing is reported. Otherwise
// each layer is executed, its plan text is parsed for name and target, and its results are dumped.
// Any error left after the fallback attempt ends the loop and becomes QAVREN_OPERATION_FAILED.
int DebugExecutor::Inference(bool perLayer) {
    using compiler::Error;
    std::ostringstream plan;
    if (!perLayer) {
        return mInterpreter->Exec(plan) == Error::Success ? QAVREN_SUCCESS
                                                          : QAVREN_OPERATION_FAILED;
    }
    const bool verbose = IsDebugEnabled(kDebugExecution);
    if (verbose) {
        QAVREN_LOG(INFO) << "DebugExecutor run with " << mGraph.GetLayers().size() << " layers";
    }
    const ConfigInfo& config = mReporter.GetConfig();
    Report& report = *mReporter.GetReport();
    Error answer = Error::Success;
    size_t i = 0;
    for (const qir::Layer& layer : mGraph.GetLayers()) {
        if (verbose) {
            QAVREN_LOG(INFO) << "Idx:" << i << " Name: " << layer.GetName();
        }
        // Config entries are matched by position: the layer at i takes the target of entry i,
        // whatever index or name that entry carries.
        if (i < config.layers.size()) {
            if (verbose) {
                QAVREN_LOG(INFO) << "DebugExecutor run " << layer.GetName() << " with "
                                 << config.layers[i].target;
            }
            SetInterpreterTargets(config.layers[i].target);
        }
        answer = mInterpreter->Exec(layer, plan);
        // Only NoExecPlan earns a second attempt; other errors go straight to the check below. The
        // flag stays true when the retry succeeds, so the summary shows that the configured target
        // was not the one used.
        const bool failed = answer == Error::NoExecPlan;
        if (failed) {
            QAVREN_LOG(WARNING) << "User seleceted target is not supported, use default target.";
            SetInterpreterTargets(kFallbackTargets);
            // Drops the text of the failed attempt, so that ParseExecutionInfo sees only the plan
            // of the one that ran.
            plan.str("");
            answer = mInterpreter->Exec(layer, plan);
        }
        if (answer != Error::Success) {
            QAVREN_LOG(INFO) << "mInterpreter->Exec() with error code: "
                             << Error::kErrorNames[answer];
            break;
        }
        // Ends the loop before anything is dumped, because FillOutputBuffer reports outputs from
        // the values that feed the output layers.
        if (layer.GetKind() == qir::Layer::Kind::OutputLayer) {
            break;
        }
        if (verbose) {
            QAVREN_LOG(INFO) << plan.str();
        }
        const auto [name, target] = ParseExecutionInfo(plan.str());
        const SummaryInfo summary{NumberFormat(static_cast<int>(i), 5), name, target, failed};
        report.DumpSummary(summary);
        uint32_t k = 0;
        for (const qir::OpResult& result : layer.GetResults()) {
            const qir::Value* value = mInterpreter->GetValue(result);
            const ArrayRef<uint8_t> bytes = value->GetRawData();
            report.DumpValue(summary, k, bytes.data(), bytes.size(),
                             "Result[" + std::to_string(k) + "]: ", config.format);
            ++k;
        }
        report.DumpJSonLayer(static_cast<int32_t>(i), name, target);
        // The stream is shared by all iterations; without this, the next layer's name and target
        // would be parsed from text that still contains this layer's plan.
        plan.str("");
        ++i;
    }
    if (verbose) {
        QAVREN_LOG(INFO) << "mInterpreter->Exec() with error code: " << Error::kErrorNames[answer];
    }
    return answer == Error::Success ? QAVREN_SUCCESS : QAVREN_OPERATION_FAILED;
}

// In normal mode the buffers already hold the data and info.length bytes are reported. In layer
// mode the value feeding each output layer is copied first, and its actual size is reported: a
// 24-byte value in a 32-byte buffer is reported as 24 bytes. A failing output is skipped so that
// the others are still filled, and the last failure is what the caller gets.
int DebugExecutor::FillOutputBuffer() {
    const ConfigInfo& config = mReporter.GetConfig();
    Report& report = *mReporter.GetReport();
    int result = QAVREN_SUCCESS;
    for (OutputInfo& info : mOutputInfos) {
        uint64_t size = info.length;
        if (!config.normalMode) {
            const qir::OutputLayer* output = FindOutput(mGraph, info.index);
            const qir::Tensor* tensor = output == nullptr ? nullptr : output->GetOperand(0);
            if (tensor == nullptr || !mInterpreter->HasValue(*tensor)) {
                QAVREN_LOG(ERROR) << "Error: No value in output: " << info.index;
                result = QAVREN_INVALID_ARGUMENT;
                continue;
            }
            const qir::Value& value = *mInterpreter->GetValue(*tensor);
            const ArrayRef<uint8_t> bytes = value.GetRawData();
            if (info.length < bytes.size()) {
                // Nothing is written past the caller's buffer.
                QAVREN_LOG(ERROR) << "Output #" << info.index << " has " << info.length
                                  << " bytes, " << bytes.size() << " are needed";
                result = QAVREN_OUTPUT_BUFFER_TOO_SMALL;
                continue;
            }
            std::memcpy(info.buffer, bytes.data(), bytes.size());
            size = bytes.size();
            // Kept for GetOutputDimensions, which may be asked after the interpreter's values have
            // changed.
            const qir::Dimensions& dims = value.GetShape().GetDimensions();
            info.dims.assign(dims.begin(), dims.end());
        }
        const SummaryInfo summary{"1" + NumberFormat(static_cast<int>(info.index), 4),
                                  "OutputLayer", "N/A", false};
        report.DumpSummary(summary);
        report.DumpValue(summary, 0, static_cast<const uint8_t*>(info.buffer), size,
                         "Result[0]: ", config.format);
        report.DumpJSonLayer(static_cast<int32_t>(info.index), "OutputLayer", "N/A");
        if (IsDebugEnabled(kDebugExecution)) {
            ReportValue(static_cast<const uint8_t*>(info.buffer), size,
                        "GetOutput[" + std::to_string(info.index) + "]: ");
        }
    }
    // Must follow the loop, which still reads and writes buffers that may lie in a pool.
    ReleasePools();
    for (OutputInfo& info : mOutputInfos) {
        // Outputs bound to plain caller memory stay usable for the next run; those from a pool
        // must be bound again first.
        info.released = info.fromPool;
    }
    return result;
}

// Waits for the input fence, then runs synchronously, so the work is over when this returns. The
// event is filled in before the run and therefore exists even if the run fails.
int DebugExecutor::ComputeFenced(const int& inFd, std::unique_ptr<SyncFenceEvent>& event) {
    QAVREN_LOG(INFO) << "[DebugExecutor] Not support fence execution, fallback!";
    event = std::make_unique<SyncFenceEvent>(-1, nullptr);
    if (inFd >= 0) {
        if (IsDebugEnabled(kDebugExecution)) {
            QAVREN_LOG(INFO) << "Not used input fd, close it: " << inFd;
        }
        SyncWait(inFd, -1);
        // Takes ownership of the descriptor: it is closed here whatever the run returns, so the
        // caller must not close it again. A negative value means there is no fence to wait for.
        UniqueFd(inFd).Reset();
    }
    return StartCompute();
}

// Returns what FillOutputBuffer stored, so the list is empty for an output that is bound but not
// yet filled. When the index is unknown, dims is left untouched.
int DebugExecutor::GetOutputDimensions(uint32_t index, std::vector<uint32_t>& dims) {
    for (const OutputInfo& info : mOutputInfos) {
        if (info.index == index) {
            dims = info.dims;
            return QAVREN_SUCCESS;
        }
    }
    QAVREN_LOG(ERROR) << "Not found output index: " << index;
    return QAVREN_INVALID_ARGUMENT;
}

}  // namespace qavren::adapter
