/*
 * Supplies the rules for a pattern matcher and builds the layers that replace a match. GetRuleList
 * hands out the rewrite or the grouping rules, built once on first use, and GetEmitter turns a
 * rule's id into the function that handles its matches. The edges of a rule tell which layer feeds
 * which, but not operand positions, axes, extents or constant values. The LayerNorm emitters that
 * build something therefore look the matched layers up by node number and check these first. An
 * emitter that declines returns an empty list and false.
 */
#include "qavren/qir/pass/PatternEmitter.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {
namespace {

using Kind = Layer::Kind;

// Pairs of node numbers, producer first: {2, 9} says that node 9 reads node 2.
struct EdgeList {
    std::initializer_list<std::pair<uint32_t, uint32_t>> edges;
};

/// Rules that live as long as the process, with the list that references them.
template <size_t kCount>
struct RuleSet {
    // Filled from the front. kCount has to cover the number of Add calls, since `added` indexes
    // the array directly.
    std::array<Rule, kCount> rules;
    RuleList list;
    size_t added = 0;

    // Nodes are numbered from 0 by their place in `nodes`. The emitters look layers up by these
    // numbers, so a reordered list needs its edges and its emitter changed along with it.
    void Add(int32_t ruleId, std::initializer_list<Kind> nodes, EdgeList edges) {
        RuleBuilder builder(rules[added++], ruleId);
        for (const Kind kind : nodes) {
            builder.AddNode(kind);
        }
        for (const auto& [from, to] : edges.edges) {
            builder.AddEdge(from, to);
        }
        builder.Build(list);
    }
};

const RuleList& RewriteRules() {
    static const auto kRules = [] {
        RuleSet<9> set;
        // The edge {2, 9} carries the centred value past the variance branch to the final Mul,
        // which multiplies it by the result of the Div.
        set.Add(
            4,
            {Kind::ReshapeLayer, Kind::AvgPool2DLayer, Kind::ElementWiseSubLayer, Kind::SquareLayer,
             Kind::ReshapeLayer, Kind::AvgPool2DLayer, Kind::ElementWiseAddLayer, Kind::SqrtLayer,
             Kind::ElementWiseDivLayer, Kind::ElementWiseMulLayer},
            {{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {2, 9}}});
        // As rule 4, with one RSqrt in place of the Sqrt and the Div.
        set.Add(3,
                {Kind::ReshapeLayer, Kind::AvgPool2DLayer, Kind::ElementWiseSubLayer,
                 Kind::SquareLayer, Kind::ReshapeLayer, Kind::AvgPool2DLayer,
                 Kind::ElementWiseAddLayer, Kind::RSqrtLayer, Kind::ElementWiseMulLayer},
                {{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {2, 8}}});
        // Node 6 scales both the input, in node 7, and the mean, in node 8. The two branches meet
        // again in node 10, the second by way of the Sub at node 9.
        set.Add(1,
                {Kind::ElementWiseAddLayer, Kind::MeanLayer, Kind::SquaredDifferenceLayer,
                 Kind::MeanLayer, Kind::ElementWiseAddLayer, Kind::RSqrtLayer,
                 Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer, Kind::ElementWiseMulLayer,
                 Kind::ElementWiseSubLayer, Kind::ElementWiseAddLayer},
                {{{0, 1},
                  {0, 2},
                  {0, 7},
                  {7, 10},
                  {1, 2},
                  {1, 8},
                  {8, 9},
                  {9, 10},
                  {2, 3},
                  {3, 4},
                  {4, 5},
                  {5, 6},
                  {6, 7},
                  {6, 8}}});
        // The Mul at node 2 is meant as a square, but the edge {1, 2} can't tell that both of its
        // operands are node 1; LayerNorm_HWC64 checks that.
        set.Add(
            2,
            {Kind::MeanLayer, Kind::ElementWiseSubLayer, Kind::ElementWiseMulLayer, Kind::MeanLayer,
             Kind::ElementWiseAddLayer, Kind::RSqrtLayer, Kind::ElementWiseMulLayer},
            {{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {1, 6}}});
        set.Add(6,
                {Kind::MeanLayer, Kind::SquaredDifferenceLayer, Kind::MeanLayer,
                 Kind::ElementWiseSubLayer, Kind::ElementWiseAddLayer, Kind::PowLayer,
                 Kind::ElementWiseDivLayer, Kind::ElementWiseMulLayer, Kind::ElementWiseAddLayer,
                 Kind::ReLULayer},
                {{{0, 3}, {0, 1}, {1, 2}, {2, 4}, {4, 5}, {5, 6}, {3, 6}, {6, 7}, {7, 8}, {8, 9}}});
        // The numbers don't follow the data here: node 8 is the Add between the second Mean and
        // the RSqrt, and node 3 is the last Add, which joins nodes 5 and 7 and feeds the ReLU.
        set.Add(5,
                {Kind::MeanLayer, Kind::SquaredDifferenceLayer, Kind::MeanLayer,
                 Kind::ElementWiseAddLayer, Kind::RSqrtLayer, Kind::ElementWiseMulLayer,
                 Kind::ElementWiseMulLayer, Kind::ElementWiseSubLayer, Kind::ElementWiseAddLayer,
                 Kind::ReLULayer},
                {{{0, 1},
                  {0, 6},
                  {1, 2},
                  {2, 8},
                  {8, 4},
                  {4, 5},
                  {4, 6},
                  {6, 7},
                  {5, 3},
                  {7, 3},
                  {3, 9}}});
        // Rule 7 with a further Mul and Add behind it.
        set.Add(8,
                {Kind::MeanLayer, Kind::ElementWiseSubLayer, Kind::PowLayer, Kind::MeanLayer,
                 Kind::ElementWiseAddLayer, Kind::RSqrtLayer, Kind::ElementWiseMulLayer,
                 Kind::ElementWiseMulLayer, Kind::ElementWiseAddLayer},
                {{{0, 1}, {1, 2}, {1, 6}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}});
        set.Add(7,
                {Kind::MeanLayer, Kind::ElementWiseSubLayer, Kind::PowLayer, Kind::MeanLayer,
                 Kind::ElementWiseAddLayer, Kind::RSqrtLayer, Kind::ElementWiseMulLayer},
                {{{0, 1}, {1, 2}, {1, 6}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}});
        set.Add(9, {Kind::LogLayer, Kind::TanhLayer}, {{{0, 1}}});
        return set;
    }();
    return kRules.list;
}

const RuleList& GroupingRules() {
    static const auto kRules = [] {
        // The grouping rules share id 0, for which GetEmitter gives None, so their matches bring
        // no replacement layers from here.
        RuleSet<5> set;
        set.Add(0, {Kind::ConcatLayer, Kind::ReshapeLayer}, {{{0, 1}}});
        set.Add(
            0,
            {Kind::ReshapeLayer, Kind::RequantizeLayer, Kind::RequantizeLayer, Kind::ReshapeLayer,
             Kind::RequantizeLayer, Kind::ReshapeLayer, Kind::RequantizeLayer},
            {{{0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}}});
        // Node 6 is the head: it feeds both Requantize layers, and each of those feeds two
        // Reshapes.
        set.Add(0,
                {Kind::RequantizeLayer, Kind::RequantizeLayer, Kind::ReshapeLayer,
                 Kind::ReshapeLayer, Kind::ReshapeLayer, Kind::ReshapeLayer, Kind::ReshapeLayer},
                {{{6, 0}, {6, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}}});
        // Nodes 0 to 3 with the edges between them are the same as the rule added next.
        set.Add(
            0,
            {Kind::ReshapeLayer, Kind::ReshapeLayer, Kind::ElementWiseAddLayer, Kind::ReshapeLayer,
             Kind::ReshapeLayer, Kind::ElementWiseAddLayer, Kind::ReshapeLayer},
            {{{0, 2}, {1, 2}, {2, 3}, {2, 4}, {3, 5}, {4, 5}, {5, 6}}});
        set.Add(
            0,
            {Kind::ReshapeLayer, Kind::ReshapeLayer, Kind::ElementWiseAddLayer, Kind::ReshapeLayer},
            {{{0, 2}, {1, 2}, {2, 3}}});
        return set;
    }();
    return kRules.list;
}

/// The layers of one match group, by rule node.
class MatchLayers {
public:
    // `first` has to be the start of the group and `nodeCount` its number of records, because a
    // lookup may walk the whole range.
    MatchLayers(MatchIterator first, uint32_t nodeCount) : mFirst(first), mCount(nodeCount) {}

