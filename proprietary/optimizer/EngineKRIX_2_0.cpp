/*
 * Estimates what a tiled supernode costs on KRIX 2.0, in bytes moved, compute work and latency.
 * Process checks the supernode, resets the memory plan and sends a MetricsCostFunc_2_0 through the
 * layers, adding up their metrics. While visiting, the cost function tries to place results in
 * on-chip memory through the engine, and later layers read them from there and release them.
 * Layers must therefore be visited with producers ahead of consumers. The engine's planner, its
 * contexts per layer and the current supernode are the state these steps share.
 */
#include "qavren/proprietary/optimizer/EngineKRIX_2_0.h"

#include <algorithm>

#include "proprietary/optimizer/TensorFacts.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/target/FCChecker.h"
#include "qavren/proprietary/krix/target/InputMapper.h"
#include "qavren/proprietary/krix/target/OperationFusion.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/KindRules.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerList.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {

namespace {

using Dims = Dimensions;
using MemoryType = dla::MemoryMap::MemoryType;
using krix::V1_X::QirTypeToKRIXType;
using krix::V1_X::hardware::Data;

constexpr uint64_t kCommandBytes = 448;
constexpr uint64_t kLookupTableBytes = 1024;

// A unit of 0 leaves the value alone. Otherwise 300 in units of 256 becomes 512, and 0 stays 0.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

uint64_t Divide(uint64_t numerator, uint64_t denominator) {
    return denominator == 0 ? 0 : numerator / denominator;
}

/// ⌈x / g⌉ as the weight formulas take it: 0 for x = 0, and a quotient by 0 counts as 0.
uint64_t CeilGroups(uint64_t value, uint64_t group) {
    // Subtracting 1 first makes exact multiples come out right: 16 by 16 gives 1 and 17 gives 2.
    // The test for 0 keeps the subtraction from wrapping.
    return value == 0 ? 0 : Divide(value - 1, group) + 1;
}

// A shape without dimensions counts as 0 elements rather than the 1 of an empty product. The
// product is built in 64 bits although the extents have 32.
uint64_t ElementCount(const Dims& shape) {
    if (shape.GetRank() == 0) {
        return 0;
    }
    uint64_t count = 1;
    for (const uint32_t extent : shape) {
        count *= extent;
    }
    return count;
}

uint32_t Channels(const Tensor* tensor) {
    const Dims& dims = tensor->GetShape().GetDimensions();
    return dims.GetRank() == 0 ? 0 : dims.GetDims().back();
}

DataType ResultType(const Layer& layer) {
    return layer.GetResult(0)->GetShape().GetDataType();
}

// Counts uses, not consuming layers: a layer that takes the tensor twice counts twice, just as
// BWReadWriteAct calls FreeOnce once per operand.
uint64_t UseCount(const Tensor& tensor) {
    uint64_t count = 0;
    for ([[maybe_unused]] const Use& use : tensor.GetUses()) {
        ++count;
    }
    return count;
}

/// Channel-wise constants per output channel, by the data class of the result: Sym8, Sym16,
/// AsymQ8, Fp16.
constexpr uint64_t kChannelWiseAddBytes[] = {4, 4, 4, 2};
constexpr uint64_t kChannelWiseMulBytes[] = {1, 2, 2, 2};
constexpr uint64_t kChannelWiseOtherBytes[] = {1, 2, 1, 2};

/// Multiply-accumulate steps per second of one core, by the same classes.
constexpr uint64_t kComputeRates[] = {901120, 450560, 901120, 225280};

}  // namespace

// The sum measures traffic, while the largest tile sets the size of an on-chip chunk.
MatrixBytes BytesOf(const TTileMatrix& matrix, uint32_t unit) {
    MatrixBytes bytes;
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const uint64_t tile = ElementCount(matrix.GetTile(position)->shape) * unit;
        bytes.sum += tile;
        bytes.largest = std::max(bytes.largest, tile);
    }
    return bytes;
}

