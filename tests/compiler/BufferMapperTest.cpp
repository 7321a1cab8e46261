/*
 * Checks how tensors are assigned to memory buffers, working on small hand-made tensor and access
 * records. The builder tests fix which mapping strategy is chosen, and the tests after them run
 * the no-reuse and greedy mappers and examine the resulting memory map: which tensors share a
 * buffer, how large it is and in which memory it lies. In a chain of records, each tensor comes
 * with the list of tensors its command reads, and from this the mappers derive when a buffer
 * becomes free. Random records finally run through both greedy variants against general placement
 * rules instead of fixed expectations.
 */
#include "qavren/compiler/BufferMapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qavren/compiler/IntervalColoringMapper.h"
#include "qavren/compiler/MockBufferPool.h"
#include "tests/compiler/MappingRecords.h"

namespace qavren::test {
namespace {

using compiler::BufferMapperBuilder;
using compiler::CompilerOptions;
using compiler::MemoryHint;
using compiler::MemoryHintTable;
using compiler::TensorCategory;
using BufferMapping = CompilerOptions::BufferMapping;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

enum class Kind { NoReuse, Greedy, IntervalColoring };

// Finds the concrete strategy by dynamic cast. The last type is checked by an expectation and
// returned either way, so an unexpected strategy fails the test even where IntervalColoring was
// the expected kind.
Kind KindOf(const compiler::BufferMappingStrategy& strategy) {
    if (dynamic_cast<const compiler::NoReuseBufferMapper*>(&strategy) != nullptr) {
        return Kind::NoReuse;
    }
    if (dynamic_cast<const compiler::GreedyBufferMapper*>(&strategy) != nullptr) {
        return Kind::Greedy;
    }
    EXPECT_NE(dynamic_cast<const compiler::IntervalColoringMapper*>(&strategy), nullptr);
    return Kind::IntervalColoring;
}

TEST(BufferMapperBuilderTest, ABaseOffsetWinsThenTheOptionsThenTheUsersChoice) {
    struct Case {
        uint64_t baseOffset;
        BufferMapping options;
        BufferMapping preferred;
        Kind built;
    };
    // Rows read as base offset, options, preferred, result. In the first row the non-zero offset
    // overrides two NoReuse settings; in the third the options beat the preference; in the fourth
    // the preference counts because the options say None. With neither set, the second row falls
    // back to Greedy.
    const Case kCases[] = {
        {1, BufferMapping::NoReuse, BufferMapping::NoReuse, Kind::IntervalColoring},
        {0, BufferMapping::None, BufferMapping::None, Kind::Greedy},
        {0, BufferMapping::NoReuse, BufferMapping::IntervalColoring, Kind::NoReuse},
        {0, BufferMapping::None, BufferMapping::IntervalColoring, Kind::IntervalColoring},
        {0, BufferMapping::GreedyBitmapL1Pool, BufferMapping::None, Kind::Greedy},
        {0, BufferMapping::AlsoGreedy, BufferMapping::NoReuse, Kind::Greedy},
    };
    const MappingRecords records = MappingRecords::Chain({64, 64}, {{}, {0}});
    for (const Case& c : kCases) {
        CompilerOptions options;
        options.bufferMapping = c.options;
        const BufferMapperBuilder builder{.options = options,
                                          .tensors = records.tensors,
                                          .accesses = records.accesses,
                                          .alignment = 256,
                                          .defaultMapping = c.preferred,
                                          .baseOffset = c.baseOffset};
        // The three inputs are printed on failure, since the loop would otherwise not tell which
        // row failed.
        EXPECT_EQ(KindOf(*builder.Create()), c.built)
            << c.baseOffset << " " << int(c.options) << " " << int(c.preferred);
    }
}

TEST(BufferMapperBuilderTest, NoStrategyIsFatal) {
    const MappingRecords records;
    const CompilerOptions options;
    const BufferMapperBuilder builder{
        .options = options, .tensors = records.tensors, .accesses = records.accesses};
    // Create turns a double None into Greedy, as the table above shows, but CreateImpl has no such
    // fallback. The death test runs the call in a child process and matches its error output.
    EXPECT_DEATH(builder.CreateImpl(BufferMapping::None),
                 testing::HasSubstr("Unknown buffer mapping strategy"));
}

TEST(NoReuseBufferMapperTest, EveryTensorHasADramBufferOfItsOwnInRecordOrder) {
    MappingRecords records;
    // The ids are added out of numeric order, so buffer ids 0, 1 and 2 for tensors 9, 2 and 5 show
    // that the order of insertion counts and not the tensor id.
    records.Add(9, 10, TensorCategory::Output);
    records.Add(2, 20, TensorCategory::Input);
    records.Add(5, 30, TensorCategory::Temporary, true);
    const auto map = compiler::NoReuseBufferMapper(records.tensors, records.accesses).Map();
    ASSERT_EQ(map->GetBuffers().size(), 3u);
    const std::pair<uint64_t, BufferType> kExpected[] = {
        {9, BufferType::Output}, {2, BufferType::Input}, {5, BufferType::Temporary}};
    for (uint32_t index = 0; index < 3; ++index) {
        const auto& [id, type] = kExpected[index];
        const dla::MemoryMap::BufferInfo& buffer = *map->QueryBufferInfo(id);
        EXPECT_EQ(buffer.id, index);
        EXPECT_EQ(buffer.bufferType, type);
        EXPECT_EQ(buffer.memoryAffinity, MemoryType::DRAM);
        EXPECT_EQ(buffer.targetSize, records.tensors.Get(id)->size);
    }
}

// Leaving out hints passes null, which means that no tensor is restricted.
std::unique_ptr<dla::MemoryMap> MapGreedily(const MappingRecords& records,
                                            const CompilerOptions& options,
                                            const MemoryHintTable* hints = nullptr) {
    return compiler::GreedyBufferMapper(options, records.tensors, records.accesses, hints).Map();
}

TEST(GreedyBufferMapperTest, AChainReusesTheBufferFreedAfterItsLastReader) {
    // A, then B from A, then C from B: A dies once B is placed, so C takes A's buffer.
    const MappingRecords records = MappingRecords::Chain({100, 100, 100}, {{}, {0}, {1}});
    const auto map = MapGreedily(records, CompilerOptions());
    EXPECT_EQ(map->GetBuffers().size(), 2u);
    EXPECT_NE(map->QueryObject(0)->bufferIdx, map->QueryObject(1)->bufferIdx);
    EXPECT_EQ(map->QueryObject(2)->bufferIdx, map->QueryObject(0)->bufferIdx);
    for (const auto& buffer : map->GetBuffers()) {
        EXPECT_EQ(buffer.memoryAffinity, MemoryType::DRAM);
        EXPECT_EQ(buffer.bufferType, BufferType::Temporary);
    }
}

TEST(GreedyBufferMapperTest, OutputsKeepABufferOfTheirOwn) {
    // Tensor 1 is an output written after tensor 0 died: it still gets a new buffer, and tensor 2
    // after it cannot take the output's.
    MappingRecords records;
    records.Temporary(0, 100);
    records.Add(1, 100, TensorCategory::Output);
    records.Temporary(2, 100);
    records.Command(0, {}, {0});
    // Reads come first and writes second. This command is the last reader of tensor 0, so its
    // buffer is free when the next command places tensor 2.
    records.Command(0, {0}, {1});
    records.Command(0, {1}, {2});
    const auto map = MapGreedily(records, CompilerOptions());
    const dla::MemoryMap::BufferInfo& output = *map->QueryBufferInfo(1);
    EXPECT_EQ(output.bufferType, BufferType::Output);
    EXPECT_NE(map->QueryObject(1)->bufferIdx, map->QueryObject(0)->bufferIdx);
    EXPECT_EQ(map->QueryObject(2)->bufferIdx, map->QueryObject(0)->bufferIdx);
}

TEST(GreedyBufferMapperTest, TakesTheSmallestFreeBufferThatFitsElseGrowsTheLargest) {
    // 100 and 300 bytes die together at command 2; then 200 bytes take the 300-byte buffer.
    MappingRecords fits = MappingRecords::Chain({100, 300, 300, 200}, {{}, {}, {0, 1}, {2}});
    auto map = MapGreedily(fits, CompilerOptions());
    EXPECT_EQ(map->QueryObject(3)->bufferIdx, map->QueryObject(1)->bufferIdx);
    // Tensor 2 is written while 0 and 1 are still being read, so it needs a third buffer. By the
    // time tensor 3 is placed, the 100-byte and 300-byte buffers are free; only the latter holds
    // 200 bytes, and the count stays at three.
    EXPECT_EQ(map->GetBuffers().size(), 3u);

    // Only 100 bytes are free: that buffer grows to 200 under its id.
    MappingRecords grows = MappingRecords::Chain({100, 100, 200}, {{}, {0}, {1}});
    map = MapGreedily(grows, CompilerOptions());
    EXPECT_EQ(map->QueryObject(2)->bufferIdx, map->QueryObject(0)->bufferIdx);
    EXPECT_EQ(map->QueryBufferInfo(2)->targetSize, 200u);
    EXPECT_EQ(map->GetBuffers().size(), 2u);
}

TEST(GreedyBufferMapperTest, HintsKeepTensorsOutOfFasterMemory) {
    const MappingRecords records = MappingRecords::Chain({100, 100, 100}, {{}, {0}, {1}});
    CompilerOptions options;
    options.l1SizeBytes = 4096;
    options.l2SizeBytes = 4096;
    const MemoryHintTable hints = {{0, MemoryHint{.memType = MemoryType::DRAM}},
                                   {1, MemoryHint{.memType = MemoryType::L2}},
                                   {2, MemoryHint{.memType = MemoryType::UNKNOWN}}};
    const auto map = MapGreedily(records, options, &hints);
    // Three tensors of 100 bytes fit easily into 4096 bytes of L1, so it is the hints that keep 0
    // and 1 out. A hint names the fastest memory allowed, and UNKNOWN sets no limit, which leaves
    // tensor 2 in L1.
    EXPECT_EQ(map->QueryBufferInfo(0)->memoryAffinity, MemoryType::DRAM);
    EXPECT_EQ(map->QueryBufferInfo(1)->memoryAffinity, MemoryType::L2);
    EXPECT_EQ(map->QueryBufferInfo(2)->memoryAffinity, MemoryType::L1);
    EXPECT_EQ(map->QueryBufferInfo(2)->addrGroupId.mGroupId, dla::AddressSpaceGroupId::SUBGRAPH);
}

TEST(GreedyBufferMapperTest, InputsConstantsAndUnwrittenTensorsGetBuffersOfTheirOwn) {
    MappingRecords records;
    records.Add(0, 100, TensorCategory::Input);
    records.Add(1, 100, TensorCategory::Static);
    records.Temporary(2, 100);
    records.Temporary(3, 100);  // Written only outside the first sequence.
    records.Add(4, 0, TensorCategory::Temporary, true);
    records.Command(0, {0, 1}, {2});
    records.Command(0, {2}, {4});
    records.Command(1, {}, {3});
    CompilerOptions options;
    options.l1SizeBytes = 4096;
    const auto map = MapGreedily(records, options);
    // The general placement rules are checked first; the lines below then pin down the type or
    // memory of single tensors.
    ExpectSoundPlacement(records, *map, options.l1SizeBytes, true);
    EXPECT_EQ(map->QueryBufferInfo(0)->bufferType, BufferType::Input);
    EXPECT_EQ(map->QueryBufferInfo(1)->bufferType, BufferType::Static);
    // Tensor 2 is an ordinary temporary written in the first sequence, so it alone is expected in
    // L1. Tensor 4 is written there too, but it has size 0 and was added with an extra flag, and
    // it stays in DRAM.
    EXPECT_EQ(map->QueryBufferInfo(2)->memoryAffinity, MemoryType::L1);
    EXPECT_EQ(map->QueryBufferInfo(3)->memoryAffinity, MemoryType::DRAM);
    EXPECT_EQ(map->QueryBufferInfo(4)->memoryAffinity, MemoryType::DRAM);
    EXPECT_EQ(map->QueryBufferInfo(4)->bufferType, BufferType::Temporary);
}

TEST(GreedyBufferMapperTest, TheBitmapPoolPlacesTensorsInsideOneL1Buffer) {
    // Tensors 0 and 1 are alive together; 2 comes after 0 died and takes its granules.
    const MappingRecords records = MappingRecords::Chain({300, 200, 250}, {{}, {0}, {1}});
    CompilerOptions options;
    options.bufferMapping = BufferMapping::GreedyBitmapL1Pool;
    options.l1SizeBytes = 4096;
    const auto map = MapGreedily(records, options);
    ASSERT_EQ(map->GetBuffers().size(), 1u);
    // The pool reserves the whole L1 capacity as one buffer, and tensors differ only in their
    // offset inside it.
    EXPECT_EQ(map->GetBuffers()[0].targetSize, 4096u);
    EXPECT_EQ(map->GetBuffers()[0].memoryAffinity, MemoryType::L1);
    EXPECT_EQ(map->QueryObject(0)->offsetInBuffer, 0u);
    // The 300 bytes of tensor 0 are rounded up to 512, so tensor 1 starts there. The 250 bytes of
    // tensor 2 then fit into the space that tensor 0 gave back at offset 0.
    EXPECT_EQ(map->QueryObject(1)->offsetInBuffer, 512u);
    EXPECT_EQ(map->QueryObject(2)->offsetInBuffer, 0u);

    // With two KRIX cores the pool counts buffers instead.
    options.numKrix = 2;
    EXPECT_EQ(MapGreedily(records, options)->GetBuffers().size(), 2u);
}

TEST(MockSRAMPoolTest, CountsEveryBufferInWhole256ByteGranules) {
    // The pool draws its buffer ids from this counter; the lambda is mutable so that the count
    // carries over between calls.
    const compiler::MockBufferPoolBase::IdSource ids = [next = 0u]() mutable { return next++; };
    const compiler::MockBufferPoolBase::PlacementSink sink =
        [](uint64_t, const compiler::Activation&, uint32_t, uint64_t) {};
    compiler::MockSRAMPool pool(ids, sink, 1024, MemoryType::L1);
    for (const uint64_t size : {1, 256, 257}) {
        EXPECT_TRUE(pool.TryCreateNewBuffer(size).has_value()) << size;
    }
    // Sizes 1 and 256 take one granule each and 257 takes two: 256 + 256 + 512 = 1024, the full
    // capacity. Even a single byte needs a whole granule, so the next request returns an empty
    // optional.
    EXPECT_EQ(pool.GetRemaining(), 0u);
    EXPECT_FALSE(pool.TryCreateNewBuffer(1).has_value());
}

// The parameter seeds the random records, so a failing case can be repeated by its number.
class GreedyRandomTest : public testing::TestWithParam<uint32_t> {};

TEST_P(GreedyRandomTest, NoTwoLiveTensorsOverlapAndL1StaysWithinCapacity) {
    const MappingRecords records = MappingRecords::Random(GetParam(), 1, 60);
    // Both variants get the same records, so they are judged on identical lifetimes.
    for (const BufferMapping mapping : {BufferMapping::Greedy, BufferMapping::GreedyBitmapL1Pool}) {
        CompilerOptions options;
        options.bufferMapping = mapping;
        options.l1SizeBytes = 8192;
        options.l2SizeBytes = 4096;
        const auto map = MapGreedily(records, options);
        ExpectSoundPlacement(records, *map, options.l1SizeBytes, true);
    }
}

// The upper bound is exclusive: seeds 1 to 12 run.
INSTANTIATE_TEST_SUITE_P(Seeds, GreedyRandomTest, testing::Range(1u, 13u));

}  // namespace
}  // namespace qavren::test
