#pragma once

// One use of the shared buffer as a link from a producing engine to its consuming engines: what
// each engine needs of the link, the data width and link flags, the tile, its block and block
// walk, and the buffer's size once known. A context checks its own consistency, so that a client
// that assembles links per command can refuse an inconsistent one before planning.

#include <cstdint>
#include <iosfwd>
#include <utility>
#include <variant>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/tiling/Block.h"

namespace qavren::krix::sb {

/// The engine that writes the buffer, one bit each.
enum class ProducerEng : uint8_t {
    None = 0,
    Adec = 1,
    Conv = 2,
    Ewe = 4,
    Pool = 8,
    Tnps = 16,
    Resz = 32,
    Sbl = 64,
};

/// The engines that read the buffer, one bit each.
enum class ConsumerEng : uint8_t {
    None = 0,
    Aenc = 1,
    Conv = 2,
    Ewe = 4,
    Pool = 8,
    Tnps = 16,
    Resz = 32,
    Hsfl = 64,
    Ste = 128,
};

constexpr ProducerEng operator|(ProducerEng left, ProducerEng right) {
    return static_cast<ProducerEng>(static_cast<uint8_t>(left) | static_cast<uint8_t>(right));
}
constexpr ConsumerEng operator|(ConsumerEng left, ConsumerEng right) {
    return static_cast<ConsumerEng>(static_cast<uint8_t>(left) | static_cast<uint8_t>(right));
}

/// The enumerator's name; nothing for a byte that is not one of them.
std::ostream& operator<<(std::ostream& out, ProducerEng engine);
std::ostream& operator<<(std::ostream& out, ConsumerEng engine);

/// The link's data width and kind.
struct Flag {
    static constexpr uint8_t k16Bit = 1;  ///< Clear: 8-bit data.
    static constexpr uint8_t kFused = 2;
    static constexpr uint8_t kX2Mode = 4;
    static constexpr uint8_t kDirectLink = 8;

    bool Has(uint8_t bit) const { return (mBits & bit) != 0; }
    /// X2 mode needs 16-bit data.
    bool IsValid() const;

    uint8_t mBits = 0;
};

class Ctx;

struct NoData {};

/// The output encoder's walk of blocks in DRAM.
struct AencData {
    BlkWalkerMode mDramBlkMode = BlkWalkerMode::CXY;
};

struct ConvData {
    static constexpr uint8_t kFc = 1;
    static constexpr uint8_t kDw = 2;
    static constexpr uint8_t kDynWt = 4;
    /// The stride takes effect along X, along Y.
    static constexpr uint8_t kEffX = 8;
    static constexpr uint8_t kEffY = 16;

    bool Has(uint8_t bit) const { return (mFlags & bit) != 0; }
    /// Strides of 1, 2, 3, 4 or 8, and not both fully connected and depthwise.
    bool IsValid() const;

    uint8_t mActWorkMode = 0;
    uint8_t mStride[2] = {1, 1};
    uint8_t mPad[2] = {0, 0};
    uint8_t mHist[2] = {0, 0};
    uint8_t mFcBatch = 0;
    uint8_t mFlags = 0;
};

struct EweData {
    static constexpr uint8_t kBroadcastC = 1;
    static constexpr uint8_t kActiOp = 2;
    static constexpr uint8_t kElwOp = 4;
    /// The data is the operation's second operand; clear: its first.
    static constexpr uint8_t k2ndInput = 8;
    static constexpr uint8_t kBroadcastXY = 16;

    bool Has(uint8_t bit) const { return (mFlags & bit) != 0; }
    /// Broadcasting only on the second operand, and an activation has none; each failure writes
    /// a WARNING.
    bool IsValid() const;

    /// The context of the first operand; not owned.
    Ctx* mFirst = nullptr;
    uint8_t mFlags = 0;
};

struct PoolData {
    static constexpr uint16_t kFilterHMask = 0xFF;
    static constexpr uint16_t kGlbPool = 0x100;
    static constexpr uint16_t kNoXyTiling = 0x200;
    static constexpr uint16_t kAsProducer = 0x400;

    bool Has(uint16_t bit) const { return (mBits & bit) != 0; }
    uint8_t GetFilterH() const { return static_cast<uint8_t>(mBits & kFilterHMask); }

