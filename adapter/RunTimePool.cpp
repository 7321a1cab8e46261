// Pools: memory objects made reachable from the CPU for the bindings of one execution.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qavren/Qavren.h"
#include "qavren/adapter/Executor.h"
#include "qavren/adapter/Memory.h"
#include "qavren/adapter/Utils.h"
#include "qavren/common/Logging.h"
#include "qavren/platform/HardwareBuffer.h"

namespace qavren::adapter {

RunTimePoolInfo::~RunTimePoolInfo() {
    if (!mInitialized) {
        return;
    }
    if (mBuffer != nullptr) {
        AHardwareBuffer_unlock(mBuffer, nullptr);
    } else {
        ::munmap(mMapping, mMappingSize);
    }
}

int RunTimePoolInfo::InitilizeRuntimeInfo(bool writable) {
    if (mMemory.GetName() == MemoryFd::kName) {
        return MapFd(writable);
    }
    if (mMemory.GetName() == MemoryAHWB::kName) {
        return LockHardwareBuffer();
    }
    QAVREN_LOG(ERROR) << "RunTimePoolInfo(): unsupported memory type";
    return QAVREN_INVALID_ARGUMENT;
}

int RunTimePoolInfo::MapFd(bool writable) {
    const auto& memory = static_cast<const MemoryFd&>(mMemory);
    mSize = memory.GetSize();
    mOffset = memory.GetOffset();
    mMemoryFd = memory.GetFd();
    const int protection = memory.GetProtection();
    const int needed = writable ? PROT_WRITE : PROT_READ;
    if ((protection & needed) == 0) {
        QAVREN_LOG(ERROR) << "Memory of fd " << mMemoryFd << " is not mapped for "
                          << (writable ? "writing" : "reading");
        return QAVREN_INVALID_ARGUMENT;
    }
    // Touching a page past the end of a regular file faults: refuse what the file cannot hold.
    struct stat status {};
    if (::fstat(mMemoryFd, &status) != 0) {
        QAVREN_LOG(ERROR) << "Cannot query fd " << mMemoryFd;
        return QAVREN_INVALID_ARGUMENT;
    }
    if (S_ISREG(status.st_mode) && (mOffset > static_cast<uint64_t>(status.st_size) ||
                                    mSize > static_cast<uint64_t>(status.st_size) - mOffset)) {
        QAVREN_LOG(ERROR) << "The file of fd " << mMemoryFd << " holds " << status.st_size
                          << " bytes, fewer than offset " << mOffset << " and size " << mSize;
        return QAVREN_INVALID_ARGUMENT;
    }
    // The mapping must start on a page: map from the page below and skip the bytes before.
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t below = mOffset % page;
    if (mSize > SIZE_MAX - below) {
        QAVREN_LOG(ERROR) << "Memory of fd " << mMemoryFd << " is too large to map";
        return QAVREN_INVALID_ARGUMENT;
    }
    mMappingSize = mSize + below;
    void* mapping = ::mmap(nullptr, mMappingSize, protection, MAP_SHARED, mMemoryFd,
                           static_cast<off_t>(mOffset - below));
    if (mapping == MAP_FAILED) {
        QAVREN_LOG(ERROR) << "Cannot map " << mSize << " bytes at offset " << mOffset << " of fd "
                          << mMemoryFd;
        return QAVREN_INVALID_ARGUMENT;
    }
    mMapping = mapping;
    mAddress = static_cast<uint8_t*>(mapping) + below;
    if (IsDebugEnabled(kDebugMemory)) {
        QAVREN_LOG(INFO) << "mmap_fd, mSize: " << mSize << ", mOffset: " << mOffset
                         << ", mMemoryFd: " << mMemoryFd;
    }
    mInitialized = true;
    return QAVREN_SUCCESS;
}

int RunTimePoolInfo::LockHardwareBuffer() {
    // The caller's buffer: the pool locks it for the CPU and unlocks it again.
    mBuffer = const_cast<AHardwareBuffer*>(static_cast<const MemoryAHWB&>(mMemory).GetBuffer());
    AHardwareBuffer_Desc desc{};
    AHardwareBuffer_describe(mBuffer, &desc);
    if (desc.format != kAHardwareBufferFormatBlob &&
        desc.format != kAHardwareBufferFormatRgba8888) {
        QAVREN_LOG(ERROR) << "Only support AHARDWAREBUFFER_FORMAT_BLOB & "
                             "AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM currently";
        return QAVREN_OPERATION_FAILED;
    }
    if (IsDebugEnabled(kDebugMemory)) {
        QAVREN_LOG(INFO) << "AWHB, desc.height: " << desc.height << ", desc.width: " << desc.width
                         << ", desc.stride: " << desc.stride;
    }
    if (desc.format == kAHardwareBufferFormatRgba8888 && desc.stride != desc.width) {
        QAVREN_LOG(ERROR)
            << "Only support AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM with stride == width";
        return QAVREN_OPERATION_FAILED;
    }
    void* address = nullptr;
    const int locked = AHardwareBuffer_lock(
        mBuffer, kAHardwareBufferUsageCpuReadOften | kAHardwareBufferUsageCpuWriteOften, -1,
        nullptr, &address);
    if (locked != 0) {
        QAVREN_LOG(ERROR) << "RunTimePoolInfo Can't lock the AHardwareBuffer. Error: " << locked;
        return QAVREN_OPERATION_FAILED;
    }
    mMemoryFd = -1;
    mOffset = 0;
    mAddress = static_cast<uint8_t*>(address);
    mSize = desc.format == kAHardwareBufferFormatBlob ? uint64_t{desc.width}
                                                      : uint64_t{desc.width} * desc.height * 4;
    if (IsDebugEnabled(kDebugMemory)) {
        QAVREN_LOG(INFO) << "hardware_buffer_blob, mSize: " << mSize << ", mOffset: " << mOffset
                         << ", mMemoryFd: " << mMemoryFd;
    }
    mInitialized = true;
    return QAVREN_SUCCESS;
}

}  // namespace qavren::adapter
