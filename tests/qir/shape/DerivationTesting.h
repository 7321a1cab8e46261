#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {

inline constexpr uint32_t kDyn = Dimensions::kDynamic;

/// The extents of each result.
using ExtentLists = std::vector<std::vector<uint32_t>>;

/// What one derivation gave, and the log records that it wrote.
struct Derivation {
    std::optional<ExtentLists> results;
    std::vector<std::string> lines;

    bool operator==(const Derivation&) const = default;

    friend void PrintTo(const Derivation& derivation, std::ostream* out) {
        *out << ::testing::PrintToString(derivation.results) << " logging "
             << ::testing::PrintToString(derivation.lines);
    }
};

/// A derivation that succeeded without a word.
inline Derivation Derived(ExtentLists results) {
    return {std::move(results), {}};
}

/// A derivation that failed after one ERROR record.
inline Derivation Failed(const std::string& message) {
    return {std::nullopt, {"ERROR: " + message}};
}

inline Derivation Derive(const Layer& layer, const DimensionsList& operands) {
    const test::LogCapture log;
    const std::optional<DimensionsList> derived = layer.DeriveShape(operands);
    Derivation derivation{std::nullopt, log.Lines()};
    if (derived) {
        derivation.results.emplace();
        for (const Dimensions& dims : *derived) {
            derivation.results->emplace_back(dims.begin(), dims.end());
        }
    }
    return derivation;
}

/// Makes layers over tensors of its own context. A rule reads its operand list, not the shapes of
/// the operand tensors, except for constant data.
class LayerMaker {
public:
    /// A Float32 tensor of the given extents.
    Tensor* Input(std::initializer_list<uint32_t> extents = {1, 1, 1, 1}) {
        return mContext.CreateTensor<Auxiliary>(Shape(DataType::Float32, extents));
    }

    /// An Int32 constant of the values, of extents `extents` or, without them, one extent.
    Tensor* Ints(std::vector<int32_t> values, std::vector<uint32_t> extents = {}) {
        if (extents.empty()) {
            extents.push_back(static_cast<uint32_t>(values.size()));
        }
        auto* const data = mContext.GetAllocator().allocate<int32_t>(values.size());
        std::copy(values.begin(), values.end(), data);
        return Constant::Create(mContext, Shape(DataType::Int32, Dimensions(extents)), data);
    }

    template <typename T, typename... Arguments>
    LayerPtr Make(Arguments&&... arguments) {
        return LayerPtr(new (mContext.GetAllocator().allocate<T>()) T(
            Shape(DataType::Float32, {1}), std::forward<Arguments>(arguments)...));
    }

    const Context& GetContext() const { return mContext; }

private:
    Context mContext;
};

}  // namespace qavren::qir
