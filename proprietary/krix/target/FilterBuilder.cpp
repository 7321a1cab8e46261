/*
 * Builds a new constant filter from an existing one by sampling its height and width from an
 * offset at a stride, padding the sampled plane, and cutting or widening the channels.
 * FilterBuilder picks an implementation by the source's data type and hands its settings on to it,
 * so they must be set before Build runs. Build first writes the zero point over the entire result
 * and then copies the sampled taps on top, so whatever the copy leaves untouched reads as a real
 * zero.
 */
#include "qavren/proprietary/krix/target/FilterBuilder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "qavren/common/Arithmetic.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {

using qir::Dimensions;

namespace {

/// The taps sampled along an axis of `extent`: from `offset` every `stride`-th, none from the end.
uint64_t CountTaps(uint64_t extent, uint64_t offset, uint64_t stride) {
    // The comparison comes first because the unsigned subtraction would wrap for an offset past
    // the end. Extent 7, offset 1 and stride 2 give 5 / 2 + 1 = 3 taps: 1, 3 and 5.
    return offset >= extent ? 0 : SafeDivide(extent - 1 - offset, stride) + 1;
}

/// The element that stands for the zero point `offset`: the value itself for integers, zero bits
/// for floats, whose zero point is 0.
template <typename T>
T FillValue(int32_t offset) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(offset);
    } else {
        T zero;
        std::memset(&zero, 0, sizeof(T));
        return zero;
    }
}

}  // namespace

// The channel count starts as the source's own, so a Build without SetChannelSize keeps it.
FilterBuilderImplBase::FilterBuilderImplBase(const qir::Context& context,
                                             const qir::Constant& source)
    : mContext(context),
      mSource(source),
      mChannelSize(source.GetShape().GetDimensions().GetLastSize()) {}

template <typename Source, typename Hardware, hardware::Data kData, bool kQuantised>
qir::Constant* FilterBuilderImpl<Source, Hardware, kData, kQuantised>::Build() {
    const qir::Shape& source = mSource.GetShape();
    const ArrayRef<uint32_t> extents = source.GetDimensions().GetDims();
    // A filter of any other rank is read as [outputs, channels] with a plane of one tap; offset
    // and padding are then ignored, and the stride is multiplied by row and column 0.
    const bool planar = extents.size() == 4;
    const uint64_t outputs = extents.front();
    const uint64_t height = planar ? extents[Dimensions::H] : 1;
    const uint64_t width = planar ? extents[Dimensions::W] : 1;
    const uint64_t channels = extents.back();
    const uint64_t tapsH = planar ? CountTaps(height, mInputOffset.height, mInputStride.height) : 1;
    const uint64_t tapsW = planar ? CountTaps(width, mInputOffset.width, mInputStride.width) : 1;
    const NNPadding padding = planar ? mOutputPadding : NNPadding{};
    const uint64_t newH = padding.top + tapsH + padding.bottom;
    const uint64_t newW = padding.left + tapsW + padding.right;
    const uint64_t newC = mChannelSize;

    // Starting from a copy keeps the data type and quantisation; only the extents change.
    qir::Shape shape = source;
    if (planar) {
        shape.GetDimensions() =
            Dimensions(static_cast<uint32_t>(outputs), static_cast<uint32_t>(newH),
                       static_cast<uint32_t>(newW), static_cast<uint32_t>(newC));
    } else {
        shape.GetDimensions() =
            Dimensions({static_cast<uint32_t>(outputs), static_cast<uint32_t>(newC)});
    }

    const uint64_t block = newH * newW * newC;
    Source* const data = mContext.GetAllocator().template allocate<Source>(outputs * block);
    const ArrayRef<int32_t> offsets = source.GetQuantParams().GetOffsets();
    for (uint64_t output = 0; output < outputs; ++output) {
        // Several offsets are indexed by output, so there must be one for each; a single one
        // serves all outputs.
        const int32_t offset = !kQuantised || offsets.empty() ? 0
                               : offsets.size() > 1           ? offsets[output]
                                                              : offsets.front();
        std::fill_n(data + output * block, block, FillValue<Source>(offset));
    }

    const auto* const elements = reinterpret_cast<const Source*>(mSource.GetRawData().data());
    // Widening 3 channels to 5 copies 3 and leaves the last two at the zero point; narrowing drops
    // the trailing channels.
    const uint64_t copied = std::min(channels, newC);
    for (uint64_t output = 0; output < outputs; ++output) {
        for (uint64_t row = 0; row < tapsH; ++row) {
            const uint64_t sourceRow = mInputOffset.height * planar + row * mInputStride.height;
            for (uint64_t column = 0; column < tapsW; ++column) {
                const uint64_t sourceColumn =
                    mInputOffset.width * planar + column * mInputStride.width;
                // Row-major position in [O, H, W, C]: with height 3, width 4 and 2 channels,
                // output 1, row 2, column 1 starts at ((1 * 3 + 2) * 4 + 1) * 2 = 42.
                const Source* const from =
                    elements + ((output * height + sourceRow) * width + sourceColumn) * channels;
                Source* const to = data + output * block +
                                   ((padding.top + row) * newW + padding.left + column) * newC;
                std::copy_n(from, copied, to);
            }
        }
    }
    return qir::Constant::Create(mContext, shape, data);
}

FilterBuilder::FilterBuilder(const qir::Context& context, const qir::Constant& source)
    : mImpl(TypeDispatch<FilterBuilderImpl>(source.GetShape().GetDataType(), context, source)) {}

FilterBuilder& FilterBuilder::SetChannelSize(uint64_t channels) {
    mImpl->SetChannelSize(channels);
    return *this;
}

FilterBuilder& FilterBuilder::SetInputOffset(NNSize offset) {
    mImpl->SetInputOffset(offset);
    return *this;
}

FilterBuilder& FilterBuilder::SetInputStride(NNSize stride) {
    mImpl->SetInputStride(stride);
    return *this;
}

FilterBuilder& FilterBuilder::SetOutputPadding(NNPadding padding) {
    mImpl->SetOutputPadding(padding);
    return *this;
}

}  // namespace qavren::krix::V1_X
