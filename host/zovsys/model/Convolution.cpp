// The convolution unit in all its modes: plain, depthwise, fully connected, dilated, transpose
// and depthwise with a multiplier. It sums x * (w - zw) exactly and hands the sums to the
// requantisation with the add table.

#include "host/zovsys/model/Decompression.h"
#include "host/zovsys/model/Units.h"
#include "host/zovsys/model/Weights.h"

namespace host::zovsys {

namespace {

// The values of ConvFunc. Convolve tests the range by the first and last enumerators, so a mode
// added here must keep them the lowest and highest.
enum Mode : uint32_t {
    kConvolution = 1,
    kDepthwise = 2,
    kConnected = 3,
    kDilated = 4,
    kTranspose = 5,
    kDepthwiseMany = 6,
};

// The defaults describe a 1 x 1 kernel that moves by one pixel without padding, which is what a
// fully connected command uses; MakeWindow then fills in only the output extents.
struct Window {
    uint32_t kernelH = 1;
    uint32_t kernelW = 1;
    uint32_t strideH = 1;
    uint32_t strideW = 1;
    uint32_t dilationH = 1;
    uint32_t dilationW = 1;
    uint32_t stretchH = 1;  ///< transpose convolution: input rows are this far apart
    uint32_t stretchW = 1;
    // Signed, because PlaceWindow subtracts the padding from a position and the result is negative
    // inside the top or left border.
    int64_t padTop = 0;
    int64_t padLeft = 0;
    uint32_t outputH = 0;
    uint32_t outputW = 0;
};

bool FewOutputBlocks(const Command& command) {
    const uint32_t block = command.Get(RegFieldId::Blk0Cfg);
    return block == 9 || block == 10;
}

Window MakeWindow(const Command& command, const Tensor& input, uint32_t mode) {
    Window window;
    // Every input position gives one output position, so a batch passes through unchanged and none
    // of the kernel, stride or padding fields is read.
    if (mode == kConnected) {
        window.outputH = input.h;
        window.outputW = input.w;
        return window;
    }
    window.kernelH = command.Get(RegFieldId::InputWtFhSize);
    window.kernelW = command.Get(RegFieldId::InputWtFwSize);
    command.Require(window.kernelH != 0 && window.kernelW != 0, RegFieldId::InputWtFhSize,
                    "gives an empty kernel");
    if (mode == kTranspose) {
        // The register counts the gap between input pixels: 0 leaves them adjacent, 1 puts them
        // two apart. Stride and dilation keep their default of 1 in this mode.
        window.stretchW = command.Get(RegFieldId::DconvDrateW) + 1;
        window.stretchH = command.Get(RegFieldId::DconvDrateH) + 1;
    } else {
        // The stride register counts in the blocks of the input mode, not in pixels.
        uint32_t divideW = 1;
        uint32_t divideH = 1;
        // Block kind 9 counts the horizontal stride double; kind 10 counts it fourfold and the
        // vertical one double.
        switch (command.Get(RegFieldId::Blk0Cfg)) {
            case 9:
                divideW = 2;
                break;
            case 10:
                divideW = 4;
                divideH = 2;
                break;
            default:
                break;
        }
        const uint32_t strideW = command.Get(RegFieldId::ConvStrideW);
        const uint32_t strideH = command.Get(RegFieldId::ConvStrideH);
        // The remainder test keeps the division below exact. In block kind 10, register strides of
        // 4 across and 2 down both become one pixel, while 3 across is refused.
        command.Require(strideW != 0 && strideW % divideW == 0, RegFieldId::ConvStrideW,
                        "is no whole stride in the input's block mode");
        command.Require(strideH != 0 && strideH % divideH == 0, RegFieldId::ConvStrideH,
                        "is no whole stride in the input's block mode");
        window.strideW = strideW / divideW;
        window.strideH = strideH / divideH;
        // The dilation registers hold exponents: 0, 1 and 2 mean taps 1, 2 and 4 pixels apart.
        window.dilationW = 1u << command.Get(RegFieldId::ConvDrateX);
        window.dilationH = 1u << command.Get(RegFieldId::ConvDrateY);
    }
    window.padTop = command.Get(RegFieldId::ConvPadTop);
    window.padLeft = command.Get(RegFieldId::ConvPadLeft);
    // The distance the kernel can travel: the stretched and padded input less the reach of the
    // dilated kernel. Eight rows, a pad of 1 on both sides and a kernel of 3 give 10 - 3 = 7. The
    // 64-bit signed type lets a kernel that is too large show as a negative span.
    const int64_t spanH = int64_t{input.h - 1} * window.stretchH + 1 + window.padTop +
                          command.Get(RegFieldId::ConvPadBottom) -
                          (int64_t{window.kernelH - 1} * window.dilationH + 1);
    const int64_t spanW = int64_t{input.w - 1} * window.stretchW + 1 + window.padLeft +
                          command.Get(RegFieldId::ConvPadRight) -
                          (int64_t{window.kernelW - 1} * window.dilationW + 1);
    command.Require(spanH >= 0, RegFieldId::InputWtFhSize, "exceeds the padded input");
    command.Require(spanW >= 0, RegFieldId::InputWtFwSize, "exceeds the padded input");
    // The division rounds down, so rows left over at the end are not covered: a span of 7 at
    // stride 2 gives 3 + 1 = 4 output rows. It must follow the sign checks, since a negative span
    // would not give a valid extent.
    window.outputH = static_cast<uint32_t>(spanH / window.strideH + 1);
    window.outputW = static_cast<uint32_t>(spanW / window.strideW + 1);
    return window;
}

// Describes how the weights are packed; WeightPosition, PitchBytes and FilterBytes all work from
// this result, so a wrong layout here would shift every weight that is read.
FilterShape MakeFilterShape(const Command& command, uint32_t mode, Element element,
                            uint32_t outputs, uint32_t inputs, uint32_t multiplier, uint32_t rows) {
    FilterShape shape;
    shape.elementSize = UnitSize(element);
    shape.outputs = outputs;
    shape.inputs = inputs;
    shape.invalidC = command.Get(RegFieldId::Input1StActiCFrontInvalidSize);
    shape.multiplier = multiplier;
    shape.compressed = command.Has(RegFieldId::CblWdecEn);
    if (mode != kConnected) {
        shape.height = command.Get(RegFieldId::InputWtFhSize);
        shape.width = command.Get(RegFieldId::InputWtFwSize);
    }
    switch (mode) {
        case kDepthwise:
            shape.layout = FilterLayout::Depthwise;
            shape.inputs = 1;
            break;
        case kDepthwiseMany:
            shape.layout = FilterLayout::DepthwiseMany;
            shape.inputs = 1;
            break;
        case kConnected:
            // The batch size picks the layout: a batch of 1 uses Connected and any other
            // ConnectedBatch.
            shape.layout = rows == 1 ? FilterLayout::Connected : FilterLayout::ConnectedBatch;
            break;
        default:
            // Plain, dilated and transpose convolutions share these two layouts, and the input's
            // block kind decides between them.
            shape.layout =
                FewOutputBlocks(command) ? FilterLayout::FewOutputs : FilterLayout::Convolution;
            break;
    }
    if (shape.layout == FilterLayout::FewOutputs) {
        command.Require(outputs <= 8, RegFieldId::InputWtKSize,
                        "gives more than 8 output channels to the few-output filter layout");
    }
    return shape;
}

// Asymmetric 8-bit input is paired with signed 8-bit weights; for the other types the weights have
// the input's own type.
Element WeightElement(Element input) {
    return input == Element::AsymInt8 ? Element::Int8 : input;
}

// The weight zero point of every output channel; floats have none.
std::vector<double> WeightZeroPoints(const Access& access, Element weights, uint32_t outputs) {
    const Command& command = access.GetCommand();
    if (IsHalf(weights)) {
        return std::vector<double>(outputs, 0.0);
    }
    // With channelwise constants on, the table at ConvMulConstAddr holds one byte per output
    // channel, and ZeroPoint interprets it for the weight type. Otherwise a single register
    // constant is repeated for every channel.
    if (command.Has(RegFieldId::ConvRquConstChannelwiseEn)) {
        std::vector<double> points(outputs);
        const std::vector<int64_t> bytes =
            access.ReadIntegers(RegFieldId::ConvMulConstAddr, outputs, 1, false);
        for (uint32_t k = 0; k < outputs; ++k) {
            points[k] = static_cast<double>(ZeroPoint(static_cast<uint32_t>(bytes[k]), weights));
        }
        return points;
    }
    const auto point = ZeroPoint(command.Get(RegFieldId::ConvQuantMulConst), weights);
    return std::vector<double>(outputs, static_cast<double>(point));
}

// What a command says of its filter: its extents, the depthwise multiplier and the layout.
struct Filter {
    uint32_t outputs = 0;
    uint32_t inputs = 0;  ///< input channels a weight sees: 1 for depthwise filters
    uint32_t multiplier = 1;
    bool depthwise = false;
};

// Settles the channel counts that the later steps index by. It refuses a filter without outputs,
// so the tables built per output channel have at least one entry.
Filter MakeFilter(const Command& command, uint32_t mode, const Tensor& input) {
    const uint32_t invalidC = command.Get(RegFieldId::Input1StActiCFrontInvalidSize);
    Filter filter;
    filter.outputs = command.Get(RegFieldId::InputWtKSize);
    filter.inputs = input.c;
    filter.depthwise = mode == kDepthwise || mode == kDepthwiseMany;
    if (filter.depthwise) {
        // The depthwise kernel count includes the invalid channels; the multiplier field wraps
        // for 8-bit data, so the counts give the multiplier.
        command.Require(filter.outputs > invalidC, RegFieldId::InputWtKSize,
                        "holds no channel beside the invalid leading ones");
        // With InputWtKSize 34, 2 invalid channels and 2 input channels, 32 outputs remain and the
        // multiplier is 16. The check before it keeps this unsigned subtraction from wrapping.
        filter.outputs -= invalidC;
        command.Require(filter.outputs % input.c == 0, RegFieldId::InputWtKSize,
                        "is no multiple of the input channels");
        filter.multiplier = filter.outputs / input.c;
        filter.inputs = 1;
        // Ties the mode to the counts: plain depthwise needs a multiplier of exactly 1, and the
        // mode with a multiplier refuses 1.
        command.Require((mode == kDepthwise) == (filter.multiplier == 1), RegFieldId::ConvFunc,
                        "does not fit the depthwise multiplier");
        if (mode == kDepthwiseMany) {
            command.Require(filter.multiplier % 16 == 0, RegFieldId::InputWtKSize,
                            "gives a depthwise multiplier that is no multiple of 16");
            command.Require(UnitSize(input.element) == 2 || input.c % 2 == 0,
                            RegFieldId::InputActiCSize,
                            "gives an odd number of 8-bit channels to a depthwise multiplier");
        }
    } else if (mode != kConnected) {
        const uint32_t filterInputs = command.Get(RegFieldId::InputWtCSize);
        // A register value of 0 is accepted in place of the count only when the input has 65535
        // channels or more; below that the two must be equal.
        command.Require(filterInputs == input.c || (filterInputs == 0 && input.c >= 65535),
                        RegFieldId::InputWtCSize, "differs from the input's channels");
    }
    command.Require(filter.outputs != 0, RegFieldId::InputWtKSize, "gives no output channel");
    return filter;
}

// One weight of an output channel that differs from its zero point: the kernel position and the
// input channel it reads, and what it multiplies them by.
struct Term {
    // Numbered exactly as PlaceWindow fills its list of pixels, so Accumulate can use it directly
    // as an index; the two formulas must change together.
    uint32_t tap = 0;  ///< kernel row * kernel width + kernel column
    uint32_t channel = 0;
    double weight = 0.0;  ///< w - zw
};

// The terms of every output channel, output k's in [first[k], first[k + 1]), each in the order
// [kernel row][kernel column][input] in which its sum adds them.
struct Terms {
    std::vector<Term> terms;
    // Holds one entry more than there are outputs, so the last channel's range is closed like the
    // others. A channel whose weights all sit at the zero point has an empty range and sums to 0.
    std::vector<size_t> first;
};

// Reads every weight of the packed filter. A weight at its zero point adds no term: it reads
// nothing, as padding lanes may hold anything, NaN included.
Terms ReadTerms(const Access& access, const FilterShape& shape, const Window& window,
                const Filter& filter, Element weights, const std::vector<double>& zeroPoints) {
    const Command& command = access.GetCommand();
    const uint64_t pitch = command.Get(RegFieldId::PackedWeightPitchSize);
    command.Require(pitch == PitchBytes(shape), RegFieldId::PackedWeightPitchSize,
                    "differs from the pitch of the filter's layout");
    // Declared outside the branch because `packed` points into it for compressed filters and is
    // read until the end of the function.
    std::vector<uint8_t> decompressed;
    const uint8_t* packed;
    if (shape.compressed) {
        // Going through int64_t first matters for negative zero points, as converting a negative
        // double straight to uint8_t is undefined. A value of -3 becomes 0xFD and is passed on as
        // the byte pair 0xFDFD.
        const auto zero = static_cast<uint8_t>(static_cast<int64_t>(zeroPoints[0]));
        decompressed = Decompress(access, shape, static_cast<uint16_t>(zero | zero << 8));
        packed = decompressed.data();
    } else {
        packed = access.Bytes(RegFieldId::InputWtAddr, 0, FilterBytes(shape));
        access.Moved(RegFieldId::InputWtAddr, FilterBytes(shape), 0);
    }
    const uint64_t size = FilterBytes(shape);
    Terms terms;
    terms.first.reserve(size_t{filter.outputs} + 1);
    for (uint32_t k = 0; k < filter.outputs; ++k) {
        terms.first.push_back(terms.terms.size());
        const double zero = zeroPoints[k];
        for (uint32_t ky = 0; ky < window.kernelH; ++ky) {
            for (uint32_t kx = 0; kx < window.kernelW; ++kx) {
                for (uint32_t c = 0; c < filter.inputs; ++c) {
                    const uint64_t at = WeightPosition(shape, pitch, k, ky, kx, c);
                    // Tested before the weight is decoded, so a position beyond the packed filter
                    // becomes a fault instead of a read past its end.
                    command.Require(at + shape.elementSize <= size, RegFieldId::InputWtAddr,
                                    "places a weight outside its packed filter");
                    const double weight = DecodeElement(packed + at, weights);
                    // A half weight of -0.0 equals 0.0 and is dropped too, whereas a NaN weight
                    // compares unequal to everything and stays as a term that carries into the
                    // sum.
                    if (weight == zero) {
                        continue;
                    }
                    // Consecutive depthwise outputs share an input channel: with a multiplier of
                    // 16, outputs 0 to 15 read channel 0 and 16 to 31 read channel 1.
                    const uint32_t channel = filter.depthwise ? k / filter.multiplier : c;
                    terms.terms.push_back({ky * window.kernelW + kx, channel, weight - zero});
                }
            }
        }
    }
    terms.first.push_back(terms.terms.size());
    return terms;
}

// The table added to every accumulator: the bias with the input zero point's share folded in.
std::vector<double> AddTable(const Access& access, Element input, uint32_t outputs) {
    // Without a table the zeros are returned, so Requantise still receives one entry per output
    // channel.
    std::vector<double> add(outputs, 0.0);
    if (!access.GetCommand().Has(RegFieldId::CfgConvAddUpd)) {
        return add;
    }
    if (IsHalf(input)) {
        const std::vector<float> table = access.ReadFloats(RegFieldId::ConvAddConstAddr, outputs);
        add.assign(table.begin(), table.end());
        return add;
    }
    // Integer tables hold signed 4-byte entries, and a double represents every one of them
    // exactly.
    const std::vector<int64_t> table =
        access.ReadIntegers(RegFieldId::ConvAddConstAddr, outputs, 4, true);
    for (uint32_t k = 0; k < outputs; ++k) {
        add[k] = static_cast<double>(table[k]);
    }
    return add;
}

double PadValue(const Command& command, Element input) {
    const uint32_t bits = command.Get(RegFieldId::ConvPadValue);
    // The low byte comes first, so DecodeElement can read the register like an element in memory,
    // for 8-bit and 16-bit types alike.
    const uint8_t bytes[2] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
    return DecodeElement(bytes, input);
}

// The input pixel under every kernel position of the window at (b, oy, ox), as a pointer to its
// channels. Padding and the zeros between the pixels of a transpose convolution read as `padding`.
void PlaceWindow(const Tensor& input, const Window& window, uint32_t b, uint32_t oy, uint32_t ox,
                 const double* padding, std::vector<const double*>& pixels) {
    // The extent with the gaps counted in: 3 rows that are 2 apart span 5, with input at rows 0, 2
    // and 4 and padding at 1 and 3.
    const int64_t stretchedH = int64_t{input.h - 1} * window.stretchH + 1;
    const int64_t stretchedW = int64_t{input.w - 1} * window.stretchW + 1;
    for (uint32_t ky = 0; ky < window.kernelH; ++ky) {
        const int64_t sy =
            int64_t{oy} * window.strideH - window.padTop + int64_t{ky} * window.dilationH;
        // The sign test is needed beside the remainder: at a stretch of 2, position -2 also leaves
        // no remainder but lies in the padding.
        const bool rowInside = sy >= 0 && sy < stretchedH && sy % window.stretchH == 0;
        for (uint32_t kx = 0; kx < window.kernelW; ++kx) {
            const int64_t sx =
                int64_t{ox} * window.strideW - window.padLeft + int64_t{kx} * window.dilationW;
            const bool inside =
                rowInside && sx >= 0 && sx < stretchedW && sx % window.stretchW == 0;
            // Stores addresses rather than copies, so the input tensor and the padding array must
            // outlive the list and keep their storage.
            pixels[size_t{ky} * window.kernelW + kx] =
                inside ? &input.values[input.Index(b, static_cast<uint32_t>(sy / window.stretchH),
                                                   static_cast<uint32_t>(sx / window.stretchW), 0)]
                       : padding;
        }
    }
}

// The exact sums of x * (w - zw) over each window.
Tensor Accumulate(const Command& command, const Tensor& input, const Window& window,
                  const Filter& filter, const Terms& terms) {
    Tensor sums = MakeTensor(command, RegFieldId::OutputActiKSize, input.n, window.outputH,
                             window.outputW, filter.outputs, input.element);
    // One pad value per input channel, so a term can index the padding by channel just as it would
    // a real pixel.
    const std::vector<double> padding(input.c, PadValue(command, input.element));
    std::vector<const double*> pixels(size_t{window.kernelH} * window.kernelW);
    for (uint32_t b = 0; b < input.n; ++b) {
        for (uint32_t oy = 0; oy < window.outputH; ++oy) {
            for (uint32_t ox = 0; ox < window.outputW; ++ox) {
                // Done once per output position, since every output channel looks through the same
                // window; the list is overwritten for the next position.
                PlaceWindow(input, window, b, oy, ox, padding.data(), pixels);
                // Writing out[k] relies on the output channels of one position lying next to each
                // other.
                double* const out = &sums.At(b, oy, ox, 0);
                for (uint32_t k = 0; k < filter.outputs; ++k) {
                    double sum = 0.0;
                    for (size_t t = terms.first[k]; t < terms.first[k + 1]; ++t) {
                        const Term& term = terms.terms[t];
                        sum += pixels[term.tap][term.channel] * term.weight;
                    }
                    out[k] = sum;
                }
            }
        }
    }
    return sums;
}

}  // namespace

Tensor Convolve(const Access& access, const Tensor& input) {
    const Command& command = access.GetCommand();
    const uint32_t mode = command.Get(RegFieldId::ConvFunc);
    command.Require(mode >= kConvolution && mode <= kDepthwiseMany, RegFieldId::ConvFunc,
                    "names no convolution mode");
    command.Require(ElementOf(command.Get(RegFieldId::ConvRquDataInType),
                              command.Has(RegFieldId::ConvRquInTcEn)) == input.element,
                    RegFieldId::ConvRquDataInType, "differs from the data the convolution reads");
    // The filter comes first because its output count and multiplier size the shape and the zero
    // points, and ReadTerms needs all of these together with the window.
    const Filter filter = MakeFilter(command, mode, input);
    const Window window = MakeWindow(command, input, mode);
    const Element weights = WeightElement(input.element);
    const FilterShape shape =
        MakeFilterShape(command, mode, weights, filter.outputs, filter.inputs, filter.multiplier,
                        command.Get(RegFieldId::InputActiNSize));
    const std::vector<double> zeroPoints = WeightZeroPoints(access, weights, filter.outputs);
    const Terms terms = ReadTerms(access, shape, window, filter, weights, zeroPoints);
    const Tensor sums = Accumulate(command, input, window, filter, terms);
    // The register stores the shift less one: when enabled, 0 means a shift by 1 and 3 a shift by
    // 4. A plain 0 is passed when the feature is off.
    const int shift = command.Has(RegFieldId::ConvAcc40BEn)
                          ? static_cast<int>(command.Get(RegFieldId::ConvAcc40BShift)) + 1
                          : 0;
    // The sums leave out the input's zero point, which enters only through the add table, so the
    // two must be passed on together.
    return Requantise(access, sums, AddTable(access, input.element, filter.outputs), shift);
}

}  // namespace host::zovsys
