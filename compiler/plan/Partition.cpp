/*
 * Divides a graph's layers into partitions that each run on one target, and turns them into
 * finalized subgraph informations sorted by schedule order. SubgraphInfoBuilder assigns the
 * targets, then lets the hint, trivial or level-wise builder make the partitions. The level-wise
 * path takes the graph level by level and lets each layer either join a partition that closes no
 * cycle or start a new one. A partition's position in the list is also its index in the builder's
 * nodes and search trees, so the three must grow together. Before the list is handed out, it is
 * ordered again from scratch and checked.
 */
#include "qavren/compiler/plan/Partition.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "qavren/compiler/plan/GraphQueries.h"
#include "qavren/compiler/plan/TargetEvaluator.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::compiler {
namespace {

// Lies below any schedule order, so a partition with this value is not found by a search whose
// bound is an order.
constexpr int64_t kNotSearchable = std::numeric_limits<int64_t>::min();
// Meets whatever bound a search asks for, so the order of the partition no longer matters.
constexpr int64_t kAnySchedule = std::numeric_limits<int64_t>::max();

bool IsSynchronization(const qir::Layer& layer) {
    return layer.GetKind() == qir::Layer::Kind::WaitLayer ||
           layer.GetKind() == qir::Layer::Kind::WakeLayer;
}

// Null when the tensor is not the result of a layer, as with graph inputs and constants; callers
// treat such operands as no dependency.
const qir::Layer* ProducerOf(const qir::Use& use) {
    const auto* const result = qir::dyn_cast<qir::OpResult>(use.GetDefTensor());
    return result != nullptr ? result->GetOwner() : nullptr;
}

// Ordering by index instead of by address gives the same result on each run. Equal pointers share
// an index and so end up adjacent, which is what std::unique needs. The partitions must come from
// one list, since indexes are unique only there.
void SortByIndex(std::vector<Partition*>& partitions) {
    std::ranges::sort(partitions,
                      [](const Partition* a, const Partition* b) { return a->index < b->index; });
    partitions.erase(std::unique(partitions.begin(), partitions.end()), partitions.end());
}

}  // namespace

// Does not return when the condition is false: std::abort ends the process without unwinding, so
// code after a check may rely on its condition.
void PlanCheck(bool condition, const char* file, int line, std::string_view message) {
    if (!condition) {
        { InfoPrinter<3>(file, line, 0).stream() << message; }
        std::abort();
    }
}

// Reads the parent off the first layer alone. That speaks for the whole partition only while its
// layers share one parent, which Verify tests.
const qir::LayerList* Partition::GetParent() const {
    return layers.empty() ? nullptr : (*layers.begin())->GetParent();
}

bool Partition::HasMutableShape() const {
    return std::ranges::any_of(
        layers, [](const qir::Layer* layer) { return compiler::HasMutableShape(*layer); });
}

// Holds when the layers share one parent list and no tensor is both a virtual input and a virtual
// output of the subgraph they form. An empty partition passes.
bool Partition::Verify() const {
    if (layers.empty()) {
        return true;
    }
    const qir::LayerList* const parent = GetParent();
    if (!std::ranges::all_of(layers,
                             [&](const qir::Layer* l) { return l->GetParent() == parent; })) {
        return false;
    }
    // Built for this test alone; the partition itself stays as it is.
    SubgraphInfo info(layers, target);
    info.Finalize();
    for (const TensorInfo* tensor : info.GetTensors().Sorted()) {
        if (tensor->virtualInput && tensor->virtualOutput) {
            return false;
        }
    }
    return true;
}

// Partitions are held through unique_ptr, so the pointers kept in both lookups and returned to
// callers stay valid when the vector grows.
Partition* PartitionList::Insert(Partition&& partition) {
    partitions.push_back(std::make_unique<Partition>(std::move(partition)));
    Partition* const stored = partitions.back().get();
    // The index is the position in the list: the third partition inserted gets 2. PartitionOrder
    // and the builders index their own vectors with it.
    stored->index = static_cast<uint32_t>(partitions.size() - 1);
    byTarget.emplace(stored->target, stored);
    // A layer that already belongs to a partition stays mapped to that first one, because
    // try_emplace does not overwrite.
    for (const qir::Layer* layer : stored->layers) {
        byLayer.try_emplace(layer, stored);
    }
    return stored;
}

