/*
 * Checks passes that insert reshape and transpose layers in front of convolutions whose filter is
 * a graph input, reordering the filter's elements at run time. The first four tests run a pass on
 * a small graph and compare the kinds and extents of the resulting layers. The last one evaluates
 * the inserted layers on a numbered filter and compares the resulting bytes with a reference: the
 * constant-filter shaper for ordinary convolutions, a hand-written loop for depthwise ones. The
 * extents show how the filter is split, while the bytes show that the elements land in the right
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/target/DynamicWeightRepacking.h"
#include "qavren/proprietary/krix/weights/ConvFilterShaper.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::krix::V1_X {
namespace {

using compiler::TargetId;
using qir::DataType;
using qir::Layer;
using qir::Shape;

const DataType kSymInt8(DataType::Int8, true, false);
const DataType kQuantInt32(DataType::Int32, true, false);

class DynamicWeightRepackTest : public ::testing::Test {
protected:
    // The running index gives each input of the fixture's graph its own number, so a test can call
    // this repeatedly without tracking positions.
    qir::Tensor* In(const Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    qir::Layer* Conv(qir::Tensor* input, qir::Tensor* filter, const Shape& result) {
        // The last extent of the result is its channel count, and the bias holds one element per
        // output channel. Its scale of 0.25 is the product of the 0.5 scales that the 8-bit tests
        // give input and filter.
        const uint32_t outputs = result.GetDimensions().GetLastSize();
        return builder.CreateConv2D(
            result, input, filter,
            qir::Constant::Create(context, Shape(kQuantInt32, {outputs}, 0.25f, 0), 0.0f), {1, 1},
            {}, {1, 1});
    }

    /// The kinds and result extents of the layers, "R[1,9,2,32]" for a reshape, "T" for a
    /// transpose, the kind number for any other.
    std::vector<std::string> Chain() const {
        std::vector<std::string> chain;
        for (const Layer& layer : graph.GetLayers()) {
            std::string text = layer.GetKind() == Layer::Kind::ReshapeLayer     ? "R"
                               : layer.GetKind() == Layer::Kind::TransposeLayer ? "T"
                                                                                : "";
            // The text is still empty only for a layer that is neither a reshape nor a transpose;
            // such a layer is recorded by kind alone, without extents.
            if (text.empty()) {
                chain.push_back(std::to_string(static_cast<int>(layer.GetKind())));
                continue;
            }
            text += "[";
            for (const uint32_t extent : layer.GetResult(0)->GetShape().GetDimensions().GetDims()) {
                text += std::to_string(extent) + ",";
            }
            // Overwrites the comma left by the last extent, turning "R[1,9,2,32," into
            // "R[1,9,2,32]".
            text.back() = ']';
            chain.push_back(text);
        }
        return chain;
    }

    // Declaration order matters from here on: the module is built from the context, the graph is a
    // reference into the module and the builder holds on to that graph. Destruction runs in
    // reverse, so the module goes before its context.
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;
};

// The 3x3 kernel is flattened to 9 positions and the 64 channels are split into 2 runs of 32. The
// transpose moves the run axis ahead of the positions, so all 9 positions of one run lie together.
// The final reshape restores the extents the layer expects without moving data.
TEST_F(DynamicWeightRepackTest, ADepthwiseFilterIsRepackedJustBeforeItsLayer) {
    qir::Tensor* filter = In(Shape(kSymInt8, {1, 3, 3, 64}, 0.5f, 0));
    qir::Layer* depthwise = builder.CreateDepthwiseConv2D(
        Shape(kSymInt8, {1, 4, 4, 64}, 0.5f, 0), In(Shape(kSymInt8, {1, 4, 4, 64}, 0.5f, 0)),
        filter, qir::Constant::Create(context, Shape(kQuantInt32, {64}, 0.25f, 0), 0.0f), {1, 1},
        {}, {1, 1});
    ASSERT_TRUE(qir::Pass::Create<pass::DWConv2DDynamicWeightRepackPass>(TargetId::KRIX_2_1)
                    ->RunOnGraph(graph));
    EXPECT_EQ(Chain(), (std::vector<std::string>{
                           "R[1,9,2,32]", "T[1,2,9,32]", "R[1,3,3,64]",
                           std::to_string(static_cast<int>(Layer::Kind::DepthwiseConv2DLayer))}));
    // Layer 2, counting from zero, is the closing reshape; the depthwise layer must read its
    // result and no longer the graph input.
    EXPECT_EQ(depthwise->GetOperand(1), std::next(graph.GetLayers().begin(), 2)->GetResult(0));
}

// Every step keeps 64*3*3*32 = 18432 elements. The first transpose separates even from odd input
// channels, giving 128 half rows. These form 4 groups of 32 half rows, 16 outputs each, and the
// second transpose makes the half rows innermost, so an output's two channels of a pair become
// neighbours. The last transpose puts even-numbered channel pairs before odd ones, in blocks of
// 288 = 9 positions * 32 bytes.
TEST_F(DynamicWeightRepackTest, ConvolutionsSharingAnEightBitFilterShareOneChain) {
    qir::Tensor* filter = In(Shape(kSymInt8, {64, 3, 3, 32}, 0.5f, 0));
    const Shape result(kSymInt8, {1, 4, 4, 64}, 0.5f, 0);
    qir::Layer* first = Conv(In(Shape(kSymInt8, {1, 6, 6, 32}, 0.5f, 0)), filter, result);
    qir::Layer* second = Conv(In(Shape(kSymInt8, {1, 6, 6, 32}, 0.5f, 0)), filter, result);
    ASSERT_TRUE(qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(graph));
    const std::string conv = std::to_string(static_cast<int>(Layer::Kind::Conv2DLayer));
    EXPECT_EQ(Chain(), (std::vector<std::string>{"R[64,9,16,2]", "T[64,2,9,16]", "R[128,3,3,16]",
                                                 "R[4,32,9,16]", "T[4,16,9,32]", "R[4,8,2,288]",
                                                 "T[4,2,8,288]", "R[64,3,3,32]", conv, conv}));
    // Both readers must hold the very same tensor, which shows that the chain was built once. The
    // extents must match the original filter's, since only the order of elements may change.
    EXPECT_EQ(first->GetOperand(1), second->GetOperand(1));
    EXPECT_EQ(first->GetOperand(1)->GetShape().GetDimensions(), filter->GetShape().GetDimensions());
}

// The 32 outputs form 2 groups of 16, and the 16 input channels are later split as 8 pairs, whose
// members the second transpose separates. The first transpose swaps two axes of extent 16, so its
// extents equal those of the reshape before it; only the byte comparison in the last test can tell
// that data moved.
TEST_F(DynamicWeightRepackTest, AHalfPrecisionFilterGetsTheFivePackingLayers) {
    qir::Tensor* filter = In(Shape(DataType::Float16, {32, 1, 1, 16}));
    Conv(In(Shape(DataType::Float16, {1, 4, 4, 16})), filter,
         Shape(DataType::Float16, {1, 4, 4, 32}));
    ASSERT_TRUE(qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(graph));
    EXPECT_EQ(Chain(),
              (std::vector<std::string>{
                  "R[2,16,1,16]", "T[2,16,1,16]", "R[2,8,2,16]", "T[2,2,8,16]", "R[32,1,1,16]",
                  std::to_string(static_cast<int>(Layer::Kind::Conv2DLayer))}));
}

// Both passes must return true even though neither adds a layer, so the result reports success and
// not whether the graph changed.
TEST_F(DynamicWeightRepackTest, ConstantFiltersAreLeftAlone) {
    Conv(In(Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0)),
         qir::Constant::Create(context, Shape(kSymInt8, {16, 1, 1, 16}, 0.5f, 0), 1.0f),
         Shape(kSymInt8, {1, 4, 4, 16}, 0.5f, 0));
    ASSERT_TRUE(qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(graph));
    ASSERT_TRUE(qir::Pass::Create<pass::DWConv2DDynamicWeightRepackPass>(TargetId::KRIX_2_1)
                    ->RunOnGraph(graph));
    EXPECT_EQ(graph.GetLayers().size(), 1U);
}

/// Distinct codes of every element of a filter: steps of 1 about zero, within 8 bits.
testing::Array Codes(const Shape& shape) {
    std::vector<double> values(shape.GetDimensions().GetSize());
    for (size_t index = 0; index < values.size(); ++index) {
        // Since 37 and 251 share no factor, any 251 consecutive elements get different codes,
        // after which the sequence repeats. Index 0 gives -125, index 1 gives -88 and index 7
        // gives 259 % 251 - 125 = -117. The range of -125 to 125 fits a signed byte and is exact
        // in half precision too.
        values[index] = static_cast<double>(static_cast<int>(index * 37 % 251) - 125);
    }
    return testing::MakeArray(shape, values);
}

/// The bytes of an array of 8-bit codes of scale 1 or of half floats.
std::vector<uint8_t> Bytes(const testing::Array& array) {
    std::vector<uint8_t> bytes;
    for (const double value : array.values) {
        if (array.dataType == DataType::Float16) {
            // Half floats are stored low byte first: 1.0 has the bits 0x3C00 and becomes 0x00,
            // 0x3C.
            const uint16_t bits = Float16(static_cast<float>(value)).GetBits();
            bytes.push_back(static_cast<uint8_t>(bits));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        } else {
            // With a scale of 1 the real value is the code itself. Going through int8_t keeps the
            // two's complement pattern, so -125 becomes byte 131.
            bytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(value))));
        }
    }
    return bytes;
}

/// The value that the layers in front of `reader` give its filter, evaluated layer by layer.
testing::Array RepackedValue(const qir::Graph& graph, const qir::Layer& reader,
                             const qir::Tensor* filter, const testing::Array& value) {
    // Seeded with the filter alone; results are added as the layers are walked, which relies on
    // producers preceding their users in the graph. Without any inserted layer, the reader's
    // operand would still be the filter and the value would come back unchanged.
    std::map<const qir::Tensor*, testing::Array> values = {{filter, value}};
    for (const Layer& layer : graph.GetLayers()) {
        // Stops before the convolution, so it is never evaluated and its other input needs no
        // value.
        if (&layer == &reader) {
            break;
        }
        std::vector<testing::Array> operands;
        for (size_t slot = 0; slot < layer.GetNumOperands(); ++slot) {
            const qir::Tensor* operand = layer.GetOperand(slot);
            // An operand that is neither the filter nor an earlier result has to be a value held
            // by the graph itself, and is read from there.
            operands.push_back(values.contains(operand)
                                   ? values.at(operand)
                                   : testing::ArrayFromValue(*qir::cast<qir::Value>(operand)));
        }
        values[layer.GetResult(0)] = testing::EvaluateLayer(layer, operands).front();
    }
    return values.at(reader.GetOperand(1));
}

/// The bytes that the compile-time packing of the layout gives a constant filter.
template <typename Shaper>
std::vector<uint8_t> PackedBytes(const Shape& shape, const std::vector<uint8_t>& elements) {
    const ArrayRef<uint32_t> dims = shape.GetDimensions().GetDims();
    const FilterData data{
        shape.GetDataType(), {dims[0], dims[1], dims[2], dims[3]}, elements.data()};
    // A first shaper without elements or destination serves only to learn the packed size, because
    // the buffer must exist before the second shaper can be given its address.
    const Shaper sizing(FilterData{data.type, data.dimensions}, nullptr, 0, false);
    std::vector<uint8_t> packed(sizing.ComputeFilterTargetSize());
    Shaper shaper(data, packed.data(), 0, false);
    shaper.Repack(packed.size());
    return packed;
}

/// A depthwise filter [1, H, W, C] as the accelerator reads one of the run: for each run of 32
/// bytes of channels, the run at every kernel position in turn.
std::vector<uint8_t> DepthwiseRows(const Shape& shape, const std::vector<uint8_t>& elements) {
    const ArrayRef<uint32_t> dims = shape.GetDimensions().GetDims();
    const size_t element = shape.GetDataType().GetSize();
    const size_t positions = size_t{dims[1]} * dims[2];
    const size_t rowBytes = size_t{dims[3]} * element;
    // The run is counted in bytes, so it spans 32 channels of 8 bits but 16 half floats. A row
    // must be a multiple of 32 bytes long, since each run is copied whole.
    const size_t run = 32;
    std::vector<uint8_t> rows;
    for (size_t start = 0; start < rowBytes; start += run) {
        for (size_t position = 0; position < positions; ++position) {
            // For a [1,3,3,64] filter of 8 bits, rows are 64 bytes long: the copies start at 0,
            // 64, ... 512 for the first run, then at 32, 96, ... 544 for the second, 576 bytes in
            // total.
            const auto from =
                elements.begin() + static_cast<ptrdiff_t>(position * rowBytes + start);
            rows.insert(rows.end(), from, from + static_cast<ptrdiff_t>(run));
        }
    }
    return rows;
}

struct PackingCase {
    Shape filter;
    bool depthwise;
};

// The layers that repack a filter computed at run time put its bytes where the accelerator reads
// them: a convolution's in the layout that packing gives a constant filter of whole groups and
// channel runs, a depthwise one's in runs of channels, kernel position after position.
TEST_F(DynamicWeightRepackTest, RepacksARunTimeFilterIntoTheLayoutOfAPackedConstant) {
    // Ordinary filters here have a multiple of 16 outputs, and the last axis of every filter fills
    // a multiple of 32 bytes, so no layout needs padding and the sizes can match exactly.
    const PackingCase cases[] = {
        {Shape(kSymInt8, {16, 1, 1, 32}, 1.0f, 0), false},
        {Shape(kSymInt8, {32, 3, 3, 64}, 1.0f, 0), false},
        {Shape(DataType::Float16, {16, 3, 3, 16}), false},
        {Shape(DataType::Float16, {32, 1, 1, 32}), false},
        {Shape(kSymInt8, {1, 3, 3, 64}, 1.0f, 0), true},
        {Shape(DataType::Float16, {1, 3, 3, 32}), true},
    };
    for (const PackingCase& c : cases) {
        const auto dims = c.filter.GetDimensions().GetDims();
        SCOPED_TRACE(::testing::PrintToString(std::vector<uint32_t>(dims.begin(), dims.end())));
        // A fresh context and graph per case keep a pass from seeing the layers of earlier cases.
        const qir::Context caseContext;
        auto caseModule = qir::Module::Create(caseContext);
        qir::Graph& caseGraph = *caseModule->CreateGraph();
        qir::LayerBuilder caseBuilder{caseGraph};
        const DataType type = c.filter.GetDataType();
        const auto activation = [&](uint32_t channels) {
            return type == DataType::Float16 ? Shape(type, {1, 4, 4, channels})
                                             : Shape(type, {1, 4, 4, channels}, 1.0f, 0);
        };
        qir::Tensor* filter = caseGraph.CreateInput(c.filter, 0, true);
        // Ordinary filters keep outputs first and input channels last, whereas a depthwise filter
        // has a leading 1 and its last extent serves as both.
        const uint32_t outputs = c.depthwise ? dims.back() : dims.front();
        const DataType biasType = type == DataType::Float16 ? type : kQuantInt32;
        qir::Constant* bias =
            qir::Constant::Create(caseContext,
                                  type == DataType::Float16 ? Shape(biasType, {outputs})
                                                            : Shape(biasType, {outputs}, 1.0f, 0),
                                  0.0f);
        qir::Tensor* input =
            caseGraph.CreateInput(activation(c.depthwise ? outputs : dims.back()), 1, true);
        qir::Layer* reader =
            c.depthwise
                ? static_cast<Layer*>(caseBuilder.CreateDepthwiseConv2D(
                      activation(outputs), input, filter, bias, {1, 1}, {1, 1, 1, 1}, {1, 1}))
                : caseBuilder.CreateConv2D(activation(outputs), input, filter, bias, {1, 1},
                                           {1, 1, 1, 1}, {1, 1});
        if (c.depthwise) {
            ASSERT_TRUE(qir::Pass::Create<pass::DWConv2DDynamicWeightRepackPass>(TargetId::KRIX_2_1)
                            ->RunOnGraph(caseGraph));
        } else {
            ASSERT_TRUE(
                qir::Pass::Create<pass::Conv2DDynamicWeightRepackPass>()->RunOnGraph(caseGraph));
        }
        const testing::Array codes = Codes(c.filter);
        // The pass rewires the filter operand of the existing layer, so the pointer taken before
        // the pass still marks where evaluation must stop.
        const std::vector<uint8_t> repacked =
            Bytes(RepackedValue(caseGraph, *reader, filter, codes));
        const std::vector<uint8_t> elements = Bytes(codes);
        const bool eightBit = type.GetSize() == 1;
        // The shaper's element type follows the width of the filter's elements, two bytes for half
        // floats, though both sides are compared as plain bytes.
        const std::vector<uint8_t> packed =
            c.depthwise ? DepthwiseRows(c.filter, elements)
                        : (eightBit ? PackedBytes<ConvFilterShaper<uint8_t>>(c.filter, elements)
                                    : PackedBytes<ConvFilterShaper<uint16_t>>(c.filter, elements));
        // Must hold before the comparison below, which takes no end for the packed bytes and would
        // read past them if they were shorter.
        ASSERT_EQ(repacked.size(), packed.size());
        const auto [mismatch, expected] =
            std::mismatch(repacked.begin(), repacked.end(), packed.begin());
        EXPECT_EQ(mismatch, repacked.end()) << "first byte apart: " << mismatch - repacked.begin();
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X
