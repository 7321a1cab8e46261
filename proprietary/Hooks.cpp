// The fixed-name hooks through which the hardware side adds its passes to the compiler's and the
// runtime's pipelines, and the graph optimizer its passes to the KRIX pipeline below it. Each
// pipeline calls its hook at a fixed point; a target or device that needs a pass of its own adds
// it here, so that no pipeline names a chip.

#include <memory>

#include "qavren/compiler/CompiledObjectPasses.h"
#include "qavren/compiler/CompilerOptimizer.h"
#include "qavren/compiler/GlobalBufferAllocation.h"
#include "qavren/compiler/GlobalOptimization.h"
#include "qavren/proprietary/krix/target/KRIXTarget.h"
#include "qavren/proprietary/optimizer/GQOPass.h"
#include "qavren/proprietary/optimizer/legacy/GQOPass.h"
#include "qavren/proprietary/zovsys/RewritePass.h"
#include "qavren/runtime/Executor.h"

namespace qavren::compiler {

void RegisterProprietaryProloguePasses(qir::PassBuilder&) {}

void RegisterProprietaryCompilerPasses(qir::PassBuilder& builder) {
    builder.AddPass<qir::pass::h2o::H2OPass>(builder.GetOptions());
    builder.AddPass<qir::pass::graphite::GQOPass>(builder.GetOptions());
}

void RegisterProprietaryGlobalOptimizationPasses(GlobalOptimization& globalOptimization) {
    globalOptimization.AddPass(std::make_unique<GlobalBufferAllocation>(
        globalOptimization, GlobalBufferAllocation::TransferCost, 128));
}

void RegisterProprietaryCompiledResultPasses(CompiledResultPassBuilder& builder) {
    builder.AddPass<BindHardwareSemaphorePass>(builder.GetDevice());
}

void RegisterProprietaryCompiledNetworkPasses(CompiledNetworkPassBuilder&) {}

}  // namespace qavren::compiler

namespace qavren {

void RegisterProprietaryRuntimePasses(RuntimeCompiledGraphPipeline& pipeline) {
    pipeline.AddPass<platforms::zovsys::pass::ZOVSysRewritePass>(pipeline.GetExecutor());
}

}  // namespace qavren

namespace qavren::krix::V1_X {

void RegisterGraphOptimizerPasses(qir::PassBuilder& builder, compiler::TargetId::Kind kind) {
    builder.AddPass<qir::pass::graphite_legacy::GQOPass>(builder.GetOptions(), kind);
}

}  // namespace qavren::krix::V1_X
