// The command-info passes around the tiler, code generation and the memory mapper, over steps
// lowered by the KRIX pipelines and over commands made by hand.

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/codegen/CodeGenerator.h"
#include "qavren/proprietary/krix/codegen/GenerateDebugInfoPass.h"
#include "qavren/proprietary/krix/codegen/InvalidChannels.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"
#include "qavren/proprietary/krix/codegen/TensorTransfer.h"
#include "qavren/proprietary/krix/codegen/TilingPass.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/device/SetInput.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/krix/target/MemoryMapper.h"
#include "qavren/proprietary/krix/tiling/TileConfigGenerator.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/runtime/DeviceOptions.h"
#include "qavren/runtime/HostDeviceMemoryManager.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Shape;
using ::testing::HasSubstr;

// In this file shapes of the asymmetric type are given zero point 128, and shapes of the two
// symmetric types zero point 0 wherever they are given one.
const DataType kAsymUInt8(DataType::UInt8, true, true);
const DataType kSymInt8(DataType::Int8, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

// Bindings are compared by byte offset, and a register is 4 bytes wide: register 3 would lie at
// 12.
constexpr uint32_t Offset(RegId reg) {
    return 4 * static_cast<uint32_t>(reg);
}

/// One layer in a graph, lowered by the target's IR pipeline and run through its command-info
/// pipeline on a host memory manager.
class LoweredStep : public ::testing::Test {
protected:
    // The counter gives each input the next index, so the order of the calls decides the order of
    // the graph's inputs.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }
    qir::Constant* Constant(const Shape& shape, float value) {
        return qir::Constant::Create(context, shape, value);
    }

    /// The graph's last layer becomes its output; false when a pipeline fails.
    bool Compile(qir::Layer* last) {
        // The output layer has to stand in the layer list before the outputs are collected. Only
        // result 0 of `last` is exported.
        graph.GetLayers().push_back(graph.CreateOutput(last->GetResult(0), 0, true));
        graph.CollectOutputs();
        // The options are read from here on, so a test that changes them has to do it before it
        // calls Compile.
        const KRIXTarget target(TargetId::KRIX_2_1, options);
        auto [lowered, irResults] = target.GetQIRPipeline().Run(graph);
        // When lowering fails, `ir` and `list` keep their null values. Tests therefore assert on
        // Compile before they touch `list`.
        if (!lowered) {
            return false;
        }
        // The results move into the member first and `list` is taken from there afterwards: it
        // points into the lowering pass, which lives as long as `ir` does.
        ir = std::make_unique<qir::PassResultKeeper>(std::move(irResults));
        list = &ir->Get<pass::LowerQirToCommandInfoPass>()->GetCommandInfoList();
        const ci::CIPassArguments arguments{TargetId::KRIX_2_1, manager, context, options,
                                            ir.get()};
        auto [generated, ciResults] = ci::PassBuilder(arguments).Build().Run(*list);
        // Kept on failure as well as on success, and held until the fixture goes, so that what the
        // passes own outlives the checks on the commands.
        ci = std::make_unique<ci::CIPipeline::Keeper>(std::move(ciResults));
        return generated;
    }

    /// The register offsets of the first command's bindings, and the objects they bind.
    std::set<uint32_t> BoundRegisters(const MemoryMapperImpl& mapper) const {
        // A set drops order and repeats, so a register bound twice looks like one bound once. The
        // offsets are not reduced to one command, so this suits lists of a single command; BoundIn
        // does the reduction for longer ones.
        std::set<uint32_t> offsets;
        // The cast lets a const mapper hand out its binding table, which the loop only reads.
        for (const dla::Binding& binding :
             const_cast<MemoryMapperImpl&>(mapper).GetBindingTable().GetBindings()) {
            offsets.insert(binding.mOffset);
        }
        return offsets;
    }

    // The order of the members matters. They are built from top to bottom and destroyed from
    // bottom to top: the manager needs the device options, the module needs the context, and
    // `graph` refers into the module.
    compiler::CompilerOptions options;
    const DeviceOptions deviceOptions{nullptr};
    HostDeviceMemoryManager manager{deviceOptions};
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    // Declared after the graph and the context, so destroyed before them; `ci` comes later still,
    // since its passes were handed a pointer to these results.
    std::unique_ptr<qir::PassResultKeeper> ir;
    std::unique_ptr<ci::CIPipeline::Keeper> ci;
    // Not owned: it points into a pass held by `ir`, and is null until the IR pipeline has
    // succeeded.
    ci::CommandInfoList* list = nullptr;
    uint64_t inputs = 0;
};

// Covers the full set of tables: scales that differ by channel and an input with a zero point of
// 128. It checks which registers are bound, how large the tables are, and what the access record
// says is read and written.
TEST_F(LoweredStep, APerChannelConvolutionOfAnAsymmetricInputBindsItsTablesByOutputChannel) {
    qir::Tensor* input = In(Shape(kAsymUInt8, {1, 6, 6, 8}, 0.75f, 128));
    std::vector<float> scales;
    // The scales run 0.25, 0.375, 0.5, 0.625 and repeat, so that neighbouring channels differ and
    // one scale for the whole filter would not do.
    for (uint32_t k = 0; k < 20; ++k) {
        scales.push_back(0.25f + 0.125f * static_cast<float>(k % 4));
    }
    const std::vector<int32_t> offsets(20, 0);
    // The quantisation parameters view the two vectors and do not own them, so both must live as
    // long as this shape is in use.
    const Shape filter(kSymInt8, {20, 3, 3, 8}, qir::QuantParams(scales, offsets));
    // A 3 x 3 filter with stride 1 and a padding of 1 on each side keeps the size: 6 + 2 - 3 + 1 =
    // 6.
    qir::Layer* conv = qir::LayerBuilder(graph).CreateConv2D(
        Shape(kAsymUInt8, {1, 6, 6, 20}, 0.5f, 128), input, Constant(filter, 1.0f),
        Constant(Shape(kQuantInt32, {20}), 0.0f), {1, 1}, {1, 1, 1, 1}, {1, 1});
    ASSERT_TRUE(Compile(conv));
    ASSERT_EQ(list->size(), 1u);
    ASSERT_NE(list->GetCommandBuffer(), nullptr);
    EXPECT_TRUE(list->GetCommandBuffer()->Verify());

    MemoryMapperImpl mapper(context, options);
    ASSERT_TRUE(mapper.Map(*list));
    // The add table of an asymmetric input is bound although every bias is 0; weights of one
    // value compress, so that their header is bound too.
    EXPECT_EQ(BoundRegisters(mapper),
              (std::set<uint32_t>{Offset(RegId::InputActiAddr), Offset(RegId::InputWtAddr),
                                  Offset(RegId::OutputActiAddr), Offset(RegId::Conv0Param),
                                  Offset(RegId::Conv1Param), Offset(RegId::CblFcWtHdAddr),
                                  Offset(RegId::Conv4Param), Offset(RegId::Conv5Param)}));
    const uint32_t channels = list->front().mOutputShape.mC;
    // Each bound object must have a record. Two of the tables take 4 bytes per output channel and
    // two take 1 byte: 80 and 20 bytes for 20 channels. The remaining registers are not checked
    // for size.
    for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
        const compiler::Activation* table = mapper.GetTensorRecord().Get(binding.mObjId);
        ASSERT_NE(table, nullptr);
        if (binding.mOffset == Offset(RegId::Conv4Param) ||
            binding.mOffset == Offset(RegId::Conv1Param)) {
            EXPECT_EQ(table->size, 4u * channels);
        } else if (binding.mOffset == Offset(RegId::Conv0Param) ||
                   binding.mOffset == Offset(RegId::Conv5Param)) {
            EXPECT_EQ(table->size, channels);
        }
    }
    // The weights and tables are bound but do not count as reads: the single step lists the
    // graph's input and the convolution's result alone.
    const auto& sequences = mapper.GetAccessRecord().GetSequences();
    ASSERT_EQ(sequences.size(), 1u);
    ASSERT_EQ(sequences[0].size(), 1u);
    EXPECT_EQ(sequences[0][0].reads, std::vector<uint64_t>{input->GetId()});
    EXPECT_EQ(sequences[0][0].writes, std::vector<uint64_t>{conv->GetResult(0)->GetId()});
}

