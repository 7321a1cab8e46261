/*
 * Runs the pass that allocates a command buffer over three chained convolutions, then checks
 * verification and dumping on buffers built by hand. The fixture lowers its layers in its
 * constructor, so an allocation test starts from a list whose commands have no buffer yet, and the
 * memory manager it passes in decides whether the allocation succeeds. The other tests keep their
 * commands in a vector outside the buffer, which only views them: an edit to the vector shows at
 * the next Verify.
 */
#include "qavren/proprietary/krix/info/CommandBuffer.h"

#include <gmock/gmock.h>

#include <sstream>

#include "qavren/proprietary/krix/codegen/CommandBufferAllocPass.h"
#include "qavren/proprietary/krix/command/CommandVerifier.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "tests/dla/FakeMemoryManager.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using ::testing::ElementsAre;

/// Refuses every allocation.
class FullMemoryManager : public test::FakeMemoryManager {
public:
    using test::FakeMemoryManager::Allocate;

    // An override named Allocate hides base overloads of that name, so the using-declaration above
    // is needed to keep them callable on this class.
    uint64_t Allocate(uint64_t, dla::MemoryMap::BufferType, dla::MemoryMap::MemoryType,
                      const dla::CompiledResult*) override {
        return dla::MemoryMap::kNoHandle;
    }
};

class CommandBufferTest : public ::testing::Test {
protected:
    CommandBufferTest() {
        ci::CIBuilder builder(layers.GetContext(), list);
        qir::Tensor* input = layers.Activation(DataType::Int8, {1, 4, 4, 8});
        // Each convolution reads the result of the one before it, so the list holds three commands
        // in layer order.
        for (int index = 0; index < 3; ++index) {
            qir::Conv2DLayer* const conv = layers.Conv(input, DataType::Int8);
            builder.LowerQIR(conv, input);
            input = conv->GetResult(0);
        }
    }

    // Declared before the list, and so destroyed after it: the layers and tensors outlive the
    // commands that point to them.
    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
};

TEST_F(CommandBufferTest, NumbersTheCommandsAndZeroesAllButTheirIdentifiers) {
    test::FakeMemoryManager memory;
    // Takes a handle first, so that the buffer has to come back with the next one and a fixed or
    // default handle would fail the test.
    const uint64_t earlier = memory.Allocate(16, dla::MemoryMap::BufferType::Static,
                                             dla::MemoryMap::MemoryType::DRAM, nullptr);
    auto pass = ci::CIPass::Create<ci::CommandBufferAllocPass>(memory);
    ASSERT_TRUE(pass->Run(list));

    const CommandBuffer* buffer = list.GetCommandBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetDeviceHandle(), earlier + 1);
    ASSERT_EQ(buffer->GetCommands().size(), 3u);
    // The commands lie directly in the host memory behind the handle; a copy would have another
    // address.
    EXPECT_EQ(static_cast<void*>(buffer->GetCommands().data()),
              memory.GetHostPtr(buffer->GetDeviceHandle()));
    uint32_t index = 0;
    for (const ci::CommandInfo& info : list) {
        EXPECT_EQ(info.mCommandIdx, index);
        EXPECT_EQ(&info.GetCommand(), &buffer->GetCommands()[index]);
        // Indices count from 0 but identifiers from 1: the third command has index 2 and SwcmdId
        // 3. Comparing whole commands also proves that the other registers are still zero.
        Command expected;
        expected.SetRegister(RegId::SwcmdId, index + 1);
        EXPECT_EQ(info.GetCommand(), expected);
        ++index;
    }
}

TEST_F(CommandBufferTest, AFailedAllocationIsReportedByTheBufferAndThePass) {
    FullMemoryManager memory;
    test::LogCapture capture;
    auto pass = ci::CIPass::Create<ci::CommandBufferAllocPass>(memory);

    EXPECT_FALSE(pass->Run(list));
    EXPECT_EQ(list.GetCommandBuffer(), nullptr);
    EXPECT_FALSE(list.front().IsCommandAllocated());
    // One failure gives two equal lines, the first from the buffer and the second from the pass.
    EXPECT_THAT(capture.Lines(), ElementsAre("ERROR: Fail to allocate command buffer",
                                             "ERROR: Fail to allocate command buffer"));
}

/// The least command that the verifier takes: every extent and tile count 1, ending its layer.
Command Least(uint32_t identifier) {
    Command command;
    for (const RegFieldId field :
         {RegFieldId::InputActiHSize, RegFieldId::InputActiCSize, RegFieldId::OutputActiNSize,
          RegFieldId::OutputActiOhSize, RegFieldId::OutputActiOwSize, RegFieldId::OutputActiKSize,
          RegFieldId::TileCntX, RegFieldId::TileCntY, RegFieldId::TileCntZ,
          RegFieldId::TileCntBatch, RegFieldId::TileCntS, RegFieldId::LayerEnd}) {
        command.Set(field, 1);
    }
    command.Set(RegFieldId::SwcmdId, identifier);
    return command;
}

TEST(CommandBufferVerifyTest, StopsAtTheFirstCommandThatFails) {
    std::vector<Command> commands = {Least(1), Least(2), Least(3)};
    const CommandBuffer buffer(commands, 1);
    // A buffer without commands passes, as there is nothing that could fail.
    EXPECT_TRUE(CommandBuffer({}, 1).Verify());
    EXPECT_TRUE(buffer.Verify());

    // A gap in the identifiers.
    commands[2].Set(RegFieldId::SwcmdId, 7);
    // The identifiers are now 1, 2, 7 where 3 is due.
    EXPECT_FALSE(buffer.Verify());

    // A command that breaks a rule of its own: the first of two such is the only one reported.
    commands[2].Set(RegFieldId::SwcmdId, 3);
    commands[1].Set(RegFieldId::TileCntX, 0);
    commands[2].Set(RegFieldId::TileCntX, 0);
    // Capturing starts only here, so the failure provoked above adds no line.
    test::LogCapture capture;
    EXPECT_FALSE(buffer.Verify());
    // Identifier 2 belongs to commands[1]. The equally broken commands[2] is never reached, or a
    // second line would follow.
    EXPECT_THAT(capture.Lines(), ElementsAre("ERROR: Fail SwcmdId is 2"));
}

TEST(CommandBufferDumpTest, DumpsWriteNothing) {
    std::vector<Command> commands = {Least(1), Least(2), Least(3)};
    std::ostringstream stream;
    CommandBuffer(commands, 1).Dump(stream);
    commands[0].DumpRaw(stream);
    commands[0].DumpPretty(stream);
    stream << RegId::SwcmdId << RegFieldId::TileCntX;
    EXPECT_EQ(stream.str(), "");
    // The stream is empty because nothing was written, not because it had failed and dropped the
    // output.
    EXPECT_TRUE(stream.good());
}

}  // namespace
}  // namespace qavren::krix::V1_X
