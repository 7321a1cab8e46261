/*
 * Estimates what a tiled supernode costs on one target, and on the way decides which results stay
 * in on-chip memory. Process visits the leaves in order with a MetricsCostFunc_2_0, which adds
 * command, activation, weight and parameter traffic to the leaf's metrics and derives a latency
 * from them. The planner and the per-node contexts are shared between leaves: a producer's chunk
 * is stored under its node id, and a later consumer looks it up to tell an on-chip read from an
 * external one. The tile matrices must be filled before Process runs. The reward then scores the
 * accumulated metrics.
 */
#include "qavren/proprietary/optimizer/legacy/EngineKRIX_2_0.h"

#include <string_view>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/optimizer/legacy/GQOContext.h"
#include "qavren/proprietary/optimizer/legacy/LegacyKindRules.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite_legacy {

namespace {

using Dims = Dimensions;
using graphite::MetricIndex;

// Charged as parameter traffic once per tile of a leaf, whatever the layer's kind.
constexpr uint64_t kCommandBytes = 448;
// Charged once per tile for a lookup-table layer with a quantized result.
constexpr uint64_t kLookupTableBytes = 1024;
/// MB/s between the accelerator and its on-chip memories.
constexpr uint64_t kOnChipBandwidth = 20480;

// The last dimension counts as the channels; a shape of rank 0 gives 0, which also avoids calling
// back() on an empty list.
uint32_t Channels(const Tensor* tensor) {
    const Dims& dims = tensor->GetShape().GetDimensions();
    return dims.GetRank() == 0 ? 0 : dims.GetDims().back();
}

uint32_t UnitSize(const Layer& layer) {
    return krix::GetTargetUnitSize(layer.GetResult(0)->GetShape().GetDataType());
}

uint64_t UseCount(const Tensor& tensor) {
    uint64_t count = 0;
    for ([[maybe_unused]] const Use& use : tensor.GetUses()) {
        ++count;
    }
    return count;
}

}  // namespace

std::unique_ptr<Engine> CreateEngineKRIX_2_0(GQOContext& context) {
    return std::make_unique<EngineKRIX_2_0>(context);
}

std::unique_ptr<Reward> CreateRewardKRIX_2_0(Reward::RewardCategory category) {
    return std::make_unique<RewardKRIX_2_0>(category);
}

EngineKRIX_2_0::EngineKRIX_2_0(GQOContext& context)
    : mContext(&context),
      mPlanner(context.GetOptions().l1SizeBytes, context.GetOptions().l2SizeBytes) {
    mContexts.max_load_factor(1.0F);
}

// InitExecution has to come first, as it drops the chunks of the previous run. The leaves are then
// costed in order, so a producer has its chunk before its consumers ask for it. The first leaf
// with invalid metrics makes the whole result invalid.
TMetrics EngineKRIX_2_0::Process(TSupernode& supernode) {
    TMetrics total(graphite::kKRIX_2_0MetricCount);
    InitExecution(supernode);
    for (TLayer* leaf : supernode.GetLeafLayers()) {
        ExeContext& context = AcquireContext(*leaf);
        // Contexts are kept between runs under the node id, so numbers from an earlier run would
        // otherwise be added to.
        context.metrics.Clean();
        const Layer& layer = *leaf->GetLayer();
        if (isa<CompositeLayer>(layer)) {
            MetricsCostFunc_2_0<true> cost(*this, context.metrics, *leaf);
            layer.Accept(cost);
        } else {
            MetricsCostFunc_2_0<false> cost(*this, context.metrics, *leaf);
            layer.Accept(cost);
        }
        if (context.metrics.IsInvalid()) {
            return TMetrics::Invalid();
        }
        total.Accumulate(context.metrics);
    }
    return total;
}

// Gives null for an id without a context; otherwise the metrics are those of the last run that
// costed the node.
const TMetrics* EngineKRIX_2_0::GetMetrics(uint64_t id) const {
    const auto found = mContexts.find(id);
    return found == mContexts.end() ? nullptr : &found->second.metrics;
}

bool EngineKRIX_2_0::CheckCompilable(const LayerList& layers) {
    for (const Layer& layer : layers) {
        if (const auto* variant = dyn_cast<TransposeConv2DVariant>(&layer)) {
            const NNPadding& padding = variant->mPadding;
            // Bottom padding may exceed top padding by at most one, and right padding the left
            // likewise: top 0 with bottom 1 passes, top 0 with bottom 2 is refused.
            if (padding.bottom > padding.top + 1 || padding.right > padding.left + 1) {
                return false;
            }
        }
    }
    return graphite::CanCompileOnKRIX_2_0(layers, mContext->GetOptions());
}

