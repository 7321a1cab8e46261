#include "qavren/qir/pass/MergePadIntoUsersPass.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "qavren/qir/ConstInts.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::pass {
namespace {

constexpr size_t kPaddingsCount = 8;

/// Fixed extents H and W of a rank-4 tensor.
bool HasFixedHeightAndWidth(const Tensor* tensor) {
    const Dimensions& dims = tensor->GetShape().GetDimensions();
    return dims.GetRank() == 4 && !dims.IsDynamic(Dimensions::H) && !dims.IsDynamic(Dimensions::W);
}

/// The padding of H and W that `pad` adds with zeros, when it pads nothing else; top and left
/// are set, bottom and right are left for each user to fit to its windows.
std::optional<NNPadding> GetSpatialZeroPadding(const PadLayer& pad) {
    const Tensor* const input = pad.GetOperand(0);
    const Tensor* const result = pad.GetResult(0);
    if (result->GetShape().GetRank() != 4 || !isa<Invalid>(pad.GetPadValue()) ||
        input->GetShape() == result->GetShape() || !HasFixedHeightAndWidth(input)) {
        return std::nullopt;
    }
    const auto paddings = ConstInts(pad.GetPaddings());
    if (!paddings || paddings->size() != kPaddingsCount) {
        return std::nullopt;
    }
    const ArrayRef<int32_t> amounts = *paddings;
    if (amounts[0] != 0 || amounts[1] != 0 || amounts[6] != 0 || amounts[7] != 0 ||
        std::any_of(amounts.begin(), amounts.end(), [](int32_t amount) { return amount < 0; })) {
        return std::nullopt;
    }
    NNPadding padding;
    padding.top = static_cast<uint32_t>(amounts[2]);
    padding.left = static_cast<uint32_t>(amounts[4]);
    return padding;
}

/// The padding after the input that the last window needs: what the windows span beyond the
/// input and the leading padding, and no less than none.
uint32_t TrailingPadding(uint32_t outputExtent, uint32_t stride, uint32_t window, uint32_t leading,
                         uint32_t inputExtent) {
    const int64_t span = (static_cast<int64_t>(outputExtent) - 1) * stride + window;
    return static_cast<uint32_t>(std::max<int64_t>(0, span - leading - inputExtent));
}

/// A convolution whose padding counts as zeros in its sums, reading `use` as its input, with no
/// padding of its own.
Convolution2DBase* GetMergeableUser(const Use& use) {
    Layer* const user = use.GetUser();
    const Layer::Kind kind = user->GetKind();
    if (&user->GetOperands()[0] != &use ||
        (kind != Layer::Kind::Conv2DLayer && kind != Layer::Kind::DepthwiseConv2DLayer &&
         kind != Layer::Kind::GroupConv2DLayer)) {
        return nullptr;
    }
    auto* const convolution = &cast<Convolution2DBase>(*user);
    if (convolution->mPadding.HasPadding() || convolution->GetFilter()->GetShape().GetRank() != 4 ||
        !HasFixedHeightAndWidth(convolution->GetResult(0))) {
        return nullptr;
    }
    return convolution;
}

void MergeInto(Convolution2DBase& convolution, const PadLayer& pad, NNPadding padding) {
    const Dimensions& filter = convolution.GetFilter()->GetShape().GetDimensions();
    const Dimensions& input = pad.GetOperand(0)->GetShape().GetDimensions();
    const Dimensions& output = convolution.GetResult(0)->GetShape().GetDimensions();
    const NNSize dilation = convolution.mDilationRate;
    const uint32_t windowHeight = dilation.height * (filter[Dimensions::H] - 1) + 1;
    const uint32_t windowWidth = dilation.width * (filter[Dimensions::W] - 1) + 1;
    padding.bottom = TrailingPadding(output[Dimensions::H], convolution.mStride.height,
                                     windowHeight, padding.top, input[Dimensions::H]);
    padding.right = TrailingPadding(output[Dimensions::W], convolution.mStride.width, windowWidth,
                                    padding.left, input[Dimensions::W]);
    convolution.SetOperand(0, pad.GetOperand(0));
    convolution.mPadding = padding;
}

}  // namespace

bool MergePadIntoUsersPass::Run(Graph& graph) {
    std::vector<Layer*> merged;
    for (Layer& layer : graph) {
        auto* const pad = dyn_cast<PadLayer>(&layer);
        if (pad == nullptr) {
            continue;
        }
        const std::optional<NNPadding> padding = GetSpatialZeroPadding(*pad);
        if (!padding) {
            continue;
        }
        for (Use& use : pad->GetResult(0)->GetUses()) {
            if (Convolution2DBase* const convolution = GetMergeableUser(use)) {
                MergeInto(*convolution, *pad, *padding);
            }
        }
        if (!pad->GetResult(0)->HasUses()) {
            merged.push_back(pad);
        }
    }
    for (Layer* layer : merged) {
        graph.GetLayers().erase(layer->getIterator());
    }
    return true;
}

}  // namespace qavren::qir::pass
