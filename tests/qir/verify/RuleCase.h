#pragma once

// The table form of the per-kind verification tests: each case makes one layer, and either the
// layer verifies without a record, or its check writes one WARNING and the closing ERROR.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qavren/qir/layers/Layers.h"

namespace qavren::qir {

using Extents = std::initializer_list<uint32_t>;

inline constexpr uint32_t kDynamic = Dimensions::kDynamic;

inline Shape F32(Extents extents) {
    return Shape(DataType::Float32, extents);
}
inline Shape I32(Extents extents) {
    return Shape(DataType::Int32, extents);
}
inline Shape Bool(Extents extents) {
    return Shape(DataType::Boolean, extents);
}
inline Shape QU8(Extents extents, int32_t offset = 128) {
    return Shape(DataType(DataType::UInt8, true, true), extents, 0.5f, offset);
}
inline Shape QI8(Extents extents, bool isAsymmetric = false) {
    return Shape(DataType(DataType::Int8, true, isAsymmetric), extents, 0.25f, 0);
}

/// Makes the layers of the cases. After the result shapes, a Shape among the constructor's
/// arguments stands for a new tensor of that shape.
class Maker {
public:
    template <typename T, typename Results, typename... Arguments>
    T* Make(Results&& results, Arguments&&... arguments) {
        return new (context.GetAllocator().allocate<T>())
            T(std::forward<Results>(results), Operand(std::forward<Arguments>(arguments))...);
    }

    Tensor* In(const Shape& shape) const { return context.CreateTensor<Auxiliary>(shape); }

    /// A constant Int32 operand of `extents` that holds `values`.
    Tensor* Ints(Extents extents, std::initializer_list<int32_t> values) {
        return Constant::Create(context, I32(extents), mInts.emplace_back(values).data());
    }

    Context context;

private:
    template <typename Argument>
    decltype(auto) Operand(Argument&& argument) {
        if constexpr (std::is_same_v<std::remove_cvref_t<Argument>, Shape>) {
            return In(argument);
        } else {
            return std::forward<Argument>(argument);
        }
    }

    std::deque<std::vector<int32_t>> mInts;
};

struct RuleCase {
    std::string_view name;
    std::function<Layer*(Maker&)> make;
    /// The WARNING of the failed condition; empty for a layer that verifies.
    std::string_view warning;
};

class VerifyRulesTest : public ::testing::TestWithParam<RuleCase> {};

inline std::string CaseName(const ::testing::TestParamInfo<RuleCase>& info) {
    return std::string(info.param.name);
}

}  // namespace qavren::qir
