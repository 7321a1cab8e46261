#pragma once

// Code written once over an element type T, run for the type that a DataType names.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Tensor.h"

namespace qavren::qir {

/// Calls F<T>::Run(arguments...) for the element type T of `type`: bool; signed and unsigned
/// integers of 8 bits (also for the 4-bit kinds), 16 (also 12), 32 and 64; Float16 (also
/// DLFloat16), float and double. Any other kind is fatal.
template <template <typename> class F, typename... Arguments>
decltype(auto) TypeDispatch(DataType type, Arguments&&... arguments) {
    switch (type.GetKind()) {
        case DataType::Boolean:
            return F<bool>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int4:
        case DataType::Int8:
            return F<int8_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int12:
        case DataType::Int16:
            return F<int16_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int32:
            return F<int32_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::Int64:
            return F<int64_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::UInt4:
        case DataType::UInt8:
            return F<uint8_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::UInt12:
        case DataType::UInt16:
            return F<uint16_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::UInt32:
            return F<uint32_t>::Run(std::forward<Arguments>(arguments)...);
        case DataType::UInt64:
            return F<uint64_t>::Run(std::forward<Arguments>(arguments)...);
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

/// `value` as an element of type T. A floating-point value becomes an integer through a
/// signed 64-bit one, saturated there (NaN gives 0), and is then cut to T's width; an integer
/// keeps its low bits. Nothing is clamped to T's own range.
template <typename T, typename V>
T ConvertElement(V value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value != V{0};
    } else if constexpr (std::is_same_v<T, Float16>) {
        return Float16(static_cast<float>(value));
    } else if constexpr (std::is_floating_point_v<T> || std::is_integral_v<V>) {
        return static_cast<T>(value);
    } else {
        constexpr double kLowest = static_cast<double>(std::numeric_limits<int64_t>::min());
        constexpr double kBeyondHighest = -kLowest;  // 2^63, the first double out of range
        const double real = static_cast<double>(value);
        if (std::isnan(real)) {
            return T{0};
        }
        const int64_t integer = real <= kLowest          ? std::numeric_limits<int64_t>::min()
                                : real >= kBeyondHighest ? std::numeric_limits<int64_t>::max()
                                                         : static_cast<int64_t>(real);
        return static_cast<T>(integer);
    }
}

template <typename T>
struct Constant::FillConstant {
    /// `count` elements, each `value`.
    template <typename V>
    requires std::is_same_v<V, int32_t> || std::is_same_v<V, uint32_t>
    static void Run(void* data, uint64_t count, V value) {
        std::fill_n(static_cast<T*>(data), count, ConvertElement<T>(value));
    }

    /// One element for each of the shape's, each `value`, quantised when the shape is.
    static void Run(void* data, const Shape& shape, float value) {
        const QuantParams& quantParams = shape.GetQuantParams();
        const T element = shape.GetDataType().IsQuantized()
                              ? ConvertElement<T>(static_cast<float>(quantParams.GetOffset()) +
                                                  std::round(value / quantParams.GetScale()))
                              : ConvertElement<T>(value);
        std::fill_n(static_cast<T*>(data), shape.GetDimensions().GetSize(), element);
    }

    /// `count` elements, `values` in order.
    static void Run(void* data, uint64_t count, std::initializer_list<int64_t> values) {
        QAVREN_CHECK_EQ(values.size(), count);
        std::transform(values.begin(), values.end(), static_cast<T*>(data),
                       [](int64_t value) { return ConvertElement<T>(value); });
    }

    /// `count` copies of the first element of `source`.
    static void Run(void* data, uint64_t count, const Constant& source) {
        std::fill_n(static_cast<T*>(data), count, source.Get<T>(0));
    }
};

/// Element `index` of a constant, dequantised: scale x (value - zero point), as Run's result
/// and in `out`. A per-channel constant takes the scale and zero point of channel `index`; a
/// list of one entry, or one too short for the index, gives its first.
template <typename T>
struct GetFloat {
    static float Run(const Constant& constant, float& out, size_t index) {
        const Shape& shape = constant.GetShape();
        const QuantParams& quantParams = shape.GetQuantParams();
        float scale = 1;
        int32_t offset = 0;
        if (shape.IsPerChannelQuant()) {
            scale = EntryOrFirst(quantParams.GetScales(), index);
            offset = EntryOrFirst(quantParams.GetOffsets(), index);
        } else if (shape.GetDataType().IsQuantized()) {
            scale = quantParams.GetScale();
            offset = quantParams.GetOffset();
        }
        const float value = static_cast<float>(constant.Get<T>(index));
        out = scale * (value - static_cast<float>(offset));
        return out;
    }

private:
    template <typename E>
    static E EntryOrFirst(ArrayRef<E> entries, size_t index) {
        return index < entries.size() ? entries[index] : entries[0];
    }
};

}  // namespace qavren::qir
