/*
 * Checks which data movement layers (reshape, transpose, slice, pad, reverse, cast, resize, crop
 * and block rearrangement) the accelerator's verifier accepts, and the exact reasons it gives for
 * the others. A test builds layers, runs a KRIXLayerVerifier over the graph's layers and compares
 * RuleLines, where an empty string stands for an accepted layer. Table-driven tests give each case
 * a graph of its own and look at the first line; others put several layers on the fixture's graph
 * and match lines by the order in which the layers were created. Constant operands point into
 * storage that the fixture keeps, so the values stay readable while the verifier runs.
 */
#include <gmock/gmock.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/proprietary/krix/target/VerifierFixture.h"

namespace qavren::krix::V1_X {
namespace {

using namespace test;

using compiler::TargetId;
using qir::DataType;
using qir::Shape;

/// AsymUInt8 as Quantised gives it.
Shape Bytes(const std::vector<uint32_t>& extents) {
    // The extents come as a vector because the case tables hold shapes of differing rank. Input
    // and output get the same quantisation, which keeps it from adding reasons of its own.
    return Shape(kAsymUInt8, qir::Dimensions(extents), 0.5f, 128);
}

// Adds helpers for constant operands whose values the rules read, such as permutations, paddings
// and boxes. The helpers copy the values into the fixture first, since a case table or a braced
// list may be gone before the verifier reads them.
class DataMovementRulesTest : public KRIXVerifierTest {
protected:
    // The constant is built on the stored copy, not on the argument. The product of the extents
    // must equal the number of values, which is not checked here: {4, 2} needs eight of them.
    qir::Constant* Int32s(std::initializer_list<uint32_t> extents,
                          const std::vector<int32_t>& values) {
        return qir::Constant::Create(context, Shape(DataType::Int32, extents),
                                     intData.emplace_back(values).data());
    }

    // The rows are flat, four values to a box, so eight values make a constant of {2, 4}. A count
    // that is no multiple of 4 would lose its remainder in the division.
    qir::Constant* Boxes(DataType type, const std::vector<float>& rows) {
        const Shape shape(type, {static_cast<uint32_t>(rows.size() / 4), 4});
        if (type == DataType::Float32) {
            return qir::Constant::Create(context, shape, floatData.emplace_back(rows).data());
        }
        // For another type the rows only set the number of boxes: every element is 0.5, whatever
        // the case lists.
        return qir::Constant::Create(context, shape, 0.5f);
    }

