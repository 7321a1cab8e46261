/*
 * Builds and prints the network of nodes that the tiler walks. TNBuilder makes a node for each
 * graph layer and each input a layer reads, then derives dominators in a forward pass and
 * post-dominators in a backward one. BuildModules needs both results to fold fork-and-join regions
 * into nested modules, and TSupernode uses them to refuse runs of nodes with a second way in or
 * out. The list traits keep parent pointers and a module's summary in step as nodes move. TTnMap
 * destroys the layer and input nodes, while modules end with the list that holds them.
 */
#include "qavren/proprietary/optimizer/legacy/TileNetwork.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <ostream>
#include <unordered_set>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Printing.h"
#include "qavren/proprietary/optimizer/legacy/Tiler.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::qir::pass::graphite_legacy {

namespace {

using graphite::IsDataTensor;

/// Nodes are numbered as they are made, so that sets of nodes keep one order on every run.
std::atomic<uint64_t> gNextSequence{0};

// Places the object in storage from the context's allocator, so its owner must end it with
// std::destroy_at and not with delete.
template <typename T, typename... Arguments>
T* CreateIn(const Context& context, Arguments&&... arguments) {
    return new (context.GetAllocator().allocate<T>()) T(std::forward<Arguments>(arguments)...);
}

/// The member d other than `node` such that no member other than `node` and d has d in its own
/// set; the last one in creation order wins.
template <bool kPost>
TLayer* ImmediateDominator(TLayer* node, const TNodeSet& set) {
    TLayer* result = nullptr;
    for (TLayer* candidate : set) {
        if (candidate == node) {
            continue;
        }
        // A candidate that dominates another member lies further from `node`. In a chain A, B, C
        // the set of C is {A, B, C}: A is dropped because B has A in its set, and B stays.
        const bool immediate = std::none_of(set.begin(), set.end(), [&](TLayer* other) {
            return other != node && other != candidate && other->IsDomBy<kPost>(candidate);
        });
        if (immediate) {
            result = candidate;
        }
    }
    return result;
}

/// Users of the node's tensors: of an input's tensor, or of every result of a layer.
std::vector<const Layer*> UsersOf(const TLayer& node) {
    std::vector<const Layer*> users;
    auto collect = [&users](const Tensor& tensor) {
        for (const Use& use : tensor.GetUses()) {
            users.push_back(use.GetUser());
        }
    };
    if (node.GetNodeKind() == TNodeKind::Input) {
        collect(*static_cast<const TInput&>(node).GetInput());
    } else if (const Layer* layer = node.GetLayer()) {
        for (const OpResult& result : layer->GetResults()) {
            collect(result);
        }
    }
    return users;
}

size_t CountDataOperands(const Layer& layer) {
    const auto operands = layer.GetOperands();
    return std::count_if(operands.begin(), operands.end(),
                         [](const Use& use) { return IsDataTensor(use.GetDefTensor()); });
}

/// An input node carries no tiles.
TTileMatrix* UnexpectedTiling() {
    QAVREN_LOG(FATAL) << "Unexpected tiling on Input";
    return nullptr;
}

uint32_t FirstLocationWord(const Layer* layer) {
    return layer == nullptr ? graphite::kUnknownLocationId : graphite::GetLocationId(*layer);
}

}  // namespace

TOffsets MakeOffsets(std::initializer_list<uint32_t> values) {
    if (values.size() > 4) {
        QAVREN_LOG(FATAL) << "Unsupported rank: " << values.size();
    }
    TOffsets offsets;
    std::copy(values.begin(), values.end(), offsets.values.begin());
    return offsets;
}

// Grows each tile of `target` along H and W to the smallest range that covers both tiles. Rows 0
// to 7 and rows 6 to 11 give end = max(8, 12) = 12, offset 0 and extent 12. N and C keep the
// target's values, and positions beyond the shorter matrix are left as they are.
void UnionHW(TTileMatrix& target, const TTileMatrix& source) {
    const size_t count = std::min(target.GetTileCount(), source.GetTileCount());
    for (size_t position = 0; position < count; ++position) {
        TTile& tile = *target.GetTile(position);
        const TTile& other = *source.GetTile(position);
        for (const Dimensions::Index dim : {Dimensions::H, Dimensions::W}) {
            // The end has to be taken before the offset is lowered, since it is built from the old
            // offset.
            const uint32_t end =
                std::max(tile.offset[dim] + tile.shape[dim], other.offset[dim] + other.shape[dim]);
            tile.offset[dim] = std::min(tile.offset[dim], other.offset[dim]);
            tile.shape[dim] = end - tile.offset[dim];
        }
        // The old padding belonged to one consumer's window and need not fit the merged range.
        tile.padding = {};
    }
}

