#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <type_traits>

#include "qavren/freezer/Reflection.h"

namespace freezer {

/// Writes one value, and all that it holds, through a formatter (formatter::BinFormatter or
/// formatter::JsonIshFormatter) in a single pass. Serves one top-level value and is discarded.
template <typename Formatter>
class Freezer {
public:
    /// The stream must be able to seek back.
    explicit Freezer(std::ostream& out) : mWriter(out) {}

    /// Writes `*value` as one unnamed value. False when the stream failed, when a listed pointer
    /// was null, or when a value does not fit the formatter; what was written is then of no use.
    template <typename T>
    [[nodiscard]] bool Freeze(const T* value) {
        FreezeOne(internal::kUnnamed.c_str(), *value);
        return !mFailed && mWriter.Finish();
    }

private:
    using Category = internal::Category;

    template <typename T>
    void FreezeOne(const char* name, const T& value) {
        constexpr Category category = internal::kCategoryOf<T>;
        mWriter.Enter(name, category);
        if constexpr (category == Category::kArithmetic) {
            mWriter << value;
        } else if constexpr (category == Category::kEnum) {
            mWriter << static_cast<std::underlying_type_t<T>>(value);
        } else if constexpr (category == Category::kRawPointer ||
                             category == Category::kUniquePtr) {
            FreezePointee(value);
        } else if constexpr (category == Category::kMap) {
            mWriter.PutElementNb(value.size());
            for (const auto& [key, mapped] : value) {
                FreezeElement(key);
                FreezeElement(mapped);
            }
        } else if constexpr (category == Category::kStruct) {
            FreezeImpl(value);
        } else {
            // Strings, views and the containers of elements.
            mWriter.PutElementNb(value.size());
            FreezeElements(value.data(), value.size());
        }
        mWriter.Leave();
    }

    /// The members of a record, in list order.
    template <typename T>
    void FreezeImpl(const T& value) {
        Reflection<T>::kMembers.ForEach([&](const auto& entry) {
            FreezeOne(entry.name.c_str(), entry.Of(value));
            mWriter.Delim();
        });
    }

    template <typename Pointer>
    void FreezePointee(const Pointer& pointer) {
        if (pointer == nullptr) {
            mFailed = true;
            return;
        }
        FreezeOne(internal::kUnnamed.c_str(), *pointer);
    }

    template <typename Element>
    void FreezeElements(const Element* elements, size_t count) {
        if constexpr (internal::kIsRawElement<Element> && Formatter::kRawBlocks) {
            WriteArithmeticBuffer(elements, count);
        } else {
            for (size_t index = 0; index < count; ++index) {
                FreezeElement(elements[index]);
            }
        }
    }

    template <typename Element>
    void FreezeElement(const Element& element) {
        FreezeOne(internal::kUnnamed.c_str(), element);
        mWriter.Delim();
    }

    template <typename Element>
    void WriteArithmeticBuffer(const Element* elements, size_t count) {
        mWriter.WriteBlock(elements, uint64_t{count} * sizeof(Element));
    }

    typename Formatter::Writer mWriter;
    bool mFailed = false;
};

}  // namespace freezer
