/*
 * Widens the input channels of 2D convolutions that need the workaround, and enlarges their
 * constant filters, plus the biases of depthwise ones, to match. A first walk over the command
 * list changes shapes at once but only records constants; afterwards each recorded constant is
 * replaced in all its uses. Replacing during the walk would hide that two convolutions share a
 * constant.
 */
#include "qavren/proprietary/krix/target/EnlargeConvICPass.h"

#include <map>
#include <utility>
#include <vector>

#include "qavren/proprietary/krix/codegen/EnlargeChannel.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/target/FilterCreator.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X::ci {
namespace {

std::unique_ptr<CIPass> MakeEnlargeConvICPass(const CIPassArguments& arguments) {
    return CIPass::Create<EnlargeConvICPass>(arguments.context);
}

const CIPassRegistration<EnlargeConvICPass> kRegistration(CIPassSlot::EnlargeConvICPass,
                                                          MakeEnlargeConvICPass);

/// Constants to enlarge, in the order they were first met, each with its channel count.
using Enlargements = std::vector<std::pair<qir::Constant*, uint32_t>>;

// A constant met again is dropped and keeps its first channel count, so a shared filter is
// enlarged once. Tensors that are not constants are ignored.
void Record(Enlargements& enlargements, qir::Tensor* tensor, uint32_t channels) {
    auto* const constant = qir::dyn_cast<qir::Constant>(tensor);
    if (constant == nullptr) {
        return;
    }
    for (const auto& [known, count] : enlargements) {
        if (known == constant) {
            return;
        }
    }
    enlargements.emplace_back(constant, channels);
}

}  // namespace

bool EnlargeConvICPass::Run(CommandInfoList& list) {
    Enlargements filters;
    Enlargements biases;
    for (CommandInfo& info : list) {
        const auto* convolution = FindFirstQIRLayer<qir::Convolution2DBase>(info.mLayer);
        if (convolution == nullptr || convolution->HasDynamicWeight() ||
            !NeedToWorkaround(*convolution)) {
            continue;
        }
        const uint32_t channels =
            GetRequiredInputChannelSize(convolution->GetFilter()->GetShape().GetDataType());
        // If 16 channels were required, a command with 3 would grow to 16 and one with 32 would be
        // left alone.
        if (info.mInputShape.mC > channels) {
            continue;
        }
        info.mInputShape.mC = channels;
        Record(filters, convolution->GetFilter(), channels);
        // Depthwise output channels follow the input's, so output shape and bias must grow
        // together.
        if (qir::isa<qir::DepthwiseConv2DLayer>(convolution)) {
            info.mOutputShape.mC = channels;
            Record(biases, convolution->GetBias(), channels);
        }
    }
    for (const auto& [filter, channels] : filters) {
        filter->ReplaceAllUsesWith(EnlargeFilter(*filter, channels, NNPadding{}, mContext));
    }
    for (const auto& [bias, channels] : biases) {
        bias->ReplaceAllUsesWith(EnlargeBias(mContext, *bias, channels));
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
