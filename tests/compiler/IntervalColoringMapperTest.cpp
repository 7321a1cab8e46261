/*
 * Runs IntervalColoringMapper on small records of commands and tensors, hand-built or seeded, and
 * checks the memory map it returns. A typical test fills a MappingRecords, maps it through
 * MapperOf and passes the map to ExpectSoundPlacement, which rejects shared bytes between tensors
 * alive together. It then pins down one detail, such as an aligned end, a spill or a hinted
 * offset. The random suite also holds the mapper's conflict answers against AreAliveTogether,
 * which derives them from the recorded accesses instead of asking the mapper.
 */
#include "qavren/compiler/IntervalColoringMapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/compiler/MappingRecords.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using compiler::CompilerOptions;
using compiler::IntervalColoringMapper;
using compiler::MemoryHint;
using compiler::MemoryHintTable;
using compiler::TensorCategory;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

// Returns zero whatever it is asked, so cost makes no tensor dearer than another and gives a test
// no ground to predict which one spills.
const IntervalColoringMapper::CostFunction kFree = [](const auto&, uint64_t) { return 0.0; };

CompilerOptions WithL1(uint32_t bytes) {
    CompilerOptions options;
    options.l1SizeBytes = bytes;
    return options;
}

// The fixed 0 is the argument for which the hint test passes 512, and the trailing true allows
// spilling. Tests that need other values call the constructor themselves.
IntervalColoringMapper MapperOf(const MappingRecords& records, const CompilerOptions& options,
                                const MemoryHintTable* hints = nullptr, uint64_t alignment = 256) {
    return {options, records.tensors, records.accesses, kFree, 0, alignment, hints, true};
}

/// The highest end of the tensors placed in the buffer of that memory type.
uint64_t EndIn(const MappingRecords& records, const dla::MemoryMap& map, MemoryType type) {
    // Stays 0 when no tensor lies in that memory type, which is how a caller checks that nothing
    // spilled.
    uint64_t end = 0;
    for (const auto& [id, activation] : records.tensors) {
        // Query results are dereferenced directly, so every recorded tensor must have an object in
        // the map; a map made without spilling may lack some.
        if (map.QueryBufferInfo(id)->memoryAffinity == type) {
            end = std::max(end, map.QueryObject(id)->offsetInBuffer + activation->size);
        }
    }
    return end;
}

class IntervalColoringRandomTest : public testing::TestWithParam<uint32_t> {};

TEST_P(IntervalColoringRandomTest, PlacesEveryTensorWithoutOverlapsWithinL1) {
    // Seed 5 gives 1 + 5 % 4 = 2 sequences, and 50 commands give 56 tensors: six inputs and
    // constants plus one per command.
    const MappingRecords records = MappingRecords::Random(GetParam(), 1 + GetParam() % 4, 50);
    for (const uint8_t level : {2, 3}) {
        CompilerOptions options = WithL1(16384);
        options.optLevel = level;
        const auto map = MapperOf(records, options).Map();
        ExpectSoundPlacement(records, *map, options.l1SizeBytes, false);
    }
}

TEST_P(IntervalColoringRandomTest, FindsExactlyTheTensorsAliveTogether) {
    const MappingRecords records = MappingRecords::Random(GetParam(), 1 + GetParam() % 4, 40);
    const IntervalColoringMapper mapper = MapperOf(records, WithL1(16384));
    std::vector<uint32_t> nodes;
    for (uint32_t node = 0; node < records.tensors.size(); ++node) {
        // Nodes are numbered from 0 without gaps, so row a of the result belongs to node a.
        // ToTensor turns a node into the tensor ID that the access record knows.
        nodes.push_back(node);
    }
    const std::vector<std::vector<uint32_t>> rows = mapper.ConflictRows(nodes);
    for (const uint32_t a : nodes) {
        std::vector<uint32_t> expected;
        for (const uint32_t b : nodes) {
            const uint64_t first = mapper.ToTensor(a);
            const uint64_t second = mapper.ToTensor(b);
            EXPECT_EQ(mapper.IsCoAlive(first, second),
                      AreAliveTogether(records.accesses, first, second));
            // AreAliveTogether is true for a tensor and itself, but a conflict row leaves its own
            // node out. Because b rises, the comparison also requires each row to be in ascending
            // order.
            if (a != b && AreAliveTogether(records.accesses, first, second)) {
                expected.push_back(b);
            }
        }
        EXPECT_EQ(rows[a], expected) << "tensor " << mapper.ToTensor(a);
    }
}

