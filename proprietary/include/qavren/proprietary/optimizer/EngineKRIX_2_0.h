#pragma once

// The analytical model of KRIX 2.0: per layer of a supernode it counts external, on-chip and
// parameter traffic and compute work over the layer's tiles, plans on-chip buffers for results
// that stay inside the supernode, and turns the counts into a latency.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qavren/dla/MemoryMap.h"
#include "qavren/proprietary/optimizer/Engine.h"
#include "qavren/proprietary/optimizer/KindRules.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/Visitor.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::qir::pass::graphite {

/// The KRIX 2.0 model uses 30 counters.
inline constexpr size_t kKRIX_2_0MetricCount = 30;

/// Bytes of a tensor with `channels` channels padded to the accelerator's channel layout: above
/// 4 channels to multiples of 16, else to multiples of 4.
uint64_t AlignToChannels(uint64_t bytes, uint64_t channels);

/// The bytes of the tiles of one matrix at a unit size.
struct MatrixBytes {
    uint64_t sum = 0;
    uint64_t largest = 0;
};
MatrixBytes BytesOf(const TTileMatrix& matrix, uint32_t unit);

/// Weight bytes that one tile of a convolution reads; 0 for another kind.
uint64_t WeightBytesPerTile(const Layer& layer);
/// Quantisation-table bytes that one tile reads: 4 per channel for an AsymQ8 result, else 0.
uint64_t QTableBytesPerTile(const Layer& layer);
/// Channel-wise constant bytes per channel of the result, by the layer's cost rule.
uint64_t ChannelWiseBytesPerChannel(CostRule rule, const Layer& layer);
/// Adds the multiply-accumulates and the padded compute work of a convolution, or of a
/// depthwise one, whose result is cut into `output`.
void CountConvolutionWork(TMetrics& metrics, const Layer& layer, const TTileMatrix& output,
                          bool transposed);
void CountDepthwiseWork(TMetrics& metrics, const Layer& layer, const TTileMatrix& output);
/// A compute cost shared by `cores` cores that each take whole tiles of `tiles`.
uint64_t DispatchMultiCore(uint64_t cost, uint64_t cores, uint64_t tiles);
/// The larger of the memory time, at the options' external bandwidth and `onChipBandwidth`
/// MB/s, and the compute time of the counters, for a layer of `tiles` tiles.
uint64_t InterpretLatency(const TMetrics& metrics, const Layer& layer,
                          const compiler::CompilerOptions& options, uint64_t onChipBandwidth,
                          uint64_t tiles);

/// Whether the KRIX 2.0 tilers take every layer of the list: not a transposed convolution whose
/// trailing padding exceeds its leading one by more than 1, nor a layer they refuse.
bool CanCompileOnKRIX_2_0(const LayerList& layers, const compiler::CompilerOptions& options);

/// How many layers from `layer` on KRIX 2.0 runs as one command.
uint32_t GetFusedLengthKRIX_2_0(const Layer& layer);

/// A block of on-chip memory that holds one result until its users have read it.
class Chunk {
public:
    virtual ~Chunk() = default;

    virtual dla::MemoryMap::MemoryType GetType() const = 0;

    uint64_t mSize = 0;
    /// Users that have not read the chunk yet; 0 means free for reuse.
    uint64_t mUsers = 0;
};

template <dla::MemoryMap::MemoryType kType>
class ChunkImpl final : public Chunk {
public:
    dla::MemoryMap::MemoryType GetType() const override { return kType; }
};

/// The trial allocation of one on-chip memory.
class MemoryImpl {
public:
    MemoryImpl(dla::MemoryMap::MemoryType type, uint32_t capacity)
        : mType(type), mFree(capacity), mCapacity(capacity) {}

    /// A chunk of at least `size` bytes, rounded up to 256, for `users` readers: the first free
    /// chunk that is large enough or can grow enough, else a new one. Null when the new one would
    /// take all the free bytes or more.
    Chunk* TryAllocate(uint64_t size, uint64_t users);
    /// Every byte free, no chunk.
    void Clear();

    uint32_t GetFree() const { return mFree; }
    uint32_t GetCapacity() const { return mCapacity; }
    size_t GetChunkCount() const { return mChunks.size(); }

private:
    dla::MemoryMap::MemoryType mType;
    uint32_t mFree;
    uint32_t mCapacity;
    /// In allocation order.
    std::vector<std::unique_ptr<Chunk>> mChunks;
};

