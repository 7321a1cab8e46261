#pragma once

#include <cstdint>

namespace qavren::compiler {
class CompilerOptions;
}

namespace qavren::gpu {

/// The "cltuning-mode" option: -1 for no tuning run.
int8_t GetTuningMode(const compiler::CompilerOptions& options);

}  // namespace qavren::gpu
