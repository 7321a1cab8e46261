#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>

namespace qavren {

/// What a ValueVerifier checks, and whom it tells. Arguments of checks are converted to `Value`,
/// whatever their own type, and compared as `Value`s. Under `kZeroMeansUnused` a value of 0
/// stands for a setting that is not used: InRange and Equal then report nothing.
template <typename Traits>
concept ValueVerifierTraits = std::integral<typename Traits::Value> &&
    std::invocable<const typename Traits::Callback&, bool, typename Traits::Value> &&
    std::same_as<decltype(Traits::kZeroMeansUnused), const bool>;

/// Layer parameters: signed 64-bit, so that a signed argument is sign-extended and an unsigned
/// one zero-extended.
struct ValueTraits {
    using Value = int64_t;
    using Callback = std::function<void(bool passed, Value value)>;
    static constexpr bool kZeroMeansUnused = false;
};

/// An integer, or an enumerator, to compare with.
template <typename T>
concept VerifierArgument = std::integral<T> || std::is_enum_v<T>;

/// Checks one value against a chain of conditions and reports every outcome, passed or failed, to
/// the caller's callback, which decides what a failure means:
///
///     ValueVerifier<ValueTraits>(stride, warnUnlessPassed).Min(1).Max(64);
///
/// The callback must outlive the verifier, as it does when the chain is one statement.
template <ValueVerifierTraits Traits>
class ValueVerifier {
public:
    using Value = typename Traits::Value;
    using Callback = typename Traits::Callback;

    ValueVerifier(Value value, const Callback& callback) : mValue(value), mCallback(&callback) {}

    template <VerifierArgument Low, VerifierArgument High>
    ValueVerifier& InRange(Low low, High high) {
        if (!IsUnused()) {
            UpdateResult(Convert(low) <= mValue && mValue <= Convert(high));
        }
        return *this;
    }

    template <VerifierArgument T>
    ValueVerifier& InList(std::initializer_list<T> list) {
        UpdateResult(InListImpl(list));
        return *this;
    }

    template <VerifierArgument T>
    ValueVerifier& Min(T minimum) {
        UpdateResult(mValue >= Convert(minimum));
        return *this;
    }

    template <VerifierArgument T>
    ValueVerifier& Max(T maximum) {
        UpdateResult(mValue <= Convert(maximum));
        return *this;
    }

    template <VerifierArgument T>
    ValueVerifier& Equal(T expected) {
        if (!IsUnused()) {
            UpdateResult(mValue == Convert(expected));
        }
        return *this;
    }

    /// For register fields: a reserved field must be 0.
    ValueVerifier& Reserved() {
        UpdateResult(mValue == 0);
        return *this;
    }

    void UpdateResult(bool passed) const { (*mCallback)(passed, mValue); }

private:
    template <VerifierArgument T>
    static constexpr Value Convert(T argument) {
        return static_cast<Value>(argument);
    }

    template <VerifierArgument T>
    bool InListImpl(std::initializer_list<T> list) const {
        for (const T& element : list) {
            if (mValue == Convert(element)) {
                return true;
            }
        }
        return false;
    }

    bool IsUnused() const { return Traits::kZeroMeansUnused && mValue == 0; }

    Value mValue;
    const Callback* mCallback;
};

}  // namespace qavren
