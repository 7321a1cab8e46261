/*
 * Builds small graphs, runs the passes that insert copying convolutions or identity reshapes
 * around awkward tensors, and checks which layers appear, where, and who reads whom. The passes
 * under test change the graph in place and record what they added in their inserted layers. The
 * erasing tests go further: the insertion pass is handed to a keeper, the graph is lowered to a
 * command list, pitches are chosen, and only then does the erasing pass use the keeper to decide
 * which copies can go. That order matters, since each step works on what the previous one left.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/codegen/CalculatePitchPass.h"
#include "qavren/proprietary/krix/target/DummyConvErasing.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/krix/target/PitchBridging.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Layer;
using qir::Shape;

const DataType kAsymUInt8(DataType::UInt8, true, true);

// Scale 0.5 and zero point 128 are the same for each shape made here, so two tensors with equal
// dimensions have equal shapes, and a copy between them needs no requantising.
Shape UInt8(std::vector<uint32_t> dims) {
    return Shape(kAsymUInt8, qir::Dimensions(dims), 0.5f, 128);
}

/// One graph, compiled for a KRIX version (2.1 unless given) alongside EDMA 2.0 with trimmed IO
/// alignment.
struct Network {
    // Both targets and trimmed alignment are set because the IO copying pass can only be enabled
    // with this combination, as IsEnabledOnlyForTrimmedIOWithEDMA checks.
    explicit Network(TargetId::Kind version = TargetId::KRIX_2_1) : kind(version) {
        options.trimIoAlignment = true;
        options.targets = {kind, TargetId::EDMA_2_0};
    }

    // Inputs are numbered in the order of the calls, starting at 0. Out numbers the outputs in the
    // same way with its own counter.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }
    void Out(qir::Layer* layer) { builder.SetOutput(layer->GetResult(0), outputs++, true); }

    // Output layers are left out, so the expected lists in the tests name just the layers that
    // compute something, in graph order.
    std::vector<Layer::Kind> Kinds() const {
        std::vector<Layer::Kind> kinds;
        for (const Layer& layer : graph.GetLayers()) {
            if (layer.GetKind() != Layer::Kind::OutputLayer) {
                kinds.push_back(layer.GetKind());
            }
        }
        return kinds;
    }

    TargetId::Kind kind;
    // The order of these members matters: the module is created from the context, the graph comes
    // from the module, and the builder is bound to the graph. Members are initialised in
    // declaration order and destroyed in reverse, so moving one above what it depends on would use
    // an object before it exists.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    compiler::CompilerOptions options;
    uint64_t inputs = 0;
    uint64_t outputs = 0;
};

// One graph input and what the pass should do with it: readByConv picks a convolution instead of
// an activation as its reader, and copied tells whether a new convolution is expected between the
// two.
struct IOCase {
    const char* what;
    Shape shape;
    bool readByConv;
    bool copied;
};

TEST(InsertDummyConv2DAtIOTest, CopiesSmallChannelInputsThatTheirReadersCannotTakeAsTheyAre) {
    // The rows change one property at a time. With 3 channels the reader decides; with 1 channel
    // the width does, as 32 is copied but 20 and 2048 are not. The last row has the 3 channels and
    // the activation of the first, so its size alone must stop the copy.
    const IOCase cases[] = {
        {"3 channels read by an activation", UInt8({1, 4, 32, 3}), false, true},
        {"3 channels read by a convolution", UInt8({1, 4, 32, 3}), true, false},
        {"2 channels", UInt8({1, 4, 32, 2}), false, false},
        {"1 channel, 32 wide", UInt8({1, 4, 32, 1}), false, true},
        {"1 channel, 20 wide", UInt8({1, 4, 20, 1}), false, false},
        {"1 channel, 2048 wide", UInt8({1, 2, 2048, 1}), false, false},
        {"half precision", Shape(DataType::Float16, {1, 4, 32, 3}), false, false},
        {"16 channels", UInt8({1, 4, 32, 16}), false, false},
        {"rows too wide for a copy's tile", UInt8({1, 65536, 65536, 3}), false, false},
    };
    for (const IOCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The pass rewrites the graph, so each row starts from a fresh one.
        Network net;
        qir::Tensor* input = net.In(c.shape);
        // The filter's last dimension has to match the input's channels: 3 channels give a filter
        // of 16 x 1 x 1 x 3.
        const uint32_t channels = c.shape.GetDimensions().GetLastSize();
        // The cast gives both arms of the conditional one pointer type. The bias scale of 0.25 is
        // the input scale times the filter scale, 0.5 x 0.5.
        Layer* reader =
            c.readByConv
                ? static_cast<Layer*>(net.builder.CreateConv2D(
                      UInt8({1, 4, 32, 16}), input,
                      qir::Constant::Create(net.context, UInt8({16, 1, 1, channels}), 1.0f),
                      qir::Constant::Create(
                          net.context,
                          Shape(DataType(DataType::Int32, true, false), {16}, 0.25f, 0), 0.0f),
                      {1, 1}, {}, {1, 1}))
                : net.builder.CreateReLU(c.shape, input);
        // The second activation separates the reader from the graph output, so a copy made for the
        // output lands behind this layer and cannot be taken for one in front of the reader.
        net.Out(net.builder.CreateReLU(reader->GetResult(0)->GetShape(), reader->GetResult(0)));
        auto pass =
            qir::Pass::Create<pass::InsertDummyConv2DAtIOPass>(TargetId::KRIX_2_1, net.options);
        ASSERT_TRUE(pass->RunOnGraph(net.graph));
        const qir::Layer& first = net.graph.GetLayers().front();
        // The kind alone is not enough: in the row read by a convolution the first layer is a
        // Conv2D too, but it is the reader itself.
        const bool copied = first.GetKind() == Layer::Kind::Conv2DLayer && &first != reader;
        EXPECT_EQ(copied, c.copied);
        // A copy that is not inserted does not read the input either.
        EXPECT_TRUE(input->HasOneUse());
        // The chain has to be input, copy, reader, and the copy has to be recorded, because the
        // erasing pass later finds its candidates through the inserted layers.
        if (copied) {
            EXPECT_EQ(reader->GetOperand(0), first.GetResult(0));
            EXPECT_EQ(first.GetOperand(0), input);
            EXPECT_TRUE(pass->GetInsertedLayers().contains(&first));
        }
    }
}

TEST(InsertDummyConv2DAtIOTest, CopiesASmallOutputOfAnActivation) {
    Network net;
    qir::Layer* relu = net.builder.CreateReLU(UInt8({1, 4, 32, 2}), net.In(UInt8({1, 4, 32, 2})));
    net.Out(relu);
    auto pass = qir::Pass::Create<pass::InsertDummyConv2DAtIOPass>(TargetId::KRIX_2_1, net.options);
    ASSERT_TRUE(pass->RunOnGraph(net.graph));
    // The 2-channel input is left alone, the 2-channel output is not.
    EXPECT_EQ(net.Kinds(), (std::vector{Layer::Kind::ReLULayer, Layer::Kind::Conv2DLayer}));
    // The output must read some layer's result, but no longer the activation's. With two layers in
    // the graph, that leaves the copy.
    const qir::OutputLayer& output = *net.graph.GetOutputs().front();
    EXPECT_EQ(output.GetOperand(0)->GetKind(), qir::Tensor::Kind::OpResult);
    EXPECT_NE(output.GetOperand(0), relu->GetResult(0));
    EXPECT_EQ(pass->GetInsertedLayers().size(), 1U);
}

TEST(InsertDummyConv2DAtIOTest, IsEnabledOnlyForTrimmedIOWithEDMA) {
    // Each check differs from the one before by a single setting: EDMA is missing, then both
    // conditions hold, then trimming is switched off.
    compiler::CompilerOptions options;
    options.targets = {TargetId::KRIX_2_1};
    options.trimIoAlignment = true;
    EXPECT_FALSE(pass::InsertDummyConv2DAtIOPass::CanBeEnabled(options));
    options.targets.push_back(TargetId::EDMA_2_0);
    EXPECT_TRUE(pass::InsertDummyConv2DAtIOPass::CanBeEnabled(options));
    options.trimIoAlignment = false;
    EXPECT_FALSE(pass::InsertDummyConv2DAtIOPass::CanBeEnabled(options));
}

TEST(InsertPitchBridgingLayersTest, BridgesASmallDepthToSpaceResultWithAnIdentityReshape) {
    Network net;
    // A block size of 2 turns 4 x 4 x 16 into 8 x 8 x 4: the sides double and the channels are
    // divided by 2 x 2. The result therefore has only 4 channels.
    qir::Layer* space =
        net.builder.CreateDepthToSpace(UInt8({1, 8, 8, 4}), net.In(UInt8({1, 4, 4, 16})), 2);
    qir::Layer* relu = net.builder.CreateReLU(UInt8({1, 8, 8, 4}), space->GetResult(0));
    net.Out(relu);
    auto pass =
        qir::Pass::Create<pass::InsertPitchBridgingLayersPass>(TargetId::KRIX_2_1, net.options);
    ASSERT_TRUE(pass->RunOnGraph(net.graph));
    EXPECT_EQ(net.Kinds(), (std::vector{Layer::Kind::DepthToSpaceLayer, Layer::Kind::ReshapeLayer,
                                        Layer::Kind::ReLULayer}));
    // The bridge sits second, between the layer whose result it takes and the activation. Equal
    // shapes on both of its sides make the reshape an identity, so the activation sees the same
    // values.
    const qir::Layer& bridge = *std::next(net.graph.GetLayers().begin());
    EXPECT_EQ(relu->GetOperand(0), bridge.GetResult(0));
    EXPECT_EQ(bridge.GetResult(0)->GetShape(), bridge.GetOperand(0)->GetShape());
    EXPECT_TRUE(pass->GetInsertedLayers().contains(&bridge));
}

// A reshape between two activations on one version, with the layer kinds expected after the pass,
// output layers excluded.
struct ReshapeCase {
    const char* what;
    TargetId::Kind kind;
    std::vector<uint32_t> input;
    std::vector<uint32_t> output;
    std::vector<Layer::Kind> kinds;
};

// Versions 1.5 and 1.7 bridge the side of a reshape that has at most 4 channels with a copy by a
// convolution; later versions leave reshapes alone.
TEST(InsertPitchBridgingLayersTest, BridgesTheSmallSidesOfAReshapeWithCopiesOnEarlyVersions) {
    constexpr Layer::Kind kCopy = Layer::Kind::Conv2DLayer;
    constexpr Layer::Kind kReshape = Layer::Kind::ReshapeLayer;
    constexpr Layer::Kind kReLU = Layer::Kind::ReLULayer;
    // Both shapes of each row hold 128 elements, as a reshape requires: 4 x 8 x 4, 8 x 4 x 4, 2 x
    // 2 x 32 and 2 x 4 x 16. Only the number of channels on each side and the version vary.
    const ReshapeCase cases[] = {
        {"both small",
         TargetId::KRIX_1_7,
         {1, 4, 8, 4},
         {1, 8, 4, 4},
         {kReLU, kCopy, kReshape, kCopy, kReLU}},
        {"small input",
         TargetId::KRIX_1_5,
         {1, 4, 8, 4},
         {1, 2, 2, 32},
         {kReLU, kCopy, kReshape, kReLU}},
        {"small output",
         TargetId::KRIX_1_7,
         {1, 2, 2, 32},
         {1, 4, 8, 4},
         {kReLU, kReshape, kCopy, kReLU}},
        {"neither", TargetId::KRIX_1_7, {1, 2, 2, 32}, {1, 2, 4, 16}, {kReLU, kReshape, kReLU}},
        {"later version", TargetId::KRIX_2_1, {1, 4, 8, 4}, {1, 8, 4, 4}, {kReLU, kReshape, kReLU}},
    };
    for (const ReshapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Network net(c.kind);
        // Activations on both sides keep the reshape away from the graph's input and output, so a
        // copy on either side shows up between two known layers.
        qir::Layer* before = net.builder.CreateReLU(UInt8(c.input), net.In(UInt8(c.input)));
        qir::Layer* reshape = net.builder.CreateReshape(UInt8(c.output), before->GetResult(0));
        qir::Layer* after = net.builder.CreateReLU(UInt8(c.output), reshape->GetResult(0));
        net.Out(after);
        auto pass = qir::Pass::Create<pass::InsertPitchBridgingLayersPass>(c.kind, net.options);
        ASSERT_TRUE(pass->RunOnGraph(net.graph));
        EXPECT_EQ(net.Kinds(), c.kinds);
        // Each copy keeps its tensor's shape, copies 64 / 64, and is recorded for erasing.
        size_t copies = 0;
        for (const Layer& layer : net.graph.GetLayers()) {
            if (layer.GetKind() != kCopy) {
                continue;
            }
            ++copies;
            EXPECT_EQ(layer.GetResult(0)->GetShape(), layer.GetOperand(0)->GetShape());
            const auto& filter = *qir::cast<qir::Constant>(layer.GetOperand(1));
            // A stored 64 at a scale of 0.015625, which is 1/64, stands for a weight of 1.0, so
            // the value passes through unchanged.
            EXPECT_EQ(filter.GetShape().GetQuantParams().GetScale(), 0.015625f);
            EXPECT_EQ(filter.GetData<uint8_t>().front(), 64);
            EXPECT_TRUE(pass->GetInsertedLayers().contains(&layer));
        }
        // Together with the check in the loop this means that the record holds the copies and
        // nothing else. In rows without copies both counts are 0.
        EXPECT_EQ(pass->GetInsertedLayers().size(), copies);
        // The chain still runs from the first activation to the last.
        EXPECT_EQ(after->GetOperand(0)->GetShape(), UInt8(c.output));
    }
}

// A bridge that does not fit the accelerator's buffers leaves the layer as it was, with a warning
// that names its location.
TEST(InsertPitchBridgingLayersTest, LeavesALayerWhoseBridgeDoesNotFitAndWarns) {
    Network net(TargetId::KRIX_1_7);
    // No tile of a copy holds a row of 65536 pixels.
    const std::vector<uint32_t> wide = {1, 65536, 65536, 4};
    qir::Layer* before = net.builder.CreateReLU(UInt8(wide), net.In(UInt8(wide)));
    // Both shapes have 2^34 elements, since 32768 x 131072 equals 65536 x 65536. Both sides also
    // have 4 channels, so on this version each would normally get a copy.
    qir::Layer* reshape =
        net.builder.CreateReshape(UInt8({1, 32768, 131072, 4}), before->GetResult(0));
    net.Out(net.builder.CreateReLU(UInt8({1, 32768, 131072, 4}), reshape->GetResult(0)));
    auto pass =
        qir::Pass::Create<pass::InsertPitchBridgingLayersPass>(TargetId::KRIX_1_7, net.options);
    // The capture has to exist before the pass runs, or the warning would be missed.
    test::LogCapture log;
    ASSERT_TRUE(pass->RunOnGraph(net.graph));
    EXPECT_EQ(net.Kinds(), (std::vector{Layer::Kind::ReLULayer, Layer::Kind::ReshapeLayer,
                                        Layer::Kind::ReLULayer}));
    // Comparing addresses shows that the original reshape is still in place, not an equal
    // replacement.
    EXPECT_EQ(&*std::next(net.graph.GetLayers().begin()), reshape);
    EXPECT_TRUE(pass->GetInsertedLayers().empty());
    const std::string warning = "WARNING: Fail to insert pitch bridging layers for ";
    // One warning covers the whole layer, although both of its sides are small. The assertion also
    // protects the front() below from an empty log.
    ASSERT_EQ(log.Lines().size(), 1U);
    EXPECT_EQ(log.Lines().front().substr(0, warning.size()), warning);
    // The copy that was not inserted reads nothing: the tensor's readers are the graph's.
    ASSERT_TRUE(before->GetResult(0)->HasOneUse());
    EXPECT_EQ(before->GetResult(0)->GetUses().begin()->GetUser(), reshape);
}

/// A dummy convolution behind a graph input, lowered with every pitch chosen.
TEST(DummyConvErasingTest, ACopyInTheSameLayoutLeavesItsReadersReadingItsInput) {
    Network net;
    // The input has two readers, the first activation and the second operand of the addition, so
    // erasing its copy has to redirect both.
    qir::Tensor* input = net.In(UInt8({1, 4, 32, 3}));
    qir::Layer* first = net.builder.CreateReLU(UInt8({1, 4, 32, 3}), input);
    qir::Layer* second =
        net.builder.CreateElementWiseAdd(UInt8({1, 4, 32, 3}), first->GetResult(0), input);
    net.Out(net.builder.CreateReLU(UInt8({1, 4, 32, 3}), second->GetResult(0)));
    qir::PassResultKeeper keeper;
    auto io = qir::Pass::Create<pass::InsertDummyConv2DAtIOPass>(TargetId::KRIX_2_1, net.options);
    ASSERT_TRUE(io->RunOnGraph(net.graph));
    // One copy is for the input and one for the output, which has 3 channels as well. The count is
    // read here because the pass is moved into the keeper on the next line.
    ASSERT_EQ(io->GetInsertedLayers().size(), 2U);
    keeper.Add(std::move(io));
    auto lowering = qir::Pass::Create<pass::LowerQirToCommandInfoPass>(TargetId::KRIX_2_1);
    ASSERT_TRUE(lowering->RunOnGraph(net.graph));
    ci::CommandInfoList& list = lowering->GetCommandInfoList();
    ASSERT_TRUE(ci::CIPass::Create<ci::CalculatePitchPass>(net.options)->Run(list));
    const size_t before = list.size();
    // Three layers of the graph and two copies, one command each.
    ASSERT_EQ(before, 5U);
    EXPECT_TRUE(ci::CIPass::Create<ci::DummyConvErasingPass>(net.options, &keeper)->Run(list));
    std::vector<Layer::Kind> kinds;
    for (const ci::CommandInfo& info : list) {
        kinds.push_back(info.GetLayer().GetKind());
    }
    EXPECT_EQ(kinds, (std::vector{Layer::Kind::ReLULayer, Layer::Kind::ElementWiseAddLayer,
                                  Layer::Kind::ReLULayer}));
    // Both readers of the input copy read the graph input itself.
    EXPECT_EQ(list.front().GetIOTensor(ci::IORole::Input).mTensor, input);
    // The addition is the second command once the input copy is gone, and the graph input was its
    // second operand.
    EXPECT_EQ(std::next(list.begin())->GetIOTensor(ci::IORole::SecondInput).mTensor, input);
    // The output copy went too: the graph's output reads the last activation.
    EXPECT_EQ(net.graph.GetOutputs().front()->GetOperand(0), list.back().GetLayer().GetResult(0));
}

// A graph input handed straight to an output: its copy is the only command, and nothing else
// stores the input, so the copy stays.
TEST(DummyConvErasingTest, KeepsTheCopyOfAnInputThatIsAnOutput) {
    Network net;
    qir::Tensor* input = net.In(UInt8({1, 4, 32, 2}));
    // Out takes a layer, but here the output is the input tensor itself, so the output is set
    // directly and the counter advanced by hand.
    net.builder.SetOutput(input, net.outputs++, true);
    qir::PassResultKeeper keeper;
    auto io = qir::Pass::Create<pass::InsertDummyConv2DAtIOPass>(TargetId::KRIX_2_1, net.options);
    ASSERT_TRUE(io->RunOnGraph(net.graph));
    // A 2-channel input is not copied for its own sake, so this single convolution comes from the
    // output side.
    ASSERT_EQ(net.Kinds(), (std::vector{Layer::Kind::Conv2DLayer}));
    keeper.Add(std::move(io));
    auto lowering = qir::Pass::Create<pass::LowerQirToCommandInfoPass>(TargetId::KRIX_2_1);
    ASSERT_TRUE(lowering->RunOnGraph(net.graph));
    ci::CommandInfoList& list = lowering->GetCommandInfoList();
    ASSERT_TRUE(ci::CIPass::Create<ci::CalculatePitchPass>(net.options)->Run(list));
    ASSERT_EQ(list.size(), 1U);
    // The pass returns true here although it erases nothing, so its result does not tell whether
    // the list changed.
    EXPECT_TRUE(ci::CIPass::Create<ci::DummyConvErasingPass>(net.options, &keeper)->Run(list));
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list.front().GetLayer().GetKind(), Layer::Kind::Conv2DLayer);
    // The kept copy still links the two ends: it reads the graph input, and the graph output reads
    // its result.
    EXPECT_EQ(list.front().GetIOTensor(ci::IORole::Input).mTensor, input);
    EXPECT_EQ(net.graph.GetOutputs().front()->GetOperand(0), list.front().GetLayer().GetResult(0));
}

}  // namespace
}  // namespace qavren::krix::V1_X
