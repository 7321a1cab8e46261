#include "qavren/dla/BindingTable.h"

#include <algorithm>

#include "qavren/common/Logging.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/qir/Tensor.h"

namespace qavren::dla {
namespace {

constexpr uint8_t kMaxLengthType = 3;

/// The `width` lowest bits; all 64 for a width of 0 or 64 and more.
uint64_t LowMask(uint8_t width) {
    return width == 0 || width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

uint64_t LoadLittleEndian(const uint8_t* field, uint64_t byteCount) {
    uint64_t value = 0;
    for (uint64_t index = 0; index < byteCount; ++index) {
        value |= uint64_t{field[index]} << (8 * index);
    }
    return value;
}

void StoreLittleEndian(uint8_t* field, uint64_t byteCount, uint64_t value) {
    for (uint64_t index = 0; index < byteCount; ++index) {
        field[index] = static_cast<uint8_t>(value >> (8 * index));
    }
}

/// The address bits that the bit-field form moves into place, before they meet the field.
uint64_t PlaceBitField(const Binding::Attrs& attrs, uint64_t value) {
    const uint8_t position = attrs.GetSourcePosition();
    uint64_t bits = value & (LowMask(attrs.GetSourceWidth()) << (position % 64));
    const uint8_t shift = attrs.GetShift() % 64;
    bits = attrs.IsShiftLeft() ? bits << shift : bits >> shift;
    const auto move = static_cast<int8_t>(position - attrs.GetDestinationPosition());
    return move > 0 ? bits >> (move % 64) : bits << ((-move) % 64);
}

}  // namespace

Binding::Attrs Binding::Attrs::Plain(LengthType length) {
    const auto type = static_cast<uint64_t>(length);
    const uint64_t bits = 8u << type;
    return {type | bits << 24 | bits << 40};
}

Binding::Attrs Binding::Attrs::BitField(LengthType length, uint8_t shift, bool shiftLeft,
                                        uint8_t position, uint8_t width,
                                        uint8_t destinationPosition, uint8_t destinationWidth) {
    return {static_cast<uint64_t>(length) | uint64_t{1} << 4 | uint64_t{shift & 0x7Fu} << 8 |
            uint64_t{shiftLeft} << 15 | uint64_t{position} << 16 | uint64_t{width} << 24 |
            uint64_t{destinationPosition} << 32 | uint64_t{destinationWidth} << 40};
}

void BindingTable::Append(const Binding& binding) {
    mBindings.push_back(binding);
    ++mNumPending;
}

void BindingTable::AddBinding(uint32_t offset, uint64_t objectId, Binding::LengthType length,
                              int32_t offsetInObject) {
    Append({offset, offsetInObject, objectId, Binding::Attrs::Plain(length)});
}

void BindingTable::AddBinding(uint32_t base, uint32_t offset, const qir::Tensor& tensor,
                              Binding::LengthType length, int32_t offsetInObject) {
    AddBinding(base + offset, tensor.GetId(), length, offsetInObject);
}

void BindingTable::AddBinding(uint32_t offset, uint64_t objectId, int32_t offsetInObject,
                              Binding::Attrs attrs) {
    Append({offset, offsetInObject, objectId, attrs});
}

void BindingTable::Patch(void* code, uint64_t size, const Binding& binding, uint64_t address) {
    const uint8_t length = binding.mAttrs.GetLengthType();
    if (length > kMaxLengthType) {
        return;
    }
    const uint64_t byteCount = uint64_t{1} << length;
    if (binding.mOffset > size || size - binding.mOffset < byteCount) {
        return;
    }
    uint8_t* const field = static_cast<uint8_t*>(code) + binding.mOffset;
    const uint64_t value = address + static_cast<uint64_t>(int64_t{binding.mOffsetInObject});
    if (!binding.mAttrs.IsBitField()) {
        StoreLittleEndian(field, byteCount, value);
        return;
    }
    const uint8_t destination = binding.mAttrs.GetDestinationPosition() % 64;
    const uint64_t cleared = LowMask(binding.mAttrs.GetDestinationWidth()) << destination;
    const uint64_t word = LoadLittleEndian(field, byteCount) & ~cleared;
    StoreLittleEndian(field, byteCount, word | PlaceBitField(binding.mAttrs, value));
}

void BindingTable::Bind(void* code, uint64_t size, const MemoryMap& memoryMap,
                        const DeviceMemoryManager& memoryManager) {
    const auto pendingEnd = mBindings.begin() + static_cast<ptrdiff_t>(mNumPending);
    // Bindings that must stay pending go to the front, in their order.
    const auto staying = [&](const Binding& binding) {
        const MemoryMap::BufferInfo* buffer = memoryMap.QueryBufferInfo(binding.mObjId);
        return buffer == nullptr || buffer->alwaysRebind || !buffer->allocated;
    };
    uint64_t stayCount = 0;
    for (auto entry = mBindings.begin(); entry != pendingEnd; ++entry) {
        if (staying(*entry)) {
            std::iter_swap(entry, mBindings.begin() + static_cast<ptrdiff_t>(stayCount));
            ++stayCount;
        }
    }
    // One search finds both the object's offset and its buffer.
    for (auto entry = mBindings.begin(); entry != pendingEnd; ++entry) {
        const MemoryObject* object = memoryMap.QueryObject(entry->mObjId);
        if (object == nullptr) {
            continue;
        }
        const MemoryMap::BufferInfo& buffer = memoryMap.GetBuffers()[object->bufferIdx];
        if (!buffer.allocated) {
            continue;
        }
        const uint64_t address =
            memoryManager.GetDevBufferRef(buffer.handle) + object->offsetInBuffer;
        Patch(code, size, *entry, address);
    }
    mNumPending = stayCount;
}

void BindingTable::Bind(void* code, uint64_t size, const Resolver& resolver) const {
    for (const Binding& binding : mBindings) {
        if (const std::optional<uint64_t> address = resolver(binding)) {
            Patch(code, size, binding, *address);
        }
    }
}

bool BindingTable::VerifyAgainstMemoryMap(const MemoryMap& memoryMap) const {
    for (const Binding& binding : mBindings) {
        if (memoryMap.QueryObject(binding.mObjId) == nullptr) {
            QAVREN_LOG(ERROR) << "Bound tensors are not added into MemoryMap.";
            return false;
        }
    }
    return true;
}

size_t BindingTable::RemoveBindingsIf(const std::function<bool(const Binding&)>& predicate) {
    size_t kept = 0;
    uint64_t removedPending = 0;
    for (size_t index = 0; index < mBindings.size(); ++index) {
        if (!predicate(mBindings[index])) {
            mBindings[kept++] = mBindings[index];
        } else if (index < mNumPending) {
            ++removedPending;
        }
    }
    const size_t removed = mBindings.size() - kept;
    mBindings.resize(kept);
    mNumPending -= removedPending;
    return removed;
}

}  // namespace qavren::dla
