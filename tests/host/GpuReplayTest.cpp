/*
 * Records small networks, replays the saved images and compares the results with the plain loops.
 * Most checks follow one path: a graph with its input values goes through RecordImage, then
 * Replay, then ExpectSame for equal bits or ExpectNear where a softmax is involved. Program is the
 * shared network of five operations, and OpCase describes networks of one operation. Other tests
 * run a network without recording, read profiles, refuse unsupported or damaged input, and replay
 * two programs of one handle from two threads. Constants are passed by pointer, so their storage
 * must outlive the recording.
 */
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "tests/host/GpuNetworks.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

// The padding arguments go clockwise from the top, but the descriptor wants left, right, top,
// bottom. Equal paddings would hide a mix-up; the case with paddings 1, 2, 3 and 4 shows it.
constexpr convolution2d_desc Conv(uint32_t top, uint32_t right, uint32_t bottom, uint32_t left,
                                  uint32_t strideX = 1, uint32_t strideY = 1,
                                  uint32_t dilationX = 1, uint32_t dilationY = 1,
                                  int32_t groups = -1) {
    return {left,
            right,
            top,
            bottom,
            strideX,
            strideY,
            dilationX,
            dilationY,
            1,
            {},
            ARMNN_DATA_LAYOUT_NHWC,
            groups};
}

// One size, one stride and one padding serve both directions, so this cannot describe an
// asymmetric pool.
constexpr pooling2d_desc AveragePool(uint32_t size, uint32_t stride, uint32_t pad) {
    return {ARMNN_POOL_AVERAGE,    pad, pad, pad, pad, size, size, stride, stride, 0, 1,
            ARMNN_DATA_LAYOUT_NHWC};
}

void ExpectNear(const Values& actual, const Values& expected) {
    // Pointwise also fails when the lengths differ, so an empty result does not pass.
    EXPECT_THAT(actual, Pointwise(FloatNear(1e-4f), expected));
}

MATCHER(SameBits, "") {
    const auto [actual, expected] = arg;
    std::ostringstream values;
    // Hexadecimal floats show every bit, where the default decimal form could print two different
    // values alike.
    values << std::hexfloat << actual << " against " << expected;
    *result_listener << values.str();
    // Comparing bits tells 0 from -0, which == does not. Any NaN matches any other, whatever its
    // payload.
    return std::bit_cast<uint32_t>(actual) == std::bit_cast<uint32_t>(expected) ||
           (std::isnan(actual) && std::isnan(expected));
}

/// The GPU library computes each of these results in one order of operations, which the plain
/// loops follow: the same bits on every processor.
void ExpectSame(const Values& actual, const Values& expected) {
    EXPECT_THAT(actual, Pointwise(SameBits(), expected));
}

/// conv -> add(constant) -> average pool -> mul(second input) -> softmax. The inputs bind in
/// ascending id order, the second input first; the sum is an output that the pool also reads.
struct Program {
    // The constant records point into these vectors and `build` captures `this`. A copied Program
    // would still build from the original's members, so use the object where it was made.
    Values weights = Ramp(3 * 3 * 3 * 2, 0.05f);
    Values bias = {0.5f, -0.25f, 0.125f};
    Values shift = {1.0f, -2.0f, 0.5f};
    GpuGraph graph;

    Program() {
        // The order here is the binding position: position 0 is the multiplier with id 0x100 and
        // position 1 the image with id 0x200, although the graph reads the image first.
        graph.inputs = {Record(0x100, {1, 1, 1, 3}), Record(0x200, {1, 6, 7, 2})};
        graph.outputs = {Record(0x500, {1, 6, 7, 3}), Record(0x800, {1, 3, 4, 3})};
        graph.build = [this](armnn_network* network) {
            // Operations are joined by record id: the convolution writes 0x400 and the addition
            // reads it. 0x500 is both the addition's result and a graph output, so its record must
            // match the one in `outputs`.
            const tensor_info x = Record(0x200, {1, 6, 7, 2});
            const tensor_info w = Record(0x300, {3, 3, 3, 2}, weights.data());
            const tensor_info b = Record(0x308, {3}, bias.data());
            const tensor_info c = Record(0x400, {1, 6, 7, 3});
            const tensor_info k = Record(0x408, {3}, shift.data());
            const tensor_info a = Record(0x500, {1, 6, 7, 3});
            const tensor_info p = Record(0x600, {1, 3, 4, 3});
            const tensor_info z = Record(0x100, {1, 1, 1, 3});
            const tensor_info q = Record(0x700, {1, 3, 4, 3});
            const tensor_info s = Record(0x800, {1, 3, 4, 3});
            const convolution2d_desc conv = Conv(1, 1, 1, 1);
            const pooling2d_desc pool = AveragePool(3, 2, 1);
            const softmax_desc softmax{1.0f, -1};
            // The chain stops at the first refused operation, and its false result makes
            // RecordImage return an empty image.
            return armnn_add_conv2d(network, &x, &c, &w, &b, &conv) &&
                   armnn_add_addition(network, &c, &k, &a) &&
                   armnn_add_pooling(network, &a, &p, &pool) &&
                   armnn_add_mul(network, &p, &z, &q) &&
                   armnn_add_softmax(network, &q, &s, &softmax);
        };
    }