bool ByCreation::operator()(const TLayer* left, const TLayer* right) const {
    return left->GetSequence() < right->GetSequence();
}

TDom* TDom::Create(const Context& context) {
    return CreateIn<TDom>(context);
}

void TDom::Clear() {
    mIdom = nullptr;
    mSet.clear();
}

void TDom::intersect_dom(const TNodeSet& other) {
    std::erase_if(mSet, [&other](TLayer* node) { return !other.contains(node); });
}

// Operand i owns mInTiles[i], whatever its tensor is, so GetInTiles can take the operand's index.
// Modules pass a null layer and get no input matrices and no capability.
TLayer::TLayer(const Context& context, Layer* layer)
    : mDom(TDom::Create(context)),
      mPdom(TDom::Create(context)),
      mLayer(layer),
      mOutTiles(TTileMatrix::Create(context)),
      mSequence(gNextSequence++) {
    if (layer != nullptr) {
        for (size_t operand = 0; operand < layer->GetNumOperands(); ++operand) {
            mInTiles.push_back(TTileMatrix::Create(context));
        }
    }
    InitTileCapability();
}

TLayer::~TLayer() {
    TTileMatrix::Destroy(mOutTiles);
    for (TTileMatrix* matrix : mInTiles) {
        TTileMatrix::Destroy(matrix);
    }
    std::destroy_at(mDom);
    std::destroy_at(mPdom);
}

void TLayer::InitTileCapability() {
    mCapability = {};
    if (mLayer == nullptr) {
        return;
    }
    // The order N, H, W, C is fixed, because RefreshListState combines these entries by position.
    // The answers do not follow later changes to the layer.
    mCapability = {TileCaps<Dimensions::N>(*mLayer).IsTileable(),
                   TileCaps<Dimensions::H>(*mLayer).IsTileable(),
                   TileCaps<Dimensions::W>(*mLayer).IsTileable(),
                   TileCaps<Dimensions::C>(*mLayer).IsTileable()};
}

Layer* TInput::GetLayer() const {
    QAVREN_LOG(WARNING) << "Attemp to access layer type of input";
    return nullptr;
}

TTileMatrix* TInput::GetOPTiles() {
    return UnexpectedTiling();
}

const TTileMatrix* TInput::GetOPTiles() const {
    return UnexpectedTiling();
}

TTileMatrix* TInput::GetInTiles(size_t) {
    return UnexpectedTiling();
}

const TTileMatrix* TInput::GetInTiles(size_t) const {
    return UnexpectedTiling();
}

void TLayerListTraits::OnAdd(TLayer& node) {
    auto& list = static_cast<TLayerList&>(*this);
    node.mParent = &list;
    list.RefreshListState();
}

void TLayerListTraits::transferNodesFromList(TLayerListTraits& source, ilist_iterator<TLayer> first,
                                             ilist_iterator<TLayer> last) {
    auto& list = static_cast<TLayerList&>(*this);
    auto& from = static_cast<TLayerList&>(source);
    if (&list == &from) {
        return;
    }
    // Each moved node gets its new parent before either list refreshes. A module's refresh walks
    // its leaves through GetParent, and an old parent would lead it into the wrong list.
    for (auto position = first; position != last; ++position) {
        position->mParent = &list;
    }
    list.RefreshListState();
    from.RefreshListState();
}

// Modules are not in the TTnMap, so the list must end them. Layer and input nodes just lose their
// parent, because TTnMap::Clear destroys them and doing so twice would be undefined.
void TLayerListTraits::Delete(TLayer& node) {
    node.mParent = nullptr;
    if (node.GetNodeKind() == TNodeKind::Module) {
        std::destroy_at(&node);
    }
}

TLayerList::~TLayerList() = default;

TModule::TModule(const Context& context, TLayer* head) : TLayer(context, nullptr), mHead(head) {}