// Reads the filter as N, H, W, C. A 3 x 3 depthwise filter with fC 40 and one-byte elements takes
// 9 * 32 * 2 = 576 bytes, rounded to 768. A 3 x 3 convolution with fC 64 and fN 32 takes 9 * 16 *
// 64 = 9216 bytes, already a multiple of 512, times two groups of 16 outputs: 18432. The rounding
// applies to a group, so it must come before the last factor.
uint64_t WeightBytesPerTile(const Layer& layer) {
    const Dims& filter = layer.GetOperand(1)->GetShape().GetDimensions();
    const uint64_t unit = krix::GetTargetUnitSize(ResultType(layer));
    const uint64_t fN = filter.GetDims()[0];
    const uint64_t fH = filter.GetDims()[1];
    const uint64_t fW = filter.GetDims()[2];
    const uint64_t fC = filter.GetDims()[3];
    if (layer.GetKind() == Layer::Kind::DepthwiseConv2DLayer) {
        return RoundUp(fW * fH * 32 * CeilGroups(fC, Divide(32, unit)), 256);
    }
    if (layer.GetKind() == Layer::Kind::Conv2DLayer) {
        return RoundUp(fW * fH * CeilGroups(fC, Divide(4, unit)) * 64, 512) * CeilGroups(fN, 16);
    }
    return 0;
}

// Four bytes per output channel, and only for AsymQ8 results: 64 channels need 256 bytes per tile.
uint64_t QTableBytesPerTile(const Layer& layer) {
    if (QirTypeToKRIXType::TypeEnum(ResultType(layer)) != Data::AsymQ8) {
        return 0;
    }
    return uint64_t{Channels(layer.GetResult(0))} * 4;
}

// The class of the result type indexes the tables, so the order of their entries must match the
// enumeration. VisitLayer multiplies by channels and tiles: ChannelMul on Sym16 with 64 channels
// and 4 tiles reads 2 * 64 * 4 = 512 bytes.
uint64_t ChannelWiseBytesPerChannel(CostRule rule, const Layer& layer) {
    const auto dataClass = static_cast<size_t>(QirTypeToKRIXType::TypeEnum(ResultType(layer)));
    switch (rule) {
        case CostRule::ChannelAdd:
            return kChannelWiseAddBytes[dataClass];
        case CostRule::ChannelMul:
            return kChannelWiseMulBytes[dataClass];
        case CostRule::ChannelRest:
            return kChannelWiseOtherBytes[dataClass];
        default:
            return 0;
    }
}

// kMacs gets the exact count, kComputeWork the count after rounding each tile up to the steps of
// the hardware. For one 10 x 10 output tile, 20 output channels, 3 input channels and a 3 x 3
// filter at 8 bits, the exact count is 54000, but the work is 12 * 16 * 9 * 32 * 4 = 221184.
// Rounding happens per tile, so a finer cut can raise the work.
void CountConvolutionWork(TMetrics& metrics, const Layer& layer, const TTileMatrix& matrix,
                          bool transposed) {
    const Dims& output = layer.GetResult(0)->GetShape().GetDimensions();
    const Dims& input = layer.GetOperand(0)->GetShape().GetDimensions();
    const Dims& filter = layer.GetOperand(1)->GetShape().GetDimensions();
    const uint64_t fH = filter.GetDims()[1];
    const uint64_t fW = filter.GetDims()[2];
    const uint64_t inC = input[Dims::C];
    // A transposed convolution applies its filter once per input position, so the plane that
    // counts is the input's.
    const uint64_t planeH = transposed ? input[Dims::H] : output[Dims::H];
    const uint64_t planeW = transposed ? input[Dims::W] : output[Dims::W];
    metrics[kMacs] += planeW * planeH * output[Dims::C] * fW * fH * inC;
    uint64_t lines = 0;
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const Dims& tile = matrix.GetTile(position)->shape;
        lines += RoundUp(tile[Dims::H], 4) * RoundUp(tile[Dims::W], 8);
    }
    const uint64_t channels =
        QirTypeToKRIXType::Is8BitTarget(ResultType(layer)) ? RoundUp(inC, 2) : inC;
    metrics[kComputeWork] += lines * fW * fH * RoundUp(output[Dims::C], 16) * channels;
}

