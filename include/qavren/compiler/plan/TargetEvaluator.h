#pragma once

// The choice of one target per layer. An evaluator starts from the targets able to run a layer
// and narrows or reorders them; the first one left is its choice.

#include <optional>
#include <string>
#include <unordered_map>

#include "qavren/common/SmallVector.h"
#include "qavren/compiler/plan/SupportQueries.h"
#include "qavren/compiler/plan/TargetInfo.h"
#include "qavren/qir/Visitor.h"
#include "qavren/target/ExecutionHints.h"

namespace qavren::compiler {

/// Orders targets by the priority of their families, lower first, as the table of target kinds
/// gives it.
struct TargetPriorityComparator {
    /// Fatal for a kind of no family, or of one that the table does not rank.
    static int GetPriority(TargetId id);

    bool operator()(const TargetInfo& a, const TargetInfo& b) const;
};

/// The ability table outlives the evaluator.
class TargetEvaluator : public qir::Visitor {
public:
    using TargetInfos = SmallVector<TargetInfo, 6>;

    TargetEvaluator(const AbleProcess& able, std::string name)
        : able(&able), name(std::move(name)) {}

    /// The first target left once the layer has been visited; nothing when none is.
    std::optional<TargetInfo> Evaluate(const qir::Layer& layer);

    /// The targets left for another layer, leaving the current layer's list as it is.
    TargetInfos EvaluateOtherLayer(const qir::Layer& other);

    const std::string& GetName() const { return name; }

    void VisitLayer(const qir::Layer& layer) override;
    /// An output layer follows its producer: exactly the producer's choice, or nothing.
    void VisitOutputLayer(const qir::OutputLayer& layer) override;

protected:
    const AbleProcess* able;
    std::string name;
    /// The working list of the layer being visited.
    TargetInfos candidates;
};

/// Follows the hints that the model gives its layers; yields nothing without hints.
class HintTargetEvaluator : public TargetEvaluator {
public:
    /// The hints outlive the evaluator.
    HintTargetEvaluator(const AbleProcess& able, const ExecutionHints& hints)
        : TargetEvaluator(able, "Hint Evaluator"), hints(&hints) {}

    /// The hinted target when it can run the layer; else the list stands, so the first able
    /// target is chosen.
    void VisitLayer(const qir::Layer& layer) override;

private:
    const ExecutionHints* hints;
};

/// Ranks targets by a fixed priority of their families, and keeps a layer on the target of its
/// producers where that target can run it, to spare device switches.
class PriorityBasedTargetEvaluator : public TargetEvaluator {
public:
    explicit PriorityBasedTargetEvaluator(const AbleProcess& able)
        : TargetEvaluator(able, "Priority-based Evaluator") {}

    void VisitLayer(const qir::Layer& layer) override;
    /// A SoftMax whose only reader is a frontend output goes to NEON where it can.
    void VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) override;
    /// Convolutions and fully connected layers go by priority alone.
    void VisitConvolutionBase(const qir::ConvolutionBase& layer) override;
    /// A SpaceToDepth of a graph input goes to EDMA 3.0 where it can.
    void VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) override;

    /// The common top target of all producers, when there is one and it can run the layer.
    void AvoidDeviceSwitchOverhead(const qir::Layer& layer);
    /// A layer keeps its first entry.
    void WriteTopPriorityTargetToMemo(const qir::Layer& layer);
    /// Empty when the layer is not in the memo or has no target.
    std::optional<TargetInfo> GetTopPriorityTargetFromMemo(const qir::Layer& layer) const;
    /// In the memo, without a target.
    bool IsTrackedButUnsupported(const qir::Layer& layer) const;

private:
    /// By family priority, stable; NEON before GPU for a layer without floating-point results.
    void SortTargetInfosByPriorityThenByLayerFeatures(const qir::Layer& layer);

    /// Evaluates, producers first, every ancestor of `layer` that is not in the memo yet.
    void FillMemoOfProducers(const qir::Layer& layer);

    std::unordered_map<const qir::Layer*, std::optional<TargetInfo>> memo;
};

}  // namespace qavren::compiler