TModule::~TModule() {
    clear();
}

Layer* TModule::GetLayer() const {
    QAVREN_LOG(WARNING) << "Attemp to access nullptr";
    return nullptr;
}

void TModule::RefreshListState() {
    if (empty()) {
        mCapability = {};
        mNeck = nullptr;
        mTail = nullptr;
        return;
    }
    mNeck = front().GetNeck();
    mTail = back().GetTail();
    // C starts false, so no module can be tiled along channels. The other three hold if every leaf
    // allows them: one leaf that refuses H clears H for the whole module.
    mCapability = {true, true, true, false};
    for (TLayer* leaf : GetLeafLayers(*this)) {
        for (size_t dim = 0; dim < mCapability.size(); ++dim) {
            mCapability[dim] = mCapability[dim] && leaf->GetCapability()[dim];
        }
    }
}

TLayer* NextNode(const TLayer& node) {
    return node.GetParent() == nullptr ? nullptr : node.GetParent()->getNextNode(node);
}

TLayer* PreviousNode(const TLayer& node) {
    return const_cast<TLayer&>(node).getPrevNode();
}

// Steps to the next leaf, going down into modules and climbing out at their end. In a list A, M{B,
// C}, D the walk from A gives B, the neck of M; from C it climbs to M and gives D.
TLayerIterator& TLayerIterator::operator++() {
    TLayer* node = mNode;
    while (node != nullptr) {
        if (TLayer* next = NextNode(*node)) {
            mNode = next->GetNeck();
            return *this;
        }
        TLayerList* list = node->GetParent();
        // Without the stop at mEnd, a walk over one module's leaves would go on into the list
        // around it.
        if (list == nullptr || list == mEnd) {
            break;
        }
        node = list->GetModule();
    }
    mNode = nullptr;
    return *this;
}

TLeafRange GetLeafLayers(TLayerList& list) {
    if (list.empty()) {
        return {};
    }
    return {TLayerIterator(list.front().GetNeck(), &list), TLayerIterator()};
}

// The first node for an object wins. A node refused as a duplicate is not put in mOrder either, so
// Clear will not destroy it.
void TTnMap::Append(const void* object, TLayer* node) {
    if (mNodes.emplace(Key(object), node).second) {
        mOrder.push_back(node);
    }
}

bool TTnMap::IsExist(const void* object) const {
    return mNodes.contains(Key(object));
}

TLayer* TTnMap::GetTn(const void* object) const {
    const auto found = mNodes.find(Key(object));
    QAVREN_CHECK(found != mNodes.end());
    return found->second;
}

// A layer's result leads to the layer's node and a graph input to its own node. Other tensors end
// in the fatal log, which is why callers filter with IsDataTensor first.
TLayer* TTnMap::QirToTn(const Tensor* tensor) const {
    if (const auto* result = dyn_cast<OpResult>(tensor)) {
        return GetTn(result->GetOwner());
    }
    if (isa<Input>(tensor)) {
        return GetTn(tensor);
    }
    QAVREN_LOG(FATAL) << "\t"
                      << "typename std::enable_if<std::is_same<QirType, Tensor>::value && "
                         "std::is_same<TnType, TLayer>::value, TLayer *>::type "
                         "qavren::qir::pass::graphite_legacy::TTnMap::QirToTn(const QirType *) "
                         "const [QirType = qavren::qir::Tensor, TnType = "
                         "qavren::qir::pass::graphite_legacy::TLayer]"
                      << "Unexpected conversion";
    return nullptr;
}

// Ends the nodes but does not give back their storage. Pointers taken from the map dangle
// afterwards.
void TTnMap::Clear() {
    for (TLayer* node : mOrder) {
        std::destroy_at(node);
    }
    mOrder.clear();
    mNodes.clear();
}

// The check runs on a local candidate, so a refused one takes no storage in the context. Callers
// must expect null.
TSupernode* TSupernode::Create(const Context& context, TLayer* pred, TLayer* head, TLayer* tail) {
    TSupernode candidate(pred, head, tail);
    if (!candidate.SanityCheck()) {
        return nullptr;
    }
    return CreateIn<TSupernode>(context, pred, head, tail);
}

