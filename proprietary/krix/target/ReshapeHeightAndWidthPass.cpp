/*
 * Gives poolings, custom pooling layers and 1x1 convolutions a new height and width of the same
 * area where DeriveNewHW finds one. Each rewrite first collects its layers with their new planes,
 * then builds the replacement in a staged list and splices that list in at the old layer's
 * position. A pooling keeps its result shapes, so one Reshape in front of it is enough, while a
 * convolution also needs one behind it to restore its output. A layer whose plane comes back
 * unchanged is left alone.
 */
#include "qavren/proprietary/krix/target/ReshapeHeightAndWidthPass.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "qavren/proprietary/krix/legalize/RewriteHelpers.h"
#include "qavren/proprietary/krix/tiling/CustomPooling.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::pass {
namespace {

using qir::Dimensions;
using Kind = qir::Layer::Kind;

/// Height then width.
using Plane = std::pair<uint32_t, uint32_t>;

/// The fewest channels of a tensor whose plane is reshaped.
constexpr uint32_t kMinChannels = 5;

// One way to split an area: `divisor` becomes one side and the quotient the other. In each entry
// of the table the least area is one more than the divisor, so the quotient is at least 2 and no
// derived plane has a side of 1.
struct Divisor {
    uint32_t divisor;
    uint64_t leastArea;
};

/// The divisors in the order they are tried, each from the least area that it splits.
constexpr Divisor kDivisors[] = {{8, 9}, {4, 5}, {2, 3}, {3, 4}, {5, 6}, {7, 8}};

// The dynamic test comes first, so a size is compared with the minimum only on a static shape. The
// last dimension counts as the channels.
bool IsStaticWithChannels(const qir::Shape& shape) {
    const Dimensions& dimensions = shape.GetDimensions();
    return !dimensions.IsDynamic() && dimensions.GetLastSize() >= kMinChannels;
}

// One channel-wise reader of any result is enough; both pooling rewrites then leave the layer as
// it is.
bool FeedsChannelWise(const qir::Layer& layer) {
    for (size_t index = 0; index < layer.GetNumResults(); ++index) {
        for (const qir::Use& use : std::as_const(*layer.GetResult(index)).GetUses()) {
            if (qir::isa<qir::ChannelWiseBase>(use.GetUser())) {
                return true;
            }
        }
    }
    return false;
}

Plane PlaneOf(const qir::Shape& shape) {
    const Dimensions dimensions = Dimensions::NormalizeTo4D(shape.GetDimensions());
    return {dimensions[Dimensions::H], dimensions[Dimensions::W]};
}

/// The new plane of a layer over `input`, or nothing when DeriveNewHW keeps the plane.
std::optional<Plane> NewPlane(const qir::Shape& input) {
    const Plane plane = PlaneOf(input);
    const Plane derived = DeriveNewHW(plane.first, plane.second);
    if (derived == plane) {
        return std::nullopt;
    }
    return derived;
}

/// `shape` in four dimensions with the plane replaced.
qir::Shape WithPlane(const qir::Shape& shape, Plane plane) {
    // The caller's plane must have the area of the old one, since a Reshape has to hold the same
    // number of elements. Batch and channels are carried over.
    const Dimensions dimensions = Dimensions::NormalizeTo4D(shape.GetDimensions());
    return WithExtents(
        shape, {dimensions[Dimensions::N], plane.first, plane.second, dimensions[Dimensions::C]});
}

qir::Tensor* ReshapeToPlane(qir::LayerBuilder& builder, qir::Tensor* input, Plane plane) {
    return builder.CreateReshape(WithPlane(input->GetShape(), plane), input)->GetResult(0);
}

/// Puts the staged layers in place of `layer`, whose results the last staged layer's replace.
void Replace(qir::Graph& graph, qir::Layer& layer, qir::LayerList& staged) {
    // The added layers take the location of the layer that they replace.
    for (qir::Layer& added : staged) {
        added.SetLocation(layer.GetLocation());
    }
    // `last` has to be taken before the splice, which moves the layers out of `staged` and leaves
    // it empty. It needs at least as many results as the replaced layer, matched by index.
    qir::Layer& last = staged.back();
    graph.GetLayers().splice(layer.getIterator(), staged);
    for (size_t index = 0; index < layer.GetNumResults(); ++index) {
        layer.GetResult(index)->ReplaceAllUsesWith(last.GetResult(index));
    }
    // The erase comes last: until then the results of `layer` are still needed to hand their uses
    // over.
    graph.GetLayers().erase(layer.getIterator());
}

/// A layer to rewrite and the plane that its input takes.
template <typename L>
struct Candidate {
    L* layer;
    Plane plane;
};

/// The layers of class L that `select` accepts, with their new planes, in graph order.
template <typename L, typename Select>
std::vector<Candidate<L>> Collect(qir::Graph& graph, Select select) {
    // Collected before any rewrite, because rewriting erases layers from the list that this loop
    // walks. A candidate stays usable when an earlier one feeds it: its input is read again at
    // rewrite time, and the replacement's result has the same shape as the old one, so the stored
    // plane still fits.
    std::vector<Candidate<L>> candidates;
    for (qir::Layer& layer : graph.GetLayers()) {
        auto* const typed = qir::dyn_cast<L>(&layer);
        if (typed == nullptr || !select(*typed)) {
            continue;
        }
        if (const std::optional<Plane> plane = NewPlane(typed->GetOperand(0)->GetShape())) {
            candidates.push_back({typed, *plane});
        }
    }
    return candidates;
}

/// The pooling kinds that have a rewrite; the two reciprocal poolings keep their plane.
bool IsReshapedPoolingKind(Kind kind) {
    return kind == Kind::AvgPool2DLayer || kind == Kind::L2Pool2DLayer ||
           kind == Kind::MaxPool2DLayer || kind == Kind::MinPool2DLayer;
}

}  // namespace