    /// The two outputs for inputs (z, x): the sum bit for bit, the softmax to within rounding.
    std::vector<Values> Expected(const Values& z, const Values& x) const {
        // The same constants pass through the plain loops in the order in which `build` adds the
        // operations. The shapes are written out again here and must be changed together with
        // those above.
        const Plain conv = PlainConvolution({{1, 6, 7, 2}, x}, {{3, 3, 3, 2}, weights}, bias,
                                            {.top = 1, .right = 1, .bottom = 1, .left = 1});
        const auto add = [](float l, float r) { return l + r; };
        const Values sum = PlainBinary(conv.values, conv.dims, shift, {3}, add);
        const Plain pool = PlainAveragePool({{1, 6, 7, 3}, sum}, 3, 2, 1);
        const Values product = PlainBinary(pool.values, pool.dims, z, {1, 1, 1, 3},
                                           [](float l, float r) { return l * r; });
        return {sum, PlainSoftmax(product, 3)};
    }
};

Values ValuesOf(const std::string& bytes) {
    // Up to three bytes left over after the last whole float are dropped.
    Values values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::string_view BytesOf(const Values& values) {
    // The view borrows the storage, so the values must outlive it.
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)};
}

// The image goes through a file to a separate program, so nothing from the recording process, such
// as a buffer address, can help the replay.
TEST(GpuReplay, AnotherProcessReplaysARecordedProgramAtNewAddresses) {
    const Program program;
    const std::vector<uint8_t> image = RecordImage(program.graph);
    ASSERT_FALSE(image.empty());

    ScratchDirectory directory;
    directory.Write("image.bin", {reinterpret_cast<const char*>(image.data()), image.size()});
    // The inputs are in binding order: 3 multipliers, then 6 * 7 * 2 = 84 image values. Two sets
    // with different values show that results follow the inputs and are not left over from an
    // earlier run.
    const std::vector<std::vector<Values>> runs = {
        {Ramp(3, 0.5f, 1.0f), Ramp(84, 0.1f)},
        {Ramp(3, -0.25f), Ramp(84, 0.3f, 2.0f)},
    };
    for (size_t run = 0; run < runs.size(); ++run) {
        for (size_t input = 0; input < 2; ++input) {
            // Files are named by run and then input, such as in1_0; the outputs are read back
            // below under the same scheme.
            directory.Write("in" + std::to_string(run) + "_" + std::to_string(input),
                            BytesOf(runs[run][input]));
        }
    }
    // The last two arguments are the output sizes in bytes: 6 * 7 * 3 = 126 floats and 3 * 4 * 3 =
    // 36 floats.
    const std::string command =
        ProgramCommand(QAVREN_REPLAY_IMAGE, directory.Path() + " 2 2 " + std::to_string(126 * 4) +
                                                " " + std::to_string(36 * 4));
    // A replay that reports failure or crashes gives a status other than 0, and the test stops
    // before reading its outputs.
    ASSERT_EQ(std::system(command.c_str()), 0);

    for (size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE(run);
        const std::vector<Values> expected = program.Expected(runs[run][0], runs[run][1]);
        const auto output = [&](int index) {
            return ValuesOf(
                directory.Read("out" + std::to_string(run) + "_" + std::to_string(index)));
        };
        ExpectSame(output(0), expected[0]);
        ExpectNear(output(1), expected[1]);
    }
}

