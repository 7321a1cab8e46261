#include "qavren/proprietary/krix/codegen/ChannelWiseTables.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Float16.h"
#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/HardwareData.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/Tensor.h"

namespace qavren::krix::V1_X {
namespace {

/// Tables grow in steps of 16 entries.
constexpr uint64_t kEntryStep = 16;

template <typename Table>
constexpr bool kIsFloatTable = std::is_same_v<Table, Float16>;

/// The fixed point at which the unit adds a coefficient to the requantised input.
template <typename Table>
constexpr int32_t kAddPoint = sizeof(Table) == 1 ? 20 : 12;

float Scale(const qir::Tensor* tensor) {
    return tensor->GetShape().GetQuantParams().GetScale();
}

const qir::Constant& GetCoefficient(const qir::Layer& layer, size_t operand) {
    const auto* constant = qir::dyn_cast<qir::Constant>(layer.GetOperand(operand));
    QAVREN_CHECK(constant != nullptr)
        << "a channel-wise table of a coefficient that is no constant";
    return *constant;
}

/// A 128-bit value shifted right arithmetically, or left by a negative count: counts beyond the
/// width give the sign alone, and left shifts beyond 64 keep the low 32 bits that 64 keeps.
__int128 Shift(__int128 value, int64_t right) {
    if (right >= 0) {
        return value >> std::min<int64_t>(right, 127);
    }
    return value << std::min<int64_t>(-right, 64);
}

/// Stores `value` as a 32-bit entry, cut to its low 32 bits with a WARNING when it overflows.
void StoreEntry(uint8_t* destination, uint64_t index, __int128 value, const char* warning) {
    if (value < INT32_MIN || value > INT32_MAX) {
        QAVREN_LOG(WARNING) << warning;
    }
    const auto entry = static_cast<uint32_t>(static_cast<unsigned __int128>(value));
    std::memcpy(destination + 4 * index, &entry, sizeof(entry));
}

/// The stored coefficient in the table's type: 16-bit tables keep the low half of 32-bit values,
/// float values become halves.
template <typename Source, typename Table>
Table ToTableEntry(Source value) {
    if constexpr (kIsFloatTable<Table>) {
        return Float16(static_cast<float>(value));
    } else {
        return static_cast<Table>(value);
    }
}

/// Copies the coefficients of operand `operand` into a table of `Table` entries.
template <typename Source, typename Table>
void CommonPartBetweenChwMulAndChwMulAddC1(uint8_t* destination, uint64_t size,
                                           const qir::Layer& layer, size_t operand) {
    std::memset(destination, 0, size);
    const ArrayRef<Source> values = GetCoefficient(layer, operand).GetData<Source>();
    const uint64_t count = std::min<uint64_t>(values.size(), size / sizeof(Table));
    for (uint64_t i = 0; i < count; ++i) {
        const Table entry = ToTableEntry<Source, Table>(values[i]);
        std::memcpy(destination + i * sizeof(Table), &entry, sizeof(Table));
    }
}

template <typename Table>
std::pair<int, int> SmallShiftPair(double factor) {
    int multiplier = 0;
    int shift = 0;
    elw_helper::GetElwMultiplier<Table, true>(factor, multiplier, shift);
    return {multiplier, shift};
}

template <typename Source, typename Table>
void ComputeCoeffForChannelWiseAddPart2(uint8_t* destination, uint64_t size,
                                        const qir::Constant& coefficient, int32_t inputShift,
                                        int32_t coefficientMultiplier, int32_t coefficientShift) {
    const int64_t right =
        coefficientShift < inputShift ? 31 : int64_t{31} + coefficientShift - inputShift;
    const int32_t zeroPoint = coefficient.GetShape().GetQuantParams().GetOffset();
    const ArrayRef<Source> values = coefficient.GetData<Source>();
    const uint64_t count = std::min<uint64_t>(values.size(), size / 4);
    for (uint64_t i = 0; i < count; ++i) {
        const __int128 product = (__int128{values[i]} - zeroPoint) * coefficientMultiplier *
                                 (__int128{1} << kAddPoint<Table>);
        StoreEntry(destination, i, Shift(product, right),
                   "Channel-wise addition coefficient table entry exceeds its limit.");
    }
}

template <typename Source, typename Table>
void ComputeCoeff2ForChannelWiseMulAddPart2(uint8_t* destination, uint64_t size,
                                            const qir::Constant& addend, int32_t productShift,
                                            int32_t addendMultiplier, int32_t addendShift) {
    const int64_t right = int64_t{31} + addendShift - productShift;
    const int32_t zeroPoint = addend.GetShape().GetQuantParams().GetOffset();
    const ArrayRef<Source> values = addend.GetData<Source>();
    const uint64_t count = std::min<uint64_t>(values.size(), size / 4);
    for (uint64_t i = 0; i < count; ++i) {
        const __int128 product = (__int128{values[i]} - zeroPoint) * addendMultiplier;
        StoreEntry(destination, i, Shift(product, right),
                   "BNMulAdd C2 table entry exceeds its limit.");
    }
}

/// The tensor of a table of `entryType` with room for the coefficients and the skipped channels.
qir::Tensor* CreateTable(qir::DataType entryType, const ci::CommandInfo& info,
                         const qir::Context& context, const qir::Tensor* coefficient) {
    const uint64_t entries =
        coefficient->GetShape().GetDimensions().GetSize() + GetSkippedEntryCount(info);
    const auto length = static_cast<uint32_t>(AlignUp(entries, kEntryStep));
    return context.CreateTensor<qir::Auxiliary>(qir::Shape(entryType, {length}));
}

/// The entry types of the tables of a data type: additions, then multiplications.
template <typename Source, typename Table, hardware::Data, bool quantized>
struct TableTypes {
    static std::pair<qir::DataType, qir::DataType> Run() {
        if constexpr (!quantized) {
            return {qir::DataType::Float16, qir::DataType::Float16};
        } else if constexpr (std::is_same_v<Table, uint8_t>) {
            return {qir::DataType::Int32, qir::DataType::UInt8};
        } else if constexpr (std::is_same_v<Table, int8_t>) {
            return {qir::DataType::Int32, qir::DataType::Int8};
        } else {
            return {qir::DataType::Int32, qir::DataType::Int16};
        }
    }
};

/// The filler of one table function for every data type, with the entry width of its table.
enum class TableKind { Add, Mul, MulAddCoeff1, MulAddCoeff2 };

template <TableKind kind>
struct SelectFiller {
    template <typename Source, typename Table, hardware::Data, bool quantized>
    struct Dispatchee {
        static StaticDataFiller Run(const ci::CommandInfo& info) {
            using AddEntry = std::conditional_t<quantized, int32_t, Float16>;
            switch (kind) {
                case TableKind::Add:
                    return MakeStaticDataFiller<StaticEntryTrait<AddEntry>>(
                        info, &elw_helper::ComputeCoeffForChannelWiseAdd<Source, Table>);
                case TableKind::Mul:
                    return MakeStaticDataFiller<StaticEntryTrait<Table>>(
                        info, &elw_helper::ComputeCoeffForChannelWiseMul<Source, Table>);
                case TableKind::MulAddCoeff1:
                    return MakeStaticDataFiller<StaticEntryTrait<Table>>(
                        info, &elw_helper::ComputeCoeff1ForChannelWiseMulAdd<Source, Table>);
                case TableKind::MulAddCoeff2:
                    break;
            }
            return MakeStaticDataFiller<StaticEntryTrait<AddEntry>>(
                info, &elw_helper::ComputeCoeff2ForChannelWiseMulAdd<Source, Table>);
        }
    };
};

}  // namespace

namespace elw_helper {

template <typename Source, typename Table>
void ComputeCoeffForChannelWiseAdd(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    if constexpr (kIsFloatTable<Table>) {
        CommonPartBetweenChwMulAndChwMulAddC1<Source, Table>(destination, size, layer, 1);
    } else {
        std::memset(destination, 0, size);
        const qir::Constant& coefficient = GetCoefficient(layer, 1);
        const double outputScale = Scale(layer.GetResult(0));
        const int32_t inputShift =
            SmallShiftPair<Table>(Scale(layer.GetOperand(0)) / outputScale).second;
        const auto [multiplier, shift] = SmallShiftPair<Table>(Scale(&coefficient) / outputScale);
        ComputeCoeffForChannelWiseAddPart2<Source, Table>(destination, size, coefficient,
                                                          inputShift, multiplier, shift);
    }
}

template <typename Source, typename Table>
void ComputeCoeffForChannelWiseMul(uint8_t* destination, uint64_t size, const qir::Layer& layer) {
    CommonPartBetweenChwMulAndChwMulAddC1<Source, Table>(destination, size, layer, 1);
}

template <typename Source, typename Table>
void ComputeCoeff1ForChannelWiseMulAdd(uint8_t* destination, uint64_t size,
                                       const qir::Layer& layer) {
    CommonPartBetweenChwMulAndChwMulAddC1<Source, Table>(destination, size, layer, 1);
}

template <typename Source, typename Table>
void ComputeCoeff2ForChannelWiseMulAdd(uint8_t* destination, uint64_t size,
                                       const qir::Layer& layer) {
    if constexpr (kIsFloatTable<Table>) {
        CommonPartBetweenChwMulAndChwMulAddC1<Source, Table>(destination, size, layer, 2);
    } else {
        std::memset(destination, 0, size);
        const qir::Constant& addend = GetCoefficient(layer, 2);
        const double outputScale = Scale(layer.GetResult(0));
        const double product =
            double{Scale(layer.GetOperand(0))} * double{Scale(layer.GetOperand(1))} / outputScale;
        int productMultiplier = 0;
        int productShift = 0;
        GetElwMultiplier<Table, false>(product, productMultiplier, productShift);
        const auto [multiplier, shift] = SmallShiftPair<Table>(Scale(&addend) / outputScale);
        ComputeCoeff2ForChannelWiseMulAddPart2<Source, Table>(destination, size, addend,
                                                              productShift, multiplier, shift);
    }
}

#define QAVREN_CHANNEL_WISE_TABLES(Source, Table)                                      \
    template void ComputeCoeffForChannelWiseAdd<Source, Table>(uint8_t*, uint64_t,     \
                                                               const qir::Layer&);     \
    template void ComputeCoeffForChannelWiseMul<Source, Table>(uint8_t*, uint64_t,     \
                                                               const qir::Layer&);     \
    template void ComputeCoeff1ForChannelWiseMulAdd<Source, Table>(uint8_t*, uint64_t, \
                                                                   const qir::Layer&); \
    template void ComputeCoeff2ForChannelWiseMulAdd<Source, Table>(uint8_t*, uint64_t, \
                                                                   const qir::Layer&);

QAVREN_CHANNEL_WISE_TABLES(uint8_t, uint8_t)
QAVREN_CHANNEL_WISE_TABLES(int8_t, int8_t)
QAVREN_CHANNEL_WISE_TABLES(int16_t, int16_t)
QAVREN_CHANNEL_WISE_TABLES(int32_t, int16_t)
QAVREN_CHANNEL_WISE_TABLES(Float16, Float16)
QAVREN_CHANNEL_WISE_TABLES(float, Float16)

#undef QAVREN_CHANNEL_WISE_TABLES

}  // namespace elw_helper

qir::Tensor* ElwChannelWiseHelper::CreateAuxForAdd(qir::DataType type, const ci::CommandInfo& info,
                                                   const qir::Context& context,
                                                   const qir::Tensor* /*input*/,
                                                   const qir::Tensor* coefficient) {
    return CreateTable(TypeDispatch<TableTypes>(type).first, info, context, coefficient);
}

qir::Tensor* ElwChannelWiseHelper::CreateAuxForMul(qir::DataType type, const ci::CommandInfo& info,
                                                   const qir::Context& context,
                                                   const qir::Tensor* /*input*/,
                                                   const qir::Tensor* coefficient) {
    return CreateTable(TypeDispatch<TableTypes>(type).second, info, context, coefficient);
}

StaticDataFiller ElwChannelWiseHelper::SelectFillerForAdd(qir::DataType type,
                                                          const ci::CommandInfo& info) {
    return TypeDispatch<SelectFiller<TableKind::Add>::Dispatchee>(type, info);
}

StaticDataFiller ElwChannelWiseHelper::SelectFillerForMul(qir::DataType type,
                                                          const ci::CommandInfo& info) {
    return TypeDispatch<SelectFiller<TableKind::Mul>::Dispatchee>(type, info);
}

StaticDataFiller ElwChannelWiseHelper::SelectCoeff1FillerForMulAdd(qir::DataType type,
                                                                   const ci::CommandInfo& info) {
    return TypeDispatch<SelectFiller<TableKind::MulAddCoeff1>::Dispatchee>(type, info);
}

StaticDataFiller ElwChannelWiseHelper::SelectCoeff2FillerForMulAdd(qir::DataType type,
                                                                   const ci::CommandInfo& info) {
    return TypeDispatch<SelectFiller<TableKind::MulAddCoeff2>::Dispatchee>(type, info);
}

}  // namespace qavren::krix::V1_X
