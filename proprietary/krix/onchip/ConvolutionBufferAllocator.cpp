/*
 * Places activations and weights in a convolution buffer that is split into regions, each of which
 * holds one kind of data at a time. ConvolutionBufferAllocator does this on a live chunk list,
 * with region tags and compaction, while CBAllocatorImpl works out the same result for one pair of
 * totals by arithmetic on an empty buffer. SingleCBAllocator and FuseCBAllocator turn contexts
 * into two tiles of byte sizes, PlaceTotals finds room for their sums, and Describe derives the
 * tile addresses. CBPlacementCache and CBPlacementMemo keep placements by total, and CBManager
 * picks the allocator by the number of contexts.
 */
#include "qavren/proprietary/krix/onchip/ConvolutionBufferAllocator.h"

#include <algorithm>
#include <array>
#include <utility>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/onchip/CBSizeReporter.h"

namespace qavren::krix {
namespace {

using Tag = ConvolutionBufferAllocator::HardwareBlockTag;

constexpr uint64_t kUnit = ConvolutionBufferAllocator::kUnitSize;
// The granularity in bytes given to CBSizeReporter and used to pad each weight tile in mode 3. It
// is separate from kUnit, the unit of the buffer's addresses.
constexpr uint64_t kSizeUnit = 256;
// Init keeps only the low 20 bits of a region's unit count.
constexpr uint64_t kRegionUnitMask = 0xFFFFF;

constexpr size_t kRegionCount = ConvolutionBufferAllocator::kRegionBytes.size();
using RegionFlags = std::array<bool, kRegionCount>;

/// The units of each region of a fresh buffer.
constexpr std::array<uint64_t, kRegionCount> kFreshRegionUnits = [] {
    std::array<uint64_t, kRegionCount> units{};
    for (size_t region = 0; region < kRegionCount; ++region) {
        units[region] = ConvolutionBufferAllocator::kRegionBytes[region] / kUnit;
    }
    return units;
}();

/// The first unit of each region of a fresh buffer.
constexpr std::array<uint64_t, kRegionCount> kFreshRegionStarts = [] {
    std::array<uint64_t, kRegionCount> starts{};
    for (size_t region = 1; region < kRegionCount; ++region) {
        starts[region] = starts[region - 1] + kFreshRegionUnits[region - 1];
    }
    return starts;
}();

/// Where an area lies in the regions of a fresh buffer: the first region it takes, how many it
/// takes in a row (wrapping past the last), and the units that the last one keeps free.
struct RegionRun {
    size_t mFirst = 0;
    size_t mCount = 0;
    uint64_t mLeftover = 0;

