/*
 * Builds a small random quantised network from a seed and records it twice: as tensors and
 * operations in the form of the C interface, and as layers of a QIR graph, so the two can be
 * compared. One current value is carried from step to step; a step reads it, draws its parameters,
 * chooses an output grid and appends both descriptions, or refuses after drawing numbers but
 * before appending anything. Each value carries an estimate of its spread and whether it is exact,
 * and output scales are derived from these so that a one-step difference in an input moves the
 * result by less than one step. The constructor runs the whole build, and the finished network
 * owns the results. Changing the number or order of draws changes the network that a seed gives.
 */
#include "tests/proprietary/krix/RandomNetwork.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "qavren/qir/Context.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/InterfaceLayers.h"

namespace qavren::test {

using testing::Array;

namespace {

constexpr uint32_t kExtents[] = {1, 2, 3, 4, 5, 7, 8};
constexpr uint32_t kChannels[] = {1, 3, 17, 24};
// These bound results, not draws: joining two parts of the largest drawn extents, 8 + 8 and 24 +
// 24, just passes Fits.
constexpr uint32_t kMaxExtent = 16;
constexpr uint32_t kMaxChannels = 48;
/// A fully connected layer reads no more than this many elements of each batch.
constexpr uint32_t kMaxRowSize = 512;

/// How much larger an output step is than what one step of each input moves the result.
constexpr double kStepMargin = 1.25;

/// The codes of an 8-bit tensor counted from its zero point run from -128 - offset to
/// 127 - offset in both types, where the offset is the zero point's distance from the middle of
/// the range: 128 + offset in uint8, offset in int8.
double LargestMagnitude(float scale, int32_t offset) {
    // An upper bound that is exact for offsets of 0 and above. With offset 16 the codes run from
    // -144 to 111 and the bound is 144; with offset -16 they run from -112 to 143 and the bound,
    // again 144, is one more than needed.
    return scale * (128.0 + std::abs(offset));
}

// No axes at all count as one element.
size_t ElementCount(const std::vector<uint32_t>& dims) {
    size_t count = 1;
    for (const uint32_t extent : dims) {
        count *= extent;
    }
    return count;
}

std::string DimsText(const std::vector<uint32_t>& dims) {
    std::string text = "[";
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(dims[axis]);
    }
    return text + "]";
}

// The text starts with its own comma because callers append it straight after the last operand; no
// fuse adds nothing.
const char* FuseName(int32_t fuse) {
    switch (fuse) {
        case QAVREN_FUSED_RELU:
            return ", relu";
        case QAVREN_FUSED_RELU6:
            return ", relu6";
        default:
            return "";
    }
}

/// The padding of an operation over windows: implicit SAME or VALID, or four explicit extents.
struct WindowPadding {
    // Zero means that the four extents are explicit; AppendPadding and PaddingText tell the forms
    // apart by it.
    int32_t implicit = 0;
    // Filled in for SAME as well, because the QIR layers are given extents even where the C
    // operation is given only the scheme.
    NNPadding extents;
};

}  // namespace

/// A tensor that operations read: a model input or an operation's result.
struct NetworkValue {
    // An index into the network's mTensors, which is how C operations name their operands.
    uint32_t tensor;
    // The same value in the graph. It must always be kept paired with `tensor`, or the two
    // descriptions stop meaning the same.
    qir::Tensor* ir;
    std::vector<uint32_t> dims;
    // The grid: a code q, counted from the middle of the type's range, stands for scale * (q -
    // offset).
    float scale;
    int32_t offset;
    /// The standard deviation that its real values have, roughly.
    double spread;
    /// Whether the library's codes are the reference's: no quantised rounding lies before it.
    bool exact;

    uint32_t Extent(size_t axis) const { return dims[axis]; }
    /// How far one step off moves an element's real value: its scale, or 0 when it is exact.
    double StepWeight() const { return exact ? 0.0 : scale; }
};

/// Builds both descriptions of a RandomNetwork step by step: every step appends the C operation
/// and the QIR layers that mean the same.
class RandomNetworkBuilder {
public:
    // The network's graph must already exist, since the layer builder is bound to it here. A
    // `limit` of 0 means no limit.
    RandomNetworkBuilder(RandomNetwork& network, uint32_t seed, uint32_t limit)
        : mNetwork(network), mBuilder(*network.mGraph), mGenerator(seed), mLimit(limit) {}

    void Build();

private:
    /// A uniform integer in [low, high].
    uint32_t Draw(uint32_t low, uint32_t high) {
        // Takes the raw generator output modulo the range instead of a standard distribution,
        // whose results differ between library implementations. The range must be shorter than the
        // full 32 bits: high - low + 1 would otherwise wrap to 0 and divide by zero.
        return low + static_cast<uint32_t>(mGenerator() % (high - low + 1));
    }
    int32_t DrawSigned(int32_t low, int32_t high) {
        // Draws the distance from `low`, so that negative bounds work: for [-16, 16] it draws 0 to
        // 32 and adds -16. `high` must not be below `low`.
        return low + static_cast<int32_t>(Draw(0, static_cast<uint32_t>(high - low)));
    }
    bool Chance(uint32_t percent) { return Draw(0, 99) < percent; }
    // Every entry is equally likely, so an entry listed twice is twice as likely: {1, 1, 2, 3, 3}
    // gives 1 in two draws of five.
    template <typename T, size_t N>
    T Choose(const T (&choices)[N]) {
        return choices[Draw(0, N - 1)];
    }

    // Qualified because this member hides the free function of the same name.
    qir::Shape ShapeOf(const TensorSpec& spec) const { return test::ShapeOf(spec, mNetwork.mType); }
    // Needs four axes, as it reads dims[3] unchecked; callers with shorter shapes must test the
    // size first. The batch is not limited.
    static bool Fits(const std::vector<uint32_t>& dims) {
        return dims[1] <= kMaxExtent && dims[2] <= kMaxExtent && dims[3] <= kMaxChannels;
    }

