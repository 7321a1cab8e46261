#pragma once

// The member lists that describe stored types, and the value category of every storable type.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/SmallVector.h"

namespace freezer {

/// Describes a stored record by the ordered list of its members, for the writer, the reader and
/// every formatter alike:
///
///     template <>
///     struct freezer::Reflection<qavren::NNSize> {
///         static constexpr auto kMembers =
///             freezer::Members(freezer::Member("width", &qavren::NNSize::width),
///                              freezer::Member("height", &qavren::NNSize::height));
///     };
///
/// The list's order is the order of the stored values, whatever the order of declaration; a base
/// part is listed by freezer::Base. Members outside the list are neither written nor read, and a
/// read leaves them zero by setting their bytes to zero: they must be plain values (numbers, flags,
/// enumerations, pointers, or records of them). A record with a virtual function cannot be stored.
template <typename T>
struct Reflection;

namespace internal {

/// How a value is laid out. The numbers are part of the interface of the formatters.
enum class Category : uint32_t {
    kArithmetic = 0,
    kEnum = 1,
    kRawPointer = 2,
    kUniquePtr = 3,
    kVector = 4,
    // 5 is not assigned.
    kString = 6,
    kStringView = 7,
    kMap = 8,
    kStruct = 9,
    kSmallVector = 10,
    kArrayRef = 11,
};

/// A member's name as the formatters get it: at most 39 characters, padded with NUL bytes.
struct MemberName {
    static constexpr size_t kSize = 40;

    template <size_t kLength>
    consteval MemberName(const char (&name)[kLength]) {
        static_assert(kLength <= kSize, "A member name has at most 39 characters.");
        for (size_t index = 0; index + 1 < kLength; ++index) {
            text[index] = name[index];
        }
    }

    constexpr const char* c_str() const { return text; }

    char text[kSize] = {};
};

/// The name of top-level values, elements, map keys and values, and pointees.
inline constexpr MemberName kUnnamed{""};

/// A data member of `Owner`, or of one of its bases.
template <typename Owner, typename Value>
struct MemberEntry {
    using Type = Value;

    template <typename Object>
    constexpr auto& Of(Object& object) const {
        return object.*member;
    }

    MemberName name;
    Value Owner::*member;
};

/// The `Base` part of an `Owner`, named after the base's full type name.
template <typename Owner, typename Base>
struct BaseEntry {
    using Type = Base;

    constexpr Base& Of(Owner& object) const { return object; }
    constexpr const Base& Of(const Owner& object) const { return object; }

    MemberName name;
};

template <typename... Entries>
struct MemberList {
    static constexpr size_t kSize = sizeof...(Entries);

    /// Calls `visit` with every entry, in list order.
    template <typename Visit>
    constexpr void ForEach(Visit&& visit) const {
        std::apply([&](const Entries&... entry) { (visit(entry), ...); }, entries);
    }

    std::tuple<Entries...> entries;
};

template <typename T>
concept Reflected = requires {
    Reflection<T>::kMembers;
};

template <typename T>
inline constexpr bool kIsVector = false;
template <typename Element, typename Allocator>
inline constexpr bool kIsVector<std::vector<Element, Allocator>> = !std::is_same_v<Element, bool>;

template <typename T>
inline constexpr bool kIsSmallVector = false;
template <typename Element, size_t kInlineCount>
inline constexpr bool kIsSmallVector<qavren::SmallVector<Element, kInlineCount>> = true;

template <typename T>
inline constexpr bool kIsArrayRef = false;
template <typename Element>
inline constexpr bool kIsArrayRef<qavren::ArrayRef<Element>> = true;

template <typename T>
inline constexpr bool kIsMap = false;
template <typename Key, typename Value, typename Compare, typename Allocator>
inline constexpr bool kIsMap<std::map<Key, Value, Compare, Allocator>> = true;
template <typename Key, typename Value, typename Hash, typename Equal, typename Allocator>
inline constexpr bool kIsMap<std::unordered_map<Key, Value, Hash, Equal, Allocator>> = true;

template <typename T>
inline constexpr bool kIsUniquePtr = false;
template <typename Pointee>
inline constexpr bool kIsUniquePtr<std::unique_ptr<Pointee>> = Reflected<Pointee>;

/// Elements that containers store as one block of bytes: numbers, characters and bytes.
template <typename T>
inline constexpr bool kIsRawElement = std::is_arithmetic_v<T> || std::is_same_v<T, std::byte>;

template <typename T>
consteval Category CategoryOf() {
    if constexpr (std::is_arithmetic_v<T>) {
        return Category::kArithmetic;
    } else if constexpr (std::is_enum_v<T>) {
        return Category::kEnum;
    } else if constexpr (std::is_pointer_v<T> && Reflected<std::remove_pointer_t<T>>) {
        return Category::kRawPointer;
    } else if constexpr (kIsUniquePtr<T>) {
        return Category::kUniquePtr;
    } else if constexpr (kIsVector<T>) {
        return Category::kVector;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Category::kString;
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return Category::kStringView;
    } else if constexpr (kIsMap<T>) {
        return Category::kMap;
    } else if constexpr (Reflected<T>) {
        static_assert(!std::is_polymorphic_v<T>, "A stored record has no virtual functions.");
        return Category::kStruct;
    } else if constexpr (kIsSmallVector<T>) {
        return Category::kSmallVector;
    } else if constexpr (kIsArrayRef<T> && kIsRawElement<typename T::value_type>) {
        return Category::kArrayRef;
    } else {
        static_assert(sizeof(T) == 0, "This type cannot be stored: describe it by a Reflection.");
    }
}

/// The category of a storable type; any other type is a compile error.
template <typename T>
inline constexpr Category kCategoryOf = CategoryOf<T>();

}  // namespace internal

template <typename... Entries>
constexpr internal::MemberList<Entries...> Members(Entries... entries) {
    return {{entries...}};
}

template <typename Owner, typename Value>
constexpr internal::MemberEntry<Owner, Value> Member(internal::MemberName name,
                                                     Value Owner::*member) {
    return {name, member};
}

/// The part of an `Owner` that is its `BaseType`; `name` is the base's full type name.
template <typename Owner, typename BaseType>
requires std::is_base_of_v<BaseType, Owner> && internal::Reflected<BaseType>
constexpr internal::BaseEntry<Owner, BaseType> Base(internal::MemberName name) {
    return {name};
}

}  // namespace freezer
