#pragma once

// The buffers and objects of one compiled result. The buffer mapper decides every placement; the
// map stores the decision, keeps it sorted and answers queries about it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/common/Geometry.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Shape.h"

namespace freezer {
template <typename T>
struct Reflection;
}

namespace qavren::compiler {
class CompilerOptions;
}

namespace qavren::dla {

/// The address-space group of a buffer: buffers of one group share device addresses.
struct AddressSpaceGroupId {
    static constexpr uint8_t SUBGRAPH = 254;
    static constexpr uint8_t UNIVERSAL = 255;

    /// "SUBGRAPH", "UNIVERSAL", or the decimal number.
    std::string to_string() const;

    bool operator==(const AddressSpaceGroupId&) const = default;

    uint8_t mGroupId = UNIVERSAL;
};

/// The three strides of a stored layout, held in the order z, x, y.
struct TensorInfoPitch {
    TensorInfoPitch() : mStrides{0, 0, 0} {}
    TensorInfoPitch(uint32_t x, uint32_t y, uint32_t z) : mStrides{z, x, y} {}
    /// Width, height and channel as x, y and z: the strides are stored channel, width, height.
    explicit TensorInfoPitch(const NNCube& cube)
        : TensorInfoPitch(cube.width, cube.height, cube.channel) {}

    /// No stride is zero.
    bool IsValid() const;

    qir::Dimensions mStrides;
};

/// One tensor, code block or constant, placed at an offset in one buffer of its map.
struct MemoryObject {
    MemoryObject() = default;
    MemoryObject(uint64_t id, uint64_t size, uint64_t bufferIndex, qir::DataType dataType,
                 qir::DataType rawDataType, const qir::Dimensions& dims, uint64_t offset);
    /// A block of bytes at offset 0, of one extent: the size truncated to 32 bits.
    MemoryObject(uint64_t id, uint64_t size, uint64_t bufferIndex);

    qir::BasicShape GetGraphShape() const { return {objDataType, objGraphDimensions}; }
    qir::BasicShape GetRuntimeShape() const { return {objDataType, objRuntimeDimensions}; }

    /// From the strides when none is zero (width s1 / s0, height s2 / s1, channel s0), else from
    /// four graph extents (N, H, W, C), else all zero.
    qir::Pitch GetTensorPitch() const;

    bool operator<(const MemoryObject& other) const { return objId < other.objId; }

    uint64_t objId = 0;
    uint64_t objSize = 0;
    /// A position in the buffer table, not a buffer id.
    uint64_t bufferIdx = 0;
    uint64_t offsetInBuffer = 0;
    TensorInfoPitch pitch;
    /// Extents known at compile time; Dimensions::kDynamic marks a dynamic one.
    qir::Dimensions objGraphDimensions;
    /// Extents of the current inference.
    qir::Dimensions objRuntimeDimensions;
    qir::DataType objDataType = qir::DataType::Invalid;
    qir::DataType objRawDataType = qir::DataType::Invalid;
};

class MemoryMap {
public:
    enum class BufferType : uint8_t {
        Unknown = 0,
        Input = 1,
        Output = 2,
        Temporary = 3,
        Static = 4,
        Code = 5,
    };

    enum class MemoryType : uint8_t {
        UNKNOWN = 0,
        L1 = 1,
        L2 = 2,
        DRAM = 3,
    };

    static constexpr std::array<std::string_view, 6> kBufferTypeStrings = {
        "Unknown", "Input", "Output", "Temporary", "Static", "Code"};
    static constexpr std::array<std::string_view, 4> kMemoryTypeStrings = {"UNKNOWN", "L1", "L2",
                                                                           "DRAM"};

    static constexpr uint64_t kNoHandle = ~uint64_t{0};

    /// One buffer. `handle` and `allocated` belong to the run time and are not stored.
    struct BufferInfo {
        /// The neutral record, also the search key.
        BufferInfo() = default;
        /// Allocated exactly when the handle is not kNoHandle.
        BufferInfo(uint32_t id, uint64_t targetSize, BufferType bufferType,
                   MemoryType memoryAffinity, AddressSpaceGroupId addrGroupId, bool alwaysRebind,
                   uint64_t handle);

        bool operator<(const BufferInfo& other) const { return id < other.id; }
        bool operator==(const BufferInfo& other) const { return id == other.id; }

