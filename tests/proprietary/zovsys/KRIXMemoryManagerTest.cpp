// The accelerator's memory manager over the driver library's stand-in: DRAM, on-chip memory,
// static blocks, the frontend's and other devices' memory, and what it gives back.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "qavren/dla/CompiledNetwork.h"
#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"
#include "qavren/runtime/DeviceOptions.h"
#include "tests/proprietary/zovsys/CallerBuffer.h"
#include "tests/proprietary/zovsys/Mappings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestFence.h"

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;
using platforms::krix_linux::V1_X::KRIXMemoryManager;
using platforms::zovsys::FrontendBufferHandle;
using ::testing::HasSubstr;

constexpr uint64_t kNone = DeviceMemoryManager::kAllocationFailed;

// Each request takes a multiple of 256 bytes: 10 rounds up to 256 and 300 to 512, so the three
// start at 0, 256 and 256 + 512 = 768.
TEST(KRIXMemoryManager, StaticsArePackedInOneBlockInTheOrderOfTheirRequests) {
    const DeviceOptions options(nullptr);
    KRIXMemoryManager manager(options);
    const uint64_t a = manager.Allocate(10, BufferType::Static, MemoryType::DRAM, nullptr);
    const uint64_t b = manager.Allocate(300, BufferType::Static, MemoryType::DRAM, nullptr);
    const uint64_t c = manager.Allocate(1, BufferType::Static, MemoryType::DRAM, nullptr);
    // A static request only reserves a place. Until the block is made there is no memory behind
    // it, hence the null pointer.
    EXPECT_EQ(manager.GetHostPtr(a), nullptr);
    // This call creates the block for the requests so far, so it must come before their addresses
    // are read. Asserted, as everything below depends on it.
    ASSERT_TRUE(manager.AreAllStaticBuffersReady());
    const uint64_t base = manager.GetDevBufferRef(a);
    EXPECT_EQ(base % 4096, 0u);
    EXPECT_EQ(manager.GetDevBufferRef(b) - base, 256u);
    EXPECT_EQ(manager.GetDevBufferRef(c) - base, 768u);
    auto* host = static_cast<uint8_t*>(manager.GetHostPtr(a));
    EXPECT_EQ(manager.GetHostPtr(c), host + 768);
    // The reverse lookup must also accept an address inside a buffer: 40 bytes into `b`, which
    // itself starts 256 bytes into the block.
    EXPECT_EQ(manager.GetHostPtrFromDevRef(base + 256 + 40), host + 256 + 40);
    // The next result's statics get a block of their own, and every block is synced.
    const uint64_t d = manager.Allocate(8, BufferType::Static, MemoryType::DRAM, nullptr);
    ASSERT_TRUE(manager.AreAllStaticBuffersReady());
    // Clearing the low 12 bits gives the start of the 4096-byte page. `d` is small and first in
    // its block, so that page is where the block begins, and it must not be the old one.
    EXPECT_NE(manager.GetDevBufferRef(d) & ~uint64_t{4095}, base);
    EXPECT_TRUE(manager.SyncStaticBuffers());
    {
        // The inner braces limit the variable to this one check: the sync that succeeded a line
        // earlier must now report failure to its caller.
        const ScopedEnv failing("QAVREN_ZOVSYS_FAIL_SYNC", "1");
        EXPECT_FALSE(manager.SyncStaticBuffers());
    }
}