// The counterpart of the test above. The bias is 0 again, but here the input's zero point is 0 and
// the filter has one scale, so none of the four table registers is bound. The weight header still
// is, as the weights share one value.
TEST_F(LoweredStep, ASymmetricConvolutionWithAZeroBiasBindsNoAddTable) {
    qir::Tensor* input = In(Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0));
    // The scale of the bias is the product of the input's and the filter's: 0.5 x 0.25 = 0.125.
    // The other quantised biases with a scale in these lowered steps follow the same rule.
    qir::Layer* conv = qir::LayerBuilder(graph).CreateConv2D(
        Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0), input,
        Constant(Shape(kSymInt8, {16, 1, 1, 16}, 0.25f, 0), 1.0f),
        Constant(Shape(kQuantInt32, {16}, 0.125f, 0), 0.0f), {1, 1}, {}, {1, 1});
    ASSERT_TRUE(Compile(conv));
    MemoryMapperImpl mapper(context, options);
    ASSERT_TRUE(mapper.Map(*list));
    EXPECT_EQ(BoundRegisters(mapper),
              (std::set<uint32_t>{Offset(RegId::InputActiAddr), Offset(RegId::InputWtAddr),
                                  Offset(RegId::OutputActiAddr), Offset(RegId::CblFcWtHdAddr)}));
}

TEST_F(LoweredStep, ACommandThatNoTileHoldsFailsTheTilingPass) {
    // The weights of one output exceed the convolution buffer, and nothing splits a fully
    // connected layer.
    qir::Tensor* input = In(Shape(kAsymUInt8, {1, 1048574}, 0.5f, 128));
    // With one output and one byte per weight, all 1,048,574 bytes belong to the same output, so
    // splitting by output channel cannot make the piece smaller.
    qir::Layer* fc = qir::LayerBuilder(graph).CreateFullyConnected(
        Shape(kAsymUInt8, {1, 1}, 0.5f, 128), input,
        Constant(Shape(kAsymUInt8, {1, 1048574}, 0.5f, 128), 1.0f),
        Constant(Shape(kQuantInt32, {1}, 0.25f, 0), 0.0f));
    // The capture has to exist before Compile runs, or the messages would be gone by the time they
    // are checked.
    test::LogCapture log;
    EXPECT_FALSE(Compile(fc));
    // Two levels report the failure: this text, which CheckTileConfig also logs in the next test,
    // and then the name of the pass that stopped the pipeline.
    EXPECT_THAT(log.Text(), HasSubstr("Fail to tile command"));
    EXPECT_THAT(log.Text(), HasSubstr("Fail to run TilingPass"));
}

