/*
 * Builds constants for convolutions: a depthwise filter in another layout, a filter enlarged by
 * padding, a filter that passes its input through, and a slice of an existing constant. The free
 * functions pick an element type from the DataType and forward to the static Run of a class
 * template, which allocates from the context's allocator where it needs new data. How they pick
 * differs with the work: copying needs only the element size, while writing values also needs to
 * know integers from floating point. The instantiations at the end must cover the types that the
 * dispatchers choose.
 */
#include "qavren/proprietary/krix/legalize/FilterTransforms.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Reorder.h"
#include "qavren/qir/TypeDispatch.h"

namespace qavren::krix {

using qir::DataType;
using qir::Dimensions;

namespace {

/// Sets `count` elements to `value`. A value whose bytes are all zero, as the zero of every
/// element type is, clears the bytes at once: the identity filter of a conversion over a thousand
/// channels is a million elements, which a loop over elements writes many times more slowly.
template <typename Element>
void FillElements(Element* data, uint64_t count, Element value) {
    static_assert(std::is_trivially_copyable_v<Element>);
    // The bytes are compared, not the value, because -0.0 equals 0.0 yet has its sign bit set; it
    // goes to fill_n and keeps its sign.
    std::array<std::byte, sizeof(Element)> bytes;
    std::memcpy(bytes.data(), &value, sizeof(Element));
    if (std::ranges::all_of(bytes, [](std::byte byte) { return byte == std::byte{0}; })) {
        std::memset(data, 0, count * sizeof(Element));
        return;
    }
    std::fill_n(data, count, value);
}

/// Calls F<T>::Run for the element width of `type`: bool; signed integers of 8 bits (every
/// 4- and 8-bit kind), 16 (12 and 16), 32 and 64; Float16 (also DLFloat16), float and double.
template <template <typename> class F, typename... Arguments>
decltype(auto) WidthDispatch(DataType type, Arguments&&... arguments) {
    // Unsigned kinds share the signed instance of their width, so F must not depend on the sign of
    // an element, and values beyond the signed range go through StoredElement. F<T>::Run has to
    // return the same type for each T.
    switch (type.GetKind()) {
        case DataType::Boolean:
            return F<bool>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int4:
        case DataType::Int8:
        case DataType::UInt4:
        case DataType::UInt8:
            return F<int8_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int12:
        case DataType::Int16:
        case DataType::UInt12:
        case DataType::UInt16:
            return F<int16_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int32:
        case DataType::UInt32:
            return F<int32_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int64:
        case DataType::UInt64:
            return F<int64_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Float16:
        case DataType::DLFloat16:
            return F<Float16>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Float32:
            return F<float>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Double:
            return F<double>::Run(std::forward<Arguments>(arguments)...);
        default:
            QAVREN_LOG(FATAL) << "Invalid data type: " << type;
            std::abort();
    }
}

/// The same for the element size alone: every kind of one byte as signed 8-bit, of two as
/// Float16, of four as float and of eight as double.
template <template <typename> class F, typename... Arguments>
decltype(auto) SizeDispatch(DataType type, Arguments&&... arguments) {
    // Integers of two, four and eight bytes are handed over as floating types, so this suits only
    // an F that moves elements or counts them, as SliceAsConstant does. Arithmetic on them would
    // misread the bits.
    switch (type.GetKind()) {
        case DataType::Boolean:
        case DataType::Int4:
        case DataType::Int8:
        case DataType::UInt4:
        case DataType::UInt8:
            return F<int8_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int12:
        case DataType::Int16:
        case DataType::UInt12:
        case DataType::UInt16:
        case DataType::Float16:
        case DataType::DLFloat16:
            return F<Float16>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
            return F<float>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Double:
            return F<double>::Run(std::forward<Arguments>(arguments)...);
        default:
            QAVREN_LOG(FATAL) << "Invalid data type: " << type;
            std::abort();
    }
}

/// A stored integer of the element's width: its bits, whatever the kind's signedness.
template <typename T>
T StoredElement(int64_t value) {
    // A zero point of 200 for a UInt8 filter arrives with T = int8_t; the cast makes it -56, which
    // is the same byte as an unsigned 200.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return static_cast<T>(value);
    } else {
        return qir::ConvertElement<T>(value);
    }
}

}  // namespace

