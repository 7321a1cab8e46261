#include "qavren/proprietary/krix/onchip/SBCtx.h"

#include <bit>
#include <ostream>
#include <set>

namespace qavren::krix::sb {
namespace {

template <typename Engine>
constexpr uint8_t Bits(Engine engine) {
    return static_cast<uint8_t>(engine);
}

/// One name per bit, lowest first.
constexpr const char* kProducerNames[] = {"Adec", "Conv", "Ewe", "Pool", "Tnps", "Resz", "Sbl"};
constexpr const char* kConsumerNames[] = {"Aenc", "Conv", "Ewe",  "Pool",
                                          "Tnps", "Resz", "Hsfl", "Ste"};

template <size_t kCount>
const char* NameOf(uint8_t bits, const char* const (&names)[kCount]) {
    if (bits == 0) {
        return "None";
    }
    if (!std::has_single_bit(bits) || std::countr_zero(bits) >= static_cast<int>(kCount)) {
        return "";
    }
    return names[std::countr_zero(bits)];
}

bool IsStride(uint8_t stride) {
    return stride == 1 || stride == 2 || stride == 3 || stride == 4 || stride == 8;
}

/// 8-bit and 16-bit pooling blocks, by block kind.
bool IsPool8Block(const Block& block) {
    return block.mKind >= 25 && block.mKind <= 28;
}
bool IsPool16Block(const Block& block) {
    return block.mKind >= 29 && block.mKind <= 32;
}

/// Whether the data that `engine` needs is there: the engines that need none always agree.
template <typename Engine>
bool Agrees(Engine engine, const EngineData& data) {
    switch (Bits(engine)) {
        case Bits(ProducerEng::Conv):
            return std::holds_alternative<ConvData>(data);
        case Bits(ProducerEng::Ewe):
            return std::holds_alternative<EweData>(data);
        case Bits(ProducerEng::Pool):
            return std::holds_alternative<PoolData>(data);
        case Bits(ProducerEng::Resz):
            return std::holds_alternative<ReszData>(data);
        default:
            return true;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, ProducerEng engine) {
    return out << NameOf(Bits(engine), kProducerNames);
}

std::ostream& operator<<(std::ostream& out, ConsumerEng engine) {
    return out << NameOf(Bits(engine), kConsumerNames);
}

bool Flag::IsValid() const {
    if (Has(kX2Mode) && !Has(k16Bit)) {
        QAVREN_LOG(WARNING) << "X2 mode only for 16-bit";
        return false;
    }
    return true;
}

bool ConvData::IsValid() const {
    return IsStride(mStride[0]) && IsStride(mStride[1]) && !(Has(kFc) && Has(kDw));
}

bool EweData::IsValid() const {
    if (Has(kBroadcastC) && !Has(k2ndInput)) {
        QAVREN_LOG(WARNING) << "Broadcasting C only happends on 2nd Ewe input";
        return false;
    }
    if (Has(kBroadcastXY) && !Has(k2ndInput)) {
        QAVREN_LOG(WARNING) << "Broadcasting XY (height and width) only happends on 2nd Ewe input";
        return false;
    }
    if (Has(kActiOp) && Has(k2ndInput)) {
        QAVREN_LOG(WARNING) << "Activation should not have 2nd Ewe input";
        return false;
    }
    return true;
}

bool EngineData::IsValid() const {
    if (const auto* aenc = std::get_if<AencData>(this)) {
        return aenc->mDramBlkMode == BlkWalkerMode::CXY || aenc->mDramBlkMode == BlkWalkerMode::XCY;
    }
    if (const auto* pool = std::get_if<PoolData>(this)) {
        return pool->GetFilterH() != 0 || pool->Has(PoolData::kGlbPool);
    }
    if (const auto* conv = std::get_if<ConvData>(this)) {
        return conv->IsValid();
    }
    if (const auto* ewe = std::get_if<EweData>(this)) {
        return ewe->IsValid();
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const EngineData& data) {
    out << "[[";
    switch (data.index()) {
        case 0:
            out << "No data";
            break;
        case 1:
            out << "AencData: "
                << "DramBlkMode:" << std::get<AencData>(data).mDramBlkMode;
            break;
        case 2: {
            const ConvData& conv = std::get<ConvData>(data);
            out << "ConvData: "
                << "actMode:" << unsigned{conv.mActWorkMode} << " ";
            const std::pair<uint8_t, const char*> flags[] = {{ConvData::kFc, "Fc "},
                                                             {ConvData::kDw, "Dw "},
                                                             {ConvData::kDynWt, "DynWt "},
                                                             {ConvData::kEffX, "effX "},
                                                             {ConvData::kEffY, "effY "}};
            for (const auto& [bit, name] : flags) {
                out << (conv.Has(bit) ? name : "");
            }
            out << "fcBatch:" << unsigned{conv.mFcBatch} << " "
                << "stride:(" << unsigned{conv.mStride[1]} << ", " << unsigned{conv.mStride[0]}
                << ") "
                << "pad:(" << unsigned{conv.mPad[0]} << ", " << unsigned{conv.mPad[1]} << ") "
                << "hist:(" << unsigned{conv.mHist[0]} << ", " << unsigned{conv.mHist[1]} << ") ";
            break;
        }
        case 3: {
            const EweData& ewe = std::get<EweData>(data);
            out << "EweData: " << (ewe.Has(EweData::kActiOp) ? "ActiOp " : "")
                << (ewe.Has(EweData::kElwOp) ? "ElwOp " : "")
                << (ewe.Has(EweData::kBroadcastC) ? "broadcasting C " : "")
                << (ewe.Has(EweData::kBroadcastXY) ? "broadcasting XY " : "")
                << (ewe.Has(EweData::k2ndInput) ? "2ndInput " : "1stInput ")
                << "1stPtr:" << static_cast<const void*>(ewe.mFirst);
            break;
        }
        case 4: {
            const PoolData& pool = std::get<PoolData>(data);
            out << "PoolData: "
                << "filterH:" << unsigned{pool.GetFilterH()} << " "
                << (pool.Has(PoolData::kAsProducer) ? "AsProducer " : " ")
                << (pool.Has(PoolData::kGlbPool) ? "GlbPool " : "NormalPool ")
                << (pool.Has(PoolData::kNoXyTiling) ? "NoXyTiling " : "");
            break;
        }
        case 5:
            out << "ReszData: "
                << "scaleFactorH:" << std::get<ReszData>(data).mScaleFactorH;
            break;
        case 6:
            out << "SteData: "
                << ((std::get<SteData>(data).mFlags & SteData::kD2S16to4) != 0 ? "D2S16to4 " : "");
            break;
        default:
            QAVREN_LOG(FATAL) << "Unknown engine type";
    }
    return out << "]]";
}

void Ctx::SetTile(const TileDimensions& tile) {
    if (tile != mTile) {
        mTile = tile;
        mCachedSize = 0;
    }
}

void Ctx::SetBlock(const Block& block) {
    if (block != mBlock) {
        mBlock = block;
        mCachedSize = 0;
    }
}

void Ctx::SetBlockWalker(BlkWalkerMode mode) {
    if (mode != mBlkWalker) {
        mBlkWalker = mode;
        mCachedSize = 0;
    }
}

bool Ctx::HasProducer(ProducerEng engine) const {
    return (Bits(mEngines.first) & Bits(engine)) != 0;
}

bool Ctx::HasConsumer(ConsumerEng engine) const {
    return (Bits(mEngines.second) & Bits(engine)) != 0;
}

bool Ctx::IsMultiConsumer() const {
    return std::popcount(Bits(mEngines.second)) > 1;
}

void Ctx::SetAencDramBlockMode(BlkWalkerMode mode) {
    if (HasConsumer(ConsumerEng::Aenc)) {
        GetData<AencData>().mDramBlkMode = mode;
    }
}

void Ctx::SetActWorkMode(uint8_t mode) {
    if (auto* conv = std::get_if<ConvData>(&mProducerData);
        conv && HasProducer(ProducerEng::Conv)) {
        conv->mActWorkMode = mode;
    }
    if (HasConsumer(ConsumerEng::Conv)) {
        GetData<ConvData>().mActWorkMode = mode;
    }
}

void Ctx::SetXyNoTiling(bool on) {
    const auto set = [on](PoolData& pool) {
        pool.mBits = on ? pool.mBits | PoolData::kNoXyTiling : pool.mBits & ~PoolData::kNoXyTiling;
    };
    // A chain that comes back to a context it passed ends there.
    std::set<const Ctx*> visited;
    for (Ctx* context = this; context != nullptr && visited.insert(context).second;) {
        if (auto* pool = std::get_if<PoolData>(&context->mProducerData);
            pool != nullptr && context->HasProducer(ProducerEng::Pool)) {
            set(*pool);
        }
        if (context->HasConsumer(ConsumerEng::Pool)) {
            set(context->GetData<PoolData>());
        }
        const auto* ewe = std::get_if<EweData>(&context->mProducerData);
        context = context->HasProducer(ProducerEng::Ewe) && ewe != nullptr ? ewe->mFirst : nullptr;
    }
}

void Ctx::UpdateConvHist(uint8_t x, uint8_t y) {
    ConvData& conv = GetData<ConvData>();
    conv.mHist[0] = y;
    conv.mHist[1] = x;
}

bool Ctx::HasConvDynamicWeight() const {
    const auto* conv = std::get_if<ConvData>(&mProducerData);
    return conv != nullptr && conv->Has(ConvData::kDynWt);
}

void Ctx::FixupConvStrideByOutBlk(const Block& block) {
    if (!HasData<ConvData>()) {
        return;
    }
    ConvData& conv = GetData<ConvData>();
    conv.mFlags &= ~(ConvData::kEffX | ConvData::kEffY);
    if (block.mKind == 12) {
        conv.mFlags |= ConvData::kEffX;
    } else if (block.mKind == 10) {
        conv.mFlags |= ConvData::kEffX | ConvData::kEffY;
    }
}

bool Ctx::IsValid(bool full) const {
    if (full && (mTile.h == 0 || mTile.w == 0 || mTile.c == 0 || mBlock.mKind == 0)) {
        return false;
    }
    if (mFlag.Has(Flag::k16Bit) && IsPool8Block(mBlock)) {
        QAVREN_LOG(WARNING) << "16Bit data cannot use 8Bit pool block.";
        return false;
    }
    if (!mFlag.Has(Flag::k16Bit) && IsPool16Block(mBlock)) {
        QAVREN_LOG(WARNING) << "8Bit data cannot use 16Bit pool block.";
        return false;
    }
    if (!mFlag.IsValid()) {
        return false;
    }
    if (mFlag.Has(Flag::kFused) && (HasConsumer(ConsumerEng::Ste) || HasData<SteData>())) {
        return false;
    }
    if (!mProducerData.IsValid()) {
        return false;
    }
    std::set<size_t> alternatives;
    for (const EngineData& data : mConsumerData) {
        if (!data.IsValid() || !alternatives.insert(data.index()).second) {
            return false;
        }
    }
    const uint8_t producer = Bits(mEngines.first);
    if (std::has_single_bit(producer) && !Agrees(mEngines.first, mProducerData)) {
        return false;
    }
    for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
        const auto consumer = static_cast<ConsumerEng>(bit);
        if (!HasConsumer(consumer)) {
            continue;
        }
        const bool present = [&] {
            switch (consumer) {
                case ConsumerEng::Aenc:
                    return HasData<AencData>();
                case ConsumerEng::Conv:
                    return HasData<ConvData>();
                case ConsumerEng::Ewe:
                    return HasData<EweData>();
                case ConsumerEng::Pool:
                    return HasData<PoolData>();
                case ConsumerEng::Resz:
                    return HasData<ReszData>();
                case ConsumerEng::Ste:
                    return HasData<SteData>();
                default:
                    return true;
            }
        }();
        if (!present) {
            return false;
        }
    }
    if (!std::has_single_bit(producer)) {
        return false;
    }
    const int consumers = std::popcount(Bits(mEngines.second));
    if (consumers == 0 || static_cast<size_t>(consumers) < mConsumerData.size()) {
        return false;
    }
    if (HasConsumer(ConsumerEng::Ewe) && GetData<EweData>().Has(EweData::k2ndInput) &&
        (mFlag.Has(Flag::kDirectLink) ||
         !(mEngines.first == ProducerEng::Pool || mEngines.first == ProducerEng::Sbl))) {
        return false;
    }
    if (mEngines.first == ProducerEng::Ewe) {
        const Ctx* first = std::get<EweData>(mProducerData).mFirst;
        if (first == nullptr || !first->HasConsumer(ConsumerEng::Ewe)) {
            return false;
        }
    }
    if (mFlag.Has(Flag::kDirectLink) &&
        (mEngines.first != ProducerEng::Conv || mEngines.second != ConsumerEng::Ewe)) {
        return false;
    }
    return !full || static_cast<uint8_t>(mBlkWalker) <= 2;
}

std::ostream& operator<<(std::ostream& out, const Ctx::Engines& engines) {
    out << "{ " << engines.first << " ==> ";
    for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
        if ((Bits(engines.second) & bit) != 0) {
            out << static_cast<ConsumerEng>(bit) << ", ";
        }
    }
    return out << "} ";
}

std::ostream& operator<<(std::ostream& out, const Ctx& context) {
    const Flag& flag = context.GetFlag();
    out << "==== SBCtx: ====\n"
        << "addr: " << static_cast<const void*>(&context) << "\n"
        << "tile: " << context.GetTile() << "\n"
        << "blk:  " << Block::kNameMapping.at(context.GetBlock().mKind) << "\n"
        << "blkMode: " << context.GetBlockWalker() << "\n"
        << "cached size: " << uint64_t{context.GetCachedSize()} * 4096 << "\n"
        << context.GetEngines() << "\n"
        << (flag.Has(Flag::k16Bit) ? "16Bit " : "8Bit ")
        << (flag.Has(Flag::kX2Mode) ? "X2 mode" : "")
        << (flag.Has(Flag::kDirectLink) ? "DirectLink " : "")
        << (flag.Has(Flag::kFused) ? "Fused" : "") << "\n"
        << "producer data: " << context.GetProducerData() << "\n"
        << "consumer data: ";
    for (const EngineData& data : context.GetConsumerData()) {
        out << data;
    }
    return out << "\n";
}

}  // namespace qavren::krix::sb
