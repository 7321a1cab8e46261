/*
 * Checks on-chip buffer allocation from the bottom up: aligned requests, chunks that hand out
 * whole units, the allocator that places requests in chunks, the merging of requests, and the
 * composite manager over its sub-managers. Sizes are in bytes, while positions are half-open
 * intervals of units; the composite turns them into closed ones. State carries over between the
 * expectations of a test, so their order matters: a chunk filled or tagged by one call changes
 * what the next can find.
 */
#include "qavren/proprietary/krix/onchip/BufferAllocator.h"

#include <sstream>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/onchip/CBCtx.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix {
namespace {

using algorithm::Interval;
using ::testing::ElementsAre;
using Range = BufferAllocator::ChunkRange;

constexpr uint64_t kKiB = 1024;
// Passed as both trailing arguments of FindBestFitChunkRange, the largest value makes the search
// settle for the first run that fits; zeros make it look for the tightest.
constexpr uint64_t kFirstFit = ~uint64_t{0};
constexpr MemoryRequestKind kConv{1};
constexpr MemoryRequestKind kShared{4};

template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Leaves id, alignment and kind at their defaults, and the tag unset unless one is given, since an
// unset tag and a set one are treated differently by the allocator.
MemoryRequest Request(uint64_t size, std::optional<int> tag = std::nullopt) {
    MemoryRequest request;
    request.size = size;
    if (tag) {
        request.tag = static_cast<std::byte>(*tag);
    }
    return request;
}

/// Chunks of 1 KiB units, given in KiB.
std::vector<BufferChunk> Chunks(std::initializer_list<uint64_t> kibs) {
    std::vector<BufferChunk> chunks;
    for (const uint64_t kib : kibs) {
        // No interval is passed, so each chunk counts its units from 0 rather than continuing from
        // the chunk before.
        chunks.emplace_back(kib, kKiB);
    }
    return chunks;
}

TEST(MemoryRequest, AlignsAndPrints) {
    MemoryRequest request{-3, 100, 64, kShared, std::byte{7}};
    // 100 rounds up to the next multiple of 64, which is 128. With alignment 1 below, the aligned
    // copy equals the request in full.
    EXPECT_EQ(request.GetAlignedRequest().size, 128u);
    EXPECT_EQ(Text(request), "MemReq : {id:-3, align: 64, size: 100, tag: 7}");
    request.alignment = 1;
    request.tag.reset();
    EXPECT_EQ(request.GetAlignedRequest(), request);
    EXPECT_EQ(Text(request), "MemReq : {id:-3, align: 1, size: 100, tag: Unknwon}");
}

TEST(BufferChunk, TakesWholeUnitsFromTheLowEnd) {
    BufferChunk chunk(8, kKiB);
    EXPECT_TRUE(chunk.IsNotUsed());
    // 1500 bytes need two units of 1024, so 548 bytes of the second are lost to rounding and 6 KiB
    // stay free.
    EXPECT_EQ(chunk.Allocate(1500), (Interval<int>{0, 2}));
    EXPECT_EQ(chunk.GetFree(), 6 * kKiB);
    EXPECT_FALSE(chunk.IsNotUsed());
    // 7000 bytes need seven units and six are left. The failed call takes nothing, which is why
    // the next one can still have all of [2, 8).
    EXPECT_EQ(chunk.Allocate(7000), std::nullopt);
    EXPECT_EQ(chunk.Allocate(6 * kKiB), (Interval<int>{2, 8}));
    EXPECT_EQ(chunk.GetFree(), 0u);
    chunk.Reset();
    EXPECT_EQ(chunk.Allocate(1), (Interval<int>{0, 1}));
    // The end of the range adds the free bytes to the first free unit, as the dump always has.
    EXPECT_EQ(Text(chunk),
              "BufferChunk: {range: [1, 7169), sizeOfUnit1024, freeInBytes: 7168, "
              "capasity: 8192}");
}

TEST(BufferAllocator, FindsTheTightestRunOrTheFirst) {
    const BufferAllocator allocator(Chunks({16, 4, 8}));
    // Chunk 1 would be left with 0 KiB, against 12 for chunk 0 and 4 for chunk 2, so it is the
    // tightest.
    EXPECT_EQ(allocator.FindBestFitChunkRange(Request(4 * kKiB), 0, 3, 0, 0), (Range{1, 2}));
    EXPECT_EQ(allocator.FindBestFitChunkRange(Request(4 * kKiB), 0, 3, kFirstFit, kFirstFit),
              (Range{0, 1}));
    // Two unused chunks together; no start after the first reaches 26 KiB.
    EXPECT_EQ(allocator.FindBestFitChunkRange(Request(26 * kKiB), 0, 3, 0, 0), (Range{0, 3}));
    // The three chunks hold 28 KiB together, so not even the full run is enough.
    EXPECT_EQ(allocator.FindBestFitChunkRange(Request(29 * kKiB), 0, 3, 0, 0), std::nullopt);
    // Equally good: the later one.
    const BufferAllocator twins(Chunks({4, 4}));
    EXPECT_EQ(twins.FindBestFitChunkRange(Request(3 * kKiB), 0, 2, 0, 0), (Range{1, 2}));
}

TEST(BufferAllocator, AChunkBelongsToTheTagOfItsFirstRequest) {
    BufferAllocator allocator(Chunks({4, 4, 4}));
    EXPECT_EQ(allocator.AllocateReq(Request(kKiB, 3), 0, 1), (Interval<int>{0, 1}));
    // The result counts units within chunk 1, so it is again [0, 1). An untagged request uses the
    // chunk but leaves it without a tag.
    EXPECT_EQ(allocator.AllocateReq(Request(kKiB), 1, 2), (Interval<int>{0, 1}));
    EXPECT_EQ(allocator.GetChunks()[0].tag, std::byte{3});
    EXPECT_EQ(allocator.GetChunks()[1].tag, std::nullopt);
    const struct {
        std::optional<int> tag;
        Range chunks;
    } kCases[] = {{3, {0, 1}}, {5, {1, 2}}, {std::nullopt, {1, 2}}};
    // Chunk 0 still has room but carries tag 3, so only a request with tag 3 may share it; tag 5
    // and the untagged request both move on to chunk 1.
    for (const auto& test : kCases) {
        EXPECT_EQ(
            allocator.FindBestFitChunkRange(Request(kKiB, test.tag), 0, 3, kFirstFit, kFirstFit),
            test.chunks)
            << test.tag.value_or(-1);
    }
    // Unit 0 went to the untagged request, so this one gets unit 1. The chunk takes its tag from
    // the first tagged request, even when it is already in use.
    EXPECT_EQ(allocator.AllocateReq(Request(kKiB, 5), 1, 2), (Interval<int>{1, 2}));
    EXPECT_EQ(allocator.GetChunks()[1].tag, std::byte{5});
}

TEST(BufferAllocator, PlacesTheLargestTagGroupFirst) {
    // Units numbered across the chunks: 0 to 7, then 8 to 19.
    BufferAllocator allocator({BufferChunk(8, kKiB, {0, 8}), BufferChunk(12, kKiB, {8, 20})});
    // Tag 1 needs 4 units plus 3 KiB and one byte, which rounds up to 4 more, so 8 in all; tag 2
    // needs 4.
    const std::optional<std::vector<Interval<int>>> placed =
        allocator.Allocate({Request(4 * kKiB, 2), Request(4 * kKiB, 1), Request(3 * kKiB + 1, 1)});
    // The 8 KiB group fits the first chunk exactly; the 4 KiB one takes the second.
    ASSERT_TRUE(placed.has_value());
    // Results follow the order of the requests, not of placement: the tag 2 request was passed
    // first, so its interval leads although its group is placed last.
    EXPECT_THAT(*placed,
                ElementsAre(Interval<int>{8, 12}, Interval<int>{0, 4}, Interval<int>{4, 8}));
    // Success resets every chunk to unit 0.
    for (const BufferAllocator::ChunkAndTag& entry : allocator.GetChunks()) {
        // The intervals given at construction are not restored: the second chunk, built over [8,
        // 20), now covers [0, 12).
        EXPECT_EQ(entry.chunk.GetFreeInterval(),
                  (Interval<int>{0, static_cast<int>(entry.chunk.GetUnitCount())}));
        EXPECT_EQ(entry.tag, std::nullopt);
    }
}

TEST(BufferAllocator, SpreadsARequestOnlyOverUnitsThatFollowOneAnother) {
    BufferAllocator allocator({BufferChunk(4, kKiB, {0, 4}), BufferChunk(4, kKiB, {4, 8})});
    // The first chunk gives [0, 4) and the second [4, 6); they join into [0, 6) because one ends
    // where the other begins.
    EXPECT_EQ(allocator.Allocate({Request(6 * kKiB)}),
              (std::vector<Interval<int>>{Interval<int>{0, 6}}));
    // After the reset both chunks start at unit 0: the pieces do not follow, and stay taken.
    EXPECT_EQ(allocator.Allocate({Request(6 * kKiB)}), std::nullopt);
    EXPECT_EQ(allocator.GetChunks()[0].chunk.GetFree(), 0u);
    EXPECT_EQ(allocator.GetChunks()[1].chunk.GetFree(), 2 * kKiB);
    // A failed Allocate keeps what it took, so the caller has to reset before trying again.
    allocator.Reset();
    EXPECT_EQ(allocator.GetChunks()[1].chunk.GetFree(), 4 * kKiB);
}

TEST(BufferAllocator, EmptyListsAndMissingChunks) {
    BufferAllocator allocator({BufferChunk(8, kKiB, {3, 8})});
    // No requests is a success with an empty result, not nullopt, and it still resets: the chunk
    // built with [3, 8) free offers [0, 8) afterwards.
    EXPECT_EQ(allocator.Allocate({}), std::vector<Interval<int>>());
    EXPECT_EQ(allocator.GetChunks()[0].chunk.GetFreeInterval(), (Interval<int>{0, 8}));
    BufferAllocator none({});
    EXPECT_EQ(none.Allocate({Request(1)}), std::nullopt);
    // A request that takes no unit has no place.
    EXPECT_EQ(allocator.Allocate({Request(0)}), std::nullopt);
}

TEST(MemoryRequestsUtils, MergesCompatibleRequestsPerKindInPartitionedOrder) {
    const auto request = [](int64_t id, uint64_t size, uint64_t alignment, MemoryRequestKind kind,
                            int tag) {
        return MemoryRequest{id, size, alignment, kind, static_cast<std::byte>(tag)};
    };
    const MemoryRequests requests = {
        request(1, 100, 64, kConv, 1), request(2, 50, 1, kConv, 2),  request(3, 30, 1, kConv, 1),
        request(4, 10, 64, kConv, 1),  request(5, 7, 4, kShared, 1),
    };
    // The merged request takes the id of the last request folded in.
    const auto sum = [](const MemoryRequest& merged, const MemoryRequest& next) {
        // Starting from a copy of the accumulated request keeps the alignment, kind and tag of the
        // anchor.
        MemoryRequest result = merged;
        result.id = next.id;
        result.size += next.size;
        return result;
    };
    const auto sameTag = [](const MemoryRequest& anchor, const MemoryRequest& other) {
        return anchor.tag == other.tag;
    };
    // With request 1 as anchor of its kind, 4 trades places with 2, so the rest goes from 2, 3, 4
    // to 4, 3, 2. The sizes add up to 128 + 10 + 30 = 168, and 2, whose tag differs, is left as
    // the next anchor.
    const auto merged = MemoryRequestsUtils::Merge(requests, sum, sameTag);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged.begin()->first, kConv);
    // 1 aligned to 128, then 4 (swapped to the front, not aligned), then 3.
    EXPECT_THAT(merged.at(kConv),
                ElementsAre(request(3, 168, 64, kConv, 1), request(2, 50, 1, kConv, 2)));
    // A request with no partner is aligned as well: 7 becomes 8 at alignment 4.
    EXPECT_THAT(merged.at(kShared), ElementsAre(request(5, 8, 4, kShared, 1)));

