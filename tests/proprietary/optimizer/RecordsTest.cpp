// The optimizer's records: supernode boundaries, tile matrices, metadata and the small helpers.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/optimizer/GQOContext.h"
#include "qavren/proprietary/optimizer/Meta.h"
#include "qavren/proprietary/optimizer/OptimizerUtils.h"
#include "qavren/proprietary/optimizer/Printing.h"
#include "qavren/proprietary/optimizer/Supernode.h"
#include "qavren/proprietary/optimizer/Tiles.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass::graphite {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One shape serves all layers of the fixture, in the order N, H, W, C. The expected texts further
// down spell it out as <1 x 8 x 8 x 4>, so changing it means changing them.
const Shape kImage(DataType::Float32, {1, 8, 8, 4});

class RecordsTest : public ::testing::Test {
protected:
    /// input -> relu -> sigmoid -> tanh, with the sigmoid's result also a graph output, the
    /// tanh's result the last output, and the relu reading the input twice through an add.
    RecordsTest() {
        input = graph.CreateInput(kImage, 0, true);
        relu = builder.CreateReLU(kImage, input);
        // Reads relu's result first and the graph's input second. The boundary test relies on this
        // operand order, and the input thereby has two readers.
        add = builder.CreateElementWiseAdd(kImage, relu->GetResult(0), input);
        sigmoid = builder.CreateSigmoid(kImage, add->GetResult(0));
        // This output layer is created between sigmoid and tanh, so a range from add to unused
        // passes over it.
        middle = builder.SetOutput(sigmoid->GetResult(0), 0, true);
        tanh = builder.CreateTanh(kImage, sigmoid->GetResult(0));
        // Nothing reads this result, which makes the layer a member that produces no output.
        unused = builder.CreateAbs(kImage, tanh->GetResult(0));
        builder.SetOutput(tanh->GetResult(0), 1, true);
    }

    Context context;
    std::unique_ptr<Module, ModuleDeleter> module = Module::Create(context);
    Graph& graph = *module->CreateGraph();
    LayerBuilder builder{graph};
    Input* input;
    Layer* relu;
    Layer* add;
    Layer* sigmoid;
    Layer* middle;
    Layer* tanh;
    Layer* unused;
};

TEST_F(RecordsTest, ASupernodeFindsItsBoundary) {
    TSupernode* const supernode = TSupernode::Create(context, add, unused);
    ASSERT_NE(supernode, nullptr);
    // The output layer in the range is no member, and what it reads leaves the supernode.
    EXPECT_THAT(supernode->GetLayers(), ElementsAre(add, sigmoid, tanh, unused));
    std::vector<Tensor*> inputs;
    for (Tensor* tensor : supernode->Inputs()) {
        inputs.push_back(tensor);
    }
    // Both tensors that add reads are made before the range, and they appear in operand order. The
    // results that later members read come from inside, so they are no inputs.
    EXPECT_THAT(inputs, ElementsAre(relu->GetResult(0), input));
    std::vector<Layer*> producers;
    for (Layer* producer : supernode->Producers()) {
        producers.push_back(producer);
    }
    // The abs result has no use at all, so it is no output.
    EXPECT_THAT(producers, ElementsAre(sigmoid, tanh));
    EXPECT_TRUE(supernode->HasProducer(*sigmoid));
    EXPECT_FALSE(supernode->HasProducer(*unused));
    // Single input and single output fails on both counts here: there are two of each.
    EXPECT_FALSE(supernode->IsSISO());
    // Inner and outer use do not exclude each other. The sigmoid's result is read by tanh inside
    // the supernode and by the output layer, which is no member; add's result is read by sigmoid
    // alone.
    EXPECT_TRUE(supernode->IsInnerUsed(*sigmoid->GetResult(0)));
    EXPECT_TRUE(supernode->IsOuterUsed(*sigmoid->GetResult(0)));
    EXPECT_FALSE(supernode->IsOuterUsed(*add->GetResult(0)));
    TSupernode::Destroy(supernode);
}

