/*
 * Lowers small hand-built graphs to lists of hardware commands and checks the records: the layer
 * behind a command, the tensors it reads and writes, its shapes and its start coordinates. A test
 * adds inputs and layers through the fixture's helpers and builder, then calls Lower, which runs
 * the pass over the fixture's graph. The pointers it returns lead into the pass's own list, so the
 * fixture holds on to the pass. No command is executed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X::pass {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using ::testing::ElementsAre;

const DataType kAsymUInt8(DataType::UInt8, true, true);
const DataType kQuantInt32(DataType::Int32, true, false);

Shape Quantised(std::initializer_list<uint32_t> extents) {
    return Shape(kAsymUInt8, extents, 0.5f, 128);
}

std::string Describe(const CommandShape& shape) {
    return std::to_string(shape.mN) + "x" + std::to_string(shape.mH) + "x" +
           std::to_string(shape.mW) + "x" + std::to_string(shape.mC);
}

class LoweringTest : public ::testing::Test {
protected:
    /// The pass's commands after lowering the graph.
    std::vector<ci::CommandInfo*> Lower(TargetId::Kind kind = TargetId::KRIX_2_1) {
        // Replaces the pass of an earlier call and its list with it, so pointers from that call
        // must not be used afterwards.
        pass = qir::Pass::Create<LowerQirToCommandInfoPass>(kind);
        EXPECT_TRUE(pass->RunOnGraph(graph));
        std::vector<ci::CommandInfo*> commands;
        for (ci::CommandInfo& info : pass->GetCommandInfoList()) {
            commands.push_back(&info);
        }
        return commands;
    }

    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    qir::Constant* Constant(const Shape& shape) {
        return qir::Constant::Create(context, shape, 1.0f);
    }
    // The scale 0.25 is the product of the 0.5 that Quantised gives the input and the 0.5 it gives
    // the filter.
    qir::Constant* Bias(uint32_t channels) {
        return qir::Constant::Create(context, Shape(kQuantInt32, {channels}, 0.25f, 0), 0.0f);
    }

    const qir::Context context;
    // Members are built in this order and destroyed in reverse: the module needs the context, the
    // graph reference the module, and the builder the graph.
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
    std::unique_ptr<LowerQirToCommandInfoPass> pass;
};

TEST_F(LoweringTest, AConvolutionChainIsOneCommandPerLayerInOrder) {
    qir::Tensor* input = In(Quantised({1, 8, 8, 3}));
    qir::Layer* conv =
        builder.CreateConv2D(Quantised({1, 8, 8, 16}), input, Constant(Quantised({16, 3, 3, 3})),
                             Bias(16), {1, 1}, {1, 1, 1, 1}, {1, 1});
    // One pixel of padding an axis at stride 2 gives (8 + 1 - 3) / 2 + 1 = 4 rows and columns;
    // with 16 channels these are the 256 inputs of the fully connected layer.
    qir::Layer* depthwise = builder.CreateDepthwiseConv2D(
        Quantised({1, 4, 4, 16}), conv->GetResult(0), Constant(Quantised({1, 3, 3, 16})), Bias(16),
        {2, 2}, {1, 1, 0, 0}, {1, 1});
    qir::Layer* fc = builder.CreateFullyConnected(
        Quantised({1, 10}),
        builder.CreateReshape(Quantised({1, 256}), depthwise->GetResult(0))->GetResult(0),
        Constant(Quantised({10, 256})), Bias(10));
    builder.SetOutput(fc->GetResult(0), 0, true);

    const std::vector<ci::CommandInfo*> commands = Lower();
    ASSERT_EQ(commands.size(), 4U);  // the Reshape is a command too; the Output is none
    EXPECT_EQ(&commands[0]->GetLayer(), conv);
    EXPECT_EQ(&commands[1]->GetLayer(), depthwise);
    EXPECT_EQ(&commands[3]->GetLayer(), fc);
    EXPECT_EQ(commands[1]->GetIOTensor(ci::IORole::Input).mTensor, conv->GetResult(0));
    // A tensor of rank two lands in batch and channels, with a plane of 1 x 1.
    EXPECT_EQ(Describe(commands[3]->mInputShape), "1x1x1x256");
    EXPECT_EQ(Describe(commands[3]->mOutputShape), "1x1x1x10");
    // Every tensor has one writer.
    for (const qir::Layer* layer : {conv, depthwise, fc}) {
        EXPECT_EQ(pass->GetCommandInfoList().GetStoreCIs(layer->GetResult(0)).size(), 1U);
    }
    // A constant filter does not appear as an operand tensor of the command.
    EXPECT_TRUE(commands[0]->GetIOTensor(ci::IORole::Weight).IsEmpty());
}

TEST_F(LoweringTest, ARunTimeFilterBecomesTheWeightOperand) {
    // As a graph input the filter has no values at compile time, so the command must name its
    // tensor, and the list must find the command by it.
    qir::Tensor* filter = In(Quantised({16, 1, 1, 32}));
    builder.CreateConv2D(Quantised({1, 4, 4, 16}), In(Quantised({1, 4, 4, 32})), filter, Bias(16),
                         {1, 1}, {}, {1, 1});
    const std::vector<ci::CommandInfo*> commands = Lower();
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_EQ(commands[0]->GetIOTensor(ci::IORole::Weight).mTensor, filter);
    EXPECT_THAT(pass->GetCommandInfoList().GetDynWeightCIs(filter), ElementsAre(commands[0]));
}

TEST_F(LoweringTest, ConcatenationsStoreEachInputAtItsOffset) {
    builder.CreateConcat(
        Quantised({1, 2, 2, 56}),
        {In(Quantised({1, 2, 2, 16})), In(Quantised({1, 2, 2, 32})), In(Quantised({1, 2, 2, 8}))},
        3);
    // Along the channels the inputs start at 0, 16 and 16 + 32 = 48, one command each.
    std::vector<uint32_t> starts;
    for (const ci::CommandInfo* info : Lower()) {
        starts.push_back(info->GetIOTensor(ci::IORole::Output).mStartCoord.c);
    }
    EXPECT_THAT(starts, ElementsAre(0, 16, 48));
}

TEST_F(LoweringTest, TransposesAreCutIntoBatchesOf255) {
    // Swaps height and width but leaves the batch alone, so images can go to separate commands:
    // 600 = 255 + 255 + 90, each starting where the previous one ended.
    const int32_t permutation[] = {0, 2, 1, 3};
    builder.CreateTranspose(
        Quantised({600, 4, 2, 8}), In(Quantised({600, 2, 4, 8})),
        qir::Constant::Create(context, Shape(DataType::Int32, {4}), permutation));
    std::vector<std::string> ranges;
    for (const ci::CommandInfo* info : Lower()) {
        ranges.push_back(std::to_string(info->GetIOTensor(ci::IORole::Input).mStartCoord.n) + "+" +
                         Describe(info->mInputShape));
    }
    EXPECT_THAT(ranges, ElementsAre("0+255x2x4x8", "255+255x2x4x8", "510+90x2x4x8"));
}

TEST_F(LoweringTest, AReshapeThatChangesThePlaneFoldsItsBatchIntoTheHeight) {
    // Two images of 4 rows become one of 2 * 4 = 8 rows, which already is the output's plane, so
    // all three shapes agree.
    builder.CreateReshape(Quantised({1, 8, 4, 16}), In(Quantised({2, 4, 4, 16})));
    // Here the plane itself changes: input and output shapes stay 8 x 4, and the store shape alone
    // carries the new 4 x 8 over the same 256 values.
    builder.CreateReshape(Quantised({1, 4, 8, 8}), In(Quantised({1, 8, 4, 8})));
    const std::vector<ci::CommandInfo*> commands = Lower();
    ASSERT_EQ(commands.size(), 2U);
    EXPECT_EQ(Describe(commands[0]->mInputShape), "1x8x4x16");
    EXPECT_EQ(Describe(commands[0]->mOutputShape), "1x8x4x16");
    EXPECT_EQ(Describe(commands[0]->mStoreShape), "1x8x4x16");
    EXPECT_EQ(Describe(commands[1]->mOutputShape), "1x8x4x8");
    EXPECT_EQ(Describe(commands[1]->mStoreShape), "1x4x8x8");
}

TEST_F(LoweringTest, ACropBoxStartsItsCommandAtItsCornerWithinTheInput) {
    // Boxes (y1, x1, y2, x2) over a 9 x 9 input: the second starts above the image, the third
    // beyond anything 32 bits count.
    const float boxes[] = {0.5f, 0.25f, 1.0f, 1.0f,  -0.5f, 0.875f,
                           0.5f, 1.0f,  0.0f, 1e12f, 1.0f,  1.0f};
    const int32_t indices[] = {0, 1, 0};
    builder.CreateCropAndResize(
        Quantised({3, 4, 4, 8}), In(Quantised({2, 9, 9, 8})),
        qir::Constant::Create(context, Shape(DataType::Float32, {3, 4}), boxes),
        qir::Constant::Create(context, Shape(DataType::Int32, {3}), indices), 0.0f,
        qir::CropAndResizeLayer::Mode::BILINEAR);
    std::vector<std::string> starts;
    for (const ci::CommandInfo* info : Lower()) {
        const auto& start = info->GetIOTensor(ci::IORole::Input).mStartCoord;
        starts.push_back(std::to_string(start.n) + "," + std::to_string(start.h) + "," +
                         std::to_string(start.w));
    }
    // A corner is scaled by 9 - 1 = 8: 0.5 and 0.25 give row 4 and column 2. In the second box
    // -0.5 gives -4, held at 0, and 0.875 gives 7; in the third, 8e12 is held at the largest
    // unsigned 32-bit value.
    EXPECT_THAT(starts, ElementsAre("0,4,2", "1,0,7", "0,0,4294967295"));
}

}  // namespace
}  // namespace qavren::krix::V1_X::pass
