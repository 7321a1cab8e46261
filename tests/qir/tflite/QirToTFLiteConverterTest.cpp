/*
 * Checks how a graph of layers becomes a TFLite model, and what is logged when it cannot. A test
 * builds layers through the fixture, marks the outputs, converts, and then compares the saved and
 * re-read model with literal numbers. Tensor numbers in the expectations follow the order in which
 * the conversion first meets the tensors, so adding or reordering layers in a test shifts them.
 * Tests that loop over cases clear the graph's layers at the start of each round and convert anew.
 * The last tests run the serializing pass on the same fixture and look at the working directory
 * and the log.
 */
#include "qavren/qir/tflite/QirToTFLiteConverter.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/tflite/SerializeGraphToTFLitePass.h"
#include "tests/qir/tflite/ModelFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::qir {
namespace {

using test::LogCapture;
using test::ModelFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using SourceInfo = dla::DebugInfo::SourceInfo;

// A vector field that is absent from a flatbuffer reads as null. It becomes an empty list here, so
// a matcher reports a mismatch instead of the test crashing; absent and empty look the same to the
// caller.
std::vector<int32_t> ToVector(const flatbuffers::Vector<int32_t>* values) {
    return values == nullptr ? std::vector<int32_t>()
                             : std::vector<int32_t>(values->begin(), values->end());
}

// Follows the tensor's buffer index into the model's buffer table and copies the bytes out as T.
// The result is empty when the buffer has no data vector.
template <typename T>
std::vector<T> DataOf(const ModelFile& file, const tflite::Tensor& tensor) {
    const auto* const data = file.Model().buffers()->Get(tensor.buffer())->data();
    if (data == nullptr) {
        return {};
    }
    // The division drops an incomplete last element: 10 bytes read as float give 2 values.
    std::vector<T> values(data->size() / sizeof(T));
    for (size_t index = 0; index < values.size(); ++index) {
        // The buffer is a plain run of bytes, so each element is copied rather than read through a
        // cast pointer, which would need the right alignment.
        std::memcpy(&values[index], data->data() + index * sizeof(T), sizeof(T));
    }
    return values;
}

// The batch is fixed at 1 and the order is height, width, channels. Axis 2 is therefore the width
// and axis 3 the channels wherever a test names an axis.
Shape Image(uint32_t height, uint32_t width, uint32_t channels = 2) {
    return Shape(DataType::Float32, {1, height, width, channels});
}

/// A graph under construction, its builder and its conversion.
class QirToTFLiteConverterTest : public ::testing::Test {
protected:
    QirToTFLiteConverterTest()
        : module(Module::Create(context)), graph(*module->CreateGraph()), builder(graph) {}

    // The current count is the next free position, so inputs are numbered 0, 1, 2 in the order of
    // the calls.
    Input* AddInput(const Shape& shape) {
        return graph.CreateInput(shape, graph.GetNumInputs(), true);
    }

    // Outputs are numbered by the same scheme: the order of the calls is the order in which the
    // model must list them.
    void SetOutput(Tensor* tensor) { builder.SetOutput(tensor, graph.GetOutputs().size(), true); }

    Constant* Zeros(const Shape& shape) { return Constant::Create(context, shape, 0.0f); }

    // Weight and bias are zeros, since these tests look at shapes and options and not at results.
    // The weight has the two channels that Image gives by default, and the bias has two elements
    // to go with them; the dilation is 1 by 1.
    Conv2DLayer* Conv(Tensor* input, const Shape& output, NNSize filter, NNSize stride,
                      NNPadding padding) {
        return builder.CreateConv2D(output, input, Zeros(Image(filter.height, filter.width)),
                                    Zeros(Shape(DataType::Float32, {2})), stride, padding, {1, 1});
    }

    /// Groups `count` layers from `first` into a composite, as the fusion pass does.
    CompositeLayer* Compose(Layer* first, size_t count) {
        CompositeLayer* const composite = CompositeLayer::Create(context);
        const auto position =
            MoveToCompositeLayer(composite, &graph, first->getIterator(), count, false);
        // The composite takes the position that the move hands back, and its define-use links are
        // updated only once it is in the graph. Keep these three calls in this order.
        graph.GetLayers().insert(position, composite);
        UpdateDefineUseForComposite(composite);
        return composite;
    }

