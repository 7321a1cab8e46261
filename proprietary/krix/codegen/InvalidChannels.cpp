/*
 * Adjusts where commands read and how they store with respect to the 16-byte memory granule. One
 * pass moves unaligned input starts back and records the elements read in excess as invalid,
 * widening the command's shapes to match. The other finds outputs that no command loads, gives
 * them their natural pitch and marks their commands for a later reshape. The second turns down
 * commands with invalid channels or enlarged outputs, so it depends on what the first has written.
 */
#include "qavren/proprietary/krix/codegen/InvalidChannels.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/proprietary/krix/codegen/CalculatePitchPass.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/tiling/PitchRequirement.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix::V1_X {
namespace {

/// The accelerator's memory granule, in bytes.
constexpr uint64_t kGranule = 16;

/// The layer that produced `tensor`; for a composite, the sub-layer that did.
const qir::Layer* GetProducer(const qir::Tensor& tensor) {
    const auto* result = qir::dyn_cast<qir::OpResult>(&tensor);
    if (result == nullptr) {
        return nullptr;
    }
    const qir::Layer* owner = result->GetOwner();
    if (const auto* composite = qir::dyn_cast<qir::CompositeLayer>(owner)) {
        // The last sub-layer stands for the composite's result. This goes one level down only, and
        // an empty composite stands for itself.
        return composite->GetSubLayers().empty() ? owner : &composite->GetSubLayers().back();
    }
    return owner;
}

uint32_t GetChannels(const qir::Tensor& tensor) {
    return tensor.GetShape().GetDimensions().GetLastSize();
}

}  // namespace

namespace ci {
namespace {

std::unique_ptr<CIPass> MakeRewriteInvalidCAndInvalidXPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<RewriteInvalidCAndInvalidXPass>();
}

std::unique_ptr<CIPass> MakeReshapePostprocessingPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<ReshapePostprocessingPass>();
}

const CIPassRegistration<RewriteInvalidCAndInvalidXPass> kRewriteInvalidCX(
    CIPassSlot::RewriteInvalidCAndInvalidXPass, MakeRewriteInvalidCAndInvalidXPass);
const CIPassRegistration<ReshapePostprocessingPass> kReshapePostprocessing(
    CIPassSlot::ReshapePostprocessingPass, MakeReshapePostprocessingPass);

}  // namespace

bool RewriteInvalidCAndInvalidXPass::Run(CommandInfoList& list) {
    InvalidCXRewriter(list).OverwriteInvalidCX();
    return true;
}

void InvalidCXRewriter::OverwriteInvalidCX() {
    for (CommandInfo& info : mList) {
        for (const IORole role : {IORole::Input, IORole::SecondInput}) {
            IOTensor& io = info.GetIOTensor(role);
            // An input that starts at column and channel zero is skipped with its invalid counts
            // left as they were.
            if (!io.IsEmpty() && (io.mStartCoord.w != 0 || io.mStartCoord.c != 0)) {
                Rewrite(info, io);
            }
        }
    }
}

// With one-byte elements and a channel pitch of 32, a start at w 2, c 20 is element 84: 4 channels
// become invalid and c moves back to 16. With a channel pitch of 4, a start at w 3, c 2 is element
// 14: 2 channels and then 3 columns become invalid, which brings the start to zero.
void InvalidCXRewriter::Rewrite(CommandInfo& info, IOTensor& io) {
    const qir::Pitch& pitch = mList.DCheckGetTensorPitch(io.mTensor);
    const uint64_t unit = GetTargetUnitSize(io.mTensor->GetShape().GetDataType());
    const uint64_t w0 = io.mStartCoord.w;
    const uint64_t start = w0 * pitch.channel + io.mStartCoord.c;
    uint64_t channels = 0;
    uint64_t columns = 0;
    if ((unit * start) % kGranule != 0) {
        // When a column is narrower than a granule, only the distance within the column counts as
        // channels; what remains has to be made up with whole columns.
        const uint64_t span = std::min<uint64_t>(unit * pitch.channel, kGranule);
        channels = SafeDivide(SafeRemainder(unit * start, span), unit);
        const bool aligned = ((start - channels) * unit) % kGranule == 0;
        // The mask is the number of four-channel columns in a granule, less one: two columns of
        // two-byte elements, four of one-byte ones. A command that holds a convolution gets no
        // invalid columns.
        if (!aligned && FindFirstQIRLayer<qir::ConvolutionBase>(info.mLayer) == nullptr) {
            columns = w0 & (unit == 2 ? 1 : 3);
        }
    }
    // Both counts fit in eight bits: the channels stay below 16 and the columns are at most 3. The
    // columns are low bits of w, so taking them off cannot go below zero.
    io.mInvalidC = static_cast<uint8_t>(channels);
    io.mInvalidX = static_cast<uint8_t>(columns);
    io.mStartCoord.w -= static_cast<uint32_t>(columns);
    io.mStartCoord.c -= static_cast<uint32_t>(channels);
    if (channels == 0 || GetFirstQIRLayer<qir::ElementWiseBase>(info.mLayer) != nullptr) {
        return;
    }
    info.mInputShape.mC += static_cast<uint32_t>(channels);
    const bool depthwise = GetFirstQIRLayer<qir::DepthwiseConv2DLayer>(info.mLayer) != nullptr;
    const bool convolution = GetFirstQIRLayer<qir::ConvolutionBase>(info.mLayer) != nullptr;
    // Commands that work channel by channel also produce the extra channels. An ordinary
    // convolution's output channels do not follow its input's, so only its input shape grows.
    if (depthwise || !convolution) {
        info.mOutputShape.mC += static_cast<uint32_t>(channels);
    }
}