    // Tensors are only ever appended here, so an index stays valid for the whole build. References
    // into mTensors do not, because the vector may reallocate.
    uint32_t AddTensor(TensorSpec spec) {
        mNetwork.mTensors.push_back(std::move(spec));
        return static_cast<uint32_t>(mNetwork.mTensors.size() - 1);
    }
    std::string Name(uint32_t tensor) const { return "%" + std::to_string(tensor); }

    /// Seeded codes relative to the zero point in [low, high], as real values of `scale`.
    std::vector<double> Reals(size_t count, int32_t low, int32_t high, double scale) {
        std::vector<double> values(count);
        for (double& value : values) {
            value = scale * DrawSigned(low, high);
        }
        return values;
    }

    /// A constant of the case's type, or of 32-bit bias codes, in both descriptions.
    qir::Tensor* Constant(TensorSpec spec, uint32_t& tensor) {
        // The shape and the array are taken from `spec` before it is moved into the network; the
        // order of these lines matters.
        spec.constant = true;
        const qir::Shape shape = ShapeOf(spec);
        const Array array = testing::MakeArray(shape, spec.values);
        tensor = AddTensor(std::move(spec));
        return testing::ConstantFromArray(*mNetwork.mContext, shape, array);
    }

    /// A model input of seeded codes over the whole range.
    NetworkValue Input(const std::vector<uint32_t>& dims, float scale, int32_t offset) {
        TensorSpec spec{dims, offset, scale};
        // Relative codes are the stored ones less the offset: with offset 16 they run from -144 to
        // 111, which is -128 to 127 as stored, so nothing saturates.
        spec.values = Reals(ElementCount(dims), -128 - offset, 127 - offset, scale);
        const qir::Shape shape = ShapeOf(spec);
        mNetwork.mInputValues.push_back(testing::MakeArray(shape, spec.values));
        // Each call adds one array to mInputValues and takes one index, so an input's index is
        // also the place of its values. Inputs are not put into mPool.
        qir::Tensor* const input = mNetwork.mGraph->CreateInput(shape, mInputs++, true);
        const uint32_t tensor = AddTensor(std::move(spec));
        mNetwork.mLines.push_back(Name(tensor) + " = input : " + DimsText(dims) + " scale " +
                                  std::to_string(scale) + " offset " + std::to_string(offset));
        // Uniform codes over the range.
        return {tensor, input, dims, scale, offset, scale * 74.0, true};
    }
    /// A further input whose values stay within a few units, or, as a factor, within 1.
    NetworkValue NewInput(const std::vector<uint32_t>& dims, bool factor = false) {
        const float scales[] = {1.0f / 64, 1.0f / 32, 1.0f / 16};
        return Input(dims, factor ? 1.0f / 128 : Choose(scales), DrawSigned(-16, 16));
    }

    /// Appends the C operation whose result is the QIR tensor `result`, of extents `dims` and
    /// the given grid, and keeps the result for later operations.
    NetworkValue Emit(int32_t code, std::vector<uint32_t> inputs, std::vector<Scalar> scalars,
                      qir::Tensor* result, const std::vector<uint32_t>& dims, float scale,
                      int32_t offset, double spread, bool exact, const std::string& text) {
        // The caller has already created the layers; this adds the C side. Operands must have been
        // added before, so the operations end up in an order in which they can run.
        const uint32_t tensor = AddTensor(TensorSpec{dims, offset, scale});
        mNetwork.mOperations.push_back({code, std::move(inputs), std::move(scalars), tensor});
        mNetwork.mLines.push_back(Name(tensor) + " = " + text + " : " + DimsText(dims) + " scale " +
                                  std::to_string(scale) + " offset " + std::to_string(offset));
        const NetworkValue value{tensor, result, dims, scale, offset, spread, exact};
        // Pushing may move the pool's elements, so steps hold copies of its values and never
        // references into it. The latest entry is what Build continues with.
        mPool.push_back(value);
        return value;
    }

    /// The output grid of a quantised result whose values spread by `spread`, at least
    /// `stepMove` times the margin: the most that one step of its inputs moves it.
    float OutputScale(double spread, double stepMove) {
        // The number of steps that one standard deviation takes. At 12 the 8-bit range reaches
        // about ten deviations and at 32 about four, so some networks saturate more than others.
        const double codes[] = {12.0, 20.0, 32.0};
        // The larger demand wins. With a spread of 1 and 32 codes the first gives 0.03125; if one
        // input step moves the result by 0.04, the second gives 0.05, and that move is then 0.8 of
        // an output step.
        const double scale = std::max(spread / Choose(codes), stepMove * kStepMargin);
        // The floor keeps the scale above zero when both demands are 0, as with a filter of one
        // weight that was drawn as 0 over an exact input.
        return static_cast<float>(std::max(scale, 1.0 / 4096));
    }

    int32_t DrawFuse() {
        // None is listed twice, so half of the operations have no fused activation.
        const int32_t fuses[] = {QAVREN_FUSED_NONE, QAVREN_FUSED_NONE, QAVREN_FUSED_RELU,
                                 QAVREN_FUSED_RELU6};
        return Choose(fuses);
    }
    qir::Tensor* Fuse(qir::Tensor* tensor, int32_t fuse) {
        return testing::FusedActivation(mBuilder, tensor, fuse);
    }

    // Draws the padding and derives the output size from it. Returns nothing when the padded input
    // is smaller than the window, which the calling step turns into a refusal.
    std::optional<std::pair<WindowPadding, NNSize>> DrawPadding(const NetworkValue& x,
                                                                NNSize window, NNSize stride);
    static void AppendPadding(const WindowPadding& padding, std::vector<Scalar>& scalars);
    static std::string PaddingText(const WindowPadding& padding);

    /// A filter of `dims` whose real weights have a sum of squares near 1 over `window`
    /// elements, with its scale or its scales per output, the largest sum of magnitudes and the
    /// root mean square of the sums of squares of its outputs (along the first axis, or the
    /// channels along the last).
    struct Filter {
        qir::Tensor* ir;
        uint32_t tensor;
        // One scale for the whole tensor or, per channel, one for each output.
        std::vector<float> scales;
        // Multiplied by the input's step, this is the furthest that any output can move when every
        // input element is one step off.
        double largestMagnitudeSum;
        // Multiplied by the input's spread, this estimates the spread of the result.
        double rootSquares;
    };
    Filter MakeFilter(const std::vector<uint32_t>& dims, uint32_t window, bool alongLast,
                      bool perChannel = false);
    /// The bias of a filter over `x`, of values within half of `spread`.
    qir::Tensor* MakeBias(const NetworkValue& x, const Filter& filter, uint32_t count,
                          double spread, uint32_t& tensor);

