/*
 * Groups layers of a network into supernodes and chooses how the output of a group is cut into
 * tiles. Agent::Create picks a strategy by name and Run applies it to the context's network. The
 * agents here build a supernode from a head to a tail, fill the tile matrix on the tail, let the
 * tiler process the group and add it to the context if it is accepted. The searching agents also
 * compare engine scores, where lower is better. Trials overwrite the tail's matrix, so the best
 * one has to be copied aside.
 */
#include "qavren/proprietary/optimizer/legacy/Agent.h"

#include <cstdlib>
#include <numeric>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/optimizer/legacy/ConfigAgent.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite_legacy {

namespace {

using Dims = Dimensions;

const Dims& FirstResultOf(const Layer& layer) {
    return layer.GetResult(0)->GetShape().GetDimensions();
}

/// The layer of a node, of a module's last leaf.
Layer* LayerOf(TLayer& node) {
    return node.GetTail()->GetLayer();
}

size_t CountDataOperands(const Layer& layer) {
    const auto operands = layer.GetOperands();
    return std::count_if(operands.begin(), operands.end(),
                         [](const Use& use) { return graphite::IsDataTensor(use.GetDefTensor()); });
}

/// The least multiple of `step` that is at least `value`; 0 for a step of 0.
uint32_t LeastMultiple(uint32_t step, uint32_t value) {
    // Rounds up by integer division: step 3 and value 16 give (16 + 2) / 3 * 3 = 18.
    return step == 0 ? 0 : (value + step - 1) / step * step;
}

/// The node `count` positions after `node` in its list; null past the end or at `end`.
TLayer* Advance(TLayer* node, uint32_t count, TLayer* end) {
    for (uint32_t step = 0; step < count && node != nullptr && node != end; ++step) {
        node = NextNode(*node);
    }
    return node == end ? nullptr : node;
}

// Tile extents to try along one dimension, in rising order with the full extent last. The list is
// therefore never empty, and a single entry means there is nothing to cut. The smaller values are
// multiples of the step, from 16 upwards, below both the extent and the first multiple that
// reaches 192. Step 3 over an extent of 40 gives 18, 27, 36 and 40.
std::vector<uint32_t> CreateCandidates(uint32_t step, uint32_t extent) {
    std::vector<uint32_t> candidates;
    if (step != 0) {
        // Small steps are widened to 8 or slightly more, which limits the number of candidates;
        // each one costs a tiler run in TileAndScore.
        const uint32_t increment = step > 3 ? step : LeastMultiple(step, 8);
        const uint32_t limit = LeastMultiple(step, 192);
        for (uint32_t value = LeastMultiple(step, 16); value < std::min(extent, limit);
             value += increment) {
            candidates.push_back(value);
        }
    }
    candidates.push_back(extent);
    return candidates;
}

/// Extents of `tile` over `full`, the last one the remainder.
std::vector<uint32_t> FillExtents(uint32_t full, uint32_t tile) {
    // A tile of 0 means no cut and gives the whole extent as one piece. Otherwise 10 cut by 4
    // gives 4, 4 and 2, and a full extent of 0 gives an empty list.
    const uint32_t count = tile == 0 ? 0 : full / tile;
    const uint32_t remainder = tile == 0 ? full : full % tile;
    std::vector<uint32_t> extents(count, tile);
    if (remainder != 0) {
        extents.push_back(remainder);
    }
    return extents;
}

}  // namespace

Agent::~Agent() = default;

// Names must match exactly. An unknown name is logged and gives null, so the result has to be
// tested.
std::unique_ptr<Agent> Agent::Create(std::string_view name, GQOContext& context, Tiler& tiler,
                                     Engine& engine, Reward& reward) {
    if (name == "LS") {
        return CreateAgentLS(context, tiler, engine, reward);
    }
    if (name == "NDF") {
        return CreateAgentNDF(context, tiler, engine, reward);
    }
    if (name == "SMP") {
        return CreateAgentSMP(context, tiler, engine, reward);
    }
    if (name == "Config") {
        return CreateAgentConfig(context, tiler, engine, reward);
    }
    if (name == "BMP") {
        return CreateAgentBMP(context, tiler, engine, reward);
    }
    QAVREN_LOG(ERROR) << "No match type of Agent: " << name;
    return nullptr;
}

