// Declared output extents against the ones an operation's inputs and parameters give, through the
// C interface: a wrong declaration fails the compilation with the operand it names, and the right
// one computes what the operation means.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "tests/support/LogCapture.h"

namespace qavren {
namespace {

using test::LogCapture;
using ::testing::Contains;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;

/// One float32 input and one float32 output, around the operation a case adds.
class Net {
public:
    Net() { QavrenModel_create(&mModel); }
    ~Net() {
        // The compilation is freed before the model it came from. Members are destroyed after this
        // body, so the name bytes in mNames outlive the model that references them.
        QavrenCompilation_free(mCompilation);
        QavrenModel_free(mModel);
    }
    // A copy would free the same two handles a second time.
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // Returns the operand's index. The model numbers operands in the order they are added, so
    // mCount has to step exactly once for each addOperand call, here and in the scalar helpers.
    uint32_t Tensor(std::vector<uint32_t> dims, int32_t type = QAVREN_TENSOR_FLOAT32) {
        const QavrenOperandType record{type, static_cast<uint32_t>(dims.size()), dims.data(), 0.0F,
                                       0};
        QavrenModel_addOperand(mModel, &record);
        return mCount++;
    }
    uint32_t Int(int32_t value) { return Scalar(QAVREN_INT32, &value, sizeof(value)); }
    uint32_t Float(float value) { return Scalar(QAVREN_FLOAT32, &value, sizeof(value)); }
    uint32_t Bool(bool value) {
        const uint8_t byte = value ? 1 : 0;
        return Scalar(QAVREN_BOOL, &byte, 1);
    }
    uint32_t Ints(const std::vector<int32_t>& values) {
        // The list becomes a constant one-dimensional tensor whose only extent is the number of
        // values.
        const uint32_t index = Tensor({static_cast<uint32_t>(values.size())}, QAVREN_TENSOR_INT32);
        QavrenModel_setOperandValue(mModel, index, values.data(), values.size() * sizeof(int32_t));
        return index;
    }
    uint32_t Floats(std::vector<uint32_t> dims, const std::vector<float>& values) {
        const uint32_t index = Tensor(std::move(dims));
        QavrenModel_setOperandValue(mModel, index, values.data(), values.size() * sizeof(float));
        return index;
    }
    void Op(int32_t type, const std::vector<uint32_t>& inputs, uint32_t output) {
        QavrenModel_addOperation(mModel, type, static_cast<uint32_t>(inputs.size()), inputs.data(),
                                 1, &output);
    }
    /// The vendor operation `name` of the general extension, whose last operand names it.
    void Vendor(const std::string& name, std::vector<uint32_t> inputs, uint32_t output) {
        // The extension's type numbers are asked of the model, as they are not constants of the
        // interface.
        int32_t operationType = 0;
        int32_t nameType = 0;
        QavrenModel_getExtensionOperationType(mModel, QAVREN_GENERAL_OPERATION_EXTENSION, 0,
                                              &operationType);
        QavrenModel_getExtensionOperandType(mModel, QAVREN_GENERAL_OPERATION_EXTENSION, 256,
                                            &nameType);
        // A value of no name, then the length of the operation's name and its bytes.
        std::vector<uint8_t>& value = mNames.emplace_back(1, 0);
        // The length is written low byte first. For TVXEXT_RESIZE_BILINEAR, 22 characters long,
        // the four bytes are 22, 0, 0, 0 and the whole value is 27 bytes.
        for (int byte = 0; byte < 4; ++byte) {
            value.push_back(static_cast<uint8_t>(name.size() >> 8 * byte));
        }
        value.insert(value.end(), name.begin(), name.end());
        // The pointer is taken only after the last insertion, since growing the value could move
        // its bytes. A later growth of mNames moves the inner vectors but leaves their buffers in
        // place.
        inputs.push_back(Scalar(nameType, value.data(), value.size()));
        Op(operationType, inputs, output);
    }

    /// A scalar that the model takes as an input.
    uint32_t ScalarInput(int32_t type) {
        // No value is set, so the index returned has to be among the inputs given to Compile, and
        // Compute must supply its bytes.
        const QavrenOperandType record{type, 0, nullptr, 0.0F, 0};
        QavrenModel_addOperand(mModel, &record);
        return mCount++;
    }

