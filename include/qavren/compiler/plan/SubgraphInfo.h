#pragma once

// The description of one part of a graph: its layers, its target, and every tensor the layers
// touch with its role there, from which the tensors that cross the part's boundary follow.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/SmallVector.h"
#include "qavren/compiler/plan/TargetInfo.h"

namespace qavren::qir {
class Graph;
class Layer;
class OpResult;
class Tensor;
class Use;
}  // namespace qavren::qir

namespace qavren::compiler {

/// What the planner looks up about the graph it plans, shared by every set of its layers. It
/// numbers the layers by their position, so that sets of them are ordered the same on every run;
/// a layer seen for the first time, such as one made while a graph is cut, is numbered after all
/// others. And it answers whether a frontend output reads a tensor without walking the tensor's
/// uses each time it is asked.
///
/// Both are taken from the graph as it is when first asked. During planning the graph changes
/// only through cutting, which keeps them true: it moves layers between graphs, which changes no
/// use; it adds internal outputs, which are no frontend outputs, and new tensors, which are asked
/// about only once they have their reads; and it moves reads between tensors, each of which it
/// reports (MovedRead). A graph changed in any other way needs a new index.
class GraphIndex {
public:
    explicit GraphIndex(const qir::Graph& graph);

    uint64_t PositionOf(const qir::Layer* layer) const;

    /// IsRealOutput, walking the tensor's uses only the first time.
    bool IsRealOutput(const qir::Tensor& tensor) const;
    /// Records that `use`, which read `from`, now reads the tensor it names.
    void MovedRead(const qir::Use& use, const qir::Tensor& from) const;

private:
    /// Tensors with at most this many uses are walked each time.
    static constexpr size_t kWalkedUses = 8;

    mutable std::unordered_map<const qir::Layer*, uint64_t> mPositions;
    mutable uint64_t mNext = 0;
    /// For each tensor asked about: how many frontend output layers read it.
    mutable std::unordered_map<const qir::Tensor*, uint32_t> mFrontendReads;
};

/// Orders layers by position.
struct LayerPositionLess {
    bool operator()(const qir::Layer* a, const qir::Layer* b) const {
        return index->PositionOf(a) < index->PositionOf(b);
    }
    std::shared_ptr<const GraphIndex> index;
};

/// Layers of one graph, in graph order.
using LayerSet = std::set<const qir::Layer*, LayerPositionLess>;

/// An empty set over the index.
inline LayerSet MakeLayerSet(std::shared_ptr<const GraphIndex> index) {
    return LayerSet(LayerPositionLess{std::move(index)});
}
/// An empty set over the positions of the graph's layers.
LayerSet MakeLayerSet(const qir::Graph& graph);

/// The role of a tensor inside one subgraph.
enum class TensorKind : uint32_t {
    /// Produced by a layer of the subgraph; no reader inside seen.
    Result = 0,
    /// Produced and read inside.
    Internal = 1,
    /// A frontend graph output, or, once finalised, read outside the subgraph.
    Output = 2,
    /// Read inside and coming from outside: a graph input, a constant, an invalid tensor or the
    /// result of another subgraph.
    Input = 4,
};

/// A set of roles, kept sorted and without repeats.
class TensorTrait {
public:
    explicit TensorTrait(TensorKind kind) { mKinds.push_back(kind); }
    explicit TensorTrait(SmallVector<TensorKind, 2> kinds);

    bool Contain(TensorKind kind) const;

    /// A trait merged with one holding Result stays as it is; one holding Result becomes the
    /// other; else the union.
    TensorTrait Merge(const TensorTrait& other) const;

    const SmallVector<TensorKind, 2>& Kinds() const { return mKinds; }
    bool operator==(const TensorTrait& other) const;

    /// Input before Internal before Output before Result, element by element; a proper prefix
    /// first.
    struct Less {
        bool operator()(const TensorTrait& a, const TensorTrait& b) const;
    };

private:
    SmallVector<TensorKind, 2> mKinds;
};

class SubgraphInfo;

/// What one subgraph does with one tensor.
struct TensorInfo {
    struct Use {
        /// Reads by layers of the subgraph.
        int32_t inputs = 0;
        /// Writes by layers of the subgraph.
        int32_t outputs = 0;
    };

    TensorInfo(TensorTrait trait, const qir::Tensor* tensor, const Use& use)
        : tensor(tensor), use(use), trait(std::move(trait)) {}
    TensorInfo(const qir::Tensor* tensor, TensorKind kind, const Use& use)
        : TensorInfo(TensorTrait(kind), tensor, use) {}

    /// Comes from outside the subgraph: read there, an op result whose producer is elsewhere.
    bool GetVirtualInput(const SubgraphInfo* subgraph) const;
    /// Leaves the subgraph: written there and read outside or by an internal output layer.
    bool GetVirtualOutput() const;
    /// Stores both flags, merging Output or Input into the trait where they hold.
    void MarkVirtualIO(const SubgraphInfo* subgraph);

    /// The same tensor: the counts added, the traits merged, the flags cleared.
    TensorInfo Merge(const TensorInfo& other) const;
    bool IsInput() const { return trait.Contain(TensorKind::Input); }