    // The steps below share a contract: true means that at least one operation was emitted and the
    // pool's last entry is the new current value; false means that no tensor, input or layer was
    // added. Every refusal must therefore come before the first call that adds something.
    bool Convolve(const NetworkValue& x);
    bool FullyConnected(const NetworkValue& x);
    bool Pool(const NetworkValue& x);
    /// A second operand of the extents of `x`: an earlier result, a further input, or a
    /// constant of one value or one a channel. A factor is an input or a constant within 1, so
    /// that products keep the size of `x`.
    NetworkValue SecondOperand(const NetworkValue& x, bool factor);
    bool Binary(const NetworkValue& x);
    bool Activation(const NetworkValue& x);
    bool SoftMax(const NetworkValue& x);
    bool Reshape(const NetworkValue& x, bool last);
    bool Concatenate(const NetworkValue& x);
    bool Pad(const NetworkValue& x);

    RandomNetwork& mNetwork;
    qir::LayerBuilder mBuilder;
    std::mt19937 mGenerator;
    // The most operations after which to stop; 0 for as many as the seed draws.
    uint32_t mLimit;
    // Results of operations that later steps may read as second operands or parts. Two-axis
    // intermediates are removed again, because readers expect four axes.
    std::vector<NetworkValue> mPool;
    uint32_t mInputs = 0;
};

std::optional<std::pair<WindowPadding, NNSize>> RandomNetworkBuilder::DrawPadding(
    const NetworkValue& x, NNSize window, NNSize stride) {
    const uint32_t h = x.Extent(1);
    const uint32_t w = x.Extent(2);
    const uint32_t kh = window.height;
    const uint32_t kw = window.width;
    WindowPadding padding;
    NNPadding& extents = padding.extents;
    switch (Draw(0, 2)) {
        case 0:
            padding.implicit = QAVREN_PADDING_SAME;
            // The C operation is given only the scheme, so the extents that it implies are worked
            // out here for the QIR layer.
            std::tie(extents.top, extents.bottom) = testing::SamePadding(h, kh, stride.height);
            std::tie(extents.left, extents.right) = testing::SamePadding(w, kw, stride.width);
            break;
        case 1:
            padding.implicit = QAVREN_PADDING_VALID;
            break;
        default:
            // Each side is padded by less than the window's extent there, so every window covers
            // at least one real element.
            extents = {Draw(0, kh - 1), Draw(0, kw - 1), Draw(0, kh - 1), Draw(0, kw - 1)};
            break;
    }
    // Must come before the size computation, where the unsigned subtraction would wrap: an extent
    // of 1 without padding under a window of 3 is refused here.
    if (h + extents.top + extents.bottom < kh || w + extents.left + extents.right < kw) {
        return std::nullopt;
    }
    // Width comes first in NNSize. A width of 7 padded by 1 and 1, under a window of 3 with stride
    // 2, gives (7 + 2 - 3) / 2 + 1 = 4; a remainder that fits no whole stride is dropped.
    const NNSize out = {(w + extents.left + extents.right - kw) / stride.width + 1,
                        (h + extents.top + extents.bottom - kh) / stride.height + 1};
    return std::pair{padding, out};
}

void RandomNetworkBuilder::AppendPadding(const WindowPadding& padding,
                                         std::vector<Scalar>& scalars) {
    // An implicit scheme takes one scalar and explicit extents take four, so the scalars that
    // follow shift by three between the two forms.
    if (padding.implicit != 0) {
        scalars.emplace_back(padding.implicit);
        return;
    }
    const NNPadding& extents = padding.extents;
    // The order is that of the C operation's scalars, left, right, top, bottom, and not the order
    // in which DrawPadding fills the struct.
    for (const uint32_t pad : {extents.left, extents.right, extents.top, extents.bottom}) {
        scalars.emplace_back(static_cast<int32_t>(pad));
    }
}

std::string RandomNetworkBuilder::PaddingText(const WindowPadding& padding) {
    if (padding.implicit == QAVREN_PADDING_SAME) {
        return "same";
    }
    if (padding.implicit == QAVREN_PADDING_VALID) {
        return "valid";
    }
    const NNPadding& extents = padding.extents;
    return "pad " + std::to_string(extents.left) + " " + std::to_string(extents.right) + " " +
           std::to_string(extents.top) + " " + std::to_string(extents.bottom);
}