    /// Declares `input` and `output` the model's, finishes it and its compilation.
    int Compile(uint32_t input, uint32_t output) { return Compile(std::vector{input}, output); }
    int Compile(const std::vector<uint32_t>& inputs, uint32_t output) {
        // The inputs and outputs must be identified before the model is finished, and only a
        // finished model can be compiled.
        QavrenModel_identifyInputsAndOutputs(mModel, static_cast<uint32_t>(inputs.size()),
                                             inputs.data(), 1, &output);
        // The code of the first step that fails is returned, so a case can expect a refusal
        // without saying which step gives it.
        if (const int result = QavrenModel_finish(mModel); result != QAVREN_SUCCESS) {
            return result;
        }
        if (const int result = QavrenCompilation_create(mModel, &mCompilation);
            result != QAVREN_SUCCESS) {
            return result;
        }
        return QavrenCompilation_finish(mCompilation);
    }

    /// The output of `count` floats for `input`, and the bytes of further inputs after it; empty
    /// when a call fails.
    std::vector<float> Compute(const std::vector<float>& input, size_t count,
                               const std::vector<std::pair<const void*, size_t>>& further = {}) {
        QavrenExecution* execution = nullptr;
        // NaN matches no FloatNear expectation, so an element that the run does not write fails
        // the comparison.
        std::vector<float> output(count, NAN);
        bool isSet = QavrenExecution_create(mCompilation, &execution) == QAVREN_SUCCESS;
        // Input 0 is `input`, so further[0] is bound as input 1, and so on in the order given to
        // Compile.
        for (size_t index = 0; isSet && index < further.size(); ++index) {
            isSet = QavrenExecution_setInput(execution, static_cast<int32_t>(index + 1), nullptr,
                                             further[index].first,
                                             further[index].second) == QAVREN_SUCCESS;
        }
        // The chain stops at the first call that fails, so nothing is computed with a missing
        // binding. The execution is freed below on either outcome.
        const bool isComputed =
            isSet &&
            QavrenExecution_setInput(execution, 0, nullptr, input.data(),
                                     input.size() * sizeof(float)) == QAVREN_SUCCESS &&
            QavrenExecution_setOutput(execution, 0, nullptr, output.data(),
                                      output.size() * sizeof(float)) == QAVREN_SUCCESS &&
            QavrenExecution_compute(execution) == QAVREN_SUCCESS;
        QavrenExecution_free(execution);
        // An empty vector can't pass for a result: Pointwise also compares sizes, and the callers
        // expect at least one value.
        return isComputed ? output : std::vector<float>{};
    }

private:
    // Adds a constant without dimensions. The new operand's index is the current mCount, so the
    // count steps only after the value is set.
    uint32_t Scalar(int32_t type, const void* value, size_t length) {
        const QavrenOperandType record{type, 0, nullptr, 0.0F, 0};
        QavrenModel_addOperand(mModel, &record);
        QavrenModel_setOperandValue(mModel, mCount, value, length);
        return mCount++;
    }

