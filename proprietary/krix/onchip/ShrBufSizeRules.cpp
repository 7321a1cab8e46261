#include "qavren/proprietary/krix/onchip/ShrBufSizeRules.h"

#include <algorithm>
#include <ostream>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/info/PoolingPredicates.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix::V1_X::shrbuf {
namespace {

enum Walker : uint8_t { kCXY = 0, kXYC = 1, kXCY = 2 };

/// The transpose engine's widths and channel steps, by block code.
constexpr uint64_t kTransposeA[] = {16, 32, 16, 16, 32, 16, 16, 32, 16, 16};
constexpr uint64_t kTransposeB[] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 4};

uint64_t TransposeTable(const uint64_t (&table)[10], uint8_t code) {
    return code < std::size(table) ? table[code] : 0;
}

/// 0 for nothing, 1 for something over nothing, else the quotient rounded up.
uint64_t Cdiv(uint64_t dividend, uint64_t divisor) {
    if (dividend == 0) {
        return 0;
    }
    return divisor == 0 ? 1 : CeilDivide(dividend, divisor);
}

/// One less, stopping at 0.
uint64_t Less1(uint64_t count) {
    return count == 0 ? 0 : count - 1;
}

uint32_t InputTypeSize(const qir::Layer& layer) {
    return GetTargetUnitSize(layer.GetOperand(0)->GetShape().GetDataType());
}

const NNCube& BlockOf(const ShrBufContext& context, size_t slot) {
    return context.mBlocks[slot].extent;
}

bool IsChannelBlock(const NNCube& block) {
    return Is4C1CBlock(block);
}

bool IsW8H1(const NNCube& block) {
    return block.width == 8 && block.height == 1;
}

/// Whether a pooling layer, 2-D or backend custom, pools only globally.
bool IsGlobalOnly(const qir::Layer& layer) {
    if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        return IsGlobalPoolingOnly(*pool, &GetPoolingHWMinMax);
    }
    if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        return IsGlobalPoolingOnly(*custom, 1, 8);
    }
    return false;
}

uint32_t FilterHeightOf(const qir::Layer& layer) {
    if (const auto* pool = qir::dyn_cast<qir::Pool2DBase>(&layer)) {
        return pool->mFilterShape.height;
    }
    if (const auto* custom = qir::dyn_cast<qir::BackendCustomLayer>(&layer)) {
        return GetFilterShape(*custom).height;
    }
    return 0;
}

[[noreturn]] void NeverNeeded(const char* message) {
    QAVREN_LOG(FATAL) << message;
    __builtin_unreachable();
}

void DumpTile(std::ostream& out, const char* name, const NNCube& tile) {
    out << name << " Shape: { " << tile.height << ", " << tile.width << ", " << tile.channel << " "
        << "}\n";
}

void DumpPrevious(std::ostream& out, const ExecFlow::ExecInfo& previous) {
    out << "Previous Engine: " << GetName(previous.category) << "\n";
    if (previous.layer != nullptr) {
        out << "Previous QIR: " << qir::Printing::PrettyLayer(*previous.layer, false) << "\n";
    }
}

/// The element-wise rule of one side: `size` is the element size of that side, `other` of the
/// opposite one, `tile` the tile that side walks.
uint64_t ElwSize(uint64_t size, uint64_t other, const NNCube& tile, const ExecFlow::ExecInfo& prev,
                 const ShrBufContext& context, size_t slot, uint64_t multiplier,
                 bool isFirstOfPair) {
    const NNCube& block = BlockOf(context, slot);
    if (prev.category == EngineCategory::CE) {
        if (!BaseAllocHelper::IsNon1ToNDepthwise(prev.layer)) {
            return size * multiplier * 2048;
        }
        if (size == other) {
            return size * 2048;
        }
        if (size == 1) {
            return 2048;
        }
        switch (BaseAllocHelper::GetDWBlkWalkMode(block, isFirstOfPair)) {
            case 1:
                return (Cdiv(tile.width, block.width) + 1) * 512;
            case 3:
                return (Cdiv(tile.height, block.height) + 1) * 512;
            default:
                return (Cdiv(tile.width, block.width) * Cdiv(tile.height, block.height) + 1) * 512;
        }
    }
    if (prev.category == EngineCategory::Pool) {
        if (size == 1 || size == other) {
            return 2048;
        }
        const uint64_t columns = Cdiv(tile.width, block.width);
        if (context.mBlkWalkerMode == kXYC) {
            return tile.height == 0 ? 512 : (columns * Cdiv(tile.height, block.height) + 1) * 512;
        }
        return (columns + 1) * 512;
    }
    return size * 2048;
}

}  // namespace

