#include "qavren/proprietary/krix/codegen/Engine.h"

#include <string>

#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/layers/ConvolutionLayers.h"

namespace qavren::krix::V1_X {

uint32_t GetTileCntBatch(const ci::CommandInfo& info) {
    if (FindFirstQIRLayer<qir::FullyConnectedLayer>(info.mLayer) != nullptr) {
        return 1;
    }
    return info.mInputShape.mN;
}

namespace detail {

void CheckFieldOfRegister(RegId reg, const FieldSetting& setting) {
    QAVREN_CHECK(Info(setting.field).reg == reg)
        << "the field " << Name(setting.field) << " is not in the register " << Name(reg);
}

void ReportFieldOverflow(const FieldSetting& setting) {
    FieldOverflowScope::Report("the value " + std::to_string(setting.value) +
                               " does not fit the field " + std::string(Name(setting.field)));
}

}  // namespace detail

}  // namespace qavren::krix::V1_X
