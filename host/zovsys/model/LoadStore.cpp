// Loading the first input and storing the result: the two ends of every command, and all that a
// copy (load, store, concatenation, reshape, cast) does.

#include "host/zovsys/model/Units.h"

#include <algorithm>

namespace host::zovsys {

Tensor MakeTensor(const Command& command, RegFieldId field, uint32_t n, uint32_t h, uint32_t w,
                  uint32_t c, Element element) {
    command.Require(n != 0 && h != 0 && w != 0 && c != 0, field, "gives an empty tensor");
    const uint64_t count = uint64_t{n} * h * w * c;
    command.Require(count <= kMaximumElements, field,
                    "gives a tensor larger than the model computes");
    return Tensor(n, h, w, c, element);
}

Element InputElement(const Command& command) {
    return ElementOf(command.Get(RegFieldId::DataType), command.Has(RegFieldId::PoolTcEn));
}

uint32_t TableChannelOffset(const Command& command) {
    return command.Has(RegFieldId::ConvFunc)
               ? 0
               : command.Get(RegFieldId::Input1StActiCFrontInvalidSize);
}

namespace {

// The largest extent in [1, extent] for which `holds` is true; `extent` when even 1 is not held,
// so that reading it refuses the command.
template <typename Holds>
uint32_t LargestHeld(uint32_t extent, const Holds& holds) {
    if (holds(extent) || !holds(1)) {
        return extent;
    }
    uint32_t low = 1;        // held
    uint32_t high = extent;  // not held
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        (holds(middle) ? low : high) = middle;
    }
    return low;
}

// A crop moves a resize's input address to its box corner and keeps the image's whole extents, so
// its last rows and columns may reach past the image's buffer. Each column is then read as far
// down as the buffer holds it, its last row held standing in for those below, and the columns as
// far as the buffer holds the first row: the resize's taps are clamped to the buffer.
Tensor LoadHeld(const Access& access, const Geometry& at, uint32_t n, uint32_t h, uint32_t w,
                uint32_t c) {
    const uint32_t columns =
        LargestHeld(w, [&](uint32_t count) { return access.Holds(at, n, 1, count, c); });
    Tensor input =
        MakeTensor(access.GetCommand(), RegFieldId::InputActiNSize, n, h, columns, c, at.element);
    for (uint32_t x = 0; x < columns; ++x) {
        Geometry column = at;
        column.first += int64_t{x} * at.pixelPitch;
        const uint32_t rows =
            LargestHeld(h, [&](uint32_t count) { return access.Holds(column, n, count, 1, c); });
        const TensorBytes bytes(access, column, n, rows, 1, c);
        for (uint32_t b = 0; b < n; ++b) {
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t k = 0; k < c; ++k) {
                    input.At(b, y, x, k) = bytes.Read(b, std::min(y, rows - 1), 0, k);
                }
            }
        }
    }
    return input;
}

}  // namespace

Tensor Load(const Access& access) {
    const Command& command = access.GetCommand();
    const uint32_t invalidC = command.Get(RegFieldId::Input1StActiCFrontInvalidSize);
    const uint32_t invalidX = command.Get(RegFieldId::Input1StActi1C4CInvalidXSize);
    const uint32_t allC = command.Get(RegFieldId::InputActiCSize);
    const bool twoTensors = command.Get(RegFieldId::SblFunc) == 2;
    command.Require(twoTensors || allC > invalidC, RegFieldId::InputActiCSize,
                    "holds no channel beside the invalid leading ones");
    const uint32_t channels = twoTensors ? allC : allC - invalidC;

    Geometry at;
    at.addressField = RegFieldId::InputActiAddr;
    at.address = command.Get(RegFieldId::InputActiAddr);
    at.batchPitch = command.Signed(RegFieldId::InputActi1BatchPitchSize);
    at.rowPitch = command.Signed(RegFieldId::InputActiPitchWSize);
    at.pixelPitch = command.Signed(RegFieldId::InputActiPitchCSize);
    at.first = int64_t{invalidX} * at.pixelPitch + invalidC;
    at.element = InputElement(command);

    uint32_t n = command.Get(RegFieldId::InputActiNSize);
    uint32_t h = command.Get(RegFieldId::InputActiHSize);
    uint32_t w = command.Get(RegFieldId::InputActiWSize);
    if (command.Get(RegFieldId::ConvFunc) == 3) {
        // A fully connected command reads one image whose rows are pixels.
        w = n;
        n = 1;
        h = 1;
    }
    if (IsResize(command.Get(RegFieldId::PoolFunc)) && !command.Has(RegFieldId::ConvFunc) &&
        !access.Holds(at, n, h, w, channels)) {
        return LoadHeld(access, at, n, h, w, channels);
    }
    Tensor input = MakeTensor(command, RegFieldId::InputActiNSize, n, h, w, channels, at.element);
    TensorBytes(access, at, n, h, w, channels).ReadAll(input);
    return input;
}