std::unique_ptr<Agent> CreateAgentLS(GQOContext& context, Tiler& tiler, Engine& engine,
                                     Reward& reward) {
    return std::make_unique<LSAgent>(context, tiler, engine, reward);
}

std::unique_ptr<Agent> CreateAgentNDF(GQOContext& context, Tiler& tiler, Engine& engine,
                                      Reward& reward) {
    return std::make_unique<NDFAgent>(context, tiler, engine, reward);
}

std::unique_ptr<Agent> CreateAgentSMP(GQOContext& context, Tiler& tiler, Engine& engine,
                                      Reward& reward) {
    return std::make_unique<SMPAgent>(context, tiler, engine, reward);
}

std::unique_ptr<Agent> CreateAgentConfig(GQOContext& context, Tiler& tiler, Engine& engine,
                                         Reward& reward) {
    return std::make_unique<ConfigAgent>(context, tiler, engine, reward);
}

std::unique_ptr<Agent> CreateAgentBMP(GQOContext& context, Tiler& tiler, Engine& engine,
                                      Reward& reward) {
    return std::make_unique<BMPAgent>(context, tiler, engine, reward);
}

// Uses the immediate dominator of the head's neck as the node the supernode hangs from. The
// callers here treat a null result as a group that cannot be built.
TSupernode* Agent::CreateSupernode(TLayer* head, TLayer* tail) const {
    return TSupernode::Create(GetIRContext(), head->GetNeck()->mDom->mIdom, head, tail);
}

// Refuses tilings with a tile less than 2 high or wide when the tail is a resize with aligned
// corners; all other tails pass. It reads the tail's tile matrix, so the tiles must be written
// before the call.
bool Agent::Workaround_Resize_Constraint(const TSupernode& supernode) const {
    const Layer* layer = LayerOf(*supernode.mTail);
    const auto* resize = layer == nullptr ? nullptr : dyn_cast<ResizeLayer>(layer);
    if (resize == nullptr || !resize->mAlignCorners) {
        return true;
    }
    const TTileMatrix& matrix = *supernode.mTail->GetOPTiles();
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const Dims& shape = matrix.GetTile(position)->shape;
        if (shape[Dims::H] < 2 || shape[Dims::W] < 2) {
            return false;
        }
    }
    return true;
}

// The result tells whether the graph qualified; BatchTiler reports its own failure only in the
// log.
bool BMPAgent::Run() {
    if (!IsBatchTileable()) {
        return false;
    }
    BatchTiler();
    return true;
}

// Checks the whole network before any tile is written. BatchTiler relies on the Input node in
// front and the OutputLayer at the back, since it takes everything between those two as one group.
bool BMPAgent::IsBatchTileable() const {
    const Graph& graph = *mContext->GetGraph();
    const std::vector<Input*> inputs = graph.GetInputs();
    if (inputs.size() != 1 || graph.GetOutputs().size() != 1) {
        QAVREN_LOG(WARNING) << "BMP only supports single-input and single-output graph.";
        return false;
    }
    TLayerList& network = GetNetwork();
    if (network.empty() || network.front().GetNodeKind() != TNodeKind::Input) {
        QAVREN_LOG(WARNING) << "The first layer should be InputLayer when using BMP.";
        return false;
    }
    const Layer* last = LayerOf(network.back());
    if (last == nullptr || last->GetKind() != Layer::Kind::OutputLayer) {
        QAVREN_LOG(WARNING) << "The last layer should be OutputLayer when using BMP.";
        return false;
    }
    for (TLayer* leaf : GetLeafLayers(network)) {
        if (leaf->GetNodeKind() == TNodeKind::Input ||
            leaf->GetLayer()->GetKind() == Layer::Kind::OutputLayer) {
            continue;
        }
        if (!leaf->IsTileable(Dims::N)) {
            QAVREN_LOG(WARNING) << "BMP failed: " << leaf->GetLayer()->GetName()
                                << " is not batch-tileable.";
            return false;
        }
        if (mContext->IsDirty(*leaf)) {
            QAVREN_LOG(WARNING) << "All tlayers must be not dirty when using BMP.";
            return false;
        }
    }
    // A batch of 1 would give a single tile, which cuts nothing.
    if (inputs.front()->GetShape().GetDimensions()[Dims::N] < 2) {
        QAVREN_LOG(WARNING)
            << "BMP aborted: Input shape in batch dimension should be greater than 1.";
        return false;
    }
    return true;
}

