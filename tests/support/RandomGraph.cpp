/*
 * Grows a random graph from a seed. Build fills a pool with the graph inputs, then repeatedly
 * picks a tensor x from it and appends a randomly chosen layer over x, whose result joins the pool
 * as a candidate operand for later layers. When enough layers exist, the newest result and up to
 * two others become outputs. Shapes are computed next to each layer, so every step must draw sizes
 * that fit the extents of its operand.
 */
#include "tests/support/RandomGraph.h"

#include <algorithm>
#include <random>
#include <vector>

#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/ReferenceEvaluator.h"

namespace qavren::testing {

using namespace qir;

namespace {

/// Activations of the quantised variant: one grid for all, so that concatenation and element-wise
/// layers mix them freely.
constexpr float kActivationScale = 1.0f / 8.0f;
// At this scale a weight of 0.5 is 32 steps.
constexpr float kWeightScale = 1.0f / 64.0f;

// Every tensor in the pool has the form [1, h, w, c] with extents of at least 1. The steps index
// axes 1 to 3 without checks, so a new kind of step must keep that form.
class RandomGraphBuilder {
public:
    RandomGraphBuilder(Graph& graph, uint32_t seed, RandomGraphOptions options)
        : mGraph(graph),
          mContext(graph.GetContext()),
          mBuilder(graph),
          mGenerator(seed),
          mSeed(seed),
          mOptions(options) {}

    void Build();

private:
    /// A uniform integer in [low, high].
    uint32_t Draw(uint32_t low, uint32_t high) {
        // Needs low <= high. Draw(2, 5) takes the generator's number modulo 4 and adds 2. The
        // sequence of std::mt19937 is fixed by the C++ standard, whereas that of the standard
        // distributions is not.
        return low + static_cast<uint32_t>(mGenerator() % (high - low + 1));
    }
    bool Chance(uint32_t percent) { return Draw(0, 99) < percent; }

    Shape Activation(uint32_t h, uint32_t w, uint32_t c) const {
        if (mOptions.quantized) {
            return Shape(DataType(DataType::Int8, true), {1, h, w, c}, kActivationScale, 0);
        }
        return Shape(DataType::Float32, {1, h, w, c});
    }

    static uint32_t Extent(const Tensor* tensor, size_t axis) {
        return tensor->GetShape().GetDimensions().GetDims()[axis];
    }

    /// A constant of `shape` with seeded values in [low, high).
    Constant* RandomConstant(const Shape& shape, double low = -1.0, double high = 1.0) {
        // Each constant gets its own seed from a counter and takes nothing from mGenerator, so its
        // values do not disturb the choice of layers. Graph seed 1 counts up from 7919 and seed 2
        // from 15838, so neighbouring graph seeds share none until a graph has more than 7919
        // constants.
        return ConstantFromArray(mContext, shape,
                                 RandomArray(shape, mSeed * 7919 + mConstants++, low, high));
    }
    Constant* Ints(std::initializer_list<int64_t> values) {
        return Constant::Create(mContext, Shape(DataType::Int32, {uint32_t(values.size())}),
                                values);
    }

    /// Paddings of the four axes as [4, 2]: before and after each.
    Constant* Paddings(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
        // One row per axis: Paddings(1, 0, 0, 1) gives {0, 0}, {1, 0}, {0, 1}, {0, 0}, leaving
        // batch and channels alone.
        return Constant::Create(mContext, Shape(DataType::Int32, {4, 2}),
                                {0, 0, top, bottom, left, right, 0, 0});
    }

    /// A tensor of the pool, recent ones more likely, so that chains grow as well as branches.
    Tensor* Pick() {
        const size_t size = mPool.size();
        // The pool must not be empty. The clamp covers a pool of fewer than four tensors: with
        // two, draws of 1, 2 and 3 all step back by one.
        const size_t back = std::min<size_t>(Draw(0, 3), size - 1);
        return Chance(60) ? mPool[size - 1 - back] : mPool[Draw(0, size - 1)];
    }
    /// A tensor of the pool with the extents of `like`, or null.
    Tensor* PickSameShape(const Tensor* like) {
        std::vector<Tensor*> matches;
        for (Tensor* tensor : mPool) {
            // `like` itself does not count as a match, so a tensor with unique extents yields
            // null.
            if (tensor != like &&
                tensor->GetShape().GetDimensions() == like->GetShape().GetDimensions()) {
                matches.push_back(tensor);
            }
        }
        return matches.empty() ? nullptr : matches[Draw(0, matches.size() - 1)];
    }

