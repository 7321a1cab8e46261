/*
 * Checks the plain-text dump of modules, graphs and layers against exact strings. One part makes a
 * catalog layer of each kind and compares the end of its entry with a table, in which members of a
 * family share the text of one listed kind. The other part builds small graphs in a fixture and
 * checks whole dumps, numbering, constant operands, nested sub-layers and the pass that prints to
 * standard output. Tensor ids change between runs, so they are replaced by a number sign wherever
 * the expected text contains a tensor.
 */
#include "qavren/qir/print/LayerPrinter.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/Pipeline.h"
#include "qavren/qir/pass/PrintGraphPass.h"
#include "qavren/qir/print/Printing.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/ToString.h"
#include "tests/support/WithoutIds.h"

namespace qavren::qir {
namespace {

using Kind = Layer::Kind;
using test::ToString;
using test::WithoutIds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

/// Lines of the form "  label: value".
size_t AttributeLineCount(const std::string& text) {
    // A line counts when it is indented by exactly two blanks and contains a colon followed by a
    // blank. Thus "  axis: 3" counts, while "  input ->" has no colon and a tensor line is
    // indented deeper. Reading index 2 of a line with just two characters is valid, as it yields
    // the terminating null.
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.starts_with("  ") && line[2] != ' ' && line.find(": ") != std::string::npos;
    }
    return count;
}

std::string Dump(const Layer& layer) {
    return WithoutIds(ToString(layer));
}

// This is how an operand without constant data prints. The first line has no indentation because
// it directly follows a label such as "  perm:", while the second has the usual twelve blanks.
constexpr const char* kAuxiliary =
    "[Auxiliary TensorId: #]\n"
    "            Float32<1 x 4 x 4 x 8>";

// The given lines already end with a newline, so the added one forms the empty line that closes an
// entry.
std::string Attr(const char* lines) {
    return std::string(lines) + "\n";
}

/// The end of each kind's entry, for the catalog's layer: its attribute lines and delimiter. The
/// kinds that are not listed have no attribute lines and end with the empty line; a family whose
/// members print alike lists one of them.
std::map<Kind, std::string> ListedTails() {
    // An operand that is not a constant appears as a tensor after its label, hence the entries
    // built with kAuxiliary. Their c_str() pointers come from temporaries, which is fine because
    // Attr copies the text before the full expression ends. Entries that skip Attr close
    // differently: crop-and-resize and space-to-batch have no empty line at the end, if, while and
    // element-wise kinds end with one empty line after a tensor, and a composite ends with its
    // closing marker.
    return {
        {Kind::ClipLayer, Attr("  ceiling: 6\n  floor: -1\n")},
        {Kind::EluLayer, Attr("  alpha: 0.5\n")},
        {Kind::SoftMaxLayer, Attr("  beta: 1\n  axis: 3\n")},
        {Kind::LogSoftMaxLayer, Attr("  beta: 0.5\n  axis: 3\n")},
        {Kind::ArgMaxLayer, Attr("  axis: 3\n")},
        {Kind::ArgMinLayer, Attr("  axis: 1\n")},
        {Kind::BatchMatMulLayer, Attr("  adj_x: true\n  adj_y: false\n")},
        {Kind::BoxNmsLimitLayer,
         Attr("  scoreThreshold: 0.5\n  maxNumBox: 10\n  kernelKind: 1\n  IoUThreshold: 0.3\n"
              "  sigma: 0.1\n  nmsScoreThreshold: 0.2\n")},
        {Kind::ChannelShuffleLayer, Attr("  numGroups: 2\n  axis: 3\n")},
        {Kind::ConcatLayer, Attr("  axis: 3\n")},
        {Kind::IfLayer, "Float32<1 x 4 x 4 x 8>\n\n"},
        {Kind::WhileLayer, "Float32<1 x 4 x 4 x 8>\n\n"},
        {Kind::Conv2DLayer, Attr("  stride: (W:2, H:1)\n  padding: (T:1, R:1, B:1, L:1)\n"
                                 "  dilationRate: (W:1, H:1)\n")},
        {Kind::DepthwiseConv2DLayer, Attr("  stride: (W:1, H:1)\n  padding: (T:0, R:1, B:0, L:1)\n"
                                          "  dilationRate: (W:2, H:2)\n")},
        {Kind::GroupConv2DLayer, Attr("  stride: (W:1, H:1)\n  padding: (T:0, R:0, B:0, L:0)\n"
                                      "  dilationRate: (W:1, H:1)\n  numGroups: 4\n")},
        {Kind::TransposeConv2DLayer, Attr("  stride: (W:2, H:2)\n  padding: (T:1, R:0, B:1, L:0)\n"
                                          "  dilationRate: (W:1, H:1)\n")},
        {Kind::TransposeConv2DVariant,
         Attr("  stride: (W:1, H:1)\n  padding: (T:2, R:2, B:2, L:2)\n"
              "  dilationRate: (W:1, H:1)\n  deconvRate: (W:1, H:1)\n")},
        {Kind::Conv3DLayer,
         Attr("  stride: (D:1, H:1, W:1)\n  padding: (Front:0, Back:0, T:0, R:0, B:0, L:0)\n"
              "  dilationRate: (D:1, H:1, W:1)\n  numGroups: 4\n")},
        {Kind::DepthToSpaceLayer, Attr("  blockSize: 2\n")},
        {Kind::GatherLayer, Attr("  axis: 2\n")},
        {Kind::GenerateProposalsLayer,
         Attr("  spatialHeight: 16\n  spatialWidth: 8\n  preNMSTopN: 100\n  postNMSTopN: 10\n"
              "  iouThreshold: 0.5\n  minSize: 1\n")},
        {Kind::L2NormLayer, Attr(("  axis:" + std::string(kAuxiliary) + "\n").c_str())},
        {Kind::InstanceNormLayer, Attr("  epsilon: 1e-05\n  perChannel: true\n")},
        {Kind::LayerNormLayer, Attr("  beginNormAxis: -1\n  beginParamsAxis: 0\n")},
        {Kind::LoadLayer,
         Attr("  offset: (N:0, H:1, W:2, C:3)\n  pitchMultiplier: (W:2, H:1, C:1)\n"
              "  volatility: true\n")},
        {Kind::LRNLayer, Attr("  radius: 2\n  bias: 1\n  alpha: 0.5\n  beta: 0.75\n")},
        {Kind::LSTMLayer, Attr("  activationMode: TANH\n")},
        {Kind::MirrorPadLayer, Attr("  paddings:[0 1 2 3 ]\n  mode: SYMMETRIC\n")},
        {Kind::PadLayer, Attr("  paddings:[0 1 2 3 ]\n")},
        {Kind::RepeatPadLayer, Attr(("  paddings:" + std::string(kAuxiliary) + "\n").c_str())},
        {Kind::MaxPool2DLayer,
         Attr(
             "  filterShape: (W:2, H:2)\n  stride: (W:1, H:1)\n  padding: (T:0, R:1, B:1, L:0)\n")},
        {Kind::MinPool3DLayer, Attr("  filterShape: (D:1, H:2, W:2)\n  stride: (D:1, H:1, W:1)\n"
                                    "  padding: (Front:0, Back:0, T:0, R:0, B:0, L:0)\n")},
        {Kind::PowLayer, Attr(("  exp:" + std::string(kAuxiliary) + "\n").c_str())},
        {Kind::QLSTMV2Layer,
         Attr("  cellClip: 1\n  projectionClip: 2\n  scaleInputGate: 0.1\n"
              "  scaleForgetGate: 0.2\n  scaleCellGate: 0.3\n  scaleOutputGate: 0.4\n"
              "  zeroPointHiddenState: 5\n  scaleHiddenState: 0.5\n  selfUpdate: true\n")},
        {Kind::StoreLayer, Attr("  offsets: {(N:0, H:0, W:0, C:0), (N:0, H:0, W:0, C:8)}\n"
                                "  pitchMultipliers: {(W:1, H:1, C:1), (W:1, H:2, C:1)}\n")},
        {Kind::MeanLayer, Attr("  keepDims: true\n  axis:[0 1 2 3 ]\n")},
        {Kind::CropAndResizeLayer, "  mode -> NEAREST\n            " + std::string(kAuxiliary) +
                                       "\n\n  box index: " + kAuxiliary +
                                       "\n  extrapolation value: 0.25\n"},
        {Kind::ResizeLayer,
         Attr("  mode: NEAREST\n  alignCorners: true\n  halfPixelCenters: false\n"
              "  heightScaling: 1\n  widthScaling: 1\n")},
        {Kind::RoiAlignLayer, Attr("  heightRatio: 0.5\n  widthRatio: 0.25\n  samplingHeight: 2\n"
                                   "  samplingWidth: 3\n")},
        {Kind::StridedSliceLayer, Attr(("  begin:" + std::string(kAuxiliary) + "\n").c_str())},
        {Kind::RelayoutLayer,
         Attr("  inputPitch: (H:128, W:32, C:4)\n  outputPitch: (H:256, W:64, C:4)\n")},
        {Kind::SpaceToBatchLayer,
         "  Paddings[top, bottom][left, right] :" + std::string(kAuxiliary) + "\n"},
        {Kind::SpaceToDepthLayer, Attr("  blockSize: 2\n")},
        {Kind::SplitLayer, Attr("  axis: 3\n  equalSize: true\n")},
        {Kind::ReverseLayer, Attr(("  axis:" + std::string(kAuxiliary) + "\n").c_str())},
        {Kind::TransposeLayer, Attr(("  perm:" + std::string(kAuxiliary) + "\n").c_str())},
        {Kind::TopKLayer, Attr("  k:[0 1 2 3 ]\n")},
        {Kind::UpdateInputLayer, Attr("  link: 3\n")},
        {Kind::PackLayer, Attr("  axis: 1\n")},
        {Kind::UnpackLayer, Attr("  axis: 1\n")},
        {Kind::AfbcCompressLayer,
         Attr("  mode: RGBA2UFBC\n  pitch: (H:128, W:32, C:4)\n  offset: (W:1, H:2)\n")},
        {Kind::AfbcDecompressLayer,
         Attr("  mode: UFBC2RGB\n  pitch: (H:128, W:32, C:4)\n  offset: (W:0, H:0)\n")},
        {Kind::BayerToRGBLayer,
         Attr("  mode: BAYER_12_TO_RGGB_16\n  inputPitch: (H:128, W:32, C:4)\n"
              "  outputPitch: (H:256, W:64, C:4)\n  offset: (W:2, H:2)\n")},
        {Kind::RGBToBayerLayer,
         Attr("  mode: RGGB_16_TO_BAYER_10\n  inputPitch: (H:128, W:32, C:4)\n"
              "  outputPitch: (H:256, W:64, C:4)\n  offset: (W:0, H:2)\n")},
        {Kind::BackendCustomLayer, Attr("  Op Name: op\n  Vendor Name: vendor\n")},
        {Kind::CommonCustomLayer, Attr("  Op Name: op\n  Vendor Name: vendor\n")},
        {Kind::CVCommonLayer, Attr("  Op Name: op\n  Vendor Name: vendor\n")},
        {Kind::OutputLayer, Attr("  IO index: 0\n")},
        {Kind::CompositeLayer,
         "  [Sub-layers end]\n"
         "--------------------------------------------------------------------------------\n\n"},
        {Kind::WaitLayer, "  input ->\n\n"},
        {Kind::WakeLayer, "  input ->\n\n"},
        {Kind::NopLayer, "  input ->\n\n"},
        {Kind::ElementWiseAddLayer, "Float32<1 x 4 x 4 x 8>\n\n"},
    };
}

// Extends the listed tails to the remaining members of the families that print alike. The map is
// built on the first call and shared by later ones, so the returned reference stays valid between
// calls.
const std::map<Kind, std::string>& KindTails() {
    // The lambda is called on the spot, which lets the map be filled step by step and still be
    // const afterwards.
    static const std::map<Kind, std::string> kTails = [] {
        std::map<Kind, std::string> tails = ListedTails();
        // Each pair names a family and the listed kind whose tail stands for it. That kind must be
        // in ListedTails, since the at() call below throws for a missing key.
        const std::pair<LayerFamily, Kind> kAlike[] = {
            {LayerFamily::ElementWiseBase, Kind::ElementWiseAddLayer},
            {LayerFamily::Pool2DBase, Kind::MaxPool2DLayer},
            {LayerFamily::Pool3DBase, Kind::MinPool3DLayer},
            {LayerFamily::ReduceBase, Kind::MeanLayer},
            {LayerFamily::SliceBase, Kind::StridedSliceLayer},
        };
        for (const test::LayerCatalog::Entry& entry : test::LayerCatalog::Entries()) {
            for (const auto& [family, listed] : kAlike) {
                if (IsKindInFamily(entry.kind, family)) {
                    // emplace leaves an existing key alone, so a tail listed explicitly wins over
                    // the family's. A max pool keeps its own entry, for example, and the other 2D
                    // pools receive a copy of it.
                    tails.emplace(entry.kind, tails.at(listed));
                }
            }
        }
        return tails;
    }();
    return kTails;
}

TEST(LayerPrinterTest, EndsEveryKindWithItsAttributeLines) {
    test::LayerCatalog catalog;
    for (const test::LayerCatalog::Entry& entry : test::LayerCatalog::Entries()) {
        Layer* const layer = catalog.Make(entry.kind);
        const std::string text = Dump(*layer);
        const auto found = KindTails().find(entry.kind);
        // A kind missing from the table has to end with its last tensor followed by two empty
        // lines: one closes the tensor block and one closes the entry. With attribute lines, those
        // would stand between the two.
        const std::string tail =
            found != KindTails().end() ? found->second : "Float32<1 x 4 x 4 x 8>\n\n\n";
        EXPECT_THAT(text, EndsWith(tail)) << layer->GetName();
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix. The index is 0 because a layer dumped alone starts its own numbering.
        EXPECT_EQ(text.rfind("QIR[0]: " + std::string(layer->GetName()), 0), 0u) << text;
        // The tail alone would miss an attribute line printed earlier in the entry, so kinds
        // without attributes are also checked over their whole text. If and while are named here
        // because they are in the table only for their shorter ending.
        if (found == KindTails().end() || entry.kind == Kind::IfLayer ||
            entry.kind == Kind::WhileLayer) {
            EXPECT_EQ(AttributeLineCount(text), 0u) << text;
        }
        // The layer was not added to any graph's list here, so the test destroys it itself.
        Layer::Destroy(layer);
    }
}

TEST(LayerPrinterTest, IfAndWhileEndWithoutTheEmptyLine) {
    test::LayerCatalog catalog;
    for (const Kind kind : {Kind::IfLayer, Kind::WhileLayer}) {
        Layer* const layer = catalog.Make(kind);
        // These two kinds stop after one empty line, where the default tail has two. Three
        // newlines in a row at the end would mean that the second empty line had come back.
        EXPECT_THAT(Dump(*layer), Not(EndsWith("\n\n\n")));
        Layer::Destroy(layer);
    }
}

// The context is declared first because the module is created from it and the graph from the
// module. Destruction runs in reverse, so the module goes before the context that provided its
// memory.
class GraphDumpTest : public ::testing::Test {
protected:
    GraphDumpTest() : module(Module::Create(context)), graph(module->CreateGraph()) {}

