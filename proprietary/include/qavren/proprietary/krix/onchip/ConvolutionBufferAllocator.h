#pragma once

// The convolution buffer: 256 KiB of on-chip memory, in units of 4 KiB, from which a
// convolution reads its activations and weights. It is cut into regions; each region holds
// activations or weights, never both.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qavren/common/SmallVector.h"
#include "qavren/memory/ChunkListAllocator.h"
#include "qavren/proprietary/krix/onchip/CBCtx.h"
#include "qavren/target/TargetId.h"

namespace qavren::krix {

/// Places activation and weight areas in the regions of the buffer, one region a chunk. An
/// area may move to pack the areas of its kind (compaction) until the first address is read.
class ConvolutionBufferAllocator {
public:
    enum class HardwareBlockTag : uint8_t { None = 0, Weight = 1, Activation = 2 };
    enum class AddressPosition : uint8_t { Start = 0, End = 1 };

    static constexpr uint64_t kUnitSize = 4096;
    /// The regions of the accelerator's buffer, in bytes.
    static constexpr std::array<uint64_t, 4> kRegionBytes = {32 * 1024, 32 * 1024, 64 * 1024,
                                                             128 * 1024};
    /// The units of all the regions together.
    static constexpr uint64_t kBufferUnits =
        (kRegionBytes[0] + kRegionBytes[1] + kRegionBytes[2] + kRegionBytes[3]) / kUnitSize;

    /// The regions of kRegionBytes.
    ConvolutionBufferAllocator();

    /// Regions of the given byte sizes, all unowned; the areas recorded so far stay recorded.
    void Init(const std::vector<uint64_t>& regionBytes);

    /// True without taking anything for 0 bytes; false when the free room is smaller.
    bool AllocateActivation(uint64_t bytes);
    bool AllocateWeight(uint64_t bytes);

    /// The free bytes of the regions that the kind may use.
    uint64_t AvailableActivationSize();
    uint64_t AvailableWeightSize();

    /// One unit number per area of the kind, in allocation order: where its first range starts,
    /// or where its last range ends. Stops compaction.
    std::vector<uint64_t> GetAddress(HardwareBlockTag tag, AddressPosition position);
    std::vector<uint64_t> GetActivationStartAddress() {
        return GetAddress(HardwareBlockTag::Activation, AddressPosition::Start);
    }
    std::vector<uint64_t> GetWeightStartAddress() {
        return GetAddress(HardwareBlockTag::Weight, AddressPosition::Start);
    }
    std::vector<uint64_t> GetWeightEndAddress() {
        return GetAddress(HardwareBlockTag::Weight, AddressPosition::End);
    }

    /// The first unit of each region, then the number of all units.
    const SmallVector<uint64_t, 6>& GetRegionBoundaries() const { return mRegionBoundaries; }
    uint32_t GetTotalUnits() const { return mTotalUnits; }
    HardwareBlockTag GetRegionTag(size_t region) const { return mRegionTags[region]; }

private:
    /// The chunk list, with its chunks opened and closed by region ownership.
    class Chunks : public ChunkListAllocator {
    public:
        using ChunkListAllocator::ChunkListAllocator;
        using ChunkListAllocator::MutableChunks;
        using ChunkListAllocator::SetCurrentChunkIndex;
    };

    bool DoAllocation(uint64_t bytes, HardwareBlockTag tag);
    /// Opens the regions that `tag` may use and closes the others.
    void PrepareForAllocation(HardwareBlockTag tag);
    /// Moves the areas of `tag` to one run from the first unowned region on.
    void TryMemoryCompaction(HardwareBlockTag tag);
    void UpdateStatistics(uint32_t id, HardwareBlockTag tag);
    void ReconstructStatistics();

    uint64_t mRegionCount = 0;
    SmallVector<uint64_t, 6> mRegionBoundaries;
    std::unique_ptr<Chunks> mChunks;
    std::vector<HardwareBlockTag> mRegionTags;
    std::multimap<HardwareBlockTag, uint32_t> mAllocations;
    bool mCompactionEnabled = true;
    uint32_t mTotalUnits = 0;
};

/// Where a command's activations and weights start, in units of `mUnitSize`.
struct CBAddressInfo {
    uint64_t mUnitSize = 0;
    /// The two tiles as requested.
    std::array<ActAndWgt, 2> mTiles{};
    /// Their sums after rounding each to whole units.
    ActAndWgt mTotal;
    uint32_t mActStart0 = 0;
    uint32_t mActStart1 = 0;
    uint32_t mWgtStart0 = 0;
    uint32_t mWgtStart1 = 0;
    uint32_t mWgtEnd = 0;

