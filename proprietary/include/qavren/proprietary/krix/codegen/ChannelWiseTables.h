#pragma once

// The coefficient tables of channel-wise additions, multiplications and multiply-adds by
// constants: one entry a channel, read through BnAddAddr and BnMultAddr. Multiplication tables
// hold the coefficients as stored, with their zero point in the command; addition tables hold
// them brought to the output's scale.

#include <cstdint>

#include "qavren/proprietary/krix/codegen/StaticDataFiller.h"
#include "qavren/qir/DataType.h"

namespace qavren::qir {
class Context;
class Tensor;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// The tensors and fillers of the tables, by the data type of the command's first input. Every
/// data type outside Int8, UInt8, Int16, Int32, Float16 and Float32 is fatal.
class ElwChannelWiseHelper {
public:
    /// A one-dimensional tensor with an entry for each coefficient and each skipped channel,
    /// rounded up to 16 entries: Int32 entries for integer data, Float16 for float data.
    static qir::Tensor* CreateAuxForAdd(qir::DataType type, const ci::CommandInfo& info,
                                        const qir::Context& context, const qir::Tensor* input,
                                        const qir::Tensor* coefficient);
    /// As CreateAuxForAdd, with entries of the stored coefficient: UInt8, Int8, Int16 (also for
    /// Int32 data) or Float16.
    static qir::Tensor* CreateAuxForMul(qir::DataType type, const ci::CommandInfo& info,
                                        const qir::Context& context, const qir::Tensor* input,
                                        const qir::Tensor* coefficient);

    static StaticDataFiller SelectFillerForAdd(qir::DataType type, const ci::CommandInfo& info);
    static StaticDataFiller SelectFillerForMul(qir::DataType type, const ci::CommandInfo& info);
    /// The multiplier table of a multiply-add, from its second operand.
    static StaticDataFiller SelectCoeff1FillerForMulAdd(qir::DataType type,
                                                        const ci::CommandInfo& info);
    /// The addend table of a multiply-add, from its third operand.
    static StaticDataFiller SelectCoeff2FillerForMulAdd(qir::DataType type,
                                                        const ci::CommandInfo& info);
};

/// The table functions, over the type in which the layer stores its coefficients and the type of
/// the table's multiplication entries. Entries past the coefficients are 0 up to the end of the
/// given size; an entry of an integer addition table that overflows 32 bits is logged as a
/// WARNING and stored cut to its low 32 bits.
namespace elw_helper {

/// Each coefficient less its zero point, times its factor to the output's scale, at the input's
/// fixed point; half values for float data.
template <typename Source, typename Table>
void ComputeCoeffForChannelWiseAdd(uint8_t* destination, uint64_t size, const qir::Layer& layer);

/// The coefficients as stored in the table's type; half values for float data.
template <typename Source, typename Table>
void ComputeCoeffForChannelWiseMul(uint8_t* destination, uint64_t size, const qir::Layer& layer);

template <typename Source, typename Table>
void ComputeCoeff1ForChannelWiseMulAdd(uint8_t* destination, uint64_t size,
                                       const qir::Layer& layer);

/// Each addend less its zero point, times its factor to the output's scale, aligned with the
/// product's shift; half values for float data.
template <typename Source, typename Table>
void ComputeCoeff2ForChannelWiseMulAdd(uint8_t* destination, uint64_t size,
                                       const qir::Layer& layer);

}  // namespace elw_helper

}  // namespace qavren::krix::V1_X
