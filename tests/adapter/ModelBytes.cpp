/*
 * Packs an array of doubles into the float or half bytes that a model's inputs and outputs hold,
 * and unpacks such bytes again. Only Float16 is told apart; an array of another type is handled as
 * 32-bit floats.
 */
#include "tests/adapter/ModelBytes.h"

#include <cstring>

#include "qavren/common/Float16.h"

namespace qavren::test {

using testing::Array;

std::vector<uint8_t> BytesOf(const Array& array) {
    if (array.dataType == qir::DataType::Float16) {
        std::vector<uint16_t> halves;
        for (const double value : array.values) {
            halves.push_back(Float16(static_cast<float>(value)).GetBits());
        }
        return Bytes(halves);
    }
    const std::vector<float> floats(array.values.begin(), array.values.end());
    return Bytes(floats);
}

Array ArrayOf(const std::vector<uint8_t>& bytes, const Array& like) {
    // `bytes` must hold at least GetSize() elements of `like`, 2 bytes each for Float16 and 4
    // otherwise.
    Array array{like.dataType, like.dimensions, std::vector<double>(like.GetSize())};
    for (size_t index = 0; index < array.values.size(); ++index) {
        if (like.dataType == qir::DataType::Float16) {
            uint16_t bits = 0;
            std::memcpy(&bits, bytes.data() + 2 * index, 2);
            array.values[index] = static_cast<float>(Float16::FromBits(bits));
        } else {
            float value = 0;
            std::memcpy(&value, bytes.data() + 4 * index, 4);
            array.values[index] = value;
        }
    }
    return array;
}

}  // namespace qavren::test