// Accepts the run from head to tail if it can be fused behind mPred: it lies in one list, has one
// way in and one way out, and no leaf reads a layer or input other than mPred from outside the
// run.
bool TSupernode::SanityCheck() const {
    if (mPred == nullptr || mPred == mHead || mPred == mTail) {
        return false;
    }
    // The walk ends at the tail; a tail outside the head's list is never met.
    for (const TLayer* node = mHead;; node = NextNode(*node)) {
        if (node == nullptr || node->GetParent() != mHead->GetParent()) {
            return false;
        }
        if (node == mTail) {
            break;
        }
    }
    std::unordered_set<const Tensor*> inputs;
    std::unordered_set<const Layer*> layers;
    // mPred is the one outside source allowed: its tensor if it is an input, otherwise its last
    // leaf, which makes a module's result.
    if (mPred->GetNodeKind() == TNodeKind::Input) {
        inputs.insert(static_cast<const TInput*>(mPred)->GetInput());
    } else {
        layers.insert(mPred->GetTail()->GetLayer());
    }
    for (TLayer* leaf : GetLeafLayers()) {
        layers.insert(leaf->GetLayer());
    }
    TLayer* predTail = mPred->GetTail();
    TLayer* lastLeaf = mTail->GetTail();
    for (TLayer* leaf : GetLeafLayers()) {
        // Dominance by the predecessor's tail rules out a path into the run that goes around it.
        // Post-dominance by the last leaf rules out a result that leaves before the end.
        if (leaf->GetNodeKind() != TNodeKind::Layer || !leaf->IsDomBy<false>(predTail) ||
            !leaf->IsDomBy<true>(lastLeaf)) {
            return false;
        }
        for (const Use& use : leaf->GetLayer()->GetOperands()) {
            const Tensor* tensor = use.GetDefTensor();
            // Constants are neither results nor inputs and pass. If a leaf also reads a layer X
            // outside the run, X is not in `layers` and the whole run is refused.
            if (const auto* result = dyn_cast<OpResult>(tensor)) {
                if (!layers.contains(result->GetOwner())) {
                    return false;
                }
            } else if (isa<Input>(tensor) && !inputs.contains(tensor)) {
                return false;
            }
        }
    }
    return true;
}

// A module counts as one node, and head equal to tail gives 1. The walk relies on SanityCheck
// having met the tail behind the head.
size_t TSupernode::GetSize() const {
    size_t size = 1;
    for (const TLayer* node = mHead; node != mTail; node = NextNode(*node)) {
        ++size;
    }
    return size;
}

TLeafRange TSupernode::GetLeafLayers() const {
    TLayer* after = end();
    return {TLayerIterator(mHead->GetNeck(), mHead->GetParent()),
            TLayerIterator(after == nullptr ? nullptr : after->GetNeck(), nullptr)};
}

void TNBuilder::BuildTN() {
    for (Layer& layer : mGraph.GetLayers()) {
        for (const Use& use : layer.GetOperands()) {
            auto* input = dyn_cast<Input>(use.GetDefTensor());
            // An input gets its node at its first reader, in front of that layer, so producers
            // stay ahead of consumers as long as the graph's layers are ordered that way.
            if (input != nullptr && !mMap.IsExist(input)) {
                auto* node = CreateIn<TInput>(mContext, mContext, input);
                mList.push_back(node);
                mMap.Append(input, node);
            }
        }
        auto* node = CreateIn<TLayer>(mContext, mContext, &layer);
        mList.push_back(node);
        mMap.Append(&layer, node);
        if (auto* composite = dyn_cast<CompositeLayer>(&layer)) {
            // Sub-layers get a node in the map but not in the list: Tiler::Process finds them
            // there to hold their tiles, while dominators and modules see the composite as one
            // node.
            for (Layer& subLayer : composite->GetSubLayers()) {
                mMap.Append(&subLayer, CreateIn<TLayer>(mContext, mContext, &subLayer));
            }
        }
    }
    BuildDominators();
    BuildPostDominators();
}