    // Searches by nodeIndex, so the records needn't be in node order.
    Layer* operator[](uint32_t node) const {
        for (auto record = mFirst; record != mFirst + mCount; ++record) {
            if (record->nodeIndex == node) {
                return record->layer;
            }
        }
        QAVREN_LOG(FATAL) << "A match group lacks node " << node;
        return nullptr;
    }

    /// The single result of the layer at `node`.
    Tensor* Result(uint32_t node) const { return (*this)[node]->GetResult(0); }

private:
    MatchIterator mFirst;
    uint32_t mCount;
};

// The answer of an emitter that declines: no layers, and false where a success has true.
EmitResult NoReplacement() {
    return {LayerList(), false};
}

bool IsFloating(DataType type) {
    switch (type.GetKind()) {
        case DataType::Float16:
        case DataType::Float32:
        case DataType::Double:
        case DataType::BFloat16:
        case DataType::DLFloat16:
            return true;
        default:
            return false;
    }
}

/// A floating-point input whose last extent is known, which the parameter constants span.
bool CanFillParameters(const Tensor& input) {
    // The last extent sizes the constants that the emitters create, so a dynamic one, or rank 0
    // with no last axis, rules a rewrite out.
    const Dimensions& dims = input.GetShape().GetDimensions();
    return IsFloating(input.GetShape().GetDataType()) && dims.GetRank() > 0 &&
           dims.GetLastSize() != Dimensions::kDynamic;
}

/// The input's shape with the single extent of its last axis.
Shape ParameterShape(const Tensor& input) {
    // A Float32 input of {2, 8, 64} gives a Float32 shape of {64}. The input needs a last axis of
    // known extent, which CanFillParameters tests beforehand.
    Shape shape = input.GetShape();
    shape.GetDimensions() = Dimensions(input.GetShape().GetDimensions().GetLastSize());
    return shape;
}

const Dimensions& ExtentsOf(const Tensor* tensor) {
    return tensor->GetShape().GetDimensions();
}

/// The value of a constant of one unquantised floating-point element.
std::optional<double> ScalarValue(const Tensor* tensor) {
    const auto* const constant = dyn_cast<Constant>(tensor);
    // The rank is free as long as there is one element: {1} will do as well as {1, 1, 1}.
    if (constant == nullptr || ExtentsOf(constant).GetSize() != 1 ||
        constant->GetShape().GetDataType().IsQuantized()) {
        return std::nullopt;
    }
    switch (constant->GetShape().GetDataType().GetKind()) {
        case DataType::Float32:
            return constant->Get<float>(0);
        case DataType::Double:
            return constant->Get<double>(0);
        case DataType::Float16:
            return static_cast<float>(constant->Get<Float16>(0));
        // BFloat16 and DLFloat16 pass IsFloating but have no value here, so an epsilon of those
        // types keeps a LayerNorm from being emitted.
        default:
            return std::nullopt;
    }
}

// Compares tensors by identity. This settles what an edge leaves open, and it matters for Sub,
// where swapped operands change the result.
bool ReadsInOrder(const Layer* layer, const Tensor* first, const Tensor* second) {
    return layer->GetOperand(0) == first && layer->GetOperand(1) == second;
}

bool ReadsInAnyOrder(const Layer* layer, const Tensor* first, const Tensor* second) {
    return ReadsInOrder(layer, first, second) || ReadsInOrder(layer, second, first);
}

/// Whether a tensor of extents `mean` broadcast against `input` gives one value per row of the
/// input's last axis, in row order: the input's extents with the last one 1, up to leading 1s.
bool SpansRowsOf(const Dimensions& mean, const Dimensions& input) {
    // Counts from the last axis and reads missing extents in front as 1. So {8, 1} and {1, 8, 1}
    // both span the rows of {1, 8, 64}, while {2, 8} doesn't span those of {2, 8, 64}, as its last
    // extent isn't 1.
    const auto extent = [](const Dimensions& dims, size_t fromEnd) -> uint32_t {
        return fromEnd < dims.GetRank() ? dims.GetDims()[dims.GetRank() - 1 - fromEnd] : 1;
    };
    const size_t rank = std::max(mean.GetRank(), input.GetRank());
    for (size_t fromEnd = 0; fromEnd < rank; ++fromEnd) {
        if (extent(mean, fromEnd) != (fromEnd == 0 ? 1 : extent(input, fromEnd))) {
            return false;
        }
    }
    return true;
}

/// Whether an unpadded average pool over a reshape of `input` averages each run of `row`
/// consecutive elements once, in order: whole rows of the reshaped plane, or runs within one.
bool PoolAveragesRuns(const AvgPool2DLayer& pool, const Dimensions& reshaped, uint32_t row) {
    // With a last extent of 1, neighbours along the width are consecutive elements, which the run
    // tests below rely on. Padding would shift the windows off the runs.
    if (reshaped.GetRank() != 4 || reshaped.GetDims()[3] != 1 || pool.mPadding.HasPadding()) {
        return false;
    }
    const uint32_t height = reshaped.GetDims()[1];
    const uint32_t width = reshaped.GetDims()[2];
    const NNSize filter = pool.mFilterShape;
    const NNSize stride = pool.mStride;
    // Windows as wide as the plane take whole rows. On {1, 16, 32, 1} with `row` 64, a filter 2
    // high and 32 wide with vertical stride 2 covers 2 * 32 = 64 elements, and 16 % 2 = 0 leaves
    // no row over. The product is 64-bit so that it can't wrap round to `row`, and the test for 0
    // has to stand before the remainder.
    const bool wholeRows = filter.width == width && filter.height != 0 &&
                           uint64_t{filter.height} * width == row &&
                           stride.height == filter.height && height % filter.height == 0;
    // On {1, 1, 512, 1} with `row` 64, a filter 1 high and 64 wide with horizontal stride 64 gives
    // 512 / 64 = 8 averages. With more than one row the vertical stride has to be 1, or rows would
    // be skipped.
    const bool runsInARow = filter.height == 1 && filter.width == row && row != 0 &&
                            stride.width == row && width % row == 0 &&
                            (stride.height == 1 || height == 1);
    return wholeRows || runsInARow;
}

/// Whether `layer` averages exactly the last axis of `input`, giving a value that broadcasts
/// back over it: a Mean over that axis alone, or an unpadded AvgPool2D over a Reshape of it.
bool AveragesLastAxis(const Layer* layer, const Tensor* input) {
    const Dimensions& inputDims = ExtentsOf(input);
    const size_t rank = inputDims.GetRank();
    // Rank 0 has no last axis, and the comparisons below need known extents. The result's extents
    // are tested for both forms, as the mean is later subtracted by broadcasting.
    if (rank == 0 || inputDims.IsDynamic() ||
        !SpansRowsOf(ExtentsOf(layer->GetResult(0)), inputDims)) {
        return false;
    }
    if (const auto* mean = dyn_cast<MeanLayer>(layer)) {
        // The axis must be a constant to be known now, and a single one. Int32 is required because
        // its value is read as an int32_t below.
        if (mean->GetOperand(0) != input || !isa<Constant>(mean->GetAxis()) ||
            mean->GetAxis()->GetShape().GetDataType() != DataType::Int32 ||
            mean->GetAxisSize() != 1) {
            return false;
        }
        const int32_t axis = mean->GetAxisData()[0];
        // A negative axis counts from the end: at rank 3, -1 becomes 2, which is the last axis.
        return (axis < 0 ? axis + static_cast<int64_t>(rank) : axis) ==
               static_cast<int64_t>(rank) - 1;
    }
    const auto* const pool = dyn_cast<AvgPool2DLayer>(layer);
    // The pool has to read a Reshape that itself reads `input`. For an input of {1, 8, 64} that
    // can be {1, 1, 512, 1}, pooled to {1, 1, 8, 1}.
    const auto* const reshape =
        pool != nullptr ? dyn_owner_cast<ReshapeLayer>(pool->GetInput()) : nullptr;
    return reshape != nullptr && reshape->GetOperand(0) == input &&
           PoolAveragesRuns(*pool, ExtentsOf(reshape->GetResult(0)), inputDims.GetLastSize());
}

/// Whether `add` adds to `variance` a constant small enough to leave out.
bool AddsNegligibleEpsilon(const Layer* add, const Tensor* variance) {
    // The epsilon is whichever operand isn't the variance.
    const Tensor* other = nullptr;
    if (add->GetOperand(0) == variance) {
        other = add->GetOperand(1);
    } else if (add->GetOperand(1) == variance) {
        other = add->GetOperand(0);
    }
    const std::optional<double> epsilon = ScalarValue(other);
    // The bound matters because EmitLayerNorm passes no epsilon on. A Float32 1e-5 is stored as
    // about 9.9999997e-6 and passes; 1e-3 and negative values don't.
    return epsilon && *epsilon >= 0.0 && *epsilon <= 1e-5;
}

bool IsOne(const Tensor* tensor) {
    const std::optional<double> value = ScalarValue(tensor);
    return value && *value == 1.0;
}

/// The common head of the normalisations: `centred` is input - mean over the last axis, and
/// `variance` the mean of its square over the last axis, plus a negligible epsilon in `add`.
struct NormalizationParts {
    // The emitters fill these by position in braces. The fields share one type, so a swapped pair
    // would compile without complaint.
    const Layer* mean;
    const Layer* centred;
    const Layer* square;
    const Layer* variance;
    const Layer* add;
};

// Covers what the normalisation rules have in common. How the centred value is combined with the
// reciprocal root is left to the emitter of each rule.
bool IsLastAxisNormalization(const NormalizationParts& parts, const Tensor* input,
                             const Shape& resultShape) {
    const Tensor* const centred = parts.centred->GetResult(0);
    // The emitted LayerNorm replaces the match one to one, so input and result must have equal
    // extents, with no broadcasting in between. The Sub must be input - mean, as mean - input
    // would flip the sign of the result. The Square needs no check of its operand, since it has
    // one and the rule's edge fixes it.
    return CanFillParameters(*input) && ExtentsOf(input) == resultShape.GetDimensions() &&
           AveragesLastAxis(parts.mean, input) &&
           ReadsInOrder(parts.centred, input, parts.mean->GetResult(0)) &&
           ExtentsOf(centred) == ExtentsOf(input) &&
           AveragesLastAxis(parts.variance, parts.square->GetResult(0)) &&
           AddsNegligibleEpsilon(parts.add, parts.variance->GetResult(0));
}

/// LayerNorm over the last axis with gamma 1 and beta 0.
EmitResult EmitLayerNorm(const Context& context, const Shape& resultShape, Operand input) {
    LayerList layers;
    LayerBuilder builder(context, layers);
    // The matched layers apply no scale or offset of their own, so the parameters are neutral: an
    // input of {2, 8, 64} gets 64 ones and 64 zeros.
    const Shape parameters = ParameterShape(*input);
    builder.CreateLayerNorm(resultShape, input, Constant::Create(context, parameters, 1.0f),
                            Constant::Create(context, parameters, 0.0f), -1, -1);
    return {std::move(layers), true};
}

}  // namespace

