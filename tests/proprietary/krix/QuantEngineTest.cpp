/*
 * Checks how a convolution's quantisation is encoded, both as constants that QuantEngineImpl
 * writes into Command fields and as per-channel tables that the quant_table functions fill. The
 * fixture builds small convolutions and lowers them to the CommandInfo the engine reads, while the
 * table functions take the layer itself. Expected multipliers and shifts largely come from
 * conv_rqu, so those tests fix where values land and how they are adjusted, not how they are
 * derived. Add tables are compared with sums written out in the test or computed by DirectEntry.
 * Several buffers start as 0xEE, so that bytes left unwritten can be told from zeros.
 */
#include "qavren/proprietary/krix/codegen/QuantEngine.h"

#include <cstring>
#include <limits>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/proprietary/krix/arith/ConvRequant.h"
#include "qavren/proprietary/krix/codegen/Engine.h"
#include "qavren/proprietary/krix/command/Command.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "tests/proprietary/krix/KrixLayers.h"

namespace qavren::krix::V1_X {
namespace {

using qir::DataType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The choice between these two types decides the weight zero point in the multiply table: a kAsym8
// shape with zero point 3 yields 3, while a kSym8 shape yields 0 even if it carries 5.
const DataType kSym8(DataType::Int8, true);
const DataType kAsym8(DataType::UInt8, true, true);

class QuantEngineTest : public ::testing::Test {
protected:
    // Makes a convolution with unit stride, no padding and a zero bias. If weights is given, it
    // becomes the filter and the weight shape is ignored; otherwise a filter of that shape is
    // filled with 1.0. The default bias has two entries, to match the two output channels used
    // with it, and has no scales per channel, which matters to the multiplier table.
    qir::Conv2DLayer* Conv(const qir::Shape& input, const qir::Shape& weight,
                           const qir::Shape& output, const qir::Constant* weights = nullptr,
                           const qir::Shape& bias = qir::Shape(DataType::Int32, {2})) {
        qir::Tensor* const tensor = layers.GetContext().CreateTensor<qir::Auxiliary>(input);
        qir::Tensor* const filter = weights != nullptr
                                        ? const_cast<qir::Constant*>(weights)
                                        : qir::Constant::Create(layers.GetContext(), weight, 1.0f);
        return layers.Make<qir::Conv2DLayer>(output, tensor, filter,
                                             qir::Constant::Create(layers.GetContext(), bias, 0.0f),
                                             NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    }

    ci::CommandInfo& Lower(qir::Conv2DLayer* conv) {
        return *builder.LowerQIR(conv, conv->GetInput());
    }

    // builder is constructed from the context of layers and from list, and members are initialised
    // in declaration order, so it has to follow both.
    test::KrixLayers layers;
    ci::CommandInfoList list{compiler::TargetId::KRIX_2_1};
    ci::CIBuilder builder{layers.GetContext(), list};
    Command command;
};

TEST_F(QuantEngineTest, EncodesShiftsInFiveBitsAndASignLessTheAccumulatorsShift) {
    ci::CommandInfo& info =
        Lower(Conv(qir::Shape(kSym8, {1, 4, 4, 8}, 0.5f), qir::Shape(kSym8, {2, 1, 1, 8}, 0.25f),
                   qir::Shape(kSym8, {1, 4, 4, 2}, 0.5f)));
    QuantEngineImpl engine(command, info);
    // The shift is split into its low five bits and a separate sign: -3 & 31 = 29 with sign 1. The
    // addend keeps its low byte, so -2 becomes 0xFE.
    engine.EncodeRequantize(0x4000'0000, -3, -2, true);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquShiftConst), 29u);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquShiftConst2), 1u);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquAddConst), 0xFEu);
    EXPECT_EQ(command.GetRegister(RegId::Conv2Param), 0x4000'0000u);

    // The engine was built before this change and still sees it, so it reads the accumulator's
    // shift from info while encoding. The encoded shift is 5 - 2 = 3, which is positive and clears
    // the sign.
    info.mAcc40BitShift = 2;
    engine.EncodeRequantize(0, 5, 0, true);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquShiftConst), 3u);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquShiftConst2), 0u);