// Layers must be added here and not straight into the set, or SelectBy would not find them. The
// lookup by target needs no update, as the partition's target stays the same.
void PartitionList::AddLayer(Partition* partition, const qir::Layer* layer) {
    partition->layers.insert(layer);
    byLayer.try_emplace(layer, partition);
}

SmallVector<Partition*, 4> PartitionList::SelectBy(const TargetInfo& target) const {
    SmallVector<Partition*, 4> selected;
    const auto [first, last] = byTarget.equal_range(target);
    for (auto entry = first; entry != last; ++entry) {
        selected.push_back(entry->second);
    }
    return selected;
}

Partition* PartitionList::SelectBy(const qir::Layer* layer) const {
    const auto entry = byLayer.find(layer);
    return entry != byLayer.end() ? entry->second : nullptr;
}

// Works the edges out of the operands on each call instead of storing them. The result holds each
// producing partition once, in index order, and leaves out the partition itself.
std::vector<Partition*> PartitionList::GetInputPartition(const Partition& partition) const {
    std::vector<Partition*> inputs;
    for (const qir::Layer* layer : partition.layers) {
        for (const qir::Use& use : layer->GetOperands()) {
            const qir::Layer* const producer = ProducerOf(use);
            if (producer == nullptr || partition.layers.contains(producer)) {
                continue;
            }
            // Producers that no partition holds are passed over, so the list may still be
            // incomplete.
            if (Partition* const source = SelectBy(producer)) {
                inputs.push_back(source);
            }
        }
    }
    SortByIndex(inputs);
    return inputs;
}

// Topological sort in which a partition's order is the length of the longest path leading to it.
// If A feeds B and C, and B feeds C, the orders are 0, 1 and 2: C waits for B although it also
// reads A.
PartitionOrder::PartitionOrder(const PartitionList& list) {
    const auto& partitions = list.GetPartitions();
    std::vector<std::vector<uint32_t>> consumers(partitions.size());
    std::vector<size_t> pending(partitions.size(), 0);
    std::vector<ScheduleOrder> orders(partitions.size(), 0);
    for (const auto& partition : partitions) {
        // The inputs come without duplicates, so each edge is counted once here and taken off once
        // below.
        for (const Partition* input : list.GetInputPartition(*partition)) {
            consumers[input->index].push_back(partition->index);
            ++pending[partition->index];
        }
    }
    std::deque<uint32_t> ready;
    for (uint32_t index = 0; index < partitions.size(); ++index) {
        if (pending[index] == 0) {
            ready.push_back(index);
        }
    }
    size_t ordered = 0;
    while (!ready.empty()) {
        const uint32_t index = ready.front();
        ready.pop_front();
        // The order is final at this point, because a partition becomes ready only after the last
        // of its inputs has been handled.
        mOrders.emplace(partitions[index].get(), orders[index]);
        ++ordered;
        for (const uint32_t consumer : consumers[index]) {
            orders[consumer] = std::max(orders[consumer], orders[index] + 1);
            if (--pending[consumer] == 0) {
                ready.push_back(consumer);
            }
        }
    }
    // Partitions on a cycle, and those behind it, keep a pending count above zero and do not reach
    // the queue, so a shortfall here means a cycle.
    QAVREN_PLAN_CHECK(ordered == partitions.size(), "Check failed: changed");
}

ScheduleOrder PartitionOrder::at(const Partition* partition) const {
    return mOrders.at(partition);
}

// An empty set gives no value, which keeps it apart from a set whose last order is 0.
std::optional<ScheduleOrder> PartitionOrder::GetLastScheduleOrder(
    const std::vector<Partition*>& set) const {
    std::optional<ScheduleOrder> last;
    for (const Partition* partition : set) {
        last = std::max(last.value_or(0), at(partition));
    }
    return last;
}