void BMPAgent::BatchTiler() {
    TLayerList& network = GetNetwork();
    TLayer* head = network.size() > 2 ? NextNode(network.front()) : nullptr;
    TLayer* tail = network.size() > 2 ? PreviousNode(network.back()) : nullptr;
    TSupernode* supernode = head == nullptr ? nullptr : CreateSupernode(head, tail);
    // The input and output nodes stay outside the group, hence the 2: a network of 10 nodes needs
    // a supernode of 8, otherwise some layer was left out.
    if (supernode != nullptr && supernode->GetSize() + 2 == network.size()) {
        FillOPTiles(supernode);
        if (mTiler->Process(*supernode)) {
            mContext->AddSupernode(supernode);
            return;
        }
    }
    QAVREN_LOG(WARNING) << "BMP failed: The given graph cannot be built as a single SuperNode.";
}

// Makes one tile per batch entry and leaves the other dimensions whole. An output of 4x32x32x8
// becomes four tiles of 1x32x32x8 at batch offsets 0 to 3.
void BMPAgent::FillOPTiles(TSupernode* supernode) {
    const Dims& shape = FirstResultOf(*LayerOf(*supernode->mTail));
    TTileMatrix& matrix = *supernode->mTail->GetOPTiles();
    matrix.Resize(Dims(shape[Dims::N], 1, 1, 1));
    for (uint32_t batch = 0; batch < shape[Dims::N]; ++batch) {
        TTile& tile = *matrix.GetTile(batch);
        tile.shape = Dims(1, shape[Dims::H], shape[Dims::W], shape[Dims::C]);
        tile.offset = MakeOffsets({batch});
        tile.padding = {};
    }
}

bool NDFAgent::Run() {
    GreedySearch(GetNetwork().empty() ? nullptr : &GetNetwork().front(), nullptr);
    return true;
}

// CreateCandidates proposes no cut below 16, so a layer with both extents at 16 or less has no
// smaller tile to try.
bool NDFAgent::HasPotential(const TLayer& node) const {
    const Dims& shape = FirstResultOf(*node.GetLayer());
    return shape[Dims::H] > 16 || shape[Dims::W] > 16;
}

// Height and width must both be tileable because SearchTile tries cuts in both. A module passes
// only if all its leaves pass; an Input node is logged as an error and refused.
bool NDFAgent::IsTileable(const TLayer& node) const {
    auto isTileableLayer = [this](const TLayer& leaf) {
        return leaf.GetNodeKind() == TNodeKind::Layer && leaf.IsTileable(Dims::H) &&
               leaf.IsTileable(Dims::W) && HasPotential(leaf);
    };
    switch (node.GetNodeKind()) {
        case TNodeKind::Layer:
            return isTileableLayer(node);
        case TNodeKind::Module: {
            auto& module = const_cast<TModule&>(static_cast<const TModule&>(node));
            for (const TLayer* leaf : GetLeafLayers(module)) {
                if (!isTileableLayer(*leaf)) {
                    return false;
                }
            }
            return true;
        }
        case TNodeKind::Input:
            break;
    }
    QAVREN_LOG(ERROR) << "Invalid type of layer";
    return false;
}

// Finds the last node of the fused group that starts here, using the length the engine reports: a
// length of 3 lands two nodes further on. If that would touch or pass the end, the node itself is
// returned, so the result is never null.
TLayer* NDFAgent::Reach(TLayer* node, TLayer* end) {
    if (node->GetNodeKind() == TNodeKind::Input) {
        return node;
    }
    const uint32_t fused = mEngine->GetFusedLength(*LayerOf(*node));
    if (fused < 2) {
        return node;
    }
    TLayer* reached = Advance(node, fused - 1, end);
    return reached == nullptr ? node : reached;
}

