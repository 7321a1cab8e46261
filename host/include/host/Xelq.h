#pragma once

#include <cstdint>

extern "C" {

/// Makes the call of the GPU network library's entry point `name` that comes after `skipped`
/// more calls of it fail, once, as when memory runs out: a creator answers null, any other entry
/// XELQ_OUT_OF_MEMORY. A later call replaces the failure asked before; a null `name` only undoes
/// it. Serves the recording entries (VQConfig_, VQProgram_, VQProgramStack_ and VQStream_) and
/// the three through which the adapter library loads, runs and unloads its networks.
/// Thread-safe.
void HostXelq_failCall(const char* name, uint32_t skipped);
}