    uint64_t StartUnit() const { return kFreshRegionStarts[mFirst]; }
    size_t Region(size_t step) const { return (mFirst + step) % kRegionCount; }
    uint64_t EndUnit() const {
        // Needs mCount of at least 1, which RunFrom ensures. The end is exclusive, and for a
        // wrapped run it can lie below the start.
        const size_t last = Region(mCount - 1);
        return kFreshRegionStarts[last] + kFreshRegionUnits[last] - mLeftover;
    }
};

/// How the chunk list places `units` units from region `first` on when every open region is
/// wholly free and every closed one holds something: in the first alone, or on through the
/// regions after it up to a closed one.
std::optional<RegionRun> RunFrom(size_t first, uint64_t units, const RegionFlags& closed) {
    if (kFreshRegionUnits[first] >= units) {
        return RegionRun{first, 1, kFreshRegionUnits[first] - units};
    }
    // With regions of 4, 8 and 4 units, 10 units from the first leave a remainder of 6. The second
    // region takes them and keeps 2 free, which gives a run of two regions.
    uint64_t remainder = units - kFreshRegionUnits[first];
    for (size_t step = 1; step < kRegionCount; ++step) {
        const size_t region = (first + step) % kRegionCount;
        // An area has to be continuous, so a closed region ends the attempt instead of being
        // stepped over.
        if (closed[region]) {
            return std::nullopt;
        }
        const uint64_t given = std::min(kFreshRegionUnits[region], remainder);
        remainder -= given;
        if (remainder == 0) {
            return RegionRun{first, step + 1, kFreshRegionUnits[region] - given};
        }
    }
    // Every region has been used once and units are still left over, so the area is larger than
    // the buffer.
    return std::nullopt;
}

/// The run that the chunk list picks for `units` units among the open regions, all wholly free,
/// as its best starting chunk: the fewest regions; of single regions the smaller, of rows the
/// one that keeps less free; the earlier of equals. None when no run holds them.
std::optional<RegionRun> BestRun(uint64_t units, const RegionFlags& closed) {
    std::optional<RegionRun> best;
    for (size_t first = 0; first < kRegionCount; ++first) {
        if (closed[first]) {
            continue;
        }
        const std::optional<RegionRun> run = RunFrom(first, units, closed);
        if (!run) {
            continue;
        }
        // This stays true while there is no best run yet, which also keeps the tie-break below
        // from reading an empty optional.
        bool isBetter = !best || run->mCount < best->mCount;
        if (!isBetter && run->mCount == best->mCount) {
            // Both comparisons are strict, so an equal run found later never replaces an earlier
            // one. For 3 units in regions of 4, 8 and 4, the first region wins over the equally
            // small third.
            isBetter = run->mCount >= 2
                           ? run->mLeftover < best->mLeftover
                           : kFreshRegionUnits[best->mFirst] > kFreshRegionUnits[first];
        }
        if (isBetter) {
            best = run;
        }
    }
    return best;
}

/// The free units of the open regions of a fresh buffer.
uint64_t OpenUnits(const RegionFlags& closed) {
    uint64_t units = 0;
    for (size_t region = 0; region < kRegionCount; ++region) {
        units += closed[region] ? 0 : kFreshRegionUnits[region];
    }
    return units;
}

}  // namespace

ConvolutionBufferAllocator::ConvolutionBufferAllocator() {
    Init({kRegionBytes.begin(), kRegionBytes.end()});
}

// Sets up one chunk and one tag per region, in the same order, which the other methods rely on
// when they use a region number as a chunk index. The boundaries get one entry more than there are
// regions, the last being the total.
void ConvolutionBufferAllocator::Init(const std::vector<uint64_t>& regionBytes) {
    std::vector<uint64_t> units;
    mRegionBoundaries.clear();
    uint64_t total = 0;
    for (uint64_t bytes : regionBytes) {
        units.push_back((bytes / kUnit) & kRegionUnitMask);
        mRegionBoundaries.push_back(total);
        total += units.back();
    }
    mRegionBoundaries.push_back(total);
    mRegionCount = units.size();
    mTotalUnits = static_cast<uint32_t>(total);
    mRegionTags.assign(units.size(), Tag::None);
    mChunks = std::make_unique<Chunks>(units, kUnit);
}

// Zero bytes succeed without recording an allocation, so GetAddress returns no entry for them.
// Otherwise the size is held against the room open to activations before the chunk list is asked.
bool ConvolutionBufferAllocator::AllocateActivation(uint64_t bytes) {
    if (bytes == 0) {
        return true;
    }
    return bytes <= AvailableActivationSize() && DoAllocation(bytes, Tag::Activation);
}

bool ConvolutionBufferAllocator::AllocateWeight(uint64_t bytes) {
    if (bytes == 0) {
        return true;
    }
    return bytes <= AvailableWeightSize() && DoAllocation(bytes, Tag::Weight);
}

// Not a pure query: it first closes the regions that weights own, and that state of the chunk list
// remains until the next PrepareForAllocation.
uint64_t ConvolutionBufferAllocator::AvailableActivationSize() {
    PrepareForAllocation(Tag::Activation);
    return uint64_t{mChunks->AvailableUnit()} * kUnit;
}

// The same as for activations with the roles swapped, so a region that holds any activations adds
// nothing here.
uint64_t ConvolutionBufferAllocator::AvailableWeightSize() {
    PrepareForAllocation(Tag::Weight);
    return uint64_t{mChunks->AvailableUnit()} * kUnit;
}

std::vector<uint64_t> ConvolutionBufferAllocator::GetAddress(HardwareBlockTag tag,
                                                             AddressPosition position) {
    // Once addresses have been handed out, a later compaction would make them stale, so asking for
    // them turns compaction off for the allocations that follow.
    mCompactionEnabled = false;
    std::vector<uint64_t> addresses;
    const auto [first, last] = mAllocations.equal_range(tag);
    for (auto entry = first; entry != last; ++entry) {
        if (position == AddressPosition::Start) {
            // Addresses count units, not bytes. An area can have several starts and ends, so its
            // first start and its last end stand for the whole.
            addresses.push_back(mChunks->GetStartUnit(entry->second).front());
        } else {
            addresses.push_back(mChunks->GetEndUnit(entry->second).back());
        }
    }
    return addresses;
}

// Tries in order of cost: as things are, after compacting the areas of this tag, and after
// compacting both tags. Only a success is recorded in mAllocations and in the region tags.
bool ConvolutionBufferAllocator::DoAllocation(uint64_t bytes, HardwareBlockTag tag) {
    PrepareForAllocation(tag);
    std::optional<uint32_t> id = mChunks->Allocate(bytes);
    if (!id && mCompactionEnabled) {
        TryMemoryCompaction(tag);
        id = mChunks->Allocate(bytes);
        if (!id) {
            TryMemoryCompaction(Tag::Activation);
            TryMemoryCompaction(Tag::Weight);
            // The compaction of the weights may have left the regions open for weights, so they
            // have to be set for this tag again before the last attempt.
            PrepareForAllocation(tag);
            id = mChunks->Allocate(bytes);
        }
    }
    if (!id) {
        return false;
    }
    mAllocations.emplace(tag, *id);
    UpdateStatistics(*id, tag);
    return true;
}

// Opens the regions that are unowned or owned by `tag` and closes the others. Every allocation and
// move depends on this, because the chunk list itself knows nothing of tags.
void ConvolutionBufferAllocator::PrepareForAllocation(HardwareBlockTag tag) {
    std::span<StubChunk> chunks = mChunks->MutableChunks();
    for (size_t region = 0; region < mRegionCount; ++region) {
        const Tag owner = mRegionTags[region];
        if (owner != Tag::None && owner != tag) {
            chunks[region].SetEnabled(false);
            // A closed region must not stay the chunk list's current chunk.
            if (mChunks->GetCurrentChunkIndex() == region) {
                mChunks->SetCurrentChunkIndex(ChunkListAllocator::kNone);
            }
        } else {
            chunks[region].SetEnabled(true);
        }
    }
}

// Packs the areas of one tag behind each other from the start of the first unowned region, so that
// the regions they leave can become free. Without an unowned region there is nowhere to move to,
// and nothing changes.
void ConvolutionBufferAllocator::TryMemoryCompaction(HardwareBlockTag tag) {
    const auto unowned = std::find(mRegionTags.begin(), mRegionTags.end(), Tag::None);
    if (unowned == mRegionTags.end()) {
        return;
    }
    uint64_t next = mRegionBoundaries[static_cast<size_t>(unowned - mRegionTags.begin())];
    PrepareForAllocation(tag);
    std::vector<std::pair<uint64_t, uint32_t>> areas;
    const auto [first, last] = mAllocations.equal_range(tag);
    for (auto entry = first; entry != last; ++entry) {
        areas.emplace_back(mChunks->GetStartUnit(entry->second).front(), entry->second);
    }
    // mAllocations is ordered by tag and not by address, so the areas are sorted to keep their
    // order in the buffer as they move.
    std::stable_sort(areas.begin(), areas.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bool moved = false;
    for (const auto& [start, id] : areas) {
        // Each target is the end of the area moved before it, so the first failure ends the pass.
        // Areas already moved stay at their new place, and the rest keep their old one.
        if (!mChunks->Move(id, next)) {
            break;
        }
        moved = true;
        next = mChunks->GetEndUnit(id).back();
    }
    if (moved) {
        // Moves can empty some regions and fill others, which the tags do not show until they are
        // rebuilt.
        ReconstructStatistics();
    }
}

void ConvolutionBufferAllocator::UpdateStatistics(uint32_t id, HardwareBlockTag tag) {
    const std::vector<uint64_t> starts = mChunks->GetStartUnit(id);
    // Equal starts and ends mean that the area takes no units, and it must not claim a region for
    // its tag.
    if (starts == mChunks->GetEndUnit(id)) {
        return;
    }
    // An area that runs over several regions has more than one start, and each region it touches
    // becomes owned by the tag, even if only partly filled.
    for (uint64_t start : starts) {
        const uint64_t region = mChunks->GetChunkIndex(start);
        if (region < mRegionCount) {
            mRegionTags[region] = tag;
        }
    }
}

// UpdateStatistics only ever sets tags, so releasing a region means clearing them all and
// replaying the recorded allocations.
void ConvolutionBufferAllocator::ReconstructStatistics() {
    std::fill(mRegionTags.begin(), mRegionTags.end(), Tag::None);
    for (const auto& [tag, id] : mAllocations) {
        UpdateStatistics(id, tag);
    }
}

std::optional<CBAddressInfo> CBAllocatorImpl::Allocate(const CBCtx& context, const CBTiles& tiles,
                                                       bool verbose) {
    Dump2Tiles(verbose, {tiles[0].RoundTo(kUnit), tiles[1].RoundTo(kUnit)}, "Rounded CB Size:");
    const ActAndWgt total = RoundedTotal(tiles);
    // With nothing to place, the default address info is a success, unlike the empty optional
    // returned when the totals do not fit.
    if (total.mAct == 0 && total.mWgt == 0) {
        return CBAddressInfo{};
    }
    const std::optional<CBTotalsPlacement> placement = PlaceTotals(total);
    if (!placement) {
        return std::nullopt;
    }
    const CBAddressInfo info = Describe(context, tiles, *placement);
    if (verbose) {
        QAVREN_LOG(INFO) << "start address => ACT: " << info.mActStart0 << " " << info.mActStart1
                         << "   WGT: " << info.mWgtStart0 << " " << info.mWgtStart1;
        QAVREN_LOG(INFO) << "end address (used in FC) => WGT: " << info.mWgtEnd;
    }
    return info;
}

// Each tile is rounded before the sum, because Describe starts the second tile a whole number of
// units after the first. Rounding only the sum could leave the second tile too little room.
ActAndWgt CBAllocatorImpl::RoundedTotal(const CBTiles& tiles) {
    const CBTiles rounded = {tiles[0].RoundTo(kUnit), tiles[1].RoundTo(kUnit)};
    return {rounded[0].mAct + rounded[1].mAct, rounded[0].mWgt + rounded[1].mWgt};
}

std::optional<CBTotalsPlacement> CBAllocatorImpl::PlaceTotals(const ActAndWgt& total) {
    // The weights may take no more than the units that the activations leave free, so totals
    // beyond the buffer fail without building one; a search of large tiles asks for many.
    if (total.mAct / kUnit + total.mWgt / kUnit > ConvolutionBufferAllocator::kBufferUnits) {
        return std::nullopt;
    }
    // What a fresh ConvolutionBufferAllocator does with the two areas, worked out on its regions
    // alone: the activations go where the chunk list puts them in the free buffer, and close the
    // regions they touch. The regions left open are then wholly free and lie in one row, so the
    // weights fit in them whenever they have the room, with no compaction.
    CBTotalsPlacement placement;
    placement.mUnits = static_cast<uint32_t>(ConvolutionBufferAllocator::kBufferUnits);
    RegionFlags closed{};
    if (total.mAct != 0) {
        const std::optional<RegionRun> run = BestRun(CeilDivide(total.mAct, kUnit), closed);
        if (!run) {
            return std::nullopt;
        }
        placement.mActStart = static_cast<uint32_t>(run->StartUnit());
        for (size_t step = 0; step < run->mCount; ++step) {
            // A region is closed as a whole even if only partly used. With regions of 4, 8 and 4
            // units, activations of 6 units take the second one and leave 8 units open, so weights
            // of 9 units fail although 10 are free.
            closed[run->Region(step)] = true;
        }
    }
    if (total.mWgt != 0) {
        const uint64_t units = CeilDivide(total.mWgt, kUnit);
        // The open regions may be joined only by wrapping: in the same example, weights of 8 units
        // start at unit 12, run on into the first region and end at unit 4.
        const std::optional<RegionRun> run =
            units <= OpenUnits(closed) ? BestRun(units, closed) : std::nullopt;
        if (!run) {
            return std::nullopt;
        }
        placement.mWgtStart = static_cast<uint32_t>(run->StartUnit());
        placement.mWgtEnd = static_cast<uint32_t>(run->EndUnit());
    }
    return placement;
}

// Derives the addresses that depend on the work modes, so one placement can serve several contexts
// with the same totals. The tiles must be the ones whose rounded total was placed.
CBAddressInfo CBAllocatorImpl::Describe(const CBCtx& context, const CBTiles& tiles,
                                        const CBTotalsPlacement& placement) {
    const CBTiles rounded = {tiles[0].RoundTo(kUnit), tiles[1].RoundTo(kUnit)};
    CBAddressInfo info;
    info.mUnitSize = kUnit;
    info.mTiles = tiles;
    info.mTotal = RoundedTotal(tiles);
    const uint32_t units = placement.mUnits;
    info.mActStart0 = placement.mActStart;
    // These modes give both activation tiles the same start. They must fit the sizes from
    // GetActAndWgts, which doubles the activations in mode 2 only when IsSingleActTileCntBatch
    // holds.
    const uint8_t actMode = context.mActWorkMode;
    const bool oneActTile =
        actMode == 3 || actMode == 5 || (actMode == 2 && !IsSingleActTileCntBatch(context));
    // The second tile follows the first and wraps at the end of the buffer: start 12 plus 6 units
    // in a buffer of 16 gives 2.
    info.mActStart1 =
        oneActTile ? info.mActStart0
                   : static_cast<uint32_t>((info.mActStart0 + rounded[0].mAct / kUnit) % units);
    info.mWgtStart0 = placement.mWgtStart;
    const uint8_t wgtMode = context.mWgtWorkMode;
    const bool oneWgtTile = wgtMode == 2 || wgtMode == 3 || wgtMode == 4;
    info.mWgtStart1 =
        oneWgtTile ? info.mWgtStart0
                   : static_cast<uint32_t>((info.mWgtStart0 + rounded[0].mWgt / kUnit) % units);
    info.mWgtEnd = placement.mWgtEnd;
    return info;
}

// Mode 2 normally keeps one activation tile; with a batch above 1, outside fully connected layers,
// it needs two. GetActAndWgts and Describe both ask here, so that sizes and addresses agree.
bool CBAllocatorImpl::IsSingleActTileCntBatch(const CBCtx& context) {
    return context.mLayer.mKind != CBKind::FullyConnected && context.mActWorkMode == 2 &&
           context.mLayer.mBatch > 1;
}

void CBAllocatorImpl::Dump2Tiles(bool verbose, const CBTiles& tiles, const char* prefix) {
    if (!verbose) {
        return;
    }
    // `prefix` must not be null, but it may be empty, in which case the separator is left out too.
    const std::string_view lead = prefix;
    QAVREN_LOG(INFO) << lead << (lead.empty() ? "" : "   ") << "tile1: " << tiles[0]
                     << "   tiles2: " << tiles[1];
}

// A size that the reporter cannot give makes the whole request fail. The second tile repeats the
// first where the mode keeps two and is zero otherwise: 1024 bytes of activations in mode 1 add up
// to 2048.
std::optional<CBTiles> SingleCBAllocator::GetActAndWgts(const CBCtx& context, uint64_t unit) {
    const CBSizeReporter reporter(context, unit);
    const std::optional<uint64_t> act = reporter.GetActSizeInBytes();
    const std::optional<uint64_t> wgt = reporter.GetWgtSizeInBytes();
    if (!act || !wgt) {
        return std::nullopt;
    }
    const bool secondAct =
        context.mActWorkMode == 1 || CBAllocatorImpl::IsSingleActTileCntBatch(context);
    const bool secondWgt = context.mWgtWorkMode == 1;
    return CBTiles{ActAndWgt{*act, *wgt}, ActAndWgt{secondAct ? *act : 0, secondWgt ? *wgt : 0}};
}

std::optional<CBAddressInfo> SingleCBAllocator::Allocate() const {
    const std::optional<CBTiles> tiles = GetRequest(mContext);
    if (!tiles) {
        return std::nullopt;
    }
    return CBAllocatorImpl::Allocate(mContext, *tiles, false);
}

std::optional<CBTiles> SingleCBAllocator::GetRequest(const CBCtx& context) {
    std::optional<CBTiles> tiles = GetActAndWgts(context, kSizeUnit);
    if (!tiles) {
        return std::nullopt;
    }
    ActAndWgt& first = (*tiles)[0];
    // In mode 3 the weights of all channel tiles are held at once, each padded on its own: 3 tiles
    // of 300 bytes take 3 * 512 = 1536 bytes.
    if (context.mWgtWorkMode == 3) {
        const TargetCBCtxV1* target = context.GetTargetV1();
        const uint64_t channelTiles = target == nullptr ? 0 : target->mTileInfo.mTileCount.c;
        first.mWgt = channelTiles * AlignUp(first.mWgt, kSizeUnit);
    }
    if (context.mLayer.mKind == CBKind::FullyConnected) {
        // The weights take every region after those that the activations need; with no such
        // region left the command does not fit.
        const uint64_t units = CeilDivide(first.mAct, kUnit);
        // With regions starting at 0, 4 and 12 in a buffer of 16 units, activations of 3 units
        // give the boundary 4 and leave 12 units to the weights. Activations of 13 units pass the
        // last start, and the request fails.
        const auto boundary = std::find_if(kFreshRegionStarts.begin(), kFreshRegionStarts.end(),
                                           [units](uint64_t start) { return start >= units; });
        if (boundary == kFreshRegionStarts.end()) {
            return std::nullopt;
        }
        first.mWgt = (ConvolutionBufferAllocator::kBufferUnits - *boundary) * kUnit;
    }
    return tiles;
}

// Expects a rounded total, since the key divides down to whole units.
std::optional<CBTotalsPlacement> CBPlacementMemo::Place(const ActAndWgt& total) {
    const Key key{total.mAct / kUnit, total.mWgt / kUnit};
    // The lock is held during the computation too, so threads that ask for the same total compute
    // it once. Failures are stored as empty placements and are not tried again.
    const std::lock_guard lock(mMutex);
    auto found = mPlacements.find(key);
    if (found == mPlacements.end()) {
        found = mPlacements.emplace(key, CBAllocatorImpl::PlaceTotals(total)).first;
    }
    return found->second;
}

std::optional<CBAddressInfo> CBPlacementCache::Allocate(const CBCtx& context,
                                                        const CBTiles& tiles) {
    // A fresh buffer's placement follows from the rounded totals alone; the work modes and the
    // first tiles only say where the second tiles start, which Describe works out each time.
    const ActAndWgt total = CBAllocatorImpl::RoundedTotal(tiles);
    if (total.mAct == 0 && total.mWgt == 0) {
        return CBAddressInfo{};
    }
    // The cache's own map has no lock, so one cache serves one thread at a time. Sharing between
    // threads goes through mShared, which is asked only when the key is missing here.
    const Key key{total.mAct / kUnit, total.mWgt / kUnit};
    auto found = mPlacements.find(key);
    if (found == mPlacements.end()) {
        const std::optional<CBTotalsPlacement> placement =
            mShared != nullptr ? mShared->Place(total) : CBAllocatorImpl::PlaceTotals(total);
        found = mPlacements.emplace(key, placement).first;
    }
    if (!found->second) {
        return std::nullopt;
    }
    return CBAllocatorImpl::Describe(context, tiles, *found->second);
}

// Accepts only the mode pairs listed for depthwise and fully connected layers. Other kinds need no
// more than a valid context.
bool SingleCBAllocator::CheckCBCtx(const CBCtx& context) {
    if (!context.IsValid()) {
        return false;
    }
    const uint8_t act = context.mActWorkMode;
    const uint8_t wgt = context.mWgtWorkMode;
    switch (context.mLayer.mKind) {
        case CBKind::Depthwise:
        case CBKind::DepthwiseMultiplier:
            return (act == 1 || act == 2 || act == 5) && (wgt == 1 || wgt == 2 || wgt == 4);
        case CBKind::FullyConnected:
            return act == 2 && wgt == 2;
        default:
            return true;
    }
}

// Tile 0 belongs to the first command and tile 1 to the second, unlike a single command, where
// both belong to the same one.
std::optional<CBTiles> FuseCBAllocator::GetActAndWgts(const std::array<CBCtx, 2>& contexts,
                                                      uint64_t unit) {
    const CBSizeReporter first(contexts[0], unit);
    const CBSizeReporter second(contexts[1], unit);
    const std::optional<uint64_t> act1 = first.GetActSizeInBytes();
    const std::optional<uint64_t> wgt1 = first.GetWgtSizeInBytes();
    const std::optional<uint64_t> act2 = second.GetActSizeInBytes();
    const std::optional<uint64_t> wgt2 = second.GetWgtSizeInBytes();
    if (!act1 || !wgt1 || !act2 || !wgt2) {
        return std::nullopt;
    }
    uint64_t act = *act1;
    // When the first command reports no activations, it gets as much room as the second, except in
    // mode 5. Sizes of 0 and 4096 thus add up to 8192 in mode 1 and to 4096 in mode 5, where
    // Describe gives both tiles one start.
    if (act == 0 && contexts[0].mActWorkMode != 5) {
        act = *act2;
    }
    return CBTiles{ActAndWgt{act, *wgt1}, ActAndWgt{*act2, *wgt2}};
}

std::optional<CBTiles> FuseCBAllocator::GetRequest(const std::array<CBCtx, 2>& contexts) {
    return GetActAndWgts(contexts, kSizeUnit);
}

std::optional<CBAddressInfo> FuseCBAllocator::Allocate() const {
    const std::optional<CBTiles> tiles = GetRequest(mContexts);
    if (!tiles) {
        return std::nullopt;
    }
    // The first context can stand for both because CheckCBCtx demands equal work modes.
    return CBAllocatorImpl::Allocate(mContexts[0], *tiles, false);
}

// Both commands must agree in work modes and batch, as they share one placement.
bool FuseCBAllocator::CheckCBCtx(const CBCtx& first, const CBCtx& second) {
    if (!first.IsValid() || !second.IsValid() || first.mActWorkMode != second.mActWorkMode ||
        first.mWgtWorkMode != second.mWgtWorkMode) {
        return false;
    }
    const uint8_t wgt = first.mWgtWorkMode;
    const CBKind firstKind = first.mLayer.mKind;
    // Starts out refused, so any activation mode other than 1 and 5 fails. Mode 1 takes weight
    // mode 1 after any first kind but fully connected, and weight mode 4 only after kind None;
    // mode 5 demands kind None for both.
    bool modes = false;
    if (first.mActWorkMode == 1) {
        modes = (wgt == 1 && firstKind != CBKind::FullyConnected) ||
                (wgt == 4 && firstKind == CBKind::None);
    } else if (first.mActWorkMode == 5) {
        modes = (wgt == 1 || wgt == 4) && firstKind == CBKind::None;
    }
    const CBKind secondKind = second.mLayer.mKind;
    return modes && secondKind != CBKind::None && secondKind != CBKind::FullyConnected &&
           first.mLayer.mBatch == second.mLayer.mBatch;
}

// The target is checked before any allocator is built. A number of contexts other than one or two
// leaves mAllocator null, and Allocate then returns no address.
CBManager::CBManager(compiler::TargetId::Kind kind, const SmallVector<CBCtx, 2>& contexts) {
    RequireKind(kind);
    if (contexts.size() == 2) {
        mAllocator = std::make_unique<FuseCBAllocator>(contexts[0], contexts[1]);
    } else if (contexts.size() == 1) {
        mAllocator = std::make_unique<SingleCBAllocator>(contexts[0]);
    }
}

void CBManager::RequireKind(compiler::TargetId::Kind kind) {
    // A range test, so it depends on the order of the enumerators: each kind declared between the
    // two bounds is accepted as well.
    if (kind < compiler::TargetId::KRIX_1_0 || kind > compiler::TargetId::KRIX_2_1) {
        QAVREN_LOG(FATAL) << "qavren::krix::CBManager::CBManager(compiler::TargetId::Kind, "
                             "SmallVector<CBCtx, 2>)"
                          << " unimplemented "
                          << "Unimplemented target: " << compiler::TargetId::GetShownName(kind);
    }
}

std::optional<CBAddressInfo> CBManager::Allocate() const {
    return mAllocator == nullptr ? std::nullopt : mAllocator->Allocate();
}

}  // namespace qavren::krix
