// The driver library's stand-in alone: its device memory, imports, on-chip block, programs and
// fences, through the interface that the library calls.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/platform/Zovsys.h"
#include "tests/host/ZovsysProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;

struct EngineDeleter {
    void operator()(IZovsysEngine* engine) const { IZovsysEngine::deleteInstance(engine); }
};
using Engine = std::unique_ptr<IZovsysEngine, EngineDeleter>;

// A new engine per call; tests that need two owners of memory simply call it twice.
Engine MakeEngine(const char* name = "test") {
    return Engine(IZovsysEngine::createInstance(name));
}

/// A program in a buffer of the engine.
IZovsysMem* Load(IZovsysEngine& engine, const ProgramBytes& program) {
    // The caller owns the returned buffer and must free it on the same engine.
    IZovsysMem* code = engine.allocate(static_cast<uint32_t>(program.Bytes().size()), 1024);
    std::memcpy(code->hostAddress, program.Bytes().data(), program.Bytes().size());
    return code;
}

TEST(ZovsysMemory, BuffersAreAlignedDistinctNeverAtZeroAndTheirRangesComeBack) {
    const Engine engine = MakeEngine();
    for (const uint32_t alignment : {64u, 256u, 1024u, 4096u}) {
        IZovsysMem* first = engine->allocate(100, alignment);
        IZovsysMem* second = engine->allocate(100, alignment);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first->deviceAddress, 0u);
        EXPECT_EQ(first->deviceAddress % alignment, 0u);
        // The second range starts behind the first one's 100 bytes, so the two cannot overlap.
        EXPECT_GE(second->deviceAddress, first->deviceAddress + 100);
        EXPECT_EQ(first->size, 100u);
        // The address is copied out because `first` must not be read once it has been freed.
        const uint64_t freed = first->deviceAddress;
        engine->free(first);
        // `second` is still live here, so getting the old address back shows that the gap below it
        // is reused.
        IZovsysMem* again = engine->allocate(100, alignment);
        EXPECT_EQ(again->deviceAddress, freed);
        engine->free(again);
        engine->free(second);
    }
    // 4096 was the largest alignment accepted above. 8192 is a power of two beyond it, and 96 is
    // not a power of two; both give null and nothing to free.
    EXPECT_EQ(engine->allocate(16, 8192), nullptr);
    EXPECT_EQ(engine->allocate(16, 96), nullptr);
}

TEST(ZovsysMemory, TheAddressSpaceIsOneForAllEnginesAndRefusesWhatItCannotHold) {
    const Engine first = MakeEngine();
    const Engine second = MakeEngine();
    IZovsysMem* a = first->allocate(4096, 4096);
    IZovsysMem* b = second->allocate(4096, 4096);
    // Either buffer may lie lower, so both orders count as disjoint.
    EXPECT_TRUE(a->deviceAddress + 4096 <= b->deviceAddress ||
                b->deviceAddress + 4096 <= a->deviceAddress);
    // Three buffers of 2 GiB cannot all lie below 4 GiB; the third may not even be mapped.
    std::vector<IZovsysMem*> large;
    for (int i = 0; i < 3; ++i) {
        large.push_back(first->allocate(0x80000000u, 4096));
    }
    EXPECT_EQ(large[2], nullptr);
    // The list still holds the null of the refused third request, so this loop also relies on free
    // accepting null.
    for (IZovsysMem* memory : large) {
        first->free(memory);
    }
    first->free(a);
    second->free(b);
}

TEST(ZovsysMemory, AnImportOfAnotherEnginesDescriptorSharesItsBytes) {
    const Engine owner = MakeEngine();
    const Engine importer = MakeEngine();
    // 5000 is no multiple of a 4096-byte page, so the last byte checked below lies in a partly
    // used page.
    IZovsysMem* buffer = owner->allocate(5000, 256);
    std::memset(buffer->hostAddress, 0x5A, 5000);
    const int fd = buffer->getDmaBufFd();
    ASSERT_GT(fd, 0);
    // Asking twice yields the same descriptor. It stays with the buffer, which is why the test
    // never closes it.
    EXPECT_EQ(buffer->getDmaBufFd(), fd);
    // The host address stays, and so do the bytes written before the descriptor was made.
    EXPECT_EQ(buffer->hostAddress[4999], 0x5A);

    IZovsysMem* imported = importer->import(fd, 5000);
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(imported->deviceAddress % 16, 0u);
    // One set of bytes now has two device addresses, one per engine.
    EXPECT_NE(imported->deviceAddress, buffer->deviceAddress);
    EXPECT_EQ(imported->hostAddress[123], 0x5A);
    // A write through the import shows up in the owner's view, which a copy would not do.
    imported->hostAddress[7] = 1;
    EXPECT_EQ(buffer->hostAddress[7], 1);
    // 1 << 20 is far more than the 5000 bytes behind the descriptor, so the import is refused
    // rather than cut short.
    EXPECT_EQ(importer->import(fd, 1 << 20), nullptr);
    EXPECT_EQ(importer->import(-1, 16), nullptr);
    // An import ends with unimport on the importing engine, and allocated memory with free on its
    // owner; here the import goes first.
    importer->unimport(imported);
    owner->free(buffer);
}

