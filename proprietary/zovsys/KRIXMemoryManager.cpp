#include "qavren/proprietary/zovsys/KRIXMemoryManager.h"

#include <algorithm>
#include <cstring>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"

namespace qavren::platforms::zovsys {

FrontendBufferHandle FrontendBufferHandle::DmaBuf(int fd, uint32_t offset, uint64_t size) {
    return {kDmaBufMagic, kDmaBufKind, 0, size,
            static_cast<uint32_t>(fd) | (uint64_t{offset} << 32)};
}

FrontendBufferHandle FrontendBufferHandle::DeviceBuffer(uint64_t deviceAddress, uint64_t size) {
    return {kDeviceBufferMagic, kDmaBufKind, 0, size, deviceAddress};
}

FrontendBufferHandle FrontendBufferHandle::Read(const void* bytes) {
    FrontendBufferHandle handle;
    std::memcpy(&handle, bytes, kBytes);
    return handle;
}

}  // namespace qavren::platforms::zovsys

namespace qavren::platforms::krix_linux::V1_X {
namespace {

using BufferType = dla::MemoryMap::BufferType;
using MemoryType = dla::MemoryMap::MemoryType;
using zovsys::FrontendBufferHandle;
using zovsys::V1_0::ZOVSYSAllocator;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kStaticAlignment = 256;
constexpr uint32_t kImportAlignment = 16;

}  // namespace

KRIXMemoryManager::KRIXMemoryManager(const DeviceOptions& options)
    : IONImportableDMM(util::GetTypeName<KRIXMemoryManager>(), options), mAllocator(true) {
    mBufferTypes.max_load_factor(1.0f);
    mDeferredSizes.max_load_factor(1.0f);
    mOverrides.max_load_factor(1.0f);
}

KRIXMemoryManager::~KRIXMemoryManager() {
    mOverrides.clear();
}

uint64_t KRIXMemoryManager::Allocate(uint64_t size, BufferType bufferType, MemoryType memoryType,
                                     const dla::CompiledResult*) {
    const bool suppressed = (bufferType == BufferType::Input && GetOptions().IsInputSuppressed()) ||
                            (bufferType == BufferType::Output && GetOptions().IsOutputSuppressed());
    if (suppressed || bufferType == BufferType::Static) {
        const uint64_t id = mAllocator.Register();
        mBufferTypes.emplace(id, bufferType);
        if (suppressed) {
            mDeferredSizes.emplace(id, size);
        } else {
            mPendingStatics.push_back({id, size, bufferType, memoryType});
        }
        return id;
    }
    if (memoryType == MemoryType::DRAM) {
        size = AlignUp(size, kPage);
    }
    uint64_t alignment = 0;
    switch (bufferType) {
        case BufferType::Input:
        case BufferType::Output:
        case BufferType::Temporary:
        case BufferType::Static:
            alignment = 256;
            break;
        case BufferType::Code:
            alignment = 64;
            break;
        default:
            QAVREN_LOG(FATAL) << "Unknown buffer type";
    }
    if (!Reserve(size)) {
        return ZOVSYSAllocator::kInvalidId;
    }
    const uint64_t id = mAllocator.Alloc(size, alignment, memoryType == MemoryType::L1,
                                         bufferType == BufferType::Output);
    if (id == ZOVSYSAllocator::kInvalidId) {
        Release(size);
        return id;
    }
    mBufferTypes.emplace(id, bufferType);
    mHostByDevRef[mAllocator.GetDevRef(id)] = mAllocator.GetHostAddr(id);
    return id;
}

std::vector<uint64_t> KRIXMemoryManager::LayOutStatics(uint64_t& blockSize) {
    zovsys::SimpleLinearAllocator layout(~uint64_t{0});
    std::vector<uint64_t> offsets;
    for (const AllocRec& record : mPendingStatics) {
        offsets.push_back(*layout.Allocate(record.size, kStaticAlignment));
    }
    blockSize = AlignUp(layout.GetUsed(), kPage);
    return offsets;
}

bool KRIXMemoryManager::AreAllStaticBuffersReady() {
    uint64_t blockSize = 0;
    const std::vector<uint64_t> offsets = LayOutStatics(blockSize);
    const std::vector<AllocRec> statics = std::move(mPendingStatics);
    mPendingStatics.clear();
    if (blockSize == 0) {
        return true;
    }
    if (!Reserve(blockSize)) {
        return false;
    }
    const uint64_t block = mAllocator.Alloc(blockSize, kPage, false, false);
    if (block == ZOVSYSAllocator::kInvalidId) {
        Release(blockSize);
        return false;
    }
    uint8_t* host = mAllocator.GetHostAddr(block);
    const uint32_t device = mAllocator.GetDevRef(block);
    for (size_t i = 0; i < statics.size(); ++i) {
        mAllocator.AllocSubBuf(statics[i].id, host, device, offsets[i]);
        mHostByDevRef[device + offsets[i]] = host + offsets[i];
    }
    mStaticBlockIds.push_back(block);
    return true;
}

bool KRIXMemoryManager::ReuseBuffer(DeviceMemoryManager& other, ArrayRef<uint64_t>) {
    uint64_t blockSize = 0;
    const std::vector<uint64_t> offsets = LayOutStatics(blockSize);
    const std::vector<AllocRec> statics = std::move(mPendingStatics);
    mPendingStatics.clear();
    if (blockSize == 0) {
        return true;
    }
    const uint64_t block = mAllocator.Register();
    mBufferTypes.emplace(block, BufferType::Static);
    // Both managers registered the same buffers in the same order: the block has this id there.
    auto* source = dynamic_cast<KRIXMemoryManager*>(&other);
    if (source == nullptr ||
        std::find(source->mStaticBlockIds.begin(), source->mStaticBlockIds.end(), block) ==
            source->mStaticBlockIds.end()) {
        QAVREN_LOG(ERROR) << "The static data to share is not in block " << block;
        return false;
    }
    const FrontendBufferHandle handle =
        FrontendBufferHandle::DmaBuf(source->GetIONFd(block), 0, blockSize);
    if (!HintFrontendBuffer(block, source->GetHostPtr(block), &handle, sizeof(handle))) {
        return false;
    }
    const auto found = mOverrides.find(block);
    if (found == mOverrides.end()) {
        QAVREN_LOG(ERROR) << "The shared static block cannot be addressed";
        return false;
    }
    uint8_t* host = found->second->GetHostPtr();
    const uint32_t device = found->second->GetMVA();
    for (size_t i = 0; i < statics.size(); ++i) {
        mAllocator.AllocSubBuf(statics[i].id, host, device, offsets[i]);
        mHostByDevRef[device + offsets[i]] = host + offsets[i];
    }
    mStaticBlockIds.push_back(block);
    return true;
}

bool KRIXMemoryManager::HintFrontendBuffer(uint64_t bufferId, const void* userPointer,
                                           const void* userHandle, uint64_t size) {
    auto* pointer = static_cast<uint8_t*>(const_cast<void*>(userPointer));
    if (userHandle != nullptr && size == FrontendBufferHandle::kBytes) {
        const FrontendBufferHandle handle = FrontendBufferHandle::Read(userHandle);
        if (handle.magic == FrontendBufferHandle::kDeviceBufferMagic) {
            DropOverride(bufferId);
            mOverrides[bufferId] =
                std::make_unique<zovsys::V1_0::EDMATransitOverride>(handle.location);
            mHostByDevRef[static_cast<uint32_t>(handle.location)] = pointer;
            return true;
        }
        if (handle.magic == FrontendBufferHandle::kDmaBufMagic &&
            handle.kind == FrontendBufferHandle::kDmaBufKind) {
            DropOverride(bufferId);
            auto imported = std::make_unique<zovsys::V1_0::IONBufferOverride>(
                mAllocator, handle.GetFd(), handle.GetOffset(), static_cast<uint32_t>(handle.size));
            if (!imported->IsImported()) {
                QAVREN_LOG(ERROR) << "ZOVSys imports ION buffer fd = " << handle.GetFd()
                                  << " failed";
                return false;
            }
            if (!IsMultipleOf(imported->GetMVA(), kImportAlignment)) {
                QAVREN_LOG(WARNING) << "ION buffer fd = " << handle.GetFd() << " is not aligned to "
                                    << kImportAlignment;
                // The runtime copies through the manager's own buffer instead.
                return pointer != nullptr && GetHostPtr(bufferId) != nullptr;
            }
            mHostByDevRef[imported->GetMVA()] = pointer;
            mOverrides[bufferId] = std::move(imported);
            return true;
        }
    }
    if (!IsCode(bufferId)) {
        DropOverride(bufferId);
        BackDeferredSlot(bufferId);
        return true;
    }
    if (pointer != nullptr && !mOverrides.contains(bufferId)) {
        mOverrides[bufferId] = std::make_unique<zovsys::V1_0::CodeBufferOverride>(pointer);
    }
    return true;
}

void KRIXMemoryManager::DropOverride(uint64_t bufferId) {
    const auto found = mOverrides.find(bufferId);
    if (found == mOverrides.end()) {
        return;
    }
    // A code buffer's override names host memory only.
    if (!IsCode(bufferId)) {
        mHostByDevRef.erase(found->second->GetMVA());
    }
    mOverrides.erase(found);
}

void KRIXMemoryManager::BackDeferredSlot(uint64_t bufferId) const {
    const auto found = mDeferredSizes.find(bufferId);
    if (found == mDeferredSizes.end() || mOverrides.contains(bufferId)) {
        return;
    }
    const uint64_t size = AlignUp(found->second, kPage);
    const bool output = mBufferTypes.at(bufferId) == BufferType::Output;
    auto& self = const_cast<KRIXMemoryManager&>(*this);
    if (!self.Reserve(size)) {
        return;
    }
    if (!mAllocator.AllocInto(bufferId, size, 256, output)) {
        self.Release(size);
        return;
    }
    mDeferredSizes.erase(found);
    mHostByDevRef[mAllocator.GetDevRef(bufferId)] = mAllocator.GetHostAddr(bufferId);
}

bool KRIXMemoryManager::IsCode(uint64_t bufferId) const {
    const auto found = mBufferTypes.find(bufferId);
    return found != mBufferTypes.end() && found->second == BufferType::Code;
}

void* KRIXMemoryManager::GetHostPtr(uint64_t bufferId) const {
    const auto found = mOverrides.find(bufferId);
    if (found != mOverrides.end() && IsCode(bufferId)) {
        return found->second->GetHostPtr();
    }
    BackDeferredSlot(bufferId);
    return mAllocator.GetHostAddr(bufferId);
}

DeviceMemoryManager::DeviceReference KRIXMemoryManager::GetDevBufferRef(uint64_t bufferId) const {
    const auto found = mOverrides.find(bufferId);
    if (found != mOverrides.end()) {
        return found->second->GetMVA();
    }
    BackDeferredSlot(bufferId);
    return mAllocator.GetDevRef(bufferId);
}

uint8_t* KRIXMemoryManager::GetHostPtrFromDevRef(uint64_t deviceReference) const {
    const auto exact = mHostByDevRef.find(deviceReference);
    if (exact != mHostByDevRef.end()) {
        return exact->second;
    }
    auto below = mHostByDevRef.lower_bound(deviceReference);
    if (below == mHostByDevRef.begin()) {
        return nullptr;
    }
    --below;
    return below->second + static_cast<uint32_t>(deviceReference - below->first);
}

bool KRIXMemoryManager::SyncBuffer(uint64_t bufferId) {
    const auto found = mOverrides.find(bufferId);
    return found != mOverrides.end() ? found->second->Sync() : mAllocator.SyncBuffer(bufferId);
}

bool KRIXMemoryManager::InvalidateBuffer(uint64_t bufferId) {
    const auto found = mOverrides.find(bufferId);
    return found != mOverrides.end() ? found->second->Invalidate()
                                     : mAllocator.InvalidateBuffer(bufferId);
}

bool KRIXMemoryManager::SyncStaticBuffers() {
    bool synced = true;
    for (const uint64_t block : mStaticBlockIds) {
        synced = SyncBuffer(block) && synced;
    }
    return synced;
}

bool KRIXMemoryManager::Reallocate(uint64_t bufferId, uint64_t size) {
    return mAllocator.Reallocate(bufferId, size);
}

}  // namespace qavren::platforms::krix_linux::V1_X