static Tensor DepthToSpace(const Command& command, const Tensor& input) {
    const uint32_t outputH = command.Get(RegFieldId::OutputActiOhSize);
    const uint32_t block = outputH / input.h;
    command.Require(block == 2 && outputH == 2 * input.h && input.c % 4 == 0,
                    RegFieldId::OutputActiOhSize, "gives no depth-to-space block of 2");
    const uint32_t channels = input.c / 4;
    Tensor output = MakeTensor(command, RegFieldId::OutputActiOhSize, input.n, outputH, input.w * 2,
                               channels, input.element);
    for (uint32_t b = 0; b < output.n; ++b) {
        for (uint32_t y = 0; y < output.h; ++y) {
            for (uint32_t x = 0; x < output.w; ++x) {
                for (uint32_t c = 0; c < channels; ++c) {
                    const uint32_t from = ((y % 2) * 2 + x % 2) * channels + c;
                    output.At(b, y, x, c) = input.At(b, y / 2, x / 2, from);
                }
            }
        }
    }
    return output;
}

void Store(const Access& access, const Tensor& result) {
    const Command& command = access.GetCommand();
    const uint32_t mode = command.Get(RegFieldId::Ste4C1CTensorMode);
    command.Require(mode == 0 || mode == 2, RegFieldId::Ste4C1CTensorMode,
                    "asks for a space-to-depth or space-to-batch store, which is never emitted");
    const Tensor stored = mode == 2 ? DepthToSpace(command, result) : result;

    Geometry at;
    at.addressField = RegFieldId::OutputActiAddr;
    at.address = command.Get(RegFieldId::OutputActiAddr);
    at.batchPitch = command.Signed(RegFieldId::OutputActiBatchPitchSize);
    at.rowPitch = command.Signed(RegFieldId::Output1ActiPitchOwSize);
    at.pixelPitch = command.Signed(RegFieldId::Output2ActiPitchOcSize);
    at.element = stored.element;

    if (!command.Has(RegFieldId::SteReshapeEn)) {
        TensorBytes(access, at, stored.n, stored.h, stored.w, stored.c).WriteAll(stored);
        return;
    }
    // A reshape renumbers each image in its linear order onto the extents of the reshape register.
    const uint64_t widthR = command.Get(RegFieldId::OactiWReshape);
    const uint64_t channelsR = command.Get(RegFieldId::OactiCReshape);
    command.Require(widthR != 0 && channelsR != 0, RegFieldId::OactiWReshape,
                    "reshapes to an empty width or channel extent");
    const uint64_t perImage = uint64_t{stored.h} * stored.w * stored.c;
    const auto rows = static_cast<uint32_t>((perImage - 1) / (channelsR * widthR) + 1);
    const auto columns = static_cast<uint32_t>(std::min(widthR, (perImage - 1) / channelsR + 1));
    const auto channels = static_cast<uint32_t>(std::min(channelsR, perImage));
    const TensorBytes bytes(access, at, stored.n, rows, columns, channels);
    for (uint32_t b = 0; b < stored.n; ++b) {
        for (uint64_t i = 0; i < perImage; ++i) {
            const auto c = static_cast<uint32_t>(i % channelsR);
            const auto x = static_cast<uint32_t>((i / channelsR) % widthR);
            const auto y = static_cast<uint32_t>(i / (channelsR * widthR));
            bytes.Write(b, y, x, c, stored.values[b * perImage + i]);
        }
    }
}

}  // namespace host::zovsys