// Planes more than 3 high and more than 7 wide are kept. Otherwise the first divisor that fits
// wins and the smaller side becomes the height: 1x16 has area 16, which 8 divides, giving 2x8, and
// 8x4 turns into 4x8. For 1x8 the area is below 9, so 8 is passed over and 4 gives 2x4. A 7x7
// plane reaches the divisor 7 and comes back as 7x7, which NewPlane reads as no change.
std::pair<uint32_t, uint32_t> DeriveNewHW(uint32_t height, uint32_t width) {
    if (height > 3 && width > 7) {
        return {height, width};
    }
    // Widened before the multiplication, so the product of two 32-bit sides cannot wrap.
    const uint64_t area = static_cast<uint64_t>(height) * width;
    for (const Divisor& candidate : kDivisors) {
        if (area >= candidate.leastArea && area % candidate.divisor == 0) {
            const auto quotient = static_cast<uint32_t>(area / candidate.divisor);
            return {std::min(candidate.divisor, quotient), std::max(candidate.divisor, quotient)};
        }
    }
    return {height, width};
}

// Returns true whether or not a layer was rewritten.
bool ReshapeHeightAndWidthPass::Run(qir::Graph& graph) {
    ReshapePoolings(graph);
    ReshapeCustomPoolings(graph);
    Reshape1x1Convolutions(graph);
    return true;
}

void ReshapeHeightAndWidthPass::ReshapePoolings(qir::Graph& graph) const {
    const auto select = [&](const qir::Pool2DBase& pool) {
        return IsReshapedPoolingKind(pool.GetKind()) && IsGlobalPooling(pool, mLimits) &&
               IsStaticWithChannels(pool.GetInput()->GetShape()) &&
               IsStaticWithChannels(pool.GetResult(0)->GetShape()) && !pool.mPadding.HasPadding() &&
               pool.mStride == NNSize{1, 1} && !FeedsChannelWise(pool);
    };
    const qir::Context& context = graph.GetContext();
    for (const auto& [pool, plane] : Collect<qir::Pool2DBase>(graph, select)) {
        qir::LayerList staged;
        qir::LayerBuilder builder(context, staged);
        qir::Tensor* const input = ReshapeToPlane(builder, pool->GetInput(), plane);
        auto* const replacement = qir::cast<qir::Pool2DBase>(pool->Clone(context));
        replacement->SetInput(input);
        // The filter has to follow the new plane, or the pooling would no longer cover its whole
        // input. NNSize takes the width first while Plane holds the height first, hence the
        // swapped order.
        replacement->mFilterShape = NNSize{plane.second, plane.first};
        staged.push_back(replacement);
        Replace(graph, *pool, staged);
    }
}

