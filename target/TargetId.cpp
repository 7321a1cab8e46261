#include "qavren/target/TargetId.h"

#include <array>
#include <ostream>

namespace qavren::compiler {
namespace {

struct KindText {
    const char* name = nullptr;
    const char* description = nullptr;
};

/// By kind, over every value of the byte.
constexpr std::array<KindText, 256> kKindTexts = [] {
    std::array<KindText, 256> texts{};
#define QAVREN_TARGET_KIND(number, name, description) texts[number] = {#name, description};
#include "qavren/target/TargetKinds.def"
#undef QAVREN_TARGET_KIND
    return texts;
}();

}  // namespace

const char* TargetId::GetName(Kind kind) {
    return kKindTexts[kind].name;
}

const char* TargetId::GetDesc(Kind kind) {
    return kKindTexts[kind].description;
}

std::ostream& operator<<(std::ostream& out, TargetId id) {
    const char* const name = id.GetName();
    return out << (name != nullptr ? name : TargetId::GetName(TargetId::UnknownTarget));
}

}  // namespace qavren::compiler