TEST_F(LoweredStep, TheTilingsOfAStepAreCheckedByCommandAndFusedPair) {
    // The two commands stay apart until the test fuses them by hand.
    const krix::PipelineControl::ScopedSkip apart({krix::OptionalStep::CommandFusion});
    qir::Tensor* input = In(Shape(kAsymUInt8, {1, 8, 8, 16}, 0.5f, 128));
    qir::LayerBuilder builder(graph);
    qir::Layer* first = builder.CreateConv2D(
        Shape(kAsymUInt8, {1, 8, 8, 16}, 0.5f, 128), input,
        Constant(Shape(kAsymUInt8, {16, 3, 3, 16}, 0.25f, 128), 1.0f),
        Constant(Shape(kQuantInt32, {16}, 0.125f, 0), 0.0f), {1, 1}, {1, 1, 1, 1}, {1, 1});
    // Reads the first convolution's result, so that the two commands are neighbours that can be
    // marked as a pair below.
    qir::Layer* second = builder.CreateConv2D(
        Shape(kAsymUInt8, {1, 8, 8, 16}, 0.5f, 128), first->GetResult(0),
        Constant(Shape(kAsymUInt8, {16, 1, 1, 16}, 0.25f, 128), 1.0f),
        Constant(Shape(kQuantInt32, {16}, 0.125f, 0), 0.0f), {1, 1}, {}, {1, 1});
    ASSERT_TRUE(Compile(second));
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE(ci::TilingPass::CheckTileConfig(*list));
    // The outer entries are groups that are tiled together and the inner entries are the commands
    // of a group. Two commands that stand alone give two groups of one.
    const auto alone = ci::TilingPass::GatherTilings(*list);
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[0].size(), 1u);
    EXPECT_NE(alone[1][0].config, nullptr);

    // A pair is gathered as one, led by its first command.
    list->front().mFusedWithNext = 1;
    // A pair is marked on both sides: the first command points forward and the second points back.
    list->back().mFusedWithPrev = 1;
    const auto fused = ci::TilingPass::GatherTilings(*list);
    ASSERT_EQ(fused.size(), 1u);
    EXPECT_EQ(fused[0].size(), 2u);
    EXPECT_TRUE(ci::TilingPass::CheckTileConfig(*list));

    // Fused with no command after it, or with a placement of no tiling: an ERROR, not a crash.
    list->back().mFusedWithNext = 1;
    {
        const test::LogCapture log;
        EXPECT_FALSE(ci::TilingPass::CheckTileConfig(*list));
        EXPECT_THAT(log.Text(), HasSubstr("Fail to tile command"));
    }
    // Cleared again, so that the next check can fail for the placement alone and not for the
    // missing partner.
    list->back().mFusedWithNext = 0;
    // A set of tilings has one index for each of four placements, 0 to 3, so 4 is the first value
    // past the end.
    list->back().mTileEncodeConfigs->mCurrent = 4;
    EXPECT_FALSE(ci::TilingPass::CheckTileConfig(*list));
    list->back().mTileEncodeConfigs->mCurrent = 0;
}

// Runs the filler of a static tensor by hand and looks up each element at the place that the
// command's pitch gives it, so that both the values and the padding between them are tested.
TEST_F(LoweredStep, AConstantFirstInputBecomesStaticDataInTheCommandsLayout) {
    const DataType half(DataType::Float16);
    qir::Tensor* input = In(Shape(half, {1, 2, 3, 4}));
    // Element i holds i / 4, exact in half precision: each lands in its own place.
    uint16_t* const elements = context.GetAllocator().allocate<uint16_t>(24);
    for (uint32_t i = 0; i < 24; ++i) {
        elements[i] = Float16(static_cast<float>(i) / 4).GetBits();
    }
    // The checks at the end read `elements` again, so the array has to stay alive after the
    // constant is made from it; it comes from the context's allocator.
    qir::Constant* constant = qir::Constant::Create(context, Shape(half, {1, 2, 3, 4}), elements);
    // The constant must come first, since the test is about the first operand. Joined on axis 3,
    // the two give 4 + 4 = 8 channels.
    qir::Tensor* both[] = {constant, input};
    qir::Layer* concat = qir::LayerBuilder(graph).CreateConcat(Shape(half, {1, 2, 3, 8}), both, 3);
    ASSERT_TRUE(Compile(concat));
    MemoryMapperImpl mapper(context, options);
    ASSERT_TRUE(mapper.Map(*list));
    const auto statics = mapper.GetTensorRecord().GetStaticTensors();
    const auto found = statics.find(constant->GetId());
    ASSERT_NE(found, statics.end());
    const compiler::Static& data = *found->second;
    // Each row of 3 pixels of a channel pitch, rounded up to whole 16-byte units.
    const qir::Pitch& pitch = list->DCheckGetTensorPitch(constant);
    const uint32_t channelPitch = pitch.channel;
    // Two bytes per half-precision element. A channel pitch of 4 gives 24 bytes, rounded up to 32;
    // a pitch of 8 gives 48, which is already whole.
    const uint64_t rowBytes = (3 * channelPitch * 2 + 15) / 16 * 16;
    ASSERT_EQ(data.size, GetPhysicalSize(constant->GetShape(), pitch));
    ASSERT_GE(data.size, 2 * rowBytes);
    // Filled with a pattern that none of the expected values has. In a zeroed buffer, element 0,
    // whose value is 0, would pass even if the filler never wrote it.
    std::vector<uint8_t> bytes(data.size, 0xEE);
    data.filler(bytes.data(), bytes.size(), data.context);
    for (uint32_t h = 0; h < 2; ++h) {
        for (uint32_t w = 0; w < 3; ++w) {
            for (uint32_t c = 0; c < 4; ++c) {
                uint16_t element = 0;
                // The source is dense and the destination is pitched. For h = 1, w = 2, c = 3 the
                // source index is (3 + 2) x 4 + 3 = 23, the last element; with a channel pitch of
                // 8 it lies at byte 48 + 2 x (16 + 3) = 86. Copying bytes avoids reading a
                // uint16_t through a byte pointer.
                std::memcpy(&element, &bytes[h * rowBytes + 2 * (w * channelPitch + c)], 2);
                EXPECT_EQ(element, elements[(h * 3 + w) * 4 + c]) << h << " " << w << " " << c;
            }
        }
    }
}

