// The compiled-network container's reader and its validation, over arbitrary bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/Container.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qavren::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The loader refuses a null buffer before it looks at the size; an empty input is no buffer.
    static constexpr uint8_t kNoBytes = 0;
    qavren::dla::CompiledNetworkLoader loader;
    loader.FromMemory(size == 0 ? &kNoBytes : data, size);
    return 0;
}
