#pragma once

// The lookup tables through which the activation unit evaluates sigmoid, tanh, exponential,
// ELU, reciprocal, square root and hard-swish on quantised data: 256 words at ActiLutAddr. An
// 8-bit table holds the output code of every input code; a 16-bit one holds 256 segments, each a
// base and a slope.

#include <cstdint>

#include "qavren/proprietary/krix/codegen/ElementWiseEngine.h"
#include "qavren/proprietary/krix/codegen/StaticDataFiller.h"
#include "qavren/qir/DataType.h"

namespace qavren::qir {
class Context;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

namespace elw_helper {

/// The table's tensor: 256 Int32 entries, 1024 bytes.
qir::Tensor* CreateAuxForActiLut(const qir::Context& context);

/// Writes the 256 entries of `mode` (bounded by `size`) for the layer's input and output
/// quantisation. The entries of a Float16 table are 0: half precision needs none.
template <typename T, ElementWiseEngineImpl::ActMode mode>
void ComputeLut(uint8_t* destination, uint64_t size, const qir::Layer& layer);

}  // namespace elw_helper

/// The builder of an activation's table, for the layer's output data type: SIGMOID, TANH, EXP,
/// ELU, RCP, SQRT or HARDSWISH. A data type outside Int8, UInt8, Int16, Int32, Float16 and
/// Float32 is fatal. Lookup tables never skip leading channels.
template <ElementWiseEngineImpl::ActMode mode>
struct LutBuilderHelper {
    static StaticDataFiller SelectLutBuilder(qir::DataType type);
};

}  // namespace qavren::krix::V1_X
