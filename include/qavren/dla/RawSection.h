#pragma once

// Typed sections as the object model and the container hold them: a payload tagged with a kind
// that only the targets and devices which use the kind interpret.

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace qavren::dla {

enum class SectionKind : uint16_t {
    Unknown = 0,
    DebugInfo = 1,
    QIRGraph = 2,
    Reserved0 = 2000,
    Reserved1 = 2001,
    Reserved2 = 2002,
    Reserved1000 = 3000,
};

struct RawSection {
    static constexpr uint64_t kTag = 0x5EC;

    /// The header word of a section of that kind.
    static constexpr uint64_t MakeHeader(SectionKind kind) {
        return uint64_t{static_cast<uint16_t>(kind)} << 12 | kTag;
    }

    /// Bits 12-23 of the header; the tag bits are not looked at.
    SectionKind GetKind() const { return static_cast<SectionKind>((mHeader >> 12) & 0xFFF); }

    uint64_t mHeader = 0;
    std::vector<uint8_t> mData;
};

/// "Section::" and the enumerator's name; a kind without a name gives its number.
std::ostream& operator<<(std::ostream& out, SectionKind kind);

}  // namespace qavren::dla