RandomNetworkBuilder::Filter RandomNetworkBuilder::MakeFilter(const std::vector<uint32_t>& dims,
                                                              uint32_t window, bool alongLast,
                                                              bool perChannel) {
    // Unsigned filters have a zero point of their own; signed and per-channel ones are
    // symmetric.
    const int32_t offset = mNetwork.mType == Type::UInt8 && !perChannel ? DrawSigned(-8, 8) : 0;
    // The furthest code that is in range on both sides of the zero point, which keeps the weights
    // symmetric about 0. Offset 8 gives 119: stored codes from -111 to 127.
    const int32_t reach = 127 - std::abs(offset);
    // Uniform weights in [-b, b] have a mean square of b * b / 3, so this bound makes it 1 /
    // window and the sum over the window about 1. For a window of 27 elements the bound is 1/3.
    // The spread of the result then stays near that of the input.
    const double bound = std::sqrt(3.0 / window);
    const uint32_t groups = alongLast ? dims.back() : dims.front();
    const size_t count = ElementCount(dims);
    // Maps a flat index to its output. The last axis varies fastest: in [1, 2, 2, 3], index 7 is
    // channel 7 % 3 = 1. Along the first axis the outputs are contiguous blocks: in [3, 2, 2, 1],
    // index 7 is in block 7 / 4 = 1.
    const auto groupOf = [&](size_t index) {
        return alongLast ? index % groups : index / (count / groups);
    };
    // Per channel, the weights of an output may be half or twice the size of the others.
    const double factors[] = {0.5, 1.0, 2.0};
    std::vector<float> scales(perChannel ? groups : 1);
    for (float& scale : scales) {
        // The largest code, `reach`, stands for the bound, times the output's own factor when per
        // channel.
        scale = static_cast<float>(bound * (perChannel ? Choose(factors) : 1.0) / reach);
    }
    TensorSpec spec{dims, offset, scales[0]};
    spec.values.resize(count);
    for (size_t index = 0; index < count; ++index) {
        spec.values[index] = scales[perChannel ? groupOf(index) : 0] * DrawSigned(-reach, reach);
    }
    // Per-channel filters are signed 8-bit whatever the network's type, so the shape is given
    // explicitly. The scales are stored in the network and live as long as it does.
    if (perChannel) {
        spec.shape =
            qir::Shape(qir::DataType(qir::DataType::Int8, true, false), qir::Dimensions(dims),
                       qir::QuantParams(mNetwork.mScales.emplace_back(scales), {0}));
    }
    // Measured from the weights as drawn rather than from the ideal bound, since small filters can
    // fall far from a sum of squares of 1.
    std::vector<double> magnitudes(groups, 0.0);
    std::vector<double> squares(groups, 0.0);
    for (size_t index = 0; index < count; ++index) {
        magnitudes[groupOf(index)] += std::abs(spec.values[index]);
        squares[groupOf(index)] += spec.values[index] * spec.values[index];
    }
    double meanSquares = 0.0;
    for (const double sum : squares) {
        meanSquares += sum / groups;
    }
    // The worst output decides the move of one step, while the average over the outputs decides
    // the spread.
    Filter filter{nullptr, 0, scales, *std::max_element(magnitudes.begin(), magnitudes.end()),
                  std::sqrt(meanSquares)};
    // Comes last because it moves `spec` away; it also fills in the filter's tensor index.
    filter.ir = Constant(std::move(spec), filter.tensor);
    return filter;
}

qir::Tensor* RandomNetworkBuilder::MakeBias(const NetworkValue& x, const Filter& filter,
                                            uint32_t count, double spread, uint32_t& tensor) {
    // Codes of the product of the input's scale and the filter's, one a channel with the
    // filter's.
    std::vector<float> scales;
    // A product of an input code and a weight code is in units of the two scales' product, so bias
    // codes on this grid can be added to the sum of products directly.
    for (const float scale : filter.scales) {
        scales.push_back(x.scale * scale);
    }
    TensorSpec spec{{count}};
    spec.bias = true;
    spec.scale = scales[0];
    // A per-channel filter with one output also has one scale; its bias then needs no explicit
    // shape, as the single scale in the spec says the same.
    if (scales.size() > 1) {
        spec.shape = qir::Shape(qir::DataType(qir::DataType::Int32, true, false), {count},
                                qir::QuantParams(mNetwork.mScales.emplace_back(scales), {0}));
    }
    spec.values.resize(count);
    for (uint32_t index = 0; index < count; ++index) {
        const double scale = scales[scales.size() > 1 ? index : 0];
        // Half the spread, counted in bias codes. An input scale of 1/64 and a filter scale of
        // 1/381 give 1/24384, so a spread of 1 allows codes up to about 12192. The cap holds the
        // codes within a million when the scales are tiny, before the conversion to an integer
        // could overflow.
        const auto reach = static_cast<int32_t>(std::min(spread / 2 / scale, 1e6));
        spec.values[index] = scale * DrawSigned(-reach, reach);
    }
    return Constant(std::move(spec), tensor);
}

bool RandomNetworkBuilder::Convolve(const NetworkValue& x) {
    const uint32_t c = x.Extent(3);
    const uint32_t kernels[] = {1, 1, 2, 3, 3};
    const uint32_t kh = Choose(kernels);
    const uint32_t kw = Chance(70) ? kh : Choose(kernels);
    const uint32_t sh = Chance(75) ? 1 : 2;
    // The horizontal stride equals the vertical one or is the other of 1 and 2: 3 - sh swaps them.
    const uint32_t sw = Chance(75) ? sh : 3 - sh;
    // Sizes are written width first, unlike the tensor axes, where height comes first.
    const auto drawn = DrawPadding(x, {kw, kh}, {sw, sh});
    if (!drawn) {
        return false;
    }
    const auto& [padding, out] = *drawn;
    const bool depthwise = Chance(35);
    // A multiplier of 2 doubles the channels: 24 become 48 and still fit, while more are refused
    // by the check below.
    const uint32_t multiplier = depthwise && Chance(20) ? 2 : 1;
    const uint32_t outC = depthwise ? c * multiplier : Choose(kChannels);
    const std::vector<uint32_t> dims = {x.Extent(0), out.height, out.width, outC};
    if (!Fits(dims)) {
        return false;
    }
    const bool perChannel = Chance(25);
    // A depthwise filter has its outputs along the last axis and sums kh * kw products for each; a
    // full one has them along the first and sums over all input channels too. The window size
    // passed must be that number of products, or the weights come out at the wrong size.
    const Filter filter = depthwise ? MakeFilter({1, kh, kw, outC}, kh * kw, true, perChannel)
                                    : MakeFilter({outC, kh, kw, c}, kh * kw * c, false, perChannel);
    // The deviation of a weighted sum of independent values is theirs times the root of the sum of
    // squared weights.
    const double spread = x.spread * filter.rootSquares;
    uint32_t bias = 0;
    qir::Tensor* const biasIr = MakeBias(x, filter, outC, spread, bias);
    // For an exact input the step weight is 0 and the spread alone sets the scale.
    const float scale = OutputScale(spread, x.StepWeight() * filter.largestMagnitudeSum);
    const int32_t offset = DrawSigned(-16, 16);
    const int32_t fuse = DrawFuse();
    std::vector<Scalar> scalars;
    // The order of the scalars is fixed by the C operation: padding, strides, then the multiplier
    // if depthwise, and the fuse last.
    AppendPadding(padding, scalars);
    scalars.emplace_back(static_cast<int32_t>(sw));
    scalars.emplace_back(static_cast<int32_t>(sh));
    if (depthwise) {
        scalars.emplace_back(static_cast<int32_t>(multiplier));
    }
    scalars.emplace_back(fuse);
    const qir::Shape shape = ShapeOf(TensorSpec{dims, offset, scale});
    qir::Layer* const layer =
        depthwise ? static_cast<qir::Layer*>(mBuilder.CreateDepthwiseConv2D(
                        shape, x.ir, filter.ir, biasIr, {sw, sh}, padding.extents, {1, 1}))
                  : mBuilder.CreateConv2D(shape, x.ir, filter.ir, biasIr, {sw, sh}, padding.extents,
                                          {1, 1});
    const std::string text =
        std::string(depthwise ? "DEPTHWISE_CONV_2D(" : "CONV_2D(") + Name(x.tensor) + ", " +
        Name(filter.tensor) + " " + DimsText(mNetwork.mTensors[filter.tensor].dims) +
        (perChannel ? " per channel" : "") + ", " + Name(bias) + ", " + PaddingText(padding) +
        ", stride " + std::to_string(sw) + " " + std::to_string(sh) +
        (depthwise ? ", multiplier " + std::to_string(multiplier) : "") + FuseName(fuse) + ")";
    // Cutting off the negative half of a normal distribution leaves a deviation of about 0.58 of
    // its own, hence the factor 0.6. The result is rounded, so it is no longer exact.
    Emit(depthwise ? QAVREN_DEPTHWISE_CONV_2D : QAVREN_CONV_2D, {x.tensor, filter.tensor, bias},
         std::move(scalars), Fuse(layer->GetResult(0), fuse), dims, scale, offset,
         fuse == QAVREN_FUSED_NONE ? spread : spread * 0.6, false, text);
    return true;
}

