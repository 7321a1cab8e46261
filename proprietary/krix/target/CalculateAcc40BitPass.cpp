/*
 * Goes through the command list and stores a shift length on commands whose layer contains a
 * convolution; the pass registers its factory during static initialization.
 */
#include "qavren/proprietary/krix/target/CalculateAcc40BitPass.h"

#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/proprietary/krix/target/FilterCreator.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X::ci {
namespace {

std::unique_ptr<CIPass> MakeCalculateAcc40BitPass(const CIPassArguments& /*arguments*/) {
    return CIPass::Create<CalculateAcc40BitPass>();
}

const CIPassRegistration<CalculateAcc40BitPass> kRegistration(CIPassSlot::CalculateAcc40BitPass,
                                                              MakeCalculateAcc40BitPass);

}  // namespace

bool CalculateAcc40BitPass::Run(CommandInfoList& list) {
    for (CommandInfo& info : list) {
        const auto* convolution = FindFirstQIRLayer<qir::ConvolutionBase>(info.mLayer);
        if (convolution == nullptr) {
            continue;
        }
        // Zero means there is nothing to record, so mAcc40BitShift keeps its earlier value; any
        // other length has to fit in eight bits.
        if (const uint64_t shift = GetAcc40BitShiftLength(*convolution); shift != 0) {
            info.mAcc40BitShift = static_cast<uint8_t>(shift);
        }
    }
    return true;
}

}  // namespace qavren::krix::V1_X::ci