// Walks from first up to, but not including, end; a null end means the end of the list. At each
// stop it tries a short supernode and, if that gains, extends it while the score keeps rising. A
// module that gains nothing as a whole is searched inside by recursion.
void NDFAgent::GreedySearch(TLayer* first, TLayer* end) {
    for (TLayer* r = first; r != nullptr && r != end; r = NextNode(*r)) {
        TLayer* start = r;
        // The first try for a plain node also takes in the fused group that follows, or stays with
        // the node if nothing follows. A module is first tried alone, as it can already hold
        // several layers.
        if (r->GetNodeKind() != TNodeKind::Module) {
            TLayer* after = NextNode(*Reach(r, end));
            start = after == nullptr || after == end ? r : after;
        }
        auto [supernode, score] = TryFuse(r, Reach(start, end));
        if (supernode != nullptr && score > 0) {
            TTileMatrix* best = TTileMatrix::Create(GetIRContext());
            best->Copy(*supernode->mTail->GetOPTiles());
            for (;;) {
                TLayer* after = NextNode(*supernode->mTail);
                if (after == nullptr || after == end) {
                    break;
                }
                // Keeps the same head and takes in one more fused group. The first try that does
                // not beat the current score ends the growth.
                auto [grown, grownScore] = TryFuse(r, Reach(after, end));
                if (grown == nullptr || grownScore <= score) {
                    break;
                }
                supernode = grown;
                score = grownScore;
                best->Copy(*supernode->mTail->GetOPTiles());
            }
            // A failed longer try may have run the tiler and engine over these same nodes, so the
            // kept tiles go back and both run again before the supernode is recorded.
            supernode->mTail->GetOPTiles()->Copy(*best);
            TTileMatrix::Destroy(best);
            mTiler->Process(*supernode);
            mEngine->Process(*supernode);
            mContext->AddSupernode(supernode);
            // The loop's own step then moves past the tail, so the next search starts outside this
            // supernode.
            r = supernode->mTail;
            continue;
        }
        if (r->GetNodeKind() == TNodeKind::Module) {
            auto& module = static_cast<TModule&>(*r);
            GreedySearch(module.empty() ? nullptr : &module.front(), nullptr);
            r = Reach(r, end);
        }
    }
}

// Builds a supernode from head to tail and returns it with the gain of its best tiling, or null
// and 0 if it cannot be fused or does not gain. The checks come before SearchTile because that
// runs the tiler for every candidate size.
std::pair<TSupernode*, float> NDFAgent::TryFuse(TLayer* head, TLayer* tail) {
    TLayer* neck = head->GetNeck();
    // The group needs a node to hang from, which CreateSupernode takes from this dominator, and
    // exactly one data input.
    if (neck->mDom->mIdom == nullptr || neck->GetNodeKind() != TNodeKind::Layer ||
        CountDataOperands(*neck->GetLayer()) != 1) {
        return {nullptr, 0.0F};
    }
    TSupernode* supernode = CreateSupernode(head, tail);
    if (supernode == nullptr) {
        return {nullptr, 0.0F};
    }
    const TLayer* last = supernode->mTail->GetTail();
    const auto& memoryTypes = mContext->GetMemoryTypes();
    const auto placedOffChip = [&memoryTypes](const Layer& layer) {
        const auto found = memoryTypes.find(GQOContext::GetTensorId(*layer.GetResult(0)));
        // A tensor with no entry and one recorded with type 0 both pass; any other type keeps the
        // layer out.
        return found != memoryTypes.end() && found->second != dla::MemoryMap::MemoryType{0};
    };
    for (const TLayer* leaf : supernode->GetLeafLayers()) {
        // Only the last leaf may have a step other than 1, because the candidate sizes are
        // multiples of the tail's step alone.
        if (mContext->IsDirty(*leaf) || !IsTileable(*leaf) ||
            (leaf != last && (GetStepH(*leaf) != 1 || GetStepW(*leaf) != 1)) ||
            placedOffChip(*leaf->GetLayer())) {
            return {nullptr, 0.0F};
        }
    }
    const float score = SearchTile(supernode);
    return {score != 0 ? supernode : nullptr, score};
}

