// The order in which the stand-in runs a program's metas and which command streams it hands to
// the accelerator, seen through an accelerator that records its calls in place of the model.

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "host/zovsys/Memory.h"
#include "host/zovsys/Program.h"
#include "tests/host/ZovsysProgram.h"
#include "tests/support/LogCapture.h"

namespace host::zovsys {
namespace {

// One entry per call to the accelerator, holding that call's streams. It outlives a run, so it is
// cleared before a test's runs.
std::vector<std::vector<CommandStream>> gCalls;

// Reports success without reading device memory, so the addresses in these programs need not point
// at real commands and can serve as labels.
bool RecordCommands(DeviceMemory&, std::span<const CommandStream> streams, const Schedule&,
                    std::string&) {
    // Copies the streams, because a span does not keep the caller's storage alive.
    gCalls.emplace_back(streams.begin(), streams.end());
    return true;
}

/// Records the call, then takes longer than an abort time of 1 ms.
bool RecordSlowCommands(DeviceMemory& memory, std::span<const CommandStream> streams,
                        const Schedule& schedule, std::string& error) {
    // The wait of at least 3 ms comes before the return, so the limit of 1 ms has passed when the
    // walk looks at its next meta.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return RecordCommands(memory, streams, schedule, error);
}

}  // namespace
}  // namespace host::zovsys

