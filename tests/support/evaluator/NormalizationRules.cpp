// Layer, instance, L2 and local response normalisation.

#include <algorithm>
#include <cmath>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/evaluator/Rules.h"

namespace qavren::testing::evaluator {
namespace {

using Kind = qir::Layer::Kind;

/// The mean and the population variance of `count` elements starting at `first`, `stride` apart.
std::pair<double, double> Moments(const std::vector<double>& values, size_t first, size_t count,
                                  size_t stride) {
    // The mean has to be complete before deviations can be summed, hence two passes. For 1, 3 and
    // 5 the mean is 3, the squares sum to 8 and the variance is 8 / 3, dividing by the count and
    // not by one less.
    double sum = 0;
    for (size_t k = 0; k < count; ++k) {
        sum += values[first + k * stride];
    }
    const double mean = sum / static_cast<double>(count);
    double squares = 0;
    for (size_t k = 0; k < count; ++k) {
        const double deviation = values[first + k * stride] - mean;
        squares += deviation * deviation;
    }
    return {mean, squares / static_cast<double>(count)};
}

/// Over the axes from the begin-norm axis on: (x - mean) / sqrt(variance) x gamma + beta,
/// with no epsilon. Gamma and beta cover the axes from the begin-params axis on; a scalar
/// serves every element.
Arrays LayerNorm(const Step& step) {
    const auto& layer = step.As<qir::LayerNormLayer>();
    const Array& input = step.Operand(0);
    const Array& gamma = step.Operand(1);
    const Array& beta = step.Operand(2);
    const size_t rank = input.GetRank();
    const size_t normAxis = NormalizedAxis(step.layer, layer.mBeginNormAxis, rank);
    const size_t paramsAxis = NormalizedAxis(step.layer, layer.mBeginParamsAxis, rank);
    // The product of the trailing extents: for an input of [2, 3, 4] and a begin-params axis of 2
    // it is 4. If that axis were 1, it would be 12.
    size_t paramSize = 1;
    for (size_t axis = paramsAxis; axis < rank; ++axis) {
        paramSize *= input.GetExtent(axis);
    }
    // Gamma and beta are checked separately, so a scalar gamma may go with a full beta. Only the
    // element count is compared, not the shape.
    for (const Array* parameter : {&gamma, &beta}) {
        if (parameter->GetSize() != 1 && parameter->GetSize() != paramSize) {
            Refuse(step.layer, "gamma or beta does not cover the axes from the begin-params axis");
        }
    }
    // The normalised axes are trailing, so a group is a contiguous run of this many elements. It
    // is independent of paramSize, as the two begin axes may differ.
    size_t group = 1;
    for (size_t axis = normAxis; axis < rank; ++axis) {
        group *= input.GetExtent(axis);
    }
    Array result = input;
    // For [2, 3, 4] normalised from axis 1, the groups start at 0 and 12. A zero extent makes the
    // step 0, but then there are no elements and the loop does not start.
    for (size_t first = 0; first < input.values.size(); first += group) {
        const auto [mean, variance] = Moments(input.values, first, group, 1);
        for (size_t k = 0; k < group; ++k) {
            const size_t index = first + k;
            // The parameter axes are trailing too, so the remainder is the position within them:
            // with paramSize 4, index 17 uses element 1.
            const size_t param = gamma.GetSize() == 1 ? 0 : index % paramSize;
            const size_t shift = beta.GetSize() == 1 ? 0 : index % paramSize;
            // With no epsilon, a group whose variance is 0 comes out as NaN from 0 / 0.
            result.values[index] =
                (input.values[index] - mean) / std::sqrt(variance) * gamma.values[param] +
                beta.values[shift];
        }
    }
    return {result};
}

/// For each batch and channel, over every axis between them: gamma (x - mean) /
/// sqrt(variance + epsilon) + beta, gamma and beta per channel or one for all.
Arrays InstanceNorm(const Step& step) {
    const auto& layer = step.As<qir::InstanceNormLayer>();
    const Array& input = step.Operand(0);
    const Array& gamma = step.Operand(1);
    const Array& beta = step.Operand(2);
    // Batch and channel are taken from the first and last axes, which have to be two different
    // ones.
    if (input.GetRank() < 2) {
        Refuse(step.layer, "the input has no axes between batch and channel");
    }
    const size_t channels = input.GetExtent(input.GetRank() - 1);
    const size_t batches = input.GetExtent(0);
    // The number of positions per batch and channel: [2, 4, 5, 3] gives 120 / 6 = 20. The lower
    // bound of 1 avoids dividing by zero when the batch or channel extent is 0.
    const size_t spatial = input.GetSize() / std::max<size_t>(batches * channels, 1);
    for (const Array* parameter : {&gamma, &beta}) {
        if (parameter->GetSize() != 1 && parameter->GetSize() != channels) {
            Refuse(step.layer, "gamma or beta is neither one value nor one per channel");
        }
    }
    Array result = input;
    for (size_t n = 0; n < batches; ++n) {
        for (size_t c = 0; c < channels; ++c) {
            // Channels are interleaved, so a channel's elements lie `channels` apart. With 20
            // positions and 3 channels, batch 1 and channel 2 start at 62 and run 62, 65 and so on
            // up to 119.
            const size_t first = n * spatial * channels + c;
            const auto [mean, variance] = Moments(input.values, first, spatial, channels);
            const double scale = gamma.values[gamma.GetSize() == 1 ? 0 : c];
            const double shift = beta.values[beta.GetSize() == 1 ? 0 : c];
            for (size_t k = 0; k < spatial; ++k) {
                const size_t index = first + k * channels;
                // The moments and the elements come from the input, while writes go to the result.
                // The epsilon is added under the root, which keeps the divisor above zero for a
                // constant channel when the epsilon is positive.
                result.values[index] =
                    scale * (input.values[index] - mean) / std::sqrt(variance + layer.mEpsilon) +
                    shift;
            }
        }
    }
    return {result};
}

/// x over the square root of the sum of squares along the axes. A group that is all zeros stays
/// zero rather than dividing by zero.
Arrays L2Norm(const Step& step) {
    const Array& input = step.Operand(0);
    const size_t rank = input.GetRank();
    // Flags rather than a list of axes, so naming an axis twice has the same effect as naming it
    // once.
    std::vector<bool> reduced(rank, false);
    for (const int64_t axis : step.Integers(1)) {
        reduced[NormalizedAxis(step.layer, axis, rank)] = true;
    }
    std::vector<uint32_t> kept;
    for (size_t axis = 0; axis < rank; ++axis) {
        // Reduced axes keep their place with extent 1, so the coordinates still match the rank.
        // Reducing axis 1 of [2, 3] gives [2, 1], which is two sums.
        kept.push_back(reduced[axis] ? 1 : input.GetExtent(axis));
    }
    const qir::Dimensions keptDims(ArrayRef<uint32_t>(kept.data(), kept.size()));
    std::vector<double> sums(keptDims.GetSize(), 0.0);
    // Remembers the sum that an element belongs to, so the second pass need not work out
    // coordinates again.
    std::vector<size_t> group(input.values.size());
    for (size_t index = 0; index < input.values.size(); ++index) {
        std::vector<uint32_t> coordinates = Coordinates(input.dimensions, index);
        for (size_t axis = 0; axis < rank; ++axis) {
            if (reduced[axis]) {
                // Setting the reduced coordinates to 0 sends all members of a group to one slot:
                // in [2, 3] reduced along axis 1, [1, 2] becomes [1, 0], which is slot 1.
                coordinates[axis] = 0;
            }
        }
        group[index] = FlatIndex(keptDims, coordinates);
        sums[group[index]] += input.values[index] * input.values[index];
    }
    Array result = input;
    // Dividing needs a separate pass because a group's sum is complete only once all elements have
    // been visited. A group of 3 and 4 has the sum 25 and becomes 0.6 and 0.8.
    for (size_t index = 0; index < input.values.size(); ++index) {
        const double sum = sums[group[index]];
        result.values[index] = sum == 0 ? 0.0 : input.values[index] / std::sqrt(sum);
    }
    return {result};
}

/// Along the last axis: x / (bias + alpha x (sum of squares within the radius))^beta.
Arrays LRN(const Step& step) {
    const auto& layer = step.As<qir::LRNLayer>();
    const Array& input = step.Operand(0);
    // A scalar has no axis to slide along, and a negative radius would leave the window without
    // even the element itself.
    if (input.GetRank() == 0 || layer.mRadius < 0) {
        Refuse(step.layer, "it needs an axis and a radius of at least 0");
    }
    // Signed, so that the window bounds below can be formed by subtraction before they are
    // clamped.
    const int64_t channels = input.GetExtent(input.GetRank() - 1);
    Array result = input;
    for (size_t index = 0; index < input.values.size(); ++index) {
        const int64_t c = static_cast<int64_t>(index % channels);
        // The flat index of channel 0 in the same row; neighbours are addressed from it, so a
        // window does not reach into the next row.
        const size_t row = index - c;
        double squares = 0;
        // The window is cut off at the ends of the axis. With 4 channels and radius 1, channel 0
        // sums over 0 and 1, and channel 3 over 2 and 3.
        for (int64_t j = std::max<int64_t>(0, c - layer.mRadius);
             j <= std::min<int64_t>(channels - 1, c + layer.mRadius); ++j) {
            squares += input.values[row + j] * input.values[row + j];
        }
        // Alpha multiplies the plain sum, which is not divided by the window size. Reading from
        // the input matters because later channels still need their neighbours' original values.
        result.values[index] =
            input.values[index] / std::pow(layer.mBias + layer.mAlpha * squares, layer.mBeta);
    }
    return {result};
}

// The rules are reached through this table; a kind without a row here is not served by this group.
const RuleRow kRows[] = {
    {Kind::LayerNormLayer, LayerNorm},
    {Kind::InstanceNormLayer, InstanceNorm},
    {Kind::L2NormLayer, L2Norm},
    {Kind::LRNLayer, LRN},
};

}  // namespace

ArrayRef<RuleRow> NormalizationRules() {
    return kRows;
}

}  // namespace qavren::testing::evaluator
