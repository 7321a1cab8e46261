#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "qavren/common/Arithmetic.h"
#include "qavren/memory/Heap.h"

namespace qavren {
namespace detail {

/// An iterator over a range that can be walked twice, as the length is taken first. A move
/// iterator is one when the iterator that it wraps is.
template <typename Iterator>
concept MultiPassIterator = std::input_iterator<Iterator> &&
    std::derived_from<typename std::iterator_traits<Iterator>::iterator_category,
                      std::forward_iterator_tag>;

}  // namespace detail

/// What a small vector is whatever it holds: three pointers.
class SmallVectorBase {
public:
    bool empty() const { return mBegin == mEnd; }

protected:
    SmallVectorBase(void* firstElement, size_t inlineBytes)
        : mBegin(firstElement),
          mEnd(firstElement),
          mCapacityEnd(static_cast<std::byte*>(firstElement) + inlineBytes) {}

    /// Grows a buffer of trivially copyable elements to at least `minBytes`.
    void grow_pod(void* firstElement, size_t minBytes, size_t elementSize);

    void* mBegin;
    void* mEnd;
    void* mCapacityEnd;
};

/// Typed access to the elements.
template <typename T>
class SmallVectorTemplateCommon : public SmallVectorBase {
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = T*;
    using const_iterator = const T*;

    T* begin() { return static_cast<T*>(mBegin); }
    const T* begin() const { return static_cast<const T*>(mBegin); }
    T* end() { return static_cast<T*>(mEnd); }
    const T* end() const { return static_cast<const T*>(mEnd); }
    auto rbegin() { return std::reverse_iterator(end()); }
    auto rbegin() const { return std::reverse_iterator(end()); }
    auto rend() { return std::reverse_iterator(begin()); }
    auto rend() const { return std::reverse_iterator(begin()); }

    T* data() { return begin(); }
    const T* data() const { return begin(); }
    size_t size() const { return end() - begin(); }
    size_t capacity() const { return static_cast<const T*>(mCapacityEnd) - begin(); }

    T& operator[](size_t index) { return begin()[index]; }
    const T& operator[](size_t index) const { return begin()[index]; }
    T& front() { return *begin(); }
    const T& front() const { return *begin(); }
    T& back() { return *(end() - 1); }
    const T& back() const { return *(end() - 1); }

protected:
    explicit SmallVectorTemplateCommon(size_t inlineCount)
        : SmallVectorBase(FirstInlineSlot(this), inlineCount * sizeof(T)) {}

    /// The inline storage follows the three pointers, whatever its length.
    static void* FirstInlineSlot(void* vector) {
        return static_cast<std::byte*>(vector) + AlignUp(sizeof(SmallVectorBase), alignof(T));
    }

    bool IsInline() { return mBegin == FirstInlineSlot(this); }

    /// Destroys the elements from `newEnd` on, last to first.
    void Truncate(T* newEnd) {
        for (T* element = end(); element != newEnd;) {
            std::destroy_at(--element);
        }
        mEnd = newEnd;
    }

    /// Destroys all elements and frees the heap buffer, if there is one. The pointers dangle.
    void Release() {
        Truncate(begin());
        if (!IsInline()) {
            memory::Free(mBegin);
        }
    }
};

/// Growth: by copying bytes where T allows it, else by moving each element.
template <typename T, bool kIsTriviallyCopyable>
class SmallVectorTemplateBase : public SmallVectorTemplateCommon<T> {
protected:
    using SmallVectorTemplateCommon<T>::SmallVectorTemplateCommon;

    void grow(size_t minSize = 0) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if constexpr (kIsTriviallyCopyable) {
            this->grow_pod(this->FirstInlineSlot(this), memory::ArrayBytes(minSize, sizeof(T)),
                           sizeof(T));
        } else {
            MoveToNewBuffer(std::max<size_t>(detail::NextPowerOf2(this->capacity() + 2), minSize));
        }
    }

private:
    void MoveToNewBuffer(size_t newCapacity) {
        auto* buffer =
            static_cast<T*>(memory::Allocate(memory::ArrayBytes(newCapacity, sizeof(T))));
        T* newEnd = std::uninitialized_move(this->begin(), this->end(), buffer);
        this->Release();
        this->mBegin = buffer;
        this->mEnd = newEnd;
        this->mCapacityEnd = buffer + newCapacity;
    }
};

/// A SmallVector of any inline count: the type to take by reference.
/// A value or range that is added may lie in the vector itself. A failed allocation is fatal.
template <typename T>
class SmallVectorImpl : public SmallVectorTemplateBase<T, std::is_trivially_copyable_v<T>> {
    using Base = SmallVectorTemplateBase<T, std::is_trivially_copyable_v<T>>;

public:
    using Base::begin;
    using Base::capacity;
    using Base::end;
    using Base::size;

    SmallVectorImpl(const SmallVectorImpl&) = delete;

    SmallVectorImpl& operator=(const SmallVectorImpl& other) {
        if (this != &other) {
            AssignOver(other.begin(), other.end());
        }
        return *this;
    }

    /// Takes over a heap buffer, which leaves `other` with capacity 0; moves inline elements.
    SmallVectorImpl& operator=(SmallVectorImpl&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        if (other.IsInline()) {
            AssignOver(std::make_move_iterator(other.begin()),
                       std::make_move_iterator(other.end()));
            other.clear();
            return *this;
        }

        this->Release();
        void* const inlineSlot = Base::FirstInlineSlot(&other);
        this->mBegin = std::exchange(other.mBegin, inlineSlot);
        this->mEnd = std::exchange(other.mEnd, inlineSlot);
        this->mCapacityEnd = std::exchange(other.mCapacityEnd, inlineSlot);
        return *this;
    }

