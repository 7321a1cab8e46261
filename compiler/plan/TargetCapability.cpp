/*
 * Decides whether a target supports a data type for a layer kind, using one bit mask per kind, and
 * prints those masks as a text table. A type is turned into a bit through a table built once from
 * the capability names, so a query needs only array lookups and a mask test. The printer walks its
 * own list of bits and labels, which has to agree with the order of those names.
 */
#include "qavren/compiler/TargetCapability.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "qavren/compiler/plan/OpCapability.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Layer.h"

namespace qavren::compiler {
namespace {

constexpr size_t kPrefixCount = 3;
// One slot for each value the kind mask allows, so a masked kind can index the table without a
// range check.
constexpr size_t kKindCount = qir::DataType::kKindMask + 1;

/// The prefix of a data type byte's name: 0 none, 1 "Sym", 2 "Asym".
size_t PrefixOf(const qir::DataType& type) {
    if (!type.IsQuantized()) {
        return 0;
    }
    return type.IsAsymmetric() ? 2 : 1;
}

constexpr std::string_view kPrefixes[kPrefixCount] = {"", "Sym", "Asym"};

/// The type bit of every (prefix, kind), made once from the names.
using BitTable = std::array<std::array<OpCapability, kKindCount>, kPrefixCount>;

const BitTable& GetBitTable() {
    // Built on the first call and shared afterwards; initialization of a function-local static is
    // thread-safe.
    static const BitTable table = [] {
        const OpCapabilityMap map;
        BitTable bits{};
        for (size_t prefix = 0; prefix < kPrefixCount; ++prefix) {
            for (size_t kind = 0; kind < kKindCount; ++kind) {
                const std::string_view kindName =
                    qir::DataType::GetName(static_cast<qir::DataType::Kind>(kind));
                if (kindName.empty()) {
                    continue;
                }
                // Prefix and kind name are joined to form the key, so a kind named Int8 under
                // prefix 2 is looked up as AsymInt8. A name that is not in the map gets 0, which
                // matches no mask and so reads as unsupported.
                const auto entry = map.find(std::string(kPrefixes[prefix]) + std::string(kindName));
                bits[prefix][kind] = entry != map.end() ? entry->second : 0;
            }
        }
        return bits;
    }();
    return table;
}

/// The order in which the text table lists the bits of a mask, and the label of each. Bit 0 is
/// shown as "Raw".
constexpr std::pair<unsigned, std::string_view> kPrintOrder[] = {
    {1, "Boolean"},     {0, "Raw"},        {3, "AsymInt4"},    {4, "SymInt4"},
    {2, "Int4"},        {6, "AsymInt8"},   {7, "SymInt8"},     {5, "Int8"},
    {9, "AsymInt12"},   {10, "SymInt12"},  {8, "Int12"},       {12, "AsymInt16"},
    {13, "SymInt16"},   {11, "Int16"},     {15, "AsymInt32"},  {16, "SymInt32"},
    {14, "Int32"},      {18, "AsymInt64"}, {19, "SymInt64"},   {17, "Int64"},
    {21, "AsymUInt4"},  {20, "UInt4"},     {23, "AsymUInt8"},  {22, "UInt8"},
    {25, "AsymUInt12"}, {24, "UInt12"},    {27, "AsymUInt16"}, {26, "UInt16"},
    {29, "AsymUInt32"}, {28, "UInt32"},    {30, "UInt64"},     {31, "Float16"},
    {32, "Float32"},    {33, "Double"},    {34, "BFloat16"},   {35, "DLFloat16"},
};

// Every row is 62 columns wide: here two bars around 60 dashes, in TitleLine 3 + 58 + 1. These
// widths are minimums, so longer text is not cut but pushes the closing bar to the right.
void DashLine(std::ostream& out) {
    fmt::print(out, "|{:-^60}|\n", "");
}

void Border(std::ostream& out) {
    fmt::print(out, "+{:-^60}+\n", "");
}

void TitleLine(std::ostream& out, std::string_view text) {
    fmt::print(out, "{:<3}{:<58}|\n", "|", text);
}

}  // namespace

// The position of a name in the list fixes its bit: the name at index 7 gets 1 << 7, or 128.
// Reordering the names therefore changes the meaning of existing masks and of kPrintOrder.
OpCapabilityMap::OpCapabilityMap() {
    for (size_t bit = 0; bit < kOpCapabilityNames.size(); ++bit) {
        emplace(std::string(kOpCapabilityNames[bit]), OpCapability{1} << bit);
    }
}

OpCapability GetCapabilityBit(const qir::DataType& type) {
    return GetBitTable()[PrefixOf(type)][type.GetKind()];
}

bool TargetCapability::CanSupportedQirType(const qir::Layer& layer,
                                           const qir::DataType& type) const {
    const auto kind = static_cast<size_t>(layer.GetKind());
    // An unknown layer kind or an absent table means no support; the test also guards the array
    // access below.
    if (kind >= qir::Layer::kKindCount || opTable == nullptr) {
        return false;
    }
    return (opTable[kind] & GetCapabilityBit(type)) != 0;
}

std::ostream& operator<<(std::ostream& out, const TargetCapability& capability) {
    Border(out);
    DashLine(out);
    TitleLine(out, capability.name != nullptr ? capability.name : "");
    DashLine(out);
    DashLine(out);
    DashLine(out);
    TitleLine(out, "Support QIR Layers");
    DashLine(out);
    if (capability.opTable != nullptr) {
        for (size_t kind = 0; kind < qir::Layer::kKindCount; ++kind) {
            const uint64_t mask = capability.opTable[kind];
            // Layer kinds without any supported type are left out of the table.
            if (mask == 0) {
                continue;
            }
            TitleLine(out, qir::LayerKindId::GetKindName(static_cast<qir::Layer::Kind>(kind)));
            fmt::print(out, "{:<7}{:<54}|\n", "|", "Supported Types: ");
            for (const auto& [bit, label] : kPrintOrder) {
                // The 64-bit one is needed because bits run up to 35, beyond what a 32-bit shift
                // can reach. A set bit that kPrintOrder does not list is not printed.
                if ((mask & (uint64_t{1} << bit)) != 0) {
                    fmt::print(out, "{:<11}{:<50}|\n", "|", label);
                }
            }
        }
    }
    DashLine(out);
    Border(out);
    return out;
}

}  // namespace qavren::compiler