bool RandomNetworkBuilder::FullyConnected(const NetworkValue& x) {
    const uint32_t n = x.Extent(0);
    // The elements of one batch: [2, 4, 4, 17] gives 272, while [1, 8, 8, 17] gives 1088 and is
    // refused.
    const auto size = static_cast<uint32_t>(ElementCount(x.dims) / n);
    if (size > kMaxRowSize) {
        return false;
    }
    const uint32_t units = Choose(kChannels);
    NetworkValue rowsIn = x;
    // Otherwise the operation reads the four-axis tensor directly, so both forms of input get
    // covered.
    if (Chance(50)) {
        // Rows of two axes, as a flattening reshape makes them.
        const std::vector<uint32_t> flat = {n, size};
        const uint32_t target =
            AddTensor(Integers({2}, {static_cast<int32_t>(n), static_cast<int32_t>(size)}));
        qir::Tensor* const flattened =
            mBuilder.CreateReshape(ShapeOf(TensorSpec{flat, x.offset, x.scale}), x.ir)
                ->GetResult(0);
        rowsIn = Emit(QAVREN_RESHAPE, {x.tensor, target}, {}, flattened, flat, x.scale, x.offset,
                      x.spread, x.exact, "RESHAPE(" + Name(x.tensor) + ")");
        // The flattened value has two axes and must not be found by later steps, which index four.
        mPool.pop_back();
    }
    // One row of `size` weights for each unit, so the outputs lie along the first axis.
    const Filter weights = MakeFilter({units, size}, size, false);
    const double spread = x.spread * weights.rootSquares;
    uint32_t bias = 0;
    // `x` serves for the bias even when its flattened copy is read, since both have the same
    // scale.
    qir::Tensor* const biasIr = MakeBias(x, weights, units, spread, bias);
    const float scale = OutputScale(spread, x.StepWeight() * weights.largestMagnitudeSum);
    const int32_t offset = DrawSigned(-16, 16);
    const int32_t fuse = DrawFuse();
    const std::vector<uint32_t> rowDims = {n, units};
    const qir::Shape shape = ShapeOf(TensorSpec{rowDims, offset, scale});
    qir::Tensor* const rows = Fuse(
        mBuilder.CreateFullyConnected(shape, rowsIn.ir, weights.ir, biasIr)->GetResult(0), fuse);
    const NetworkValue product =
        Emit(QAVREN_FULLY_CONNECTED, {rowsIn.tensor, weights.tensor, bias}, {fuse}, rows, rowDims,
             scale, offset, spread, false,
             "FULLY_CONNECTED(" + Name(rowsIn.tensor) + ", " + Name(weights.tensor) + " " +
                 DimsText({units, size}) + ", " + Name(bias) + FuseName(fuse) + ")");
    // Back to four axes, so that every operation can read the result.
    mPool.pop_back();
    // The units become channels of a 1 by 1 image. This step therefore adds two operations, or
    // three with the flattening.
    const std::vector<uint32_t> dims = {n, 1, 1, units};
    const uint32_t target =
        AddTensor(Integers({4}, {static_cast<int32_t>(n), 1, 1, static_cast<int32_t>(units)}));
    qir::Tensor* const reshaped =
        mBuilder.CreateReshape(ShapeOf(TensorSpec{dims, offset, scale}), rows)->GetResult(0);
    Emit(QAVREN_RESHAPE, {product.tensor, target}, {}, reshaped, dims, scale, offset, spread, false,
         "RESHAPE(" + Name(product.tensor) + ")");
    return true;
}

