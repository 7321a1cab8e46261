#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace qavren::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/// The sanitizers map regions of their own as they grow.
inline constexpr bool kMappingsAreMeasured = false;
#else
inline constexpr bool kMappingsAreMeasured = true;
#endif

/// The memory mappings of the process.
inline size_t CountMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        ++count;
    }
    return count;
}

}  // namespace qavren::test
