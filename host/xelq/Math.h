#pragma once

// Float32 functions of the C library, taken through its Float64 forms and rounded once. Its
// Float32 forms round some values differently on x86-64 and on Arm (expf of 32.564632 and of
// -63.099461, tanhf and expm1f of about one value in 25,000, by up to three units in the last
// place); its Float64 forms, once rounded, agree on every Float32 input.

#include <cmath>

namespace host::xelq {

inline float Exp(float x) {
    return static_cast<float>(std::exp(double{x}));
}

inline float Tanh(float x) {
    return static_cast<float>(std::tanh(double{x}));
}

inline float ExpMinusOne(float x) {
    return static_cast<float>(std::expm1(double{x}));
}

}  // namespace host::xelq
