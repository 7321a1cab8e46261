#pragma once

// The places in one code object that receive object addresses once buffers are allocated.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren {
class DeviceMemoryManager;
namespace qir {
class Tensor;
}
}  // namespace qavren

namespace qavren::dla {

class MemoryMap;

/// One field of the code to patch with the address of an object plus a signed offset.
struct Binding {
    /// The width of the field: 2^value bytes.
    enum class LengthType : uint8_t {
        k8Bit = 0,
        k16Bit = 1,
        k32Bit = 2,
        k64Bit = 3,
    };

    /// How the field is written. Bits 0-3: length type; 4-7: non-zero for the bit-field form;
    /// 8-14: pre-shift; 15: pre-shift left; 16-23 and 24-31: source position and width; 32-39
    /// and 40-47: destination position and width. A width of 0 or 64 and more is all 64 bits.
    struct Attrs {
        /// The plain form: the whole field receives the low bytes of the address.
        static Attrs Plain(LengthType length);
        /// The bit-field form: `width` bits of the address from `position`, pre-shifted, go to
        /// `destinationWidth` bits of the field from `destinationPosition`.
        static Attrs BitField(LengthType length, uint8_t shift, bool shiftLeft, uint8_t position,
                              uint8_t width, uint8_t destinationPosition, uint8_t destinationWidth);

        uint8_t GetLengthType() const { return mValue & 0xF; }
        bool IsBitField() const { return ((mValue >> 4) & 0xF) != 0; }
        uint8_t GetShift() const { return (mValue >> 8) & 0x7F; }
        bool IsShiftLeft() const { return ((mValue >> 15) & 1) != 0; }
        uint8_t GetSourcePosition() const { return (mValue >> 16) & 0xFF; }
        uint8_t GetSourceWidth() const { return (mValue >> 24) & 0xFF; }
        uint8_t GetDestinationPosition() const { return (mValue >> 32) & 0xFF; }
        uint8_t GetDestinationWidth() const { return (mValue >> 40) & 0xFF; }

        bool operator==(const Attrs&) const = default;

        uint64_t mValue = 0;
    };

    bool operator==(const Binding&) const = default;

    /// Byte offset of the field in the code object.
    uint32_t mOffset = 0;
    /// Added to the object's address.
    int32_t mOffsetInObject = 0;
    uint64_t mObjId = 0;
    Attrs mAttrs;
};

/// The bindings of one code object. The first GetNumPending() entries are still to be bound.
/// One table is bound by one thread at a time.
class BindingTable {
public:
    /// Where the resolver of a device with its own address resolution puts a binding; none
    /// leaves the field as it is.
    using Resolver = std::function<std::optional<uint64_t>(const Binding&)>;

    void AddBinding(uint32_t offset, uint64_t objectId, Binding::LengthType length,
                    int32_t offsetInObject);
    /// At base + offset, for the object that holds the tensor.
    void AddBinding(uint32_t base, uint32_t offset, const qir::Tensor& tensor,
                    Binding::LengthType length, int32_t offsetInObject);
    void AddBinding(uint32_t offset, uint64_t objectId, int32_t offsetInObject,
                    Binding::Attrs attrs);

    /// Writes address + offset in object into the field of `code`. A field that does not lie
    /// within `size` bytes, or a length type above 3, writes nothing.
    static void Patch(void* code, uint64_t size, const Binding& binding, uint64_t address);

    /// Patches the pending bindings whose buffers are allocated with their device addresses.
    /// Bindings into ordinary buffers then leave the pending range; those into always-rebind
    /// buffers stay to be patched at every bind, and those into unallocated buffers, or of
    /// objects that the map lacks, stay unpatched.
    void Bind(void* code, uint64_t size, const MemoryMap& memoryMap,
              const DeviceMemoryManager& memoryManager);

    /// Offers every binding, pending or not, to the resolver in table order and patches those
    /// that it resolves. The pending range stays as it is.
    void Bind(void* code, uint64_t size, const Resolver& resolver) const;

    /// The object of every binding is in the map; else an ERROR and false.
    bool VerifyAgainstMemoryMap(const MemoryMap& memoryMap) const;

    /// Makes every binding pending again, as a table read back from storage needs before its
    /// first bind.
    void MarkAllPending() { mNumPending = mBindings.size(); }

    /// Removes the bindings that satisfy the predicate, keeping the order of the others and the
    /// pending range over the pending ones. Returns how many were removed.
    size_t RemoveBindingsIf(const std::function<bool(const Binding&)>& predicate);

    const std::vector<Binding>& GetBindings() const { return mBindings; }
    uint64_t GetNumPending() const { return mNumPending; }

private:
    friend struct freezer::Reflection<BindingTable>;

    void Append(const Binding& binding);

    uint64_t mNumPending = 0;
    std::vector<Binding> mBindings;
};

}  // namespace qavren::dla
