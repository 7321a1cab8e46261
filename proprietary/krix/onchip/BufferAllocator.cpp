#include "qavren/proprietary/krix/onchip/BufferAllocator.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/onchip/CBCtx.h"

namespace qavren::krix {
namespace {

using algorithm::Interval;

constexpr uint64_t kFirstFit = std::numeric_limits<uint64_t>::max();

}  // namespace

MemoryRequest MemoryRequest::GetAlignedRequest() const {
    MemoryRequest aligned = *this;
    if (alignment > 1) {
        aligned.size = AlignUp(size, alignment);
    }
    return aligned;
}

std::string MemoryRequest::GetTagName() const {
    return tag ? std::to_string(std::to_integer<unsigned>(*tag)) : "Unknwon";
}

std::ostream& operator<<(std::ostream& out, const MemoryRequest& request) {
    return out << "MemReq : {"
               << "id:" << request.id << ", align: " << request.alignment
               << ", size: " << request.size << ", tag: " << request.GetTagName() << "}";
}

std::map<MemoryRequestKind, MemoryRequests, MemoryRequestKindCmp> MemoryRequestsUtils::Merge(
    const MemoryRequests& requests, const MergeFunction& merge,
    const CompatibleFunction& compatible) {
    std::map<MemoryRequestKind, std::vector<size_t>, MemoryRequestKindCmp> positions;
    for (size_t index = 0; index < requests.size(); ++index) {
        positions[requests[index].kind].push_back(index);
    }
    std::map<MemoryRequestKind, MemoryRequests, MemoryRequestKindCmp> merged;
    for (auto& [kind, remaining] : positions) {
        MemoryRequests& list = merged[kind];
        while (!remaining.empty()) {
            const MemoryRequest& anchor = requests[remaining.front()];
            const auto accepts = [&](size_t position) {
                return compatible(anchor, requests[position]);
            };
            // The passing positions to the front, by swapping a failing one from the front with
            // a passing one from the back.
            auto low = remaining.begin() + 1;
            auto high = remaining.end();
            while (true) {
                while (low != high && accepts(*low)) {
                    ++low;
                }
                if (low == high) {
                    break;
                }
                do {
                    --high;
                } while (low != high && !accepts(*high));
                if (low == high) {
                    break;
                }
                std::iter_swap(low, high);
                ++low;
            }
            MemoryRequest result = anchor.GetAlignedRequest();
            for (auto position = remaining.begin() + 1; position != low; ++position) {
                result = merge(result, requests[*position]);
            }
            list.push_back(result);
            remaining.erase(remaining.begin(), low);
        }
    }
    return merged;
}

uint64_t BufferChunk::GetFree() const {
    return static_cast<uint64_t>(mFree.Size()) * mUnitSize;
}

std::optional<Interval<int>> BufferChunk::Allocate(uint64_t bytes) {
    const uint64_t units = mUnitSize == 0 ? 0 : CeilDivide(bytes, mUnitSize);
    if (units > static_cast<uint64_t>(mFree.Size())) {
        return std::nullopt;
    }
    const Interval<int> free = mFree.Normalize();
    const Interval<int> taken{free.begin, free.begin + static_cast<int>(units)};
    mFree = {taken.end, free.end};
    return taken;
}

std::ostream& operator<<(std::ostream& out, const BufferChunk& chunk) {
    return out << "BufferChunk: {"
               << "range: [" << chunk.GetFirstFree() << ", "
               << chunk.GetFirstFree() + chunk.GetFree() << ")"
               << ", sizeOfUnit" << chunk.GetUnitSize() << ", freeInBytes: " << chunk.GetFree()
               << ", capasity: " << chunk.GetCapacity() << "}";
}

BufferAllocator::BufferAllocator(const std::vector<BufferChunk>& chunks) {
    for (const BufferChunk& chunk : chunks) {
        mChunks.push_back({chunk, std::nullopt});
    }
}

void BufferAllocator::Reset() {
    for (ChunkAndTag& entry : mChunks) {
        entry.chunk.Reset();
        entry.tag.reset();
    }
}

uint64_t BufferAllocator::GetTotalTagSize(const MemoryRequests& requests, const TagGroup& group) {
    uint64_t total = 0;
    for (const size_t position : group) {
        total += requests[position].size;
    }
    return total;
}

void BufferAllocator::SortByTagSize(const MemoryRequests& requests, std::vector<TagGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const TagGroup& left, const TagGroup& right) {
                         return GetTotalTagSize(requests, left) > GetTotalTagSize(requests, right);
                     });
}