TEST(ZovsysMemory, EachEngineHasOneOnChipBlockOfTheConfiguredSize) {
    const ScopedEnv size("QAVREN_ZOVSYS_ONCHIP_SIZE", "65536");
    const Engine first = MakeEngine();
    const Engine second = MakeEngine();
    // With 0 as the last argument there is no block, and with 1 there is. The null here does not
    // use up the engine's one block.
    EXPECT_EQ(first->onChipBlock(0, 0, 0, 0), nullptr);
    IZovsysMem* block = first->onChipBlock(0, 0, 0, 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 65536u);
    // The block has a device address but none for the host, so a test cannot fill or read it
    // directly.
    EXPECT_EQ(block->hostAddress, nullptr);
    // The engine's block is already handed out, so a second request gets null until free returns
    // it. The other engine has its own and is not affected.
    EXPECT_EQ(first->onChipBlock(0, 0, 0, 1), nullptr);
    IZovsysMem* other = second->onChipBlock(0, 0, 0, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->deviceAddress, block->deviceAddress);
    first->free(block);
    IZovsysMem* again = first->onChipBlock(0, 0, 0, 1);
    EXPECT_NE(again, nullptr);
    first->free(again);
    second->free(other);
}

TEST(ZovsysEngine, CoresAndCacheMaintenanceFollowTheEnvironment) {
    const Engine engine = MakeEngine();
    IZovsysMem* buffer = engine->allocate(64, 64);
    // Without the variable set, the accelerator reports two cores and another device type reports
    // none.
    EXPECT_EQ(engine->coreCount(IZovsysEngine::kDeviceTypeAccelerator), 2u);
    EXPECT_EQ(engine->coreCount(4), 0u);
    EXPECT_TRUE(engine->sync(buffer));
    EXPECT_TRUE(engine->invalidate(buffer));
    {
        // The engine exists already when these variables change, so they must be read at the call
        // and not when the engine is made.
        const ScopedEnv cores("QAVREN_ZOVSYS_CORES", "1");
        const ScopedEnv failing("QAVREN_ZOVSYS_FAIL_SYNC", "1");
        EXPECT_EQ(engine->coreCount(IZovsysEngine::kDeviceTypeAccelerator), 1u);
        EXPECT_FALSE(engine->sync(buffer));
        EXPECT_FALSE(engine->invalidate(buffer));
    }
    engine->free(buffer);
}

TEST(ZovsysProgram, WorkThatTheStandInCannotDoFailsWithItsReasonAndStatus) {
    struct Case {
        const char* name;
        std::vector<ProgramMeta> metas;
        const char* reason;
    };
    // In the cycle both metas have one predecessor, so neither is ever ready to start and the run
    // has to report it instead of waiting.
    const Case cases[] = {
        {"commands in no buffer",
         {{.type = 2, .address = 4096, .count = 1}},
         "command 0 of its stream lies outside every buffer"},
        {"dma", {{.type = 4}}, "DMA work"},
        {"unknown type", {{.type = 9}}, "unknown type 9"},
        {"cycle", {{.type = 2, .successors = {1}}, {.type = 2, .successors = {0}}}, "cycle"},
    };
    const Engine engine = MakeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IZovsysMem* code = Load(*engine, ProgramBytes(c.metas));
        LogCapture log;
        EXPECT_FALSE(engine->execute(code));
        EXPECT_THAT(log.Text(), HasSubstr(c.reason));
        EXPECT_EQ(ProgramBytes::Status(code->hostAddress), 2u);
        // A failed run changes the status but must leave the magic in the first 8 bytes.
        EXPECT_EQ(ProgramBytes::Get<uint64_t>(code->hostAddress, 0), ProgramBytes::kMagic);
        engine->free(code);
    }
}

