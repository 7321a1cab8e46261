// The pooling unit: average, L2, maximum, minimum and the reciprocal reductions, over a window or
// the whole plane. Input and output share their quantisation; padding takes no part.

#include "host/zovsys/model/Numbers.h"
#include "host/zovsys/model/Units.h"

#include <cmath>

namespace host::zovsys {

namespace {

// Pools each channel on its own by gathering totals over the input elements under a window and
// deriving the value that the command's code asks for. Pool hands resize codes to Resize, checks
// the others against the element type, takes the window from MakeWindow, then calls Reduce and
// Result once per output element. The result is worked out in double and brought back to the
// input's element type by Narrow.
enum Code : uint32_t {
    kAverage = 1,
    kL2 = 2,
    kMaximum = 3,
    kMinimum = 4,
    kReciprocalSum = 10,
    kReciprocalSqrtMean = 15,
};

// The reciprocal of the window area that the unit multiplies by; the model divides exactly and
// only holds the command to it.
void CheckReciprocal(const Command& command, uint32_t area, Element element) {
    // For a unit size of 1 the reciprocal is rounded at 26 fractional bits and then moved up by 8.
    // An area of 49 gives 2^26 / 49 = 1369568.65, rounded to 1369569, and times 256 the registers
    // must hold 350609664. Scaling by 2^34 directly would leave different low bits.
    const int exponent = UnitSize(element) == 1 ? 26 : 34;
    auto expected = static_cast<uint64_t>(std::round(std::ldexp(1.0, exponent) / area));
    if (exponent == 26) {
        expected *= 256;
    }
    const uint64_t held = uint64_t{command.Get(RegFieldId::PoolRecipB33ToB32)} << 32 |
                          command.Get(RegFieldId::PoolRecipB31ToB0);
    command.Require(held == expected, RegFieldId::PoolRecipB31ToB0,
                    "differs from the reciprocal of the pooling window");
}

// Bottom and right padding are not kept, because they matter only for the output extents that
// MakeWindow derives.
struct PoolWindow {
    uint32_t sizeH = 0;
    uint32_t sizeW = 0;
    uint32_t strideH = 0;
    uint32_t strideW = 0;
    int64_t padTop = 0;
    int64_t padLeft = 0;
    uint32_t outputH = 0;
    uint32_t outputW = 0;
};

PoolWindow MakeWindow(const Command& command, const Tensor& input) {
    PoolWindow window;
    if (command.Has(RegFieldId::PoolGbl)) {
        // A global window covers the whole plane at stride 1 without padding and gives one output
        // element. The size, stride and padding fields are not read, and this is the one case in
        // which the reciprocal is checked.
        window = {input.h, input.w, 1, 1, 0, 0, 1, 1};
        CheckReciprocal(command, input.h * input.w, input.element);
        return window;
    }
    window.sizeH = command.Get(RegFieldId::PoolSizeH);
    window.sizeW = command.Get(RegFieldId::PoolSizeW);
    window.strideH = command.Get(RegFieldId::PoolStrideH);
    window.strideW = command.Get(RegFieldId::PoolStrideW);
    window.padTop = command.Get(RegFieldId::PoolPadTop);
    window.padLeft = command.Get(RegFieldId::PoolPadLeft);
    command.Require(window.sizeH != 0 && window.sizeW != 0, RegFieldId::PoolSizeW,
                    "gives an empty window");
    command.Require(window.strideH != 0 && window.strideW != 0, RegFieldId::PoolStrideW,
                    "gives no stride");
    // The signed 64-bit padding makes the whole sum signed, so a window larger than the padded
    // input gives a negative span to refuse instead of wrapping.
    const int64_t spanH =
        input.h + window.padTop + command.Get(RegFieldId::PoolPadBottom) - window.sizeH;
    const int64_t spanW =
        input.w + window.padLeft + command.Get(RegFieldId::PoolPadRight) - window.sizeW;
    command.Require(spanH >= 0 && spanW >= 0, RegFieldId::PoolSizeW, "exceeds the padded input");
    // The division rounds down, so trailing rows that do not fill a stride are dropped. Height 7
    // with padding 1 and 1, size 3 and stride 2 gives span 6 and 4 rows; height 8 gives span 7 and
    // also 4 rows.
    window.outputH = static_cast<uint32_t>(spanH / window.strideH + 1);
    window.outputW = static_cast<uint32_t>(spanW / window.strideW + 1);
    return window;
}

// What a window holds of the input, padding left out.
struct Reduction {
    // Sums the values as stored, zero point included, so their mean is already in the shared
    // quantisation.
    double sum = 0.0;
    double squares = 0.0;  ///< of the distances from the zero point
    double largest = -INFINITY;
    double smallest = INFINITY;
    uint32_t count = 0;
};

Reduction Reduce(const Tensor& input, const PoolWindow& window, double zero, uint32_t b,
                 uint32_t oy, uint32_t ox, uint32_t c) {
    Reduction reduction;
    for (uint32_t ky = 0; ky < window.sizeH; ++ky) {
        // Widened to signed 64 bits because padding puts the first positions before the input: row
        // 0 with padTop 1 starts at -1, which is skipped below.
        const int64_t y = int64_t{oy} * window.strideH - window.padTop + ky;
        for (uint32_t kx = 0; kx < window.sizeW; ++kx) {
            const int64_t x = int64_t{ox} * window.strideW - window.padLeft + kx;
            if (y < 0 || y >= input.h || x < 0 || x >= input.w) {
                continue;
            }
            const double value = input.At(b, static_cast<uint32_t>(y), static_cast<uint32_t>(x), c);
            reduction.sum += value;
            reduction.squares += (value - zero) * (value - zero);
            reduction.largest = std::fmax(reduction.largest, value);
            reduction.smallest = std::fmin(reduction.smallest, value);
            // Counts only elements inside the input, so averages at the border divide by fewer
            // than the full window.
            ++reduction.count;
        }
    }
    return reduction;
}

double Result(uint32_t code, const Reduction& window, double zero) {
    const double mean = window.sum / window.count;
    switch (code) {
        case kAverage:
            return mean;
        case kL2:
            // The root is taken over distances from the zero point, which is then added back. With
            // zero point 10, the values 13 and 14 give 10 + sqrt((9 + 16) / 2), about 13.54.
            return zero + std::sqrt(window.squares / window.count);
        case kMaximum:
            return window.largest;
        case kMinimum:
            return window.smallest;
        case kReciprocalSum:
            return 1.0 / window.sum;
        default:
            break;
    }
    // Only kReciprocalSqrtMean gets here, as Pool has already refused unknown codes.
    return 1.0 / std::sqrt(mean);
}

}  // namespace

Tensor Pool(const Access& access, const Tensor& input) {
    const Command& command = access.GetCommand();
    const uint32_t code = command.Get(RegFieldId::PoolFunc);
    // Resize codes share the PoolFunc field, so they must branch off before the check below, which
    // would refuse them.
    if (IsResize(code)) {
        return Resize(access, input);
    }
    const bool half = IsHalf(input.element);
    const bool known = code == kAverage || code == kMaximum || code == kMinimum ||
                       (code == kL2 && !half) ||
                       ((code == kReciprocalSum || code == kReciprocalSqrtMean) && half);
    command.Require(known, RegFieldId::PoolFunc, "names no pooling of this data type");
    const PoolWindow window = MakeWindow(command, input);
    const auto zero = static_cast<double>(
        half ? 0 : ZeroPoint(command.Get(RegFieldId::PoolZeroPoint), input.element));
    Tensor output = MakeTensor(command, RegFieldId::PoolFunc, input.n, window.outputH,
                               window.outputW, input.c, input.element);
    for (uint32_t b = 0; b < output.n; ++b) {
        for (uint32_t oy = 0; oy < output.h; ++oy) {
            for (uint32_t ox = 0; ox < output.w; ++ox) {
                for (uint32_t c = 0; c < output.c; ++c) {
                    const Reduction reduction = Reduce(input, window, zero, b, oy, ox, c);
                    // Result divides by the count, so an empty window has to be refused first.
                    command.Require(reduction.count != 0, RegFieldId::PoolPadTop,
                                    "gives a window of padding alone");
                    output.At(b, oy, ox, c) = Narrow(Result(code, reduction, zero), input.element);
                }
            }
        }
    }
    return output;
}

}  // namespace host::zovsys