    void clear() { this->Truncate(begin()); }

    void reserve(size_t count) {
        if (capacity() < count) {
            this->grow(count);
        }
    }

    /// New elements are value-initialised.
    void resize(size_t count) {
        if (count <= size()) {
            this->Truncate(begin() + count);
            return;
        }
        reserve(count);
        this->mEnd = std::uninitialized_value_construct_n(end(), count - size());
    }

    void resize(size_t count, T value) {
        if (count <= size()) {
            this->Truncate(begin() + count);
            return;
        }
        reserve(count);
        this->mEnd = std::uninitialized_fill_n(end(), count - size(), value);
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void pop_back() { this->Truncate(end() - 1); }

    template <typename... Arguments>
    T& emplace_back(Arguments&&... arguments) {
        if (this->mEnd != this->mCapacityEnd) {
            return ConstructAtEnd(std::forward<Arguments>(arguments)...);
        }
        // An argument may lie in the buffer that growing frees.
        T value = T(std::forward<Arguments>(arguments)...);
        this->grow();
        return ConstructAtEnd(std::move(value));
    }

    template <detail::MultiPassIterator Iterator>
    void append(Iterator first, Iterator last) {
        const size_t newSize = size() + std::distance(first, last);
        if (newSize > capacity() && Holds(*first)) {
            std::vector<T> copy(first, last);
            reserve(newSize);
            this->mEnd = std::uninitialized_move(copy.begin(), copy.end(), end());
            return;
        }
        reserve(newSize);
        this->mEnd = std::uninitialized_copy(first, last, end());
    }

    void append(std::initializer_list<T> values) { append(values.begin(), values.end()); }

    /// The range must not lie in this vector.
    template <detail::MultiPassIterator Iterator>
    void assign(Iterator first, Iterator last) {
        clear();
        reserve(std::distance(first, last));
        this->mEnd = std::uninitialized_copy(first, last, begin());
    }

    void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }

    void assign(size_t count, T value) {
        clear();
        resize(count, std::move(value));
    }

    /// Returns the position of the first inserted element.
    template <detail::MultiPassIterator Iterator>
    T* insert(const T* position, Iterator first, Iterator last) {
        const size_t index = position - begin();
        const size_t oldSize = size();
        append(first, last);
        std::rotate(begin() + index, begin() + oldSize, end());
        return begin() + index;
    }

    T* insert(const T* position, T value) {
        const size_t index = position - begin();
        push_back(std::move(value));
        std::rotate(begin() + index, end() - 1, end());
        return begin() + index;
    }

    /// Returns the position of the element that followed.
    T* erase(const T* position) { return erase(position, position + 1); }

    T* erase(const T* first, const T* last) {
        T* const gap = begin() + (first - begin());
        if (first != last) {
            this->Truncate(std::move(gap + (last - first), end(), gap));
        }
        return gap;
    }

    bool operator==(const SmallVectorImpl& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

protected:
    explicit SmallVectorImpl(size_t inlineCount) : Base(inlineCount) {}
    ~SmallVectorImpl() = default;

private:
    /// Assigns [first, last) over the elements there are and constructs the rest.
    template <detail::MultiPassIterator Iterator>
    void AssignOver(Iterator first, Iterator last) {
        const size_t count = std::distance(first, last);
        if (count <= size()) {
            this->Truncate(std::copy(first, last, begin()));
            return;
        }
        if (count > capacity()) {
            clear();
            this->grow(count);
        }
        const Iterator middle = std::next(first, size());
        std::copy(first, middle, begin());
        this->mEnd = std::uninitialized_copy(middle, last, end());
    }

    template <typename... Arguments>
    T& ConstructAtEnd(Arguments&&... arguments) {
        T* const element = std::construct_at(end(), std::forward<Arguments>(arguments)...);
        this->mEnd = element + 1;
        return *element;
    }

    /// Whether `value` is, or is part of, one of the elements.
    template <typename Value>
    bool Holds(const Value& value) const {
        const auto address = reinterpret_cast<uintptr_t>(std::addressof(value));
        return address - reinterpret_cast<uintptr_t>(begin()) < size() * sizeof(T);
    }
};

/// A vector that keeps up to `kInlineCount` elements in itself, and more in one heap buffer.
template <typename T, size_t kInlineCount>
class SmallVector : public SmallVectorImpl<T> {
    using Impl = SmallVectorImpl<T>;
    static_assert(kInlineCount > 0);

public:
    SmallVector() : Impl(kInlineCount) {}
    explicit SmallVector(size_t count) : SmallVector() { this->resize(count); }
    SmallVector(size_t count, const T& value) : SmallVector() { this->assign(count, value); }
    SmallVector(std::initializer_list<T> values) : SmallVector() { this->assign(values); }

    template <detail::MultiPassIterator Iterator>
    SmallVector(Iterator first, Iterator last) : SmallVector() {
        this->assign(first, last);
    }

    SmallVector(const SmallVector& other) : SmallVector(other.begin(), other.end()) {}

    /// An empty source keeps its buffer, whatever it is.
    SmallVector(SmallVector&& other) noexcept : SmallVector() {
        if (!other.empty()) {
            Impl::operator=(std::move(other));
        }
    }

    ~SmallVector() { this->Release(); }

    SmallVector& operator=(const SmallVector& other) {
        Impl::operator=(other);
        return *this;
    }

    SmallVector& operator=(SmallVector&& other) noexcept {
        Impl::operator=(std::move(other));
        return *this;
    }

private:
    alignas(T) std::byte mInlineStorage[kInlineCount * sizeof(T)];
};

}  // namespace qavren
