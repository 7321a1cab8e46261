/*
 * Enlarges constant filters with padding and further channels, and writes a convolution's bias
 * into a destination buffer. EnlargeFilter turns the filter's data type into an element type for
 * FilterCreator, which works out the new extents, fills a fresh buffer with the zero point and
 * copies the old filter over it. FillBiasDispatchee sends half-precision biases one way and the
 * others through the integer routine, with a shift from GetAcc40BitShiftLength when the input is
 * symmetric Int16.
 */
#include "qavren/proprietary/krix/target/FilterCreator.h"

#include <array>
#include <cstdlib>
#include <type_traits>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/target/LayerUtilities.h"
#include "qavren/proprietary/krix/weights/Bias.h"
#include "qavren/proprietary/krix/weights/FilterEnlargement.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/ConvolutionLayers.h"
#include "qavren/qir/print/Printing.h"

namespace qavren::krix {
namespace {

/// [O, H, W, C] of a four-dimensional filter; [O, 1, 1, C] of a fully-connected one.
std::array<uint32_t, 4> FilterDimensions(const qir::Dimensions& dimensions) {
    // An [8, 16] filter becomes {8, 1, 1, 16}, and a lone extent gets one channel, so later steps
    // can treat each filter as four-dimensional.
    const ArrayRef<uint32_t> extents = dimensions.GetDims();
    if (extents.size() == 4) {
        return {extents[0], extents[1], extents[2], extents[3]};
    }
    return {extents[0], 1, 1, extents.size() > 1 ? extents[1] : 1};
}

}  // namespace

template <typename T>
qir::Constant* FilterCreator<T>::Run(const qir::Constant& filter, uint32_t channels,
                                     const NNPadding& padding, const qir::Context& context) {
    const qir::Shape& shape = filter.GetShape();
    const bool fourDimensional = shape.GetDimensions().GetRank() == 4;
    QAVREN_CHECK(fourDimensional || !padding.HasPadding())
        << ": only a four-dimensional filter has a kernel to pad";
    const std::array<uint32_t, 4> from = FilterDimensions(shape.GetDimensions());
    const std::array<uint32_t, 4> to = EnlargedFilterDimensions(from, channels, padding);

    // The copy carries type, quantisation and rank over; a fully-connected filter therefore stays
    // without H and W, and only its extent 1 is replaced.
    qir::Shape enlarged = shape;
    if (fourDimensional) {
        enlarged.GetDimensions() = qir::Dimensions(to[0], to[1], to[2], to[3]);
    } else {
        enlarged.GetDimensions()[qir::Dimensions::Index{1}] = channels;
    }
    // Widening the first factor makes the whole product 64-bit. In 32 bits, 4096 * 16 * 16 * 4096
    // = 2^32 would wrap to 0.
    const uint64_t count = uint64_t{to[0]} * to[1] * to[2] * to[3];
    T* const buffer = context.GetAllocator().allocate<T>(count);

    const qir::QuantParams& quantization = shape.GetQuantParams();
    // Floating types have their zero at T{}, so their quantisation parameters are not consulted;
    // the integer branches below fill with stored offsets, one per channel or one for the whole
    // filter.
    if constexpr (std::is_same_v<T, Float16> || std::is_floating_point_v<T>) {
        FilterFill<T>::Fill(buffer, to, T{});
    } else if (shape.GetDataType().GetValue() >= 0xC0 && quantization.HasOffsetPerChannel()) {
        FilterFill<T>::FillZeroPointsPerChannel(buffer, to, quantization.GetOffsets());
    } else {
        FilterFill<T>::Fill(buffer, to, static_cast<T>(quantization.GetOffset()));
    }
    const auto* const source = reinterpret_cast<const T*>(filter.GetRawData().data());
    // This has to follow the fill, which covers the enlarged extents and would overwrite the
    // copied weights.
    FilterFill<T>::CopyFilterData(source, buffer, from, channels,
                                  fourDimensional ? padding : NNPadding{});
    return qir::Constant::Create(context, enlarged, buffer);
}

// Run is defined in this source file, so each element type that EnlargeFilter or another source
// file uses is instantiated here; a new case there needs a new line here.
template class FilterCreator<signed char>;
template class FilterCreator<short>;
template class FilterCreator<int>;
template class FilterCreator<Float16>;
template class FilterCreator<float>;

uint64_t GetAcc40BitShiftLength(const qir::ConvolutionBase& convolution) {
    // The three-shape overload does the work. Saturation is only logged: the shift is returned and
    // used all the same.
    const auto [saturates, shift] = GetAcc40BitShiftLength(convolution.GetInput()->GetShape(),
                                                           convolution.GetFilter()->GetShape(),
                                                           convolution.GetResult(0)->GetShape(), 0);
    if (saturates) {
        QAVREN_LOG(WARNING) << "The result of " << qir::Printing::PrettyLayer(convolution, true)
                            << " may occur saturation.";
    }
    return shift;
}

namespace V1_X {

qir::Constant* EnlargeFilter(const qir::Constant& filter, uint32_t channels,
                             const NNPadding& padding, const qir::Context& context) {
    const qir::DataType type = filter.GetShape().GetDataType();
    switch (type.GetKind()) {
        case qir::DataType::Int8:
        case qir::DataType::UInt8:
            // Both 8-bit kinds can share signed char because values are just filled and copied: a
            // UInt8 zero point of 128 turns into -128, which is the same byte, 0x80.
            return FilterCreator<signed char>::Run(filter, channels, padding, context);
        case qir::DataType::Int16:
            return FilterCreator<short>::Run(filter, channels, padding, context);
        case qir::DataType::Int32:
            return FilterCreator<int>::Run(filter, channels, padding, context);
        case qir::DataType::Float16:
            return FilterCreator<Float16>::Run(filter, channels, padding, context);
        case qir::DataType::Float32:
            return FilterCreator<float>::Run(filter, channels, padding, context);
        default:
            QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
            std::abort();
    }
}

namespace {

const uint8_t* BiasData(const qir::ConvolutionBase& convolution) {
    // The bias must be present and be a qir::Value, as the cast's result is dereferenced at once.
    return qir::cast<qir::Value>(convolution.GetBias())->GetRawData().data();
}

constexpr qir::DataType kSymmetricInt16(qir::DataType::Int16, true);

}  // namespace

template <typename T>
void FillBiasDispatchee<T>::Run(uint8_t* destination, uint64_t bytes,
                                const qir::ConvolutionBase& convolution) {
    // The whole type is compared, so an Int16 input that is not symmetric gets shift 0, and the
    // saturation warning is not evaluated for it.
    const bool shifted = convolution.GetInput()->GetShape().GetDataType() == kSymmetricInt16;
    FillIntegerBias(destination, BiasData(convolution), bytes,
                    shifted ? GetAcc40BitShiftLength(convolution) : 0);
}

void FillBiasDispatchee<Float16>::Run(uint8_t* destination, uint64_t bytes,
                                      const qir::ConvolutionBase& convolution) {
    FillHalfBias(destination, BiasData(convolution), bytes);
}

// Float16 is absent because its Run is a full specialisation, defined above as an ordinary
// function.
template struct FillBiasDispatchee<int8_t>;
template struct FillBiasDispatchee<uint8_t>;
template struct FillBiasDispatchee<int16_t>;
template struct FillBiasDispatchee<int32_t>;
template struct FillBiasDispatchee<float>;

}  // namespace V1_X
}  // namespace qavren::krix
