/*
 * Builds, at compile time, a table of names and families for target kinds from one definitions
 * file, and answers every query by indexing it. The file is included once per macro, so each pass
 * picks out its own rows.
 */
#include "qavren/target/TargetId.h"

#include <array>
#include <ostream>

namespace qavren::compiler {
namespace {

struct KindText {
    const char* name = nullptr;
    const char* description = nullptr;
    const char* shownName = nullptr;
    TargetFamily family = TargetFamily::None;
};

/// By kind, over every value of the byte.
constexpr std::array<KindText, 256> kKindTexts = [] {
    // Kinds without a row keep null texts and the family None.
    std::array<KindText, 256> texts{};
#define QAVREN_TARGET_KIND(number, name, family, description) \
    texts[number] = {#name, description, #name, TargetFamily::family};
#include "qavren/target/TargetKinds.def"
// Runs after the names are filled in, since it overwrites the shown name set there; the reverse
// order would lose the aliases.
#define QAVREN_TARGET_ALIAS(name, alias) texts[TargetId::name].shownName = alias;
#include "qavren/target/TargetKinds.def"
    return texts;
}();

/// By family; the last one is None.
constexpr int kFamilyPriorities[] = {
#define QAVREN_TARGET_FAMILY(family, priority) priority,
#include "qavren/target/TargetKinds.def"
    -1,
};

}  // namespace

const char* TargetId::GetName(Kind kind) {
    return kKindTexts[kind].name;
}

const char* TargetId::GetDesc(Kind kind) {
    return kKindTexts[kind].description;
}

const char* TargetId::GetShownName(Kind kind) {
    // Null marks a kind without a row, shown as the unknown target.
    const char* const name = kKindTexts[kind].shownName;
    return name != nullptr ? name : GetName(UnknownTarget);
}

TargetFamily TargetId::GetFamily(Kind kind) {
    return kKindTexts[kind].family;
}

int TargetId::GetFamilyPriority(Kind kind) {
    return kFamilyPriorities[static_cast<size_t>(GetFamily(kind))];
}

std::ostream& operator<<(std::ostream& out, TargetId id) {
    const char* const name = id.GetName();
    return out << (name != nullptr ? name : TargetId::GetName(TargetId::UnknownTarget));
}

}  // namespace qavren::compiler
