// Convolutions through the accelerator model, against a plain loop over the unpacked filter:
// every mode and layout, the data types that reach them, odd channel counts and batches.

#include "tests/host/krix/FilterPacking.h"
#include "tests/host/krix/ModelHarness.h"

#include "qavren/common/Float16.h"

#include <cmath>
#include <random>

#include <gmock/gmock.h>

namespace qavren::test::model {
namespace {

// Computes each convolution twice from the same generated data: in doubles with Accumulate, and by
// running a register command with RunCommands. ConvolutionRun::Build prepares both in an order
// that matters: output shape, zero points, input, weights and bias, accumulators, then multipliers
// and shifts chosen from the largest accumulator, expected codes, and last the packed filter,
// tables and command fields. Output runs a copy of that command on a fresh output buffer, so a
// test can change fields through Command first or run twice. The tests compare Output with
// Expected or check the error text. Mode values go unchanged into the ConvFunc field, so they
// cannot be renumbered freely.
enum Mode : uint32_t {
    kConv = 1,
    kDepthwise = 2,
    kConnected = 3,
    kDilated = 4,
    kTranspose = 5,
    kMany = 6
};

struct ConvCase {
    const char* name;
    Mode mode;
    Packing packing;
    Type input;
    Type output;
    Shape shape;       ///< the input; for fully connected commands n is the number of rows
    uint32_t outputs;  ///< filters; depthwise: the multiplier
    uint32_t kernel;
    uint32_t stride;
    uint32_t pad;  ///< top and left; bottom and right are one less
    // Only 1, 2 and 4 have a code in Build, which sends the base-two logarithm; another value
    // would reach the command as undilated.
    uint32_t dilation;
    // Lanes in front of the real channels of each stored input pixel. Depthwise commands count
    // them in InputWtKSize too.
    uint32_t invalidC;
    // Sends zero points, multipliers and shifts as tables with one entry per output channel,
    // instead of single constants.
    bool perChannel;
    bool compressed;
};

// The vectors hold one entry per output channel. For integer data the output is outputZero +
// round(acc * multiplier * 2^(-31 - shift)): multiplier 2^30 with shift 12 scales by 2^-13.
struct Quantisation {
    int64_t inputZero = 0;
    std::vector<int64_t> weightZero;
    std::vector<int64_t> multiplier;
    std::vector<int64_t> shift;
    int64_t outputZero = 0;
    uint32_t exponentBias = 0;
};

// For these modes ConvCase::outputs is a multiplier, each output reads one input channel, and the
// plain filter is laid out [ky][kx][output] instead of [output][ky][kx][channel].
bool IsDepthwise(Mode mode) {
    return mode == kDepthwise || mode == kMany;
}

// Integers pass through int64_t because converting a negative double straight to an unsigned type
// is undefined. This way -7 becomes 0xFFF9, its low 16 bits in two's complement.
uint16_t Bits(double value, Type type) {
    return type == Type::Half ? Float16(static_cast<float>(value)).GetBits()
                              : static_cast<uint16_t>(static_cast<int64_t>(value));
}

// The convolution as the network means it, on codes minus their zero points, with a filter in
// its own orientation: transpose convolutions scatter each input pixel over the output.
std::vector<double> Accumulate(const ConvCase& test, const Shape& out, const std::vector<double>& x,
                               const std::vector<double>& w, const Quantisation& q,
                               const std::vector<double>& bias) {
    // A fully connected command's rows are the pixels of one image.
    const Shape in = test.mode == kConnected ? Shape{1, 1, test.shape.n, test.shape.c} : test.shape;
    const uint32_t k = test.mode == kConnected ? 1 : test.kernel;
    const uint32_t inputs = IsDepthwise(test.mode) ? 1 : in.c;
    std::vector<double> acc(out.Count());
    // Uses the unrotated, unpacked layout. In a depthwise filter with k = 3 and 17 outputs, ky =
    // 1, kx = 2, o = 4 gives (1 * 3 + 2) * 17 + 4 = 89; c plays no part there.
    auto weight = [&](uint32_t o, uint32_t ky, uint32_t kx, uint32_t c) {
        const double zero = q.weightZero.empty() ? 0.0 : static_cast<double>(q.weightZero[o]);
        const size_t index = IsDepthwise(test.mode) ? (size_t{ky} * k + kx) * out.c + o
                                                    : ((size_t{o} * k + ky) * k + kx) * inputs + c;
        return w[index] - zero;
    };
    auto input = [&](uint32_t b, uint32_t y, uint32_t xx, uint32_t c) {
        return x[in.Index(b, y, xx, c)] - static_cast<double>(q.inputZero);
    };
    // Channels vary fastest in the output, so i % out.c is the output channel. The bias has to be
    // in place first, as both branches below only add to it.
    for (size_t i = 0; i < acc.size(); ++i) {
        acc[i] = bias[i % out.c];
    }
    for (uint32_t b = 0; b < out.n; ++b) {
        if (test.mode == kTranspose) {
            for (uint32_t y = 0; y < in.h; ++y) {
                for (uint32_t xx = 0; xx < in.w; ++xx) {
                    for (uint32_t ky = 0; ky < k; ++ky) {
                        for (uint32_t kx = 0; kx < k; ++kx) {
                            // Signed 64-bit arithmetic lets positions before the edge come out
                            // negative and be skipped; in 32-bit unsigned arithmetic they would
                            // wrap. With stride 2 and pad 1, y = 0 and ky = 0 give -1, while y = 1
                            // and ky = 2 give 3.
                            const int64_t oy = int64_t{y} * test.stride + ky - test.pad;
                            const int64_t ox = int64_t{xx} * test.stride + kx - test.pad;
                            if (oy < 0 || ox < 0 || oy >= out.h || ox >= out.w) {
                                continue;
                            }
                            for (uint32_t o = 0; o < out.c; ++o) {
                                for (uint32_t c = 0; c < in.c; ++c) {
                                    acc[out.Index(b, static_cast<uint32_t>(oy),
                                                  static_cast<uint32_t>(ox), o)] +=
                                        input(b, y, xx, c) * weight(o, ky, kx, c);
                                }
                            }
                        }
                    }
                }
            }
            continue;
        }
        for (uint32_t oy = 0; oy < out.h; ++oy) {
            for (uint32_t ox = 0; ox < out.w; ++ox) {
                for (uint32_t o = 0; o < out.c; ++o) {
                    double sum = 0.0;
                    for (uint32_t ky = 0; ky < k; ++ky) {
                        for (uint32_t kx = 0; kx < k; ++kx) {
                            const int64_t y =
                                int64_t{oy} * test.stride - test.pad + ky * test.dilation;
                            const int64_t xx =
                                int64_t{ox} * test.stride - test.pad + kx * test.dilation;
                            // Skipping a position outside the image equals padding with the input
                            // zero point, since a code minus its zero point is then 0. Build sets
                            // ConvPadValue to match for UInt8 data.
                            if (y < 0 || xx < 0 || y >= in.h || xx >= in.w) {
                                continue;
                            }
                            for (uint32_t c = 0; c < inputs; ++c) {
                                // With a multiplier of 16 and two input channels, outputs 0 to 15
                                // read channel 0 and outputs 16 to 31 read channel 1.
                                const uint32_t channel =
                                    IsDepthwise(test.mode) ? o / test.outputs : c;
                                sum += input(b, static_cast<uint32_t>(y), static_cast<uint32_t>(xx),
                                             channel) *
                                       weight(o, ky, kx, c);
                            }
                        }
                    }
                    acc[out.Index(b, oy, ox, o)] += sum;
                }
            }
        }
    }
    return acc;
}

// Owns the memory, command and expected output of one case. The case itself is kept by reference,
// so it must outlive the run.
class ConvolutionRun {
public:
    /// With a real `scale` the requantisation takes the multiplier nearest to it, and the
    /// expected output is the exact product of the accumulator and the scale.
    /// With an `accumulatorShift` the sums are shifted right by it before the add table, which
    /// then holds the bias shifted alike.
    explicit ConvolutionRun(const ConvCase& test, double scale = 0.0, int accumulatorShift = 0)
        : mTest(test), mScale(scale), mAccumulatorShift(accumulatorShift) {
        Build();
    }

