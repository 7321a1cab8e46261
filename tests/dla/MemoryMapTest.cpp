/*
 * Exercises the memory map, which lists buffers and objects by ascending id and ties each object
 * to its buffer by position in the list rather than by id. Tests usually fill a map with Organize,
 * edit it, and then compare ids and positions, because an edit that shifts buffers must also
 * update the objects. Refused edits are checked for leaving the map as it was. The later tests
 * turn to data type rewrites, dynamic extents, pitches and printed names.
 */
#include "qavren/dla/MemoryMap.h"

#include <gmock/gmock.h>

#include <map>
#include <vector>

#include "tests/support/LogCapture.h"

namespace qavren::dla {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using BufferType = MemoryMap::BufferType;
using MemoryType = MemoryMap::MemoryType;
using BufferInfo = MemoryMap::BufferInfo;
using ObjectInfo = MemoryMap::ObjectInfo;

constexpr AddressSpaceGroupId kUniversal{AddressSpaceGroupId::UNIVERSAL};

BufferInfo Buffer(uint32_t id, BufferType type = BufferType::Temporary) {
    return BufferInfo(id, 64, type, MemoryType::DRAM, kUniversal, false, MemoryMap::kNoHandle);
}

// The one type goes into both the raw and the current data type, so a later rewrite shows up as a
// difference between them.
ObjectInfo Object(uint32_t bufferId, uint64_t offset = 0,
                  qir::DataType type = qir::DataType::Float32, qir::Dimensions dims = {1, 4}) {
    return ObjectInfo(16, std::move(dims), type, type, TensorInfoPitch(), bufferId, offset);
}

std::vector<uint32_t> BufferIds(const MemoryMap& map) {
    std::vector<uint32_t> ids;
    for (const BufferInfo& buffer : map.GetBuffers()) {
        ids.push_back(buffer.id);
    }
    return ids;
}

std::vector<uint64_t> ObjectIds(const MemoryMap& map) {
    std::vector<uint64_t> ids;
    for (const MemoryObject& object : map.GetObjects()) {
        ids.push_back(object.objId);
    }
    return ids;
}

// Gives, in object order, the index of each object's buffer within GetBuffers, which is not the
// buffer id.
std::vector<uint64_t> BufferPositions(const MemoryMap& map) {
    std::vector<uint64_t> positions;
    for (const MemoryObject& object : map.GetObjects()) {
        positions.push_back(object.bufferIdx);
    }
    return positions;
}

TEST(MemoryMap, OrganizeSortsBuffersAndPlacesObjectsByBufferPosition) {
    // Given out of order on purpose. Sorted they are 2, 5, 9, so object 10 in buffer 2 gets
    // position 0 and object 30 in buffer 9 gets position 2.
    const std::vector<BufferInfo> buffers = {Buffer(5), Buffer(2), Buffer(9)};
    std::map<uint64_t, ObjectInfo> objects;
    objects.emplace(30, Object(9, 8));
    objects.emplace(10, Object(2));
    MemoryMap map;
    ASSERT_TRUE(map.Organize(objects, buffers));

    EXPECT_TRUE(map.IsReady());
    EXPECT_THAT(BufferIds(map), ElementsAre(2, 5, 9));
    EXPECT_THAT(ObjectIds(map), ElementsAre(10, 30));
    EXPECT_THAT(BufferPositions(map), ElementsAre(0, 2));
    EXPECT_EQ(map.QueryObject(30)->offsetInBuffer, 8u);
    // The query takes an object id and follows it to the buffer, so 30 leads to buffer 9.
    EXPECT_EQ(map.QueryBufferInfo(30)->id, 9u);
    EXPECT_EQ(map.QueryObject(20), nullptr);
    EXPECT_EQ(map.QueryBufferInfo(20), nullptr);
}

TEST(MemoryMap, OrganizeRefusesAnObjectOfAnUnlistedBuffer) {
    std::map<uint64_t, ObjectInfo> objects;
    // Buffer 3 falls between the listed 2 and 5, so a search that settled for the next larger id
    // would wrongly land on 5.
    objects.emplace(1, Object(3));
    test::LogCapture log;
    MemoryMap map;
    EXPECT_FALSE(map.Organize(objects, std::vector<BufferInfo>{Buffer(2), Buffer(5)}));
    EXPECT_THAT(
        log.Lines(),
        ElementsAre("ERROR: Object 1 lies in buffer 3, which the memory map does not have"));
    // A refused Organize leaves the map empty and not ready, rather than half filled.
    EXPECT_FALSE(map.IsReady());
    EXPECT_THAT(map.GetBuffers(), IsEmpty());
    EXPECT_THAT(map.GetObjects(), IsEmpty());
}

TEST(MemoryMap, AddBufferAndAddObjectTakeTheLargestIdPlusOne) {
    MemoryMap map;
    EXPECT_EQ(map.AddBuffer(8, BufferType::Static, MemoryType::DRAM, kUniversal, 0, false), 1u);
    // Buffer 7 does not exist, so nothing is added and no id is used up: the next object still
    // gets id 1.
    EXPECT_EQ(map.AddObject(8, 7), std::nullopt);
    EXPECT_THAT(map.GetObjects(), IsEmpty());
    EXPECT_EQ(map.AddObject(8, 1), 1u);

    MemoryMap sparse;
    // The ids have gaps, so the next one must come from the largest, 7 + 1 = 8. Two buffers plus
    // one would give 3, which is taken.
    ASSERT_TRUE(sparse.Organize({}, std::vector<BufferInfo>{Buffer(7), Buffer(3)}));
    EXPECT_EQ(sparse.AddBuffer(8, BufferType::Static, MemoryType::L1, kUniversal, 0, false), 8u);
    // Objects are numbered apart from buffers, so the first object is 1 even though it lies in
    // buffer 8.
    EXPECT_EQ(sparse.AddObject(4, 8), 1u);
    EXPECT_EQ(sparse.AddObject(4, 3), 2u);
    // The buffers are now 3, 7, 8: the object in buffer 8 has position 2 and the one in buffer 3
    // has position 0.
    EXPECT_THAT(BufferPositions(sparse), ElementsAre(2, 0));

    const MemoryObject& added = *sparse.QueryObject(1);
    // An object added by size alone has one extent, equal to that size, and no valid data type.
    EXPECT_EQ(added.objGraphDimensions, qir::Dimensions{4});
    EXPECT_EQ(added.objDataType, qir::DataType::Invalid);
    EXPECT_TRUE(sparse.QueryBufferInfo(1)->allocated);
}

TEST(MemoryMap, RemoveBufferRenumbersTheLaterPositions) {
    std::map<uint64_t, ObjectInfo> objects;
    objects.emplace(1, Object(1));
    objects.emplace(2, Object(3));
    MemoryMap map;
    ASSERT_TRUE(map.Organize(objects, std::vector<BufferInfo>{Buffer(1), Buffer(2), Buffer(3)}));

    // Object 2 still lies in buffer 3, so the removal is refused; buffer 4 is refused because it
    // does not exist.
    EXPECT_FALSE(map.RemoveBuffer(3));
    EXPECT_FALSE(map.RemoveBuffer(4));
    // Buffer 2 holds no object and can go. Buffer 3 then moves from position 2 to 1, and object 2
    // must follow, or its position would point past the end of the list.
    EXPECT_TRUE(map.RemoveBuffer(2));
    EXPECT_THAT(BufferIds(map), ElementsAre(1, 3));
    EXPECT_THAT(BufferPositions(map), ElementsAre(0, 1));
    EXPECT_EQ(map.QueryBufferInfo(2)->id, 3u);
}

TEST(MemoryMap, RemoveObjectAndUseBufferForObject) {
    std::map<uint64_t, ObjectInfo> objects;
    objects.emplace(1, Object(1, 12));
    objects.emplace(2, Object(1));
    MemoryMap map;
    ASSERT_TRUE(map.Organize(objects, std::vector<BufferInfo>{Buffer(1), Buffer(2)}));

    // The buffer id comes first and the object id second. Object 9 and then buffer 5 are missing,
    // and neither attempt moves anything.
    EXPECT_FALSE(map.UseBufferForObject(2, 9));
    EXPECT_FALSE(map.UseBufferForObject(5, 1));
    EXPECT_EQ(map.QueryBufferInfo(1)->id, 1u);
    EXPECT_TRUE(map.UseBufferForObject(2, 1));
    EXPECT_EQ(map.QueryBufferInfo(1)->id, 2u);
    // Moving an object to another buffer keeps its offset.
    EXPECT_EQ(map.QueryObject(1)->offsetInBuffer, 12u);

    EXPECT_EQ(map.RemoveObject(9), std::nullopt);
    // The removed object is handed back to the caller, and the other object stays.
    const std::optional<MemoryObject> removed = map.RemoveObject(1);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->objId, 1u);
    EXPECT_THAT(ObjectIds(map), ElementsAre(2));
}