// The parameter is the value given to `useSwDeconv`, so that the same layer is compiled both ways.
class TransposedStep : public LoweredStep, public ::testing::WithParamInterface<bool> {};

TEST_P(TransposedStep, IsComputedByPhasesOnlyWhenAsked) {
    const bool software = GetParam();
    options.useSwDeconv = software;
    qir::Tensor* input = In(Shape(kAsymUInt8, {1, 4, 4, 8}, 0.5f, 128));
    // The padding takes 1 off each axis: (4 - 1) x 2 + 3 - 1 = 8, twice the input's size as the
    // stride of 2 asks.
    qir::Layer* transposed = qir::LayerBuilder(graph).CreateTransposeConv2D(
        Shape(kAsymUInt8, {1, 8, 8, 8}, 0.5f, 128), input,
        Constant(Shape(kAsymUInt8, {8, 3, 3, 8}, 0.25f, 128), 1.0f),
        Constant(Shape(kQuantInt32, {8}, 0.125f, 0), 0.0f), {2, 2}, {1, 0, 1, 0}, {1, 1});
    ASSERT_TRUE(Compile(transposed));
    // One command of the accelerator's own, or one convolution per output phase.
    EXPECT_EQ(list->size(), software ? 4u : 1u);
}

INSTANTIATE_TEST_SUITE_P(SoftwareDeconvolution, TransposedStep, ::testing::Bool());

// The cost is a factor times the sum of bytes over bandwidth. The flag beside each tensor id picks
// the bandwidth: 10,240 when false and 22,016 when true.
TEST(TransferCost, ChargesEachTensorsBytesAtItsBandwidthWhateverTheMapsOrder) {
    const compiler::CompilerOptions options;
    qir::TransferSizeMap sizes;
    // Reads and writes of one tensor add up: tensor 1 moves 20,480 bytes. At the lower bandwidth
    // that costs 2, tensor 2 at the higher one costs 1, and the factor of 2 makes 6.
    sizes.AddReadSize(1, 10240);
    sizes.AddWriteSize(1, 10240);
    sizes.AddReadSize(2, 22016);
    const auto cost = MakeTransferCost(sizes, options);
    // Twice (20,480 bytes at 10,240 plus 22,016 bytes at 22,016).
    EXPECT_EQ(cost({{1, false}, {2, true}}, 2), 6.0);
    // Tensor 3 has no recorded size and adds nothing to the cost, so only tensor 1 counts, now at
    // the higher bandwidth.
    EXPECT_EQ(cost({{1, true}, {3, false}}, 1), 20480.0 / 22016);

    // Many tensors of odd sizes, walked in two orders: the costs are equal to the last bit.
    std::unordered_map<uint64_t, bool> few;
    std::unordered_map<uint64_t, bool> many;
    // The larger bucket count, together with the reversed insertion below, makes this map iterate
    // in another order than `few` although both hold the same 390 entries.
    many.reserve(4096);
    for (uint64_t id = 10; id < 400; ++id) {
        sizes.AddReadSize(id, 7 * id + 3);
        few.emplace(id, id % 3 == 0);
    }
    for (uint64_t id = 399; id >= 10; --id) {
        many.emplace(id, id % 3 == 0);
    }
    // Guards the test itself: were both maps walked in the same order, the comparison below would
    // show nothing. Both have the same number of entries, so the three-iterator form does not run
    // past the end of `many`.
    ASSERT_FALSE(std::equal(few.begin(), few.end(), many.begin()));
    // Compared exactly on purpose. Floating-point addition depends on the order of its terms, so a
    // plain sum in map order could differ in the last bits.
    EXPECT_EQ(cost(few, 3), cost(many, 3));
}

/// Commands made by hand, with tilings made by hand.
class HandMadeCommands : public ::testing::Test {
protected:
    // The builder adds the command to `list` and the test gets a reference to it. Tests keep such
    // references while they lower further commands, so the list must not move the commands it
    // already holds.
    ci::CommandInfo& Lower(qir::Layer* layer, qir::Tensor* input,
                           qir::Tensor* secondInput = nullptr) {
        return *builder.LowerQIR(layer, input, secondInput);
    }

    /// A tiling of `count` configurations, the first of them `config`.
    static TileEncodeConfigsPtr Tiling(const TileEncodeConfig& config, size_t count = 1) {
        std::vector<std::unique_ptr<TileEncodeConfig>> configs;
        // Every configuration is a copy of `config`; tests that need several look at which one is
        // chosen or changed, not at differences between them.
        for (size_t i = 0; i < count; ++i) {
            configs.push_back(std::make_unique<TileEncodeConfig>(config));
        }
        // One index per placement. A single configuration serves all four; otherwise placement 0
        // takes the first and placements 1 to 3 share the second, so a `count` above 2 would leave
        // the rest unreferenced.
        const std::vector<uint64_t> indices =
            count == 1 ? std::vector<uint64_t>{0, 0, 0, 0} : std::vector<uint64_t>{0, 1, 1, 1};
        return tile::TileConfigGenerator::GenerateSet(std::move(configs), indices);
    }

