/*
 * Checks the flow registers that FlowEngineImpl writes for single layers, fused composites and
 * fused pairs of commands. A test builds layers, lowers them into the command list, allocates the
 * command buffer and runs BuildFor on the commands, then reads the registers back. The order
 * matters: fusion flags and preset registers must be in place before BuildFor runs. Expected
 * values depend on a command's place in the list as well as on its layer, since neighbours decide
 * the handshakes. A derived fixture repeats the setup for an older target.
 */
#include "qavren/proprietary/krix/codegen/FlowEngine.h"

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "tests/dla/FakeMemoryManager.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;

// GeneralCtrl0 of every command: the AXI burst length and the three waits.
constexpr uint32_t kWaits = 0xF000'0000;
// Expected on commands that store their result; the head of a fused pair goes without it.
constexpr uint32_t kLayerEnd = 1u << 12;
// GeneralCtrl1: eight cycles a block, and the two interrupt handshakes.
constexpr uint32_t kMinCycle = 8u << 26;
// A command with a successor signals, and one with a predecessor waits, except that the second
// command of a fused pair does not wait.
constexpr uint32_t kSignalDone = 1u << 15;
constexpr uint32_t kWaitDone = 1u << 16;

// Owns the layers, the command list and the memory behind the commands. Members are initialised in
// declaration order, so layers and list must stay above builder, which is constructed from both,
// and layers above input.
class FlowEngineTest : public ::testing::Test {
protected:
    // The target is fixed when the list is built, so a test for another target needs a derived
    // fixture that passes its own kind.
    explicit FlowEngineTest(compiler::TargetId::Kind kind = compiler::TargetId::KRIX_2_1)
        : list(kind) {}

    // The reference is to the lowered command, so a test can still set its fusion flags before
    // encoding. The builder's result is dereferenced unchecked, so the layer must be one that
    // lowers to a command.
    ci::CommandInfo& Lower(qir::Layer* layer, qir::Tensor* input) {
        return *builder.LowerQIR(layer, input);
    }

    // The input's data type is handed on to the layer, so an unsigned input gives a convolution
    // set up with the unsigned type.
    qir::Conv2DLayer* Conv(qir::Tensor* input) {
        return layers.Conv(input, input->GetShape().GetDataType());
    }

    qir::Layer* ReLU(qir::Tensor* input) {
        return layers.Make<qir::ReLULayer>(input->GetShape(), input);
    }

    qir::Layer* MaxPool(qir::Tensor* input) {
        return layers.Make<qir::MaxPool2DLayer>(input->GetShape(), input, NNSize{1, 1},
                                                NNSize{1, 1}, NNPadding{});
    }

    /// Allocates the commands and encodes the flow of each.
    void Encode() {
        // The buffer is allocated from the list as it stands, so all lowering has to come first.
        // BuildFor needs it, as it writes to the allocated commands.
        list.SetCommandBuffer(CommandBuffer::Allocate(memory, list));
        for (const ci::CommandInfo& info : list) {
            // A composite goes to the overload that takes the fused layer as a whole; other layers
            // are passed as the command's own layer.
            if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(info.mLayer)) {
                FlowEngineImpl::BuildFor(info, *composite);
            } else {
                FlowEngineImpl::BuildFor(info, info.GetLayer());
            }
        }
    }

    test::KrixLayers layers;
    test::FakeMemoryManager memory;
    ci::CommandInfoList list;
    ci::CIBuilder builder{layers.GetContext(), list};
    qir::Tensor* input = layers.Activation(DataType::Int8, {1, 4, 4, 8});
};

TEST_F(FlowEngineTest, ChainsAConvolutionToTheStoreAndWaitsForItsNeighbours) {
    qir::Tensor* tensor = input;
    for (int index = 0; index < 3; ++index) {
        qir::Conv2DLayer* const conv = Conv(tensor);
        Lower(conv, tensor);
        tensor = conv->GetResult(0);
    }
    Encode();

    // By position in the list: the first command has nobody to wait for, the middle one does both,
    // and the last has nobody to signal.
    const uint32_t handshakes[] = {kSignalDone, kSignalDone | kWaitDone, kWaitDone};
    uint32_t index = 0;
    for (const ci::CommandInfo& info : list) {
        const Command& command = info.GetCommand();
        EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl0), kWaits | kLayerEnd);
        EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl1), kMinCycle | handshakes[index]);
        EXPECT_EQ(command.GetRegister(RegId::CblFunc), 1u);
        EXPECT_EQ(command.GetRegister(RegId::SteFunc), 1u);
        EXPECT_EQ(command.GetRegister(RegId::SblFunc), 0u);
        // Signed 8-bit data: every two's-complement enable.
        EXPECT_EQ(command.GetRegister(RegId::ElwFunc), 0xC0u);
        EXPECT_EQ(command.GetRegister(RegId::PoolFunc1), 1u);
        EXPECT_EQ(command.GetRegister(RegId::ConvOption), 3u);
        EXPECT_EQ(command.GetRegister(RegId::Conv3Param), 0x6000u);
        // Bit 24 appears on the last command alone, so the end of the list shows here as well as
        // in the missing signal.
        EXPECT_EQ(command.GetRegister(RegId::TileCntInt), index == 2 ? 1u << 24 : 0u);
        ++index;
    }
}

