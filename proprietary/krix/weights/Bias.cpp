/*
 * Copies bias values into their destination, either as 32-bit integers with an optional right
 * shift or widened from half to single precision.
 */
#include "qavren/proprietary/krix/weights/Bias.h"

#include <cstring>

#include "qavren/common/Float16.h"
#include "qavren/common/Unaligned.h"
#include "qavren/proprietary/krix/arith/FixedPoint.h"

namespace qavren::krix::V1_X {

void FillIntegerBias(uint8_t* destination, const uint8_t* biases, uint64_t bytes, uint64_t shift) {
    // Copying first covers a shift of 0 and any tail shorter than 4 bytes. The buffers must not
    // overlap.
    std::memcpy(destination, biases, bytes);
    if (shift == 0) {
        return;
    }
    // Shifts above 31 are capped, since an int32_t has no more bits to shift out.
    for (uint64_t offset = 0; offset + 4 <= bytes; offset += 4) {
        const int32_t bias = LoadUnaligned<int32_t>(biases + offset);
        StoreUnaligned(destination + offset,
                       ShiftRightArithmetic(bias, static_cast<int64_t>(shift > 31 ? 31 : shift)));
    }
}

void FillHalfBias(uint8_t* destination, const uint8_t* biases, uint64_t bytes) {
    // The size counts destination bytes: 16 bytes mean four floats, read from 8 source bytes.
    for (uint64_t index = 0; index < bytes / 4; ++index) {
        const auto bits = LoadUnaligned<uint16_t>(biases + 2 * index);
        StoreUnaligned(destination + 4 * index, static_cast<float>(Float16::FromBits(bits)));
    }
}

}  // namespace qavren::krix::V1_X
