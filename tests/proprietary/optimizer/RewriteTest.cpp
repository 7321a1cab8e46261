// Tiling a chain of convolutions by hand-set output tiles, propagating and rewriting it: the
// rewritten graph must compute what the original computes.

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/Graphian.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiler.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "tests/proprietary/optimizer/OptimizerGraphs.h"

namespace qavren::qir::pass::graphite {
namespace {

using Dims = Dimensions;
using ::testing::ElementsAre;

/// Cuts a matrix into nearly equal tiles of `extents`, `counts` along each dimension.
void FillEven(TTileMatrix& matrix, const Dims& extents, const Dims& counts) {
    // The matrix is resized first, since the loop asks it for its tile count, its tiles and each
    // tile's position along the four dimensions.
    matrix.Resize(counts);
    for (size_t position = 0; position < matrix.GetTileCount(); ++position) {
        const auto indexes = matrix.GetIndexes(position);
        TTile& tile = *matrix.GetTile(position);
        tile.shape = Dims(1, 1, 1, 1);
        for (const Dims::Index dim : kAllDimensions) {
            // Both bounds are rounded down by the same formula, so one tile's end equals the next
            // tile's start and the last end equals the extent: 3 columns cut in two give columns 0
            // and 1-2. A count above the extent gives empty tiles, as 1 cut in two yields 0-0 and
            // 0-1.
            const uint32_t first = indexes[dim] * extents[dim] / counts[dim];
            const uint32_t end = (indexes[dim] + 1) * extents[dim] / counts[dim];
            tile.offset[dim] = first;
            tile.shape[dim] = end - first;
        }
    }
}

// `batch` sizes the chain and `counts` cuts it, so the two must fit: the cases that cut the batch
// in two also build the chain with a batch of 2, as a batch of 1 would leave an empty first tile.
struct RewriteCase {
    const char* name;
    uint32_t batch;
    Dims counts;
};

const RewriteCase kRewriteCases[] = {
    {"batch", 2, {2, 1, 1, 1}},           {"twoRows", 1, {1, 2, 1, 1}},
    {"threeByTwo", 1, {1, 3, 2, 1}},      {"fourRows", 1, {1, 4, 1, 1}},
    {"batchAndColumns", 2, {2, 1, 3, 1}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages, in place of the raw bytes of the struct.
void PrintTo(const RewriteCase& test, std::ostream* out) {
    *out << test.name;
}

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, RewrittenChainEqualsTheOriginal) {
    const RewriteCase& test = GetParam();
    ChainGraph chain(test.batch);
    const std::vector<testing::Array> inputs = testing::RandomInputs(chain.graph, 3);
    // The reference values are taken before anything is tiled, because Transform changes this same
    // graph in place and the original can't be evaluated afterwards.
    const std::vector<testing::Array> expected = chain.Evaluate(inputs);

    // Every producer needs its tile info before the loop below, which dereferences what
    // GetTileInfo returns.
    chain.CreateTileInfos();
    GQOContext context(chain.options);
    context.SetGraph(&chain.graph);
    TSupernode* supernode = TSupernode::Create(chain.context, chain.conv, chain.transposed);
    ASSERT_NE(supernode, nullptr);
    // Only the result tiles of the producers are set by hand. What the members must compute and
    // read for them is left to BasicTiler.
    for (Layer* producer : supernode->Producers()) {
        FillEven(*GetTileInfo(chain.context, *producer)->OutTileAt(0),
                 producer->GetResult(0)->GetShape().GetDimensions(), test.counts);
    }
    context.AddSupernode(supernode);
    // Tiling has to come before the transform, which builds the copies from the tiles found here.
    BasicTiler(context).Tile(*supernode);
    ASSERT_TRUE(BasicGraphian(context).Transform());

    EXPECT_TRUE(chain.graph.Verify());
    EXPECT_TRUE(DefUseOrderChecker::Verify(chain.graph));
    EXPECT_TRUE(HasNoTileInfo(chain.graph));
    // The members must have been replaced by their copies, not left beside them. Only addresses
    // are compared, so no removed layer is read.
    for (const Layer& layer : chain.graph.GetLayers()) {
        EXPECT_THAT(chain.members, ::testing::Not(::testing::Contains(&layer)));
    }
    // The same inputs go through the rewritten graph. The comparison allows a small tolerance
    // instead of asking for bit equality of floats.
    testing::ExpectNear(chain.Evaluate(inputs), expected, 1e-4);
}

// The case names become part of the test names, so they must be unique and hold only characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Tiles, RewriteTest, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return info.param.name; });

/// A small graph tiled and rewritten by hand: the layers of `members` form one supernode whose
/// producers get the tiles that `fill` sets.
class HandTiledTest : public ::testing::Test {
public:
    // The body runs after the default initializers of the members below, so the graph and the
    // optimizer context both exist by now.
    HandTiledTest() { optimizer.SetGraph(&graph); }

    Input* AddInput(const Dims& extents) {
        // Inputs are numbered in the order of the calls, starting at 0.
        return graph.CreateInput(Shape(DataType::Float32, extents), inputCount++, true);
    }
    // The seed fixes the values. Tests give each constant of a graph its own seed, so that
    // filters, biases and slopes don't repeat one another.
    Constant* Random(const Dims& extents, uint32_t seed) {
        const Shape shape(DataType::Float32, extents);
        return testing::ConstantFromArray(context, shape, testing::RandomArray(shape, seed));
    }
    Constant* Ints(std::initializer_list<int64_t> values) {
        // The values arrive as 64-bit integers but the constant is a one-dimensional Int32 tensor,
        // the form in which the cases below pass axes, permutations, begins and strides.
        return Constant::Create(context, Shape(DataType::Int32, {uint32_t(values.size())}), values);
    }

    /// Rewrites `front` to `back` with even tiles of `counts` on every producer; the graph's
    /// value must not change.
    void RewriteAndCompare(Layer* front, Layer* back, const Dims& counts) {
        // A braced list of counts selects this overload and a lambda the other one. Both end in
        // the same code, with FillEven as the fill here.
        RewriteAndCompare(front, back, [&](TTileMatrix& matrix, const Dims& extents) {
            FillEven(matrix, extents, counts);
        });
    }

    // `front` and `back` are the first and last layer of the supernode and may be the same layer.
    // The function returns void because the ASSERT macros leave it with a plain return.
    void RewriteAndCompare(Layer* front, Layer* back,
                           const std::function<void(TTileMatrix&, const Dims&)>& fill) {
        const std::vector<testing::Array> inputs = testing::RandomInputs(graph, 5);
        // The result must be computed before the transform replaces the layers. It is kept in the
        // fixture, and the check at the end compares against it.
        expected = testing::Evaluate(graph, inputs);
        for (Layer& layer : graph.GetLayers()) {
            if (layer.GetKind() == Layer::Kind::OutputLayer) {
                continue;  // no member; the pass clears what it gives them
            }
            // Each layer gets info sized to its own operands and results. This covers the whole
            // graph, so a test may pick any front and back without preparing the layers between
            // them.
            Meta::SetAttr<Meta::Kind::TileInfo>(
                context, layer,
                TTileInfo::Create(context, layer.GetNumOperands(), layer.GetNumResults()));
        }
        TSupernode* supernode = TSupernode::Create(context, front, back);
        ASSERT_NE(supernode, nullptr);
        for (Layer* producer : supernode->Producers()) {
            // `fill` receives the empty matrix and the full extents of the producer's result. It
            // has to resize the matrix itself before it sets tiles.
            fill(*GetTileInfo(context, *producer)->OutTileAt(0),
                 producer->GetResult(0)->GetShape().GetDimensions());
        }
        optimizer.AddSupernode(supernode);
        BasicTiler(optimizer).Tile(*supernode);
        ASSERT_TRUE(BasicGraphian(optimizer).Transform());
        EXPECT_TRUE(graph.Verify());
        EXPECT_TRUE(DefUseOrderChecker::Verify(graph));
        testing::ExpectNear(testing::Evaluate(graph, inputs), expected, 1e-4);
    }

    size_t CountKind(Layer::Kind kind) const {
        size_t count = 0;
        for (const Layer& layer : graph.GetLayers()) {
            // The comparison counts as 1 or 0, so this adds one for each layer of the kind.
            count += layer.GetKind() == kind;
        }
        return count;
    }

    // The declaration order matters: the module is made from the context, the graph from the
    // module, the builder from the graph and the optimizer from the options. Members are
    // initialized in this order and destroyed in reverse.
    Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    compiler::CompilerOptions options;
    GQOContext optimizer{options};
    uint64_t inputCount = 0;
    std::vector<testing::Array> expected;
};

TEST_F(HandTiledTest, AReshapeBeforeAStridedConvolutionComputesItsWholePlane) {
    // The convolution reads rows 0-6 of 8 only; each batch's reshape still makes all 8.
    Input* input = AddInput({2, 4, 16, 4});
    // A reshape keeps the number of elements: 4 x 16 x 4 and 8 x 8 x 4 are both 256 per batch. A
    // copy limited to the 7 x 7 plane that the convolution reads would have only 196 and no longer
    // match its input.
    Layer* reshape = builder.CreateReshape(Shape(DataType::Float32, {2, 8, 8, 4}), input);
    // With a 3 x 3 window and stride 2, the 3 windows start at rows 0, 2 and 4, so the last one
    // ends at row 6 and row 7 is never read.
    Layer* conv = builder.CreateConv2D(Shape(DataType::Float32, {2, 3, 3, 4}),
                                       reshape->GetResult(0), Random({4, 3, 3, 4}, 1),
                                       Random({4}, 2), NNSize{2, 2}, NNPadding{}, NNSize{1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    RewriteAndCompare(reshape, conv, {2, 1, 1, 1});
    EXPECT_EQ(CountKind(Layer::Kind::ReshapeLayer), 2u);
    // The two batches are joined once, at the end of the supernode. The reshape copies feed their
    // convolution copies directly.
    EXPECT_EQ(CountKind(Layer::Kind::ConcatLayer), 1u);
}

TEST_F(HandTiledTest, ASingleTileIsACopyWithoutSliceOrJoin) {
    Input* input = AddInput({1, 10, 4, 2});
    Layer* relu = builder.CreateReLU(Shape(DataType::Float32, {1, 10, 4, 2}), input);
    builder.SetOutput(relu->GetResult(0), 0, true);
    RewriteAndCompare(relu, relu, {1, 1, 1, 1});
    // One tile: a copy, no slice and no join.
    EXPECT_EQ(CountKind(Layer::Kind::ReLULayer), 1u);
    EXPECT_EQ(CountKind(Layer::Kind::SliceLayer), 0u);
    EXPECT_EQ(CountKind(Layer::Kind::ConcatLayer), 0u);
}

TEST_F(HandTiledTest, OverlapsGoToTheLaterTileAndARepeatedOffsetDropsTheFirst) {
    // Rows 0-5 and 4-9, then two tiles at column 0: the first row tile is cut to rows 0-3 and
    // the first of each pair of equal columns is dropped.
    Input* input = AddInput({1, 10, 4, 2});
    Layer* relu = builder.CreateReLU(Shape(DataType::Float32, {1, 10, 4, 2}), input);
    builder.SetOutput(relu->GetResult(0), 0, true);
    RewriteAndCompare(relu, relu, [](TTileMatrix& matrix, const Dims& extents) {
        // Positions run along the columns first, so 0 and 1 are the upper row tiles and 2 and 3
        // the lower ones, as `lower` expects.
        matrix.Resize(Dims(1, 2, 2, 1));
        for (size_t position = 0; position < 4; ++position) {
            TTile& tile = *matrix.GetTile(position);
            const bool lower = position >= 2;
            tile.shape = Dims(1, 6, extents[Dims::W], 2);
            tile.offset = TOffsets{{0, lower ? 4u : 0u, 0, 0}};
        }
    });
    // The dropped tiles are left out of the join only; their copies still exist, so all four are
    // counted.
    EXPECT_EQ(CountKind(Layer::Kind::ReLULayer), 4u);
    // One operand slice per tile and one trim.
    EXPECT_EQ(CountKind(Layer::Kind::SliceLayer), 5u);
    // The join is along the rows alone: 4 rows of the trimmed upper tile and 6 of the lower one
    // make the 10 rows of the result.
    EXPECT_EQ(CountKind(Layer::Kind::ConcatLayer), 1u);
    // The join reads the second column tile of each row.
    for (const Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() != Layer::Kind::ConcatLayer) {
            continue;
        }
        for (size_t operand = 0; operand < layer.GetNumOperands(); ++operand) {
            // The piece for the upper row is the trimming slice, not the ReLU copy, so the slice
            // has to carry the tile index of the tile that it trims.
            const Layer& piece = *cast<OpResult>(layer.GetOperand(operand))->GetOwner();
            const auto indexes = Meta::GetValue<Meta::Kind::TileIndex>(context, piece);
            EXPECT_EQ(cast<AttrUint32>(indexes[1])->GetValue(), operand);
            EXPECT_EQ(cast<AttrUint32>(indexes[2])->GetValue(), 1u);
        }
    }
}

TEST_F(HandTiledTest, TagsBranchesJoinsAndMemoryForTheBackend) {
    // Two supernodes of two tiles each: {relu, tanh} and {abs}.
    const Shape image(DataType::Float32, {1, 6, 4, 2});
    Input* input = AddInput({1, 6, 4, 2});
    Layer* relu = builder.CreateReLU(image, input);
    Layer* tanh = builder.CreateTanh(image, relu->GetResult(0));
    Layer* abs = builder.CreateAbs(image, tanh->GetResult(0));
    builder.SetOutput(abs->GetResult(0), 0, true);
    for (Layer* layer : {relu, tanh, abs}) {
        Meta::SetAttr<Meta::Kind::TileInfo>(
            context, *layer,
            TTileInfo::Create(context, layer->GetNumOperands(), layer->GetNumResults()));
    }
    for (const auto& [front, back] : {std::pair{relu, tanh}, std::pair{abs, abs}}) {
        // Only the back layer of each supernode gets tiles by hand, rows 0-2 and 3-5. The tiles of
        // the ReLU follow from those of the tanh.
        FillEven(*GetTileInfo(context, *back)->OutTileAt(0), image.GetDimensions(), {1, 2, 1, 1});
        TSupernode* supernode = TSupernode::Create(context, front, back);
        optimizer.AddSupernode(supernode);
        BasicTiler(optimizer).Tile(*supernode);
    }
    // A single transform rewrites both supernodes, so both have to be added and tiled before it.
    ASSERT_TRUE(BasicGraphian(optimizer).Transform());

    const auto preference = [&](const Tensor& tensor) {
        return Meta::GetValue<Meta::Kind::MemoryPreference>(context, tensor);
    };
    const auto branch = [&](const Layer& layer) {
        return Meta::GetValue<Meta::Kind::BranchId>(context, layer);
    };
    const auto row = [&](const Layer& layer) {
        return cast<AttrUint32>(Meta::GetValue<Meta::Kind::TileIndex>(context, layer)[1])
            ->GetValue();
    };
    // The copies are gathered in graph order, indexed 0 for ReLU, 1 for tanh and 2 for abs. The
    // row checks below then also require that the copy of the first tile comes first.
    std::vector<const Layer*> copies[3];
    for (const Layer& layer : graph.GetLayers()) {
        switch (layer.GetKind()) {
            case Layer::Kind::ConcatLayer:
                EXPECT_TRUE(Meta::GetValue<Meta::Kind::IsBranchJointLayer>(context, layer));
                EXPECT_EQ(preference(*layer.GetResult(0)), 3u);
                break;
            case Layer::Kind::SliceLayer:
                // Every slice reads a supernode's input: it starts its branch.
                EXPECT_TRUE(Meta::GetValue<Meta::Kind::IsBranchStartLayer>(context, layer));
                break;
            case Layer::Kind::ReLULayer:
                copies[0].push_back(&layer);
                break;
            case Layer::Kind::TanhLayer:
                copies[1].push_back(&layer);
                break;
            case Layer::Kind::AbsLayer:
                copies[2].push_back(&layer);
                break;
            default:
                break;
        }
    }
    for (const std::vector<const Layer*>& kind : copies) {
        ASSERT_EQ(kind.size(), 2u);
        EXPECT_EQ(row(*kind[0]), 0u);
        EXPECT_EQ(row(*kind[1]), 1u);
        // A copy is preceded in its branch by its operand slice or, for the tanh, by the ReLU
        // copy, so it must not be marked as the start.
        EXPECT_FALSE(Meta::HasAttr<Meta::Kind::IsBranchStartLayer>(context, *kind[0]));
    }
    // Inside a supernode the results stay on chip; what a join reads goes to DRAM.
    EXPECT_EQ(preference(*copies[0][0]->GetResult(0)), 1u);
    EXPECT_EQ(preference(*copies[1][0]->GetResult(0)), 3u);
    EXPECT_EQ(preference(*input), 3u);
    // One branch per tile: shared within a tile, never across supernodes.
    EXPECT_EQ(branch(*copies[0][1]), branch(*copies[1][1]));
    // Two supernodes of two tiles give four different ids. The set would shrink if the abs copies
    // shared a branch with the ReLU copies.
    const std::set<int64_t> branches = {branch(*copies[0][0]), branch(*copies[0][1]),
                                        branch(*copies[2][0]), branch(*copies[2][1])};
    EXPECT_EQ(branches.size(), 4u);
    const auto intervals = Meta::GetValue<Meta::Kind::SupernodeIntervals>(context, graph);
    ASSERT_EQ(intervals.size(), 2u);
    for (const Attribute* interval : intervals) {
        EXPECT_EQ(cast<AttrArray>(interval)->GetElements().size(), 2u);
    }
    EXPECT_TRUE(HasNoTileInfo(graph));
}

TEST_F(HandTiledTest, AResizeCopyCarriesTheFractionalStartOfItsTile) {
    // 5 rows to 16: a factor of 5/16, so the tile at row 8 starts at input row 2.5.
    Input* input = AddInput({1, 5, 4, 2});
    // The columns keep their extent of 4, so their factor is 1 and only the rows can start at a
    // fraction.
    Layer* resize = builder.CreateResize(Shape(DataType::Float32, {1, 16, 4, 2}), input,
                                         ResizeLayer::Mode::BILINEAR, false, false);
    builder.SetOutput(resize->GetResult(0), 0, true);
    Meta::SetAttr<Meta::Kind::TileInfo>(context, *resize, TTileInfo::Create(context, 1, 1));
    FillEven(*GetTileInfo(context, *resize)->OutTileAt(0), {1, 16, 4, 2}, {1, 2, 1, 1});
    TSupernode* supernode = TSupernode::Create(context, resize, resize);
    optimizer.AddSupernode(supernode);
    BasicTiler(optimizer).Tile(*supernode);
    ASSERT_TRUE(BasicGraphian(optimizer).Transform());

    // This test looks at the attributes of the copies, not at computed values. Both factors and
    // starts are exact in binary, so they can be compared for equality.
    std::vector<std::vector<double>> parameters;
    for (const Layer& layer : graph.GetLayers()) {
        if (layer.GetKind() == Layer::Kind::ResizeLayer) {
            std::vector<double>& values = parameters.emplace_back();
            for (const Attribute* value :
                 Meta::GetValue<Meta::Kind::ResizeParameter>(context, layer)) {
                values.push_back(cast<AttrDouble>(value)->GetValue());
            }
        }
    }
    // Fractional start in W and H, then the factors in W and H.
    EXPECT_THAT(parameters, ElementsAre(ElementsAre(0.0, 0.0, 1.0, 0.3125),
                                        ElementsAre(0.0, 0.5, 1.0, 0.3125)));
}

TEST_F(HandTiledTest, ATileThatReadsOnlyPaddingLeavesItsSupernodeUntiled) {
    // Rows 0 and 1 of the result lie wholly in the padding of a 1 x 1 convolution.
    Input* input = AddInput({1, 4, 4, 2});
    Layer* conv =
        builder.CreateConv2D(Shape(DataType::Float32, {1, 8, 4, 2}), input, Random({2, 1, 1, 2}, 3),
                             Random({2}, 4), NNSize{1, 1}, NNPadding{2, 0, 2, 0}, NNSize{1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    RewriteAndCompare(conv, conv, {1, 4, 1, 1});
    // The very same layer is still in place, so nothing was copied. RewriteAndCompare has also
    // required that the transform succeeds in this case and that the value stays the same.
    EXPECT_EQ(&graph.GetLayers().front(), conv);
    EXPECT_EQ(CountKind(Layer::Kind::SliceLayer), 0u);
}

TEST_F(HandTiledTest, AStoreTileStartingInsideItsLeadingOffsetPlacesItsRowsBelowIt) {
    // The store writes rows 5-9; the convolution's second tile reads rows 4-9 of it, so that
    // copy stores its part one row down.
    Input* input = AddInput({1, 5, 4, 2});
    Layer* store = builder.CreateStore(Shape(DataType::Float32, {1, 10, 4, 2}), {input},
                                       {NNTesseract{0, 5, 0, 0}}, {NNMultiplier{1, 1, 1}});
    Layer* conv = builder.CreateConv2D(Shape(DataType::Float32, {1, 10, 4, 2}), store->GetResult(0),
                                       Random({2, 3, 3, 2}, 5), Random({2}, 6), NNSize{1, 1},
                                       NNPadding{1, 1, 1, 1}, NNSize{1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    // With one row of padding, the tile of rows 0-4 reads rows 0-5 of the store and the tile of
    // rows 5-9 reads rows 4-9.
    RewriteAndCompare(store, conv, {1, 2, 1, 1});
    std::vector<uint32_t> rows;
    for (const Layer& layer : graph.GetLayers()) {
        if (const auto* copy = dyn_cast<StoreLayer>(&layer)) {
            rows.push_back(copy->mOffsets.front().h);
        }
    }
    // The offset is relative to the start of each copy: 5 - 0 = 5 for the first and 5 - 4 = 1 for
    // the second.
    EXPECT_THAT(rows, ElementsAre(5u, 1u));
}

TEST_F(HandTiledTest, TransposedConvolutionTilesReadOnlyRowsOfTheOperand) {
    // 4 x 4 to 6 x 8 with a 3 x 5 window: the first row tile would read row 4 of 4, and the
    // second column tile would start at column -2.
    Input* input = AddInput({1, 4, 4, 2});
    Layer* transposed = builder.CreateTransposeConv2D(Shape(DataType::Float32, {1, 6, 8, 2}), input,
                                                      Random({2, 3, 5, 2}, 7), Random({2}, 8),
                                                      NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    builder.SetOutput(transposed->GetResult(0), 0, true);
    RewriteAndCompare(transposed, transposed, [](TTileMatrix& matrix, const Dims&) {
        // Output row r depends on input rows r-2 to r, and column c on c-4 to c. Rows 0-4 thus ask
        // for -2 to 4 and columns 2-7 for -2 to 7, and both have to be clipped to 0-3. The uneven
        // cuts are chosen to reach past both ends.
        const std::pair<uint32_t, uint32_t> rows[] = {{0, 5}, {5, 1}};
        const std::pair<uint32_t, uint32_t> columns[] = {{0, 2}, {2, 6}};
        matrix.Resize(Dims(1, 2, 2, 1));
        for (size_t position = 0; position < 4; ++position) {
            const auto [rowOffset, rowExtent] = rows[position / 2];
            const auto [columnOffset, columnExtent] = columns[position % 2];
            TTile& tile = *matrix.GetTile(position);
            tile.shape = Dims(1, rowExtent, columnExtent, 2);
            tile.offset = TOffsets{{0, rowOffset, columnOffset, 0}};
        }
    });
    EXPECT_EQ(CountKind(Layer::Kind::TransposeConv2DLayer), 4u);
}

/// One layer over an input of {2, 8, 6, 4}, cut by `counts`.
struct KindCase {
    const char* name;
    Dims counts;
    // A plain function pointer, so the lambdas capture nothing and reach the builder and the
    // constants through the fixture, whose members are public for this. The layer returned is the
    // last one made and becomes the back of the supernode.
    Layer* (*make)(HandTiledTest& test, Tensor* input);
};

void PrintTo(const KindCase& test, std::ostream* out) {
    *out << test.name;
}

Shape Floats(const Dims& extents) {
    return Shape(DataType::Float32, extents);
}

// The four extents all differ, so a mix-up of two dimensions shows in the shapes.
const Dims kImage{2, 8, 6, 4};

const KindCase kKindCases[] = {
    {"ConvCutInOutputChannels",
     {1, 1, 1, 2},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // A tile of two output channels needs two of the four filters and biases but still reads
         // all four input channels.
         return test.builder.CreateConv2D(Floats(kImage), input, test.Random({4, 3, 3, 4}, 1),
                                          test.Random({4}, 2), NNSize{1, 1}, NNPadding{1, 1, 1, 1},
                                          NNSize{1, 1});
     }},
    {"DepthwiseCutInChannels",
     {1, 2, 1, 2},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // Here an output channel depends on the same input channel, so a cut in channels reaches
         // the input, the last dimension of the filter and the bias alike.
         return test.builder.CreateDepthwiseConv2D(
             Floats(kImage), input, test.Random({1, 3, 3, 4}, 3), test.Random({4}, 4), NNSize{1, 1},
             NNPadding{1, 1, 1, 1}, NNSize{1, 1});
     }},
    {"MaxPoolOfStride2",
     {1, 2, 2, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // The 3 columns are cut into 1 and 2. Output rows 0-1 read input rows up to 3 and rows
         // 2-3 read 3-7, so the row tiles share row 3.
         return test.builder.CreateMaxPool2D(Floats({2, 4, 3, 4}), input, NNSize{3, 3},
                                             NNSize{2, 2}, NNPadding{1, 1, 1, 1});
     }},
    {"ChannelWiseAdd",
     {1, 2, 1, 2},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateChannelWiseAdd(Floats(kImage), input, test.Random({4}, 5));
     }},
    {"ChannelWiseMulAdd",
     {1, 1, 2, 2},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.Create<ChannelWiseMulAddLayer>(
             Floats(kImage), input, test.Random({4}, 6), test.Random({4}, 7));
     }},
    {"PRelu",
     {2, 2, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // The slopes have extent 1 in every dimension but the channels. The tile of rows 4-7 must
         // still read row 0 of them, and not row 4.
         return test.builder.CreatePRelu(Floats(kImage), input, test.Random({1, 1, 1, 4}, 8));
     }},
    {"SubFromAConstant",
     {1, 2, 3, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // The constant is the first operand, so swapped operands would change the sign. It has
         // the full shape and must be cut like the input.
         return test.builder.CreateElementWiseSub(Floats(kImage), test.Random(kImage, 9), input);
     }},
    {"ConcatAlongC",
     {1, 2, 2, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         Layer* relu = test.builder.CreateReLU(Floats(kImage), input);
         // The input reaches the join both directly and through the ReLU, so one supernode input
         // serves two members.
         return test.builder.CreateConcat(Floats({2, 8, 6, 8}), {input, relu->GetResult(0)}, 3);
     }},
    {"Slice",
     {1, 2, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // The tile's offset adds to that of the slice: the 5 rows are cut into 0-1 and 2-4, and
         // the second tile reads input rows 4-6.
         return test.builder.CreateSlice(Floats({2, 5, 3, 4}), input, NNTesseract{0, 2, 1, 0});
     }},
    {"StridedSlice",
     {1, 2, 1, 2},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // Rows 1, 3, 5 and 7 are taken. The second tile starts at output row 2, which is input
         // row 1 + 2 * 2 = 5.
         return test.builder.CreateStridedSlice(Floats({2, 4, 3, 4}), input,
                                                test.Ints({0, 1, 0, 0}), test.Ints({1, 2, 2, 1}));
     }},
    {"MeanOverW",
     {2, 2, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateMean(Floats({2, 8, 1, 4}), input, test.Ints({2}), true);
     }},
    {"DepthToSpace",
     {1, 2, 2, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // A tile's offset and extent are halved on the way to the input: rows 8-15 come from rows
         // 4-7, and columns 6-11 from 3-5.
         return test.builder.CreateDepthToSpace(Floats({2, 16, 12, 1}), input, 2);
     }},
    {"SpaceToDepth",
     {1, 2, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateSpaceToDepth(Floats({2, 4, 3, 16}), input, 2);
     }},
    {"StoreAtAnOffset",
     {1, 2, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         const NNTesseract offset{0, 2, 1, 0};
         const NNMultiplier pitch{1, 1, 1};
         // The input fills rows 2-9 of 12. The cut at row 6 falls inside it, so the first tile
         // takes input rows 0-3 and the second 4-7.
         return test.builder.CreateStore(Floats({2, 12, 8, 4}), {input}, {offset}, {pitch});
     }},
    {"TransposeOfThePlane",
     {2, 1, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateTranspose(Floats({2, 6, 8, 4}), input, test.Ints({0, 2, 1, 3}));
     }},
    {"Load",
     {2, 1, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateLoad(Floats(kImage), input, NNTesseract{});
     }},
    {"ResizeCutInBatchAndChannels",
     {2, 1, 1, 2},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         // Only the dimensions that the resize doesn't scale are cut, so each copy starts at row
         // and column 0.
         return test.builder.CreateResize(Floats({2, 16, 12, 4}), input,
                                          ResizeLayer::Mode::BILINEAR, false, false);
     }},
};

// The parameter comes from WithParamInterface because HandTiledTest already derives from
// ::testing::Test, and TestWithParam would bring in a second copy of that base.
class KindRewriteTest : public HandTiledTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindRewriteTest, TheCopiesComputeTheirTiles) {
    Input* input = AddInput(kImage);
    Layer* layer = GetParam().make(*this, input);
    builder.SetOutput(layer->GetResult(0), 0, true);
    // The front is the first layer of the graph and not always `layer`: for the concat it is the
    // ReLU made before it, which thus joins the supernode.
    RewriteAndCompare(&graph.GetLayers().front(), layer, GetParam().counts);
    EXPECT_TRUE(HasNoTileInfo(graph));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindRewriteTest, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return info.param.name; });

/// Layers whose copies read a whole operand along some dimension, each feeding a 3 x 3
/// convolution of stride 2 without padding, which reads only part of their result.
const KindCase kWholeOperandCases[] = {
    {"ConcatAlongW",
     {2, 1, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         Layer* relu = test.builder.CreateReLU(Floats(kImage), input);
         return test.builder.CreateConcat(Floats({2, 8, 12, 4}), {input, relu->GetResult(0)}, 2);
     }},
    {"MeanOverC",
     {2, 1, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateMean(Floats({2, 8, 6, 1}), input, test.Ints({3}), true);
     }},
    {"SliceOfThePlane",
     {2, 1, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateSlice(Floats({2, 6, 4, 4}), input, NNTesseract{0, 1, 1, 0});
     }},
    {"TransposeOfThePlane",
     {2, 1, 1, 1},
     [](HandTiledTest& test, Tensor* input) -> Layer* {
         return test.builder.CreateTranspose(Floats({2, 6, 8, 4}), input, test.Ints({0, 2, 1, 3}));
     }},
};

class WholeOperandRewriteTest : public HandTiledTest,
                                public ::testing::WithParamInterface<KindCase> {};

TEST_P(WholeOperandRewriteTest, TheCopiesComputeTheWholePlaneThatTheyRead) {
    Input* input = AddInput(kImage);
    Layer* layer = GetParam().make(*this, input);
    const Dims& extents = layer->GetResult(0)->GetShape().GetDimensions();
    // This is the output extent of an unpadded 3 x 3 window with stride 2, rounded down. In these
    // cases H and W are even, so the last row and column are never read: of 8 rows, the 3 windows
    // cover 0-6.
    const Dims output(extents[Dims::N], (extents[Dims::H] - 3) / 2 + 1,
                      (extents[Dims::W] - 3) / 2 + 1, 2);
    Layer* conv = builder.CreateConv2D(Floats(output), layer->GetResult(0),
                                       Random({2, 3, 3, extents[Dims::C]}, 10), Random({2}, 11),
                                       NNSize{2, 2}, NNPadding{}, NNSize{1, 1});
    builder.SetOutput(conv->GetResult(0), 0, true);
    // Only the batch is cut, so any narrowing of rows or columns comes from what the convolution
    // reads, and the layer before it has to cope with that.
    RewriteAndCompare(&graph.GetLayers().front(), conv, GetParam().counts);
    EXPECT_TRUE(HasNoTileInfo(graph));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeOperandRewriteTest, ::testing::ValuesIn(kWholeOperandCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qavren::qir::pass::graphite
