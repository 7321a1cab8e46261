// Prints the value of the system property named by its argument, or "absent".

#include <cstdint>
#include <cstdio>

#include "qavren/platform/SystemProperties.h"

int main(int argc, char** argv) {
    const prop_info* const info = argc == 2 ? __system_property_find(argv[1]) : nullptr;
    if (info == nullptr) {
        std::puts("absent");
        return 0;
    }
    __system_property_read_callback(
        info,
        [](void*, const char* name, const char* value, uint32_t) {
            std::printf("%s=%s\n", name, value);
        },
        nullptr);
    return 0;
}
