/*
 * Builds a small model around a single operation, maps it to a module and checks which layers come
 * out, then damages such models to check that a refusal leaves a reason in the log. The table
 * kCases drives three parameterized suites: one maps each row as it is, one breaks an input of the
 * operation, and one changes the type, rank or extents of an input or output. Each row holds a
 * function and not a finished model, so a trial can start from a fresh copy. In the two damaging
 * suites the order is fixed: build, finish, alter the stored record, start capturing the log, then
 * map. Two tests at the end cover block sizes and resizes that the table leaves out.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qavren/Qavren.h"
#include "qavren/qir/Module.h"
#include "tests/adapter/MapperModel.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using ::testing::ElementsAreArray;

constexpr int32_t kF32 = QAVREN_TENSOR_FLOAT32;

using Build = std::function<void(MapperModel&)>;

// One row of the table. The build function adds the operands and one operation to an empty model;
// kinds lists the layers expected from it, in order.
struct OperationCase {
    std::string name;
    Build build;
    std::vector<std::string> kinds;
};

// gtest finds this function by argument-dependent lookup and prints the row's name when a test
// fails; without it the row would be shown as raw bytes.
void PrintTo(const OperationCase& c, std::ostream* out) {
    *out << c.name;
}

/// One input [1, 4, 4, 2] into one operation of `type` with the given extra inputs and an
/// output of `outDims`.
Build Unary(int32_t type, std::vector<uint32_t> outDims = {1, 4, 4, 2}) {
    // Captures by value, because the lambda is stored in the table and runs long after the
    // parameters of this function are gone.
    return [=](MapperModel& m) {
        const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
        m.Op(type, {x}, {m.Output(kF32, outDims)});
    };
}

// Two float inputs of equal shape into one operation. With fuse set, a RELU6 code follows them as
// a third input and the row expects a ReLU6Layer after the arithmetic one. The comparisons pass
// outType, since they turn float inputs into BOOL8.
Build Binary(int32_t type, bool fuse, int32_t outType = kF32) {
    return [=](MapperModel& m) {
        const uint32_t a = m.Input(kF32, {1, 4, 4, 2});
        const uint32_t b = m.Input(kF32, {1, 4, 4, 2});
        std::vector<uint32_t> inputs{a, b};
        if (fuse) {
            inputs.push_back(m.Int(QAVREN_FUSED_RELU6));
        }
        m.Op(type, inputs, {m.Output(outType, {1, 4, 4, 2})});
    };
}

/// CONV_2D with implicit padding over [1, 8, 8, 2] and a 3x3 filter of 4 channels.
void Conv2D(MapperModel& m) {
    const uint32_t x = m.Input(kF32, {1, 8, 8, 2});
    // The filter's extents are output channels, height, width and input channels: 4 filters of 3x3
    // over the 2 channels of the image. The bias has one value for each output channel, and SAME
    // padding with stride 1 keeps the 8x8 size.
    const uint32_t w = m.Floats({4, 3, 3, 2}, 0.5F);
    const uint32_t b = m.Floats({4}, 0.0F);
    m.Op(QAVREN_CONV_2D,
         {x, w, b, m.Int(QAVREN_PADDING_SAME), m.Int(1), m.Int(1), m.Int(QAVREN_FUSED_RELU)},
         {m.Output(kF32, {1, 8, 8, 4})});
}

// A fused activation is expected as a layer of its own, while the fuse code 0 adds none. A new row
// also goes through the two damaging suites, which take the last operation of the model as the one
// under test, so that operation has to be added last.
const OperationCase kCases[] = {
    {"ADD", Binary(QAVREN_ADD, true), {"ElementWiseAddLayer", "ReLU6Layer"}},
    {"SUB", Binary(QAVREN_SUB, true), {"ElementWiseSubLayer", "ReLU6Layer"}},
    {"MUL", Binary(QAVREN_MUL, true), {"ElementWiseMulLayer", "ReLU6Layer"}},
    {"DIV", Binary(QAVREN_DIV, true), {"ElementWiseDivLayer", "ReLU6Layer"}},
    {"MAXIMUM", Binary(QAVREN_MAXIMUM, false), {"ElementWiseMaxLayer"}},
    {"MINIMUM", Binary(QAVREN_MINIMUM, false), {"ElementWiseMinLayer"}},
    {"POW", Binary(QAVREN_POW, false), {"PowLayer"}},
    {"PRELU", Binary(QAVREN_PRELU, false), {"PReluLayer"}},
    {"EQUAL", Binary(QAVREN_EQUAL, false, QAVREN_TENSOR_BOOL8), {"EqualLayer"}},
    {"LESS", Binary(QAVREN_LESS, false, QAVREN_TENSOR_BOOL8), {"LessLayer"}},
    {"LOGISTIC", Unary(QAVREN_LOGISTIC), {"SigmoidLayer"}},
    {"RELU", Unary(QAVREN_RELU), {"ReLULayer"}},
    {"RELU1", Unary(QAVREN_RELU1), {"ReLU1Layer"}},
    {"RELU6", Unary(QAVREN_RELU6), {"ReLU6Layer"}},
    {"TANH", Unary(QAVREN_TANH), {"TanhLayer"}},
    {"HARD_SWISH", Unary(QAVREN_HARD_SWISH), {"HardSwishLayer"}},
    {"ABS", Unary(QAVREN_ABS), {"AbsLayer"}},
    {"EXP", Unary(QAVREN_EXP), {"ExpLayer"}},
    {"FLOOR", Unary(QAVREN_FLOOR), {"FloorLayer"}},
    {"NEG", Unary(QAVREN_NEG), {"NegLayer"}},
    {"SQRT", Unary(QAVREN_SQRT), {"SqrtLayer"}},
    {"RSQRT", Unary(QAVREN_RSQRT), {"RSqrtLayer"}},
    {"ELU",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         m.Op(QAVREN_ELU, {x, m.Float(1.0F)}, {m.Output(kF32, {1, 4, 4, 2})});
     },
     {"EluLayer"}},
    {"CAST",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         m.Op(QAVREN_CAST, {x}, {m.Output(QAVREN_TENSOR_INT32, {1, 4, 4, 2})});
     },
     {"CastLayer"}},
    {"LOGICAL_AND",
     [](MapperModel& m) {
         const uint32_t a = m.Input(QAVREN_TENSOR_BOOL8, {1, 4});
         const uint32_t b = m.Input(QAVREN_TENSOR_BOOL8, {1, 4});
         m.Op(QAVREN_LOGICAL_AND, {a, b}, {m.Output(QAVREN_TENSOR_BOOL8, {1, 4})});
     },
     {"LogicalAndLayer"}},
    {"LOGICAL_NOT",
     [](MapperModel& m) {
         const uint32_t a = m.Input(QAVREN_TENSOR_BOOL8, {1, 4});
         m.Op(QAVREN_LOGICAL_NOT, {a}, {m.Output(QAVREN_TENSOR_BOOL8, {1, 4})});
     },
     {"LogicalNotLayer"}},
    {"CONV_2D", Conv2D, {"Conv2DLayer", "ReLULayer"}},
    {"DEPTHWISE_CONV_2D",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 8, 8, 2});
         const uint32_t w = m.Floats({1, 3, 3, 2}, 0.5F);
         const uint32_t b = m.Floats({2}, 0.0F);
         // VALID padding leaves 8 - 3 + 1 = 6 positions along each side. The third 1 is the
         // channel multiplier, so 2 input channels give 2 * 1 = 2 output channels.
         m.Op(QAVREN_DEPTHWISE_CONV_2D,
              {x, w, b, m.Int(QAVREN_PADDING_VALID), m.Int(1), m.Int(1), m.Int(1), m.Int(0)},
              {m.Output(kF32, {1, 6, 6, 2})});
     },
     {"DepthwiseConv2DLayer"}},
    {"GROUPED_CONV_2D",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 8, 8, 4});
         // The last extent is 2 and not 4, because each of the 2 groups sees only 4 / 2 = 2 of the
         // input channels.
         const uint32_t w = m.Floats({4, 3, 3, 2}, 0.5F);
         const uint32_t b = m.Floats({4}, 0.0F);
         m.Op(QAVREN_GROUPED_CONV_2D,
              {x, w, b, m.Int(QAVREN_PADDING_SAME), m.Int(1), m.Int(1), m.Int(2), m.Int(0),
               m.Bool(false)},
              {m.Output(kF32, {1, 8, 8, 4})});
     },
     {"GroupConv2DLayer"}},
    {"TRANSPOSE_CONV_2D",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         const uint32_t w = m.Floats({3, 2, 2, 2}, 0.5F);
         const uint32_t b = m.Floats({3}, 0.0F);
         // The output shape is itself an input here and must agree with the rest: stride 2 with
         // SAME padding turns 4 into 4 * 2 = 8, and the 3 filters give 3 channels.
         m.Op(QAVREN_TRANSPOSE_CONV_2D,
              {x, w, b, m.Ints({1, 8, 8, 3}), m.Int(QAVREN_PADDING_SAME), m.Int(2), m.Int(2),
               m.Int(0), m.Bool(false)},
              {m.Output(kF32, {1, 8, 8, 3})});
     },
     {"TransposeConv2DLayer"}},
    {"FULLY_CONNECTED",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         // The weights hold 4 units of 8 values, so a batch of 2 rows with 8 values each becomes
         // [2, 4].
         m.Op(QAVREN_FULLY_CONNECTED, {x, m.Floats({4, 8}, 1.0F), m.Floats({4}, 0.0F), m.Int(0)},
              {m.Output(kF32, {2, 4})});
     },
     {"FullyConnectedLayer"}},
    {"AVERAGE_POOL_2D",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 8, 8, 2});
         // A window of 2 with stride 2 fits (8 - 2) / 2 + 1 = 4 times along each side.
         m.Op(QAVREN_AVERAGE_POOL_2D,
              {x, m.Int(QAVREN_PADDING_VALID), m.Int(2), m.Int(2), m.Int(2), m.Int(2), m.Int(0)},
              {m.Output(kF32, {1, 4, 4, 2})});
     },
     {"AvgPool2DLayer"}},
    {"MAX_POOL_2D",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 8, 8, 2});
         // This is the form with explicit padding: four amounts, all 0, stand where the average
         // pooling above gives one padding scheme. The strides, the window and the fuse code
         // follow in the same order.
         m.Op(QAVREN_MAX_POOL_2D,
              {x, m.Int(0), m.Int(0), m.Int(0), m.Int(0), m.Int(2), m.Int(2), m.Int(2), m.Int(2),
               m.Int(QAVREN_FUSED_RELU1)},
              {m.Output(kF32, {1, 4, 4, 2})});
     },
     {"MaxPool2DLayer", "ReLU1Layer"}},
    {"L2_POOL_2D",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 8, 8, 2});
         m.Op(QAVREN_L2_POOL_2D,
              {x, m.Int(QAVREN_PADDING_VALID), m.Int(2), m.Int(2), m.Int(2), m.Int(2), m.Int(0),
               m.Bool(false)},
              {m.Output(kF32, {1, 4, 4, 2})});
     },
     {"L2Pool2DLayer"}},
    {"RESHAPE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         // A reshape must keep the number of elements: 1 * 4 * 4 * 2 = 32 = 4 * 8.
         m.Op(QAVREN_RESHAPE, {x, m.Ints({4, 8})}, {m.Output(kF32, {4, 8})});
     },
     {"ReshapeLayer"}},
    {"SQUEEZE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 1, 2});
         m.Op(QAVREN_SQUEEZE, {x, m.Ints({0, 2})}, {m.Output(kF32, {4, 2})});
     },
     {"ReshapeLayer"}},
    {"SQUEEZE without axes",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 1, 2});
         // With the axes left out, every extent of 1 is dropped, so [1, 4, 1, 2] becomes [4, 2]
         // just as it does with axes 0 and 2 named above.
         m.Op(QAVREN_SQUEEZE, {x, m.Absent(QAVREN_TENSOR_INT32, {2})}, {m.Output(kF32, {4, 2})});
     },
     {"ReshapeLayer"}},
    {"CONCATENATION",
     [](MapperModel& m) {
         const uint32_t a = m.Input(kF32, {1, 4, 4, 2});
         const uint32_t b = m.Input(kF32, {1, 4, 4, 3});
         // Axis -1 counts from the end and means the last of the four, where the extents add up to
         // 2 + 3 = 5.
         m.Op(QAVREN_CONCATENATION, {a, b, m.Int(-1)}, {m.Output(kF32, {1, 4, 4, 5})});
     },
     {"ConcatLayer"}},
    {"SPLIT",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         // Axis 1 is cut into 2 parts, each with an extent of 4 / 2 = 2.
         m.Op(QAVREN_SPLIT, {x, m.Int(1), m.Int(2)},
              {m.Output(kF32, {1, 2, 4, 2}), m.Output(kF32, {1, 2, 4, 2})});
     },
     {"SplitLayer"}},
    {"SLICE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {4, 6});
         // A size of -1 means up to the end: from row 1 of 4 that leaves 3 rows. The second axis
         // takes 3 columns starting at column 2, which gives [3, 3].
         m.Op(QAVREN_SLICE, {x, m.Ints({1, 2}), m.Ints({-1, 3})}, {m.Output(kF32, {3, 3})});
     },
     {"SliceLayer"}},
    {"STRIDED_SLICE shrinking",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {3, 4});
         // Row 1 up to but not including row 2, over all 4 columns, is [1, 4]. The final 1 is the
         // shrink mask, whose bit 0 removes axis 0 and leaves [4]; the expected ReshapeLayer
         // accounts for that removal.
         m.Op(QAVREN_STRIDED_SLICE,
              {x, m.Ints({1, 0}), m.Ints({2, 4}), m.Ints({1, 1}), m.Int(0), m.Int(0), m.Int(1)},
              {m.Output(kF32, {4})});
     },
     {"StridedSliceLayer", "ReshapeLayer"}},
    {"TRANSPOSE without permutation",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 2, 3, 4});
         // A transpose without a permutation reverses the axes, so [1, 2, 3, 4] becomes [4, 3, 2,
         // 1].
         m.Op(QAVREN_TRANSPOSE, {x, m.Absent(QAVREN_TENSOR_INT32, {4})},
              {m.Output(kF32, {4, 3, 2, 1})});
     },
     {"TransposeLayer"}},
    {"GATHER",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {5, 4});
         const uint32_t i = m.Input(QAVREN_TENSOR_INT32, {3});
         // The axis 0 of extent 5 is replaced by the shape of the indexes, so 3 indexes into [5,
         // 4] give [3, 4]. The indexes are a model input, so their values are unknown while
         // mapping.
         m.Op(QAVREN_GATHER, {x, m.Int(0), i}, {m.Output(kF32, {3, 4})});
     },
     {"GatherLayer"}},
    {"TILE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 3});
         m.Op(QAVREN_TILE, {x, m.Ints({2, 1})}, {m.Output(kF32, {4, 3})});
     },
     {"TileLayer"}},
    {"PAD",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         // One pair of before and after amounts for each axis. Height and width get 1 on both
         // sides, 4 + 1 + 1 = 6, while batch and channels get nothing.
         const int32_t pads[8] = {0, 0, 1, 1, 1, 1, 0, 0};
         const uint32_t p = m.Value(QAVREN_TENSOR_INT32, {4, 2}, pads, sizeof(pads));
         m.Op(QAVREN_PAD, {x, p}, {m.Output(kF32, {1, 6, 6, 2})});
     },
     {"PadLayer"}},
    {"PAD_V2",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         const int32_t pads[8] = {0, 0, 1, 1, 1, 1, 0, 0};
         const uint32_t p = m.Value(QAVREN_TENSOR_INT32, {4, 2}, pads, sizeof(pads));
         // The value to pad with is the only addition to PAD, and the row expects the same kind of
         // layer.
         m.Op(QAVREN_PAD_V2, {x, p, m.Float(2.0F)}, {m.Output(kF32, {1, 6, 6, 2})});
     },
     {"PadLayer"}},
    {"SPACE_TO_DEPTH",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         // Each 2x2 block moves into the channels: the sides become 4 / 2 = 2 and the channels 2 *
         // 2 * 2 = 8. DEPTH_TO_SPACE below is the exact reverse.
         m.Op(QAVREN_SPACE_TO_DEPTH, {x, m.Int(2)}, {m.Output(kF32, {1, 2, 2, 8})});
     },
     {"SpaceToDepthLayer"}},
    {"DEPTH_TO_SPACE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 2, 2, 8});
         m.Op(QAVREN_DEPTH_TO_SPACE, {x, m.Int(2), m.Bool(false)}, {m.Output(kF32, {1, 4, 4, 2})});
     },
     {"DepthToSpaceLayer"}},
    {"BATCH_TO_SPACE_ND",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {4, 2, 2, 1});
         // The batch shrinks by the product of the block sizes, 4 / (2 * 2) = 1, and each side
         // grows by its own, 2 * 2 = 4.
         m.Op(QAVREN_BATCH_TO_SPACE_ND, {x, m.Ints({2, 2})}, {m.Output(kF32, {1, 4, 4, 1})});
     },
     {"BatchToSpaceLayer"}},
    {"SPACE_TO_BATCH_ND",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 1});
         const int32_t pads[4] = {0, 0, 0, 0};
         const uint32_t p = m.Value(QAVREN_TENSOR_INT32, {2, 2}, pads, sizeof(pads));
         // Nothing is padded, so the sides become 4 / 2 = 2 and the batch 1 * 2 * 2 = 4.
         m.Op(QAVREN_SPACE_TO_BATCH_ND, {x, m.Ints({2, 2}), p}, {m.Output(kF32, {4, 2, 2, 1})});
     },
     {"SpaceToBatchLayer"}},
    {"CHANNEL_SHUFFLE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 2, 2, 4});
         m.Op(QAVREN_CHANNEL_SHUFFLE, {x, m.Int(2), m.Int(-1)}, {m.Output(kF32, {1, 2, 2, 4})});
     },
     {"ChannelShuffleLayer"}},
    {"RESIZE_BILINEAR",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         m.Op(QAVREN_RESIZE_BILINEAR, {x, m.Int(8), m.Int(8), m.Bool(false), m.Bool(true)},
              {m.Output(kF32, {1, 8, 8, 2})});
     },
     {"ResizeLayer"}},
    {"RESIZE_NEAREST_NEIGHBOR",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         m.Op(QAVREN_RESIZE_NEAREST_NEIGHBOR, {x, m.Int(8), m.Int(8), m.Bool(false)},
              {m.Output(kF32, {1, 8, 8, 2})});
     },
     {"ResizeLayer"}},
    {"TOPK_V2",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         // Two outputs of the same shape: the 3 largest values of each row and their positions as
         // integers.
         m.Op(QAVREN_TOPK_V2, {x, m.Int(3)},
              {m.Output(kF32, {2, 3}), m.Output(QAVREN_TENSOR_INT32, {2, 3})});
     },
     {"TopKLayer"}},
    {"SELECT",
     [](MapperModel& m) {
         const uint32_t c = m.Input(QAVREN_TENSOR_BOOL8, {2, 4});
         const uint32_t a = m.Input(kF32, {2, 4});
         const uint32_t b = m.Input(kF32, {2, 4});
         m.Op(QAVREN_SELECT, {c, a, b}, {m.Output(kF32, {2, 4})});
     },
     {"SelectLayer"}},
    {"FILL",
     [](MapperModel& m) {
         // The shape is a constant, so this model has no model input at all. Its two values have
         // to match the extents of the declared output.
         const uint32_t d = m.Ints({2, 3});
         m.Op(QAVREN_FILL, {d, m.Float(1.5F)}, {m.Output(kF32, {2, 3})});
     },
     {"FillLayer"}},
    {"SOFTMAX",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         m.Op(QAVREN_SOFTMAX, {x, m.Float(1.0F)}, {m.Output(kF32, {2, 8})});
     },
     {"SoftMaxLayer"}},
    {"LOG_SOFTMAX",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         m.Op(QAVREN_LOG_SOFTMAX, {x, m.Float(1.0F), m.Int(-1)}, {m.Output(kF32, {2, 8})});
     },
     {"LogSoftMaxLayer"}},
    {"L2_NORMALIZATION",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         m.Op(QAVREN_L2_NORMALIZATION, {x}, {m.Output(kF32, {2, 8})});
     },
     {"L2NormLayer"}},
    {"INSTANCE_NORMALIZATION",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         m.Op(QAVREN_INSTANCE_NORMALIZATION,
              {x, m.Float(1.0F), m.Float(0.0F), m.Float(1e-5F), m.Bool(false)},
              {m.Output(kF32, {1, 4, 4, 2})});
     },
     {"InstanceNormLayer"}},
    {"MEAN with negative repeated axes",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {1, 4, 4, 2});
         // The axis -3 means 4 - 3 = 1, so the list reads 1, 2, 1 and the repeat must not count
         // twice. The 1 after it keeps the reduced axes with extent 1, which gives [1, 1, 1, 2].
         m.Op(QAVREN_MEAN, {x, m.Ints({-3, 2, 1}), m.Int(1)}, {m.Output(kF32, {1, 1, 1, 2})});
     },
     {"MeanLayer"}},
    {"REDUCE_MAX",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         // With false the reduced axis disappears, [2, 8] to [2]; REDUCE_SUM below passes true and
         // keeps it, [2, 8] to [1, 8].
         m.Op(QAVREN_REDUCE_MAX, {x, m.Ints({1}), m.Bool(false)}, {m.Output(kF32, {2})});
     },
     {"ReduceMaxLayer"}},
    {"REDUCE_SUM",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         m.Op(QAVREN_REDUCE_SUM, {x, m.Ints({0}), m.Bool(true)}, {m.Output(kF32, {1, 8})});
     },
     {"SumLayer"}},
    {"ARGMAX",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         m.Op(QAVREN_ARGMAX, {x, m.Int(1)}, {m.Output(QAVREN_TENSOR_INT32, {2})});
     },
     {"ArgMaxLayer"}},
    {"DEQUANTIZE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(QAVREN_TENSOR_QUANT8_ASYMM, {2, 8}, 0.5F, 3);
         m.Op(QAVREN_DEQUANTIZE, {x}, {m.Output(kF32, {2, 8})});
     },
     {"DequantizeLayer"}},
    {"QUANTIZE",
     [](MapperModel& m) {
         const uint32_t x = m.Input(kF32, {2, 8});
         m.Op(QAVREN_QUANTIZE, {x}, {m.Output(QAVREN_TENSOR_QUANT8_ASYMM, {2, 8}, 0.5F, 3)});
     },
     {"QuantizeLayer"}},
    {"QUANTIZE between 8-bit types",
     [](MapperModel& m) {
         const uint32_t x = m.Input(QAVREN_TENSOR_QUANT8_ASYMM, {2, 8}, 0.25F, 1);
         // Both sides are quantized but with different scales and zero points, so the stored
         // numbers have to change. A stored 9 means (9 - 1) * 0.25 = 2.0, which is 2.0 / 0.5 + 3 =
         // 7 in the output.
         m.Op(QAVREN_QUANTIZE, {x}, {m.Output(QAVREN_TENSOR_QUANT8_ASYMM, {2, 8}, 0.5F, 3)});
     },
     {"RequantizeLayer"}},
};

class MapOperationTest : public ::testing::TestWithParam<OperationCase> {};

TEST_P(MapOperationTest, BuildsLayersThatVerify) {
    MapperModel model;
    GetParam().build(model);
    // Fatal, because the layers and the module checked next have a meaning only once mapping has
    // succeeded.
    ASSERT_TRUE(model.Map());
    // Compares the order and the number of layers too, so an extra layer fails the test as much as
    // a missing one.
    EXPECT_THAT(model.LayerKinds(), ElementsAreArray(GetParam().kinds));
    EXPECT_TRUE(model.GetModule().Verify());
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, MapOperationTest, ::testing::ValuesIn(kCases));

/// One way to break an operation's record after the model is finished.
enum class Breakage { kDropInput, kNoValue, kOneByte, kModelInput, kIndexOutOfRange };

class BrokenOperationTest : public ::testing::TestWithParam<OperationCase> {};

// Whatever one thing is wrong, mapping ends with a verdict and, when it fails, a reason.
TEST_P(BrokenOperationTest, FailsWithAReasonAndNeverReadsOutOfBounds) {
    // Built only to learn how many inputs the operation has; it is neither finished nor mapped.
    MapperModel probe;
    GetParam().build(probe);
    const size_t inputCount = probe.GetModel().mMain.operations.back().inputs.size();
    for (size_t k = 0; k < inputCount; ++k) {
        for (const Breakage breakage :
             {Breakage::kDropInput, Breakage::kNoValue, Breakage::kOneByte, Breakage::kModelInput,
              Breakage::kIndexOutOfRange}) {
            SCOPED_TRACE("input " + std::to_string(k) + " breakage " +
                         std::to_string(static_cast<int>(breakage)));
            // A new model for each trial, so that one breakage does not add to another.
            MapperModel model;
            GetParam().build(model);
            // The record is changed after this point, so that the damage meets the mapper and not
            // the checks made while the model is being put together.
            model.Finish();
            adapter::Model& m = model.GetModel();
            adapter::Operation& operation = m.mMain.operations.back();
            // Looked up while the index is still valid, since one of the breakages below
            // overwrites it. The reference is to the operand itself and is not affected when an
            // entry of the input list is erased.
            adapter::OperandInfo& operand = m.mMain.operands[operation.inputs[k]];
            switch (breakage) {
                case Breakage::kDropInput:
                    // The inputs behind it move down by one. For ADD, dropping input 0 leaves the
                    // second addend at position 0 and the fuse code at position 1, where a tensor
                    // belongs.
                    operation.inputs.erase(operation.inputs.begin() + k);
                    break;
                case Breakage::kNoValue:
                    // The lifetime and the length stay as they were, so the record of a constant
                    // still promises bytes that are no longer there.
                    operand.buffer = nullptr;
                    break;
                case Breakage::kOneByte:
                    // The buffer stays but now claims a single byte, less than the 4 that one
                    // int32 or float needs, so the mapper must look at the length before it reads.
                    operand.length = 1;
                    break;
                case Breakage::kModelInput:
                    // Turns a constant into an operand whose value is known only at execution,
                    // which matters for parameters such as axes or strides that are read while
                    // mapping.
                    operand.lifetime = adapter::QavrenOperandLifeTime::kModelInput;
                    operand.buffer = nullptr;
                    break;
                case Breakage::kIndexOutOfRange:
                    // Adding 5 goes clearly past the end: with 4 operands, whose last index is 3,
                    // the input becomes 9.
                    operation.inputs[k] = static_cast<uint32_t>(m.mMain.operands.size() + 5);
                    break;
            }
            // Opened after the model was built, so that only lines written while mapping can count
            // as the reason.
            LogCapture log;
            const bool mapped = model.Map();
            // Only an index out of range must be refused for every row. The other changes can
            // leave a usable record, for example when a model input is made a model input again,
            // so for them the test demands a reason only if mapping fails.
            if (breakage == Breakage::kIndexOutOfRange) {
                EXPECT_FALSE(mapped);
            }
            if (!mapped) {
                EXPECT_FALSE(log.Lines().empty());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, BrokenOperationTest, ::testing::ValuesIn(kCases));

/// One change of an operand's record: its type, its rank or one of its extents.
struct OperandChange {
    const char* name;
    std::function<void(adapter::OperandInfo&)> apply;
};

std::vector<OperandChange> OperandChanges() {
    // The second argument of resize fills new places, and resize cuts as well as extends: at rank
    // 2, [1, 4, 4, 2] becomes [1, 4], [5] becomes [5, 2] and a scalar becomes [2, 2].
    std::vector<OperandChange> changes = {
        {"one extent fewer",
         [](adapter::OperandInfo& o) {
             // A scalar has no extents, and pop_back on an empty vector is undefined.
             if (!o.dimensions.empty()) {
                 o.dimensions.pop_back();
             }
         }},
        {"rank 1", [](adapter::OperandInfo& o) { o.dimensions.resize(1, 2); }},
        {"rank 2", [](adapter::OperandInfo& o) { o.dimensions.resize(2, 2); }},
        {"a trailing extent of 1", [](adapter::OperandInfo& o) { o.dimensions.push_back(1); }},
        {"rank 6", [](adapter::OperandInfo& o) { o.dimensions.resize(6, 1); }},
    };
    // The two large values are the limits of signed and unsigned 32-bit numbers. They make element
    // counts overflow: two extents of 0xFFFFFFFF still multiply to less than 2^64, a third goes
    // beyond it.
    for (const uint32_t extent : {1U, 0x7FFFFFFFU, 0xFFFFFFFFU}) {
        changes.push_back({"every extent set", [extent](adapter::OperandInfo& o) {
                               std::fill(o.dimensions.begin(), o.dimensions.end(), extent);
                           }});
    }
    for (const int32_t type : {QAVREN_TENSOR_FLOAT16, QAVREN_TENSOR_INT32, QAVREN_FLOAT16,
                               QAVREN_INT32, QAVREN_TENSOR_QUANT8_ASYMM}) {
        changes.push_back({"another type", [type](adapter::OperandInfo& o) {
                               o.type = type;
                               // Set together with the type, so that the quantized type among
                               // these gets a positive scale; the others receive the same value.
                               o.scale = 0.5F;
                           }});
    }
    return changes;
}

class ReshapedOperandTest : public ::testing::TestWithParam<OperationCase> {};

// An operand of another type, rank or extent than the operation wants is either mapped into a
// module that verifies, or refused with a reason, while mapping or while verifying.
TEST_P(ReshapedOperandTest, IsRefusedWithAReasonOrVerifies) {
    MapperModel probe;
    GetParam().build(probe);
    const adapter::Operation& probed = probe.GetModel().mMain.operations.back();
    // A copy, as the outputs are appended to it. The indexes also hold for the models built below,
    // because the same function adds the same operands to each of them.
    std::vector<uint32_t> operands = probed.inputs;
    operands.insert(operands.end(), probed.outputs.begin(), probed.outputs.end());
    for (size_t k = 0; k < operands.size(); ++k) {
        for (const OperandChange& change : OperandChanges()) {
            SCOPED_TRACE("operand " + std::to_string(k) + ": " + change.name);
            MapperModel model;
            GetParam().build(model);
            model.Finish();
            change.apply(model.GetModel().mMain.operands[operands[k]]);
            LogCapture log;
            // Verify runs only on a module that was mapped. Success is accepted as well, since a
            // change may have no effect, such as taking an extent from a scalar that has none.
            if (!model.Map() || !model.GetModule().Verify()) {
                EXPECT_FALSE(log.Lines().empty());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, ReshapedOperandTest, ::testing::ValuesIn(kCases));

TEST(BlockMoveOperation, ABlockSizeBelowOneOrOneWhoseProductsPass64BitsIsRefused) {
    struct Case {
        int32_t type;
        int32_t block;
        std::vector<uint32_t> in;
        std::vector<uint32_t> out;
        const char* reason;
    };
    // The first block size is negative. The second is positive, but its square is close to 2^62,
    // and multiplied by the input's channels, close to 2^31, it comes to about 2^93, far more than
    // 64 bits hold.
    const Case cases[] = {
        {QAVREN_SPACE_TO_DEPTH, INT32_MIN, {1, 4, 4, 2}, {1, 4, 4, 2}, "Invalid block size."},
        {QAVREN_SPACE_TO_DEPTH,
         0x7FFFFFFF,
         {1, 1, 1, 0x7FFFFFFF},
         {1, 1, 1, 1},
         "Invalid block size."},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.block);
        MapperModel model;
        const uint32_t x = model.Input(kF32, entry.in);
        model.Op(entry.type, {x, model.Int(entry.block)}, {model.Output(kF32, entry.out)});
        LogCapture log;
        // The refusal may come from either step: if mapping lets the model through, verification
        // has to fail. The reason is looked for after both, whichever of them wrote it.
        if (model.Map()) {
            EXPECT_FALSE(model.GetModule().Verify());
        }
        EXPECT_THAT(log.Text(), ::testing::HasSubstr(entry.reason));
    }
}

TEST(ResizeOperation, AnImageWithoutHeightAndWidthIsRefusedWithAReason) {
    // As a 16-bit float, the exponent field 15 stands for 2^0 and the highest fraction bit adds a
    // half, which makes 1.5.
    const uint16_t kOneAndAHalf = 0x3E00;
    struct Case {
        int32_t type;
        std::vector<uint32_t> dims;
    };
    // With rank 2 and rank 1 these inputs lack the batch, height, width and channel axes of an
    // image, so there is nothing for the two scales to apply to.
    const Case cases[] = {
        {QAVREN_RESIZE_BILINEAR, {2, 3}},
        {QAVREN_RESIZE_NEAREST_NEIGHBOR, {6}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.type);
        MapperModel model;
        const uint32_t x = model.Input(QAVREN_TENSOR_FLOAT16, entry.dims);
        const uint32_t scale = model.Value(QAVREN_FLOAT16, {}, &kOneAndAHalf, 2);
        std::vector<uint32_t> inputs = {x, scale, scale};
        // Only the nearest-neighbour form is given the flag after the scales; the bilinear one is
        // called without it.
        if (entry.type == QAVREN_RESIZE_NEAREST_NEIGHBOR) {
            inputs.push_back(model.Bool(false));
        }
        model.Op(entry.type, inputs, {model.Output(QAVREN_TENSOR_FLOAT16, entry.dims)});
        LogCapture log;
        EXPECT_FALSE(model.Map());
        // Two messages are required: the specific one about the rank and the general one that the
        // operation's inputs do not fit.
        EXPECT_THAT(log.Text(), ::testing::HasSubstr("input rank is invalid"));
        EXPECT_THAT(log.Text(), ::testing::HasSubstr("does not fit the operation's inputs"));
    }
}

}  // namespace
}  // namespace qavren::test