// Puts each layer one level after the last of its producers. An operand produced outside `layers`
// is counted as pending but not cleared, so its reader gets no level; the list should therefore
// hold the producers too.
std::multimap<int, const qir::Layer*> LevelBasedTraversal(
    const std::vector<const qir::Layer*>& layers) {
    std::unordered_map<const qir::Layer*, size_t> positions;
    for (size_t index = 0; index < layers.size(); ++index) {
        positions.emplace(layers[index], index);
    }
    // Readiness: the op-result operand slots not yet produced by a processed layer.
    std::vector<size_t> pending(layers.size(), 0);
    std::vector<size_t> level;
    for (size_t index = 0; index < layers.size(); ++index) {
        for (const qir::Use& use : layers[index]->GetOperands()) {
            // Counts slots, not producers: a layer that reads one result twice starts at 2, and
            // the two uses of that result take it back to 0 below.
            pending[index] += ProducerOf(use) != nullptr ? 1 : 0;
        }
        if (pending[index] == 0) {
            level.push_back(index);
        }
    }
    std::multimap<int, const qir::Layer*> levels;
    for (int number = 0; !level.empty(); ++number) {
        std::vector<size_t> next;
        for (const size_t index : level) {
            levels.emplace(number, layers[index]);
            for (const qir::OpResult& result : layers[index]->GetResults()) {
                for (const qir::Use& use : result.GetUses()) {
                    const auto reader = positions.find(use.GetUser());
                    // The count reaches zero once, so a layer enters `next` a single time.
                    if (reader != positions.end() && --pending[reader->second] == 0) {
                        next.push_back(reader->second);
                    }
                }
            }
        }
        // Restores the order of `layers` within the level, which would otherwise depend on the
        // order of the uses. The multimap keeps equal keys in insertion order, so readers of a
        // level see the same sequence.
        std::ranges::sort(next);
        level = std::move(next);
    }
    return levels;
}

// The result runs parallel to `layers`. A producer that is read twice counts twice, as in the
// pending counts of LevelBasedTraversal.
std::vector<size_t> GetNotReadyOpResult(const std::vector<const qir::Layer*>& layers,
                                        const std::vector<const qir::Layer*>& done) {
    const std::unordered_map<const qir::Layer*, bool> isDone = [&] {
        std::unordered_map<const qir::Layer*, bool> map;
        for (const qir::Layer* layer : done) {
            map.emplace(layer, true);
        }
        return map;
    }();
    std::vector<size_t> notReady;
    notReady.reserve(layers.size());
    for (const qir::Layer* layer : layers) {
        size_t count = 0;
        for (const qir::Use& use : layer->GetOperands()) {
            const qir::Layer* const producer = ProducerOf(use);
            count += producer != nullptr && !isDone.contains(producer) ? 1 : 0;
        }
        notReady.push_back(count);
    }
    return notReady;
}

LevelBasedLayerTraversal::LevelBasedLayerTraversal(const qir::Graph& graph) : mGraph(graph) {
    std::vector<const qir::Layer*> layers;
    layers.reserve(graph.GetLayers().size());
    for (const qir::Layer& layer : graph) {
        layers.push_back(&layer);
    }
    mLevels = LevelBasedTraversal(layers);
}

// A level that does not exist gives an empty group.
LayerGroup LevelBasedLayerTraversal::GetLayersOfLevel(int level) const {
    LayerGroup group;
    const auto [first, last] = mLevels.equal_range(level);
    for (auto entry = first; entry != last; ++entry) {
        group.push_back(entry->second);
    }
    return group;
}

// Takes the group's layers out of their level and reports whether all of them were found there. A
// layer from another level, or one named twice, makes the result false.
bool LevelBasedLayerTraversal::OnComplete(const LayerGroup& group) {
    // The group is the level handed out last.
    const std::unordered_set<const qir::Layer*> members(group.begin(), group.end());
    const auto [first, last] = mLevels.equal_range(mNextLevel - 1);
    size_t removed = 0;
    for (auto entry = first; entry != last;) {
        if (members.contains(entry->second)) {
            // Erasing from a multimap invalidates only the erased entry, so `last` stays usable,
            // and the returned iterator continues the walk.
            entry = mLevels.erase(entry);
            ++removed;
        } else {
            ++entry;
        }
    }
    return removed == group.size();
}

