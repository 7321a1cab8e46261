/*
 * Checks GetInstArray, which views a result's code as an array of commands, and
 * BindHardwareSemaphorePass, which writes semaphore numbers into code. The fixture maps two code
 * objects into device memory and fills them with ones, so a field that the pass left alone still
 * reads 0xFFFFFFFF. Tests add bindings, run the pass and read the fields back. Bindings have to be
 * added before the run, because the pass works from the tables in the result.
 */
#include "qavren/compiler/CompiledObjectPasses.h"

#include "qavren/compiler/InstArray.h"

#include <gmock/gmock.h>

#include <cstring>

#include "qavren/runtime/Executor.h"
#include "qavren/runtime/MemoryMapper.h"
#include "tests/compiler/CompileFixture.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using ::testing::ElementsAre;

// No multiple of the 12-byte command used below: 32 / 12 gives 2 whole commands.
constexpr uint64_t kCodeBytes = 32;

/// A result with two code objects of 32 bytes, all ones, on the test device.
class SemaphoreTest : public ::testing::Test, public CompileFixture {
protected:
    SemaphoreTest() {
        std::map<uint64_t, dla::MemoryMap::ObjectInfo> objects;
        std::vector<dla::MemoryMap::BufferInfo> buffers;
        // Buffers and objects are both numbered from 1, and object n lies in buffer n.
        for (uint32_t code = 1; code <= 2; ++code) {
            buffers.emplace_back(code, kCodeBytes, BufferType::Code,
                                 dla::MemoryMap::MemoryType::DRAM, dla::AddressSpaceGroupId{},
                                 false, dla::MemoryMap::kNoHandle);
            objects.emplace(code,
                            dla::MemoryMap::ObjectInfo(kCodeBytes, qir::Dimensions({kCodeBytes}),
                                                       qir::DataType::UInt8, qir::DataType::UInt8,
                                                       dla::TensorInfoPitch(), code, 0));
        }
        dla::MemoryMap map;
        map.Organize(objects, buffers);
        // The code has to be mapped before the map is moved into the result, since the memset
        // below writes through the mapped buffers.
        EXPECT_TRUE(MemoryMapper::MapStaticAndCode(map, device.GetDeviceMemoryManager(), nullptr));
        result = dla::CompiledResult(kTargetA, dla::BindingTable(), std::move(map),
                                     dla::IOOpndToTensorMap(), 1);
        // Entry 0 comes from the constructor with code object 1; entry 1 is appended here for
        // object 2. An entry index is thus one less than its object id.
        result.GetCodeInfoTable().push_back({2, dla::BindingTable()});
        for (uint64_t entry = 0; entry < 2; ++entry) {
            std::memset(Code(entry), 0xFF, kCodeBytes);
        }
    }

    uint8_t* Code(uint64_t entry) {
        return static_cast<uint8_t*>(result.GetCodeBuffer(device.GetDeviceMemoryManager(), entry));
    }

    /// A 32-bit field at the offset of the entry's code, bound to the object as the kind.
    void Bind(uint64_t entry, uint32_t offset, uint64_t object, uint64_t kind) {
        // The kind sits above the low four bits: kind 3 gives 3 << 4 | 2 = 0x32, kind 2 gives
        // 0x22. In these tests 3 is the waiting side and 2 the signalling side.
        const dla::Binding::Attrs attrs{kind << 4 | 2};
        result.GetCodeInfoTable()[entry].mBindings.AddBinding(offset, object, 0, attrs);
    }

    uint32_t Field(uint64_t entry, uint32_t offset) {
        uint32_t value = 0;
        // Copying the bytes avoids any demand on the alignment or the type of the code buffer.
        std::memcpy(&value, Code(entry) + offset, sizeof(value));
        return value;
    }

    bool RunPass() {
        return compiler::CompiledResultPass::Create<compiler::BindHardwareSemaphorePass>(device)
            ->Run(result);
    }