// Range leaves out its end, so the seeds are 1 to 12 and each sequence count from 1 to 4 comes up
// three times.
INSTANTIATE_TEST_SUITE_P(Seeds, IntervalColoringRandomTest, testing::Range(1u, 13u));

TEST(IntervalColoringMapperTest, AConflictGraphWithoutTransitiveOrientationColoursValidly) {
    // Commands 0-2 come before commands 3-5 as a crown: i before 3 + i and 3 + (i + 1) % 3. Each
    // tensor is touched by one command, so the conflicts are the pairs the crown leaves
    // unordered: a triangular prism, which has no transitive orientation.
    MappingRecords records;
    for (uint64_t id = 0; id < 6; ++id) {
        records.Temporary(id, 256 * (1 + id % 3));
        // Each command opens a sequence of its own, so the order between commands comes from the
        // Order calls below.
        records.Command(static_cast<uint32_t>(id), {}, {id});
    }
    for (uint32_t i = 0; i < 3; ++i) {
        records.accesses.Order(i, 0, 3 + i, 0);
        // For i = 2 this names 3 + 0 = 3, so command 2 precedes 5 and 3 but not 4, and tensors 2
        // and 4 conflict.
        records.accesses.Order(i, 0, 3 + (i + 1) % 3, 0);
    }
    const auto map = MapperOf(records, WithL1(1 << 16)).Map();
    ExpectSoundPlacement(records, *map, 1 << 16, false);
    // The sizes add up to 2 * (256 + 512 + 768) = 3072 bytes, far below 64 KiB, so nothing has to
    // spill even if no bytes are shared.
    EXPECT_EQ(EndIn(records, *map, MemoryType::DRAM), 0u);
}

TEST(IntervalColoringMapperTest, TensorsAliveTogetherStackUpInAlignedGranules) {
    struct Case {
        std::vector<uint64_t> sizes;
        uint64_t end;
    };
    // Each size counts in whole granules of 256 bytes: 1 takes 256 and 257 takes 512, which makes
    // 768. With raw sizes that stack would end at 513.
    const Case kCases[] = {
        {{256, 512, 256}, 1024},
        {{1, 257}, 768},
    };
    for (const Case& c : kCases) {
        // Every tensor is written first and read by the last command.
        MappingRecords records;
        records.accesses.AddSequence();
        std::vector<uint64_t> all;
        for (uint64_t id = 0; id < c.sizes.size(); ++id) {
            records.Temporary(id, c.sizes[id]);
            records.Command(0, {}, {id});
            all.push_back(id);
        }
        // One command that touches all the tensors is enough to make each pair conflict, since
        // neither tensor of a pair is then finished before the other starts.
        records.accesses.AddCommand(0).reads = all;
        const auto map = MapperOf(records, WithL1(4096)).Map();
        ExpectSoundPlacement(records, *map, 4096, false);
        uint64_t end = 0;
        for (uint64_t id = 0; id < c.sizes.size(); ++id) {
            // Offsets count from the start of a buffer, so the end computed below means something
            // only if all the tensors are in L1.
            ASSERT_EQ(map->QueryBufferInfo(id)->memoryAffinity, MemoryType::L1);
            end = std::max(end,
                           map->QueryObject(id)->offsetInBuffer + (c.sizes[id] + 255) / 256 * 256);
        }
        EXPECT_EQ(end, c.end);
    }
}

TEST(IntervalColoringMapperTest, TensorsIdleForSixteenCommandsOrMoreSpill) {
    struct Case {
        uint32_t readAt;
        MemoryType placed;
    };
    // What counts is the distance from the write to the read: 19 - 3 = 16 already spills, while 18
    // - 3 = 15 stays in L1.
    const Case kCases[] = {{20, MemoryType::DRAM}, {19, MemoryType::DRAM}, {18, MemoryType::L1}};
    for (const Case& c : kCases) {
        // Tensor 100 is written by command 3 and read only by command `readAt`.
        MappingRecords records;
        records.Temporary(100, 512);
        records.accesses.AddSequence();
        for (uint32_t index = 0; index <= 21; ++index) {
            // Tensor 100 and the command's own tensor need 512 + 256 = 768 of the 4096 bytes, so
            // lack of room is not what makes tensor 100 spill.
            records.Temporary(index, 256);
            auto& command = records.accesses.AddCommand(0);
            command.writes = {index};
            if (index == 3) {
                command.writes.push_back(100);
            }
            if (index == c.readAt) {
                command.reads = {100};
            }
        }
        const auto map = MapperOf(records, WithL1(4096)).Map();
        EXPECT_EQ(map->QueryBufferInfo(100)->memoryAffinity, c.placed) << c.readAt;
        ExpectSoundPlacement(records, *map, 4096, false);
    }
}