TEST(MemoryMap, MapCodeObjToHandleKeepsIdsUniqueAndObjectsSorted) {
    std::map<uint64_t, ObjectInfo> objects;
    objects.emplace(50, Object(1));
    MemoryMap map;
    // Buffer ids 1 and 2: the count, 2, is taken, so the code buffer gets 3.
    ASSERT_TRUE(map.Organize(objects, std::vector<BufferInfo>{Buffer(1), Buffer(2)}));
    ASSERT_TRUE(map.MapCodeObjToHandle(7, 256, 0x99));

    EXPECT_THAT(BufferIds(map), ElementsAre(1, 2, 3));
    // The code object was added last but has the smaller id, so it is inserted ahead of object 50
    // to keep the list sorted.
    EXPECT_THAT(ObjectIds(map), ElementsAre(7, 50));
    const BufferInfo& code = *map.QueryBufferInfo(7);
    EXPECT_EQ(code.targetSize, 256u);
    EXPECT_EQ(code.bufferType, BufferType::Code);
    EXPECT_EQ(code.memoryAffinity, MemoryType::DRAM);
    EXPECT_EQ(code.addrGroupId, kUniversal);
    // A code buffer is set to be rebound always, and having a real handle makes it count as
    // allocated.
    EXPECT_TRUE(code.alwaysRebind);
    EXPECT_TRUE(code.allocated);
    EXPECT_EQ(code.handle, 0x99u);

    // Object id 50 is taken. The refusal must come without a stray code buffer, which the count of
    // three confirms.
    EXPECT_FALSE(map.MapCodeObjToHandle(50, 8, 0x9A));
    EXPECT_EQ(map.GetBuffers().size(), 3u);

    MemoryMap dense;
    ASSERT_TRUE(dense.MapCodeObjToHandle(1, 8, MemoryMap::kNoHandle));
    // In an empty map the buffer count, 0, is a free id and is used as it is.
    EXPECT_THAT(BufferIds(dense), ElementsAre(0));
    // With kNoHandle there is no memory behind the buffer yet, so it is not marked allocated.
    EXPECT_FALSE(dense.QueryBufferInfo(1)->allocated);
}

