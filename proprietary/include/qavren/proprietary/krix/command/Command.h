#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <type_traits>

#include "qavren/common/Unaligned.h"
#include "qavren/platform/KrixRegisters.h"

namespace qavren {

/// The value of one register word, read field by field.
template <std::unsigned_integral T>
class IntegerRegister {
public:
    constexpr explicit IntegerRegister(T word) : mWord(word) {}

    constexpr T GetWord() const { return mWord; }

    /// Bits `first` to `first + width - 1`, as an unsigned number.
    constexpr T GetBits(unsigned first, unsigned width) const {
        const T mask = width >= sizeof(T) * 8 ? T(~T{0}) : T((T{1} << width) - 1);
        return T(mWord >> first) & mask;
    }

private:
    T mWord;
};

}  // namespace qavren

namespace qavren::krix::V1_X {

/// The smallest unsigned type that holds every value of `field`.
template <RegFieldId field>
using FieldValue =
    std::conditional_t<(Info(field).width <= 8), uint8_t,
                       std::conditional_t<(Info(field).width <= 16), uint16_t, uint32_t>>;

/// Whether the field is a device address: a whole register whose name ends in "Addr".
constexpr bool IsAddress(RegFieldId field) {
    const FieldInfo& info = Info(field);
    return info.width == 32 && info.name.ends_with("Addr");
}

/// Whether the register holds a device address as its one field.
constexpr bool IsAddress(RegId reg) {
    return IsAddress(Info(reg).firstField);
}

namespace detail {
constexpr uint32_t CountAddresses() {
    uint32_t count = 0;
    for (uint32_t field = 0; field < kFieldCount; ++field) {
        count += IsAddress(static_cast<RegFieldId>(field)) ? 1 : 0;
    }
    return count;
}
}  // namespace detail

static_assert(detail::CountAddresses() == 17, "a command holds 17 address registers");

/// While one lives on a thread, a field write there of a value wider than its field is recorded
/// in it rather than ending the program, and the field keeps the value's low bits: the encoder
/// that opened it then fails with the reason. Scopes nest; the innermost records.
class FieldOverflowScope {
public:
    FieldOverflowScope();
    ~FieldOverflowScope();
    FieldOverflowScope(const FieldOverflowScope&) = delete;
    FieldOverflowScope& operator=(const FieldOverflowScope&) = delete;

    /// Empty while every write fitted; else the first that did not, naming the field.
    const std::string& Reason() const { return mReason; }

    /// Records the reason in the thread's innermost scope; without one, ends the program with it.
    static void Report(std::string reason);

private:
    FieldOverflowScope* mOuter;
    std::string mReason;
};

/// One KRIX command: 112 little-endian registers, 448 bytes with no header or padding, so that a
/// command buffer is an array of them at any address. A new command is all zero.
///
/// A field write checks that the value fits the field and, when it does not, reports it to the
/// thread's FieldOverflowScope or, without one, ends the program naming the field: an engine that
/// computes a value too wide for its field cannot encode its command. Values that are meant to be
/// cut to the field (zero points, signed shifts, pitches) go through SetTruncated, which keeps
/// the low bits.
class Command {
public:
    using RegId = V1_X::RegId;
    using RegFieldId = V1_X::RegFieldId;
    using Words = std::array<uint32_t, kRegisterCount>;

    Command() = default;

    static Command FromWords(const Words& words);
    Words GetWords() const;

    uint32_t GetRegister(RegId reg) const {
        return LoadUnaligned<uint32_t>(&mBytes[WordOffset(reg)]);
    }
    void SetRegister(RegId reg, uint32_t word) { StoreUnaligned(&mBytes[WordOffset(reg)], word); }
    IntegerRegister<uint32_t> GetRegisterView(RegId reg) const {
        return IntegerRegister<uint32_t>(GetRegister(reg));
    }

    uint32_t Get(RegFieldId field) const { return Extract(GetRegister(Info(field).reg), field); }

    template <RegFieldId field>
    FieldValue<field> Get() const {
        return static_cast<FieldValue<field>>(Get(field));
    }

    /// Whether `value` fits the field's width.
    static constexpr bool Fits(RegFieldId field, uint64_t value) {
        return value <= Info(field).Max();
    }

    /// Replaces the field, which must hold `value`; the rest of the register stays.
    void Set(RegFieldId field, uint64_t value);

    template <RegFieldId field>
    void Set(FieldValue<field> value) {
        Set(field, value);
    }

    /// Replaces the field with the low bits of `value`, in two's complement for a negative one.
    template <std::integral T>
    void SetTruncated(RegFieldId field, T value) {
        SetRegister(Info(field).reg,
                    Insert(GetRegister(Info(field).reg), field, static_cast<uint32_t>(value)));
    }

    /// The command's words, and its fields by name. Register dumps are the decoder's
    /// (CommandDecoder::Decode); in this build both write nothing.
    void DumpRaw(std::ostream& stream) const;
    void DumpPretty(std::ostream& stream) const;

    std::span<const uint8_t, kCommandBytes> GetBytes() const { return mBytes; }
    std::span<uint8_t, kCommandBytes> GetBytes() { return mBytes; }

    bool operator==(const Command&) const = default;

private:
    static constexpr size_t WordOffset(RegId reg) { return 4 * static_cast<size_t>(reg); }

    std::array<uint8_t, kCommandBytes> mBytes{};
};

/// Register and field names in a dump; like the command dumps, they write nothing.
std::ostream& operator<<(std::ostream& stream, Command::RegId reg);
std::ostream& operator<<(std::ostream& stream, Command::RegFieldId field);

static_assert(sizeof(Command) == kCommandBytes && alignof(Command) == 1,
              "commands follow one another in a buffer without gaps");
static_assert(std::is_trivially_copyable_v<Command>);

}  // namespace qavren::krix::V1_X