// Belongs before GetRuleList, which logs a fatal error for another target kind and gives the
// rewrite rules for a mode other than Grouping.
bool PatternEmitter::IsValid(compiler::TargetId::Kind kind, PatternMatcherMode mode) {
    return kind == compiler::TargetId::UnknownTarget &&
           (mode == PatternMatcherMode::Rewrite || mode == PatternMatcherMode::Grouping);
}

const RuleList& PatternEmitter::GetRuleList(compiler::TargetId::Kind kind) const {
    if (kind != compiler::TargetId::UnknownTarget) {
        QAVREN_LOG(FATAL) << "Unexpected";
    }
    return mMode == PatternMatcherMode::Grouping ? GroupingRules() : RewriteRules();
}

Emitter PatternEmitter::GetEmitter(int32_t ruleId) {
    // The position is the rule id: 4 selects LayerNorm_SqrtDiv and 9 MishLogTanh. A new rule needs
    // its emitter at the place its id names.
    static constexpr std::array<Emitter, 11> kEmitters = {
        None,           LayerNorm_Bert, LayerNorm_HWC64, LayerNorm_RSqrt,       LayerNorm_SqrtDiv,
        InstanceNormO,  InstanceNormV,  InstanceNormAGG, InstanceNormAGGWithBG, MishLogTanh,
        LayerNorm_Bert,
    };
    // The sign is tested before the cast to an unsigned type. Ids outside the table, such as -1 or
    // 11, give None.
    return ruleId >= 0 && static_cast<size_t>(ruleId) < kEmitters.size() ? kEmitters[ruleId] : None;
}