std::vector<uint32_t> NDFAgent::CreateCandidatesH(const TLayer& node) const {
    auto& mutableNode = const_cast<TLayer&>(node);
    return CreateCandidates(GetStepH(node), FirstResultOf(*LayerOf(mutableNode))[Dims::H]);
}

std::vector<uint32_t> NDFAgent::CreateCandidatesW(const TLayer& node) const {
    auto& mutableNode = const_cast<TLayer&>(node);
    return CreateCandidates(GetStepW(node), FirstResultOf(*LayerOf(mutableNode))[Dims::W]);
}

// Cuts height and width into a grid, stored row by row, and leaves batch and channels whole. A
// 40x40 output with 16x40 tiles gives heights 16, 16 and 8 at offsets 0, 16 and 32. Multiplying
// the tile size gives correct offsets because only the last piece can be shorter.
void NDFAgent::FillOPTiles(TTileMatrix& matrix, const Dims& full, const Dims& tile) const {
    const std::vector<uint32_t> rows = FillExtents(full[Dims::H], tile[Dims::H]);
    const std::vector<uint32_t> columns = FillExtents(full[Dims::W], tile[Dims::W]);
    matrix.Resize(
        Dims(1, static_cast<uint32_t>(rows.size()), static_cast<uint32_t>(columns.size()), 1));
    for (size_t h = 0; h < rows.size(); ++h) {
        for (size_t w = 0; w < columns.size(); ++w) {
            TTile& target = *matrix.GetTile(h * columns.size() + w);
            target.shape = Dims(tile[Dims::N], rows[h], columns[w], tile[Dims::C]);
            target.offset = MakeOffsets({0, static_cast<uint32_t>(tile[Dims::H] * h),
                                         static_cast<uint32_t>(tile[Dims::W] * w), 0});
            target.padding = {};
        }
    }
}

// Replaces the tiling on the tail and scores it. A tiling that the tiler refuses gets the largest
// value, which cannot win the strict comparison in SearchTile.
Reward::reward_type NDFAgent::TileAndScore(TSupernode* supernode, const Dims& full,
                                           const Dims& tile) {
    FillOPTiles(*supernode->mTail->GetOPTiles(), full, tile);
    if (!mTiler->Process(*supernode)) {
        return std::numeric_limits<Reward::reward_type>::max();
    }
    return mReward->Score(mEngine->Process(*supernode));
}

// Tries every pair of candidate height and width and returns the share of the uncut score that the
// best one saves: 200 uncut and 150 at best give 0.25. On 0 the tail may hold no tiling or just
// the last one tried, so callers drop the supernode.
float NDFAgent::SearchTile(TSupernode* supernode) {
    const std::vector<uint32_t> rows = CreateCandidatesH(*supernode->mTail);
    const std::vector<uint32_t> columns = CreateCandidatesW(*supernode->mTail);
    if (rows.size() == 1 && columns.size() == 1) {
        return 0.0F;
    }
    const Dims full = FirstResultOf(*LayerOf(*supernode->mTail));
    // The uncut output is both the baseline and the first best, so a cut must be strictly cheaper
    // to replace it.
    const Reward::reward_type base = TileAndScore(supernode, full, full);
    TTileMatrix* best = TTileMatrix::Create(GetIRContext());
    best->Copy(*supernode->mTail->GetOPTiles());
    Reward::reward_type bestScore = base;
    for (const uint32_t h : rows) {
        for (const uint32_t w : columns) {
            const Dims tile(full[Dims::N], h, w, full[Dims::C]);
            const Reward::reward_type score = TileAndScore(supernode, full, tile);
            // The constraint looks at the tiles that TileAndScore has just written, so it can only
            // be tested after that call.
            if (Workaround_Resize_Constraint(*supernode) && score < bestScore) {
                best->Copy(*supernode->mTail->GetOPTiles());
                bestScore = score;
            }
        }
    }
    float gain = 0.0F;
    // More than one tile means that a cut won. The nodes still carry the last trial, so the best
    // tiling is copied back and processed again.
    if (best->GetTileCount() > 1) {
        supernode->mTail->GetOPTiles()->Copy(*best);
        mTiler->Process(*supernode);
        mEngine->Process(*supernode);
        gain = static_cast<float>(double(base - bestScore) / double(base));
    }
    TTileMatrix::Destroy(best);
    return gain;
}

