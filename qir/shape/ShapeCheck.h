#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "qavren/common/ArrayRef.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Layer.h"

namespace qavren::qir::shape {

/// The checks of one layer's derivation: each decides, and when it fails writes the one ERROR
/// record that explains why. A rule returns no result as soon as a check fails.
class ShapeCheck {
public:
    /// A checked quantity, printed with its own signedness; truth values print as words.
    using Value = std::variant<int64_t, uint64_t, bool>;

    explicit ShapeCheck(const Layer& layer) : mLayer(layer.GetName()) {}
    explicit ShapeCheck(std::string_view layer) : mLayer(layer) {}

    std::string_view GetLayerName() const { return mLayer; }

    /// "{layer}: {lhsName} should be equal to {rhsName}, got {lhs} != {rhs}."
    template <typename L, typename R>
    bool Equal(std::string_view lhsName, L lhs, std::string_view rhsName, R rhs) const {
        return Holds(Compare(lhs, rhs) == 0, kEqual, lhsName, lhs, rhsName, rhs);
    }

    /// "{layer}: {lhsName} should be greater than {rhsName}, got {lhs} <= {rhs}."
    template <typename L, typename R>
    bool Greater(std::string_view lhsName, L lhs, std::string_view rhsName, R rhs) const {
        return Holds(Compare(lhs, rhs) > 0, kGreater, lhsName, lhs, rhsName, rhs);
    }

    /// "{layer}: {lhsName} should be greater than or equal to {rhsName}, got {lhs} < {rhs}."
    template <typename L, typename R>
    bool AtLeast(std::string_view lhsName, L lhs, std::string_view rhsName, R rhs) const {
        return Holds(Compare(lhs, rhs) >= 0, kAtLeast, lhsName, lhs, rhsName, rhs);
    }

    /// "{layer}: {lhsName} should be smaller than {rhsName}, got {lhs} >= {rhs}."
    template <typename L, typename R>
    bool Smaller(std::string_view lhsName, L lhs, std::string_view rhsName, R rhs) const {
        return Holds(Compare(lhs, rhs) < 0, kSmaller, lhsName, lhs, rhsName, rhs);
    }

    /// No extent of `dims` is dynamic: "{layer}: {name} should not be dynamic."
    bool Static(std::string_view name, const Dimensions& dims) const;

    /// The extent at `position`, which must lie below the rank, is not dynamic:
    /// "{layer}: {name}[{i}] should not be dynamic."
    bool StaticAt(std::string_view name, const Dimensions& dims, size_t position) const;

    /// No extent from `first` on is dynamic; the first that is names its position.
    bool StaticFrom(std::string_view name, const Dimensions& dims, size_t first) const;

    /// "{layer}: Dimensions of input1 and input2 should be compatible."
    bool Compatible(bool condition) const;

    /// "{layer}: axis and input shape doesn't match."
    bool AxisMatches(bool condition) const;

    /// A fixed sentence, logged as it stands.
    bool Require(bool condition, std::string_view sentence) const;

    /// The integers of a constant operand (ConstInts); "{layer}: {name} should be a constant."
    /// when they cannot be read.
    std::optional<ArrayRef<int32_t>> ConstantInts(std::string_view name,
                                                  const Tensor* operand) const;

    /// A computed extent that lies in [1, 4294967295): the greater message with rhsName "0", or
    /// the smaller message with rhsName "4294967295", which would be read as dynamic.
    bool Extent(std::string_view name, __int128 extent) const;

    /// Writes a WARNING record: "{layer}: " and the sentence.
    void Warn(std::string_view sentence) const;

    /// "{layer} shape derivation is not supported.", always false.
    bool Unsupported() const;

private:
    enum Template : uint8_t { kEqual, kGreater, kAtLeast, kSmaller };

    /// Negative, zero or positive as `lhs` is below, equal to or above `rhs`, mathematically.
    template <typename L, typename R>
    static int Compare(L lhs, R rhs) {
        if constexpr (std::same_as<L, bool> || std::same_as<R, bool>) {
            return static_cast<int>(lhs) - static_cast<int>(rhs);
        } else {
            return std::cmp_less(lhs, rhs) ? -1 : std::cmp_equal(lhs, rhs) ? 0 : 1;
        }
    }

    template <typename T>
    static Value ToValue(T value) {
        if constexpr (std::same_as<T, bool>) {
            return value;
        } else if constexpr (std::signed_integral<T>) {
            return static_cast<int64_t>(value);
        } else {
            return static_cast<uint64_t>(value);
        }
    }

    template <typename L, typename R>
    bool Holds(bool condition, Template text, std::string_view lhsName, L lhs,
               std::string_view rhsName, R rhs) const {
        if (!condition) {
            Log(text, lhsName, ToValue(lhs), rhsName, ToValue(rhs));
        }
        return condition;
    }

    void Log(Template text, std::string_view lhsName, Value lhs, std::string_view rhsName,
             Value rhs) const;

    std::string_view mLayer;
};

}  // namespace qavren::qir::shape
