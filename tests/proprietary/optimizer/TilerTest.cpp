// Tile propagation: window regions worked out by hand, and what the propagation writes on the
// layers of small supernodes.

#include <cstdint>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/TileWindows.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {
namespace {

using Dims = Dimensions;

struct WindowCase {
    uint32_t extent, offset, operand, stride, window, pad;
    WindowRegion expected;
};

TEST(TileWindowsTest, WindowRegionsOfOneDimension) {
    const WindowCase kCases[] = {
        // extent offset operand stride window pad -> offset extent before after
        {5, 0, 10, 1, 3, 1, {0, 6, 1, 0}},  // a 3 x 3 convolution with padding 1, top tile
        {5, 5, 10, 1, 3, 1, {4, 6, 0, 1}},  // and bottom tile: rows 4 and 5 are read twice
        {2, 1, 10, 2, 3, 0, {2, 5, 0, 0}},  // stride 2 without padding, an inner tile
        {3, 0, 7, 2, 5, 2, {0, 7, 2, 0}},   // dilated window 5 with padding 2
        {1, 3, 7, 2, 5, 2, {4, 3, 0, 2}},   // trailing padding from the operand extent alone
        {1, 0, 4, 1, 3, 5, {0, 0, 5, 0}},   // a window wholly in the padding reads nothing
    };
    for (const WindowCase& test : kCases) {
        EXPECT_EQ(
            ApplyWindow(test.extent, test.offset, test.operand, test.stride, test.window, test.pad),
            test.expected)
            << test.extent << " at " << test.offset;
    }
}

struct TransposedCase {
    uint32_t extent, offset, operand, output, stride, window, before, after;
    WindowRegion expected;
};

TEST(TileWindowsTest, TransposedWindowsAreClampedToTheOperand) {
    const TransposedCase kCases[] = {
        // extent offset operand output stride window pad -> first extent crop-before crop-after
        {7, 0, 7, 13, 2, 3, 1, 1, {0, 4, 1, 1}},  // output rows 0-6 need input rows 0-3
        {6, 7, 7, 13, 2, 3, 1, 1, {3, 4, 2, 1}},  // rows 7-12 need rows 3-6, cropping 2 and 1
        // The last row would be 5, beyond the operand: clamped to 4, with one row cropped.
        {5, 0, 4, 6, 1, 3, 0, 0, {0, 4, 0, 1}},
        // The first row would be negative (p + o + t < K): clamped to 0.
        {2, 2, 4, 8, 1, 5, 0, 0, {0, 4, 2, 4}},
    };
    for (const TransposedCase& test : kCases) {
        EXPECT_EQ(ApplyTransposedWindow(test.extent, test.offset, test.operand, test.output,
                                        test.stride, test.window, test.before, test.after),
                  test.expected)
            << test.extent << " at " << test.offset;
    }
}

/// One graph with a tile record on every layer, and a context over it.
class TilerTest : public ::testing::Test {
protected:
    TilerTest() { optimizer.SetGraph(&graph); }

    void CreateTileInfos() {
        for (Layer& layer : graph.GetLayers()) {
            Meta::SetAttr<Meta::Kind::TileInfo>(
                context, layer,
                TTileInfo::Create(context, layer.GetNumOperands(), layer.GetNumResults()));
        }
    }

    /// Sets the output tiles of `layer`: one tile per entry of `rows`, each (offset, extent)
    /// along H and whole in the other dimensions.
    void SetRows(Layer& layer, const std::vector<std::pair<uint32_t, uint32_t>>& rows) {
        TTileMatrix& matrix = *Info(layer).OutTileAt(0);
        const Dims& extents = layer.GetResult(0)->GetShape().GetDimensions();
        matrix.Resize(Dims(1, static_cast<uint32_t>(rows.size()), 1, 1));
        for (size_t position = 0; position < rows.size(); ++position) {
            TTile& tile = *matrix.GetTile(position);
            tile.shape = extents;
            tile.shape[Dims::H] = rows[position].second;
            tile.offset = TOffsets{{0, rows[position].first, 0, 0}};
        }
    }

    TTileInfo& Info(const Layer& layer) { return *GetTileInfo(context, layer); }
    const TTile& InTile(const Layer& layer, size_t operand, size_t position) {
        return *Info(layer).InTileAt(operand)->GetTile(position);
    }

    void Propagate(Layer* front, Layer* back) {
        supernode = TSupernode::Create(context, front, back);
        ASSERT_NE(supernode, nullptr);
        optimizer.AddSupernode(supernode);
        BasicTiler(optimizer).Tile(*supernode);
    }