    // Dequantising takes the accumulator's shift off too.
    Command dequantized;
    // The shift becomes 1 - 2 = -1, which is 31 in five bits with sign 1. The exponent bias is
    // stored unchanged. With the last argument false, the multiplier 7 does not reach Conv2Param.
    QuantEngineImpl(dequantized, info).EncodeDequantize(7, 100, 1, false);
    EXPECT_EQ(dequantized.Get(RegFieldId::ConvRquShiftConst), 31u);
    EXPECT_EQ(dequantized.Get(RegFieldId::ConvRquShiftConst2), 1u);
    EXPECT_EQ(dequantized.Get(RegFieldId::ConvRquFpExpBias), 100u);
    EXPECT_EQ(dequantized.GetRegister(RegId::Conv2Param), 0u);
}

TEST_F(QuantEngineTest, RequantisesPerTensorInTheCommandAndPerChannelInTables) {
    const qir::Shape input(kAsym8, {1, 4, 4, 8}, 0.5f, 128);
    const qir::Shape output(kAsym8, {1, 4, 4, 2}, 0.25f, 3);
    {
        Engine<QuantEngineImpl> engine(
            command, Lower(Conv(input, qir::Shape(kAsym8, {2, 1, 1, 8}, 0.25f, 5), output)));
    }
    // The same scales go through conv_rqu directly: input 0.5, weight 0.25, output 0.25 and output
    // zero point 3. The fields must hold these results cut to their widths, five bits for the
    // shift and eight for the addend, and the weight's zero point 5 goes to ConvQuantMulConst.
    const auto [multiplier, shift, addend] =
        conv_rqu::RequantI2I(compiler::TargetId::KRIX_2_1, kAsym8, 0.5f, 0.25f, 0.25f, 3).Get();
    EXPECT_EQ(command.Get(RegFieldId::ConvAccSatEn), 1u);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquMulConst), static_cast<uint32_t>(multiplier));
    EXPECT_EQ(command.Get(RegFieldId::ConvRquShiftConst), static_cast<uint32_t>(shift) & 31);
    EXPECT_EQ(command.Get(RegFieldId::ConvRquAddConst), static_cast<uint32_t>(addend) & 0xFF);
    EXPECT_EQ(command.Get(RegFieldId::ConvQuantMulConst), 5u);

    const float scales[] = {0.5f, 0.75f};
    const qir::Shape perChannel(kSym8, {2, 1, 1, 8}, qir::QuantParams(scales));
    Command channelwise;
    { Engine<QuantEngineImpl> engine(channelwise, Lower(Conv(input, perChannel, output))); }
    // One constant cannot serve both filters, as their ratios differ: 0.5 x 0.5 / 0.25 = 1 and 0.5
    // x 0.75 / 0.25 = 1.5. Multiplier, shift and sign are therefore 0 in the command. The addend
    // stays there, because the output has a single zero point for all channels.
    EXPECT_EQ(channelwise.GetRegister(RegId::Conv2Param), 0u);
    EXPECT_EQ(channelwise.Get(RegFieldId::ConvRquShiftConst), 0u);
    EXPECT_EQ(channelwise.Get(RegFieldId::ConvRquShiftConst2), 0u);
    EXPECT_EQ(channelwise.Get(RegFieldId::ConvQuantMulConst), 0u);
    EXPECT_EQ(channelwise.Get(RegFieldId::ConvRquAddConst), static_cast<uint32_t>(addend) & 0xFF);
}

