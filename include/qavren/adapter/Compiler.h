#pragma once

// The bridge between an adapter model and the compile driver: maps the main graph and every
// referenced subgraph into one QIR module, compiles it into the environment, answers which
// operations the targets run, and writes plans and target reports to the log line by line.

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/adapter/Model.h"
#include "qavren/compiler/CompilerBase.h"

namespace qavren::qir {
class Graph;
class Module;
}  // namespace qavren::qir

namespace qavren::adapter {

class Compiler : public compiler::CompilerBase {
public:
    using OperandList = std::vector<OperandInfo>;
    using ReferencedOperands = std::vector<OperandList>;
    using GraphList = std::vector<qir::Graph*>;

    /// The subgraph index of the main graph.
    static constexpr uint32_t kMainGraph = 0xFFFFFFFF;

    using compiler::CompilerBase::CompilerBase;

    /// Maps and compiles; true when the driver answers Success.
    bool Compile(const Model& model, const OperandList& operands,
                 const ReferencedOperands& referenced);
    /// Maps into `module` without compiling.
    bool GetCompiledModule(const Model& model, const OperandList& operands,
                           const ReferencedOperands& referenced, qir::Module& module);
    /// One flag per operation of the main graph; all false when the model does not map.
    std::vector<bool> GetSupportedLayers(const Model& model, const OperandList& operands,
                                         const ReferencedOperands& referenced);

    /// Maps graph `subgraphIndex` (kMainGraph for the main one) into `graph`.
    bool ConvertToQIR(const Model& model, const OperandList& operands, const GraphList& graphs,
                      uint32_t subgraphIndex, qir::Graph& graph, bool tolerant);
    /// Maps every referenced subgraph after the subgraphs it calls. False for a reference
    /// cycle or a reference to no subgraph.
    bool ConvertSubgraphToQIR(const Model& model, qir::Module& module,
                              const ReferencedOperands& referenced, bool tolerant,
                              GraphList& graphs);

    bool CompileImpl(qir::Module& module, const std::function<void(compiler::Error)>& callback);
    std::vector<bool> GetSupportedOperationsImpl(
        qir::Module& module, uint32_t operationCount,
        const std::function<void(const std::vector<bool>&)>& callback) const;
    /// The target report of the graph as ERROR records, when it has any text.
    void DumpTargetReport(const qir::Graph& graph) const;
    /// Gives the text line by line to `callback`, which answers whether the log wrote the line;
    /// the text after the last line feed comes last, empty when it ends with one. After each
    /// line feed of a written line it pauses 1 ms, for log readers that drop bursts; a line that
    /// the log's filter dropped reaches no reader and takes no pause.
    void DumpMessage(const std::stringstream& text,
                     const std::function<bool(const std::string&)>& callback) const;

private:
    /// Maps the main graph and the subgraphs into `module`, whose first graph is the main one.
    bool MapModule(const Model& model, const OperandList& operands,
                   const ReferencedOperands& referenced, qir::Module& module, bool tolerant);
};

}  // namespace qavren::adapter
