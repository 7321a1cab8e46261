// The pooling unit: average, L2, maximum, minimum and the reciprocal reductions, over a window or
// the whole plane. Input and output share their quantisation; padding takes no part.

#include "zovsys/model/Numbers.h"
#include "zovsys/model/Units.h"

#include <cmath>

namespace host::zovsys {

namespace {

enum Code : uint32_t {
    kAverage = 1,
    kL2 = 2,
    kMaximum = 3,
    kMinimum = 4,
    kBilinear = 5,
    kNearestRounded = 6,
    kNearestFloor = 7,
    kReciprocalSum = 10,
    kReciprocalSqrtMean = 15,
};

// The reciprocal of the window area that the unit multiplies by; the model divides exactly and
// only holds the command to it.
void CheckReciprocal(const Command& command, uint32_t area, Element element) {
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

}  // namespace

Tensor Pool(const Access& access, const Tensor& input) {
    const Command& command = access.GetCommand();
    const uint32_t code = command.Get(RegFieldId::PoolFunc);
    if (code == kBilinear || code == kNearestRounded || code == kNearestFloor) {
        return Resize(access, input);
    }
    const bool half = IsHalf(input.element);
    const bool known = code == kAverage || code == kMaximum || code == kMinimum ||
                       (code == kL2 && !half) ||
                       ((code == kReciprocalSum || code == kReciprocalSqrtMean) && half);
    command.Require(known, RegFieldId::PoolFunc, "names no pooling of this data type");

    uint32_t sizeH = command.Get(RegFieldId::PoolSizeH);
    uint32_t sizeW = command.Get(RegFieldId::PoolSizeW);
    uint32_t strideH = command.Get(RegFieldId::PoolStrideH);
    uint32_t strideW = command.Get(RegFieldId::PoolStrideW);
    int64_t padTop = command.Get(RegFieldId::PoolPadTop);
    int64_t padLeft = command.Get(RegFieldId::PoolPadLeft);
    int64_t padBottom = command.Get(RegFieldId::PoolPadBottom);
    int64_t padRight = command.Get(RegFieldId::PoolPadRight);
    if (command.Has(RegFieldId::PoolGbl)) {
        sizeH = input.h;
        sizeW = input.w;
        strideH = strideW = 1;
        padTop = padLeft = padBottom = padRight = 0;
        CheckReciprocal(command, sizeH * sizeW, input.element);
    }
    command.Require(sizeH != 0 && sizeW != 0, RegFieldId::PoolSizeW, "gives an empty window");
    command.Require(strideH != 0 && strideW != 0, RegFieldId::PoolStrideW, "gives no stride");
    const int64_t spanH = input.h + padTop + padBottom - sizeH;
    const int64_t spanW = input.w + padLeft + padRight - sizeW;
    command.Require(spanH >= 0 && spanW >= 0, RegFieldId::PoolSizeW, "exceeds the padded input");
    const int64_t zero =
        half ? 0 : ZeroPoint(command.Get(RegFieldId::PoolZeroPoint), input.element);

    Tensor output = MakeTensor(command, RegFieldId::PoolFunc, input.n,
                               static_cast<uint32_t>(spanH / strideH + 1),
                               static_cast<uint32_t>(spanW / strideW + 1), input.c, input.element);
    for (uint32_t b = 0; b < output.n; ++b) {
        for (uint32_t oy = 0; oy < output.h; ++oy) {
            for (uint32_t ox = 0; ox < output.w; ++ox) {
                for (uint32_t c = 0; c < output.c; ++c) {
                    double sum = 0.0;
                    double squares = 0.0;
                    double largest = -INFINITY;
                    double smallest = INFINITY;
                    uint32_t count = 0;
                    for (uint32_t ky = 0; ky < sizeH; ++ky) {
                        const int64_t y = int64_t{oy} * strideH - padTop + ky;
                        for (uint32_t kx = 0; kx < sizeW; ++kx) {
                            const int64_t x = int64_t{ox} * strideW - padLeft + kx;
                            if (y < 0 || y >= input.h || x < 0 || x >= input.w) {
                                continue;
                            }
                            const double value =
                                input.At(b, static_cast<uint32_t>(y), static_cast<uint32_t>(x), c);
                            sum += value;
                            squares += (value - zero) * (value - zero);
                            largest = std::fmax(largest, value);
                            smallest = std::fmin(smallest, value);
                            ++count;
                        }
                    }
                    command.Require(count != 0, RegFieldId::PoolPadTop,
                                    "gives a window of padding alone");
                    double value;
                    switch (code) {
                        case kAverage:
                            value = sum / count;
                            break;
                        case kL2:
                            value = zero + std::sqrt(squares / count);
                            break;
                        case kMaximum:
                            value = largest;
                            break;
                        case kMinimum:
                            value = smallest;
                            break;
                        case kReciprocalSum:
                            value = 1.0 / sum;
                            break;
                        default:
                            value = 1.0 / std::sqrt(sum / count);
                            break;
                    }
                    output.At(b, oy, ox, c) = Narrow(value, input.element);
                }
            }
        }
    }
    return output;
}

}  // namespace host::zovsys
