#pragma once

// The values that flow between the units of one command: a whole tensor of element codes (or half
// values) and the type they have at that point.

#include "host/zovsys/model/Command.h"

#include <cstdint>
#include <vector>

namespace host::zovsys {

/// The accelerator's data classes, as the type fields hold them.
enum class DataClass : uint8_t { Sym8 = 0, Sym16 = 1, AsymQ8 = 2, Fp16 = 3 };

/// A class together with its signedness bit: what one element is in memory. Signed 8-bit codes
/// are kept apart by class, since lookup tables index the two differently.
enum class Element : uint8_t { UInt8, AsymInt8, Int8, Int16, Half };

/// The element of a class; `signedBit` tells unsigned from signed 8-bit asymmetric data.
Element ElementOf(uint32_t dataClass, bool signedBit);

inline uint32_t UnitSize(Element element) {
    return element == Element::Int16 || element == Element::Half ? 2 : 1;
}

inline bool IsHalf(Element element) {
    return element == Element::Half;
}

/// The shift that the element-wise and activation units add to every shift field: 11 for 8-bit
/// codes, 19 for 16-bit codes.
inline int ShiftBias(Element element) {
    return UnitSize(element) == 1 ? 11 : 19;
}

int64_t MinimumCode(Element element);
int64_t MaximumCode(Element element);

/// A zero point field of 8 bits, sign-extended for signed elements.
int64_t ZeroPoint(uint32_t field, Element element);

/// The value that `exact` becomes in `element`: rounded half away from zero and saturated for
/// codes, rounded to the nearest half otherwise.
double Narrow(double exact, Element element);
/// An exact integer result saturated to the codes of `element`.
double Saturate(__int128 exact, Element element);

/// The largest tensor the model computes, in elements; extents beyond it refuse the command
/// rather than exhaust the host.
inline constexpr uint64_t kMaximumElements = uint64_t{1} << 26;

struct Tensor {
    uint32_t n = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    uint32_t c = 0;
    Element element = Element::UInt8;
    std::vector<double> values;

    Tensor() = default;
    Tensor(uint32_t batch, uint32_t height, uint32_t width, uint32_t channels, Element type)
        : n(batch),
          h(height),
          w(width),
          c(channels),
          element(type),
          values(size_t{batch} * height * width * channels) {}

    size_t Index(uint32_t b, uint32_t y, uint32_t x, uint32_t k) const {
        return ((size_t{b} * h + y) * w + x) * c + k;
    }
    double& At(uint32_t b, uint32_t y, uint32_t x, uint32_t k) { return values[Index(b, y, x, k)]; }
    double At(uint32_t b, uint32_t y, uint32_t x, uint32_t k) const {
        return values[Index(b, y, x, k)];
    }
};

}  // namespace host::zovsys
