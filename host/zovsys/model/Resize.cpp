// Resize on the pooling unit: bilinear, and nearest neighbour by rounding or by flooring. A
// sample's position is start + o * scale in units of 2^-23 input pixels.

#include "host/zovsys/model/Numbers.h"
#include "host/zovsys/model/Units.h"

#include <cmath>

namespace host::zovsys {

namespace {

// Fills each output element by mapping its row and column to a fractional input position and
// sampling there. MakeAxis reads the start and step of an axis from register pairs, Position turns
// an output index into input pixels, and Resize then picks one pixel or blends up to four. Code 5
// blends, code 6 rounds to the nearest pixel, and any other code that arrives here floors.
struct Axis {
    double start = 0.0;
    double scale = 0.0;
};

Axis MakeAxis(const Command& command, RegFieldId startHigh, RegFieldId startLow,
              RegFieldId scaleHigh, RegFieldId scaleLow, bool nearest) {
    const uint64_t start = uint64_t{command.Get(startHigh)} << 32 | command.Get(startLow);
    uint64_t scale = uint64_t{command.Get(scaleHigh)} << 32 | command.Get(scaleLow);
    // The nearest-neighbour modes step one unit further, which makes them pick the pixel that
    // the exact ratio picks.
    if (nearest) {
        // Shrinking by a step of 1/3 shows the effect: 2^23 / 3 cut to 2796202 puts output 3 at
        // 8388606, just under 2^23, and flooring picks pixel 0. With 2796203 it lands at 8388609
        // and picks pixel 1.
        scale += 1;
    }
    return {static_cast<double>(start), static_cast<double>(scale)};
}

double Position(const Axis& axis, uint32_t output) {
    // Computed afresh from the start for each index, so no error builds up along the axis. Start 0
    // and scale 4194304, half a pixel, put output 3 at 1.5.
    return std::ldexp(axis.start + output * axis.scale, -23);
}

}  // namespace

Tensor Resize(const Access& access, const Tensor& input) {
    const Command& command = access.GetCommand();
    const uint32_t code = command.Get(RegFieldId::PoolFunc);
    const bool nearest = code != 5;
    const Axis axisX =
        MakeAxis(command, RegFieldId::BilinearSfxLayerStartB35ToB32,
                 RegFieldId::BilinearSfxLayerStartB31ToB0, RegFieldId::BilinearSfxTileB35ToB32,
                 RegFieldId::BilinearSfxTileB31ToB0, nearest);
    const Axis axisY =
        MakeAxis(command, RegFieldId::BilinearSfyLayerStartB35ToB32,
                 RegFieldId::BilinearSfyLayerStartB31ToB0, RegFieldId::BilinearSfyTileB35ToB32,
                 RegFieldId::BilinearSfyTileB31ToB0, nearest);
    Tensor output = MakeTensor(command, RegFieldId::OutputActiOhSize, input.n,
                               command.Get(RegFieldId::OutputActiOhSize),
                               command.Get(RegFieldId::OutputActiOwSize), input.c, input.element);
    // Sampling is held to these last indices, so the input needs at least one row and one column.
    const auto lastY = static_cast<double>(input.h - 1);
    const auto lastX = static_cast<double>(input.w - 1);
    for (uint32_t oy = 0; oy < output.h; ++oy) {
        const double py = Position(axisY, oy);
        for (uint32_t ox = 0; ox < output.w; ++ox) {
            const double px = Position(axisX, ox);
            for (uint32_t b = 0; b < output.n; ++b) {
                for (uint32_t c = 0; c < output.c; ++c) {
                    double value;
                    if (nearest) {
                        // At 1.5 code 6 picks pixel 2 and flooring picks pixel 1. Start and scale
                        // are unsigned, so a position is never negative and only the upper end
                        // needs a limit before the cast.
                        const double y = code == 6 ? RoundHalfAway(py) : std::floor(py);
                        const double x = code == 6 ? RoundHalfAway(px) : std::floor(px);
                        value = input.At(b, static_cast<uint32_t>(std::fmin(y, lastY)),
                                         static_cast<uint32_t>(std::fmin(x, lastX)), c);
                    } else {
                        const double y0 = std::floor(py);
                        const double x0 = std::floor(px);
                        // The fraction is the weight of the farther tap and the rest goes to the
                        // nearer one: position 1.25 takes 0.75 of pixel 1 and 0.25 of pixel 2.
                        const double fy = py - y0;
                        const double fx = px - x0;
                        value = 0.0;
                        // Taps of weight 0 are not read, so a sample on the last pixel reads
                        // nothing beyond it.
                        for (int dy = 0; dy < 2; ++dy) {
                            const double wy = dy == 0 ? 1.0 - fy : fy;
                            for (int dx = 0; dx < 2; ++dx) {
                                const double wx = dx == 0 ? 1.0 - fx : fx;
                                if (wy * wx == 0.0) {
                                    continue;
                                }
                                // Past the last pixel both taps of an axis fall on that pixel, and
                                // since their weights add up to 1 the edge value is repeated.
                                const auto y = static_cast<uint32_t>(std::fmin(y0 + dy, lastY));
                                const auto x = static_cast<uint32_t>(std::fmin(x0 + dx, lastX));
                                value += wy * wx * input.At(b, y, x, c);
                            }
                        }
                    }
                    output.At(b, oy, ox, c) = Narrow(value, input.element);
                }
            }
        }
    }
    return output;
}

}  // namespace host::zovsys