uint64_t AllocHelperImpl::GetRequiredInputSize(const ShrBufContext& context) const {
    uint64_t largest = 0;
    NNCube previous{};
    for (size_t slot = 0; slot < context.mBlocks.size(); ++slot) {
        const NNCube& block = BlockOf(context, slot);
        if (!(block == previous)) {
            largest = std::max(largest, GetRequiredInputSizeImpl(context, slot));
        }
        previous = block;
    }
    return largest;
}

uint64_t AllocHelperImpl::GetRequiredOutputSize(const ShrBufContext& context) const {
    uint64_t largest = 0;
    // A slot's need depends on the context and on the slot's block entry alone, so a slot that
    // repeats the entry sized before it cannot change the largest need.
    const BlockEntry* sized = nullptr;
    for (size_t slot = 0; slot < context.mBlocks.size(); ++slot) {
        const BlockEntry& entry = context.mBlocks[slot];
        if (entry.extent == NNCube{} || (sized != nullptr && entry == *sized)) {
            continue;
        }
        largest = std::max(largest, GetRequiredOutputSizeImpl(context, slot));
        sized = &entry;
    }
    return largest;
}

void AllocHelperImpl::DumpITileInfo(std::ostream& out, const ShrBufContext& context) {
    DumpTile(out, "ITile", context.mITile);
}

void AllocHelperImpl::DumpCTileInfo(std::ostream& out, const ShrBufContext& context) {
    DumpTile(out, "CTile", context.mCTile);
}

void AllocHelperImpl::DumpOTileInfo(std::ostream& out, const ShrBufContext& context) {
    DumpTile(out, "OTile", context.mOTile);
}

uint32_t BaseAllocHelper::GetTypeSize(const qir::Layer& layer) {
    return GetTargetUnitSize(layer.GetResult(0)->GetShape().GetDataType());
}

bool BaseAllocHelper::IsNon1ToNDepthwise(const qir::Layer* layer) {
    const auto* depthwise = qir::dyn_cast<qir::DepthwiseConv2DLayer>(layer);
    return depthwise != nullptr && depthwise->GetMultiplier() == 1;
}

uint32_t BaseAllocHelper::GetDWBlkWalkMode(const NNCube& block, bool isFirstOfPair) {
    return (isFirstOfPair ? 0 : 1) + (IsW8H1(block) ? 2 : 0);
}

template <typename T>
uint64_t ElwAllocHelper<T>::GetRequiredInputSizeImpl(const ShrBufContext& context,
                                                     size_t slot) const {
    const ExecFlow::ExecInfo prev = mFlow.GetPrevExecInfo(GetEngineCategory());
    const uint64_t input = InputTypeSize(*mLayer);
    if constexpr (std::is_same_v<T, qir::ElementWiseBase>) {
        if (prev.category == EngineCategory::CE || prev.category == EngineCategory::Resize) {
            return input * 2048;
        }
        if (prev.category != EngineCategory::Pool) {
            return input * 4096;
        }
    }
    return ElwSize(input, GetTypeSize(*mLayer), context.mCTile, prev, context, slot, mMultiplier,
                   mIsFirstOfPair);
}

template <typename T>
uint64_t ElwAllocHelper<T>::GetRequiredOutputSizeImpl(const ShrBufContext& context,
                                                      size_t slot) const {
    const ExecFlow::ExecInfo prev = mFlow.GetPrevExecInfo(GetEngineCategory());
    return ElwSize(GetTypeSize(*mLayer), InputTypeSize(*mLayer), context.mOTile, prev, context,
                   slot, mMultiplier, mIsFirstOfPair);
}

template <typename T>
void ElwAllocHelper<T>::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const {
    DumpCTileInfo(out, context);
    DumpOTileInfo(out, context);
    DumpPrevious(out, mFlow.GetPrevExecInfo(GetEngineCategory()));
}