TEST_F(RecordsTest, ConstantsAreSlotsOfTheBoundaryButNoInputs) {
    const Shape channels(DataType::Float32, {4});
    Constant* const bias = Constant::Create(context, channels, 1.0f);
    // Builds at the end of the graph's existing layer list, so the new layer follows everything
    // the fixture made.
    LayerBuilder appending(context, graph.GetLayers());
    Layer* const scaled = appending.CreateChannelWiseAdd(kImage, input, bias);
    TSupernode* const single = TSupernode::Create(context, scaled, scaled);
    ASSERT_NE(single, nullptr);
    // GetInputs() counts the constant bias as a slot, giving 2, while Inputs() skips it and yields
    // the graph input only. Code that pairs slots with iterated tensors must allow for the
    // difference.
    EXPECT_EQ(single->GetInputs().size(), 2u);
    EXPECT_EQ(std::distance(single->Inputs().begin(), single->Inputs().end()), 1);
    // Its result has no users, so the supernode has no output.
    EXPECT_FALSE(single->IsSISO());
    TSupernode::Destroy(single);
}

TEST_F(RecordsTest, ASupernodeNeedsFrontBeforeBackInOneList) {
    // tanh comes after relu in the list, so a walk from front to back would never meet the back.
    // Create answers nullptr, as it does for a missing back.
    EXPECT_EQ(TSupernode::Create(context, tanh, relu), nullptr);
    EXPECT_EQ(TSupernode::Create(context, relu, nullptr), nullptr);
    // The second graph belongs to the same module and context, so the refusal can only come from
    // the layers standing in different lists.
    Graph& other = *module->CreateGraph();
    LayerBuilder elsewhere(other);
    Layer* const stranger = elsewhere.CreateReLU(kImage, other.CreateInput(kImage, 0, false));
    EXPECT_EQ(TSupernode::Create(context, relu, stranger), nullptr);
    // An output layer alone is no member, so there would be nothing to tile.
    EXPECT_EQ(TSupernode::Create(context, middle, middle), nullptr);

    // The same layer as front and back is allowed. relu has one input, and add, outside the
    // supernode, reads its one result, so this is the single input, single output case.
    TSupernode* const single = TSupernode::Create(context, relu, relu);
    ASSERT_NE(single, nullptr);
    EXPECT_TRUE(single->IsSISO());
    TSupernode::Destroy(single);
}

TEST_F(RecordsTest, TheContextReleasesItsSupernodes) {
    GQOContext run(compiler::CompilerOptions{});
    run.SetGraph(&graph);
    // The run takes over the supernodes it is given: the test never destroys them, and Clear
    // empties the list and drops the graph pointer as well.
    run.AddSupernode(TSupernode::Create(context, relu, tanh));
    run.AddSupernode(TSupernode::Create(context, unused, unused));
    EXPECT_EQ(run.GetSupernodes().size(), 2u);
    run.Clear();
    EXPECT_EQ(run.GetGraph(), nullptr);
    EXPECT_TRUE(run.GetSupernodes().empty());
}

TEST(TileMatrix, IndexesRunRowMajorWithCFastest) {
    const Context context;
    TTileMatrix* const matrix = TTileMatrix::Create(context);
    // A new matrix is not empty but holds one tile, the state of a tensor that has not been cut.
    EXPECT_EQ(matrix->GetTileCount(), 1u);
    matrix->Resize({2, 3, 2, 2});
    ASSERT_EQ(matrix->GetTiles().size(), 24u);
    size_t position = 0;
    for (uint32_t n = 0; n < 2; ++n) {
        for (uint32_t h = 0; h < 3; ++h) {
            for (uint32_t w = 0; w < 2; ++w) {
                // `position` advances with the innermost index and is never reset, so it equals n
                // * 12 + h * 4 + w * 2 + c. For n = 1, h = 2, w = 0, c = 1 that is 12 + 8 + 0 + 1
                // = 21.
                for (uint32_t c = 0; c < 2; ++c, ++position) {
                    SCOPED_TRACE(position);
                    EXPECT_THAT(matrix->GetIndexes(position), ElementsAre(n, h, w, c));
                    // Three subscripts lead to the row of tiles along C, and adding c steps
                    // through it. This must reach the same tile object as the flat position.
                    EXPECT_EQ(*((*matrix)[n][h][w] + c), matrix->GetTile(position));
                    // An edge is the last index along the dimension, whatever the others are: h ==
                    // 2 of 3, w == 1 of 2.
                    EXPECT_EQ(matrix->IsEdge<Dimensions::H>(position), h == 2);
                    EXPECT_EQ(matrix->IsEdge<Dimensions::W>(position), w == 1);
                }
            }
        }
    }
    // The pitch is the distance in flat positions between neighbours along a dimension, the
    // product of the counts inside it: 3 * 2 * 2 = 12 for N, 2 * 2 = 4 for H, 2 for W and 1 for C.
    EXPECT_EQ(matrix->GetPitch(Dimensions::N), 12u);
    EXPECT_EQ(matrix->GetPitch(Dimensions::H), 4u);
    EXPECT_EQ(matrix->GetPitch(Dimensions::W), 2u);
    EXPECT_EQ(matrix->GetPitch(Dimensions::C), 1u);

    // Shrinking keeps the tiles; only the first product of the counts is meaningful.
    matrix->Resize({1, 1, 1, 1});
    EXPECT_EQ(matrix->GetTiles().size(), 24u);
    EXPECT_EQ(matrix->GetTileCount(), 1u);
    TTileMatrix::Destroy(matrix);
}

