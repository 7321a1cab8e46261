// The micro-processor's memory manager, which names the grouped results' buffers in their own
// managers, and the node tree of a program.

#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/zovsys/NodeBuilder.h"
#include "qavren/proprietary/zovsys/RizizEMockMemoryManager.h"
#include "qavren/proprietary/zovsys/ZOVSysEngine.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;
using platforms::zovsys::V1_0::RizizEMockMemoryManager;
using platforms::zovsys::V1_0::ZOVSysEngine;

/// Host memory whose invalidation of one buffer fails, and which counts the invalidations.
class Owner : public HostDeviceMemoryManager {
public:
    using HostDeviceMemoryManager::HostDeviceMemoryManager;

    bool InvalidateBuffer(uint64_t id) override {
        ++invalidations;
        return id != failing;
    }

    uint64_t failing = ~uint64_t{0};
    int invalidations = 0;
};

dla::MemoryMap::BufferInfo Record(uint32_t id, BufferType type, uint64_t handle) {
    return {id, 64, type, MemoryType::DRAM, {}, false, handle};
}

TEST(RizizEMockMemoryManager, EveryIdForwardsToItsOwnersBuffer) {
    const DeviceOptions options(nullptr);
    ZOVSysEngine engine;
    RizizEMockMemoryManager manager(options, &engine);
    Owner owner(options);
    EXPECT_TRUE(manager.SyncBuffers(BufferType::Input));

    // Two records of one grouped buffer, allocated already: two ids of the one buffer.
    dla::MemoryMap::BufferInfo own = Record(1, BufferType::Output, 0);
    own.handle = owner.Allocate(64, BufferType::Output, MemoryType::DRAM, nullptr);
    own.allocated = true;
    const dla::MemoryMap::BufferInfo first = Record(1, BufferType::Output, own.handle);
    const dla::MemoryMap::BufferInfo second = Record(2, BufferType::Output, own.handle);
    manager.RegisterBufferInfo(&first, &owner, &own);
    manager.RegisterBufferInfo(&second, &owner, &own);
    const uint64_t a = manager.Allocate(first, nullptr);
    const uint64_t b = manager.Allocate(second, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(manager.GetHostPtr(a), owner.GetHostPtr(own.handle));
    EXPECT_EQ(manager.GetHostPtr(b), owner.GetHostPtr(own.handle));

    // A grouped buffer that was not allocated is allocated once, on its owner.
    dla::MemoryMap::BufferInfo late = Record(3, BufferType::Output, dla::MemoryMap::kNoHandle);
    const dla::MemoryMap::BufferInfo view = Record(3, BufferType::Output, late.handle);
    manager.RegisterBufferInfo(&view, &owner, &late);
    const uint64_t c = manager.Allocate(view, nullptr);
    EXPECT_TRUE(late.allocated);
    EXPECT_EQ(manager.GetOwner(c).second, late.handle);

    // Invalidation stops at the first owner buffer that fails.
    owner.failing = own.handle;
    EXPECT_FALSE(manager.InvalidateBuffers(BufferType::Output));
    EXPECT_EQ(owner.invalidations, 1);
    owner.failing = ~uint64_t{0};
    EXPECT_TRUE(manager.InvalidateBuffers(BufferType::Output));
    EXPECT_EQ(owner.invalidations, 4);

    // The program buffer belongs to the engine.
    const uint64_t program = manager.Allocate(1000, BufferType::Code, MemoryType::DRAM, nullptr);
    EXPECT_EQ(manager.GetOwner(program).first, &engine);
    EXPECT_EQ(manager.GetDevBufferRef(program) % 1024, 0u);
    const dla::MemoryMap::BufferInfo unknown = Record(9, BufferType::Input, 0);
    LogCapture log;
    EXPECT_EQ(manager.Allocate(unknown, nullptr), DeviceMemoryManager::kAllocationFailed);
}

TEST(NodeBuilderDeathTest, ABufferSmallerThanTheLayoutIsFatal) {
    using namespace platforms::zovsys::V1_0;
    NodeBuilder builder;
    auto* root = builder.Create<Section>();
    root->Add(builder.Create<ValueNode>(8, 1));
    root->Add(builder.Create<ValueNode>(4, 2, 8));
    builder.SetRoot(root);
    EXPECT_EQ(builder.CalculateSize(), 12u);
    std::vector<uint8_t> bytes(11);
    EXPECT_DEATH(builder.Build(bytes),
                 "Check failed: buf.size\\(\\) >= mSize \\(buf.size\\(\\)=11, mSize=12\\)");
}

}  // namespace
}  // namespace qavren::test
