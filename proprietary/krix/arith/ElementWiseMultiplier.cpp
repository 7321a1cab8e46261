#include "qavren/proprietary/krix/arith/ElementWiseMultiplier.h"

#include <algorithm>
#include <tuple>

#include "qavren/proprietary/krix/arith/FixedPoint.h"

namespace qavren::krix {
namespace V1_X::elw_helper {
namespace {

/// The largest shift that a rule rejects; Float16 rejects only negative shifts.
template <ElementWiseElement T, bool smallShiftRule>
constexpr int32_t kRejectedShift = std::is_same_v<T, Float16> ? -1
                                   : !smallShiftRule          ? 30
                                   : kIsEightBit<T>           ? 10
                                                              : 18;

}  // namespace

template <ElementWiseElement T, bool smallShiftRule>
void GetElwMultiplier(double factor, int& multiplier, int& shift) {
    std::tie(multiplier, shift) = Decompose(factor);
    if (shift <= kRejectedShift<T, smallShiftRule>) {
        multiplier = 0;
        shift = 0;
    }
}

template void GetElwMultiplier<unsigned char, true>(double, int&, int&);
template void GetElwMultiplier<unsigned char, false>(double, int&, int&);
template void GetElwMultiplier<signed char, true>(double, int&, int&);
template void GetElwMultiplier<signed char, false>(double, int&, int&);
template void GetElwMultiplier<short, true>(double, int&, int&);
template void GetElwMultiplier<short, false>(double, int&, int&);
template void GetElwMultiplier<Float16, true>(double, int&, int&);
// The KRIX 3.0 units ask half precision by the below-one rule too; it rejects what the other does.
template void GetElwMultiplier<Float16, false>(double, int&, int&);

void GetOrdinaryMultiplier(double factor, int& multiplier, int& shift) {
    std::tie(multiplier, shift) = Decompose(factor, true);
}

template <ElementWiseElement T>
void AdjustMultiplierShiftForPRelu(int& multiplier, int& shift) {
    constexpr int32_t kBias = kShiftBias<T>;
    if (multiplier == 0 || shift < kBias) {
        shift = 0;
        return;
    }
    shift -= kBias;
    if (shift > 31) {
        multiplier = ShiftRightArithmetic(multiplier, shift - 31);
        shift = 31;
    }
}

template void AdjustMultiplierShiftForPRelu<unsigned char>(int&, int&);
template void AdjustMultiplierShiftForPRelu<signed char>(int&, int&);
template void AdjustMultiplierShiftForPRelu<short>(int&, int&);
template void AdjustMultiplierShiftForPRelu<Float16>(int&, int&);

template <ElementWiseElement T>
requires(kIsEightBit<T>) void AdjustMultiplierShiftForMul(double factor, int* multiplier,
                                                          int* shift) {
    if (!(factor > 0.25 && factor <= 0.5) || *shift != 31) {
        return;
    }
    constexpr int kHalf = 1 << 30;
    *multiplier = *multiplier == kHalf ? 0x7FFFFFFF : LowWord(int64_t{*multiplier} * 2);
    *shift = 32;
}

template void AdjustMultiplierShiftForMul<unsigned char>(double, int*, int*);
template void AdjustMultiplierShiftForMul<signed char>(double, int*, int*);

template <ElementWiseElement T>
std::pair<int, int> GetBnAddMultiplierAndShift(float s1, float s2, float so) {
    int m1 = 0;
    int t1 = 0;
    int m2 = 0;
    int t2 = 0;
    GetElwMultiplier<T, true>(static_cast<double>(s1 / so), m1, t1);
    GetElwMultiplier<T, true>(static_cast<double>(s2 / so), m2, t2);
    const int64_t alignment = std::max<int64_t>(0, int64_t{t1} - t2);
    return {ShiftRightArithmetic(m1, alignment), std::min(t1, t2) - kShiftBias<T>};
}

template std::pair<int, int> GetBnAddMultiplierAndShift<unsigned char>(float, float, float);
template std::pair<int, int> GetBnAddMultiplierAndShift<signed char>(float, float, float);
template std::pair<int, int> GetBnAddMultiplierAndShift<short>(float, float, float);
template std::pair<int, int> GetBnAddMultiplierAndShift<Float16>(float, float, float);

template <ElementWiseElement T>
requires(!std::is_same_v<T, Float16>) std::tuple<int, int, int, int> GetElwAddMultipliersAndShifts(
    float s1, float s2, float so) {
    int m1 = 0;
    int t1 = 0;
    int m2 = 0;
    int t2 = 0;
    GetElwMultiplier<T, true>(static_cast<double>(s1 / so), m1, t1);
    GetElwMultiplier<T, true>(static_cast<double>(s2 / so), m2, t2);
    return {m1, t1, m2, t2};
}

template std::tuple<int, int, int, int> GetElwAddMultipliersAndShifts<unsigned char>(float, float,
                                                                                     float);
template std::tuple<int, int, int, int> GetElwAddMultipliersAndShifts<signed char>(float, float,
                                                                                   float);
template std::tuple<int, int, int, int> GetElwAddMultipliersAndShifts<short>(float, float, float);

}  // namespace V1_X::elw_helper

namespace V3_0::elw_helper {

template <ElementWiseElement T>
void GetElwMultiplierAndShifts(double factor, int& multiplier, int& shift, bool isMul) {
    if (!isMul) {
        GetElwMultiplier<T, true>(factor, multiplier, shift);
        return;
    }
    GetElwMultiplier<T, false>(factor, multiplier, shift);
    if constexpr (kIsEightBit<T>) {
        AdjustMultiplierShiftForMul<T>(factor, &multiplier, &shift);
    }
}

template void GetElwMultiplierAndShifts<unsigned char>(double, int&, int&, bool);
template void GetElwMultiplierAndShifts<signed char>(double, int&, int&, bool);
template void GetElwMultiplierAndShifts<short>(double, int&, int&, bool);
template void GetElwMultiplierAndShifts<Float16>(double, int&, int&, bool);

template <ElementWiseElement T>
bool CheckElwShiftInRange(float s1, float s2, float so) {
    const float factor = s1 * s2 / so;
    int multiplier = 0;
    int shift = 0;
    GetElwMultiplierAndShifts<T>(factor, multiplier, shift, true);
    return shift - GetElwHWHiddenShift<T>(true) < 32;
}

template bool CheckElwShiftInRange<unsigned char>(float, float, float);
template bool CheckElwShiftInRange<signed char>(float, float, float);
template bool CheckElwShiftInRange<short>(float, float, float);
template bool CheckElwShiftInRange<Float16>(float, float, float);

}  // namespace V3_0::elw_helper
}  // namespace qavren::krix
