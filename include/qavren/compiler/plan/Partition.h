#pragma once

// The grouping of a graph's layers into partitions: sets of layers on one target that run as one
// unit, scheduled in dependency order, and the builders that form them level by level.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/SmallVector.h"
#include "qavren/compiler/plan/SubgraphInfo.h"
#include "qavren/compiler/plan/TargetInfo.h"
#include "qavren/target/ExecutionHints.h"

namespace qavren::qir {
class Graph;
class Layer;
class LayerList;
}  // namespace qavren::qir

namespace qavren::compiler {

class TargetEvaluator;

/// The target chosen for every layer of a graph; a null target for a layer nobody can run.
using TargetAssignment = std::unordered_map<const qir::Layer*, TargetInfo>;

/// The planner's tracer: a message of level at most kThreshold is logged at INFO when the printer
/// ends, any other is dropped.
template <int kThreshold>
class InfoPrinter {
public:
    /// Whether a message of `level` is logged.
    static constexpr bool Prints(int level) { return level <= kThreshold; }

    InfoPrinter(const char* file, int line, int level) : mEnabled(Prints(level)) {
        if (mEnabled) {
            mText << file << ":" << line << "] ";
        }
    }
    InfoPrinter(const InfoPrinter&) = delete;
    InfoPrinter& operator=(const InfoPrinter&) = delete;
    ~InfoPrinter() {
        if (mEnabled) {
            QAVREN_LOG(INFO) << mText.str();
        }
    }

    std::ostream& stream() { return mEnabled ? static_cast<std::ostream&>(mText) : mDiscard; }

private:
    bool mEnabled;
    std::ostringstream mText;
    NullStream mDiscard;
};

/// A trace of the planner; none is printed. The text of a dropped trace is never built: its
/// layers' descriptions cost a compile more than the partitioning.
#define QAVREN_PLAN_TRACE(level)                                                                  \
    for (bool traced = ::qavren::compiler::InfoPrinter<0>::Prints(level); traced; traced = false) \
    ::qavren::compiler::InfoPrinter<0>(__FILE__, __LINE__, level).stream()

/// Ends the process with `message` logged when `condition` fails: an internal inconsistency.
void PlanCheck(bool condition, const char* file, int line, std::string_view message);
#define QAVREN_PLAN_CHECK(condition, message) \
    ::qavren::compiler::PlanCheck(condition, __FILE__, __LINE__, message)

/// Layers of one graph on one target.
struct Partition {
    Partition(LayerSet layers, TargetInfo target) : layers(std::move(layers)), target(target) {}

    /// The list of its first layer; null for an empty partition.
    const qir::LayerList* GetParent() const;
    /// Holds a layer whose result shapes depend on the data.
    bool HasMutableShape() const;
    /// All layers lie in one list, and no tensor both enters and leaves the partition.
    bool Verify() const;

    bool operator==(const Partition& other) const {
        return target == other.target && layers == other.layers;
    }

    LayerSet layers;
    TargetInfo target;
    /// Its place in its list, from 0 in creation order.
    uint32_t index = 0;
};

/// A schedule number: 0 for a partition without input partitions, else one more than the
/// largest of theirs.
using ScheduleOrder = uint32_t;

/// The partitions of one graph, in creation order. A layer lies in one partition; layers join a
/// partition through AddLayer.
class PartitionList {
public:
    Partition* Insert(Partition&& partition);
    /// Adds a layer to a partition of the list.
    void AddLayer(Partition* partition, const qir::Layer* layer);

    /// The partitions of the target, in creation order.
    SmallVector<Partition*, 4> SelectBy(const TargetInfo& target) const;
    /// The partition holding the layer; null for none.
    Partition* SelectBy(const qir::Layer* layer) const;
    /// The partitions that produce what the partition reads, in creation order.
    std::vector<Partition*> GetInputPartition(const Partition& partition) const;

