/*
 * Checks which part of each operand a layer asks for when it is given a region of its result. One
 * sweep runs the whole layer catalog with the full result as region and checks only whether a kind
 * answers, refuses or warns. The fixture tests then build single layers and compare exact extents
 * and offsets. Those go through InvDerive, which returns the descriptions together with the log
 * lines, so an unexpected record fails a comparison just as a wrong extent does. Descriptions are
 * compared as vectors, so their order counts as well.
 */
#include "qavren/qir/inverse/InverseShape.h"

#include <algorithm>
#include <string>

#include <gmock/gmock.h>

#include "tests/qir/inverse/InverseTesting.h"
#include "tests/support/LayerCatalog.h"

namespace qavren::qir {
namespace {

using Kind = Layer::Kind;
using ::testing::ElementsAre;

/// The kinds whose output region does not tell what their operands must supply.
constexpr Kind kRefusing[] = {
    Kind::BatchMatMulLayer,    Kind::IfLayer,
    Kind::WhileLayer,          Kind::Conv3DLayer,
    Kind::GatherLayer,         Kind::GenerateProposalsLayer,
    Kind::LSTMLayer,           Kind::AvgPool3DLayer,
    Kind::L2Pool3DLayer,       Kind::MaxPool3DLayer,
    Kind::MinPool3DLayer,      Kind::QLSTMLayer,
    Kind::QLSTMV2Layer,        Kind::ReshapeLayer,
    Kind::ReverseLayer,        Kind::CropAndResizeLayer,
    Kind::ResizeLayer,         Kind::RoiAlignLayer,
    Kind::SliceLayer,          Kind::StridedSliceLayer,
    Kind::SpaceToBatchLayer,   Kind::SpaceToDepthLayer,
    Kind::SplitLayer,          Kind::TileLayer,
    Kind::TransposeLayer,      Kind::TopKLayer,
    Kind::UpdateInputLayer,    Kind::PackLayer,
    Kind::UnpackLayer,         Kind::AfbcCompressLayer,
    Kind::AfbcDecompressLayer, Kind::BackendCustomLayer,
    Kind::CommonCustomLayer,   Kind::CVCommonLayer,
    Kind::OutputLayer,         Kind::CompositeLayer,
    Kind::UnknownLayer,
};

/// Catalog layers whose operands make them refuse: pad amounts too short for a rank-4 region or
/// not constant, and a store of two inputs.
constexpr Kind kRefusingForTheirOperands[] = {Kind::PadLayer, Kind::MirrorPadLayer,
                                              Kind::RepeatPadLayer, Kind::StoreLayer};

// Kinds that do give descriptions but write one log record with them. The sweep expects exactly
// one line for these and none for the other kinds that answer.
constexpr Kind kWarning[] = {Kind::ArgMaxLayer, Kind::ArgMinLayer, Kind::BoxNmsLimitLayer,
                             Kind::BboxTransformLayer};

template <size_t kCount>
bool Holds(const Kind (&kinds)[kCount], Kind kind) {
    return std::ranges::find(kinds, kind) != std::end(kinds);
}

// A catalog entry takes one of three paths: refused by kind, refused for its operands, or
// answered. A kind that is in neither refusing list must give a non-empty answer, so a kind newly
// added to the catalog fails here until it has a rule or an entry in a list.
TEST(InverseShapeTest, EveryKindAnswersForTheWholeResultOrRefuses) {
    test::LayerCatalog catalog;
    for (const test::LayerCatalog::Entry& entry : test::LayerCatalog::Entries()) {
        LayerPtr layer(catalog.Make(entry.kind));
        DimensionsList sizes;
        DimensionsList offsets;
        // One size and one offset per result, since some layers have several. The zero offset is
        // built with the rank of its size because a rank mismatch is itself a reason to refuse.
        for (const OpResult& result : layer->GetResults()) {
            sizes.push_back(result.GetShape().GetDimensions());
            offsets.push_back(Dimensions(std::vector<uint32_t>(sizes.back().GetRank(), 0)));
        }
        const InverseDerivation derived = InvDerive(*layer, sizes, offsets);
        // Compares the exact message and, through Refused, that this ERROR record is the only one
        // written.
        if (Holds(kRefusing, entry.kind)) {
            EXPECT_EQ(derived, Refused(std::string(layer->GetName()) +
                                       " inverse shape derivation is not supported."))
                << entry.kind;
            continue;
        }
        // Only the absence of descriptions is checked, because the messages differ: a short pad
        // list is refused with its count, a store with the general message.
        if (Holds(kRefusingForTheirOperands, entry.kind)) {
            EXPECT_FALSE(derived.descriptions) << entry.kind;
            continue;
        }
        ASSERT_TRUE(derived.descriptions) << entry.kind << ::testing::PrintToString(derived.lines);
        EXPECT_EQ(derived.lines.size(), Holds(kWarning, entry.kind) ? 1 : 0) << entry.kind;
        EXPECT_FALSE(derived.descriptions->empty()) << entry.kind;
        const std::vector<Tensor*> operands = layer->GetInputTensors();
        for (const InvShapeDescription& description : *derived.descriptions) {
            // A layer without operands still answers with a description, whose tensor is null.
            // This keeps the list non-empty, as the check above demands.
            if (layer->GetNumOperands() == 0) {
                EXPECT_EQ(description.tensor, nullptr) << entry.kind;
            } else {
                // Each description must point at a real input of the layer. The reverse is not
                // asked: an operand may go without a description, as the axes of MeanLayer do.
                EXPECT_TRUE(std::ranges::find(operands, description.tensor) != operands.end())
                    << entry.kind;
            }
        }
    }
}

// The maker owns the context that tensors and layers are allocated from. As a fixture member it
// outlives the LayerPtr locals of a test body, which must be destroyed before it.
class InverseRulesTest : public ::testing::Test {
protected:
    InverseMaker maker;
};

TEST_F(InverseRulesTest, AnOutputRegionWithoutAnEntryOfTheResultRankIsRefused) {
    LayerPtr relu = maker.Make<ReLULayer>({2, 3}, maker.Input({2, 3}));
    // With no sizes at all the count is reported, although the offsets do have an entry.
    EXPECT_EQ(InvDerive(*relu, {}, {{0, 0}}),
              Refused("ReLULayer: number of region sizes should be greater than or equal to 1, "
                      "got 0 < 1."));
    // The size has the right rank here, so it is the offset with one entry against a result of
    // rank 2 that is reported.
    EXPECT_EQ(InvDerive(*relu, {{2, 3}}, {{0}}),
              Refused("ReLULayer: region offset rank should be equal to result rank, got 1 != 2."));
    // The region matches the result rank of 2, so the general checks pass and the pooling rule
    // itself has to reject a region without four axes.
    LayerPtr pool = maker.Make<MaxPool2DLayer>({2, 3}, maker.Input({2, 3}), NNSize{1, 1},
                                               NNSize{1, 1}, NNPadding{});
    EXPECT_EQ(InvDerive(*pool, {{2, 3}}, {{0, 0}}),
              Refused("MaxPool2DLayer: region rank should be greater than or equal to 4, got "
                      "2 < 4."));
}

TEST_F(InverseRulesTest, OnlyTheRegionOfTheFirstResultCounts) {
    Tensor* const heatmaps = maker.Input({5, 8, 8, 3});
    Tensor* const boxes = maker.Input({5, 4});
    const Shape shapes[] = {Shape(DataType::Float32, {5, 3}), Shape(DataType::Float32, {5, 3, 2})};
    // InverseMaker::Make passes a single result shape, so a layer with two results is constructed
    // by hand in the context's allocator and then handed to a LayerPtr.
    auto* const raw = new (maker.GetContext().GetAllocator().allocate<HeatmapMaxKeyLayer>())
        HeatmapMaxKeyLayer(shapes, heatmaps, boxes);
    LayerPtr heatmap(raw);
    // Two rows from row 1 of the result ask for the same two rows of both operands, with H and W
    // of the heatmaps whole.
    const InverseDerivation expected =
        Regions({Region({2, 8, 8, 3}, {1, 0, 0, 0}, heatmaps), Region({2, 4}, {1, 0, 0}, boxes)});
    EXPECT_EQ(InvDerive(*heatmap, {{2, 3}}, {{1, 0}}), expected);
    // The second entry does not even fit its result of {5, 3, 2}. The answer must stay the same
    // and nothing may be logged, which shows that this entry is not consulted.
    EXPECT_EQ(InvDerive(*heatmap, {{2, 3}, {9, 9, 9}}, {{1, 0}, {4, 4, 4}}), expected);
}

TEST_F(InverseRulesTest, ElementWiseOperandsGetTheRegionInTheOrderOfTheirInputs) {
    Tensor* const lhs = maker.Input({2, 3, 4});
    Tensor* const broadcast = maker.Input({4});
    LayerPtr add = maker.Make<ElementWiseAddLayer>({2, 3, 4}, lhs, broadcast);
    // The operand of extents {4} gets the full rank-3 region of the result, not one reduced to its
    // own single axis. Whoever uses the description has to account for the broadcast.
    EXPECT_EQ(
        InvDerive(*add, {{2, 3, 2}}, {{0, 0, 2}}),
        Regions({Region({2, 3, 2}, {0, 0, 2}, lhs), Region({2, 3, 2}, {0, 0, 2}, broadcast)}));
    // After the swap the regions are equal but the tensors change places, so the list follows the
    // current inputs and not the order given at construction. The assertion stops the test if the
    // swap is declined, as the next comparison would then mean nothing.
    ASSERT_TRUE(cast<ElementWiseBase>(add.get())->TrySwapInputs());
    EXPECT_EQ(
        InvDerive(*add, {{2, 3, 2}}, {{0, 0, 2}}),
        Regions({Region({2, 3, 2}, {0, 0, 2}, broadcast), Region({2, 3, 2}, {0, 0, 2}, lhs)}));
}

TEST_F(InverseRulesTest, ParameterOperandsGetAnEmptyRegionAndKindsWithoutOperandsNoTensor) {
    Tensor* const values = maker.Input({2, 3});
    Tensor* const other = maker.Input({2, 3});
    Tensor* const condition = maker.Input({2, 3});
    LayerPtr select = maker.Make<SelectLayer>({2, 3}, values, other, condition);
    // The condition still takes its place in the list, as an empty description, so the positions
    // keep matching the operands.
    EXPECT_EQ(InvDerive(*select, {{2, 3}}, {{0, 0}}),
              Regions({Region({2, 3}, {0, 0}, values), Region({2, 3}, {0, 0}, other),
                       InvShapeDescription::Empty(condition)}));

    Tensor* const scale = maker.Input({3});
    LayerPtr mulAdd = maker.Make<ChannelWiseMulAddLayer>({2, 3}, values, scale, other);
    // The scale has rank 1, yet it receives the rank-2 region like the two full operands.
    EXPECT_EQ(InvDerive(*mulAdd, {{1, 3}}, {{1, 0}}),
              Regions({Region({1, 3}, {1, 0}, values), Region({1, 3}, {1, 0}, scale),
                       Region({1, 3}, {1, 0}, other)}));

    auto* const nop = new (maker.GetContext().GetAllocator().allocate<NopLayer>()) NopLayer();
    LayerPtr owned(nop);
    // Empty region lists are accepted here, while the ReLU above refuses them: this layer has no
    // result that would need an entry.
    EXPECT_EQ(InvDerive(*owned, {}, {}), Regions({InvShapeDescription::Empty(nullptr)}));
}

TEST_F(InverseRulesTest, ArgReductionsReadTheirAxisWholeAndWarn) {
    Tensor* const input = maker.Input({2, 5, 7});
    LayerPtr argMax = maker.Make<ArgMaxLayer>({2, 7}, input, 1);
    // Axis 1 is missing from the result, so result axes 0 and 1 stand for input axes 0 and 2. The
    // region {1, 3} at {1, 2} becomes {1, 5, 3} at {1, 0, 2}, with all 5 elements of the reduced
    // axis. The warning accompanies the answer and does not replace it.
    EXPECT_EQ(InvDerive(*argMax, {{1, 3}}, {{1, 2}}),
              InverseDerivation({Descriptions{Region({1, 5, 3}, {1, 0, 2}, input)},
                                 {"WARNING: ArgMaxLayer: input_dim[axis] and input_offset[axis] "
                                  "can't be derived from output shapes, "}}));
}

TEST_F(InverseRulesTest, ReductionsReadTheirReducedAxesWhole) {
    Tensor* const input = maker.Input({2, 3, 4});
    Tensor* const axes = maker.Ints({1});
    LayerPtr sum = maker.Make<SumLayer>({2, 4}, input, axes, false);
    LayerPtr kept = maker.Make<SumLayer>({2, 1, 4}, input, axes, true);
    LayerPtr mean = maker.Make<MeanLayer>({2, 4}, input, axes, false);
    // Shared by the three reductions below: whether the reduced axis is dropped or kept with
    // extent 1, the input is read over all 3 elements of axis 1, from 0.
    const InvShapeDescription region = Region({1, 3, 2}, {1, 0, 2}, input);
    EXPECT_EQ(InvDerive(*sum, {{1, 2}}, {{1, 2}}),
              Regions({region, InvShapeDescription::Empty(axes)}));
    EXPECT_EQ(InvDerive(*kept, {{1, 1, 2}}, {{1, 0, 2}}),
              Regions({region, InvShapeDescription::Empty(axes)}));
    // Unlike SumLayer, MeanLayer gives no description for its axes, so the list has one entry.
    EXPECT_EQ(InvDerive(*mean, {{1, 2}}, {{1, 2}}), Regions({region}));

    // The axes operand is an ordinary input tensor here, so its values cannot be read when the
    // region is derived.
    LayerPtr unread = maker.Make<SumLayer>({2, 4}, input, input, false);
    EXPECT_EQ(InvDerive(*unread, {{1, 2}}, {{1, 2}}),
              Refused("SumLayer: axis should be a constant."));
}

TEST_F(InverseRulesTest, AConcatenationSplitsTheRangeAmongItsInputs) {
    Tensor* const inputs[] = {maker.Input({2, 2}), maker.Input({2, 3}), maker.Input({2, 4})};
    LayerPtr concat(
        ConcatLayer::Create(maker.GetContext(), Shape(DataType::Float32, {2, 9}), inputs, 1));
    // Along axis 1 the inputs cover columns 0 to 1, 2 to 4 and 5 to 8. Columns 1 to 5 therefore
    // take the last column of the first, all of the second and the first column of the third.
    EXPECT_EQ(InvDerive(*concat, {{2, 5}}, {{0, 1}}),
              Regions({Region({2, 1}, {0, 1}, inputs[0]), Region({2, 3}, {0, 0}, inputs[1]),
                       Region({2, 1}, {0, 0}, inputs[2])}));
    // Columns 6 and 7 lie in the third input alone, where 6 - 5 = 1 is the local offset. Inputs
    // that are not touched keep their place with an empty description.
    EXPECT_EQ(InvDerive(*concat, {{1, 2}}, {{1, 6}}),
              Regions({InvShapeDescription::Empty(inputs[0]), InvShapeDescription::Empty(inputs[1]),
                       Region({1, 2}, {1, 1}, inputs[2])}));
    // The range starts exactly where the first input ends, so that input must come out empty and
    // not with a stray column.
    EXPECT_EQ(InvDerive(*concat, {{2, 2}}, {{0, 2}}),
              Regions({InvShapeDescription::Empty(inputs[0]), Region({2, 2}, {0, 0}, inputs[1]),
                       InvShapeDescription::Empty(inputs[2])}));
}

TEST_F(InverseRulesTest, RearrangementsMoveTheRegionBetweenAxes) {
    Tensor* const input = maker.Input({1, 2, 2, 12});
    LayerPtr depthToSpace = maker.Make<DepthToSpaceLayer>({1, 4, 4, 3}, input);
    cast<DepthToSpaceLayer>(depthToSpace.get())->mBlockSize = 2;
    // With a block of 2, H and W shrink from 4 to 2 and the channels grow from 3 to 3 x 2 x 2 =
    // 12.
    EXPECT_EQ(InvDerive(*depthToSpace, {{1, 4, 4, 3}}, {{0, 0, 0, 0}}),
              Regions({Region({1, 2, 2, 12}, {}, input)}));

    Tensor* const batches = maker.Input({4, 2, 2, 3});
    Tensor* const blocks = maker.Ints({2, 2});
    Tensor* const crops = maker.Ints({0, 0, 0, 0});
    LayerPtr batchToSpace = maker.Make<BatchToSpaceLayer>({1, 4, 4, 3}, batches, blocks, crops);
    EXPECT_EQ(InvDerive(*batchToSpace, {{1, 4, 4, 3}}, {{0, 2, 2, 0}}),
              Regions({Region({4, 2, 2, 3}, {0, 0, 0, 0}, batches),
                       Region({2}, {0, 0, 0, 0}, blocks), Region({4}, {0, 0, 0, 0}, crops)}));

    Tensor* const raw = maker.Input({1, 4, 4, 4});
    LayerPtr toRGB = maker.Make<BayerToRGBLayer>({1, 8, 8, 1}, raw, BayerToRGBLayer::Mode{},
                                                 Pitch{}, Pitch{}, NNSize{});
    EXPECT_EQ(InvDerive(*toRGB, {{1, 2, 4, 4}}, {{0, 2, 2, 0}}),
              Regions({Region({1, 4, 8, 1}, {}, raw)}));
}

TEST_F(InverseRulesTest, LoadAndStoreMoveTheRegionByTheirOffsets) {
    Tensor* const source = maker.Input({1, 10, 10, 8});
    LayerPtr load = maker.Make<LoadLayer>({1, 4, 4, 8}, source, NNTesseract{0, 2, 0, 0},
                                          NNMultiplier{1, 1, 1}, false);
    // Row 1 of the result is row 1 + 2 = 3 of the source, as the load itself starts at row 2.
    EXPECT_EQ(InvDerive(*load, {{1, 2, 4, 8}}, {{0, 1, 0, 0}}),
              Regions({Region({1, 2, 4, 8}, {0, 3, 0, 0}, source)}));

    Tensor* const operand[] = {source};
    const NNTesseract origin[] = {StoreLayer::kDefaultOffset};
    const NNMultiplier plain[] = {StoreLayer::kDefaultPitchMultiplier};
    LayerPtr store(StoreLayer::Create(maker.GetContext(), Shape(DataType::Float32, {1, 10, 10, 8}),
                                      operand, origin, plain));
    // Rows 8 to 11 are asked for but the source ends at row 9, so the size is cut from 4 to 2.
    EXPECT_EQ(InvDerive(*store, {{1, 4, 4, 8}}, {{0, 8, 0, 0}}),
              Regions({Region({1, 2, 4, 8}, {0, 8, 0, 0}, source)}));
    // Starting at row 10 leaves no row of the source. The store refuses then, where a
    // concatenation would give an empty description.
    EXPECT_EQ(InvDerive(*store, {{1, 4, 4, 8}}, {{0, 10, 0, 0}}),
              Refused("StoreLayer inverse shape derivation is not supported."));

    // The source fills channels 8 to 15 of the result, while the region below asks for channels 0
    // to 7, so the two do not meet.
    const NNTesseract shifted[] = {{0, 0, 0, 8}};
    LayerPtr placed(StoreLayer::Create(
        maker.GetContext(), Shape(DataType::Float32, {1, 10, 10, 16}), operand, shifted, plain));
    EXPECT_EQ(InvDerive(*placed, {{1, 4, 4, 8}}, {{0, 0, 0, 0}}),
              Refused("StoreLayer inverse shape derivation is not supported."));
}

TEST_F(InverseRulesTest, DetectionKindsTakeTheirInputsLargelyWhole) {
    Tensor* const boxes = maker.Input({9, 4});
    Tensor* const deltas = maker.Input({9, 8});
    Tensor* const indices = maker.Input({9, 8});
    Tensor* const image = maker.Input({1, 3});
    LayerPtr transform = maker.Make<BboxTransformLayer>({9, 8}, boxes, deltas, indices, image);
    // The row count of 5 carries over to the first three operands, the 4 columns come from the
    // boxes themselves, and the image operand is taken whole.
    EXPECT_EQ(InvDerive(*transform, {{5, 8}}, {{2, 0}}),
              InverseDerivation({Descriptions{Region({5, 4}, {0, 0, 0, 0}, boxes),
                                              Region({5, 8}, {0, 0, 0, 0}, deltas),
                                              Region({5, 8}, {0, 0, 0, 0}, indices),
                                              Region({1, 3}, {0, 0, 0, 0}, image)},
                                 {"WARNING: BboxTransformLayer: image dimensions can't be derived "
                                  "from output slice"}}));

    // Which boxes survive depends on all of them: every operand is read whole.
    Tensor* const scores = maker.Input({1, 9, 2});
    Tensor* const batches = maker.Input({1, 2});
    const Shape shapes[] = {Shape(DataType::Float32, {4, 2}), Shape(DataType::Float32, {4, 4}),
                            Shape(DataType::Float32, {4}), Shape(DataType::Float32, {1})};
    // Four result shapes, so Make does not fit here either. The derivation below still passes a
    // region for the first result only.
    LayerPtr nms(new (maker.GetContext().GetAllocator().allocate<BoxNmsLimitLayer>())
                     BoxNmsLimitLayer(shapes, scores, boxes, batches));
    // Two rows from row 1 are requested, yet every operand is expected in its full extents from
    // offset 0.
    EXPECT_EQ(InvDerive(*nms, {{2, 2}}, {{1, 0}}),
              InverseDerivation({Descriptions{Region({1, 9, 2}, {0, 0, 0, 0}, scores),
                                              Region({9, 4}, {0, 0, 0, 0}, boxes),
                                              Region({1, 2}, {0, 0, 0, 0}, batches)},
                                 {"WARNING: BoxNmsLimitLayer: input slice can't be derived from "
                                  "output slice, dynamic shape is used currently."}}));
}

}  // namespace
}  // namespace qavren::qir