namespace qavren::test {
namespace {

using host::zovsys::Buffer;
using host::zovsys::CommandStream;

/// Runs the program in a buffer of the stand-in and returns the streams of each meta's call.
std::vector<std::vector<CommandStream>> RunMetas(const ProgramBytes& program, bool& succeeded,
                                                 uint32_t runs = 1) {
    Buffer* code =
        Buffer::Allocate(static_cast<uint32_t>(program.Bytes().size()), 1024, Buffer::Kind::kDram);
    std::memcpy(code->Bytes(), program.Bytes().data(), program.Bytes().size());
    host::zovsys::gCalls.clear();
    succeeded = true;
    for (uint32_t run = 0; run < runs; ++run) {
        // RunProgram stands first so that it runs even after an earlier failure; the other order
        // would skip it through short-circuiting.
        succeeded = host::zovsys::RunProgram(*code, {}, host::zovsys::RecordCommands) && succeeded;
        EXPECT_EQ(ProgramBytes::Status(code->Bytes()), succeeded ? 0u : 2u);
    }
    Buffer::Destroy(code);
    // Returned as a copy, which the next clear of the record does not touch.
    return host::zovsys::gCalls;
}

TEST(ZovsysWalk, ADiamondRunsEachMetaOnceARunAfterItsPredecessors) {
    // 0 before 1 and 2, both before 3; meta k's commands lie at 0x1000 * (k + 1).
    std::vector<ProgramMeta> metas = {
        {.address = 0x1000, .count = 1, .successors = {2, 1}},
        {.address = 0x2000, .count = 1, .successors = {3}},
        {.address = 0x3000, .count = 1, .successors = {3}},
        {.address = 0x4000, .count = 1},
    };
    bool succeeded = false;
    // Ten runs of one buffer show that a run leaves the predecessor counts fit for the next. Were
    // meta 3's count of 2 used up, later runs would start it too early or never.
    const auto calls = RunMetas(ProgramBytes(metas), succeeded, 10);
    ASSERT_TRUE(succeeded);
    ASSERT_EQ(calls.size(), 40u);
    for (size_t run = 0; run < 10; ++run) {
        std::vector<uint32_t> order;
        for (size_t k = 0; k < 4; ++k) {
            ASSERT_EQ(calls[4 * run + k].size(), 1u);
            // Undoes the labelling: 0x3000 / 0x1000 - 1 is meta 2.
            order.push_back(calls[4 * run + k][0].address / 0x1000 - 1);
        }
        EXPECT_EQ(order.front(), 0u);
        EXPECT_EQ(order.back(), 3u);
        // Metas 1 and 2 may run in either order; together with the checks on front and back this
        // fixes all that the dependencies demand.
        EXPECT_THAT(order, ::testing::UnorderedElementsAre(0, 1, 2, 3));
    }
}

TEST(ZovsysWalk, TheCoreModeChoosesTheStreams) {
    struct Case {
        uint64_t coreMode;
        uint32_t core1Count;
        std::vector<uint32_t> addresses;
    };
    // Mode 1 takes the single-core object even though both cores have commands, while modes 2 and
    // 0 take one stream per core.
    const Case cases[] = {
        {1, 2, {0x1000}},
        {2, 2, {0x2000, 0x3000}},
        {0, 2, {0x2000, 0x3000}},
        // A core without commands: the single-core object runs.
        {2, 0, {0x1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coreMode);
        const ProgramMeta meta{.address = 0x1000,
                               .count = 3,
                               .core0Address = 0x2000,
                               .core0Count = 2,
                               .core1Address = 0x3000,
                               .core1Count = c.core1Count};
        bool succeeded = false;
        const auto calls = RunMetas(ProgramBytes({meta}, c.coreMode), succeeded);
        ASSERT_TRUE(succeeded);
        ASSERT_EQ(calls.size(), 1u);
        std::vector<uint32_t> addresses;
        for (const CommandStream& stream : calls[0]) {
            addresses.push_back(stream.address);
        }
        // The comparison includes the order, so core 0's stream has to come before core 1's within
        // the call.
        EXPECT_EQ(addresses, c.addresses);
    }
    LogCapture log;
    bool succeeded = true;
    // Mode 3 sets both mode bits and is refused; RunMetas also checks that the status is then 2.
    RunMetas(ProgramBytes({ProgramMeta{.address = 0x1000, .count = 1}}, 3), succeeded);
    EXPECT_FALSE(succeeded);
}

TEST(ZovsysWalk, AFinishedRunWritesItsTimesAndKeepsTheMagic) {
    const ProgramBytes program(std::vector<ProgramMeta>{{.address = 0x1000, .count = 1}});
    Buffer* code =
        Buffer::Allocate(static_cast<uint32_t>(program.Bytes().size()), 1024, Buffer::Kind::kDram);
    std::memcpy(code->Bytes(), program.Bytes().data(), program.Bytes().size());
    // A status of an earlier run is not left standing.
    std::memset(code->Bytes() + 24, 0xFF, 1);
    EXPECT_TRUE(host::zovsys::RunProgram(*code, {}, host::zovsys::RecordCommands));
    // The byte of 0xFF had filled bits 2 to 5, a status of 15, so 0 here can come only from this
    // run.
    EXPECT_EQ(ProgramBytes::Status(code->Bytes()), 0u);
    EXPECT_EQ(ProgramBytes::Get<uint64_t>(code->Bytes(), 0), ProgramBytes::kMagic);
    // With one entry in the offset table this field is at 56, the last 4 bytes before the meta.
    // The builder left it zero, so any other value was written by the run.
    EXPECT_GT(ProgramBytes::Get<uint32_t>(code->Bytes(), 52 + 4), 0u);
    Buffer::Destroy(code);
}

TEST(ZovsysWalk, TheAbortTimeStopsARunBeforeItsNextMetaButNotAfterItsLast) {
    struct Case {
        uint16_t abortMilliseconds;
        uint32_t metas;
        uint32_t status;
        size_t calls;
    };
    // The slow call outlasts 1 ms in both of the first two cases. With one meta nothing is left to
    // stop, so the status is 0; with three, the run ends before the second with status 1 and one
    // call. An abort time of 0 sets no limit.
    const Case cases[] = {
        // abort metas status calls
        {1, 1, 0, 1},
        {1, 3, 1, 1},
        {0, 3, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metas);
        std::vector<ProgramMeta> metas(c.metas, ProgramMeta{.address = 0x1000, .count = 1});
        // Chains the metas so that they run one after another. Writing k + 1 < metas instead of k
        // < metas - 1 avoids unsigned wrap-around at zero.
        for (uint32_t k = 0; k + 1 < c.metas; ++k) {
            metas[k].successors = {k + 1};
        }
        ProgramBytes program(metas);
        // The abort time is a 16-bit count of milliseconds at offset 18, patched in because the
        // builder leaves it zero.
        program.Put<uint16_t>(18, c.abortMilliseconds);
        Buffer* code = Buffer::Allocate(static_cast<uint32_t>(program.Bytes().size()), 1024,
                                        Buffer::Kind::kDram);
        std::memcpy(code->Bytes(), program.Bytes().data(), program.Bytes().size());
        host::zovsys::gCalls.clear();
        LogCapture log;
        // RunProgram returns true for status 0 alone, so an abort by time is a failure to its
        // caller too.
        EXPECT_EQ(host::zovsys::RunProgram(*code, {}, host::zovsys::RecordSlowCommands),
                  c.status == 0);
        EXPECT_EQ(ProgramBytes::Status(code->Bytes()), c.status);
        EXPECT_EQ(host::zovsys::gCalls.size(), c.calls);
        Buffer::Destroy(code);
    }
}

}  // namespace
}  // namespace qavren::test