bool RandomNetworkBuilder::Pool(const NetworkValue& x) {
    const uint32_t fh = Draw(1, 3);
    const uint32_t fw = Chance(70) ? fh : Draw(1, 3);
    const uint32_t sh = Draw(1, 2);
    const uint32_t sw = Chance(70) ? sh : Draw(1, 2);
    const auto drawn = DrawPadding(x, {fw, fh}, {sw, sh});
    if (!drawn) {
        return false;
    }
    const auto& [padding, out] = *drawn;
    const std::vector<uint32_t> dims = {x.Extent(0), out.height, out.width, x.Extent(3)};
    // An average rounds; it reads only exact values, since its slope is 1.
    const bool average = x.exact && Chance(50);
    std::vector<Scalar> scalars;
    AppendPadding(padding, scalars);
    // Strides come before the window extents, each with its width first.
    for (const uint32_t parameter : {sw, sh, fw, fh}) {
        scalars.emplace_back(static_cast<int32_t>(parameter));
    }
    scalars.emplace_back(QAVREN_FUSED_NONE);
    // Pooling keeps the grid of its input, so a maximum only picks existing codes and stays exact
    // if its input was.
    const qir::Shape shape = ShapeOf(TensorSpec{dims, x.offset, x.scale});
    qir::Layer* const layer =
        average ? static_cast<qir::Layer*>(
                      mBuilder.CreateAvgPool2D(shape, x.ir, {fw, fh}, {sw, sh}, padding.extents))
                : mBuilder.CreateMaxPool2D(shape, x.ir, {fw, fh}, {sw, sh}, padding.extents);
    const std::string text = std::string(average ? "AVERAGE_POOL_2D(" : "MAX_POOL_2D(") +
                             Name(x.tensor) + ", " + PaddingText(padding) + ", stride " +
                             std::to_string(sw) + " " + std::to_string(sh) + ", window " +
                             std::to_string(fw) + " " + std::to_string(fh) + ")";
    Emit(average ? QAVREN_AVERAGE_POOL_2D : QAVREN_MAX_POOL_2D, {x.tensor}, std::move(scalars),
         layer->GetResult(0), dims, x.scale, x.offset, x.spread, x.exact && !average, text);
    return true;
}

NetworkValue RandomNetworkBuilder::SecondOperand(const NetworkValue& x, bool factor) {
    const uint32_t choice = Draw(0, 9);
    // Only a non-factor may be an earlier result. When none has the extents of `x`, control falls
    // through to a further input, so this branch never fails.
    if (choice < 3 && !factor) {
        std::vector<NetworkValue> matches;
        for (const NetworkValue& other : mPool) {
            // Pairing `x` with itself is excluded, because the spread estimate takes the operands
            // to be independent.
            if (other.tensor != x.tensor && other.dims == x.dims) {
                matches.push_back(other);
            }
        }
        if (!matches.empty()) {
            return matches[Draw(0, matches.size() - 1)];
        }
    }
    if (choice < 6) {
        return NewInput(x.dims, factor);
    }
    // One value, or one a channel, as [1, 1, 1, C], [C] or [1].
    const uint32_t c = x.Extent(3);
    // Each form broadcasts along the trailing axis, so the result keeps the extents of `x`.
    const std::vector<uint32_t> shapes[] = {{1, 1, 1, c}, {c}, {1}};
    const std::vector<uint32_t>& dims = shapes[Draw(0, 2)];
    const float scales[] = {1.0f / 64, 1.0f / 32, 1.0f / 16};
    const float scale = factor ? 1.0f / 128 : Choose(scales);
    const int32_t offset = DrawSigned(-16, 16);
    TensorSpec spec{dims, offset, scale};
    spec.values = Reals(ElementCount(dims), -128 - offset, 127 - offset, scale);
    double squares = 0.0;
    for (const double value : spec.values) {
        // The mean square about zero, not about the mean: a constant of one value has no deviation
        // but still scales a product.
        squares += value * value / spec.values.size();
    }
    uint32_t tensor = 0;
    qir::Tensor* const ir = Constant(std::move(spec), tensor);
    // Constants that are operands get a line of their own in the text; filters and biases appear
    // only within the operation that reads them.
    mNetwork.mLines.push_back(Name(tensor) + " = constant " + DimsText(dims) + " scale " +
                              std::to_string(scale) + " offset " + std::to_string(offset));
    return {tensor, ir, dims, scale, offset, std::sqrt(squares), true};
}

bool RandomNetworkBuilder::Binary(const NetworkValue& x) {
    const int32_t codes[] = {QAVREN_ADD, QAVREN_ADD, QAVREN_SUB, QAVREN_MUL};
    const int32_t code = Choose(codes);
    const NetworkValue y = SecondOperand(x, code == QAVREN_MUL);
    // Puts the drawn operand first at times, which matters for a subtraction and for broadcasting
    // the first operand.
    const bool swap = Chance(30);
    const NetworkValue& a = swap ? y : x;
    const NetworkValue& b = swap ? x : y;
    // Variances of independent operands add, for a difference as for a sum.
    double spread = std::hypot(a.spread, b.spread);
    double stepMove = a.StepWeight() + b.StepWeight();
    if (code == QAVREN_MUL) {
        spread = a.spread * b.spread;
        // A step in one factor moves the product by that step times the other factor, at most its
        // largest magnitude. If `a` has scale 1/32 and is not exact, and `b` is a factor of scale
        // 1/128 and offset 0, the move is 1/32 * 1. The drawn factor is always exact, so one of
        // the two terms is 0.
        stepMove = a.StepWeight() * LargestMagnitude(b.scale, b.offset) +
                   b.StepWeight() * LargestMagnitude(a.scale, a.offset);
    }
    const float scale = OutputScale(spread, stepMove);
    const int32_t offset = DrawSigned(-16, 16);
    const int32_t fuse = DrawFuse();
    // The extents come from `x` and not from `a`, which may be the smaller, broadcast constant.
    const qir::Shape shape = ShapeOf(TensorSpec{x.dims, offset, scale});
    qir::Layer* layer = nullptr;
    const char* name = "ADD(";
    switch (code) {
        case QAVREN_ADD:
            layer = mBuilder.CreateElementWiseAdd(shape, a.ir, b.ir);
            break;
        case QAVREN_SUB:
            layer = mBuilder.CreateElementWiseSub(shape, a.ir, b.ir);
            name = "SUB(";
            break;
        default:
            layer = mBuilder.CreateElementWiseMul(shape, a.ir, b.ir);
            name = "MUL(";
            break;
    }
    Emit(code, {a.tensor, b.tensor}, {fuse}, Fuse(layer->GetResult(0), fuse), x.dims, scale, offset,
         spread, false, name + Name(a.tensor) + ", " + Name(b.tensor) + FuseName(fuse) + ")");
    return true;
}

