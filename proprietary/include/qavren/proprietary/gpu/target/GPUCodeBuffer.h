#pragma once

// The code buffer of a GPU compiled result, written by the GPU target and read by the GPU device.
// All values are little-endian:
//
//   0       u32  B, the offset of the image size word: 16 + 8 x (I + O)
//   4       u32  reserved, 0
//   8       u32  I, the number of inputs
//   12      u32  O, the number of outputs
//   16      8xO  output slots, output j at 16 + 8j
//   16+8xO  8xI  input slots, input i at 16 + 8 x (O + i)
//   B       u32  S, the size of the program image
//   B+4     S    the image, then padding to a multiple of 4 bytes
//
// Each slot receives the 64-bit address of its tensor's buffer through a binding.

#include <cstdint>
#include <optional>
#include <string>

#include "qavren/common/ArrayRef.h"

namespace qavren::dla {
class BindingTable;
}

namespace qavren::gpu {

class GPUCodeBuffer {
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kSlotSize = 8;

    /// B: where the image size word lies behind the slot table.
    static constexpr uint64_t GetSizeWordOffset(uint64_t inputs, uint64_t outputs) {
        return kHeaderSize + kSlotSize * (inputs + outputs);
    }
    /// The size word and the image, padded to a multiple of 4 bytes, behind B.
    static constexpr uint64_t GetBufferSize(uint64_t sizeWordOffset, uint64_t imageSize) {
        return sizeWordOffset + (imageSize + 7) / 4 * 4;
    }
    static constexpr uint32_t GetOutputSlotOffset(uint32_t output) {
        return kHeaderSize + kSlotSize * output;
    }
    static constexpr uint32_t GetInputSlotOffset(uint32_t outputs, uint32_t input) {
        return kHeaderSize + kSlotSize * (outputs + input);
    }

    /// Writes B, S and the image into a buffer of GetBufferSize bytes; the counts and the slots
    /// are written by WriteSlots.
    static void WriteImage(uint8_t* buffer, uint32_t sizeWordOffset, ArrayRef<uint8_t> image);
    /// Writes I and O and clears every slot.
    static void WriteSlots(uint8_t* buffer, uint32_t inputs, uint32_t outputs);

    /// Why `bytes` is no code buffer with a slot binding for each slot in `bindings`; none when it
    /// holds together. Checks every offset and size before it reads behind it.
    static std::optional<std::string> Validate(ArrayRef<uint8_t> bytes,
                                               const dla::BindingTable& bindings);

    /// A view of bytes that Validate accepted; it reads them in place.
    explicit GPUCodeBuffer(const uint8_t* bytes) : mBytes(bytes) {}

    uint32_t GetInputCount() const;
    uint32_t GetOutputCount() const;
    /// What the binding of the slot wrote: the buffer id of the tensor's buffer.
    uint64_t GetInputSlot(uint32_t input) const;
    uint64_t GetOutputSlot(uint32_t output) const;
    ArrayRef<uint8_t> GetImage() const;

private:
    uint32_t ReadWord(uint64_t offset) const;

    const uint8_t* mBytes;
};

}  // namespace qavren::gpu
