#pragma once

// The "KRIX CI Pass" pipeline over a step's command infos: its passes have fixed places, and
// each comes from the factory registered for its place.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qavren/dla/PassFramework.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren {
class DeviceMemoryManager;
}

namespace qavren::qir {
class Context;
class PassResultKeeper;
}  // namespace qavren::qir

namespace qavren::krix {
class CBPlacementMemo;
}  // namespace qavren::krix

namespace qavren::krix::V1_X::ci {

using CIPass = compiler::PassBase<CommandInfoList, compiler::CompilerOptions>;
using CIPipeline = compiler::PipelineBase<CommandInfoList, compiler::CompilerOptions>;

// KRIX_CI_PASS(Pass, gate): the passes in run order, and when each runs.
#define KRIX_CI_PASSES(KRIX_CI_PASS)                         \
    KRIX_CI_PASS(EnlargeConvICPass, Always)                  \
    KRIX_CI_PASS(LoadEliminationPass, Always)                \
    KRIX_CI_PASS(ReshapeErasingPass, Always)                 \
    KRIX_CI_PASS(CalculatePitchPass, Always)                 \
    KRIX_CI_PASS(ConcatErasingPass, Always)                  \
    KRIX_CI_PASS(StoreLayerErasingPass, Always)              \
    KRIX_CI_PASS(DummyConvErasingPass, Always)               \
    KRIX_CI_PASS(RewriteInvalidCAndInvalidXPass, Always)     \
    KRIX_CI_PASS(ReshapeDisablePass, Always)                 \
    KRIX_CI_PASS(CalculateAcc40BitPass, Always)              \
    KRIX_CI_PASS(TilingPass, Always)                         \
    KRIX_CI_PASS(CommandFusionPass, WithCommandFusion)       \
    KRIX_CI_PASS(CalculateTensorTransferPass, Always)        \
    KRIX_CI_PASS(BufferMappingDrillPass, Always)             \
    KRIX_CI_PASS(PostTilingPass, Always)                     \
    KRIX_CI_PASS(FixupFullyConnectedCTilePass, OnKrix15Or17) \
    KRIX_CI_PASS(FilterRepackingPass, Always)                \
    KRIX_CI_PASS(CommandBufferAllocPass, Always)             \
    KRIX_CI_PASS(ReshapePostprocessingPass, Always)          \
    KRIX_CI_PASS(CodeGenerationPass, Always)                 \
    KRIX_CI_PASS(FixupCommandPass, Always)                   \
    KRIX_CI_PASS(GenerateDebugInfoPass, WithDebugInfo)

/// The place of each pass in the pipeline, in run order.
enum class CIPassSlot : uint8_t {
#define KRIX_CI_PASS(pass, gate) pass,
    KRIX_CI_PASSES(KRIX_CI_PASS)
#undef KRIX_CI_PASS
        Count,
};

inline constexpr size_t kCIPassSlotCount = static_cast<size_t>(CIPassSlot::Count);

std::string_view GetCIPassName(CIPassSlot slot);

/// What the passes of one step are made from. The references outlive the pipeline.
struct CIPassArguments {
    compiler::TargetId::Kind kind;
    DeviceMemoryManager& memoryManager;
    const qir::Context& context;
    const compiler::CompilerOptions& options;
    /// The results of the step's IR pipeline.
    qir::PassResultKeeper* irKeeper;
    /// The placements on a fresh convolution buffer that the compile's searches share; null
    /// when each search places its own.
    CBPlacementMemo* placements = nullptr;
};

using CIPassFactory = std::unique_ptr<CIPass> (*)(const CIPassArguments& arguments);

/// One factory per place. Not thread-safe: passes register while the library loads.
class CIPassRegistry {
public:
    /// The registry of the library's passes.
    static CIPassRegistry& Get();

    /// Fatal when the place has a factory already.
    void Register(CIPassSlot slot, CIPassFactory factory);
    /// Null for a place that has none.
    CIPassFactory Find(CIPassSlot slot) const { return mFactories[static_cast<size_t>(slot)]; }

private:
    std::array<CIPassFactory, kCIPassSlotCount> mFactories{};
};

/// Registers pass P at its place when the library loads:
///
///     const CIPassRegistration<TilingPass> kRegistration(CIPassSlot::TilingPass, MakeTiling);
template <typename P>
struct CIPassRegistration {
    CIPassRegistration(CIPassSlot slot, CIPassFactory factory) {
        CIPassRegistry::Get().Register(slot, factory);
    }
};

/// Assembles the pipeline of one step: the pass of every place whose gate opens, in the order of
/// the places.
class PassBuilder {
public:
    static constexpr std::string_view kPipelineName = "KRIX CI Pass";

    PassBuilder(const CIPassArguments& arguments,
                const CIPassRegistry& registry = CIPassRegistry::Get())
        : mArguments(arguments), mRegistry(registry) {}

    /// Whether the place's pass runs for this step.
    bool IsEnabled(CIPassSlot slot) const;

    /// Fatal when a place has no pass: the library would compile without one of its steps.
    CIPipeline Build() const;

private:
    CIPassArguments mArguments;
    const CIPassRegistry& mRegistry;
};

}  // namespace qavren::krix::V1_X::ci
