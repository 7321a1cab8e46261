#include "qavren/proprietary/krix/command/CommandDecoder.h"

#include <ostream>

namespace qavren::krix::V1_X {

void CommandDecoder::Decode(const Command& command) {
    for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
        const auto id = static_cast<RegId>(reg);
        DecodeImpl(id, command.GetRegisterView(id));
    }
}

void CommandDecoder::DecodeImpl(RegId reg, const IntegerRegister<uint32_t>& word) {
    if (reg == RegId::End) {
        mOut << "Unknown register" << std::endl;
        return;
    }
    if (static_cast<uint32_t>(reg) > kRegisterCount) {
        return;
    }
    PrintRegister(mOut, reg);
    const RegisterInfo& info = Info(reg);
    const auto first = static_cast<uint32_t>(info.firstField);
    for (uint32_t index = first; index < first + info.fieldCount; ++index) {
        const auto field = static_cast<RegFieldId>(index);
        const uint32_t value = word.GetBits(Info(field).first, Info(field).width);
        if (IsAddress(field)) {
            PrintRegField<true, true>(mOut, field, value);
        } else if (index + 1 == first + info.fieldCount) {
            PrintRegField<false, true>(mOut, field, value);
        } else {
            PrintRegField<false, false>(mOut, field, value);
        }
    }
}

void CommandDecoder::PrintRegister(std::ostream& out, RegId reg) {
    out << Name(reg) << ":" << std::endl;
}

template <bool kHex, bool kLast>
void CommandDecoder::PrintRegField(std::ostream& out, RegFieldId field, uint32_t value) {
    if constexpr (kHex) {
        out << std::hex << std::showbase;
    } else {
        out << std::dec << std::noshowbase;
    }
    out << (kLast ? " └ " : " ├ ") << Name(field) << ": " << value << std::endl;
}

template void CommandDecoder::PrintRegField<true, true>(std::ostream&, RegFieldId, uint32_t);
template void CommandDecoder::PrintRegField<false, true>(std::ostream&, RegFieldId, uint32_t);
template void CommandDecoder::PrintRegField<false, false>(std::ostream&, RegFieldId, uint32_t);

}  // namespace qavren::krix::V1_X
