/*
 * Puts the layers of a graph into an order in which definitions come before uses, by counting
 * unplaced operands and releasing a layer when its count reaches zero. Synchronization layers stay
 * where they are and split the list into paragraphs that are sorted one after the other. The
 * counts are made once for the whole graph and used up by the sort, so paragraphs must be handled
 * in list order and a linearizer sorts once. A composite is placed as one unit, with the operands
 * and results of its sub-layers standing for its own. A separate check then walks the finished
 * order.
 */
#include "qavren/qir/pass/GraphLinearizer.h"

#include <iterator>
#include <set>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass {
namespace {

/// Calls `function` on the layer, or, for a composite, on each of its sub-layers in order, at any
/// depth.
template <typename LayerType, typename Function>
void ForEachMember(LayerType& layer, Function&& function) {
    if (auto* const composite = dyn_cast<CompositeLayer>(&layer)) {
        for (auto& subLayer : composite->GetSubLayers()) {
            ForEachMember(subLayer, function);
        }
        return;
    }
    function(layer);
}

bool IsSynchronization(const Layer& layer) {
    return LayerAttr::Has(layer.GetKind(), LayerAttr::kSynchronization);
}

/// The layers of a paragraph that are ready to be placed, taken from the back or from the front.
/// Those readied at the same time, or that the ordering does not tell apart, keep the order in
/// which they became ready. Without an ordering that order alone decides: the list is a stack or
/// a queue, kept in a vector rather than a tree.
class ReadyList {
public:
    // The comparator keeps the addresses of the context and the ordering, so both must outlive the
    // list.
    ReadyList(const Context& context, const LayerOrdering& ordering, bool takeLast)
        : mEntries(Before{&context, &ordering, takeLast}),
          mOrdered(static_cast<bool>(ordering)),
          mTakeLast(takeLast) {}

    // One test serves both unordered modes: a queue advances mFirst and keeps its entries, while a
    // stack removes from the back and leaves mFirst at 0.
    bool empty() const { return mOrdered ? mEntries.empty() : mFirst == mReady.size(); }

    void Add(Layer* layer) {
        if (mOrdered) {
            mEntries.insert({layer, mNextSequence++});
        } else {
            mReady.push_back(layer);
        }
    }

    // The list must not be empty. If A, B and C became ready in that order and no ordering is
    // given, take-last returns C and take-first returns A.
    Layer* Take() {
        if (!mOrdered) {
            if (!mTakeLast) {
                return mReady[mFirst++];
            }
            Layer* const layer = mReady.back();
            mReady.pop_back();
            return layer;
        }
        const auto position = mTakeLast ? std::prev(mEntries.end()) : mEntries.begin();
        Layer* const layer = position->layer;
        mEntries.erase(position);
        return layer;
    }

private:
    struct Entry {
        Layer* layer;
        uint64_t sequence;
    };

    struct Before {
        const Context* context;
        const LayerOrdering* ordering;
        bool takeLast;

        /// With take-last the ordering's preferred layer must sit at the back.
        bool Prefers(const Entry& first, const Entry& second) const {
            // The arguments are swapped for take-last. If the ordering prefers B to A, then A
            // sorts before B, and B is at the back where Take picks it up.
            return takeLast ? (*ordering)(*context, second.layer, first.layer)
                            : (*ordering)(*context, first.layer, second.layer);
        }

        bool operator()(const Entry& first, const Entry& second) const {
            if (Prefers(first, second)) {
                return true;
            }
            if (Prefers(second, first)) {
                return false;
            }
            // Sequence numbers are unique, so no two entries compare as equivalent. A set drops an
            // equivalent entry, and that layer would be lost from the order.
            return first.sequence < second.sequence;
        }
    };

    std::set<Entry, Before> mEntries;
    uint64_t mNextSequence = 0;
    /// Without an ordering: the layers in the order they became ready, those before mFirst
    /// taken from the front already.
    std::vector<Layer*> mReady;
    size_t mFirst = 0;
    bool mOrdered;
    bool mTakeLast;
};

}  // namespace

bool GraphLinearizer::Linearize(Graph& graph) {
    // An empty ordering converts to false, which makes ReadyList go by arrival alone; with
    // take-last, the layer readied most recently is placed first.
    const LayerOrdering none;
    return Linearize(graph, none);
}

bool GraphLinearizer::Linearize(Graph& graph, const LayerOrdering& ordering) {
    GraphLinearizer linearizer(graph, ordering, true);
    // The check covers the whole list, including synchronization layers and uses across
    // paragraphs. After a failure, paragraphs sorted earlier keep their new order.
    return linearizer.Sort() && DefUseOrderChecker::Verify(graph);
}

