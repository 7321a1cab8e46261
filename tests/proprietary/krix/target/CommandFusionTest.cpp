// The rules of fusing neighbouring commands, over commands lowered by hand, and the register
// fix-up of fused pairs.

#include "qavren/proprietary/krix/target/CommandFusion.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/tiling/TileEncodeConfig.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/TilingBench.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X::ci {
namespace {

using qir::DataType;
using test::TilingBench;
using ::testing::HasSubstr;

/// Gives every tensor of the bench's commands a pitch of its own extents, channels padded to
/// `channelAlign`.
void SetPitches(TilingBench& bench, uint32_t channelAlign = 16) {
    // A tensor that two commands share is visited once for each of them. The pitch depends on the
    // shape and `channelAlign` alone, so both visits set the same value.
    for (const CommandInfo& command : bench.GetList()) {
        for (const IOTensor& view : command.mIOTensors) {
            // An empty view is passed over before its tensor is dereferenced below.
            if (view.IsEmpty()) {
                continue;
            }
            // The shape is brought to four dimensions first, so that W, H and C can be indexed
            // whatever the rank of the tensor.
            const qir::Dimensions dims =
                qir::Dimensions::NormalizeTo4D(view.mTensor->GetShape().GetDimensions());
            const uint32_t channels = dims[qir::Dimensions::C];
            // The channels are rounded up to a multiple of `channelAlign`: 4 channels become (4 +
            // 15) / 16 * 16 = 16 at the default, but stay (4 + 3) / 4 * 4 = 4 at an alignment of
            // 4. The cases about narrow intermediates depend on that second result.
            bench.GetList().SetTensorPitch(
                view.mTensor, {dims[qir::Dimensions::W], dims[qir::Dimensions::H],
                               (channels + channelAlign - 1) / channelAlign * channelAlign});
        }
    }
}

qir::Tensor* Out(const CommandInfo* command) {
    return TilingBench::Output(command);
}

/// Layers of no command, each keeping the shape of `in`: a 1 x 1 depthwise convolution, a
/// pointwise convolution, a sum with an input of its own and a rectifier.
qir::Layer* DepthwiseLayer(TilingBench& bench, qir::Tensor* in) {
    // The filter and bias are made for 16 channels, so `in` must have 16 as well. With a 1 x 1
    // window, unit stride and no padding the result can take the shape of `in` unchanged.
    return bench.Layers().Make<qir::DepthwiseConv2DLayer>(
        in->GetShape(), in, bench.Layers().Constant(DataType::Int8, {1, 1, 1, 16}),
        bench.Layers().Constant(DataType::Int32, {16}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
}

qir::Layer* PointwiseLayer(TilingBench& bench, qir::Tensor* in) {
    return bench.Layers().Make<qir::Conv2DLayer>(
        in->GetShape(), in, bench.Layers().Constant(DataType::Int8, {16, 1, 1, 16}),
        bench.Layers().Constant(DataType::Int32, {16}), NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
}

qir::Layer* SumLayer(TilingBench& bench, qir::Tensor* in) {
    // The second operand is always 8 x 8 x 16, so `in` must have that shape too.
    return bench.Layers().Make<qir::ElementWiseAddLayer>(in->GetShape(), in,
                                                         bench.Input({8, 8, 16}));
}

qir::Layer* ReluLayer(TilingBench& bench, qir::Tensor* in) {
    return bench.Layers().Make<qir::ReLULayer>(in->GetShape(), in);
}

/// The command of `layers` fused, reading `in`.
CommandInfo* Fused(TilingBench& bench, qir::Tensor* in, std::initializer_list<qir::Layer*> layers) {
    // The layers become a single command, which is why a pair built with this helper still takes
    // two places in the list. List them in data flow order, the first reading `in`.
    return bench.Lower(bench.Layers().Fuse(layers), in);
}

/// A 3 x 3 convolution into a pointwise one: a pair that fuses as it stands.
void ConvolutionIntoPointwise(TilingBench& bench) {
    // The padding of 1 keeps the first result at 8 x 8, since 8 - 3 + 2 + 1 = 8. Cases with an
    // `adjust` start from this pair, so their refusal can only come from the one field they
    // change.
    bench.Conv(Out(bench.Conv({8, 8, 16}, 16, {3, 3}, {1, 1}, {1, 1, 1, 1})), 16, {1, 1});
}

// One row of the table below: a pair to lower, an optional change to it, and the verdict expected.
// The defaults let a row stop after `fuses` when it needs neither its own alignment nor a change.
struct PairCase {
    const char* name;
    /// Lowers the pair, and whatever else the case needs, into the bench.
    void (*build)(TilingBench& bench);
    // Expected from both CanFuse and TryFuse, and mirrored in the fused marks and tile
    // configurations of the two commands.
    bool fuses;
    // Handed to SetPitches. The default pads narrow intermediates to 16 channels, so rows about
    // the byte step of an intermediate lower it to their own channel count.
    uint32_t channelAlign = 16;
    /// Changes the lowered pair after its pitches are set.
    void (*adjust)(CommandInfo& first, CommandInfo& second) = nullptr;
};

// clang-format off
const PairCase kPairs[] = {
    {"PointwiseAfterConvolution", ConvolutionIntoPointwise, true},
    {"SecondReader", [](TilingBench& b) {
         // The result of the first command has two readers. The third command would still need it
         // in memory if the first two were fused, so the pair is refused although it would fuse
         // without that reader.
         CommandInfo* first = b.Conv({8, 8, 16}, 16, {1, 1});
         b.Conv(Out(first), 16, {1, 1});
         b.Conv(Out(first), 8, {1, 1});
     }, false},
    // 4 channels of 8 bits step 4 bytes, of 16 bits 8; 8 channels of 16 bits step 16.
    {"FourChannels8Bit", [](TilingBench& b) {
         // With the default alignment the pitch would be padded to 16 channels, and the row would
         // no longer show a step of 4 bytes.
         b.Conv(Out(b.Conv({8, 8, 16}, 4, {1, 1})), 16, {1, 1});
     }, false, 4},
    {"FourChannelsHalf", [](TilingBench& b) {
         b.Conv(Out(b.Conv({8, 8, 16}, 4, {1, 1}, {1, 1}, {}, {1, 1}, DataType::Float16)), 16,
                {1, 1});
     }, false, 4},
    {"EightChannelsHalf", [](TilingBench& b) {
         // 8 channels of 2 bytes step 16 bytes, as much as 16 channels of 8 bits. The row differs
         // from the one above in channel count and alignment only, and that turns the verdict.
         b.Conv(Out(b.Conv({8, 8, 16}, 8, {1, 1}, {1, 1}, {}, {1, 1}, DataType::Float16)), 16,
                {1, 1});
     }, true, 8},
    {"DepthwiseFirst", [](TilingBench& b) {
         // A depthwise convolution may lead a pair; the next row shows that it may not follow.
         b.Conv(Out(b.Depthwise({8, 8, 16}, {3, 3}, {1, 1}, {1, 1, 1, 1})), 16, {1, 1});
     }, true},
    {"DepthwiseSecond", [](TilingBench& b) {
         CommandInfo* first = b.Conv({8, 8, 16}, 16, {1, 1});
         // The window is 1 x 1 with unit stride and no padding, so neither geometry nor padding
         // can explain the refusal: it comes from the depthwise layer standing second.
         b.Lower(b.Layers().Make<qir::DepthwiseConv2DLayer>(
                     Out(first)->GetShape(), Out(first),
                     b.Layers().Constant(DataType::Int8, {1, 1, 1, 16}),
                     b.Layers().Constant(DataType::Int32, {16}), NNSize{1, 1}, NNPadding{},
                     NNSize{1, 1}),
                 Out(first));
     }, false},
    {"SumThenStrideTwo", [](TilingBench& b) {
         // Stride 2 is the largest that these tables accept in the second command; the next row
         // goes one further.
         b.Conv(Out(b.Add({8, 8, 16})), 16, {2, 2}, {2, 2});
     }, true},
    {"SumThenStrideThree", [](TilingBench& b) {
         // The input is 9 x 9 so that 3 x 3 windows at stride 3 cover it exactly, (9 - 3) / 3 + 1
         // = 3, leaving the stride as the reason for the refusal.
         b.Conv(Out(b.Add({9, 9, 16})), 16, {3, 3}, {3, 3});
     }, false},
    {"ResizeThenWindowStride", [](TilingBench& b) {
         // A window of 2 at stride 2 reads each resized element once, because neighbouring windows
         // do not overlap.
         b.Conv(Out(b.Resize({4, 4, 16}, {8, 8}, false)), 16, {2, 2}, {2, 2});
     }, true},
    {"ResizeThenUnitStride", [](TilingBench& b) {
         // Only the stride differs from the row above. At stride 1 neighbouring 2 x 2 windows
         // share a row or column of the resized intermediate, and the pair is refused.
         b.Conv(Out(b.Resize({4, 4, 16}, {8, 8}, false)), 16, {2, 2}, {1, 1});
     }, false},
    // The pair tiler cannot start the second command's window inside its padding.
    {"PaddedSecond", [](TilingBench& b) {
         // Padding in the first command does not prevent fusing, as ConvolutionIntoPointwise
         // shows. Here it is the second whose first window begins at row and column -1 of the
         // intermediate.
         b.Conv(Out(b.Conv({8, 8, 16}, 16, {1, 1})), 16, {3, 3}, {1, 1}, {1, 1, 1, 1});
     }, false},
    {"UnrelatedCommands", [](TilingBench& b) {
         // The commands are neighbours in the list, but the second does not read what the first
         // writes, so there is no intermediate to keep out of memory.
         b.Conv({8, 8, 16}, 16, {1, 1});
         b.Conv({8, 8, 16}, 16, {1, 1});
     }, false},
    {"IntermediateIsAnOutput", [](TilingBench& b) {
         CommandInfo* first = b.Conv({8, 8, 16}, 16, {3, 3}, {1, 1}, {1, 1, 1, 1});
         b.Conv(Out(first), 16, {1, 1});
         // The output layer is made without being lowered, so the list still holds just the pair.
         // It makes the intermediate a result of the graph, which has to reach memory.
         b.Layers().Make<qir::OutputLayer>(Out(first));
     }, false},
    // Each condition on the views of the intermediate, broken alone in a pair that fuses.
    {"ReshapeFoldedIntoTheFirst", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo& first, CommandInfo&) { first.mStoreShape.mDataType = DataType::Int8; }},
    {"StoredWithAMultiplier", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo& first, CommandInfo&) {
         // This marks the storing side of the intermediate and the next row the loading side. A
         // multiplier on either view alone is enough to refuse the pair.
         first.GetIOTensor(IORole::Output).mPitch.mMultiplier.mWidth = 2;
     }},
    {"LoadedWithAMultiplier", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo&, CommandInfo& second) {
         second.GetIOTensor(IORole::Input).mPitch.mMultiplier.mChannel = 2;
     }},
    {"LoadedFromInside", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo&, CommandInfo& second) { second.GetIOTensor(IORole::Input).mStartCoord.h = 1; }},
    {"LoadedWithInvalidChannels", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo&, CommandInfo& second) { second.GetIOTensor(IORole::Input).mInvalidC = 1; }},
    {"LoadedWithInvalidColumns", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo&, CommandInfo& second) { second.GetIOTensor(IORole::Input).mInvalidX = 1; }},
    {"FirstLoadsInvalidColumns", ConvolutionIntoPointwise, false, 16,
     [](CommandInfo& first, CommandInfo&) { first.GetIOTensor(IORole::Input).mInvalidX = 1; }},
    {"FirstLoadsInvalidColumnsSecond", [](TilingBench& b) {
         // A sum leads this pair because it reads two activations and so has a SecondInput view to
         // mark. Without the mark the pair would resemble SumThenStrideTwo, which fuses.
         b.Conv(Out(b.Add({8, 8, 16})), 16, {1, 1});
     }, false, 16,
     [](CommandInfo& first, CommandInfo&) {
         first.GetIOTensor(IORole::SecondInput).mInvalidX = 1;
     }},
    // Commands of several layers, judged by their first layer and by what they hold.
    {"DepthwiseAndRectifierFirst", [](TilingBench& b) {
         qir::Tensor* in = b.Input({8, 8, 16});
         qir::Layer* depthwise = DepthwiseLayer(b, in);
         // The rectifier reads the result of the depthwise layer inside one command, and the
         // pointwise convolution then reads the result of that whole command.
         b.Conv(Out(Fused(b, in, {depthwise, ReluLayer(b, depthwise->GetResult(0))})), 16, {1, 1});
     }, true},
    {"SumAndRectifierFirst", [](TilingBench& b) {
         qir::Tensor* in = b.Input({8, 8, 16});
         qir::Layer* sum = SumLayer(b, in);
         // A sum may open a fused command. Set against the next two rows, this shows that the
         // presence of a sum is not what refuses them, but a sum that follows a convolution.
         b.Conv(Out(Fused(b, in, {sum, ReluLayer(b, sum->GetResult(0))})), 16, {1, 1});
     }, true},
    {"ConvolutionAndSumFirst", [](TilingBench& b) {
         qir::Tensor* in = b.Input({8, 8, 16});
         qir::Layer* conv = PointwiseLayer(b, in);
         // The sum brings an input of its own into a command that already begins with a
         // convolution, and such a command cannot lead a pair.
         b.Conv(Out(Fused(b, in, {conv, SumLayer(b, conv->GetResult(0))})), 16, {1, 1});
     }, false},
    {"DepthwiseAndSumFirst", [](TilingBench& b) {
         qir::Tensor* in = b.Input({8, 8, 16});
         qir::Layer* depthwise = DepthwiseLayer(b, in);
         // The depthwise layer could lead alone or with a rectifier, as earlier rows show; the sum
         // behind it changes the verdict.
         b.Conv(Out(Fused(b, in, {depthwise, SumLayer(b, depthwise->GetResult(0))})), 16, {1, 1});
     }, false},
    {"ConvolutionAndRectifierSecond", [](TilingBench& b) {
         // `in` is the result of the first command here, so the fused layers form the second
         // command of the pair.
         qir::Tensor* in = Out(b.Conv({8, 8, 16}, 16, {3, 3}, {1, 1}, {1, 1, 1, 1}));
         qir::Layer* conv = PointwiseLayer(b, in);
         Fused(b, in, {conv, ReluLayer(b, conv->GetResult(0))});
     }, true},
    {"ConvolutionAndSumSecond", [](TilingBench& b) {
         qir::Tensor* in = Out(b.Conv({8, 8, 16}, 16, {3, 3}, {1, 1}, {1, 1, 1, 1}));
         qir::Layer* conv = PointwiseLayer(b, in);
         // The counterpart of the row above with a sum in place of the rectifier: the second
         // command may not hold a sum behind its convolution either.
         Fused(b, in, {conv, SumLayer(b, conv->GetResult(0))});
     }, false},
};
// clang-format on