bool ReshapePostprocessingPass::Run(CommandInfoList& list) {
    std::vector<std::pair<const qir::Tensor*, qir::Pitch>> plain;
    for (CommandInfo& info : list) {
        const qir::Tensor* output = info.GetIOTensor(IORole::Output).mTensor;
        // An output that some command loads keeps its padded layout, since its readers are set up
        // for that pitch.
        if (output == nullptr || !list.GetLoadCIs(output).empty() ||
            !CanBeReshapePostprocessed(info, list.DCheckGetTensorPitch(output), *output,
                                       list.GetKind())) {
            continue;
        }
        const std::optional<qir::Pitch> pitch = NaturalPitch(*output);
        if (!pitch) {
            continue;
        }
        OverrideCIOutputPitch(info, *pitch);
        const bool known = std::ranges::any_of(
            plain, [output](const auto& entry) { return entry.first == output; });
        // A tensor may have several writers; its new pitch is noted once and applied after the
        // loop, so that later writers of the same tensor are still judged by the old one.
        if (!known) {
            plain.emplace_back(output, *pitch);
        }
        info.mReshapePostprocessed = 1;
    }
    for (const auto& [tensor, pitch] : plain) {
        list.DCheckOverwriteTensorPitch(tensor, pitch);
    }
    return true;
}

// Compares classes of channel counts rather than the counts: up to 1, 2 to 4, and 5 or more. Going
// from 3 to 4 channels keeps the format, going from 4 to 5 does not.
bool IsDataFormatUnchanged(const CommandInfo& info) {
    const auto block = [](uint32_t channels) {
        return channels <= 1 ? 0 : (channels <= 4 ? 1 : 2);
    };
    return block(GetChannels(*info.GetIOTensor(IORole::Input).mTensor)) ==
           block(GetChannels(*info.GetIOTensor(IORole::Output).mTensor));
}

}  // namespace ci

// First turns down commands whose reads, multiplier or producer rule out a plain store, then
// answers whether the relevant extent falls short of whole granules, since otherwise there is no
// padding to remove.
bool CanBeReshapePostprocessed(const ci::CommandInfo& info, const qir::Pitch& pitch,
                               const qir::Tensor& tensor, compiler::TargetId::Kind /*kind*/) {
    const ci::IOTensor& second = info.GetIOTensor(ci::IORole::SecondInput);
    if (info.GetIOTensor(ci::IORole::Input).mInvalidC != 0 ||
        (!second.IsEmpty() && second.mInvalidC != 0) ||
        info.GetIOTensor(ci::IORole::Output).mPitch.mMultiplier != NNMultiplier{1, 1, 1} ||
        HasHardwareXToYLayers(info.GetLayer())) {
        return false;
    }
    // An enlarged command stores more channels than the tensor holds: only the padded layout
    // has room for them.
    if (info.mOutputShape.mC > GetChannels(tensor)) {
        return false;
    }
    const qir::Layer* producer = GetProducer(tensor);
    if (producer != nullptr &&
        (qir::isa<qir::ConcatLayer>(producer) || qir::isa<qir::TransposeLayer>(producer) ||
         qir::isa<qir::StoreLayer>(producer))) {
        return false;
    }
    if (producer != nullptr && qir::isa<qir::FullyConnectedLayer>(producer)) {
        const qir::Dimensions& extents = tensor.GetShape().GetDimensions();
        const ArrayRef<uint32_t> dims = extents.GetDims();
        // A fully connected result must have a known first dimension and, from rank 2 up, an
        // extent of 1 just before the channels.
        if (dims.empty() || dims.front() == qir::Dimensions::kDynamic ||
            (dims.size() >= 2 && dims[dims.size() - 2] != 1)) {
            return false;
        }
    }
    const ArrayRef<uint32_t> result =
        info.GetLayer().GetResult(0)->GetShape().GetDimensions().GetDims();
    const uint64_t width = result.size() >= 2 ? result[result.size() - 2] : 1;
    const uint64_t channels = result.empty() ? 1 : result.back();
    const uint64_t unit = GetTargetUnitSize(tensor.GetShape().GetDataType());
    // The extent to test depends on the channel pitch. With one-byte elements and a pitch of 1, a
    // width of 20 leaves 4 over from 16 and qualifies, while 32 does not. With a pitch of 4, one
    // to three channels qualify at once. With wider pitches the channels decide: 12 two-byte
    // channels leave 4 over from 8.
    if (pitch.channel == 1) {
        return SafeRemainder(width, SafeDivide(kGranule, unit)) != 0;
    }
    if (pitch.channel == 4) {
        return (channels >= 1 && channels <= 3) ||
               SafeRemainder(width, SafeDivide(uint64_t{4}, unit)) != 0;
    }
    return SafeRemainder(channels, SafeDivide(kGranule, unit)) != 0;
}

}  // namespace qavren::krix::V1_X
