// Pooling and resize through the accelerator model, against loops over the window that leave the
// padding out, and against the pixels the exact scale ratio picks.

#include "tests/host/krix/ModelHarness.h"

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>

namespace qavren::test::model {
namespace {

// The values go unchanged into PoolFunc, so they are the command's own numbers and the gaps
// between them matter. The enum is unscoped over uint32_t, which lets a code pass straight to Set
// and to the case tables.
enum Code : uint32_t {
    kAverage = 1,
    kL2 = 2,
    kMaximum = 3,
    kMinimum = 4,
    kBilinear = 5,
    kNearestRounded = 6,
    kNearestFloor = 7,
    kReciprocalSum = 10,
    kReciprocalSqrtMean = 15
};

// One size, one stride and one pair of paddings serve both axes, so padBefore is both top and
// left, and padAfter both bottom and right. The zero point is signed because an AsymInt8 case uses
// -3; in the reference only kL2 reads it.
struct PoolCase {
    uint32_t code;
    Type type;
    Shape shape;
    uint32_t size;
    uint32_t stride;
    uint32_t padBefore;
    uint32_t padAfter;
    int64_t zero;
};

// The output extent is (input + padding - size) / stride + 1, rounded down. For 5 x 6 with size 3,
// stride 2 and padding 1 on each side that is (5 - 1) / 2 + 1 = 3 rows and (6 - 1) / 2 + 1 = 3
// columns.
Shape Pooled(const PoolCase& test) {
    // May wrap below zero, as for 1 + 1 - 3. Adding the extent wraps it back, so the sum is right
    // as long as the padded input is at least as large as the window.
    const uint32_t span = test.padBefore + test.padAfter - test.size;
    return {test.shape.n, (test.shape.h + span) / test.stride + 1,
            (test.shape.w + span) / test.stride + 1, test.shape.c};
}

// Computes one output element by collecting the input elements under its window and reducing them
// in double. The window must hold at least one real element: an empty one would divide by zero or
// dereference the end iterator. The case tables ensure this by padding less than the window size.
double Reference(const PoolCase& test, const std::vector<double>& x, uint32_t b, uint32_t oy,
                 uint32_t ox, uint32_t c) {
    std::vector<double> window;
    for (uint32_t ky = 0; ky < test.size; ++ky) {
        for (uint32_t kx = 0; kx < test.size; ++kx) {
            // The arithmetic is done in int64_t so that a position in the leading padding turns
            // negative, rather than wrapping to a large unsigned row.
            const int64_t y = int64_t{oy} * test.stride + ky - test.padBefore;
            const int64_t xx = int64_t{ox} * test.stride + kx - test.padBefore;
            // Padding is left out instead of being counted as zeros. With size 3 and padding 1,
            // the window at output (0, 0) covers rows and columns -1 to 1 and keeps 4 of its 9
            // positions, so an average there divides by 4.
            if (y >= 0 && xx >= 0 && y < test.shape.h && xx < test.shape.w) {
                window.push_back(
                    x[test.shape.Index(b, static_cast<uint32_t>(y), static_cast<uint32_t>(xx), c)]);
            }
        }
    }
    double sum = 0;
    double squares = 0;
    for (const double value : window) {
        sum += value;
        // Distances are taken from the zero point, since quantised codes stand for values relative
        // to it. With zero 128, the codes 131, 131, 125, 125 give 36 / 4 = 9, a root of 3, and the
        // result 128 + 3 = 131.
        squares += (value - test.zero) * (value - test.zero);
    }
    const auto count = static_cast<double>(window.size());
    switch (test.code) {
        case kAverage:
            return Quantise(sum / count, test.type);
        case kL2:
            return Quantise(test.zero + std::sqrt(squares / count), test.type);
        // A maximum or minimum is one of the input values already, so unlike the other results it
        // needs no Quantise.
        case kMaximum:
            return *std::max_element(window.begin(), window.end());
        case kMinimum:
            return *std::min_element(window.begin(), window.end());
        case kReciprocalSum:
            return Quantise(1.0 / sum, test.type);
        // Reached by kReciprocalSqrtMean. The root is taken of the plain mean, not of the squares,
        // so the caller has to supply data whose mean is positive.
        default:
            return Quantise(1.0 / std::sqrt(sum / count), test.type);
    }
}

TEST(KrixModelPooling, PoolsTheValidPartOfEveryWindow) {
    // clang-format off
    const PoolCase kCases[] = {
        // code       type            shape          size stride before after zero
        {kAverage,  Type::UInt8,    {2, 5, 6, 3},  3,   2,     1,     1,    0},
        {kAverage,  Type::AsymInt8, {1, 4, 4, 17}, 2,   2,     0,     0,    0},
        {kAverage,  Type::Int16,    {1, 5, 5, 1},  3,   1,     1,     1,    0},
        {kAverage,  Type::Half,     {2, 4, 5, 24}, 3,   2,     1,     0,    0},
        {kMaximum,  Type::UInt8,    {1, 6, 6, 24}, 3,   2,     1,     1,    0},
        {kMaximum,  Type::Int8,     {2, 3, 5, 1},  2,   1,     0,     1,    0},
        {kMinimum,  Type::Int16,    {1, 4, 7, 17}, 3,   3,     1,     1,    0},
        {kMinimum,  Type::Half,     {1, 3, 3, 3},  2,   1,     1,     0,    0},
        {kL2,       Type::UInt8,    {1, 4, 4, 3},  2,   2,     0,     0,    128},
        {kL2,       Type::AsymInt8, {2, 3, 3, 17}, 3,   1,     1,     1,    -3},
    };
    // clang-format on
    for (const PoolCase& test : kCases) {
        TestMemory memory;
        const std::vector<double> x = Codes(test.shape.Count(), test.type, 51);
        const Shape out = Pooled(test);
        const uint32_t address = memory.Allocate(out.Count() * Traits(test.type).size);
        CommandBuilder command;
        command.Input(memory.Values(x, test.type), test.shape, test.type)
            .Output(address, out, test.type);
        command.Set(F::PoolFunc, test.code)
            .Set(F::PoolSizeW, test.size)
            .Set(F::PoolSizeH, test.size);
        command.Set(F::PoolStrideW, test.stride).Set(F::PoolStrideH, test.stride);
        command.Set(F::PoolPadTop, test.padBefore).Set(F::PoolPadLeft, test.padBefore);
        command.Set(F::PoolPadBottom, test.padAfter).Set(F::PoolPadRight, test.padAfter);
        // The field gets the low eight bits of the zero point, so -3 is written as 0xFD.
        command.Set(F::PoolZeroPoint, static_cast<uint32_t>(test.zero) & 0xFF);
        // RunCommands hands back the error text, and an empty string means the command ran. The
        // code is streamed so that a failure tells which row of the table it came from.
        ASSERT_EQ(RunCommands(memory, {command}), "") << test.code;
        const std::vector<double> result = memory.ReadValues(address, out.Count(), test.type);
        for (uint32_t b = 0; b < out.n; ++b) {
            for (uint32_t y = 0; y < out.h; ++y) {
                for (uint32_t xx = 0; xx < out.w; ++xx) {
                    for (uint32_t c = 0; c < out.c; ++c) {
                        // Equality is exact because the reference has already been quantised to
                        // the output type.
                        EXPECT_EQ(result[out.Index(b, y, xx, c)], Reference(test, x, b, y, xx, c))
                            << test.code << " at " << y << ", " << xx << ", " << c;
                    }
                }
            }
        }
    }
}

// Runs each case twice, once with the right reciprocal and once with a value one too large. The
// second run must be refused even for kMaximum, whose result needs no division.
TEST(KrixModelPooling, PoolsThePlaneAndHoldsTheCommandToItsReciprocal) {
    struct GlobalCase {
        uint32_t code;
        Type type;
        // The two scalings do not give the same number for one window: 1369569 * 256 is 350609664,
        // while the direct rounding is 350609575. A new row has to take the one that belongs to
        // its data type.
        uint64_t reciprocal;  ///< the window's reciprocal, as the command must hold it
    };
    // A 7 x 7 plane: 2^26 / 49 rounded, times 256, for 8-bit data; 2^34 / 49 rounded otherwise.
    const GlobalCase kCases[] = {
        {kAverage, Type::UInt8, 1369569 * 256},
        {kMaximum, Type::Int8, 1369569 * 256},
        {kAverage, Type::Half, 350609575},
        {kReciprocalSum, Type::Half, 350609575},
        {kReciprocalSqrtMean, Type::Half, 350609575},
    };
    const Shape shape{2, 7, 7, 17};
    for (const GlobalCase& test : kCases) {
        for (const bool consistent : {true, false}) {
            TestMemory memory;
            std::vector<double> x = Codes(shape.Count(), test.type, 52);
            if (test.code == kReciprocalSqrtMean) {
                // Makes each value at least 0.5, so the mean under the square root is positive and
                // its reciprocal stays finite.
                for (double& value : x) {
                    value = std::fabs(value) + 0.5;
                }
            }
            const Shape out{2, 1, 1, 17};
            // Two bytes an element is enough for the 8-bit cases and for Half alike.
            const uint32_t address = memory.Allocate(out.Count() * 2);
            CommandBuilder command;
            command.Input(memory.Values(x, test.type), shape, test.type)
                .Output(address, out, test.type);
            // No window size, stride or padding is set here. The window is the whole plane, which
            // the reference is told separately as size 7, stride 1 and no padding.
            command.Set(F::PoolFunc, test.code).Set(F::PoolGbl, 1).Set(F::PoolOblkShape, 3);
            // Adding one changes only the low word, because both reciprocals are far below 2^32.
            // That is why the refusal expected below names PoolRecipB31ToB0.
            const uint64_t held = test.reciprocal + (consistent ? 0 : 1);
            command.Set(F::PoolRecipB31ToB0, static_cast<uint32_t>(held));
            command.Set(F::PoolRecipB33ToB32, static_cast<uint32_t>(held >> 32));
            const std::string error = RunCommands(memory, {command});
            if (!consistent) {
                EXPECT_THAT(error,
                            testing::HasSubstr("PoolRecipB31ToB0: differs from the reciprocal"));
                // A refused command leaves no result to compare.
                continue;
            }
            ASSERT_EQ(error, "") << test.code;
            const PoolCase plane{test.code, test.type, shape, 7, 1, 0, 0, 0};
            const std::vector<double> result = memory.ReadValues(address, out.Count(), test.type);
            for (uint32_t b = 0; b < 2; ++b) {
                for (uint32_t c = 0; c < 17; ++c) {
                    const double expected = Reference(plane, x, b, 0, 0, c);
                    // The tolerance is relative, at 1/1024 of the expected value, which is the
                    // widest relative gap between neighbouring normal Half values. For 8-bit
                    // results it stays below a quarter of a code, so those still have to match
                    // exactly.
                    EXPECT_NEAR(result[out.Index(b, 0, 0, c)], expected, std::fabs(expected) / 1024)
                        << test.code << " at " << c;
                }
            }
        }
    }
}

// The scale and start fields of a resize, as its encoder derives them from the scale factors:
// a plain resize starts 2^-23 times the scale in, a crop at the fraction of its box corner.
void SetResize(CommandBuilder& command, uint32_t code, double scaleX, double scaleY,
               double cornerX = -1.0, double cornerY = -1.0) {
    // Fixed point with 23 fraction bits, and the conversion truncates: 4 / 9 becomes 3728270, from
    // 3728270.2.
    const auto fixedX = static_cast<uint64_t>(scaleX * (1 << 23));
    const auto fixedY = static_cast<uint64_t>(scaleY * (1 << 23));
    // A negative corner selects the plain resize. Its start is the whole part of the scale in
    // units of 2^-23, so a scale of 2.5 starts at 2 and one below 1 starts at 0. A corner of 0.0
    // still counts as a crop and starts at exactly 0, while 0.25 starts at 2097152.
    const auto startX = cornerX < 0 ? static_cast<uint64_t>(static_cast<float>(scaleX))
                                    : static_cast<uint64_t>(cornerX * (1 << 23));
    const auto startY = cornerY < 0 ? static_cast<uint64_t>(static_cast<float>(scaleY))
                                    : static_cast<uint64_t>(cornerY * (1 << 23));
    command.Set(F::PoolFunc, code);
    command.Set(F::BilinearSfxTileB31ToB0, static_cast<uint32_t>(fixedX));
    // Non-zero only for scales of 512 and above, where the fixed-point value outgrows 32 bits.
    command.Set(F::BilinearSfxTileB35ToB32, static_cast<uint32_t>(fixedX >> 32));
    command.Set(F::BilinearSfyTileB31ToB0, static_cast<uint32_t>(fixedY));
    command.Set(F::BilinearSfyTileB35ToB32, static_cast<uint32_t>(fixedY >> 32));
    // Only the low word of a start is written, so a start has to stay below 2^32, which means a
    // corner below pixel 512.
    command.Set(F::BilinearSfxLayerStartB31ToB0, static_cast<uint32_t>(startX));
    command.Set(F::BilinearSfyLayerStartB31ToB0, static_cast<uint32_t>(startY));
}

// Sweeps the size pairs because truncated fixed point can land just short of a pixel. For 3 pixels
// to 9, the scale 1 / 3 is held as 2796202, and three steps make 8388606 where a whole pixel is
// 8388608; the exact answer for output 3 is nevertheless pixel 1.
TEST(KrixModelResize, PicksThePixelOfTheExactRatioForEverySizePair) {
    for (const uint32_t code : {kNearestRounded, kNearestFloor}) {
        // Mismatches are counted and reported once per code, so a systematic error does not print
        // thousands of lines.
        size_t wrong = 0;
        for (uint32_t in = 1; in < 40; ++in) {
            // Starting at 2 keeps outW - 1 from being zero in the aligned-corner ratio.
            for (uint32_t outW = 2; outW < 80; ++outW) {
                // A single input pixel would make the aligned-corner scale 0, so this pair is left
                // out.
                if (code == kNearestRounded && in == 1) {
                    continue;
                }
                TestMemory memory;
                std::vector<double> x(in);
                for (uint32_t i = 0; i < in; ++i) {
                    // Each pixel holds its own index, so the value read back tells which pixel was
                    // picked. Indices stay below 40 and fit in UInt8.
                    x[i] = i;
                }
                const uint32_t address = memory.Allocate(outW);
                CommandBuilder command;
                command.Input(memory.Values(x, Type::UInt8), {1, 1, in, 1}, Type::UInt8);
                command.Output(address, {1, 1, outW, 1}, Type::UInt8);
                // Aligned corners map the end pixels onto each other; otherwise the extents.
                const double scale = code == kNearestRounded
                                         ? static_cast<double>(in - 1) / (outW - 1)
                                         : static_cast<double>(in) / outW;
                SetResize(command, code, scale, 1.0);
                ASSERT_EQ(RunCommands(memory, {command}), "");
                const std::vector<double> picked = memory.ReadValues(address, outW, Type::UInt8);
                // Integer arithmetic keeps the expectation free of rounding error. For 3 pixels to
                // 5, output 1 with aligned corners lies at 0.5, and (2 * 1 * 2 + 4) / 8 = 1 rounds
                // it up; by extents, output 2 gives 2 * 3 / 5 = 1.
                for (uint32_t o = 0; o < outW; ++o) {
                    // floor(o * in / out), or o * (in - 1) / (out - 1) rounded half up, exactly.
                    const uint32_t expected =
                        code == kNearestFloor ? o * in / outW
                                              : (2 * o * (in - 1) + (outW - 1)) / (2 * (outW - 1));
                    wrong += picked[o] != expected ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << code;
    }
}

TEST(KrixModelResize, InterpolatesBilinearlyFromTheLayerStart) {
    const Shape shape{2, 3, 4, 3};
    const Shape out{2, 7, 9, 3};
    const double scaleX = 4.0 / 9;
    const double scaleY = 3.0 / 7;
    // A plain resize, and a crop whose box corner lies a quarter and an eighth pixel in.
    for (const double corner : {-1.0, 0.25}) {
        TestMemory memory;
        const std::vector<double> x = Codes(shape.Count(), Type::Half, 61);
        const uint32_t address = memory.Allocate(out.Count() * 2);
        CommandBuilder command;
        command.Input(memory.Values(x, Type::Half), shape, Type::Half)
            .Output(address, out, Type::Half);
        // Halving the -1.0 of the plain case leaves -0.5, which is still negative, so both axes
        // take the plain start together.
        SetResize(command, kBilinear, scaleX, scaleY, corner, corner / 2);
        ASSERT_EQ(RunCommands(memory, {command}), "");
        const std::vector<double> result = memory.ReadValues(address, out.Count(), Type::Half);
        // Both scales are below 1, so SetResize gives the plain resize a start of 0 and the
        // reference begins at the first pixel too.
        const double startX = corner < 0 ? 0.0 : corner;
        const double startY = corner < 0 ? 0.0 : corner / 2;
        for (uint32_t b = 0; b < out.n; ++b) {
            for (uint32_t oy = 0; oy < out.h; ++oy) {
                for (uint32_t ox = 0; ox < out.w; ++ox) {
                    const double py = startY + oy * scaleY;
                    const double px = startX + ox * scaleX;
                    // Positions are never negative, so the cast rounds down. The largest are 0.25
                    // + 8 * 4 / 9 = 3.81 across and 0.125 + 6 * 3 / 7 = 2.70 down, so the first
                    // tap is inside the image without a clamp.
                    const auto y0 = static_cast<uint32_t>(py);
                    const auto x0 = static_cast<uint32_t>(px);
                    // Only the second tap can leave the image. At output column 8 of the plain
                    // resize the position is 3.56, so both taps read column 3 and the edge pixel
                    // is repeated.
                    const uint32_t y1 = std::min(y0 + 1, shape.h - 1);
                    const uint32_t x1 = std::min(x0 + 1, shape.w - 1);
                    const double fy = py - y0;
                    const double fx = px - x0;
                    for (uint32_t c = 0; c < out.c; ++c) {
                        auto at = [&](uint32_t y, uint32_t xx) {
                            return x[shape.Index(b, y, xx, c)];
                        };
                        const double expected =
                            (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                            fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
                        // An absolute tolerance, because the command's scale is truncated to 23
                        // fraction bits and the result is stored as Half, while the expectation is
                        // worked out in double.
                        EXPECT_NEAR(result[out.Index(b, oy, ox, c)], expected, 2e-3)
                            << corner << " at " << oy << ", " << ox << ", " << c;
                    }
                }
            }
        }
    }
}

TEST(KrixModelResize, ClampsACropsTapsToTheImagesBuffer) {
    // The crop's corner is row 1, column 2 of a 4 x 5 image in a buffer of its own; the command
    // keeps the image's extents, so its last rows lie past the buffer.
    const Shape image{1, 4, 5, 3};
    const uint32_t cornerY = 1;
    const uint32_t cornerX = 2;
    TestMemory memory;
    std::vector<double> x(image.Count());
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i);
    }
    const uint32_t base = memory.Values(x, Type::UInt8);
    const Shape out{1, 4, 4, 3};
    const uint32_t address = memory.Allocate(out.Count());
    CommandBuilder command;
    // The crop is expressed by moving the input address. UInt8 elements take one byte, so the
    // element index serves as the byte offset.
    command.Input(base + image.Index(0, cornerY, cornerX, 0), image, Type::UInt8)
        .Output(address, out, Type::UInt8);
    // Corners of 0.0 rather than the defaults: the address already holds the crop's offset, and a
    // plain resize would start slightly past it.
    SetResize(command, kNearestFloor, 1.0, 1.0, 0.0, 0.0);
    ASSERT_EQ(RunCommands(memory, {command}), "");
    const std::vector<double> result = memory.ReadValues(address, out.Count(), Type::UInt8);
    for (uint32_t oy = 0; oy < out.h; ++oy) {
        for (uint32_t ox = 0; ox < out.w; ++ox) {
            // Pixel (oy, ox) from the corner, or the last one of its column that the buffer holds.
            const size_t pixels = image.h * image.w;
            // Counts pixels through the buffer, not within a row. Output column 3 is image column
            // 5, one past the row's end, so it begins at pixel 10, the first of row 2.
            const size_t firstPixel = cornerY * image.w + cornerX + ox;
            // The number of rows that can be stepped down from this pixel before the buffer ends.
            // Pixel 7 has (19 - 7) / 5 + 1 = 3, and pixel 10 has (19 - 10) / 5 + 1 = 2, so output
            // column 3 reads pixel 15 for rows 1, 2 and 3.
            const size_t rows = (pixels - 1 - firstPixel) / image.w + 1;
            const size_t pixel = firstPixel + std::min<size_t>(oy, rows - 1) * image.w;
            for (uint32_t c = 0; c < out.c; ++c) {
                EXPECT_EQ(result[out.Index(0, oy, ox, c)], x[pixel * image.c + c])
                    << oy << ", " << ox << ", " << c;
            }
        }
    }
    // The image's own last row is still read: the first three columns reach it.
    EXPECT_EQ(result[out.Index(0, 3, 0, 0)], x[image.Index(0, 3, cornerX, 0)]);
}

// Each row spoils a single setting of an average-style command that otherwise fits: a 2 x 2 window
// at stride 1 over 3 x 3 gives the 2 x 2 output. The message has to name the field at fault.
TEST(KrixModelPooling, RefusesWindowsAndCodesItCannotCompute) {
    struct RefusalCase {
        uint32_t code;
        Type type;
        F field;
        uint32_t value;
        const char* message;
    };
    // The codes are refused per data type: kL2 is computed for 8-bit data and kReciprocalSum for
    // Half in the tests above, and here each meets the other kind. A top padding of 5 puts the
    // first 2-row window on rows -5 and -4, wholly outside the input.
    const RefusalCase kRefusals[] = {
        {kL2, Type::Half, F::PoolFunc, kL2, "PoolFunc: names no pooling of this data type"},
        {kReciprocalSum, Type::UInt8, F::PoolFunc, kReciprocalSum, "PoolFunc: names no pooling"},
        {12, Type::Half, F::PoolFunc, 12, "PoolFunc: names no pooling"},
        {kAverage, Type::UInt8, F::PoolStrideW, 0, "PoolStrideW: gives no stride"},
        {kAverage, Type::UInt8, F::PoolSizeW, 9, "PoolSizeW: exceeds the padded input"},
        {kAverage, Type::UInt8, F::PoolPadTop, 5, "PoolPadTop: gives a window of padding alone"},
    };
    for (const RefusalCase& refusal : kRefusals) {
        TestMemory memory;
        const Shape shape{1, 3, 3, 3};
        const uint32_t address = memory.Allocate(64);
        CommandBuilder command;
        command.Input(memory.Values(Codes(shape.Count(), refusal.type, 1), refusal.type), shape,
                      refusal.type);
        command.Output(address, {1, 2, 2, 3}, refusal.type);
        command.Set(F::PoolFunc, refusal.code).Set(F::PoolSizeW, 2).Set(F::PoolSizeH, 2);
        command.Set(F::PoolStrideW, 1).Set(F::PoolStrideH, 1);
        // Written last so that it replaces the valid value set just before.
        command.Set(refusal.field, refusal.value);
        EXPECT_THAT(RunCommands(memory, {command}), testing::HasSubstr(refusal.message));
    }
}

}  // namespace
}  // namespace qavren::test::model