TEST(GpuReplay, NamesEachProfiledOpByItsBuilderCall) {
    const Program program;
    const Replay replay(RecordImage(program.graph));
    ASSERT_TRUE(replay.Loaded());
    // Profiling is switched on before the run that is to be measured. The pointer argument carries
    // the value 1 itself, not an address.
    ASSERT_EQ(
        XelQ_SetControl(replay.Handle(), XELQ_CONTROL_PER_OP_PROFILE, reinterpret_cast<void*>(1)),
        0);
    // Run is not a const method but assigns neither member of Replay, so calling it through the
    // cast modifies no const object.
    ASSERT_FALSE(
        const_cast<Replay&>(replay).Run({Ramp(3, 1.0f), Ramp(84, 1.0f)}, {126, 36}).empty());

    // The results are read in three steps: the number of operations, the length of each name, and
    // then names and times into buffers of those sizes.
    uint32_t count = 0;
    ASSERT_EQ(XelQ_GetProfiledOpSize(replay.Handle(), replay.Root(), &count), 0);
    std::vector<uint32_t> lengths(count);
    ASSERT_EQ(XelQ_GetProfiledOpNameSize(replay.Handle(), replay.Root(), lengths.data()), 0);
    std::vector<std::string> names;
    std::vector<char*> buffers;
    for (const uint32_t length : lengths) {
        // The filler shows whether the lengths are exact: a length that is too large would leave
        // extra characters, and the comparison of names would fail.
        names.emplace_back(length, '?');
    }
    // The pointers are taken only after all names exist. While `names` grows, its strings move,
    // and a short string can keep its characters inside the object, so an earlier pointer could
    // dangle.
    for (std::string& name : names) {
        buffers.push_back(name.data());
    }
    // The start value of -1 makes a time that was not written fail the check below.
    std::vector<double> times(count, -1.0);
    ASSERT_EQ(
        XelQ_GetProfiledOpResult(replay.Handle(), replay.Root(), buffers.data(), times.data()), 0);
    EXPECT_THAT(names, ElementsAre("0_Conv2d", "1_Addition", "2_Pooling2d", "3_Multiplication",
                                   "4_Softmax"));
    for (const double time : times) {
        EXPECT_GE(time, 0.0);
    }
}

TEST(GpuReplay, RunsAtOnceWhileNotRecording) {
    const Program program;
    // The tuner path names no existing file, and the network must still be built and run with it.
    armnn_network* network = armnn_create(true, "/nonexistent/tuner.config", 2, false);
    uint32_t positions[] = {0, 1};
    armnn_add_input(network, &program.graph.inputs[0], positions[0]);
    armnn_add_input(network, &program.graph.inputs[1], positions[1]);
    ASSERT_TRUE(program.graph.build(network));
    armnn_add_output(network, &program.graph.outputs[0], positions[0]);
    armnn_add_output(network, &program.graph.outputs[1], positions[1]);
    ASSERT_TRUE(armnn_optimize(network, false));
    // The optimised network is the one that runs: nothing more joins it.
    EXPECT_FALSE(program.graph.build(network));
    EXPECT_FALSE(armnn_optimize(network, false));
    ASSERT_TRUE(armnn_load_network(network));

    // Without recording, the enqueue computes straight into these vectors. Their sizes must match
    // the output records: 126 for the sum and 36 for the softmax.
    Values z = Ramp(3, 0.5f), x = Ramp(84, 0.2f), sum(126), softmax(36);
    armnn_set_input(network, 0, z.data());
    armnn_set_input(network, 1, x.data());
    armnn_set_output(network, 0, sum.data());
    armnn_set_output(network, 1, softmax.data());
    EXPECT_TRUE(armnn_enqueue_workload(network));
    EXPECT_TRUE(armnn_unload_network(network));
    // The results live in the caller's vectors, so they can be compared after the network is gone.
    armnn_destroy(network);

    const std::vector<Values> expected = program.Expected(z, x);
    ExpectSame(sum, expected[0]);
    ExpectNear(softmax, expected[1]);
}

/// A one-op network: its inputs, the values to feed, and the values it must give.
struct OpCase {
    const char* name;
    GpuGraph graph;
    std::vector<Values> inputs;
    Values expected;
};

