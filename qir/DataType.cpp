/*
 * Maps data type kinds to their names and element sizes through a table built at compile time, and
 * prints types. Lookups by kind go through EntryOf, which tolerates values outside the table, and
 * GetNameKind searches the same table in the other direction.
 */
#include "qavren/qir/DataType.h"

#include <array>
#include <ostream>

namespace qavren::qir {
namespace {

struct KindEntry {
    std::string_view name;
    uint32_t size = 0;
};

/// By kind; the slots between the listed kinds stay empty.
constexpr size_t kKindCount = 35;
// The index is the enum value, so a new kind at 35 or above needs a larger kKindCount. Sizes are
// whole bytes per element: Int12 takes 2 and Int4 takes 1. Invalid and Raw have size 0.
constexpr std::array<KindEntry, kKindCount> kKinds = [] {
    std::array<KindEntry, kKindCount> kinds{};
    kinds[DataType::Invalid] = {"Invalid", 0};
    kinds[DataType::Boolean] = {"Boolean", 1};
    kinds[DataType::Raw] = {"Raw", 0};
    kinds[DataType::Int4] = {"Int4", 1};
    kinds[DataType::Int8] = {"Int8", 1};
    kinds[DataType::Int12] = {"Int12", 2};
    kinds[DataType::Int16] = {"Int16", 2};
    kinds[DataType::Int32] = {"Int32", 4};
    kinds[DataType::Int64] = {"Int64", 8};
    kinds[DataType::UInt4] = {"UInt4", 1};
    kinds[DataType::UInt8] = {"UInt8", 1};
    kinds[DataType::UInt12] = {"UInt12", 2};
    kinds[DataType::UInt16] = {"UInt16", 2};
    kinds[DataType::UInt32] = {"UInt32", 4};
    kinds[DataType::UInt64] = {"UInt64", 8};
    kinds[DataType::Float16] = {"Float16", 2};
    kinds[DataType::Float32] = {"Float32", 4};
    kinds[DataType::Double] = {"Double", 8};
    kinds[DataType::BFloat16] = {"BFloat16", 2};
    kinds[DataType::DLFloat16] = {"DLFloat16", 2};
    return kinds;
}();

/// The entry of `kind`; an empty one for a kind past the table, as a stored byte may give.
constexpr KindEntry EntryOf(DataType::Kind kind) {
    return kind < kKindCount ? kKinds[kind] : KindEntry{};
}

}  // namespace

std::string_view DataType::GetName(Kind kind) {
    return EntryOf(kind).name;
}

uint32_t DataType::GetSize(Kind kind) {
    return EntryOf(kind).size;
}

DataType::Kind DataType::GetNameKind(std::string_view name) {
    for (size_t kind = 0; kind < kKindCount; ++kind) {
        // Skipping unnamed slots keeps an empty name from matching a gap; it ends up as Invalid,
        // like any unknown name.
        if (!kKinds[kind].name.empty() && kKinds[kind].name == name) {
            return static_cast<Kind>(kind);
        }
    }
    return Invalid;
}

std::ostream& operator<<(std::ostream& out, DataType::Kind kind) {
    return out << DataType::GetName(kind);
}

std::ostream& operator<<(std::ostream& out, DataType type) {
    out << type.GetKind();
    // Asymmetry is tested first, so a type that is also quantized prints as, for example,
    // Int8-Asymmetric.
    if (type.IsAsymmetric()) {
        return out << "-Asymmetric";
    }
    if (type.IsQuantized()) {
        return out << "-Symmetric";
    }
    return out;
}

}  // namespace qavren::qir
