// What the replay computes, op by op: operand counts, types and shapes.

#include <algorithm>
#include <cmath>

#include "host/gpu/Network.h"

namespace host::gpu {
namespace {

using namespace param;

// One op together with its network, so that the checks can name operands by position. It holds
// references, so both must outlive it; CheckOp creates one for the length of a call.
class Check {
public:
    Check(const Network& network, const Op& op) : mNetwork(network), mOp(op) {}

    // Neither In nor Out checks its position. A check therefore calls Arity first and relies on &&
    // or an early return to stop there when the count is wrong.
    const Tensor& In(size_t index) const { return mNetwork.tensors[mOp.inputs[index]]; }
    const Tensor& Out(size_t index = 0) const { return mNetwork.tensors[mOp.outputs[index]]; }
    int32_t Int(int place) const { return mOp.ints[place]; }
    float Float(int place) const { return mOp.floats[place]; }
    const std::vector<int32_t>& List() const { return mOp.list; }

    // Both counts must match exactly; there are no optional operands.
    bool Arity(size_t inputs, size_t outputs) const {
        return mOp.inputs.size() == inputs && mOp.outputs.size() == outputs;
    }

    /// Every input feeds the output's type, which is one of `types`.
    bool Types(std::initializer_list<DataType> types) const {
        const DataType type = Out().type;
        // The output must also be free of scales, so a result is never quantised. Inputs are then
        // judged against this type by Feeds, which lets a quantised constant stand in where the op
        // computes in floats.
        if (std::find(types.begin(), types.end(), type) == types.end() || !Out().scales.empty()) {
            return false;
        }
        return std::all_of(mOp.inputs.begin(), mOp.inputs.end(),
                           [&](uint32_t input) { return Feeds(mNetwork.tensors[input], type); });
    }

private:
    const Network& mNetwork;
    const Op& mOp;
};

// The types an op may compute in, as passed to Types. Quantised types are missing even from kAny,
// since CheckTensor demands scales of them and Types refuses an output that has any.
constexpr std::initializer_list<DataType> kFloats = {DataType::kFloat16, DataType::kFloat32};
constexpr std::initializer_list<DataType> kNumbers = {DataType::kFloat16, DataType::kFloat32,
                                                      DataType::kInt32};
constexpr std::initializer_list<DataType> kAny = {DataType::kFloat16, DataType::kFloat32,
                                                  DataType::kInt32, DataType::kBoolean};

bool Is4d(const Tensor& tensor) {
    return tensor.rank == 4;
}

/// The extent of a window's outputs with floor rounding, or -1 when none fits.
int64_t WindowOutputs(int64_t extent, int64_t padBefore, int64_t padAfter, int64_t window,
                      int64_t stride) {
    // With extent 224, pads 0 and 1, window 3 and stride 2 the span is 222, giving 112 outputs.
    const int64_t span = extent + padBefore + padAfter - window;
    // The negative case needs its own branch because division rounds towards zero: a span of -1
    // with stride 2 would give 0 + 1, one output that does not exist. The -1 returned instead
    // equals no extent.
    return span < 0 ? -1 : span / stride + 1;
}

// Shapes are aligned at their last dimension and the shorter one is extended with ones in front.
// [2, 3, 4] with [4] gives [2, 3, 4]; [3] with [4] fails because neither extent is 1.
bool CheckBroadcast(const Tensor& first, const Tensor& second, const Tensor& output) {
    if (output.rank != std::max(first.rank, second.rank)) {
        return false;
    }
    for (uint32_t back = 0; back < output.rank; ++back) {
        const auto extentOf = [&](const Tensor& tensor) {
            return back < tensor.rank ? tensor.dims[tensor.rank - 1 - back] : 1u;
        };
        const uint32_t a = extentOf(first);
        const uint32_t b = extentOf(second);
        // With one of the two equal to 1, or both the same, the larger is the extent of the
        // result.
        if ((a != b && a != 1 && b != 1) || output.dims[output.rank - 1 - back] != std::max(a, b)) {
            return false;
        }
    }
    return true;
}

// The function must be one of the listed codes. Both floats must be finite, whichever function is
// chosen.
bool CheckActivation(const Check& check) {
    static constexpr int32_t kFunctions[] = {0, 1, 3, 4, 8, 10, 11};
    const int32_t* end = std::end(kFunctions);
    return check.Arity(1, 1) && check.Types(kFloats) && check.In(0).SameShape(check.Out()) &&
           std::find(std::begin(kFunctions), end, check.Int(kFunction)) != end &&
           std::isfinite(check.Float(kA)) && std::isfinite(check.Float(kB));
}

// Shared by the six two-operand ops. For an Int32 result both operands must be Int32 without
// scales, as Feeds converts constants to floats alone.
bool CheckBinary(const Check& check) {
    return check.Arity(2, 1) && check.Types(kNumbers) &&
           CheckBroadcast(check.In(0), check.In(1), check.Out());
}

// Does not go through Types, because the result is Int32 whatever the input's type. The input's
// own type is therefore tested here, and it must have no scales even when it is constant.
bool CheckArgMinMax(const Check& check) {
    if (!check.Arity(1, 1)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    const std::optional<uint32_t> axis = NormalizeAxis(check.Int(kAxis), input.rank);
    const bool inputType =
        std::find(kNumbers.begin(), kNumbers.end(), input.type) != kNumbers.end();
    // The axis test comes first because the division below uses it. The output is compared by
    // element count: [2, 3, 4] over axis 1 leaves 24 / 3 = 8 elements, so [2, 4] and [2, 1, 4]
    // both pass.
    return axis && inputType && input.scales.empty() && output.type == DataType::kInt32 &&
           output.scales.empty() && (check.Int(kFunction) == 0 || check.Int(kFunction) == 1) &&
           output.Elements() == input.Elements() / input.dims[*axis];
}

// One check serves both directions, since the same relation holds between the two shapes with
// input and output swapped. The crop places hold the pads when the op goes from space to batch.
bool CheckBatchSpace(const Check& check, bool toSpace) {
    if (!check.Arity(1, 1) || !check.Types(kAny) || !Is4d(check.In(0)) || !Is4d(check.Out())) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    const int64_t blockY = check.Int(kBlockY);
    const int64_t blockX = check.Int(kBlockX);
    const int64_t top = check.Int(kCropTop);
    const int64_t bottom = check.Int(kCropBottom);
    const int64_t left = check.Int(kCropLeft);
    const int64_t right = check.Int(kCropRight);
    if (blockY < 1 || blockX < 1 || std::min({top, bottom, left, right}) < 0 ||
        input.dims[3] != output.dims[3]) {
        return false;
    }
    // The space side, padded or uncropped, and the batch side.
    const Tensor& space = toSpace ? output : input;
    // A batch side of [4, 2, 2, 1] with blocks of 2 by 2 matches a space side of [1, 4, 4, 1].
    // With a crop of 1 at the top the space side is [1, 3, 4, 1], as 3 + 1 = 2 * 2.
    const Tensor& batch = toSpace ? input : output;
    const int64_t fullHeight = int64_t{space.dims[1]} + top + bottom;
    const int64_t fullWidth = int64_t{space.dims[2]} + left + right;
    return int64_t{batch.dims[0]} == int64_t{space.dims[0]} * blockY * blockX &&
           fullHeight == int64_t{batch.dims[1]} * blockY &&
           fullWidth == int64_t{batch.dims[2]} * blockX;
}

// The caller passes the op's own input count, so Arity in effect tests for a single output. No
// inputs at all is refused.
bool CheckConcat(const Check& check, size_t inputs) {
    if (inputs == 0 || !check.Arity(inputs, 1) || !check.Types(kAny)) {
        return false;
    }
    const Tensor& output = check.Out();
    const std::optional<uint32_t> axis = NormalizeAxis(check.Int(kAxis), output.rank);
    if (!axis) {
        return false;
    }
    // Extents along the axis add up while the others must agree: [1, 4, 4, 8] and [1, 4, 4, 16]
    // along axis 3 give [1, 4, 4, 24]. The sum has 64 bits so that it cannot wrap round to match a
    // smaller output.
    uint64_t total = 0;
    for (size_t index = 0; index < inputs; ++index) {
        const Tensor& input = check.In(index);
        if (input.rank != output.rank) {
            return false;
        }
        for (uint32_t dim = 0; dim < output.rank; ++dim) {
            if (dim != *axis && input.dims[dim] != output.dims[dim]) {
                return false;
            }
        }
        total += input.dims[*axis];
    }
    return total == output.dims[*axis];
}

// Outputs are equal parts: an extent of 12 over 3 outputs gives 4 each, while 5 outputs are
// refused. Zero outputs are ruled out first, because the count is used as a divisor.
bool CheckSplit(const Check& check, size_t outputs) {
    if (outputs == 0 || !check.Arity(1, outputs)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const std::optional<uint32_t> axis = NormalizeAxis(check.Int(kAxis), input.rank);
    if (!axis || input.dims[*axis] % outputs != 0) {
        return false;
    }
    for (size_t index = 0; index < outputs; ++index) {
        const Tensor& output = check.Out(index);
        // Types looks at the first output alone, so the others are held to its type, and to having
        // no scales, here.
        if (output.type != check.Out().type || !output.scales.empty() ||
            output.rank != input.rank || output.dims[*axis] != input.dims[*axis] / outputs) {
            return false;
        }
        for (uint32_t dim = 0; dim < input.rank; ++dim) {
            if (dim != *axis && input.dims[dim] != output.dims[dim]) {
                return false;
            }
        }
    }
    return check.Types(kAny);
}

/// Shared by the three forward convolutions: input, output, weights, bias.
bool CheckConvolution(const Check& check, OpKind kind) {
    if (!check.Arity(3, 1) || !check.Types(kFloats)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& weights = check.In(1);
    const Tensor& bias = check.In(2);
    const Tensor& output = check.Out();
    // Weights and bias must be constants. The bias may have any shape as long as it has one
    // element per output channel.
    if (!Is4d(input) || !Is4d(output) || !Is4d(weights) || !weights.IsConstant() ||
        !bias.IsConstant() || bias.Elements() != output.dims[3] ||
        input.dims[0] != output.dims[0]) {
        return false;
    }
    const int64_t strideX = check.Int(kStrideX);
    const int64_t strideY = check.Int(kStrideY);
    const int64_t dilationX = check.Int(kDilationX);
    const int64_t dilationY = check.Int(kDilationY);
    // Strides are tested before WindowOutputs divides by them.
    if (strideX < 1 || strideY < 1 || dilationX < 1 || dilationY < 1 ||
        std::min({check.Int(kPadLeft), check.Int(kPadRight), check.Int(kPadTop),
                  check.Int(kPadBottom)}) < 0) {
        return false;
    }

    const uint32_t channels = input.dims[3];
    const uint32_t filters = output.dims[3];
    switch (kind) {
        case OpKind::kDepthwiseConv2d:
            // Depthwise weights are [1, height, width, filters]. Each input channel yields the
            // same number of filters, so 32 channels may give 64 outputs but not 48.
            if (weights.dims[0] != 1 || weights.dims[3] != filters || filters % channels != 0) {
                return false;
            }
            break;
        case OpKind::kGroupedConv2d:
        case OpKind::kConv2d: {
            const int32_t groups = check.Int(kGroups);
            // A plain convolution accepts -1 or 1 here, and both count as a single group below. A
            // grouped one must state at least 1.
            if (kind == OpKind::kConv2d ? groups != -1 && groups != 1 : groups < 1) {
                return false;
            }
            const uint32_t count = groups < 1 ? 1 : static_cast<uint32_t>(groups);
            // Weights are [filters, height, width, channels per group]. With 32 channels, 64
            // filters and 4 groups they start with 64 and end with 8. Both channel counts must
            // divide evenly among the groups.
            if (channels % count != 0 || filters % count != 0 || weights.dims[0] != filters ||
                weights.dims[3] != channels / count) {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    // The input extent that a dilated filter covers: 3 rows with dilation 2 reach over 2 * 2 + 1 =
    // 5.
    const int64_t spanY = dilationY * (weights.dims[1] - 1) + 1;
    const int64_t spanX = dilationX * (weights.dims[2] - 1) + 1;
    return WindowOutputs(input.dims[1], check.Int(kPadTop), check.Int(kPadBottom), spanY,
                         strideY) == output.dims[1] &&
           WindowOutputs(input.dims[2], check.Int(kPadLeft), check.Int(kPadRight), spanX,
                         strideX) == output.dims[2];
}

// Weights are [output channels, height, width, input channels], with one bias element per output
// channel. Padding must not be negative and strides must be at least 1.
bool CheckTransposeConvolution(const Check& check) {
    if (!check.Arity(3, 1) || !check.Types(kFloats)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& weights = check.In(1);
    const Tensor& bias = check.In(2);
    const Tensor& output = check.Out();
    return Is4d(input) && Is4d(output) && Is4d(weights) && weights.IsConstant() &&
           bias.IsConstant() && bias.Elements() == output.dims[3] &&
           weights.dims[0] == output.dims[3] && weights.dims[3] == input.dims[3] &&
           input.dims[0] == output.dims[0] && check.Int(kStrideX) >= 1 &&
           check.Int(kStrideY) >= 1 &&
           std::min({check.Int(kPadLeft), check.Int(kPadRight), check.Int(kPadTop),
                     check.Int(kPadBottom)}) >= 0;
}

// Weights are [units, depth]. The input may have any rank: its elements are taken as rows of depth
// values.
bool CheckFullyConnected(const Check& check) {
    if (!check.Arity(3, 1) || !check.Types(kFloats)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& weights = check.In(1);
    const Tensor& output = check.Out();
    if (weights.rank != 2 || !weights.IsConstant() || !check.In(2).IsConstant()) {
        return false;
    }
    const uint32_t units = weights.dims[0];
    const uint32_t depth = weights.dims[1];
    // An input of [2, 1, 1, 1024] with weights of [10, 1024] makes 2 rows, so the output holds 20
    // elements and its last extent is 10. The remainder test keeps a partial row from being
    // dropped by the division.
    return input.Elements() % depth == 0 && check.In(2).Elements() == units &&
           output.dims[output.rank - 1] == units &&
           output.Elements() == input.Elements() / depth * units;
}

// One check for both directions: toDepth says which operand is the wide one. With block 2, a space
// side of [1, 4, 4, 4] matches a depth side of [1, 2, 2, 16], as 16 = 4 * 2 * 2.
bool CheckDepthSpace(const Check& check, bool toDepth) {
    if (!check.Arity(1, 1) || !check.Types(kAny) || !Is4d(check.In(0)) || !Is4d(check.Out())) {
        return false;
    }
    const int64_t block = check.Int(kBlock);
    const Tensor& space = toDepth ? check.In(0) : check.Out();
    const Tensor& depth = toDepth ? check.Out() : check.In(0);
    return block >= 1 && space.dims[0] == depth.dims[0] &&
           int64_t{space.dims[1]} == depth.dims[1] * block &&
           int64_t{space.dims[2]} == depth.dims[2] * block &&
           int64_t{depth.dims[3]} == space.dims[3] * block * block;
}

// The one op whose input may have scales without being constant, so it tests types itself instead
// of calling Types. An Int32 input counts as quantised when it has scales. Shapes are compared by
// element count.
bool CheckDequantize(const Check& check) {
    if (!check.Arity(1, 1)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    const bool scaled =
        IsQuantised(input.type) || (input.type == DataType::kInt32 && !input.scales.empty());
    return scaled && IsFloat(output.type) && output.scales.empty() &&
           input.Elements() == output.Elements();
}

bool CheckUnary(const Check& check) {
    const int32_t operation = check.Int(kFunction);
    // Operations 0, 3 and 4 are accepted, and 3 in floats alone. Any other code fails through this
    // flag, whatever the types are.
    const bool floats = operation == 0 || operation == 3 || operation == 4;
    const bool integers = operation == 0 || operation == 4;
    return check.Arity(1, 1) && floats && check.Types(integers ? kNumbers : kFloats) &&
           check.In(0).SameShape(check.Out());
}

// All three floats must be finite and epsilon must not be negative.
bool CheckInstanceNorm(const Check& check) {
    return check.Arity(1, 1) && check.Types(kFloats) && Is4d(check.Out()) &&
           check.In(0).SameShape(check.Out()) && std::isfinite(check.Float(kGamma)) &&
           std::isfinite(check.Float(kBeta)) && std::isfinite(check.Float(kEpsilon)) &&
           check.Float(kEpsilon) >= 0.0f;
}

bool CheckMean(const Check& check) {
    if (!check.Arity(1, 1) || !check.Types(kFloats) || check.Int(kKeepDims) < 0 ||
        check.Int(kKeepDims) > 1) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    // Flags, not a count, so an axis named twice is reduced once: at rank 4 the axes 3 and -1 mark
    // the same dimension.
    std::array<bool, kMaxRank> reduced{};
    for (const int32_t axis : check.List()) {
        const std::optional<uint32_t> normal = NormalizeAxis(axis, input.rank);
        if (!normal) {
            return false;
        }
        reduced[*normal] = true;
    }
    // The elements that remain: [1, 7, 7, 512] over axes 1 and 2 keeps 512. An empty list reduces
    // nothing and keeps them all.
    uint64_t kept = 1;
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        kept *= reduced[dim] ? 1 : input.dims[dim];
    }
    // Without kept dimensions the element count decides, so the output's rank is free. With them,
    // the example above must give exactly [1, 1, 1, 512].
    if (check.Int(kKeepDims) == 0) {
        return output.Elements() == kept;
    }
    if (output.rank != input.rank) {
        return false;
    }
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        if (output.dims[dim] != (reduced[dim] ? 1 : input.dims[dim])) {
            return false;
        }
    }
    return true;
}

// The list holds a before and after pair for each of the kMaxRank dimensions, ten values whatever
// the input's rank. The pad value must be finite.
bool CheckPad(const Check& check) {
    if (!check.Arity(1, 1) || !check.Types(kAny) || check.List().size() != 2 * kMaxRank ||
        !std::isfinite(check.Float(kA))) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    if (input.rank != output.rank) {
        return false;
    }
    for (uint32_t dim = 0; dim < kMaxRank; ++dim) {
        const int64_t before = check.List()[2 * dim];
        const int64_t after = check.List()[2 * dim + 1];
        // Negative pads, which would crop, are refused. Pairs beyond the rank must be zero, so
        // that no padding is asked for in a dimension the tensor lacks.
        if (before < 0 || after < 0 || (dim >= input.rank && before + after != 0)) {
            return false;
        }
        // An extent of 4 with 1 before and 2 after must give 7.
        if (dim < input.rank && int64_t{input.dims[dim]} + before + after != output.dims[dim]) {
            return false;
        }
    }
    return true;
}

// Pooling works on each batch entry and channel by itself, so those two extents carry over
// unchanged; height and width follow from the window.
bool CheckPooling(const Check& check) {
    if (!check.Arity(1, 1) || !check.Types(kFloats) || !Is4d(check.In(0)) || !Is4d(check.Out())) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    const int64_t width = check.Int(kPoolWidth);
    const int64_t height = check.Int(kPoolHeight);
    const int64_t left = check.Int(kPadLeft);
    const int64_t right = check.Int(kPadRight);
    const int64_t top = check.Int(kPadTop);
    const int64_t bottom = check.Int(kPadBottom);
    // Every window then holds at least one element of the input.
    const bool pads = std::min({left, right, top, bottom}) >= 0 && left < width && right < width &&
                      top < height && bottom < height;
    // The order matters: strides are known to be at least 1 by the time WindowOutputs divides by
    // them. Pads equal to the window are already refused, as a width of 3 with 3 on the left would
    // start with a window of padding alone.
    return check.Int(kPoolKind) >= 0 && check.Int(kPoolKind) <= 2 && width >= 1 && height >= 1 &&
           pads && check.Int(kStrideX) >= 1 && check.Int(kStrideY) >= 1 &&
           input.dims[0] == output.dims[0] && input.dims[3] == output.dims[3] &&
           WindowOutputs(input.dims[1], top, bottom, height, check.Int(kStrideY)) ==
               output.dims[1] &&
           WindowOutputs(input.dims[2], left, right, width, check.Int(kStrideX)) == output.dims[2];
}

// Broadcasting goes one way here, unlike in CheckBroadcast: alpha stretches to the input, and the
// output keeps the input's shape.
bool CheckPrelu(const Check& check) {
    if (!check.Arity(2, 1) || !check.Types(kFloats) || !check.In(0).SameShape(check.Out())) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& alpha = check.In(1);
    if (alpha.rank > input.rank) {
        return false;
    }
    for (uint32_t back = 0; back < alpha.rank; ++back) {
        // Compared from the last dimension back. For an input of [1, 56, 56, 32] an alpha of [1,
        // 1, 32] passes, while one ending in 16 fails.
        const uint32_t extent = alpha.dims[alpha.rank - 1 - back];
        if (extent != 1 && extent != input.dims[input.rank - 1 - back]) {
            return false;
        }
    }
    return true;
}

// The target size is given twice, as parameters and as the output's extents, and the two must
// agree. Batch and channels stay as they are.
bool CheckResize(const Check& check) {
    if (!check.Arity(1, 1) || !check.Types(kFloats) || !Is4d(check.In(0)) || !Is4d(check.Out())) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    return (check.Int(kFunction) == 0 || check.Int(kFunction) == 1) &&
           int64_t{output.dims[2]} == check.Int(kWidth) &&
           int64_t{output.dims[1]} == check.Int(kHeight) && input.dims[0] == output.dims[0] &&
           input.dims[3] == output.dims[3];
}

// The output has the input's shape, so its rank serves to resolve the axis. The scale factor beta,
// stored at kA, must be finite.
bool CheckSoftmax(const Check& check) {
    return check.Arity(1, 1) && check.Types(kFloats) && check.In(0).SameShape(check.Out()) &&
           NormalizeAxis(check.Int(kAxis), check.Out().rank) && std::isfinite(check.Float(kA));
}

bool CheckStridedSlice(const Check& check) {
    if (!check.Arity(1, 1) || !check.Types(kAny)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    // One begin and one stride per dimension. No end is stored: the output's extents tell how many
    // elements are taken.
    if (output.rank != input.rank || check.List().size() != 2 * input.rank) {
        return false;
    }
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        const int64_t begin = check.List()[dim];
        const int64_t stride = check.List()[input.rank + dim];
        // Positions run evenly from begin to last, so testing both ends covers those between. With
        // extent 10, begin 9 and stride -3, an output of 4 ends at 0 and passes; an output of 5
        // would end at -3 and fails.
        const int64_t last = begin + (int64_t{output.dims[dim]} - 1) * stride;
        const int64_t extent = input.dims[dim];
        // Strides may be negative but not zero, and begins must already be counted from the front.
        if (stride == 0 || begin < 0 || begin >= extent || last < 0 || last >= extent) {
            return false;
        }
    }
    return true;
}

// Entry dim of the permutation names the input dimension that becomes output dimension dim: {0, 3,
// 1, 2} turns [1, 4, 5, 3] into [1, 3, 4, 5].
bool CheckTranspose(const Check& check) {
    if (!check.Arity(1, 1) || !check.Types(kAny)) {
        return false;
    }
    const Tensor& input = check.In(0);
    const Tensor& output = check.Out();
    const std::vector<int32_t>& permutation = check.List();
    if (output.rank != input.rank || permutation.size() != input.rank) {
        return false;
    }
    std::array<bool, kMaxRank> seen{};
    for (uint32_t dim = 0; dim < input.rank; ++dim) {
        const int32_t from = permutation[dim];
        // The range tests stand first because from then indexes both arrays. The seen test refuses
        // repeats that extents alone would let through, such as {0, 0} on [2, 2].
        if (from < 0 || static_cast<uint32_t>(from) >= input.rank || seen[from] ||
            output.dims[dim] != input.dims[from]) {
            return false;
        }
        seen[from] = true;
    }
    return true;
}

}  // namespace

// Picks the check for the op's kind. Tensors and indices are taken as already tested, which
// CheckNetwork does before it calls this.
bool CheckOp(const Network& network, const Op& op) {
    const Check check(network, op);
    switch (op.kind) {
        case OpKind::kActivation:
            return CheckActivation(check);
        case OpKind::kAddition:
        case OpKind::kDivision:
        case OpKind::kMaximum:
        case OpKind::kMinimum:
        case OpKind::kMultiplication:
        case OpKind::kSubtraction:
            return CheckBinary(check);
        case OpKind::kArgMinMax:
            return CheckArgMinMax(check);
        case OpKind::kBatchToSpace:
            return CheckBatchSpace(check, true);
        case OpKind::kSpaceToBatch:
            return CheckBatchSpace(check, false);
        case OpKind::kConcat:
            return CheckConcat(check, op.inputs.size());
        case OpKind::kConv2d:
        case OpKind::kGroupedConv2d:
        case OpKind::kDepthwiseConv2d:
            return CheckConvolution(check, op.kind);
        case OpKind::kTransposeConv2d:
            return CheckTransposeConvolution(check);
        case OpKind::kFullyConnected:
            return CheckFullyConnected(check);
        case OpKind::kDepthToSpace:
            return CheckDepthSpace(check, false);
        case OpKind::kSpaceToDepth:
            return CheckDepthSpace(check, true);
        case OpKind::kDequantize:
            return CheckDequantize(check);
        case OpKind::kElementwiseUnary:
            return CheckUnary(check);
        case OpKind::kInstanceNorm:
            return CheckInstanceNorm(check);
        case OpKind::kMean:
            return CheckMean(check);
        case OpKind::kPad:
            return CheckPad(check);
        case OpKind::kPooling:
            return CheckPooling(check);
        case OpKind::kPrelu:
            return CheckPrelu(check);
        // A reshape keeps the element count and is otherwise free: [1, 7, 7, 512] may become [1,
        // 25088].
        case OpKind::kReshape:
            return check.Arity(1, 1) && check.Types(kAny) &&
                   check.In(0).Elements() == check.Out().Elements();
        case OpKind::kResize:
            return CheckResize(check);
        case OpKind::kSoftmax:
            return CheckSoftmax(check);
        case OpKind::kSplit:
            return CheckSplit(check, op.outputs.size());
        case OpKind::kStridedSlice:
            return CheckStridedSlice(check);
        case OpKind::kTranspose:
            return CheckTranspose(check);
        // Listed without a default label, so kCount, which a fresh Op carries, and any value
        // outside the enumerators end in the refusal below.
        case OpKind::kCount:
            break;
    }
    return false;
}

}  // namespace host::gpu
