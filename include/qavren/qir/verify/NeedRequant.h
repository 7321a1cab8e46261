#pragma once

#include "qavren/qir/Shape.h"

namespace qavren::qir {

/// Whether moving data from a tensor of shape `from` into one of shape `to` changes its
/// quantisation: both types are quantised, and their bytes, first scales or first zero points
/// differ. Scales are equal within five float epsilons of their sum, or closer than the least
/// normal float. Later scales and zero points of per-channel quantisations are not compared.
bool NeedRequant(const Shape& from, const Shape& to);

}  // namespace qavren::qir