    // Every result that later steps may read goes through here, which both offers it to Pick and
    // moves Build towards its target.
    Tensor* Add(Layer* layer) {
        Tensor* const result = layer->GetResult(0);
        mPool.push_back(result);
        ++mLayers;
        return result;
    }

    /// A second operand for an element-wise layer over `x`: a tensor of the same extents, a
    /// per-channel constant, or a subexpression of constants alone.
    Tensor* SecondOperand(Tensor* x);
    void ElementWise(Tensor* x);
    void Activate(Tensor* x);
    void Convolve(Tensor* x);
    void Pad(Tensor* x);
    void Pool(Tensor* x);
    void Reshape(Tensor* x);
    void Transpose(Tensor* x);
    void Concat(Tensor* x);
    void Mean(Tensor* x);
    void PassThrough(Tensor* x);

    Graph& mGraph;
    const Context& mContext;
    LayerBuilder mBuilder;
    std::mt19937 mGenerator;
    uint32_t mSeed;
    RandomGraphOptions mOptions;
    // Graph inputs first, then layer results in order of creation. Pick relies on this order to
    // favour recent tensors, and Build to tell inputs from results.
    std::vector<Tensor*> mPool;
    uint32_t mConstants = 0;
    // Includes the layers of constant subexpressions, which are not in the pool.
    uint32_t mLayers = 0;
};

Tensor* RandomGraphBuilder::SecondOperand(Tensor* x) {
    const uint32_t c = Extent(x, 3);
    const uint32_t choice = Draw(0, 9);
    if (choice < 5) {
        if (Tensor* const other = PickSameShape(x)) {
            return other;
        }
    }
    const Shape channel = Activation(1, 1, c);
    // A choice below 5 that found no match lands here as well. Without a partner in the pool, the
    // odds are therefore 70% for random values, 10% for a uniform constant and 20% for a
    // subexpression.
    if (choice < 7) {
        return RandomConstant(channel);
    }
    if (choice < 8) {
        // One value in every element, which constant reduction shrinks.
        return Constant::Create(mContext, channel, 0.5f);
    }
    // A subexpression of constants, for folding.
    Layer* const sum =
        mBuilder.CreateElementWiseAdd(channel, RandomConstant(channel), RandomConstant(channel));
    // Counted by hand rather than through Add, which would put a tensor of constants into the
    // pool.
    ++mLayers;
    if (Chance(50)) {
        ++mLayers;
        return mBuilder.CreateNeg(channel, sum->GetResult(0))->GetResult(0);
    }
    return sum->GetResult(0);
}

void RandomGraphBuilder::ElementWise(Tensor* x) {
    Tensor* const y = SecondOperand(x);
    // The result has the extents of x whichever side it ends up on, because y either matches them
    // or is [1, 1, 1, c] and broadcasts.
    const Shape shape = Activation(Extent(x, 1), Extent(x, 2), Extent(x, 3));
    // Puts constants on the left at times, which matters for subtraction, where the order changes
    // the result.
    const bool swap = Chance(30);
    Tensor* const a = swap ? y : x;
    Tensor* const b = swap ? x : y;
    switch (Draw(0, 3)) {
        case 0:
            Add(mBuilder.CreateElementWiseAdd(shape, a, b));
            break;
        case 1:
            Add(mBuilder.CreateElementWiseSub(shape, a, b));
            break;
        case 2:
            Add(mBuilder.CreateElementWiseMul(shape, a, b));
            break;
        default:
            Add(mBuilder.CreateElementWiseMax(shape, a, b));
            break;
    }
}

void RandomGraphBuilder::Activate(Tensor* x) {
    const Shape& shape = x->GetShape();
    switch (Draw(0, 2)) {
        case 0:
            Add(mBuilder.CreateReLU(shape, x));
            break;
        case 1:
            Add(mBuilder.CreateSigmoid(shape, x));
            break;
        default:
            Add(mBuilder.CreateTanh(shape, x));
            break;
    }
}

void RandomGraphBuilder::Convolve(Tensor* x) {
    const uint32_t h = Extent(x, 1);
    const uint32_t w = Extent(x, 2);
    const uint32_t c = Extent(x, 3);
    // A kernel of 3 needs both extents to be at least 3, so that the unpadded result keeps at
    // least one element: 3 - 3 + 1 = 1. A kernel of 1 fits everything and leaves the extents as
    // they are.
    const uint32_t kernel = (h >= 3 && w >= 3 && Chance(70)) ? 3 : 1;
    const bool same = kernel == 3 && Chance(50);
    const NNPadding padding = same ? NNPadding{1, 1, 1, 1} : NNPadding{};
    const uint32_t outH = same ? h : h - kernel + 1;
    const uint32_t outW = same ? w : w - kernel + 1;
    const bool depthwise = Chance(30);
    const uint32_t outC = depthwise ? c : Draw(1, 4);
    // An ordinary filter has one [kernel, kernel, c] block per output channel. A depthwise one has
    // a leading extent of 1 and keeps the channel count, so outC equals c there.
    const Shape filter = mOptions.quantized
                             ? Shape(DataType(DataType::Int8, true),
                                     {depthwise ? 1 : outC, kernel, kernel, c}, kWeightScale, 0)
                             : Shape(DataType::Float32, {depthwise ? 1 : outC, kernel, kernel, c});
    // A quantised bias is added to products of activation and weight, so its scale is the product
    // of theirs: 1/8 * 1/64 = 1/512.
    const Shape bias = mOptions.quantized ? Shape(DataType(DataType::Int32, true), {outC},
                                                  kActivationScale * kWeightScale, 0)
                                          : Shape(DataType::Float32, {outC});
    const Shape result = Activation(outH, outW, outC);
    Constant* const weights = RandomConstant(filter, -0.5, 0.5);
    Constant* const biasValues = RandomConstant(bias, -0.5, 0.5);
    if (depthwise) {
        Add(mBuilder.CreateDepthwiseConv2D(result, x, weights, biasValues, {1, 1}, padding,
                                           {1, 1}));
    } else {
        Add(mBuilder.CreateConv2D(result, x, weights, biasValues, {1, 1}, padding, {1, 1}));
    }
}

void RandomGraphBuilder::Pad(Tensor* x) {
    // Each edge grows by 0 or 1, so one draw in sixteen on average gives a padding that changes
    // nothing.
    const uint32_t top = Draw(0, 1);
    const uint32_t bottom = Draw(0, 1);
    const uint32_t left = Draw(0, 1);
    const uint32_t right = Draw(0, 1);
    Constant* const paddings = Paddings(top, bottom, left, right);
    const Shape shape =
        Activation(Extent(x, 1) + top + bottom, Extent(x, 2) + left + right, Extent(x, 3));
    Tensor* const padded = Add(mBuilder.CreatePad(shape, x, paddings));
    // A convolution often reads the padding, for the pad merging.
    if (Chance(60)) {
        Convolve(padded);
    }
}

void RandomGraphBuilder::Pool(Tensor* x) {
    const uint32_t h = Extent(x, 1);
    const uint32_t w = Extent(x, 2);
    // With a stride of 1, a window of 2 shrinks each extent by one, from 5 to 4 for example. The
    // check on h and w keeps the result from becoming empty.
    const uint32_t size = (h >= 2 && w >= 2 && Chance(70)) ? 2 : 1;
    const Shape shape = Activation(h - size + 1, w - size + 1, Extent(x, 3));
    if (Chance(50)) {
        Add(mBuilder.CreateAvgPool2D(shape, x, {size, size}, {1, 1}, {}));
    } else {
        Add(mBuilder.CreateMaxPool2D(shape, x, {size, size}, {1, 1}, {}));
    }
}

void RandomGraphBuilder::Reshape(Tensor* x) {
    const uint32_t h = Extent(x, 1);
    const uint32_t w = Extent(x, 2);
    const uint32_t c = Extent(x, 3);
    // Both targets hold the same number of elements: [1, 2, 5, 3] becomes [1, 5, 2, 3] or [1, 1,
    // 10, 3]. The first has the extents of a transposition, but a reshape keeps the elements in
    // their linear order.
    Add(mBuilder.CreateReshape(Chance(50) ? Activation(w, h, c) : Activation(1, h * w, c), x));
}

void RandomGraphBuilder::Transpose(Tensor* x) {
    const uint32_t h = Extent(x, 1);
    const uint32_t w = Extent(x, 2);
    Add(mBuilder.CreateTranspose(Activation(w, h, Extent(x, 3)), x, Ints({0, 2, 1, 3})));
}

void RandomGraphBuilder::Concat(Tensor* x) {
    Tensor* const other = PickSameShape(x);
    // Falling back to an activation means that the step still adds a layer.
    if (other == nullptr) {
        return Activate(x);
    }
    // A match has equal channels too, so the count doubles, from 3 to 6 for example.
    const uint32_t c = Extent(x, 3) + Extent(other, 3);
    Tensor* const inputs[] = {x, other};
    Add(mBuilder.CreateConcat(Activation(Extent(x, 1), Extent(x, 2), c), inputs, -1));
}

void RandomGraphBuilder::Mean(Tensor* x) {
    // Keeping the reduced axes gives [1, 1, 1, c], which later steps can still index as four axes.
    Add(mBuilder.CreateMean(Activation(1, 1, Extent(x, 3)), x, Ints({1, 2}), true));
}

/// Layers that simplification removes: identity, zero padding, a reshape or a one-input
/// concatenation to the same extents, the identity permutation.
void RandomGraphBuilder::PassThrough(Tensor* x) {
    // Each case reuses the shape of x for its result, so the layer can be replaced by x itself.
    const Shape& shape = x->GetShape();
    switch (Draw(0, 4)) {
        case 0:
            Add(mBuilder.Create<IdentityLayer>(shape, x));
            break;
        case 1:
            Add(mBuilder.CreatePad(shape, x, Paddings(0, 0, 0, 0)));
            break;
        case 2:
            Add(mBuilder.CreateReshape(shape, x));
            break;
        case 3: {
            Tensor* const inputs[] = {x};
            Add(mBuilder.CreateConcat(shape, inputs, 3));
            break;
        }
        default:
            Add(mBuilder.CreateTranspose(shape, x, Ints({0, 1, 2, 3})));
            break;
    }
}

void RandomGraphBuilder::Build() {
    // A lower bound for the layer count. One turn may add up to three layers, an element-wise one
    // over a negated sum of constants, so a target of 40 can end at 42.
    const uint32_t target = Draw(5, 40);
    const uint32_t inputs = Draw(1, 2);
    const uint32_t h = Draw(2, 5);
    const uint32_t w = Draw(2, 5);
    for (uint32_t index = 0; index < inputs; ++index) {
        // Inputs share h and w but draw their channels separately, so two inputs can be combined
        // directly only when those agree.
        mPool.push_back(mGraph.CreateInput(Activation(h, w, Draw(1, 3)), index, true));
    }
    while (mLayers < target) {
        Tensor* const x = Pick();
        // Eleven equally likely values, two of which lead to an element-wise layer.
        switch (Draw(0, 10)) {
            case 0:
            case 1:
                ElementWise(x);
                break;
            case 2:
                Activate(x);
                break;
            case 3:
                Convolve(x);
                break;
            case 4:
                Pad(x);
                break;
            case 5:
                Pool(x);
                break;
            case 6:
                Reshape(x);
                break;
            case 7:
                Transpose(x);
                break;
            case 8:
                Concat(x);
                break;
            case 9:
                Mean(x);
                break;
            default:
                PassThrough(x);
                break;
        }
    }
    // The newest result is always an output; one or two more come from the rest, and whatever
    // no output reaches is dead.
    std::vector<Tensor*> outputs = {mPool.back()};
    const uint32_t more = Draw(0, 2);
    for (uint32_t index = 0; index < more; ++index) {
        // Starting at `inputs` skips the graph's own inputs. The range is not empty, because the
        // target of at least 5 makes the loop add a result.
        Tensor* const candidate = mPool[Draw(inputs, mPool.size() - 1)];
        // A repeated candidate is dropped without a new draw, so the graph ends with one to three
        // distinct outputs.
        if (std::find(outputs.begin(), outputs.end(), candidate) == outputs.end()) {
            outputs.push_back(candidate);
        }
    }
    for (size_t index = 0; index < outputs.size(); ++index) {
        mBuilder.SetOutput(outputs[index], index, true);
    }
}

}  // namespace

void BuildRandomGraph(Graph& graph, uint32_t seed, RandomGraphOptions options) {
    RandomGraphBuilder(graph, seed, options).Build();
}

}  // namespace qavren::testing
