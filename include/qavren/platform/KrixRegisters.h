#pragma once

// The register map of a KRIX 1.x command: which register sits at which index and which fields it
// is cut into. The library's encoders, decoder, verifier and patcher and the host's functional
// model of the accelerator all read it; it needs nothing but the standard library.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qavren::krix::V1_X {

inline constexpr uint32_t kRegisterCount = 112;

/// A command is its registers, little-endian, without header or padding: register n occupies
/// bytes 4n to 4n+3, and command i of a buffer starts at byte kCommandBytes * i.
inline constexpr uint32_t kCommandBytes = 4 * kRegisterCount;

/// A register's index in the command. `End` follows the last register and names none.
enum class RegId : uint8_t {
#define KRIX_REGISTER(index, identifier, text) identifier = index,
#include "qavren/platform/KrixRegisters.def"
    End = kRegisterCount,
};

/// A field, numbered over all registers: register by register, and within one by first bit. A
/// field and its register may share a name; the two enumerations keep them apart.
enum class RegFieldId : uint16_t {
#define KRIX_FIELD(index, reg, field, first, width) field = index,
#include "qavren/platform/KrixRegisters.def"
    End,
};

inline constexpr uint32_t kFieldCount = static_cast<uint32_t>(RegFieldId::End);

struct FieldInfo {
    std::string_view name;
    RegId reg;
    uint8_t first;  ///< bit 0 is the least significant bit of the word
    uint8_t width;

    /// The largest value the field holds.
    constexpr uint32_t Max() const { return width == 32 ? ~0u : (1u << width) - 1u; }
    /// The field's bits in place in its register.
    constexpr uint32_t Mask() const { return Max() << first; }
};

struct RegisterInfo {
    std::string_view name;  ///< as dumps and patch files spell it
    RegFieldId firstField;
    uint8_t fieldCount;
};

inline constexpr std::array<FieldInfo, kFieldCount> kFields = {{
#define KRIX_FIELD(index, reg, field, first, width) {#field, RegId::reg, first, width},
#include "qavren/platform/KrixRegisters.def"
}};

namespace detail {

constexpr std::array<RegisterInfo, kRegisterCount> MakeRegisters() {
    constexpr std::array<std::string_view, kRegisterCount> names = {{
#define KRIX_REGISTER(index, identifier, text) text,
#include "qavren/platform/KrixRegisters.def"
    }};
    std::array<RegisterInfo, kRegisterCount> registers{};
    for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
        registers[reg].name = names[reg];
    }
    for (uint32_t field = kFieldCount; field-- > 0;) {
        RegisterInfo& info = registers[static_cast<uint32_t>(kFields[field].reg)];
        info.firstField = static_cast<RegFieldId>(field);
        ++info.fieldCount;
    }
    return registers;
}

// The fields come register by register in index order; within one they start where the previous
// ended, and the last ends at bit 32.
constexpr bool FieldsTileEveryRegister() {
    uint32_t reg = 0;
    uint32_t nextBit = 0;
    for (const FieldInfo& field : kFields) {
        const auto fieldReg = static_cast<uint32_t>(field.reg);
        if (fieldReg != reg) {
            if (nextBit != 32 || fieldReg != reg + 1) {
                return false;
            }
            reg = fieldReg;
            nextBit = 0;
        }
        if (field.width == 0 || field.first != nextBit || field.first + field.width > 32) {
            return false;
        }
        nextBit += field.width;
    }
    return reg == kRegisterCount - 1 && nextBit == 32;
}

}  // namespace detail

inline constexpr std::array<RegisterInfo, kRegisterCount> kRegisters = detail::MakeRegisters();

static_assert(detail::FieldsTileEveryRegister(),
              "the fields of every register must cover its 32 bits exactly, in order");
static_assert(kFieldCount == 359);
static_assert(kRegisters[static_cast<uint32_t>(RegId::GeneralCtrl0)].firstField ==
              RegFieldId::TileWalkerMode);
static_assert(static_cast<uint32_t>(RegFieldId::SwcmdId) == 279);

constexpr const FieldInfo& Info(RegFieldId field) {
    return kFields[static_cast<uint32_t>(field)];
}

constexpr const RegisterInfo& Info(RegId reg) {
    return kRegisters[static_cast<uint32_t>(reg)];
}

/// The register's name, or "Unknown register" for End and beyond.
constexpr std::string_view Name(RegId reg) {
    return static_cast<uint32_t>(reg) < kRegisterCount ? Info(reg).name : "Unknown register";
}

constexpr std::string_view Name(RegFieldId field) {
    return static_cast<uint32_t>(field) < kFieldCount ? Info(field).name : "Unknown field";
}

/// The value of `field`, read from the word of its register.
constexpr uint32_t Extract(uint32_t word, RegFieldId field) {
    const FieldInfo& info = Info(field);
    return (word >> info.first) & info.Max();
}

/// `word` with `field` replaced by the low bits of `value` that fit it.
constexpr uint32_t Insert(uint32_t word, RegFieldId field, uint32_t value) {
    const FieldInfo& info = Info(field);
    return (word & ~info.Mask()) | ((value & info.Max()) << info.first);
}

/// The value of `field` in a command given as its words.
constexpr uint32_t Read(const std::array<uint32_t, kRegisterCount>& words, RegFieldId field) {
    return Extract(words[static_cast<uint32_t>(Info(field).reg)], field);
}

constexpr std::optional<RegId> FindRegister(std::string_view name) {
    for (uint32_t reg = 0; reg < kRegisterCount; ++reg) {
        if (kRegisters[reg].name == name) {
            return static_cast<RegId>(reg);
        }
    }
    return std::nullopt;
}

constexpr std::optional<RegFieldId> FindField(std::string_view name) {
    for (uint32_t field = 0; field < kFieldCount; ++field) {
        if (kFields[field].name == name) {
            return static_cast<RegFieldId>(field);
        }
    }
    return std::nullopt;
}

}  // namespace qavren::krix::V1_X
