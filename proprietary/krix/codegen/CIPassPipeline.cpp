#include "qavren/proprietary/krix/codegen/CIPassPipeline.h"

#include <string>

#include "qavren/common/Logging.h"
#include "qavren/proprietary/krix/codegen/PipelineControl.h"

namespace qavren::krix::V1_X::ci {
namespace {

using Gate = bool (*)(const CIPassArguments&);

bool Always(const CIPassArguments& /*arguments*/) {
    return true;
}

/// The fully connected C-tile fix-up concerns the two oldest versions only.
bool OnKrix15Or17(const CIPassArguments& arguments) {
    return arguments.kind == compiler::TargetId::KRIX_1_5 ||
           arguments.kind == compiler::TargetId::KRIX_1_7;
}

/// Left out only where a test compares fused commands with unfused ones.
bool WithCommandFusion(const CIPassArguments& /*arguments*/) {
    return !PipelineControl::IsSkipped(OptionalStep::CommandFusion);
}

bool WithDebugInfo(const CIPassArguments& arguments) {
    return arguments.options.genDebugInfo;
}

struct SlotInfo {
    std::string_view name;
    Gate gate;
};

constexpr SlotInfo kSlots[] = {
#define KRIX_CI_PASS(pass, gate) {#pass, gate},
    KRIX_CI_PASSES(KRIX_CI_PASS)
#undef KRIX_CI_PASS
};

static_assert(std::size(kSlots) == kCIPassSlotCount);

const SlotInfo& Slot(CIPassSlot slot) {
    return kSlots[static_cast<size_t>(slot)];
}

}  // namespace

std::string_view GetCIPassName(CIPassSlot slot) {
    return Slot(slot).name;
}

CIPassRegistry& CIPassRegistry::Get() {
    static CIPassRegistry registry;
    return registry;
}

void CIPassRegistry::Register(CIPassSlot slot, CIPassFactory factory) {
    CIPassFactory& place = mFactories[static_cast<size_t>(slot)];
    QAVREN_CHECK(place == nullptr) << "two passes for the place of " << GetCIPassName(slot);
    place = factory;
}

bool PassBuilder::IsEnabled(CIPassSlot slot) const {
    return Slot(slot).gate(mArguments);
}

CIPipeline PassBuilder::Build() const {
    CIPipeline pipeline(std::string(kPipelineName), false);
    for (size_t index = 0; index < kCIPassSlotCount; ++index) {
        const auto slot = static_cast<CIPassSlot>(index);
        const CIPassFactory factory = mRegistry.Find(slot);
        QAVREN_CHECK(factory != nullptr) << "no pass for the place of " << GetCIPassName(slot);
        if (IsEnabled(slot)) {
            pipeline.AddPass(factory(mArguments));
        }
    }
    return pipeline;
}

}  // namespace qavren::krix::V1_X::ci
