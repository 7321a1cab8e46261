// Programs whose accelerator meta runs two cores: a pair of streams whose waits no signal can
// meet fails the run instead of hanging it.

#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/platform/KrixRegisters.h"
#include "qavren/platform/Zovsys.h"
#include "tests/host/ZovsysProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;

// Hands the engine back through the interface's own deleteInstance, so that unique_ptr never
// applies plain delete to an object that createInstance made.
struct EngineDeleter {
    void operator()(IZovsysEngine* engine) const { IZovsysEngine::deleteInstance(engine); }
};

using krix::V1_X::Info;
using krix::V1_X::RegFieldId;

// The step from core 0's command to core 1's, and the same 448 bytes by which ProgramBytes
// multiplies a command count to get a section's size.
constexpr uint32_t kCommandBytes = 448;

/// Sets a one-bit field of the command at `command`.
void SetBit(uint8_t* command, RegFieldId field) {
    // Registers are 32-bit words, so a register index times 4 is the byte offset within the
    // command.
    const uint32_t offset = 4 * static_cast<uint32_t>(Info(field).reg);
    uint32_t word = 0;
    // The word is read, changed and written back, so bits set by an earlier call in the same
    // register stay. Going through memcpy avoids an unaligned or aliased access through a byte
    // pointer.
    std::memcpy(&word, command + offset, 4);
    word |= 1u << Info(field).first;
    std::memcpy(command + offset, &word, 4);
}

TEST(ZovsysDualCore, StreamsThatWaitForEachOtherFailTheRunWhicheverCoreStarts) {
    const std::unique_ptr<IZovsysEngine, EngineDeleter> engine(
        IZovsysEngine::createInstance("dual"));
    IZovsysMem* commands = engine->allocate(2 * kCommandBytes, 64);
    // SetBit ORs into what is there, so the commands must start from zero or stray bits would
    // survive.
    std::memset(commands->hostAddress, 0, 2 * kCommandBytes);
    // Core 0's one command waits for core 1, and core 1's for core 0; neither signals.
    uint8_t* core0 = commands->hostAddress;
    uint8_t* core1 = commands->hostAddress + kCommandBytes;
    SetBit(core0, RegFieldId::Krix1WaitExtSwcmdDone);
    SetBit(core1, RegFieldId::Krix0WaitExtSwcmdDone);
    for (uint8_t* command : {core0, core1}) {
        SetBit(command, RegFieldId::LayerEnd);
    }
    const auto base = static_cast<uint32_t>(commands->deviceAddress);
    // The single-core object repeats core 0's command, but core mode 2 with commands for both
    // cores selects the two streams. The wait can then be seen from both sides.
    const ProgramBytes program({{.type = 2,
                                 .address = base,
                                 .count = 1,
                                 .core0Address = base,
                                 .core0Count = 1,
                                 .core1Address = base + kCommandBytes,
                                 .core1Count = 1}},
                               2);
    // The failure must not depend on whose turn comes first, so the same pair of commands runs
    // under two schedules.
    for (const char* schedule : {"1,0", "1,1"}) {
        SCOPED_TRACE(schedule);
        const ScopedEnv turns("QAVREN_ZOVSYS_SCHEDULE", schedule);
        // A new code buffer per schedule keeps the status of the first run from passing for that
        // of the second.
        IZovsysMem* code = engine->allocate(static_cast<uint32_t>(program.Bytes().size()), 1024);
        std::memcpy(code->hostAddress, program.Bytes().data(), program.Bytes().size());
        const LogCapture log;
        EXPECT_FALSE(engine->execute(code));
        EXPECT_THAT(log.Text(), HasSubstr("waits for a core that will never signal it"));
        EXPECT_EQ(ProgramBytes::Status(code->hostAddress), 2u);
        engine->free(code);
    }
    engine->free(commands);
}

}  // namespace
}  // namespace qavren::test
