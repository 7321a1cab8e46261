#pragma once

// The KRIX 2.0 model of the legacy graph optimizer: the counters, planning and latency of the
// current generation's model over the tiles of the tile network's nodes. Every leaf of a
// supernode but the last may keep its result on chip; a composite layer is costed as one
// command with the work of its members.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "qavren/proprietary/optimizer/EngineKRIX_2_0.h"
#include "qavren/proprietary/optimizer/legacy/Engine.h"
#include "qavren/qir/Visitor.h"

namespace qavren::qir::pass::graphite_legacy {

using graphite::Chunk;
using graphite::MemoryPlanner;

class TLayer;

class EngineKRIX_2_0 final : public Engine {
public:
    /// The state of one node between two Process calls.
    struct ExeContext {
        TMetrics metrics{graphite::kKRIX_2_0MetricCount};
        /// The chunk that holds the node's result on chip, or null.
        Chunk* chunk = nullptr;
    };

    explicit EngineKRIX_2_0(GQOContext& context);

    TMetrics Process(TSupernode& supernode) override;
    /// The counters of the node whose address divided by 8 is `id`.
    const TMetrics* GetMetrics(uint64_t id) const override;
    /// As the current model, and no transposed convolution variant with the padding it refuses.
    bool CheckCompilable(const LayerList& layers) override;
    uint32_t GetFusedLength(const Layer& layer) override;

    ExeContext& AcquireContext(const TLayer& node);
    void InitExecution(TSupernode& supernode);
    /// Keeps the node's result on chip in `size` bytes, unless it is the supernode's last leaf;
    /// the node's memory preference records where its result lives.
    bool TryAllocateTCM(uint64_t size, TLayer& node);
    Chunk* GetAllocatedChunk(const TLayer& node) const;

    MemoryPlanner& GetPlanner() { return mPlanner; }
    GQOContext& GetContext() { return *mContext; }

    static uint64_t GetNodeId(const TLayer& node) { return reinterpret_cast<uintptr_t>(&node) / 8; }

private:
    GQOContext* mContext;
    std::unordered_map<uint64_t, ExeContext> mContexts;
    MemoryPlanner mPlanner;
    TSupernode* mCurrent = nullptr;
};

/// The cost of one layer of a node. The composite form is a member of a composite layer: it adds
/// only its weights, tables, constants and compute work, with its own node's tiles. A kind
/// outside the model makes the metrics invalid, after an ERROR record.
template <bool IsComposite>
class MetricsCostFunc_2_0 : public Visitor {
public:
    MetricsCostFunc_2_0(EngineKRIX_2_0& engine, TMetrics& metrics, TLayer& node)
        : mEngine(engine), mMetrics(metrics), mNode(node) {}

    void VisitLayer(const Layer& layer) override;

    void BWReadCmd();
    void BWReadWriteAct(const Layer& layer);
    /// Weights, tables, constants and compute work of the layer's kind.
    void CountKindWork(const Layer& layer);
    void InterpretLatency(const Layer& layer);

private:
    uint64_t TileCount() const;

    EngineKRIX_2_0& mEngine;
    TMetrics& mMetrics;
    TLayer& mNode;
};

class RewardKRIX_2_0 final : public Reward {
public:
    using Reward::Reward;

    /// Counter 14.
    reward_type ScoreLatency(const TMetrics& metrics) const override;
    /// Counters 0 to 3.
    reward_type ScoreBandwidth(const TMetrics& metrics) const override;
};

/// The legacy KRIX 2.0 model, which no factory selects.
std::unique_ptr<Engine> CreateEngineKRIX_2_0(GQOContext& context);
std::unique_ptr<Reward> CreateRewardKRIX_2_0(Reward::RewardCategory category);

extern template class MetricsCostFunc_2_0<false>;
extern template class MetricsCostFunc_2_0<true>;

}  // namespace qavren::qir::pass::graphite_legacy