    QavrenModel* mModel = nullptr;
    QavrenCompilation* mCompilation = nullptr;
    // Index of the next operand; it equals the number of operands added so far.
    uint32_t mCount = 0;
    /// The values of the vendor operations' names, which the model references.
    std::vector<std::vector<uint8_t>> mNames;
};

/// The operation over its input and output operands.
using AddOperation = std::function<void(Net&, uint32_t input, uint32_t output)>;

// One row of the table. The name becomes part of the test's name, and the size of `expected` also
// sets how many output floats are bound.
struct DeclaredCase {
    const char* name;
    std::vector<uint32_t> inputDims;
    std::vector<uint32_t> outputDims;
    AddOperation add;
    /// What the operation gives for the input 0, 1, 2, ...; empty when the declaration is wrong.
    std::vector<float> expected;
};

// Width comes before height, as the operation's inputs have it. The lambda captures by value
// because it runs long after this function has returned.
AddOperation Resize(int32_t type, int32_t width, int32_t height) {
    return [=](Net& net, uint32_t input, uint32_t output) {
        net.Op(type, {input, net.Int(width), net.Int(height), net.Bool(false)}, output);
    };
}

/// The vendor's bilinear resize, whose extents are the declared ones: it reads no size.
AddOperation VendorResize() {
    return [=](Net& net, uint32_t input, uint32_t output) {
        net.Vendor("TVXEXT_RESIZE_BILINEAR",
                   {input, net.Ints({0}), net.Bool(false), net.Bool(false)}, output);
    };
}

AddOperation StridedSlice(std::vector<int32_t> begins, std::vector<int32_t> ends,
                          std::vector<int32_t> strides, int32_t beginMask, int32_t endMask,
                          int32_t shrinkMask) {
    // Bit i of a mask concerns axis i. Over five elements, begin -1, end 0 and stride -1 start at
    // index 4 and stop before 0, giving 4 3 2 1; an end mask of 1 ignores the end and adds the 0.
    // A begin mask of 1 ignores a begin of 3, so stride 2 gives 0 2 4. A shrink mask of 1 takes
    // one row of a 3x4 input and drops its axis, leaving {4}.
    return [=](Net& net, uint32_t input, uint32_t output) {
        net.Op(QAVREN_STRIDED_SLICE,
               {input, net.Ints(begins), net.Ints(ends), net.Ints(strides), net.Int(beginMask),
                net.Int(endMask), net.Int(shrinkMask)},
               output);
    };
}

// Negative axes count from the end: -3 and -2 of a rank 4 input are axes 1 and 2. Reducing both in
// {1, 2, 2, 1} leaves {1, 1, 1, 1} with keepDims and {1, 1} without, and the mean of 0 1 2 3 is
// 1.5.
AddOperation Reduce(int32_t type, std::vector<int32_t> axes, bool keepDims) {
    return [=](Net& net, uint32_t input, uint32_t output) {
        // The mean takes its flag as an int32, while the other reductions take a bool.
        const uint32_t keep = type == QAVREN_MEAN ? net.Int(keepDims ? 1 : 0) : net.Bool(keepDims);
        net.Op(type, {input, net.Ints(axes), keep}, output);
    };
}

/// The 4x4 image of `pixel` at each row and column.
std::vector<float> FourByFour(const std::function<float(int, int)>& pixel) {
    std::vector<float> values;
    // Rows are the outer loop, so the values come out in the row-major order of the tensor.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            values.push_back(pixel(y, x));
        }
    }
    return values;
}

/// A 2x2 image of 0 1 / 2 3 resized to 4x4 without corner alignment: bilinear reads the source
/// at half steps, clamped to the last pixel, and the image is linear, 2 * row + column.
std::vector<float> BilinearFourByFour() {
    // The first row is 0, 0.5, 1, 1: column 3 would read at 1.5 and is clamped to 1. Row 1, column
    // 1 gives 2 * 0.5 + 0.5 = 1.5.
    return FourByFour(
        [](int y, int x) { return 2.0F * std::min(0.5F * y, 1.0F) + std::min(0.5F * x, 1.0F); });
}

/// Nearest takes the source pixel at the half step, rounded down.
std::vector<float> NearestFourByFour() {
    // The integer divisions do the rounding down: row 3, column 2 gives 2 * 1 + 1 = 3, the last
    // source pixel.
    return FourByFour([](int y, int x) { return static_cast<float>(2 * (y / 2) + x / 2); });
}