bool LSAgent::Run() {
    LinearSearch(GetNetwork().empty() ? nullptr : &GetNetwork().front(), nullptr);
    return true;
}

// Both searches return the last node they dealt with, at the least the one they were given, so the
// walk moves on even when nothing was fused.
void LSAgent::LinearSearch(TLayer* first, TLayer* end) {
    for (TLayer* node = first; node != nullptr && node != end;) {
        TLayer* last = node->GetNodeKind() == TNodeKind::Module ? SearchModuleFuse(node)
                                                                : SearchLinearFuse(node, end);
        node = NextNode(*last);
    }
}

// Collects a chain of at most 15 tileable layers behind start. Start is only the node the group
// hangs from; the supernode begins at the node after it. The end of the chain is returned whether
// or not the supernode gained, so a chain that failed is not tried again from a later node.
TLayer* LSAgent::SearchLinearFuse(TLayer* start, TLayer* end) {
    constexpr uint32_t kMostNodes = 15;
    TLayer* last = start;
    uint32_t count = 0;
    for (TLayer* next = NextNode(*start);
         next != nullptr && next != end && next->GetNodeKind() == TNodeKind::Layer &&
         IsTileable(*next) && last->mPdom->mIdom == next && next->mDom->mIdom == last &&
         count < kMostNodes;
         next = NextNode(*next)) {
        last = next;
        ++count;
        // A layer that cuts in larger steps may end a run but not continue it.
        if (GetStepH(*next) != 1 || GetStepW(*next) != 1) {
            break;
        }
    }
    if (count >= 2) {
        TSupernode* supernode = TSupernode::Create(GetIRContext(), start, NextNode(*start), last);
        if (supernode != nullptr && SearchTile(supernode) > 0) {
            mContext->AddSupernode(supernode);
        }
    }
    return last;
}

// Fuses a module as a single node if its inner nodes are all tileable layers and only the last has
// a step other than 1; otherwise looks for chains inside it. The module is returned either way, so
// the caller continues behind it.
TLayer* LSAgent::SearchModuleFuse(TLayer* node) {
    if (node->GetNodeKind() != TNodeKind::Module) {
        return node;
    }
    auto& module = static_cast<TModule&>(*node);
    bool whole = true;
    for (TLayer& inner : module) {
        whole = whole && inner.GetNodeKind() == TNodeKind::Layer && IsTileable(inner) &&
                (&inner == module.GetTail() || (GetStepH(inner) == 1 && GetStepW(inner) == 1));
    }
    if (whole) {
        TSupernode* supernode =
            TSupernode::Create(GetIRContext(), PreviousNode(module), &module, &module);
        if (supernode != nullptr && SearchTile(supernode) > 0) {
            mContext->AddSupernode(supernode);
        }
    } else if (!module.empty()) {
        LinearSearch(&module.front(), &module.back());
    }
    return node;
}