    Constant* Zeros(const Shape& shape) { return Constant::Create(context, shape, 0.0F); }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    compiler::CompilerOptions options;
    GQOContext optimizer{options};
    TSupernode* supernode = nullptr;
};

TEST_F(TilerTest, ConvolutionTilesReadOverlappingRowsWithTheirPadding) {
    const Shape image(DataType::Float32, {1, 10, 6, 4});
    Input* input = graph.CreateInput(image, 0, true);
    Layer* conv = builder.CreateConv2D(image, input, Zeros(Shape(DataType::Float32, {4, 3, 3, 4})),
                                       Zeros(Shape(DataType::Float32, {4})), NNSize{1, 1},
                                       NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    CreateTileInfos();
    SetRows(*conv, {{0, 5}, {5, 5}});
    Propagate(conv, conv);

    // Rows 0-5 with one row of padding on top, rows 4-9 with one below; the columns keep the
    // layer's own padding.
    const TTile& top = InTile(*conv, 0, 0);
    EXPECT_EQ(top.shape, Dims(1, 6, 6, 4));
    EXPECT_EQ(top.offset, (TOffsets{{0, 0, 0, 0}}));
    EXPECT_EQ(top.padding, (NNPadding{1, 1, 0, 1}));
    const TTile& bottom = InTile(*conv, 0, 1);
    EXPECT_EQ(bottom.shape, Dims(1, 6, 6, 4));
    EXPECT_EQ(bottom.offset, (TOffsets{{0, 4, 0, 0}}));
    EXPECT_EQ(bottom.padding, (NNPadding{0, 1, 1, 1}));
    // The filter and the bias follow the output channels, whole here.
    EXPECT_EQ(InTile(*conv, 1, 1).shape, Dims(4, 3, 3, 4));
    EXPECT_EQ(InTile(*conv, 2, 1).shape, Dims(4));
}

TEST_F(TilerTest, AProducerSettlesOnTheUnionOfWhatItsConsumersRead) {
    const Shape image(DataType::Float32, {1, 10, 6, 4});
    Input* input = graph.CreateInput(image, 0, true);
    Layer* relu = builder.CreateReLU(image, input);
    Layer* conv = builder.CreateConv2D(
        image, relu->GetResult(0), Zeros(Shape(DataType::Float32, {4, 3, 3, 4})),
        Zeros(Shape(DataType::Float32, {4})), NNSize{1, 1}, NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    Layer* add = builder.CreateElementWiseAdd(image, conv->GetResult(0), relu->GetResult(0));
    builder.SetOutput(add->GetResult(0), 0, true);
    CreateTileInfos();
    SetRows(*add, {{0, 5}, {5, 5}});
    Propagate(relu, add);

    // The conv reads rows 0-5 and 4-9, the add rows 0-4 and 5-9: the relu computes the union.
    const TTileMatrix& settled = *Info(*relu).OutTileAt(0);
    ASSERT_EQ(settled.GetTileCount(), 2u);
    EXPECT_EQ(settled.GetTile(0)->shape, Dims(1, 6, 6, 4));
    EXPECT_EQ(settled.GetTile(0)->offset, (TOffsets{{0, 0, 0, 0}}));
    EXPECT_EQ(settled.GetTile(1)->shape, Dims(1, 6, 6, 4));
    EXPECT_EQ(settled.GetTile(1)->offset, (TOffsets{{0, 4, 0, 0}}));
    EXPECT_EQ(settled.GetTile(1)->padding, NNPadding{});
}

TEST_F(TilerTest, BroadcastOperandsKeepTheirUnitExtents) {
    const Shape image(DataType::Float32, {1, 8, 6, 4});
    Input* input = graph.CreateInput(image, 0, true);
    Input* perChannel = graph.CreateInput(Shape(DataType::Float32, {1, 1, 1, 4}), 1, true);
    Layer* scale = builder.CreateElementWiseMul(image, input, perChannel);
    Layer* shift = builder.CreateElementWiseAdd(
        image, scale->GetResult(0), Constant::Create(context, Shape(DataType::Float32, {1}), 1.0F));
    builder.SetOutput(shift->GetResult(0), 0, true);
    CreateTileInfos();
    SetRows(*shift, {{0, 3}, {3, 5}});
    Propagate(scale, shift);

    EXPECT_EQ(InTile(*scale, 0, 1).shape, Dims(1, 5, 6, 4));
    EXPECT_EQ(InTile(*scale, 0, 1).offset, (TOffsets{{0, 3, 0, 0}}));
    EXPECT_EQ(InTile(*scale, 1, 1).shape, Dims(1, 1, 1, 4));
    EXPECT_EQ(InTile(*scale, 1, 1).offset, TOffsets{});
    // The single element gets no tiles at all: its matrix stays fresh.
    EXPECT_EQ(Info(*shift).InTileAt(1)->GetTileCount(), 1u);
    EXPECT_EQ(Info(*shift).InTileAt(1)->GetTile(0)->shape, Dims());
}

TEST_F(TilerTest, DepthToSpaceWidensItsOutputTileToWholeBlocks) {
    Input* input = graph.CreateInput(Shape(DataType::Float32, {1, 4, 4, 8}), 0, true);
    Layer* d2s = builder.CreateDepthToSpace(Shape(DataType::Float32, {1, 8, 8, 2}), input, 2);
    builder.SetOutput(d2s->GetResult(0), 0, true);
    CreateTileInfos();
    SetRows(*d2s, {{0, 3}, {3, 5}});
    Propagate(d2s, d2s);

    const TTile& output = *Info(*d2s).OutTileAt(0)->GetTile(1);
    EXPECT_EQ(output.offset, (TOffsets{{0, 2, 0, 0}}));
    EXPECT_EQ(output.shape, Dims(1, 6, 8, 2));
    EXPECT_EQ(InTile(*d2s, 0, 1).shape, Dims(1, 3, 4, 8));
    EXPECT_EQ(InTile(*d2s, 0, 1).offset, (TOffsets{{0, 1, 0, 0}}));
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
