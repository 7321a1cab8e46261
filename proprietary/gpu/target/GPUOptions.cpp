// The GPU compiler's options. The GPU device's options of the same group lie with the device.

#include "qavren/proprietary/gpu/target/GPUOptions.h"

#include <string>

// The parser of signed options copies a string whose bounds GCC 12 cannot follow and warns of an
// overlap that cannot happen. Clang has no such warning.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <cxxopts.hpp>

#include "qavren/common/OptionRegistry.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::gpu {
namespace {

const OptionRegistry<GPUOptionTraits> kGPUOptions{{
    {"cltuner-file", "An output file path for CL tuner that generates optimization settings",
     cxxopts::value<std::string>()->default_value("/vendor/etc/armnn_app.config"), "<path>"},
    {"cltuning-mode", "Set the tuning level of CL tuner",
     cxxopts::value<int8_t>()->default_value("-1"), "<mode>"},
    {"xelq-dir", "An output directory for XelQ that dumps infos", cxxopts::value<std::string>(),
     "<path>"},
}};

}  // namespace

int8_t GetTuningMode(const compiler::CompilerOptions& options) {
    const cxxopts::OptionValue* mode = options["cltuning-mode"];
    return mode != nullptr ? mode->as<int8_t>() : int8_t{-1};
}

}  // namespace qavren::gpu

#pragma GCC diagnostic pop
