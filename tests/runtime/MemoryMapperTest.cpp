/*
 * Runs MemoryMapper over small hand-built compile results and checks which buffers it requests,
 * which it leaves alone and where static data lands. CountingManager stands between the mapper and
 * the test manager and notes the requests, while ResultOf builds a result with one object in a
 * buffer of each given type. The allocated marks live in the result's memory map, so a second
 * mapping of the same result differs from the first. A manager that serves as the source of
 * statics has to be mapped before the one that borrows from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/MemoryMapper.h"
#include "tests/runtime/TestDevice.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;

/// Counts what the mapper asks, and fails allocations of kTooLarge bytes.
class CountingManager : public TestMemoryManager {
public:
    // The other sizes in use are 16 and 4 + 8 = 12 bytes, so no request meets 999 by accident.
    static constexpr uint64_t kTooLarge = 999;

    explicit CountingManager(const DeviceOptions& options) : TestMemoryManager(options, true) {}

    using TestMemoryManager::Allocate;
    // Refuses before recording, so `allocated` lists the requests passed on to the base, in the
    // order they came. The using declaration above keeps the base's other overloads visible, which
    // this override would otherwise hide.
    uint64_t Allocate(uint64_t size, BufferType type, dla::MemoryMap::MemoryType memoryType,
                      const dla::CompiledResult* result) override {
        if (size == kTooLarge) {
            return kAllocationFailed;
        }
        allocated.push_back(type);
        return TestMemoryManager::Allocate(size, type, memoryType, result);
    }

    // Holds the ids of the latest call, since assign replaces the list; the base still does the
    // sharing and decides the result.
    bool ReuseBuffer(DeviceMemoryManager& other, ArrayRef<uint64_t> ids) override {
        reused.assign(ids.begin(), ids.end());
        return TestMemoryManager::ReuseBuffer(other, ids);
    }

    std::vector<BufferType> allocated;
    std::vector<uint64_t> reused;
};

/// One object of `size` bytes at `offset` in a buffer of each type, ids 1, 2, ...
dla::CompiledResult ResultOf(const std::vector<BufferType>& types, uint64_t size = 16,
                             uint64_t offset = 0) {
    std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
    std::vector<dla::MemoryMap::BufferInfo> buffers;
    // Ids start at 1 while the types start at 0, hence id - 1. An object and its buffer share the
    // id, which ties them together.
    for (uint32_t id = 1; id <= types.size(); ++id) {
        // The buffer has to reach the object's end: 4 bytes at offset 8 need 12.
        buffers.emplace_back(id, size + offset, types[id - 1], dla::MemoryMap::MemoryType::DRAM,
                             dla::AddressSpaceGroupId{}, false, dla::MemoryMap::kNoHandle);
        objects.emplace(id, dla::MemoryMap::ObjectInfo(
                                size, qir::Dimensions({1, 1, 1, 4}), qir::DataType::Float32,
                                qir::DataType::Float32, dla::TensorInfoPitch(), id, offset));
    }
    dla::MemoryMap map;
    map.Organize(objects, buffers);
    return dla::CompiledResult(compiler::TargetId::NEON, std::move(map), {});
}

TEST(MemoryMapperTest, AllocatesAllButInputsAndOutputsOnceAndTakesStaticsFromASource) {
    const DeviceOptions options(nullptr);
    CountingManager manager(options);
    dla::CompiledResult result =
        ResultOf({BufferType::Input, BufferType::Output, BufferType::Temporary, BufferType::Static,
                  BufferType::Code});
    ASSERT_TRUE(MemoryMapper::Map(result, manager, nullptr));
    EXPECT_EQ(manager.allocated, (std::vector<BufferType>{BufferType::Temporary, BufferType::Static,
                                                          BufferType::Code}));
    EXPECT_EQ(manager.GetReadyQuestions(), 1);
    for (const dla::MemoryMap::BufferInfo& buffer : result.GetMemoryMap().GetBuffers()) {
        const bool bound =
            buffer.bufferType == BufferType::Input || buffer.bufferType == BufferType::Output;
        EXPECT_EQ(buffer.allocated, !bound);
    }
    // The buffers are already marked allocated, so nothing is requested again and the count stays
    // at 3.
    ASSERT_TRUE(MemoryMapper::Map(result, manager, nullptr));
    EXPECT_EQ(manager.allocated.size(), 3u);

    CountingManager clone(options);
    dla::CompiledResult copy = ResultOf({BufferType::Static, BufferType::Temporary});
    // With a source given, the static memory is shared and not copied, as the equal host pointers
    // below show. The ids handed to ReuseBuffer are the clone's own.
    ASSERT_TRUE(MemoryMapper::Map(copy, clone, &manager));
    EXPECT_EQ(clone.reused, clone.GetStatics());
    EXPECT_EQ(clone.GetReadyQuestions(), 0);
    EXPECT_EQ(clone.GetHostPtr(clone.GetStatics()[0]), manager.GetHostPtr(manager.GetStatics()[0]));
}

TEST(MemoryMapperTest, AFailedAllocationStopsTheMapping) {
    const DeviceOptions options(nullptr);
    CountingManager manager(options);
    dla::CompiledResult result =
        ResultOf({BufferType::Temporary, BufferType::Static}, CountingManager::kTooLarge);
    const LogCapture log;
    EXPECT_FALSE(MemoryMapper::Map(result, manager, nullptr));
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre("ERROR: Fail to allocate buffer with size 999"));
    // Both buffers ask for 999 bytes and refusals are not recorded, so the list would be empty
    // either way; it is the single error line that shows the second buffer was not tried.
    EXPECT_TRUE(manager.allocated.empty());
    EXPECT_EQ(manager.GetReadyQuestions(), 0);
}

TEST(MemoryMapperTest, StaticDataIsWrittenAtItsObjectsOffset) {
    const DeviceOptions options(nullptr);
    CountingManager manager(options);
    // The object fills bytes 8 to 11 of a 12-byte buffer, and the static is id 2 because it comes
    // second in the list; the tensor record below must use the same id.
    dla::CompiledResult result = ResultOf({BufferType::Temporary, BufferType::Static}, 4, 8);
    const qir::BasicShape shape(qir::DataType::Float32, qir::Dimensions({1}));
    compiler::TensorRecord tensors;
    tensors.AddStatic(
        {2, &shape, compiler::TensorCategory::Static},
        [](uint8_t* destination, uint64_t size) { std::memset(destination, 7, size); }, 4);
    ASSERT_TRUE(MemoryMapper::FinishStaticData(tensors, result.GetMemoryMap(), manager));
    // Only the static and code buffers are mapped here.
    EXPECT_EQ(manager.allocated, std::vector<BufferType>{BufferType::Static});
    const auto* bytes = static_cast<const uint8_t*>(manager.GetHostPtr(manager.GetStatics()[0]));
    const std::vector<uint8_t> sevens(4, 7);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 8, bytes + 12), sevens);
    // Data written at the buffer's start instead of the object's offset would show up here.
    EXPECT_NE(std::vector<uint8_t>(bytes, bytes + 4), sevens);
}

}  // namespace
}  // namespace qavren::test
