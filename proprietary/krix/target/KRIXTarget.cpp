/*
 * Turns a graph into a program for the KRIX accelerators and registers four KRIX kinds with the
 * target registry. The verifier answers which layers are supported; GenCompiledResult runs the
 * graph passes, generates code from the lowered command list, places the tensors and packs the
 * outcome into a CompiledResult. It is a coroutine that suspends between stages, so that its
 * driver can look at, or replace, what it has published in the CompilationState. Verifier, graph
 * passes and code generator use one capability memo, which ShareMemos can exchange for a memo
 * common to several targets.
 */
#include "qavren/proprietary/krix/target/KRIXTarget.h"

#include <new>

#include "qavren/common/Logging.h"
#include "qavren/compiler/BufferMapper.h"
#include "qavren/compiler/CompilationProgress.h"
#include "qavren/compiler/TargetMemos.h"
#include "qavren/compiler/TargetRegistry.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/Sections.h"
#include "qavren/proprietary/krix/codegen/GenerateDebugInfoPass.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"
#include "qavren/proprietary/krix/codegen/TensorTransfer.h"
#include "qavren/proprietary/krix/info/CommandBuffer.h"
#include "qavren/proprietary/krix/info/LayerPredicates.h"
#include "qavren/proprietary/krix/target/CanonicalizeGraphPass.h"
#include "qavren/proprietary/krix/target/DynamicWeightRepacking.h"
#include "qavren/proprietary/krix/target/FullyConnectedRewrites.h"
#include "qavren/proprietary/krix/target/KRIXCapability.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/proprietary/krix/target/Lowering.h"
#include "qavren/proprietary/krix/target/MemoryMapper.h"
#include "qavren/proprietary/krix/target/MulticoreTransformer.h"
#include "qavren/proprietary/krix/target/OperationFusion.h"
#include "qavren/proprietary/krix/target/PitchBridging.h"
#include "qavren/proprietary/krix/target/QuantizationPasses.h"
#include "qavren/proprietary/krix/target/ReshapeHeightAndWidthPass.h"
#include "qavren/proprietary/krix/tiling/Tiler.h"
#include "qavren/qir/Attribute.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/layers/Layers.h"
#include "qavren/qir/pass/ConstantFoldingPass.h"
#include "qavren/qir/pass/DeadCodeEliminationPass.h"
#include "qavren/qir/pass/GraphLinearizer.h"
#include "qavren/qir/pass/NormalizeShapePass.h"
#include "qavren/qir/pass/SimplifyGraphPass.h"
#include "qavren/runtime/Device.h"
#include "qavren/runtime/MemoryMapper.h"

