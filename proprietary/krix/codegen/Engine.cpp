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

uint32_t ComposeRegister(RegId reg, std::initializer_list<FieldSetting> fields) {
    uint32_t word = 0;
    for (const FieldSetting& setting : fields) {
        QAVREN_CHECK(Info(setting.field).reg == reg)
            << "the field " << Name(setting.field) << " is not in the register " << Name(reg);
        if (!Command::Fits(setting.field, setting.value)) {
            FieldOverflowScope::Report("the value " + std::to_string(setting.value) +
                                       " does not fit the field " +
                                       std::string(Name(setting.field)));
        }
        word = Insert(word, setting.field, static_cast<uint32_t>(setting.value));
    }
    return word;
}

bool WriteRegisterIfNonZero(Command& command, RegId reg,
                            std::initializer_list<FieldSetting> fields) {
    const uint32_t word = ComposeRegister(reg, fields);
    if (word == 0) {
        return false;
    }
    command.SetRegister(reg, word);
    return true;
}

}  // namespace qavren::krix::V1_X