TEST(CommandFusionRules, FuseAPairOnlyWhereItsIntermediateNeverNeedsMemory) {
    const compiler::CompilerOptions options;
    for (const PairCase& test : kPairs) {
        SCOPED_TRACE(test.name);
        // Each row gets a bench of its own, so that the pair under test is at the front of the
        // list and nothing carries over from the previous row.
        TilingBench bench;
        test.build(bench);
        SetPitches(bench, test.channelAlign);
        // The pair is the first two commands of the list, so `build` must lower at least two and
        // put any further reader after them.
        CommandInfo& first = bench.GetList().front();
        CommandInfo& second = *std::next(bench.GetList().begin());
        // The change comes after SetPitches so that it has the last word on the pitches, which two
        // of the rows write into.
        if (test.adjust != nullptr) {
            test.adjust(first, second);
        }
        CommandFusionHelper helper(bench.GetList(), options);
        // CanFuse is asked while the pair carries no marks yet. TryFuse follows, and the marks and
        // configurations checked below are those it leaves behind.
        EXPECT_EQ(helper.CanFuse(first, second), test.fuses);
        EXPECT_EQ(helper.TryFuse(first, second), test.fuses);
        EXPECT_EQ(first.mFusedWithNext, test.fuses ? 1 : 0);
        EXPECT_EQ(second.mFusedWithPrev, test.fuses ? 1 : 0);
        // A fused pair carries the pair tiler's one configuration on each command.
        for (const CommandInfo* command : {&first, &second}) {
            // Nothing here tiles the commands beforehand, so a refused pair must still have no
            // configurations at all.
            EXPECT_EQ(command->mTileEncodeConfigs != nullptr, test.fuses);
            // EXPECT_EQ does not end the test when it fails, so the pointer is tested again before
            // it is dereferenced.
            if (command->mTileEncodeConfigs != nullptr) {
                EXPECT_EQ(command->mTileEncodeConfigs->mConfigs.size(), 1u);
            }
        }
    }
}