std::vector<OpCase> AsymmetricCases() {
    // The constants are static because `build` runs after this function has returned. A lambda
    // does not capture statics but refers to them, so the pointers in its records stay valid.
    static const Values convWeights = Ramp(4 * 3 * 2 * 2, 0.1f);
    static const Values depthWeights = Ramp(3 * 3 * 6, 0.07f);
    static const Values groupWeights = Ramp(6 * 2 * 2 * 2, 0.09f);
    static const Values bias4 = {0.1f, 0.2f, -0.3f, 0.4f};
    static const Values bias6 = {0.1f, 0.2f, -0.3f, 0.4f, 0.0f, -0.5f};
    std::vector<OpCase> cases;

    {
        const Values x = Ramp(7 * 6 * 2, 0.2f);
        // Every side has its own padding, and stride and dilation differ between the axes, so
        // swapped sides or axes change the result. This shape and the Conv arguments in the lambda
        // describe the same operation and must be changed together.
        const ConvShape shape{.top = 1,
                              .right = 2,
                              .bottom = 3,
                              .left = 4,
                              .strideX = 2,
                              .strideY = 1,
                              .dilationX = 1,
                              .dilationY = 2};
        const Plain out =
            PlainConvolution({{1, 7, 6, 2}, x}, {{4, 3, 2, 2}, convWeights}, bias4, shape);
        const tensor_info input = Record(1, {1, 7, 6, 2});
        // The output record takes its dims from the plain result, here {1, 7, 6, 4}: the width is
        // (6 + 6 - 1 - 1) / 2 + 1 = 6.
        const tensor_info output = Record(2, out.dims);
        cases.push_back({"padding 1 2 3 4, stride (2, 1), dilation (1, 2)",
                         {{input},
                          {output},
                          [=](armnn_network* network) {
                              const tensor_info w = Record(3, {4, 3, 2, 2}, convWeights.data());
                              const tensor_info b = Record(4, {4}, bias4.data());
                              const convolution2d_desc desc = Conv(1, 2, 3, 4, 2, 1, 1, 2);
                              return armnn_add_conv2d(network, &input, &output, &w, &b, &desc);
                          }},
                         {x},
                         out.values});
    }
    {
        const Values x = Ramp(5 * 5 * 3, 0.3f);
        // Three input channels and six filter outputs give a multiplier of 2: outputs 0 and 1 read
        // channel 0, outputs 2 and 3 channel 1.
        const Plain out =
            PlainConvolution({{1, 5, 5, 3}, x}, {{1, 3, 3, 6}, depthWeights}, bias6,
                             {.top = 1, .right = 1, .bottom = 1, .left = 1, .depthwise = true});
        const tensor_info input = Record(1, {1, 5, 5, 3});
        const tensor_info output = Record(2, out.dims);
        cases.push_back({"depth multiplier 2",
                         {{input},
                          {output},
                          [=](armnn_network* network) {
                              const tensor_info w = Record(3, {1, 3, 3, 6}, depthWeights.data());
                              const tensor_info b = Record(4, {6}, bias6.data());
                              const depthwise_convolution2d_desc desc{
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, {}, ARMNN_DATA_LAYOUT_NHWC};
                              return armnn_add_dw_conv2d(network, &input, &output, &w, &b, &desc);
                          }},
                         {x},
                         out.values});
    }
    {
        const Values x = Ramp(4 * 5 * 4, 0.25f);
        // Each of the 6 filters sees only 2 of the 4 input channels, which is why the filters'
        // last dimension is 2. Without padding, a 2 x 2 kernel turns 4 x 5 pixels into 3 x 4.
        const Plain out =
            PlainConvolution({{1, 4, 5, 4}, x}, {{6, 2, 2, 2}, groupWeights}, bias6, {.groups = 2});
        const tensor_info input = Record(1, {1, 4, 5, 4});
        const tensor_info output = Record(2, out.dims);
        cases.push_back({"two groups",
                         {{input},
                          {output},
                          [=](armnn_network* network) {
                              const tensor_info w = Record(3, {6, 2, 2, 2}, groupWeights.data());
                              const tensor_info b = Record(4, {6}, bias6.data());
                              const convolution2d_desc desc = Conv(0, 0, 0, 0, 1, 1, 1, 1, 2);
                              return armnn_add_grouped_conv2d(network, &input, &output, &w, &b,
                                                              &desc);
                          }},
                         {x},
                         out.values});
    }
    for (const bool divide : {false, true}) {
        // The offset keeps the divisors 3.5, 7 and 10.5 away from zero. Subtraction and division
        // also show swapped operands, which an addition would hide.
        const Values a = Ramp(2 * 1 * 4, 0.5f), b = Ramp(3, 0.5f, 9.0f);
        const auto f = divide ? std::function<float(float, float)>(std::divides<float>())
                              : std::minus<float>();
        const tensor_info first = Record(1, {2, 1, 4}), second = Record(2, {3, 1});
        // {2, 1, 4} and {3, 1} meet as {2, 3, 4}: each operand is stretched along a dimension that
        // the other one fills.
        const tensor_info output = Record(3, {2, 3, 4});
        cases.push_back(
            {divide ? "division broadcast from the right" : "subtraction broadcast from the right",
             {{first, second},
              {output},
              [=](armnn_network* network) {
                  return (divide ? armnn_add_division : armnn_add_sub)(network, &first, &second,
                                                                       &output);
              }},
             {a, b},
             PlainBinary(a, {2, 1, 4}, b, {3, 1}, f)});
    }
    {
        const Values x = Ramp(5 * 6 * 2, 0.4f);
        // 5 x 6 pixels become 3 x 3. The width, 5 / 2 + 1, is rounded down, and the corner windows
        // average 4 pixels instead of 9.
        const Plain out = PlainAveragePool({{1, 5, 6, 2}, x}, 3, 2, 1);
        const tensor_info input = Record(1, {1, 5, 6, 2});
        const tensor_info output = Record(2, out.dims);
        cases.push_back({"average pool over padding",
                         {{input},
                          {output},
                          [=](armnn_network* network) {
                              const pooling2d_desc desc = AveragePool(3, 2, 1);
                              return armnn_add_pooling(network, &input, &output, &desc);
                          }},
                         {x},
                         out.values});
    }
    {
        // Large enough for the constant to be recorded, and loaded again, in pooled blocks.
        constexpr uint32_t kCount = 40000;
        static const Values addend = Ramp(kCount, 0.001f);
        const Values x = Ramp(kCount, 0.002f);
        const tensor_info input = Record(1, {kCount});
        const tensor_info output = Record(3, {kCount});
        cases.push_back({"addition of a large constant",
                         {{input},
                          {output},
                          [=](armnn_network* network) {
                              const tensor_info constant = Record(2, {kCount}, addend.data());
                              return armnn_add_addition(network, &input, &constant, &output);
                          }},
                         {x},
                         PlainBinary(x, {kCount}, addend, {kCount}, std::plus<float>())});
    }
    {
        // The expected values are written by hand, as no plain loop covers slices.
        const tensor_info input = Record(1, {2, 4});
        const tensor_info output = Record(2, {2, 3});
        cases.push_back(
            {"partial reverse slice",
             {{input},
              {output},
              [=](armnn_network* network) {
                  // The end the library passes is not a usable exclusive end.
                  static const int32_t begins[] = {0, 2}, ends[] = {2, -4}, strides[] = {1, -1};
                  // Starting at column 2 with stride -1 gives columns 2, 1, 0. Counted from the
                  // back, the end of -4 would mean column 0 and, being exclusive, would leave it
                  // out. The output's three columns show that it belongs to the result.
                  const strided_slice_desc desc{
                      begins, 2, ends, 2, strides, 2, 0, 0, 0, 0, 0, ARMNN_DATA_LAYOUT_NHWC};
                  return armnn_add_strided_slice(network, &input, &output, &desc);
              }},
             {{0, 1, 2, 3, 4, 5, 6, 7}},
             {2, 1, 0, 6, 5, 4}});
    }
    return cases;
}