    const auto never = [](const MemoryRequest&, const MemoryRequest&) { return false; };
    // When nothing may merge, each request is its own anchor, so the original order stays and
    // request 4 is now aligned from 10 to 64.
    const auto alone = MemoryRequestsUtils::Merge(requests, sum, never);
    EXPECT_THAT(alone.at(kConv),
                ElementsAre(request(1, 128, 64, kConv, 1), request(2, 50, 1, kConv, 2),
                            request(3, 30, 1, kConv, 1), request(4, 64, 64, kConv, 1)));
}

/// A sub-manager that answers as told and counts its calls.
class Manager : public BufferMgrBase {
public:
    Manager(bool allocates, std::optional<std::vector<Interval<int>>> address, int& calls)
        : mAllocates(allocates), mAddress(std::move(address)), mCalls(calls) {}

    bool Allocate() override {
        ++mCalls;
        return mAllocates;
    }
    std::optional<std::vector<Interval<int>>> GetAddress(MemoryRequestKind kind, size_t a,
                                                         size_t b) const override {
        // The log grows with each query, so expectations on it depend on the queries made before
        // them.
        asked.push_back({static_cast<int32_t>(kind), a, b});
        return mAddress;
    }
    std::optional<std::pair<std::string, bool>> GetResult(OpIdx, size_t) const override {
        return std::nullopt;
    }
    void Add(std::unique_ptr<BufferMgrBase>) override {}
    void SetTile(size_t index, const TileInfoIO& tile) override { tiles.emplace_back(index, tile); }

