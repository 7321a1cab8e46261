#include "qir/shape/ShapeCheck.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
#include "qavren/qir/ConstInts.h"

namespace qavren::qir::shape {
namespace {

std::string Format(const ShapeCheck::Value& value) {
    return std::visit([](auto held) { return fmt::format("{}", held); }, value);
}

bool Fail(const std::string& message) {
    QAVREN_LOG(ERROR) << message;
    return false;
}

}  // namespace

void ShapeCheck::Log(Template text, std::string_view lhsName, Value lhs, std::string_view rhsName,
                     Value rhs) const {
    static constexpr std::string_view kTemplates[] = {
        "{layer}: {lhsName} should be equal to {rhsName}, got {lhs} != {rhs}.",
        "{layer}: {lhsName} should be greater than {rhsName}, got {lhs} <= {rhs}.",
        "{layer}: {lhsName} should be greater than or equal to {rhsName}, got {lhs} < {rhs}.",
        "{layer}: {lhsName} should be smaller than {rhsName}, got {lhs} >= {rhs}.",
    };
    Fail(fmt::format(fmt::runtime(kTemplates[text]), fmt::arg("layer", mLayer),
                     fmt::arg("lhsName", lhsName), fmt::arg("rhsName", rhsName),
                     fmt::arg("lhs", Format(lhs)), fmt::arg("rhs", Format(rhs))));
}

bool ShapeCheck::Static(std::string_view name, const Dimensions& dims) const {
    return !dims.IsDynamic() ||
           Fail(fmt::format("{layer}: {name} should not be dynamic.", fmt::arg("layer", mLayer),
                            fmt::arg("name", name)));
}

bool ShapeCheck::StaticAt(std::string_view name, const Dimensions& dims, size_t position) const {
    return dims.GetDims()[position] != Dimensions::kDynamic ||
           Fail(fmt::format("{layer}: {name}[{i}] should not be dynamic.",
                            fmt::arg("layer", mLayer), fmt::arg("name", name),
                            fmt::arg("i", position)));
}

bool ShapeCheck::StaticFrom(std::string_view name, const Dimensions& dims, size_t first) const {
    for (size_t position = first; position < dims.GetRank(); ++position) {
        if (!StaticAt(name, dims, position)) {
            return false;
        }
    }
    return true;
}

bool ShapeCheck::Compatible(bool condition) const {
    return condition ||
           Fail(fmt::format("{layer}: Dimensions of input1 and input2 should be compatible.",
                            fmt::arg("layer", mLayer)));
}

bool ShapeCheck::AxisMatches(bool condition) const {
    return condition || Fail(fmt::format("{layer}: axis and input shape doesn't match.",
                                         fmt::arg("layer", mLayer)));
}

bool ShapeCheck::Require(bool condition, std::string_view sentence) const {
    return condition || Fail(std::string(sentence));
}

std::optional<ArrayRef<int32_t>> ShapeCheck::ConstantInts(std::string_view name,
                                                          const Tensor* operand) const {
    const std::optional<ArrayRef<int32_t>> ints = ConstInts(operand);
    if (!ints) {
        Fail(fmt::format("{layer}: {name} should be a constant.", fmt::arg("layer", mLayer),
                         fmt::arg("name", name)));
    }
    return ints;
}

bool ShapeCheck::Extent(std::string_view name, __int128 extent) const {
    if (extent <= 0) {
        return Greater(name, static_cast<int64_t>(extent), "0", 0);
    }
    // Printed as the largest 64-bit number when it is larger still.
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    return Smaller(name, extent < kLargest ? static_cast<uint64_t>(extent) : kLargest, "4294967295",
                   Dimensions::kDynamic);
}

void ShapeCheck::Warn(std::string_view sentence) const {
    QAVREN_LOG(WARNING) << mLayer << ": " << sentence;
}

bool ShapeCheck::Unsupported() const {
    return Fail(
        fmt::format("{layer} shape derivation is not supported.", fmt::arg("layer", mLayer)));
}

}  // namespace qavren::qir::shape