// Asks about one layer at a time, without a neighbour: CheckSingleOp<true> for the place of the
// first command, CheckSingleOp<false> for that of the second.
TEST(CommandFusionRules, TakeEachCommandAsTheFirstOrTheSecondOfAPair) {
    TilingBench bench;
    qir::Tensor* in = bench.Input({8, 8, 16});
    // Read by the Reshape case alone, whose result holds the same 9 x 9 x 16 elements.
    qir::Tensor* strided = bench.Input({9, 9, 16});
    // The result shape stays 8 x 8 whatever the stride, so the Conv2D cases differ in nothing but
    // their stride.
    const auto conv = [&](NNSize stride) {
        return bench.Layers().Make<qir::Conv2DLayer>(
            qir::Shape(DataType::Int8, {1, 8, 8, 16}), in,
            bench.Layers().Constant(DataType::Int8, {16, 1, 1, 16}),
            bench.Layers().Constant(DataType::Int32, {16}), stride, NNPadding{}, NNSize{1, 1});
    };
    // The filter is as large as the stride, so an input extent of 8 gives (8 - 1) * stride +
    // stride = 8 * stride, for example 16 at stride 2.
    const auto transposed = [&](NNSize stride) {
        return bench.Layers().Make<qir::TransposeConv2DLayer>(
            qir::Shape(DataType::Int8, {1, 8 * stride.height, 8 * stride.width, 16}), in,
            bench.Layers().Constant(DataType::Int8, {16, stride.height, stride.width, 16}),
            bench.Layers().Constant(DataType::Int32, {16}), stride, NNPadding{}, NNSize{1, 1});
    };
    struct Case {
        const char* name;
        // Points to a layer that the bench made, so the bench has to outlive the table.
        const qir::Layer* layer;
        bool first;
        bool second;
    };
    // The two places have different rules. A stride of 3, even in one direction as in
    // Conv2DStride1x3, bars a convolution from the second place but not from the first; sums,
    // pools, resizes, rectifiers and depthwise layers are accepted as the first only.
    const Case kCases[] = {
        {"Grouped",
         bench.Layers().Make<qir::GroupConv2DLayer>(
             qir::Shape(DataType::Int8, {1, 4, 4, 16}), in,
             bench.Layers().Constant(DataType::Int8, {16, 1, 1, 8}),
             bench.Layers().Constant(DataType::Int32, {16}), NNSize{2, 2}, NNPadding{},
             NNSize{1, 1}),
         true, true},
        {"Transposed", transposed({2, 2}), true, true},
        {"TransposedStride3", transposed({3, 3}), true, false},
        {"TransposedVariant",
         bench.Layers().Make<qir::TransposeConv2DVariant>(
             qir::Shape(DataType::Int8, {1, 15, 15, 16}), in,
             bench.Layers().Constant(DataType::Int8, {16, 1, 1, 16}),
             bench.Layers().Constant(DataType::Int32, {16}), NNPadding{}, NNSize{1, 1},
             NNSize{1, 1}),
         true, false},
        {"ChannelWiseAdd",
         bench.Layers().Make<qir::ChannelWiseAddLayer>(
             in->GetShape(), in, bench.Layers().Constant(DataType::Int8, {16})),
         true, false},
        {"Rectifier", ReluLayer(bench, in), true, false},
        {"Conv2D", conv({1, 1}), true, true},
        {"Conv2DStride2x1", conv({2, 1}), true, true},
        {"Conv2DStride3", conv({3, 3}), true, false},
        {"Conv2DStride1x3", conv({1, 3}), true, false},
        {"Depthwise", &bench.Depthwise({8, 8, 16}, {3, 3})->GetLayer(), true, false},
        {"MaxPool", &bench.MaxPool({8, 8, 16}, {2, 2}, {2, 2})->GetLayer(), true, false},
        {"Add", &bench.Add({8, 8, 16})->GetLayer(), true, false},
        {"Resize", &bench.Resize({4, 4, 16}, {8, 8}, false)->GetLayer(), true, false},
        {"FullyConnected", &bench.FullyConnected(1, 16, 8)->GetLayer(), false, false},
        {"Reshape",
         bench.Layers().Make<qir::ReshapeLayer>(qir::Shape(DataType::Int8, {1, 9, 9, 16}), strided),
         false, false},
    };
    for (const Case& test : kCases) {
        EXPECT_EQ(CheckSingleOp<true>(*test.layer), test.first) << test.name;
        EXPECT_EQ(CheckSingleOp<false>(*test.layer), test.second) << test.name;
    }
}