// Turns a filter of {1, H, W, M} into {M, H, W, 1}, so that each output has its own one-channel
// kernel stored in one piece. With H = 1, W = 2 and M = 3, the elements a0 b0 c0 a1 b1 c1 become
// a0 a1 b0 b1 c0 c1. The N extent must be 1, since the buffer is sized without it.
template <typename T>
qir::Constant* Reorder1toNDepthwiseConv2DFilterDispatchee<T>::Run(const qir::Context& context,
                                                                  const qir::Constant& filter) {
    const Dimensions& dims = filter.GetShape().GetDimensions();
    const uint32_t kH = dims[Dimensions::H];
    const uint32_t kW = dims[Dimensions::W];
    const uint32_t m = dims[Dimensions::C];
    qir::Shape shape = filter.GetShape();
    shape.SetDimensions(Dimensions(m, kH, kW, 1));
    using Element = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
    Element* const data = context.GetAllocator().allocate<Element>(size_t{m} * kH * kW);
    util::reorder4D(data, "CHWN", filter.GetData<Element>().data(), "NHWC",
                    std::array<uint32_t, 4>{1, kH, kW, m});
    return qir::Constant::Create(context, shape, data);
}

// Surrounds each output's kernel with elements whose real value is 0. Padding of 1 on all sides
// turns {2, 3, 3, 4} into {2, 5, 5, 4}; the outputs and channels stay as they are, and so do the
// type and quantisation.
template <typename T>
qir::Constant* CreatePaddedFilterDispatchee<T>::Run(const qir::Context& context,
                                                    const qir::Constant& filter,
                                                    NNPadding padding) {
    const qir::Shape& source = filter.GetShape();
    const Dimensions& dims = source.GetDimensions();
    const uint32_t outputs = dims[Dimensions::N];
    const uint32_t height = dims[Dimensions::H];
    const uint32_t width = dims[Dimensions::W];
    const uint32_t channels = dims[Dimensions::C];
    const uint32_t paddedHeight = height + padding.top + padding.bottom;
    const uint32_t paddedWidth = width + padding.left + padding.right;
    qir::Shape shape = source;
    shape.SetDimensions(Dimensions(outputs, paddedHeight, paddedWidth, channels));
    using Element = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
    // Widened to size_t before multiplying, so that the product is not cut to 32 bits.
    const size_t block = size_t{paddedHeight} * paddedWidth * channels;
    Element* const data = context.GetAllocator().allocate<Element>(block * outputs);
    const Element* const from = filter.GetData<Element>().data();
    const ArrayRef<int32_t> zeroPoints = source.GetQuantParams().GetOffsets();
    const size_t row = size_t{width} * channels;
    for (uint32_t o = 0; o < outputs; ++o) {
        int64_t zeroPoint = 0;
        if (source.GetDataType().IsQuantized() && !zeroPoints.empty()) {
            // Several zero points mean one per output, so there must be at least as many as
            // outputs; a single one serves them all. An unquantised filter is padded with plain 0.
            zeroPoint = zeroPoints.size() > 1 ? zeroPoints[o] : zeroPoints[0];
        }
        Element* const to = data + block * o;
        // The whole block is filled first and the kernel copied over it, so the four borders need
        // no loops of their own. For a quantised type the real 0 is stored as the zero point, not
        // as 0.
        std::fill_n(to, block, static_cast<Element>(StoredElement<T>(zeroPoint)));
        for (uint32_t h = 0; h < height; ++h) {
            // A row runs over width and channels together. In the {2, 3, 3, 4} example a row is 12
            // elements, and row 0 of an output lands at ((1 + 0) * 5 + 1) * 4 = 24 within its
            // block of 100.
            std::copy_n(from + (size_t{o} * height + h) * row, row,
                        to + ((size_t{padding.top} + h) * paddedWidth + padding.left) * channels);
        }
    }
    return qir::Constant::Create(context, shape, data);
}

