#pragma once

// The tile network of the legacy graph optimizer: one node per layer and per graph input in
// graph order, with dominator and post-dominator sets, and every single-entry single-exit region
// folded into a module node. Nodes carry the tile matrices of a turn. Nodes, dominator records,
// matrices and supernodes live in the IR context's arena; destructors release only the
// containers inside them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <unordered_map>
#include <vector>

#include "qavren/common/IntrusiveList.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir::pass::graphite_legacy {

using graphite::TOffsets;
using graphite::TTile;
using graphite::TTileMatrix;

class GQOContext;
class TLayer;
class TLayerList;
class TModule;

/// Offsets from up to four values, the rest zero. Fatal for more than four.
TOffsets MakeOffsets(std::initializer_list<uint32_t> values);

/// Widens every meaningful tile of `target` over the tile of `source` at its position, along H
/// and W only; N and C stay, the padding is cleared.
void UnionHW(TTileMatrix& target, const TTileMatrix& source);

/// Orders nodes by creation, so that every walk over a set is the same on every run.
struct ByCreation {
    bool operator()(const TLayer* left, const TLayer* right) const;
};

using TNodeSet = std::set<TLayer*, ByCreation>;

/// A dominator or post-dominator record.
class TDom {
public:
    static TDom* Create(const Context& context);

    void Clear();
    /// The set becomes its intersection with `other`.
    void intersect_dom(const TNodeSet& other);

    TNodeSet mSet;
    /// Null when none.
    TLayer* mIdom = nullptr;
};

enum class TNodeKind : uint8_t {
    Layer = 0,
    Input = 1,
    Module = 3,
};

/// A node of the network as the agents, the tiler and the rewriter see it: a layer, a graph
/// input or a module.
class TNode {
public:
    TNode() = default;
    TNode(const TNode&) = delete;
    TNode& operator=(const TNode&) = delete;
    virtual ~TNode() = default;

    virtual TNodeKind GetNodeKind() const = 0;
    /// The wrapped layer; null with a WARNING for an input or a module.
    virtual Layer* GetLayer() const = 0;
    /// Each capability bit from the legacy capability rules of the layer; all false without one.
    virtual void InitTileCapability() = 0;
    /// The output matrix. Fatal for an input.
    virtual TTileMatrix* GetOPTiles() const = 0;
    /// Input matrix `index`, unchecked. Fatal for an input.
    virtual TTileMatrix* GetInTiles(size_t index) const = 0;
    /// The first leaf: the node itself, or for a module its first inner leaf.
    virtual TLayer* GetNeck() = 0;
    /// The last leaf.
    virtual TLayer* GetTail() = 0;
};

/// A node that a list holds: a layer, and the base of inputs and modules. Sequence gives the
/// creation order.
class TLayer : public TNode, public ilist_node<TLayer> {
public:
    TLayer(const Context& context, Layer* layer);
    ~TLayer() override;

    TNodeKind GetNodeKind() const override { return TNodeKind::Layer; }
    Layer* GetLayer() const override { return mLayer; }
    void InitTileCapability() override;
    TTileMatrix* GetOPTiles() const override { return mOutTiles; }
    TTileMatrix* GetInTiles(size_t index) const override { return mInTiles[index]; }
    TLayer* GetNeck() override { return this; }
    TLayer* GetTail() override { return this; }

    /// Whether `node` is in this node's dominator set (kPost false) or post-dominator set.
    template <bool kPost>
    bool IsDomBy(TLayer* node) const {
        return (kPost ? mPdom : mDom)->mSet.contains(node);
    }

    bool IsTileable(Dimensions::Index dim) const { return mCapability[dim]; }
    const std::array<bool, 4>& GetCapability() const { return mCapability; }

    TLayerList* GetParent() const { return mParent; }
    uint64_t GetSequence() const { return mSequence; }
    size_t GetNumInTiles() const { return mInTiles.size(); }

    uint8_t mMemoryPreference = 0;
    TLayerList* mParent = nullptr;
    TDom* mDom;
    TDom* mPdom;

protected:
    std::array<bool, 4> mCapability{};

private:
    Layer* mLayer;
    TTileMatrix* mOutTiles;
    std::vector<TTileMatrix*> mInTiles;
    uint64_t mSequence;
};

class TInput final : public TLayer {
public:
    TInput(const Context& context, Input* input) : TLayer(context, nullptr), mInput(input) {}

    TNodeKind GetNodeKind() const override { return TNodeKind::Input; }
    Layer* GetLayer() const override;
    TTileMatrix* GetOPTiles() const override;
    TTileMatrix* GetInTiles(size_t index) const override;

    Input* GetInput() const { return mInput; }

private:
    Input* mInput;
};

/// The hooks of a node list: moved nodes take the list as their owner, and a module's list
/// refreshes the module's state after every change. Erasing destroys module nodes only; the
/// node map destroys the others.
class TLayerListTraits : public ilist_traits<TLayer> {
public:
    void OnAdd(TLayer& node);
    void OnRemove(TLayer&) {}
    void transferNodesFromList(TLayerListTraits& source, ilist_iterator<TLayer> first,
                               ilist_iterator<TLayer> last);
    void Delete(TLayer& node);
};