GraphLinearizer::GraphLinearizer(Graph& graph, const LayerOrdering& ordering, bool takeLast)
    : mGraph(&graph), mOrdering(ordering), mTakeLast(takeLast) {
    mInDegree.reserve(graph.GetLayers().size());
    for (Layer& layer : graph) {
        if (isa<CompositeLayer>(layer)) {
            // Must be finished for the whole graph before counting starts, since the owner of an
            // operand may stand later in the list. Members of nested composites map to the
            // outermost one.
            ForEachMember(layer, [&](Layer& member) { mTopLevel.emplace(&member, &layer); });
        }
    }
    for (Layer& layer : graph) {
        uint32_t count = 0;
        ForEachMember(layer, [&](const Layer& member) {
            for (const Use& use : member.GetOperands()) {
                const auto* const result = dyn_cast<OpResult>(use.GetDefTensor());
                // Counts uses, not producers: a layer that reads one result twice gets 2, and the
                // sort subtracts twice. Inputs and constants do not count, nor do results passed
                // between members of the same composite.
                if (result != nullptr && GetTopLevel(result->GetOwner()) != &layer) {
                    ++count;
                }
            }
        });
        mInDegree.emplace(&layer, count);
    }
}

Layer* GraphLinearizer::GetTopLevel(Layer* layer) const {
    const auto found = mTopLevel.find(layer);
    return found != mTopLevel.end() ? found->second : layer;
}

bool GraphLinearizer::Sort() {
    LayerList& layers = mGraph->GetLayers();
    auto position = layers.begin();
    while (position != layers.end()) {
        if (IsSynchronization(*position)) {
            ++position;
            continue;
        }
        auto end = std::next(position);
        while (end != layers.end() && !IsSynchronization(*end)) {
            ++end;
        }
        if (!SortOneParagraph(position, end)) {
            return false;
        }
        // The paragraph's layers are moved to places before end, so end still marks the layer that
        // follows them.
        position = end;
    }
    return true;
}

bool GraphLinearizer::SortOneParagraph(LayerList::iterator first, LayerList::iterator end) {
    std::unordered_set<const Layer*> paragraph;
    paragraph.reserve(std::distance(first, end));
    ReadyList ready(mGraph->GetContext(), mOrdering, mTakeLast);
    for (auto position = first; position != end; ++position) {
        paragraph.insert(&*position);
        // Operands defined in earlier paragraphs have been subtracted already, so a layer that
        // depends on those alone starts out ready.
        if (mInDegree.at(&*position) == 0) {
            ready.Add(&*position);
        }
    }

    std::vector<Layer*> order;
    order.reserve(paragraph.size());
    while (!ready.empty()) {
        Layer* const layer = ready.Take();
        ForEachMember(*layer, [&](Layer& member) {
            for (OpResult& result : member.GetResults()) {
                for (const Use& use : result.GetUses()) {
                    Layer* const user = GetTopLevel(use.GetUser());
                    const auto degree = mInDegree.find(user);
                    // Uses inside a composite were left out of its count and must not be
                    // subtracted from it.
                    if (user == layer || degree == mInDegree.end()) {
                        continue;
                    }
                    QAVREN_CHECK_GT(degree->second, 0u);
                    // A user in a later paragraph is subtracted too but not added here; its own
                    // paragraph picks it up at the start.
                    if (--degree->second == 0 && paragraph.contains(user)) {
                        ready.Add(user);
                    }
                }
            }
        });
        order.push_back(layer);
    }

    // A cycle, or a need for a result from a later paragraph, leaves layers that never reach zero.
    // Nothing has been moved yet, so this paragraph keeps its old order.
    if (order.size() != paragraph.size()) {
        QAVREN_LOG(ERROR) << "The QIR layer order in the graph is not a valid order.";
        return false;
    }
    LayerList& layers = mGraph->GetLayers();
    for (Layer* layer : order) {
        // Each layer goes directly before end, behind those moved earlier. For A B C with the
        // order C A B, the list becomes A B C, then B C A, then C A B.
        layers.splice(end, layers, layer->getIterator());
    }
    return true;
}

bool DefUseOrderChecker::Verify(const Graph& graph) {
    DefUseOrderChecker checker(graph);
    // Most layers give one result.
    checker.mSeen.reserve(graph.GetLayers().size());
    checker.Visit();
    return checker.mOrderValid;
}

void DefUseOrderChecker::VisitLayer(const Layer& layer) {
    ForEachMember(layer, [&](const Layer& member) { VisitMember(member); });
}

void DefUseOrderChecker::VisitMember(const Layer& layer) {
    // The first violation settles the answer, so the remaining layers are skipped.
    if (!mOrderValid) {
        return;
    }
    for (const Use& use : layer.GetOperands()) {
        const Tensor* const tensor = use.GetDefTensor();
        if (isa<OpResult>(tensor) && !mSeen.contains(tensor->GetId())) {
            mOrderValid = false;
            return;
        }
    }
    // Results are entered after the operands are checked, so a layer that reads its own result
    // fails.
    for (const OpResult& result : layer.GetResults()) {
        mSeen.insert(result.GetId());
    }
}

}  // namespace qavren::qir::pass