bool SMPAgent::Run() {
    const uint32_t cores = mContext->GetOptions().numKrix;
    // One core has nothing to share; no core at all has nothing to run on.
    if (cores < 2) {
        return false;
    }
    std::vector<std::string> words;
    // Splits the text at the colons. The position of a word is the dimension index that
    // IsParallelable later uses to look up the minimum extent.
    for (std::string_view rest = "1:64:64:64";;) {
        const size_t colon = rest.find(':');
        words.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    SymTiler(cores, GetParams(words));
    return true;
}

// Missing words leave a 0 and surplus words are ignored. A word that does not start with a number
// also becomes 0, as strtoul returns that.
SMPAgent::Params SMPAgent::GetParams(const std::vector<std::string>& words) {
    Params params{};
    for (size_t index = 0; index < params.size() && index < words.size(); ++index) {
        params[index] = static_cast<uint32_t>(std::strtoul(words[index].c_str(), nullptr, 10));
    }
    return params;
}

// Splits an extent into count pieces made of whole align units, with the leftover on the last
// piece. For 100, align 16 and count 4 there are 6 units and a tail of 4: the base is 16, two
// pieces get one unit more, and the result is 32, 32, 16 and 20.
void SMPAgent::FairTiling(std::vector<uint32_t>& sizes, uint32_t extent, uint32_t align,
                          uint32_t count) {
    const uint32_t units = align == 0 ? 0 : extent / align;
    const uint32_t base = count == 0 ? 0 : units / count * align;
    const uint32_t extra = count == 0 ? units : units % count;
    const uint32_t tail = align == 0 ? extent : extent % align;
    sizes.assign(count, base);
    for (uint32_t index = 0; index < count; ++index) {
        // The number of extra units is below count, so the last piece never gets one and is free
        // to take the tail. Pieces are 0 when there are fewer units than pieces; SearchTile drops
        // those.
        if (index < extra) {
            sizes[index] = base + align;
        } else if (index >= count - (tail > 0 ? 1 : 0)) {
            sizes[index] = base + tail;
        }
    }
}

bool SMPAgent::IsParallelableLayer(const TLayer& node, Dims::Index dim) const {
    const Layer& layer = *node.GetLayer();
    const auto* depthwise = dyn_cast<DepthwiseConv2DLayer>(&layer);
    // A depthwise convolution with multiplier 1 has one output channel per input channel; larger
    // multipliers are refused for every dimension.
    return CountDataOperands(layer) == 1 &&
           (depthwise == nullptr || depthwise->GetMultiplier() == 1) && node.IsTileable(dim);
}

bool SMPAgent::IsParallelableLayerC(const TLayer& node) const {
    return IsParallelableLayer(node, Dims::C);
}

bool SMPAgent::IsParallelableLayerH(const TLayer& node) const {
    return IsParallelableLayer(node, Dims::H);
}

// Every leaf must qualify, and its extent must be above the minimum, not equal to it: with a
// minimum of 64, an extent of 65 passes and 64 does not.
bool SMPAgent::IsParallelable(const TSupernode& supernode, const Params& minTile,
                              Dims::Index dim) const {
    for (const TLayer* leaf : supernode.GetLeafLayers()) {
        if (leaf->GetNodeKind() != TNodeKind::Layer || mContext->IsDirty(*leaf) ||
            !IsParallelableLayer(*leaf, dim) ||
            FirstResultOf(*leaf->GetLayer())[dim] <= minTile[dim]) {
            return false;
        }
    }
    return true;
}

bool SMPAgent::IsParallelableC(const TSupernode& supernode, const Params& minTile) const {
    return IsParallelable(supernode, minTile, Dims::C);
}

bool SMPAgent::IsParallelableH(const TSupernode& supernode, const Params& minTile) const {
    return IsParallelable(supernode, minTile, Dims::H);
}

// Prefers a cut along channels, falls back to rows and keeps the width whole. Null means that
// nothing was cut. On success the tail's tiles are written but not yet processed; SymTiler runs
// the tiler.
TSupernode* SMPAgent::SearchTile(TLayer* head, TLayer* tail, uint32_t cores,
                                 const Params& minTile) {
    constexpr uint32_t kChannelAlignment = 16;
    TSupernode* supernode = CreateSupernode(head, tail);
    // A run that ends in a graph output has no result to cut.
    if (supernode == nullptr || !LayerOf(*tail)->HasResult()) {
        return nullptr;
    }
    const Dims full = FirstResultOf(*LayerOf(*tail));
    std::vector<uint32_t> channels{full[Dims::C]};
    if (IsParallelableC(*supernode, minTile)) {
        FairTiling(channels, full[Dims::C], kChannelAlignment, cores);
    }
    std::vector<uint32_t> rows{full[Dims::H]};
    // A channel cut leaves one entry per core, and Run guarantees at least two cores, so a size of
    // 1 means the channels are still whole.
    if (IsParallelableH(*supernode, minTile) && channels.size() == 1) {
        FairTiling(rows, full[Dims::H], GetStepH(*head), cores);
    }
    const std::vector<uint32_t> columns{full[Dims::W]};
    // A tile of no element computes nothing, and its copies would read nothing.
    std::erase(channels, 0u);
    std::erase(rows, 0u);
    if (rows.size() * columns.size() * channels.size() == 1) {
        return nullptr;
    }
    Tile(*tail, rows, columns, channels);
    return supernode;
}

// Writes one tile per combination, with channels varying fastest, then width, then height. Offsets
// are running sums because the pieces can differ in size: channels of 32, 32, 16 and 20 start at
// 0, 32, 64 and 80.
void SMPAgent::Tile(TLayer& node, const std::vector<uint32_t>& sizesH,
                    const std::vector<uint32_t>& sizesW, const std::vector<uint32_t>& sizesC) {
    const uint32_t batch = FirstResultOf(*LayerOf(node))[Dims::N];
    TTileMatrix& matrix = *node.GetOPTiles();
    matrix.Resize(Dims(1, static_cast<uint32_t>(sizesH.size()),
                       static_cast<uint32_t>(sizesW.size()), static_cast<uint32_t>(sizesC.size())));
    size_t position = 0;
    uint32_t offsetH = 0;
    for (const uint32_t h : sizesH) {
        uint32_t offsetW = 0;
        for (const uint32_t w : sizesW) {
            uint32_t offsetC = 0;
            for (const uint32_t c : sizesC) {
                TTile& tile = *matrix.GetTile(position++);
                tile.shape = Dims(batch, h, w, c);
                tile.offset = MakeOffsets({0, offsetH, offsetW, offsetC});
                tile.padding = {};
                offsetC += c;
            }
            offsetW += w;
        }
        offsetH += h;
    }
}

void SMPAgent::SymTiler(uint32_t cores, const Params& minTile) {
    const TLeafRange leaves = GetLeafLayers(GetNetwork());
    for (auto position = leaves.begin(); position != leaves.end();) {
        TLayer* leaf = *position;
        // SearchTile needs a dominator for the group to hang from, so leaves without one are
        // passed over along with dirty ones and those without a result.
        if (leaf->GetNodeKind() != TNodeKind::Layer || mContext->IsDirty(*leaf) ||
            !leaf->GetLayer()->HasResult() || leaf->mDom->mIdom == nullptr) {
            ++position;
            continue;
        }
        const uint32_t fused = mEngine->GetFusedLength(*leaf->GetLayer());
        auto tail = position;
        // A fused length of 0 or 1 leaves the tail on the leaf itself, and a group that would run
        // past the network stops at its last leaf.
        for (uint32_t step = 1; step < fused && std::next(tail) != leaves.end(); ++step) {
            ++tail;
        }
        if (TSupernode* supernode = SearchTile(leaf, *tail, cores, minTile)) {
            if (mTiler->Process(*supernode) && Workaround_Resize_Constraint(*supernode)) {
                const auto& memoryTypes = mContext->GetMemoryTypes();
                // Passes recorded memory types on to the nodes before the supernode is added. The
                // tail test stands at the bottom so that the tail is handled too. If several
                // results of a layer have an entry, the last one decides; with none, the
                // preference stays as it was.
                for (TLayer* node = supernode->mHead;; node = NextNode(*node)) {
                    if (node->GetNodeKind() == TNodeKind::Module) {
                        node->mMemoryPreference = 0;
                    } else if (node->GetNodeKind() == TNodeKind::Layer) {
                        for (const OpResult& result : node->GetLayer()->GetResults()) {
                            const auto found = memoryTypes.find(GQOContext::GetTensorId(result));
                            if (found != memoryTypes.end()) {
                                node->mMemoryPreference = static_cast<uint8_t>(found->second);
                            }
                        }
                    }
                    if (node == supernode->mTail) {
                        break;
                    }
                }
                mContext->AddSupernode(supernode);
            }
        }
        // Skips the whole group even if it was not tiled, so no leaf is tried in two groups.
        position = std::next(tail);
    }
}

}  // namespace qavren::qir::pass::graphite_legacy