/// The largest search value over the partitions of one key, by partition index, so that the
/// first partition with a value of at least some bound is found in logarithmic time.
class PartitionBuilderBase::SearchIndex {
public:
    // The tree is stored flat: the root is node 1, the children of node n are 2n and 2n + 1, and
    // index i has its leaf at mCapacity + i. With a capacity of 4, index 2 sits at node 6, and the
    // update goes on through nodes 3 and 1.
    void Set(size_t index, int64_t value) {
        if (index >= mCapacity) {
            Grow(index + 1);
        }
        size_t node = mCapacity + index;
        mTree[node] = value;
        for (node /= 2; node >= 1; node /= 2) {
            // Taken from both children instead of only raised, because a new value may be lower
            // than the old one, as when a partition stops being searchable.
            mTree[node] = std::max(mTree[2 * node], mTree[2 * node + 1]);
        }
    }

    // Goes left whenever the left half holds a large enough value, which yields the lowest index.
    // For the leaves 3, 1, 5, 7 and a bound of 4, the left half has at most 3, so the walk goes
    // right, then left to 5, and returns index 2.
    std::optional<size_t> FirstAtLeast(int64_t bound) const {
        if (mCapacity == 0 || mTree[1] < bound) {
            return std::nullopt;
        }
        size_t node = 1;
        while (node < mCapacity) {
            node = mTree[2 * node] >= bound ? 2 * node : 2 * node + 1;
        }
        return node - mCapacity;
    }

private:
    // Doubling keeps the capacity a power of two, which puts all leaves at the same depth. Setting
    // index 5 in an empty tree asks for 6 places and gets 8.
    void Grow(size_t size) {
        size_t capacity = std::max<size_t>(1, mCapacity);
        while (capacity < size) {
            capacity *= 2;
        }
        // Leaves that are not copied below stay unsearchable, so an index that was never set is
        // not returned for a bound that is an order.
        std::vector<int64_t> tree(2 * capacity, kNotSearchable);
        for (size_t index = 0; index < mCapacity; ++index) {
            tree[capacity + index] = mTree[mCapacity + index];
        }
        // Runs downwards so that both children are ready before their parent. With a capacity of 1
        // the only leaf is also the root, and the loop does nothing.
        for (size_t node = capacity - 1; node >= 1; --node) {
            tree[node] = std::max(tree[2 * node], tree[2 * node + 1]);
        }
        mTree = std::move(tree);
        mCapacity = capacity;
    }

    // Number of leaves: zero before the first Set, then a power of two.
    size_t mCapacity = 0;
    // Twice mCapacity in size once grown; element 0 is unused.
    std::vector<int64_t> mTree;
};

PartitionBuilderBase::PartitionBuilderBase(const qir::Graph& graph,
                                           const TargetAssignment& assignment)
    : graph(graph),
      assignment(assignment),
      graphIndex(std::make_shared<const GraphIndex>(graph)),
      search(std::make_unique<std::map<int64_t, SearchIndex>>()) {
    for (const qir::Layer& layer : graph) {
        QAVREN_PLAN_CHECK(assignment.contains(&layer), "Check failed: map.find(&e) != map.end()");
    }
}

// Defined here, after SearchIndex, because destroying the map behind `search` needs the complete
// type.
PartitionBuilderBase::~PartitionBuilderBase() = default;

PartitionList PartitionBuilderBase::BuildImpl(const qir::Graph& graph,
                                              const TargetAssignment& assignment) {
    LevelBasedLayerTraversal traversal(graph);
    traversal.ForEach([&](const LayerGroup& level) { Process(assignment, level); });
    QAVREN_PLAN_CHECK(Verify(), "Check failed: Verify()");
    QAVREN_PLAN_TRACE(2) << fmt::format(
        "PartitionBuilderBase: Use {} targets to create {} "
        "partition(s)",
        GetNumberOfTargetInfo(), list.size());
    // Moves the list out while the nodes and search trees still describe it, so a builder is good
    // for one build.
    return std::move(list);
}

