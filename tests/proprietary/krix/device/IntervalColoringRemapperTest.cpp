// The interval-colouring remapper on hand-written streams: where it places the temporaries, and
// the barriers it adds to long stretches that the cores run without syncs.

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/device/IntervalColoringRemapper.h"
#include "tests/proprietary/krix/device/SplitStreams.h"

namespace qavren::test {
namespace {

using platforms::krix_device::V1_X::CommandAt;
using platforms::krix_device::V1_X::CommandPatcher;
using platforms::krix_device::V1_X::Splitter;
using platforms::krix_device::V1_X::remapper::ic::IntervalColoringRemapper;
using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;

TEST(IntervalColoringRemapper, PlansTemporariesThatMayLiveAtOnceApartInTheResultsBuffer) {
    for (const bool withBuffer : {true, false}) {
        SCOPED_TRACE(withBuffer ? "in the result's buffer" : "in a new buffer");
        FakeMemoryManager manager;
        dla::MemoryMap map = DiamondMap(manager, withBuffer);
        const size_t buffers = map.GetBuffers().size();
        const CodeObject source = MakeStream(kDiamond, kAddresses);
        std::vector<CodeObject> outputs(2);
        Splitter splitter(source, outputs, 2, source.bindings);
        ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
        IntervalColoringRemapper(splitter, source, outputs, map, manager, krix::MulticoreHint())
            .Remap();

        // Without a buffer of the result, one new buffer holds them all.
        ASSERT_EQ(map.GetBuffers().size(), buffers + (withBuffer ? 0 : 1));
        const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers()[withBuffer ? 1 : buffers];
        const uint64_t base = manager.GetDevBufferRef(buffer.handle);
        std::map<uint64_t, uint32_t> placed;
        for (uint64_t object = 2; object <= 5; ++object) {
            placed[object] = AddressOf(splitter, source, outputs, object);
            EXPECT_GE(placed[object], base) << object;
            EXPECT_LE(placed[object] + kObjectSize, base + buffer.targetSize) << object;
        }
        // 1 reads 0's output while core 0 runs 2 and 3: none of them may share its bytes.
        for (const uint64_t other : {3, 4, 5}) {
            EXPECT_NE(placed[2], placed[other]) << other;
        }
        if (!withBuffer) {
            EXPECT_EQ(buffer.addrGroupId.mGroupId, dla::AddressSpaceGroupId::UNIVERSAL);
            uint64_t end = 0;
            for (const auto& [object, address] : placed) {
                end = std::max<uint64_t>(end, address - base + kObjectSize);
            }
            EXPECT_EQ(buffer.targetSize, end);
        }
        // The input and the output keep their addresses.
        EXPECT_EQ(AddressOf(splitter, source, outputs, 1), 0x1000u);
        EXPECT_EQ(AddressOf(splitter, source, outputs, 6), 0x20000u);
    }
}

TEST(IntervalColoringRemapper, FillsAResultsBufferNoFurtherThanItsSize) {
    // The result's buffer holds two of the four temporaries, and its size is no whole number
    // of pages: what does not fit goes to a new buffer.
    FakeMemoryManager manager;
    dla::MemoryMap map = DiamondMap(manager, true);
    dla::MemoryMap::BufferInfo& shared = map.GetBuffers()[1];
    shared.targetSize = 2 * kObjectSize + 0x100;
    const size_t buffers = map.GetBuffers().size();
    const CodeObject source = MakeStream(kDiamond, kAddresses);
    std::vector<CodeObject> outputs(2);
    Splitter splitter(source, outputs, 2, source.bindings);
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    IntervalColoringRemapper(splitter, source, outputs, map, manager, krix::MulticoreHint())
        .Remap();

    ASSERT_EQ(map.GetBuffers().size(), buffers + 1);
    const dla::MemoryMap::BufferInfo& added = map.GetBuffers()[buffers];
    const uint64_t sharedBase = manager.GetDevBufferRef(map.GetBuffers()[1].handle);
    const uint64_t addedBase = manager.GetDevBufferRef(added.handle);
    size_t inShared = 0;
    for (uint64_t object = 2; object <= 5; ++object) {
        const uint32_t address = AddressOf(splitter, source, outputs, object);
        const bool here = address >= sharedBase && address < sharedBase + kObjectSize * 4;
        const uint64_t base = here ? sharedBase : addedBase;
        const uint64_t size = here ? map.GetBuffers()[1].targetSize : added.targetSize;
        EXPECT_GE(address, base) << object;
        EXPECT_LE(address + kObjectSize, base + size) << object;
        inShared += here ? 1 : 0;
    }
    EXPECT_GE(inShared, 1u);
}

/// Two streams of `count` commands with a two-way barrier at their start and at their end.
std::vector<CodeObject> BarrierStreams(size_t count) {
    std::vector<CodeObject> streams(2);
    for (uint32_t core = 0; core < 2; ++core) {
        std::vector<StreamCommand> commands(count);
        streams[core] = MakeStream(commands, {});
        for (const size_t at : {size_t{0}, count - 2}) {
            CommandPatcher::SetExtSwcmdDone(CommandAt(streams[core], at), 1 - core);
            CommandPatcher::SetWaitExtSwcmdDone(CommandAt(streams[core], at + 1), 1 - core);
        }
    }
    return streams;
}

/// The positions of the commands that signal the other core.
std::vector<size_t> Signals(const CodeObject& stream, uint32_t core) {
    std::vector<size_t> positions;
    for (size_t position = 0; position < stream.bytes.size() / 448; ++position) {
        if (CommandPatcher::GetExtSwcmdDone(CommandAt(stream, position), 1 - core)) {
            positions.push_back(position);
        }
    }
    return positions;
}

TEST(IntervalColoringRemapper, CutsALongStretchWithoutSyncsOnceInItsMiddle) {
    const CodeObject none;
    std::vector<CodeObject> outputs = BarrierStreams(150);
    std::vector<CodeObject> unused(2);
    Splitter splitter(none, unused, 2, none.bindings);
    dla::MemoryMap map;
    FakeMemoryManager manager;
    IntervalColoringRemapper remapper(splitter, none, outputs, map, manager, krix::MulticoreHint());
    // 147 commands between the barriers: a cut at their middle leaves stretches of 73 and 74.
    EXPECT_TRUE(remapper.BreakOneLongParallelism());
    EXPECT_FALSE(remapper.BreakOneLongParallelism());
    for (uint32_t core = 0; core < 2; ++core) {
        EXPECT_EQ(Signals(outputs[core], core), (std::vector<size_t>{0, 74, 148}));
        EXPECT_TRUE(CommandPatcher::GetWaitExtSwcmdDone(CommandAt(outputs[core], 75), 1 - core));
    }

    // A cut never splits a fused pair: 73 and 74 run as one, so the signal goes to 73 and the
    // wait to the group after the pair.
    std::vector<CodeObject> fused = BarrierStreams(150);
    for (CodeObject& stream : fused) {
        CommandAt(stream, 73).Set(RegFieldId::LayerEnd, 0);
    }
    IntervalColoringRemapper pairs(splitter, none, fused, map, manager, krix::MulticoreHint());
    EXPECT_TRUE(pairs.BreakOneLongParallelism());
    for (uint32_t core = 0; core < 2; ++core) {
        EXPECT_EQ(Signals(fused[core], core), (std::vector<size_t>{0, 73, 148}));
        EXPECT_TRUE(CommandPatcher::GetWaitExtSwcmdDone(CommandAt(fused[core], 75), 1 - core));
    }
}

}  // namespace
}  // namespace qavren::test