TEST(IntervalColoringMapperTest, WhatDoesNotFitSharesOneSpillBuffer) {
    // Three tensors alive together, 2 KiB each, in 4 KiB: one spills, alone in a DRAM buffer.
    MappingRecords records;
    for (uint64_t id = 0; id < 3; ++id) {
        records.Temporary(id, 2048);
        records.Command(0, {}, {id});
    }
    records.accesses.AddCommand(0).reads = {0, 1, 2};
    records.Add(7, 64, TensorCategory::Output);
    records.Command(0, {0}, {7});
    const auto map = MapperOf(records, WithL1(4096)).Map();
    ExpectSoundPlacement(records, *map, 4096, false);
    int spilled = 0;
    for (const uint64_t id : {0, 1, 2}) {
        // Adds 1 for each tensor found in DRAM. The test counts them because equal sizes and costs
        // leave open which of the three goes.
        spilled += map->QueryBufferInfo(id)->memoryAffinity == MemoryType::DRAM;
    }
    EXPECT_EQ(spilled, 1);
    // The L1 buffer, the output's and the spill buffer.
    ASSERT_EQ(map->GetBuffers().size(), 3u);
    EXPECT_EQ(map->GetBuffers()[0].addrGroupId.mGroupId, dla::AddressSpaceGroupId::SUBGRAPH);
    EXPECT_EQ(map->GetBuffers()[1].bufferType, BufferType::Output);
    EXPECT_EQ(map->GetBuffers()[2].targetSize, 2048u);

    // Without spilling, the tensor that does not fit has no object.
    const IntervalColoringMapper unspilled(WithL1(4096), records.tensors, records.accesses, kFree,
                                           0, 256, nullptr, false);
    // The L1 buffer and the output's remain.
    EXPECT_EQ(unspilled.Map()->GetBuffers().size(), 2u);
}

TEST(IntervalColoringMapperTest, HintsPinTensorsAndSteerTheRest) {
    // Tensors 0 and 1 are pinned in groups 1 and 2; 2 must go to DRAM; 3 is coloured.
    MappingRecords records;
    for (uint64_t id = 0; id < 4; ++id) {
        records.Temporary(id, 256);
        records.Command(0, {}, {id});
    }
    records.accesses.AddCommand(0).reads = {0, 1, 2, 3};
    const auto pin = [](uint8_t group, uint64_t offset) {
        return MemoryHint{.addrGroup = dla::AddressSpaceGroupId{group},
                          .memType = MemoryType::L1,
                          .offset = offset,
                          .size = 256};
    };
    // Keys are tensor IDs. No tensor 99 is recorded, so the table also shows that a hint for an
    // unknown ID leaves the others working.
    const MemoryHintTable hints = {{0, pin(1, 0)},
                                   {1, pin(2, 256)},
                                   {2, MemoryHint{.memType = MemoryType::DRAM}},
                                   {99, MemoryHint{.memType = MemoryType::DRAM}}};
    // Capturing starts before the mapper is built, so the message is seen whether the constructor
    // or Map logs it.
    LogCapture log;
    // The 512 spans both pins, bytes 0-255 and 256-511, and tensor 3 is expected right behind
    // them.
    const IntervalColoringMapper mapper(WithL1(4096), records.tensors, records.accesses, kFree, 512,
                                        256, &hints, true);
    const auto map = mapper.Map();
    EXPECT_THAT(log.Lines(),
                testing::Contains(testing::HasSubstr("Different L1 address group ID are fed.")));
    EXPECT_EQ(map->QueryBufferInfo(0)->addrGroupId.mGroupId, 1);
    EXPECT_EQ(map->QueryBufferInfo(1)->addrGroupId.mGroupId, 2);
    EXPECT_EQ(map->QueryObject(1)->offsetInBuffer, 256u);
    EXPECT_EQ(map->QueryBufferInfo(2)->memoryAffinity, MemoryType::DRAM);
    // The coloured tensor joins the group of tensor 0, not that of tensor 1, nor SUBGRAPH as in
    // the test without hints.
    EXPECT_EQ(map->QueryBufferInfo(3)->addrGroupId.mGroupId, 1);
    EXPECT_EQ(map->QueryObject(3)->offsetInBuffer, 512u);
}

}  // namespace
}  // namespace qavren::test
