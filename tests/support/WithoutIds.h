#pragma once

#include <string>

namespace qavren::test {

/// Dump text with every "TensorId: <digits>" written as "TensorId: #": tensor ids are addresses,
/// so texts compare without their values.
std::string WithoutIds(const std::string& text);

}  // namespace qavren::test
