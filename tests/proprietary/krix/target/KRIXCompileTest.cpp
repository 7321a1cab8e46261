// Convolutions compiled for KRIX through the C interface and run on the functional model, held
// against a brute-force evaluation of the interface's own arithmetic.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Float16.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/zovsys/RizizECompiledResult.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/Environment.h"
#include "tests/proprietary/krix/KrixRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {
namespace {

using ::testing::HasSubstr;

enum class Op { Conv, Depthwise, FullyConnected };

/// One layer: the input [N, H, W, C] (FC: [N, C]), the filter's output channels and extents,
/// strides, explicit padding (left, right, top, bottom) and the depth multiplier.
struct LayerCase {
    // Also the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    Op op;
    Type type;
    // Gives the filter one scale per output channel. The filter is then symmetric Int8 even when
    // the activations are UInt8.
    bool perChannel;
    std::vector<uint32_t> input;
    // Not read for a depthwise layer, whose output channels are the input's times the multiplier;
    // the table gives 0 there.
    uint32_t outputChannels;
    uint32_t kernelH;
    uint32_t kernelW;
    // Applies to both height and width.
    uint32_t stride;
    uint32_t pad[4];
    uint32_t multiplier;
    /// An input zero point; weights and biases come from the seed.
    int32_t inputZeroPoint;
    uint32_t seed;
};

// The input scale and the weight scales are short binary fractions, so their products are exact in
// both float and double. A per-layer bias has scale 0.5 * 0.25 = 0.125.
constexpr float kInputScale = 0.5f;
constexpr float kOutputScale = 0.75f;

/// The same numbers on every machine.
class Random {
public:
    // The arithmetic is unsigned and wraps modulo 2^32, which is what makes the sequence the same
    // everywhere.
    explicit Random(uint32_t seed) : mState(seed * 2654435761u + 12345u) {}
    uint32_t Next() {
        mState = mState * 1664525u + 1013904223u;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // the lowest eight are dropped and 24 bits remain.
        return mState >> 8;
    }
    // Both ends are included: Between(-127, 127) takes the remainder by 255 and adds it to -127.
    int32_t Between(int32_t low, int32_t high) {
        return low + static_cast<int32_t>(Next() % static_cast<uint32_t>(high - low + 1));
    }

private:
    uint32_t mState;
};

size_t ElementSize(Type type) {
    return IsQuantised(type) ? 1 : (type == Type::Half ? 2 : 4);
}

/// A layer's operands as real numbers, and its extents.
struct Layer {
    // One generator supplies the input, then the filter, then the bias, so adding a draw or
    // changing the order changes the values that follow. The layer keeps a reference to the case,
    // which must outlive it.
    explicit Layer(const LayerCase& c) : c(c) {
        Random random(c.seed);
        const bool fc = c.op == Op::FullyConnected;
        batch = c.input[0];
        height = fc ? 1 : c.input[1];
        width = fc ? 1 : c.input[2];
        channels = c.input.back();
        outputChannels = c.op == Op::Depthwise ? channels * c.multiplier : c.outputChannels;
        const uint32_t kh = fc ? 1 : c.kernelH;
        const uint32_t kw = fc ? 1 : c.kernelW;
        // The division rounds down, dropping a last partial step. With height 9, padding 0 and 1,
        // kernel 3 and stride 2 it gives (9 + 0 + 1 - 3) / 2 + 1 = 4. The operands are unsigned,
        // so the kernel must not be larger than the padded extent.
        outHeight = (height + c.pad[2] + c.pad[3] - kh) / c.stride + 1;
        outWidth = (width + c.pad[0] + c.pad[1] - kw) / c.stride + 1;
        const uint32_t filterChannels = c.op == Op::Depthwise ? 1 : channels;
        filter.resize(size_t{outputChannels} * kh * kw * filterChannels);
        input.resize(size_t{batch} * height * width * channels);
        bias.resize(outputChannels);
        // Codes cover the full 256 values of the type: 0 to 255 for UInt8, otherwise -128 to 127.
        const int32_t low = c.type == Type::UInt8 ? 0 : -128;
        for (double& value : input) {
            const int32_t code = random.Between(low, low + 255);
            // A quantised input keeps its code, and Input() turns it into a real number later.
            // Otherwise low is -128 and the value is code / 32, from -4 to 3.96875, which half
            // precision holds exactly.
            value = IsQuantised(c.type) ? code : (code - low - 128) / 32.0;
            inputCodes.push_back(code);
        }
        weightScales.resize(outputChannels, 0.25);
        if (c.perChannel) {
            for (uint32_t k = 0; k < outputChannels; ++k) {
                // Scales cycle through 0.0625, 0.125, 0.1875, 0.25 and 0.3125, so neighbouring
                // channels differ and a scale applied to the wrong channel shows in the output.
                weightScales[k] = 0.0625 * (1 + k % 5);
            }
        }
        // The shapes take floats while the evaluation uses doubles. These scales are exact in
        // both, so the two sides agree.
        for (const double scale : weightScales) {
            filterScales.push_back(static_cast<float>(scale));
            biasScales.push_back(static_cast<float>(kInputScale * scale));
        }
        for (size_t i = 0; i < filter.size(); ++i) {
            // Leaving out -128 keeps the range symmetric. Around the UInt8 zero point 128 the
            // stored codes are then 1 to 255.
            filter[i] = random.Between(-127, 127);
        }
        for (double& value : bias) {
            value = random.Between(-300, 300);
        }
    }