    template <typename T, typename... Arguments>
    T* Append(Arguments&&... arguments) {
        // Layers are placed in the context's memory and join the graph's list at once. The first
        // one appended is printed as QIR[0], the next as QIR[1].
        auto* const layer =
            new (context.GetAllocator().allocate<T>()) T(std::forward<Arguments>(arguments)...);
        graph->GetLayers().push_back(layer);
        return layer;
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module;
    Graph* graph;
};

TEST_F(GraphDumpTest, PrintsTheWholeGraph) {
    const Shape shape(DataType::Float32, {1, 4, 4, 2});
    Input* const input = graph->CreateInput(shape, 0, true);
    // Static storage keeps the values alive for the whole run, so the constants can refer to them
    // whether or not they copy the data.
    static const uint8_t kFilter[] = {1, 2, 3, 4};
    static const float kScales[] = {0.5f, 0.25f};
    static const float kBias[] = {0.0f, 1.0f};
    // The extents 2 x 1 x 1 x 2 need four elements, which matches the four bytes of kFilter. The
    // two scales lead to the per-channel line in the dump.
    Constant* const filter = Constant::Create(
        context, Shape(DataType(DataType::UInt8, true), {2, 1, 1, 2}, QuantParams(kScales)),
        kFilter);
    Constant* const bias = Constant::Create(context, Shape(DataType::Float32, {2}), kBias);
    // The unequal numbers make a swapped field visible: the stride {1, 2} must print as W:1, H:2,
    // and the padding {0, 1, 0, 1} as top 0, right 1, bottom 0, left 1.
    auto* const conv = Append<Conv2DLayer>(shape, input, filter, bias, NNSize{1, 2},
                                           NNPadding{0, 1, 0, 1}, NNSize{1, 1});
    // Index and name from the location appear in the layer's heading and again wherever its result
    // is printed, as in Conv2DLayer<7>{conv}:0. The addition has no location, so just its class
    // name is shown.
    conv->SetLocation(Location::Create(context, 7, "conv"));
    auto* const add = Append<ElementWiseAddLayer>(shape, conv->GetResult(0), input);
    // CreateOutput's layer is pushed by hand, which makes it the last entry, QIR[2]. Its single
    // attribute line is the IO index.
    graph->GetLayers().push_back(graph->CreateOutput(add->GetResult(0), 0, true));

    // The full text also fixes the spacing. The convolution lists its operands under one "input
    // ->" with an empty line after each, while the addition labels input1 and input2 separately
    // with no empty line between them. Both scales are listed, but a single offset of 0 stands for
    // the filter.
    EXPECT_EQ(WithoutIds(ToString(*module)),
              "# of Inputs in this graph: 1\n"
              "# of Outputs in this graph: 1\n"
              "  Input: [Input:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "\n"
              "QIR[0]: Conv2DLayer<7>{conv}\n"
              "  input ->\n"
              "            [Input:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "\n"
              "            [Constant TensorId: #]\n"
              "            UInt8-Symmetric<2 x 1 x 1 x 2>\n"
              "            Per-channel Scale:0.5,0.25 offset:0\n"
              "\n"
              "            [Constant TensorId: #]\n"
              "            Float32<2>\n"
              "\n"
              "  output ->\n"
              "            [Conv2DLayer<7>{conv}:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "\n"
              "  stride: (W:1, H:2)\n"
              "  padding: (T:0, R:1, B:0, L:1)\n"
              "  dilationRate: (W:1, H:1)\n"
              "\n"
              "QIR[1]: ElementWiseAddLayer\n"
              "  input1 ->\n"
              "            [Conv2DLayer<7>{conv}:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "  input2 ->\n"
              "            [Input:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "  output ->\n"
              "            [ElementWiseAddLayer:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "\n"
              "QIR[2]: OutputLayer\n"
              "  input ->\n"
              "            [ElementWiseAddLayer:0 TensorId: #]\n"
              "            Float32<1 x 4 x 4 x 2>\n"
              "\n"
              "  IO index: 0\n"
              "\n");
}

TEST_F(GraphDumpTest, ElementWiseEntriesFollowTheInputOrder) {
    const Shape shape(DataType::Float32, {2});
    Input* const first = graph->CreateInput(shape, 0, true);
    Input* const second = graph->CreateInput(shape, 1, true);
    auto* const sub = Append<ElementWiseSubLayer>(shape, first, second);
    // The swap must succeed before the dump means anything, so a refusal ends the test. Afterwards
    // the entry is titled ElementWiseRSubLayer and Input:1 comes first, which shows that the
    // printer follows the current operand order and not the order of construction.
    ASSERT_TRUE(sub->TrySwapInputs());
    // The layer is read from the list and not through the earlier pointer, so the check covers
    // what the graph holds after the swap.
    EXPECT_THAT(WithoutIds(ToString(*graph->GetLayers().begin())),
                HasSubstr("QIR[0]: ElementWiseRSubLayer\n"
                          "  input1 ->\n"
                          "            [Input:1 TensorId: #]\n"
                          "            Float32<2>\n"
                          "  input2 ->\n"
                          "            [Input:0 TensorId: #]\n"));
}

TEST_F(GraphDumpTest, NumbersEveryDumpFromZero) {
    const Shape shape(DataType::Float32, {2});
    Input* const input = graph->CreateInput(shape, 0, true);
    auto* const relu = Append<ReLULayer>(shape, input);
    Append<TanhLayer>(shape, relu->GetResult(0));

    // The ids are kept in this text. Both dumps come from the same live tensors, so they can be
    // compared directly.
    const std::string text = ToString(graph->GetLayers());
    EXPECT_THAT(text, HasSubstr("QIR[0]: ReLULayer\n"));
    EXPECT_THAT(text, HasSubstr("QIR[1]: TanhLayer\n"));
    // A counter that ran on between dumps would number these layers 2 and 3, and the texts would
    // differ.
    EXPECT_EQ(ToString(graph->GetLayers()), text);
    // The same layer was QIR[1] within the list. Printed alone it starts from zero again, so the
    // index belongs to the dump and not to the layer.
    EXPECT_THAT(ToString(graph->GetLayers().back()), HasSubstr("QIR[0]: TanhLayer\n"));
}

TEST_F(GraphDumpTest, PrintsConstantOperandsByValueAndOthersAsTensors) {
    // The -1 is there to show how integers print in this form: as unsigned 32-bit values, so it
    // appears as 4294967295, which is 2^32 - 1.
    static const int32_t kAxes[] = {-1, 2};
    static const float kExponent[] = {2.0f};
    const Shape shape(DataType::Float32, {1, 2});
    Input* const input = graph->CreateInput(shape, 0, true);
    Constant* const axes = Constant::Create(context, Shape(DataType::Int32, {2}), kAxes);
    Constant* const exponent = Constant::Create(context, Shape(DataType::Float32, {1}), kExponent);
    // This tensor is a constant by type but has no data. The printer has to fall back to the
    // tensor form for it, as the last check of this test expects.
    auto* const noData = context.CreateTensor<Constant>(Shape(DataType::Int32, {2}), nullptr);

    EXPECT_THAT(ToString(*Append<SumLayer>(shape, input, axes, false)),
                EndsWith("  keepDims: false\n  axis:[4294967295 2 ]\n\n"));
    // The exponent is a constant with data, so its value is printed in brackets and 2.0f shows as
    // 2. In the next check a graph input takes the same place and prints as a tensor.
    EXPECT_THAT(ToString(*Append<PowLayer>(shape, input, exponent)), EndsWith("  exp:[2 ]\n\n"));
    EXPECT_THAT(WithoutIds(ToString(*Append<PowLayer>(shape, input, input))),
                EndsWith("  exp:[Input:0 TensorId: #]\n            Float32<1 x 2>\n\n"));
    EXPECT_THAT(WithoutIds(ToString(*Append<TransposeLayer>(shape, input, noData))),
                EndsWith("  perm:[Constant TensorId: #]\n            Int32<2>\n\n"));
}

TEST_F(GraphDumpTest, PrintsTheBoxesAndPaddingsThatAreConstants) {
    // Eight values make two boxes of four, in line with the extents 2 x 4 of the constant.
    static const float kBoxes[] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f};
    // Box indices print as signed numbers, so this -1 stays -1, unlike the axis values in the
    // previous test.
    static const int32_t kBoxIndices[] = {0, -1};
    static const int32_t kBlockSize[] = {2, 3};
    static const int32_t kPaddings[] = {1, 2, 3, 4};
    const Shape shape(DataType::Float32, {2, 2, 2, 1});
    Input* const input = graph->CreateInput(shape, 0, true);
    Constant* const boxes = Constant::Create(context, Shape(DataType::Float32, {2, 4}), kBoxes);
    // Makes a one-dimensional Int32 constant. The count is not derived from the array, so callers
    // must pass its exact length.
    const auto Ints = [&](const int32_t* values, uint32_t count) {
        return Constant::Create(context, Shape(DataType::Int32, {count}), values);
    };