TEST(TileMatrix, UnionCoversBothTilesExceptAlongN) {
    const Context context;
    TTile& tile = *TTile::Create(context);
    tile.shape = {1, 4, 8, 16};
    tile.offset.values = {0, 0, 0, 0};
    tile.padding = {1, 1, 1, 1};
    TTile& other = *TTile::Create(context);
    other.shape = {3, 4, 2, 16};
    other.offset.values = {5, 2, 3, 8};
    // The union spans from the lower start to the higher end. H joins 0..4 and 2..6 to 6, W keeps
    // 8 because 3..5 lies within 0..8, and C joins 0..16 and 8..24 to 24. N keeps its size 1 and
    // offset 0 although the other tile has 3 at 5. The padding is cleared, as it no longer
    // describes the larger tile.
    tile.Union(other);
    EXPECT_EQ(tile.shape, Dimensions(1, 6, 8, 24));
    EXPECT_THAT(tile.offset.values, ElementsAre(0, 0, 0, 0));
    EXPECT_EQ(tile.padding, NNPadding{});

    other.padding = {2, 0, 0, 0};
    // Set takes shape and offset, here including N, but not the padding: the 2 given to `other`
    // does not arrive.
    tile.Set(other);
    EXPECT_EQ(tile.shape, other.shape);
    EXPECT_EQ(tile.offset, other.offset);
    EXPECT_EQ(tile.padding, NNPadding{});
}

TEST(TileMatrix, CopyAndSetWalkTheSmallerMatrix) {
    const Context context;
    TTileMatrix* const source = TTileMatrix::Create(context);
    source->Resize({1, 2, 1, 1});
    source->GetTile(0)->shape = {1, 5, 10, 3};
    source->GetTile(1)->shape = {1, 5, 10, 3};
    source->GetTile(1)->offset.values = {0, 5, 0, 0};
    TTileMatrix* const copy = TTileMatrix::Create(context);
    // Copy takes over the counts as well, so the new matrix grows from one tile to two along H.
    copy->Copy(*source);
    EXPECT_EQ(copy->GetCounts(), Dimensions(1, 2, 1, 1));
    EXPECT_EQ(copy->GetTile(1)->offset, source->GetTile(1)->offset);

    TTileMatrix* const single = TTileMatrix::Create(context);
    // Set leaves the target's counts alone. With room for one tile it takes the first and ignores
    // the second, so the shape stays the 5 rows of that tile, not all 10.
    single->Set(*source);
    EXPECT_EQ(single->GetCounts(), Dimensions(1, 1, 1, 1));
    EXPECT_EQ(single->GetTile(0)->shape, Dimensions(1, 5, 10, 3));
    for (TTileMatrix* matrix : {source, copy, single}) {
        TTileMatrix::Destroy(matrix);
    }
}