    /// Where weight (k, y, x, channel) lies in the filter's own layout.
    size_t FilterIndex(uint32_t k, uint32_t y, uint32_t x, uint32_t channel) const {
        const uint32_t kw = c.op == Op::FullyConnected ? 1 : c.kernelW;
        const uint32_t kh = c.op == Op::FullyConnected ? 1 : c.kernelH;
        // The depthwise filter is laid out as [1, H, W, output channels], with the output channel
        // varying fastest. It is one channel deep, so `channel` plays no part.
        if (c.op == Op::Depthwise) {
            return (size_t{y} * kw + x) * outputChannels + k;
        }
        // The other filters are laid out as [outputs, H, W, channels]. For a 3 x 3 kernel over 3
        // channels, k = 1, y = 0, x = 2, channel = 1 gives ((1 * 3 + 0) * 3 + 2) * 3 + 1 = 34.
        // With the 1 x 1 extents of a fully connected layer it reduces to k * channels + channel.
        return ((size_t{k} * kh + y) * kw + x) * channels + channel;
    }

    /// The real value of each output, as the interface defines the layer.
    std::vector<double> Evaluate() const {
        // Values are appended with the channel varying fastest, then width, height and batch. That
        // is the order of the output buffer, so ExpectValues can compare by index.
        std::vector<double> outputs;
        const uint32_t kh = c.op == Op::FullyConnected ? 1 : c.kernelH;
        const uint32_t kw = c.op == Op::FullyConnected ? 1 : c.kernelW;
        for (uint32_t n = 0; n < batch; ++n) {
            for (uint32_t oy = 0; oy < outHeight; ++oy) {
                for (uint32_t ox = 0; ox < outWidth; ++ox) {
                    for (uint32_t k = 0; k < outputChannels; ++k) {
                        double sum = Bias(k);
                        // A depthwise output reads a single input channel, and consecutive outputs
                        // share it: with a multiplier of 16, outputs 0 to 15 read channel 0 and
                        // outputs 16 to 31 read channel 1.
                        const uint32_t first = c.op == Op::Depthwise ? k / c.multiplier : 0;
                        const uint32_t count = c.op == Op::Depthwise ? 1 : channels;
                        for (uint32_t y = 0; y < kh; ++y) {
                            for (uint32_t x = 0; x < kw; ++x) {
                                // Signed 64-bit arithmetic lets a position in the top or left
                                // padding come out negative instead of wrapping: output row 0,
                                // kernel row 0 and padding 1 give -1.
                                const int64_t iy = int64_t{oy} * c.stride + y - c.pad[2];
                                const int64_t ix = int64_t{ox} * c.stride + x - c.pad[0];
                                // Padding stands for the real value zero, so skipping it leaves
                                // the sum right whatever the input zero point is. It also keeps
                                // the index below within the input.
                                if (iy < 0 || ix < 0 || iy >= height || ix >= width) {
                                    continue;
                                }
                                for (uint32_t j = 0; j < count; ++j) {
                                    const uint32_t channel = first + j;
                                    const size_t at =
                                        ((size_t{n} * height + iy) * width + ix) * channels +
                                        channel;
                                    sum += Input(at) * Weight(FilterIndex(k, y, x, j));
                                }
                            }
                        }
                        outputs.push_back(sum);
                    }
                }
            }
        }
        return outputs;
    }