    // Works on a copy of the command, so the zero point change and the output address do not carry
    // over to the next call. zeroShift alters the command only; Expected stays as built. The mask
    // keeps the low byte: -20 + 1 = -19 is sent as 0xED.
    std::vector<double> Output(int zeroShift = 0) {
        CommandBuilder command = mCommand;
        if (zeroShift != 0) {
            command.Set(F::ConvRquAddConst,
                        static_cast<uint32_t>(mQuant.outputZero + zeroShift) & 0xFF);
        }
        // Allocated after Build has placed the input, filter and tables, and anew on each call. It
        // replaces the address 0 that Build gave as a placeholder.
        const uint32_t out = mMemory.Allocate(mOut.Count() * Traits(mTest.output).size);
        command.Set(F::OutputActiAddr, out);
        mError = RunCommands(mMemory, {command});
        return mMemory.ReadValues(out, mOut.Count(), mTest.output);
    }

    // Describes the latest Output call only, and is empty when that run was accepted.
    const std::string& Error() const { return mError; }
    const std::vector<double>& Expected() const { return mExpected; }
    // Gives the command itself, not a copy: changes made here affect every later Output call, but
    // not the expected values.
    CommandBuilder& Command() { return mCommand; }

private:
    void Build();

    const ConvCase& mTest;
    double mScale;
    int mAccumulatorShift;
    TestMemory mMemory;
    CommandBuilder mCommand;
    Shape mOut;
    Quantisation mQuant;
    std::vector<double> mExpected;
    std::string mError;
};

void ConvolutionRun::Build() {
    const ConvCase& t = mTest;
    const Shape& in = t.shape;
    const bool half = t.input == Type::Half;
    const bool connected = t.mode == kConnected;
    const uint32_t k = connected ? 1 : t.kernel;
    const uint32_t outputs = IsDepthwise(t.mode) ? in.c * t.outputs : t.outputs;
    const uint32_t inputs = IsDepthwise(t.mode) ? 1 : in.c;
    // Seeded from the shape, so that a case gets the same bias on every run and a failure can be
    // repeated.
    std::mt19937 random(outputs * 31 + in.c);

    if (connected) {
        // The rows of a fully connected command become the width of a single output image, the
        // same view that Accumulate takes of the input.
        mOut = {1, 1, in.n, outputs};
    } else if (t.mode == kTranspose) {
        // The stretched input is padded by k - 1 - pad before and one less after.
        const uint32_t before = k - 1 - t.pad;
        // The comparison guards the unsigned subtraction when there is no padding. For k = 3,
        // stride 2, pad 1 and height 3: before = 1, pads = 1 + 0, and the height is 2 * 2 + 1 + 1
        // - 3 + 1 = 4.
        const uint32_t pads = before + (before > 0 ? before - 1 : 0);
        mOut = {in.n, (in.h - 1) * t.stride + 1 + pads - k + 1,
                (in.w - 1) * t.stride + 1 + pads - k + 1, outputs};
    } else {
        // The span is the extent a dilated kernel covers: k = 3 with dilation 2 covers 5 pixels.
        // With pad 2 the pads add up to 2 + 1 = 3, so a height of 7 gives (7 + 3 - 5) / 1 + 1 = 6.
        const uint32_t span = (k - 1) * t.dilation + 1;
        const uint32_t pads = t.pad + (t.pad > 0 ? t.pad - 1 : 0);
        mOut = {in.n, (in.h + pads - span) / t.stride + 1, (in.w + pads - span) / t.stride + 1,
                outputs};
    }

    // Quantisation: an input zero point for asymmetric data, weight zero points per channel or
    // per tensor, multipliers and shifts that spread the outputs over their range.
    if (t.input == Type::UInt8) {
        mQuant.inputZero = 120;
    } else if (t.input == Type::AsymInt8) {
        mQuant.inputZero = -7;
    }
    // Asymmetric signed input goes with plain Int8 weights, whose zero point is 0. Only UInt8
    // filters have a nonzero one, 128 for the whole tensor or 100 to 139 by output channel.
    const Type weightType = t.input == Type::AsymInt8 ? Type::Int8 : t.input;
    for (uint32_t o = 0; o < outputs; ++o) {
        const int64_t zero = t.input == Type::UInt8 ? (t.perChannel ? 100 + o % 40 : 128) : 0;
        mQuant.weightZero.push_back(zero);
    }

    const std::vector<double> x = Codes(in.Count() + 0, t.input, 11);
    const size_t taps = size_t{k} * k * inputs;
    std::vector<double> w = Codes(outputs * taps, weightType, 13);
    // Some weights sit on their zero point: those read nothing. Compressed filters repeat one
    // weight often, so that the fill word is not zero.
    for (size_t i = 0; i < w.size(); ++i) {
        if (i % 5 == 0) {
            w[i] = half ? 0.0 : static_cast<double>(mQuant.weightZero[i / taps % outputs]);
        } else if (t.compressed && i % 5 < 4) {
            // In each group of five weights a compressed filter gets three equal to 3 and keeps
            // one generated code, so repeats and varied values both occur.
            w[i] = 3.0;
        }
    }
    std::vector<double> bias(outputs);
    for (double& b : bias) {
        b = half ? std::uniform_real_distribution<double>(-1.0, 1.0)(random)
                 : std::uniform_int_distribution<int>(-3000, 3000)(random);
        // The half add table stores floats, so the reference must use the bias after the same
        // narrowing.
        if (half) {
            b = static_cast<float>(b);
        }
        // Makes the bias a multiple of 2^mAccumulatorShift, so that shifting it right for the add
        // table loses nothing. With a shift of 3, 1234 becomes 154.25, then 154, then 1232.
        b = std::ldexp(std::round(std::ldexp(b, -mAccumulatorShift)), mAccumulatorShift);
    }
    const std::vector<double> acc = Accumulate(t, mOut, x, w, mQuant, bias);

    // Starting at 1 keeps the logarithm below finite even if every accumulator is 0.
    double largest = 1.0;
    for (const double a : acc) {
        largest = std::fmax(largest, std::fabs(a));
    }
    const bool halfOut = t.output == Type::Half;
    // For integer input and half output the formula below multiplies by 2^(13 - shift). A range of
    // 4 therefore puts the largest result near 4 * 2^13 = 32768, and rounding the shift raises it
    // to about 46341 at most, below the half maximum of 65504.
    const double range = halfOut ? 4.0 : Traits(t.output).maximum;
    for (uint32_t o = 0; o < outputs; ++o) {
        if (mScale != 0.0) {
            const Multiplier nearest = Decompose(mScale);
            mQuant.multiplier.push_back(nearest.multiplier);
            // The formula for the expected output already contains 31 bits of right shift, so
            // stored shifts count from there.
            mQuant.shift.push_back(nearest.shift - 31);
            continue;
        }
        // The base is 2^30, one half once 31 bits are shifted out. The per-channel step adds at
        // most 63 * 7919 * 1024 = 510870528, which keeps the multiplier below 2^31.
        mQuant.multiplier.push_back(1073741824 +
                                    (t.perChannel ? int64_t{o % 64} * 7919 * 1024 : 0));
        // An accumulator of 1000000 for UInt8 gives log2(1000000 / 255) = 11.9, so shift 12 and
        // scale 2^-13: the code lies 122 from the zero point. The floor of -1 means a scale of 1
        // with the base multiplier, so small sums are not magnified by the shift. Per-channel
        // cases halve the scale of odd channels once more.
        mQuant.shift.push_back(std::max<int64_t>(-1, std::lround(std::log2(largest / range))) +
                               (t.perChannel ? o % 2 : 0));
    }
    mQuant.outputZero = t.output == Type::UInt8 ? 100 : t.output == Type::AsymInt8 ? -20 : 0;

    // The expected output, from the accumulators.
    for (size_t i = 0; i < acc.size(); ++i) {
        const uint32_t o = static_cast<uint32_t>(i % outputs);
        const double multiplier = static_cast<double>(mQuant.multiplier[o]);
        double value;
        if (mScale != 0.0) {
            // Uses the real scale rather than the chosen multiplier, so the comparison also covers
            // the error of approximating the scale.
            value = static_cast<double>(mQuant.outputZero) + std::round(acc[i] * mScale);
        } else if (!half && !halfOut) {
            // Rounding comes before the zero point is added, as std::round takes ties away from
            // zero. A product of -2.5 with zero point 100 gives 97; rounding the sum 97.5 would
            // give 98.
            value = mQuant.outputZero +
                    std::round(acc[i] *
                               std::ldexp(multiplier, -31 - static_cast<int>(mQuant.shift[o])));
        } else if (!half) {
            // The bias chosen here is written to ConvRquFpExpBias at the end of Build, so it and
            // the exponent in the next line must change together.
            mQuant.exponentBias = 40;
            value = acc[i] * std::ldexp(multiplier, 40 - 57 - static_cast<int>(mQuant.shift[o]));
        } else if (!halfOut) {
            mQuant.exponentBias = 150;
            // The base multiplier 2^30 times 2^-30 is 1, so half sums are rounded to codes
            // unscaled. The shift takes no part in this formula.
            value = mQuant.outputZero + std::round(acc[i] * std::ldexp(multiplier, 120 - 150));
        } else {
            value = acc[i];
        }
        mExpected.push_back(Quantise(value, t.output));
    }

    // The filter as the accelerator keeps it: transpose convolutions rotated, then packed.
    PlainFilter filter;
    // A depthwise filter is passed on as one filter whose inputs are all the outputs, which
    // matches its [ky][kx][output] order in w.
    filter.outputs = IsDepthwise(t.mode) ? 1 : outputs;
    filter.height = k;
    filter.width = k;
    filter.inputs = IsDepthwise(t.mode) ? outputs : inputs;
    filter.elementSize = Traits(weightType).size;
    filter.zeroPoint = static_cast<uint16_t>(mQuant.weightZero[0]);
    filter.bits.resize(w.size());
    for (uint32_t o = 0; o < outputs; ++o) {
        for (uint32_t ky = 0; ky < k; ++ky) {
            for (uint32_t kx = 0; kx < k; ++kx) {
                for (uint32_t c = 0; c < inputs; ++c) {
                    // Scattering puts input y at oy = y * stride + ky - pad. Gathering from the
                    // stretched input, padded by k - 1 - pad, meets the same pair at kernel row k
                    // - 1 - ky, hence the turn by 180 degrees. For k = 3 the packed corner (0, 0)
                    // comes from (2, 2).
                    const uint32_t fy = t.mode == kTranspose ? k - 1 - ky : ky;
                    const uint32_t fx = t.mode == kTranspose ? k - 1 - kx : kx;
                    const size_t from = IsDepthwise(t.mode)
                                            ? (size_t{fy} * k + fx) * outputs + o
                                            : ((size_t{o} * k + fy) * k + fx) * inputs + c;
                    const size_t to = IsDepthwise(t.mode)
                                          ? (size_t{ky} * k + kx) * outputs + o
                                          : ((size_t{o} * k + ky) * k + kx) * inputs + c;
                    filter.bits[to] = Bits(w[from], weightType);
                }
            }
        }
    }
    const PackedFilter packed = Pack(filter, t.packing, t.invalidC, t.outputs, t.compressed);

    // The command.
    const Shape stored{in.n, in.h, in.w, in.c + t.invalidC};
    // Every lane starts at the input zero point, and the real channels are then written behind the
    // invalid ones. With 3 channels and 1 invalid lane, x[7] goes to 7 / 3 * 4 + 1 + 7 % 3 = 10.
    std::vector<double> lanes(stored.Count(), static_cast<double>(mQuant.inputZero));
    for (size_t i = 0; i < x.size(); ++i) {
        lanes[i / in.c * stored.c + t.invalidC + i % in.c] = x[i];
    }
    CommandBuilder& c = mCommand;
    c.Input(mMemory.Values(lanes, t.input), in, t.input, t.invalidC);
    c.Output(0, mOut, t.output).ConvTypes(t.input, t.output).Set(F::CblFunc, 1);
    c.Set(F::ConvFunc, t.mode).Set(F::PackedWeightPitchSize, packed.pitch);
    if (connected) {
        c.Set(F::InputActiNSize, in.n).Set(F::TileCntBatch, 1).Set(F::TileCntS, 1);
    } else {
        c.Set(F::InputWtFhSize, k).Set(F::InputWtFwSize, k);
        // A transpose convolution runs as a stride 1 convolution over a stretched input. Its
        // stride goes to the DconvDrate fields as the number of gaps between pixels, so stride 2
        // is sent as 1.
        c.Set(F::ConvStrideW, t.mode == kTranspose ? 1 : t.stride);
        c.Set(F::ConvStrideH, t.mode == kTranspose ? 1 : t.stride);
        // Must agree with the padding used for mOut above, or the command and its output shape
        // would contradict each other.
        const uint32_t pad = t.mode == kTranspose ? k - 1 - t.pad : t.pad;
        c.Set(F::ConvPadTop, pad).Set(F::ConvPadLeft, pad);
        c.Set(F::ConvPadBottom, pad - (pad > 0 ? 1 : 0))
            .Set(F::ConvPadRight, pad - (pad > 0 ? 1 : 0));
        const uint32_t log = t.dilation == 4 ? 2 : t.dilation == 2 ? 1 : 0;
        c.Set(F::ConvDrateX, log).Set(F::ConvDrateY, log);
        if (t.mode == kTranspose) {
            c.Set(F::DconvDrateW, t.stride - 1).Set(F::DconvDrateH, t.stride - 1);
        }
    }
    c.Set(F::InputWtKSize, outputs + (IsDepthwise(t.mode) ? t.invalidC : 0));
    c.Set(F::InputWtCSize, IsDepthwise(t.mode) ? 1 : inputs);
    if (t.packing == Packing::FewOutputs) {
        // This has to follow the general stride settings, because it replaces them: stride 1 is
        // sent as 4 across and 2 down.
        c.Set(F::Blk0Cfg, 10).Set(F::ConvStrideW, t.stride * 4).Set(F::ConvStrideH, t.stride * 2);
    }
    if (t.input == Type::UInt8) {
        // The add table removes the zero point's share for every tap, padded ones included.
        // Padding must therefore hold the zero point for its contribution to cancel to 0.
        c.Set(F::ConvPadValue, static_cast<uint32_t>(mQuant.inputZero));
    }
    if (t.compressed) {
        const CompressedFilter compressed = Compress(packed);
        c.Set(F::InputWtAddr, mMemory.Bytes(compressed.blocks));
        c.Set(F::CblWdecHdAddr, mMemory.Bytes(compressed.header));
        c.Set(F::CblWdecEn, 1).Set(F::CblWdecFillDat, compressed.fill);
    } else {
        c.Set(F::InputWtAddr, mMemory.Bytes(packed.bytes));
    }

    // The add table holds the bias and the input zero point's share of every filter.
    std::vector<int64_t> add(outputs);
    std::vector<float> halfAdd(outputs);
    // Since (x - zx) * (w - zw) = x * (w - zw) - zx * (w - zw), the second term is the same for
    // all pixels and can move into the table. With bias 500, zx = 120 and weights that sum to 6
    // the entry is 500 - 720 = -220. The unrotated w serves transpose filters too, as turning a
    // filter does not change its sum.
    for (uint32_t o = 0; o < outputs; ++o) {
        double weights = 0.0;
        for (size_t i = 0; i < taps; ++i) {
            const size_t index = IsDepthwise(t.mode) ? i * outputs + o : o * taps + i;
            weights += w[index] - static_cast<double>(mQuant.weightZero[o]);
        }
        add[o] = static_cast<int64_t>(bias[o] - static_cast<double>(mQuant.inputZero) * weights) >>
                 mAccumulatorShift;
        // Half input has zero point 0, so the bias alone is enough.
        halfAdd[o] = static_cast<float>(bias[o]);
    }
    c.Set(F::CfgConvAddUpd, 1);
    c.Set(F::ConvAddConstAddr, half ? mMemory.Floats(halfAdd) : mMemory.Integers(add, 4));
    // The tables take the shifts as they are; only the branch below takes off mAccumulatorShift. A
    // run with an accumulator shift therefore needs a case with perChannel false.
    if (t.perChannel) {
        c.Set(F::ConvRquConstChannelwiseEn, 1).Set(F::CfgConvMulUpd, 1);
        c.Set(F::CfgRquMulUpd, 1).Set(F::CfgRquShiftUpd, 1);
        c.Set(F::ConvMulConstAddr, mMemory.Integers(mQuant.weightZero, 1));
        c.Set(F::ConvRquMulConstAddr, mMemory.Integers(mQuant.multiplier, 4));
        c.Set(F::ConvRquShiftConstAddr, mMemory.Integers(mQuant.shift, 1));
    } else {
        // The sums arrive already shifted by mAccumulatorShift, so that much less remains to do.
        // The result is a six-bit two's complement number split over two fields: -1 is 0x3F, sent
        // as 0x1F and 1.
        const auto shift = static_cast<uint32_t>(mQuant.shift[0] - mAccumulatorShift) & 0x3F;
        c.Set(F::ConvQuantMulConst, static_cast<uint32_t>(mQuant.weightZero[0]) & 0xFF);
        c.Set(F::ConvRquMulConst, static_cast<uint32_t>(mQuant.multiplier[0]));
        c.Set(F::ConvRquShiftConst, shift & 0x1F).Set(F::ConvRquShiftConst2, shift >> 5);
    }
    if (mAccumulatorShift != 0) {
        c.Set(F::ConvAcc40BEn, 1)
            .Set(F::ConvAcc40BShift, static_cast<uint32_t>(mAccumulatorShift - 1));
    }
    c.Set(F::ConvRquAddConst, static_cast<uint32_t>(mQuant.outputZero) & 0xFF);
    c.Set(F::ConvRquFpExpBias, mQuant.exponentBias);
}

// clang-format off
const ConvCase kCases[] = {
    // name            mode        packing                  input           output          shape         K   k  s  p  d  f  perCh  compr
    {"conv u8 c1",     kConv,      Packing::Convolution,    Type::UInt8,    Type::UInt8,    {1, 5, 6, 1},  3, 3, 1, 1, 1, 0, false, false},
    {"conv u8 c3 f1",  kConv,      Packing::Convolution,    Type::UInt8,    Type::UInt8,    {2, 4, 5, 3}, 17, 3, 2, 1, 1, 1, true,  false},
    {"conv i8 c17",    kConv,      Packing::Convolution,    Type::Int8,     Type::Int8,     {1, 5, 4, 17}, 24, 3, 1, 1, 1, 2, false, false},
    {"conv a8 c24",    kConv,      Packing::Convolution,    Type::AsymInt8, Type::AsymInt8, {2, 3, 3, 24}, 5, 1, 1, 0, 1, 0, false, false},
    {"conv i16 c3",    kConv,      Packing::Convolution,    Type::Int16,    Type::Int16,    {1, 4, 4, 3},  17, 3, 1, 1, 1, 1, false, false},
    {"conv f16 c17",   kConv,      Packing::Convolution,    Type::Half,     Type::Half,     {2, 3, 4, 17}, 3, 3, 1, 1, 1, 0, false, false},
    {"conv u8 to f16", kConv,      Packing::Convolution,    Type::UInt8,    Type::Half,     {1, 3, 3, 3},  4, 3, 1, 1, 1, 0, false, false},
    {"conv f16 to u8", kConv,      Packing::Convolution,    Type::Half,     Type::UInt8,    {1, 3, 3, 3},  4, 3, 1, 1, 1, 0, false, false},
    {"conv compressed",kConv,      Packing::Convolution,    Type::UInt8,    Type::UInt8,    {1, 4, 4, 17}, 20, 3, 1, 1, 1, 0, false, true},
    {"few outputs",    kConv,      Packing::FewOutputs,     Type::UInt8,    Type::UInt8,    {1, 4, 8, 3},  3, 3, 1, 1, 1, 1, false, false},
    {"few outputs i16",kConv,      Packing::FewOutputs,     Type::Int16,    Type::Int16,    {2, 4, 8, 1},  8, 3, 1, 1, 1, 0, false, false},
    {"dilated",        kDilated,   Packing::Convolution,    Type::Int8,     Type::Int8,     {1, 7, 7, 3},  4, 3, 1, 2, 2, 0, false, false},
    {"dilated by 4",   kDilated,   Packing::Convolution,    Type::UInt8,    Type::UInt8,    {1, 9, 9, 1},  2, 2, 1, 0, 4, 0, true,  false},
    {"transpose",      kTranspose, Packing::Convolution,    Type::UInt8,    Type::UInt8,    {1, 3, 4, 3},  5, 3, 2, 1, 1, 0, false, false},
    {"transpose i16",  kTranspose, Packing::Convolution,    Type::Int16,    Type::Int16,    {2, 2, 3, 17}, 3, 3, 2, 0, 1, 0, false, false},
    {"depthwise c1",   kDepthwise, Packing::Depthwise,      Type::UInt8,    Type::UInt8,    {1, 5, 5, 1},  1, 3, 1, 1, 1, 0, false, false},
    {"depthwise c17",  kDepthwise, Packing::Depthwise,      Type::UInt8,    Type::UInt8,    {2, 4, 5, 17}, 1, 3, 2, 1, 1, 3, true,  false},
    {"depthwise comp", kDepthwise, Packing::Depthwise,      Type::UInt8,    Type::UInt8,    {1, 4, 4, 24}, 1, 3, 1, 1, 1, 3, false, true},
    {"depthwise i16",  kDepthwise, Packing::Depthwise,      Type::Int16,    Type::Int16,    {1, 4, 4, 24}, 1, 3, 1, 1, 1, 2, false, false},
    {"depthwise f16",  kDepthwise, Packing::Depthwise,      Type::Half,     Type::Half,     {1, 3, 4, 3},  1, 3, 1, 1, 1, 0, false, false},
    {"multiplier 16",  kMany,      Packing::DepthwiseMany,  Type::Int8,     Type::Int8,     {1, 3, 3, 2},  16, 3, 1, 1, 1, 0, false, false},
    {"multiplier comp",kMany,      Packing::DepthwiseMany,  Type::Int8,     Type::Int8,     {1, 2, 3, 4},  16, 1, 1, 0, 1, 0, false, true},
    {"multiplier 32",  kMany,      Packing::DepthwiseMany,  Type::Int16,    Type::Int16,    {2, 3, 3, 3},  32, 1, 1, 0, 1, 0, false, false},
    {"connected",      kConnected, Packing::Connected,      Type::UInt8,    Type::UInt8,    {1, 1, 1, 17}, 70, 1, 1, 0, 1, 0, false, false},
    {"connected f1",   kConnected, Packing::Connected,      Type::Int8,     Type::Int8,     {1, 1, 1, 3}, 600, 1, 1, 0, 1, 1, true,  false},
    {"connected 4",    kConnected, Packing::ConnectedBatch, Type::UInt8,    Type::UInt8,    {4, 1, 1, 24}, 65, 1, 1, 0, 1, 0, false, false},
    {"connected i16",  kConnected, Packing::ConnectedBatch, Type::Int16,    Type::Int16,    {2, 1, 1, 17}, 3, 1, 1, 0, 1, 0, false, false},
    {"connected f16",  kConnected, Packing::Connected,      Type::Half,     Type::Half,     {1, 1, 1, 24}, 5, 1, 1, 0, 1, 0, false, false},
};
// clang-format on

TEST(KrixModelConvolution, MatchesThePlainConvolutionInEveryModeAndLayout) {
    for (const ConvCase& test : kCases) {
        ConvolutionRun run(test);
        const std::vector<double> output = run.Output();
        // A refused command ends the whole test here, so later cases do not run.
        ASSERT_EQ(run.Error(), "") << test.name;
        const std::vector<double>& expected = run.Expected();
        size_t differing = 0;
        for (size_t i = 0; i < output.size(); ++i) {
            // Half values have 10 stored fraction bits, so 1/1024 of the value is about one step:
            // 8.0 may be off by 0.0078. The constant covers results near 0. Integer codes must
            // match exactly.
            const double tolerance =
                test.output == Type::Half ? std::fabs(expected[i]) / 1024.0 + 1e-6 : 0.0;
            if (std::fabs(output[i] - expected[i]) > tolerance) {
                ++differing;
                // Prints the first three differences of a case only, while the count covers them
                // all.
                if (differing < 4) {
                    ADD_FAILURE() << test.name << " at " << i << ": " << output[i] << " for "
                                  << expected[i];
                }
            }
        }
        EXPECT_EQ(differing, 0u) << test.name;
    }
}

TEST(KrixModelConvolution, RequantisesToTheCodeOfTheExactScale) {
    // A 3 x 3 convolution of 24 channels into 24, at a scale the multiplier only approximates.
    const ConvCase test = {"exact",     kConv,       Packing::Convolution,
                           Type::UInt8, Type::UInt8, {2, 9, 9, 24},
                           24,          3,           1,
                           1,           1,           0,
                           false,       false};
    ConvolutionRun run(test, 0.000173);
    const std::vector<double> output = run.Output();
    ASSERT_EQ(run.Error(), "");
    size_t off = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        // This reports outputs more than one code away individually. Those off by one show up only
        // in the total below, which must still be 0.
        EXPECT_NEAR(output[i], run.Expected()[i], 1.0) << i;
        off += output[i] != run.Expected()[i] ? 1 : 0;
    }
    EXPECT_EQ(off, 0u) << "of " << output.size();
}

TEST(KrixModelConvolution, ShiftsWideAccumulatorsBeforeTheAddTable) {
    // Sixteen-bit sums that would overflow 32 bits, shifted by 3 and requantised 3 bits less.
    const ConvCase test = {"wide",      kConv,       Packing::Convolution,
                           Type::Int16, Type::Int16, {1, 4, 4, 17},
                           3,           3,           1,
                           1,           1,           0,
                           false,       false};
    // A scale of 0 keeps the multiplier and shift that Build derives from the data. The shift of 3
    // then changes the command in three places: add table, requantisation shift and accumulator
    // shift.
    ConvolutionRun run(test, 0.0, 3);
    const std::vector<double> output = run.Output();
    ASSERT_EQ(run.Error(), "");
    EXPECT_EQ(output, run.Expected());
}

TEST(KrixModelConvolution, MovesEveryUnsaturatedOutputWithTheOutputZeroPoint) {
    // Picked by position: a per-channel UInt8 case with zero point 100 and an AsymInt8 case with
    // -20. Reordering kCases changes what is tested. The braces copy both cases into a list that
    // lives as long as the loop, so the reference held by the run stays valid.
    for (const ConvCase& test : {kCases[1], kCases[3]}) {
        ConvolutionRun run(test);
        const std::vector<double> before = run.Output();
        const std::vector<double> after = run.Output(1);
        ASSERT_EQ(run.Error(), "");
        size_t moved = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            // An output at either limit may have been clamped, so a step of the zero point need
            // not show in it. One just below the maximum still has room to move by 1.
            if (before[i] > Traits(test.output).minimum &&
                before[i] < Traits(test.output).maximum) {
                EXPECT_EQ(after[i], before[i] + 1) << test.name << " at " << i;
                ++moved;
            }
        }
        // Without this the test would pass even if nearly every output were saturated and nothing
        // had been compared.
        EXPECT_GT(moved, before.size() / 2) << test.name;
    }
}