TEST(ZovsysProgram, CommandsPastTheirCodeObjectOrMetasOutsideTheProgramAreRefused) {
    const Engine engine = MakeEngine();
    ProgramBytes past(std::vector<ProgramMeta>{{.type = 2, .address = 4096, .count = 1}});
    // With one meta the sections begin at 56 + 4 + 64 = 124, and the field at 16 within the first
    // is the start. A start of 8 plus 448 bytes of command ends at 456, past the section's size of
    // 448.
    past.Put<uint32_t>(56 + 4 + 64 + 16, 8);  // the start, 8 bytes into one command
    ProgramBytes outside(std::vector<ProgramMeta>{{.type = 2}});
    // Offset 44 holds the position of meta 0. The whole program takes 216 bytes, so 1 << 20 points
    // far outside it.
    outside.Put<uint32_t>(44, 1 << 20);
    ProgramBytes noProgram(std::vector<ProgramMeta>{{.type = 2}});
    // Overwrites the magic, so that the bytes no longer count as a program; the run still writes
    // status 2 into them.
    noProgram.Put<uint64_t>(0, 1);
    for (const ProgramBytes* program : {&past, &outside, &noProgram}) {
        IZovsysMem* code = Load(*engine, *program);
        LogCapture log;
        EXPECT_FALSE(engine->execute(code));
        EXPECT_EQ(ProgramBytes::Status(code->hostAddress), 2u);
        engine->free(code);
    }
}

TEST(ZovsysProgram, AnAsynchronousRunSignalsADescriptorOnceItHasWrittenItsStatus) {
    const Engine engine = MakeEngine();
    // DMA work fails, and that is wanted here: status 2 differs from the zero that the builder
    // leaves, so the first run has to have written it.
    IZovsysMem* code = Load(*engine, ProgramBytes(std::vector<ProgramMeta>{{.type = 4}}));
    // The fence is 8 bytes behind the table of meta offsets, which starts at 44 and has one 4-byte
    // entry here.
    const uint64_t fenceOffset = 44 + 4;
    LogCapture log;
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(engine->executeAsync(code));
        const auto fence =
            static_cast<int>(ProgramBytes::Get<uint64_t>(code->hostAddress, fenceOffset));
        ASSERT_GT(fence, 0);
        // The descriptor becomes readable when the run signals; the limit of 10 seconds turns a
        // lost signal into a failure instead of a hang.
        pollfd wait{fence, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 10000), 1);
        // The host view is refreshed before the status is read, as a caller of the real interface
        // has to do.
        ASSERT_TRUE(engine->invalidate(code));
        EXPECT_EQ(ProgramBytes::Status(code->hostAddress), 2u);
        ::close(fence);
    }
    // A run that nobody waited for ends before its program goes.
    ASSERT_TRUE(engine->executeAsync(code));
    ::close(static_cast<int>(ProgramBytes::Get<uint64_t>(code->hostAddress, fenceOffset)));
    engine->free(code);
}

TEST(ZovsysProgram, AnAsynchronousRunsFenceIsNeverDescriptorZero) {
    const Engine engine = MakeEngine();
    IZovsysMem* code = Load(*engine, ProgramBytes(std::vector<ProgramMeta>{{.type = 2}}));
    const int input = ::dup(0);
    ASSERT_GE(input, 0);
    ::close(0);
    // With descriptor 0 closed, the system would give 0 to the next descriptor opened, since it
    // picks the lowest free number. The engine must still come up with a fence above 0.
    const bool submitted = engine->executeAsync(code);
    // Read before the buffer is freed, because the fence number lives in the program's own bytes.
    const auto fence = static_cast<int>(ProgramBytes::Get<uint64_t>(code->hostAddress, 44 + 4));
    // Standard input comes back once the run is over: the run may signal through descriptor 0.
    engine->free(code);
    ::dup2(input, 0);
    ::close(input);
    // Checked only now because a failing ASSERT leaves the test at once, and standard input would
    // then stay closed.
    ASSERT_TRUE(submitted);
    EXPECT_GT(fence, 0);
    pollfd wait{fence, POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 10000), 1);
    ::close(fence);
}

}  // namespace
}  // namespace qavren::test