TEST_F(QuantEngineTest, ZeroPointTablesFollowTheWeightsOffsets) {
    const qir::Shape input(kAsym8, {1, 4, 4, 8}, 0.5f, 128);
    const qir::Shape output(kAsym8, {1, 4, 4, 2}, 0.25f);
    const int32_t offsets[] = {1, 2};
    const float scales[] = {0.5f, 0.5f};
    struct Case {
        qir::Shape weight;
        std::vector<uint8_t> table;
    } const kCases[] = {
        {qir::Shape(kAsym8, {2, 1, 1, 8}, 0.5f, 3), {3, 3, 3, 3}},
        {qir::Shape(kSym8, {2, 1, 1, 8}, 0.5f, 5), {0, 0, 0, 0}},
        // Channels past the weight's own, grown to a whole block, are 0.
        {qir::Shape(kAsym8, {2, 1, 1, 8}, qir::QuantParams(scales, offsets)), {1, 2, 0, 0}},
    };
    // The table has four entries for two channels. A zero point per tensor fills all four, while
    // zero points per channel fill the first two and leave zeros after them; the 0xEE prefill
    // proves that these zeros are written.
    for (const Case& test : kCases) {
        std::vector<uint8_t> table(4, 0xEE);
        quant_table::ComputeMulQTable(table.data(), table.size(),
                                      *Conv(input, test.weight, output));
        EXPECT_EQ(table, test.table);
    }
}

TEST_F(QuantEngineTest, PerChannelDequantisingShiftsMakeUpForTheSharedExponent) {
    const qir::Shape input(kSym8, {1, 4, 4, 8}, 0.75f);
    const float scales[] = {0.5f, 0.75f};
    const qir::Shape weight(kSym8, {2, 1, 1, 8}, qir::QuantParams(scales));
    const qir::Shape bias(DataType(DataType::Int32, true), {2}, qir::QuantParams(scales));
    qir::Conv2DLayer* const conv =
        Conv(input, weight, qir::Shape(DataType::Float32, {1, 4, 4, 2}), nullptr, bias);

    // Each rule holds a multiplier, an exponent bias and a shift, in that order. The command has a
    // single field for the exponent bias, so channel 0's is shared and the other channels must
    // correct for it in their shifts.
    std::array<std::array<int32_t, 3>, 2> rules;
    for (size_t k = 0; k < 2; ++k) {
        rules[k] = conv_rqu::RequantI2F(compiler::TargetId::KRIX_2_1, DataType::Float32, 0.75f,
                                        scales[k], 0.75f, false)
                       .Get();
    }
    std::vector<uint8_t> shifts(4, 0xEE);
    quant_table::ComputeRquShiftQTable(shifts.data(), shifts.size(), *conv,
                                       compiler::TargetId::KRIX_2_1, 1);
    // Channel 1 adds the difference between channel 0's exponent and its own to its shift. If the
    // exponents were 100 and 98, its shift would grow by 2. The 1 taken off both entries is the
    // accumulator's shift, passed as the last argument above.
    EXPECT_THAT(
        shifts,
        ElementsAre(static_cast<uint8_t>(rules[0][2] - 1),
                    static_cast<uint8_t>(rules[1][2] + rules[0][1] - rules[1][1] - 1), 0, 0));
    std::vector<uint8_t> multipliers(12, 0xEE);
    // A size of 10 bytes has room for two whole 4-byte multipliers. The last two bytes within the
    // size and the two beyond it must keep 0xEE, so no partial entry is written.
    quant_table::ComputeRquMulQTable(multipliers.data(), 10, *conv, compiler::TargetId::KRIX_2_1);
    std::vector<uint8_t> expected(12, 0xEE);
    std::memcpy(&expected[0], &rules[0][0], 4);
    std::memcpy(&expected[4], &rules[1][0], 4);
    EXPECT_EQ(multipliers, expected);

    // With a bias quantised per tensor, every entry takes channel 0's scale.
    qir::Conv2DLayer* const perTensorBias =
        Conv(input, weight, qir::Shape(DataType::Float32, {1, 4, 4, 2}));
    quant_table::ComputeRquMulQTable(multipliers.data(), 8, *perTensorBias,
                                     compiler::TargetId::KRIX_2_1);
    // Only bytes 4 to 7 of the expectation change, from channel 1's multiplier to channel 0's. The
    // tail still holds 0xEE from the first call.
    std::memcpy(&expected[4], &rules[0][0], 4);
    EXPECT_EQ(multipliers, expected);
}