TEST(KRIXMemoryManager, OnChipRequestsFallBackToDramAndAWholeBlockIsNotShared) {
    // Set before a manager exists, so that both managers in this test see 8192 bytes of on-chip
    // memory.
    const ScopedEnv size("QAVREN_ZOVSYS_ONCHIP_SIZE", "8192");
    const DeviceOptions options(nullptr);
    KRIXMemoryManager manager(options);
    // Two requests of 4096 bytes fill the 8192 exactly, so the 64 bytes asked for next no longer
    // fit. They are served all the same, from DRAM, and the caller can tell by the host address.
    const uint64_t small = manager.Allocate(4096, BufferType::Temporary, MemoryType::L1, nullptr);
    const uint64_t rest = manager.Allocate(4096, BufferType::Temporary, MemoryType::L1, nullptr);
    const uint64_t over = manager.Allocate(64, BufferType::Temporary, MemoryType::L1, nullptr);
    // On-chip memory has no host address; DRAM has.
    EXPECT_EQ(manager.GetHostPtr(small), nullptr);
    EXPECT_EQ(manager.GetHostPtr(rest), nullptr);
    // The second buffer starts where the first ends, with no gap, which is why both fit.
    EXPECT_EQ(manager.GetDevBufferRef(rest) - manager.GetDevBufferRef(small), 4096u);
    EXPECT_NE(manager.GetHostPtr(over), nullptr);
    // A whole block would overlap the buffers already in it.
    const uint64_t whole = manager.Allocate(8192, BufferType::Temporary, MemoryType::L1, nullptr);
    EXPECT_NE(manager.GetHostPtr(whole), nullptr);

    // A fresh manager, so that the whole-block requests come first, with nothing yet in on-chip
    // memory.
    KRIXMemoryManager other(options);
    const uint64_t first = other.Allocate(8192, BufferType::Temporary, MemoryType::L1, nullptr);
    const uint64_t second = other.Allocate(8192, BufferType::Temporary, MemoryType::L1, nullptr);
    const uint64_t after = other.Allocate(64, BufferType::Temporary, MemoryType::L1, nullptr);
    // Requests for the whole block get the same address, so their contents overlap. Sharing is
    // limited to such requests: the 64 bytes asked for afterwards go to DRAM.
    EXPECT_EQ(other.GetDevBufferRef(first), other.GetDevBufferRef(second));
    EXPECT_EQ(other.GetHostPtr(second), nullptr);
    EXPECT_NE(other.GetHostPtr(after), nullptr);
}

TEST(KRIXMemoryManager, ADmaBufHandleImportsTheCallersBytes) {
    const DeviceOptions options(nullptr);
    KRIXMemoryManager manager(options);
    const uint64_t input = manager.Allocate(4096, BufferType::Input, MemoryType::DRAM, nullptr);
    // Kept to show later that an import only covers the manager's own buffer and does not replace
    // it for good.
    const uint64_t own = manager.GetDevBufferRef(input);
    CallerBuffer caller(8192);
    // The window starts 4096 bytes into the caller's 8192, so a manager that ignored the offset
    // would give back the wrong host address below.
    const FrontendBufferHandle handle = FrontendBufferHandle::DmaBuf(caller.fd, 4096, 4096);
    ASSERT_TRUE(manager.HintFrontendBuffer(input, caller.bytes + 4096, &handle, sizeof(handle)));
    EXPECT_TRUE(manager.IsION(input));
    const uint64_t imported = manager.GetDevBufferRef(input);
    EXPECT_NE(imported, own);
    EXPECT_EQ(manager.GetHostPtrFromDevRef(imported), caller.bytes + 4096);
    EXPECT_TRUE(manager.SyncBuffer(input));
    // Without a handle the buffer is the manager's own again.
    ASSERT_TRUE(manager.HintFrontendBuffer(input, caller.bytes, nullptr, 4096));
    EXPECT_FALSE(manager.IsION(input));
    EXPECT_EQ(manager.GetDevBufferRef(input), own);

    LogCapture log;
    const FrontendBufferHandle closed = FrontendBufferHandle::DmaBuf(-1, 0, 64);
    EXPECT_FALSE(manager.HintFrontendBuffer(input, nullptr, &closed, sizeof(closed)));
    EXPECT_THAT(log.Text(), HasSubstr("ZOVSys imports ION buffer fd = -1 failed"));
    // The window would end at 8000 + 4096 = 12096, past the 8192 bytes of the caller's buffer, so
    // the import fails even though the descriptor is valid.
    const FrontendBufferHandle past = FrontendBufferHandle::DmaBuf(caller.fd, 8000, 4096);
    EXPECT_FALSE(manager.HintFrontendBuffer(input, nullptr, &past, sizeof(past)));
}