// Here the tile height rounds up to 8 and the width stays exact. A 10 x 10 tile with 40 channels
// and a 3 x 3 filter at 8 bits gives 16 * 10 * 64 * 9 * 4 = 368640 for the work and 36000 for the
// exact count.
void CountDepthwiseWork(TMetrics& metrics, const Layer& layer, const TTileMatrix& matrix) {
    const Dims& output = layer.GetResult(0)->GetShape().GetDimensions();
    const Dims& filter = layer.GetOperand(1)->GetShape().GetDimensions();
    const uint64_t fH = filter.GetDims()[1];
    const uint64_t fW = filter.GetDims()[2];
    // Widening the first factor makes the whole product 64 bits wide; the extents alone would
    // multiply in 32.
    metrics[kMacs] += uint64_t{output[Dims::W]} * output[Dims::H] * output[Dims::C] * fW * fH;
    uint64_t lines = 0;
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const Dims& tile = matrix.GetTile(position)->shape;
        lines += RoundUp(tile[Dims::H], 8) * tile[Dims::W];
    }
    const uint64_t unit = QirTypeToKRIXType::Is8BitTarget(ResultType(layer)) ? 32 : 16;
    metrics[kComputeWork] += lines * RoundUp(output[Dims::C], unit) * fW * fH * 4;
}

// With a cost of 1000, five tiles and two cores, a tile costs 200 and the slowest core runs three,
// which gives 600 instead of an even 500. No tiles give 0 when there is more than one core.
uint64_t DispatchMultiCore(uint64_t cost, uint64_t cores, uint64_t tiles) {
    if (cores <= 1) {
        return cost;
    }
    // Each core takes whole tiles; the slowest takes the rounded-up share.
    return Divide(cost, tiles) * Divide(tiles + cores - 1, cores);
}

// Takes the larger of memory and compute time, as if both ran side by side; only compute is shared
// among cores. At krixBandwidth 1000, 1 MiB of external traffic gives 1000000, and 1802240000
// steps of Sym8 work on one core give 2000000, which is the result. A bandwidth of 0 drops its
// term.
uint64_t InterpretLatency(const TMetrics& m, const Layer& layer,
                          const compiler::CompilerOptions& options, uint64_t onChipBandwidth,
                          uint64_t tiles) {
    const uint64_t external = uint64_t{options.krixBandwidth} << 20;
    const uint64_t onChip = onChipBandwidth << 20;
    // Counters 0 to 3 are charged to external memory and 4 to 7 to on-chip memory by position, so
    // reordering the metric indices changes the latency.
    const uint64_t memory = Divide((m[0] + m[1] + m[2] + m[3]) * 1000000000, external) +
                            Divide((m[4] + m[5] + m[6] + m[7]) * 1000000000, onChip);
    const auto rate =
        kComputeRates[static_cast<size_t>(QirTypeToKRIXType::TypeEnum(ResultType(layer)))];
    const uint64_t compute =
        DispatchMultiCore(m[kComputeWork] * 1000 / rate, options.numKrix, tiles);
    return std::max(memory, compute);
}

// Scales a byte count to the padded channel count: up to 4 channels pad to 4, more pad to a
// multiple of 16. Thus 300 bytes with 3 channels become 400, and 2000 bytes with 20 channels
// become 3200. Zero channels pass both tests by and return the bytes unchanged, without a
// division.
uint64_t AlignToChannels(uint64_t bytes, uint64_t channels) {
    if (channels > 4 && channels % 16 != 0) {
        return Divide(bytes * RoundUp(channels, 16), channels);
    }
    if (channels <= 4 && channels % 4 != 0) {
        return Divide(bytes * RoundUp(channels, 4), channels);
    }
    return bytes;
}

