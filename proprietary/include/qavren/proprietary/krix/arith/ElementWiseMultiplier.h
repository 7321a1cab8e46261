#pragma once

// The multipliers and shifts of the element-wise and activation units: a real factor becomes a
// signed 32-bit multiplier m and a right shift t, factor = m x 2^-t. The limits of each element
// type say when a pair cannot be used; a rejected pair is (0, 0), and callers write nothing for a
// zero multiplier. All of it is pure.

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qavren/common/Float16.h"

namespace qavren::krix {

/// The element types that the units compute in: the 8-bit types behave alike, `short` stands for
/// 16-bit (also Int32) data and Float16 for float data.
template <typename T>
concept ElementWiseElement = std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, short> || std::is_same_v<T, Float16>;

template <ElementWiseElement T>
constexpr bool kIsEightBit = sizeof(T) == 1;

namespace V1_X::elw_helper {

/// The bias that several register fields and table entries take off a shift: 11 for 8-bit
/// types, 19 for 16-bit, 0 for Float16.
template <ElementWiseElement T>
constexpr int32_t kShiftBias = std::is_same_v<T, Float16> ? 0
                               : kIsEightBit<T>           ? 11
                                                          : 19;

/// The pair of `factor`. With `smallShiftRule` a shift at or below the type's limit (10 for
/// 8-bit, 18 for 16-bit, below 0 for Float16) is rejected; otherwise a factor of 1 and more is.
/// Float16 rejects only negative shifts, by either rule.
template <ElementWiseElement T, bool smallShiftRule>
void GetElwMultiplier(double factor, int& multiplier, int& shift);

/// The pair of `factor` without any limit; -2^31 is caught like 2^31.
void GetOrdinaryMultiplier(double factor, int& multiplier, int& shift);

/// The pair as a PReLU table holds it: the shift less the type's bias, at most 31, the
/// multiplier shifted right by what exceeds 31. A shift below the bias becomes 0.
template <ElementWiseElement T>
void AdjustMultiplierShiftForPRelu(int& multiplier, int& shift);

/// A multiplication by a factor in (0.25, 0.5] that came out with shift 31 takes shift 32 and
/// twice the multiplier (2^30 becomes 2^31 - 1).
template <ElementWiseElement T>
requires(kIsEightBit<T>) void AdjustMultiplierShiftForMul(double factor, int* multiplier,
                                                          int* shift);

/// The batch-norm adder's pair for input scales s1 and s2 and output scale so: the first ratio's
/// multiplier brought to the smaller of the two shifts, and that shift less the type's bias.
template <ElementWiseElement T>
std::pair<int, int> GetBnAddMultiplierAndShift(float s1, float s2, float so);

/// The pairs (m1, t1, m2, t2) of an addition's two inputs, for their scales and the output's.
template <ElementWiseElement T>
requires(!std::is_same_v<T, Float16>) std::tuple<int, int, int, int> GetElwAddMultipliersAndShifts(
    float s1, float s2, float so);

}  // namespace V1_X::elw_helper

namespace V3_0::elw_helper {

// The KRIX 3.0 units round and limit factors by the same rules.
using V1_X::elw_helper::AdjustMultiplierShiftForMul;
using V1_X::elw_helper::GetElwMultiplier;

/// The shift that the unit applies by itself: 0 for Float16; with `isMul` 31, else 11 for 8-bit
/// and 19 for 16-bit types.
template <ElementWiseElement T>
constexpr int32_t GetElwHWHiddenShift(bool isMul) {
    if constexpr (std::is_same_v<T, Float16>) {
        return 0;
    } else {
        return isMul ? 31 : kIsEightBit<T> ? 11 : 19;
    }
}

/// The pair of `factor` as an element-wise command of type T encodes it.
template <ElementWiseElement T>
void GetElwMultiplierAndShifts(double factor, int& multiplier, int& shift, bool isMul);

/// Whether a multiplication with input scales s1 and s2 and output scale so in type T has an
/// output shift the unit encodes: its shift less the hidden one is below 32. A pair rejected for
/// a small shift counts as in range.
template <ElementWiseElement T>
bool CheckElwShiftInRange(float s1, float s2, float so);

}  // namespace V3_0::elw_helper

}  // namespace qavren::krix