bool RandomNetworkBuilder::Activation(const NetworkValue& x) {
    const int32_t codes[] = {QAVREN_RELU, QAVREN_RELU6, QAVREN_LOGISTIC, QAVREN_TANH};
    const int32_t code = Choose(codes);
    const bool clamp = code == QAVREN_RELU || code == QAVREN_RELU6;
    // The grid of logistic and tanh is fixed, and their slope may exceed one step per step.
    if (!clamp && !x.exact) {
        return false;
    }
    // The clamps keep the grid of their input and only limit its codes, which is why they can
    // preserve exactness below.
    float scale = x.scale;
    int32_t offset = x.offset;
    qir::Layer* layer = nullptr;
    const char* name = "RELU(";
    switch (code) {
        case QAVREN_RELU:
            layer = mBuilder.CreateReLU(ShapeOf(TensorSpec{x.dims, offset, scale}), x.ir);
            break;
        case QAVREN_RELU6:
            layer = mBuilder.CreateReLU6(ShapeOf(TensorSpec{x.dims, offset, scale}), x.ir);
            name = "RELU6(";
            break;
        case QAVREN_LOGISTIC:
            // Code -128 stands for 0 and code 127 for 255/256, which covers the range of the
            // logistic function.
            scale = 1.0f / 256;
            offset = -128;
            layer = mBuilder.CreateSigmoid(ShapeOf(TensorSpec{x.dims, offset, scale}), x.ir);
            name = "LOGISTIC(";
            break;
        default:
            // The codes cover -1 to 127/128, the range of tanh.
            scale = 1.0f / 128;
            offset = 0;
            layer = mBuilder.CreateTanh(ShapeOf(TensorSpec{x.dims, offset, scale}), x.ir);
            name = "TANH(";
            break;
    }
    Emit(code, {x.tensor}, {}, layer->GetResult(0), x.dims, scale, offset,
         clamp ? x.spread * 0.6 : 0.25, clamp && x.exact, name + Name(x.tensor) + ")");
    return true;
}

bool RandomNetworkBuilder::SoftMax(const NetworkValue& x) {
    // The output grid is fixed here, so it cannot be widened to absorb a step of difference in the
    // input.
    if (!x.exact) {
        return false;
    }
    const float betas[] = {1.0f, 1.0f, 0.5f, 2.0f};
    const float beta = Choose(betas);
    const float scale = 1.0f / 256;
    const int32_t offset = -128;
    qir::Tensor* const result =
        mBuilder.CreateSoftMax(ShapeOf(TensorSpec{x.dims, offset, scale}), x.ir, beta, 3)
            ->GetResult(0);
    std::ostringstream text;
    text << "SOFTMAX(" << Name(x.tensor) << ", beta " << beta << ")";
    // The values along the channels sum to 1 and average 1 / C, so their spread is taken as half
    // of that: about 0.02 for 24 channels.
    Emit(QAVREN_SOFTMAX, {x.tensor}, {Scalar::Float(beta)}, result, x.dims, scale, offset,
         0.5 / x.Extent(3), false, text.str());
    return true;
}

bool RandomNetworkBuilder::Reshape(const NetworkValue& x, bool last) {
    const uint32_t n = x.Extent(0);
    const uint32_t h = x.Extent(1);
    const uint32_t w = x.Extent(2);
    const uint32_t c = x.Extent(3);
    // All choices keep the batch and the element count. The first exchanges the extents of height
    // and width but is no transposition: the codes stay in their order.
    const std::vector<uint32_t> choices[] = {{n, w, h, c},         {n, 1, h * w, c},
                                             {n, h, w * c, 1},     {n, h * w * c, 1, 1},
                                             {n, 1, 1, h * w * c}, {n, h * w * c}};
    // Two axes end the chain: only the output may have them.
    const std::vector<uint32_t>& dims = choices[Draw(0, last ? 5 : 4)];
    // The size test must come first, since Fits reads a fourth axis. Merged axes often exceed the
    // limits: 8 * 8 = 64 is more than 16.
    if (dims.size() == 4 && !Fits(dims)) {
        return false;
    }
    const std::vector<int32_t> extents(dims.begin(), dims.end());
    const uint32_t target = AddTensor(Integers({static_cast<uint32_t>(dims.size())}, extents));
    qir::Tensor* const result =
        mBuilder.CreateReshape(ShapeOf(TensorSpec{dims, x.offset, x.scale}), x.ir)->GetResult(0);
    Emit(QAVREN_RESHAPE, {x.tensor, target}, {}, result, dims, x.scale, x.offset, x.spread, x.exact,
         "RESHAPE(" + Name(x.tensor) + ")");
    return true;
}

bool RandomNetworkBuilder::Concatenate(const NetworkValue& x) {
    // Joins along the channels or along height or width, never along the batch.
    const uint32_t axis = Chance(60) ? 3 : Draw(1, 2);
    // Parts of the grid of `x`, so that the concatenation only moves codes.
    std::vector<NetworkValue> matches = {x};
    for (const NetworkValue& other : mPool) {
        // Scales are compared exactly. That works because operations that keep a grid copy its
        // scale instead of computing it anew.
        bool match = other.tensor != x.tensor && other.scale == x.scale &&
                     other.offset == x.offset && other.dims.size() == 4;
        // The extents must agree on every axis but the joined one.
        for (size_t other_axis = 0; match && other_axis < 4; ++other_axis) {
            match = other_axis == axis || other.dims[other_axis] == x.dims[other_axis];
        }
        if (match) {
            matches.push_back(other);
        }
    }
    // `x` is itself among the matches, so it can be joined with itself, and there is always
    // something to choose from.
    NetworkValue part = matches[Draw(0, matches.size() - 1)];
    const bool input = Chance(50);
    std::vector<uint32_t> partDims = part.dims;
    // A new input borrows the extents of the chosen part but draws its own along the joined axis.
    if (input) {
        partDims[axis] = axis == 3 ? Choose(kChannels) : Choose(kExtents);
    }
    std::vector<uint32_t> dims = x.dims;
    dims[axis] += partDims[axis];
    // Checked before the new input is created, because a refusal must not leave an unread input in
    // the network.
    if (!Fits(dims)) {
        return false;
    }
    if (input) {
        // A further input, through a rectifier as often as not.
        part = Input(partDims, x.scale, x.offset);
        // With the rectifier this step adds two operations, and the rectified part joins the pool
        // as well.
        if (Chance(50)) {
            qir::Layer* const relu =
                mBuilder.CreateReLU(ShapeOf(TensorSpec{partDims, x.offset, x.scale}), part.ir);
            part = Emit(QAVREN_RELU, {part.tensor}, {}, relu->GetResult(0), partDims, x.scale,
                        x.offset, part.spread * 0.6, true, "RELU(" + Name(part.tensor) + ")");
        }
    }
    std::vector<NetworkValue> parts = {x, part};
    if (Chance(50)) {
        std::swap(parts[0], parts[1]);
    }
    const qir::Shape shape = ShapeOf(TensorSpec{dims, x.offset, x.scale});
    std::vector<qir::Tensor*> tensors = {parts[0].ir, parts[1].ir};
    qir::Tensor* const result =
        mBuilder.CreateConcat(shape, tensors, static_cast<int32_t>(axis))->GetResult(0);
    // Codes are only moved, so the result is exact if both parts are.
    Emit(QAVREN_CONCATENATION, {parts[0].tensor, parts[1].tensor}, {static_cast<int32_t>(axis)},
         result, dims, x.scale, x.offset, x.spread, parts[0].exact && parts[1].exact,
         "CONCATENATION(" + Name(parts[0].tensor) + ", " + Name(parts[1].tensor) + ", axis " +
             std::to_string(axis) + ")");
    return true;
}