TEST(MemoryMap, DynamicShapeAndFloatRewritesFollowTheObjects) {
    std::map<uint64_t, ObjectInfo> objects;
    objects.emplace(1, Object(1, 0, qir::DataType::Float32));
    objects.emplace(2, Object(2, 0, qir::DataType::Float32));
    objects.emplace(3, Object(3, 0, qir::DataType::Float32));
    objects.emplace(4, Object(2, 0, qir::DataType::Int32));
    MemoryMap map;
    ASSERT_TRUE(map.Organize(objects, std::vector<BufferInfo>{Buffer(1, BufferType::Input),
                                                              Buffer(2, BufferType::Output),
                                                              Buffer(3, BufferType::Temporary)}));
    EXPECT_FALSE(map.HasDynamicShape());

    // Only Float32 objects in input or output buffers change. Object 3 is in a temporary buffer
    // and object 4 is Int32, so both stay, and the raw type of object 1 still tells what it was.
    map.RewriteFp32To16();
    EXPECT_EQ(map.QueryObject(1)->objDataType, qir::DataType::Float16);
    EXPECT_EQ(map.QueryObject(2)->objDataType, qir::DataType::Float16);
    EXPECT_EQ(map.QueryObject(3)->objDataType, qir::DataType::Float32);
    EXPECT_EQ(map.QueryObject(4)->objDataType, qir::DataType::Int32);
    EXPECT_EQ(map.QueryObject(1)->objRawDataType, qir::DataType::Float32);
    map.RewriteFp16To32();
    EXPECT_EQ(map.QueryObject(1)->objDataType, qir::DataType::Float32);

    objects.emplace(5, Object(3, 0, qir::DataType::Float32, {1, qir::Dimensions::kDynamic}));
    // A copy, because Organize refills the very map that this list comes from.
    const std::vector<BufferInfo> buffers = map.GetBuffers();
    ASSERT_TRUE(map.Organize(objects, buffers));
    EXPECT_TRUE(map.HasDynamicShape());
}