    double Input(size_t at) const {
        // With zero point 128, code 130 is 0.5 * (130 - 128) = 1.0.
        return IsQuantised(c.type) ? kInputScale * (input[at] - c.inputZeroPoint) : input[at];
    }
    double Weight(size_t at) const {
        if (!IsQuantised(c.type)) {
            // Unquantised weights lie between -127/128 and 127/128.
            return filter[at] / 128.0;
        }
        // Recovers the output channel from the flat index, undoing FilterIndex. A 5 x 3 x 3 x 3
        // filter has 135 / 5 = 27 weights per output, so index 34 belongs to output 1. In the
        // depthwise layout the channel is the remainder instead.
        const uint32_t k = c.op == Op::Depthwise
                               ? static_cast<uint32_t>(at % outputChannels)
                               : static_cast<uint32_t>(at / (filter.size() / outputChannels));
        // No zero point is subtracted, because the drawn codes are already centred on zero. The
        // 128 of a UInt8 filter belongs only to the shape that Tensors() gives it.
        return weightScales[k] * filter[at];
    }
    double Bias(uint32_t k) const {
        // A quantised bias counts in steps of input scale times weight scale, so it can be added
        // directly to the products: code 8 with a weight scale of 0.25 is 8 * 0.5 * 0.25 = 1.0.
        return IsQuantised(c.type) ? bias[k] * kInputScale * weightScales[k] : bias[k] / 64.0;
    }

    std::vector<uint32_t> OutputDims() const {
        if (c.op == Op::FullyConnected) {
            return {batch, outputChannels};
        }
        return {batch, outHeight, outWidth, outputChannels};
    }

    /// The C model's tensors: input, filter, bias and output, of these values.
    std::vector<TensorSpec> Tensors() const;
    NetworkOperation Operation() const;

