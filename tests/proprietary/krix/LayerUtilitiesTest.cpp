/*
 * Checks the numeric decisions that precede code generation: accumulator shifts, broadcasts,
 * reciprocal divisors, pooling limits, hard swish precision, reshape extents, and the reshaping of
 * filters and biases. A shared helper struct owns a context, a module and a graph, and supplies
 * inputs, constants and quantised shapes from which the builder makes single layers. Those layers
 * go straight to the function under test, and no graph is executed. Scales are often powers of
 * two, so that the expected bit widths come out exact.
 */
#include "qavren/proprietary/krix/target/LayerUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/target/FilterCreator.h"
#include "qavren/proprietary/krix/tiling/Dim3.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix {
namespace {

// Holds what a test needs to build layers. Tests create a new one per case where inputs and
// constants should not accumulate in one graph.
struct Bench {
    static qir::Shape Quantised(qir::DataType::Kind kind, qir::Dimensions dimensions, float scale,
                                int32_t zeroPoint = 0, bool asymmetric = false) {
        const float scales[] = {scale};
        const int32_t offsets[] = {zeroPoint};
        return qir::Shape(qir::DataType(kind, true, asymmetric), std::move(dimensions),
                          qir::QuantParams(scales, offsets));
    }

    // The current number of inputs serves as the index, so successive calls number the inputs 0,
    // 1, 2 and so on.
    qir::Tensor* Input(const qir::Shape& shape) {
        return graph.CreateInput(shape, graph.GetNumInputs(), true);
    }

    // T must match the element type of the shape, and the number of values its element count,
    // because the bytes are copied without a check.
    template <typename T>
    qir::Constant* Stored(const qir::Shape& shape, const std::vector<T>& values) {
        // Memory from the context's allocator keeps the constant from pointing into the caller's
        // vector, which is usually a temporary.
        T* const data = context.GetAllocator().allocate<T>(values.size());
        std::memcpy(data, values.data(), values.size() * sizeof(T));
        return qir::Constant::Create(context, shape, data);
    }

