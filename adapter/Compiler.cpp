/*
 * Turns a model into a QIR module and hands it to CompilerBase, either to compile it or to ask
 * which operations are supported. Compile, GetCompiledModule and GetSupportedLayers all go through
 * MapModule, which converts the referenced subgraphs first and the main graph last. The two Impl
 * methods then call the base under a trace and pass the outcome to a callback, which logs a target
 * report when no plan was found or an operation is unsupported. Plans and reports reach the log
 * line by line through DumpMessage.
 */
#include "qavren/adapter/Compiler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/adapter/Tracer.h"
#include "qavren/common/LogRecord.h"
#include "qavren/common/Logging.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Module.h"

namespace qavren::adapter {
namespace {

using compiler::Error;

// Slept after each line that DumpMessage's callback reports as written; 500 such lines add at
// least half a second.
constexpr std::chrono::milliseconds kLinePause{1};

/// Why a subgraph cannot be converted yet: a callee that is not, or a callee that does not exist.
enum class Readiness : uint8_t { Ready, Waiting, Broken };

// A negative subgraphIndex marks an operand that refers to no subgraph. Broken returns at once
// while Waiting lets the loop go on, so a bad callee is found even behind an unconverted one: with
// 3 subgraphs, operands referring to 1 (unconverted) and 7 give Broken, not Waiting.
Readiness GetReadiness(const Compiler::OperandList& operands, const std::vector<bool>& converted) {
    Readiness readiness = Readiness::Ready;
    for (const OperandInfo& operand : operands) {
        if (operand.subgraphIndex < 0) {
            continue;
        }
        const auto callee = static_cast<size_t>(operand.subgraphIndex);
        if (callee >= converted.size()) {
            return Readiness::Broken;
        }
        if (!converted[callee]) {
            readiness = Readiness::Waiting;
        }
    }
    return readiness;
}

}  // namespace

bool Compiler::ConvertToQIR(const Model& model, const OperandList& operands,
                            const GraphList& graphs, uint32_t subgraphIndex, qir::Graph& graph,
                            bool tolerant) {
    ModelMapper mapper(model, operands, static_cast<int>(subgraphIndex), graph);
    mapper.SetGraphList(&graphs);
    if (!mapper.Map(tolerant)) {
        QAVREN_LOG(ERROR) << "Fail to convert model";
        return false;
    }
    return true;
}

// Converts one subgraph per round, picking one whose callees are all converted, because the mapper
// is given the graphs finished so far. Say there are 3 subgraphs and 0 refers to 2: the first
// round passes over 0 and takes 1, the second starts at 2 and takes it, the third wraps to (3 + 0)
// % 3 = 0. On failure the module keeps the graphs created up to then.
bool Compiler::ConvertSubgraphToQIR(const Model& model, qir::Module& module,
                                    const ReferencedOperands& referenced, bool tolerant,
                                    GraphList& graphs) {
    if (referenced.empty()) {
        return true;
    }
    const size_t count = referenced.size();
    std::vector<bool> converted(count, false);
    // Indexed by subgraph number, not by order of creation; an entry stays null until its subgraph
    // is mapped.
    graphs.assign(count, nullptr);
    size_t start = 0;
    for (size_t done = 0; done < count; ++done) {
        std::optional<size_t> next;
        for (size_t step = 0; step < count && !next; ++step) {
            const size_t index = (start + step) % count;
            if (converted[index]) {
                continue;
            }
            const Readiness readiness = GetReadiness(referenced[index], converted);
            if (readiness == Readiness::Broken) {
                QAVREN_LOG(ERROR) << "Subgraph " << index << " refers to no subgraph";
                return false;
            }
            if (readiness == Readiness::Ready) {
                next = index;
            }
        }
        // A full pass found nothing ready, so each subgraph left waits for one that is also left.
        // A subgraph that refers to itself ends here too.
        if (!next) {
            QAVREN_LOG(ERROR) << "Subgraphs refer to each other in a cycle";
            return false;
        }
        qir::Graph* graph = module.CreateGraph();
        if (graph == nullptr) {
            QAVREN_LOG(ERROR) << "Fail to create subgraph";
            return false;
        }
        if (!ConvertToQIR(model, referenced[*next], graphs, static_cast<uint32_t>(*next), *graph,
                          tolerant)) {
            QAVREN_LOG(ERROR) << "Fail to map subgraph";
            return false;
        }
        converted[*next] = true;
        graphs[*next] = graph;
        start = *next + 1;
    }
    return true;
}

bool Compiler::MapModule(const Model& model, const OperandList& operands,
                         const ReferencedOperands& referenced, qir::Module& module, bool tolerant) {
    // Created before the subgraphs but filled after them, since the main operands may refer to any
    // of them.
    qir::Graph* main = module.CreateGraph();
    if (main == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to create graph";
        return false;
    }
    GraphList graphs;
    return ConvertSubgraphToQIR(model, module, referenced, tolerant, graphs) &&
           ConvertToQIR(model, operands, graphs, kMainGraph, *main, tolerant);
}

bool Compiler::Compile(const Model& model, const OperandList& operands,
                       const ReferencedOperands& referenced) {
    // Declared before the module that is created in it, so that it is destroyed after the module.
    const qir::Context context;
    const auto module = qir::Module::Create(context);
    if (module == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to create model";
        return false;
    }
    if (!MapModule(model, operands, referenced, *module, false)) {
        return false;
    }
    qir::Module& compiled = *module;
    return CompileImpl(compiled, [&](Error error) {
        if (error == Error::Success) {
            return;
        }
        QAVREN_LOG(ERROR) << "Compile error: " << Error::kErrorNames[error];
        if (error == Error::NoExecPlan) {
            DumpTargetReport(*compiled.GetEntryGraph());
        }
    });
}

// Maps strictly, as Compile does, but does not run CompilerBase::Compile on the result. After a
// false return the module may be partly filled.
bool Compiler::GetCompiledModule(const Model& model, const OperandList& operands,
                                 const ReferencedOperands& referenced, qir::Module& module) {
    return MapModule(model, operands, referenced, module, false);
}

// Maps in tolerant mode, unlike the compile path. If the module cannot be created or mapped, the
// answer is one false per main operation, so callers still get a vector of the expected length.
std::vector<bool> Compiler::GetSupportedLayers(const Model& model, const OperandList& operands,
                                               const ReferencedOperands& referenced) {
    const auto operationCount = static_cast<uint32_t>(model.mMain.operations.size());
    const std::vector<bool> none(operationCount, false);
    const qir::Context context;
    const auto module = qir::Module::Create(context);
    if (module == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to create model";
        return none;
    }
    if (!MapModule(model, operands, referenced, *module, true)) {
        return none;
    }
    const qir::Graph& entry = *module->GetEntryGraph();
    return GetSupportedOperationsImpl(*module, operationCount, [&](const std::vector<bool>& flags) {
        if (std::ranges::find(flags, false) != flags.end()) {
            DumpTargetReport(entry);
        }
    });
}

// The callback runs on success as well as on failure, and only after the plan is logged, so a
// target report follows the plan. The inner scope ends the trace before logging starts, which
// keeps the line pauses out of the traced time.
bool Compiler::CompileImpl(qir::Module& module, const std::function<void(Error)>& callback) {
    std::stringstream plan;
    Error error = Error::Unknown;
    {
        const QavrenScopedTrace trace("CompilerBase::Compile");
        error = CompilerBase::Compile(module, plan);
    }
    if (plan.rdbuf()->in_avail() > 0) {
        QAVREN_LOG(INFO) << "Execution plan:";
        DumpMessage(
            plan, [](const std::string& line) { return WriteLogRecord(LogSeverity::kInfo, line); });
    }
    callback(error);
    return error == Error::Success;
}

std::vector<bool> Compiler::GetSupportedOperationsImpl(
    qir::Module& module, uint32_t operationCount,
    const std::function<void(const std::vector<bool>&)>& callback) const {
    std::vector<bool> flags;
    {
        const QavrenScopedTrace trace("CompilerBase::GetSupportTable");
        flags = GetSupportTable(module, operationCount).second;
    }
    callback(flags);
    return flags;
}

void Compiler::DumpTargetReport(const qir::Graph& graph) const {
    const std::vector<std::string> report = GetTargetReport(graph);
    std::stringstream text;
    compiler::TargetReportPrinter(report, graph).Print(text);
    if (text.rdbuf()->in_avail() <= 0) {
        return;
    }
    QAVREN_LOG(ERROR) << "Target report:";
    DumpMessage(text,
                [](const std::string& line) { return WriteLogRecord(LogSeverity::kError, line); });
}

// Splits at each newline and passes on whatever follows the last one, even when that is empty:
// "a\nb\n" gives "a", "b" and "", and text without a newline is passed once, whole. The pause
// depends on the callback returning true, and none follows the final piece.
void Compiler::DumpMessage(const std::stringstream& text,
                           const std::function<bool(const std::string&)>& callback) const {
    const std::string all = text.str();
    size_t begin = 0;
    for (size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', begin)) {
        if (callback(all.substr(begin, end - begin))) {
            std::this_thread::sleep_for(kLinePause);
        }
        begin = end + 1;
    }
    callback(all.substr(begin));
}

}  // namespace qavren::adapter
