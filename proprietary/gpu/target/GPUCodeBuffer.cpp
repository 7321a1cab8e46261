#include "qavren/proprietary/gpu/target/GPUCodeBuffer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qavren/common/Unaligned.h"
#include "qavren/dla/BindingTable.h"

namespace qavren::gpu {
namespace {

constexpr uint64_t kSizeWord = sizeof(uint32_t);

bool HasSlotBinding(const dla::BindingTable& bindings, uint32_t offset) {
    return std::ranges::any_of(bindings.GetBindings(), [offset](const dla::Binding& binding) {
        return binding.mOffset == offset &&
               binding.mAttrs == dla::Binding::Attrs::Plain(dla::Binding::LengthType::k64Bit);
    });
}

}  // namespace

void GPUCodeBuffer::WriteImage(uint8_t* buffer, uint32_t sizeWordOffset, ArrayRef<uint8_t> image) {
    StoreUnaligned<uint32_t>(buffer, sizeWordOffset);
    StoreUnaligned<uint32_t>(buffer + 4, 0);
    StoreUnaligned<uint32_t>(buffer + sizeWordOffset, static_cast<uint32_t>(image.size()));
    std::memcpy(buffer + sizeWordOffset + kSizeWord, image.data(), image.size());
    const uint64_t end = GetBufferSize(sizeWordOffset, image.size());
    const uint64_t used = sizeWordOffset + kSizeWord + image.size();
    std::memset(buffer + used, 0, end - used);
}

void GPUCodeBuffer::WriteSlots(uint8_t* buffer, uint32_t inputs, uint32_t outputs) {
    StoreUnaligned<uint32_t>(buffer + 8, inputs);
    StoreUnaligned<uint32_t>(buffer + 12, outputs);
    std::memset(buffer + kHeaderSize, 0, kSlotSize * (uint64_t{inputs} + outputs));
}

std::optional<std::string> GPUCodeBuffer::Validate(ArrayRef<uint8_t> bytes,
                                                   const dla::BindingTable& bindings) {
    if (bytes.size() < kHeaderSize) {
        return fmt::format("The GPU code buffer of {} bytes has no room for its header.",
                           bytes.size());
    }
    const GPUCodeBuffer buffer(bytes.data());
    const uint64_t sizeWordOffset = buffer.ReadWord(0);
    const uint32_t inputs = buffer.GetInputCount();
    const uint32_t outputs = buffer.GetOutputCount();
    if (sizeWordOffset != GetSizeWordOffset(inputs, outputs)) {
        return fmt::format(
            "The GPU code buffer puts its image size at {}, not behind {} input "
            "and {} output slots.",
            sizeWordOffset, inputs, outputs);
    }
    if (sizeWordOffset + kSizeWord > bytes.size()) {
        return fmt::format("The GPU code buffer of {} bytes ends before its image size at {}.",
                           bytes.size(), sizeWordOffset);
    }
    const uint64_t imageSize = buffer.ReadWord(sizeWordOffset);
    if (sizeWordOffset + kSizeWord + imageSize > bytes.size()) {
        return fmt::format(
            "The GPU program image of {} bytes does not fit its code buffer of {} "
            "bytes.",
            imageSize, bytes.size());
    }
    for (uint32_t slot = 0; slot < inputs + outputs; ++slot) {
        if (!HasSlotBinding(bindings, GetOutputSlotOffset(slot))) {
            return fmt::format("The GPU code buffer slot at {} has no binding.",
                               GetOutputSlotOffset(slot));
        }
    }
    return std::nullopt;
}

uint32_t GPUCodeBuffer::ReadWord(uint64_t offset) const {
    return LoadUnaligned<uint32_t>(mBytes + offset);
}

uint32_t GPUCodeBuffer::GetInputCount() const {
    return ReadWord(8);
}

uint32_t GPUCodeBuffer::GetOutputCount() const {
    return ReadWord(12);
}

uint64_t GPUCodeBuffer::GetInputSlot(uint32_t input) const {
    return LoadUnaligned<uint64_t>(mBytes + GetInputSlotOffset(GetOutputCount(), input));
}

uint64_t GPUCodeBuffer::GetOutputSlot(uint32_t output) const {
    return LoadUnaligned<uint64_t>(mBytes + GetOutputSlotOffset(output));
}

ArrayRef<uint8_t> GPUCodeBuffer::GetImage() const {
    const uint32_t sizeWordOffset = ReadWord(0);
    return {mBytes + sizeWordOffset + kSizeWord, ReadWord(sizeWordOffset)};
}

}  // namespace qavren::gpu
