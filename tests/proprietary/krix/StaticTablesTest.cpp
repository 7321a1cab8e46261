#include <any>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/codegen/ChannelWiseTables.h"
#include "qavren/proprietary/krix/codegen/LookupTables.h"
#include "qavren/proprietary/krix/codegen/PReluTables.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Tensor.h"
#include "tests/proprietary/krix/KrixLayers.h"
#include "tests/support/LogCapture.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ActMode = ElementWiseEngineImpl::ActMode;

const DataType kUInt8(DataType::UInt8, true, true);
const DataType kInt8(DataType::Int8, true);
const DataType kAsymInt8(DataType::Int8, true, true);
const DataType kInt16(DataType::Int16, true);
const DataType kInt32(DataType::Int32, true);
constexpr uint8_t kUntouched = 0xEE;

/// The entries of a table of `T` in `bytes`.
template <typename T>
std::vector<T> Entries(const std::vector<uint8_t>& bytes) {
    std::vector<T> entries(bytes.size() / sizeof(T));
    std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(T));
    return entries;
}

class StaticTablesTest : public ::testing::Test {
protected:
    /// A constant of `values`, kept while the test runs.
    template <typename T>
    qir::Constant* Values(const qir::Shape& shape, const std::vector<T>& values) {
        const std::vector<T>& kept = *std::any_cast<std::vector<T>>(&storage.emplace_back(values));
        return qir::Constant::Create(layers.GetContext(), shape, kept.data());
    }

    /// A command of `layer` over `input`, with `invalidC` invalid leading channels.
    ci::CommandInfo& Lower(qir::Layer* layer, qir::Tensor* input, uint8_t invalidC = 0) {
        ci::CommandInfo& info = *builder.LowerQIR(layer, input);
        info.GetIOTensor(ci::IORole::Input).mInvalidC = invalidC;
        return info;
    }

    /// Runs `filler` over `size` bytes that start untouched.
    static std::vector<uint8_t> Fill(const StaticDataFiller& filler, uint64_t size,
                                     const qir::Layer& layer) {
        std::vector<uint8_t> bytes(size, kUntouched);
        filler(bytes.data(), bytes.size(), layer);
        return bytes;
    }

    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    std::deque<std::any> storage;
};

TEST_F(StaticTablesTest, ChannelWiseTablesLeaveRoomForSkippedChannels) {
    qir::Tensor* const input = layers.Activation(kUInt8, {1, 2, 2, 20});
    std::vector<uint8_t> values(20);
    for (uint8_t i = 0; i < 20; ++i) {
        values[i] = 100 + i;
    }
    qir::Constant* const coefficient = Values(qir::Shape(kUInt8, {20}, 0.5f, 3), values);
    auto* const mul = layers.Make<qir::ChannelWiseMulLayer>(input->GetShape(), input, coefficient);

    struct Case {
        uint8_t invalidC;
        bool convolution;
        uint32_t skipped;
    } const kCases[] = {
        {0, false, 0},
        {3, false, 3},
        // A convolution drops the channels itself.
        {3, true, 0},
    };
    for (const Case& test : kCases) {
        qir::Layer* layer = mul;
        if (test.convolution) {
            qir::Conv2DLayer* const conv = layers.Conv(input, kUInt8, 20);
            layer = layers.Fuse({conv, layers.Make<qir::ChannelWiseMulLayer>(
                                           input->GetShape(), conv->GetResult(0), coefficient)});
        }
        const ci::CommandInfo& info = Lower(layer, input, test.invalidC);
        EXPECT_EQ(NeedToSkipInvalidC(info), test.skipped != 0);
        const qir::Tensor* table = ElwChannelWiseHelper::CreateAuxForMul(
            kUInt8, info, layers.GetContext(), input, coefficient);
        // 20 values and the skipped channels, in steps of 16.
        EXPECT_EQ(table->GetShape(), qir::Shape(DataType::UInt8, {32}));
        std::vector<uint8_t> expected(32, 0);
        std::fill_n(expected.begin(), test.skipped, kUntouched);
        std::copy(values.begin(), values.end(), expected.begin() + test.skipped);
        EXPECT_EQ(Fill(ElwChannelWiseHelper::SelectFillerForMul(kUInt8, info), 32, *mul), expected);
        EXPECT_EQ(Fill(ElwChannelWiseHelper::SelectCoeff1FillerForMulAdd(kUInt8, info), 32, *mul),
                  expected);
        EXPECT_EQ(ElwChannelWiseHelper::CreateAuxForAdd(kUInt8, info, layers.GetContext(), input,
                                                        coefficient)
                      ->GetShape(),
                  qir::Shape(DataType::Int32, {32}));
    }
}