// Layers are placed one after another, so a layer can join a partition that an earlier layer of
// the same level has just started.
void PartitionBuilderBase::Process(const TargetAssignment& assignment, const LayerGroup& level) {
    for (const qir::Layer* layer : level) {
        const TargetInfo target = assignment.at(layer);
        // A partition of one layer that is not in the list; it only serves to ask for candidates
        // and to compute the key.
        LayerSet single = MakeLayerSet(graphIndex);
        single.insert(layer);
        const Partition alone(std::move(single), target);
        Partition* const chosen = EvaluateMergeCandidate(alone, GetMergeCandidate(alone));
        if (chosen != nullptr) {
            QAVREN_PLAN_CHECK(chosen->GetParent() == layer->GetParent(),
                              "Partition verification failed.\n");
            Join(chosen, layer);
        } else {
            Start(layer, target);
        }
    }
    ++generation;
}

// Takes the first candidate, so the order in which GetMergeCandidate returns them is an order of
// preference. No candidate means that the layer starts a partition.
Partition* PartitionBuilderBase::EvaluateMergeCandidate(const Partition&,
                                                        std::vector<Partition*> candidates) const {
    return candidates.empty() ? nullptr : candidates.front();
}

// The counterpart of PartitionList::GetInputPartition for one layer that may not be in a partition
// yet. A null `self` excludes nothing.
std::vector<Partition*> PartitionBuilderBase::InputPartitionsOf(const qir::Layer& layer,
                                                                const Partition* self) const {
    std::vector<Partition*> inputs;
    for (const qir::Use& use : layer.GetOperands()) {
        const qir::Layer* const producer = ProducerOf(use);
        Partition* const source = producer != nullptr ? list.SelectBy(producer) : nullptr;
        if (source != nullptr && source != self) {
            inputs.push_back(source);
        }
    }
    SortByIndex(inputs);
    return inputs;
}

// Where search values are schedule orders, asking for at least the latest input's order prevents
// cycles. If the layer reads partitions of orders 1 and 2, a partition of order 1 is refused,
// since it may feed the one of order 2. One of order 2 or more cannot lead to an input, as orders
// rise along each edge.
Partition* PartitionBuilderBase::FindMergeTarget(int64_t key, const std::vector<Partition*>& inputs,
                                                 std::optional<ScheduleOrder> latest) const {
    const auto index = search->find(key);
    if (index == search->end()) {
        return nullptr;
    }
    // A layer without inputs can join any searchable partition with its key.
    const int64_t bound = latest.has_value() ? int64_t{*latest} : 0;
    // Leaves are numbered by list index in the tree of each key, so the result can be used
    // directly on the list.
    const std::optional<size_t> first = index->second.FirstAtLeast(bound);
    if (!first.has_value()) {
        return nullptr;
    }
    // The candidates in list order, those among the inputs moved to the front by exchanging the
    // first outsider with the last insider: the first candidate when it is an input, else the
    // last input that is a candidate, else the first candidate.
    Partition* const front = list.GetPartitions()[*first].get();
    Partition* lastInput = nullptr;
    // The inputs are in index order, so the last match has the highest index. With candidates 1, 4
    // and 6, the inputs 4 and 6 give 6, the inputs 1 and 6 give 1, and no matching input gives 1.
    for (Partition* input : inputs) {
        const Node& node = nodes[input->index];
        if (node.key == key && node.value >= bound) {
            if (input == front) {
                return front;
            }
            lastInput = input;
        }
    }
    return lastInput != nullptr ? lastInput : front;
}

int64_t PartitionBuilderBase::KeyOf(const Partition& partition) const {
    return partition.target.GetRank();
}

// One layer of mutable shape keeps the whole partition from being found, so no further layer joins
// it through the search.
int64_t PartitionBuilderBase::SearchValueOf(const Node& node) const {
    return node.mutableShape ? kNotSearchable : int64_t{node.order};
}