// Both neighbouring pairs could fuse, but a command belongs to one pair at most. Once the first
// two are joined, the third finds its predecessor taken and stays single.
TEST(CommandFusionPass, FusesThreeInARowAsOnePairAndASingleCommand) {
    TilingBench bench;
    CommandInfo* first = bench.Conv({8, 8, 16}, 16, {1, 1});
    CommandInfo* second = bench.Conv(Out(first), 16, {1, 1});
    CommandInfo* third = bench.Conv(Out(second), 16, {1, 1});
    SetPitches(bench);
    const compiler::CompilerOptions options;
    // An assertion, because the marks read below mean nothing if the pass failed.
    ASSERT_TRUE(CommandFusionPass(0, options).Run(bench.GetList()));
    const std::vector<std::pair<int, int>> flags = {
        {first->mFusedWithPrev, first->mFusedWithNext},
        {second->mFusedWithPrev, second->mFusedWithNext},
        {third->mFusedWithPrev, third->mFusedWithNext},
    };
    // A middle command of {1, 1} would be a chain of three. It has {1, 0} instead: fused backwards
    // and not forwards.
    EXPECT_EQ(flags, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {0, 0}}));
    // The pass gives configurations to the pairs it fuses and leaves a single command untiled.
    EXPECT_EQ(third->mTileEncodeConfigs, nullptr);
}