    const DeviceMemoryManager& DeviceMemory() { return device.GetDeviceMemoryManager(); }

    Device& device = *environment->GetExecutor().PrepareDevice(kTargetA);
    dla::CompiledResult result;
    dla::CompiledResult empty;
};

TEST_F(SemaphoreTest, TheFirstCodeBufferIsSeenAsWholeCommands) {
    struct Command {
        uint32_t words[3];
    };
    const std::span<Command> commands = compiler::GetInstArray<Command>(result, DeviceMemory());
    ASSERT_EQ(commands.size(), kCodeBytes / sizeof(Command));  // The last 8 bytes hold none.
    EXPECT_EQ(static_cast<void*>(commands.data()), Code(0));
    // Command 1 starts at byte 12 and its word 2 lies 8 bytes further, at 20. The write must
    // appear in the code, since the span is a view and not a copy.
    commands[1].words[2] = 7;
    EXPECT_EQ(Field(0, 20), 7U);

    const dla::CompiledResult& constant = result;
    EXPECT_EQ(compiler::GetInstArray<const Command>(constant, DeviceMemory()).size(), 2U);
    // A result without code gives an empty span.
    EXPECT_TRUE(compiler::GetInstArray<Command>(empty, DeviceMemory()).empty());
}

TEST_F(SemaphoreTest, EachPairOfCodeObjectsGetsOneNumberAndItsBindingsAreDropped) {
    // Object 7 is signalled by code 1 and awaited by code 0, like object 11; object 9 the other
    // way round.
    Bind(0, 0, 7, 3);
    Bind(1, 0, 7, 2);
    Bind(1, 4, 9, 3);
    Bind(0, 4, 9, 2);
    Bind(0, 8, 11, 3);
    Bind(1, 8, 11, 2);
    // Kind 0 is not a semaphore, so the pass must leave this binding and its field as they are.
    Bind(0, 12, 5, 0);

    ASSERT_TRUE(RunPass());

    // A number belongs to a pair of code objects and a direction: 7 and 11 both go from code 1 to
    // code 0 and share 0, while 9 goes back and gets 1.
    EXPECT_EQ(Field(0, 0), 0u);
    EXPECT_EQ(Field(1, 0), 0u);
    EXPECT_EQ(Field(0, 4), 1u);
    EXPECT_EQ(Field(1, 4), 1u);
    EXPECT_EQ(Field(0, 8), 0u);
    EXPECT_EQ(Field(1, 8), 0u);
    EXPECT_EQ(Field(0, 12), 0xFFFFFFFFu);
    EXPECT_THAT(result.GetCodeInfoTable()[0].mBindings.GetBindings(),
                ElementsAre(::testing::Field(&dla::Binding::mObjId, 5u)));
    // Four bindings were added to this entry and three were semaphores, so one is still pending.
    EXPECT_EQ(result.GetCodeInfoTable()[0].mBindings.GetNumPending(), 1u);
    EXPECT_TRUE(result.GetCodeInfoTable()[1].mBindings.GetBindings().empty());
}

TEST_F(SemaphoreTest, ASemaphoreBoundOnOneSideOnlyIsRefusedAndNothingChanges) {
    for (const uint64_t kind : {3, 2}) {
        // The refused binding of the first round stays in the table, so the second round starts
        // from a new one.
        result.GetCodeInfoTable()[0].mBindings = dla::BindingTable();
        Bind(0, 0, 7, kind);
        LogCapture log;

        EXPECT_FALSE(RunPass());

        EXPECT_THAT(log.Lines(),
                    ElementsAre(kind == 3 ? "ERROR: Hardware semaphore 7 has no signaller"
                                          : "ERROR: Hardware semaphore 7 has no waiter"));
        EXPECT_EQ(Field(0, 0), 0xFFFFFFFFu);
        EXPECT_EQ(result.GetCodeInfoTable()[0].mBindings.GetBindings().size(), 1u);
    }
}

}  // namespace
}  // namespace qavren::test
