// The bitmap remapper on hand-written streams without an on-chip block: the written tensors go to
// buffers whose last tensor is dead on both cores, the network's output stays where it is.

#include <map>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/device/BitmapRemapper.h"
#include "tests/proprietary/krix/device/SplitStreams.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using platforms::krix_device::V1_X::Splitter;
using platforms::krix_device::V1_X::remapper::V2::BitmapRemapper;

TEST(BitmapRemapper, GivesTensorsThatMayLiveAtOnceBuffersOfTheirOwn) {
    FakeMemoryManager manager;
    dla::MemoryMap map = DiamondMap(manager, true);
    const size_t buffers = map.GetBuffers().size();
    const CodeObject source = MakeStream(kDiamond, kAddresses);
    std::vector<CodeObject> outputs(2);
    Splitter splitter(source, outputs, 2, source.bindings);
    ASSERT_TRUE(splitter.GetSplittedCmdBy(false));
    const LogCapture log;
    BitmapRemapper::Remap(splitter, source, outputs, map, manager);
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("Enable Experimental Feature BitmapRemapper."));

    std::map<uint64_t, uint32_t> placed;
    for (uint64_t object = 2; object <= 5; ++object) {
        placed[object] = AddressOf(splitter, source, outputs, object);
        EXPECT_NE(placed[object], 0u) << object;
    }
    // 0's output is read on core 1 and nothing orders that read before 2 and 3 write: their
    // buffers are others. 1's output is read by 4 after 3's signal, so 3 cannot take it either.
    for (const uint64_t other : {3, 4, 5}) {
        EXPECT_NE(placed[2], placed[other]) << other;
    }
    EXPECT_NE(placed[3], placed[5]);
    // The result's buffer goes to the first tensor that asks; the others get new buffers in DRAM.
    EXPECT_EQ(placed[2], manager.GetDevBufferRef(map.GetBuffers()[1].handle));
    for (size_t index = buffers; index < map.GetBuffers().size(); ++index) {
        EXPECT_EQ(map.GetBuffers()[index].memoryAffinity, dla::MemoryMap::MemoryType::DRAM);
        EXPECT_EQ(map.GetBuffers()[index].addrGroupId.mGroupId,
                  dla::AddressSpaceGroupId::UNIVERSAL);
    }
    EXPECT_EQ(AddressOf(splitter, source, outputs, 1), 0x1000u);
    EXPECT_EQ(AddressOf(splitter, source, outputs, 6), 0x20000u);
}

}  // namespace
}  // namespace qavren::test