    // A row of boxes is closed after every fourth value and a new one is opened. With eight values
    // the second row is full as well, which leaves the empty pair of brackets at the end of the
    // expected line. This entry ends right after the extrapolation value, without an empty line.
    EXPECT_THAT(ToString(*Append<CropAndResizeLayer>(shape, input, boxes, Ints(kBoxIndices, 2),
                                                     0.5f, CropAndResizeLayer::Mode::BILINEAR)),
                EndsWith("  mode -> BILINEAR\n"
                         "  number of boxes: 2\n"
                         "  box: [[ 0 0.5 1 1.5 ], [2 2.5 3 3.5 ], []]\n"
                         "  box index: [ 0 -1 ]\n"
                         "  extrapolation value: 0.5\n"));
    // The four paddings are split into pairs, [1, 2] for top and bottom and [3, 4] for left and
    // right. The block size line appears because its operand is a constant here; the catalog's
    // layer, whose paddings are no constant, ends with a tensor instead.
    EXPECT_THAT(
        ToString(*Append<SpaceToBatchLayer>(shape, input, Ints(kBlockSize, 2), Ints(kPaddings, 4))),
        EndsWith("  block size: [2, 3]\n"
                 "  Paddings[top, bottom][left, right] :[1, 2][3, 4]\n"));
}

TEST_F(GraphDumpTest, PrintsTheSubLayersOfACompositeBetweenMarkers) {
    test::LayerCatalog catalog;
    Layer* const composite = catalog.Make(Kind::CompositeLayer);
    // The marker lines around the sub-layers are exactly 80 hyphens long.
    const std::string rule(80, '-');
    // Sub-layers are numbered from 0 on their own, inside the composite's entry. The convolution's
    // result names the convolution as its producer, but the ReLU's result prints as
    // CompositeLayer:0, because the last sub-layer writes the composite's own result.
    EXPECT_THAT(Dump(*composite),
                EndsWith("  size -> 2\n\n" + rule + "\n  [Sub-layers begin]\n" + rule +
                         "\nQIR[0]: Conv2DLayer\n"
                         "  input ->\n"
                         "            " +
                         kAuxiliary +
                         "\n\n"
                         "            [Constant TensorId: #]\n"
                         "            Float32<8 x 3 x 3 x 2>\n\n"
                         "            [Constant TensorId: #]\n"
                         "            Float32<8>\n\n"
                         "  output ->\n"
                         "            [Conv2DLayer:0 TensorId: #]\n"
                         "            Float32<1 x 4 x 4 x 8>\n\n"
                         "  stride: (W:1, H:1)\n"
                         "  padding: (T:0, R:0, B:0, L:0)\n"
                         "  dilationRate: (W:1, H:1)\n\n"
                         "QIR[1]: ReLULayer\n"
                         "  input ->\n"
                         "            [Conv2DLayer:0 TensorId: #]\n"
                         "            Float32<1 x 4 x 4 x 8>\n\n"
                         "  output ->\n"
                         "            [CompositeLayer:0 TensorId: #]\n"
                         "            Float32<1 x 4 x 4 x 8>\n\n\n" +
                         rule + "\n  [Sub-layers end]\n" + rule + "\n\n"));
    // The heading names the sub-layers in order. The composite is QIR[0] here although its
    // sub-layers are numbered from 0 as well, so the nested numbering must not disturb the outer
    // one.
    EXPECT_THAT(Dump(*composite), HasSubstr("QIR[0]: CompositeLayer: Conv2DLayer ReLULayer\n"));
    // The composite was never put into a graph's list, so it has to be destroyed by hand.
    Layer::Destroy(composite);
}

TEST_F(GraphDumpTest, ThePrintPassWritesTheGraphToStandardOutput) {
    const Shape shape(DataType::Float32, {2});
    Append<ReLULayer>(shape, graph->CreateInput(shape, 0, true));
    Pipeline pipeline("print", false);
    pipeline.AddPass(Pass::Create<pass::PrintGraphPass>());
    EXPECT_STREQ(pipeline.GetPasses().front()->GetPassName(), "PrintGraphPass");

    ::testing::internal::CaptureStdout();
    // Run returns a tuple whose first element tells whether the passes succeeded. Only this call
    // lies between the start and the end of the capture, so the comparison text made below is not
    // captured with it.
    const bool succeeded = std::get<0>(pipeline.Run(*graph));
    const std::string written = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(succeeded);
    // The pass adds one newline after the graph's own text. Ids need no masking, since both texts
    // describe the same tensors in the same process.
    EXPECT_EQ(written, ToString(*graph) + "\n");
}

}  // namespace
}  // namespace qavren::qir