EmitResult PatternEmitter::LayerNorm_SqrtDiv(const Context& context, const Shape& resultShape,
                                             Operand input, MatchIterator first) {
    // Reshape, AvgPool2D, Sub, Square, Reshape, AvgPool2D, Add, Sqrt, Div, Mul.
    const MatchLayers match(first, 10);
    // Nodes 0 and 4, the Reshapes, are left out because AveragesLastAxis reaches them through the
    // pools' inputs.
    const NormalizationParts parts{match[1], match[2], match[3], match[5], match[6]};
    const Layer* const divide = match[8];
    // The edge from Sqrt to Div doesn't say on which side the root stands. It has to be the
    // divisor with exactly 1 above it, so that the Div gives 1 / sqrt(variance). The operands of
    // the final Mul may come either way round.
    if (!IsLastAxisNormalization(parts, input, resultShape) ||
        divide->GetOperand(1) != match.Result(7) || !IsOne(divide->GetOperand(0)) ||
        !ReadsInAnyOrder(match[9], match.Result(2), match.Result(8))) {
        return NoReplacement();
    }
    return EmitLayerNorm(context, resultShape, input);
}

EmitResult PatternEmitter::LayerNorm_RSqrt(const Context& context, const Shape& resultShape,
                                           Operand input, MatchIterator first) {
    // Reshape, AvgPool2D, Sub, Square, Reshape, AvgPool2D, Add, RSqrt, Mul.
    const MatchLayers match(first, 9);
    const NormalizationParts parts{match[1], match[2], match[3], match[5], match[6]};
    // RSqrt gives the reciprocal root directly, so there is no dividend to check, just the final
    // Mul of the centred value by it.
    if (!IsLastAxisNormalization(parts, input, resultShape) ||
        !ReadsInAnyOrder(match[8], match.Result(2), match.Result(7))) {
        return NoReplacement();
    }
    return EmitLayerNorm(context, resultShape, input);
}

