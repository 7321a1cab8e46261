#include "qavren/compiler/plan/TargetEvaluator.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/compiler/Target.h"
#include "qavren/compiler/plan/GraphQueries.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::compiler {
namespace {

TargetId KindOf(const TargetInfo& target) {
    return target ? target->id : TargetId(TargetId::UnknownTarget);
}

bool Holds(const SmallVector<TargetInfo, 6>& targets, TargetId::Kind kind) {
    return std::ranges::any_of(targets, [&](const TargetInfo& t) { return KindOf(t) == kind; });
}

/// Keeps only the first target of the kind, when there is one.
void KeepOnly(SmallVector<TargetInfo, 6>& targets, TargetId::Kind kind) {
    const auto found =
        std::ranges::find_if(targets, [&](const TargetInfo& t) { return KindOf(t) == kind; });
    if (found != targets.end()) {
        const TargetInfo chosen = *found;
        targets.clear();
        targets.push_back(chosen);
    }
}

bool IsFloatingPoint(qir::DataType type) {
    return type.GetKind() >= qir::DataType::Float16 && type.GetKind() <= qir::DataType::DLFloat16;
}

/// The layers that define the op-result operands, in operand order, each once.
SmallVector<const qir::Layer*, 4> GetProducers(const qir::Layer& layer) {
    SmallVector<const qir::Layer*, 4> producers;
    for (const qir::Use& use : layer.GetOperands()) {
        const auto* const result = qir::dyn_cast<qir::OpResult>(use.GetDefTensor());
        if (result != nullptr &&
            std::ranges::find(producers, result->GetOwner()) == producers.end()) {
            producers.push_back(result->GetOwner());
        }
    }
    return producers;
}

}  // namespace

std::optional<TargetInfo> TargetEvaluator::Evaluate(const qir::Layer& layer) {
    candidates = able->Can(&layer);
    layer.Accept(*this);
    if (candidates.empty()) {
        return std::nullopt;
    }
    return candidates.front();
}

TargetEvaluator::TargetInfos TargetEvaluator::EvaluateOtherLayer(const qir::Layer& other) {
    TargetInfos saved = std::move(candidates);
    Evaluate(other);
    TargetInfos result = std::move(candidates);
    candidates = std::move(saved);
    return result;
}

void TargetEvaluator::VisitLayer(const qir::Layer&) {}

void TargetEvaluator::VisitOutputLayer(const qir::OutputLayer& layer) {
    const auto* const result = qir::dyn_cast<qir::OpResult>(layer.GetOperand(0));
    TargetInfos producerTargets;
    if (result != nullptr) {
        producerTargets = EvaluateOtherLayer(*result->GetOwner());
    }
    candidates.clear();
    if (!producerTargets.empty()) {
        candidates.push_back(producerTargets.front());
    }
}

void HintTargetEvaluator::VisitLayer(const qir::Layer& layer) {
    if (hints->empty()) {
        candidates.clear();
        return;
    }
    KeepOnly(candidates, hints->GetTargetId(layer).GetKind());
}

int TargetPriorityComparator::GetPriority(TargetId id) {
    const int priority = TargetId::GetFamilyPriority(id.GetKind());
    if (priority < 0) {
        const char* const name = id.GetName();
        QAVREN_LOG(FATAL) << "Target " << (name != nullptr ? name : "")
                          << " is unknown to PriorityBasedTargetEvaluator.";
    }
    return priority;
}

bool TargetPriorityComparator::operator()(const TargetInfo& a, const TargetInfo& b) const {
    return GetPriority(KindOf(a)) < GetPriority(KindOf(b));
}

void PriorityBasedTargetEvaluator::SortTargetInfosByPriorityThenByLayerFeatures(
    const qir::Layer& layer) {
    std::ranges::stable_sort(candidates, TargetPriorityComparator());
    const bool hasFloatResult = std::ranges::any_of(layer.GetResults(), [](const auto& result) {
        return IsFloatingPoint(result.GetShape().GetDataType());
    });
    if (hasFloatResult) {
        return;
    }
    const auto kindIs = [](TargetId::Kind kind) {
        return [kind](const TargetInfo& t) { return KindOf(t) == kind; };
    };
    const auto gpu = std::ranges::find_if(candidates, kindIs(TargetId::GPU));
    const auto neon = std::ranges::find_if(candidates, kindIs(TargetId::NEON));
    if (gpu != candidates.end() && neon != candidates.end()) {
        std::iter_swap(gpu, neon);
    }
}