Partition* PartitionBuilderBase::Start(const qir::Layer* layer, const TargetInfo& target) {
    LayerSet layers = MakeLayerSet(graphIndex);
    layers.insert(layer);
    const std::vector<Partition*> inputs = InputPartitionsOf(*layer, nullptr);
    Partition* const partition = list.Insert(Partition(std::move(layers), target));
    // Grows together with the list, so the new node has the partition's index. The reference below
    // stays valid because Link and Refresh add no nodes.
    nodes.emplace_back();
    Node& node = nodes.back();
    node.mutableShape = HasMutableShape(*layer);
    node.onlySynchronization = IsSynchronization(*layer);
    // Set before the first Refresh, including those reached through Link, so that Refresh finds no
    // change of key and clears nothing under a wrong one.
    node.key = KeyOf(*partition);
    node.value = kNotSearchable;
    for (const Partition* input : inputs) {
        Link(input->index, partition->index);
    }
    // Needed even after the links: a partition without inputs is not raised by Link and would stay
    // out of the search.
    Refresh(partition->index);
    return partition;
}

void PartitionBuilderBase::Join(Partition* partition, const qir::Layer* layer) {
    // Comes first, because KeyOf may depend on the layers and must see the new one when Refresh
    // runs.
    list.AddLayer(partition, layer);
    Node& node = nodes[partition->index];
    node.mutableShape = node.mutableShape || HasMutableShape(*layer);
    node.onlySynchronization = node.onlySynchronization && IsSynchronization(*layer);
    for (const Partition* input : InputPartitionsOf(*layer, partition)) {
        Link(input->index, partition->index);
    }
    // The flags or the key may have changed even if no order rose.
    Refresh(partition->index);
}

// Records the edge once and raises the consumer and everything behind it as far as needed. If A
// feeds B and D, and B feeds C, the orders are 0, 1, 1 and 2 for A, B, D and C; linking D to B
// then raises B to 2 and C to 3.
void PartitionBuilderBase::Link(uint32_t producer, uint32_t consumer) {
    std::vector<uint32_t>& inputs = nodes[consumer].inputs;
    if (std::ranges::find(inputs, producer) != inputs.end()) {
        return;
    }
    inputs.push_back(producer);
    nodes[producer].consumers.push_back(consumer);
    // Orders only grow while layers join, so raising the readers of a raised partition keeps
    // every order one above the largest of its inputs. In a cycle they would grow without end.
    std::deque<std::pair<uint32_t, ScheduleOrder>> raised{{consumer, nodes[producer].order + 1}};
    while (!raised.empty()) {
        const auto [index, order] = raised.front();
        raised.pop_front();
        // Already late enough, and so are its readers, so the walk can stop on this path.
        if (nodes[index].order >= order) {
            continue;
        }
        // Without a cycle the longest path over n partitions gives an order of n - 1 at most, so a
        // larger value than the node count proves a cycle and ends the growth.
        QAVREN_PLAN_CHECK(order <= nodes.size(), "Check failed: changed");
        nodes[index].order = order;
        Refresh(index);
        for (const uint32_t reader : nodes[index].consumers) {
            raised.emplace_back(reader, order + 1);
        }
    }
}

// Must run after each change to a node's order, flags or key, since FindMergeTarget trusts the
// stored values.
void PartitionBuilderBase::Refresh(uint32_t index) {
    Node& node = nodes[index];
    const int64_t key = KeyOf(*list.GetPartitions()[index]);
    // The entry under the old key is cleared first, so a partition can be found under one key
    // only.
    if (key != node.key) {
        (*search)[node.key].Set(index, kNotSearchable);
        node.key = key;
    }
    node.value = SearchValueOf(node);
    (*search)[key].Set(index, node.value);
}

// Returns true or does not return: a failed check aborts. Building the PartitionOrder already
// rules out cycles.
bool PartitionBuilderBase::Verify() const {
    const PartitionOrder order(list);
    for (const auto& partition : list.GetPartitions()) {
        for (const Partition* input : list.GetInputPartition(*partition)) {
            if (order.at(input) >= order.at(partition.get())) {
                QAVREN_PLAN_CHECK(false, fmt::format("ScheduleOrder verification failed. {} <= max "
                                                     "order{} \n",
                                                     order.at(partition.get()), order.at(input)));
            }
        }
        QAVREN_PLAN_CHECK(partition->Verify(), "Partition verification failed.\n");
    }
    return true;
}