// A node's dominators are itself plus what the sets of all its producers share. One pass is enough
// when producers come earlier in the list. If A feeds B and C and D reads both, {A, B} and {A, C}
// leave {A}, so D gets {A, D} and the immediate dominator A.
void TNBuilder::BuildDominators() {
    for (TLayer& node : mList) {
        TDom& dom = *node.mDom;
        dom.Clear();
        if (node.GetNodeKind() != TNodeKind::Input) {
            bool first = true;
            for (const Use& use : node.GetLayer()->GetOperands()) {
                const Tensor* tensor = use.GetDefTensor();
                if (!IsDataTensor(tensor)) {
                    continue;
                }
                const TNodeSet& producer = mMap.QirToTn(tensor)->mDom->mSet;
                // The first producer's set is copied, because intersecting with the cleared set
                // would lose every dominator.
                if (first) {
                    dom.mSet = producer;
                    first = false;
                } else {
                    dom.intersect_dom(producer);
                }
            }
        }
        dom.mSet.insert(&node);
        dom.mIdom = ImmediateDominator<false>(&node, dom.mSet);
    }
}

// Mirrors BuildDominators: walking from the back, the sets of all users are ready before their
// producer needs them. A node without users has itself alone and no immediate post-dominator.
void TNBuilder::BuildPostDominators() {
    for (auto position = mList.rbegin(); position != mList.rend(); ++position) {
        TLayer& node = *position;
        TDom& pdom = *node.mPdom;
        pdom.Clear();
        bool first = true;
        for (const Layer* user : UsersOf(node)) {
            const TNodeSet& consumer = mMap.GetTn(user)->mPdom->mSet;
            if (first) {
                pdom.mSet = consumer;
                first = false;
            } else {
                pdom.intersect_dom(consumer);
            }
        }
        pdom.mSet.insert(&node);
        pdom.mIdom = ImmediateDominator<true>(&node, pdom.mSet);
    }
}

// Walks back from the last node but one, so a later fork is wrapped before an earlier fork around
// it, and the outer module takes the inner one in as a single member. For A, B, C, D with A
// feeding B and C and D joining them, the list becomes A, M{B, C, D}.
void TNBuilder::BuildModules() {
    if (mList.size() < 2) {
        return;
    }
    TLayer* previous = nullptr;
    for (TLayer* fork = PreviousNode(mList.back()); fork != nullptr; fork = previous) {
        // Taken up front, because each `continue` below must still move the walk on.
        previous = PreviousNode(*fork);
        bool isFork = false;
        if (fork->GetNodeKind() == TNodeKind::Input) {
            const Input& input = *static_cast<TInput*>(fork)->GetInput();
            isFork = std::distance(input.GetUses().begin(), input.GetUses().end()) > 1;
        } else if (fork->GetNodeKind() == TNodeKind::Layer) {
            const Layer& layer = *fork->GetLayer();
            isFork = layer.HasResult() && std::distance(layer.GetResult(0)->GetUses().begin(),
                                                        layer.GetResult(0)->GetUses().end()) > 1;
        } else {
            QAVREN_LOG(FATAL) << "Unexpected layer kind";
        }
        // The join is the nearest node that all paths from the fork meet. It can already sit
        // inside a module made for a later fork; its parent then differs and this region is left
        // flat.
        TLayer* join = fork->mPdom->mIdom;
        if (!isFork || join == nullptr || join->GetParent() != fork->GetParent()) {
            continue;
        }
        if (join->GetNodeKind() != TNodeKind::Layer) {
            QAVREN_LOG(FATAL) << "Tail should always be a Layer";
        }
        // The region is closed only if dominance holds both ways, so the join's immediate
        // dominator has to be the fork. A second path around the fork would break that.
        if (CountDataOperands(*join->GetLayer()) < 2 || join->mDom->mIdom != fork) {
            continue;
        }
        auto* module = CreateIn<TModule>(mContext, mContext, fork);
        // The range runs from the node after the fork up to and including the join. The fork stays
        // in the outer list and serves as the module's head.
        auto first = std::next(fork->getIterator());
        auto last = std::next(join->getIterator());
        module->splice(module->end(), mList, first, last);
        mList.insertAfter(fork->getIterator(), module);
    }
}

std::ostream& PrintTile(std::ostream& out, const TTile& tile) {
    const NNPadding& padding = tile.padding;
    return out << "[Tile] Shape" << tile.shape << ", Offset" << tile.offset << ", Padding{"
               << padding.top << ", " << padding.right << ", " << padding.bottom << ", "
               << padding.left << "}";
}