TEST_F(RecordsTest, MetadataIsKeptUnderTheKindsIdentifier) {
    EXPECT_EQ(Meta::GetMetaIdentifierName(Meta::Kind::GroupId), "groupId");
    EXPECT_FALSE(Meta::HasAttr<Meta::Kind::BranchId>(context, *relu));
    // The return value tells whether the attribute is new, not whether the call worked. The second
    // call returns false and still replaces 7 with 8.
    EXPECT_TRUE(Meta::SetAttr<Meta::Kind::BranchId>(context, *relu, 7));
    EXPECT_FALSE(Meta::SetAttr<Meta::Kind::BranchId>(context, *relu, 8));
    EXPECT_EQ(Meta::GetValue<Meta::Kind::BranchId>(context, *relu), 8);
    EXPECT_EQ(relu->GetAttr(Identifier::Get(context, "BranchId"))->GetKind(),
              Attribute::Kind::Int64);

    // An attribute of another type under the identifier is not the kind's.
    relu->SetAttr(Identifier::Get(context, "TileIndex"), AttrBool::Create(context, true));
    // HasAttr looks only for the identifier, while GetAttr also checks the type. HasAttr alone
    // therefore does not promise a usable pointer.
    EXPECT_TRUE(Meta::HasAttr<Meta::Kind::TileIndex>(context, *relu));
    EXPECT_EQ(Meta::GetAttr<Meta::Kind::TileIndex>(context, *relu), nullptr);

    const Attribute* const elements[] = {AttrUint32::Create(context, 1),
                                         AttrUint32::Create(context, 2)};
    // Replaces the boolean under the same identifier with an array of two elements, after which
    // the typed read works.
    Meta::SetAttr<Meta::Kind::TileIndex>(context, *relu, elements);
    EXPECT_EQ(Meta::GetValue<Meta::Kind::TileIndex>(context, *relu).size(), 2u);
    EXPECT_TRUE(Meta::RemoveAttr<Meta::Kind::TileIndex>(context, *relu));
    EXPECT_FALSE(Meta::HasAttr<Meta::Kind::TileIndex>(context, *relu));

    // Tensors carry metadata in the same way as layers.
    Meta::SetAttr<Meta::Kind::MemoryPreference>(context, *relu->GetResult(0), 3);
    EXPECT_EQ(Meta::GetValue<Meta::Kind::MemoryPreference>(context, *relu->GetResult(0)), 3);
}

TEST_F(RecordsTest, GroupsCompareOnlyWhereBothLayersHaveOne) {
    struct Case {
        int64_t first;  // -1: none
        int64_t second;
        bool same;
    };
    // Two layers without a group count as the same group, but a group on only one of them makes
    // them differ, whichever side it is on.
    const Case kCases[] = {
        {-1, -1, true}, {-1, 2, false}, {2, -1, false}, {2, 2, true}, {2, 3, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.second);
        for (auto [layer, group] : {std::pair{relu, c.first}, std::pair{add, c.second}}) {
            // The layers are shared by all rows, and a row with -1 sets nothing, so the group of
            // the previous row has to go first.
            Meta::RemoveAttr<Meta::Kind::GroupId>(context, *layer);
            if (group >= 0) {
                Meta::SetAttr<Meta::Kind::GroupId>(context, *layer, group);
            }
        }
        EXPECT_EQ(IsSameGroup(context, *relu, *add), c.same);
        TSupernode* const supernode = TSupernode::Create(context, relu, add);
        // The supernode holds exactly relu and add, so the check over its members must agree with
        // the check on the pair.
        EXPECT_EQ(IsSameGroup(context, *supernode), c.same);
        TSupernode::Destroy(supernode);
    }
}

TEST_F(RecordsTest, ASliceReadsItsShapeAtItsOffsets) {
    // The slice takes rows 5 to 7 of 8, the full width, and channels 2 and 3 of 4. Offsets and
    // sizes become the second and third operands, as int32 constants.
    SliceLayer* const slice = CreateSlice(context, input, {1, 3, 8, 2}, {{0, 5, 0, 2}});
    // The slice is in no layer list, so no graph will release it and the test destroys it at the
    // end.
    EXPECT_EQ(slice->GetParent(), nullptr);
    EXPECT_EQ(slice->GetOperand(0), input);
    EXPECT_THAT(cast<Constant>(slice->GetOperand(1))->GetData<int32_t>(), ElementsAre(0, 5, 0, 2));
    EXPECT_THAT(cast<Constant>(slice->GetOperand(2))->GetData<int32_t>(), ElementsAre(1, 3, 8, 2));
    EXPECT_EQ(slice->GetResult(0)->GetShape(), Shape(DataType::Float32, {1, 3, 8, 2}));
    // Lists the tensors that the output layers read, in output order, not the output layers' own
    // results.
    EXPECT_THAT(GetOutputTensors(graph), ElementsAre(sigmoid->GetResult(0), tanh->GetResult(0)));
    Layer::Destroy(slice);
}

