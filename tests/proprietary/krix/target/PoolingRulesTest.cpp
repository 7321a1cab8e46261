/*
 * Checks which pooling layers the KRIX verifier turns down and the exact reasons it gives. Two
 * tables drive the parameterised tests for 2-D and 3-D pools: each row becomes one layer built
 * through the fixture, and the report is compared with the row's text. The remaining tests cover
 * what the tables keep fixed, namely the batch size and the data type, and take one plain minimum
 * and one plain maximum pool through the fixture's Report. Reasons are compared as whole text, so
 * their order and wording count.
 */
#include <gtest/gtest.h>

#include <string>

#include "qavren/compiler/plan/OpCapability.h"
#include "tests/proprietary/krix/target/VerifierFixture.h"

namespace qavren::krix::V1_X {
namespace {

using namespace test;

using Kind = qir::Layer::Kind;

// One square 2-D pool and the reasons expected for it. The output size is given, not computed, so
// a row can state one that its padding does not produce.
struct PoolCase {
    const char* what;
    Kind kind;
    uint32_t input;   ///< Height and width.
    // A filter as large as the input makes the pool global. An average pool may then reach 512 x
    // 512 and an L2 pool 32 x 32; one more in each direction is turned down.
    uint32_t filter;  ///< Height and width.
    // Width comes first, so {1, 0} is a zero stride in height and {0, 1} a zero stride in width.
    NNSize stride;    ///< Width, height.
    // The order is top, right, bottom, left. With input 5, filter 3 and stride 1, an output of 5
    // needs 2 rows of padding in total; {1, 1, 0, 1} gives only 1 in height and is reported.
    NNPadding padding;
    uint32_t output;  ///< Height and width.
    std::string reasons;
};

// These strings have to stay above the tables: the tables copy them during initialisation, which
// runs from top to bottom within a source file. The 2 in brackets is the stride of the row that
// expects the message.
const std::string kLargeStride = "stride height should be 1 due to large filter (2)";
const std::string kLargeStrideW = "stride width should be 1 due to large filter (2)";
// For a window of 9 on a plane of 16 with stride 1, padding 4 on each side gives 16 + 8 - 9 + 1 =
// 16 and is accepted. Without padding the result is 8, the plane shrinks, and this reason is
// expected.
const std::string kMinMaxShape = "unsupported min/max pooling strides or shapes";
// Shared by several causes, among them a stride above the window, such as 4 over a filter of 3,
// and an average window of 9 that is not global.
const std::string kInvalid = "filter size or stride is not valid";

// clang-format off
const PoolCase kPoolCases[] = {
    // what                      kind                  in   k    stride  padding       out  reasons
    {"local",                    Kind::AvgPool2DLayer, 9,   3,   {2, 2}, {},           4,   ""},
    {"stride above the window",  Kind::AvgPool2DLayer, 9,   3,   {4, 4}, {},           2,   Lines({kInvalid})},
    {"window of 8",              Kind::MinPool2DLayer, 9,   8,   {1, 1}, {},           2,   ""},
    {"same padding",             Kind::AvgPool2DLayer, 5,   3,   {1, 1}, {1, 1, 1, 1}, 5,   ""},
    {"padding short of output",  Kind::AvgPool2DLayer, 5,   3,   {1, 1}, {1, 1, 0, 1}, 5,
     Lines({"invalid padding height: (T:1, R:1, B:0, L:1)"})},
    {"global 512 x 512",         Kind::AvgPool2DLayer, 512, 512, {1, 1}, {},           1,   ""},
    {"global 513 x 513",         Kind::AvgPool2DLayer, 513, 513, {1, 1}, {},           1,   Lines({kInvalid})},
    {"1x1",                      Kind::MaxPool2DLayer, 8,   1,   {1, 1}, {},           8,   ""},
    {"1x1 stride 0",             Kind::MaxPool2DLayer, 8,   1,   {1, 0}, {},           8,
     Lines({"stride height cannot be smaller than 1 (0)"})},
    {"1x1 padded",               Kind::MaxPool2DLayer, 8,   1,   {1, 1}, {1, 0, 0, 0}, 8,
     Lines({"1x1 pooling should not have padding"})},
    // A window above 8 with stride 1 is split, as long as the result keeps the plane.
    {"large window keeps plane", Kind::MaxPool2DLayer, 16,  9,   {1, 1}, {4, 4, 4, 4}, 16,  ""},
    {"large window shrinks",     Kind::MaxPool2DLayer, 16,  9,   {1, 1}, {},           8,   Lines({kMinMaxShape})},
    {"large window strided",     Kind::MinPool2DLayer, 16,  9,   {2, 2}, {},           4,
     Lines({kLargeStride, kLargeStrideW, kMinMaxShape})},
    {"large average window",     Kind::AvgPool2DLayer, 16,  9,   {1, 1}, {4, 4, 4, 4}, 16,  Lines({kInvalid})},
    {"L2 global 32 x 32",        Kind::L2Pool2DLayer,  32,  32,  {1, 1}, {},           1,   ""},
    {"L2 global 33 x 33",        Kind::L2Pool2DLayer,  33,  33,  {1, 1}, {},           1,   Lines({kInvalid})},
    {"L2 padded global",         Kind::L2Pool2DLayer,  16,  16,  {1, 1}, {1, 1, 1, 1}, 3,
     Lines({"global pooling should't have paddding", kInvalid})},
    {"L2 1x1 stride 0",          Kind::L2Pool2DLayer,  8,   1,   {0, 1}, {},           8,
     Lines({"stride width cannot be smaller than 1 (0)", kInvalid})},
};
// clang-format on

class PoolRulesTest : public KRIXVerifierTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolRulesTest, ReasonsOf2DPools) {
    const PoolCase& c = GetParam();
    // Batch, channels and quantisation are the same for input and output, so a reason can only
    // come from the window, stride, padding or plane.
    const qir::Shape output = Quantised(kAsymUInt8, {1, c.output, c.output, 16});
    qir::Tensor* input = In(Quantised(kAsymUInt8, {1, c.input, c.input, 16}));
    const NNSize filter{c.filter, c.filter};
    switch (c.kind) {
        case Kind::AvgPool2DLayer:
            builder.CreateAvgPool2D(output, input, filter, c.stride, c.padding);
            break;
        case Kind::MaxPool2DLayer:
            builder.CreateMaxPool2D(output, input, filter, c.stride, c.padding);
            break;
        case Kind::MinPool2DLayer:
            builder.CreateMinPool2D(output, input, filter, c.stride, c.padding);
            break;
        // L2 is the fallback, so a row of another kind added to the table would be built as an L2
        // pool unless it gets its own case.
        default:
            builder.CreateL2Pool2D(output, input, filter, c.stride, c.padding);
            break;
    }
    // The row's name is printed on failure because the generated tests are numbered by default,
    // not named.
    EXPECT_EQ(RuleReport(), c.reasons) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolRulesTest, ::testing::ValuesIn(kPoolCases));

TEST_F(KRIXVerifierTest, PoolBatchBelow256) {
    // Both pools go into one graph to test the two sides of the limit, 255 and 256.
    for (const uint32_t batch : {255U, 256U}) {
        builder.CreateMaxPool2D(Quantised(kAsymUInt8, {batch, 4, 4, 16}),
                                In(Quantised(kAsymUInt8, {batch, 8, 8, 16})), {2, 2}, {2, 2}, {});
    }
    KRIXLayerVerifier verifier(compiler::TargetId::KRIX_2_1, options, graph.GetLayers(), true,
                               GetArchitectureTable(compiler::TargetId::KRIX_2_1));
    verifier.Run();
    const std::string line = "batch size should be smaller than 256";
    // There is one report per layer, in the order of creation. The second holds the line twice;
    // both the input and the output of that pool have a batch of 256.
    EXPECT_EQ(verifier.GetReports(), (std::vector<std::string>{"", Lines({line, line})}));
}

// Only an L2 pool of a 1x1 window takes floats; no version's table offers it any, so the rule
// is asked with a table that offers Float32.
TEST_F(KRIXVerifierTest, L2PoolsOfLargerWindowsTakeIntegers) {
    // The table is changed in a local copy, so other tests still see the architecture's own.
    CapabilityTable offered = GetArchitectureTable(compiler::TargetId::KRIX_2_1);
    // The table has an entry of type bits for each layer kind. Adding the bit with an or keeps the
    // integer types, which the quantised pool below still needs.
    offered[static_cast<size_t>(Kind::L2Pool2DLayer)] |=
        compiler::GetCapabilityBit(qir::DataType::Float32);
    const qir::Shape plane(qir::DataType::Float32, {1, 8, 8, 16});
    const qir::Shape pooled(qir::DataType::Float32, {1, 4, 4, 16});
    // The four pools cover each pairing of input and output: both integer, both float, float input
    // only, float output only. The expected reports follow this order.
    builder.CreateL2Pool2D(Quantised(kAsymUInt8, {1, 4, 4, 16}),
                           In(Quantised(kAsymUInt8, {1, 8, 8, 16})), {2, 2}, {2, 2}, {});
    builder.CreateL2Pool2D(pooled, In(plane), {2, 2}, {2, 2}, {});
    builder.CreateL2Pool2D(Quantised(kAsymUInt8, {1, 4, 4, 16}), In(plane), {2, 2}, {2, 2}, {});
    builder.CreateL2Pool2D(pooled, In(Quantised(kAsymUInt8, {1, 8, 8, 16})), {2, 2}, {2, 2}, {});
    const std::string input = "L2 pooling cannot support floating point input";
    const std::string output = "L2 pooling cannot support floating point output";
    EXPECT_EQ(OfferedReports(offered), (std::vector<std::string>{"", Lines({input, output}),
                                                                 Lines({input}), Lines({output})}));
}

// The 3-D counterpart of PoolCase, with separate sizes for depth, height and width because the
// planes need not be cubes.
struct Pool3DCase {
    const char* what;
    Kind kind;
    NNSize3D input;
    NNSize3D filter;
    NNSize3D stride;
    // Depth padding comes first, then top. On a 4 x 16 x 16 global window, {1, 1, 0, 0, 0, 0}
    // gives a depth of 4 + 2 - 4 + 1 = 3, while a 16 in third place is reported as padding.top.
    NNPadding3D padding;
    NNSize3D output;
    std::string reasons;
};

// clang-format off
const Pool3DCase kPool3DCases[] = {
    // Every 3-D pool has the 4-bit fields of the average's rule.
    {"local",              Kind::MaxPool3DLayer, {8, 8, 8},  {2, 2, 2}, {2, 2, 2}, {},           {4, 4, 4}, ""},
    {"deep window",        Kind::MaxPool3DLayer, {16, 8, 8}, {9, 2, 2}, {1, 2, 2}, {},           {8, 4, 4}, Lines({kInvalid})},
    {"stride above",       Kind::MinPool3DLayer, {8, 8, 8},  {2, 2, 2}, {3, 3, 3}, {},           {3, 3, 3}, Lines({kInvalid})},
    {"global",             Kind::L2Pool3DLayer,  {4, 16, 16}, {4, 16, 16}, {1, 1, 1}, {},        {1, 1, 1}, ""},
    {"padded global",      Kind::AvgPool3DLayer, {4, 16, 16}, {4, 16, 16}, {1, 1, 1},
     {1, 1, 0, 0, 0, 0},                                                                         {3, 1, 1},
     Lines({"global pooling should't have paddding", kInvalid})},
    {"padded local",       Kind::AvgPool3DLayer, {8, 8, 8},  {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {8, 8, 8}, ""},
    {"1x1x1",              Kind::MinPool3DLayer, {4, 4, 4},  {1, 1, 1}, {1, 1, 1}, {},           {4, 4, 4}, ""},
    {"1x1x1 padded",       Kind::MinPool3DLayer, {4, 4, 4},  {1, 1, 1}, {1, 1, 1}, {0, 0, 1, 0, 0, 0}, {4, 5, 4},
     Lines({"1x1x1 pooling should not have padding"})},
    {"1x1x1 stride 0",     Kind::L2Pool3DLayer,  {4, 4, 4},  {1, 1, 1}, {0, 1, 1}, {},           {4, 4, 4},
     Lines({"stride depth cannot be smaller than 1 (0)"})},
    {"padding 16",         Kind::MaxPool3DLayer, {8, 8, 8},  {2, 2, 2}, {2, 2, 2}, {0, 0, 16, 0, 0, 0}, {4, 12, 4},
     Lines({"invalid padding.top: 16"})},
};
// clang-format on

class Pool3DRulesTest : public KRIXVerifierTest,
                        public ::testing::WithParamInterface<Pool3DCase> {};

TEST_P(Pool3DRulesTest, ReasonsOf3DPools) {
    const Pool3DCase& c = GetParam();
    // The shapes have five dimensions: batch, depth, height, width and channels.
    const qir::Shape output =
        Quantised(kAsymUInt8, {1, c.output.depth, c.output.height, c.output.width, 16});
    qir::Tensor* input =
        In(Quantised(kAsymUInt8, {1, c.input.depth, c.input.height, c.input.width, 16}));
    switch (c.kind) {
        case Kind::AvgPool3DLayer:
            builder.Create<qir::AvgPool3DLayer>(output, input, c.filter, c.stride, c.padding);
            break;
        case Kind::MaxPool3DLayer:
            builder.Create<qir::MaxPool3DLayer>(output, input, c.filter, c.stride, c.padding);
            break;
        case Kind::MinPool3DLayer:
            builder.Create<qir::MinPool3DLayer>(output, input, c.filter, c.stride, c.padding);
            break;
        // As in the 2-D test, L2 is what remains when no other case matches.
        default:
            builder.Create<qir::L2Pool3DLayer>(output, input, c.filter, c.stride, c.padding);
            break;
    }
    // A pool that passes the rules is asked of the fit check as its two 2-D pools, which fit.
    EXPECT_EQ(RuleReport(), c.reasons) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Pool3DRulesTest, ::testing::ValuesIn(kPool3DCases));

// Uses Report, where the tables use RuleReport. A 2 x 2 window with stride 2 halves the 8 x 8
// plane to 4 x 4.
TEST_F(KRIXVerifierTest, MinimumPoolsAreTaken) {
    builder.CreateMinPool2D(Quantised(kAsymUInt8, {1, 4, 4, 16}),
                            In(Quantised(kAsymUInt8, {1, 8, 8, 16})), {2, 2}, {2, 2}, {});
    EXPECT_EQ(Report(), "");
}

// The same shapes and window as the minimum pool above, so the two tests differ only in the kind
// of pool.
TEST_F(KRIXVerifierTest, MaximumPoolsAreGenerated) {
    builder.CreateMaxPool2D(Quantised(kAsymUInt8, {1, 4, 4, 16}),
                            In(Quantised(kAsymUInt8, {1, 8, 8, 16})), {2, 2}, {2, 2}, {});
    EXPECT_EQ(Report(), "");
}

}  // namespace
}  // namespace qavren::krix::V1_X
