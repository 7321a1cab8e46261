/*
 * Turns register addresses and tensor geometry into host pointers, and converts between device
 * bytes and the doubles the model computes with. A TensorBytes resolves the full span of its
 * tensor once, when built, and the element reads and writes after that rely on this check and test
 * no bounds themselves. It adds up the bytes it moves and reports them when destroyed, while the
 * vector and integer readers report at once. An address that no single buffer covers fails the
 * command, except through Holds, which only answers the question.
 */
#include "host/zovsys/model/Memory.h"

#include "host/zovsys/model/Numbers.h"

#include <cstring>

namespace host::zovsys {

uint8_t* Access::Bytes(RegFieldId field, int64_t offset, uint64_t size) const {
    return Bytes(field, mCommand.Get(field), offset, size);
}

namespace {

// The bytes that a tensor's elements span, from its lowest byte relative to its address.
struct Span {
    // In bytes, and negative when a negative pitch reaches below the tensor's address.
    int64_t lowest = 0;
    uint64_t size = 0;
};

// Every extent must be at least 1, as a zero would step an axis backwards. For 16-bit elements
// with first = 12, extents 1, 2, 3, 4, a row pitch of -12 and a pixel pitch of 4, the lowest byte
// is 24 - 24 = 0, the highest element starts at 24 + 16 + 6 = 46, and the size is 48.
Span SpanOf(const Geometry& at, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    // Offsets are linear in every index, so the extremes lie at corners: each pitch takes its
    // last index where it is negative for the lowest byte, and where it is positive for the
    // highest.
    const int64_t unit = UnitSize(at.element);
    int64_t lowest = at.first * unit;
    int64_t highest = lowest;
    // The batch pitch is already in bytes, while the row and pixel pitches count elements. Offset
    // applies the same units, and the two must agree or accesses would leave the span checked
    // here.
    const int64_t steps[] = {at.batchPitch, at.rowPitch * unit, at.pixelPitch * unit, unit};
    const uint32_t extents[] = {n, h, w, c};
    for (size_t axis = 0; axis < 4; ++axis) {
        const int64_t span = steps[axis] * (int64_t{extents[axis]} - 1);
        (span < 0 ? lowest : highest) += span;
    }
    // `highest` is where the last element starts, so one more unit covers its own bytes.
    return {lowest, static_cast<uint64_t>(highest - lowest + unit)};
}

// The host bytes of [address + offset, address + offset + size), or null unless one buffer holds
// them all.
uint8_t* Find(DeviceMemory& memory, uint32_t address, int64_t offset, uint64_t size) {
    // Computed in 64 bits so that a negative offset or an end past 4 GiB shows up in the test
    // below and does not wrap to a valid-looking address.
    const int64_t start = int64_t{address} + offset;
    // An address of 0 counts as unset and is refused whatever the offset. The end may equal 2^32
    // exactly, since it is exclusive.
    if (address == 0 || start <= 0 || start + static_cast<int64_t>(size) > (int64_t{1} << 32)) {
        return nullptr;
    }
    return memory.Translate(static_cast<uint32_t>(start), size);
}

}  // namespace

uint8_t* Access::Bytes(RegFieldId field, uint32_t address, int64_t offset, uint64_t size) const {
    uint8_t* bytes = Find(mMemory, address, offset, size);
    if (bytes == nullptr) {
        mCommand.Fail(field, "accesses memory outside every buffer");
    }
    return bytes;
}

void Access::Moved(RegFieldId field, uint64_t read, uint64_t written) const {
    Moved(mCommand.Get(field), read, written);
}

void Access::Moved(uint32_t address, uint64_t read, uint64_t written) const {
    mMemory.Moved(address, read, written);
}

// Uses the same span and lookup as the TensorBytes constructor, so extents accepted here can then
// be opened without failing the command. The loader's search for the largest readable extent
// depends on that.
bool Access::Holds(const Geometry& at, uint32_t n, uint32_t h, uint32_t w, uint32_t c) const {
    const Span span = SpanOf(at, n, h, w, c);
    return Find(mMemory, at.address, span.lowest, span.size) != nullptr;
}

TensorBytes::TensorBytes(const Access& access, const Geometry& at, uint32_t n, uint32_t h,
                         uint32_t w, uint32_t c)
    : mAccess(access), mAt(at) {
    const Span span = SpanOf(at, n, h, w, c);
    mLowest = span.lowest;
    // Points at the lowest byte of the span, not at element 0, which is why Offset subtracts
    // mLowest.
    mBytes = access.Bytes(at.addressField, at.address, span.lowest, span.size);
}

// Reports the totals of all accesses in one call, so the object's lifetime decides when the
// traffic is counted.
TensorBytes::~TensorBytes() {
    // The lowest byte lies inside the buffer, which the tensor's address may not.
    mAccess.Moved(static_cast<uint32_t>(mAt.address + mLowest), mRead, mWritten);
}

// Gives a byte offset from the start of the span, at least 0 for indices within the extents given
// to the constructor, even with negative pitches.
int64_t TensorBytes::Offset(uint32_t n, uint32_t y, uint32_t x, uint32_t c) const {
    const int64_t elements =
        mAt.first + int64_t{y} * mAt.rowPitch + int64_t{x} * mAt.pixelPitch + c;
    return int64_t{n} * mAt.batchPitch + elements * UnitSize(mAt.element) - mLowest;
}

double TensorBytes::Read(uint32_t n, uint32_t y, uint32_t x, uint32_t c) const {
    // Counts each call, so an element read repeatedly, such as a last row standing in for those
    // below it, is counted each time.
    mRead += UnitSize(mAt.element);
    return DecodeElement(mBytes + Offset(n, y, x, c), mAt.element);
}

void TensorBytes::Write(uint32_t n, uint32_t y, uint32_t x, uint32_t c, double value) const {
    mWritten += UnitSize(mAt.element);
    EncodeElement(mBytes + Offset(n, y, x, c), mAt.element, value);
}

// Each pixel's channels lie one element apart from its channel 0, so the whole tensor is walked a
// pixel at a time and its bytes counted once.
void TensorBytes::ReadAll(Tensor& into) const {
    const uint32_t unit = UnitSize(mAt.element);
    // Values are consumed in the order batch, row, column, channel. The tensor's extents must fit
    // those this object was built with, as nothing here compares them.
    double* value = into.values.data();
    for (uint32_t b = 0; b < into.n; ++b) {
        for (uint32_t y = 0; y < into.h; ++y) {
            for (uint32_t x = 0; x < into.w; ++x) {
                const uint8_t* pixel = mBytes + Offset(b, y, x, 0);
                for (uint32_t c = 0; c < into.c; ++c) {
                    *value++ = DecodeElement(pixel + size_t{c} * unit, mAt.element);
                }
            }
        }
    }
    mRead += into.values.size() * unit;
}

void TensorBytes::WriteAll(const Tensor& from) const {
    const uint32_t unit = UnitSize(mAt.element);
    const double* value = from.values.data();
    for (uint32_t b = 0; b < from.n; ++b) {
        for (uint32_t y = 0; y < from.h; ++y) {
            for (uint32_t x = 0; x < from.w; ++x) {
                uint8_t* pixel = mBytes + Offset(b, y, x, 0);
                for (uint32_t c = 0; c < from.c; ++c) {
                    EncodeElement(pixel + size_t{c} * unit, mAt.element, *value++);
                }
            }
        }
    }
    mWritten += from.values.size() * unit;
}

std::vector<double> Access::ReadVector(RegFieldId field, uint32_t count, Element element) const {
    const uint32_t unit = UnitSize(element);
    const uint8_t* bytes = Bytes(field, 0, uint64_t{count} * unit);
    Moved(field, uint64_t{count} * unit, 0);
    std::vector<double> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = DecodeElement(bytes + size_t{i} * unit, element);
    }
    return values;
}