    test::KrixLayers layers;
    compiler::CompilerOptions options;
    // Declared before the builder, which is given this list and must not outlive it.
    ci::CommandInfoList list{TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
};

// Sizes are counted by tensor id over the whole list, so a tensor that several commands read adds
// up. The data between the two commands of a fused pair never reaches memory and must count as 0.
TEST_F(HandMadeCommands, TransferSizesCountFusedPairsOnceAndOneChannelOutputsFourTimes) {
    const DataType int8(DataType::Int8, true);
    qir::Tensor* a = layers.Activation(int8, {1, 4, 4, 8});
    auto* first = layers.Make<qir::ReLULayer>(Shape(int8, {1, 4, 4, 8}), a);
    auto* second = layers.Make<qir::ReLULayer>(Shape(int8, {1, 4, 4, 1}), first->GetResult(0));
    ci::CommandInfo& head = Lower(first, a);
    ci::CommandInfo& tail = Lower(second, first->GetResult(0));
    head.mFusedWithNext = 1;
    tail.mFusedWithPrev = 1;
    // Weights of 3 and of 20 channels are read as 4 and as 32.
    qir::Tensor* narrow = layers.Activation(int8, {4, 3, 3, 3});
    qir::Tensor* wide = layers.Activation(int8, {4, 3, 3, 20});
    ci::CommandInfo& third = Lower(layers.Make<qir::ReLULayer>(Shape(int8, {1, 4, 4, 8}), a), a);
    // A ReLU has no weights of its own, so they are attached by role; the pass is expected to
    // count them from the command and not from the kind of layer.
    third.GetIOTensor(ci::IORole::Weight) = ci::IOTensor(narrow);
    ci::CommandInfo& fourth = Lower(layers.Make<qir::ReLULayer>(Shape(int8, {1, 4, 4, 8}), a), a);
    fourth.GetIOTensor(ci::IORole::Weight) = ci::IOTensor(wide);

    ci::CalculateTensorTransferPass pass(0);
    ASSERT_TRUE(pass.Run(list));
    const qir::TransferSizeMap& sizes = pass.GetTransferSizeMap();
    // The first reads its 128 bytes, the second nothing; the first writes nothing, the second
    // its one channel four times.
    EXPECT_EQ(sizes.GetWriteSize(first->GetResult(0)->GetId()), 0u);
    EXPECT_EQ(sizes.GetReadSize(first->GetResult(0)->GetId()), 0u);
    // The output has 4 x 4 x 1 = 16 bytes, and four times that is 64.
    EXPECT_EQ(sizes.GetWriteSize(second->GetResult(0)->GetId()), 4u * 16);
    // Three commands read `a`: the head of the pair, the third and the fourth. Each reads 4 x 4 x
    // 8 = 128 bytes, 384 in all.
    EXPECT_EQ(sizes.GetReadSize(a->GetId()), 3u * 128);
    // Height times width times the rounded channels: 3 x 3 x 4 = 36 here and 3 x 3 x 32 = 288
    // below. The leading dimension of 4 is not a factor in either.
    EXPECT_EQ(sizes.GetReadSize(narrow->GetId()), 3u * 3 * 4);
    EXPECT_EQ(sizes.GetReadSize(wide->GetId()), 3u * 3 * 32);
}

TEST_F(HandMadeCommands, TheDrillTellsEachCommandWhereItsWrittenTensorsWouldLie) {
    const DataType int8(DataType::Int8, true);
    qir::Tensor* a = layers.Activation(int8, {1, 4, 4, 8});
    auto* first = layers.Make<qir::ReLULayer>(Shape(int8, {1, 4, 4, 8}), a);
    auto* second = layers.Make<qir::ReLULayer>(Shape(int8, {1, 4, 4, 8}), first->GetResult(0));
    ci::CommandInfo& head = Lower(first, a);
    ci::CommandInfo& tail = Lower(second, first->GetResult(0));
    // Only the two written tensors get a pitch here; the input `a` is left without one, as it
    // takes no part in the drill.
    list.SetTensorPitch(first->GetResult(0), {4, 4, 16});
    list.SetTensorPitch(second->GetResult(0), {4, 4, 16});
    ci::CIPipeline pipeline("drill", false);
    pipeline.AddPass(ci::CIPass::Create<ci::CalculateTensorTransferPass>());
    pipeline.AddPass(ci::CIPass::Create<ci::BufferMappingDrillPass>(options));
    ASSERT_TRUE(pipeline.Run(list).first);
    // Without on-chip memory every written tensor lies in DRAM; the input, which no command
    // writes, is in no buffer of the drill.
    const auto dram = static_cast<uint8_t>(dla::MemoryMap::MemoryType::DRAM);
    EXPECT_EQ(head.GetIOTensor(ci::IORole::Input).mGSMMode, 0u);
    EXPECT_EQ(head.GetIOTensor(ci::IORole::Output).mGSMMode, dram);
    // This is the same tensor as the head's output, so the reader and the writer must be told the
    // same place.
    EXPECT_EQ(tail.GetIOTensor(ci::IORole::Input).mGSMMode, dram);
    EXPECT_EQ(tail.GetIOTensor(ci::IORole::Output).mGSMMode, dram);
}

TEST_F(HandMadeCommands, ATiledConvolutionReadsItsTilesLessWhatTheirPaddingSupplies) {
    const DataType int8(DataType::Int8, true);
    qir::Tensor* input = layers.Activation(int8, {1, 14, 8, 16});
    ci::CommandInfo& info = Lower(layers.Conv(input, int8, 16), input);
    // `expected` is in bytes. In mode 1 the padded parts are taken off, and the walker decides
    // whether the row of tiles is read once for each of the 2 steps in depth (2,688 bytes) or just
    // once (1,344). In mode 2 the whole input of 1,792 bytes is counted once.
    struct Case {
        uint8_t actMode;
        uint8_t walker;
        uint64_t expected;
    };
    // Tiles of 8 x 8 x 16 (1,024 bytes each), 2 across and 2 deep, modifiers 1 on each side.
    // One row of two tiles: 2 x 8 + 1 x 6 padded elements in each, 16 channels: 704 bytes.
    const Case kCases[] = {
        {1, 0, (2 * 1024 - 704) * 2},
        {1, 2, 2 * 1024 - 704},
        {2, 0, 14 * 8 * 16},
    };
    for (const Case& c : kCases) {
        TileEncodeConfig config;
        config.mITile = {8, 8, 16};
        config.mOTile = {8, 8, 16};
        config.mTileCount = {2, 1, 2};
        // Of a tile's 8 rows, the top and bottom ones are padding: 2 x 8 elements. Of the 6 rows
        // left, one column is, as each of the two tiles across has one outer side. That makes 22
        // elements, 352 bytes a tile over 16 channels.
        config.mITileModifier = {1, 1, 1, 1};
        config.mActWorkMode = c.actMode;
        config.mTileWalkerMode = c.walker;
        info.mTileEncodeConfigs = Tiling(config);
        EXPECT_EQ(ci::CalculateTensorTransferPass::GetTiledReadSize(info), c.expected)
            << int{c.actMode} << " " << int{c.walker};
    }
}

TEST_F(HandMadeCommands, PostTilingTakesTheTilingOfTheDrilledPlacement) {
    const DataType int8(DataType::Int8, true);
    qir::Tensor* input = layers.Activation(int8, {1, 4, 4, 8});
    // The expected index has two bits: an output mode other than 3 adds 1, and an input mode other
    // than 3 adds 2. So input 2 with output 3 gives 2, and 1 with 1 gives 3. When the set has a
    // single configuration, the index stays 0 whatever the modes are.
    struct Case {
        uint8_t input;
        uint8_t output;
        size_t configs;
        uint8_t expected;
    };
    const Case kCases[] = {
        {3, 2, 2, 1}, {1, 1, 2, 3}, {3, 3, 2, 0}, {2, 3, 2, 2}, {1, 1, 1, 0},
    };
    for (const Case& c : kCases) {
        ci::CommandInfo& info = Lower(layers.Conv(input, int8), input);
        info.GetIOTensor(ci::IORole::Input).mGSMMode = c.input;
        info.GetIOTensor(ci::IORole::Output).mGSMMode = c.output;
        info.mTileEncodeConfigs = Tiling(TileEncodeConfig(), c.configs);
    }
    ASSERT_TRUE(ci::PostTilingPass(0).Run(list));
    // The commands were lowered in the order of the table, so the list and the table are walked in
    // step.
    auto info = list.begin();
    for (const Case& c : kCases) {
        EXPECT_EQ(info->mTileEncodeConfigs->mCurrent, c.expected) << int{c.input} << int{c.output};
        ++info;
    }
}

// The computed tile changes only when the layer is fused, and then with a ReLU or a channel-wise
// add. Alone, or fused with an element-wise add, it must stay as it was.
TEST_F(HandMadeCommands, AFusedFullyConnectedComputesTilesOfAtMostFourRows) {
    const DataType int8(DataType::Int8, true);
    const auto fullyConnected = [&](uint32_t batch) {
        return layers.Make<qir::FullyConnectedLayer>(
            Shape(int8, {batch, 8}), layers.Activation(int8, {batch, 16}),
            layers.Constant(int8, {8, 16}), layers.Constant(DataType::Int32, {8}));
    };
    const auto relu = [&](qir::Layer* layer) {
        return layers.Make<qir::ReLULayer>(layer->GetResult(0)->GetShape(), layer->GetResult(0));
    };
    const auto channelWise = [&](qir::Layer* layer) {
        return layers.Make<qir::ChannelWiseAddLayer>(
            layer->GetResult(0)->GetShape(), layer->GetResult(0), layers.Constant(int8, {8}));
    };
    const auto add = [&](qir::Layer* layer) {
        return layers.Make<qir::ElementWiseAddLayer>(layer->GetResult(0)->GetShape(),
                                                     layer->GetResult(0), layer->GetResult(0));
    };
    // `expected` is width, height, channels. A batch of 8 is folded into 4 rows of 2. Batches of 3
    // and 4 fit within four rows, so just the height changes, to the batch, and the width stays 5.
    struct Case {
        qir::Layer* layer;
        NNCube expected;
    };
    qir::Layer* alone = fullyConnected(8);
    qir::Layer* eight = fullyConnected(8);
    qir::Layer* three = fullyConnected(3);
    qir::Layer* four = fullyConnected(4);
    qir::Layer* summed = fullyConnected(8);
    // The computed tile before the pass: 5 wide, 7 high, 8 channels.
    const Case kCases[] = {
        {alone, {5, 7, 8}},
        {layers.Fuse({eight, relu(eight)}), {2, 4, 8}},
        {layers.Fuse({three, relu(three)}), {5, 3, 8}},
        {layers.Fuse({four, channelWise(four)}), {5, 4, 8}},
        {layers.Fuse({summed, add(summed)}), {5, 7, 8}},
    };
    // Neither 5 nor 7 equals a size that the pass works out for these batches, so a dimension that
    // was left alone can be told from one that was set.
    TileEncodeConfig config;
    config.mCTile = {5, 7, 8};
    for (const Case& c : kCases) {
        Lower(c.layer, c.layer->GetOperand(0)).mTileEncodeConfigs = Tiling(config, 2);
    }
    ASSERT_TRUE(ci::FixupFullyConnectedCTilePass(0).Run(list));
    auto info = list.begin();
    for (const Case& c : kCases) {
        EXPECT_EQ(info->mTileEncodeConfigs->GetCurrent().mCTile, c.expected)
            << info->GetLayer().GetName();
        ++info;
    }
}

// Three outputs, each with one reason to be treated its own way: one is read by a later command,
// one leaves with partly filled granules, and one leaves with full granules. Only the second may
// be marked and have its pitch changed.
TEST_F(HandMadeCommands, AnOutputThatLeavesTheStepIsStoredPlainWhereItsGranulesArePartial) {
    const DataType int8(DataType::Int8, true);
    const auto relu = [&](qir::Tensor* input) {
        return layers.Make<qir::ReLULayer>(input->GetShape(), input);
    };
    qir::Tensor* narrow = layers.Activation(int8, {1, 4, 4, 20});
    qir::Tensor* wide = layers.Activation(int8, {1, 4, 4, 32});
    auto* read = relu(narrow);
    auto* leaving = relu(read->GetResult(0));
    auto* whole = relu(wide);
    // The arrays run in parallel, and so do the expected marks and pitches below: position `index`
    // is the same command in all of them.
    qir::Layer* const kLayers[] = {read, leaving, whole};
    qir::Tensor* const kInputs[] = {narrow, read->GetResult(0), wide};
    for (size_t index = 0; index < std::size(kLayers); ++index) {
        Lower(kLayers[index], kInputs[index]);
        // All start with a channel pitch of 32: 20 channels rounded up to whole granules of 16,
        // and 32 as they are. Storing an output plain brings its pitch back to 20.
        list.SetTensorPitch(kLayers[index]->GetResult(0), {4, 4, 32});
    }
    ASSERT_TRUE(ci::ReshapePostprocessingPass(0).Run(list));
    // The first's output is read by the second; 32 channels fill two granules.
    const uint8_t kMarked[] = {0, 1, 0};
    const qir::Pitch kPitches[] = {{4, 4, 32}, {4, 4, 20}, {4, 4, 32}};
    auto info = list.begin();
    for (size_t index = 0; index < std::size(kLayers); ++index, ++info) {
        EXPECT_EQ(info->mReshapePostprocessed, kMarked[index]) << index;
        EXPECT_EQ(list.DCheckGetTensorPitch(kLayers[index]->GetResult(0)), kPitches[index]);
        // The command's own strides must be filled in only when it is marked; strides that are not
        // set compare as a default pitch.
        EXPECT_EQ(info->GetIOTensor(ci::IORole::Output).mPitch.mStrides.value_or(qir::Pitch()),
                  kMarked[index] != 0 ? kPitches[index] : qir::Pitch())
            << index;
    }
}

/// The register offsets that the mapper bound in command `index`.
std::set<uint32_t> BoundIn(MemoryMapperImpl& mapper, uint32_t index) {
    std::set<uint32_t> offsets;
    for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
        // Commands lie one after another, `kCommandBytes` apart. The quotient of an offset is
        // therefore the command and the remainder is the register's place within it.
        if (binding.mOffset / kCommandBytes == index) {
            offsets.insert(static_cast<uint32_t>(binding.mOffset % kCommandBytes));
        }
    }
    return offsets;
}

