// The GPU extension driver on a host, which has no GPU clock to raise: a boost through a valid
// handle succeeds and changes nothing.

#include <new>

#include "qavren/platform/Wyr.h"

struct wyr_handle {
    uint32_t boosts = 0;
};

wyr_handle* wyr_create() {
    return new (std::nothrow) wyr_handle;
}

int32_t wyr_boost_gpu_freq_ext(wyr_handle* handle, WYR_BOOST_GPU_FREQ_LEVEL,
                               WYR_BOOST_ORIGIN_TAG origin) {
    if (handle == nullptr || origin != WYR_BOOST_ORIGIN_NN) {
        return -1;
    }
    ++handle->boosts;
    return 0;
}

void wyr_destroy(wyr_handle* handle) {
    delete handle;
}
