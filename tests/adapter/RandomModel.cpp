/*
 * Grows a pseudo-random network from a seed and records it twice in step: as a list of C operands
 * and operations, and as a QIR graph meant to compute the same. The constructor runs a temporary
 * builder, which creates the inputs and then repeatedly picks an earlier value and applies a drawn
 * operation to it. Results join a shared pool that later steps read from, so inputs must be added
 * first and outputs chosen last. Structural choices come from one generator, so adding, removing
 * or reordering a draw changes the models that existing seeds stand for.
 */
#include "tests/adapter/RandomModel.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "qavren/common/Float16.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/adapter/ModelBytes.h"
#include "tests/support/InterfaceLayers.h"

namespace qavren::test {

using testing::Array;

namespace {

/// Extents of H and W, and of C, that new inputs draw from: odd ones among them, and 1.
constexpr uint32_t kExtents[] = {1, 2, 3, 4, 5, 7, 13};
constexpr uint32_t kChannels[] = {1, 2, 3, 4, 5, 7, 8, 13, 16};

/// Bounds that keep the reference evaluation quick: an operation that would go past them is
/// drawn again.
constexpr uint32_t kMaxExtent = 24;
constexpr uint32_t kMaxChannels = 40;

/// The padding of an operation over windows: implicit, SAME or VALID, or four explicit extents.
struct WindowPadding {
    // When this is false, `same` carries no meaning, although DrawPadding still draws it.
    bool implicit = false;
    bool same = false;
    /// The extents that either form comes to.
    NNPadding extents;
};

}  // namespace

// Multiplies the extents, so an empty list, which is how scalars are described, counts as one
// element.
size_t ElementCount(const std::vector<uint32_t>& dims) {
    size_t count = 1;
    for (const uint32_t extent : dims) {
        count *= extent;
    }
    return count;
}

/// A tensor that operations read: a model input or an operation's result.
struct Value {
    uint32_t operand;
    qir::Tensor* tensor;
    // Values in the builder's pool have four axes, with batch first and channels last, and the
    // operations index them without checking. Constants may have fewer axes, which is why they
    // never enter the pool.
    std::vector<uint32_t> dims;
    /// The operations on the longest path from an input.
    uint32_t depth;

    uint32_t Extent(size_t axis) const { return dims[axis]; }
};

/// Builds both descriptions of a RandomModel step by step: every step appends the C operation
/// and the QIR layers that mean the same.
class RandomModelBuilder {
public:
    // The QIR builder is bound to the model's graph here, so the model must already own its graph
    // and know its precision when this runs.
    RandomModelBuilder(RandomModel& model, uint32_t seed)
        : mModel(model),
          mBuilder(*model.mGraph),
          mGenerator(seed),
          mSeed(seed),
          mHalf(model.mPrecision == Precision::kFloat16) {}

    void Build();

private:
    /// A uniform integer in [low, high].
    uint32_t Draw(uint32_t low, uint32_t high) {
        // Reduces the raw generator output by the size of the range: Draw(5, 40) takes it modulo
        // 36 and adds 5. `low` must not exceed `high`, and the range must not span all 32-bit
        // values, since its size would then wrap to zero.
        return low + static_cast<uint32_t>(mGenerator() % (high - low + 1));
    }
    // Draw(0, 99) has 100 outcomes, so 0 never succeeds and 100 always does.
    bool Chance(uint32_t percent) { return Draw(0, 99) < percent; }
    // Picks by position, so a value listed twice in the array is twice as likely.
    template <typename T, size_t N>
    T Choose(const T (&choices)[N]) {
        return choices[Draw(0, N - 1)];
    }

    qir::DataType FloatType() const {
        return mHalf ? qir::DataType::Float16 : qir::DataType::Float32;
    }
    int32_t TensorCode() const { return mHalf ? QAVREN_TENSOR_FLOAT16 : QAVREN_TENSOR_FLOAT32; }
    qir::Shape ShapeOf(const std::vector<uint32_t>& dims) const {
        return qir::Shape(FloatType(), qir::Dimensions(dims));
    }
    // Looks at axes 1 to 3 of a four-axis shape and leaves the batch unchecked. Steps call it
    // before they append anything, so a refused shape leaves no trace in either description.
    static bool Fits(const std::vector<uint32_t>& dims) {
        return dims[1] <= kMaxExtent && dims[2] <= kMaxExtent && dims[3] <= kMaxChannels;
    }