TEST(MemoryMap, TensorPitchComesFromStridesOrFourExtents) {
    struct PitchCase {
        TensorInfoPitch pitch;
        qir::Dimensions dims;
        qir::Pitch expected;
    };
    // In the first case the leading two values are quotients of neighbouring strides: 64 / 4 = 16
    // and 4096 / 64 = 64. In the second a zero makes the pitch invalid, so extents [1, 8, 6, 3]
    // give 6, 8, 3. The third has neither a pitch nor four extents and yields zeros.
    const PitchCase kCases[] = {
        {TensorInfoPitch(NNCube{64, 4096, 4}), {1, 8, 8, 3}, {16, 64, 4}},
        {TensorInfoPitch(64, 0, 4), {1, 8, 6, 3}, {6, 8, 3}},
        {TensorInfoPitch(), {8, 3}, {0, 0, 0}},
    };
    for (const PitchCase& pitchCase : kCases) {
        MemoryObject object(1, 16, 0, qir::DataType::Float32, qir::DataType::Float32,
                            pitchCase.dims, 0);
        object.pitch = pitchCase.pitch;
        EXPECT_EQ(object.GetTensorPitch(), pitchCase.expected);
    }
    // Strides are kept in ascending order, whatever order the cube lists them in.
    EXPECT_THAT(TensorInfoPitch(NNCube{64, 4096, 4}).mStrides.GetDims(), ElementsAre(4, 64, 4096));
    EXPECT_FALSE(TensorInfoPitch(1, 0, 1).IsValid());
}

TEST(MemoryMap, NamesOfGroupsAndEnumerators) {
    // Two group values have names; another value, such as 7, prints as its number.
    EXPECT_EQ(AddressSpaceGroupId{254}.to_string(), "SUBGRAPH");
    EXPECT_EQ(AddressSpaceGroupId{255}.to_string(), "UNIVERSAL");
    EXPECT_EQ(AddressSpaceGroupId{7}.to_string(), "7");
    EXPECT_EQ(MemoryMap::kBufferTypeStrings[5], "Code");
    EXPECT_EQ(MemoryMap::kMemoryTypeStrings[3], "DRAM");

    // A default buffer has no handle, so it is not allocated, and it belongs to the universal
    // group.
    const BufferInfo neutral;
    EXPECT_EQ(neutral.handle, MemoryMap::kNoHandle);
    EXPECT_EQ(neutral.addrGroupId, kUniversal);
    EXPECT_FALSE(neutral.allocated);
}

}  // namespace
}  // namespace qavren::dla
