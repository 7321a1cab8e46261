#pragma once

// The element-wise multipliers and shifts asked of IR tensors and layers, and the KRIX 3.0 type
// dispatch that picks the element type of a command.

#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Shape.h"

namespace qavren::qir {
class ConvolutionBase;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix {

/// Whether the dimensions of one tensor broadcast from those of the other, either way.
bool AreDimensionsCompatible(const qir::Tensor& a, const qir::Tensor& b);

/// Whether the convolution's rescaling factor is below 1 for every weight scale: input scale x
/// weight scale < output scale; true for an input that is not quantised.
bool IsMultipilerSmallerThanOne(const qir::ConvolutionBase& convolution);

namespace V1_X::elw_helper {

/// The pairs (m1, t1, m2, t2) of an addition of two inputs, by the first scales of the shapes.
template <ElementWiseElement T>
requires(!std::is_same_v<T, Float16>) std::tuple<int, int, int, int> GetElwAddMultipliersAndShifts(
    const qir::Shape& input1, const qir::Shape& input2, const qir::Shape& output) {
    return GetElwAddMultipliersAndShifts<T>(input1.GetQuantParams().GetScale(),
                                            input2.GetQuantParams().GetScale(),
                                            output.GetQuantParams().GetScale());
}

}  // namespace V1_X::elw_helper

namespace V3_0 {

namespace hardware {

/// The data class of a KRIX 3.0 command.
enum class Data : uint8_t {
    Sym8 = 0,
    Sym16 = 1,
    AsymQ8 = 2,
    Fp16 = 3,
};

}  // namespace hardware

/// Calls F<source element, hardware element, data class, quantised>::Run(arguments...) for the
/// element kind of `type`: Int8, UInt8, Int16 and Int32 (computed in 16 bits), and the float
/// kinds computed in half precision. Any other kind is fatal.
template <template <typename, typename, hardware::Data, bool> class F, typename... Arguments>
decltype(auto) TypeDispatch(qir::DataType type, Arguments&&... arguments) {
    using hardware::Data;
    switch (type.GetKind()) {
        case qir::DataType::Int8:
            return F<int8_t, int8_t, Data::Sym8, true>::Run(std::forward<Arguments>(arguments)...);
        case qir::DataType::UInt8:
            return F<uint8_t, uint8_t, Data::AsymQ8, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Int16:
            return F<int16_t, int16_t, Data::Sym16, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Int32:
            return F<int32_t, int16_t, Data::Sym16, true>::Run(
                std::forward<Arguments>(arguments)...);
        case qir::DataType::Float16:
        case qir::DataType::Float32:
        case qir::DataType::DLFloat16:
            return F<Float16, Float16, Data::Fp16, false>::Run(
                std::forward<Arguments>(arguments)...);
        default:
            QAVREN_LOG(FATAL) << "\t" << __PRETTY_FUNCTION__ << " Unsupported data type: " << type;
            std::abort();
    }
}

namespace elw_helper {

/// The shift that the unit of the hardware element type applies by itself.
template <typename Source, typename Hardware, hardware::Data data, bool quantized>
struct GetElwHWHiddenShiftDispatchee {
    static int32_t Run(bool isMul) { return GetElwHWHiddenShift<Hardware>(isMul); }
};

/// The pair of a factor for the hardware element type.
template <typename Source, typename Hardware, hardware::Data data, bool quantized>
struct GetElwMultiplierAndShiftsDispatchee {
    static void Run(double factor, int& multiplier, int& shift, bool isMul) {
        GetElwMultiplierAndShifts<Hardware>(factor, multiplier, shift, isMul);
    }
};

/// Whether the output shift of a multiplication of `input1` by `input2` into `output` is
/// encodable, by the first scales and the output's data type.
template <bool isMul>
bool CheckElwShiftInRange(const qir::Tensor& input1, const qir::Tensor& output,
                          const qir::Tensor& input2);

extern template bool CheckElwShiftInRange<true>(const qir::Tensor&, const qir::Tensor&,
                                                const qir::Tensor&);

}  // namespace elw_helper
}  // namespace V3_0
}  // namespace qavren::krix