// The value is scaled by 2^23 and rounded to an integer. The low 32 bits of that integer go to the
// upper half of the result, and its bits 32 to 35 go to the lowest four bits, so a small negative
// number ends in 0xF and a small positive one in 0.
TEST(OptimizerUtils, FixedPointKeepsTheLowWordOnTop) {
    struct Case {
        double value;
        uint64_t expected;
    };
    const Case kCases[] = {
        {1.0, uint64_t{8388608} << 32},
        // -4194304 is 0xFFFFFFFF'FFC00000: its low word on top, bits 32 to 35 at the bottom.
        {-0.5, (uint64_t{0xFFC00000} << 32) | 0xF},
        // 0.1 x 2^23 = 838860.8, rounded away from zero.
        {0.1, uint64_t{838861} << 32},
        {-0.1, (uint64_t{0xFFFFFFFF - 838861 + 1} << 32) | 0xF},
        // 2^9 x 2^23 = 2^32: bit 32 lands in the lowest bit.
        {512.0, 1},
        {0.0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Float64To36BitFixPoint(c.value), c.expected);
    }
}

// With the flag set, the ratio is taken between extents less one: 9 to 17 gives 8 / 16 = 0.5.
// Without it the extents are used as they are, so 8 to 16 gives the same. An extent of 1 leaves no
// span to divide by, and the factor is 0.
TEST(OptimizerUtils, ResizeRatios) {
    EXPECT_EQ(GetResizeFactor<true>(1, 5), 0.0);
    EXPECT_EQ(GetResizeFactor<true>(5, 1), 0.0);
    EXPECT_EQ(GetResizeFactor<true>(9, 17), 0.5);
    EXPECT_EQ(GetResizeFactor<false>(8, 16), 0.5);
    EXPECT_EQ(GetResizeQuotient<true>(9, 17), 2u);
    // The larger span is divided by the smaller, so both directions give 16 / 8 = 2. The ends are
    // special: a first extent of 1 returns the second, 7, while a second extent of 1 returns 0.
    EXPECT_EQ(GetResizeQuotient<true>(17, 9), 2u);
    EXPECT_EQ(GetResizeQuotient<true>(1, 7), 7u);
    EXPECT_EQ(GetResizeQuotient<true>(7, 1), 0u);
    EXPECT_EQ(GetResizeQuotient<false>(8, 16), 2u);
    // A first extent of 0 gives 0 and does not divide by it.
    EXPECT_EQ(GetResizeQuotient<false>(0, 16), 0u);
    EXPECT_EQ(GetHistoryDim(), Dimensions::W);
}

TEST_F(RecordsTest, PrintsNameTheTilesAndTheLayers) {
    TTile& tile = *TTile::Create(context);
    tile.shape = {1, 5, 10, 3};
    tile.offset.values = {0, 5, 0, 0};
    tile.padding = {0, 0, 1, 0};
    std::ostringstream text;
    text << tile;
    EXPECT_EQ(text.str(),
              "[Tile] Shape<1 x 5 x 10 x 3>, Offset{0, 5, 0, 0}, Padding{0, 0, 1, 0}, "
              "History top: {s:0, o:0},left: {s:0, o:0}");

    // The location applies to layers built from here on. relu was built in the constructor without
    // one, so it prints as Unknown.
    builder.SetLocation(12, "conv");
    Layer* const located = builder.CreateReLU(kImage, input);
    // Names are padded to 28 characters so that the columns line up: 13 + 15 here and 18 + 10 for
    // relu.
    EXPECT_EQ(PrettyLayerName(*located), "ReLULayer<12>" + std::string(15, ' ') + ": ");
    EXPECT_EQ(PrettyLayerName(*relu), "ReLULayer<Unknown>" + std::string(10, ' ') + ": ");

    TSupernode* const supernode = TSupernode::Create(context, relu, sigmoid);
    // relu and add both read the graph's input, so both are marked IN. Only sigmoid is read from
    // outside this range, by tanh and the output layer.
    EXPECT_EQ(PrettySupernodeIO(*supernode, *relu), "IN     ");
    EXPECT_EQ(PrettySupernodeIO(*supernode, *add), "IN     ");
    EXPECT_EQ(PrettySupernodeIO(*supernode, *sigmoid), "   OUT ");
    TSupernode::Destroy(supernode);
}

