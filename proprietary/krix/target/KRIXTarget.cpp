#include "qavren/proprietary/krix/target/KRIXTarget.h"

#include <new>

#include "qavren/common/Logging.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/proprietary/krix/target/KRIXCapability.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/krix/target/OperationFusion.h"
#include "qavren/proprietary/krix/target/QuantizationPasses.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ConstantFoldingPass.h"
#include "qavren/qir/pass/DeadCodeEliminationPass.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/pass/NormalizeShapePass.h"
#include "qavren/qir/pass/SimplifyGraphPass.h"

namespace qavren::krix {

qir::Layer* pass::LegalizeGraphPass::CreateIdentity(const qir::Context& context,
                                                    qir::Tensor* tensor) const {
    return new (context.GetAllocator().allocate<qir::LoadLayer>())
        qir::LoadLayer(tensor->GetShape(), tensor);
}

namespace V1_X {

void KRIXPassBuilder::RegisterPasses() {
    AddPass<krix::pass::MergeRequantizeIntoEwePass>();
    AddPass<krix::pass::MergeQuantizationRelatedOpsIntoConvPass>(mKind);
    AddPass<pass::RequantizationPass>(mKind);
    AddPass<qir::pass::ConstantFoldingPass>();
    AddPass<qir::pass::ConstantFoldingPass>();
    AddPass<qir::pass::NormalizeShapePass>();
    AddPass<qir::pass::SimplifyGraphPass>();
    AddPass<krix::pass::QuantizationPass>(mKind);
    AddPass<krix::pass::DequantizationPass>(mKind);
    AddPass<pass::RequantizationPass>(mKind);
    AddPass<qir::pass::ConstantFoldingPass>();
    AddPass<krix::pass::LegalizeWeightPass>();
    AddPass<qir::pass::SimplifyGraphPass>();
    AddPass<qir::pass::LinearizeGraphPass>();
    AddPass<pass::BaselineOperationFusionPass>(mKind, GetOptions());
    if (GetOptions().deadCodeElimination) {
        AddPass<qir::pass::DeadCodeEliminationPass>();
    }
    AddPass<qir::pass::NormalizeShapePass>();
    AddPass<qir::pass::SimplifyGraphPass>();
    AddPass<pass::LoadFusionPass>();
    AddPass<krix::pass::LegalizeGraphPass>();
    AddPass<pass::LowerQirToCommandInfoPass>(mKind);
}

std::unique_ptr<compiler::Target> KRIXTarget::Create(compiler::TargetId::Kind kind,
                                                     const compiler::CompilerOptions& options) {
    return std::make_unique<KRIXTarget>(kind, options);
}

namespace {

// Command infos do not become commands yet: the emitters are missing. Until they are, the target
// takes no layer, so that no compilation that the support query admitted fails after it.
constexpr bool kGeneratesCommands = false;
constexpr char kNoCommands[] = "the command encoders are missing";

}  // namespace

std::vector<bool> KRIXTarget::GetSupportedLayers(const qir::LayerList& layers) const {
    KRIXLayerVerifier verifier(id.GetKind(), options, layers, false);
    std::vector<bool> supported = verifier.Run();
    if (!kGeneratesCommands) {
        supported.assign(supported.size(), false);
    }
    return supported;
}

std::vector<std::string> KRIXTarget::GetTargetReport(const qir::LayerList& layers) const {
    KRIXLayerVerifier verifier(id.GetKind(), options, layers, true);
    verifier.Run();
    std::vector<std::string> reports = verifier.GetReports();
    for (std::string& report : reports) {
        if (!kGeneratesCommands && report.empty()) {
            report = kNoCommands;
        }
    }
    return reports;
}

compiler::TargetCapability KRIXTarget::GetTargetCapability() const {
    return GetKRIXTargetCapability(id.GetKind());
}

compiler::CompilationProgress KRIXTarget::GenCompiledResult(qir::Graph& graph, Device&,
                                                            std::ostream&,
                                                            const compiler::GraphBindings&) const {
    auto [succeeded, results] = GetQIRPipeline().Run(graph);
    if (!succeeded) {
        QAVREN_LOG(ERROR) << "Fail to run QIR pipeline of " << GetName();
        co_return compiler::Error::TargetPipeline;
    }
    const ci::CommandInfoList& commands =
        results.Get<pass::LowerQirToCommandInfoPass>()->GetCommandInfoList();
    QAVREN_LOG(ERROR) << "Fail to generate commands of " << GetName() << ": " << kNoCommands << " ("
                      << commands.size() << " command infos lowered)";
    co_return compiler::Error::TargetCodeGen;
}

qir::Pipeline KRIXTarget::GetQIRPipeline() const {
    KRIXPassBuilder builder(options, id.GetKind());
    return builder.Build();
}

}  // namespace V1_X
}  // namespace qavren::krix

namespace qavren::compiler {
namespace {

void RegisterKRIX(TargetId::Kind kind, const char* name) {
    TargetRegistry::Get().Register(kind, krix::V1_X::KRIXTarget::Create, name);
}

}  // namespace

void InitializeKRIX_1_5Target() {
    RegisterKRIX(TargetId::KRIX_1_5, "krix1.5");
}

void InitializeKRIX_1_7Target() {
    RegisterKRIX(TargetId::KRIX_1_7, "krix1.7");
}

void InitializeKRIX_2_0Target() {
    RegisterKRIX(TargetId::KRIX_2_0, "krix2.0");
}

void InitializeKRIX_2_1Target() {
    RegisterKRIX(TargetId::KRIX_2_1, "krix1.7e");
}

}  // namespace qavren::compiler