class TLayerList : public iplist<TLayer, TLayerListTraits> {
public:
    TLayerList() = default;
    virtual ~TLayerList();

    /// Called after every insertion and transfer.
    virtual void RefreshListState() {}

    /// The module whose inner list this is; null for the top-level list.
    virtual TModule* GetModule() { return nullptr; }
};

/// A single-entry single-exit region: the fork (head) stays in the enclosing list just before
/// the module; the inner list holds the nodes after the fork up to the join.
class TModule final : public TLayer, public TLayerList {
public:
    TModule(const Context& context, TLayer* head);
    ~TModule() override;

    TNodeKind GetNodeKind() const override { return TNodeKind::Module; }
    Layer* GetLayer() const override;
    TLayer* GetNeck() override { return mNeck; }
    TLayer* GetTail() override { return mTail; }
    /// Neck, tail and capability from the inner list; never cut along C.
    void RefreshListState() override;
    TModule* GetModule() override { return this; }

    TLayer* GetHead() const { return mHead; }

private:
    TLayer* mHead;
    TLayer* mNeck = nullptr;
    TLayer* mTail = nullptr;
};

/// The node after `node` in its own list; null after the last.
TLayer* NextNode(const TLayer& node);
/// The node before `node` in its own list; null before the first.
TLayer* PreviousNode(const TLayer& node);

/// Walks the leaf nodes from a node to the end of the list it started in, entering modules.
class TLayerIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TLayer*;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TLayer*;

    TLayerIterator() = default;
    TLayerIterator(TLayer* node, TLayerList* end) : mNode(node), mEnd(end) {}

    TLayer* operator*() const { return mNode; }
    TLayerIterator& operator++();
    bool operator==(const TLayerIterator& other) const { return mNode == other.mNode; }

private:
    TLayer* mNode = nullptr;
    TLayerList* mEnd = nullptr;
};

struct TLeafRange {
    TLayerIterator first;
    TLayerIterator last;

    TLayerIterator begin() const { return first; }
    TLayerIterator end() const { return last; }
};

/// The leaves of a list, modules entered.
TLeafRange GetLeafLayers(TLayerList& list);

/// IR layers and graph inputs to their nodes.
class TTnMap {
public:
    void Append(const void* object, TLayer* node);
    bool IsExist(const void* object) const;
    /// The object must be present.
    TLayer* GetTn(const void* object) const;
    /// The node that produces `tensor`: its defining layer's, or its input node. Fatal for any
    /// other tensor kind.
    TLayer* QirToTn(const Tensor* tensor) const;
    /// Destroys every node in the map, then empties it.
    void Clear();

private:
    static uint64_t Key(const void* object) { return reinterpret_cast<uintptr_t>(object) >> 3; }

    std::unordered_map<uint64_t, TLayer*> mNodes;
    /// In creation order, so that Clear destroys in a fixed order.
    std::vector<TLayer*> mOrder;
};

/// A run of consecutive nodes of one list, fed by `pred`.
class TSupernode {
public:
    /// A new supernode when SanityCheck accepts it, otherwise null.
    static TSupernode* Create(const Context& context, TLayer* pred, TLayer* head, TLayer* tail);

    TSupernode(TLayer* pred, TLayer* head, TLayer* tail) : mPred(pred), mHead(head), mTail(tail) {}

    bool SanityCheck() const;

    /// The node after the tail in its list; null after the last.
    TLayer* end() const { return NextNode(*mTail); }
    /// The nodes from head to tail, a module counting once.
    size_t GetSize() const;
    TLeafRange GetLeafLayers() const;

    TLayer* mPred;
    TLayer* mHead;
    TLayer* mTail;
};

/// Builds the network of a graph into a list and a map.
class TNBuilder {
public:
    TNBuilder(Graph& graph, TLayerList& list, TTnMap& map, const Context& context)
        : mGraph(graph), mList(list), mMap(map), mContext(context) {}

    /// The nodes, then dominators and post-dominators.
    void BuildTN();
    void BuildDominators();
    void BuildPostDominators();
    /// Folds every fork whose immediate post-dominator is a join that it immediately dominates.
    void BuildModules();

private:
    Graph& mGraph;
    TLayerList& mList;
    TTnMap& mMap;
    const Context& mContext;
};

/// The legacy text of a tile, which has no history, and of a matrix of them. Offsets print as
/// in the current generation.
std::ostream& PrintTile(std::ostream& out, const TTile& tile);
std::ostream& PrintMatrix(std::ostream& out, const TTileMatrix& matrix);
std::ostream& operator<<(std::ostream& out, const TDom& dom);
std::ostream& operator<<(std::ostream& out, const TLayer& node);
std::ostream& operator<<(std::ostream& out, const TLayerList& list);
std::ostream& operator<<(std::ostream& out, const TModule& module);
std::ostream& operator<<(std::ostream& out, const TSupernode& supernode);
std::ostream& operator<<(std::ostream& out, const std::vector<TSupernode*>& supernodes);

}  // namespace qavren::qir::pass::graphite_legacy