/// L1 first, then L2.
class MemoryPlanner {
public:
    /// The capacities are rounded down to multiples of 1024.
    MemoryPlanner(uint32_t l1Bytes, uint32_t l2Bytes);

    Chunk* TryAllocate(uint64_t size, uint64_t users);
    /// One user has read the chunk. Fatal for a chunk of neither L1 nor L2.
    void FreeOnce(Chunk* chunk);
    void Clear();

    const MemoryImpl& GetL1() const { return mL1; }
    const MemoryImpl& GetL2() const { return mL2; }

private:
    MemoryImpl mL1;
    MemoryImpl mL2;
};

class EngineKRIX_2_0 final : public Engine {
public:
    /// The state of one layer between two Process calls.
    struct ExeContext {
        TMetrics metrics{kKRIX_2_0MetricCount};
        /// The chunk that holds the layer's result on chip, or null.
        Chunk* chunk = nullptr;
    };

    explicit EngineKRIX_2_0(GQOContext& context);

    TMetrics Process(TSupernode& supernode) override;
    const TMetrics* GetMetrics(uint64_t layerId) const override;
    /// Every layer up to the first that the tilers refuse, or a transposed convolution whose
    /// trailing padding exceeds its leading one by more than 1.
    bool CheckCompilable(const LayerList& layers) override;
    /// No resize with aligned corners is cut into tiles less than 2 high or wide.
    bool CheckCompilable(const TSupernode& supernode) override;
    uint32_t GetFusedLength(const Layer& layer) override;

    /// Created with zero counters and no chunk when missing.
    ExeContext& AcquireContext(uint64_t layerId);
    /// Empties the planner and the contexts' chunks and makes `supernode` the current one.
    void InitExecution(TSupernode& supernode);
    /// Keeps the layer's result on chip in `size` bytes; only results that no layer outside the
    /// current supernode reads may stay.
    bool TryAllocateTCM(uint64_t size, const Layer& layer);
    Chunk* GetAllocatedChunk(const Layer& layer) const;
    bool OptimizeAlloc(const Layer& layer) const;

    MemoryPlanner& GetPlanner() { return mPlanner; }
    GQOContext& GetContext() { return *mContext; }

    /// The key of a layer's context: its address divided by 8.
    static uint64_t GetLayerId(const Layer& layer);

private:
    GQOContext* mContext;
    std::unordered_map<uint64_t, ExeContext> mContexts;
    MemoryPlanner mPlanner;
    TSupernode* mCurrent = nullptr;
};

/// The cost function of one layer: adds to `metrics` what the layer's kind costs. A kind outside
/// the model makes the metrics invalid, after an ERROR record.
class MetricsCostFunc_2_0 : public Visitor {
public:
    MetricsCostFunc_2_0(EngineKRIX_2_0& engine, TMetrics& metrics, GQOContext& context)
        : mEngine(engine), mMetrics(metrics), mContext(context) {}

    void VisitLayer(const Layer& layer) override;

    void BWReadCmd(const Layer& layer);
    void BWReadWriteAct(const Layer& layer);
    void BWReadWeight(const Layer& layer);
    void BWReadQTable(const Layer& layer);
    void InterpretLatency(const Layer& layer);
    uint64_t DispatchMultiCore(uint64_t cost, const Layer& layer) const;

private:
    uint64_t TileCount(const Layer& layer) const;
    const TTileMatrix& OutputTiles(const Layer& layer) const;

    EngineKRIX_2_0& mEngine;
    TMetrics& mMetrics;
    GQOContext& mContext;
};

class RewardKRIX_2_0 final : public Reward {
public:
    using Reward::Reward;

    /// Counter 14.
    reward_type ScoreLatency(const TMetrics& metrics) const override;
    /// Counters 0 to 3.
    reward_type ScoreBandwidth(const TMetrics& metrics) const override;
};

/// The KRIX 2.0 model, which no factory selects.
std::unique_ptr<Engine> CreateEngineKRIX_2_0(GQOContext& context);
std::unique_ptr<Reward> CreateRewardKRIX_2_0(Reward::RewardCategory category);

}  // namespace qavren::qir::pass::graphite
