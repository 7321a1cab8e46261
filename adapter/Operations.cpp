#include <array>
#include <limits>

#include "qavren/Qavren.h"
#include "qavren/adapter/Model.h"

namespace qavren::adapter {
namespace {

// The public constants and the table must agree.
#define QAVREN_OPERAND_TYPE(code, Name, shortName, elementBytes, isTensor) \
    static_assert(QAVREN_##Name == (code));
#define QAVREN_OPERATION(code, Name) static_assert(QAVREN_##Name == (code));
#include "qavren/adapter/Operations.def"

constexpr OperandTypeInfo kOperandTypes[] = {
#define QAVREN_OPERAND_TYPE(code, Name, shortName, elementBytes, isTensor) \
    {code, shortName, elementBytes, isTensor},
#include "qavren/adapter/Operations.def"
};

constexpr std::string_view kOperationNames[] = {
#define QAVREN_OPERATION(code, Name) #Name,
#include "qavren/adapter/Operations.def"
};

// Built-in operations are numbered without gaps, so that a name is found by its code.
constexpr bool AreOperationsDense() {
    int expected = 0;
#define QAVREN_OPERATION(code, Name) \
    if ((code) != expected++) {      \
        return false;                \
    }
#include "qavren/adapter/Operations.def"
    return true;
}
static_assert(AreOperationsDense());

}  // namespace

const OperandTypeInfo* FindOperandType(OperandType code) {
    for (const OperandTypeInfo& info : kOperandTypes) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}

std::string_view FindOperationName(OperationType code) {
    if (code < 0 || static_cast<size_t>(code) >= std::size(kOperationNames)) {
        return {};
    }
    return kOperationNames[code];
}

bool GetNeededSize(OperandType code, const std::vector<uint32_t>& dimensions, uint64_t* size) {
    const OperandTypeInfo* info = FindOperandType(code);
    uint64_t needed = info != nullptr ? info->elementBytes : 0;
    if (info == nullptr || info->isTensor) {
        for (const uint32_t extent : dimensions) {
            if (extent != 0 && needed > std::numeric_limits<uint64_t>::max() / extent) {
                return false;
            }
            needed *= extent;
        }
    }
    *size = needed;
    return true;
}

}  // namespace qavren::adapter