    const std::vector<std::unique_ptr<Partition>>& GetPartitions() const { return partitions; }
    size_t size() const { return partitions.size(); }
    bool empty() const { return partitions.empty(); }

private:
    std::vector<std::unique_ptr<Partition>> partitions;
    std::multimap<TargetInfo, Partition*> byTarget;
    std::unordered_map<const qir::Layer*, Partition*> byLayer;
};

/// The schedule order of every partition of a list, in one pass over the partitions' links. A
/// list whose partitions feed each other in a cycle is fatal.
class PartitionOrder {
public:
    explicit PartitionOrder(const PartitionList& list);

    ScheduleOrder at(const Partition* partition) const;
    /// The largest order among the partitions; nothing for none.
    std::optional<ScheduleOrder> GetLastScheduleOrder(const std::vector<Partition*>& set) const;

private:
    std::unordered_map<const Partition*, ScheduleOrder> mOrders;
};

/// Hands out groups of layers until an empty group.
template <typename Group>
class TraversalBaseT {
public:
    virtual ~TraversalBaseT() = default;

    virtual Group Next() = 0;
    virtual Group End() const { return Group(); }
    /// False stops the walk.
    virtual bool OnComplete(const Group& group) = 0;

    /// Calls `visit` for every group; whether the end was reached.
    template <typename Visit>
    bool ForEach(Visit&& visit) {
        for (Group group = Next(); group != End(); group = Next()) {
            visit(group);
            if (!OnComplete(group)) {
                return false;
            }
        }
        return true;
    }
};

using LayerGroup = SmallVector<const qir::Layer*, 4>;

/// Level 0 holds the layers that read no op result of the list; each further level the layers
/// that all earlier levels make ready. Within a level the layers keep the list's order.
std::multimap<int, const qir::Layer*> LevelBasedTraversal(
    const std::vector<const qir::Layer*>& layers);

/// For each layer of `layers`, the op-result operands whose producers are not in `done`.
std::vector<size_t> GetNotReadyOpResult(const std::vector<const qir::Layer*>& layers,
                                        const std::vector<const qir::Layer*>& done);

/// The levels of a graph's layers, one after the other. The graph outlives the traversal.
class LevelBasedLayerTraversal : public TraversalBaseT<LayerGroup> {
public:
    explicit LevelBasedLayerTraversal(const qir::Graph& graph);

    LayerGroup Next() override { return GetLayersOfLevel(mNextLevel++); }
    /// Removes the group's layers; false when one of them was not there.
    bool OnComplete(const LayerGroup& group) override;
    LayerGroup GetLayersOfLevel(int level) const;

private:
    const qir::Graph& mGraph;
    std::multimap<int, const qir::Layer*> mLevels;
    int mNextLevel = 0;
};

/// Forms the partitions of one graph. Used once. The graph and the assignment outlive it.
class PartitionBuilderBase {
public:
    /// Every layer of the graph must have an entry in the assignment.
    PartitionBuilderBase(const qir::Graph& graph, const TargetAssignment& assignment);
    virtual ~PartitionBuilderBase();

    PartitionList Build() { return BuildImpl(graph, assignment); }

    /// Walks the graph level by level.
    virtual PartitionList BuildImpl(const qir::Graph& graph, const TargetAssignment& assignment);
    /// The partition that a single-layer partition joins, alone in the list; none when it starts
    /// a partition of its own.
    virtual std::vector<Partition*> GetMergeCandidate(const Partition& single) const = 0;

    /// Places the layers of one level.
    void Process(const TargetAssignment& assignment, const LayerGroup& level);
    /// The first candidate; null for none.
    Partition* EvaluateMergeCandidate(const Partition& single,
                                      std::vector<Partition*> candidates) const;
    /// Input partitions scheduled before their readers, and every partition sound; fatal at the
    /// first failure.
    bool Verify() const;

    size_t GetNumberOfTargetInfo() const;
    std::map<TargetInfo, LayerSet> MakeTargetInfoToLayerVecMap() const;

protected:
    /// A partition's schedule order and links, kept up to date as layers join.
    struct Node {
        ScheduleOrder order = 0;
        std::vector<uint32_t> inputs;
        std::vector<uint32_t> consumers;
        /// Holds a layer whose result shapes depend on the data.
        bool mutableShape = false;
        /// Holds Wait and Wake layers alone.
        bool onlySynchronization = true;
        /// Where the search finds the partition now.
        int64_t key = 0;
        int64_t value = 0;
    };

