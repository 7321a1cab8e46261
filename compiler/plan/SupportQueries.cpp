/*
 * Answers which targets can run which layers and prints per-layer target reports. Each target is
 * asked once for a whole graph, and its flags, matched to layers by position in graph order, are
 * then turned into a list of targets per layer. A separate check combines the answers of several
 * targets over a plain layer list.
 */
#include "qavren/compiler/plan/SupportQueries.h"

#include <algorithm>
#include <ostream>

#include "qavren/common/Logging.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::compiler {

// The second table is built from the first, so perTarget must be declared ahead of perLayer in the
// class.
AbleProcess::AbleProcess(const TargetInfos& targets, const qir::Graph& graph)
    : perTarget(PerTargetAbility(graph, targets)), perLayer(PerLayerAbility(graph, perTarget)) {}

std::map<TargetInfo, std::vector<bool>> AbleProcess::PerTargetAbility(const qir::Graph& graph,
                                                                      const TargetInfos& targets) {
    std::map<TargetInfo, std::vector<bool>> ability;
    for (const TargetInfo& target : targets) {
        // A target listed twice is queried only once.
        if (!ability.contains(target)) {
            ability.emplace(target, target.Can(graph));
        }
    }
    return ability;
}

std::unordered_map<const qir::Layer*, AbleProcess::TargetInfos> AbleProcess::PerLayerAbility(
    const qir::Graph& graph, const std::map<TargetInfo, std::vector<bool>>& perTarget) {
    std::unordered_map<const qir::Layer*, TargetInfos> ability;
    ability.reserve(graph.GetLayers().size());
    size_t index = 0;
    for (const qir::Layer& layer : graph) {
        // This creates an entry even for a layer that no target can run, leaving its list empty.
        TargetInfos& able = ability[&layer];
        for (const auto& [target, flags] : perTarget) {
            // An answer shorter than the graph counts as a no for the remaining layers.
            if (index < flags.size() && flags[index]) {
                able.push_back(target);
            }
        }
        ++index;
    }
    return ability;
}

AbleProcess::TargetInfos AbleProcess::Can(const qir::Layer* layer) const {
    const auto entry = perLayer.find(layer);
    return entry != perLayer.end() ? entry->second : TargetInfos();
}

bool AbleProcess::Can(const TargetInfo& target, const qir::Layer* layer) const {
    const auto entry = perLayer.find(layer);
    return entry != perLayer.end() &&
           std::ranges::find(entry->second, target) != entry->second.end();
}

// Different targets may cover different layers: answers {yes, no} and {no, yes} together support
// both. An empty layer list gives true, while a list with layers and no registered target gives
// false.
bool IsSupportedByAnyTarget(const CompilerOptions& options, const qir::LayerList& layers) {
    std::vector<TargetId> registered;
    for (const TargetId id : options.targets) {
        if (TargetRegistry::Get().IsRegistered(id)) {
            registered.push_back(id);
        }
    }
    const TargetList targets(registered, options);
    std::vector<bool> supported(layers.size(), false);
    for (const auto& target : targets) {
        const std::vector<bool> answer = target->GetSupportedLayers(layers);
        for (size_t index = 0; index < supported.size() && index < answer.size(); ++index) {
            supported[index] = supported[index] || answer[index];
        }
    }
    return std::ranges::all_of(supported, [](bool ok) { return ok; });
}

// The module must hold at least one graph, since only the first is taken.
TargetReportPrinter::TargetReportPrinter(const std::vector<std::string>& reports,
                                         const qir::Module& module)
    : reports(reports), graph(module.GetGraphs().front()) {}

void TargetReportPrinter::Print(std::ostream& out) const {
    // Reports are matched to layers by position, so a differing count is logged and nothing is
    // printed.
    if (graph.GetLayers().size() != reports.size()) {
        QAVREN_LOG(ERROR) << "Invalid target report";
        return;
    }
    size_t index = 0;
    for (const qir::Layer& layer : graph) {
        const std::string& report = reports[index];
        if (!report.empty()) {
            // The report is written as it stands, so it has to bring its own line end.
            out << "QIR[" << index << "]: " << qir::Printing::PrettyLayer(layer, true) << '\n'
                << report;
        }
        // Counted for empty reports as well, so the printed number remains the layer's position:
        // with only the second report filled, the output shows QIR[1].
        ++index;
    }
}

}  // namespace qavren::compiler
