/*
 * Keeps a group of graph layers together with a running account of the tensors it reads and
 * produces, from which its inputs and outputs are derived. Adding or erasing a layer records or
 * withdraws its operands and results in the tensor tracker, which updates use counts and
 * reclassifies the touched tensors. Finalizing freezes the layer set and marks the tensors that
 * cross its border. Merging builds a new group from the union of the layers instead of combining
 * the accounts. A separate tracker files groups by generation, so that the newest group holding a
 * layer can be found.
 */
#include "qavren/compiler/plan/SubgraphInfo.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/compiler/plan/GraphQueries.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/layers/ControlFlowLayers.h"

namespace qavren::compiler {
namespace {

size_t CountUses(const qir::Tensor& tensor) {
    size_t count = 0;
    for ([[maybe_unused]] const qir::Use& use : tensor.GetUses()) {
        ++count;
    }
    return count;
}

bool IsFrontendOutput(const qir::Layer& layer) {
    const auto* const output = qir::dyn_cast<qir::OutputLayer>(&layer);
    return output != nullptr && output->mLink.IsFrontend();
}

// Values of these kinds count as coming from outside a subgraph, so AddInputOperand does not look
// for a producing layer.
bool IsOutsideValue(const qir::Tensor& tensor) {
    const qir::Tensor::Kind kind = tensor.GetKind();
    return kind == qir::Tensor::Kind::Input || kind == qir::Tensor::Kind::Invalid ||
           kind == qir::Tensor::Kind::Constant;
}

}  // namespace

GraphIndex::GraphIndex(const qir::Graph& graph) {
    mPositions.reserve(graph.GetLayers().size());
    for (const qir::Layer& layer : graph) {
        mPositions.emplace(&layer, mNext++);
    }
}

// A layer that was not in the graph at construction gets the next free position on its first
// query, above all positions given before. The entry is stored although the method is const, so
// later queries return the same number.
uint64_t GraphIndex::PositionOf(const qir::Layer* layer) const {
    const auto [entry, added] = mPositions.try_emplace(layer, mNext);
    if (added) {
        ++mNext;
    }
    return entry->second;
}

bool GraphIndex::IsRealOutput(const qir::Tensor& tensor) const {
    // A tensor of few uses is cheaper to walk than to look up.
    size_t walked = 0;
    bool read = false;
    for (const qir::Use& use : tensor.GetUses()) {
        // One step past the limit shows that the walk is incomplete. With exactly kWalkedUses uses
        // the loop ends by itself and the answer is complete; with one more, the partial answer is
        // dropped and the stored count is used.
        if (++walked > kWalkedUses) {
            break;
        }
        read = read || IsFrontendOutput(*use.GetUser());
    }
    if (walked <= kWalkedUses) {
        return read;
    }
    // A count is stored rather than a flag, so that MovedRead can take away one frontend read and
    // still know whether others remain.
    const auto [entry, added] = mFrontendReads.try_emplace(&tensor, 0);
    if (added) {
        for (const qir::Use& use : tensor.GetUses()) {
            entry->second += IsFrontendOutput(*use.GetUser()) ? 1 : 0;
        }
    }
    return entry->second > 0;
}

// Call this after the use points at its new tensor: the new side is taken from the use itself, the
// old side from the argument. Only counts already stored are adjusted, since a tensor without one
// is counted from its uses when first needed.
void GraphIndex::MovedRead(const qir::Use& use, const qir::Tensor& from) const {
    if (!IsFrontendOutput(*use.GetUser())) {
        return;
    }
    if (const auto old = mFrontendReads.find(&from); old != mFrontendReads.end()) {
        --old->second;
    }
    if (const auto now = mFrontendReads.find(use.GetDefTensor()); now != mFrontendReads.end()) {
        ++now->second;
    }
}

LayerSet MakeLayerSet(const qir::Graph& graph) {
    return MakeLayerSet(std::make_shared<const GraphIndex>(graph));
}

// Kinds are kept sorted and without duplicates, so that equality can compare them element by
// element.
TensorTrait::TensorTrait(SmallVector<TensorKind, 2> kinds) : mKinds(std::move(kinds)) {
    std::ranges::sort(mKinds);
    mKinds.erase(std::unique(mKinds.begin(), mKinds.end()), mKinds.end());
}

bool TensorTrait::Contain(TensorKind kind) const {
    return std::ranges::find(mKinds, kind) != mKinds.end();
}

// Result is the neutral element: it gives way to whatever it is merged with. {Result} with {Input}
// gives {Input}, while {Input} with {Output} keeps both.
TensorTrait TensorTrait::Merge(const TensorTrait& other) const {
    if (other.Contain(TensorKind::Result)) {
        return *this;
    }
    if (Contain(TensorKind::Result)) {
        return other;
    }
    SmallVector<TensorKind, 2> kinds = mKinds;
    for (const TensorKind kind : other.mKinds) {
        kinds.push_back(kind);
    }
    return TensorTrait(std::move(kinds));
}

bool TensorTrait::operator==(const TensorTrait& other) const {
    return std::ranges::equal(mKinds, other.mKinds);
}

int TensorInfoTracker::TensorInfoComparator::PriorityOf(TensorKind kind) {
    switch (kind) {
        case TensorKind::Input:
            return 4;
        case TensorKind::Internal:
            return 3;
        case TensorKind::Output:
            return 2;
        case TensorKind::Result:
            return 1;
    }
    return 0;
}

// The comparison is reversed on purpose, so a higher priority sorts first: {Input} (4) comes
// before {Internal} (3), and {Result} (1) comes last.
bool TensorTrait::Less::operator()(const TensorTrait& a, const TensorTrait& b) const {
    return std::ranges::lexicographical_compare(a.mKinds, b.mKinds, [](TensorKind x, TensorKind y) {
        return TensorInfoTracker::TensorInfoComparator::PriorityOf(x) >
               TensorInfoTracker::TensorInfoComparator::PriorityOf(y);
    });
}

bool TensorInfoTracker::TensorInfoComparator::operator()(const TensorInfo& a,
                                                         const TensorInfo& b) const {
    if (!(a.trait == b.trait)) {
        return TensorTrait::Less()(a.trait, b.trait);
    }
    return a.sequence < b.sequence;
}

// A tensor that is no layer's result is not a virtual input, even when it is read here. The
// subgraph must not be null when the tensor is a read result.
bool TensorInfo::GetVirtualInput(const SubgraphInfo* subgraph) const {
    const auto* const result = qir::dyn_cast<qir::OpResult>(tensor);
    return IsInput() && result != nullptr && !subgraph->Contains(result->GetOwner());
}

// The tensor must be produced inside. It then escapes if fewer reads were recorded here than it
// has in total: with three uses and two inputs counted, one reader is outside.
bool TensorInfo::GetVirtualOutput() const {
    return use.outputs > 0 &&
           (IsVirtualOutput(*tensor) || CountUses(*tensor) != static_cast<size_t>(use.inputs));
}

// The flags are computed from use counts and membership, so this belongs after the last layer
// change. Merging the kinds in adds to the trait, so an {Internal} tensor with an outside reader
// becomes Internal and Output.
void TensorInfo::MarkVirtualIO(const SubgraphInfo* subgraph) {
    virtualInput = GetVirtualInput(subgraph);
    virtualOutput = GetVirtualOutput();
    if (virtualOutput) {
        trait = trait.Merge(TensorTrait(TensorKind::Output));
    }
    if (virtualInput) {
        trait = trait.Merge(TensorTrait(TensorKind::Input));
    }
}

TensorInfo TensorInfo::Merge(const TensorInfo& other) const {
    TensorInfo merged(trait.Merge(other.trait), tensor,
                      {use.inputs + other.use.inputs, use.outputs + other.use.outputs});
    merged.sequence = sequence;
    return merged;
}

// Deltas may be negative, which is how the Remove methods withdraw a use. Without mergeTraits the
// new kind replaces the whole trait, for callers that have worked out the kind afresh.
void TensorInfoTracker::AddOperandImpl(const qir::Tensor& tensor, TensorInfo::Use delta,
                                       TensorKind kind, bool mergeTraits) {
    const auto [entry, added] = mInfos.try_emplace(&tensor, &tensor, kind, delta);
    TensorInfo& info = entry->second;
    if (added) {
        // Sequence numbers are not reused, so a tensor that is erased and added again sorts behind
        // older ones of the same trait.
        info.sequence = mNextSequence++;
        return;
    }
    // In place, as Merge would: the counts added, the flags cleared, the sequence kept.
    info.trait = mergeTraits ? info.trait.Merge(TensorTrait(kind)) : TensorTrait(kind);
    info.use.inputs += delta.inputs;
    info.use.outputs += delta.outputs;
    info.virtualInput = false;
    info.virtualOutput = false;
}

void TensorInfoTracker::AddInputOperand(const SubgraphInfo* subgraph, const qir::Tensor& tensor) {
    TensorKind kind = TensorKind::Input;
    if (!IsOutsideValue(tensor)) {
        const auto* const result = qir::dyn_cast<qir::OpResult>(&tensor);
        if (result != nullptr && subgraph->Contains(result->GetOwner())) {
            kind = TensorKind::Internal;
        }
    }
    AddOperandImpl(tensor, {1, 0}, kind, true);
    const GraphIndex* const index = subgraph != nullptr ? subgraph->GetIndex() : nullptr;
    if (index != nullptr ? index->IsRealOutput(tensor) : IsRealOutput(tensor)) {
        // A zero delta changes only the trait; the read itself has already been counted.
        AddOperandImpl(tensor, {0, 0}, TensorKind::Output, true);
    }
}

void TensorInfoTracker::AddOutputOperand(const qir::OpResult& result) {
    // An existing entry means a reader was recorded before the producer, so the result is now
    // Internal. Replacing the trait drops the Input kind that the tensor got while its producer
    // was still outside.
    const TensorKind kind = mInfos.contains(&result) ? TensorKind::Internal : TensorKind::Result;
    AddOperandImpl(result, {0, 1}, kind, false);
    // This must follow the replacement above, which would otherwise wipe out the Output kind.
    if (IsRealOutput(result)) {
        AddOperandImpl(result, {0, 0}, TensorKind::Output, true);
    }
}

void TensorInfoTracker::RemoveInputOperand(const qir::Tensor& tensor) {
    const auto existing = mInfos.find(&tensor);
    if (existing == mInfos.end()) {
        return;
    }
    // The counts are those before the removal. From 2 inputs and 1 output one read remains, so the
    // tensor is Internal; from 1 and 1 only the production remains, so it is a Result; with no
    // output it stays an Input.
    const TensorInfo::Use use = existing->second.use;
    if (use.inputs == 1 && use.outputs == 0) {
        mInfos.erase(existing);
        return;
    }
    TensorKind kind = TensorKind::Result;
    if (use.outputs == 0) {
        kind = TensorKind::Input;
    } else if (use.inputs > 1) {
        kind = TensorKind::Internal;
    }
    AddOperandImpl(tensor, {-1, 0}, kind, false);
}

void TensorInfoTracker::RemoveOutputOperand(const qir::OpResult& result) {
    const auto existing = mInfos.find(&result);
    if (existing == mInfos.end()) {
        return;
    }
    const TensorInfo::Use use = existing->second.use;
    if (use.inputs == 0 && use.outputs == 1) {
        mInfos.erase(existing);
        return;
    }
    // The producer has left but reads remain, so the tensor now comes from outside. Counts of 2
    // inputs and 1 output become 2 and 0.
    AddOperandImpl(result, {0, -1}, TensorKind::Input, false);
}

void TensorInfoTracker::MarkVirtualIO(const SubgraphInfo* subgraph) {
    for (auto& [tensor, info] : mInfos) {
        info.MarkVirtualIO(subgraph);
    }
}

// The map is keyed by address, so its own order says nothing useful. Sorting by trait and then by
// the unique sequence gives a repeatable order. The pointers refer to entries in the map and must
// not be kept once those are erased.
std::vector<const TensorInfo*> TensorInfoTracker::Sorted() const {
    std::vector<const TensorInfo*> sorted;
    sorted.reserve(mInfos.size());
    for (const auto& [tensor, info] : mInfos) {
        sorted.push_back(&info);
    }
    std::ranges::sort(sorted, [](const TensorInfo* a, const TensorInfo* b) {
        return TensorInfoComparator()(*a, *b);
    });
    return sorted;
}

const TensorInfo* TensorInfoTracker::Find(const qir::Tensor& tensor) const {
    const auto entry = mInfos.find(&tensor);
    return entry != mInfos.end() ? &entry->second : nullptr;
}

std::map<TensorTrait, std::vector<TensorInfo>, TensorTrait::Less> TensorInfoTracker::GroupByTraits()
    const {
    std::map<TensorTrait, std::vector<TensorInfo>, TensorTrait::Less> groups;
    for (const TensorInfo* info : Sorted()) {
        groups[info->trait].push_back(*info);
    }
    return groups;
}

std::vector<TensorInfo> TensorInfoTracker::CollectTensorInfosWith(
    const std::function<bool(const TensorInfo&)>& predicate) const {
    std::vector<TensorInfo> selected;
    for (const TensorInfo* info : Sorted()) {
        if (predicate(*info)) {
            selected.push_back(*info);
        }
    }
    return selected;
}

// Relaxed ordering is enough because the counter only has to hand out distinct ids.
std::atomic<int32_t> SubgraphInfo::mTotalSubgraphInfoId{0};

SubgraphInfo::SubgraphInfo(LayerSet layers, TargetInfo target)
    : id(mTotalSubgraphInfoId.fetch_add(1, std::memory_order_relaxed)),
      layers(std::move(layers)),
      members(this->layers.begin(), this->layers.end()),
      target(target) {
    // Contains uses binary search, so members must be sorted, and complete, before the first
    // Record call. Otherwise an operand produced by a layer later in the loop would be classed as
    // Input.
    std::ranges::sort(members);
    for (const qir::Layer* layer : this->layers) {
        Record(layer);
    }
}

bool SubgraphInfo::Contains(const qir::Layer* layer) const {
    return std::ranges::binary_search(members, layer);
}

// Goes through the constructor, so the copy gets its own id and a freshly built tensor account;
// the state is not passed on.
SubgraphInfo SubgraphInfo::Copy() const {
    return SubgraphInfo(layers, target);
}

void SubgraphInfo::Record(const qir::Layer* layer) {
    for (const qir::Use& use : layer->GetOperands()) {
        tensors.AddInputOperand(this, *use.GetDefTensor());
    }
    for (const qir::OpResult& result : layer->GetResults()) {
        tensors.AddOutputOperand(result);
    }
}

bool SubgraphInfo::Insert(const qir::Layer* layer) {
    // The state is tested first, so a finalized subgraph is left untouched. A layer already
    // present is refused too, which keeps its uses from being counted twice.
    if (state != 0 || !layers.insert(layer).second) {
        return false;
    }
    members.insert(std::ranges::lower_bound(members, layer), layer);
    Record(layer);
    return true;
}

bool SubgraphInfo::Erase(const qir::Layer* layer) {
    if (state != 0 || layers.erase(layer) == 0) {
        return false;
    }
    // The layer was found in layers, and members mirrors that set, so lower_bound lands exactly on
    // it.
    members.erase(std::ranges::lower_bound(members, layer));
    for (const qir::Use& use : layer->GetOperands()) {
        tensors.RemoveInputOperand(*use.GetDefTensor());
    }
    for (const qir::OpResult& result : layer->GetResults()) {
        tensors.RemoveOutputOperand(result);
    }
    return true;
}

// Works once; later calls return false. Insert and Erase are refused from then on, because
// updating a tensor entry clears the virtual flags set here.
bool SubgraphInfo::Finalize() {
    if (state != 0) {
        return false;
    }
    state = 1;
    tensors.MarkVirtualIO(this);
    return true;
}

// Recomputed from the current counts instead of read from the flags, so it also answers before
// Finalize. Both lists follow the order of Sorted.
std::pair<std::vector<const qir::Tensor*>, std::vector<const qir::Tensor*>>
SubgraphInfo::GetVirtualIO() const {
    std::pair<std::vector<const qir::Tensor*>, std::vector<const qir::Tensor*>> io;
    for (const TensorInfo* info : tensors.Sorted()) {
        if (info->GetVirtualInput(this)) {
            io.first.push_back(info->tensor);
        }
        if (info->GetVirtualOutput()) {
            io.second.push_back(info->tensor);
        }
    }
    return io;
}

// An empty list passes. Only identity with this subgraph is ruled out; an entry repeated within
// the list passes, and Merge folds it away in the layer set.
bool SubgraphInfo::CanMerged(const std::vector<const SubgraphInfo*>& others) const {
    return std::ranges::none_of(others, [&](const SubgraphInfo* other) { return other == this; }) &&
           std::ranges::all_of(others,
                               [&](const SubgraphInfo* other) { return other->target == target; });
}

// Does not check targets itself, so ask CanMerged first. The tensor account is rebuilt from the
// united layers, which turns a tensor passed from one part to another into Internal.
SubgraphInfo SubgraphInfo::Merge(const std::vector<const SubgraphInfo*>& others) const {
    LayerSet merged = layers;
    for (const SubgraphInfo* other : others) {
        merged.insert(other->layers.begin(), other->layers.end());
    }
    return SubgraphInfo(std::move(merged), target);
}

// A single subgraph yields a rebuilt copy of it with a new id. Pointers must not be null.
std::optional<SubgraphInfo> MergeSubgraphInfo(const std::vector<const SubgraphInfo*>& infos) {
    if (infos.empty()) {
        return std::nullopt;
    }
    const std::vector<const SubgraphInfo*> rest(infos.begin() + 1, infos.end());
    if (!infos.front()->CanMerged(rest)) {
        return std::nullopt;
    }
    return infos.front()->Merge(rest);
}

void SubgraphInfoTracker::AddDerivation(SubgraphInfo* info,
                                        const std::vector<const SubgraphInfo*>& parents) {
    if (info == nullptr) {
        return;
    }
    // Untracked parents report -1, so starting at 0 puts a subgraph without tracked parents in
    // generation 1. Parents of generations 1 and 3 give 4.
    int latest = 0;
    for (const SubgraphInfo* parent : parents) {
        latest = std::max(latest, GenerationOf(parent));
    }
    const int generation = latest + 1;
    mHighestGeneration = std::max(mHighestGeneration, generation);
    // A subgraph already tracked keeps its first generation, and no further derivations are noted
    // for it.
    if (!AddImpl(info, generation)) {
        return;
    }
    for (const SubgraphInfo* parent : parents) {
        mDerivations[parent].push_back(info);
    }
}

// Stores the bare pointer, so the subgraph must stay alive and in place as long as lookups can
// reach it.
bool SubgraphInfoTracker::AddImpl(SubgraphInfo* info, int generation) {
    if (!mGenerations.emplace(info, generation).second) {
        return false;
    }
    mTracked.push_back(info);
    mByGeneration.emplace(generation, info);
    return true;
}

int SubgraphInfoTracker::GenerationOf(const SubgraphInfo* info) const {
    const auto entry = mGenerations.find(info);
    return entry != mGenerations.end() ? entry->second : -1;
}

// The generation is an upper limit, not an exact match: asking for 2 may return a subgraph of
// generation 1, but not one of 3. The result is null if no subgraph in that range holds the layer.
SubgraphInfo* SubgraphInfoTracker::SubgraphInfoOf(const qir::Layer& layer, int generation) {
    if (generation == kLatest) {
        generation = mHighestGeneration;
    }
    // Newest first: generations downwards, later insertions first within one.
    auto entry = mByGeneration.upper_bound(generation);
    while (entry != mByGeneration.begin()) {
        --entry;
        if (entry->second->Contains(&layer)) {
            return entry->second;
        }
    }
    return nullptr;
}

const std::vector<SubgraphInfo*>& SubgraphInfoTracker::DerivationsOf(
    const SubgraphInfo* info) const {
    const auto entry = mDerivations.find(info);
    return entry != mDerivations.end() ? entry->second : mNone;
}

}  // namespace qavren::compiler