TEST_F(FlowEngineTest, OrdersTheUnitsOfAFusedCommand) {
    struct Case {
        const char* name;
        uint32_t sblFunc;
        uint32_t eweFuncOrder;
        uint32_t poolEweOrder;
    };
    // The add reads input as a second operand beside the convolution's result, which is why this
    // case alone expects a nonzero SblFunc.
    qir::Conv2DLayer* const conv = Conv(input);
    qir::Tensor* const convolved = conv->GetResult(0);
    auto* const add =
        layers.Make<qir::ElementWiseAddLayer>(convolved->GetShape(), convolved, input);
    Lower(layers.Fuse({conv, add, ReLU(add->GetResult(0))}), input);

    qir::Conv2DLayer* const conv2 = Conv(input);
    qir::Layer* const relu = ReLU(conv2->GetResult(0));
    Lower(layers.Fuse({conv2, relu, MaxPool(relu->GetResult(0))}), input);

    qir::Conv2DLayer* const conv3 = Conv(input);
    qir::Layer* const pool = MaxPool(conv3->GetResult(0));
    Lower(layers.Fuse({conv3, pool, ReLU(pool->GetResult(0))}), input);
    Encode();

    // The rows must follow the order of the Lower calls above, since the loop steps through the
    // list beside them. PoolEweOrder tells the last two apart: 0 with the ReLU before the pool, 1
    // with it after.
    const Case kCases[] = {
        {"conv, add, relu", 3, 0, 0},
        {"conv, relu, pool", 0, 1, 0},
        {"conv, pool, relu", 0, 1, 1},
    };
    auto info = list.begin();
    for (const Case& test : kCases) {
        const Command& command = info->GetCommand();
        EXPECT_EQ(command.Get(RegFieldId::SblFunc), test.sblFunc) << test.name;
        EXPECT_EQ(command.Get(RegFieldId::EweFuncOrder), test.eweFuncOrder) << test.name;
        EXPECT_EQ(command.Get(RegFieldId::PoolEweOrder), test.poolEweOrder) << test.name;
        EXPECT_EQ(command.Get(RegFieldId::CblFunc), 1u) << test.name;
        ++info;
    }
}

TEST_F(FlowEngineTest, AFusedPairSharesTheHeadAndOnlyItsSecondStores) {
    qir::Conv2DLayer* const first = Conv(input);
    qir::Conv2DLayer* const second = Conv(first->GetResult(0));
    // Both flags are needed, one on each side of the pair, and they must be set before Encode
    // because the flow is derived from them.
    Lower(first, input).mFusedWithNext = 1;
    Lower(second, first->GetResult(0)).mFusedWithPrev = 1;
    Lower(ReLU(second->GetResult(0)), second->GetResult(0));
    Encode();

    const Command& head = list.front().GetCommand();
    // No layer end and no store: the head leaves both to the second command, yet it still signals.
    EXPECT_EQ(head.GetRegister(RegId::GeneralCtrl0), kWaits);
    EXPECT_EQ(head.GetRegister(RegId::SteFunc), 0u);
    EXPECT_EQ(head.GetRegister(RegId::GeneralCtrl1), kMinCycle | kSignalDone);

    const Command& tail = std::next(list.begin())->GetCommand();
    // CblFunc is 2 here, against 1 for a convolution that is not the second of a pair. The wait
    // bit is absent although a command precedes this one.
    EXPECT_EQ(tail.GetRegister(RegId::CblFunc), 2u);
    EXPECT_EQ(tail.GetRegister(RegId::GeneralCtrl1), kMinCycle | kSignalDone);
    EXPECT_EQ(tail.GetRegister(RegId::GeneralCtrl0), kWaits | kLayerEnd);

    // The ReLU reads one tensor through the shared-buffer loader and ends the list.
    const Command& last = list.back().GetCommand();
    EXPECT_EQ(last.GetRegister(RegId::SblFunc), 1u);
    EXPECT_EQ(last.GetRegister(RegId::CblFunc), 0u);
    EXPECT_EQ(last.GetRegister(RegId::GeneralCtrl1), kMinCycle | kWaitDone);
}