TEST_F(QuantEngineTest, AddTablesCorrectTheBiasForTheInputZeroPoint) {
    const qir::Shape input(kAsym8, {1, 1, 2, 1}, 0.5f, 128);
    const uint8_t weights[] = {1, 2};
    const qir::Constant* weight =
        qir::Constant::Create(layers.GetContext(), qir::Shape(kAsym8, {1, 1, 2, 1}), weights);
    const int32_t biasValue = 10;
    qir::Conv2DLayer* const conv = layers.Make<qir::Conv2DLayer>(
        qir::Shape(kAsym8, {1, 1, 1, 1}), layers.GetContext().CreateTensor<qir::Auxiliary>(input),
        const_cast<qir::Constant*>(weight),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {1}), &biasValue),
        NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    int32_t entry = 0;
    quant_table::ComputeTableForConv(reinterpret_cast<uint8_t*>(&entry), *conv, *weight);
    // The sum of (x - 128) * (w - 0) splits into a part that depends on the input and -128 times
    // the sum of the weights. The second part is constant, so it is folded into the bias: 10 - 128
    // - 256 = -374.
    EXPECT_EQ(entry, 10 + 128 * (0 - 1) + 128 * (0 - 2));

    // Sums past 32 bits keep their low 32.
    const qir::Shape wide(DataType(DataType::Int16, true), {1, 1, 1, 1}, 1.0f, 100000);
    std::vector<int16_t> many(3 * 3 * 64, -30000);
    const qir::Constant* large = qir::Constant::Create(
        layers.GetContext(), qir::Shape(DataType(DataType::Int16, true), {1, 3, 3, 64}),
        many.data());
    qir::Conv2DLayer* const overflowing = layers.Make<qir::Conv2DLayer>(
        qir::Shape(DataType(DataType::Int16, true), {1, 1, 1, 1}),
        layers.GetContext().CreateTensor<qir::Auxiliary>(wide), const_cast<qir::Constant*>(large),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {1}), 0.0f),
        NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    quant_table::ComputeTableForConv(reinterpret_cast<uint8_t*>(&entry), *overflowing, *large);
    // The weights are negative and their zero point is 0, so each of the 576 terms adds 100000 x
    // 30000. The total of 1728000000000 needs 64 bits, hence the int64_t on the first factor; its
    // low 32 bits are 1423147008.
    const int64_t exact = int64_t{100000} * 30000 * 576;
    EXPECT_EQ(entry, static_cast<int32_t>(static_cast<uint32_t>(exact)));

    // Depthwise: channel c sums the weights c, c + C, ...
    const uint8_t depthwise[] = {1, 2, 3, 4};  // [1, 1, 2, 2]
    const qir::Constant* dwWeight = qir::Constant::Create(
        layers.GetContext(), qir::Shape(kAsym8, {1, 1, 2, 2}, 1.0f, 1), depthwise);
    const int32_t biases[] = {0, 5};
    auto* const dw = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(kAsym8, {1, 1, 1, 2}),
        layers.GetContext().CreateTensor<qir::Auxiliary>(qir::Shape(kAsym8, {1, 1, 2, 2}, 1.0f, 2)),
        const_cast<qir::Constant*>(dwWeight),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {2}), biases),
        NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    int32_t entries[2] = {};
    quant_table::ComputeTableForDepthwiseConv2D(reinterpret_cast<uint8_t*>(entries), *dw,
                                                *dwWeight);
    // Channel 0 takes weights 1 and 3, channel 1 takes 2 and 4, so the entries are 0 - 4 = -4 and
    // 5 - 2 - 6 = -3. Summing neighbouring weights instead would give -2 and -5.
    EXPECT_THAT(entries, ElementsAre(2 * (1 - 1) + 2 * (1 - 3), 5 + 2 * (1 - 2) + 2 * (1 - 4)));
}

