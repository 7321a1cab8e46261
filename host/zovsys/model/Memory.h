#pragma once

// Bounds-checked access to the device address space on behalf of one command: every read and
// write goes through here and refuses the command, naming the address register, when it leaves
// every buffer.

#include "host/zovsys/model/Command.h"
#include "host/zovsys/model/Model.h"
#include "host/zovsys/model/Tensor.h"

#include <cstdint>
#include <vector>

namespace host::zovsys {

/// Where element (n, y, x, c) of a tensor lies: address + n * batchPitch bytes +
/// (first + y * rowPitch + x * pixelPitch + c) elements. Pitches may be negative.
struct Geometry {
    RegFieldId addressField = RegFieldId::InputActiAddr;
    uint32_t address = 0;
    int64_t batchPitch = 0;
    int64_t rowPitch = 0;
    int64_t pixelPitch = 0;
    int64_t first = 0;
    Element element = Element::UInt8;
};

class Access {
public:
    Access(DeviceMemory& memory, const Command& command) : mMemory(memory), mCommand(command) {}

    const Command& GetCommand() const { return mCommand; }

    /// The host bytes of `size` bytes at `offset` past the address held in `field`.
    uint8_t* Bytes(RegFieldId field, int64_t offset, uint64_t size) const;
    uint8_t* Bytes(RegFieldId field, uint32_t address, int64_t offset, uint64_t size) const;
    /// Reports `read` bytes read and `written` bytes written from the address held in `field`.
    void Moved(RegFieldId field, uint64_t read, uint64_t written) const;
    void Moved(uint32_t address, uint64_t read, uint64_t written) const;

    /// `count` elements of `element` stored densely from the address in `field`.
    std::vector<double> ReadVector(RegFieldId field, uint32_t count, Element element) const;
    /// `count` little-endian integers of `bytes` bytes each, signed or not.
    std::vector<int64_t> ReadIntegers(RegFieldId field, uint32_t count, uint32_t bytes,
                                      bool isSigned) const;
    std::vector<float> ReadFloats(RegFieldId field, uint32_t count) const;

    /// Whether every element of a tensor of the given extents lies inside one buffer.
    bool Holds(const Geometry& at, uint32_t n, uint32_t h, uint32_t w, uint32_t c) const;

private:
    DeviceMemory& mMemory;
    const Command& mCommand;
};

/// The bytes of a whole tensor, bounds-checked and translated once: every element of the extents
/// given lies inside one buffer.
class TensorBytes {
public:
    TensorBytes(const Access& access, const Geometry& at, uint32_t n, uint32_t h, uint32_t w,
                uint32_t c);
    /// Reports the bytes of the elements read and written.
    ~TensorBytes();
    TensorBytes(const TensorBytes&) = delete;
    TensorBytes& operator=(const TensorBytes&) = delete;

    double Read(uint32_t n, uint32_t y, uint32_t x, uint32_t c) const;
    void Write(uint32_t n, uint32_t y, uint32_t x, uint32_t c, double value) const;
    /// Reads every element of `into`'s extents into it.
    void ReadAll(Tensor& into) const;
    /// Writes every element of `from`.
    void WriteAll(const Tensor& from) const;

private:
    int64_t Offset(uint32_t n, uint32_t y, uint32_t x, uint32_t c) const;

    const Access& mAccess;
    Geometry mAt;
    int64_t mLowest = 0;
    uint8_t* mBytes = nullptr;
    mutable uint64_t mRead = 0;
    mutable uint64_t mWritten = 0;
};

double DecodeElement(const uint8_t* bytes, Element element);
void EncodeElement(uint8_t* bytes, Element element, double value);

}  // namespace host::zovsys