TEST_F(StaticTablesTest, MultiplicationTablesHoldTheStoredCoefficients) {
    qir::Tensor* const wide = layers.Activation(kInt32, {1, 2, 2, 2});
    qir::Constant* const coefficient =
        Values(qir::Shape(kInt32, {2}, 1.0f), std::vector<int32_t>{0x12345, -0x10002});
    auto* const mul = layers.Make<qir::ChannelWiseMulLayer>(wide->GetShape(), wide, coefficient);
    const ci::CommandInfo& info = Lower(mul, wide);
    EXPECT_EQ(
        ElwChannelWiseHelper::CreateAuxForMul(kInt32, info, layers.GetContext(), wide, coefficient)
            ->GetShape(),
        qir::Shape(DataType::Int16, {16}));
    // The low halves of the 32-bit values.
    EXPECT_THAT(
        Entries<uint16_t>(Fill(ElwChannelWiseHelper::SelectFillerForMul(kInt32, info), 8, *mul)),
        ElementsAre(0x2345, 0xFFFE, 0, 0));

    qir::Tensor* const real = layers.Activation(DataType::Float32, {1, 2, 2, 2});
    qir::Constant* const halves =
        Values(qir::Shape(DataType::Float32, {2}), std::vector<float>{1.0f, -0.5f});
    auto* const add = layers.Make<qir::ChannelWiseAddLayer>(real->GetShape(), real, halves);
    const ci::CommandInfo& floatInfo = Lower(add, real, 1);
    EXPECT_EQ(ElwChannelWiseHelper::CreateAuxForAdd(DataType::Float32, floatInfo,
                                                    layers.GetContext(), real, halves)
                  ->GetShape(),
              qir::Shape(DataType::Float16, {16}));
    // One skipped half, then h(1.0) and h(-0.5).
    EXPECT_THAT(
        Entries<uint16_t>(
            Fill(ElwChannelWiseHelper::SelectFillerForAdd(DataType::Float32, floatInfo), 8, *add)),
        ElementsAre(0xEEEE, 0x3C00, 0xB800, 0));
}

TEST_F(StaticTablesTest, AdditionTablesBringCoefficientsToTheInputsFixedPoint) {
    // Input 0.5 = 2^30 x 2^-31 and coefficient 0.25 = 2^30 x 2^-32 of the output's scale: each
    // coefficient step is 2^30 x 2^20 >> 32 = 2^18, a quarter of the unit's 2^20.
    qir::Tensor* const input = layers.Activation(kUInt8, {1, 2, 2, 4});
    const auto Add = [&](const qir::Shape& coefficientShape, const std::vector<uint8_t>& values,
                         const qir::Shape& output) {
        return layers.Make<qir::ChannelWiseAddLayer>(output, input,
                                                     Values(coefficientShape, values));
    };
    const qir::Shape output(kUInt8, {1, 2, 2, 4}, 1.0f, 0);
    input->SetShape(qir::Shape(kUInt8, {1, 2, 2, 4}, 0.5f, 7));
    auto* const add = Add(qir::Shape(kUInt8, {4}, 0.25f, 10), {14, 10, 6, 255}, output);
    const ci::CommandInfo& info = Lower(add, input);
    EXPECT_THAT(
        Entries<int32_t>(Fill(ElwChannelWiseHelper::SelectFillerForAdd(kUInt8, info), 20, *add)),
        ElementsAre(1 << 20, 0, -(1 << 20), 245 << 18, 0));

    // A coefficient scale of 2^-60 shifts by 31 + 90 - 31: what is left is the sign.
    auto* const tiny = Add(qir::Shape(kUInt8, {2}, std::ldexp(1.0f, -60), 10), {14, 6}, output);
    EXPECT_THAT(
        Entries<int32_t>(Fill(ElwChannelWiseHelper::SelectFillerForAdd(kUInt8, info), 8, *tiny)),
        ElementsAre(0, -1));
}