// Takes the first chunk without users that fits or can grow, and creates a new one only after
// that. A released chunk keeps its size and stays in the list, so its bytes do not return to
// mFree. The result is owned by mChunks and stays valid until Clear, because the list holds
// pointers and may grow without moving the chunks.
Chunk* MemoryImpl::TryAllocate(uint64_t size, uint64_t users) {
    const uint64_t need = RoundUp(size, 256);
    for (const std::unique_ptr<Chunk>& chunk : mChunks) {
        if (chunk->mUsers != 0) {
            continue;
        }
        if (chunk->mSize < need) {
            // Growing takes just the difference from the free bytes: a chunk of 512 raised to 768
            // lowers mFree by 256.
            if (chunk->mSize + mFree < need) {
                continue;
            }
            mFree -= static_cast<uint32_t>(need - chunk->mSize);
            chunk->mSize = need;
        }
        chunk->mUsers = users;
        return chunk.get();
    }
    // A new chunk must be smaller than the free space, not equal to it.
    if (need >= mFree) {
        return nullptr;
    }
    std::unique_ptr<Chunk> chunk;
    if (mType == MemoryType::L1) {
        chunk = std::make_unique<ChunkImpl<MemoryType::L1>>();
    } else {
        chunk = std::make_unique<ChunkImpl<MemoryType::L2>>();
    }
    chunk->mSize = need;
    chunk->mUsers = users;
    mFree -= static_cast<uint32_t>(need);
    mChunks.push_back(std::move(chunk));
    return mChunks.back().get();
}

// Destroys the chunks, so pointers handed out earlier must be dropped too; InitExecution does that
// for the contexts.
void MemoryImpl::Clear() {
    mFree = mCapacity;
    mChunks.clear();
}

// Capacities are cut down to whole multiples of 1024 bytes: 5000 becomes 4096.
MemoryPlanner::MemoryPlanner(uint32_t l1Bytes, uint32_t l2Bytes)
    : mL1(MemoryType::L1, l1Bytes / 1024 * 1024), mL2(MemoryType::L2, l2Bytes / 1024 * 1024) {}

// L2 is tried only when L1 has no room, and a request is never split between them.
Chunk* MemoryPlanner::TryAllocate(uint64_t size, uint64_t users) {
    if (Chunk* chunk = mL1.TryAllocate(size, users)) {
        return chunk;
    }
    return mL2.TryAllocate(size, users);
}

void MemoryPlanner::FreeOnce(Chunk* chunk) {
    const MemoryType type = chunk->GetType();
    if (type != MemoryType::L1 && type != MemoryType::L2) {
        QAVREN_LOG(FATAL) << "void qavren::qir::pass::graphite::MemoryPlanner::FreeOnce(Chunk *)"
                          << " unimplemented "
                          << "No planning for DRAM or UNKNOWN type";
    }
    // Releases one use. At 0 the chunk can be taken again, and the test keeps the unsigned count
    // from wrapping.
    if (chunk->mUsers != 0) {
        --chunk->mUsers;
    }
}

void MemoryPlanner::Clear() {
    mL1.Clear();
    mL2.Clear();
}

