#pragma once

#include <type_traits>

namespace qavren::qir {

/// Whether `object` is a To, by To::classof. A null object is none.
template <typename To, typename From>
bool isa(const From* object) {
    return object != nullptr && To::classof(object);
}

template <typename To, typename From>
requires(!std::is_pointer_v<From>) bool isa(const From& object) {
    return To::classof(&object);
}

/// `object` as a To, or null when it is none.
template <typename To, typename From>
auto dyn_cast(From* object) {
    using Result = std::conditional_t<std::is_const_v<From>, const To*, To*>;
    return isa<To>(object) ? static_cast<Result>(object) : nullptr;
}

/// `object` as a To, which it must be.
template <typename To, typename From>
auto cast(From* object) {
    using Result = std::conditional_t<std::is_const_v<From>, const To*, To*>;
    return static_cast<Result>(object);
}

template <typename To, typename From>
requires(!std::is_pointer_v<From>) auto& cast(From& object) {
    using Result = std::conditional_t<std::is_const_v<From>, const To&, To&>;
    return static_cast<Result>(object);
}

}  // namespace qavren::qir
