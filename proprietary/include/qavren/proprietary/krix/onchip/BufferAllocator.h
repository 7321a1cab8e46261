#pragma once

// General on-chip memory tools for a client that plans buffers from lists of requests: it builds
// requests, merges them per kind, places them in a row of fixed chunks, registers per-buffer
// managers in a composite and asks it where the buffers of an operation and tile were placed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qavren/algorithm/Ordering.h"
#include "qavren/qir/Visitor.h"

namespace qavren::krix {

namespace V1_X {
struct TileEncodeConfig;
}  // namespace V1_X

struct TileInfoIO;

/// What a request asks for: 1 the convolution buffer, 2 the configuration buffer, 4 the shared
/// buffer; a client may use others.
enum class MemoryRequestKind : int32_t {};

/// Kinds by their signed value, smallest first.
struct MemoryRequestKindCmp {
    bool operator()(MemoryRequestKind left, MemoryRequestKind right) const {
        return static_cast<int32_t>(left) < static_cast<int32_t>(right);
    }
};

/// Bytes of on-chip memory. Requests with the same tag may share chunks; one without a tag is a
/// group of its own.
struct MemoryRequest {
    /// A copy whose size is rounded up to the alignment (an alignment of 0 or 1 keeps it).
    MemoryRequest GetAlignedRequest() const;
    /// The tag in decimal, "Unknwon" without one.
    std::string GetTagName() const;

    bool operator==(const MemoryRequest&) const = default;

    int64_t id = 0;
    uint64_t size = 0;
    uint64_t alignment = 1;
    MemoryRequestKind kind{};
    std::optional<std::byte> tag;
};

using MemoryRequests = std::vector<MemoryRequest>;

/// "MemReq : {id:{}, align: {}, size: {}, tag: {}}".
std::ostream& operator<<(std::ostream& out, const MemoryRequest& request);

struct MemoryRequestsUtils {
    using MergeFunction = std::function<MemoryRequest(const MemoryRequest&, const MemoryRequest&)>;
    using CompatibleFunction = std::function<bool(const MemoryRequest&, const MemoryRequest&)>;

    /// Per kind, each request in turn with those that `compatible` accepts beside it folded in by
    /// `merge`, starting from its aligned copy.
    static std::map<MemoryRequestKind, MemoryRequests, MemoryRequestKindCmp> Merge(
        const MemoryRequests& requests, const MergeFunction& merge,
        const CompatibleFunction& compatible);
};

/// A piece of on-chip memory of equal units, taken from the low end of its free units.
class BufferChunk {
public:
    /// All units free, numbered from 0.
    BufferChunk(uint64_t unitCount, uint64_t unitSize)
        : BufferChunk(unitCount, unitSize, {0, static_cast<int>(unitCount)}) {}
    BufferChunk(uint64_t unitCount, uint64_t unitSize, algorithm::Interval<int> free)
        : mUnitCount(unitCount), mUnitSize(unitSize), mFree(free) {}

    uint64_t GetUnitCount() const { return mUnitCount; }
    uint64_t GetUnitSize() const { return mUnitSize; }
    uint64_t GetCapacity() const { return mUnitCount * mUnitSize; }
    const algorithm::Interval<int>& GetFreeInterval() const { return mFree; }
    /// The first free unit.
    int GetFirstFree() const { return mFree.Normalize().begin; }
    /// Free bytes.
    uint64_t GetFree() const;
    bool IsNotUsed() const { return GetFree() == GetCapacity(); }

    /// The units that hold `bytes`, rounded up, from the low end of the free ones; nothing, and
    /// no change, when fewer are free.
    std::optional<algorithm::Interval<int>> Allocate(uint64_t bytes);
    /// Every unit free, from 0.
    void Reset() { mFree = {0, static_cast<int>(mUnitCount)}; }

private:
    uint64_t mUnitCount;
    uint64_t mUnitSize;
    algorithm::Interval<int> mFree;
};

/// "BufferChunk: {range: [{}, {}), sizeOfUnit{}, freeInBytes: {}, capasity: {}}".
std::ostream& operator<<(std::ostream& out, const BufferChunk& chunk);

/// Places requests in a row of chunks: each group of equally tagged requests, the largest group
/// first, takes the tightest run of chunks that holds it, and each of its requests the first
/// chunks of that run that hold it. A chunk then belongs to the tag of the request placed in it.
class BufferAllocator {
public:
    struct ChunkAndTag {
        BufferChunk chunk;
        std::optional<std::byte> tag;
    };
    /// Chunk positions [first, last).
    using ChunkRange = std::pair<size_t, size_t>;
    using Chunks = std::vector<ChunkAndTag>;

    /// The chunks as given, free units included, without owners.
    explicit BufferAllocator(const std::vector<BufferChunk>& chunks);

    /// One interval of units per request, in request order. A success ends with Reset(); a
    /// failure leaves what the requests before the miss took.
    std::optional<std::vector<algorithm::Interval<int>>> Allocate(MemoryRequests requests);
    /// Every chunk free from unit 0 and without an owner.
    void Reset();