TEST(CommandFusionRules, JudgeTheBenefitOfAPairByTilingIt) {
    const compiler::CompilerOptions options;
    // The padding of the second convolution decides whether the pair can be tiled: with it the
    // first window starts outside the intermediate, without it the result shrinks from 16 x 16 to
    // 14 x 14.
    for (const bool padded : {false, true}) {
        TilingBench bench;
        CommandInfo* first =
            bench.Conv({16, 16, 16}, 16, {1, 1}, {1, 1}, {}, {1, 1}, DataType::Float16);
        CommandInfo* second = bench.Conv(Out(first), 16, {3, 3}, {1, 1},
                                         padded ? NNPadding{1, 1, 1, 1} : NNPadding{});
        SetPitches(bench);
        // Each command is tiled alone first, so that both already carry a single tiling when the
        // benefit is judged.
        for (CommandInfo* command : {first, second}) {
            ASSERT_TRUE(tile::TilerCreator::Get(options)
                            .MakeTiler(bench.GetKind(), tile::CommandInfos{command})
                            ->Tile());
        }
        // Kept as an address to compare with later and never dereferenced, since the question may
        // replace the configurations it points to.
        const TileEncodeConfigs* alone = second->mTileEncodeConfigs.get();
        CommandFusionHelper helper(bench.GetList(), options);
        const bool beneficial = helper.IsFuseBeneficial(*first, *second);
        // A pair that cannot be tiled is never worth it, and keeps the single tilings; one
        // that can carries the pair's after the question.
        if (padded) {
            EXPECT_FALSE(beneficial);
            EXPECT_EQ(second->mTileEncodeConfigs.get(), alone);
        } else {
            EXPECT_TRUE(beneficial);
            EXPECT_NE(second->mTileEncodeConfigs.get(), alone);
            EXPECT_EQ(second->mTileEncodeConfigs->mConfigs.size(), 1u);
        }
        // Judging the benefit does not mark the pair as fused, not even when the answer is yes.
        EXPECT_EQ(first->mFusedWithNext, 0);
    }
}

