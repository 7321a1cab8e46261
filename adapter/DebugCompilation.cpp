/*
 * Prepares a model for layer-by-layer debugging: it compiles the model, then maps it a second time
 * into a module that it keeps for the interpreter. Constants that point into the caller's memory
 * are copied into that module's context, and only then is the compilation marked finished.
 * CreateExecutor refuses to work before that point, and afterwards hands the kept entry graph, the
 * shared gate and the report path to a new DebugExecutor.
 */
#include "qavren/adapter/DebugCompilation.h"

#include <unordered_map>

#include "qavren/adapter/Compiler.h"
#include "qavren/adapter/DebugExecutor.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {

DebugCompilation::DebugCompilation(Model& model, std::unique_ptr<Environment> environment,
                                   std::string reportPath,
                                   std::optional<std::vector<Device>> devices,
                                   std::optional<std::string> text)
    : PreparedModel(model, std::move(environment), std::move(devices), std::move(text)),
      mReportPath(std::move(reportPath)) {
    QAVREN_LOG(INFO) << "Create DebugCompilation";
}

// The module goes first because it was created in the context and must not outlive it.
DebugCompilation::~DebugCompilation() {
    mModule.reset();
    mContext.reset();
}

int DebugCompilation::Compile() {
    if (const int status = CheckCompilable(); status != QAVREN_SUCCESS) {
        return status;
    }
    const std::vector<OperandInfo>& operands = mModel.mMain.operands;
    const std::optional<compiler::CompilerOptions> options = PrepareCompileOptions();
    if (!options) {
        return QAVREN_COMPILE_FAILED;
    }
    // The old module has to go before the assignment below destroys the context it was created in.
    mModule.reset();
    mContext = std::make_unique<qir::Context>();
    auto module = qir::Module::Create(*mContext);
    if (module == nullptr) {
        QAVREN_LOG(ERROR) << "DebugCompilation::Compile error";
        return QAVREN_COMPILE_FAILED;
    }
    mModule.reset(module.release());
    const compiler::CompilerOptimizer optimizer(*options);
    Compiler compiler(*mEnvironment, optimizer);
    // Compile works on a module of its own and discards it, so it serves as a check that the model
    // compiles. GetCompiledModule then maps the same operands into mModule, and is not called if
    // the check failed.
    const bool compiled = compiler.Compile(mModel, operands, mData.mReferenceOperands);
    if (!compiled ||
        !compiler.GetCompiledModule(mModel, operands, mData.mReferenceOperands, *mModule)) {
        QAVREN_LOG(ERROR) << "DebugCompilation::Compile error";
        return QAVREN_COMPILE_FAILED;
    }
    CopyReferencedConstants();
    mFinished = true;
    return QAVREN_SUCCESS;
}

void DebugCompilation::CopyReferencedConstants() {
    // Values longer than the model copies stay in the caller's memory, which need not outlive
    // the compile; the kept module is run much later.
    std::vector<std::pair<const uint8_t*, const uint8_t*>> referenced;
    // Records half-open address ranges. A 64-byte operand at address 1000 covers 1000 to 1063, so
    // a constant starting at 1064 does not match; a zero length matches nothing.
    const auto collect = [&](const std::vector<OperandInfo>& operands) {
        for (const OperandInfo& operand : operands) {
            if (operand.lifetime == QavrenOperandLifeTime::kConstantReference &&
                operand.buffer != nullptr) {
                referenced.emplace_back(operand.buffer, operand.buffer + operand.length);
            }
        }
    };
    collect(mModel.mMain.operands);
    for (const std::vector<OperandInfo>& operands : mData.mReferenceOperands) {
        collect(operands);
    }
    const auto isReferenced = [&](const qir::Constant& constant) {
        const uint8_t* data = constant.GetRawData().data();
        for (const auto& [begin, end] : referenced) {
            if (data != nullptr && data >= begin && data < end) {
                return true;
            }
        }
        return false;
    };
    // Maps each original to its single copy, so a constant used by several layers is copied once.
    // The replacement waits until the walk is over, because it changes the very uses that the
    // loops iterate over.
    std::unordered_map<qir::Constant*, qir::Constant*> copies;
    for (qir::Graph& graph : mModule->GetGraphs()) {
        for (qir::Layer& layer : graph.GetLayers()) {
            for (const qir::Use& use : layer.GetOperands()) {
                auto* constant = qir::dyn_cast<qir::Constant>(use.GetDefTensor());
                if (constant != nullptr && !copies.contains(constant) && isReferenced(*constant)) {
                    copies.emplace(constant, constant->CopyConstant(*mContext));
                }
            }
        }
    }
    for (const auto& [original, copy] : copies) {
        original->ReplaceAllUsesWith(copy);
    }
}

// Writes *out only on success, and the caller receives a raw pointer made with new. The executor
// is given references and pointers to members of this object, so the compilation has to outlive
// it.
int DebugCompilation::CreateExecutor(Executor** out) {
    if (!mFinished) {
        QAVREN_LOG(ERROR) << "QavrenExecution_create called with unfinished compilation";
        return QAVREN_INVALID_STATE;
    }
    const ExecutionGate::Lock lock = mGate.Enter();
    // The environment is notified only if execution has not started yet; the lock keeps this check
    // and the call together for users of the same gate.
    if (!mEnvironment->IsExecutionStarted() && !mEnvironment->NotifyExecutionStart()) {
        QAVREN_LOG(ERROR) << "!IsExecutionReady or !NotifyExecutionStart";
        return QAVREN_INVALID_STATE;
    }
    if (IsDebugEnabled(kDebugCompile)) {
        std::string names;
        for (const compiler::TargetId::Kind kind : mDesiredTargets) {
            names += compiler::TargetId::GetName(kind);
            names += ", ";
        }
        QAVREN_LOG(INFO) << "CreateDebugExecutor with target:" << names;
    }
    *out = new DebugExecutor(mModel, *mEnvironment, mGate, &mQoS, &mHMP, *mModule->GetEntryGraph(),
                             mReportPath);
    return QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