        uint32_t id = 0;
        uint64_t targetSize = 0;
        BufferType bufferType = BufferType::Unknown;
        MemoryType memoryAffinity = MemoryType::UNKNOWN;
        AddressSpaceGroupId addrGroupId;
        /// Bindings into this buffer are patched again at every bind.
        bool alwaysRebind = false;
        uint64_t handle = kNoHandle;
        bool allocated = false;
    };

    /// The buffer mapper's description of one object, for Organize.
    struct ObjectInfo {
        ObjectInfo(uint64_t size, qir::Dimensions dims, qir::DataType dataType,
                   qir::DataType rawDataType, TensorInfoPitch pitch, uint32_t bufferId,
                   uint64_t offset);

        uint64_t size;
        uint64_t offset;
        qir::Dimensions dims;
        TensorInfoPitch pitch;
        uint32_t bufferId;
        qir::DataType dataType;
        qir::DataType rawDataType;
    };

    /// Replaces the map by the buffers sorted by id and the objects in id order, and marks it
    /// ready. False, with an ERROR and the map left empty, when an object names a buffer id that
    /// is not among the buffers.
    bool Organize(const std::map<uint64_t, ObjectInfo>& objects, ArrayRef<BufferInfo> buffers);

    /// The object with that id, or null.
    const MemoryObject* QueryObject(uint64_t objectId) const;
    MemoryObject* QueryObject(uint64_t objectId);

    /// The buffer that holds the object, or null when there is no such object.
    const BufferInfo* QueryBufferInfo(uint64_t objectId) const;
    BufferInfo* QueryBufferInfo(uint64_t objectId);

    /// The position of the buffer with that id in the buffer table.
    std::optional<size_t> GetBufferIndex(uint32_t bufferId) const;

    /// Appends a buffer with the largest id plus 1 (1 in an empty map) and returns that id.
    uint32_t AddBuffer(uint64_t targetSize, BufferType bufferType, MemoryType memoryType,
                       AddressSpaceGroupId group, uint64_t handle, bool alwaysRebind);

    /// Appends an object with the largest object id plus 1 (1 in an empty map) in the buffer of
    /// that id and returns its id; none, and nothing changes, without such a buffer.
    std::optional<uint64_t> AddObject(uint64_t size, uint32_t bufferId);

    /// Removes an empty buffer and renumbers the buffer positions of the objects behind it.
    /// False when there is no such buffer or an object lies in it.
    bool RemoveBuffer(uint32_t bufferId);

    std::optional<MemoryObject> RemoveObject(uint64_t objectId);

    /// Moves the object to the buffer of that id, at the same offset. False, and nothing changes,
    /// when either is missing.
    bool UseBufferForObject(uint32_t bufferId, uint64_t objectId);

    /// Registers a code block that is already allocated: a Code buffer in DRAM of the universal
    /// group, always rebound, holding one object. The buffer's id is the number of buffers, or
    /// the largest id plus 1 when that number is taken. False, and nothing changes, when an
    /// object already has that id.
    bool MapCodeObjToHandle(uint64_t objectId, uint64_t size, uint64_t handle);

    /// Any object's graph dimensions hold a dynamic extent.
    bool HasDynamicShape() const;

    /// Float32 objects in Input and Output buffers become Float16; raw types and sizes stay.
    void RewriteFp32To16();
    /// Float16 objects in Input and Output buffers become Float32; raw types and sizes stay.
    void RewriteFp16To32();

    /// The on-chip memory sizes of the options, then the sizes of the buffers and, in
    /// parentheses, of their objects, by buffer type and memory type.
    std::string BufferSummary(const compiler::CompilerOptions& options) const;

    const std::vector<BufferInfo>& GetBuffers() const { return mBufferMap; }
    /// For the run time, which records handles; ids stay as they are.
    std::vector<BufferInfo>& GetBuffers() { return mBufferMap; }
    /// Ascending by object id.
    const std::vector<MemoryObject>& GetObjects() const { return mObjectMap; }
    bool IsReady() const { return mReady; }

private:
    friend struct freezer::Reflection<MemoryMap>;

    void RewriteIOType(qir::DataType from, qir::DataType to);
    uint32_t NextBufferId() const;

    std::vector<BufferInfo> mBufferMap;
    std::vector<MemoryObject> mObjectMap;
    bool mReady = false;
};

}  // namespace qavren::dla