EmitResult PatternEmitter::LayerNorm_HWC64(const Context& context, const Shape& resultShape,
                                           Operand input, MatchIterator first) {
    // Mean, Sub, Mul, Mean, Add, RSqrt, Mul.
    const MatchLayers match(first, 7);
    const NormalizationParts parts{match[0], match[1], match[2], match[3], match[4]};
    // Node 2 is a plain Mul, which squares the centred value just if both of its operands are node
    // 1. The rules with a Square layer need no such test.
    if (!IsLastAxisNormalization(parts, input, resultShape) ||
        !ReadsInOrder(match[2], match.Result(1), match.Result(1)) ||
        !ReadsInAnyOrder(match[6], match.Result(1), match.Result(5))) {
        return NoReplacement();
    }
    return EmitLayerNorm(context, resultShape, input);
}

// Replaces tanh(log(x)) by (x * x - 1) / (x * x + 1), which is equal for positive x. For x = 2
// both give 0.6: tanh(0.6931) on one side and (4 - 1) / (4 + 1) on the other.
EmitResult PatternEmitter::MishLogTanh(const Context& context, const Shape& resultShape,
                                       Operand input, MatchIterator first) {
    if (!CanFillParameters(*input)) {
        return NoReplacement();
    }
    LayerList layers;
    LayerBuilder builder(context, layers);
    // One value for each position on the last axis, which broadcasts over the axes in front. The
    // Add and the Sub share this constant, as they share the square.
    Constant* const one = Constant::Create(context, ParameterShape(*input), 1.0f);
    Layer* const square = builder.CreateElementWiseMul(resultShape, input, input);
    Layer* const plusOne = builder.CreateElementWiseAdd(resultShape, square->GetResult(0), one);
    Layer* const minusOne = builder.CreateElementWiseSub(resultShape, square->GetResult(0), one);
    builder.CreateElementWiseDiv(resultShape, minusOne->GetResult(0), plusOne->GetResult(0));
    // The four new layers take the location of the layer in the first match record.
    for (Layer& layer : layers) {
        layer.SetLocation(first->layer->GetLocation());
    }
    return {std::move(layers), true};
}

EmitResult PatternEmitter::LayerNorm_Bert(const Context&, const Shape&, Operand, MatchIterator) {
    return NoReplacement();
}

EmitResult PatternEmitter::InstanceNormO(const Context&, const Shape&, Operand, MatchIterator) {
    return NoReplacement();
}

EmitResult PatternEmitter::InstanceNormV(const Context&, const Shape&, Operand, MatchIterator) {
    return NoReplacement();
}

EmitResult PatternEmitter::InstanceNormAGG(const Context&, const Shape&, Operand, MatchIterator) {
    return NoReplacement();
}

EmitResult PatternEmitter::InstanceNormAGGWithBG(const Context&, const Shape&, Operand,
                                                 MatchIterator) {
    return NoReplacement();
}

// Stands for rule id 0 and for ids outside the emitter table, so GetEmitter has a callable result
// for any id.
EmitResult PatternEmitter::None(const Context&, const Shape&, Operand, MatchIterator) {
    return NoReplacement();
}

}  // namespace qavren::qir
