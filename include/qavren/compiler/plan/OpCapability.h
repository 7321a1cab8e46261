#pragma once

// The type bits of capability tables: one bit for each data type a layer kind may accept.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qavren::qir {
class DataType;
}  // namespace qavren::qir

namespace qavren::compiler {

/// A mask with one type bit set.
using OpCapability = uint64_t;

/// The name of each type bit, by bit number. No data type maps to bits 36 to 63.
inline constexpr std::array<std::string_view, 36> kOpCapabilityNames = {
    "Invalid",   "Boolean",    "Int4",    "AsymInt4",   "SymInt4",  "Int8",
    "AsymInt8",  "SymInt8",    "Int12",   "AsymInt12",  "SymInt12", "Int16",
    "AsymInt16", "SymInt16",   "Int32",   "AsymInt32",  "SymInt32", "Int64",
    "AsymInt64", "SymInt64",   "UInt4",   "AsymUInt4",  "UInt8",    "AsymUInt8",
    "UInt12",    "AsymUInt12", "UInt16",  "AsymUInt16", "UInt32",   "AsymUInt32",
    "UInt64",    "Float16",    "Float32", "Double",     "BFloat16", "DLFloat16",
};

/// The type bit of each type name.
class OpCapabilityMap : public std::map<std::string, OpCapability, std::less<>> {
public:
    OpCapabilityMap();
};

/// The type bit of a data type, by the kind's name after "Sym" for a quantised symmetric type
/// and "Asym" for a quantised asymmetric one; 0 for a type whose name has none.
OpCapability GetCapabilityBit(const qir::DataType& type);

}  // namespace qavren::compiler