std::vector<int64_t> Access::ReadIntegers(RegFieldId field, uint32_t count, uint32_t bytes,
                                          bool isSigned) const {
    const uint8_t* data = Bytes(field, 0, uint64_t{count} * bytes);
    Moved(field, uint64_t{count} * bytes, 0);
    std::vector<int64_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t word = 0;
        for (uint32_t b = 0; b < bytes; ++b) {
            // Assembles little-endian words: bytes 0x34, 0x12 become 0x1234. Widening before the
            // shift keeps bytes above the fourth intact.
            word |= uint64_t{data[size_t{i} * bytes + b]} << (8 * b);
        }
        // The sign bit is that of the stored width: a single byte 0xFF is -1 when signed and 255
        // otherwise.
        values[i] = isSigned ? SignExtend(word, 8 * bytes) : static_cast<int64_t>(word);
    }
    return values;
}

std::vector<float> Access::ReadFloats(RegFieldId field, uint32_t count) const {
    // Read unsigned because the words are bit patterns; the narrowing below returns exactly the 32
    // bits stored.
    const std::vector<int64_t> words = ReadIntegers(field, count, 4, false);
    std::vector<float> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = BitsToFloat(static_cast<uint32_t>(words[i]));
    }
    return values;
}

double DecodeElement(const uint8_t* bytes, Element element) {
    switch (element) {
        case Element::UInt8:
            return bytes[0];
        case Element::AsymInt8:
        case Element::Int8:
            return static_cast<double>(SignExtend(bytes[0], 8));
        case Element::Int16:
            return static_cast<double>(SignExtend(bytes[0] | bytes[1] << 8, 16));
        case Element::Half:
            // Half leaves the switch for the return below, which also gives the function a result
            // on every path.
            break;
    }
    return HalfToFloat(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}

void EncodeElement(uint8_t* bytes, Element element, double value) {
    uint16_t bits;
    if (IsHalf(element)) {
        bits = FloatToHalf(value);
    } else {
        // Goes through a signed integer because converting a negative double straight to an
        // unsigned type is undefined. -2 becomes 0xFFFE, whose low byte 0xFE is also the 8-bit
        // form. Fractions are cut off and high bits dropped, so callers round and saturate first.
        bits = static_cast<uint16_t>(static_cast<int64_t>(value));
    }
    bytes[0] = static_cast<uint8_t>(bits);
    // A one-byte element must leave the next byte alone, as it belongs to the neighbouring element
    // or lies past the span.
    if (UnitSize(element) == 2) {
        bytes[1] = static_cast<uint8_t>(bits >> 8);
    }
}

}  // namespace host::zovsys