    const qir::Tensor* tensor;
    Use use;
    TensorTrait trait;
    bool virtualInput = false;
    bool virtualOutput = false;
    /// When the tensor was first recorded in the subgraph: orders infos of equal traits.
    uint64_t sequence = 0;
};

/// The tensor infos of one subgraph, at most one per tensor, listed in trait order and then in
/// the order their tensors were first recorded.
class TensorInfoTracker {
public:
    /// Orders infos by trait, then by when their tensors were first recorded.
    struct TensorInfoComparator {
        /// The rank of a role in trait order: higher first.
        static int PriorityOf(TensorKind kind);

        bool operator()(const TensorInfo& a, const TensorInfo& b) const;
    };

    void AddInputOperand(const SubgraphInfo* subgraph, const qir::Tensor& tensor);
    void RemoveInputOperand(const qir::Tensor& tensor);
    void AddOutputOperand(const qir::OpResult& result);
    void RemoveOutputOperand(const qir::OpResult& result);
    /// Records `delta` for the tensor: merged into its info when `mergeTraits` is set, else
    /// replacing its trait by {kind}.
    void AddOperandImpl(const qir::Tensor& tensor, TensorInfo::Use delta, TensorKind kind,
                        bool mergeTraits);

    void MarkVirtualIO(const SubgraphInfo* subgraph);

    /// The infos of each trait, traits in trait order.
    std::map<TensorTrait, std::vector<TensorInfo>, TensorTrait::Less> GroupByTraits() const;
    /// The infos that satisfy the predicate, in tracker order.
    std::vector<TensorInfo> CollectTensorInfosWith(
        const std::function<bool(const TensorInfo&)>& predicate) const;

    /// Every info in tracker order.
    std::vector<const TensorInfo*> Sorted() const;
    const TensorInfo* Find(const qir::Tensor& tensor) const;
    size_t size() const { return mInfos.size(); }

private:
    std::unordered_map<const qir::Tensor*, TensorInfo> mInfos;
    uint64_t mNextSequence = 0;
};

/// One part of a graph. Open until finalised: only an open information takes and gives up
/// layers. Moved, not copied, except through Copy.
class SubgraphInfo {
public:
    /// Records every layer's tensors.
    SubgraphInfo(LayerSet layers, TargetInfo target);
    SubgraphInfo(SubgraphInfo&&) = default;
    SubgraphInfo& operator=(SubgraphInfo&&) = default;

    /// An open information over the same layers and target, with an id of its own.
    SubgraphInfo Copy() const;

    /// False when finalised or holding the layer already.
    bool Insert(const qir::Layer* layer);
    /// False when finalised or not holding the layer.
    bool Erase(const qir::Layer* layer);
    bool Contains(const qir::Layer* layer) const;

    /// Marks the virtual inputs and outputs; false when finalised already.
    bool Finalize();

    /// The tensors that enter the subgraph from other parts, and those that leave it, in tracker
    /// order.
    std::pair<std::vector<const qir::Tensor*>, std::vector<const qir::Tensor*>> GetVirtualIO()
        const;

    TargetInfo Target() const { return target; }
    /// A new information over the union of the layers, with this target.
    SubgraphInfo Merge(const std::vector<const SubgraphInfo*>& others) const;
    /// This one is not among the others and all have its target.
    bool CanMerged(const std::vector<const SubgraphInfo*>& others) const;

    int32_t GetId() const { return id; }
    const LayerSet& GetLayers() const { return layers; }
    const TensorInfoTracker& GetTensors() const { return tensors; }
    /// The index of the graph that the layers come from; null for a set made without one.
    const GraphIndex* GetIndex() const { return layers.key_comp().index.get(); }

    /// Hands out the ids of all informations. Compiles may run on several threads at once.
    static std::atomic<int32_t> mTotalSubgraphInfoId;

private:
    void Record(const qir::Layer* layer);

    int32_t id;
    LayerSet layers;
    /// The layers again, sorted by address: recording asks for every operand whether its producer
    /// is a member, which the set answers only through the index's positions. Never walked, so
    /// addresses order nothing that is written.
    std::vector<const qir::Layer*> members;
    TargetInfo target;
    TensorInfoTracker tensors;
    int32_t state = 0;
};

/// The merge of the first information with the rest, when they can merge.
std::optional<SubgraphInfo> MergeSubgraphInfo(const std::vector<const SubgraphInfo*>& infos);

/// Which information was derived from which. The informations outlive the tracker.
class SubgraphInfoTracker {
public:
    static constexpr int kLatest = 2147483647;

    /// One generation after the latest of the parents; nothing for a null information.
    void AddDerivation(SubgraphInfo* info, const std::vector<const SubgraphInfo*>& parents);
    /// False for an information tracked already.
    bool AddImpl(SubgraphInfo* info, int generation);
    /// -1 for an untracked information.
    int GenerationOf(const SubgraphInfo* info) const;
    /// The newest information of generation `generation` or an older one that holds the layer.
    SubgraphInfo* SubgraphInfoOf(const qir::Layer& layer, int generation = kLatest);
    /// The informations derived from `info`, in the order they were tracked.
    const std::vector<SubgraphInfo*>& DerivationsOf(const SubgraphInfo* info) const;

private:
    std::vector<SubgraphInfo*> mTracked;
    int mHighestGeneration = 0;
    std::unordered_map<const SubgraphInfo*, int> mGenerations;
    std::multimap<int, SubgraphInfo*> mByGeneration;
    std::unordered_map<const SubgraphInfo*, std::vector<SubgraphInfo*>> mDerivations;
    std::vector<SubgraphInfo*> mNone;
};

}  // namespace qavren::compiler
