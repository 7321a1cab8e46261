#pragma once

// What the adapter hands to the GPU library, beside the library's public entries. While
// recording is on and a program is pushed, each call is recorded into that program; otherwise it
// runs at once.

#include <cstdint>
#include <memory>

#include "host/gpu/Network.h"
#include "qavren/platform/Xelq.h"

extern "C" {

/// Shares `*network`, which has passed CheckNetwork and is never changed again: the library and
/// whatever it records hold the adapter's tensors and constants themselves, without copying
/// them. `*key` then names the network in the two calls below.
XELQ_Result_e XelQHost_LoadNetwork(const std::shared_ptr<const host::gpu::Network>* network,
                                   uint64_t* key);
/// One run over the host buffers of the inputs and outputs, by binding position.
XELQ_Result_e XelQHost_RunNetwork(uint64_t key, void* const* inputs, uint32_t inputCount,
                                  void* const* outputs, uint32_t outputCount);
XELQ_Result_e XelQHost_UnloadNetwork(uint64_t key);
}