std::optional<std::vector<Interval<int>>> BufferAllocator::Allocate(MemoryRequests requests) {
    for (MemoryRequest& request : requests) {
        request = request.GetAlignedRequest();
    }
    std::vector<TagGroup> groups;
    std::map<std::byte, size_t> groupOfTag;
    for (size_t position = 0; position < requests.size(); ++position) {
        const std::optional<std::byte>& tag = requests[position].tag;
        if (!tag) {
            groups.push_back({position});
            continue;
        }
        const auto [found, added] = groupOfTag.emplace(*tag, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[found->second].push_back(position);
    }
    SortByTagSize(requests, groups);

    std::vector<Interval<int>> placed(requests.size());
    for (const TagGroup& group : groups) {
        MemoryRequest whole = requests[group.front()];
        whole.size = GetTotalTagSize(requests, group);
        const ChunkRange run = FindBestFitChunkRange(whole, 0, mChunks.size(), 0, 0)
                                   .value_or(ChunkRange{0, mChunks.size()});
        for (const size_t position : group) {
            const MemoryRequest& request = requests[position];
            const std::optional<ChunkRange> chunks =
                FindBestFitChunkRange(request, run.first, run.second, kFirstFit, kFirstFit);
            if (!chunks) {
                return std::nullopt;
            }
            const std::optional<Interval<int>> units =
                AllocateReq(request, chunks->first, chunks->second);
            if (!units) {
                return std::nullopt;
            }
            placed[position] = *units;
        }
    }
    Reset();
    return placed;
}

std::optional<BufferAllocator::ChunkRange> BufferAllocator::FindBestFitChunkRange(
    const MemoryRequest& request, size_t first, size_t last, uint64_t chunkSlack,
    uint64_t byteSlack) const {
    std::optional<ChunkRange> best;
    uint64_t bestCount = 0;
    uint64_t bestExcess = 0;
    for (size_t start = first; start < last; ++start) {
        uint64_t covered = 0;
        size_t end = start;
        while (end < last && covered < request.size) {
            const ChunkAndTag& entry = mChunks[end];
            const bool owned = entry.tag && (!request.tag || *entry.tag != *request.tag);
            if (entry.chunk.GetFree() == 0 || owned || (end != start && !entry.chunk.IsNotUsed())) {
                break;
            }
            covered += entry.chunk.GetFree();
            ++end;
        }
        if (covered < request.size) {
            if (end == last) {
                // No later start reaches further.
                break;
            }
            continue;
        }
        const uint64_t count = end - start;
        const uint64_t excess = covered - request.size;
        if (!best) {
            best = ChunkRange{start, end};
            bestCount = count;
            bestExcess = excess;
            if (chunkSlack == kFirstFit && byteSlack == kFirstFit) {
                return best;
            }
        } else if (bestCount >= count + chunkSlack && bestExcess >= excess + byteSlack) {
            best = ChunkRange{start, end};
            bestCount = count;
            bestExcess = excess;
        }
    }
    return best;
}

std::optional<Interval<int>> BufferAllocator::AllocateReq(const MemoryRequest& request,
                                                          size_t first, size_t last) {
    if (first >= last) {
        return std::nullopt;
    }
    std::vector<Interval<int>> pieces;
    uint64_t remaining = request.size;
    for (size_t position = first; position < last; ++position) {
        ChunkAndTag& entry = mChunks[position];
        entry.tag = request.tag;
        const uint64_t bytes = std::min(remaining, entry.chunk.GetFree());
        const std::optional<Interval<int>> piece = entry.chunk.Allocate(bytes);
        if (!piece) {
            return std::nullopt;
        }
        pieces.push_back(*piece);
        remaining -= bytes;
    }
    for (size_t index = 1; index < pieces.size(); ++index) {
        if (pieces[index].begin != pieces[index - 1].end) {
            return std::nullopt;
        }
    }
    return Interval<int>{pieces.front().begin, pieces.back().end, pieces.front().leftOpen,
                         pieces.back().rightOpen};
}

BufferMgrBase::Results BufferMgrBase::DoAllocate(const MemoryRequests&) {
    QAVREN_LOG(FATAL) << "virtual std::map<const MemoryRequest *, std::pair<std::string, bool>> "
                         "qavren::krix::BufferMgrBase::DoAllocate(const MemoryRequests &)"
                      << " unimplemented "
                      << "Leaf class is asked to always override this method";
    return {};
}

std::unique_ptr<BufferMgr> BufferMgr::CreateKrixRvBufferMgr(const std::vector<const qir::Layer*>&) {
    return std::make_unique<BufferMgr>();
}

bool BufferMgr::Allocate() {
    return std::ranges::all_of(mManagers, [](const auto& manager) { return manager->Allocate(); });
}

std::optional<std::vector<Interval<int>>> BufferMgr::GetAddress(MemoryRequestKind kind, size_t a,
                                                                size_t b) const {
    std::optional<std::vector<Interval<int>>> answer;
    for (const std::unique_ptr<BufferMgrBase>& manager : mManagers) {
        if (std::optional<std::vector<Interval<int>>> given = manager->GetAddress(kind, a, b)) {
            answer = std::move(given);
        }
    }
    return answer;
}

std::optional<std::pair<std::string, bool>> BufferMgr::GetResult(OpIdx, size_t) const {
    QAVREN_LOG(FATAL) << "virtual std::optional<std::pair<std::string, bool>> "
                         "qavren::krix::BufferMgr::GetResult(OpIdx, std::size_t) const"
                      << " unimplemented "
                      << "GetResult";
    return std::nullopt;
}

void BufferMgr::Add(std::unique_ptr<BufferMgrBase> manager) {
    mManagers.push_back(std::move(manager));
}

void BufferMgr::SetTile(size_t index, const TileInfoIO& tile) {
    for (const std::unique_ptr<BufferMgrBase>& manager : mManagers) {
        manager->SetTile(index, tile);
    }
}

namespace {

std::optional<Interval<int>> ClosedAt(const std::optional<std::vector<Interval<int>>>& intervals,
                                      size_t index) {
    if (!intervals || index >= intervals->size()) {
        return std::nullopt;
    }
    return (*intervals)[index].Close();
}

}  // namespace

std::optional<Interval<int>> BufferMgr::GetConvBufAddress(bool first, size_t a, size_t b) const {
    return ClosedAt(GetAddress(kConvBuf, a, b), first ? 0 : 1);
}

std::optional<Interval<int>> BufferMgr::GetCfgBufAddress(bool first, size_t a) const {
    return ClosedAt(GetAddress(kCfgBuf, a, 0), first ? 0 : 1);
}

std::optional<Interval<int>> BufferMgr::GetShrBufAddress(size_t a, size_t b) const {
    return ClosedAt(GetAddress(kShrBuf, a, b), 0);
}

std::multimap<const qir::Layer*, size_t> QirMemoryRequestCreator::GetLayerToMemoryRequestsMap()
    const {
    std::multimap<const qir::Layer*, size_t> map;
    for (const auto& [layer, config] : mConfigs) {
        const auto id = static_cast<int64_t>(reinterpret_cast<uintptr_t>(layer) >> 3);
        for (size_t position = 0; position < mRequests.size(); ++position) {
            if (mRequests[position].id == id) {
                map.emplace(layer, position);
            }
        }
    }
    return map;
}

}  // namespace qavren::krix
