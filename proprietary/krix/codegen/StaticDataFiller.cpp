#include "qavren/proprietary/krix/codegen/StaticDataFiller.h"

#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/proprietary/krix/info/FindLayer.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X {

bool NeedToSkipInvalidC(const ci::CommandInfo& info) {
    return FindFirstQIRLayer<qir::ConvolutionBase>(info.mLayer) == nullptr &&
           info.GetIOTensor(ci::IORole::Input).mInvalidC != 0;
}

uint64_t GetSkippedEntryCount(const ci::CommandInfo& info) {
    return NeedToSkipInvalidC(info) ? info.GetIOTensor(ci::IORole::Input).mInvalidC : 0;
}

}  // namespace qavren::krix::V1_X