TEST_F(RecordsTest, TheSummaryListsEachSupernodeAndItsMembers) {
    // The printers read the tile counts from the records, so these must be in place before the
    // supernodes are streamed.
    for (Layer& layer : graph) {
        TTileInfo* const info =
            TTileInfo::Create(context, layer.GetNumOperands(), layer.GetNumResults());
        Meta::SetAttr<Meta::Kind::TileInfo>(context, layer, info);
    }
    // The fixture's layers have no location, and their index prints as 4294967295, the largest
    // 32-bit value. With add as the last member, its result is read by sigmoid outside, hence IN
    // OUT on its row.
    const std::vector<TSupernode*> supernodes = {TSupernode::Create(context, relu, add)};
    std::ostringstream text;
    text << supernodes;
    const std::string tiled = std::string(14, ' ') + "<1 x 8 x 8 x 4> / <1 x 1 x 1 x 1> ; ";
    EXPECT_THAT(text.str(),
                ::testing::StartsWith("## Summary ##\n"
                                      "Supernode(0), Front: 4294967295, Back: 4294967295\n"
                                      " + IN     ReLULayer<Unknown>" +
                                      std::string(10, ' ') + ": " + tiled +
                                      "\n"
                                      " + IN OUT ElementWiseAddLayer<Unknown>: " +
                                      tiled +
                                      "\n\n\n##### Detail #####\n[Supernode]\n"
                                      "    Fused Layer(4294967295) OP{"));
    EXPECT_THAT(text.str(), ::testing::HasSubstr("<ReLULayer> \n        OutTile [TileMatrix] "
                                                 "1x1x1x1\n"));
    TSupernode::Destroy(supernodes[0]);
    // The test created these records itself and releases each one through the layer that carries
    // it, once nothing needs to print them.
    for (Layer& layer : graph) {
        TTileInfo::Destroy(GetTileInfo(context, layer));
    }
}

TEST_F(RecordsTest, ATileRecordHasAMatrixPerOperandAndResult) {
    TTileInfo* const info = TTileInfo::Create(context, add->GetNumOperands(), 1);
    // Stores the record by hand as an opaque pointer under the kind's identifier. GetTileInfo must
    // return that very pointer, which fixes how the record is kept.
    add->SetAttr(Meta::GetId(Meta::Kind::TileInfo, context), AttrOpaque::Create(context, info));
    EXPECT_EQ(GetTileInfo(context, *add), info);
    EXPECT_EQ(info->GetInTiles().size(), 2u);
    // Only the result's matrix is resized. The matrices of the operands are independent and still
    // print as 1x1x1x1 below.
    info->OutTileAt(0)->Resize({1, 2, 1, 1});
    std::ostringstream text;
    text << *info;
    // Resizing creates tiles but gives them no extents, so a fresh tile prints an empty shape.
    EXPECT_THAT(text.str(), ::testing::StartsWith("        OutTile [TileMatrix] 1x2x1x1\n"
                                                  "            [0][0][0][0] [Tile] Shape<>"));
    EXPECT_THAT(text.str(), ::testing::HasSubstr("        InTile<1> [TileMatrix] 1x1x1x1\n"));
    std::ostringstream tiled;
    tiled << PrettyTiledOutput(context, *add);
    // The first part is the whole shape of the layer's result and the second the tile counts, so
    // cutting H in two changes only the second.
    EXPECT_EQ(tiled.str(), std::string(14, ' ') + "<1 x 8 x 8 x 4> / <1 x 2 x 1 x 1> ; ");
    TTileInfo::Destroy(info);
}

}  // namespace
}  // namespace qavren::qir::pass::graphite