// A fused pair runs as one step. Its registers are spread over two commands, yet its reads have to
// be recorded together, and the tensor passed between the commands must appear in neither.
TEST_F(HandMadeCommands, AFusedPairReadsWhatEitherCommandReadsFromMemory) {
    const DataType int8(DataType::Int8, true);
    const Shape shape(int8, {1, 4, 4, 8});
    // Results of layers outside the list, so that the mapper records no object for them.
    const auto result = [&] {
        // Each call makes a new layer over a new input and does not lower it, so the three results
        // are distinct tensors that no command in the list writes.
        return layers.Make<qir::ReLULayer>(shape, layers.Activation(int8, {1, 4, 4, 8}))
            ->GetResult(0);
    };
    qir::Tensor* a = result();
    qir::Tensor* b = result();
    qir::Tensor* w = result();
    auto* first = layers.Make<qir::ReLULayer>(shape, a);
    auto* second = layers.Make<qir::ElementWiseAddLayer>(shape, first->GetResult(0), b);
    ci::CommandInfo& head = Lower(first, a);
    ci::CommandInfo& tail = Lower(second, first->GetResult(0), b);
    tail.GetIOTensor(ci::IORole::Weight) = ci::IOTensor(w);
    head.mFusedWithNext = 1;
    tail.mFusedWithPrev = 1;
    // The index places a command's bindings in the buffer. Without it, nothing would be found
    // under command 1 below.
    tail.mCommandIdx = 1;
    for (const qir::Tensor* tensor : std::initializer_list<const qir::Tensor*>{
             a, b, w, first->GetResult(0), second->GetResult(0)}) {
        list.SetTensorPitch(tensor, {4, 4, 16});
    }

    MemoryMapperImpl mapper(layers.GetContext(), options);
    ASSERT_TRUE(mapper.Map(list));
    // The first command stores through the second; the second takes its input from the first.
    EXPECT_EQ(BoundIn(mapper, 0),
              (std::set<uint32_t>{Offset(RegId::InputActiAddr), Offset(RegId::OutputActiAddr)}));
    EXPECT_EQ(BoundIn(mapper, 1),
              (std::set<uint32_t>{Offset(RegId::InputWtAddr), Offset(RegId::OutputActiAddr)}));
    // Both commands name the pair's final result as their output, the first one too, although its
    // layer's own result is another tensor.
    for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
        if (binding.mOffset % kCommandBytes == Offset(RegId::OutputActiAddr)) {
            EXPECT_EQ(binding.mObjId, second->GetResult(0)->GetId());
        }
    }
    // One entry for the pair, which reads the other operand and the weight of the second too,
    // so that their buffers are not reused while the pair runs.
    const auto& sequences = mapper.GetAccessRecord().GetSequences();
    ASSERT_EQ(sequences.size(), 1u);
    ASSERT_EQ(sequences[0].size(), 1u);
    EXPECT_EQ(sequences[0][0].reads, (std::vector<uint64_t>{a->GetId(), b->GetId(), w->GetId()}));
    EXPECT_EQ(sequences[0][0].writes, std::vector<uint64_t>{second->GetResult(0)->GetId()});
}