    bool operator==(const CBAddressInfo&) const = default;
};

using CBTiles = std::array<ActAndWgt, 2>;

/// Where a fresh buffer puts one activation area and then one weight area, in units: the first
/// unit of each (0 for an empty one), the weights' end, and the buffer's size.
struct CBTotalsPlacement {
    uint32_t mActStart = 0;
    uint32_t mWgtStart = 0;
    uint32_t mWgtEnd = 0;
    uint32_t mUnits = 0;
};

struct CBAllocatorImpl {
    /// Places the two tiles in a fresh buffer; none when they do not fit.
    static std::optional<CBAddressInfo> Allocate(const CBCtx& context, const CBTiles& tiles,
                                                 bool verbose);
    /// The tiles rounded to whole units, summed: what a fresh buffer is asked for.
    static ActAndWgt RoundedTotal(const CBTiles& tiles);
    /// Places the rounded totals of the tiles in a fresh buffer; none when they do not fit.
    /// Nothing else of the tiles or the context plays a part.
    static std::optional<CBTotalsPlacement> PlaceTotals(const ActAndWgt& total);
    /// The addresses of the tiles, whose rounded totals were placed so: the second tiles start
    /// after the first unless the work modes keep one tile of their kind.
    static CBAddressInfo Describe(const CBCtx& context, const CBTiles& tiles,
                                  const CBTotalsPlacement& placement);
    /// Not fully connected, activation work mode 2 and a batch above 1.
    static bool IsSingleActTileCntBatch(const CBCtx& context);
    static void Dump2Tiles(bool verbose, const CBTiles& tiles, const char* prefix);
};

class CBAllocator {
public:
    virtual ~CBAllocator() = default;
    virtual std::optional<CBAddressInfo> Allocate() const = 0;
};

/// The placement of one command.
class SingleCBAllocator : public CBAllocator {
public:
    explicit SingleCBAllocator(const CBCtx& context) : mContext(context) {}

    std::optional<CBAddressInfo> Allocate() const override;

    /// The sizes of the first tile and of the second that the work modes reserve; none when the
    /// context has no size.
    static std::optional<CBTiles> GetActAndWgts(const CBCtx& context, uint64_t unit);
    /// The two tiles that the command asks the buffer for: the reserved sizes, with the weights
    /// of every channel tile for weight work mode 3 and every region after the activations' for
    /// a fully connected command; none when the context has no size or nothing is left for
    /// those weights.
    static std::optional<CBTiles> GetRequest(const CBCtx& context);
    static bool CheckCBCtx(const CBCtx& context);

private:
    CBCtx mContext;
};

/// The placement of a fused pair: the first command's activations beside the second's.
class FuseCBAllocator : public CBAllocator {
public:
    FuseCBAllocator(const CBCtx& first, const CBCtx& second) : mContexts{first, second} {}

    std::optional<CBAddressInfo> Allocate() const override;

    static std::optional<CBTiles> GetActAndWgts(const std::array<CBCtx, 2>& contexts,
                                                uint64_t unit);
    /// The two tiles that the pair asks the buffer for, placed as the first context's; none
    /// when either context has no size.
    static std::optional<CBTiles> GetRequest(const std::array<CBCtx, 2>& contexts);
    static bool CheckCBCtx(const CBCtx& first, const CBCtx& second);

private:
    std::array<CBCtx, 2> mContexts;
};

/// Placements in a fresh buffer by what decides them, the units of the rounded totals, for the
/// searches of one compile: they ask for few totals between them. Safe to share between threads.
class CBPlacementMemo {
public:
    /// As CBAllocatorImpl::PlaceTotals, placing each totals once.
    std::optional<CBTotalsPlacement> Place(const ActAndWgt& total);

private:
    using Key = std::pair<uint64_t, uint64_t>;
    std::mutex mMutex;
    std::map<Key, std::optional<CBTotalsPlacement>> mPlacements;
};

/// Placements already made in a fresh buffer, by the units of the rounded totals. Owned by one
/// search, which asks for the same totals many times; what it has not placed yet it asks of the
/// compile's memo, when it has one.
class CBPlacementCache {
public:
    explicit CBPlacementCache(CBPlacementMemo* shared = nullptr) : mShared(shared) {}

    /// As CBAllocatorImpl::Allocate, without placing the same totals twice.
    std::optional<CBAddressInfo> Allocate(const CBCtx& context, const CBTiles& tiles);

private:
    using Key = std::pair<uint64_t, uint64_t>;
    std::map<Key, std::optional<CBTotalsPlacement>> mPlacements;
    CBPlacementMemo* mShared;
};

/// The allocator for one context or for a pair; none for another count. Fatal for a kind
/// outside KRIX 1.0 to 2.1.
class CBManager {
public:
    CBManager(compiler::TargetId::Kind kind, const SmallVector<CBCtx, 2>& contexts);

    /// Fatal, as the constructor, for a kind without a convolution buffer of this layout.
    static void RequireKind(compiler::TargetId::Kind kind);

    /// Null when there is no allocator.
    const CBAllocator* GetAllocator() const { return mAllocator.get(); }
    /// None without an allocator or when the command does not fit.
    std::optional<CBAddressInfo> Allocate() const;

private:
    std::unique_ptr<CBAllocator> mAllocator;
};

}  // namespace qavren::krix