TEST(KRIXMemoryManager, AnImportOffTheSixteenByteGridIsRefusedAndLeavesNoOverride) {
    const DeviceOptions options(nullptr);
    KRIXMemoryManager manager(options);
    const uint64_t input = manager.Allocate(64, BufferType::Input, MemoryType::DRAM, nullptr);
    CallerBuffer caller(4096);
    // An offset of 8 is not a multiple of 16, while the descriptor and the length are fine, so
    // alignment is the only ground for refusal.
    const FrontendBufferHandle handle = FrontendBufferHandle::DmaBuf(caller.fd, 8, 64);
    LogCapture log;
    // True although the import was refused: the slot keeps its own memory and the caller's host
    // pointer is at hand. The same handle with a null pointer, at the end of the test, is reported
    // as a failure.
    EXPECT_TRUE(manager.HintFrontendBuffer(input, caller.bytes + 8, &handle, sizeof(handle)));
    EXPECT_THAT(log.Text(), HasSubstr("is not aligned to 16"));
    EXPECT_FALSE(manager.IsION(input));
    EXPECT_FALSE(manager.HintFrontendBuffer(input, nullptr, &handle, sizeof(handle)));
}

TEST(KRIXMemoryManager, AnotherDevicesBufferAndAFrontendCodeBufferTakeTheirSlotsPlace) {
    const DeviceOptions options(nullptr);
    KRIXMemoryManager manager(options);
    const uint64_t input = manager.Allocate(64, BufferType::Input, MemoryType::DRAM, nullptr);
    uint8_t producer[64] = {};
    // Nothing is imported here. The address is used as given, and the producer's host bytes are
    // paired with it, so a lookup 8 bytes in leads to `producer + 8`.
    const FrontendBufferHandle handle = FrontendBufferHandle::DeviceBuffer(0x123440, 64);
    ASSERT_TRUE(manager.HintFrontendBuffer(input, producer, &handle, sizeof(handle)));
    EXPECT_EQ(manager.GetDevBufferRef(input), 0x123440u);
    EXPECT_EQ(manager.GetHostPtrFromDevRef(0x123440 + 8), producer + 8);

    const uint64_t code = manager.Allocate(448, BufferType::Code, MemoryType::DRAM, nullptr);
    EXPECT_EQ(manager.GetDevBufferRef(code) % 64, 0u);
    uint8_t program[448] = {};
    uint8_t later[448] = {};
    ASSERT_TRUE(manager.HintFrontendBuffer(code, program, nullptr, 0));
    // The second hint succeeds but changes nothing: the program given first stays in force.
    ASSERT_TRUE(manager.HintFrontendBuffer(code, later, nullptr, 0));
    EXPECT_EQ(manager.GetHostPtr(code), program);
    // The frontend's code is plain host memory with no device address, so asking for one ends the
    // process. The backslashes escape the parentheses, as the expected text is a regular
    // expression.
    EXPECT_DEATH(manager.GetDevBufferRef(code), "GetMVA\\(\\) of CodeBufferOverride");
}

// The flags travel from the network's header through the options to the manager, so they have to
// be set before it is constructed.
TEST(KRIXMemoryManager, SuppressedSlotsWaitForTheFrontendAndGetMemoryWhenUsedWithout) {
    dla::CompiledNetwork network;
    network.GetHeader().SetInputSuppressed(true);
    network.GetHeader().SetOutputSuppressed(true);
    DeviceOptions options(nullptr);
    options.SetFromNetworkHeader(network);
    KRIXMemoryManager manager(options);
    const uint64_t input = manager.Allocate(100, BufferType::Input, MemoryType::DRAM, nullptr);
    const uint64_t output = manager.Allocate(100, BufferType::Output, MemoryType::DRAM, nullptr);
    // A suppressed slot still gets a valid id, which the later hint needs to name it.
    ASSERT_NE(input, kNone);
    CallerBuffer caller(4096);
    const FrontendBufferHandle handle = FrontendBufferHandle::DmaBuf(caller.fd, 0, 100);
    ASSERT_TRUE(manager.HintFrontendBuffer(input, caller.bytes, &handle, sizeof(handle)));
    EXPECT_TRUE(manager.IsION(input));
    EXPECT_NE(manager.GetDevBufferRef(input), 0u);
    // Hinted without a handle, the output gets a buffer of its own that holds what it asked.
    ASSERT_TRUE(manager.HintFrontendBuffer(output, caller.bytes, nullptr, 100));
    auto* bytes = static_cast<uint8_t*>(manager.GetHostPtr(output));
    ASSERT_NE(bytes, nullptr);
    // Writes all 100 bytes that were asked for, to show that the buffer made this late is real
    // memory of the full size and not just an address.
    std::memset(bytes, 1, 100);
    EXPECT_NE(manager.GetDevBufferRef(output), 0u);
}

