/*
 * Lowers small graphs to command lists and checks which load, reshape, store and concatenation
 * commands the erasing passes take out, and which tensor and start coordinate the surviving
 * commands use afterwards. A test adds its layers and outputs to a Network, lowers it, chooses
 * pitches where the pass depends on strides, and runs the pass under test. It then compares the
 * length of the list, the operands of the commands and the maps from a tensor to its readers and
 * writers. A pass changes the list it runs on, so tests that loop over cases build a new Network
 * each time round.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>

#include "qavren/proprietary/krix/codegen/CalculatePitchPass.h"
#include "qavren/proprietary/krix/codegen/ConcatErasing.h"
#include "qavren/proprietary/krix/codegen/LoadStoreErasing.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"

namespace qavren::krix::V1_X::ci {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;

const DataType kSymInt8(DataType::Int8, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

// The same 0.5f and 0 go into all Int8 shapes, so tensors that take each other's place differ in
// their dimensions only.
Shape Int8(std::vector<uint32_t> dims) {
    return Shape(kSymInt8, qir::Dimensions(dims), 0.5f, 0);
}

/// A small graph lowered into command infos.
struct Network {
    // Inputs and outputs are numbered separately, both from 0 in the order of the calls.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }
    void Out(qir::Layer* layer) { graph.CreateOutput(layer->GetResult(0), outputs++, true); }

    // A 1x1 convolution with stride 1, which keeps height and width and changes only the channels:
    // 16 channels in and 8 out need a filter of [8, 1, 1, 16]. The parameter hides the member
    // counter of the same name; here it means the number of output channels.
    qir::Conv2DLayer* Conv(qir::Tensor* input, uint32_t outputs) {
        const uint32_t channels = input->GetShape().GetDimensions().GetLastSize();
        const ArrayRef<uint32_t> dims = input->GetShape().GetDimensions().GetDims();
        return builder.CreateConv2D(
            Int8({1, dims[1], dims[2], outputs}), input,
            qir::Constant::Create(context, Int8({outputs, 1, 1, channels}), 1.0f),
            qir::Constant::Create(context, Shape(kQuantInt32, {outputs}, 0.25f, 0), 0.0f), {1, 1},
            {}, {1, 1});
    }

    // The pass stays in a member because the list is handed out by reference through it. A second
    // call replaces the pass, so don't hold on to the list of an earlier call. Layers added after
    // the call are not in the list.
    CommandInfoList& Lower() {
        lowering = qir::Pass::Create<pass::LowerQirToCommandInfoPass>(TargetId::KRIX_2_1);
        EXPECT_TRUE(lowering->RunOnGraph(graph));
        return lowering->GetCommandInfoList();
    }

    template <typename P>
    bool RunPass(CommandInfoList& list) {
        // Serves passes that are created without arguments; CalculatePitchPass needs the options
        // and is therefore created directly.
        return CIPass::Create<P>()->Run(list);
    }

    /// Lowered, with the pitch of every tensor chosen.
    CommandInfoList& LowerWithPitches() {
        CommandInfoList& list = Lower();
        EXPECT_TRUE(CIPass::Create<CalculatePitchPass>(options)->Run(list));
        return list;
    }

    // Gives the first command of the layer, or null once none is left. Callers that dereference
    // the result at once rely on the command having survived the pass.
    static const CommandInfo* CommandOf(const CommandInfoList& list, const qir::Layer* layer) {
        for (const CommandInfo& info : list) {
            if (info.mLayer == layer) {
                return &info;
            }
        }
        return nullptr;
    }

    // The order of the members matters: the context makes the module, the module the graph, and
    // the graph the builder. Destruction runs backwards, so the lowering pass goes before the
    // graph it worked on.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
    uint64_t outputs = 0;
    compiler::CompilerOptions options;
    std::unique_ptr<pass::LowerQirToCommandInfoPass> lowering;
};

// Tests with a single graph use the inherited Network directly; those that loop leave its graph
// empty and build their own.
class ErasingTest : public ::testing::Test, protected Network {};

struct LoadCase {
    const char* what;
    // The channel at which the load starts in its 16-channel source.
    uint32_t offset;
    // Output channels of the convolution that reads the load, which decide together with the
    // offset whether the load can go.
    uint32_t convOutputs;
    bool isVolatile;
    bool erased;
};

// clang-format off
const LoadCase kConvLoadCases[] = {
    {"an even offset into 8 channels",       4, 8, false, true},
    {"an odd 8-bit offset",                  3, 8, false, false},
    {"an even offset into 4 channels",       4, 4, false, false},
    {"a volatile load",                      0, 8, true,  false},
    {"no offset",                            0, 4, false, true},
};
// clang-format on

TEST_F(ErasingTest, ALoadIntoAConvolutionIsReadInPlaceWhereTheOffsetAllows) {
    // With 8 output channels, offset 4 is taken over by the convolution and the odd offset 3 is
    // not. With 4 output channels offset 4 is refused but offset 0 accepted, so the channel count
    // matters only when there is an offset. The volatile load stays even at offset 0, where
    // nothing else stands in its way.
    for (const LoadCase& c : kConvLoadCases) {
        SCOPED_TRACE(c.what);
        Network fresh;
        qir::Tensor* input = fresh.In(Int8({1, 4, 4, 16}));
        qir::LoadLayer* load =
            fresh.builder.CreateLoad(Int8({1, 4, 4, 8}), input, NNTesseract{0, 0, 0, c.offset},
                                     NNMultiplier{1, 1, 1}, c.isVolatile);
        qir::Conv2DLayer* conv = fresh.Conv(load->GetResult(0), c.convOutputs);
        fresh.Out(conv);
        CommandInfoList& list = fresh.Lower();
        ASSERT_EQ(list.size(), 2U);
        // The pass also returns true when it erases nothing, so only the length of the list tells
        // the cases apart.
        EXPECT_TRUE(fresh.RunPass<LoadEliminationPass>(list));
        ASSERT_EQ(list.size(), c.erased ? 1U : 2U);
        const CommandInfo* command = CommandOf(list, conv);
        ASSERT_NE(command, nullptr);
        const IOTensor& read = command->GetIOTensor(IORole::Input);
        EXPECT_EQ(read.mTensor, c.erased ? input : load->GetResult(0));
        // The offset of the erased load moves into the start coordinate of the reader. While the
        // load stays, the convolution reads the load's result from its beginning.
        EXPECT_EQ(read.mStartCoord.c, c.erased ? c.offset : 0U);
        // One reader in either case: the load command as long as it exists, the convolution once
        // it is gone.
        EXPECT_EQ(list.GetLoadCIs(input).size(), 1U);
        // The load's result loses its last reader exactly when the load is erased; a stale entry
        // would point later passes at the wrong tensor.
        EXPECT_TRUE(list.GetLoadCIs(load->GetResult(0)).empty() == c.erased);
    }
}

// The add reads the load only as second operand, while the multiplication reads it in both roles.
// The load command may go only if all three uses can be moved to the source.
TEST_F(ErasingTest, ALoadReadAsSecondOperandGoesOnlyIntoElementWiseCommands) {
    const Shape shape = Int8({1, 4, 4, 16});
    qir::Tensor* source = In(shape);
    qir::Tensor* other = In(shape);
    qir::LoadLayer* load = builder.CreateLoad(shape, source, NNTesseract{});
    qir::Layer* add = builder.CreateElementWiseAdd(shape, other, load->GetResult(0));
    qir::Layer* square =
        builder.CreateElementWiseMul(shape, load->GetResult(0), load->GetResult(0));
    Out(add);
    Out(square);
    CommandInfoList& list = Lower();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_TRUE(RunPass<LoadEliminationPass>(list));
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(CommandOf(list, add)->GetIOTensor(IORole::SecondInput).mTensor, source);
    // Both operands of x * x read the source: no role is left on a tensor nobody writes.
    EXPECT_EQ(CommandOf(list, square)->GetIOTensor(IORole::Input).mTensor, source);
    EXPECT_EQ(CommandOf(list, square)->GetIOTensor(IORole::SecondInput).mTensor, source);
    // Two entries for three uses: the multiplication reads the source twice but is recorded once.
    EXPECT_EQ(list.GetLoadCIs(source).size(), 2U);
    EXPECT_TRUE(list.GetLoadCIs(load->GetResult(0)).empty());
}

// The counterpart of the test above: here the second operand is a single [1, 1, 1, 16] row of
// channels applied at all positions, and the load that cuts it out has to stay.
TEST_F(ErasingTest, ALoadReadAsSecondOperandOfAChannelWiseCommandStays) {
    const Shape shape = Int8({1, 4, 4, 16});
    qir::LoadLayer* load = builder.CreateLoad(Int8({1, 1, 1, 16}), In(shape), NNTesseract{});
    Out(builder.CreateChannelWiseAdd(shape, In(shape), load->GetResult(0)));
    CommandInfoList& list = Lower();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_TRUE(RunPass<LoadEliminationPass>(list));
    EXPECT_EQ(list.size(), 2U);
}

// The load takes channels 16 to 31 of 32. With a constant filter the convolution can start at
// channel 16 itself; with a filter that arrives as a graph input the load must stay.
TEST_F(ErasingTest, ALoadAtAChannelOffsetStaysInFrontOfARunTimeDepthwiseFilter) {
    for (const bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "run-time filter" : "constant filter");
        Network net;
        const Shape part = Int8({1, 4, 4, 16});
        qir::LoadLayer* load =
            net.builder.CreateLoad(part, net.In(Int8({1, 4, 4, 32})), NNTesseract{0, 0, 0, 16});
        qir::Tensor* filter = dynamic
                                  ? static_cast<qir::Tensor*>(net.In(Int8({1, 1, 1, 16})))
                                  : qir::Constant::Create(net.context, Int8({1, 1, 1, 16}), 1.0f);
        net.Out(net.builder.CreateDepthwiseConv2D(
            part, load->GetResult(0), filter,
            qir::Constant::Create(net.context, Shape(kQuantInt32, {16}, 0.25f, 0), 0.0f), {1, 1},
            {}, {1, 1}));
        CommandInfoList& list = net.Lower();
        // A load and a convolution in both rounds, as neither a constant nor a graph input gets a
        // command of its own.
        ASSERT_EQ(list.size(), 2U);
        EXPECT_TRUE(net.RunPass<LoadEliminationPass>(list));
        EXPECT_EQ(list.size(), dynamic ? 2U : 1U);
    }
}

TEST_F(ErasingTest, AReshapeFoldsIntoItsOnlyWriter) {
    qir::Conv2DLayer* conv = Conv(In(Int8({1, 2, 2, 16})), 16);
    // Both shapes hold 64 elements, 2 x 2 x 16 and 1 x 4 x 16, so the convolution can write the
    // new shape itself.
    qir::ReshapeLayer* reshape = builder.CreateReshape(Int8({1, 1, 4, 16}), conv->GetResult(0));
    Out(builder.CreateReLU(Int8({1, 1, 4, 16}), reshape->GetResult(0)));
    CommandInfoList& list = Lower();
    // The convolution, the reshape and the ReLU, in this order.
    ASSERT_EQ(list.size(), 3U);
    EXPECT_TRUE(RunPass<ReshapeErasingPass>(list));
    ASSERT_EQ(list.size(), 2U);
    const CommandInfo& writer = *CommandOf(list, conv);
    EXPECT_EQ(writer.GetIOTensor(IORole::Output).mTensor, reshape->GetResult(0));
    // The convolution still computes [1, 2, 2, 16]; mStoreShape carries the shape in which the
    // result is written.
    EXPECT_EQ(writer.mStoreShape, CommandShape(Int8({1, 1, 4, 16})));
    ASSERT_EQ(list.GetStoreCIs(reshape->GetResult(0)).size(), 1U);
    EXPECT_EQ(list.GetStoreCIs(reshape->GetResult(0)).front(), &writer);
    // The store map has to follow the output: the writer is now listed under the reshaped tensor
    // and no longer under its own result.
    EXPECT_TRUE(list.GetStoreCIs(conv->GetResult(0)).empty());
}

// Rows of 4 x 16 and rows of 2 x 16 without gaps put the same 128 bytes in the same order, so the
// reader can use the convolution's result directly. That holds only while the reshape writes its
// own result: once it writes into another tensor, it is what brings the bytes there.
TEST_F(ErasingTest, AReshapeThatMovesNoByteLeavesBothOperandsOfItsReaderOnItsInput) {
    for (const bool redirected : {false, true}) {
        SCOPED_TRACE(redirected ? "writing another tensor" : "writing its own result");
        Network net;
        qir::Conv2DLayer* conv = net.Conv(net.In(Int8({1, 2, 4, 16})), 16);
        qir::ReshapeLayer* reshape =
            net.builder.CreateReshape(Int8({1, 4, 2, 16}), conv->GetResult(0));
        qir::Layer* square = net.builder.CreateElementWiseMul(
            Int8({1, 4, 2, 16}), reshape->GetResult(0), reshape->GetResult(0));
        net.Out(net.builder.CreateReLU(Int8({1, 4, 2, 16}), square->GetResult(0)));
        CommandInfoList& list = net.LowerWithPitches();
        ASSERT_EQ(list.size(), 4U);
        // The reshape is the second command, after the convolution.
        CommandInfo& reshaped = *std::next(list.begin());
        if (redirected) {
            // As when an earlier pass let the reshape write into a concatenation's result.
            RedirectRole(list, reshaped, IORole::Output, square->GetResult(0));
        }
        EXPECT_TRUE(net.RunPass<ReshapeDisablePass>(list));
        if (redirected) {
            // The redirected reshape stays, and the checks below hold only for an erased one.
            EXPECT_EQ(list.size(), 4U);
            continue;
        }
        ASSERT_EQ(list.size(), 3U);
        const CommandInfo& reader = *CommandOf(list, square);
        EXPECT_EQ(reader.GetIOTensor(IORole::Input).mTensor, conv->GetResult(0));
        EXPECT_EQ(reader.GetIOTensor(IORole::SecondInput).mTensor, conv->GetResult(0));
        // The multiplication replaces the reshape as the only reader, and again counts once for
        // its two roles.
        EXPECT_EQ(list.GetLoadCIs(conv->GetResult(0)).size(), 1U);
        EXPECT_TRUE(list.GetLoadCIs(reshape->GetResult(0)).empty());
    }
}

TEST_F(ErasingTest, AReaderOfPartOfARemovedReshapeReadsTheSameBytesOfItsInput) {
    // Half precision: the start moves by bytes of two. The reader's view begins at row 1,
    // column 1 of the reshaped [1, 4, 2, 16]: element (1 * 2 + 1) * 16 = 48, which in the
    // input's [1, 2, 4, 16] rows of 4 * 16 elements is row 0, column 48 / 16 = 3, channel 0.
    const auto half = [](std::vector<uint32_t> dims) {
        return Shape(DataType::Float16, qir::Dimensions(dims));
    };
    // Built by hand because the Conv helper makes Int8 shapes only.
    qir::Conv2DLayer* conv =
        builder.CreateConv2D(half({1, 2, 4, 16}), In(half({1, 2, 4, 16})),
                             qir::Constant::Create(context, half({16, 1, 1, 16}), 1.0f),
                             qir::Constant::Create(context, half({16}), 0.0f), {1, 1}, {}, {1, 1});
    qir::ReshapeLayer* reshape = builder.CreateReshape(half({1, 4, 2, 16}), conv->GetResult(0));
    qir::LoadLayer* part =
        builder.CreateLoad(half({1, 2, 1, 16}), reshape->GetResult(0), NNTesseract{0, 1, 1, 0});
    qir::Layer* relu = builder.CreateReLU(half({1, 2, 1, 16}), part->GetResult(0));
    Out(relu);
    CommandInfoList& list = Lower();
    ASSERT_EQ(list.size(), 4U);
    // Removing the load first leaves the ReLU with a start inside the reshaped tensor. This is the
    // coordinate that the later pass has to translate; without this step the ReLU would read a
    // tensor of its own from the beginning.
    EXPECT_TRUE(RunPass<LoadEliminationPass>(list));
    ASSERT_EQ(list.size(), 3U);
    ASSERT_EQ(CommandOf(list, relu)->GetIOTensor(IORole::Input).mStartCoord,
              (NNTesseract{0, 1, 1, 0}));
    ASSERT_TRUE(CIPass::Create<CalculatePitchPass>(options)->Run(list));
    // Pitches are given as width, height, channels, so [1, 2, 4, 16] has {4, 2, 16} and the
    // reshaped [1, 4, 2, 16] has {2, 4, 16}. Neither has padding, which the calculation at the top
    // of this test depends on.
    ASSERT_EQ(list.DCheckGetTensorPitch(conv->GetResult(0)), (qir::Pitch{4, 2, 16}));
    ASSERT_EQ(list.DCheckGetTensorPitch(reshape->GetResult(0)), (qir::Pitch{2, 4, 16}));
    EXPECT_TRUE(RunPass<ReshapeDisablePass>(list));
    ASSERT_EQ(list.size(), 2U);
    const IOTensor& read = CommandOf(list, relu)->GetIOTensor(IORole::Input);
    EXPECT_EQ(read.mTensor, conv->GetResult(0));
    // Element 48 is byte 96 at two bytes each. Mixing up bytes and elements would end in another
    // column.
    EXPECT_EQ(read.mStartCoord, (NNTesseract{0, 0, 3, 0}));
}

TEST_F(ErasingTest, TheWritersOfAStoreWriteItsPlacesThemselvesUnlessReadElsewhere) {
    for (const bool readTwice : {false, true}) {
        SCOPED_TRACE(readTwice ? "the second result read elsewhere too" : "each result stored");
        Network net;
        qir::Tensor* input = net.In(Int8({1, 4, 4, 16}));
        qir::Conv2DLayer* first = net.Conv(input, 16);
        qir::Conv2DLayer* second = net.Conv(input, 16);
        // The two results go side by side along the channels, the first into channels 0 to 15 and
        // the second into 16 to 31.
        qir::StoreLayer* store = net.builder.CreateStore(
            Int8({1, 4, 4, 32}), {first->GetResult(0), second->GetResult(0)},
            {NNTesseract{}, NNTesseract{0, 0, 0, 16}},
            {NNMultiplier{1, 1, 1}, NNMultiplier{1, 1, 1}});
        net.Out(store);
        if (readTwice) {
            // A second reader of the second result. If that convolution wrote into the store's
            // result instead, the ReLU would read a tensor without a writer.
            net.Out(net.builder.CreateReLU(Int8({1, 4, 4, 16}), second->GetResult(0)));
        }
        CommandInfoList& list = net.LowerWithPitches();
        // The store gives one command for each tensor it takes: two convolutions and two stores
        // make 4, and the ReLU makes 5.
        ASSERT_EQ(list.size(), readTwice ? 5U : 4U);
        EXPECT_TRUE(net.RunPass<StoreLayerErasingPass>(list));
        // Each stored tensor is decided on its own: with the extra reader only the first store
        // command goes, otherwise both go.
        ASSERT_EQ(list.size(), readTwice ? 4U : 2U);
        const IOTensor& written = CommandOf(list, first)->GetIOTensor(IORole::Output);
        EXPECT_EQ(written.mTensor, store->GetResult(0));
        EXPECT_TRUE(written.mStartCoord.IsZero());
        const IOTensor& kept = CommandOf(list, second)->GetIOTensor(IORole::Output);
        EXPECT_EQ(kept.mTensor, readTwice ? second->GetResult(0) : store->GetResult(0));
        // A convolution that takes over the store also takes over its place, here channel 16.
        EXPECT_EQ(kept.mStartCoord, readTwice ? NNTesseract{} : (NNTesseract{0, 0, 0, 16}));
        // Two writers either way: both convolutions, or the first one and the store command that
        // was kept.
        EXPECT_EQ(list.GetStoreCIs(store->GetResult(0)).size(), 2U);
    }
}

// The reshape turns [1, 2, 2, 8] into [1, 2, 4, 4], and the load then copies all of it. For the
// volatile load the pass lets the reshape write the load's result directly; the other load is left
// as it is.
TEST_F(ErasingTest, AVolatileLoadOfAReshapeToFewChannelsGivesItsPlaceToTheReshape) {
    for (const bool isVolatile : {true, false}) {
        SCOPED_TRACE(isVolatile ? "volatile" : "not volatile");
        Network net;
        qir::Conv2DLayer* conv = net.Conv(net.In(Int8({1, 2, 2, 8})), 8);
        qir::ReshapeLayer* reshape =
            net.builder.CreateReshape(Int8({1, 2, 4, 4}), conv->GetResult(0));
        qir::LoadLayer* load =
            net.builder.CreateLoad(Int8({1, 2, 4, 4}), reshape->GetResult(0), NNTesseract{},
                                   NNMultiplier{1, 1, 1}, isVolatile);
        net.Out(net.builder.CreateReLU(Int8({1, 2, 4, 4}), load->GetResult(0)));
        CommandInfoList& list = net.LowerWithPitches();
        ASSERT_EQ(list.size(), 4U);
        EXPECT_TRUE(net.RunPass<RemoveRedundantLoadAfterReshapePass>(list));
        ASSERT_EQ(list.size(), isVolatile ? 3U : 4U);
        const IOTensor& written = CommandOf(list, reshape)->GetIOTensor(IORole::Output);
        EXPECT_EQ(written.mTensor, isVolatile ? load->GetResult(0) : reshape->GetResult(0));
        // The load's result has one writer in both rounds, either the load or the reshape that
        // replaced it.
        EXPECT_EQ(list.GetStoreCIs(load->GetResult(0)).size(), 1U);
    }
}

TEST_F(ErasingTest, AFoldedFlattenOfUnalignedChannelsIsKept) {
    // 24 channels are stored 32 apart; only the folded reshape writes them densely.
    for (const uint32_t channels : {24U, 32U}) {
        SCOPED_TRACE(channels);
        Network net;
        qir::Conv2DLayer* conv = net.Conv(net.In(Int8({1, 4, 4, 16})), channels);
        // The 4 x 4 positions are flattened together with the channels: 16 x 24 = 384 and 16 x 32
        // = 512 elements.
        qir::ReshapeLayer* flat =
            net.builder.CreateReshape(Int8({1, 16 * channels}), conv->GetResult(0));
        net.Out(net.builder.CreateReLU(Int8({1, 16 * channels}), flat->GetResult(0)));
        CommandInfoList& list = net.Lower();
        EXPECT_TRUE(net.RunPass<ReshapeErasingPass>(list));
        // The reshape has been folded, which leaves the convolution and the ReLU.
        ASSERT_EQ(list.size(), 2U);
        ASSERT_TRUE(CIPass::Create<CalculatePitchPass>(net.options)->Run(list));
        // Here the pass finds no reshape command to erase. What it may drop is the store shape
        // that the fold left on the convolution.
        EXPECT_TRUE(net.RunPass<ReshapeDisablePass>(list));
        const CommandInfo& writer = *CommandOf(list, conv);
        // For 24 channels the store shape must survive, with the flat [1, 384] seen at rank four.
        // For 32 the plain layout already has the wanted order, so the shape returns to its empty
        // default.
        EXPECT_EQ(writer.mStoreShape,
                  channels == 24 ? CommandShape(Int8({1, 1, 1, 384})) : CommandShape());
        if (channels == 32) {
            EXPECT_EQ(writer.GetIOTensor(IORole::Output).mPitch.mStrides, (qir::Pitch{4, 4, 32}));
        }
    }
}

TEST_F(ErasingTest, AReshapeOfATensorReadTwiceStays) {
    qir::Conv2DLayer* conv = Conv(In(Int8({1, 2, 2, 16})), 16);
    Out(builder.CreateReshape(Int8({1, 1, 4, 16}), conv->GetResult(0)));
    // This second reader wants the tensor in its old shape, so the convolution can't write the
    // reshaped one instead.
    Out(builder.CreateReLU(Int8({1, 2, 2, 16}), conv->GetResult(0)));
    CommandInfoList& list = Lower();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_TRUE(RunPass<ReshapeErasingPass>(list));
    EXPECT_EQ(list.size(), 3U);
}

// The convolutions write 20 and 12 channels, which lie next to each other in the 32 of the result.
// The second therefore starts at channel 20.
TEST_F(ErasingTest, TheProducersOfAConcatenationWriteIntoItsResult) {
    qir::Tensor* input = In(Int8({1, 4, 4, 8}));
    qir::Conv2DLayer* wide = Conv(input, 20);
    qir::Conv2DLayer* narrow = Conv(input, 12);
    qir::ConcatLayer* concat =
        builder.CreateConcat(Int8({1, 4, 4, 32}), {wide->GetResult(0), narrow->GetResult(0)}, 3);
    Out(concat);
    CommandInfoList& list = LowerWithPitches();
    // A concatenation gives one command for each input, so two convolutions and two such commands
    // make 4.
    ASSERT_EQ(list.size(), 4U);
    EXPECT_TRUE(RunPass<ConcatErasingPass>(list));
    ASSERT_EQ(list.size(), 2U);
    const qir::Tensor* result = concat->GetResult(0);
    for (const auto& [layer, start] : {std::pair{wide, 0U}, std::pair{narrow, 20U}}) {
        const IOTensor& written = CommandOf(list, layer)->GetIOTensor(IORole::Output);
        EXPECT_EQ(written.mTensor, result);
        EXPECT_EQ(written.mStartCoord, (NNTesseract{0, 0, 0, start}));
        // A producer has to step with the pitch of the whole result. With the pitch of its own 20
        // or 12 channels it would write over its neighbour's.
        EXPECT_EQ(written.mPitch.mStrides, list.DCheckGetTensorPitch(result));
    }
    // The result now has both convolutions as writers, and the tensors they wrote before have
    // none.
    EXPECT_EQ(list.GetStoreCIs(result).size(), 2U);
    EXPECT_TRUE(list.GetStoreCIs(wide->GetResult(0)).empty());
}

TEST_F(ErasingTest, NestedConcatenationsAreErasedFromTheInside) {
    qir::Tensor* input = In(Int8({1, 4, 4, 8}));
    qir::Conv2DLayer* a = Conv(input, 16);
    qir::Conv2DLayer* b = Conv(input, 16);
    qir::Conv2DLayer* c = Conv(input, 16);
    qir::ConcatLayer* inner =
        builder.CreateConcat(Int8({1, 4, 4, 32}), {a->GetResult(0), b->GetResult(0)}, 3);
    qir::ConcatLayer* outer =
        builder.CreateConcat(Int8({1, 4, 4, 48}), {inner->GetResult(0), c->GetResult(0)}, 3);
    Out(outer);
    CommandInfoList& list = LowerWithPitches();
    // Three convolutions and two commands for each of the two concatenations.
    ASSERT_EQ(list.size(), 7U);
    EXPECT_TRUE(RunPass<ConcatErasingPass>(list));
    ASSERT_EQ(list.size(), 3U);
    // The starts add up over the levels: b lies at 16 inside the inner result, which starts at 0
    // in the outer one, and c follows the 32 inner channels.
    for (const auto& [layer, start] : {std::pair{a, 0U}, std::pair{b, 16U}, std::pair{c, 32U}}) {
        const IOTensor& written = CommandOf(list, layer)->GetIOTensor(IORole::Output);
        EXPECT_EQ(written.mTensor, outer->GetResult(0));
        EXPECT_EQ(written.mStartCoord.c, start);
    }
}

struct KeptConcatCase {
    const char* what;
    // Whether the first input is written by a reshape command rather than by a convolution.
    bool fromReshape;
    uint32_t axis;
    // Whether a ReLU reads the first input as well.
    bool sharedInput;
    // The number of commands the pass should remove, not the length of the list afterwards.
    size_t erased;
};

// clang-format off
const KeptConcatCase kConcatCases[] = {
    {"a reshape concatenated along H", true,  1, false, 0},
    {"a reshape concatenated along W", true,  2, false, 1},
    {"an input read twice",            false, 2, true,  0},
    {"an input read once",             false, 2, false, 1},
};
// clang-format on

TEST_F(ErasingTest, AConcatenationStaysWhereItsProducerCannotWriteInPlace) {
    // With a width of 1 the same part can be joined along H to [1, 8, 1, 16] or along W to [1, 4,
    // 2, 16].
    const Shape part = Int8({1, 4, 1, 16});
    for (const KeptConcatCase& k : kConcatCases) {
        SCOPED_TRACE(k.what);
        Network net;
        qir::Tensor* first =
            k.fromReshape
                ? net.builder
                      .CreateReshape(part, net.Conv(net.In(Int8({1, 2, 2, 16})), 16)->GetResult(0))
                      ->GetResult(0)
                : net.Conv(net.In(part), 16)->GetResult(0);
        if (k.sharedInput) {
            net.Out(net.builder.CreateReLU(part, first));
        }
        std::vector<uint32_t> dims{1, 4, 1, 16};
        dims[k.axis] *= 2;
        // The second input is a graph input that no command writes, so its concatenation command
        // always stays and at most one can be erased.
        net.Out(net.builder.CreateConcat(Int8(dims), {first, net.In(part)},
                                         static_cast<int32_t>(k.axis)));
        CommandInfoList& list = net.LowerWithPitches();
        const size_t before = list.size();
        EXPECT_TRUE(net.RunPass<ConcatErasingPass>(list));
        // The lists differ in length from case to case, as a reshape or a ReLU adds a command;
        // only the difference can be compared.
        EXPECT_EQ(before - list.size(), k.erased);
    }
}

// Looks up the factories that the passes have registered and creates a pass from each. A factory
// registered under the wrong slot would show as a pass name that differs from the name of the
// slot.
TEST_F(ErasingTest, TheErasingPassesTakeTheirPlacesInThePipeline) {
    const DeviceOptions deviceOptions{nullptr};
    HostDeviceMemoryManager manager{deviceOptions};
    const CIPassArguments arguments{TargetId::KRIX_2_1, manager, context, options, nullptr};
    for (const CIPassSlot slot : {CIPassSlot::LoadEliminationPass, CIPassSlot::ReshapeErasingPass,
                                  CIPassSlot::ConcatErasingPass, CIPassSlot::StoreLayerErasingPass,
                                  CIPassSlot::ReshapeDisablePass}) {
        const CIPassFactory factory = CIPassRegistry::Get().Find(slot);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(factory(arguments)->GetPassName(), GetCIPassName(slot));
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