size_t PartitionBuilderBase::GetNumberOfTargetInfo() const {
    std::vector<TargetInfo> distinct;
    for (const auto& [layer, target] : assignment) {
        if (std::ranges::find(distinct, target) == distinct.end()) {
            distinct.push_back(target);
        }
    }
    return distinct.size();
}

std::map<TargetInfo, LayerSet> PartitionBuilderBase::MakeTargetInfoToLayerVecMap() const {
    std::map<TargetInfo, LayerSet> layers;
    for (const qir::Layer& layer : graph) {
        const TargetInfo target = assignment.at(&layer);
        // The new set is used only for the first layer of a target; later layers go into the one
        // that is there.
        layers.try_emplace(target, MakeLayerSet(graphIndex)).first->second.insert(&layer);
    }
    return layers;
}

// True when the layers share a single target and the graph is fixed. One differing target is
// enough to end the search.
bool TrivialPartitionBuilder::IsTrivialGraph(const qir::Graph& graph,
                                             const TargetAssignment& assignment) {
    std::optional<TargetInfo> shared;
    for (const qir::Layer& layer : graph) {
        const TargetInfo target = assignment.at(&layer);
        if (shared.has_value() && !(*shared == target)) {
            return false;
        }
        shared = target;
    }
    return IsFixedGraph(graph);
}

// An empty list tells the caller that the graph is not trivial, and Build then goes on to the
// level-wise builder.
PartitionList TrivialPartitionBuilder::BuildImpl(const qir::Graph& graph,
                                                 const TargetAssignment& assignment) {
    PartitionList trivial;
    if (!IsTrivialGraph(graph, assignment)) {
        return trivial;
    }
    QAVREN_PLAN_TRACE(2) << "TrivialPartitionBuilder: Found a trivial (i.e., fixed + same target) "
                            "graph";
    LayerSet layers = MakeLayerSet(graph);
    TargetInfo target;
    for (const qir::Layer& layer : graph) {
        // The layers come in position order: each goes last, after one comparison.
        layers.insert(layers.end(), &layer);
        target = assignment.at(&layer);
    }
    trivial.Insert(Partition(std::move(layers), target));
    return trivial;
}

// BuildImpl of this class makes its one partition directly and asks for no candidates.
std::vector<Partition*> TrivialPartitionBuilder::GetMergeCandidate(const Partition&) const {
    QAVREN_LOG(FATAL) << "virtual std::vector<Partition*> TrivialPartitionBuilder::"
                         "GetMergeCandidate(const Partition&) const unimplemented ";
    return {};
}

std::vector<Partition*> PartitionBuilder::GetMergeCandidate(const Partition& single) const {
    const qir::Layer& layer = **single.layers.begin();
    const std::vector<Partition*> inputs = InputPartitionsOf(layer, nullptr);
    // An output layer follows the partitions that produce its operands, whatever its own target,
    // their orders or their shapes. If it reads no layer result the list is empty, and it starts
    // its own partition.
    if (layer.GetKind() == qir::Layer::Kind::OutputLayer) {
        return inputs;
    }
    std::optional<ScheduleOrder> latest;
    for (const Partition* input : inputs) {
        latest = std::max(latest.value_or(0), nodes[input->index].order);
    }
    Partition* const chosen = FindMergeTarget(KeyOf(single), inputs, latest);
    if (chosen == nullptr) {
        return {};
    }
    return {chosen};
}

// The group fills the low eight bits and the rank the bits above, so two pairs cannot share a key:
// rank 2 with group 3 gives 2 * 256 + 3 = 515. The group is that of the last layer, so a joining
// layer can change the key, which Refresh handles.
int64_t HintPartitionBuilder::KeyOf(const Partition& partition) const {
    const uint8_t group =
        partition.layers.empty() ? uint8_t{0} : hints->GetGroupId(**partition.layers.rbegin());
    return (int64_t{partition.target.GetRank()} << 8) | group;
}