bool CanCompileOnKRIX_2_0(const LayerList& layers, const compiler::CompilerOptions& options) {
    const auto creator = krix::V1_X::tile::TilerCreator::Get(options);
    const krix::V1_X::tile::LayerLowering lowering{
        [](const Layer& layer) {
            const std::vector<Tensor*> inputs = krix::InputMapper().GetInputs(layer);
            return std::vector<const Tensor*>(inputs.begin(), inputs.end());
        },
        &krix::V1_X::FCChecker::IsFCLikeConv,
    };
    for (const Layer& layer : layers) {
        if (const auto* transposed = dyn_cast<TransposeConv2DLayer>(&layer)) {
            // Padding at the end may exceed that at the start by at most 1: with top 1, a bottom
            // of 2 passes and 3 is refused.
            const NNPadding& padding = transposed->mPadding;
            if (padding.bottom > padding.top + 1 || padding.right > padding.left + 1) {
                return false;
            }
        }
        // The accelerator runs a transposed convolution as its variant, which is what the
        // tilers know.
        Context scratch;
        // Declared after the scratch context, so it is destroyed first; the variant lives in
        // memory from that context's allocator.
        LayerPtr variant;
        const Layer* asked = &layer;
        if (const auto* transposed = dyn_cast<TransposeConv2DLayer>(&layer)) {
            variant.reset(new (scratch.GetAllocator().allocate<TransposeConv2DVariant>())
                              TransposeConv2DVariant(*transposed));
            asked = variant.get();
        }
        const std::unique_ptr<krix::V1_X::tile::ITiler> tiler =
            creator.MakeTiler(compiler::TargetId::KRIX_2_0, *asked);
        if (tiler == nullptr) {
            return false;
        }
        krix::V1_X::tile::TilerCapabilityChecker checker(*tiler, lowering, false, true);
        if (!checker.CanSupport(*asked)) {
            return false;
        }
    }
    return true;
}

uint32_t GetFusedLengthKRIX_2_0(const Layer& layer) {
    const krix::V1_X::pass::OpFusionRules rules(compiler::TargetId::KRIX_2_0);
    return static_cast<uint32_t>(rules.GetFusedLength(layer));
}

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

// The address serves as the key, so an id holds only while the layer lives: a new layer at the
// same address would find the old context.
uint64_t EngineKRIX_2_0::GetLayerId(const Layer& layer) {
    return reinterpret_cast<uintptr_t>(&layer) / 8;
}

TMetrics EngineKRIX_2_0::Process(TSupernode& supernode) {
    if (!CheckCompilable(supernode)) {
        return TMetrics::Invalid();
    }
    TMetrics total(kKRIX_2_0MetricCount);
    InitExecution(supernode);
    for (const Layer* layer : supernode.GetLayers()) {
        // The entry is created before the visit, so TryAllocateTCM finds it in place while the
        // cost function holds a reference to its metrics.
        ExeContext& context = AcquireContext(GetLayerId(*layer));
        // Contexts outlive a run, and without this the counts of an earlier Process would be added
        // again.
        context.metrics.Clean();
        MetricsCostFunc_2_0 cost(*this, context.metrics, *mContext);
        layer->Accept(cost);
        // Has to come before Accumulate, where later additions could erase the invalid mark.
        if (context.metrics.IsInvalid()) {
            return TMetrics::Invalid();
        }
        total.Accumulate(context.metrics);
    }
    return total;
}

// Gives the metrics of the layer's latest visit, or null for a layer without a context. Starting
// another supernode does not clear them.
const TMetrics* EngineKRIX_2_0::GetMetrics(uint64_t layerId) const {
    const auto found = mContexts.find(layerId);
    return found == mContexts.end() ? nullptr : &found->second.metrics;
}

bool EngineKRIX_2_0::CheckCompilable(const LayerList& layers) {
    return CanCompileOnKRIX_2_0(layers, mContext->GetOptions());
}

// Resizing with aligned corners conventionally scales by the output extent less 1, which leaves no
// scale for an extent of 1. Hence every output tile of such a layer needs at least 2 rows and 2
// columns.
bool EngineKRIX_2_0::CheckCompilable(const TSupernode& supernode) {
    const Context& context = mContext->GetIRContext();
    for (const Layer* layer : supernode.GetLayers()) {
        const auto* resize = dyn_cast<ResizeLayer>(layer);
        if (resize == nullptr || !resize->mAlignCorners) {
            continue;
        }
        const TTileMatrix& matrix = *GetTileInfo(context, *layer)->OutTileAt(0);
        for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
            const Dims& shape = matrix.GetTile(position)->shape;
            if (shape[Dims::H] < 2 || shape[Dims::W] < 2) {
                return false;
            }
        }
    }
    return true;
}

