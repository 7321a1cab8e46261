/*
 * Multiplies the second field of /proc/self/statm, a count of pages, by the page size: 300 pages
 * of 4096 bytes give 1228800.
 */
#include "tests/support/ResidentMemory.h"

#include <unistd.h>

#include <fstream>

namespace qavren::test {

uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t totalPages = 0;
    uint64_t residentPages = 0;
    if (!(statm >> totalPages >> residentPages)) {
        return 0;
    }
    return residentPages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace qavren::test