    /// The partitions the layer reads from, other than `self`, in creation order.
    std::vector<Partition*> InputPartitionsOf(const qir::Layer& layer, const Partition* self) const;
    /// The first same-key partition that can take a layer whose latest input partition has order
    /// `latest`, preferring one of `inputs`, as the merge rule asks.
    Partition* FindMergeTarget(int64_t key, const std::vector<Partition*>& inputs,
                               std::optional<ScheduleOrder> latest) const;
    /// The key a partition is searched under; layers join partitions of their own key only.
    virtual int64_t KeyOf(const Partition& partition) const;
    /// What a partition offers the search: its order, or -1 when it takes no layer.
    virtual int64_t SearchValueOf(const Node& node) const;

    const qir::Graph& graph;
    const TargetAssignment& assignment;
    PartitionList list;
    uint64_t generation = 0;
    /// One per partition of the list, by index.
    std::vector<Node> nodes;

private:
    class SearchIndex;

    Partition* Start(const qir::Layer* layer, const TargetInfo& target);
    void Join(Partition* partition, const qir::Layer* layer);
    void Link(uint32_t producer, uint32_t consumer);
    void Refresh(uint32_t index);

    std::shared_ptr<const GraphIndex> graphIndex;
    std::unique_ptr<std::map<int64_t, SearchIndex>> search;
};

/// One partition of every layer when all layers share a target and no shape depends on the data;
/// else no partition.
class TrivialPartitionBuilder : public PartitionBuilderBase {
public:
    using PartitionBuilderBase::PartitionBuilderBase;

    static bool IsTrivialGraph(const qir::Graph& graph, const TargetAssignment& assignment);

    PartitionList BuildImpl(const qir::Graph& graph, const TargetAssignment& assignment) override;
    /// Never asked: fatal.
    std::vector<Partition*> GetMergeCandidate(const Partition& single) const override;
};

/// A layer joins a partition of its own target that produces one of its inputs and is scheduled
/// no earlier than its latest input partition; failing that, any such partition of its target;
/// failing that, it starts a partition. An output layer joins its producer's partition.
class PartitionBuilder : public PartitionBuilderBase {
public:
    using PartitionBuilderBase::PartitionBuilderBase;

    std::vector<Partition*> GetMergeCandidate(const Partition& single) const override;
};

/// As PartitionBuilder, within the hinted group of the layer; a partition's group is that of its
/// last layer, and one of Wait and Wake layers alone is not held to the schedule.
class HintPartitionBuilder : public PartitionBuilder {
public:
    /// The hints outlive the builder.
    HintPartitionBuilder(const qir::Graph& graph, const TargetAssignment& assignment,
                         const ExecutionHints& hints)
        : PartitionBuilder(graph, assignment), hints(&hints) {}

protected:
    int64_t KeyOf(const Partition& partition) const override;
    int64_t SearchValueOf(const Node& node) const override;

private:
    const ExecutionHints* hints;
};

/// Chooses the targets of a graph's layers and groups them into subgraph informations.
class SubgraphInfoBuilder {
public:
    using Result = std::vector<std::pair<SubgraphInfo, ScheduleOrder>>;

    /// The targets and hints outlive the builder.
    SubgraphInfoBuilder(const SmallVector<TargetInfo, 6>& targets, const ExecutionHints* hints)
        : targets(targets), hints(hints) {}

    /// Finalised informations by ascending schedule order; empty when some layer has no target.
    Result Build(const qir::Graph& graph);
    Result BuildFromPartition(const PartitionList& list);

    /// For each layer in order, the choice of the first evaluator that makes one; a null target
    /// when none does.
    static TargetAssignment AssignTargetInfoBy(const qir::Graph& graph,
                                               std::initializer_list<TargetEvaluator*> evaluators);

private:
    SmallVector<TargetInfo, 6> targets;
    const ExecutionHints* hints;
};

}  // namespace qavren::compiler
