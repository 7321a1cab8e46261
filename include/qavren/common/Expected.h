#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "qavren/common/Logging.h"

namespace qavren {

/// A value, or the error that explains why there is none. Either converts to it.
/// Reading the side that is absent is fatal.
template <typename T, typename Error>
class [[nodiscard]] Expected {
public:
    Expected(Error error) : mError(std::move(error)) {}

    template <typename Value = T>
    requires(std::is_convertible_v<Value, T> &&
             !std::is_same_v<std::remove_cvref_t<Value>, Error> &&
             !std::is_same_v<std::remove_cvref_t<Value>, Expected>) Expected(Value&& value)
        : mValue(std::in_place, std::forward<Value>(value)) {}

    bool has_value() const { return mValue.has_value(); }
    explicit operator bool() const { return has_value(); }

    T& operator*() & { return *operator->(); }
    const T& operator*() const& { return *operator->(); }
    T&& operator*() && { return std::move(*operator->()); }

    T* operator->() {
        QAVREN_CHECK(has_value());
        return &*mValue;
    }

    const T* operator->() const {
        QAVREN_CHECK(has_value());
        return &*mValue;
    }

    const Error& error() const {
        QAVREN_CHECK(!has_value());
        return mError;
    }

private:
    std::optional<T> mValue;
    Error mError{};
};

}  // namespace qavren
