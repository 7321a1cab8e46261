#pragma once

// The GPU extension driver, with C linkage: GPU clock boosts.

#include <cstdint>

extern "C" {

typedef struct wyr_handle wyr_handle;

typedef uint8_t WYR_BOOST_GPU_FREQ_LEVEL;

enum WYR_BOOST_ORIGIN_TAG : uint32_t {
    WYR_BOOST_ORIGIN_NN = 1,
};

/// Null when no handle can be had.
wyr_handle* wyr_create();
/// 0 on success. A host has no clock to raise: a valid handle and origin always succeed.
int32_t wyr_boost_gpu_freq_ext(wyr_handle* handle, WYR_BOOST_GPU_FREQ_LEVEL level,
                               WYR_BOOST_ORIGIN_TAG origin);
/// Accepts null.
void wyr_destroy(wyr_handle* handle);
}
