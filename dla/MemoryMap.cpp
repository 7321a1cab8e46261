#include "qavren/dla/MemoryMap.h"

#include <algorithm>
#include <iterator>

#include "qavren/common/Logging.h"

namespace qavren::dla {

std::string AddressSpaceGroupId::to_string() const {
    switch (mGroupId) {
        case SUBGRAPH:
            return "SUBGRAPH";
        case UNIVERSAL:
            return "UNIVERSAL";
        default:
            return std::to_string(mGroupId);
    }
}

bool TensorInfoPitch::IsValid() const {
    return std::none_of(mStrides.begin(), mStrides.end(),
                        [](uint32_t stride) { return stride == 0; });
}

MemoryObject::MemoryObject(uint64_t id, uint64_t size, uint64_t bufferIndex, qir::DataType dataType,
                           qir::DataType rawDataType, const qir::Dimensions& dims, uint64_t offset)
    : objId(id),
      objSize(size),
      bufferIdx(bufferIndex),
      offsetInBuffer(offset),
      objGraphDimensions(dims),
      objRuntimeDimensions(dims),
      objDataType(dataType),
      objRawDataType(rawDataType) {}

MemoryObject::MemoryObject(uint64_t id, uint64_t size, uint64_t bufferIndex)
    : MemoryObject(id, size, bufferIndex, qir::DataType::Invalid, qir::DataType::Invalid,
                   qir::Dimensions(static_cast<uint32_t>(size)), 0) {}

qir::Pitch MemoryObject::GetTensorPitch() const {
    if (pitch.IsValid()) {
        const ArrayRef<uint32_t> strides = pitch.mStrides.GetDims();
        return {strides[1] / strides[0], strides[2] / strides[1], strides[0]};
    }
    if (objGraphDimensions.GetRank() == 4) {
        using Index = qir::Dimensions::Index;
        return {objGraphDimensions[Index::W], objGraphDimensions[Index::H],
                objGraphDimensions[Index::C]};
    }
    return {};
}

MemoryMap::BufferInfo::BufferInfo(uint32_t id, uint64_t targetSize, BufferType bufferType,
                                  MemoryType memoryAffinity, AddressSpaceGroupId addrGroupId,
                                  bool alwaysRebind, uint64_t handle)
    : id(id),
      targetSize(targetSize),
      bufferType(bufferType),
      memoryAffinity(memoryAffinity),
      addrGroupId(addrGroupId),
      alwaysRebind(alwaysRebind),
      handle(handle),
      allocated(handle != kNoHandle) {}

MemoryMap::ObjectInfo::ObjectInfo(uint64_t size, qir::Dimensions dims, qir::DataType dataType,
                                  qir::DataType rawDataType, TensorInfoPitch pitch,
                                  uint32_t bufferId, uint64_t offset)
    : size(size),
      offset(offset),
      dims(std::move(dims)),
      pitch(std::move(pitch)),
      bufferId(bufferId),
      dataType(dataType),
      rawDataType(rawDataType) {}

bool MemoryMap::Organize(const std::map<uint64_t, ObjectInfo>& objects,
                         ArrayRef<BufferInfo> buffers) {
    mBufferMap.assign(buffers.begin(), buffers.end());
    std::sort(mBufferMap.begin(), mBufferMap.end());

    mObjectMap.clear();
    mObjectMap.reserve(objects.size());
    for (const auto& [id, info] : objects) {
        BufferInfo key;
        key.id = info.bufferId;
        const auto buffer = std::lower_bound(mBufferMap.begin(), mBufferMap.end(), key);
        if (buffer == mBufferMap.end() || buffer->id != info.bufferId) {
            QAVREN_LOG(ERROR) << "Object " << id << " lies in buffer " << info.bufferId
                              << ", which the memory map does not have";
            mBufferMap.clear();
            mObjectMap.clear();
            mReady = false;
            return false;
        }
        MemoryObject& object = mObjectMap.emplace_back(
            id, info.size, static_cast<uint64_t>(buffer - mBufferMap.begin()), info.dataType,
            info.rawDataType, info.dims, info.offset);
        object.pitch = info.pitch;
    }
    mReady = true;
    return true;
}

const MemoryObject* MemoryMap::QueryObject(uint64_t objectId) const {
    const auto found = std::ranges::lower_bound(mObjectMap, objectId, {}, &MemoryObject::objId);
    return found != mObjectMap.end() && found->objId == objectId ? &*found : nullptr;
}

MemoryObject* MemoryMap::QueryObject(uint64_t objectId) {
    return const_cast<MemoryObject*>(std::as_const(*this).QueryObject(objectId));
}

const MemoryMap::BufferInfo* MemoryMap::QueryBufferInfo(uint64_t objectId) const {
    const MemoryObject* object = QueryObject(objectId);
    return object == nullptr ? nullptr : &mBufferMap[object->bufferIdx];
}

MemoryMap::BufferInfo* MemoryMap::QueryBufferInfo(uint64_t objectId) {
    return const_cast<BufferInfo*>(std::as_const(*this).QueryBufferInfo(objectId));
}

std::optional<size_t> MemoryMap::GetBufferIndex(uint32_t bufferId) const {
    const auto found =
        std::find_if(mBufferMap.begin(), mBufferMap.end(),
                     [&](const BufferInfo& buffer) { return buffer.id == bufferId; });
    if (found == mBufferMap.end()) {
        return std::nullopt;
    }
    return static_cast<size_t>(found - mBufferMap.begin());
}

uint32_t MemoryMap::NextBufferId() const {
    uint32_t largest = 0;
    for (const BufferInfo& buffer : mBufferMap) {
        largest = std::max(largest, buffer.id);
    }
    return largest + 1;
}

uint32_t MemoryMap::AddBuffer(uint64_t targetSize, BufferType bufferType, MemoryType memoryType,
                              AddressSpaceGroupId group, uint64_t handle, bool alwaysRebind) {
    const uint32_t id = NextBufferId();
    mBufferMap.emplace_back(id, targetSize, bufferType, memoryType, group, alwaysRebind, handle);
    return id;
}

std::optional<uint64_t> MemoryMap::AddObject(uint64_t size, uint32_t bufferId) {
    const std::optional<size_t> position = GetBufferIndex(bufferId);
    if (!position) {
        return std::nullopt;
    }
    const uint64_t id = mObjectMap.empty() ? 1 : mObjectMap.back().objId + 1;
    mObjectMap.emplace_back(id, size, *position);
    return id;
}

bool MemoryMap::RemoveBuffer(uint32_t bufferId) {
    const std::optional<size_t> position = GetBufferIndex(bufferId);
    if (!position) {
        return false;
    }
    const bool occupied =
        std::any_of(mObjectMap.begin(), mObjectMap.end(),
                    [&](const MemoryObject& object) { return object.bufferIdx == *position; });
    if (occupied) {
        return false;
    }
    mBufferMap.erase(mBufferMap.begin() + static_cast<ptrdiff_t>(*position));
    for (MemoryObject& object : mObjectMap) {
        if (object.bufferIdx > *position) {
            --object.bufferIdx;
        }
    }
    return true;
}

std::optional<MemoryObject> MemoryMap::RemoveObject(uint64_t objectId) {
    const auto found =
        std::find_if(mObjectMap.begin(), mObjectMap.end(),
                     [&](const MemoryObject& object) { return object.objId == objectId; });
    if (found == mObjectMap.end()) {
        return std::nullopt;
    }
    MemoryObject removed = std::move(*found);
    mObjectMap.erase(found);
    return removed;
}

bool MemoryMap::UseBufferForObject(uint32_t bufferId, uint64_t objectId) {
    MemoryObject* object = QueryObject(objectId);
    const std::optional<size_t> position = GetBufferIndex(bufferId);
    if (object == nullptr || !position) {
        return false;
    }
    object->bufferIdx = *position;
    return true;
}

bool MemoryMap::MapCodeObjToHandle(uint64_t objectId, uint64_t size, uint64_t handle) {
    if (QueryObject(objectId) != nullptr) {
        return false;
    }
    uint32_t id = static_cast<uint32_t>(mBufferMap.size());
    if (GetBufferIndex(id)) {
        id = NextBufferId();
    }
    mBufferMap.emplace_back(id, size, BufferType::Code, MemoryType::DRAM,
                            AddressSpaceGroupId{AddressSpaceGroupId::UNIVERSAL}, true, handle);
    MemoryObject object(objectId, size, mBufferMap.size() - 1);
    mObjectMap.insert(std::upper_bound(mObjectMap.begin(), mObjectMap.end(), object),
                      std::move(object));
    return true;
}

bool MemoryMap::HasDynamicShape() const {
    return std::any_of(mObjectMap.begin(), mObjectMap.end(), [](const MemoryObject& object) {
        return object.objGraphDimensions.IsDynamic();
    });
}

void MemoryMap::RewriteIOType(qir::DataType from, qir::DataType to) {
    for (MemoryObject& object : mObjectMap) {
        const BufferType type = mBufferMap[object.bufferIdx].bufferType;
        const bool isIO = type == BufferType::Input || type == BufferType::Output;
        if (isIO && object.objDataType == from) {
            object.objDataType = to;
        }
    }
}

void MemoryMap::RewriteFp32To16() {
    RewriteIOType(qir::DataType::Float32, qir::DataType::Float16);
}

void MemoryMap::RewriteFp16To32() {
    RewriteIOType(qir::DataType::Float16, qir::DataType::Float32);
}

}  // namespace qavren::dla