/// Matrix products with tiles and panels cut short, and blocks of rows.
std::vector<OpCase> ProductCases() {
    static const Values pointwiseWeights = Ramp(11 * 13, 0.11f);
    static const Values blockWeights = Ramp(19 * 3 * 3 * 9, 0.013f);
    static const Values unitWeights = Ramp(10 * 37, 0.07f);
    static const Values transposedWeights = Ramp(6 * 3 * 3 * 3, 0.09f);
    // The bias is shared: each case reads as many of its 19 values as it has filters, so a case
    // with more than 19 needs a longer one.
    static const Values bias = Ramp(19, 0.05f);
    std::vector<OpCase> cases;

    // Adds one convolution with equal padding on all sides. The input values are counted without
    // the batch dimension, so inputDims[0] must be 1.
    const auto convolution = [&](const char* name, std::vector<uint32_t> inputDims,
                                 const Values& weights, std::vector<uint32_t> weightDims,
                                 uint32_t pad) {
        const Values x = Ramp(inputDims[1] * inputDims[2] * inputDims[3], 0.17f);
        const Plain out = PlainConvolution({inputDims, x}, {weightDims, weights}, bias,
                                           {.top = pad, .right = pad, .bottom = pad, .left = pad});
        const tensor_info input = Record(1, inputDims);
        const tensor_info output = Record(2, out.dims);
        cases.push_back({name,
                         {{input},
                          {output},
                          [=, &weights](armnn_network* network) {
                              // The lambda copies the dims and records but keeps `weights` by
                              // reference, so callers must pass an object that outlives the
                              // returned cases, as the statics above do.
                              const tensor_info w = Record(3, weightDims, weights.data());
                              const tensor_info b = Record(4, {weightDims[0]}, bias.data());
                              const convolution2d_desc desc = Conv(pad, pad, pad, pad);
                              return armnn_add_conv2d(network, &input, &output, &w, &b, &desc);
                          }},
                         {x},
                         out.values});
    };
    // 63 pixels, 11 filters and 13 channels are all odd, so a split into tiles of even size leaves
    // a remainder in every direction.
    convolution("pointwise, 63 pixels by 11 filters", {1, 9, 7, 13}, pointwiseWeights,
                {11, 1, 1, 13}, 0);
    // Padding 1 keeps the 48 x 48 size, which gives 2304 patches of 3 * 3 * 9 = 81 values each.
    convolution("3 x 3 over two blocks of patches", {1, 48, 48, 9}, blockWeights, {19, 3, 3, 9}, 1);
    {
        // A fully connected layer equals a convolution with a 1 x 1 kernel on single pixels, so
        // the three rows go in as the batch. The records below describe the same data with rank 2.
        const Values x = Ramp(3 * 37, 0.19f);
        const Plain out =
            PlainConvolution({{3, 1, 1, 37}, x}, {{10, 1, 1, 37}, unitWeights}, bias, {});
        const tensor_info input = Record(1, {3, 37});
        const tensor_info output = Record(2, {3, 10});
        cases.push_back({"fully connected, three rows",
                         {{input},
                          {output},
                          [=](armnn_network* network) {
                              const tensor_info w = Record(3, {10, 37}, unitWeights.data());
                              const tensor_info b = Record(4, {10}, bias.data());
                              return armnn_add_fully_connected(network, &input, &output, &w, &b);
                          }},
                         {x},
                         out.values});
    }
    {
        const Values x = Ramp(4 * 5 * 3, 0.23f);
        // The output size is (4 - 1) * 2 + 3 - 2 = 7 rows and (5 - 1) * 2 + 3 - 2 = 9 columns. The
        // stride is smaller than the kernel, so neighbouring inputs add to the same outputs and
        // the order of addition affects the bits.
        const Plain out = PlainTransposedConvolution(
            {{1, 4, 5, 3}, x}, {{6, 3, 3, 3}, transposedWeights}, bias, {1, 7, 9, 6}, 1, 1, 2);
        const tensor_info input = Record(1, {1, 4, 5, 3});
        const tensor_info output = Record(2, out.dims);
        cases.push_back(
            {"transposed, stride 2, overlapping taps",
             {{input},
              {output},
              [=](armnn_network* network) {
                  const tensor_info w = Record(3, {6, 3, 3, 3}, transposedWeights.data());
                  const tensor_info b = Record(4, {6}, bias.data());
                  const transpose_convolution2d_desc desc{
                      1, 1, 1, 1, 2, 2, 1, {}, ARMNN_DATA_LAYOUT_NHWC};
                  return armnn_add_transpose_conv2d(network, &input, &output, &w, &b, &desc);
              }},
             {x},
             out.values});
    }
    return cases;
}