TEST(FixupCommand, GivesTheFirstOfEachPairTheOutputPitchesOfTheSecond) {
    std::vector<Command> commands(4);
    for (uint32_t index = 0; index < commands.size(); ++index) {
        Command& command = commands[index];
        // LayerEnd is 0 on a command that continues into the next one and 1 on the last of its
        // group, so commands 0 and 1 form a pair, and so do 2 and 3.
        command.Set(RegFieldId::LayerEnd, index == 1 || index == 3 ? 1 : 0);
        // The values tell command and register apart: the hundreds give the command counted from 1
        // and the last digit the pitch, so 0x203 is Output2ActiPitch of the second command.
        command.SetRegister(RegId::Output0ActiPitch, 0x100 * (index + 1) + 1);
        command.SetRegister(RegId::Output1ActiPitch, 0x100 * (index + 1) + 2);
        command.SetRegister(RegId::Output2ActiPitch, 0x100 * (index + 1) + 3);
        // A different address for each command, to show that the fix-up copies the pitches and
        // leaves the address alone.
        command.SetRegister(RegId::OutputActiAddr, 0x1000 * (index + 1));
    }
    // The last command has LayerEnd 0 in this buffer: it has no next command to copy from.
    commands[3].Set(RegFieldId::LayerEnd, 0);
    CommandFusionHelper::FixupCommand(commands);
    // Command 0 goes from 0x101 to 0x201 and command 2 from 0x301 to 0x401, each taking the
    // pitches of its successor. Commands 1 and 3 keep their own.
    const uint32_t expected[4][4] = {
        // pitches 0, 1, 2, address
        {0x201, 0x202, 0x203, 0x1000},
        {0x201, 0x202, 0x203, 0x2000},
        {0x401, 0x402, 0x403, 0x3000},
        {0x401, 0x402, 0x403, 0x4000},
    };
    for (size_t index = 0; index < commands.size(); ++index) {
        const Command& command = commands[index];
        EXPECT_EQ(command.GetRegister(RegId::Output0ActiPitch), expected[index][0]) << index;
        EXPECT_EQ(command.GetRegister(RegId::Output1ActiPitch), expected[index][1]) << index;
        EXPECT_EQ(command.GetRegister(RegId::Output2ActiPitch), expected[index][2]) << index;
        EXPECT_EQ(command.GetRegister(RegId::OutputActiAddr), expected[index][3]) << index;
    }
}

TEST(FixupCommand, FailsWithoutACommandBuffer) {
    TilingBench bench;
    bench.Conv({8, 8, 16}, 16, {1, 1});
    // The capture has to exist before the pass runs, or the message would be logged without being
    // recorded.
    const test::LogCapture capture;
    // The commands are only lowered here and no code is emitted, so the pass has no buffer to fix
    // up and must report failure.
    EXPECT_FALSE(FixupCommandPass(0).Run(bench.GetList()));
    EXPECT_THAT(capture.Text(), HasSubstr("There is no code buffer"));
}

}  // namespace
}  // namespace qavren::krix::V1_X::ci
