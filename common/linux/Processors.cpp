#include "qavren/common/Processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qavren {

uint32_t UsableProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        return static_cast<uint32_t>(std::max(CPU_COUNT(&allowed), 1));
    }
    // The mask has room for 1024 CPUs; on a larger machine the call fails, and every CPU is usable
    // as far as this process knows.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace qavren
