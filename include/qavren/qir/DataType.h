#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::qir {

/// The element type of a tensor: one byte, stored as it is in graph images. The low six bits are
/// the element kind, bit 7 marks a quantised type and bit 6, only together with bit 7, one whose
/// zero point is in use.
class DataType {
public:
    enum Kind : uint8_t {
        Invalid = 0,
        Boolean = 1,
        Raw = 2,
        Int4 = 10,
        Int8 = 11,
        Int12 = 12,
        Int16 = 13,
        Int32 = 14,
        Int64 = 15,
        UInt4 = 20,
        UInt8 = 21,
        UInt12 = 22,
        UInt16 = 23,
        UInt32 = 24,
        UInt64 = 25,
        Float16 = 30,
        Float32 = 31,
        Double = 32,
        BFloat16 = 33,
        DLFloat16 = 34,
    };

    static constexpr uint8_t kKindMask = 0x3F;
    static constexpr uint8_t kAsymmetricBit = 0x40;
    static constexpr uint8_t kQuantizedBit = 0x80;

    constexpr DataType() = default;

    /// The asymmetric bit is set only when `isQuantized` is too.
    constexpr DataType(Kind kind, bool isQuantized = false, bool isAsymmetric = false)
        : mValue(static_cast<uint8_t>((kind & kKindMask) | (isQuantized ? kQuantizedBit : 0) |
                                      (isQuantized && isAsymmetric ? kAsymmetricBit : 0))) {}

    /// The kind that `name` names exactly, unquantised; Invalid for any other text.
    explicit DataType(std::string_view name) : DataType(GetNameKind(name)) {}

    /// The named kind, quantised, and asymmetric when `isAsymmetric` is true.
    DataType(std::string_view name, bool isAsymmetric)
        : DataType(GetNameKind(name), true, isAsymmetric) {}

    /// Any byte, as a graph image stores it; its kind need not be one of the listed ones.
    static constexpr DataType FromValue(uint8_t value) {
        DataType type;
        type.mValue = value;
        return type;
    }

    constexpr uint8_t GetValue() const { return mValue; }
    constexpr Kind GetKind() const { return static_cast<Kind>(mValue & kKindMask); }
    constexpr bool IsQuantized() const { return (mValue & kQuantizedBit) != 0; }
    constexpr bool IsAsymmetric() const {
        return (mValue & (kQuantizedBit | kAsymmetricBit)) == (kQuantizedBit | kAsymmetricBit);
    }

    /// The kind's name; empty for a kind that is not listed.
    std::string_view GetName() const { return GetName(GetKind()); }
    static std::string_view GetName(Kind kind);

    /// Bytes per element: 4-bit kinds take a byte and 12-bit kinds two. 0 for Invalid, Raw and
    /// every kind that is not listed.
    uint32_t GetSize() const { return GetSize(GetKind()); }
    static uint32_t GetSize(Kind kind);

    /// Eight times GetSize, so Int4 reports 8.
    uint32_t GetBitWidth() const { return 8 * GetSize(); }

    /// The first kind whose name equals `name`, case and all; Invalid when none does.
    static Kind GetNameKind(std::string_view name);

    constexpr bool operator==(const DataType&) const = default;

private:
    friend struct freezer::Reflection<DataType>;

    uint8_t mValue = 0;
};

/// The kind's name.
std::ostream& operator<<(std::ostream& out, DataType::Kind kind);

/// The kind's name, then "-Symmetric" or "-Asymmetric" for a quantised type.
std::ostream& operator<<(std::ostream& out, DataType type);

}  // namespace qavren::qir