std::ostream& PrintMatrix(std::ostream& out, const TTileMatrix& matrix) {
    const Dimensions& counts = matrix.GetCounts();
    out << "[TileMatrix] " << counts[Dimensions::N] << "x" << counts[Dimensions::H] << "x"
        << counts[Dimensions::W] << "x" << counts[Dimensions::C] << "\n";
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const auto indexes = matrix.GetIndexes(position);
        out << "            [" << indexes[0] << "][" << indexes[1] << "][" << indexes[2] << "]["
            << indexes[3] << "] ";
        PrintTile(out, *matrix.GetTile(position)) << "\n";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TDom& dom) {
    out << "dom = ";
    for (const TLayer* member : dom.mSet) {
        out << member << " ";
    }
    return out << "\n"
               << "idom = " << dom.mIdom;
}

namespace {

// The number is the layer's address shifted right by three, so it tells layers apart within one
// run and can change between runs.
void PrintLayerName(std::ostream& out, const Layer& layer) {
    out << (reinterpret_cast<uintptr_t>(&layer) >> 3) << "<" << layer.GetName() << "> ";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TLayer& node) {
    out << "[Layer " << &node << "] ";
    if (node.GetParent() != nullptr) {
        out << "Parent{" << node.GetParent() << "} ";
    } else {
        out << "Parent{null} ";
    }
    out << "Preference{" << uint32_t{node.mMemoryPreference} << "} "
        << "OP{";
    if (node.GetNodeKind() == TNodeKind::Input) {
        out << "Input";
    } else if (node.GetNodeKind() == TNodeKind::Module) {
        out << "null";
    } else if (const auto* composite = dyn_cast<CompositeLayer>(node.GetLayer())) {
        for (const Layer& subLayer : composite->GetSubLayers()) {
            PrintLayerName(out, subLayer);
        }
    } else {
        PrintLayerName(out, *node.GetLayer());
    }
    out << "} "
        << "\n";
    if (node.GetNodeKind() == TNodeKind::Input) {
        return out;
    }
    PrintMatrix(out << "        OPTile ", *node.GetOPTiles());
    for (size_t index = 0; index < node.GetNumInTiles(); ++index) {
        PrintMatrix(out << "        INTile ", *node.GetInTiles(index));
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TLayerList& list) {
    out << "    # Layers{" << list.size() << "} "
        << "\n";
    for (const TLayer& node : list) {
        out << "    ";
        if (node.GetNodeKind() == TNodeKind::Module) {
            // Overloads go by static type: without the cast a module would print as a plain node
            // and its members would be missing.
            out << static_cast<const TModule&>(node);
        } else {
            out << node;
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TModule& module) {
    out << "[Module]" << static_cast<const TLayer&>(module) << "    Module Head{"
        << module.GetHead() << "} ";
    return out << static_cast<const TLayerList&>(module);
}

std::ostream& operator<<(std::ostream& out, const TSupernode& supernode) {
    out << "[Supernode]"
        << "\n"
        << "Head Layer: " << *supernode.mPred->GetTail();
    size_t index = 1;
    for (const TLayer* leaf : supernode.GetLeafLayers()) {
        out << "    Fused Layer(" << index++ << "): " << *leaf;
    }
    return out << "\n";
}

std::ostream& operator<<(std::ostream& out, const std::vector<TSupernode*>& supernodes) {
    out << "##### Summary #####"
        << "\n";
    for (size_t index = 0; index < supernodes.size(); ++index) {
        const TSupernode& supernode = *supernodes[index];
        const Dimensions& counts = supernode.mTail->GetOPTiles()->GetCounts();
        out << "Supernode: " << index
            << ", begin: " << FirstLocationWord(supernode.mHead->GetNeck()->GetLayer())
            << ", end: " << FirstLocationWord(supernode.mTail->GetTail()->GetLayer())
            << ", number of tiles: " << counts[Dimensions::N] << "x" << counts[Dimensions::H] << "x"
            << counts[Dimensions::W] << "x" << counts[Dimensions::C] << "\n";
    }
    out << "\n"
        << "##### Detail #####"
        << "\n";
    for (const TSupernode* supernode : supernodes) {
        out << *supernode << "\n";
    }
    return out;
}

}  // namespace qavren::qir::pass::graphite_legacy