TEST_F(QuantEngineTest, AddTablesTruncateFloatWeightsSaturatedAt64Bits) {
    // NaN counts as 0, 2.7 as 2 and 1e30 as the highest 64-bit value, so that the weights sum
    // to 2^63 + 1 in 64 bits: the entry is 3 x (0 - (2^63 + 1)), of which the low 32 bits are -3.
    const float weights[] = {std::numeric_limits<float>::quiet_NaN(), 2.7f, 1e30f};
    const qir::Constant* weight = qir::Constant::Create(
        layers.GetContext(), qir::Shape(DataType::Float32, {1, 1, 3, 1}), weights);
    const qir::Shape input(kAsym8, {1, 1, 3, 1}, 0.5f, 3);
    qir::Conv2DLayer* const conv = layers.Make<qir::Conv2DLayer>(
        qir::Shape(kAsym8, {1, 1, 1, 1}), layers.GetContext().CreateTensor<qir::Auxiliary>(input),
        const_cast<qir::Constant*>(weight),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {1}), 0.0f),
        NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    int32_t entry = 0;
    quant_table::ComputeTableForConv(reinterpret_cast<uint8_t*>(&entry), *conv, *weight);
    EXPECT_EQ(entry, -3);
}

/// The add-table entry of `count` weights at `first`, `stride` apart, summed one by one as the
/// entry means it: the bias less the input zero point times each weight's distance from its zero
/// point, kept to the low 32 bits.
int32_t DirectEntry(const std::vector<int32_t>& weights, uint64_t first, uint64_t stride,
                    uint64_t count, int64_t zeroPoint, int64_t inputZeroPoint, int32_t bias) {
    // The sum is kept in 64 bits and cut once at the end. The casts through unsigned types drop
    // the high bits by modular arithmetic, which gives the same low 32 bits as wrapping at each
    // step.
    int64_t sum = bias;
    for (uint64_t index = 0; index < count; ++index) {
        sum += inputZeroPoint * (zeroPoint - weights[first + index * stride]);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

TEST_F(QuantEngineTest, AddTablesSumLongFiltersOfExtremeBytes) {
    // 576 weights, each at the end of its byte's range: sums in 8 bits would overflow.
    struct Case {
        DataType type;
        int32_t weight;
    };
    // The entries are 200 x (3 - 255) x 576 = -29030400, 200 x (3 + 128) x 576 = 15091200 and 200
    // x (3 - 127) x 576 = -14284800. The zero point 3 counts for the symmetric type here too.
    const Case kCases[] = {{kAsym8, 255}, {kSym8, -128}, {kSym8, 127}};
    for (const Case& testCase : kCases) {
        const std::vector<int32_t> values(3 * 3 * 64, testCase.weight);
        std::vector<uint8_t> bytes;
        for (const int32_t value : values) {
            // The cast keeps the bit pattern, so -128 is stored as 0x80. The table code must read
            // it back as signed or unsigned according to the weight's type.
            bytes.push_back(static_cast<uint8_t>(value));
        }
        const qir::Constant* weight = qir::Constant::Create(
            layers.GetContext(), qir::Shape(testCase.type, {1, 3, 3, 64}, 1.0f, 3), bytes.data());
        const qir::Shape input(kAsym8, {1, 3, 3, 64}, 0.5f, 200);
        qir::Conv2DLayer* const conv = layers.Make<qir::Conv2DLayer>(
            qir::Shape(kAsym8, {1, 1, 1, 1}),
            layers.GetContext().CreateTensor<qir::Auxiliary>(input),
            const_cast<qir::Constant*>(weight),
            qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {1}), 0.0f),
            NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
        int32_t entry = 0;
        quant_table::ComputeTableForConv(reinterpret_cast<uint8_t*>(&entry), *conv, *weight);
        EXPECT_EQ(entry, DirectEntry(values, 0, 1, values.size(), 3, 200, 0)) << testCase.weight;
    }
}

TEST_F(QuantEngineTest, AddTablesOfManyFiltersAndChannelsSumEachOnesOwnWeights) {
    // Three filters of 2 x 2 x 3 against zero points per output channel, of which the third
    // has none, and a depthwise filter of four channels behind one zero point.
    std::vector<int32_t> values(3 * 2 * 2 * 3);
    std::vector<uint8_t> weights;
    for (size_t index = 0; index < values.size(); ++index) {
        // 53 is odd, so the 36 values are all different modulo 256. A sum over the wrong filter or
        // with the wrong stride is then unlikely to match by chance.
        values[index] = static_cast<int32_t>((index * 53 + 17) % 256);
        weights.push_back(static_cast<uint8_t>(values[index]));
    }
    const int32_t offsets[] = {10, 200};
    const float scales[] = {0.5f, 0.25f};
    const qir::Constant* weight = qir::Constant::Create(
        layers.GetContext(), qir::Shape(kAsym8, {3, 2, 2, 3}, qir::QuantParams(scales, offsets)),
        weights.data());
    const int32_t biases[] = {-7, 1 << 30, 40};
    const qir::Shape input(kAsym8, {1, 2, 2, 3}, 0.5f, 131);
    qir::Conv2DLayer* const conv = layers.Make<qir::Conv2DLayer>(
        qir::Shape(kAsym8, {1, 1, 1, 3}), layers.GetContext().CreateTensor<qir::Auxiliary>(input),
        const_cast<qir::Constant*>(weight),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {3}), biases),
        NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    int32_t entries[3] = {};
    quant_table::ComputeTableForConv(reinterpret_cast<uint8_t*>(entries), *conv, *weight);
    // Each filter has 2 x 2 x 3 = 12 weights in a row, so the second starts at index 12. The third
    // has no zero point among the two offsets, and its entry is 0, without even its bias of 40.
    EXPECT_THAT(entries, ElementsAre(DirectEntry(values, 0, 1, 12, 10, 131, -7),
                                     DirectEntry(values, 12, 1, 12, 200, 131, 1 << 30), 0));

    // Depthwise [1, 2, 2, 4]: channel c's weights are c, c + 4, c + 8, c + 12.
    const std::vector<int32_t> depthwise(values.begin(), values.begin() + 16);
    const qir::Constant* dwWeight = qir::Constant::Create(
        layers.GetContext(), qir::Shape(kAsym8, {1, 2, 2, 4}, 1.0f, 77), weights.data());
    const int32_t dwBiases[] = {1, 2, 3, 4};
    auto* const dw = layers.Make<qir::DepthwiseConv2DLayer>(
        qir::Shape(kAsym8, {1, 1, 1, 4}),
        layers.GetContext().CreateTensor<qir::Auxiliary>(qir::Shape(kAsym8, {1, 2, 2, 2}, 1.0f, 9)),
        const_cast<qir::Constant*>(dwWeight),
        qir::Constant::Create(layers.GetContext(), qir::Shape(DataType::Int32, {4}), dwBiases),
        NNSize{1, 1}, NNPadding{}, NNSize{1, 1});
    int32_t dwEntries[4] = {};
    quant_table::ComputeTableForDepthwiseConv2D(reinterpret_cast<uint8_t*>(dwEntries), *dw,
                                                *dwWeight);
    for (uint64_t c = 0; c < 4; ++c) {
        // The entries follow the filter's four channels, not the input's two. The stride of 4
        // steps from one position of the plane to the next within a channel.
        EXPECT_EQ(dwEntries[c], DirectEntry(depthwise, c, 4, 4, 77, 9, dwBiases[c])) << c;
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X