// The filter is the result of another layer and not a constant, so it is bound like an activation,
// while the bias and the per-channel scales still need their tables.
TEST_F(HandMadeCommands, AConvolutionWithARunTimeFilterKeepsItsBiasAndPerChannelTables) {
    const DataType int8(DataType::Int8, true);
    const DataType int32(DataType::Int32, true);
    qir::Tensor* input = layers.Activation(int8, {1, 4, 4, 8});
    // The plain activation is replaced by the result of a layer outside the list, as in the test
    // above, so that the mapper has no object of its own for it.
    input = layers.Make<qir::ReLULayer>(input->GetShape(), input)->GetResult(0);
    // The shape's quantisation views these arrays: they outlive it.
    const float scales[] = {0.5f, 0.25f, 0.5f, 0.25f};
    const int32_t offsets[] = {0, 0, 0, 0};
    // The four output channels alternate between two scales, which is what calls for tables by
    // channel.
    const Shape filterShape(int8, {4, 1, 1, 8}, qir::QuantParams(scales, offsets));
    qir::Tensor* filter =
        layers.Make<qir::ReLULayer>(filterShape, layers.Activation(int8, {4, 1, 1, 8}))
            ->GetResult(0);
    // The bias is 3 and not 0: a zero bias can leave the add table out, as an earlier test shows.
    auto* conv = layers.Make<qir::Conv2DLayer>(Shape(int8, {1, 4, 4, 4}), input, filter,
                                               layers.Constant(int32, {4}, 3.0f), NNSize{1, 1},
                                               NNPadding{}, NNSize{1, 1});
    ci::CommandInfo& info = Lower(conv, input);
    // Lowering was given the input alone, so the filter is attached here in the role of the
    // weights.
    info.GetIOTensor(ci::IORole::Weight) = ci::IOTensor(filter);
    for (const qir::Tensor* tensor :
         std::initializer_list<const qir::Tensor*>{input, filter, conv->GetResult(0)}) {
        list.SetTensorPitch(tensor, {4, 4, 16});
    }

    MemoryMapperImpl mapper(layers.GetContext(), options);
    ASSERT_TRUE(mapper.Map(list));
    // No filter of its own and no weight header: the weight register holds the run-time filter.
    EXPECT_EQ(BoundIn(mapper, 0),
              (std::set<uint32_t>{Offset(RegId::InputActiAddr), Offset(RegId::InputWtAddr),
                                  Offset(RegId::OutputActiAddr), Offset(RegId::Conv0Param),
                                  Offset(RegId::Conv1Param), Offset(RegId::Conv4Param),
                                  Offset(RegId::Conv5Param)}));
    for (const dla::Binding& binding : mapper.GetBindingTable().GetBindings()) {
        if (binding.mOffset == Offset(RegId::InputWtAddr)) {
            EXPECT_EQ(binding.mObjId, filter->GetId());
        }
    }
    const auto& sequences = mapper.GetAccessRecord().GetSequences();
    ASSERT_EQ(sequences[0].size(), 1u);
    // Unlike constant weights, the filter counts as a read, so that its buffer is not reused while
    // the convolution runs.
    EXPECT_EQ(sequences[0][0].reads, (std::vector<uint64_t>{input->GetId(), filter->GetId()}));
}