    // Mutable because GetAddress is const yet has to record its arguments.
    mutable std::vector<std::tuple<int32_t, size_t, size_t>> asked;
    std::vector<std::pair<size_t, TileInfoIO>> tiles;

private:
    bool mAllocates;
    std::optional<std::vector<Interval<int>>> mAddress;
    // Refers to the caller's counter, so the count can be read after the manager has been moved
    // into the composite.
    int& mCalls;
};

TEST(BufferMgr, AsksItsManagersInOrder) {
    std::unique_ptr<BufferMgr> composite = BufferMgr::CreateKrixRvBufferMgr({});
    // With no managers there is nothing to fail, so allocation succeeds, but there is also nobody
    // to supply an address.
    EXPECT_TRUE(composite->Allocate());
    EXPECT_EQ(composite->GetShrBufAddress(0, 0), std::nullopt);
    int calls[3] = {0, 0, 0};
    auto first =
        std::make_unique<Manager>(true, std::vector<Interval<int>>{{2, 6}, {10, 12}}, calls[0]);
    auto second = std::make_unique<Manager>(false, std::nullopt, calls[1]);
    auto third = std::make_unique<Manager>(true, std::vector<Interval<int>>{{20, 24}}, calls[2]);
    // Taken before the moves below empty the unique pointers; they stay valid as long as the
    // composite owns the managers.
    Manager* const firstManager = first.get();
    Manager* const thirdManager = third.get();
    composite->Add(std::move(first));
    composite->Add(std::move(second));
    composite->Add(std::move(third));
    EXPECT_FALSE(composite->Allocate());
    // The failure of the second manager ends the allocation, so the third is not called.
    EXPECT_THAT(calls, ElementsAre(1, 1, 0));

    // The last answer: the third's, closed.
    EXPECT_EQ(composite->GetShrBufAddress(3, 4), (Interval<int>{20, 23, false, false}));
    // The first manager was asked too, although the answer of the third is the one returned.
    EXPECT_THAT(firstManager->asked, ElementsAre(std::make_tuple(4, 3u, 4u)));
    EXPECT_EQ(composite->GetConvBufAddress(true, 1, 2), (Interval<int>{20, 23, false, false}));
    // This call and the one with true leave identical entries (1, 1, 2) in the log below, so the
    // flag is not passed on to the managers; it only affects what is made of their answer.
    EXPECT_EQ(composite->GetConvBufAddress(false, 1, 2), std::nullopt);
    EXPECT_EQ(composite->GetCfgBufAddress(true, 5), (Interval<int>{20, 23, false, false}));
    EXPECT_THAT(thirdManager->asked,
                ElementsAre(std::make_tuple(4, 3u, 4u), std::make_tuple(1, 1u, 2u),
                            std::make_tuple(1, 1u, 2u), std::make_tuple(2, 5u, 0u)));

    const TileInfoIO tile{{1, 2, 3}, {4, 5, 6}, {1, 1, 2}};
    // Unlike Allocate, this reaches the third manager as well, past the one that refuses.
    composite->SetTile(7, tile);
    ASSERT_EQ(firstManager->tiles.size(), 1u);
    EXPECT_EQ(firstManager->tiles[0].first, 7u);
    EXPECT_EQ(firstManager->tiles[0].second, tile);
    EXPECT_EQ(thirdManager->tiles.size(), 1u);

    // The pattern contains the printed signature, so changing a signature breaks it; the
    // parentheses are escaped because it is a regular expression. The death happens in a child
    // process, which leaves the composite usable for the next check.
    EXPECT_DEATH(composite->GetResult(0, 0),
                 "qavren::krix::BufferMgr::GetResult\\(OpIdx, std::size_t\\) const unimplemented "
                 "GetResult");
    EXPECT_DEATH(composite->DoAllocate({}),
                 "qavren::krix::BufferMgrBase::DoAllocate\\(const MemoryRequests &\\) "
                 "unimplemented Leaf class is asked to always override this method");
}