uint32_t EngineKRIX_2_0::GetFusedLength(const Layer& layer) {
    return GetFusedLengthKRIX_2_0(layer);
}

EngineKRIX_2_0::ExeContext& EngineKRIX_2_0::AcquireContext(uint64_t layerId) {
    return mContexts[layerId];
}

// Clearing the planner destroys the chunks, so the pointers in the contexts must be reset in the
// same step. The metrics stay readable through GetMetrics.
void EngineKRIX_2_0::InitExecution(TSupernode& supernode) {
    mPlanner.Clear();
    for (auto& [id, context] : mContexts) {
        context.chunk = nullptr;
    }
    mCurrent = &supernode;
}

// The producers' results leave the supernode and are therefore kept in external memory. Before the
// first InitExecution there is no current supernode, and nothing is placed on chip.
bool EngineKRIX_2_0::OptimizeAlloc(const Layer& layer) const {
    return mCurrent != nullptr && !mCurrent->HasProducer(layer);
}

bool EngineKRIX_2_0::TryAllocateTCM(uint64_t size, const Layer& layer) {
    if (!OptimizeAlloc(layer)) {
        return false;
    }
    // The use count becomes the number of FreeOnce calls after which the chunk is free again.
    Chunk* chunk = mPlanner.TryAllocate(size, UseCount(*layer.GetResult(0)));
    if (chunk == nullptr) {
        return false;
    }
    AcquireContext(GetLayerId(layer)).chunk = chunk;
    return true;
}

// Looks up without inserting, so asking about a layer that was never visited leaves no empty
// context behind.
Chunk* EngineKRIX_2_0::GetAllocatedChunk(const Layer& layer) const {
    const auto found = mContexts.find(GetLayerId(layer));
    return found == mContexts.end() ? nullptr : found->second.chunk;
}

uint64_t MetricsCostFunc_2_0::TileCount(const Layer& layer) const {
    return OutputTiles(layer).GetTileCount();
}

const TTileMatrix& MetricsCostFunc_2_0::OutputTiles(const Layer& layer) const {
    return *GetTileInfo(mContext.GetIRContext(), layer)->OutTileAt(0);
}

// The commands are read again for every tile: four tiles cost 4 * 448 = 1792 bytes.
void MetricsCostFunc_2_0::BWReadCmd(const Layer& layer) {
    mMetrics[kParameterRead] += kCommandBytes * TileCount(layer);
}

// Charges activation traffic to on-chip or external memory. The output is placed before the
// operands are released, so that it cannot take over the chunk of an input still being read.
void MetricsCostFunc_2_0::BWReadWriteAct(const Layer& layer) {
    const TTileInfo& info = *GetTileInfo(mContext.GetIRContext(), layer);
    const uint32_t unit = krix::GetTargetUnitSize(ResultType(layer));
    const uint32_t channels = Channels(layer.GetResult(0));
    const MatrixBytes output = BytesOf(*info.OutTileAt(0), unit);
    const uint64_t total = AlignToChannels(output.sum, channels);
    // The chunk only has to hold the largest tile, while the traffic counts all of them.
    if (mEngine.TryAllocateTCM(AlignToChannels(output.largest, channels), layer)) {
        mMetrics[kOnChipOutputWrite] += total;
    } else {
        mMetrics[kExternalOutputWrite] += total;
    }
    for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
        const Tensor* tensor = layer.GetOperand(operand);
        if (!IsDataTensor(tensor)) {
            continue;
        }
        const uint64_t bytes =
            AlignToChannels(BytesOf(*info.InTileAt(operand), unit).sum, Channels(tensor));
        const auto* result = dyn_cast<OpResult>(tensor);
        // A tensor that is no layer's result, such as a graph input, has no chunk and is read from
        // external memory. The same goes for results that found no room on chip.
        Chunk* chunk = result != nullptr ? mEngine.GetAllocatedChunk(*result->GetOwner()) : nullptr;
        if (chunk != nullptr) {
            mMetrics[kOnChipActivationRead] += bytes;
            mEngine.GetPlanner().FreeOnce(chunk);
        } else {
            mMetrics[kExternalActivationRead] += bytes;
        }
    }
}