bool RandomNetworkBuilder::Pad(const NetworkValue& x) {
    // A table of four rows, one an axis, each with the padding before and after. Entries 2 to 5
    // are those of height and width; batch and channels stay at 0.
    std::vector<int32_t> paddings(8, 0);
    for (size_t index = 2; index < 6; ++index) {
        paddings[index] = static_cast<int32_t>(Draw(0, 2));
    }
    std::vector<uint32_t> dims = x.dims;
    for (size_t axis = 1; axis < 3; ++axis) {
        // Entries {0, 0, 1, 2, 0, 1, 0, 0} add 1 + 2 = 3 to the height and 0 + 1 = 1 to the width.
        dims[axis] += static_cast<uint32_t>(paddings[2 * axis] + paddings[2 * axis + 1]);
    }
    // Padding that changes nothing is refused too.
    if (!Fits(dims) || dims == x.dims) {
        return false;
    }
    const qir::Shape table(qir::DataType::Int32, {4, 2});
    qir::Constant* const constant = testing::ConstantFromArray(
        *mNetwork.mContext, table,
        testing::MakeArray(table, std::vector<double>(paddings.begin(), paddings.end())));
    // The same table again for the C operation, which reads it as an operand tensor.
    const uint32_t tensor = AddTensor(Integers({4, 2}, paddings));
    qir::Tensor* const result =
        mBuilder.CreatePad(ShapeOf(TensorSpec{dims, x.offset, x.scale}), x.ir, constant)
            ->GetResult(0);
    std::string text = "PAD(" + Name(x.tensor) + ",";
    for (size_t index = 2; index < 6; ++index) {
        text += " " + std::to_string(paddings[index]);
    }
    Emit(QAVREN_PAD, {x.tensor, tensor}, {}, result, dims, x.scale, x.offset, x.spread, x.exact,
         text + ")");
    return true;
}

void RandomNetworkBuilder::Build() {
    const uint32_t operations = Draw(2, 8);
    // The limit only stops the loop and affects no draw, so a limited network has the same first
    // operations as the full one of its seed. That allows a failing network to be shortened.
    const uint32_t limit = mLimit == 0 ? operations : std::min(mLimit, operations);
    const uint32_t n = Chance(75) ? 1 : 2;
    NetworkValue x = NewInput({n, Choose(kExtents), Choose(kExtents), Choose(kChannels)});
    auto& done = mNetwork.mOperations;
    // Refused attempts do not count as operations; the bound on attempts ends the loop in any
    // case. Steps that add several operations may overshoot the limit by up to two.
    for (uint32_t attempt = 0; done.size() < limit && attempt < 200; ++attempt) {
        // Compared with the drawn number and not with the limit, so that Reshape chooses alike in
        // a shortened network. A two-axis result can then only come when the loop is about to end.
        const bool last = done.size() + 1 == operations;
        bool made = false;
        // Of twelve equal chances, convolution, binary operations and padding have two each and
        // the other steps one.
        switch (Draw(0, 11)) {
            case 0:
            case 1:
                made = Convolve(x);
                break;
            case 2:
                made = FullyConnected(x);
                break;
            case 3:
                made = Pool(x);
                break;
            case 4:
            case 5:
                made = Binary(x);
                break;
            case 6:
                made = Activation(x);
                break;
            case 7:
                made = SoftMax(x);
                break;
            case 8:
                made = Reshape(x, last);
                break;
            case 9:
                made = Concatenate(x);
                break;
            default:
                made = Pad(x);
                break;
        }
        if (made) {
            // A copy, so that `x` stays valid while the next step adds to the pool. Every step
            // reads `x`, which keeps each operation on the way to the output.
            x = mPool.back();
        }
    }
    mBuilder.SetOutput(x.ir, 0, true);
}

// Each of the context, module and graph is made from the one before it. Members are initialised in
// the order of their declaration, so the class must declare them in this order.
RandomNetwork::RandomNetwork(uint32_t seed, Type type, uint32_t operations)
    : mType(type),
      mContext(std::make_unique<qir::Context>()),
      mModule(qir::Module::Create(*mContext)),
      mGraph(mModule->CreateGraph()) {
    RandomNetworkBuilder(*this, seed, operations).Build();
}

RandomNetwork::~RandomNetwork() {
    // The module's layers live in the context's arena: the module goes first.
    mModule.reset();
}

qir::Shape RandomNetwork::GetOutputShape() const {
    // Every step ends by emitting the value that Build goes on with, so the last operation's
    // result is the graph's output. There must be at least one operation.
    return ShapeOf(mTensors[mOperations.back().output], mType);
}

// One line for each input, operand constant and operation, in the order in which they were added.
std::string RandomNetwork::ToString() const {
    std::string text;
    for (const std::string& line : mLines) {
        text += line + "\n";
    }
    return text;
}

}  // namespace qavren::test
