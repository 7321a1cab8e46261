#pragma once

#include <cstdint>

namespace qavren {

/// The processors this process may run on: its CPU affinity, which a pinned or confined process
/// narrows below what the machine has. At least 1. Sizes thread pools, so that a compile given one
/// CPU starts no workers that would only take turns on it.
uint32_t UsableProcessors();

}  // namespace qavren
