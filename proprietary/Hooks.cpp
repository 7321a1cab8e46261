// The hooks through which the hardware side adds its passes to the compiler's pipelines.

#include "qavren/compiler/CompilerOptimizer.h"

namespace qavren::compiler {

void RegisterProprietaryProloguePasses(qir::PassBuilder&) {}

void RegisterProprietaryCompilerPasses(qir::PassBuilder&) {}

}  // namespace qavren::compiler