    // A reference, not a copy: a Layer must not be built from a temporary case.
    const LayerCase& c;
    uint32_t batch, height, width, channels, outputChannels, outHeight, outWidth;
    std::vector<double> input;
    std::vector<int32_t> inputCodes;
    std::vector<double> filter;
    std::vector<double> bias;
    std::vector<double> weightScales;
    /// The scales of the filter and the bias, which their shapes point to.
    std::vector<float> filterScales;
    std::vector<float> biasScales;
};

/// An activation of the case's type: quantised with `scale` and the zero point as it is stored.
qir::Shape ActivationShape(Type type, const std::vector<uint32_t>& dims, float scale,
                           int32_t zeroPoint) {
    // The scale and zero point are ignored for types that are not quantised.
    if (!IsQuantised(type)) {
        return ShapeOf({dims}, type);
    }
    return qir::Shape(IrType(type), qir::Dimensions(dims), scale, zeroPoint);
}

std::vector<TensorSpec> Layer::Tensors() const {
    const bool quantised = IsQuantised(c.type);
    // These dimensions must match the layouts in FilterIndex, because the weights are passed on in
    // flat order.
    std::vector<uint32_t> filterDims;
    if (c.op == Op::Conv) {
        filterDims = {outputChannels, c.kernelH, c.kernelW, channels};
    } else if (c.op == Op::Depthwise) {
        filterDims = {1, c.kernelH, c.kernelW, outputChannels};
    } else {
        filterDims = {outputChannels, channels};
    }
    const qir::DataType biasType(qir::DataType::Int32, true, false);
    // An asymmetric UInt8 filter holds its codes around the zero point 128.
    qir::Shape filter = ActivationShape(c.type, filterDims, 0.25f, c.type == Type::UInt8 ? 128 : 0);
    // This shape stands for unquantised types only; both quantised branches below replace it with
    // an Int32 one.
    qir::Shape bias = ShapeOf({{outputChannels}}, c.type);
    if (quantised && c.perChannel) {
        // The data type is Int8 whatever the case's type, so a UInt8 case with per-channel scales
        // mixes UInt8 activations with a symmetric Int8 filter.
        filter = qir::Shape(qir::DataType(qir::DataType::Int8, true, false),
                            qir::Dimensions(filterDims), qir::QuantParams(filterScales, {0}));
        bias = qir::Shape(biasType, {outputChannels}, qir::QuantParams(biasScales, {0}));
    } else if (quantised) {
        // Without per-channel scales the entries are all equal, so the first one serves for the
        // whole bias.
        bias = qir::Shape(biasType, {outputChannels}, biasScales[0], 0);
    }
    // Expected() uses the same two zero points; changing them in one place only would shift every
    // expected code.
    const int32_t outputZeroPoint = c.type == Type::UInt8 ? 128 : -3;
    std::vector<double> inputs(input.size());
    // Here `filter` is the local shape, which hides the member vector. Both have the same number
    // of elements.
    std::vector<double> weights(filter.GetDimensions().GetSize());
    std::vector<double> biases(outputChannels);
    for (size_t at = 0; at < inputs.size(); ++at) {
        inputs[at] = Input(at);
    }
    for (size_t at = 0; at < weights.size(); ++at) {
        weights[at] = Weight(at);
    }
    for (uint32_t k = 0; k < outputChannels; ++k) {
        biases[k] = Bias(k);
    }
    // The positions are what Operation() refers to: 0 input, 1 filter, 2 bias, 3 output. The
    // values are real numbers, with the quantisation given by the shape beside them.
    return {{.values = inputs,
             .shape = ActivationShape(c.type, c.input, kInputScale, c.inputZeroPoint)},
            {.constant = true, .values = weights, .shape = filter},
            {.constant = true, .values = biases, .shape = bias},
            {.shape = ActivationShape(c.type, OutputDims(), kOutputScale, outputZeroPoint)}};
}

NetworkOperation Layer::Operation() const {
    std::vector<Scalar> scalars;
    if (c.op != Op::FullyConnected) {
        // The scalars are positional: four paddings, the stride twice, the multiplier for
        // depthwise only, and the fused activation last. DepthwiseMultiplier16 gives 1, 1, 1, 1,
        // 1, 1, 16 and the activation; a fully connected layer has the activation alone.
        scalars.assign(std::begin(c.pad), std::end(c.pad));
        scalars.push_back(static_cast<int32_t>(c.stride));
        scalars.push_back(static_cast<int32_t>(c.stride));
        if (c.op == Op::Depthwise) {
            scalars.push_back(static_cast<int32_t>(c.multiplier));
        }
    }
    scalars.push_back(QAVREN_FUSED_NONE);
    const int32_t code = c.op == Op::Conv        ? QAVREN_CONV_2D
                         : c.op == Op::Depthwise ? QAVREN_DEPTHWISE_CONV_2D
                                                 : QAVREN_FULLY_CONNECTED;
    return {code, {0, 1, 2}, scalars, 3};
}

/// The expected bytes of the output: the real values in the output's type.
std::vector<double> Expected(const Layer& layer) {
    std::vector<double> expected = layer.Evaluate();
    if (!IsQuantised(layer.c.type)) {
        return expected;
    }
    const double zeroPoint = layer.c.type == Type::UInt8 ? 128 : -3;
    const double low = layer.c.type == Type::UInt8 ? 0 : -128;
    for (double& value : expected) {
        // Results are in codes, not real numbers. For UInt8 a value of 10 becomes round(13.33) +
        // 128 = 141, while 200 would become 267 + 128 = 395 and saturates at 255.
        value = std::clamp(std::round(value / kOutputScale) + zeroPoint, low, low + 255);
    }
    return expected;
}

std::vector<double> Decode(const std::vector<uint8_t>& bytes, Type type) {
    std::vector<double> values;
    const size_t size = ElementSize(type);
    // Trailing bytes too few for a whole element are ignored.
    for (size_t i = 0; i + size <= bytes.size(); i += size) {
        // Quantised bytes stay codes, to match what Expected() returns.
        if (type == Type::UInt8) {
            values.push_back(bytes[i]);
        } else if (type == Type::Int8) {
            values.push_back(static_cast<int8_t>(bytes[i]));
        } else if (type == Type::Half) {
            uint16_t bits = 0;
            // Copying the bytes avoids reading them through a pointer of another type, which
            // alignment and aliasing rules forbid.
            std::memcpy(&bits, &bytes[i], 2);
            values.push_back(static_cast<float>(Float16::FromBits(bits)));
        } else {
            float value = 0;
            std::memcpy(&value, &bytes[i], 4);
            values.push_back(value);
        }
    }
    return values;
}

/// One quantisation step; for half, the rounding of the accumulated products.
double Tolerance(Type type, double expected) {
    // For quantised types the unit is one code. Otherwise the fixed 0.02 covers results near zero
    // and the rest grows with size: an expected 25.6 allows 0.02 + 0.1 = 0.12.
    return IsQuantised(type) ? 1.0 : 0.02 + std::abs(expected) / 256;
}

void ExpectValues(const Layer& layer, const std::vector<uint8_t>& bytes) {
    const std::vector<double> expected = Expected(layer);
    const std::vector<double> actual = Decode(bytes, layer.c.type);
    // A failure here leaves only this function; the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The comparison is negated so that a NaN, which fails every ordering, counts as wrong.
        // `wrong` is incremented only on a mismatch, so the first five are printed and the later
        // ones just counted.
        if (!(std::abs(actual[i] - expected[i]) <= Tolerance(layer.c.type, expected[i])) &&
            ++wrong <= 5) {
            ADD_FAILURE() << "output " << i << ": " << actual[i] << ", expected " << expected[i];
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// clang-format off
const LayerCase kCases[] = {
    // name                      op                  type           per-ch  input          K  kh kw s  pad (l r t b)  m  zp   seed
    {"PaddedUInt8ZeroPoint128",  Op::Conv,           Type::UInt8,   false, {1, 7, 6, 3},   5, 3, 3, 1, {1, 1, 1, 1},  1, 128, 1},
    {"StridedInt8ThreeChannels", Op::Conv,           Type::Int8,    false, {1, 9, 9, 8},   3, 3, 3, 2, {0, 1, 0, 1},  1, -5,  2},
    {"PerChannelUInt8",          Op::Conv,           Type::UInt8,   true,  {1, 5, 5, 20},  17, 3, 3, 1, {1, 1, 1, 1}, 1, 100, 3},
    {"PerChannelInt8Pointwise",  Op::Conv,           Type::Int8,    true,  {2, 4, 3, 32},  40, 1, 1, 1, {0, 0, 0, 0}, 1, 7,   4},
    {"HalfOneInputChannel",      Op::Conv,           Type::Half,    false, {1, 6, 5, 1},   4, 1, 1, 1, {0, 0, 0, 0},  1, 0,   5},
    {"Relaxed",                  Op::Conv,           Type::Relaxed, false, {1, 8, 8, 6},   9, 3, 3, 1, {1, 1, 1, 1},  1, 0,   6},
    {"ManyTiles",                Op::Conv,           Type::UInt8,   false, {1, 64, 64, 32}, 48, 3, 3, 1, {1, 1, 1, 1}, 1, 60, 7},
    {"DepthwiseUInt8",           Op::Depthwise,      Type::UInt8,   false, {1, 8, 7, 24},  0, 3, 3, 1, {1, 1, 1, 1},  1, 31,  8},
    {"DepthwisePerChannelInt8",  Op::Depthwise,      Type::Int8,    true,  {1, 9, 9, 16},  0, 3, 3, 2, {1, 1, 1, 1},  1, -20, 9},
    {"DepthwiseMultiplier16",    Op::Depthwise,      Type::UInt8,   false, {1, 6, 6, 2},   0, 3, 3, 1, {1, 1, 1, 1}, 16, 90,  10},
    {"DepthwisePointwiseOneChannel", Op::Depthwise,  Type::UInt8,   false, {1, 5, 5, 1},   0, 1, 1, 1, {0, 0, 0, 0},  1, 77,  15},
    {"DepthwiseHalf",            Op::Depthwise,      Type::Half,    false, {1, 6, 6, 12},  0, 3, 3, 1, {1, 1, 1, 1},  1, 0,   11},
    {"FullyConnectedUInt8",      Op::FullyConnected, Type::UInt8,   false, {1, 40},        10, 1, 1, 1, {0, 0, 0, 0}, 1, 128, 12},
    {"FullyConnectedBatch4Int8", Op::FullyConnected, Type::Int8,    false, {4, 24},        9, 1, 1, 1, {0, 0, 0, 0},  1, 3,   13},
    {"FullyConnectedRelaxed",    Op::FullyConnected, Type::Relaxed, false, {2, 16},        5, 1, 1, 1, {0, 0, 0, 0},  1, 0,   14},
    // A pointwise convolution of three rows, which a fully connected command cannot take as it is.
    {"FullyConnectedLikeBatch3", Op::Conv,           Type::Int8,    false, {3, 1, 1, 32},  16, 1, 1, 1, {0, 0, 0, 0}, 1, -3,  16},
    {"FullyConnectedLikeBatch5", Op::Conv,           Type::UInt8,   true,  {5, 1, 1, 24},  8, 1, 1, 1, {0, 0, 0, 0},  1, 140, 17},
};
// clang-format on

class KRIXCompile : public ::testing::TestWithParam<LayerCase> {};

TEST_P(KRIXCompile, RunsOnTheAcceleratorWithTheInterfacesValues) {
    const Layer layer(GetParam());
    const Model model(layer.Tensors(), {layer.Operation()}, layer.c.type);
    ASSERT_EQ(model.finished, 0);
    const Compilation compilation(model.Get(), {.everyDevice = true});
    ASSERT_EQ(compilation.result, 0) << compilation.log;
    EXPECT_THAT(compilation.log, HasSubstr("Target: KRIX_1_7e"));
    // The whole layer has to end up in one accelerator step.
    EXPECT_EQ(VerifiedSteps(compilation).size(), 1u);

    const size_t outputSize = Expected(layer).size() * ElementSize(layer.c.type);
    // A quantised layer alone may read and write the caller's buffers only; converted types
    // pass through device buffers between the steps.
    size_t poisoned = 0;
    const std::vector<uint8_t> output = RunOnce(compilation, model.Inputs(), outputSize, &poisoned);
    if (!IsQuantised(layer.c.type)) {
        EXPECT_GT(poisoned, 0u);
    }
    ExpectValues(layer, output);
    // A second run over what the first left gives the same bytes.
    EXPECT_EQ(RunOnce(compilation, model.Inputs(), outputSize), output);
}

INSTANTIATE_TEST_SUITE_P(Layers, KRIXCompile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An output whose channels fill no whole granule is stored in its plain layout by the
// accelerator itself, with no relayout on the virtual machine after it.
TEST(KRIXCompilePlan, AStepStoresAnOutputOfPartialGranulesInItsPlainLayout) {
    const LayerCase cases[] = {
        {"UInt8",
         Op::Conv,
         Type::UInt8,
         false,
         {1, 4, 4, 16},
         20,
         1,
         1,
         1,
         {0, 0, 0, 0},
         1,
         90,
         21},
        {"Int8", Op::Conv, Type::Int8, false, {1, 3, 5, 16}, 20, 1, 1, 1, {0, 0, 0, 0}, 1, -4, 22},
    };
    for (const LayerCase& c : cases) {
        const Layer layer(c);
        const Model model(layer.Tensors(), {layer.Operation()}, c.type);
        ASSERT_EQ(model.finished, 0);
        const Compilation compilation(model.Get(), {.everyDevice = true});
        ASSERT_EQ(compilation.result, 0) << compilation.log;
        // The text runs from the heading to the blank line after the list, so a second target in
        // the execution order would break the match.
        EXPECT_THAT(compilation.log,
                    HasSubstr("TargetExecutionOrder: \nINFO:  └ KRIX_1_7e\nINFO: \n"))
            << compilation.log;
        ASSERT_EQ(VerifiedSteps(compilation).size(), 1u);
        const size_t outputSize = Expected(layer).size() * ElementSize(c.type);
        ExpectValues(layer, RunOnce(compilation, model.Inputs(), outputSize));
    }
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes
// unchanged.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(KRIXCompileStored, TwoCompilesOfOneModelGiveTheSameCommandsAndStaticData) {
    // Picked by position: index 6 is ManyTiles, the largest plane in the table. Inserting a case
    // before it would change which layer is compiled here.
    const Layer layer(kCases[6]);
    const Model model(layer.Tensors(), {layer.Operation()}, layer.c.type);
    const Compilation first(model.Get(), {.everyDevice = true, .options = ""});
    const Compilation second(model.Get(), {.everyDevice = true, .options = ""});
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(second.result, 0);
    // Called for the checks it makes; its result is not needed.
    VerifiedSteps(first);
    VerifiedSteps(second);
    const std::string bytes = StepBytes(first);
    // Without a lower bound, two empty results would pass as equal.
    EXPECT_GT(bytes.size(), 448u);
    EXPECT_TRUE(StepBytes(second) == bytes);
}

/// A chain of `count` 3x3 convolutions of 16 channels that keep a 16 x 16 plane.
std::pair<std::vector<TensorSpec>, std::vector<NetworkOperation>> ConvolutionChain(uint32_t count) {
    // Padding 1 and stride 1 keep the extent: (16 + 1 + 1 - 3) / 1 + 1 = 16. That is what lets one
    // layer's output serve as the next one's input.
    const std::vector<uint32_t> plane = {1, 16, 16, 16};
    std::vector<TensorSpec> tensors = {{plane, 3}};
    std::vector<NetworkOperation> operations;
    for (uint32_t layer = 0; layer < count; ++layer) {
        // Filter scales alternate between 0.0078125 and 0.00390625, so neighbouring layers are not
        // copies of each other.
        const float filterScale = 0.0078125f / static_cast<float>(1 + layer % 2);
        // The bias scale needs the scale of the tensor being read: kScale for the graph's input,
        // which is declared without one, and 0.0625 for the output of an earlier layer.
        const float inputScale = layer == 0 ? kScale : 0.0625f;
        // The index the filter is about to get. Layer 0 has filter 1, bias 2 and output 3; layer 1
        // has 4, 5 and 6, and reads first - 1 = 3.
        const auto first = static_cast<uint32_t>(tensors.size());
        tensors.push_back({{16, 3, 3, 16}, 5 - static_cast<int32_t>(layer % 8), filterScale, true});
        tensors.push_back({{16}, 0, inputScale * filterScale, true, true});
        tensors.push_back({plane, -4 + static_cast<int32_t>(layer % 8), 0.0625f});
        // Each reads the result before it, the first the input.
        operations.push_back({QAVREN_CONV_2D,
                              {first - 1, first, first + 1},
                              {1, 1, 1, 1, 1, 1, QAVREN_FUSED_NONE},
                              first + 2});
    }
    return {tensors, operations};
}

TEST(KRIXCompileStored, CompilesInTwoThreadsGiveWhatACompileAloneGives) {
    // Enough commands that each compile tiles them on the worker pool; what one compile learns
    // for its own targets must neither reach the other nor race with it.
    const auto [tensors, operations] = ConvolutionChain(14);
    const Model alone(tensors, operations, Type::UInt8);
    // Compiled before the threads start, so its bytes come from a compile with no other beside it.
    const Compilation reference(alone.Get(), {.options = ""});
    ASSERT_EQ(reference.result, 0);
    // Makes sure the chain really yields enough commands for the test to mean something.
    ASSERT_GE(VerifiedSteps(reference).front().size(), 12u);
    const std::string bytes = StepBytes(reference);
    // Each thread gets its own model, built from the same description, so the two compiles share
    // no model object.
    const Model firstModel(tensors, operations, Type::UInt8);
    const Model secondModel(tensors, operations, Type::UInt8);
    const QavrenDevice* device = KrixDevice();
    std::array<QavrenCompilation*, 2> handles{};
    // Starting at -1 means a result that was never written cannot pass for success. The threads
    // write to different elements, so no lock is needed.
    std::array<int, 2> results = {-1, -1};
    const auto compile = [&](size_t index, const Model& model) {
        QavrenCompilation_createForDevices(model.Get(), &device, 1, &handles[index]);
        // The empty string matches the options of the reference compile; with other options the
        // bytes could not be expected to agree.
        QavrenCompilation_setOptimizationString(handles[index], "");
        results[index] = QavrenCompilation_finish(handles[index]);
    };
    // std::thread copies its arguments, so std::cref is needed to pass the models by reference.
    // They stay alive until both joins below.
    std::thread first(compile, 0, std::cref(firstModel));
    std::thread second(compile, 1, std::cref(secondModel));
    first.join();
    second.join();
    // The handles are wrapped before the results are asserted, so an early return on failure does
    // not leave them bare.
    const Compilation firstCompiled(handles[0]);
    const Compilation secondCompiled(handles[1]);
    ASSERT_EQ(results, (std::array<int, 2>{0, 0}));
    EXPECT_TRUE(StepBytes(firstCompiled) == bytes);
    EXPECT_TRUE(StepBytes(secondCompiled) == bytes);
}

// Holds the scratch directory's path for the child process. Its presence also selects which half
// of the test below runs.
constexpr const char* kStoredVariable = "QAVREN_TEST_KRIX_STORED";

TEST(KRIXCompileStored, ABlobAndACacheRestoreInAFreshProcessToTheSameOutputBytes) {
    const Layer layer(kCases[2]);
    const Model model(layer.Tensors(), {layer.Operation()}, layer.c.type);
    // The count of values is also the count of bytes, because case 2 is UInt8.
    const size_t outputSize = Expected(layer).size();
    // The same token is given when the cache is written and when it is read back.
    const std::array<uint8_t, 32> token{7};
    // The child's half. It rebuilds the model from the same seed, so it feeds the same inputs as
    // the parent, and takes the compiled form once from the blob and once from the cache.
    if (const char* stored = std::getenv(kStoredVariable)) {
        ASSERT_TRUE(InChildProcess());
        const std::string directory = stored;
        const std::string blob = ReadFile(directory + "/blob");
        const std::string expected = ReadFile(directory + "/output");
        QavrenModel* restoredModel = nullptr;
        QavrenCompilation* restored = nullptr;
        ASSERT_EQ(QavrenModel_restoreFromCompiledNetwork(&restoredModel, &restored, blob.data(),
                                                         blob.size()),
                  0);
        {
            // The inner scope ends this compilation before the model restored along with it is
            // freed.
            const Compilation fromBlob(restored);
            EXPECT_EQ(VerifiedSteps(fromBlob).size(), 1u);
            const std::vector<uint8_t> output = RunOnce(fromBlob, model.Inputs(), outputSize);
            // The bytes must match exactly; the tolerance of ExpectValues would hide a difference
            // between stored and fresh results.
            EXPECT_EQ(std::string(output.begin(), output.end()), expected);
        }
        QavrenModel_free(restoredModel);

        QavrenCompilation* cached = nullptr;
        ASSERT_EQ(QavrenCompilation_create(model.Get(), &cached), 0);
        // Caching has to be set up before finish, the call that compiles or restores.
        ASSERT_EQ(QavrenCompilation_setCaching(cached, directory.c_str(), token.data()), 0);
        const LogCapture log;
        ASSERT_EQ(QavrenCompilation_finish(cached), 0);
        const Compilation fromCache(cached);
        EXPECT_EQ(VerifiedSteps(fromCache).size(), 1u);
        const std::vector<uint8_t> output = RunOnce(fromCache, model.Inputs(), outputSize);
        EXPECT_EQ(std::string(output.begin(), output.end()), expected);
        // Keeps the child out of the parent's half, which would compile again and start over.
        return;
    }
    // Declared outside the block so that the files are still there when the child reads them.
    const ScratchDirectory directory;
    {
        QavrenCompilation* cached = nullptr;
        ASSERT_EQ(QavrenCompilation_create(model.Get(), &cached), 0);
        ASSERT_EQ(QavrenCompilation_setCaching(cached, directory.Path().c_str(), token.data()), 0);
        ASSERT_EQ(QavrenCompilation_finish(cached), 0);
        const Compilation compiled(cached);
        VerifiedSteps(compiled);
        directory.Write("blob", compiled.Blob());
        const std::vector<uint8_t> output = RunOnce(compiled, model.Inputs(), outputSize);
        // The output is held against the brute-force values here, so the child's byte comparison
        // is with a result that has itself been checked.
        ExpectValues(layer, output);
        directory.Write("output", std::string(output.begin(), output.end()));
    }
    // Set before the call below, because the child finds its half of the test through this
    // variable. InChildProcess() gives false in the parent and true in the child.
    const ScopedEnv child(kStoredVariable, directory.Path());
    EXPECT_FALSE(InChildProcess());
}

}  // namespace
}  // namespace qavren::test
