#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/inverse/InverseShape.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/support/LogCapture.h"

namespace qavren::qir {

inline void PrintTo(const InvShapeDescription& description, std::ostream* out) {
    const auto print = [out](const Dimensions& dims) {
        *out << ::testing::PrintToString(std::vector<uint32_t>(dims.begin(), dims.end()));
    };
    *out << "size ";
    print(description.size);
    *out << " offset ";
    print(description.offset);
    *out << " paddings [";
    for (const PaddingPair& pair : description.paddings) {
        *out << " (" << int{pair.before} << ", " << int{pair.after} << ")";
    }
    *out << " ] of " << description.tensor;
}

using Descriptions = std::vector<InvShapeDescription>;

/// What one inverse derivation gave, and the log records that it wrote.
struct InverseDerivation {
    std::optional<Descriptions> descriptions;
    std::vector<std::string> lines;

    bool operator==(const InverseDerivation&) const = default;

    friend void PrintTo(const InverseDerivation& derivation, std::ostream* out) {
        *out << ::testing::PrintToString(derivation.descriptions) << " logging "
             << ::testing::PrintToString(derivation.lines);
    }
};

inline InverseDerivation InvDerive(const Layer& layer, const DimensionsList& sizes,
                                   const DimensionsList& offsets) {
    const test::LogCapture log;
    const std::optional<InvShapeDerivation> derived = layer.InvDeriveShape(sizes, offsets);
    InverseDerivation derivation{std::nullopt, log.Lines()};
    if (derived) {
        derivation.descriptions.emplace(derived->descriptions.begin(), derived->descriptions.end());
    }
    return derivation;
}

/// A derivation that succeeded without a word.
inline InverseDerivation Regions(Descriptions descriptions) {
    return {std::move(descriptions), {}};
}

/// A derivation that failed after one ERROR record.
inline InverseDerivation Refused(const std::string& message) {
    return {std::nullopt, {"ERROR: " + message}};
}

/// A region without paddings.
inline InvShapeDescription Region(Dimensions size, Dimensions offset, Tensor* tensor) {
    return {std::move(size), std::move(offset), PaddingPairs(), tensor};
}

/// Makes tensors and layers in its own context.
class InverseMaker {
public:
    /// A Float32 tensor of the given extents.
    qir::Tensor* Input(std::initializer_list<uint32_t> extents) {
        return mContext.CreateTensor<Auxiliary>(Shape(DataType::Float32, extents));
    }

    /// An Int32 constant of the values, of one extent.
    qir::Tensor* Ints(std::vector<int32_t> values) {
        auto* const data = mContext.GetAllocator().allocate<int32_t>(values.size());
        std::copy(values.begin(), values.end(), data);
        return Constant::Create(
            mContext, Shape(DataType::Int32, {static_cast<uint32_t>(values.size())}), data);
    }

    /// A layer whose result has the extents `result`.
    template <typename T, typename... Arguments>
    LayerPtr Make(std::initializer_list<uint32_t> result, Arguments&&... arguments) {
        return LayerPtr(new (mContext.GetAllocator().allocate<T>()) T(
            Shape(DataType::Float32, result), std::forward<Arguments>(arguments)...));
    }

    const Context& GetContext() const { return mContext; }

private:
    Context mContext;
};

}  // namespace qavren::qir