TEST(QirMemoryRequestCreator, FindsTheRequestsOfEachLayerByItsAddress) {
    test::KrixLayers layers;
    qir::Tensor* input = layers.Activation(qir::DataType::Int8, {1, 4, 4, 8});
    const qir::Layer* const a = layers.Conv(input, qir::DataType::Int8);
    const qir::Layer* const b = layers.Conv(input, qir::DataType::Int8);
    // Must derive ids just as the creator does, from the layer address shifted right by three
    // bits; otherwise no request would be matched to its layer.
    const auto idOf = [](const qir::Layer* layer) {
        return static_cast<int64_t>(reinterpret_cast<uintptr_t>(layer) >> 3);
    };
    MemoryRequests requests(5);
    requests[0].id = idOf(b);
    requests[1].id = idOf(a);
    // Belongs to neither layer, so index 2 must be absent from the map.
    requests[2].id = 12;
    requests[3].id = idOf(b);
    requests[4].id = idOf(a);
    const QirMemoryRequestCreator creator({{a, nullptr}, {b, nullptr}}, requests);
    const std::multimap<const qir::Layer*, size_t> map = creator.GetLayerToMemoryRequestsMap();
    using Entries = std::vector<std::pair<const qir::Layer*, size_t>>;
    // The map is ordered by layer address, and either layer may have the lower one, so both orders
    // are accepted. Within one layer the request indices ascend.
    const Entries expected =
        a < b ? Entries{{a, 1}, {a, 4}, {b, 0}, {b, 3}} : Entries{{b, 0}, {b, 3}, {a, 1}, {a, 4}};
    EXPECT_EQ(Entries(map.begin(), map.end()), expected);
}

}  // namespace
}  // namespace qavren::krix