    // Operands are referred to by their position in the list, so they may only be appended, never
    // removed or reordered. An empty `value` marks an operand without constant data, such as an
    // input or a result.
    uint32_t AddOperand(int32_t type, std::vector<uint32_t> dims, std::vector<uint8_t> value = {}) {
        mModel.mOperands.push_back({type, std::move(dims), std::move(value)});
        return static_cast<uint32_t>(mModel.mOperands.size() - 1);
    }
    uint32_t Int(int32_t value) { return AddOperand(QAVREN_INT32, {}, Bytes<int32_t>({value})); }
    uint32_t Ints(const std::vector<int32_t>& values, std::vector<uint32_t> dims) {
        return AddOperand(QAVREN_TENSOR_INT32, std::move(dims), Bytes(values));
    }
    // Goes through double because the array helper takes doubles; a double represents each 32-bit
    // integer exactly, so nothing is rounded.
    qir::Constant* QirInts(const std::vector<int32_t>& values, const std::vector<uint32_t>& dims) {
        const qir::Shape shape(qir::DataType::Int32, qir::Dimensions(dims));
        return testing::ConstantFromArray(
            *mModel.mContext, shape,
            testing::MakeArray(shape, std::vector<double>(values.begin(), values.end())));
    }
    /// A scalar of the tensors' floating type, as float and half operations take them.
    uint32_t FloatScalar(float value) {
        if (mHalf) {
            // A half scalar is stored as its 16-bit pattern.
            return AddOperand(QAVREN_FLOAT16, {}, Bytes<uint16_t>({Float16(value).GetBits()}));
        }
        return AddOperand(QAVREN_FLOAT32, {}, Bytes<float>({value}));
    }

    /// A constant tensor of seeded values in [low, high), in both descriptions.
    Value Constant(const std::vector<uint32_t>& dims, double low, double high) {
        // The running count gives each constant of a model its own seed, with unsigned arithmetic
        // that may wrap. The contents do not come from mGenerator, so the size of a constant has
        // no effect on later structural draws.
        const Array array =
            testing::RandomArray(ShapeOf(dims), mSeed * 7919 + mConstants++, low, high);
        // Both descriptions are filled from the same array, so their values cannot drift apart.
        const uint32_t operand = AddOperand(TensorCode(), dims, BytesOf(array));
        qir::Constant* constant =
            testing::ConstantFromArray(*mModel.mContext, ShapeOf(dims), array);
        return {operand, constant, dims, 0};
    }

    /// Appends the C operation whose result is the QIR tensor `result` of extents `dims`, and
    /// keeps the result for later operations.
    /// `depth` is the deepest of the values that the operation reads.
    Value Emit(int32_t code, std::vector<uint32_t> inputs, qir::Tensor* result,
               const std::vector<uint32_t>& dims, uint32_t depth) {
        // The arguments, including calls such as Int(fuse), are evaluated before this body, so the
        // operands an operation reads get lower indices than its result.
        const uint32_t operand = AddOperand(TensorCode(), dims);
        mModel.mOperations.push_back({code, std::move(inputs), {operand}});
        // An operation that reads values of depths 2 and 4 is passed 4 and yields a result of
        // depth 5.
        const Value value{operand, result, dims, depth + 1};
        mPool.push_back(value);
        return value;
    }

    /// A fused activation code and its layer over `tensor`.
    int32_t DrawFuse() {
        // Half of the operations get no activation; the rest share codes 1 to 3 evenly.
        return Chance(50) ? int32_t{QAVREN_FUSED_NONE} : static_cast<int32_t>(Draw(1, 3));
    }
    qir::Tensor* Fuse(qir::Tensor* tensor, int32_t fuse) {
        return testing::FusedActivation(mBuilder, tensor, fuse);
    }

    /// A value of the pool, recent ones more likely, so that chains grow as well as branches.
    const Value& Pick() {
        const size_t size = mPool.size();
        // Reaches back at most three places, cut to the pool's size: with two values and a draw of
        // 3, `back` becomes 1 and the oldest value is taken.
        const size_t back = std::min<size_t>(Draw(0, 3), size - 1);
        return Chance(60) ? mPool[size - 1 - back] : mPool[Draw(0, size - 1)];
    }
    /// Values of the pool that `accept` takes.
    template <typename F>
    std::vector<Value> PoolWhere(F accept) const {
        // Copies the matches, so they stay valid when the pool grows afterwards.
        std::vector<Value> found;
        std::copy_if(mPool.begin(), mPool.end(), std::back_inserter(found), accept);
        return found;
    }

    /// The second operand of an element-wise operation over `x`: a value of the same or of a
    /// broadcast shape, or a constant of such a shape; `divisor` keeps it away from zero.
    Value SecondOperand(const Value& x, bool divisor);
    bool Binary(const Value& x);
    bool Unary(const Value& x);
    /// The padding of windows of `window` moved by `stride` over the height and width of `x`,
    /// drawn; explicit extents stay below the window's, so that every window covers an element.
    /// With the output's height and width, or none where a window does not fit.
    std::optional<std::pair<WindowPadding, NNSize>> DrawPadding(const Value& x, NNSize window,
                                                                NNSize stride);
    /// Appends the operands that give `padding`: its code, or its left, right, top and bottom.
    void AppendPadding(const WindowPadding& padding, std::vector<uint32_t>& inputs);
    bool Convolve(const Value& x);
    bool Pool(const Value& x);
    bool FullyConnected(const Value& x);
    bool Concatenate(const Value& x);
    bool Reshape(const Value& x);
    bool Transpose(const Value& x);
    bool SoftMax(const Value& x);
    bool Pad(const Value& x);
    bool Mean(const Value& x);