void PriorityBasedTargetEvaluator::VisitLayer(const qir::Layer& layer) {
    SortTargetInfosByPriorityThenByLayerFeatures(layer);
    AvoidDeviceSwitchOverhead(layer);
    WriteTopPriorityTargetToMemo(layer);
}

void PriorityBasedTargetEvaluator::VisitConvolutionBase(const qir::ConvolutionBase& layer) {
    SortTargetInfosByPriorityThenByLayerFeatures(layer);
    WriteTopPriorityTargetToMemo(layer);
}

void PriorityBasedTargetEvaluator::VisitSpaceToDepthLayer(const qir::SpaceToDepthLayer& layer) {
    const qir::Tensor* const input = layer.GetOperand(0);
    if (input->GetKind() == qir::Tensor::Kind::Input && Holds(candidates, TargetId::EDMA_3_0)) {
        KeepOnly(candidates, TargetId::EDMA_3_0);
    }
    VisitLayer(layer);
}

void PriorityBasedTargetEvaluator::VisitSoftMaxLayer(const qir::SoftMaxLayer& layer) {
    const qir::OpResult& result = *layer.GetResult(0);
    if (IsRealOutput(result) && result.HasOneUse() && Holds(candidates, TargetId::NEON)) {
        KeepOnly(candidates, TargetId::NEON);
    }
    VisitLayer(layer);
}

void PriorityBasedTargetEvaluator::FillMemoOfProducers(const qir::Layer& layer) {
    // Depth first over the unmemoised ancestors, each evaluated after its own producers, so that
    // no evaluation has to recurse however long the chain above the layer is.
    struct Frame {
        const qir::Layer* layer;
        SmallVector<const qir::Layer*, 4> producers;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::unordered_map<const qir::Layer*, bool> entered;
    for (const qir::Layer* producer : GetProducers(layer)) {
        if (memo.contains(producer) || !entered.emplace(producer, true).second) {
            continue;
        }
        stack.push_back({producer, GetProducers(*producer)});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.producers.size()) {
                const qir::Layer* const above = top.producers[top.next++];
                if (!memo.contains(above) && entered.emplace(above, true).second) {
                    stack.push_back({above, GetProducers(*above)});
                }
                continue;
            }
            const qir::Layer* const ready = top.layer;
            stack.pop_back();
            if (!memo.contains(ready)) {
                EvaluateOtherLayer(*ready);
            }
        }
    }
}

void PriorityBasedTargetEvaluator::AvoidDeviceSwitchOverhead(const qir::Layer& layer) {
    const SmallVector<const qir::Layer*, 4> producers = GetProducers(layer);
    FillMemoOfProducers(layer);
    TargetInfos common = candidates;
    for (const qir::Layer* producer : producers) {
        if (IsTrackedButUnsupported(*producer)) {
            return;
        }
        const std::optional<TargetInfo> top = GetTopPriorityTargetFromMemo(*producer);
        common.erase(std::remove_if(common.begin(), common.end(),
                                    [&](const TargetInfo& t) { return !top || !(t == *top); }),
                     common.end());
    }
    if (!producers.empty() && !common.empty()) {
        candidates = std::move(common);
    }
}

void PriorityBasedTargetEvaluator::WriteTopPriorityTargetToMemo(const qir::Layer& layer) {
    std::optional<TargetInfo> top;
    if (!candidates.empty()) {
        top = candidates.front();
    }
    memo.try_emplace(&layer, top);
}

std::optional<TargetInfo> PriorityBasedTargetEvaluator::GetTopPriorityTargetFromMemo(
    const qir::Layer& layer) const {
    const auto entry = memo.find(&layer);
    return entry != memo.end() ? entry->second : std::nullopt;
}

bool PriorityBasedTargetEvaluator::IsTrackedButUnsupported(const qir::Layer& layer) const {
    const auto entry = memo.find(&layer);
    return entry != memo.end() && !entry->second.has_value();
}

}  // namespace qavren::compiler