TEST(GpuReplay, ComputesAsymmetricOpsAndProductsBitForBitAsPlainLoopsDo) {
    std::vector<OpCase> cases = AsymmetricCases();
    for (OpCase& product : ProductCases()) {
        cases.push_back(std::move(product));
    }
    for (const OpCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case gets a fresh image and handle, so one case leaves nothing behind for the next.
        Replay replay(RecordImage(testCase.graph));
        ASSERT_TRUE(replay.Loaded());
        // The shift of 3 bytes puts every host buffer at an address that is not a multiple of 4,
        // so the replay cannot rely on float alignment.
        const std::vector<Values> outputs =
            replay.Run(testCase.inputs, {testCase.expected.size()}, 3);
        // Run returns an empty vector on failure, so the count is asserted before outputs[0] is
        // read.
        ASSERT_EQ(outputs.size(), 1u);
        ExpectSame(outputs[0], testCase.expected);
    }
}

// The C library's own Float32 exp, tanh and expm1 round some values differently on x86-64 and on
// Arm; the activations take its Float64 forms, rounded once, which agree. Among the inputs are
// values where the Float32 forms of the two processors disagree, and the ends of exp's range. The
// expected values come from the wider long double forms, rounded once.
TEST(GpuReplay, ActivationsRoundTheirDoublePrecisionValuesOnce) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    Values x;
    // These 4000 steps cover about -6.34 to 6.34, where the three curves bend most.
    for (int step = -2000; step < 2000; ++step) {
        x.push_back(static_cast<float>(step) * 0.00317f);
    }
    for (const float disputed : {0x1.8c715cp-8f, 0x1.8e07f2p-7f, 0x1.a5855cp-3f, -0x1.8c715cp-7f,
                                 -0x1.8e07f2p-6f, -0x1.dc700cp-7f, -0x1.04845ep+5f}) {
        x.push_back(disputed);
    }
    // Either side of where exp leaves the normal numbers, rounds to 0 and overflows; the
    // infinities, the two zeros and NaN.
    for (const float limit :
         {87.33654f, 87.33655f, 103.97207f, 103.97208f, 104.0f, 88.72283f, 88.72284f, kInfinity,
          0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        x.push_back(limit);
        // Both signs are needed: the sigmoid takes exp of -x, while ELU takes expm1 of x itself.
        x.push_back(-limit);
    }
    const struct {
        const char* name;
        activation_desc desc;
        float (*function)(float x, float a);
    } cases[] = {
        {"sigmoid",
         {ARMNN_ACTIVATION_SIGMOID, 0.0f, 0.0f},
         [](float x, float) {
             // Only the exponential is computed in the wider type. It is rounded to Float32 before
             // the addition and division, and rounding at the end instead could give other bits.
             return 1.0f / (1.0f + static_cast<float>(std::exp(-static_cast<long double>(x))));
         }},
        {"tanh",
         {ARMNN_ACTIVATION_TANH, 1.0f, 1.0f},
         [](float x, float a) {
             return a * static_cast<float>(std::tanh(static_cast<long double>(x)));
         }},
        {"ELU",
         {ARMNN_ACTIVATION_ELU, 0.75f, 0.0f},
         [](float x, float a) {
             // NaN fails the comparison and goes through expm1, which returns NaN. Both zeros take
             // that path too and keep their sign.
             return x > 0.0f ? x : a * static_cast<float>(std::expm1(static_cast<long double>(x)));
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const tensor_info input = Record(1, {static_cast<uint32_t>(x.size())});
        const tensor_info output = Record(2, {static_cast<uint32_t>(x.size())});
        // The lambda refers to locals of this iteration, which is enough because the recording
        // ends within it.
        const GpuGraph graph{{input}, {output}, [&](armnn_network* network) {
                                 return armnn_add_activation(network, &input, &output,
                                                             &testCase.desc);
                             }};
        Replay replay(RecordImage(graph));
        ASSERT_TRUE(replay.Loaded());
        const std::vector<Values> outputs = replay.Run({x}, {x.size()});
        ASSERT_EQ(outputs.size(), 1u);
        Values expected;
        for (const float value : x) {
            expected.push_back(testCase.function(value, testCase.desc.a));
        }
        ExpectSame(outputs[0], expected);
    }
}

TEST(GpuReplay, ChecksRefuseWhatTheReplayDoesNotCompute) {
    static const float weights[3 * 3 * 3 * 2] = {};
    static const float bias[3] = {};
    const tensor_info input = Record(1, {1, 6, 7, 2});
    const tensor_info output = Record(2, {1, 6, 7, 3});
    const tensor_info w = Record(3, {3, 3, 3, 2}, weights);
    // This differs from `w` only in having no data, so the refusal below is down to the weights
    // not being constant.
    const tensor_info dynamicWeights = Record(3, {3, 3, 3, 2});
    const tensor_info b = Record(4, {3}, bias);
    const convolution2d_desc same = Conv(1, 1, 1, 1);
    // Without padding, a 3 x 3 kernel turns 6 x 7 pixels into 4 x 5, which does not match the
    // declared 6 x 7 output.
    const convolution2d_desc valid = Conv(0, 0, 0, 0);
    EXPECT_TRUE(armnn_verify_conv2d(&input, &output, &w, &b, &same));
    EXPECT_FALSE(armnn_verify_conv2d(&input, &output, &w, &b, &valid));
    EXPECT_FALSE(armnn_verify_conv2d(&input, &output, &dynamicWeights, &b, &same));

    pooling2d_desc ceiling = AveragePool(3, 2, 1);
    ceiling.rounding = 1;
    // 3 x 4 is what rounding down gives for 6 x 7 pixels, the same sizes as in Program's pool,
    // which the builder accepts with the rounding unchanged.
    const tensor_info pooled = Record(2, {1, 3, 4, 2});
    EXPECT_FALSE(armnn_verify_pooling(&input, &pooled, &ceiling));
    EXPECT_FALSE(armnn_verify_quantize(&input, &input));

    // A builder refuses what its check refuses, and the network then fails to optimise.
    armnn_network* network = armnn_create(false, "", 0, false);
    uint32_t position = 0;
    armnn_add_input(network, &input, position);
    EXPECT_FALSE(armnn_add_conv2d(network, &input, &output, &w, &b, &valid));
    // The input doubles as the output, so the network has both ends and the refused operation is
    // what is left to make optimising fail.
    armnn_add_output(network, &input, position);
    EXPECT_FALSE(armnn_optimize(network, false));
    armnn_destroy(network);
}

TEST(GpuReplay, RefusesTruncatedAndDamagedImages) {
    const Program program;
    const std::vector<uint8_t> image = RecordImage(program.graph);
    ASSERT_FALSE(image.empty());
    XelQ_Handle_s* handle = nullptr;
    ASSERT_EQ(XelQ_CreateHandle(&handle), 0);
    // Every proper prefix must be refused, from no bytes at all to one byte short. The handle is
    // reused throughout, so a refused load must leave no node in it: the loop below expects its
    // image at index 0.
    for (size_t size = 0; size < image.size(); ++size) {
        EXPECT_NE(XelQ_LoadByBuffer(handle, image.data(), size), 0) << size;
    }

    // A flipped bit either is refused or loads an image that runs safely.
    Values z = Ramp(3, 1.0f), x = Ramp(84, 1.0f), sum(126), softmax(36);
    size_t refused = 0;
    for (size_t at = 0; at < image.size(); ++at) {
        std::vector<uint8_t> damaged = image;
        // One bit is flipped per byte, and its place moves along with the index: byte 10 gets bit
        // 2, the mask 4. All eight bit positions are thus covered without trying every bit of the
        // image.
        damaged[at] ^= static_cast<uint8_t>(1u << (at % 8));
        if (XelQ_LoadByBuffer(handle, damaged.data(), damaged.size()) != 0) {
            ++refused;
            continue;
        }
        XelQ_TreeNode_s* root = nullptr;
        ASSERT_EQ(XelQ_GetTreeNode(handle, 0, &root), 0);
        // The results of the three run stages and of the bindings are ignored, because a changed
        // image may fail there or compute other numbers. What counts is that the process survives
        // and the node can still be removed.
        XelQ_Run(handle, XELQ_RUN_INIT, root);
        XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_INPUT, 0, z.data());
        XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_INPUT, 1, x.data());
        XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_OUTPUT, 0, sum.data());
        XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_OUTPUT, 1, softmax.data());
        XelQ_Run(handle, XELQ_RUN_EXECUTE, root);
        XelQ_Run(handle, XELQ_RUN_END, root);
        // Removing the node empties the tree again, so the next image that loads is once more at
        // index 0.
        ASSERT_EQ(XelQ_RemoveTreeNode(handle, root), 0);
        ASSERT_EQ(XelQ_TreeNodeRelease(root), 0);
    }
    // Flips outside the constants' values damage the structure.
    EXPECT_GT(refused, image.size() / 4);
    EXPECT_EQ(XelQ_ReleaseHandle(handle), 0);
}