namespace qavren::krix {

// Loads `tensor` under its own shape, which makes the layer a plain pass-through. It is
// constructed in memory from the context's allocator, so it must not be freed with delete.
qir::Layer* pass::LegalizeGraphPass::CreateIdentity(const qir::Context& context,
                                                    qir::Tensor* tensor) const {
    return new (context.GetAllocator().allocate<qir::LoadLayer>())
        qir::LoadLayer(tensor->GetShape(), tensor);
}

namespace V1_X {

// The sequence matters: requantisation runs both before and after the quantisation passes, and
// folding and canonicalisation are repeated around rewrites that can create new work for them.
// Lowering stays last, because a graph pass placed after it could no longer influence the command
// list.
void KRIXPassBuilder::RegisterPasses() {
    AddPass<krix::pass::MergeRequantizeIntoEwePass>();
    AddPass<krix::pass::MergeQuantizationRelatedOpsIntoConvPass>(mKind);
    AddPass<pass::RequantizationPass>(mKind);
    AddPass<qir::pass::ConstantFoldingPass>();
    // The canonicalisation runs get the same memo, so an answer found in one can serve the next.
    // The builder does not own it: the memo must outlive the pipeline.
    AddPass<pass::CanonicalizeGraphPass>(mKind, GetOptions(), mFitMemo);
    AddPass<qir::pass::ConstantFoldingPass>();
    AddPass<qir::pass::NormalizeShapePass>();
    AddPass<qir::pass::SimplifyGraphPass>();
    AddPass<krix::pass::QuantizationPass>(mKind);
    AddPass<krix::pass::DequantizationPass>(mKind);
    AddPass<pass::RequantizationPass>(mKind);
    // Decided at registration from the options alone, so the choice cannot depend on the graph.
    if (pass::InsertDummyConv2DAtIOPass::CanBeEnabled(GetOptions())) {
        AddPass<pass::InsertDummyConv2DAtIOPass>(mKind, GetOptions());
    }
    AddPass<qir::pass::ConstantFoldingPass>();
    AddPass<pass::CanonicalizeGraphPass>(mKind, GetOptions(), mFitMemo);
    AddPass<krix::pass::LegalizeWeightPass>();
    AddPass<pass::DWConv2DDynamicWeightRepackPass>(mKind);
    AddPass<pass::FCLikeConv2DToFCPass>(mKind, GetOptions());
    if (mKind == compiler::TargetId::KRIX_2_0 || mKind == compiler::TargetId::KRIX_2_1) {
        AddPass<pass::Conv2DDynamicWeightRepackPass>();
    }
    AddPass<krix::pass::ReshapeHeightAndWidthPass>(&GetPoolingHWMinMax);
    AddPass<qir::pass::SimplifyGraphPass>();
    // The helper adds its passes to this same builder, so they land exactly here, ahead of
    // transposed convolution legalisation and linearisation.
    RegisterGraphOptimizerPasses(*this, mKind);
    // Without the option the accelerator computes a transposed convolution itself.
    if (GetOptions().useSwDeconv) {
        AddPass<pass::LegalizeTransposeConvPass>(GetOptions(), mKind);
    }
    AddPass<pass::CanonicalizeGraphPass>(mKind, GetOptions(), mFitMemo);
    AddPass<qir::pass::LinearizeGraphPass>();
    if (!PipelineControl::IsSkipped(OptionalStep::OperationFusion)) {
        AddPass<pass::BaselineOperationFusionPass>(mKind, GetOptions());
    }
    // Without optimisation the plan keeps dead layers, and routes their inputs here from other
    // steps: a step then keeps every layer, so that each of those inputs is read by a command
    // and its producer's result has memory to be written to.
    if (GetOptions().deadCodeElimination && GetOptions().optLevel >= 1) {
        AddPass<qir::pass::DeadCodeEliminationPass>();
    }
    // Fusion and dead code elimination may have changed the graph, hence another round of
    // normalising and simplifying before the bridging layers go in.
    AddPass<qir::pass::NormalizeShapePass>();
    AddPass<qir::pass::SimplifyGraphPass>();
    AddPass<pass::InsertPitchBridgingLayersPass>(mKind, GetOptions());
    AddPass<pass::LoadFusionPass>();
    AddPass<krix::pass::LegalizeGraphPass>();
    // GenCompiledResult looks this pass up by its type to obtain the command list, so it has to be
    // registered whatever the options say.
    AddPass<pass::LowerQirToCommandInfoPass>(mKind);
}

// Starts with a memo of its own, so mFitMemo is usable even if ShareMemos is not called.
KRIXTarget::KRIXTarget(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options)
    : Target(kind, options), mFitMemo(std::make_shared<tile::CapabilityMemo>()) {}

// Static, so that the registry can keep its address and build a target without an existing object.
std::unique_ptr<compiler::Target> KRIXTarget::Create(compiler::TargetId::Kind kind,
                                                     const compiler::CompilerOptions& options) {
    return std::make_unique<KRIXTarget>(kind, options);
}

namespace {

/// The granule of the on-chip placement of intermediates, in bytes.
constexpr uint32_t kMappingAlignment = 256;

/// The on-chip bytes that the graph's producer keeps for itself, from its integer attribute
/// "maxCustomVlmEnd"; 0 without one. Interval colouring places intermediates above them.
uint64_t MaxCustomVlmEnd(const qir::Graph& graph) {
    // The attribute may be stored as a signed 64-bit or an unsigned 32-bit integer. A negative
    // signed value counts as 0: cast directly, -1 would become 2^64 - 1 and push the base offset
    // beyond any memory.
    const qir::Attribute* attribute =
        graph.GetAttr(qir::Identifier::Get(graph.GetContext(), "maxCustomVlmEnd"));
    if (const auto* value = qir::dyn_cast<qir::AttrInt64>(attribute)) {
        return value->GetValue() > 0 ? static_cast<uint64_t>(value->GetValue()) : 0;
    }
    if (const auto* value = qir::dyn_cast<qir::AttrUint32>(attribute)) {
        return value->GetValue();
    }
    return 0;
}

}  // namespace

std::vector<bool> KRIXTarget::GetSupportedLayers(const qir::LayerList& layers) const {
    // The capability tables offer only the kinds and types whose commands are encoded, so that
    // no compilation that the support query admitted can fail after it.
    KRIXLayerVerifier verifier(id.GetKind(), options, layers, false, mFitMemo.get());
    return verifier.Run();
}

std::vector<std::string> KRIXTarget::GetTargetReport(const qir::LayerList& layers) const {
    // Differs from GetSupportedLayers in passing `true` and in what it returns: Run is called for
    // its effect on the verifier, so it has to precede GetReports, and its own result is dropped.
    KRIXLayerVerifier verifier(id.GetKind(), options, layers, true, mFitMemo.get());
    verifier.Run();
    return verifier.GetReports();
}

compiler::TargetCapability KRIXTarget::GetTargetCapability() const {
    return GetKRIXTargetCapability(id.GetKind());
}

// Locals live in the coroutine frame and survive a suspension, while the contents of `state` may
// have changed when execution resumes. That is why the later stages read the tensor and access
// records back through `state`. Failures end the coroutine with an error: TargetPipeline for the
// graph passes, TargetCodeGen for what follows.
compiler::CompilationProgress KRIXTarget::GenCompiledResult(qir::Graph& graph, Device& device,
                                                            std::ostream&,
                                                            const compiler::GraphBindings&) const {
    compiler::CompilationState& state = co_await compiler::CompilationProgress::CurrentState{};
    auto [succeeded, irResults] = GetQIRPipeline().Run(graph);
    if (!succeeded) {
        QAVREN_LOG(ERROR) << "Fail to run QIR pipeline of "
                          << compiler::TargetId::GetShownName(id.GetKind());
        co_return compiler::Error::TargetPipeline;
    }
    DeviceMemoryManager& manager = device.GetDeviceMemoryManager();
    // A reference obtained from the lowering pass, so irResults must stay alive for as long as
    // `commands` is used, which is until the command buffer has been mapped near the end.
    ci::CommandInfoList& commands =
        irResults.Get<pass::LowerQirToCommandInfoPass>()->GetCommandInfoList();
    const qir::Context& context = graph.GetContext();
    const ci::CIPassArguments arguments{.kind = id.GetKind(),
                                        .memoryManager = manager,
                                        .context = context,
                                        .options = options,
                                        .irKeeper = &irResults,
                                        .placements = &mFitMemo->GetPlacements()};
    auto [generated, ciResults] = ci::PassBuilder(arguments).Build().Run(commands);
    if (!generated) {
        co_return compiler::Error::TargetCodeGen;
    }
    // The lookup gives null when this pass has no result; the cost function then works from an
    // empty size map.
    const auto* transfer = ciResults.Get<ci::CalculateTensorTransferPass>();
    const qir::TransferSizeMap sizes =
        transfer != nullptr ? transfer->GetTransferSizeMap() : qir::TransferSizeMap();

    MemoryMapperImpl mapper(context, options);
    if (!mapper.Map(commands)) {
        co_return compiler::Error::TargetCodeGen;
    }
    // Stays empty unless the driver supplies hints. It is published below and later serves as the
    // reference value for noticing a replacement.
    compiler::MemoryHintTable hints;
    state.SetIOMap(dla::IOOpndToTensorMap(graph));
    state.SetTensorRecord(std::move(mapper.GetTensorRecord()));
    // First suspension: the input/output map and the tensor record are published, the access
    // record is not yet.
    co_yield {};

    state.SetMemoryHintTable(hints);
    state.SetTransferSizeMap(sizes);
    state.SetAccessRecord(std::move(mapper.GetAccessRecord()));
    // A single core hands control back once more after the hints, transfer sizes and access record
    // are set; other core counts go straight on to placement.
    if (options.numKrix == 1) {
        co_yield {};
    }

    uint64_t reservedL1 = MaxCustomVlmEnd(graph);
    // The table published above equals `hints`, so this branch is taken when the state now holds a
    // different, non-empty table. Placement then follows those hints, and the base offset becomes
    // the full L1 size instead of the end of the producer's reserved bytes.
    if (state.memoryHints != nullptr && !state.memoryHints->empty() &&
        *state.memoryHints != hints) {
        hints = *state.memoryHints;
        reservedL1 = options.l1SizeBytes;
    }
    // The records were moved out of `mapper` into the state, so they must be taken from there. The
    // builder refers to them and to `hints`, which therefore have to outlive the strategy.
    const compiler::BufferMapperBuilder builder{
        .options = options,
        .tensors = *state.tensorRecord,
        .accesses = *state.accessRecord,
        .hints = &hints,
        .costFunction = MakeTransferCost(sizes, options),
        .alignment = kMappingAlignment,
        .baseOffset = reservedL1,
    };
    const std::unique_ptr<compiler::BufferMappingStrategy> strategy = builder.Create();
    std::unique_ptr<dla::MemoryMap> map = strategy != nullptr ? strategy->Map() : nullptr;
    // The null test comes first because FinishStaticData receives the dereferenced map. A missing
    // strategy also arrives here as a null map.
    if (map == nullptr || !MemoryMapper::FinishStaticData(*state.tensorRecord, *map, manager)) {
        co_return compiler::Error::TargetCodeGen;
    }
    const CommandBuffer& buffer = *commands.GetCommandBuffer();
    const auto codeSize = static_cast<uint32_t>(buffer.GetCommands().size() * kCommandBytes);
    // The code gets a tensor of its own, one UInt8 element per byte, to give it an id. The memory
    // map ties that id to the command buffer's device handle, and the result stores the id to find
    // the code again.
    const auto* code =
        context.CreateTensor<qir::Auxiliary>(qir::Shape(qir::DataType::UInt8, {codeSize}, 1.0f, 0));
    if (!map->MapCodeObjToHandle(code->GetId(), code->GetShape().GetPhysicalSize(),
                                 buffer.GetDeviceHandle())) {
        co_return compiler::Error::TargetCodeGen;
    }
    // Moves the memory map and the input/output map away, so neither `*map` nor `*state.ioMap` may
    // be read below this point.
    auto result = std::make_unique<dla::CompiledResult>(
        id.GetKind(), std::move(mapper.GetBindingTable()), std::move(*map), std::move(*state.ioMap),
        code->GetId());
    if (options.genDebugInfo) {
        if (const auto* debug = ciResults.Get<ci::GenerateDebugInfoPass>()) {
            result->AddSection<dla::DebugInfoSection>(debug->GetDebugInfo());
        }
    }
    result->AddSection<dla::KRIXAttrsSection>(KRIXAttrs{.mBandwidth = options.krixBandwidth});
    // Runs after the sections are attached and edits the finished result in place. It still needs
    // ciResults and the hints that placement used.
    if (options.numKrix >= 2) {
        MulticoreTransformer(ciResults, manager, options, &hints).Run(*result);
    }
    co_return std::move(result);
}

// Call this before building a pipeline: GetQIRPipeline hands out a raw pointer, and replacing the
// memo here may destroy the one that pointer refers to.
void KRIXTarget::ShareMemos(compiler::TargetMemos& memos) {
    // The answers are keyed by the kind and the tiling options, so the targets of every KRIX
    // kind in the compile may share one memo.
    mFitMemo = memos.Get<tile::CapabilityMemo>();
}

qir::Pipeline KRIXTarget::GetQIRPipeline() const {
    KRIXPassBuilder builder(options, id.GetKind(), mFitMemo.get());
    return builder.Build();
}

}  // namespace V1_X
}  // namespace qavren::krix

namespace qavren::compiler {
namespace {

// Stores the factory, not a target, so registering a kind constructs nothing for it.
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
