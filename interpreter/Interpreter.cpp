/*
 * Runs a graph one layer at a time: each layer is cloned into a module of its own, compiled there
 * and inferred once. Values are keyed by the id of the original graph's tensors, so what one layer
 * writes is found by the layers that read it. Cloning also fills two id lists, whose order is the
 * order in which buffers are later bound to the compiled network, so both lists hold for the
 * current layer only. A whole-graph run can drop results that no remaining layer reads.
 */
#include "qavren/interpreter/Interpreter.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <unordered_set>
#include <utility>

#include "qavren/common/Logging.h"
#include "qavren/compiler/CompilerBase.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/Environment.h"

namespace qavren::interpreter {

using compiler::Error;

// The module must hold at least one graph, and only its first is run.
Interpreter::Interpreter(const qir::Module& module) : Interpreter(module.GetGraphs().front()) {}

Interpreter::Interpreter(const qir::Graph& graph)
    : mGraph(graph), mEnvironment(Environment::Create(false)) {
    QAVREN_CHECK(mEnvironment != nullptr);
    mOptions = mEnvironment->GetCompilerOptions();
    Initialize();
}

Interpreter::Interpreter(const qir::Graph& graph, compiler::CompilerOptions options)
    : mGraph(graph), mOptions(std::move(options)) {
    Initialize();
}

Interpreter::~Interpreter() = default;

void Interpreter::SetCompilerOptions(compiler::CompilerOptions options) {
    mOptions = std::move(options);
    Initialize();
}

// Must run again after each change of options, because the targets, and so the support table, are
// built from them.
void Interpreter::Initialize() {
    // Layers run in the precision that the graph gives them.
    mOptions.relaxFp32 = false;

    const qir::LayerList& layers = mGraph.GetLayers();
    std::vector<bool> supported(layers.size(), false);
    const compiler::TargetList targets(mOptions);
    for (const auto& target : targets) {
        const std::vector<bool> flags = target->GetSupportedLayers(layers);
        // One target that takes the layer is enough: flags {1,0} and {0,1} give {1,1}. Layers past
        // the end of a target's answer count as not taken by it.
        for (size_t index = 0; index < supported.size() && index < flags.size(); ++index) {
            supported[index] = supported[index] || flags[index];
        }
    }
    mSupported.clear();
    mSupported.max_load_factor(1.0F);
    size_t index = 0;
    for (const qir::Layer& layer : layers) {
        // Refused even when a target takes it, so Exec answers NoExecPlan for such a layer.
        const bool hasOwnGraphs = qir::isa<qir::IfLayer>(layer) || qir::isa<qir::WhileLayer>(layer);
        mSupported[&layer] = supported[index++] && !hasOwnGraphs;
    }
}

// Keeps only the pointer, so the value must outlive its use here. A value set for a layer's result
// becomes the place that Exec writes that result to.
void Interpreter::SetValue(const qir::Tensor& tensor, qir::Value& value) {
    mValues.max_load_factor(1.0F);
    mValues[tensor.GetId()] = &value;
}

// A tensor without a value fails the check; ask HasValue first where one may be missing.
qir::Value* Interpreter::GetValue(const qir::Tensor& tensor) const {
    const auto found = mValues.find(tensor.GetId());
    QAVREN_CHECK(found != mValues.end());
    return found->second;
}

bool Interpreter::HasValue(const qir::Tensor& tensor) const {
    return HasValue(tensor.GetId());
}

bool Interpreter::HasValue(uint64_t id) const {
    return mValues.contains(id);
}

// The bytes start as zero, and Forget does not free them.
void* Interpreter::AllocBuffer(uint64_t size) {
    mBuffers.push_back(std::make_unique<uint8_t[]>(size));
    return mBuffers.back().get();
}

// A layer that was not in the graph at the last Initialize is unsupported.
bool Interpreter::CanSupport(const qir::Layer& layer) const {
    const auto found = mSupported.find(&layer);
    return found != mSupported.end() && found->second;
}

std::ostream& Interpreter::DefaultReporter() {
    static NullStream stream;
    return stream;
}

Error Interpreter::Exec(const qir::Layer& layer, std::ostream& report) {
    if (!CanSupport(layer)) {
        return Error::NoExecPlan;
    }
    // Nothing to compute: the value already stands under the id of the tensor that the output
    // layer reads.
    if (qir::isa<qir::OutputLayer>(layer)) {
        return Error::Success;
    }

    auto module = qir::Module::Create(mContext);
    qir::Graph& graph = *module->CreateGraph();
    std::unique_ptr<Environment> environment = Environment::Create(true);
    if (environment == nullptr) {
        return Error::Internal;
    }
    qir::Layer* const clone = layer.Clone(mContext);
    graph.GetLayers().push_back(clone);
    ReplaceOperandsByInputs(graph, *clone);

    // The values made here stand only once the inference has filled them.
    std::vector<uint64_t> made;
    // Must come before ReplaceOpResultsByOutputs, which gives each result a value; after it this
    // list would always be empty and a failure would leave unfilled values behind.
    for (const qir::OpResult& result : layer.GetResults()) {
        if (!HasValue(result)) {
            made.push_back(result.GetId());
        }
    }
    ReplaceOpResultsByOutputs(layer, graph, *clone);
    // Values that were there before the call keep their entries, though a failed inference may
    // have written to them.
    const auto fail = [&](Error error) {
        for (const uint64_t id : made) {
            Forget(id);
        }
        return error;
    };

    const InterpreterOptimizer optimizer(mOptions);
    compiler::CompilerBase compiler(*environment, optimizer);
    const Error compiled = compiler.Compile(*module, report);
    if (compiled != Error::Success) {
        return fail(compiled);
    }
    if (!environment->NotifyExecutionStart() || !SetInferenceIO(*environment)) {
        return fail(Error::Internal);
    }
    int32_t status = 0;
    // Both must be good: the call's own answer and the status it writes.
    if (!environment->Inference({.status = &status}) || status != 0) {
        return fail(Error::Internal);
    }
    return Error::Success;
}

Error Interpreter::Exec(std::ostream& report) {
    std::unordered_set<const qir::Layer*> ran;
    for (const qir::Layer& layer : mGraph.GetLayers()) {
        const Error error = Exec(layer, report);
        // The first failure ends the run; values of earlier layers that were not yet dropped stay
        // readable.
        if (error != Error::Success) {
            return error;
        }
        // Comes before ForgetDeadValues, since the layer is itself a user of its operands and they
        // would otherwise still look needed.
        ran.insert(&layer);
        if (!mKeepResults) {
            ForgetDeadValues(layer, ran);
        }
    }
    return Error::Success;
}

// Cuts the clone loose from the original graph. Constants stay as operands, while each other
// distinct tensor becomes one graph input: for operands (x, c, x) with c constant, both x share
// input 0 and mInputIds is {x}.
void Interpreter::ReplaceOperandsByInputs(qir::Graph& graph, qir::Layer& clone) {
    mInputIds.clear();
    std::unordered_map<const qir::Tensor*, qir::Input*> inputs;
    for (qir::Use& use : clone.GetOperands()) {
        qir::Tensor* const tensor = use.GetDefTensor();
        // A missing optional operand stays missing.
        if (qir::isa<qir::Constant>(tensor) || qir::isa<qir::Invalid>(tensor)) {
            continue;
        }
        auto [found, isNew] = inputs.try_emplace(tensor, nullptr);
        if (isNew) {
            // The list's size before the push is the input's index, which keeps index and id in
            // step.
            found->second = graph.CreateInput(tensor->GetShape(), mInputIds.size(), true);
            mInputIds.push_back(tensor->GetId());
        }
        use.SetDefTensor(found->second);
    }
}

void Interpreter::ReplaceOpResultsByOutputs(const qir::Layer& layer, qir::Graph& graph,
                                            qir::Layer& clone) {
    mOutputIds.clear();
    const std::span<qir::OpResult> results = clone.GetResults();
    for (size_t index = 0; index < results.size(); ++index) {
        qir::OpResult& result = results[index];
        graph.GetLayers().push_back(graph.CreateOutput(&result, mOutputIds.size(), true));
        // The id comes from the original layer, not the clone, because later layers look their
        // operands up by it.
        const uint64_t id = layer.GetResults()[index].GetId();
        mOutputIds.push_back(id);
        // A value that exists is written in place, so running a layer again reuses its buffer.
        if (!HasValue(id)) {
            mValues[id] = CreateResultValue(id, result);
        }
    }
}

bool Interpreter::SetInferenceIO(Environment& environment) {
    Executor& executor = environment.GetExecutor();
    dla::GraphIOMap& ioMap = environment.GetEntryGraph().GetIOMap();
    for (uint64_t index = 0; index < ioMap.GetInputMap().mData.size(); ++index) {
        // An operand that was neither set by the caller nor made by an earlier layer ends here.
        if (index >= mInputIds.size() || !HasValue(mInputIds[index])) {
            QAVREN_LOG(ERROR) << "No value for input " << index << " of the interpreted layer";
            return false;
        }
        const qir::Value& value = *mValues.at(mInputIds[index]);
        if (!executor.SetInferenceInput(index, value.GetRawData().data(),
                                        value.GetShape().GetPhysicalSize(), nullptr, 0)) {
            return false;
        }
    }
    for (uint64_t index = 0; index < ioMap.GetOutputMap().mData.size(); ++index) {
        if (index >= mOutputIds.size()) {
            QAVREN_LOG(ERROR) << "No value for output " << index << " of the interpreted layer";
            return false;
        }
        // This lookup cannot miss: ReplaceOpResultsByOutputs gave each listed id a value.
        qir::Value& value = *mValues.at(mOutputIds[index]);
        if (!executor.SetInferenceOutput(index, value.GetMutableData<uint8_t>().data(),
                                         value.GetShape().GetPhysicalSize(), nullptr, 0)) {
            return false;
        }
    }
    return true;
}

qir::Value* Interpreter::CreateResultValue(uint64_t id, const qir::Tensor& shapeOf) {
    const qir::Shape& shape = shapeOf.GetShape();
    // Held under the id so that Forget frees the bytes together with the entry that leads to them.
    auto& bytes = mResultBuffers[id];
    bytes = std::make_unique<uint8_t[]>(shape.GetPhysicalSize());
    return qir::Variable::Create(mContext, shape, bytes.get());
}

void Interpreter::Forget(uint64_t id) {
    mValues.erase(id);
    mResultBuffers.erase(id);
}

void Interpreter::ForgetDeadValues(const qir::Layer& layer,
                                   const std::unordered_set<const qir::Layer*>& ran) {
    const auto forgetWhenDead = [&](const qir::OpResult& result) {
        if (result.IsOutput()) {
            return;
        }
        const auto uses = result.GetUses();
        // With readers B and C, the result survives B's run because C has not run yet, and goes
        // after C's.
        const bool dead = std::all_of(uses.begin(), uses.end(), [&](const qir::Use& use) {
            return ran.contains(use.GetUser());
        });
        if (dead) {
            Forget(result.GetId());
        }
    };
    for (const qir::Use& operand : layer.GetOperands()) {
        // Graph inputs are no layer results, so their values stay for another run. An operand used
        // twice may be forgotten twice, which is harmless because erasing a missing key does
        // nothing.
        if (const auto* const result = qir::dyn_cast<qir::OpResult>(operand.GetDefTensor())) {
            forgetWhenDead(*result);
        }
    }
    // A result that nothing reads is dead as soon as it is made.
    for (const qir::OpResult& result : layer.GetResults()) {
        forgetWhenDead(result);
    }
}

}  // namespace qavren::interpreter
