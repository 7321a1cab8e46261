/*
 * Decides whether a convolution can be run as a fully connected layer, and normalises the input
 * shape of real ones. The base class tests geometry and asks IsInRange and IsDataContiguous for
 * the target's limits, which V1_X::FCChecker supplies. IsFCLikeConv runs the base test first, then
 * the batch and layout tests, and ends with a trial conversion.
 */
#include "qavren/proprietary/krix/target/FCChecker.h"

#include <optional>

#include "qavren/proprietary/krix/info/ChannelEnlargement.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Utils.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::krix {

using qir::Dimensions;

namespace {

constexpr uint64_t kMaxFCChannels = 0xFFFFF;

Dimensions Identity(const Dimensions& dims) {
    return dims;
}

}  // namespace

// The size must equal the element count of the whole shape, batch included. For a size of 64,
// 1x1x1x64 passes without a layout question, while 1x2x2x16 also needs 16 channels to be
// contiguous.
bool FCCheckerBase::CheckFCChannel(const qir::Shape& shape, uint64_t size) const {
    if (!IsInRange(size) || !CheckInputSize(shape, size)) {
        return false;
    }
    const uint32_t channels = shape.GetDimensions().GetLastSize();
    return size == channels || IsDataContiguous(channels);
}

// Without padding, stride or dilation, a filter as high and wide as the input has exactly one
// position, which is what makes the convolution a matrix product.
bool FCCheckerBase::IsFCLikeConvBase(const qir::Conv2DLayer& convolution) const {
    const qir::Shape& input = convolution.GetInput()->GetShape();
    if (convolution.HasDynamicWeight() || convolution.mDilationRate != NNSize{1, 1} ||
        convolution.mPadding.HasPadding() ||
        convolution.GetResult(0)->GetShape().GetDataType() != input.GetDataType() ||
        convolution.mStride != NNSize{1, 1}) {
        return false;
    }
    const std::optional<Dimensions> inputDims = Dimensions::TryNormalizeTo4D(input.GetDimensions());
    const std::optional<Dimensions> filterDims =
        Dimensions::TryNormalizeTo4D(convolution.GetFilter()->GetShape().GetDimensions());
    if (!inputDims || !filterDims || inputDims->IsDynamic()) {
        return false;
    }
    const uint32_t height = (*inputDims)[Dimensions::H];
    const uint32_t width = (*inputDims)[Dimensions::W];
    if (height != (*filterDims)[Dimensions::H] || width != (*filterDims)[Dimensions::W]) {
        return false;
    }
    // Works on a copy, so the 4D dimensions do not touch the input tensor's own shape.
    qir::Shape normalized = input;
    normalized.GetDimensions() = *inputDims;
    // Widening the first factor keeps the product from wrapping at 32 bits. A 7x7 filter with 512
    // channels gives 25088.
    const uint64_t size = uint64_t{height} * width * (*filterDims)[Dimensions::C];
    return CheckFCChannel(normalized, size);
}

bool FCCheckerBase::CheckInputSize(const qir::Shape& shape, uint64_t size) {
    return size == shape.GetDimensions().GetSize();
}

bool FCCheckerBase::AreInputWeightSameC(const qir::Shape& shape, uint64_t size) {
    return size == shape.GetDimensions().GetLastSize();
}

qir::Shape FCCheckerBase::NormalizeFCInputShape(const qir::FullyConnectedLayer& fullyConnected) {
    qir::Shape shape = fullyConnected.GetInput()->GetShape();
    const Dimensions& input = shape.GetDimensions();
    const Dimensions& output = fullyConnected.GetResult(0)->GetShape().GetDimensions();
    const bool dynamic = input.GetRank() > 0 && input.IsDynamic(Dimensions::N);
    // An output of 8x10 gives a batch of 8, and an output of rank 1 gives 1. `input` refers into
    // `shape`, so it must be read before the dimensions are overwritten below.
    const uint32_t batch = dynamic                 ? Dimensions::kDynamic
                           : output.GetRank() >= 2 ? output.GetDims()[output.GetRank() - 2]
                                                   : 1;
    shape.GetDimensions() = Dimensions(batch, 1, 1, fullyConnected.GetFilterChannelSize());
    return shape;
}

namespace V1_X {

bool FCChecker::IsDataContiguous(uint32_t channels) const {
    return ci::KRIXEnlargeChannel::IsDataContiguousInNHWC(channels, false, false);
}

bool FCChecker::IsInRange(uint64_t size) const {
    // The limit itself is excluded: the largest size accepted is 1048574.
    return size < kMaxFCChannels;
}

bool FCChecker::IsFCLikeConv(compiler::TargetId::Kind, const qir::Conv2DLayer& convolution) {
    const FCChecker checker;
    if (!checker.IsFCLikeConvBase(convolution)) {
        return false;
    }
    const std::optional<qir::Shape> input =
        qir::TryGetNormalizedShape(convolution.GetInput(), Identity);
    if (!input || input->GetRank() != 4) {
        return false;
    }
    const Dimensions& dims = input->GetDimensions();
    const uint32_t batch = dims[Dimensions::N];
    if (batch != 1 && batch != 2 && batch != 4 && batch != 8) {
        return false;
    }
    const bool flat = dims[Dimensions::H] == 1 && dims[Dimensions::W] == 1;
    // With height and width of 1 there is only a channel run, so contiguity is asked only for
    // larger inputs.
    if (!flat &&
        !ci::KRIXEnlargeChannel::IsDataContiguousInNHWC(dims[Dimensions::C], true, false)) {
        return false;
    }
    // The conversion must go through. Its layer reads the graph's tensors: it is destroyed, and
    // so leaves their use lists, before its context goes.
    const qir::Context scratch;
    const qir::LayerPtr converted(CreateFCFrom(scratch, convolution));
    return converted != nullptr;
}

// This target sets no condition on small input channels, so each layer passes.
bool FCChecker::CheckSmallInputChannel(compiler::TargetId::Kind, const qir::FullyConnectedLayer&) {
    return true;
}

}  // namespace V1_X
}  // namespace qavren::krix