    /// The run of chunks in [first, last) that holds the request: with slacks (0, 0) the one of
    /// fewest chunks and least excess (a later one winning ties), with (-1, -1) the first.
    std::optional<ChunkRange> FindBestFitChunkRange(const MemoryRequest& request, size_t first,
                                                    size_t last, uint64_t chunkSlack,
                                                    uint64_t byteSlack) const;
    /// Takes the request's bytes from the chunks [first, last) in order, which become its tag's;
    /// nothing when their units do not follow one another (they stay taken).
    std::optional<algorithm::Interval<int>> AllocateReq(const MemoryRequest& request, size_t first,
                                                        size_t last);

    const Chunks& GetChunks() const { return mChunks; }
    size_t ToIndex(Chunks::const_iterator chunk) const {
        return static_cast<size_t>(chunk - mChunks.cbegin());
    }

private:
    /// Requests of one tag, in request order, by position.
    using TagGroup = std::vector<size_t>;

    static uint64_t GetTotalTagSize(const MemoryRequests& requests, const TagGroup& group);
    /// Largest total first.
    static void SortByTagSize(const MemoryRequests& requests, std::vector<TagGroup>& groups);

    Chunks mChunks;
};

/// An operation's index.
using OpIdx = uint32_t;

/// Where the buffers of an operation and a tile were placed.
class BufferMgrBase {
public:
    using Results = std::map<const MemoryRequest*, std::pair<std::string, bool>>;

    virtual ~BufferMgrBase() = default;

    virtual bool Allocate() = 0;
    virtual std::optional<std::vector<algorithm::Interval<int>>> GetAddress(MemoryRequestKind kind,
                                                                            size_t a,
                                                                            size_t b) const = 0;
    virtual std::optional<std::pair<std::string, bool>> GetResult(OpIdx opIdx,
                                                                  size_t index) const = 0;
    virtual void Add(std::unique_ptr<BufferMgrBase> manager) = 0;
    virtual void SetTile(size_t index, const TileInfoIO& tile) = 0;
    /// Every concrete manager places its requests itself; the base's is fatal.
    virtual Results DoAllocate(const MemoryRequests& requests);
};

/// Managers asked in the order they were added.
class BufferMgr : public BufferMgrBase {
public:
    static constexpr MemoryRequestKind kConvBuf{1};
    static constexpr MemoryRequestKind kCfgBuf{2};
    static constexpr MemoryRequestKind kShrBuf{4};

    /// A manager without sub-managers; the layers are not read.
    static std::unique_ptr<BufferMgr> CreateKrixRvBufferMgr(
        const std::vector<const qir::Layer*>& layers);

    /// The sub-managers' in order, up to the first that fails; true with none.
    bool Allocate() override;
    /// The answer of the last sub-manager that gives one.
    std::optional<std::vector<algorithm::Interval<int>>> GetAddress(MemoryRequestKind kind,
                                                                    size_t a,
                                                                    size_t b) const override;
    /// Not provided: fatal.
    std::optional<std::pair<std::string, bool>> GetResult(OpIdx opIdx, size_t index) const override;
    void Add(std::unique_ptr<BufferMgrBase> manager) override;
    void SetTile(size_t index, const TileInfoIO& tile) override;

    /// Closed intervals: the convolution buffer's first or second, the configuration buffer's
    /// first or second, and the shared buffer's; nothing when no sub-manager holds it.
    std::optional<algorithm::Interval<int>> GetConvBufAddress(bool first, size_t a, size_t b) const;
    std::optional<algorithm::Interval<int>> GetCfgBufAddress(bool first, size_t a) const;
    std::optional<algorithm::Interval<int>> GetShrBufAddress(size_t a, size_t b) const;

private:
    std::vector<std::unique_ptr<BufferMgrBase>> mManagers;
};

/// Maps layers to the requests that belong to them; it adds none of its own.
class QirMemoryRequestCreator : public qir::Visitor {
public:
    using TileConfigs = std::map<const qir::Layer*, const V1_X::TileEncodeConfig*>;

    QirMemoryRequestCreator(TileConfigs configs, MemoryRequests requests)
        : mConfigs(std::move(configs)), mRequests(std::move(requests)) {}

    void VisitConv2DLayer(const qir::Conv2DLayer&) override {}
    void VisitConcatLayer(const qir::ConcatLayer&) override {}
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer&) override {}
    void VisitElementWiseAddLayer(const qir::ElementWiseAddLayer&) override {}
    void VisitPool2DBase(const qir::Pool2DBase&) override {}
    void VisitReshapeLayer(const qir::ReshapeLayer&) override {}

    /// For each layer in key order, the positions of the requests whose id is the layer's
    /// address shifted right by three bits, ascending.
    std::multimap<const qir::Layer*, size_t> GetLayerToMemoryRequestsMap() const;

    const MemoryRequests& GetRequests() const { return mRequests; }

private:
    TileConfigs mConfigs;
    MemoryRequests mRequests;
};

}  // namespace qavren::krix