void ReshapeHeightAndWidthPass::ReshapeCustomPoolings(qir::Graph& graph) const {
    const auto select = [](const qir::BackendCustomLayer& custom) {
        return IsPoolingOp(custom) && IsStaticWithChannels(GetInputShape(custom)) &&
               IsStaticWithChannels(custom.GetResult(0)->GetShape()) &&
               !GetPadding(custom).HasPadding() && GetStride(custom) == NNSize{1, 1} &&
               !FeedsChannelWise(custom);
    };
    const qir::Context& context = graph.GetContext();
    for (const auto& [custom, plane] : Collect<qir::BackendCustomLayer>(graph, select)) {
        qir::LayerList staged;
        qir::LayerBuilder builder(context, staged);
        std::vector<qir::Tensor*> operands;
        for (size_t index = 0; index < custom->GetNumOperands(); ++index) {
            operands.push_back(custom->GetOperand(index));
        }
        // The first operand alone is reshaped; the others, the result shapes and the operator's
        // data pass to the new layer unchanged.
        operands.front() = ReshapeToPlane(builder, operands.front(), plane);
        std::vector<qir::Shape> shapes;
        for (size_t index = 0; index < custom->GetNumResults(); ++index) {
            shapes.push_back(custom->GetResult(index)->GetShape());
        }
        staged.push_back(qir::BackendCustomLayer::Create(context, shapes, operands, custom->mOpName,
                                                         custom->mVendorName, "krix",
                                                         custom->mOpData));
        Replace(graph, *custom, staged);
    }
}

// A 1x1 filter with stride 1 and no padding computes each position from that position alone, so
// the positions may be laid out in any plane as long as input and output use the same one. With a
// 1x16 plane the input is reshaped to 2x8, convolved to 2x8 and reshaped back to 1x16.
void ReshapeHeightAndWidthPass::Reshape1x1Convolutions(qir::Graph& graph) const {
    const auto select = [](const qir::Conv2DLayer& conv) {
        const qir::Shape& filter = conv.GetFilter()->GetShape();
        return conv.GetInput()->GetShape().GetRank() == 4 &&
               IsStaticWithChannels(conv.GetInput()->GetShape()) &&
               IsStaticWithChannels(conv.GetResult(0)->GetShape()) && filter.GetRank() == 4 &&
               filter.GetSizeOf(Dimensions::H) == 1 && filter.GetSizeOf(Dimensions::W) == 1 &&
               conv.mStride == NNSize{1, 1} && !conv.mPadding.HasPadding();
    };
    const qir::Context& context = graph.GetContext();
    for (const auto& [conv, plane] : Collect<qir::Conv2DLayer>(graph, select)) {
        qir::LayerList staged;
        qir::LayerBuilder builder(context, staged);
        qir::Tensor* const input = ReshapeToPlane(builder, conv->GetInput(), plane);
        const qir::Shape& output = conv->GetResult(0)->GetShape();
        qir::Tensor* const computed =
            builder
                .CreateConv2D(WithPlane(output, plane), input, conv->GetFilter(), conv->GetBias(),
                              conv->mStride, conv->mPadding, NNSize{1, 1})
                ->GetResult(0);
        // This must be the last staged layer, because Replace gives its result to the readers of
        // the convolution. `output` refers into the old layer, which lives until Replace erases
        // it.
        builder.CreateReshape(output, computed);
        Replace(graph, *conv, staged);
    }
}

}  // namespace qavren::krix::pass
