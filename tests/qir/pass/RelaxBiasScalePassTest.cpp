/*
 * Runs the pass on quantized convolutions and checks when the Int32 bias is requantized to the
 * product of input and weight scale. Each table entry builds its own graph with one Conv2D, runs
 * the pass, and compares either the identity of the bias constant, when it must stay, or the
 * scales and values of its replacement. A second test confirms that convolutions on floats keep
 * their bias.
 */
#include "qavren/qir/pass/RelaxBiasScalePass.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>

#include "tests/qir/pass/PassTestGraph.h"
#include "tests/support/WellFormed.h"

namespace qavren::qir::pass {
namespace {

using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::Pointwise;

constexpr DataType kInt8{DataType::Int8, true};
constexpr DataType kInt32{DataType::Int32, true};
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

struct BiasCase {
    const char* name;
    float inputScale;
    std::vector<float> weightScales;
    float biasScale;
    std::vector<int32_t> biasValues;
    float outputScale;
    /// Empty when the bias stays.
    std::vector<float> newScales;
    // One value per bias element, each standing for nearly the same real number as before at the
    // new scale, unless it saturates.
    std::vector<int32_t> newValues;
};

class RelaxBiasScalePassTest : public ::testing::Test, public PassTestGraph {};

TEST_F(RelaxBiasScalePassTest, RescalesTheBiasToInputTimesWeightScale) {
    // A new value is the old one times biasScale / (inputScale * weightScale). In the first case
    // the products are 0.05 and 0.1, so 10 * 0.04 / 0.05 = 8 and 10 * 0.04 / 0.1 = 4. In the
    // saturating case 2000000000 * 0.06 / 0.05 = 2400000000 exceeds the Int32 range and is
    // clamped. The drift case differs from the first only in its output scale, 2 instead of 5. An
    // input scale of 0 makes the product 0, by which no value could be divided.
    const BiasCase kCases[] = {
        {"per-channel weights", 0.5f, {0.1f, 0.2f}, 0.04f, {10, 10}, 5.0f, {0.05f, 0.1f}, {8, 4}},
        {"per-tensor weight", 0.5f, {0.1f}, 0.04f, {10, -20}, 5.0f, {0.05f}, {8, -16}},
        {"saturates",
         0.5f,
         {0.1f},
         0.06f,
         {2000000000, -2000000000},
         5.0f,
         {0.05f},
         {kInt32Max, std::numeric_limits<int32_t>::lowest()}},
        {"already at the product", 0.5f, {0.1f}, 0.05f, {10, 10}, 5.0f, {}, {}},
        {"drifts too far for the output", 0.5f, {0.1f, 0.2f}, 0.04f, {10, 10}, 2.0f, {}, {}},
        {"input scale 0", 0.0f, {0.1f}, 0.04f, {10, 10}, 5.0f, {}, {}},
    };
    for (const BiasCase& entry : kCases) {
        // Every entry gets a fresh graph, so no constant or layer of an earlier case can affect
        // the next; the fixture's own graph stays out of this test.
        PassTestGraph test;
        Input* const input =
            test.graph.CreateInput(Shape(kInt8, {1, 1, 1, 2}, entry.inputScale, 0), 0, true);
        // The first extent, 2, matches the two bias elements, so a list of two weight scales gives
        // each bias element its own.
        const Shape weightShape(kInt8, {2, 1, 1, 2}, QuantParams(entry.weightScales));
        Constant* const weights = Constant::Create(test.context, weightShape, 1.0f);
        Constant* const bias = Constant::Create(
            test.context, Shape(kInt32, {2}, entry.biasScale, 0), entry.biasValues.data());
        Conv2DLayer* const conv =
            test.builder.CreateConv2D(Shape(kInt8, {1, 1, 1, 2}, entry.outputScale, 0), input,
                                      weights, bias, {1, 1}, {}, {1, 1});
        test.builder.SetOutput(conv->GetResult(0), 0, true);

        ASSERT_TRUE(test.RunPass<RelaxBiasScalePass>()) << entry.name;

        if (entry.newScales.empty()) {
            // The comparison is by address: the very same constant has to remain, not an equal
            // copy.
            EXPECT_EQ(conv->GetBias(), bias) << entry.name;
            continue;
        }
        const auto* const rescaled = cast<Constant>(conv->GetBias());
        ASSERT_NE(rescaled, bias) << entry.name;
        EXPECT_EQ(rescaled->GetShape().GetDataType(), kInt32) << entry.name;
        EXPECT_EQ(rescaled->GetShape().GetDimensions(), Dimensions{2}) << entry.name;
        // The scales are products of rounded floats such as 0.5f * 0.1f, so they are compared
        // within a few units in the last place and not exactly.
        EXPECT_THAT(rescaled->GetShape().GetQuantParams().GetScales(),
                    Pointwise(FloatEq(), entry.newScales))
            << entry.name;
        EXPECT_THAT(rescaled->GetData<int32_t>(), ElementsAreArray(entry.newValues)) << entry.name;
        // The new values go into a new constant. The old one keeps its data and merely loses its
        // use by the convolution.
        EXPECT_THAT(bias->GetData<int32_t>(), ElementsAreArray(entry.biasValues)) << entry.name;
        EXPECT_FALSE(bias->HasUses()) << entry.name;
        test::ExpectWellFormed(*test.module);
    }
}

TEST_F(RelaxBiasScalePassTest, LeavesFloatConvolutionsAlone) {
    Input* const input = graph.CreateInput(Shape(DataType::Float32, {1, 1, 1, 2}), 0, true);
    Constant* const weights =
        Constant::Create(context, Shape(DataType::Float32, {2, 1, 1, 2}), 1.0f);
    Constant* const bias = Constant::Create(context, Shape(DataType::Float32, {2}), 1.0f);
    Conv2DLayer* const conv = builder.CreateConv2D(Shape(DataType::Float32, {1, 1, 1, 2}), input,
                                                   weights, bias, {1, 1}, {}, {1, 1});

    ASSERT_TRUE(RunPass<RelaxBiasScalePass>());

    // Float tensors carry no scales to bring into line, so the pass succeeds and leaves the bias
    // as it was.
    EXPECT_EQ(conv->GetBias(), bias);
}

}  // namespace
}  // namespace qavren::qir::pass