TEST_F(FlowEngineTest, UnsignedDataLeavesTheEnablesAndDataMovementSetsTheCommandType) {
    qir::Tensor* const unsignedInput =
        layers.Activation(DataType(DataType::UInt8, true, true), {1, 4, 4, 8});
    Lower(Conv(unsignedInput), unsignedInput);
    Lower(layers.Make<qir::ReshapeLayer>(qir::Shape(DataType::Int8, {1, 1, 16, 8}), input), input);
    // Encode is not used here because the registers below have to be preset between allocation and
    // BuildFor.
    list.SetCommandBuffer(CommandBuffer::Allocate(memory, list));
    Command& command = list.front().GetCommand();
    command.SetRegister(RegId::ConvOption, 0x0400'0000);
    command.SetRegister(RegId::Conv3Param, 0x0000'0001);
    FlowEngineImpl::BuildFor(list.front(), list.front().GetLayer());
    FlowEngineImpl::BuildFor(list.back(), list.back().GetLayer());

    // The preset bits survive and nothing is added to them, whereas signed data sets 3 in
    // ConvOption and 0x6000 in Conv3Param. BuildFor must therefore leave bits it does not own
    // alone.
    EXPECT_EQ(command.GetRegister(RegId::ConvOption), 0x0400'0000u);
    EXPECT_EQ(command.GetRegister(RegId::Conv3Param), 1u);
    EXPECT_EQ(command.GetRegister(RegId::PoolFunc1), 0u);
    EXPECT_EQ(command.GetRegister(RegId::ElwFunc), 0u);
    // 0x2AA is bits 1, 3, 5, 7 and 9, which the signed convolutions do not set. The signal bit is
    // there because the reshape follows.
    EXPECT_EQ(command.GetRegister(RegId::GeneralCtrl1), kMinCycle | kSignalDone | 0x2AAu);

    const Command& reshape = list.back().GetCommand();
    // Bit 25 comes on top of the usual value for the reshape; the convolutions expect it clear.
    EXPECT_EQ(reshape.GetRegister(RegId::GeneralCtrl0), kWaits | kLayerEnd | (1u << 25));
    EXPECT_EQ(reshape.GetRegister(RegId::SblFunc), 1u);
}

TEST_F(FlowEngineTest, RefusesWhatNoRuleCovers) {
    Lower(layers.Make<qir::FloorLayer>(input->GetShape(), input), input);
    // A composite inside a composite, so that the outer one meets a sub-op that is itself a
    // CompositeLayer.
    Lower(layers.Fuse({layers.Fuse({ReLU(input)})}), input);
    list.SetCommandBuffer(CommandBuffer::Allocate(memory, list));
    // The death statement runs in a child process, so the list is still intact for the second
    // check. The expected message is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(FlowEngineImpl::BuildFor(list.front(), list.front().GetLayer()),
                 "SanityChecker::VisitLayer\\(const qir::Layer &\\) unimplemented FloorLayer");
    EXPECT_DEATH(
        FlowEngineImpl::BuildFor(list.back(), *qir::cast<qir::CompositeLayer>(list.back().mLayer)),
        "Invalid sub-op:CompositeLayer");
}

// Runs the same fixture for KRIX_1_7, where bit 10 of GeneralCtrl1 depends on the convolution's
// dilation.
class OlderFlowEngineTest : public FlowEngineTest {
protected:
    OlderFlowEngineTest() : FlowEngineTest(compiler::TargetId::KRIX_1_7) {}
};

TEST_F(OlderFlowEngineTest, StartsEarlyUnlessTheConvolutionIsDilated) {
    Lower(Conv(input), input);
    auto* const dilated = layers.Make<qir::Conv2DLayer>(
        qir::Shape(DataType::Int8, {1, 4, 4, 8}), input,
        layers.Constant(DataType::Int8, {8, 3, 3, 8}), layers.Constant(DataType::Int32, {8}),
        NNSize{1, 1}, NNPadding{}, NNSize{2, 2});
    Lower(dilated, input);
    Encode();
    // Bit 10 is set for the plain convolution and clear for the one dilated by 2; the handshake
    // bits again follow from first and last place.
    EXPECT_EQ(list.front().GetCommand().GetRegister(RegId::GeneralCtrl1),
              kMinCycle | kSignalDone | (1u << 10));
    EXPECT_EQ(list.back().GetCommand().GetRegister(RegId::GeneralCtrl1), kMinCycle | kWaitDone);
}

}  // namespace
}  // namespace qavren::krix::V1_X
