#pragma once

// What the planner and the passes ask of the targets' answers: which targets can run each layer
// of a graph, whether any target of the options can run a list of layers, and the text of the
// per-layer target report.

#include <iosfwd>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "qavren/common/SmallVector.h"
#include "qavren/compiler/plan/TargetInfo.h"

namespace qavren::qir {
class Graph;
class Layer;
class LayerList;
class Module;
}  // namespace qavren::qir

namespace qavren::compiler {

class CompilerOptions;

/// Which targets can run which layers of one graph, asked once per target.
class AbleProcess {
public:
    using TargetInfos = SmallVector<TargetInfo, 6>;

    AbleProcess(const TargetInfos& targets, const qir::Graph& graph);

    /// One flag vector per target, in layer order; a target given twice keeps its first answer.
    static std::map<TargetInfo, std::vector<bool>> PerTargetAbility(const qir::Graph& graph,
                                                                    const TargetInfos& targets);
    /// For each layer, the targets whose flag is set, in target order.
    static std::unordered_map<const qir::Layer*, TargetInfos> PerLayerAbility(
        const qir::Graph& graph, const std::map<TargetInfo, std::vector<bool>>& perTarget);

    /// The targets that can run the layer, in target order; empty for a layer of another graph.
    TargetInfos Can(const qir::Layer* layer) const;
    /// False for a layer of another graph.
    bool Can(const TargetInfo& target, const qir::Layer* layer) const;

private:
    std::map<TargetInfo, std::vector<bool>> perTarget;
    std::unordered_map<const qir::Layer*, TargetInfos> perLayer;
};

/// Whether every layer is run by some registered target of the options; true for no layers.
bool IsSupportedByAnyTarget(const CompilerOptions& options, const qir::LayerList& layers);

/// Prints the reasons why layers were refused, one report per layer of a graph, in layer order.
/// The reports and the graph outlive the printer.
class TargetReportPrinter {
public:
    TargetReportPrinter(const std::vector<std::string>& reports, const qir::Graph& graph)
        : reports(reports), graph(graph) {}
    /// Over the module's entry graph.
    TargetReportPrinter(const std::vector<std::string>& reports, const qir::Module& module);

    /// "QIR[i]: ", the layer's label and its report, for every layer whose report is not empty.
    /// Nothing, after an ERROR record, when the reports do not match the layers one to one.
    void Print(std::ostream& out) const;

private:
    const std::vector<std::string>& reports;
    const qir::Graph& graph;
};

}  // namespace qavren::compiler