template <typename T>
EngineCategory ElwAllocHelper<T>::GetEngineCategory() const {
    return ExecFlow::GetElementWiseCategory(*mLayer);
}

template class ElwAllocHelper<qir::ActivationBase>;
template class ElwAllocHelper<qir::ChannelWiseBase>;
template class ElwAllocHelper<qir::ElementWiseBase>;
template class ElwAllocHelper<qir::ExpLayer>;
template class ElwAllocHelper<qir::RecipLayer>;
template class ElwAllocHelper<qir::RSqrtLayer>;
template class ElwAllocHelper<qir::SingleOperandElementWiseBase>;
template class ElwAllocHelper<qir::SqrtLayer>;

uint64_t SblAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext&, size_t) const {
    NeverNeeded("Share Buffer Loader doesn't need to specify input size");
}

uint64_t SblAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext& context,
                                                   size_t slot) const {
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mCTile;
    const uint64_t columns = Cdiv(tile.width, block.width);
    uint64_t units = 4096;
    if (IsChannelBlock(block)) {
        units = columns;
    } else if (context.mBlkWalkerMode == kXCY) {
        units = Less1(Cdiv(tile.channel, block.channel)) * columns + 1;
    } else if (context.mBlkWalkerMode == kCXY) {
        units = Cdiv(tile.channel, block.channel);
    }
    const uint64_t size = units * GetTypeSize(*mLayer) * mTensorCount * 1024;
    return qir::isa<qir::ResizeBase>(mLayer) ? UpperPowerOfTwo(size) : size;
}

void SblAllocHelper::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const {
    DumpCTileInfo(out, context);
    out << "The number of tensors: " << mTensorCount << "\n";
}

uint64_t SteAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const {
    const ExecFlow::ExecInfo prev = mFlow.GetPrevExecInfo(EngineCategory::STE);
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mOTile;
    const uint64_t size = GetTypeSize(*mLayer);
    const uint64_t channelBlocks = Cdiv(tile.channel, block.channel);
    const uint64_t columns = Cdiv(tile.width, block.width);
    const uint8_t walker = context.mBlkWalkerMode;
    switch (prev.category) {
        case EngineCategory::CE: {
            if (IsNon1ToNDepthwise(prev.layer)) {
                const uint64_t steps = IsW8H1(block) ? Cdiv(tile.height, 2 * block.height)
                                                     : Cdiv(tile.width, 2 * block.width);
                return (Less1(channelBlocks) * steps + 1) * 512;
            }
            if (qir::isa<qir::FullyConnectedLayer>(prev.layer)) {
                if (tile.channel == 0) {
                    return 0;
                }
                const qir::Dimensions& dims = prev.layer->GetResult(0)->GetShape().GetDimensions();
                const uint64_t batch = dims.GetRank() == 0 ? 0 : dims.GetDims()[0];
                return size * 512 * Cdiv(tile.channel, SafeDivide(uint64_t{512}, batch));
            }
            if (IsChannelBlock(block)) {
                return columns * size * 512 * mMultiplier;
            }
            return walker == kCXY ? channelBlocks * size * 512 * mMultiplier : 4096;
        }
        case EngineCategory::DMA: {
            const auto* depthToSpace = qir::dyn_cast<qir::DepthToSpaceLayer>(mLayer);
            const bool sixteenToFour =
                depthToSpace != nullptr &&
                depthToSpace->GetOperand(0)->GetShape().GetDimensions().GetLastSize() == 16 &&
                depthToSpace->GetResult(0)->GetShape().GetDimensions().GetLastSize() == 4;
            if (IsChannelBlock(block) || sixteenToFour) {
                return columns * 512 * size;
            }
            if (walker == kXCY) {
                return (Less1(channelBlocks) * columns + 1) * size * 512;
            }
            return walker == kCXY ? channelBlocks * size * 512 : 4096;
        }
        case EngineCategory::Pool: {
            if (tile.width == 0) {
                return 512;
            }
            const bool global = IsGlobalOnly(*prev.layer);
            const uint64_t perRow =
                SafeDivide(uint64_t{global ? 512u : 16u}, GetTypeSize(*prev.layer));
            const uint64_t rows = global ? tile.width : Cdiv(tile.width, 32);
            return (rows * Less1(Cdiv(tile.channel, perRow)) + 1) * 512;
        }
        case EngineCategory::Resize:
            if (walker == kCXY) {
                return channelBlocks * size * 512;
            }
            return walker == kXCY ? (Less1(channelBlocks) * columns + 1) * size * 512 : 4096;
        case EngineCategory::TNPS: {
            const uint8_t code = context.mBlocks[slot].code;
            const uint64_t a = Cdiv(tile.channel, TransposeTable(kTransposeA, code));
            const uint64_t b = Cdiv(tile.width, TransposeTable(kTransposeB, code));
            if (walker == kCXY) {
                return (b * Less1(a) + 1) * size * 512;
            }
            return walker == kXCY ? a * size * 512 : 4096;
        }
        default:
            return 4096;
    }
}

