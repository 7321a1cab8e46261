#pragma once

#include <cstdint>

namespace qavren::test {

/// The bytes of the process's memory that are resident now, from /proc/self/statm; 0 when it
/// cannot be read. Memory that was reserved but never touched does not count.
uint64_t ResidentBytes();

}  // namespace qavren::test
