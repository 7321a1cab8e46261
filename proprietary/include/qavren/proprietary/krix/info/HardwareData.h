#pragma once

// The accelerator's data classes, the IR data types that map onto each, and the dispatch of
// typed code over them.

#include <cstdint>
#include <utility>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/qir/DataType.h"

namespace qavren::krix {

/// Bytes per element as the accelerator stores the type: floats are stored as half precision.
uint32_t GetTargetUnitSize(qir::DataType type);

}  // namespace qavren::krix

namespace qavren::krix::V1_X {

namespace hardware {

/// The data class of a command's operands, as the registers encode it.
enum class Data : uint8_t {
    Sym8 = 0,
    Sym16 = 1,
    AsymQ8 = 2,
    Fp16 = 3,
};

/// How a command's element-wise unit spreads its second input over the first.
enum class BroadcastMode : uint32_t {
    NONE = 0,
    /// One value over everything; the unit has no such mode.
    GLB = 1,
    /// One value a channel over width and height.
    XY = 2,
};

}  // namespace hardware

struct QirTypeToKRIXType {
    /// Fatal for an element kind that the accelerator does not compute in.
    static hardware::Data TypeEnum(qir::DataType type);
    /// True for Int8 and UInt8, false for the other supported kinds, fatal for the rest.
    static bool Is8BitTarget(qir::DataType type);
    /// True for the integer kinds, Int8, Int16, Int32 and UInt8, false for Float16 and Float32,
    /// fatal for the rest.
    static bool IsQuantized(qir::DataType type);
};

/// Runs `Dispatchee<Source, Stored, data class, quantised>::Run(arguments...)` for the element
/// kind of `type`: the type of the IR's elements, the type in which the accelerator keeps them,
/// its data class and whether it is quantised. Int32 is kept as 16 bits and Float32 as half
/// precision. Fatal for any other element kind.
template <template <typename, typename, hardware::Data, bool> class Dispatchee,
          typename... Arguments>
decltype(auto) TypeDispatch(qir::DataType type, Arguments&&... arguments) {
    using hardware::Data;
    switch (type.GetKind()) {
        case qir::DataType::UInt8:
            return Dispatchee<uint8_t, uint8_t, Data::AsymQ8, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Int8:
            return Dispatchee<int8_t, int8_t, Data::Sym8, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Int16:
            return Dispatchee<int16_t, int16_t, Data::Sym16, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Int32:
            return Dispatchee<int32_t, int16_t, Data::Sym16, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Float16:
            return Dispatchee<Float16, Float16, Data::Fp16, false>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Float32:
            return Dispatchee<float, Float16, Data::Fp16, false>::Run(
                std::forward<Arguments>(arguments)...);
        default:
            break;
    }
    QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
    __builtin_unreachable();
}

}  // namespace qavren::krix::V1_X