uint64_t SteAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext&, size_t) const {
    NeverNeeded("Store Engine doesn't need to specify output size");
}

void SteAllocHelper::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const {
    DumpOTileInfo(out, context);
    DumpPrevious(out, mFlow.GetPrevExecInfo(EngineCategory::STE));
}

uint64_t CblAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext& context, size_t slot) const {
    const ExecFlow::ExecInfo prev = mFlow.GetPrevExecInfo(EngineCategory::CBL);
    const NNCube& block = BlockOf(context, slot);
    const bool depthwise = IsNon1ToNDepthwise(prev.layer);
    const uint64_t reach = uint64_t{mNext.mConvStride.width} * mNext.mConvPackMode *
                           (block.height == 1 && !depthwise ? 2 : 1);
    const uint64_t columns = reach == 0 ? 1 : Cdiv(reach, block.width) + 1;
    if (depthwise) {
        return IsW8H1(block) ? columns * AlignUp(uint64_t{mNext.mITile.height}, 2) * 256
                             : columns * 256;
    }
    const bool afterPool = prev.category == EngineCategory::Pool;
    const uint64_t perByte = uint64_t{GetTypeSize(*mLayer)} * mMultiplier;
    if (context.mBlkWalkerMode == kXYC || context.mBlkWalkerMode == kXCY) {
        return afterPool ? columns * 512 : columns * perByte * 512;
    }
    const uint64_t channels = Cdiv(mNext.mITile.channel, block.channel) * 512;
    return afterPool ? columns * channels : columns * channels * perByte;
}

uint64_t CblAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext&, size_t) const {
    NeverNeeded("Convolution Buffer Loader doesn't need to specify output size");
}

void CblAllocHelper::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext&) const {
    out << "ConvBufMode: " << unsigned{mNext.mConvBufMode} << "\n"
        << "convolutionStride.width: " << mNext.mConvStride.width << "\n"
        << "ConvPackMode: " << unsigned{mNext.mConvPackMode} << "\n"
        << "mYExt: " << unsigned{mMultiplier} << "\n";
}

uint64_t ConvAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext&, size_t) const {
    NeverNeeded("Convolution doesn't need to specify input size");
}

uint64_t ConvAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext&, size_t) const {
    return 4096;
}

void ConvAllocHelper::DumpShrBufInfoMore(std::ostream&, const ShrBufContext&) const {}

uint64_t PoolAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext& context,
                                                   size_t slot) const {
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mCTile;
    const uint64_t size = GetTypeSize(*mLayer);
    const uint64_t base = size * mMultiplier * 512;
    const uint64_t columns = Cdiv(tile.width, block.width);
    const uint64_t height = uint64_t{block.height} * mMultiplier;
    const uint8_t walker = context.mBlkWalkerMode;
    if (IsGlobalOnly(*mLayer)) {
        const bool oneTile = context.mTileCount.width == 1 && context.mTileCount.height == 1;
        if (tile.channel > block.channel && walker == kXCY && oneTile) {
            return base * columns * Cdiv(tile.height, height) * Cdiv(tile.channel, block.channel);
        }
        return base;
    }
    const uint32_t filter = FilterHeightOf(*mLayer);
    uint64_t rows = filter <= 1 ? 1 : SafeDivide(uint64_t{filter} - 2, height) + 2;
    if (walker == kXCY) {
        const uint64_t channelBlocks =
            size * tile.channel > 16 ? Cdiv(tile.channel, block.channel) : 1;
        return base * rows * columns * channelBlocks;
    }
    if (walker == kXYC) {
        if (size * block.channel > 16) {
            rows = Cdiv(tile.height, height);
        }
        return base * rows * columns;
    }
    return 4096;
}