int64_t HintPartitionBuilder::SearchValueOf(const Node& node) const {
    if (node.mutableShape) {
        return kNotSearchable;
    }
    // A partition of only wait and wake layers accepts a layer whatever the orders of its inputs;
    // the first other layer that joins ends this.
    return node.onlySynchronization ? kAnySchedule : int64_t{node.order};
}

// The evaluators are asked in the order given, and the first answer wins. A layer that none
// accepts is still entered, with a default target, so the result covers the whole graph and the
// caller has to test for such targets.
TargetAssignment SubgraphInfoBuilder::AssignTargetInfoBy(
    const qir::Graph& graph, std::initializer_list<TargetEvaluator*> evaluators) {
    TargetAssignment assignment;
    assignment.reserve(graph.GetLayers().size());
    for (const qir::Layer& layer : graph) {
        TargetInfo chosen;
        bool placed = false;
        for (TargetEvaluator* evaluator : evaluators) {
            if (const std::optional<TargetInfo> target = evaluator->Evaluate(layer)) {
                chosen = *target;
                placed = true;
                QAVREN_PLAN_TRACE(2)
                    << fmt::format("{} assigns {} to target {}", evaluator->GetName(),
                                   qir::Printing::PrettyLayer(layer, true), chosen.Name());
                break;
            }
        }
        if (!placed) {
            QAVREN_PLAN_TRACE(2) << fmt::format("[WARNING] {} cannot be done by any target",
                                                qir::Printing::PrettyLayer(layer, true));
        }
        assignment.emplace(&layer, chosen);
    }
    return assignment;
}

// Returns an empty result when some layer has no target; otherwise hints take precedence over the
// trivial case, and that over the level-wise builder.
SubgraphInfoBuilder::Result SubgraphInfoBuilder::Build(const qir::Graph& graph) {
    QAVREN_PLAN_CHECK(!graph.GetLayers().empty(), "Check failed: !graph.empty()");
    const AbleProcess able(targets, graph);
    PriorityBasedTargetEvaluator priority(able);
    // Stands in when no hints were given; `given` may refer to it, so it has to live until the end
    // of the function.
    const ExecutionHints none;
    const ExecutionHints& given = hints != nullptr ? *hints : none;
    HintTargetEvaluator hinted(able, given);
    const TargetAssignment assignment = AssignTargetInfoBy(graph, {&hinted, &priority});
    for (const auto& [layer, target] : assignment) {
        if (!target) {
            return {};
        }
    }
    // Hints skip the trivial builder, which would put all layers into one partition regardless of
    // their groups.
    if (!given.empty()) {
        HintPartitionBuilder builder(graph, assignment, given);
        const PartitionList partitions = builder.Build();
        QAVREN_PLAN_CHECK(!partitions.empty(), "hintPartitionList");
        return BuildFromPartition(partitions);
    }
    TrivialPartitionBuilder trivial(graph, assignment);
    const PartitionList partitions = trivial.Build();
    if (!partitions.empty()) {
        return BuildFromPartition(partitions);
    }
    PartitionBuilder builder(graph, assignment);
    const PartitionList levelWise = builder.Build();
    QAVREN_PLAN_CHECK(!levelWise.empty(), "PartitionBuilder");
    return BuildFromPartition(levelWise);
}

// Orders are computed anew from the finished list. Partitions that do not depend on each other may
// share one, so orders such as 0, 1, 1, 2 are normal.
SubgraphInfoBuilder::Result SubgraphInfoBuilder::BuildFromPartition(const PartitionList& list) {
    const PartitionOrder order(list);
    Result result;
    result.reserve(list.size());
    for (const auto& partition : list.GetPartitions()) {
        SubgraphInfo info(partition->layers, partition->target);
        info.Finalize();
        result.emplace_back(std::move(info), order.at(partition.get()));
    }
    // Stable, so that informations of equal order keep their partitions' order on every run.
    std::ranges::stable_sort(result,
                             [](const auto& a, const auto& b) { return a.second < b.second; });
    return result;
}

}  // namespace qavren::compiler