void MetricsCostFunc_2_0::BWReadWeight(const Layer& layer) {
    mMetrics[kWeightRead] += WeightBytesPerTile(layer) * TileCount(layer);
}

void MetricsCostFunc_2_0::BWReadQTable(const Layer& layer) {
    mMetrics[kParameterRead] += QTableBytesPerTile(layer) * TileCount(layer);
}

uint64_t MetricsCostFunc_2_0::DispatchMultiCore(uint64_t cost, const Layer& layer) const {
    return graphite::DispatchMultiCore(cost, mContext.GetOptions().numKrix, TileCount(layer));
}

void MetricsCostFunc_2_0::InterpretLatency(const Layer& layer) {
    const compiler::CompilerOptions& options = mContext.GetOptions();
    // Reads the counters filled by the other steps, so it must run after them.
    mMetrics[kLatency] = graphite::InterpretLatency(mMetrics, layer, options,
                                                    options.onChipBandwidth, TileCount(layer));
}

void MetricsCostFunc_2_0::VisitLayer(const Layer& layer) {
    const CostRule rule = GetKindRules(layer.GetKind()).cost;
    // Layers without a cost rule end here, before anything is counted or allocated, and the mark
    // makes Process give up on the whole supernode.
    if (rule == CostRule::None) {
        QAVREN_LOG(ERROR) << "virtual void qavren::qir::pass::graphite::MetricsCostFunc_2_0::"
                          << "VisitLayer(const qir::Layer &)"
                          << " unimplemented " << layer.GetName();
        mMetrics.SetInvalid();
        return;
    }
    BWReadCmd(layer);
    BWReadWriteAct(layer);
    const uint64_t channelTiles = uint64_t{Channels(layer.GetResult(0))} * TileCount(layer);
    switch (rule) {
        case CostRule::LookupTable:
            // The table is read once per tile and only for quantized results: four tiles add 4096
            // bytes.
            if (ResultType(layer).IsQuantized()) {
                mMetrics[kParameterRead] += kLookupTableBytes * TileCount(layer);
            }
            break;
        case CostRule::ChannelAdd:
        case CostRule::ChannelMul:
        case CostRule::ChannelRest:
            mMetrics[kParameterRead] += ChannelWiseBytesPerChannel(rule, layer) * channelTiles;
            break;
        case CostRule::Conv:
        case CostRule::TransposeConv:
            BWReadWeight(layer);
            BWReadQTable(layer);
            CountConvolutionWork(mMetrics, layer, OutputTiles(layer),
                                 rule == CostRule::TransposeConv);
            break;
        case CostRule::Depthwise:
            BWReadWeight(layer);
            BWReadQTable(layer);
            CountDepthwiseWork(mMetrics, layer, OutputTiles(layer));
            break;
        case CostRule::Plain:
        // None has already returned above; naming it keeps the switch complete.
        case CostRule::None:
            break;
    }
    InterpretLatency(layer);
}

Reward::reward_type RewardKRIX_2_0::ScoreLatency(const TMetrics& metrics) const {
    return metrics[kLatency];
}

// Counts external traffic alone, so data kept on chip lowers this score.
Reward::reward_type RewardKRIX_2_0::ScoreBandwidth(const TMetrics& metrics) const {
    return metrics[kExternalActivationRead] + metrics[kExternalOutputWrite] + metrics[kWeightRead] +
           metrics[kParameterRead];
}

}  // namespace qavren::qir::pass::graphite