uint64_t PoolAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext& context,
                                                    size_t slot) const {
    if (IsGlobalOnly(*mLayer)) {
        return 512;
    }
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mOTile;
    const uint64_t row = Cdiv(tile.width, block.width) * 512;
    if (context.mBlkWalkerMode == kXYC) {
        return row;
    }
    if (tile.channel == 0) {
        return 0;
    }
    return row * Cdiv(tile.channel, SafeDivide(uint64_t{block.channel}, GetTypeSize(*mLayer)));
}

void PoolAllocHelper::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const {
    DumpCTileInfo(out, context);
}

uint64_t PoolHistAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext&, size_t) const {
    NeverNeeded("Pooling history buffer doesn't use other's outputs as input");
}

uint64_t PoolHistAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext&, size_t) const {
    return 8192;
}

void PoolHistAllocHelper::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext&) const {
    out << "Pooling History Size: " << 8192 << "\n";
}

uint64_t ResizeAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext& context,
                                                     size_t slot) const {
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mITile;
    const uint64_t size = GetTypeSize(*mLayer);
    const uint64_t base = size * Cdiv(tile.channel, 16) * Cdiv(tile.width, block.width) * 1024;
    const float scale = context.mScaleFactorY;
    if (scale <= 1) {
        return UpperPowerOfTwo(base);
    }
    const uint64_t step = SafeDivide(uint64_t{block.channel == 4 ? 8u : 4u}, size);
    const uint32_t reach = TruncateToUint32(scale * static_cast<float>(block.height + step - 1));
    const uint64_t rows = SafeDivide(uint64_t{reach}, step) + 1;
    return UpperPowerOfTwo(rows * base);
}

uint64_t ResizeAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext&, size_t) const {
    return 4096;
}

void ResizeAllocHelper::DumpShrBufInfoMore(std::ostream& out, const ShrBufContext& context) const {
    DumpITileInfo(out, context);
    out << "Scaling Factor X: " << context.mScaleFactorX << "\n"
        << "Scaling Factor Y: " << context.mScaleFactorY << "\n";
}

uint64_t TransposeAllocHelper::GetRequiredInputSizeImpl(const ShrBufContext& context,
                                                        size_t slot) const {
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mCTile;
    const uint64_t size = GetTypeSize(*mLayer);
    if (Is4CBlock(block)) {
        return size * 512;
    }
    switch (context.mBlkWalkerMode) {
        case kXCY:
            return size * Cdiv(tile.width, block.width) * 512 * Cdiv(tile.channel, block.channel);
        case kCXY: {
            const uint64_t perBlock = SafeDivide(uint64_t{size == 2 ? 8u : 16u}, block.width);
            return size * perBlock * Cdiv(tile.channel, block.channel) * 512;
        }
        default:
            return 4096;
    }
}

uint64_t TransposeAllocHelper::GetRequiredOutputSizeImpl(const ShrBufContext& context,
                                                         size_t slot) const {
    const NNCube& block = BlockOf(context, slot);
    const NNCube& tile = context.mCTile;
    const uint64_t size = GetTypeSize(*mLayer);
    if (Is4CBlock(block)) {
        return size * 512;
    }
    const uint8_t code = context.mBlocks[slot].code;
    const uint64_t a = TransposeTable(kTransposeA, code);
    const uint64_t b = TransposeTable(kTransposeB, code);
    switch (context.mBlkWalkerMode) {
        case kXCY:
            return size *
                   (Cdiv(tile.width, a) * SafeDivide(uint64_t{size == 2 ? 8u : 16u}, b) + 1) * 512;
        case kCXY:
            return size * Cdiv(tile.channel, b) * 512 * Cdiv(tile.width, a);
        default:
            return 4096;
    }
}

void TransposeAllocHelper::DumpShrBufInfoMore(std::ostream& out,
                                              const ShrBufContext& context) const {
    DumpCTileInfo(out, context);
    DumpOTileInfo(out, context);
    DumpPrevious(out, mFlow.GetPrevExecInfo(EngineCategory::TNPS));
}

}  // namespace qavren::krix::V1_X::shrbuf