    void AddInputs();
    void ChooseOutputs();

    RandomModel& mModel;
    qir::LayerBuilder mBuilder;
    std::mt19937 mGenerator;
    uint32_t mSeed;
    // Selects types and encodings only and never influences a draw, so one seed gives the same
    // operations and shapes in either precision.
    bool mHalf;
    std::vector<Value> mPool;
    uint32_t mConstants = 0;
};

// Whatever is returned must broadcast to the shape of `x`, never the other way round, because
// Binary gives its result the extents of `x`. A divisor skips the pool, whose values are not
// bounded away from zero, and is always a fresh constant.
Value RandomModelBuilder::SecondOperand(const Value& x, bool divisor) {
    const uint32_t n = x.Extent(0);
    const uint32_t h = x.Extent(1);
    const uint32_t w = x.Extent(2);
    const uint32_t c = x.Extent(3);
    const uint32_t choice = Draw(0, 9);
    if (!divisor && choice < 5) {
        // A value of the same extents, or one that broadcasts to them, such as a mean.
        const std::vector<Value> matches = PoolWhere([&](const Value& other) {
            // Only choice 0 lets `x` be combined with itself; choices 1 to 4 look for a different
            // value.
            if (other.operand == x.operand && choice > 0) {
                return false;
            }
            for (size_t axis = 0; axis < 4; ++axis) {
                // Each axis must match or be 1. For `x` of {1, 4, 6, 8}, a mean of {1, 1, 1, 8} is
                // accepted and {1, 4, 6, 3} is not. The reverse case, where `x` would have to
                // stretch, is refused too.
                if (other.dims[axis] != x.dims[axis] && other.dims[axis] != 1) {
                    return false;
                }
            }
            return true;
        });
        // With no match the code falls through to a constant. As `choice` is below 5 there, it
        // takes the plain constant branch below.
        if (!matches.empty()) {
            return matches[Draw(0, matches.size() - 1)];
        }
    }
    // Shapes with fewer than four axes line up with the last axes, so {c} varies along the
    // channels and {1} acts as a scalar.
    const std::vector<uint32_t> shapes[] = {{c}, {1, 1, 1, c}, {1, h, 1, 1}, {1, 1, w, 1},
                                            {1}, {n, h, w, c}, {1, h, w, 1}};
    const std::vector<uint32_t>& dims = shapes[Draw(0, 6)];
    // A divisor lies in [0.5, 2), or its negative, so that quotients stay of the inputs' size.
    if (divisor) {
        return Constant(dims, Chance(50) ? 0.5 : -2.0, Chance(50) ? 2.0 : -0.5);
    }
    if (choice < 9) {
        return Constant(dims, -1.0, 1.0);
    }
    // An operation over constants alone.
    const Value a = Constant(dims, -1.0, 1.0);
    const Value b = Constant(dims, -1.0, 1.0);
    qir::Tensor* const sum =
        mBuilder.CreateElementWiseAdd(ShapeOf(dims), a.tensor, b.tensor)->GetResult(0);
    // The depth passed in is 0, so the sum has depth 1 like any operation that reads only inputs.
    const Value value =
        Emit(QAVREN_ADD, {a.operand, b.operand, Int(QAVREN_FUSED_NONE)}, sum, dims, 0);
    // Its extents need not have four axes: it serves only here.
    mPool.pop_back();
    return value;
}

// Combines `x` with a second operand in either order, and always succeeds. The result has the
// shape of `x` even when the operands are swapped, since the other one broadcasts to it.
bool RandomModelBuilder::Binary(const Value& x) {
    const int32_t codes[] = {QAVREN_ADD, QAVREN_SUB,     QAVREN_MUL,
                             QAVREN_DIV, QAVREN_MAXIMUM, QAVREN_MINIMUM};
    const int32_t code = Choose(codes);
    const bool divide = code == QAVREN_DIV;
    const Value y = SecondOperand(x, divide);
    // Division keeps `x` as the numerator, because only the second operand was drawn to serve as a
    // divisor.
    const bool swap = !divide && Chance(30);
    const Value& a = swap ? y : x;
    const Value& b = swap ? x : y;
    const qir::Shape shape = ShapeOf(x.dims);
    qir::Layer* layer = nullptr;
    switch (code) {
        case QAVREN_ADD:
            layer = mBuilder.CreateElementWiseAdd(shape, a.tensor, b.tensor);
            break;
        case QAVREN_SUB:
            layer = mBuilder.CreateElementWiseSub(shape, a.tensor, b.tensor);
            break;
        case QAVREN_MUL:
            layer = mBuilder.CreateElementWiseMul(shape, a.tensor, b.tensor);
            break;
        case QAVREN_DIV:
            layer = mBuilder.CreateElementWiseDiv(shape, a.tensor, b.tensor);
            break;
        case QAVREN_MAXIMUM:
            layer = mBuilder.CreateElementWiseMax(shape, a.tensor, b.tensor);
            break;
        default:
            layer = mBuilder.CreateElementWiseMin(shape, a.tensor, b.tensor);
            break;
    }
    // Maximum and minimum take no activation operand in the C form, so they are emitted with two
    // inputs and leave before a fuse code is drawn.
    if (code == QAVREN_MAXIMUM || code == QAVREN_MINIMUM) {
        Emit(code, {a.operand, b.operand}, layer->GetResult(0), x.dims, std::max(a.depth, b.depth));
        return true;
    }
    const int32_t fuse = DrawFuse();
    Emit(code, {a.operand, b.operand, Int(fuse)}, Fuse(layer->GetResult(0), fuse), x.dims,
         std::max(a.depth, b.depth));
    return true;
}

// Applies an activation or a sign operation that keeps the shape, so it needs no check of extents
// and always succeeds. ELU alone reads a second operand, its alpha, which goes into the C operand
// list and the QIR layer alike.
bool RandomModelBuilder::Unary(const Value& x) {
    const int32_t codes[] = {QAVREN_RELU,     QAVREN_RELU1, QAVREN_RELU6,
                             QAVREN_LOGISTIC, QAVREN_TANH,  QAVREN_HARD_SWISH,
                             QAVREN_ELU,      QAVREN_ABS,   QAVREN_NEG};
    const int32_t code = Choose(codes);
    const qir::Shape shape = ShapeOf(x.dims);
    std::vector<uint32_t> inputs = {x.operand};
    qir::Layer* layer = nullptr;
    switch (code) {
        case QAVREN_RELU:
            layer = mBuilder.CreateReLU(shape, x.tensor);
            break;
        case QAVREN_RELU1:
            layer = mBuilder.CreateReLU1(shape, x.tensor);
            break;
        case QAVREN_RELU6:
            layer = mBuilder.CreateReLU6(shape, x.tensor);
            break;
        case QAVREN_LOGISTIC:
            layer = mBuilder.CreateSigmoid(shape, x.tensor);
            break;
        case QAVREN_TANH:
            layer = mBuilder.CreateTanh(shape, x.tensor);
            break;
        case QAVREN_HARD_SWISH:
            layer = mBuilder.CreateHardSwish(shape, x.tensor);
            break;
        case QAVREN_ELU: {
            const float alphas[] = {1.0f, 0.5f, 2.0f};
            const float alpha = Choose(alphas);
            inputs.push_back(FloatScalar(alpha));
            layer = mBuilder.CreateElu(shape, x.tensor, alpha);
            break;
        }
        case QAVREN_ABS:
            layer = mBuilder.CreateAbs(shape, x.tensor);
            break;
        default:
            layer = mBuilder.CreateNeg(shape, x.tensor);
            break;
    }
    Emit(code, std::move(inputs), layer->GetResult(0), x.dims, x.depth);
    return true;
}

std::optional<std::pair<WindowPadding, NNSize>> RandomModelBuilder::DrawPadding(const Value& x,
                                                                                NNSize window,
                                                                                NNSize stride) {
    const uint32_t h = x.Extent(1);
    const uint32_t w = x.Extent(2);
    const uint32_t kh = window.height;
    const uint32_t kw = window.width;
    WindowPadding padding;
    padding.implicit = Chance(60);
    padding.same = Chance(50);
    NNPadding& extents = padding.extents;
    // Implicit SAME padding is worked out into explicit extents here, because the QIR layers take
    // extents where the C operation takes only a code.
    if (padding.implicit && padding.same) {
        std::tie(extents.top, extents.bottom) = testing::SamePadding(h, kh, stride.height);
        std::tie(extents.left, extents.right) = testing::SamePadding(w, kw, stride.width);
    } else if (!padding.implicit) {
        extents = {Draw(0, kh - 1), Draw(0, kw - 1), Draw(0, kh - 1), Draw(0, kw - 1)};
    }
    // Rejects a window larger than the padded input. The output formula below relies on this,
    // since its unsigned subtraction would otherwise wrap to a huge extent.
    if (h + extents.top + extents.bottom < kh || w + extents.left + extents.right < kw) {
        return std::nullopt;
    }
    // Counts the window positions that fit, rounding down: a height of 5 with a window of 3,
    // stride 2 and no padding gives (5 - 3) / 2 + 1 = 2. Width comes first in NNSize, unlike in
    // the tensors' extents.
    const NNSize out = {(w + extents.left + extents.right - kw) / stride.width + 1,
                        (h + extents.top + extents.bottom - kh) / stride.height + 1};
    return std::pair{padding, out};
}

// Adds one operand for implicit padding and four for explicit, so the length of the input list
// tells the two forms apart. Call it at the point in the list where the padding belongs, as it
// appends at the end.
void RandomModelBuilder::AppendPadding(const WindowPadding& padding,
                                       std::vector<uint32_t>& inputs) {
    if (padding.implicit) {
        inputs.push_back(Int(padding.same ? QAVREN_PADDING_SAME : QAVREN_PADDING_VALID));
        return;
    }
    const NNPadding& extents = padding.extents;
    for (const uint32_t pad : {extents.left, extents.right, extents.top, extents.bottom}) {
        inputs.push_back(Int(static_cast<int32_t>(pad)));
    }
}

// Draws either a depthwise or a full convolution. Returns false, with nothing appended, when the
// window does not fit or the output would be too large.
bool RandomModelBuilder::Convolve(const Value& x) {
    const uint32_t c = x.Extent(3);
    // Sizes 1 and 3 are listed twice and so come up twice as often as 2 and 5.
    const uint32_t kernels[] = {1, 1, 2, 3, 3, 5};
    const uint32_t kh = Choose(kernels);
    const uint32_t kw = Choose(kernels);
    const uint32_t sh = Draw(1, 2);
    const uint32_t sw = Draw(1, 2);
    const auto drawn = DrawPadding(x, {kw, kh}, {sw, sh});
    if (!drawn) {
        return false;
    }
    const auto& [padding, out] = *drawn;
    const bool depthwise = Chance(35);
    const uint32_t multiplier = depthwise ? Draw(1, 2) : 1;
    // A depthwise output has `multiplier` channels for each input channel, so it cannot be drawn
    // freely: 5 channels with a multiplier of 2 give 10.
    const uint32_t outC = depthwise ? c * multiplier : Choose(kChannels);
    const std::vector<uint32_t> dims = {x.Extent(0), out.height, out.width, outC};
    if (!Fits(dims)) {
        return false;
    }
    // Weights of variance 1 / (the window's size) keep the results of the inputs' size.
    const double window = depthwise ? kh * kw : kh * kw * c;
    // Uniform values in [-b, b) have variance b * b / 3. A 3 by 3 window over 4 channels has size
    // 36, so b is sqrt(3 / 36), about 0.289, and the variance is 1 / 36.
    const double bound = std::sqrt(3.0 / window);
    const Value filter =
        Constant(depthwise ? std::vector<uint32_t>{1, kh, kw, outC} : std::vector{outC, kh, kw, c},
                 -bound, bound);
    const Value bias = Constant({outC}, -0.25, 0.25);
    const int32_t fuse = DrawFuse();
    // The C form is positional: input, filter, bias, padding, stride width, stride height, then
    // the multiplier for depthwise only, and the fuse code last. A full convolution thus has 7
    // inputs with implicit padding and 10 with explicit; a depthwise one has 8 or 11.
    std::vector<uint32_t> inputs = {x.operand, filter.operand, bias.operand};
    AppendPadding(padding, inputs);
    inputs.push_back(Int(static_cast<int32_t>(sw)));
    inputs.push_back(Int(static_cast<int32_t>(sh)));
    if (depthwise) {
        inputs.push_back(Int(static_cast<int32_t>(multiplier)));
    }
    inputs.push_back(Int(fuse));
    const qir::Shape shape = ShapeOf(dims);
    qir::Layer* const layer =
        depthwise
            ? static_cast<qir::Layer*>(mBuilder.CreateDepthwiseConv2D(
                  shape, x.tensor, filter.tensor, bias.tensor, {sw, sh}, padding.extents, {1, 1}))
            : mBuilder.CreateConv2D(shape, x.tensor, filter.tensor, bias.tensor, {sw, sh},
                                    padding.extents, {1, 1});
    Emit(depthwise ? QAVREN_DEPTHWISE_CONV_2D : QAVREN_CONV_2D, std::move(inputs),
         Fuse(layer->GetResult(0), fuse), dims, x.depth);
    return true;
}

// Pools each channel separately, so the batch and channel extents carry over from `x`. Returns
// false, before appending anything, when the window does not fit.
bool RandomModelBuilder::Pool(const Value& x) {
    const uint32_t fh = Draw(1, 3);
    const uint32_t fw = Draw(1, 3);
    const uint32_t sh = Draw(1, 2);
    const uint32_t sw = Draw(1, 2);
    const auto drawn = DrawPadding(x, {fw, fh}, {sw, sh});
    if (!drawn) {
        return false;
    }
    const auto& [padding, out] = *drawn;
    const std::vector<uint32_t> dims = {x.Extent(0), out.height, out.width, x.Extent(3)};
    const int32_t codes[] = {QAVREN_AVERAGE_POOL_2D, QAVREN_MAX_POOL_2D, QAVREN_L2_POOL_2D};
    const int32_t code = Choose(codes);
    const int32_t fuse = DrawFuse();
    std::vector<uint32_t> inputs = {x.operand};
    AppendPadding(padding, inputs);
    // The C form lists both strides before the window, width first each time, while the QIR calls
    // below take the window before the stride.
    for (const uint32_t parameter : {sw, sh, fw, fh}) {
        inputs.push_back(Int(static_cast<int32_t>(parameter)));
    }
    inputs.push_back(Int(fuse));
    const qir::Shape shape = ShapeOf(dims);
    qir::Layer* layer = nullptr;
    switch (code) {
        case QAVREN_AVERAGE_POOL_2D:
            layer = mBuilder.CreateAvgPool2D(shape, x.tensor, {fw, fh}, {sw, sh}, padding.extents);
            break;
        case QAVREN_MAX_POOL_2D:
            layer = mBuilder.CreateMaxPool2D(shape, x.tensor, {fw, fh}, {sw, sh}, padding.extents);
            break;
        default:
            layer = mBuilder.CreateL2Pool2D(shape, x.tensor, {fw, fh}, {sw, sh}, padding.extents);
            break;
    }
    Emit(code, std::move(inputs), Fuse(layer->GetResult(0), fuse), dims, x.depth);
    return true;
}

// Treats each batch entry as one flat row and always succeeds. It appends two C operations, the
// product and a reshape, so a value of depth 2 leads to a result of depth 4.
bool RandomModelBuilder::FullyConnected(const Value& x) {
    const uint32_t n = x.Extent(0);
    // The elements in one batch entry: {2, 3, 4, 5} holds 120 elements, which makes 60 per row and
    // weights of {units, 60}.
    const auto size = static_cast<uint32_t>(ElementCount(x.dims) / n);
    const uint32_t units = Choose(kChannels);
    const double bound = std::sqrt(3.0 / size);
    const Value weights = Constant({units, size}, -bound, bound);
    const Value bias = Constant({units}, -0.25, 0.25);
    const int32_t fuse = DrawFuse();
    qir::Tensor* const rows = Fuse(
        mBuilder.CreateFullyConnected(ShapeOf({n, units}), x.tensor, weights.tensor, bias.tensor)
            ->GetResult(0),
        fuse);
    const Value product =
        Emit(QAVREN_FULLY_CONNECTED, {x.operand, weights.operand, bias.operand, Int(fuse)}, rows,
             {n, units}, x.depth);
    // Back to four axes, so that every operation can read the result.
    mPool.pop_back();
    const std::vector<uint32_t> dims = {n, 1, 1, units};
    qir::Tensor* const reshaped = mBuilder.CreateReshape(ShapeOf(dims), rows)->GetResult(0);
    const int32_t target[] = {static_cast<int32_t>(n), 1, 1, static_cast<int32_t>(units)};
    // The braces around the two pointers build a vector from the range they delimit, giving the
    // four target extents.
    Emit(QAVREN_RESHAPE, {product.operand, Ints({target, target + 4}, {4})}, reshaped, dims,
         product.depth);
    return true;
}

// Joins `x` with one or two pool values along height, width or channels, never along the batch. A
// value may appear more than once.
bool RandomModelBuilder::Concatenate(const Value& x) {
    const uint32_t axis = Draw(1, 3);
    // Values that match `x` but along the axis; `x` itself among them.
    const std::vector<Value> matches = PoolWhere([&](const Value& other) {
        for (size_t other_axis = 0; other_axis < 4; ++other_axis) {
            if (other_axis != axis && other.dims[other_axis] != x.dims[other_axis]) {
                return false;
            }
        }
        return true;
    });
    std::vector<Value> parts = {x};
    const uint32_t more = Draw(1, 2);
    for (uint32_t index = 0; index < more; ++index) {
        // Since `x` matches itself, `matches` is never empty and the upper bound cannot wrap.
        parts.push_back(matches[Draw(0, matches.size() - 1)]);
    }
    // Without this exchange `x` would always be the first part.
    if (Chance(50)) {
        std::swap(parts[0], parts[1]);
    }
    std::vector<uint32_t> dims = x.dims;
    // Starts from zero because `x` is one of the parts summed below. Channels of 8, 16 and 13 give
    // 37, which fits; three parts of 16 give 48, which is refused.
    dims[axis] = 0;
    std::vector<uint32_t> inputs;
    std::vector<qir::Tensor*> tensors;
    uint32_t depth = 0;
    for (const Value& part : parts) {
        dims[axis] += part.dims[axis];
        inputs.push_back(part.operand);
        tensors.push_back(part.tensor);
        depth = std::max(depth, part.depth);
    }
    if (!Fits(dims)) {
        return false;
    }
    // The axis counts from the end as often as from the front.
    inputs.push_back(Int(Chance(50) ? static_cast<int32_t>(axis) : static_cast<int32_t>(axis) - 4));
    qir::Tensor* const result =
        mBuilder.CreateConcat(ShapeOf(dims), tensors, static_cast<int32_t>(axis))->GetResult(0);
    Emit(QAVREN_CONCATENATION, std::move(inputs), result, dims, depth);
    return true;
}

// Regroups the elements without touching the batch extent; each candidate has the same element
// count. For {1, 3, 4, 2}, the shape {n, h, w * c, 1} is {1, 3, 8, 1}, again 24 elements.
bool RandomModelBuilder::Reshape(const Value& x) {
    const uint32_t n = x.Extent(0);
    const uint32_t h = x.Extent(1);
    const uint32_t w = x.Extent(2);
    const uint32_t c = x.Extent(3);
    const std::vector<uint32_t> choices[] = {
        {n, w, h, c}, {n, 1, h * w, c}, {n, h, w * c, 1}, {n, h * w * c, 1, 1}, {n, c, h, w}};
    const std::vector<uint32_t>& dims = choices[Draw(0, 4)];
    if (!Fits(dims)) {
        return false;
    }
    std::vector<int32_t> target(dims.begin(), dims.end());
    // One extent may be left for the library to work out.
    if (Chance(40)) {
        // Replaces at most one extent, as two unknowns could not be solved from the element count.
        // Only the C operand carries the -1; the QIR shape uses the known extents.
        target[Draw(0, 3)] = -1;
    }
    qir::Tensor* const result = mBuilder.CreateReshape(ShapeOf(dims), x.tensor)->GetResult(0);
    Emit(QAVREN_RESHAPE, {x.operand, Ints(target, {4})}, result, dims, x.depth);
    return true;
}

bool RandomModelBuilder::Transpose(const Value& x) {
    std::vector<int32_t> permutation = {0, 1, 2, 3};
    // A Fisher-Yates shuffle: each position from the last down swaps with one at or before it,
    // possibly itself.
    for (size_t index = 3; index > 0; --index) {
        std::swap(permutation[index], permutation[Draw(0, index)]);
    }
    std::vector<uint32_t> dims(4);
    for (size_t axis = 0; axis < 4; ++axis) {
        // Output axis `axis` takes its extent from input axis `permutation[axis]`: {0, 3, 1, 2}
        // turns {1, 4, 6, 8} into {1, 8, 4, 6}. The batch may move as well, so axis 0 of later
        // values can hold a former channel count.
        dims[axis] = x.dims[permutation[axis]];
    }
    if (!Fits(dims)) {
        return false;
    }
    qir::Tensor* const result =
        mBuilder.CreateTranspose(ShapeOf(dims), x.tensor, QirInts(permutation, {4}))->GetResult(0);
    Emit(QAVREN_TRANSPOSE, {x.operand, Ints(permutation, {4})}, result, dims, x.depth);
    return true;
}

bool RandomModelBuilder::SoftMax(const Value& x) {
    const float betas[] = {1.0f, 0.5f, 2.0f};
    const float beta = Choose(betas);
    std::vector<uint32_t> inputs = {x.operand, FloatScalar(beta)};
    // When no axis operand is added, the C operation relies on its default, and the QIR layer must
    // name that axis, the last one, explicitly.
    int32_t axis = 3;
    if (Chance(50)) {
        axis = static_cast<int32_t>(Draw(1, 3));
        inputs.push_back(Int(Chance(50) ? axis : axis - 4));
    }
    qir::Tensor* const result =
        mBuilder.CreateSoftMax(ShapeOf(x.dims), x.tensor, beta, axis)->GetResult(0);
    Emit(QAVREN_SOFTMAX, std::move(inputs), result, x.dims, x.depth);
    return true;
}

bool RandomModelBuilder::Pad(const Value& x) {
    std::vector<int32_t> paddings(8, 0);
    // The list holds a before and after pair per axis. The batch pair stays zero, height and width
    // get up to 2 on each side, and channels up to 1.
    for (size_t index = 2; index < 8; ++index) {
        paddings[index] = static_cast<int32_t>(Draw(0, index < 6 ? 2 : 1));
    }
    std::vector<uint32_t> dims = x.dims;
    for (size_t axis = 0; axis < 4; ++axis) {
        // With paddings {0, 0, 1, 2, 0, 1, 1, 0}, an input of {1, 4, 6, 8} becomes {1, 7, 7, 9}.
        dims[axis] += static_cast<uint32_t>(paddings[2 * axis] + paddings[2 * axis + 1]);
    }
    if (!Fits(dims)) {
        return false;
    }
    qir::Tensor* const result =
        mBuilder.CreatePad(ShapeOf(dims), x.tensor, QirInts(paddings, {4, 2}))->GetResult(0);
    Emit(QAVREN_PAD, {x.operand, Ints(paddings, {4, 2})}, result, dims, x.depth);
    return true;
}

// Averages over one or two axes and keeps them with extent 1, so the result still has four axes
// and can broadcast in a later SecondOperand. Always succeeds.
bool RandomModelBuilder::Mean(const Value& x) {
    const std::vector<int32_t> choices[] = {{1, 2}, {2, 1}, {1}, {2}, {3}, {-3, -2}};
    const std::vector<int32_t>& axes = choices[Draw(0, 5)];
    std::vector<uint32_t> dims = x.dims;
    std::vector<int32_t> positive;
    for (const int32_t axis : axes) {
        // The QIR layer gets non-negative axes, so {-3, -2} becomes {1, 2}, while the C operand
        // keeps the axes as drawn. The converted axis also indexes `dims` below.
        positive.push_back(axis < 0 ? axis + 4 : axis);
        dims[positive.back()] = 1;
    }
    const auto count = static_cast<uint32_t>(axes.size());
    qir::Tensor* const result =
        mBuilder.CreateMean(ShapeOf(dims), x.tensor, QirInts(positive, {count}), true)
            ->GetResult(0);
    Emit(QAVREN_MEAN, {x.operand, Ints(axes, {count}), Int(1)}, result, dims, x.depth);
    return true;
}

// The inputs share batch, height and width, so that element-wise operations and concatenations
// find partners early. Inputs after the first may instead be {1, 1, 1, c}, to exercise
// broadcasting.
void RandomModelBuilder::AddInputs() {
    const uint32_t count = Draw(1, 3);
    const uint32_t n = Chance(80) ? 1 : 2;
    const uint32_t h = Choose(kExtents);
    const uint32_t w = Choose(kExtents);
    for (uint32_t index = 0; index < count; ++index) {
        std::vector<uint32_t> dims = {n, h, w, Choose(kChannels)};
        if (index > 0 && Chance(25)) {
            dims = {1, 1, 1, dims[3]};
        }
        const uint32_t operand = AddOperand(TensorCode(), dims);
        qir::Tensor* const input = mModel.mGraph->CreateInput(ShapeOf(dims), index, true);
        mModel.mInputs.push_back(operand);
        // Inputs fill the front of the pool in order; ChooseOutputs counts on every later entry
        // being an operation's result.
        mPool.push_back({operand, input, dims, 0});
    }
}

void RandomModelBuilder::ChooseOutputs() {
    // The newest result is always an output; one or two more come from the other results, and
    // whatever no output reaches is dead.
    const size_t inputs = mModel.mInputs.size();
    std::vector<size_t> chosen = {mPool.size() - 1};
    const uint32_t more = Draw(0, 2);
    // Needs more than one result in the pool, as the newest is chosen already. A repeated
    // candidate is dropped without another try, so fewer outputs may come out than were drawn.
    for (uint32_t index = 0; index < more && mPool.size() > inputs + 1; ++index) {
        const size_t candidate = Draw(inputs, mPool.size() - 1);
        if (std::find(chosen.begin(), chosen.end(), candidate) == chosen.end()) {
            chosen.push_back(candidate);
        }
    }
    for (size_t index = 0; index < chosen.size(); ++index) {
        const Value& value = mPool[chosen[index]];
        // The C output, its depth and the QIR output slot all use the same index, so the three
        // must be recorded together.
        mModel.mOutputs.push_back(value.operand);
        mModel.mDepths.push_back(value.depth);
        mBuilder.SetOutput(value.tensor, index, true);
    }
}

void RandomModelBuilder::Build() {
    const uint32_t target = Draw(5, 40);
    AddInputs();
    // A refused step appends nothing and the loop draws again; it ends because several kinds of
    // step always succeed. Some steps append two operations, so the model can exceed the target by
    // one.
    while (mModel.mOperations.size() < target) {
        // This must be a copy: the step appends to the pool while it still reads `x`, and a
        // reference from Pick could dangle once the pool reallocates.
        const Value x = Pick();
        switch (Draw(0, 12)) {
            case 0:
            case 1:
            case 2:
                Binary(x);
                break;
            case 3:
                Unary(x);
                break;
            case 4:
            case 5:
                Convolve(x);
                break;
            case 6:
                Pool(x);
                break;
            case 7:
                FullyConnected(x);
                break;
            case 8:
                Concatenate(x);
                break;
            case 9:
                Chance(50) ? Reshape(x) : Transpose(x);
                break;
            case 10:
                SoftMax(x);
                break;
            case 11:
                Pad(x);
                break;
            default:
                Mean(x);
                break;
        }
    }
    ChooseOutputs();
}

RandomModel::RandomModel(uint32_t seed, Precision precision)
    : mPrecision(precision),
      mContext(std::make_unique<qir::Context>()),
      mModule(qir::Module::Create(*mContext)),
      mGraph(mModule->CreateGraph()) {
    // Runs in the body, after all members are initialised, because the builder reads the precision
    // and writes into the graph. The builder and its pool are gone when the statement ends.
    RandomModelBuilder(*this, seed).Build();
}

RandomModel::~RandomModel() {
    // The module's layers live in the context's arena: the module goes first.
    mModule.reset();
}

}  // namespace qavren::test
