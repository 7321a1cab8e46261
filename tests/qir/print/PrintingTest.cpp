/*
 * Pins the exact text that the printers give for dimensions, shapes, pitches, constants, tensors,
 * layer names and formatted lists. A test builds a value and compares its printed form with a
 * whole string, so a changed space or line break fails it. Tensor ids are replaced by # through
 * WithoutIds where the text would otherwise depend on them. Layers made by a catalog are released
 * with Layer::Destroy at the end of the test, after the last use of their results.
 */
#include "qavren/qir/print/Printing.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/LayerCatalog.h"
#include "tests/support/ToString.h"
#include "tests/support/WithoutIds.h"

namespace qavren::qir {
namespace {

using test::ToString;
using test::WithoutIds;

TEST(DimensionsPrinterTest, PrintsExtentsWithDynamicOnesAsQuestionMarks) {
    EXPECT_EQ(ToString(Dimensions({1, 224, 224, 3})), "<1 x 224 x 224 x 3>");
    EXPECT_EQ(ToString(Dimensions({1, Dimensions::kDynamic, 7})), "<1 x ? x 7>");
    EXPECT_EQ(ToString(Dimensions()), "<>");
    // An axis constant prints as its letter, without the angle brackets of a list of extents.
    EXPECT_EQ(ToString(Dimensions::W), "W");
    EXPECT_EQ(ToString(Dimensions::C), "C");
}

TEST(ShapePrinterTest, PrintsTypeExtentsAndQuantisation) {
    EXPECT_EQ(ToString(BasicShape(DataType::Float32, {1, 2})), "Float32<1 x 2>");
    // Without a data type the extents are dropped as well, and the whole shape prints as invalid.
    EXPECT_EQ(ToString(BasicShape(DataType(), {1, 2})), "<invalid>");
    // Float32 is not quantised, so the scale and offset given here must not appear in the text.
    EXPECT_EQ(ToString(Shape(DataType::Float32, {3}, 0.5f, 2)), "Float32<3>");
    EXPECT_EQ(ToString(Shape(DataType(DataType::UInt8, true, true), {3}, 0.5f, 2)),
              "UInt8-Asymmetric<3> scale:0.5 offset:2");

    const float scales[] = {0.5f, 0.25f};
    const int32_t offsets[] = {1, -2};
    // Two channels with different values move the parameters to lines of their own, indented by
    // twelve spaces; a single pair stays on the line of the shape.
    EXPECT_EQ(ToString(Shape(DataType(DataType::Int8, true), {2}, QuantParams(scales, offsets))),
              "Int8-Symmetric<2>\n"
              "            Per-channel Scale:0.5,0.25\n"
              "            Per-channel Offset:1,-2");
    const float same[] = {0.5f, 0.5f};
    // Scale and offset are judged separately: equal scales collapse to one value on the same line,
    // while the differing offsets are still listed per channel.
    EXPECT_EQ(ToString(QuantParams(same, offsets)),
              " scale:0.5\n            Per-channel Offset:1,-2");
}

TEST(PitchPrinterTest, PrintsStepsOrInvalid) {
    // The printed numbers are steps, not the stored members: W is 8 * 3 = 24 and H is 8 * 4 * 3 =
    // 96.
    EXPECT_EQ(ToString(Pitch{8, 4, 3}), "(H:96, W:24, C:3)");
    EXPECT_EQ(ToString(Pitch{}), "<invalid>");
    // The H step is 65536 * 65536 * 2 = 2^33, which would wrap to 0 if the product were taken in
    // 32 bits.
    EXPECT_EQ(ToString(Pitch{65536, 65536, 2}), "(H:8589934592, W:131072, C:2)");
    // The separator is the top bit of 64, so the link prints as 2^63 + 5 and must be treated as
    // unsigned.
    EXPECT_EQ(ToString(IOLink(IOLink::kSeparator | 5)), "9223372036854775813");
}

TEST(PrettyLayoutTest, ReplacesTheLastThreeExtentsWithThePitch) {
    const BasicShape shape(DataType::Float32, {2, Dimensions::kDynamic, 4, 4, 8});
    // The pitch gives its second member first, so {16, 5, 8} prints as 5 x 16 x 8 in place of 4 x
    // 4 x 8. The leading extents, the dynamic one included, are kept.
    EXPECT_EQ(Printing::PrettyLayout(shape, Pitch{16, 5, 8}), "<2 x ? x 5 x 16 x 8>");
    // A shape with fewer than three extents still prints all three numbers of the pitch.
    EXPECT_EQ(Printing::PrettyLayout(BasicShape(DataType::Float32, {4, 8}), Pitch{16, 5, 8}),
              "<5 x 16 x 8>");
    // An empty pitch replaces nothing, so the extents of the shape itself are printed.
    EXPECT_EQ(Printing::PrettyLayout(shape, Pitch{}), "<2 x ? x 4 x 4 x 8>");
}

// One constant of two elements, given as raw bytes with the lowest byte first, and the text
// expected for it.
struct ConstantCase {
    DataType dataType;
    std::vector<uint8_t> bytes;
    const char* text;
};

TEST(ConstantPrinterTest, ChoosesTheElementFormByTypeThenSize) {
    // The same byte 0xFF prints as -1 for plain Int8 but as 255 once the type is quantised. The
    // wider integers print unsigned too, so two bytes of 0xFF give 65535. Raw has no element form
    // and gets a fixed message instead of values.
    const ConstantCase kCases[] = {
        {DataType::UInt8, {200, 7}, "[200 7 ]"},
        {DataType::Int8, {0xFF, 7}, "[-1 7 ]"},
        {DataType(DataType::Int8, true), {0xFF, 7}, "[255 7 ]"},
        {DataType::Boolean, {1, 0}, "[1 0 ]"},
        {DataType::Int16, {0xFF, 0xFF, 1, 0}, "[65535 1 ]"},
        {DataType::Float16, {0x00, 0x3C, 0x00, 0xC0}, "[1 -2 ]"},
        {DataType::Int32, {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}, "[4294967295 2 ]"},
        {DataType::Float32, {0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0xC1}, "[1.5 -10 ]"},
        {DataType::Int64,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0},
         "[18446744073709551615 1 ]"},
        {DataType::Double,
         {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
         "[1.5 2.5 ]"},
        {DataType::Raw, {1, 2}, "[Printer for this data type is not implemented]"},
    };
    Context context;
    for (const ConstantCase& entry : kCases) {
        // Eight-byte aligned copies, as constants require.
        std::vector<uint64_t> storage(2);
        // The buffer holds sixteen bytes, which is just enough for two eight-byte elements; a
        // longer row needs a larger buffer.
        std::memcpy(storage.data(), entry.bytes.data(), entry.bytes.size());
        auto* const constant =
            context.CreateTensor<Constant>(Shape(entry.dataType, {2}), storage.data());
        // The streamed number is the value of the type's enumerator, which tells a failing row
        // from the others.
        EXPECT_EQ(ToString(*constant), entry.text) << int{entry.dataType.GetValue()};
    }
}

TEST(ConstantPrinterTest, PrintsAConstantWithoutDataAsATensor) {
    Context context;
    // With null data there are no elements to read, so the printer falls back to the header and
    // shape used for other tensors.
    auto* const constant = context.CreateTensor<Constant>(Shape(DataType::Int32, {2}), nullptr);
    EXPECT_EQ(WithoutIds(ToString(*constant)), "[Constant TensorId: #]\n            Int32<2>");
}

TEST(PrettyTensorTest, NamesTheProducerOrTheKind) {
    test::LayerCatalog catalog;
    const Context& context = catalog.GetContext();
    Graph* const graph = catalog.GetModule().GetEntryGraph();
    Input* const input = graph->CreateInput(Shape(DataType::Float32, {1}), 0, true);
    EXPECT_EQ(WithoutIds(Printing::PrettyTensor(*input)), "Input:0 TensorId: #");
    // Compared with the real id once, to show that the number hidden by WithoutIds is the one that
    // GetId returns.
    EXPECT_EQ(Printing::PrettyTensor(*input),
              "Input:0 TensorId: " + std::to_string(input->GetId()));
    EXPECT_EQ(WithoutIds(Printing::PrettyTensor(*catalog.IntConstant())), "Constant TensorId: #");

    Layer* const split = catalog.Make(Layer::Kind::SplitLayer);
    split->SetLocation(Location::Create(context, 4, "split"));
    // The name and location come from the producing layer, and the number after the colon is the
    // index of the result.
    EXPECT_EQ(WithoutIds(Printing::PrettyTensor(*split->GetResult(1))),
              "SplitLayer<4>{split}:1 TensorId: #");
    // ToString puts the same description in brackets and adds the shape on a second line, whereas
    // PrettyTensor stops at the id.
    EXPECT_EQ(WithoutIds(ToString(*split->GetResult(0))),
              "[SplitLayer<4>{split}:0 TensorId: #]\n            Float32<1 x 4 x 4 x 8>");
    Layer::Destroy(split);
}

TEST(LayerNameTest, AddsTheLocationWhenAsked) {
    test::LayerCatalog catalog;
    const Context& context = catalog.GetContext();
    Layer* const relu = catalog.Make(Layer::Kind::ReLULayer);
    // Asking for the location adds nothing while the layer has none.
    EXPECT_EQ(PrintLayerName(*relu, true), "ReLULayer");

    relu->SetLocation(Location::Create(context, 12, "relu_1"));
    EXPECT_EQ(PrintLayerName(*relu, true), "ReLULayer<12>{relu_1}");
    EXPECT_EQ(PrintLayerName(*relu, false), "ReLULayer");
    EXPECT_EQ(Printing::PrettyLayer(*relu, false), "ReLULayer");

    // The number 0xFFFFFFFF marks an unknown position and prints as a word, not as 4294967295.
    relu->SetLocation(Location::Create(context, 0xFFFFFFFF, ""));
    EXPECT_EQ(PrintLayerName(*relu, true), "ReLULayer<Unknown>");
    Layer::Destroy(relu);
}

TEST(LayerNameTest, ListsTheSubLayersOfAComposite) {
    test::LayerCatalog catalog;
    auto* const composite = cast<CompositeLayer>(catalog.Make(Layer::Kind::CompositeLayer));
    // The location is set on the first sub-layer and not on the composite, so it must show up
    // behind Conv2DLayer alone.
    composite->GetSubLayers().front().SetLocation(
        Location::Create(catalog.GetContext(), 3, "conv"));
    EXPECT_EQ(Printing::PrettyLayer(*composite, true),
              "CompositeLayer: Conv2DLayer<3>{conv} ReLULayer");
    EXPECT_EQ(Printing::PrettyLayer(*composite, false), "CompositeLayer: Conv2DLayer ReLULayer");
    // PrintLayerName does not descend into the composite; the list of sub-layers comes from
    // PrettyLayer.
    EXPECT_EQ(PrintLayerName(*composite, true), "CompositeLayer");
    Layer::Destroy(composite);
}

TEST(FormatListTest, CutsAfterTheElementLimit) {
    const auto Format = [](size_t count) {
        return fmt::format("{}", std::vector<NNTesseract>(count, NNTesseract{0, 1, 2, 3}));
    };
    EXPECT_EQ(Format(0), "{}");
    EXPECT_EQ(fmt::format("{}", std::vector<NNMultiplier>{{1, 2, 3}, {4, 5, 6}}),
              "{(W:1, H:2, C:3), (W:4, H:5, C:6)}");

    const std::string element = "(N:0, H:1, W:2, C:3)";
    // Builds the expected text for 256 elements, the longest list that is printed without a
    // marker.
    std::string all256 = "{";
    for (size_t index = 0; index < 256; ++index) {
        all256 += (index == 0 ? "" : ", ") + element;
    }
    EXPECT_EQ(Format(256), all256 + "}");
    // The 257th element is still printed and the marker follows it, so lists of 257 and of 300
    // elements give the same text.
    const std::string cut = all256 + ", " + element + " ... <other elements>}";
    EXPECT_EQ(Format(257), cut);
    EXPECT_EQ(Format(300), cut);
}

}  // namespace
}  // namespace qavren::qir