// Fills a filter that hands its input on, scaled by `value`. A depthwise filter has `value`
// everywhere; otherwise it stands where output and input channel are the same. The value is
// written as a stored element, without applying the shape's scale, so the caller has to choose the
// two together.
template <typename T>
qir::Constant* CreateConv2DDummyFilterDispatchee<T>::Run(const qir::Context& context,
                                                         const qir::Shape& shape, uint32_t value,
                                                         bool depthwise) {
    const uint64_t count = shape.GetDimensions().GetSize();
    const uint32_t channels = shape.GetDimensions().GetLastSize();
    using Element = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
    Element* const data = context.GetAllocator().allocate<Element>(count);
    const auto element = static_cast<Element>(qir::ConvertElement<T>(value));
    if (depthwise) {
        FillElements(data, count, element);
    } else {
        // The rest is stored as 0, which is the real 0 only with a zero point of 0, so the shape
        // needs such a quantisation.
        FillElements(data, count, static_cast<Element>(qir::ConvertElement<T>(0)));
        for (uint64_t k = 0; k < channels; ++k) {
            // Row k, column k of a square matrix: with 3 channels the indices are 0, 4 and 8 of 9.
            // This fits a shape of {channels, 1, 1, channels}; a larger kernel would put these
            // indices in other places.
            data[k * (channels + 1)] = element;
        }
    }
    return qir::Constant::Create(context, shape, data);
}

// Makes a constant from the run of `count` elements that starts at `index * count`: with count 24,
// index 2 covers elements 48 to 71. The caller keeps (index + 1) * count within the source and
// passes a shape of `count` elements.
template <typename T>
qir::Constant* SliceAsConstant<T>::Run(const qir::Context& context, const qir::Constant& constant,
                                       const qir::Shape& shape, uint64_t count, uint64_t index) {
    return qir::Constant::Create(context, shape, constant.GetData<T>().data() + index * count);
}

// The element size comes from the source constant, whose data is addressed, so `shape` must have a
// type of the same size.
qir::Constant* GroupConvGetData(const qir::Context& context, const qir::Constant& constant,
                                const qir::Shape& shape, uint64_t count, uint64_t index) {
    return SizeDispatch<SliceAsConstant>(constant.GetShape().GetDataType(), context, constant,
                                         shape, count, index);
}

// Goes through TypeDispatch rather than WidthDispatch, hence the instantiations for unsigned types
// below.
qir::Constant* Reorder1toNDepthwiseConv2DFilter(const qir::Context& context,
                                                const qir::Constant& filter) {
    return qir::TypeDispatch<Reorder1toNDepthwiseConv2DFilterDispatchee>(
        filter.GetShape().GetDataType(), context, filter);
}

qir::Constant* CreatePaddedFilter(const qir::Context& context, const qir::Constant& filter,
                                  NNPadding padding) {
    return WidthDispatch<CreatePaddedFilterDispatchee>(filter.GetShape().GetDataType(), context,
                                                       filter, padding);
}

qir::Constant* CreateConv2DDummyFilter(const qir::Context& context, const qir::Shape& shape,
                                       uint32_t value, bool depthwise) {
    return WidthDispatch<CreateConv2DDummyFilterDispatchee>(shape.GetDataType(), context, shape,
                                                            value, depthwise);
}

// The Run bodies are defined in this source file, so other translation units can link only against
// the types instantiated here. A type added to a dispatcher needs a line in the matching list.
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<bool>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<int8_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<int16_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<int32_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<int64_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<uint8_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<uint16_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<uint32_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<uint64_t>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<Float16>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<float>;
template struct Reorder1toNDepthwiseConv2DFilterDispatchee<double>;

// These eight types are the ones WidthDispatch can select, as in the next list.
template struct CreatePaddedFilterDispatchee<bool>;
template struct CreatePaddedFilterDispatchee<int8_t>;
template struct CreatePaddedFilterDispatchee<int16_t>;
template struct CreatePaddedFilterDispatchee<int32_t>;
template struct CreatePaddedFilterDispatchee<int64_t>;
template struct CreatePaddedFilterDispatchee<Float16>;
template struct CreatePaddedFilterDispatchee<float>;
template struct CreatePaddedFilterDispatchee<double>;

template struct CreateConv2DDummyFilterDispatchee<bool>;
template struct CreateConv2DDummyFilterDispatchee<int8_t>;
template struct CreateConv2DDummyFilterDispatchee<int16_t>;
template struct CreateConv2DDummyFilterDispatchee<int32_t>;
template struct CreateConv2DDummyFilterDispatchee<int64_t>;
template struct CreateConv2DDummyFilterDispatchee<Float16>;
template struct CreateConv2DDummyFilterDispatchee<float>;
template struct CreateConv2DDummyFilterDispatchee<double>;

// One type for each element size in SizeDispatch: one, two, four and eight bytes.
template struct SliceAsConstant<int8_t>;
template struct SliceAsConstant<Float16>;
template struct SliceAsConstant<float>;
template struct SliceAsConstant<double>;

}  // namespace qavren::krix
