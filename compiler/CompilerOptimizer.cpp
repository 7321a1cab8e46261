#include "qavren/compiler/CompilerOptimizer.h"

#include "qavren/qir/pass/ConstantFoldingPass.h"
#include "qavren/qir/pass/DeadCodeEliminationPass.h"
#include "qavren/qir/pass/DecomposeQLSTMV2Pass.h"
#include "qavren/qir/pass/ExtractPlanInfoPass.h"
#include "qavren/qir/pass/FloatPrecisionPasses.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/pass/Int8ConversionPasses.h"
#include "qavren/qir/pass/LegalizeGraphPass.h"
#include "qavren/qir/pass/MergePadIntoUsersPass.h"
#include "qavren/qir/pass/ModuleInfoPass.h"
#include "qavren/qir/pass/RelaxBiasScalePass.h"
#include "qavren/qir/pass/RewritePatternPass.h"
#include "qavren/qir/pass/SimplifyGraphPass.h"
#include "qavren/qir/pass/SinkMemoryOpPass.h"

namespace qavren::compiler {

using namespace qir::pass;

qir::Pipeline CompilerOptimizer::CreatePipeline(const CompilerOptions& options) const {
    CompilerPassBuilder builder(options);
    return builder.Build();
}

void CompilerPassBuilder::RegisterPrologue() {
    RegisterProprietaryProloguePasses(*this);
    AddPass<ModuleInfoPass>();
    AddPass<LinearizeGraphPass>();
}

void CompilerPassBuilder::RegisterPasses() {
    const CompilerOptions& options = GetOptions();
    const unsigned level = options.optLevel;
    AddPass<RelaxBiasScalePass>();
    AddPass<DecomposeQLSTMV2Pass>();
    if (level >= 1) {
        AddPass<SimplifyGraphPass>();
        AddPass<DeadCodeEliminationPass>();
        AddPass<MergePadIntoUsersPass>();
        if (level >= 2) {
            AddPass<ConstantFoldingPass>();
            AddPass<ConstantReductionPass>();
        }
    }
    AddPass<ConvertFloat32ToFloat16Pass>();
    if (level >= 2) {
        AddPass<RewritePatternPass>(options);
    }
    if (level >= 1) {
        AddPass<SinkMemoryOpPass>();
        AddPass<SimplifyGraphPass>();
        AddPass<DeadCodeEliminationPass>();
    }
    AddPass<ConvertAsymInt8ToAsymUInt8Pass>();
    AddPass<LegalizeGraphPass>();
    RegisterProprietaryCompilerPasses(*this);
    AddPass<ExtractPlanInfoPass>(options);
}

}  // namespace qavren::compiler