// clang-format off
const DeclaredCase kCases[] = {
    // name                               input         declared      operation, what it gives
    {"BilinearAsItsSizesSay",             {1, 2, 2, 1}, {1, 4, 4, 1},
     Resize(QAVREN_RESIZE_BILINEAR, 4, 4), BilinearFourByFour()},
    {"BilinearSmallerThanItsSizes",       {1, 8, 8, 1}, {1, 6, 6, 1},
     Resize(QAVREN_RESIZE_BILINEAR, 8, 8), {}},
    {"BilinearWithWidthAndHeightSwapped", {1, 2, 2, 1}, {1, 4, 2, 1},
     Resize(QAVREN_RESIZE_BILINEAR, 4, 2), {}},
    {"NearestAsItsSizesSay",              {1, 2, 2, 1}, {1, 4, 4, 1},
     Resize(QAVREN_RESIZE_NEAREST_NEIGHBOR, 4, 4), NearestFourByFour()},
    {"NearestLargerThanItsSizes",         {1, 2, 2, 1}, {1, 4, 4, 1},
     Resize(QAVREN_RESIZE_NEAREST_NEIGHBOR, 3, 3), {}},
    {"VendorBilinearAsDeclared",          {1, 2, 2, 1}, {1, 4, 4, 1},
     VendorResize(),                      BilinearFourByFour()},
    {"SliceBackwardsToANegativeEnd",      {5},          {4},
     StridedSlice({-1}, {0}, {-1}, 0, 0, 0), {4, 3, 2, 1}},
    {"SliceBackwardsWithTheEndMasked",    {5},          {5},
     StridedSlice({-1}, {0}, {-1}, 0, 1, 0), {4, 3, 2, 1, 0}},
    {"SliceLargerThanItsNegativeEnd",     {5},          {4},
     StridedSlice({1}, {-1}, {1}, 0, 0, 0), {}},
    {"SliceToANegativeEnd",               {5},          {3},
     StridedSlice({1}, {-1}, {1}, 0, 0, 0), {1, 2, 3}},
    {"SliceByTwoWithTheBeginMasked",      {5},          {3},
     StridedSlice({3}, {5}, {2}, 1, 0, 0), {0, 2, 4}},
    {"SliceByTwoLargerThanItKeeps",       {5},          {5},
     StridedSlice({0}, {5}, {2}, 0, 0, 0), {}},
    {"SliceShrinkingARow",                {3, 4},       {4},
     StridedSlice({1, 0}, {2, 4}, {1, 1}, 0, 0, 1), {4, 5, 6, 7}},
    {"SliceKeepingTheRowItShrinks",       {3, 4},       {1, 4},
     StridedSlice({1, 0}, {2, 4}, {1, 1}, 0, 0, 1), {}},
    {"MeanKeepingItsAxes",                {1, 2, 2, 1}, {1, 1, 1, 1},
     Reduce(QAVREN_MEAN, {1, 2}, true), {1.5F}},
    {"MeanOverNegativeAxes",              {1, 2, 2, 1}, {1, 1},
     Reduce(QAVREN_MEAN, {-3, -2}, false), {1.5F}},
    {"MeanKeepingAnAxisItReduces",        {1, 2, 2, 1}, {1, 2, 1, 1},
     Reduce(QAVREN_MEAN, {1, 2}, true), {}},
    {"MeanDroppingTheWrongAxis",          {1, 2, 3, 1}, {1, 2, 1},
     Reduce(QAVREN_MEAN, {-3}, false), {}},
    {"SumKeepingTheAxisItDrops",          {1, 2, 2, 1}, {1, 2, 1},
     Reduce(QAVREN_REDUCE_SUM, {2}, true), {}},
};
// clang-format on

class DeclaredOutputTest : public ::testing::TestWithParam<DeclaredCase> {};

TEST_P(DeclaredOutputTest, AWrongDeclarationIsRefusedWithItsOperandAndARightOneComputes) {
    const DeclaredCase& c = GetParam();
    Net net;
    // The input and the output are added before the operation's own operands, so they are operands
    // 0 and 1. The message expected below names operand 1 for that reason.
    const uint32_t input = net.Tensor(c.inputDims);
    const uint32_t output = net.Tensor(c.outputDims);
    c.add(net, input, output);
    // The capture starts before Compile, whose messages are the ones checked.
    const LogCapture log;
    const int result = net.Compile(input, output);
    if (c.expected.empty()) {
        EXPECT_NE(result, QAVREN_SUCCESS);
        EXPECT_THAT(log.Lines(), Contains("WARNING: output shape is incompatible with inputs"));
        EXPECT_THAT(log.Lines(), Contains(HasSubstr("output operand 1 is declared")));
        // A refused model has no finished compilation to run, so the case ends here.
        return;
    }
    ASSERT_EQ(result, QAVREN_SUCCESS);
    // The input has as many values as the product of its extents, such as 12 for {3, 4}, counted
    // up from 0 as the expected values assume.
    size_t count = 1;
    for (const uint32_t extent : c.inputDims) {
        count *= extent;
    }
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i);
    }
    EXPECT_THAT(net.Compute(values, c.expected.size()), Pointwise(FloatNear(1e-5F), c.expected));
}

// The suffix comes from the row's name, so names must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, DeclaredOutputTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeclaredOutput, AVendorResizeOfOtherBatchChannelsOrRankNamesItsOutputOperand) {
    // Each shape departs from the {1, 2, 2, 1} input in one respect that a resize can't change: a
    // batch of 2, three channels, or rank 3. Height and width are free for this operation, so they
    // are not among the wrong ones.
    const std::vector<uint32_t> kWrong[] = {{2, 4, 4, 1}, {1, 4, 4, 3}, {4, 4, 1}};
    for (const std::vector<uint32_t>& dims : kWrong) {
        Net net;
        const uint32_t input = net.Tensor({1, 2, 2, 1});
        const uint32_t output = net.Tensor(dims);
        VendorResize()(net, input, output);
        const LogCapture log;
        EXPECT_NE(net.Compile(input, output), QAVREN_SUCCESS);
        EXPECT_THAT(log.Lines(), Contains(HasSubstr("output operand 1 does not fit the "
                                                    "operation's inputs")));
    }
}