TEST(KrixModelConvolution, RefusesInconsistentCommands) {
    struct RefusalCase {
        F field;
        uint32_t value;
        const char* message;
    };
    const RefusalCase kRefusals[] = {
        {F::PackedWeightPitchSize, 768, "PackedWeightPitchSize: differs from the pitch"},
        {F::InputWtAddr, 0x100, "InputWtAddr: accesses memory outside every buffer"},
        {F::InputWtCSize, 4, "InputWtCSize: differs from the input's channels"},
        {F::ConvFunc, 7, "ConvFunc: names no convolution mode"},
        {F::ConvRquInTcEn, 1, "ConvRquDataInType: differs from the data"},
        {F::ConvAddConstAddr, 0, "ConvAddConstAddr: accesses memory outside every buffer"},
        {F::InputWtFhSize, 9, "InputWtFhSize: exceeds the padded input"},
        {F::TileCntS, 3, "TileCntS: differs from the product of the tile counts"},
    };
    // Each refusal starts from a newly built, valid command and spoils one field, so the message
    // can only come from that field. The values are wrong for this very case: it has 3 channels,
    // not 4, and a padded height of 4 + 1 = 5, less than the kernel height of 9.
    for (const RefusalCase& refusal : kRefusals) {
        ConvolutionRun run(kCases[1]);
        run.Command().Set(refusal.field, refusal.value);
        run.Output();
        EXPECT_THAT(run.Error(), testing::HasSubstr(refusal.message));
        EXPECT_THAT(run.Error(), testing::StartsWith("command 1, "));
    }
}

}  // namespace
}  // namespace qavren::test::model