    uint16_t mBits = 0;
};

struct ReszData {
    float mScaleFactorH = 0;
};

struct SteData {
    static constexpr uint8_t kD2S16to4 = 1;

    uint8_t mFlags = 0;
};

/// What one engine needs of the link, by the engine's kind.
struct EngineData : std::variant<NoData, AencData, ConvData, EweData, PoolData, ReszData, SteData> {
    using variant::variant;

    bool IsValid() const;
};

/// "[[" the alternative's fields "]]".
std::ostream& operator<<(std::ostream& out, const EngineData& data);

class Ctx {
public:
    using Engines = std::pair<ProducerEng, ConsumerEng>;

    Ctx(Engines engines, Flag flag, EngineData producer, std::vector<EngineData> consumers)
        : mConsumerData(std::move(consumers)),
          mProducerData(std::move(producer)),
          mEngines(engines),
          mFlag(flag) {}

    const TileDimensions& GetTile() const { return mTile; }
    const Block& GetBlock() const { return mBlock; }
    BlkWalkerMode GetBlockWalker() const { return mBlkWalker; }
    /// Each clears the cached size when it changes the value.
    void SetTile(const TileDimensions& tile);
    void SetBlock(const Block& block);
    void SetBlockWalker(BlkWalkerMode mode);

    /// In 4 KiB units, rounded up; kept in a byte, so that sizes from 1 MiB wrap.
    void SetCachedSize(uint64_t bytes) { mCachedSize = static_cast<uint8_t>((bytes + 4095) >> 12); }
    uint8_t GetCachedSize() const { return mCachedSize; }

    const Engines& GetEngines() const { return mEngines; }
    Flag& GetFlag() { return mFlag; }
    const Flag& GetFlag() const { return mFlag; }
    EngineData& GetProducerData() { return mProducerData; }
    const EngineData& GetProducerData() const { return mProducerData; }
    std::vector<EngineData>& GetConsumerData() { return mConsumerData; }
    const std::vector<EngineData>& GetConsumerData() const { return mConsumerData; }
    void SetEngines(Engines engines) { mEngines = engines; }

    bool HasProducer(ProducerEng engine) const;
    bool HasConsumer(ConsumerEng engine) const;
    bool IsMultiConsumer() const;

    /// Whether some consumer data is a T.
    template <typename T>
    bool HasData() const {
        for (const EngineData& data : mConsumerData) {
            if (std::holds_alternative<T>(data)) {
                return true;
            }
        }
        return false;
    }

    /// The first consumer data that is a T; FATAL when there is none.
    template <typename T>
    T& GetData() {
        for (EngineData& data : mConsumerData) {
            if (T* found = std::get_if<T>(&data)) {
                return *found;
            }
        }
        QAVREN_LOG(FATAL) << "No data of given engine type";
        __builtin_unreachable();
    }
    template <typename T>
    const T& GetData() const {
        return const_cast<Ctx*>(this)->GetData<T>();
    }

    void SetAencDramBlockMode(BlkWalkerMode mode);
    void SetActWorkMode(uint8_t mode);
    /// In this context's pooling data, and on along the contexts of first operands while the
    /// producer is the element-wise engine.
    void SetXyNoTiling(bool on);
    void UpdateConvHist(uint8_t x, uint8_t y);
    bool HasConvDynamicWeight() const;
    /// The effective strides of the consuming convolution, by the block of its output.
    void FixupConvStrideByOutBlk(const Block& block);

    /// Whether the engines, their data and the flags agree; `full` also asks for a tile, a block
    /// and a walk that the hardware takes.
    bool IsValid(bool full) const;

private:
    std::vector<EngineData> mConsumerData;
    EngineData mProducerData;
    Engines mEngines;
    Flag mFlag;
    TileDimensions mTile;
    Block mBlock;
    BlkWalkerMode mBlkWalker = BlkWalkerMode::CXY;
    uint8_t mCachedSize = 0;
};

/// The engine pair, as "{ Conv ==> Ewe, Pool, } ".
std::ostream& operator<<(std::ostream& out, const Ctx::Engines& engines);
std::ostream& operator<<(std::ostream& out, const Ctx& context);

}  // namespace qavren::krix::sb