// Size operands only describe the output, whose declared extents the resized layer takes: a
// size that the run gives is not read.
TEST(DeclaredOutput, AResizeOfASizeGivenAtRunTimeTakesTheDeclaredExtents) {
    for (const int32_t sizeType : {QAVREN_INT32, QAVREN_FLOAT32}) {
        Net net;
        const uint32_t input = net.Tensor({1, 2, 2, 1});
        const uint32_t output = net.Tensor({1, 4, 4, 1});
        // An int32 is the size itself, 4, and a float32 is a scale, 2.0 * 2 = 4, so both describe
        // the declared extent. Height is a constant of the model; only width is left to the run.
        const uint32_t height = sizeType == QAVREN_INT32 ? net.Int(4) : net.Float(2.0F);
        const uint32_t width = net.ScalarInput(sizeType);
        net.Op(QAVREN_RESIZE_BILINEAR, {input, width, height, net.Bool(false)}, output);
        // Width is listed second, which makes it input 1, where Compute binds the first of its
        // further inputs.
        ASSERT_EQ(net.Compile({input, width}, output), QAVREN_SUCCESS);
        const int32_t widthSize = 4;
        const float widthScale = 2.0F;
        // Both types take four bytes, so the length passed below fits either.
        const void* size = sizeType == QAVREN_INT32 ? static_cast<const void*>(&widthSize)
                                                    : static_cast<const void*>(&widthScale);
        const std::vector<float> expected = BilinearFourByFour();
        EXPECT_THAT(net.Compute({0, 1, 2, 3}, expected.size(), {{size, 4}}),
                    Pointwise(FloatNear(1e-5F), expected));
    }
}

/// A 3x3 filter of ones over a 4x4 image without padding, declared with `outputDims`, and the
/// activation of `fuseCode` after it.
struct Convolution {
    explicit Convolution(std::vector<uint32_t> outputDims, int32_t fuseCode = 0) {
        // The order of these calls fixes the numbers: input 0, filter 1, bias 2 and output 3. The
        // test of wrong extents expects operand 3 in the message, so an operand added earlier
        // would break it.
        input = net.Tensor({1, 4, 4, 1});
        const uint32_t filter = net.Floats({1, 3, 3, 1}, std::vector<float>(9, 1.0F));
        const uint32_t bias = net.Floats({1}, {0.0F});
        output = net.Tensor(std::move(outputDims));
        // Without padding, a filter of 3 at stride 1 fits 4 - 3 + 1 = 2 times along each side, so
        // {1, 2, 2, 1} is the right declaration.
        const int32_t kValid = 2;
        net.Op(QAVREN_CONV_2D,
               {input, filter, bias, net.Int(kValid), net.Int(1), net.Int(1), net.Int(fuseCode)},
               output);
    }

    Net net;
    uint32_t input = 0;
    uint32_t output = 0;
};

TEST(DeclaredOutput, AConvolutionOfTheWrongExtentsNamesItsOutputOperand) {
    const int32_t kRelu = 1;
    // The refusal has to name the convolution and its output operand whether or not an activation
    // follows.
    for (const int32_t fuseCode : {0, kRelu}) {
        // An output as large as the input would need padding, which this convolution does not
        // have.
        Convolution wrong({1, 4, 4, 1}, fuseCode);
        const LogCapture log;
        EXPECT_NE(wrong.net.Compile(wrong.input, wrong.output), QAVREN_SUCCESS);
        EXPECT_THAT(log.Lines(), Contains("WARNING: output shape is incompatible with inputs"));
        EXPECT_THAT(log.Lines(), Contains("ERROR: CONV_2D: output operand 3 does not fit the "
                                          "operation's inputs"));
    }

    Convolution right({1, 2, 2, 1});
    ASSERT_EQ(right.net.Compile(right.input, right.output), QAVREN_SUCCESS);
    // The first window holds 0 1 2, 4 5 6 and 8 9 10, which sum to 45. One step right adds 1 to
    // each of the nine values, giving 54; one step down adds 4 to each, giving 81; both together
    // give 90.
    std::vector<float> image(16);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<float>(i);
    }
    // The window sums of 4 * row + column.
    EXPECT_THAT(right.net.Compute(image, 4),
                Pointwise(FloatNear(1e-4F), {45.0F, 54.0F, 81.0F, 90.0F}));
}

}  // namespace
}  // namespace qavren