TEST(GpuReplayThreads, TwoThreadsReplayTheirOwnPrograms) {
    const Program program;
    // This is the asymmetric convolution, with one input and one output. The copy stays usable
    // after the temporary list is gone, since its constants are static.
    const OpCase other = AsymmetricCases()[0];
    XelQ_Handle_s* handle = nullptr;
    ASSERT_EQ(XelQ_CreateHandle(&handle), 0);
    // Both images go into one handle, and their nodes are numbered in loading order: roots[0] is
    // Program and roots[1] the convolution.
    for (const GpuGraph* graph : {&program.graph, &other.graph}) {
        const std::vector<uint8_t> image = RecordImage(*graph);
        ASSERT_EQ(XelQ_LoadByBuffer(handle, image.data(), image.size()), 0);
    }
    XelQ_TreeNode_s* roots[2] = {};
    for (uint32_t index = 0; index < 2; ++index) {
        ASSERT_EQ(XelQ_GetTreeNode(handle, index, &roots[index]), 0);
        ASSERT_EQ(XelQ_Run(handle, XELQ_RUN_INIT, roots[index]), 0);
    }

    const Values z = Ramp(3, 0.5f), x = Ramp(84, 0.2f);
    // Index 1 is the softmax. Program's other output, the sum, is bound in the thread but not
    // compared.
    const Values expected = program.Expected(z, x)[1];
    auto replay = [&](XelQ_TreeNode_s* root, std::vector<const Values*> inputs, Values want,
                      bool& same) {
        // Each thread has its own result buffers, so the threads share the handle but no output
        // memory.
        Values result(want.size()), extra(126);
        same = true;
        for (int round = 0; round < 20; ++round) {
            for (uint32_t index = 0; index < inputs.size(); ++index) {
                XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_INPUT, index,
                                const_cast<float*>(inputs[index]->data()));
            }
            // Two inputs mark Program, which also has two outputs: its first goes to `extra` and
            // the second, the softmax, to `result`. The convolution writes its single output to
            // `result`.
            const bool two = inputs.size() == 2;
            XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_OUTPUT, 0,
                            two ? extra.data() : result.data());
            if (two) {
                XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_OUTPUT, 1, result.data());
            }
            // Once `same` is false, it stays false and the remaining rounds execute nothing.
            same = same && XelQ_Run(handle, XELQ_RUN_EXECUTE, root) == 0;
            for (size_t index = 0; index < want.size(); ++index) {
                // A NaN fails this comparison too, since no comparison with NaN is true.
                same = same && std::abs(result[index] - want[index]) < 1e-4f;
            }
        }
    };
    bool first = false, second = false;
    // std::thread copies its arguments, so the result flag needs std::ref to reach the caller's
    // variable. The input pointers refer to locals that live until the join.
    std::thread a(replay, roots[0], std::vector<const Values*>{&z, &x}, expected, std::ref(first));
    std::thread b(replay, roots[1], std::vector<const Values*>{&other.inputs[0]}, other.expected,
                  std::ref(second));
    // Controls and profile queries are safe meanwhile.
    for (int round = 0; round < 50; ++round) {
        // Profiling is turned off and on in turn while both threads execute, so a run may meet
        // either setting.
        XelQ_SetControl(handle, XELQ_CONTROL_PER_OP_PROFILE,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(round % 2)));
        uint32_t count = 0;
        XelQ_GetProfiledOpSize(handle, roots[0], &count);
    }
    // Joining puts the threads' writes to the two flags before the reads below, so the flags need
    // no atomics. The handle too may be released only once both threads are done with it.
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(XelQ_ReleaseHandle(handle), 0);
}

}  // namespace
}  // namespace qavren::test