    // The order of these members matters: each initialiser uses an earlier one, and destruction
    // runs backwards, so the module goes before its context.
    qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
};

TEST(LayerUtilities, AccumulatorShiftByWidth) {
    struct Case {
        float outputScale;
        uint32_t extra;
        bool saturates;
        uint32_t shift;
    };
    // The width is log2 of the output scale over the product, plus 16 bits and one.
    const Case kCases[] = {
        {0x1p15f, 0, false, 1},  // exactly 32
        {0x1p12f, 3, false, 0},  // 29 + 3
        {0x1p13f, 3, false, 1},  // 30 + 3
        {0x1p20f, 0, false, 5},  // 37
        {0x1p23f, 0, false, 8},  // 40
        {0x1p24f, 0, true, 8},   // 41
        {0x1p-40f, 0, false, 0},
    };
    // With both input scales at 1 the product is 1, so the output scale alone sets the width:
    // 0x1p20f gives 20 + 17 = 37, and 37 - 32 is the shift of 5. At exactly 32 the table tells two
    // cases apart: a width of 32 without extra bits shifts by 1, but 29 raised to 32 by three
    // extra bits does not shift.
    const qir::Shape int16 = Bench::Quantised(qir::DataType::Int16, {1, 1, 1, 4}, 1.0f);
    for (const Case& c : kCases) {
        const qir::Shape output =
            Bench::Quantised(qir::DataType::Int16, {1, 1, 1, 4}, c.outputScale);
        EXPECT_EQ(GetAcc40BitShiftLength(int16, int16, output, c.extra),
                  std::make_pair(c.saturates, c.shift))
            << c.outputScale;
    }
    const qir::Shape int8 = Bench::Quantised(qir::DataType::Int8, {1, 1, 1, 4}, 1.0f);
    const qir::Shape wide = Bench::Quantised(qir::DataType::Int16, {1, 1, 1, 4}, 0x1p24f);
    // Int8 inputs need no shift even at the output scale that saturates for Int16.
    EXPECT_EQ(GetAcc40BitShiftLength(int8, int8, wide, 0), std::make_pair(false, 0u));
}

TEST(LayerUtilities, BroadcastsAndUnitSizes) {
    EXPECT_TRUE(IsNBroadcast({2, 4, 4, 8}, {1, 4, 4, 8}));
    // A batch broadcast may come with a channel broadcast, but the next case shows that a height
    // or width that merely differs, 2 against 4, rules it out.
    EXPECT_TRUE(IsNBroadcast({2, 4, 4, 8}, {1, 4, 4, 1}));
    EXPECT_FALSE(IsNBroadcast({2, 4, 4, 8}, {1, 4, 2, 8}));
    EXPECT_TRUE(IsCBroadcast({2, 4, 4, 8}, {1, 4, 4, 1}));
    // Equal channel counts are not a broadcast.
    EXPECT_FALSE(IsCBroadcast({1, 4, 4, 8}, {1, 4, 4, 8}));
    // A dynamic extent does not compare equal to a concrete one, even 1.
    EXPECT_FALSE(CompareDims({qir::Dimensions::kDynamic, 4}, {1, 4}));
    // Float32 takes two bytes on the target rather than four, whereas Int32 keeps its four.
    EXPECT_EQ(GetTargetUnitSize(qir::DataType(qir::DataType::Float32)), 2u);
    EXPECT_EQ(GetTargetUnitSize(qir::DataType(qir::DataType::Int8, true)), 1u);
    EXPECT_EQ(GetTargetUnitSize(qir::DataType(qir::DataType::Int32)), 4u);
    // The extra parentheses stop the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_TRUE((Dim3{1, 2, 3} == Dim3{1, 2, 3}));
    EXPECT_TRUE((Dim3{1, 2, 3} != Dim3{1, 2, 4}));
}

TEST(LayerUtilities, DivisorsForReciprocals) {
    struct Case {
        qir::DataType::Kind kind;
        bool asymmetric;
        float scale;
        int32_t zeroPoint;
        std::vector<int32_t> values;
        bool suits;
    };
    // The value nearest the zero point has the largest reciprocal and decides the case. For UInt8
    // with zero point 10, 11 stands for 0.5, whose reciprocal 2 is stored as 2 / 0.5 + 10 = 14 and
    // fits. At scale 0.01 the same 11 gives 100 / 0.01 + 10 = 10010, far above 255, while Int16
    // still holds the -10000 of its case.
    const Case kCases[] = {
        // Reciprocals 2 requantise to 4 and -4.
        {qir::DataType::Int8, false, 0.5f, 0, {1, -1, 3}, true},
        // 1000 requantises to a million.
        {qir::DataType::Int8, false, 0.001f, 0, {1}, false},
        {qir::DataType::Int8, false, 0.5f, 0, {1, 0}, false},
        // Only values above the zero point: nothing below to take the reciprocal of.
        {qir::DataType::Int8, false, 0.5f, 0, {1, 2}, true},
        {qir::DataType::UInt8, true, 0.5f, 10, {12, 11}, true},
        {qir::DataType::UInt8, true, 0.01f, 10, {11}, false},
        {qir::DataType::Int16, false, 0.01f, 0, {-1}, true},
    };
    for (const Case& c : kCases) {
        Bench bench;
        const qir::Shape shape = Bench::Quantised(c.kind, {static_cast<uint32_t>(c.values.size())},
                                                  c.scale, c.zeroPoint, c.asymmetric);
        qir::Constant* divisor = nullptr;
        // The values are narrowed to the storage type of the shape first, since Stored copies raw
        // elements.
        if (c.kind == qir::DataType::Int8) {
            divisor = bench.Stored(shape, std::vector<int8_t>(c.values.begin(), c.values.end()));
        } else if (c.kind == qir::DataType::UInt8) {
            divisor = bench.Stored(shape, std::vector<uint8_t>(c.values.begin(), c.values.end()));
        } else {
            divisor = bench.Stored(shape, std::vector<int16_t>(c.values.begin(), c.values.end()));
        }
        const auto* const division =
            bench.builder.CreateElementWiseDiv(shape, bench.Input(shape), divisor);
        EXPECT_EQ(CheckDiv2ndInputForRcp(*division), c.suits) << c.scale << " " << c.zeroPoint;
    }
    Bench floats;
    const qir::Shape shape(qir::DataType(qir::DataType::Float32), {2});
    const auto* const zero = floats.builder.CreateElementWiseDiv(
        shape, floats.Input(shape), floats.Stored(shape, std::vector<float>{1.0f, 0.0f}));
    // A zero divisor is refused for floats as well, where no requantisation is involved.
    EXPECT_FALSE(CheckDiv2ndInputForRcp(*zero));
    const auto* const dynamic =
        floats.builder.CreateElementWiseDiv(shape, floats.Input(shape), floats.Input(shape));
    // A divisor that is not a constant has no values to inspect and is accepted.
    EXPECT_TRUE(CheckDiv2ndInputForRcp(*dynamic));
}

// Passed as the limit callback. The pool is ignored, so the tests depend only on these numbers:
// windows up to 8 locally and up to 262144 globally.
std::pair<uint32_t, uint32_t> Limits(bool global, const qir::Pool2DBase& /*pool*/) {
    return global ? std::make_pair(1u, 262144u) : std::make_pair(1u, 8u);
}

TEST(LayerUtilities, PoolingKinds) {
    Bench bench;
    const qir::Shape input(qir::DataType(qir::DataType::Float32), {1, 7, 7, 8});
    const qir::Shape output(qir::DataType(qir::DataType::Float32), {1, 1, 1, 8});
    const auto* const pool =
        bench.builder.CreateAvgPool2D(output, bench.Input(input), {7, 7}, {1, 1}, {});
    // A 7 x 7 window covers the whole 7 x 7 plane, which makes it global, and 7 is within 8, which
    // makes it local too. Hence it is not global only.
    EXPECT_TRUE(IsGlobalPooling(*pool, Limits));
    EXPECT_TRUE(IsLocalPooling(*pool, Limits));
    EXPECT_TRUE(IsValidPooling(*pool, Limits));
    EXPECT_FALSE(IsGlobalPoolingOnly(*pool, Limits));

    const qir::Shape large(qir::DataType(qir::DataType::Float32), {1, 9, 9, 8});
    const auto* const wide =
        bench.builder.CreateAvgPool2D(output, bench.Input(large), {9, 9}, {9, 9}, {});
    // 9 exceeds the local limit of 8, so only the global form is left.
    EXPECT_TRUE(IsGlobalPoolingOnly(*wide, Limits));
}

TEST(LayerUtilities, HardSwishPrecision) {
    struct Case {
        qir::DataType::Kind kind;
        float scale;
        int32_t zeroPoint;
        bool precise;
    };
    // Hard swish is x * relu6(x + 3) / 6, so 3 and 6 must be representable at the input scale. At
    // 0.5 they are exactly 6 and 12 steps. In the last case 3 takes 6 steps and 6 - 6 = 0 is the
    // lowest UInt8 value, so it just fits.
    const Case kCases[] = {
        {qir::DataType::Int8, 0.5f, 0, true},
        {qir::DataType::Int8, 0.07f, 0, true},     // 86 x 0.07 is 6.02
        {qir::DataType::Int8, 0.7f, 0, false},     // 9 x 0.7 is 6.3
        {qir::DataType::Int8, 0.05f, -70, false},  // -70 - 60 is below -128
        {qir::DataType::UInt8, 0.5f, 1, false},    // 3 / 0.5 is above the zero point
        {qir::DataType::UInt8, 0.5f, 6, true},
    };
    for (const Case& c : kCases) {
        Bench bench;
        const qir::Shape shape = Bench::Quantised(c.kind, {1, 2, 2, 2}, c.scale, c.zeroPoint);
        const auto* const hardSwish = bench.builder.CreateHardSwish(shape, bench.Input(shape));
        EXPECT_EQ(CheckHardSwishPrecision(*hardSwish), c.precise) << c.scale << " " << c.zeroPoint;
    }
}

TEST(LayerUtilities, ReshapeExtents) {
    Bench bench;
    const auto reshape = [&](qir::Dimensions from, qir::Dimensions to) {
        const qir::Shape input(qir::DataType(qir::DataType::Float32), std::move(from));
        const qir::Shape output(qir::DataType(qir::DataType::Float32), std::move(to));
        return bench.builder.CreateReshape(output, bench.Input(input));
    };
    // With equal batches the extents are checked one by one: 16 is within 64, while the 128 of the
    // next case is not.
    EXPECT_TRUE(VerifyReshapeDimensions(*reshape({2, 4, 4, 8}, {2, 16, 1, 8}), 4, 64));
    EXPECT_FALSE(VerifyReshapeDimensions(*reshape({2, 4, 4, 8}, {2, 128, 1, 1}), 4, 64));
    // Unequal batches: batch x height must stay within the largest extent.
    EXPECT_TRUE(VerifyReshapeDimensions(*reshape({4, 4, 4, 8}, {1, 16, 4, 8}), 4, 64));
    // The input's batch x height is 8 x 16 = 128, above 64, although neither extent exceeds it
    // alone. The accepted case before it has 4 x 4 = 16 on one side and 1 x 16 on the other.
    EXPECT_FALSE(VerifyReshapeDimensions(*reshape({8, 16, 1, 8}, {1, 32, 4, 8}), 4, 64));
}

TEST(LayerUtilities, FullyConnectedFromAConvolutionAndSwappedInputs) {
    Bench bench;
    const qir::Shape input(qir::DataType(qir::DataType::Float32), {1, 1, 1, 12});
    const qir::Shape filterShape(qir::DataType(qir::DataType::Float32), {5, 1, 1, 12});
    const qir::Shape output(qir::DataType(qir::DataType::Float32), {1, 1, 1, 5});
    qir::Constant* const filter = bench.Stored(filterShape, std::vector<float>(60, 1.0f));
    qir::Tensor* const first = bench.Input(input);
    qir::Conv2DLayer* const conv =
        bench.builder.CreateConv2D(output, first, filter, nullptr, {1, 1}, {}, {1, 1});
    qir::FullyConnectedLayer* const connected = CreateFCFrom(bench.context, *conv);
    // The unit height and width drop out of both filter and result, while the input tensor is
    // reused unchanged.
    EXPECT_EQ(connected->GetFilter()->GetShape().GetDimensions(), (qir::Dimensions{5, 12}));
    EXPECT_EQ(connected->GetResult(0)->GetShape().GetDimensions(), (qir::Dimensions{1, 5}));
    EXPECT_EQ(connected->GetInput(), first);
    // The new layer belongs to no graph yet, so placing it is left to the caller.
    EXPECT_EQ(connected->GetParent(), nullptr);

    qir::Tensor* const other = bench.Input(output);
    const auto* const add = bench.builder.CreateElementWiseAdd(output, other, conv->GetResult(0));
    // A swap is wanted when the convolution's result is the second operand; with it already first,
    // as below, the order stays.
    EXPECT_TRUE(ShouldSwapInputsForConvElwFuse(*add));
    const auto* const kept = bench.builder.CreateElementWiseAdd(output, conv->GetResult(0), other);
    EXPECT_FALSE(ShouldSwapInputsForConvElwFuse(*kept));
}

TEST(FilterCreator, EnlargesWithZeroPointsAndLoadsBiases) {
    Bench bench;
    const qir::Shape shape = Bench::Quantised(qir::DataType::Int8, {2, 1, 1, 3}, 0.5f, 5, true);
    // The values skip 5, the zero point, so that every 5 in the enlarged data is padding.
    qir::Constant* const filter = bench.Stored(shape, std::vector<int8_t>{1, 2, 3, 4, 6, 7});
    const qir::Constant* const enlarged = V1_X::EnlargeFilter(*filter, 4, {}, bench.context);
    EXPECT_EQ(enlarged->GetShape().GetDimensions(), (qir::Dimensions{2, 1, 1, 4}));
    const ArrayRef<int8_t> data = enlarged->GetData<int8_t>();
    // Padding goes at the end of each filter's channels, not at the end of the buffer, so the
    // second filter now starts at index 4.
    EXPECT_EQ(std::vector<int8_t>(data.begin(), data.end()),
              (std::vector<int8_t>{1, 2, 3, 5, 4, 6, 7, 5}));

    // A symmetric Int16 convolution whose accumulator shifts by 3.
    const qir::Shape int16 = Bench::Quantised(qir::DataType::Int16, {1, 1, 1, 1}, 1.0f);
    // The width is 18 + 16 + 1 = 35, three bits above 32.
    const qir::Shape output = Bench::Quantised(qir::DataType::Int16, {1, 1, 1, 1}, 0x1p18f);
    const qir::Shape biasShape(qir::DataType(qir::DataType::Int32), {1});
    qir::Conv2DLayer* const conv = bench.builder.CreateConv2D(
        output, bench.Input(int16), bench.Stored(int16, std::vector<int16_t>{1}),
        bench.Stored(biasShape, std::vector<int32_t>{-17}), {1, 1}, {}, {1, 1});
    EXPECT_EQ(GetAcc40BitShiftLength(*conv), 3u);
    int32_t loaded = 0;
    V1_X::FillBiasDispatchee<int32_t>::Run(reinterpret_cast<uint8_t*>(&loaded), 4, *conv);
    // The bias is shifted like the accumulator, and rounds down: -17 / 8 is -2.125, which becomes
    // -3, where a truncating division would give -2.
    EXPECT_EQ(loaded, -3);

    // Beyond 40 bits the shift stops at 8, and the layer is named in the warning.
    const qir::Shape huge = Bench::Quantised(qir::DataType::Int16, {1, 1, 1, 1}, 0x1p30f);
    qir::Conv2DLayer* const saturating = bench.builder.CreateConv2D(
        huge, bench.Input(int16), bench.Stored(int16, std::vector<int16_t>{1}),
        bench.Stored(biasShape, std::vector<int32_t>{-17}), {1, 1}, {}, {1, 1});
    // The index and name given here are what the warning prints as <4>{conv}.
    saturating->SetLocation(qir::Location::Create(bench.context, 4, "conv"));
    // The capture has to exist before the call that logs.
    const test::LogCapture capture;
    EXPECT_EQ(GetAcc40BitShiftLength(*saturating), 8u);
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{
                  "WARNING: The result of Conv2DLayer<4>{conv} may occur saturation."});
}

}  // namespace
}  // namespace qavren::krix
