/*
 * Converts floats to stored IEEE half-precision bits and back through fp16.
 */
#include "qavren/common/Float16.h"

#include <fp16.h>

namespace qavren {

Float16::Float16(float value) : mBits(fp16_ieee_from_fp32_value(value)) {}

Float16::operator float() const {
    return fp16_ieee_to_fp32_value(mBits);
}

}  // namespace qavren