TEST_F(StaticTablesTest, AdditionEntriesBeyondThirtyTwoBitsAreCutWithAWarning) {
    // Equal scales, 16-bit: each value is worth 2^30 x 2^12 >> 31 = 2^11, so 2^20 reaches 2^31.
    qir::Tensor* const input = layers.Activation(kInt32, {1, 2, 2, 2});
    auto* const add = layers.Make<qir::ChannelWiseAddLayer>(
        input->GetShape(), input,
        Values(qir::Shape(kInt32, {2}), std::vector<int32_t>{1 << 20, 3}));
    const ci::CommandInfo& info = Lower(add, input);
    const test::LogCapture log;
    EXPECT_THAT(
        Entries<uint32_t>(Fill(ElwChannelWiseHelper::SelectFillerForAdd(kInt32, info), 8, *add)),
        ElementsAre(0x8000'0000u, 3u << 11));
    EXPECT_THAT(log.Lines(),
                ElementsAre("WARNING: Channel-wise addition coefficient table entry exceeds its "
                            "limit."));
}

TEST_F(StaticTablesTest, MultiplyAddAddendsAlignWithTheProduct) {
    // The product's factor 0.5 x 0.5 is 2^30 x 2^-32, the addend's 0.25 too: each addend step
    // is 2^30 >> 31, half a unit, rounded down.
    qir::Tensor* const input = layers.Activation(kInt8, {1, 2, 2, 2});
    input->SetShape(qir::Shape(kInt8, {1, 2, 2, 2}, 0.5f));
    auto* const muladd = layers.Make<qir::ChannelWiseMulAddLayer>(
        qir::Shape(kInt8, {1, 2, 2, 2}, 1.0f), input,
        Values(qir::Shape(kInt8, {2}, 0.5f), std::vector<int8_t>{1, 2}),
        Values(qir::Shape(kInt8, {2}, 0.25f), std::vector<int8_t>{4, -3}));
    const ci::CommandInfo& info = Lower(muladd, input);
    EXPECT_THAT(Entries<int32_t>(Fill(
                    ElwChannelWiseHelper::SelectCoeff2FillerForMulAdd(kInt8, info), 12, *muladd)),
                ElementsAre(2, -2, 0));
    EXPECT_THAT(Fill(ElwChannelWiseHelper::SelectCoeff1FillerForMulAdd(kInt8, info), 4, *muladd),
                ElementsAre(1, 2, 0, 0));
    EXPECT_DEATH(ElwChannelWiseHelper::SelectFillerForAdd(DataType::Boolean, info),
                 " Unsupported data type: Boolean");
}

TEST_F(StaticTablesTest, PReluTablesHoldAMultiplierAndAShiftASlope) {
    qir::Tensor* const input = layers.Activation(kInt8, {1, 2, 2, 3});
    input->SetShape(qir::Shape(kInt8, {1, 2, 2, 3}, 0.5f));
    auto* const prelu = layers.Make<qir::PReluLayer>(
        qir::Shape(kInt8, {1, 2, 2, 3}, 1.0f), input,
        Values(qir::Shape(DataType::Float32, {3}), std::vector<float>{0.6f, 0.25f, 0.0f}));
    const ci::CommandInfo& info = Lower(prelu, input);
    // 0.6f x 0.5 = 0.6f x 2^-1: 0.6f is 10066330 x 2^-24, so its multiplier is 10066330 x 2^7
    // with shift 32, less 11. 0.125 is 2^30 x 2^-33. A slope of 0 has neither.
    EXPECT_THAT(Entries<int32_t>(Fill(PReluHelper::SelectMulTableFiller(kInt8, info), 20, *prelu)),
                ElementsAre(1288490240, 1 << 30, 0, 0, 0));
    EXPECT_THAT(Fill(PReluHelper::SelectShiftTableFiller(kInt8, info), 6, *prelu),
                ElementsAre(21, 22, 0, 0, 0, 0));

    // Half slopes, after a skipped channel.
    const ci::CommandInfo& skipping = Lower(prelu, input, 1);
    EXPECT_THAT(Entries<uint16_t>(Fill(
                    PReluHelper::SelectMulTableFiller(DataType::Float16, skipping), 10, *prelu)),
                ElementsAre(0xEEEE, 0x38CD, 0x3400, 0, 0));
    EXPECT_DEATH(PReluHelper::SelectShiftTableFiller(DataType::Double, info),
                 " Unsupported data type: Double");
}

TEST_F(StaticTablesTest, PReluSlopesAreReadInTheirChannelsQuantisation) {
    qir::Tensor* const input = layers.Activation(kUInt8, {1, 1, 1, 2});
    const float scales[] = {0.5f, 0.25f};
    const float equalScales[] = {0.5f, 0.5f};
    const int32_t offsets[] = {10, 20};
    struct Case {
        qir::Shape alpha;
        std::vector<float> slopes;
    } const kCases[] = {
        // Per tensor: the first scale and zero point for every element.
        {qir::Shape(kUInt8, {2}, 0.5f, 10), {1.0f, 7.0f}},
        {qir::Shape(kUInt8, {2}, qir::QuantParams(scales, offsets)), {1.0f, 1.0f}},
        // Equal scales count as per tensor, so the first zero point serves both.
        {qir::Shape(kUInt8, {2}, qir::QuantParams(equalScales, offsets)), {1.0f, 7.0f}},
        // A symmetric type has no zero point.
        {qir::Shape(kInt8, {2}, qir::QuantParams(scales, offsets)), {6.0f, 6.0f}},
        // An unquantised integer is its own slope.
        {qir::Shape(DataType::Int16, {2}), {12.0f, 24.0f}},
    };
    const std::vector<uint8_t> bytes{12, 24};
    const std::vector<int8_t> signedBytes{12, 24};
    const std::vector<int16_t> halves{12, 24};
    for (const Case& test : kCases) {
        qir::Constant* const alpha = test.alpha.GetDataType() == kUInt8 ? Values(test.alpha, bytes)
                                     : test.alpha.GetDataType() == kInt8
                                         ? Values(test.alpha, signedBytes)
                                         : Values(test.alpha, halves);
        const auto* const prelu = layers.Make<qir::PReluLayer>(input->GetShape(), input, alpha);
        EXPECT_EQ(elw_helper::GetPReluCoeff(*prelu), test.slopes) << test.alpha.GetDataType();
    }
}

struct LutCase {
    DataType input;
    float inputScale;
    int32_t inputZeroPoint;
    float outputScale;
    int32_t outputZeroPoint;
    std::vector<std::pair<size_t, uint32_t>> entries;
};

template <ActMode mode>
void CheckLut(test::KrixLayers& layers, const LutCase& test) {
    qir::Tensor* const input = layers.Activation(test.input, {1, 1, 1, 4});
    input->SetShape(qir::Shape(test.input, {1, 1, 1, 4}, test.inputScale, test.inputZeroPoint));
    const qir::Shape output(test.input, {1, 1, 1, 4}, test.outputScale, test.outputZeroPoint);
    auto* const layer = layers.Make<qir::SigmoidLayer>(output, input);
    std::vector<uint8_t> bytes(1024, kUntouched);
    LutBuilderHelper<mode>::SelectLutBuilder(test.input)(bytes.data(), bytes.size(), *layer);
    const std::vector<uint32_t> table = Entries<uint32_t>(bytes);
    for (const auto& [index, value] : test.entries) {
        EXPECT_EQ(table[index], value) << test.input << " entry " << index;
    }
}

TEST_F(StaticTablesTest, EightBitLookupTablesHoldTheOutputCodeOfEachInputCode) {
    // Sigmoid of x = (i - 128) / 16 in steps of 1/256: 0.5 at the middle, 0 and a clamped 256
    // at the ends.
    CheckLut<ActMode::SIGMOID>(
        layers, {kUInt8, 0.0625f, 128, 1.0f / 256, 0, {{128, 128}, {0, 0}, {255, 255}}});
    // tanh(0) sits at code 3: entry 128 for a symmetric input, entry 0 for an asymmetric one,
    // whose entries follow the input's byte. tanh(-6.4) is 128 steps below.
    CheckLut<ActMode::TANH>(layers, {kInt8, 0.05f, 0, 1.0f / 128, 3, {{128, 3}, {0, 0xFFFFFF83}}});
    CheckLut<ActMode::TANH>(layers,
                            {kAsymInt8, 0.05f, 0, 1.0f / 128, 3, {{0, 3}, {128, 0xFFFFFF83}}});
    // No square root below the code of 0: negative inputs give it. sqrt(4) = 2 is 32 steps.
    CheckLut<ActMode::SQRT>(layers,
                            {kUInt8, 0.0625f, 128, 0.0625f, 5, {{0, 5}, {127, 5}, {192, 37}}});
    // Hard-swish: 0 below -3, (x + 3) x / 6 between, x above 3; 0.25 steps.
    CheckLut<ActMode::HARDSWISH>(
        layers, {kUInt8, 0.25f, 100, 0.25f, 20, {{0, 20}, {100, 20}, {104, 23}, {120, 40}}});
    // 1 / (0 + 2^-23) saturates; 1 / (1 + 2^-23) is 0.99999988, 8 steps of 1/8.
    CheckLut<ActMode::RCP>(layers, {kUInt8, 1.0f, 0, 0.125f, 0, {{0, 255}, {1, 8}, {2, 4}}});
}

TEST_F(StaticTablesTest, SixteenBitLookupTablesHoldSegmentsOfBaseAndSlope) {
    // Reciprocal of x = -128 + i: -1/2 and -1 at i = 126, 127 in steps of 1/256, then the jump
    // to the positive end, which gets no slope.
    CheckLut<ActMode::RCP>(layers, {kInt16,
                                    1.0f / 256,
                                    0,
                                    1.0f / 256,
                                    0,
                                    {{126, 0xFF80'FF80}, {127, 0x0000'FF00}, {129, 0xFF80'0100}}});
    // Hard-swish is x above 3: the last segment runs from 32512 / 2 to the extra sample at
    // 32768 / 2.
    CheckLut<ActMode::HARDSWISH>(layers,
                                 {kInt16, 1.0f / 256, 0, 1.0f / 128, 0, {{255, 0x0080'3F80}}});
}

TEST_F(StaticTablesTest, HalfPrecisionNeedsNoLookupTable) {
    CheckLut<ActMode::SIGMOID>(layers, {DataType::Float16, 1.0f, 0, 1.0f, 0, {{0, 0}, {255, 0}}});
    const qir::Tensor* const table = elw_helper::CreateAuxForActiLut(layers.GetContext());
    EXPECT_EQ(table->GetShape(), qir::Shape(DataType::Int32, {256}));
    EXPECT_EQ(table->GetShape().GetPhysicalSize(), 1024u);
    EXPECT_DEATH(LutBuilderHelper<ActMode::EXP>::SelectLutBuilder(DataType::UInt16),
                 " Unsupported data type: UInt16");
}

}  // namespace
}  // namespace qavren::krix::V1_X
