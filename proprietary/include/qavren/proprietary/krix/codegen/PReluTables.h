#pragma once

// The slope tables of a PReLU with a slope a channel: a multiplier and a shift a slope, read
// through PreluMultAddr and PreluShiftAddr. A single slope goes into the command instead.

#include <cstdint>
#include <utility>
#include <vector>

#include "qavren/proprietary/krix/codegen/StaticDataFiller.h"
#include "qavren/qir/DataType.h"

namespace qavren::qir {
class PReluLayer;
}

namespace qavren::krix::V1_X {

/// The fillers of the tables, by the output's data type; every data type outside Int8, UInt8,
/// Int16, Int32, Float16 and Float32 is fatal.
struct PReluHelper {
    template <typename Entry>
    using PReluHelperTrait = StaticEntryTrait<Entry>;

    /// 32-bit multipliers for integer data, half slopes for float data.
    static StaticDataFiller SelectMulTableFiller(qir::DataType type, const ci::CommandInfo& info);
    /// A byte a shift.
    static StaticDataFiller SelectShiftTableFiller(qir::DataType type, const ci::CommandInfo& info);
};

namespace elw_helper {

/// The real slopes of the layer's slope constant, in storage order; fatal for a constant of a
/// type outside the integer and float kinds above.
std::vector<float> GetPReluCoeff(const qir::PReluLayer& layer);

/// The multiplier and shift of each slope times the input's scale over the output's, as the
/// activation unit of element type T takes them.
template <typename T>
std::pair<std::vector<int32_t>, std::vector<int32_t>> CalcMultiplierShiftPerChannelPRelu(
    const qir::PReluLayer& layer, const std::vector<float>& slopes);

/// The tables of element type T: multipliers (half slopes for Float16), and the low byte of each
/// shift, each followed by zeros to the end of the given size.
template <typename T>
void ComputeMulTableForPRelu(uint8_t* destination, uint64_t size, const qir::Layer& layer);
template <typename T>
void ComputeShiftTableForPRelu(uint8_t* destination, uint64_t size, const qir::Layer& layer);

}  // namespace elw_helper

}  // namespace qavren::krix::V1_X