// Both fused layers carry the same source location, as when one operation of the source model
// becomes several layers. The command must list that location once.
TEST_F(HandMadeCommands, DebugInfoNamesEachSourceOfAFusedCommandOnce) {
    const DataType int8(DataType::Int8, true);
    qir::Tensor* input = layers.Activation(int8, {1, 4, 4, 8});
    qir::Layer* conv = layers.Conv(input, int8);
    qir::Layer* relu =
        layers.Make<qir::ReLULayer>(conv->GetResult(0)->GetShape(), conv->GetResult(0));
    const qir::Location* location = qir::Location::Create(layers.GetContext(), 7, "CONV_2D");
    conv->SetLocation(location);
    relu->SetLocation(location);
    // An index of 4 for the only command in the list shows that the debug info is keyed by this
    // index and not by the command's position, which is 0.
    Lower(layers.Fuse({conv, relu}), input).mCommandIdx = 4;
    ci::GenerateDebugInfoPass pass(0);
    ASSERT_TRUE(pass.Run(list));
    const auto& infos = pass.GetDebugInfo().mOffsetToInstInfosMap;
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_TRUE(infos.contains(4));
    EXPECT_THAT(infos.at(4).sourceInfos,
                ::testing::ElementsAre(dla::DebugInfo::SourceInfo{7, "CONV_2D"}));
}

}  // namespace
}  // namespace qavren::krix::V1_X