uint32_t EngineKRIX_2_0::GetFusedLength(const Layer& layer) {
    return graphite::GetFusedLengthKRIX_2_0(layer);
}

EngineKRIX_2_0::ExeContext& EngineKRIX_2_0::AcquireContext(const TLayer& node) {
    // The lookup creates an empty context for a node that is met for the first time.
    return mContexts[GetNodeId(node)];
}

void EngineKRIX_2_0::InitExecution(TSupernode& supernode) {
    mPlanner.Clear();
    // Clearing the planner ends the life of its chunks, so the pointers to them are reset too. The
    // entries themselves and their metrics stay.
    for (auto& [id, context] : mContexts) {
        context.chunk = nullptr;
    }
    mCurrent = &supernode;
}

// Besides booking the chunk, this records the outcome in the node's mMemoryPreference: 0 for a
// node that isn't a layer, 1 when a chunk was found, 3 otherwise. GraphManipulator casts the
// number to a memory type, so the values must match that enum.
bool EngineKRIX_2_0::TryAllocateTCM(uint64_t size, TLayer& node) {
    if (node.GetNodeKind() != TNodeKind::Layer) {
        node.mMemoryPreference = 0;
        return false;
    }
    Chunk* chunk = nullptr;
    // The last leaf's result leaves the supernode, so it goes to external memory.
    if (mCurrent != nullptr && &node != mCurrent->mTail->GetTail()) {
        // The planner is told how many uses the result has, and BWReadWriteAct calls FreeOnce for
        // each on-chip read of it.
        chunk = mPlanner.TryAllocate(size, UseCount(*node.GetLayer()->GetResult(0)));
    }
    node.mMemoryPreference = chunk != nullptr ? 1 : 3;
    if (chunk == nullptr) {
        return false;
    }
    AcquireContext(node).chunk = chunk;
    return true;
}

Chunk* EngineKRIX_2_0::GetAllocatedChunk(const TLayer& node) const {
    // Uses find, not AcquireContext, so asking about a node without a context adds no entry and
    // gives null.
    const auto found = mContexts.find(GetNodeId(node));
    return found == mContexts.end() ? nullptr : found->second.chunk;
}

template <bool IsComposite>
uint64_t MetricsCostFunc_2_0<IsComposite>::TileCount() const {
    return mNode.GetOPTiles()->GetTileCount();
}

template <bool IsComposite>
void MetricsCostFunc_2_0<IsComposite>::BWReadCmd() {
    mMetrics[MetricIndex::kParameterRead] += kCommandBytes * TileCount();
}

template <bool IsComposite>
void MetricsCostFunc_2_0<IsComposite>::BWReadWriteAct(const Layer& layer) {
    const uint32_t unit = UnitSize(layer);
    const uint32_t channels = Channels(layer.GetResult(0));
    const graphite::MatrixBytes output = graphite::BytesOf(*mNode.GetOPTiles(), unit);
    const uint64_t total = graphite::AlignToChannels(output.sum, channels);
    // The chunk has to hold just the largest tile, while the traffic is the sum over the tiles:
    // before alignment, tiles of 600, 600 and 400 bytes ask for 600 and count as 1600. The output
    // is placed before FreeOnce runs on the inputs, so the inputs still hold their chunks at that
    // moment.
    if (mEngine.TryAllocateTCM(graphite::AlignToChannels(output.largest, channels), mNode)) {
        mMetrics[MetricIndex::kOnChipOutputWrite] += total;
    } else {
        mMetrics[MetricIndex::kExternalOutputWrite] += total;
    }
    const TTnMap& map = mEngine.GetContext().GetMap();
    for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
        const Tensor* tensor = layer.GetOperand(operand);
        // Operands that aren't data tensors, such as weights, are left to CountKindWork.
        if (!graphite::IsDataTensor(tensor)) {
            continue;
        }
        const uint64_t bytes = graphite::AlignToChannels(
            graphite::BytesOf(*mNode.GetInTiles(operand), unit).sum, Channels(tensor));
        // Only a tensor that is the result of a layer has a producer node to ask; other tensors
        // count as external reads.
        Chunk* chunk =
            isa<OpResult>(tensor) ? mEngine.GetAllocatedChunk(*map.QirToTn(tensor)) : nullptr;
        if (chunk != nullptr) {
            mMetrics[MetricIndex::kOnChipActivationRead] += bytes;
            mEngine.GetPlanner().FreeOnce(chunk);
        } else {
            mMetrics[MetricIndex::kExternalActivationRead] += bytes;
        }
    }
}

