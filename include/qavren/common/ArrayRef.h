#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>

namespace qavren {
namespace detail {

/// A container or array that keeps elements of type T side by side.
template <typename Container, typename T>
concept ContiguousOf = requires(const Container& container) {
    requires std::same_as<std::remove_cvref_t<decltype(*std::data(container))>, T>;
    std::size(container);
};

}  // namespace detail

/// A read-only view of contiguous elements, which must outlive it. Pass it by value.
template <typename T>
class ArrayRef {
public:
    using value_type = T;
    using iterator = const T*;
    using const_iterator = const T*;

    constexpr ArrayRef() = default;
    constexpr ArrayRef(const T* data, size_t size) : mData(data), mSize(size) {}

    /// A braced list lives to the end of the statement: use this form for arguments only.
    constexpr ArrayRef(const std::initializer_list<T>& values)
        : ArrayRef(std::data(values), values.size()) {}

    template <detail::ContiguousOf<T> Container>
    constexpr ArrayRef(const Container& container)
        : ArrayRef(std::data(container), std::size(container)) {}

    constexpr const T* data() const { return mData; }
    constexpr size_t size() const { return mSize; }
    constexpr bool empty() const { return mSize == 0; }

    constexpr const T* begin() const { return mData; }
    constexpr const T* end() const { return mData + mSize; }

    constexpr const T& operator[](size_t index) const { return mData[index]; }
    constexpr const T& front() const { return mData[0]; }
    constexpr const T& back() const { return mData[mSize - 1]; }

    friend constexpr bool operator==(ArrayRef left, ArrayRef right) {
        return std::equal(left.begin(), left.end(), right.begin(), right.end());
    }

private:
    const T* mData = nullptr;
    size_t mSize = 0;
};

}  // namespace qavren