    /// The elements of the constants, which outlive the layers that read them.
    std::deque<std::vector<int32_t>> intData;
    // Adding to the end of a deque leaves its earlier elements in place, so the pointers already
    // handed to constants stay valid as a test adds more.
    std::deque<std::vector<float>> floatData;
};

TEST_F(DataMovementRulesTest, ReshapeBatchTimesHeight) {
    struct Case {
        std::vector<uint32_t> input;
        std::vector<uint32_t> output;
        std::string reasons;
    };
    // The first case has batches of 300 and 600, both beyond 255, but 300 x 2 and 600 x 1 are each
    // 600. The second exceeds 65535 on both sides, hence the repeated reason. In the third batch x
    // height is only 512 and 1024, so the batch itself is what fails, once for the input and once
    // for the output.
    const Case cases[] = {
        // Unequal batches pass while batch x height stays within 65535 on both sides.
        {{300, 2, 2, 8}, {600, 1, 2, 8}, ""},
        {{70000, 1, 1, 1},
         {1, 70000, 1, 1},
         Lines({"reshape op batch * height size (70000)", "reshape op batch * height size (70000)",
                "Cannot support the Reshape of which dimension may exceed 65535"})},
        // Equal batches are held below 256 instead.
        {{256, 2, 2, 8},
         {256, 4, 1, 8},
         Lines({"batch size should be smaller than 256", "batch size should be smaller than 256"})},
    };
    for (const Case& c : cases) {
        // A new graph for each case means the verifier sees a single layer, so the first line
        // belongs to this case.
        qir::Graph& local = *module->CreateGraph();
        qir::LayerBuilder(local).Create<qir::ReshapeLayer>(
            Bytes(c.output), local.CreateInput(Bytes(c.input), 0, true));
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, local.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        // The assertion must come before front(), which is undefined on an empty vector.
        ASSERT_EQ(RuleLines(verifier).size(), 1U);
        EXPECT_EQ(RuleLines(verifier).front(), c.reasons) << c.input.front();
    }
}

TEST_F(DataMovementRulesTest, TransposeOnEarlyVersionsSwapsHeightAndWidthOnly) {
    struct Case {
        std::vector<uint32_t> input;
        std::vector<uint32_t> output;
        std::vector<int32_t> permutation;
        bool accepted;
    };
    // Entry i of a permutation names the input axis that becomes output axis i: {0, 2, 1, 3} takes
    // {1, 4, 8, 16} to {1, 8, 4, 16}. In rank 3 there is no batch, so height and width are axes 0
    // and 1. The last two cases move the channels and are refused.
    const Case cases[] = {
        {{1, 4, 8, 16}, {1, 8, 4, 16}, {0, 2, 1, 3}, true},
        {{4, 8, 16}, {8, 4, 16}, {1, 0, 2}, true},
        {{1, 4, 8, 16}, {1, 16, 4, 8}, {0, 3, 1, 2}, false},
        {{8, 16}, {16, 8}, {1, 0}, false},
    };
    for (const TargetId::Kind kind : {TargetId::KRIX_1_5, TargetId::KRIX_1_7}) {
        for (const Case& c : cases) {
            qir::Graph& local = *module->CreateGraph();
            // The permutation is a constant of one dimension, whose extent is the rank of the
            // tensor.
            const auto rank = static_cast<uint32_t>(c.permutation.size());
            qir::LayerBuilder(local).Create<qir::TransposeLayer>(
                Bytes(c.output), local.CreateInput(Bytes(c.input), 0, true),
                Int32s({rank}, c.permutation));
            KRIXLayerVerifier verifier(kind, options, local.GetLayers(), true,
                                       GetArchitectureTable(kind));
            verifier.Run();
            ASSERT_EQ(RuleLines(verifier).size(), 1U);
            EXPECT_EQ(
                RuleLines(verifier).front(),
                c.accepted ? "" : Lines({"Only supports transpose between H and W, rank < 4"}))
                << kind << " rank " << rank;
        }
    }
}

// A transpose that moves the batch runs through reshapes that fold it into the plane: the plane
// of 256 x 300 is beyond what a reshape reaches, 4 x 6 is not. What names an axis twice is no
// permutation.
TEST_F(DataMovementRulesTest, TransposeOnLateVersionsAsksTheEngineAndTheReshapesItNeeds) {
    // The two lists run in parallel, one layer for each index. Inputs 1 and 2 share a permutation
    // that moves the batch and differ only in the size of the plane, so the plane alone separates
    // the accepted layer from the refused one.
    const std::vector<std::vector<uint32_t>> inputs = {
        {2, 4, 6, 16}, {2, 4, 6, 16}, {2, 256, 300, 16}, {2, 4, 6, 16}};
    const std::vector<std::vector<int32_t>> permutations = {
        {0, 3, 1, 2}, {3, 2, 1, 0}, {3, 2, 1, 0}, {0, 1, 1, 3}};
    for (size_t index = 0; index < inputs.size(); ++index) {
        std::vector<uint32_t> output;
        for (const int32_t axis : permutations[index]) {
            // The output follows from the permutation: {2, 4, 6, 16} under {3, 2, 1, 0} gives {16,
            // 6, 4, 2}. The repeated axis in the last entry gives {2, 4, 4, 16}, a shape that
            // looks ordinary, so the refusal has to come from the permutation.
            output.push_back(inputs[index][axis]);
        }
        builder.Create<qir::TransposeLayer>(Bytes(output), In(Bytes(inputs[index])),
                                            Int32s({4}, permutations[index]));
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::vector<std::string> lines = RuleLines(verifier);
    // The lines are indexed below, so a missing one has to stop the test here.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "");
    EXPECT_THAT(lines[2],
                ::testing::HasSubstr(
                    "Cannot support the Transpose which needs to create unsupported Reshape"));
    // The folded extent is 256 x 300 = 76800, above the 65535 that a reshape allows. The report is
    // searched for parts because it also carries the reasons of the reshape.
    EXPECT_THAT(lines[2], ::testing::HasSubstr("76800"));
    EXPECT_EQ(lines[3], Lines({"unsupported"}));
}

TEST_F(DataMovementRulesTest, StridedSliceStrides) {
    struct Case {
        std::vector<int32_t> strides;
        std::vector<uint32_t> output;
        std::string reasons;
    };
    // Strides stand in the order of the axes, and a slice of 8 rows by 2 gives 4. Height and width
    // may be strided but the channels may not. A stride of 0 gives no output extent by division,
    // so that case simply states a height of 1; the offending value is printed in brackets.
    const Case cases[] = {
        {{1, 2, 2, 1}, {1, 4, 4, 16}, ""},
        {{1, 2, 2, 2}, {1, 4, 4, 8}, Lines({"Last stride size should be equal to 1"})},
        {{1, 0, 1, 1},
         {1, 1, 8, 16},
         Lines({"stride data should be greater than or equal to 1 (0)"})},
    };
    for (const Case& c : cases) {
        qir::Graph& local = *module->CreateGraph();
        // The slices begin at 0 on each axis, which leaves the strides as the only thing that
        // varies.
        qir::LayerBuilder(local).Create<qir::StridedSliceLayer>(
            Bytes(c.output), local.CreateInput(Quantised(kAsymUInt8, {1, 8, 8, 16}), 0, true),
            Int32s({4}, {0, 0, 0, 0}), Int32s({4}, c.strides));
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, local.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        ASSERT_EQ(RuleLines(verifier).size(), 1U);
        EXPECT_EQ(RuleLines(verifier).front(), c.reasons) << c.strides[1];
    }
}

TEST_F(DataMovementRulesTest, MirrorPadOnlyOnThePlane) {
    const std::string line = "Only support MirrorPad on height and width direction";
    struct Case {
        std::vector<int32_t> amounts;
        std::vector<uint32_t> output;
        std::string reasons;
    };
    // The amounts are pairs of before and after for each axis in turn, so {1, 1} and {2, 2} on the
    // plane take 8 x 8 to 10 x 12. The last case pads the batch and the channels and gets the same
    // reason twice, once for each axis.
    const Case cases[] = {
        {{0, 0, 1, 1, 2, 2, 0, 0}, {1, 10, 12, 16}, ""},
        {{0, 0, 0, 0, 0, 0, 1, 0}, {1, 8, 8, 17}, Lines({line})},
        {{1, 0, 0, 0, 0, 0, 0, 1}, {2, 8, 8, 17}, Lines({line, line})},
    };
    for (const Case& c : cases) {
        qir::Graph& local = *module->CreateGraph();
        qir::LayerBuilder(local).Create<qir::MirrorPadLayer>(
            Bytes(c.output), local.CreateInput(Quantised(kAsymUInt8, {1, 8, 8, 16}), 0, true),
            Int32s({4, 2}, c.amounts), qir::MirrorPadLayer::Mode::REFLECT);
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, local.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        ASSERT_EQ(RuleLines(verifier).size(), 1U);
        EXPECT_EQ(RuleLines(verifier).front(), c.reasons) << c.output.front();
    }
}

// A pad to more bytes than 32-bit addresses reach is refused before its borders are built: the
// one here would be a constant of 16 GiB.
TEST_F(DataMovementRulesTest, APadBeyondTheAddressesIsRefusedBeforeItsBordersAreBuilt) {
    // The paddings agree with the extents, 4 + 2^28 rows, so that the size is the only ground for
    // refusal. The output has (2^28 + 4) x 4 x 16 bytes, a little over 2^34, although each extent
    // fits in 32 bits.
    const uint32_t rows = (1u << 28) + 4;
    qir::Graph& local = *module->CreateGraph();
    qir::LayerBuilder(local).CreatePad(
        Bytes({1, rows, 4, 16}), local.CreateInput(Quantised(kAsymUInt8, {1, 4, 4, 16}), 0, true),
        Int32s({4, 2}, {0, 0, 0, 1 << 28, 0, 0, 0, 0}));
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, local.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    // This compares the complete reports instead of the rule lines, so a second report or a
    // further reason would fail the test.
    EXPECT_THAT(verifier.GetReports(),
                ::testing::ElementsAre(Lines({"cannot fit on internal buffers"})));
}

// The rewrite builds a pad's borders from its paddings: they must agree with the extents, or a
// damaged model would have it build borders of any size.
TEST_F(DataMovementRulesTest, APadsPaddingsTakeTheInputToTheOutput) {
    const std::string line = "the paddings should take the input's extents to the output's";
    struct Case {
        std::vector<int32_t> amounts;
        std::vector<uint32_t> output;
        std::string reasons;
    };
    // Height goes from 8 to 8 + 1 + 2 = 11, and stating 10 is a mismatch. The amount of 2^30 is
    // far from the stated height of 9. In the last case 8 - 1 + 2 does equal 9, so the sum alone
    // would let it pass: negative amounts have to be refused on their own.
    const Case cases[] = {
        {{0, 0, 1, 2, 0, 0, 0, 0}, {1, 11, 8, 16}, ""},
        {{0, 0, 1, 2, 0, 0, 0, 0}, {1, 10, 8, 16}, Lines({line})},
        {{0, 0, 1 << 30, 0, 0, 0, 0, 0}, {1, 9, 8, 16}, Lines({line})},
        {{0, 0, -1, 2, 0, 0, 0, 0}, {1, 9, 8, 16}, Lines({line})},
    };
    for (const Case& c : cases) {
        qir::Graph& local = *module->CreateGraph();
        qir::LayerBuilder(local).CreatePad(
            Bytes(c.output), local.CreateInput(Quantised(kAsymUInt8, {1, 8, 8, 16}), 0, true),
            Int32s({4, 2}, c.amounts));
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, local.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        ASSERT_EQ(RuleLines(verifier).size(), 1U);
        EXPECT_EQ(RuleLines(verifier).front(), c.reasons) << c.output[1];
    }
}

TEST_F(DataMovementRulesTest, ReverseOnlyHeightOrWidth) {
    const Shape shape = Quantised(kAsymUInt8, {1, 8, 8, 16});
    // Negative axes count from the end: in rank 4, -2 is the width and is accepted, while -1 is
    // the channels. The layer between them names height and channels together, and the one bad
    // axis is enough to refuse it.
    builder.Create<qir::ReverseLayer>(shape, In(shape), Int32s({1}, {-2}));
    builder.Create<qir::ReverseLayer>(shape, In(shape), Int32s({2}, {1, 3}));
    builder.Create<qir::ReverseLayer>(shape, In(shape), Int32s({1}, {-1}));
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::string line = "Only supports reverse in height or width direction";
    EXPECT_EQ(RuleLines(verifier), (std::vector<std::string>{"", Lines({line}), Lines({line})}));
}

TEST_F(DataMovementRulesTest, CastKeepsIntegersOfOneSize) {
    const std::initializer_list<uint32_t> extents = {1, 8, 8, 16};
    const Shape symInt16(kSymInt16, extents, 0.5f, 0);
    const Shape float16(DataType::Float16, extents);
    // The codes are copied: only a cast that keeps their sign keeps their values.
    builder.Create<qir::CastLayer>(Quantised(kSymInt8, extents), In(Quantised(kAsymInt8, extents)));
    builder.Create<qir::CastLayer>(Quantised(kAsymInt8, extents),
                                   In(Quantised(kAsymUInt8, extents)));
    // Unsigned 8-bit to signed 16-bit breaks both rules, and both are reported, size before sign.
    builder.Create<qir::CastLayer>(symInt16, In(Quantised(kAsymUInt8, extents)));
    // Float16 and the 16-bit integer have the same size, so these two casts fail for the
    // floating-point side alone, each direction with its own reason.
    builder.Create<qir::CastLayer>(symInt16, In(float16));
    builder.Create<qir::CastLayer>(float16, In(symInt16));
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    EXPECT_EQ(
        RuleLines(verifier),
        (std::vector<std::string>{"", Lines({"Cannot convert between signed and unsigned types"}),
                                  Lines({"Cannot convert between types with different sizes",
                                         "Cannot convert between signed and unsigned types"}),
                                  Lines({"Cannot convert from floating-point type"}),
                                  Lines({"Cannot convert to floating-point type"})}));
}

TEST_F(DataMovementRulesTest, ResizeInputExtents) {
    // Input and output have the same extents, so the width and the half-pixel flag are all that a
    // call changes.
    const auto resize = [&](uint32_t width, bool halfPixel) {
        builder.Create<qir::ResizeLayer>(Quantised(kAsymUInt8, {1, 2, width, 16}),
                                         In(Quantised(kAsymUInt8, {1, 2, width, 16})),
                                         qir::ResizeLayer::Mode::BILINEAR, false, halfPixel);
    };
    // The limit is inclusive: 8192 is the last width that passes.
    resize(8192, false);
    resize(8193, false);
    resize(16, true);
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::vector<std::string> reports = RuleLines(verifier);
    ASSERT_EQ(reports.size(), 3U);
    // These two look only for the width rule, so other reasons may stand in the same line without
    // failing the test. The half-pixel layer is compared whole.
    EXPECT_EQ(reports[0].find("input width"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find(Lines({"input width cannot be greater than 8192 (8193)"})),
              std::string::npos)
        << reports[1];
    EXPECT_EQ(reports[2], Lines({"HalfPixelCenters is unsupported."}));
}

TEST_F(DataMovementRulesTest, CropAndResizeBoxes) {
    struct Case {
        const char* what;
        DataType boxType;
        std::vector<float> rows;
        std::vector<int32_t> indices;
        std::string reasons;
    };
    // A box is y1, x1, y2, x2, as the second case shows: {0.1, 0.5, 0.9, 0.4} has its x2 of 0.4
    // below its x1 of 0.5. Reasons name boxes by position from 0, and one box can give several:
    // {-0.1, 0.2, 0.5, 1.5} breaks the lower bound in y and the upper one in x. For half-precision
    // boxes the type is the sole reason expected, with nothing said about their values.
    const Case cases[] = {
        {"inside", DataType::Float32, {0.1f, 0.1f, 0.9f, 0.9f, 0.0f, 0.0f, 1.0f, 1.0f}, {0, 1}, ""},
        {"x2 below x1",
         DataType::Float32,
         {0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.5f, 0.9f, 0.4f},
         {0, 1},
         Lines({"X2 must be larger than X1 (boxId=1)"})},
        {"outside the unit square",
         DataType::Float32,
         {-0.1f, 0.2f, 0.5f, 1.5f, 0.0f, 0.0f, 1.0f, 1.0f},
         {0, 0},
         Lines({"Y1 and Y2 must be greater than or equal to 0 (boxId=0)",
                "X1 and X2 must be smaller than or equal to 1 (boxId=0)"})},
        {"half-precision boxes",
         DataType::Float16,
         {0.1f, 0.5f, 0.9f, 0.4f, 0, 0, 1, 1},
         {0, 1},
         Lines({"Box type should be float32."})},
        // Each index names the batch that its box is cut from.
        {"index past the batch",
         DataType::Float32,
         {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f},
         {2, -1},
         Lines({"Box index should be in range [0, 2) (boxId=0)",
                "Box index should be in range [0, 2) (boxId=1)"})},
    };
    for (const Case& c : cases) {
        qir::Graph& local = *module->CreateGraph();
        // The output's batch of 2 is the number of boxes, while the input's batch of 2 is what
        // bounds the box indices.
        qir::LayerBuilder(local).Create<qir::CropAndResizeLayer>(
            Quantised(kAsymUInt8, {2, 4, 4, 16}),
            local.CreateInput(Quantised(kAsymUInt8, {2, 8, 8, 16}), 0, true),
            Boxes(c.boxType, c.rows), Int32s({2}, c.indices), 0.0f,
            qir::CropAndResizeLayer::Mode::BILINEAR);
        KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, local.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_2_1));
        verifier.Run();
        ASSERT_EQ(RuleLines(verifier).size(), 1U);
        EXPECT_EQ(RuleLines(verifier).front(), c.reasons) << c.what;
    }
}

// A crop of one row or column samples its box's middle, where no crop of the unit starts.
TEST_F(DataMovementRulesTest, CropAndResizeOfOneRowOrColumnIsRefused) {
    const std::vector<float> rows = {0.1f, 0.2f, 0.9f, 0.7f};
    // The box is the same throughout, so the crop size decides. A single row or a single column is
    // enough for a refusal, and the 1x1 crop, which has both, still gives the reason once.
    for (const auto& [height, width] : {std::pair{2u, 2u}, {1u, 4u}, {4u, 1u}, {1u, 1u}}) {
        builder.Create<qir::CropAndResizeLayer>(Quantised(kAsymUInt8, {1, height, width, 16}),
                                                In(Quantised(kAsymUInt8, {1, 8, 8, 16})),
                                                Boxes(DataType::Float32, rows), Int32s({1}, {0}),
                                                0.0f, qir::CropAndResizeLayer::Mode::BILINEAR);
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    const std::string refused = Lines({"a crop of a single row or column is unsupported"});
    EXPECT_EQ(RuleLines(verifier), (std::vector<std::string>{"", refused, refused, refused}));
}

TEST_F(DataMovementRulesTest, CropAndResizeDynamicBoxesStop) {
    // Boxes and indices are graph inputs here, so their values are unknown when the rules run.
    // Both are reported in one go, the index first.
    builder.Create<qir::CropAndResizeLayer>(
        Quantised(kAsymUInt8, {2, 4, 4, 16}), In(Quantised(kAsymUInt8, {1, 8, 8, 16})),
        In(Shape(DataType::Float32, {2, 4})), In(Shape(DataType::Int32, {2})), 1.0f,
        qir::CropAndResizeLayer::Mode::NEAREST);
    EXPECT_EQ(RuleReport(),
              Lines({"Cannot support dynamic box index.", "Cannot support dynamic box."}));
}

TEST_F(DataMovementRulesTest, DepthToSpaceInputChannelsOnEarlyVersions) {
    // A single-use graph input is not tested; a second reader makes the input test apply.
    for (const bool shared : {false, true}) {
        qir::Graph& local = *module->CreateGraph();
        qir::LayerBuilder localBuilder(local);
        qir::Tensor* input = local.CreateInput(Quantised(kAsymUInt8, {1, 4, 4, 4}), 0, true);
        auto* layer = localBuilder.Create<qir::DepthToSpaceLayer>(
            Quantised(kAsymUInt8, {1, 2, 2, 16}), input);
        layer->mBlockSize = 2;
        // The ReLU exists only to be the second reader of the input. It is created after the layer
        // under test, so the first line still belongs to the latter.
        if (shared) {
            localBuilder.CreateReLU(Quantised(kAsymUInt8, {1, 4, 4, 4}), input);
        }
        KRIXLayerVerifier verifier(TargetId::KRIX_1_7, options, local.GetLayers(), true,
                                   GetArchitectureTable(TargetId::KRIX_1_7));
        verifier.Run();
        // The shared graph holds two layers, so the test asks for at least one line instead of
        // exactly one.
        ASSERT_FALSE(RuleLines(verifier).empty());
        // The bound is exclusive: the input has exactly 4 channels and is refused once the rule
        // applies.
        EXPECT_EQ(RuleLines(verifier).front(),
                  shared ? Lines({"Input channel size should be larger than 4."}) : "");
    }
}

TEST_F(DataMovementRulesTest, SpaceToBatchTakesOneBatch) {
    for (const uint32_t batch : {1U, 2U}) {
        // Blocks of 2 x 2 turn one batch into four and halve the 8 x 8 plane to 4 x 4, with no
        // padding. The shapes are consistent for both batches, so the second layer is refused for
        // its batch of 2 alone.
        builder.Create<qir::SpaceToBatchLayer>(Quantised(kAsymUInt8, {4 * batch, 4, 4, 16}),
                                               In(Quantised(kAsymUInt8, {batch, 8, 8, 16})),
                                               Int32s({2}, {2, 2}), Int32s({2, 2}, {0, 0, 0, 0}));
    }
    KRIXLayerVerifier verifier(TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(TargetId::KRIX_2_1));
    verifier.Run();
    EXPECT_EQ(RuleLines(verifier),
              (std::vector<std::string>{"", Lines({"batch size should be equal to 1"})}));
}

}  // namespace
}  // namespace qavren::krix::V1_X