// Adds the traffic and work that depend on the layer's kind, without commands or activations, so
// that VisitLayer can call it for a composite's members too.
template <bool IsComposite>
void MetricsCostFunc_2_0<IsComposite>::CountKindWork(const Layer& layer) {
    const CostRule rule = GetKindRules(layer.GetKind()).cost;
    const uint64_t tiles = TileCount();
    switch (rule) {
        case CostRule::LookupTable:
            if (layer.GetResult(0)->GetShape().GetDataType().IsQuantized()) {
                mMetrics[MetricIndex::kParameterRead] += kLookupTableBytes * tiles;
            }
            break;
        case CostRule::ChannelAdd:
        case CostRule::ChannelMul:
        case CostRule::ChannelRest:
            // Parameters are fetched again for each tile: 4 bytes per channel, 32 channels and 2
            // tiles make 256 bytes.
            mMetrics[MetricIndex::kParameterRead] +=
                graphite::ChannelWiseBytesPerChannel(rule, layer) * Channels(layer.GetResult(0)) *
                tiles;
            break;
        case CostRule::Conv:
        case CostRule::TransposeConv:
        case CostRule::Depthwise:
            mMetrics[MetricIndex::kWeightRead] += graphite::WeightBytesPerTile(layer) * tiles;
            mMetrics[MetricIndex::kParameterRead] += graphite::QTableBytesPerTile(layer) * tiles;
            if (rule == CostRule::Depthwise) {
                graphite::CountDepthwiseWork(mMetrics, layer, *mNode.GetOPTiles());
            } else {
                graphite::CountConvolutionWork(mMetrics, layer, *mNode.GetOPTiles(),
                                               rule == CostRule::TransposeConv);
            }
            break;
        case CostRule::Plain:
        case CostRule::None:
            break;
    }
}

template <bool IsComposite>
void MetricsCostFunc_2_0<IsComposite>::InterpretLatency(const Layer& layer) {
    // The latency is worked out from the counts already in mMetrics, so this step comes last. It
    // assigns instead of adding, as it covers the whole leaf.
    mMetrics[MetricIndex::kLatency] = graphite::InterpretLatency(
        mMetrics, layer, mEngine.GetContext().GetOptions(), kOnChipBandwidth, TileCount());
}

// A composite is charged one command per tile and one set of outer reads and writes; results
// passed between its members cost no activation traffic. A single layer goes through the same
// steps with its own kind work.
template <bool IsComposite>
void MetricsCostFunc_2_0<IsComposite>::VisitLayer(const Layer& layer) {
    if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
        BWReadCmd();
        BWReadWriteAct(layer);
        const TTnMap& map = mEngine.GetContext().GetMap();
        for (const Layer& member : composite->GetSubLayers()) {
            // Members write into the composite's metrics but are costed on their own nodes, whose
            // tile matrices may differ. CountKindWork is called directly, since a visit would
            // charge commands and activations again.
            MetricsCostFunc_2_0<true> cost(mEngine, mMetrics, *map.GetTn(&member));
            cost.CountKindWork(member);
        }
        InterpretLatency(layer);
        return;
    }
    // Tested before anything is counted. The invalid mark makes Process return invalid metrics for
    // the whole supernode.
    if (GetKindRules(layer.GetKind()).cost == CostRule::None) {
        QAVREN_LOG(ERROR) << "virtual void qavren::qir::pass::graphite_legacy::MetricsCostFunc_2_0<"
                          << (IsComposite ? "true" : "false")
                          << ">::VisitLayer(const qir::Layer &) [IsComposite = "
                          << (IsComposite ? "true" : "false") << "]"
                          << " unimplemented " << layer.GetName();
        mMetrics.SetInvalid();
        return;
    }
    BWReadCmd();
    BWReadWriteAct(layer);
    CountKindWork(layer);
    InterpretLatency(layer);
}

Reward::reward_type RewardKRIX_2_0::ScoreLatency(const TMetrics& metrics) const {
    return metrics[MetricIndex::kLatency];
}

Reward::reward_type RewardKRIX_2_0::ScoreBandwidth(const TMetrics& metrics) const {
    // On-chip reads and writes are left out, so keeping a result on chip lowers this score.
    return metrics[MetricIndex::kExternalActivationRead] +
           metrics[MetricIndex::kExternalOutputWrite] + metrics[MetricIndex::kWeightRead] +
           metrics[MetricIndex::kParameterRead];
}

// The member templates are defined in this source file, so both forms are instantiated here for
// code that sees just their declarations.
template class MetricsCostFunc_2_0<false>;
template class MetricsCostFunc_2_0<true>;

}  // namespace qavren::qir::pass::graphite_legacy