// Both managers get the same requests in the same order, which is what lets the statics of one be
// matched with those of the other. `ids` holds the reference's two statics first, then the clone's
// two.
TEST(KRIXMemoryManager, AManagerOfTheSameNetworkTakesTheStaticBlockOver) {
    const DeviceOptions options(nullptr);
    KRIXMemoryManager reference(options);
    KRIXMemoryManager clone(options);
    std::vector<uint64_t> ids;
    for (KRIXMemoryManager* manager : {&reference, &clone}) {
        manager->Allocate(64, BufferType::Temporary, MemoryType::DRAM, nullptr);
        ids.push_back(manager->Allocate(10, BufferType::Static, MemoryType::DRAM, nullptr));
        ids.push_back(manager->Allocate(300, BufferType::Static, MemoryType::DRAM, nullptr));
    }
    ASSERT_TRUE(reference.AreAllStaticBuffersReady());
    // Written through the reference before the takeover and read through the clone after it.
    // Finding 0x77 in the last of the 300 bytes shows that the clone has the weights without
    // loading them.
    std::memset(reference.GetHostPtr(ids[1]), 0x77, 300);
    ASSERT_TRUE(clone.ReuseBuffer(reference, {}));
    EXPECT_TRUE(clone.IsION(ids[1] + 1));
    EXPECT_EQ(static_cast<uint8_t*>(clone.GetHostPtr(ids[3]))[299], 0x77);
    // The layout comes over as well: the 10-byte static takes 256 bytes, so the next one starts at
    // 256, as in the reference.
    EXPECT_EQ(clone.GetDevBufferRef(ids[3]) - clone.GetDevBufferRef(ids[2]), 256u);

    KRIXMemoryManager stranger(options);
    // One static and no temporary buffer, so its requests do not match the reference's and the
    // takeover must be refused.
    stranger.Allocate(10, BufferType::Static, MemoryType::DRAM, nullptr);
    LogCapture log;
    EXPECT_FALSE(stranger.ReuseBuffer(reference, {}));
}

TEST(KRIXMemoryManager, ManagersGiveBackEveryDescriptorAndMapping) {
    const DeviceOptions options(nullptr);
    // Both managers live inside the lambda and are destroyed when it returns, so each call is one
    // full life cycle. A failed ASSERT leaves only the lambda, not the test.
    const auto round = [&] {
        KRIXMemoryManager reference(options);
        KRIXMemoryManager clone(options);
        for (KRIXMemoryManager* manager : {&reference, &clone}) {
            manager->Allocate(5000, BufferType::Temporary, MemoryType::DRAM, nullptr);
            manager->Allocate(64, BufferType::Temporary, MemoryType::L1, nullptr);
            manager->Allocate(10, BufferType::Static, MemoryType::DRAM, nullptr);
        }
        ASSERT_TRUE(reference.AreAllStaticBuffersReady());
        ASSERT_TRUE(clone.ReuseBuffer(reference, {}));
        // Declared after the managers and so destroyed before them: the import is released at a
        // time when the caller has already closed its descriptor and unmapped its bytes.
        CallerBuffer caller(4096);
        const uint64_t input = clone.Allocate(64, BufferType::Input, MemoryType::DRAM, nullptr);
        const FrontendBufferHandle handle = FrontendBufferHandle::DmaBuf(caller.fd, 0, 64);
        ASSERT_TRUE(clone.HintFrontendBuffer(input, caller.bytes, &handle, sizeof(handle)));
    };
    // One round runs before anything is counted, so that whatever is opened once and kept for the
    // life of the process is already part of the baseline.
    round();
    const size_t descriptors = CountOpenDescriptors();
    const size_t mappings = CountMappings();
    // Repeated, so that a loss of one descriptor per round would show up as a difference of 3.
    for (int i = 0; i < 3; ++i) {
        round();
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
    // Mappings are compared only where the count is declared meaningful. The descriptors are
    // compared in every build.
    if (kMappingsAreMeasured) {
        EXPECT_EQ(CountMappings(), mappings);
    }
}

}  // namespace
}  // namespace qavren::test
