/*
 * Gives out one id space over buffers that live in several memory managers. Each id is an index
 * into mEntries, whose entry names the owning manager, that manager's own handle and the buffer
 * type, and the per-buffer calls look up the entry and forward to its owner. Sized requests go to
 * the shared engine; record requests go to the owner that RegisterBufferInfo tied to the record,
 * so registration has to come first.
 */
#include "qavren/proprietary/zovsys/RizizEMockMemoryManager.h"

#include "qavren/common/Logging.h"
#include "qavren/proprietary/zovsys/ZOVSysEngine.h"

namespace qavren::platforms::zovsys::V1_0 {

RizizEMockMemoryManager::RizizEMockMemoryManager(const DeviceOptions& options, ZOVSysEngine* engine)
    : IONImportableDMM(util::GetTypeName<RizizEMockMemoryManager>(), options), mEngine(engine) {
    mRegistrations.max_load_factor(1.0f);
}

uint64_t RizizEMockMemoryManager::Allocate(uint64_t size, dla::MemoryMap::BufferType bufferType,
                                           dla::MemoryMap::MemoryType memoryType,
                                           const dla::CompiledResult* result) {
    const uint64_t handle = mEngine->Allocate(size, bufferType, memoryType, result);
    if (handle == kAllocationFailed) {
        QAVREN_LOG(ERROR) << "Fail to allocate command buffer!";
        return kAllocationFailed;
    }
    mEntries.push_back({mEngine, handle, bufferType});
    // The id is the index of the new entry, not the engine's handle: if two entries exist, the
    // next buffer gets id 2 whatever handle the engine returned.
    return mEntries.size() - 1;
}

uint64_t RizizEMockMemoryManager::Allocate(const dla::MemoryMap::BufferInfo& record,
                                           const dla::CompiledResult*) {
    // The lookup is by the record's address, so a copy of a registered record is not found.
    const auto found = mRegistrations.find(&record);
    if (found == mRegistrations.end()) {
        QAVREN_LOG(ERROR) << "Buffer " << record.id << " belongs to no grouped result";
        return kAllocationFailed;
    }
    auto [owner, ownRecord] = found->second;
    uint64_t handle = record.handle;
    // A record that already carries a handle is not allocated again; it just gets a further entry
    // for the same memory. Otherwise the owner allocates from its own record.
    if (handle == dla::MemoryMap::kNoHandle) {
        handle = owner->Allocate(*ownRecord, nullptr);
        if (handle == kAllocationFailed) {
            return kAllocationFailed;
        }
        // The handle is written back to the owner's record unless that is already marked
        // allocated, in which case its stored handle stays as it is.
        if (!ownRecord->allocated) {
            ownRecord->handle = handle;
            ownRecord->allocated = true;
        }
    }
    mEntries.push_back({owner, handle, record.bufferType});
    return mEntries.size() - 1;
}

const RizizEMockMemoryManager::HandleInfo& RizizEMockMemoryManager::Entry(uint64_t bufferId) const {
    QAVREN_CHECK_LT(bufferId, mEntries.size());
    return mEntries[bufferId];
}

std::pair<DeviceMemoryManager*, uint64_t> RizizEMockMemoryManager::GetOwner(
    uint64_t bufferId) const {
    const HandleInfo& entry = Entry(bufferId);
    return {entry.owner, entry.id};
}

bool RizizEMockMemoryManager::HintFrontendBuffer(uint64_t bufferId, const void* userPointer,
                                                 const void* userHandle, uint64_t size) {
    const HandleInfo& entry = Entry(bufferId);
    return entry.owner->HintFrontendBuffer(entry.id, userPointer, userHandle, size);
}

void* RizizEMockMemoryManager::GetHostPtr(uint64_t bufferId) const {
    const HandleInfo& entry = Entry(bufferId);
    return entry.owner->GetHostPtr(entry.id);
}

DeviceMemoryManager::DeviceReference RizizEMockMemoryManager::GetDevBufferRef(
    uint64_t bufferId) const {
    const HandleInfo& entry = Entry(bufferId);
    return entry.owner->GetDevBufferRef(entry.id);
}

bool RizizEMockMemoryManager::SyncBuffer(uint64_t bufferId) {
    const HandleInfo& entry = Entry(bufferId);
    return entry.owner->SyncBuffer(entry.id);
}

bool RizizEMockMemoryManager::InvalidateBuffer(uint64_t bufferId) {
    const HandleInfo& entry = Entry(bufferId);
    return entry.owner->InvalidateBuffer(entry.id);
}

bool RizizEMockMemoryManager::IsION(uint64_t bufferId) const {
    const HandleInfo& entry = Entry(bufferId);
    // An owner that is not an IONImportableDMM yields a null cast and so counts as non-ION.
    const auto* importing = dynamic_cast<const IONImportableDMM*>(entry.owner);
    return importing != nullptr && importing->IsION(entry.id);
}

void RizizEMockMemoryManager::RegisterBufferInfo(const dla::MemoryMap::BufferInfo* record,
                                                 DeviceMemoryManager* owner,
                                                 dla::MemoryMap::BufferInfo* ownRecord) {
    // Both pointers are stored as given and must stay valid until the record is allocated.
    // Registering the same record again replaces the earlier pair.
    mRegistrations[record] = {owner, ownRecord};
}

bool RizizEMockMemoryManager::SyncBuffers(dla::MemoryMap::BufferType bufferType) {
    // Stops at the first failure, leaving later entries unsynced. With no entry of the type the
    // result is true.
    for (const HandleInfo& entry : mEntries) {
        if (entry.bufferType == bufferType && !entry.owner->SyncBuffer(entry.id)) {
            return false;
        }
    }
    return true;
}

bool RizizEMockMemoryManager::InvalidateBuffers(dla::MemoryMap::BufferType bufferType) {
    for (const HandleInfo& entry : mEntries) {
        if (entry.bufferType == bufferType && !entry.owner->InvalidateBuffer(entry.id)) {
            return false;
        }
    }
    return true;
}

}  // namespace qavren::platforms::zovsys::V1_0