    /// Converts the graph and reads the model back; none when the conversion fails.
    std::unique_ptr<ModelFile> Convert() {
        // Each call makes a new converter, so tensor and operator numbers start from 0 again in
        // the tests that convert in a loop.
        converter = std::make_unique<QirToTFLiteConverter>(graph);
        if (!converter->Convert()) {
            return nullptr;
        }
        // Reading back through ModelFile also puts each converted model through the flatbuffers
        // verifier.
        return std::make_unique<ModelFile>(converter->GetBuilder());
    }

    // The order of declaration is the order of initialisation: the module is made from the
    // context, the graph belongs to the module and the builder works on the graph. Destruction
    // runs the other way, so the context goes last.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph& graph;
    LayerBuilder builder;
    // Outlives Convert so that tests can read the source info afterwards, also when the conversion
    // failed.
    std::unique_ptr<QirToTFLiteConverter> converter;
};

// Tensors are numbered as they are met: the input is 0, the weight 1, the bias 2, the result of
// the convolution 3 and that of the ReLU 4.
TEST_F(QirToTFLiteConverterTest, WritesOneOperatorPerLayerAndTheGraphsInputsAndOutputs) {
    Input* const input = AddInput(Image(4, 4));
    builder.SetLocation(7, "conv");
    Conv2DLayer* const conv = Conv(input, Image(2, 2), {3, 3}, {1, 1}, {});
    builder.SetLocation(8, "relu");
    ReLULayer* const relu = builder.CreateReLU(Image(2, 2), conv->GetResult(0));
    SetOutput(relu->GetResult(0));

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    // The description lists the operators in order, with a dash after each, the last one included.
    EXPECT_EQ(file->Model().description()->str(), "CONV_2D-RELU-");
    ASSERT_EQ(file->Subgraph().operators()->size(), 2u);
    const tflite::Operator& convOperator = file->Operator(0);
    EXPECT_EQ(file->Code(convOperator), tflite::BuiltinOperator_CONV_2D);
    EXPECT_THAT(ToVector(convOperator.inputs()), ElementsAre(0, 1, 2));
    EXPECT_THAT(ToVector(convOperator.outputs()), ElementsAre(3));
    const tflite::Conv2DOptions& options = *convOperator.builtin_options_as_Conv2DOptions();
    // No padding was given, and a filter of 3 over 4 elements has 4 - 3 + 1 = 2 positions, which
    // is the 2 by 2 result.
    EXPECT_EQ(options.padding(), tflite::Padding_VALID);
    EXPECT_EQ(options.fused_activation_function(), tflite::ActivationFunctionType_NONE);
    EXPECT_EQ(file->Code(file->Operator(1)), tflite::BuiltinOperator_RELU);
    EXPECT_THAT(ToVector(file->Operator(1).inputs()), ElementsAre(3));

    EXPECT_THAT(ToVector(file->Subgraph().inputs()), ElementsAre(0));
    EXPECT_THAT(ToVector(file->Subgraph().outputs()), ElementsAre(4));
    EXPECT_EQ(file->Subgraph().tensors()->size(), 5u);
    EXPECT_EQ(file->Tensor(0).name()->str(), std::to_string(input->GetId()));
    // Buffer 0 is the shared empty one, so tensor 0 starts at buffer 1.
    EXPECT_EQ(file->Tensor(0).buffer(), 1u);
    EXPECT_THAT(ToVector(file->Tensor(0).shape()), ElementsAre(1, 4, 4, 2));
    EXPECT_EQ(file->Tensor(0).type(), tflite::TensorType_FLOAT32);
    // An unquantised tensor has scale 0 and zero point 0.
    const tflite::QuantizationParameters& quantization = *file->Tensor(0).quantization();
    EXPECT_THAT(std::vector<float>(quantization.scale()->begin(), quantization.scale()->end()),
                ElementsAre(0.0f));
    EXPECT_EQ(quantization.zero_point()->Get(0), 0);

    // The keys are the operators' places in the model: 0 for the convolution and 1 for the ReLU.
    const auto& sources = converter->GetSourceInfo().mOffsetToInstInfosMap;
    ASSERT_THAT(sources, SizeIs(2));
    EXPECT_THAT(sources.at(0).sourceInfos, ElementsAre(SourceInfo{7, "conv"}));
    EXPECT_THAT(sources.at(1).sourceInfos, ElementsAre(SourceInfo{8, "relu"}));
}

// The addition is converted first and reads only the second input, so that input becomes tensor 0
// although the graph counts it as its second. The sum is tensor 1, and the first input becomes
// tensor 2 when the subtraction needs it.
TEST_F(QirToTFLiteConverterTest, AddsEachTensorOnceAndBinaryInputsInTheirOperationsOrder) {
    Input* const first = AddInput(Image(2, 2));
    Input* const second = AddInput(Image(2, 2));
    ElementWiseAddLayer* const add = builder.CreateElementWiseAdd(Image(2, 2), second, second);
    // Exchanging the inputs of a reversed subtraction makes a subtraction of the second slot
    // less the first.
    auto* const subtract = builder.Create<ElementWiseRSubLayer>(Image(2, 2), first, add);
    ASSERT_TRUE(subtract->TrySwapInputs());
    ASSERT_EQ(subtract->GetKind(), Layer::Kind::ElementWiseSubLayer);
    SetOutput(subtract->GetResult(0));

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    // The same tensor on both sides is added once and referred to twice.
    EXPECT_THAT(ToVector(file->Operator(0).inputs()), ElementsAre(0, 0));
    EXPECT_EQ(file->Code(file->Operator(1)), tflite::BuiltinOperator_SUB);
    // The model has to compute the sum less the first input, that is tensor 1 less tensor 2. The
    // operands in the other order would flip the sign of the result.
    EXPECT_THAT(ToVector(file->Operator(1).inputs()), ElementsAre(1, 2));
    EXPECT_EQ(file->Tensor(2).name()->str(), std::to_string(first->GetId()));
    // Inputs are listed by tensor number, so the graph's second input comes before its first.
    EXPECT_THAT(ToVector(file->Subgraph().inputs()), ElementsAre(0, 2));
    EXPECT_EQ(file->Model().description()->str(), "ADD-SUB-");
}

struct PaddingCase {
    uint32_t height;
    uint32_t width;
    NNSize filter;
    NNSize stride;
    NNPadding padding;
    bool isSupported;
    // Read only when isSupported holds; the refused cases leave it at {}.
    tflite::Padding expected;
};

// A TFLite convolution stores no amounts of padding, only VALID or SAME, so explicit amounts
// convert only when they equal what one of these computes. SAME gives ceil(in / stride) outputs
// and pads by (out - 1) x stride + filter - in, with an odd element at the tail. For 224, stride 2
// and filter 3 that is 111 x 2 + 3 - 224 = 1, at the bottom and right. For 5 it is 2 x 2 + 3 - 5 =
// 2, one on each side.
TEST_F(QirToTFLiteConverterTest, WritesPaddingThatTFLiteComputesAndRefusesOther) {
    const PaddingCase kCases[] = {
        // in     filter  stride  top right bottom left
        {4, 4, {3, 3}, {1, 1}, {0, 0, 0, 0}, true, tflite::Padding_VALID},
        {4, 4, {3, 1}, {1, 1}, {0, 1, 0, 1}, true, tflite::Padding_SAME},
        {224, 224, {3, 3}, {2, 2}, {0, 1, 1, 0}, true, tflite::Padding_SAME},
        {5, 5, {3, 3}, {2, 2}, {1, 1, 1, 1}, true, tflite::Padding_SAME},
        {224, 224, {3, 3}, {2, 2}, {1, 0, 0, 1}, false, {}},  // the odd element at the head
        {4, 4, {3, 3}, {1, 1}, {2, 2, 2, 2}, false, {}},
    };
    for (const PaddingCase& entry : kCases) {
        graph.GetLayers().clear();
        // An Auxiliary tensor rather than a graph input, so that the loop does not add another
        // input to the graph for each case.
        Tensor* const image = context.CreateTensor<Auxiliary>(Image(entry.height, entry.width));
        // The declared result stays 1 by 1 throughout, so the outcome has to follow from input,
        // filter, stride and padding.
        Conv(image, Image(1, 1), entry.filter, entry.stride, entry.padding);
        // Made anew for each case and before the conversion, so that it holds the lines of this
        // case alone.
        LogCapture log;
        const auto file = Convert();
        ASSERT_EQ(file != nullptr, entry.isSupported) << entry.height << " " << entry.padding.top;
        if (file != nullptr) {
            EXPECT_EQ(file->Operator(0).builtin_options_as_Conv2DOptions()->padding(),
                      entry.expected);
        } else {
            EXPECT_THAT(log.Lines(),
                        ElementsAre(StartsWith("ERROR: Unsupported TFLite Op Conversion: ")));
        }
    }
}

// The input has one scale for the whole tensor and the weight one for each of its 8 channels. The
// number of scales has to match the last dimension of the weight.
TEST_F(QirToTFLiteConverterTest, CarriesQuantisationAndWeightsPerChannelAlongTheLastAxis) {
    const Shape quantised(DataType(DataType::UInt8, true, true), {1, 4, 4, 8}, 0.5f, 128);
    Input* const input = AddInput(quantised);
    const float scales[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    Constant* const weight = Constant::Create(
        context, Shape(DataType(DataType::UInt8, true, true), {1, 3, 3, 8}, QuantParams(scales)),
        0.0f);
    Constant* const bias = Constant::Create(context, Shape(DataType::Int32, {8}), 0);
    auto* const conv = builder.CreateDepthwiseConv2D(
        Shape(DataType(DataType::UInt8, true, true), {1, 2, 2, 8}, 0.25f, 3), input, weight, bias,
        {1, 1}, {}, {1, 1});
    SetOutput(conv->GetResult(0));

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    const tflite::Operator& op = file->Operator(0);
    EXPECT_EQ(file->Code(op), tflite::BuiltinOperator_DEPTHWISE_CONV_2D);
    // 8 channels go in and 8 come out, hence a multiplier of 1.
    EXPECT_EQ(op.builtin_options_as_DepthwiseConv2DOptions()->depth_multiplier(), 1);

    const tflite::QuantizationParameters& inputQuantization = *file->Tensor(0).quantization();
    EXPECT_EQ(file->Tensor(0).type(), tflite::TensorType_UINT8);
    EXPECT_THAT(
        std::vector<float>(inputQuantization.scale()->begin(), inputQuantization.scale()->end()),
        ElementsAre(0.5f));
    EXPECT_THAT(std::vector<int64_t>(inputQuantization.zero_point()->begin(),
                                     inputQuantization.zero_point()->end()),
                ElementsAre(128));
    // With a single scale there is no channel axis to name, and the field stays 0.
    EXPECT_EQ(inputQuantization.quantized_dimension(), 0);

    const tflite::QuantizationParameters& weightQuantization = *file->Tensor(1).quantization();
    EXPECT_EQ(weightQuantization.scale()->size(), 8u);
    EXPECT_EQ(weightQuantization.scale()->Get(7), 0.8f);
    // No zero points were given for the weight, yet the model holds one 0 for each scale, so the
    // two lists have the same length.
    EXPECT_THAT(std::vector<int64_t>(weightQuantization.zero_point()->begin(),
                                     weightQuantization.zero_point()->end()),
                ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    // Axis 3 is the channel axis of the {1, 3, 3, 8} weight.
    EXPECT_EQ(weightQuantization.quantized_dimension(), 3);
    EXPECT_EQ(file->Tensor(2).type(), tflite::TensorType_INT32);
}

// Tensor 0 is the input, 1 the constant, 2 the sum, 3 the variable and 4 the product. The variable
// is, like the constant, made by no layer, but its contents are not fixed at conversion and so no
// bytes may be stored for it.
TEST_F(QirToTFLiteConverterTest, StoresTheBytesOfConstantsOnly) {
    Input* const input = AddInput(Shape(DataType::Float32, {2, 3}));
    const float values[] = {1, 2, 3, 4, 5, 6};
    Constant* const constant = Constant::Create(context, Shape(DataType::Float32, {2, 3}), values);
    Variable* const variable = Variable::Create(context, Shape(DataType::Float32, {2, 3}));
    auto* const add =
        builder.CreateElementWiseAdd(Shape(DataType::Float32, {2, 3}), input, constant);
    auto* const mul =
        builder.CreateElementWiseMul(Shape(DataType::Float32, {2, 3}), add->GetResult(0), variable);
    SetOutput(mul->GetResult(0));

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    EXPECT_THAT(DataOf<float>(*file, file->Tensor(1)), ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_THAT(DataOf<float>(*file, file->Tensor(0)), IsEmpty());
    EXPECT_THAT(DataOf<float>(*file, file->Tensor(3)), IsEmpty());
}

struct RefusalCase {
    const char* name;
    // Adds the layers of the case on `input`. Exactly one of them may be refused, because the test
    // expects a single line in the log.
    std::function<void(LayerBuilder& builder, Tensor* input)> build;
};

// Each case is followed by a ReLU that does convert. A refusal must fail the conversion as a whole
// without keeping the converter from visiting the layers after it.
TEST_F(QirToTFLiteConverterTest, RefusesLayersThatTFLiteCannotExpressAndGoesOn) {
    const auto zeros = [](LayerBuilder& builder, const Shape& shape) {
        return Constant::Create(builder.GetContext(), shape, 0.0f);
    };
    const RefusalCase kCases[] = {
        {"a kind without a mapping",
         [](LayerBuilder& builder, Tensor* input) {
             // The pass test for a graph that does not convert relies on the refusal of this same
             // kind. Should it gain a mapping, both places need another layer.
             builder.CreateElementWiseMax(Image(4, 4), input, input);
         }},
        {"softmax along another axis",
         [](LayerBuilder& builder, Tensor* input) {
             // TFLite's softmax has no axis option and works along the last axis, which is 3 here.
             builder.CreateSoftMax(Image(4, 4), input, 1, 1);
         }},
        {"elu with another alpha",
         [](LayerBuilder& builder, Tensor* input) { builder.CreateElu(Image(4, 4), input, 0.5f); }},
        {"split into unequal parts",
         [](LayerBuilder& builder, Tensor* input) {
             // Widths of 1 and 3: the SPLIT operator stores only the number of parts, which leaves
             // no room for differing sizes.
             const Shape shapes[] = {Image(4, 1), Image(4, 3)};
             builder.CreateSplit(shapes, input, 2, false);
         }},
        {"dilated transposed convolution",
         [&](LayerBuilder& builder, Tensor* input) {
             // The options of TFLite's transposed convolution have strides and padding but no
             // dilation, so a dilation of 2 by 2 cannot be stored.
             builder.CreateTransposeConv2D(Image(8, 8), input, zeros(builder, Image(3, 3)),
                                           zeros(builder, Shape(DataType::Float32, {2})), {1, 1},
                                           {}, {2, 2});
         }},
        {"pad value that is computed",
         [](LayerBuilder& builder, Tensor* input) {
             static const int32_t kPaddings[] = {0, 0, 1, 1, 1, 1, 0, 0};
             // The value is the result of a layer instead of a Constant, so it is not known at
             // conversion. This ReLU itself converts; only the pad layer is refused.
             auto* const value = builder.CreateReLU(Shape(DataType::Float32, {1}), input);
             builder.Create<PadLayer>(
                 Image(6, 6), input,
                 Constant::Create(builder.GetContext(), Shape(DataType::Int32, {4, 2}), kPaddings),
                 value->GetResult(0));
         }},
    };
    for (const RefusalCase& entry : kCases) {
        graph.GetLayers().clear();
        Tensor* const input = context.CreateTensor<Auxiliary>(Image(4, 4));
        entry.build(builder, input);
        ReLULayer* const relu = builder.CreateReLU(Image(4, 4), input);
        SetOutput(relu->GetResult(0));
        LogCapture log;
        EXPECT_EQ(Convert(), nullptr) << entry.name;
        EXPECT_THAT(log.Lines(),
                    ElementsAre(StartsWith("ERROR: Unsupported TFLite Op Conversion: ")))
            << entry.name;
        // The layers after it are still converted.
        EXPECT_TRUE(converter->GetSourceInfo().mOffsetToInstInfosMap.contains(0)) << entry.name;
    }
}

TEST_F(QirToTFLiteConverterTest, RefusesElementTypesThatTFLiteLacks) {
    Input* const input = AddInput(Shape(DataType::Int64, {4}));
    SetOutput(builder.CreateReLU(Shape(DataType::Int64, {4}), input)->GetResult(0));
    LogCapture log;
    EXPECT_EQ(Convert(), nullptr);
    // One line for the input and one for the result: the first unsupported type does not end the
    // conversion.
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: TFLite does not support this type: Int64",
                                         "ERROR: TFLite does not support this type: Int64"));
}

// SPLIT takes its axis as a tensor, and as the first operand. The converter has to make that
// tensor itself, since the layer holds the axis as a plain number.
TEST_F(QirToTFLiteConverterTest, PutsTheSplitAxisBeforeTheInput) {
    Input* const input = AddInput(Image(4, 6));
    const Shape shapes[] = {Image(4, 2), Image(4, 2), Image(4, 2)};
    SplitLayer* const split = builder.CreateSplit(shapes, input, 2, true);
    for (OpResult& result : split->GetResults()) {
        SetOutput(&result);
    }

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    const tflite::Operator& op = file->Operator(0);
    EXPECT_EQ(file->Code(op), tflite::BuiltinOperator_SPLIT);
    EXPECT_EQ(op.builtin_options_as_SplitOptions()->num_splits(), 3);
    ASSERT_THAT(ToVector(op.inputs()), SizeIs(2));
    // Looked up through the operator because its number is not one of the graph's own: the input
    // has 0 and the three results have 1 to 3.
    const tflite::Tensor& axis = file->Tensor(op.inputs()->Get(0));
    EXPECT_EQ(axis.name()->str(), "split_axis");
    EXPECT_EQ(axis.type(), tflite::TensorType_INT32);
    EXPECT_THAT(ToVector(axis.shape()), ElementsAre(1));
    // Axis 2 is the width, where 6 is cut into three parts of 2.
    EXPECT_THAT(DataOf<int32_t>(*file, axis), ElementsAre(2));
    EXPECT_EQ(op.inputs()->Get(1), 0);
    EXPECT_THAT(ToVector(file->Subgraph().outputs()), ElementsAre(1, 2, 3));
}

// Both modes take the output size as a second operand that the converter makes. Only the operator
// and its options table differ.
TEST_F(QirToTFLiteConverterTest, WritesResizesWithTheirModeAndOutputSize) {
    for (const auto mode : {ResizeLayer::Mode::BILINEAR, ResizeLayer::Mode::NEAREST}) {
        graph.GetLayers().clear();
        Tensor* const input = context.CreateTensor<Auxiliary>(Image(4, 4));
        SetOutput(builder.CreateResize(Image(8, 6), input, mode, true, false)->GetResult(0));
        const auto file = Convert();
        ASSERT_NE(file, nullptr);
        const tflite::Operator& op = file->Operator(0);
        ASSERT_THAT(ToVector(op.inputs()), SizeIs(2));
        const tflite::Tensor& size = file->Tensor(op.inputs()->Get(1));
        EXPECT_EQ(size.name()->str(), "resize data");
        // Height before width. The two differ in this test so that an exchange would show.
        EXPECT_THAT(DataOf<int32_t>(*file, size), ElementsAre(8, 6));
        if (mode == ResizeLayer::Mode::NEAREST) {
            EXPECT_EQ(file->Code(op), tflite::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR);
            EXPECT_TRUE(op.builtin_options_as_ResizeNearestNeighborOptions()->align_corners());
            EXPECT_EQ(file->Model().description()->str(), "RESIZE_NEAREST_NEIGHBOR-");
        } else {
            EXPECT_EQ(file->Code(op), tflite::BuiltinOperator_RESIZE_BILINEAR);
            EXPECT_TRUE(op.builtin_options_as_ResizeBilinearOptions()->align_corners());
            EXPECT_EQ(file->Model().description()->str(), "RESIZE_BILINEAR-");
        }
    }
}

// The operand order differs from that of a convolution: output shape, weight, input, then the bias
// if there is one. A bias of zeros changes nothing and is left out, while one of ones has to be
// kept. The result is (2 - 1) x 2 + 3 = 5 elements wide and high.
TEST_F(QirToTFLiteConverterTest, GivesTransposedConvolutionsTheirOutputShapeAndABiasThatCounts) {
    const float ones[] = {1, 1};
    Constant* const kBiases[] = {Zeros(Shape(DataType::Float32, {2})),
                                 Constant::Create(context, Shape(DataType::Float32, {2}), ones)};
    for (Constant* const bias : kBiases) {
        graph.GetLayers().clear();
        Tensor* const input = context.CreateTensor<Auxiliary>(Image(2, 2));
        Constant* const weight = Zeros(Image(3, 3));
        SetOutput(
            builder.CreateTransposeConv2D(Image(5, 5), input, weight, bias, {2, 2}, {}, {1, 1})
                ->GetResult(0));
        const auto file = Convert();
        ASSERT_NE(file, nullptr);
        const tflite::Operator& op = file->Operator(0);
        EXPECT_EQ(file->Code(op), tflite::BuiltinOperator_TRANSPOSE_CONV);
        EXPECT_EQ(op.builtin_options_as_TransposeConvOptions()->stride_w(), 2);
        // Tensors 0 to 2 are the input, the weight and the bias; 3 the result.
        const std::vector<int32_t> inputs = ToVector(op.inputs());
        // The first bias is the one of zeros, recognised by its address.
        ASSERT_THAT(inputs, SizeIs(bias == kBiases[0] ? 3 : 4));
        // The whole shape is stored, with batch and channels, unlike the size of a resize.
        EXPECT_THAT(DataOf<int32_t>(*file, file->Tensor(inputs[0])), ElementsAre(1, 5, 5, 2));
        EXPECT_EQ(inputs[1], 1);
        EXPECT_EQ(inputs[2], 0);
        if (inputs.size() == 4) {
            EXPECT_EQ(inputs[3], 2);
        }
    }
}

// The two layers become one operator. The result of the convolution exists only inside the
// composite and gets no tensor, so the result of the ReLU6 is tensor 3 and not 4.
TEST_F(QirToTFLiteConverterTest, FusesTheActivationOfAComposite) {
    Input* const input = AddInput(Image(4, 4));
    builder.SetLocation(3, "conv");
    Conv2DLayer* const conv = Conv(input, Image(2, 2), {3, 3}, {1, 1}, {});
    builder.SetLocation(4, "relu6");
    ReLU6Layer* const relu = builder.CreateReLU6(Image(2, 2), conv->GetResult(0));
    SetOutput(relu->GetResult(0));
    Compose(conv, 2);

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Subgraph().operators()->size(), 1u);
    const tflite::Operator& op = file->Operator(0);
    EXPECT_EQ(file->Code(op), tflite::BuiltinOperator_CONV_2D);
    EXPECT_EQ(op.builtin_options_as_Conv2DOptions()->fused_activation_function(),
              tflite::ActivationFunctionType_RELU6);
    EXPECT_THAT(ToVector(op.inputs()), ElementsAre(0, 1, 2));
    EXPECT_THAT(ToVector(file->Subgraph().outputs()), ElementsAre(3));
    // The suffix marks a fused activation; a ReLU that is an operator of its own is listed by its
    // name.
    EXPECT_EQ(file->Model().description()->str(), "CONV_2D_ACT-");
    // The one operator carries the locations of both layers, in their order.
    EXPECT_THAT(converter->GetSourceInfo().mOffsetToInstInfosMap.at(0).sourceInfos,
                ElementsAre(SourceInfo{3, "conv"}, SourceInfo{4, "relu6"}));
}

TEST_F(QirToTFLiteConverterTest, WritesAnActivationThatTFLiteDoesNotApplyAsAnOperatorOfItsOwn) {
    // TFLite's kernels read a fused TANH and leave it out of the computation.
    for (const Layer::Kind kind : {Layer::Kind::TanhLayer, Layer::Kind::SigmoidLayer}) {
        graph.GetLayers().clear();
        Input* const input = AddInput(Image(4, 4));
        Conv2DLayer* const conv = Conv(input, Image(2, 2), {3, 3}, {1, 1}, {});
        // The two branches have different pointer types; casting one to the base class lets the
        // other convert to it.
        Layer* const activation =
            kind == Layer::Kind::TanhLayer
                ? static_cast<Layer*>(builder.CreateTanh(Image(2, 2), conv->GetResult(0)))
                : builder.CreateSigmoid(Image(2, 2), conv->GetResult(0));
        SetOutput(activation->GetResult(0));
        Compose(conv, 2);

        const auto file = Convert();
        ASSERT_NE(file, nullptr);
        // One composite gives two operators here, the convolution without an activation and the
        // activation after it.
        ASSERT_EQ(file->Subgraph().operators()->size(), 2u);
        EXPECT_EQ(file->Operator(0).builtin_options_as_Conv2DOptions()->fused_activation_function(),
                  tflite::ActivationFunctionType_NONE);
        // Unlike in the fused form, the result of the convolution needs a tensor, number 3, to
        // pass between the two.
        EXPECT_THAT(ToVector(file->Operator(1).inputs()), ElementsAre(3));
        EXPECT_EQ(file->Model().description()->str(),
                  kind == Layer::Kind::TanhLayer ? "CONV_2D-TANH-" : "CONV_2D-LOGISTIC-");
    }
}

TEST_F(QirToTFLiteConverterTest, RefusesCompositesWithoutAFusedForm) {
    // Each entry adds exactly two layers and returns the first, because the loop composes two
    // layers starting from it.
    const std::function<Layer*(Tensor*)> kCombinations[] = {
        [&](Tensor* input) {
            // Exchanges height and width, which leaves the shape of a 4 by 4 image as it was.
            const int32_t permutation[] = {0, 2, 1, 3};
            auto* const transpose = builder.CreateTranspose(
                Image(4, 4), input,
                Constant::Create(context, Shape(DataType::Int32, {4}), permutation));
            builder.CreateReLU(Image(4, 4), transpose->GetResult(0));
            return transpose;
        },
    };
    for (const auto& combine : kCombinations) {
        graph.GetLayers().clear();
        Tensor* const input = context.CreateTensor<Auxiliary>(Image(4, 4));
        Layer* const first = combine(input);
        // Taken before Compose, while the last layer in the graph is still the activation.
        // Afterwards it is the composite.
        SetOutput(graph.GetLayers().back().GetResult(0));
        Compose(first, 2);
        LogCapture log;
        EXPECT_EQ(Convert(), nullptr);
        EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Unknow CompositeLayer combination"));
    }
}

// The input is marked as the second output without a layer in between, so its number appears in
// both lists. The outputs keep the order in which they were set, 1 and then 0.
TEST_F(QirToTFLiteConverterTest, ListsAGraphInputThatIsAlsoAnOutput) {
    Input* const input = AddInput(Image(2, 2));
    SetOutput(builder.CreateReLU(Image(2, 2), input)->GetResult(0));
    SetOutput(input);

    const auto file = Convert();
    ASSERT_NE(file, nullptr);
    EXPECT_THAT(ToVector(file->Subgraph().inputs()), ElementsAre(0));
    EXPECT_THAT(ToVector(file->Subgraph().outputs()), ElementsAre(1, 0));
}

class SerializeGraphToTFLitePassTest : public QirToTFLiteConverterTest {
protected:
    // Returns true in all the tests below, also when no file results. The log and the directory
    // tell success from failure.
    bool RunPass() { return Pass::Create<pass::SerializeGraphToTFLitePass>()->RunOnGraph(graph); }
};

TEST_F(SerializeGraphToTFLitePassTest, WritesTheModelToTheWorkingDirectory) {
    Input* const input = AddInput(Image(2, 2));
    SetOutput(builder.CreateReLU(Image(2, 2), input)->GetResult(0));
    test::ScratchDirectory directory;
    // The pass writes to the working directory, so the test has to enter the scratch directory
    // before it runs.
    directory.Enter();
    LogCapture log;

    EXPECT_TRUE(RunPass());
    const std::vector<std::string> files = directory.List();
    // The numbers in the name are not fixed, so the test takes the name from the directory and
    // expects that same name in the log.
    ASSERT_THAT(files, ElementsAre(MatchesRegex("graph-[0-9]+-[0-9]+\\.tflite")));
    EXPECT_THAT(log.Lines(), ElementsAre("INFO: Serialize graph to " + files[0]));
    // A flatbuffer starts with a root offset of four bytes, and the file identifier follows in
    // bytes 4 to 7.
    EXPECT_EQ(directory.Read(files[0]).substr(4, 4), "TFL3");
}

TEST_F(SerializeGraphToTFLitePassTest, WritesNoFileForAGraphThatDoesNotConvert) {
    Input* const input = AddInput(Image(2, 2));
    // The converter refuses this kind, as the list of refusals above shows.
    SetOutput(builder.CreateElementWiseMax(Image(2, 2), input, input)->GetResult(0));
    test::ScratchDirectory directory;
    directory.Enter();
    LogCapture log;

    EXPECT_TRUE(RunPass());
    // A failed conversion must not leave an empty or partial file behind.
    EXPECT_THAT(directory.List(), IsEmpty());
    EXPECT_THAT(log.Lines(), ElementsAre(StartsWith("ERROR: Unsupported TFLite Op Conversion: ")));
}

TEST_F(SerializeGraphToTFLitePassTest, ReportsAFileThatCannotBeWritten) {
    Input* const input = AddInput(Image(2, 2));
    SetOutput(builder.CreateReLU(Image(2, 2), input)->GetResult(0));
    test::ScratchDirectory directory;
    directory.Enter();
    // A working directory that no longer exists takes no file.
    std::filesystem::create_directory("gone");
    // Entered first and removed afterwards: the process then stands in a directory without a name.
    // The removal needs the path from the scratch directory, since "gone" would now be looked up
    // inside itself.
    std::filesystem::current_path("gone");
    std::filesystem::remove(directory.PathOf("gone"));
    LogCapture log;

    EXPECT_TRUE(RunPass());
    EXPECT_THAT(log.Lines(),
                ElementsAre(MatchesRegex(
                    "ERROR: Fail to write the TFLite model graph-[0-9]+-[0-9]+\\.tflite")));
}

}  // namespace
}  // namespace qavren::qir
