/*
 * Hands out driver memory and on-chip addresses under slot ids, and wraps imported ION memory.
 * Alloc tries the on-chip block first when asked, falls back to DRAM, and stores the buffer in
 * mBuffers, where its index is the id. A slot can also be reserved empty with Register and filled
 * later by AllocSubBuf or AllocInto. DRAM buffers free themselves through the engine, so the
 * engine has to outlive them.
 */
#include "qavren/proprietary/zovsys/ZOVSysAllocator.h"

#include <algorithm>
#include <limits>

#include "qavren/common/Arithmetic.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Timer.h"

namespace qavren::platforms::zovsys {

// Bump allocation: the offset is the used size rounded up, and mUsed moves past the new buffer.
// With mUsed 100, size 200 and alignment 64, the offset is 128 and mUsed becomes 328, if the
// capacity allows it.
std::optional<uint64_t> SimpleLinearAllocator::Allocate(uint64_t size, uint64_t alignment) {
    // Whole-block requests share the block with each other, never with smaller buffers.
    if (size == mCapacity) {
        // Any smaller buffer already placed would overlap a whole-block grant. mUsed is left at 0
        // here, so a further whole-block request also gets offset 0, while mWholeGranted turns
        // smaller ones away.
        if (mUsed != 0) {
            return std::nullopt;
        }
        mWholeGranted = true;
        return 0;
    }
    if (mWholeGranted) {
        return std::nullopt;
    }
    const uint64_t offset = AlignUp(mUsed, alignment);
    // The first test catches an AlignUp that wrapped past 64 bits. Testing size against the
    // capacity before subtracting keeps mCapacity - size from wrapping.
    if (offset < mUsed || size > mCapacity || offset > mCapacity - size) {
        return std::nullopt;
    }
    mUsed = offset + size;
    return offset;
}

}  // namespace qavren::platforms::zovsys

namespace qavren::platforms::zovsys::V1_0 {
namespace {

const char kGroup[] = "ZOVSYSAllocator Status (LEVEL 3)";
const TimerAttr kAllocTimer{"Alloc", "Allocate Memory", "zov", kGroup};
const TimerAttr kFreeTimer{"FreeBuf", "Free Buffer", "zov", kGroup};
const TimerAttr kSyncTimer{"SyncBuffer", "Sync Buffer", "zov", kGroup};
const TimerAttr kInvalidateTimer{"InvalidateBuffer", "Invalidate Buffer", "zov", kGroup};

void LogUnknownId(uint64_t id) {
    QAVREN_LOG(ERROR) << "Fail to find corresponding buffer by handle id = " << id;
}

}  // namespace

// Returns null, not an empty buffer, when there is no engine or the driver refuses. The alignment
// is kept in the object because Reallocate needs it again.
std::unique_ptr<ZOVSysDramBuf> ZOVSysDramBuf::Create(uint32_t size, uint32_t alignment,
                                                     IZovsysEngine* engine, bool cacheable) {
    IZovsysMem* memory = engine != nullptr ? engine->allocate(size, alignment, cacheable) : nullptr;
    if (memory == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to allocate buffer";
        return nullptr;
    }
    return std::make_unique<ZOVSysDramBuf>(engine, memory, alignment);
}

ZOVSysDramBuf::~ZOVSysDramBuf() {
    if (mMemory != nullptr) {
        mEngine->free(mMemory);
    }
}

bool ZOVSysDramBuf::SyncBuf() {
    if (mMemory == nullptr) {
        QAVREN_LOG(ERROR) << "ZOVSysBufInfo is nullptr";
        return false;
    }
    return mEngine->sync(mMemory);
}

bool ZOVSysDramBuf::InvalidateBuf() {
    if (mMemory == nullptr) {
        QAVREN_LOG(ERROR) << "ZOVSysBufInfo is nullptr";
        return false;
    }
    return mEngine->invalidate(mMemory);
}

uint8_t* ZOVSysDramBuf::GetHostAddr() const {
    if (mMemory == nullptr) {
        QAVREN_LOG(ERROR) << "ZOVSysBufInfo is nullptr";
        return nullptr;
    }
    return mMemory->hostAddress;
}

// Only grows: a buffer that is already large enough keeps its memory and addresses. Otherwise new
// memory is obtained before the old is freed, so a failure leaves the old buffer usable. The
// contents are not copied, and addresses read earlier must be fetched again.
bool ZOVSysDramBuf::Reallocate(uint64_t size) {
    if (mMemory != nullptr && mMemory->size >= size) {
        return true;
    }
    // The driver takes 32-bit sizes, so a larger request is treated as a failed allocation instead
    // of being cut short by the cast.
    IZovsysMem* memory = size <= std::numeric_limits<uint32_t>::max()
                             ? mEngine->allocate(static_cast<uint32_t>(size), mAlignment)
                             : nullptr;
    if (memory == nullptr) {
        QAVREN_LOG(ERROR) << "ZOVSysDramBuf Reallocate() failed";
        return false;
    }
    if (mMemory != nullptr) {
        mEngine->free(mMemory);
    }
    mMemory = memory;
    return true;
}

uint32_t ZOVSysSubBuf::GetSize() const {
    QAVREN_LOG(FATAL) << "ZOVSysSubBuf should never be queried with GetSize().";
    return 0;
}

int ZOVSysSubBuf::GetIONFd() const {
    QAVREN_LOG(FATAL) << "ZOVSysSubBuf has no ION FD.";
    return -1;
}

bool ZOVSysSubBuf::Reallocate(uint64_t) {
    QAVREN_LOG(FATAL) << "ZOVSysSubBuf should never be reallocated.";
    return false;
}

uint32_t ZOVSysGsmBuf::GetSize() const {
    QAVREN_LOG(FATAL) << "ZOVSysGsmBuf should never be queried with GetSize().";
    return 0;
}

int ZOVSysGsmBuf::GetIONFd() const {
    QAVREN_LOG(FATAL) << "ZOVSysGsmBuf has no ION FD.";
    return -1;
}

bool ZOVSysGsmBuf::Reallocate(uint64_t) {
    QAVREN_LOG(FATAL) << "ZOVSysGsmBuf should never be reallocated.";
    return false;
}

ZOVSYSAllocator::ZOVSYSAllocator(bool withOnChip)
    : mEngine(CreateDriverEngine("ZOVSYS_ALLOCATOR")) {
    // Without the on-chip block mOnChipAllocator stays null, and TryAllocGsm then sends every
    // request on to DRAM.
    if (!withOnChip || mEngine == nullptr) {
        return;
    }
    mOnChip = mEngine->onChipBlock(0, 0, 0, 1);
    if (mOnChip != nullptr) {
        mOnChipAllocator = std::make_unique<SimpleLinearAllocator>(mOnChip->size);
    }
}

ZOVSYSAllocator::~ZOVSYSAllocator() {
    // The buffers go first, while mEngine still exists, since their destructors call its free().
    // The on-chip block is released after the buffers that point into it.
    mBuffers.clear();
    if (mOnChip != nullptr) {
        mEngine->free(mOnChip);
    }
}

// Reserves an id whose slot is empty. Syncing or invalidating such a slot succeeds without doing
// anything.
uint64_t ZOVSYSAllocator::Register() {
    mBuffers.emplace_back();
    return mBuffers.size() - 1;
}

uint64_t ZOVSYSAllocator::Alloc(uint64_t size, uint64_t alignment, bool onChip, bool cacheable) {
    const NamedScopeTimer timer(kAllocTimer);
    // A request for zero bytes is raised to one byte, so it still gets a real buffer and an id.
    size = std::max<uint64_t>(size, 1);
    std::unique_ptr<ZOVSysBufBase> buffer;
    if (onChip) {
        if (const std::optional<uint32_t> address = TryAllocGsm(size, alignment)) {
            buffer = std::make_unique<ZOVSysGsmBuf>(*address);
        }
    }
    // Reached for plain DRAM requests and for on-chip requests that did not fit. The limits guard
    // the narrowing casts below.
    if (buffer == nullptr && size <= std::numeric_limits<uint32_t>::max() &&
        alignment <= std::numeric_limits<uint32_t>::max()) {
        buffer = ZOVSysDramBuf::Create(static_cast<uint32_t>(size),
                                       static_cast<uint32_t>(alignment), mEngine.get(), cacheable);
    }
    if (buffer == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to allocate buffer: size = " << size
                          << ", alignment = " << alignment;
        return kInvalidId;
    }
    mBuffers.push_back(std::move(buffer));
    return mBuffers.size() - 1;
}

std::optional<uint32_t> ZOVSYSAllocator::TryAllocGsm(uint64_t size, uint64_t alignment) {
    if (mOnChipAllocator == nullptr) {
        return std::nullopt;
    }
    const std::optional<uint64_t> offset = mOnChipAllocator->Allocate(size, alignment);
    if (!offset) {
        return std::nullopt;
    }
    // Turns the offset within the block into a device address: a block at 0x1000 and offset 128
    // give 0x1080.
    return static_cast<uint32_t>(mOnChip->deviceAddress + *offset);
}

// Puts a view at `offset` from both bases into an existing slot, replacing what the slot held. The
// view is built from two addresses alone, so the caller has to keep the underlying memory alive.
void ZOVSYSAllocator::AllocSubBuf(uint64_t id, uint8_t* hostBase, uint32_t deviceBase,
                                  uint64_t offset) {
    QAVREN_CHECK_LT(id, mBuffers.size());
    mBuffers[id] = std::make_unique<ZOVSysSubBuf>(hostBase + offset,
                                                  deviceBase + static_cast<uint32_t>(offset));
}

// Fills a reserved slot with DRAM under its existing id. With five slots and id 2, Alloc appends
// slot 5, its buffer moves to slot 2, and the pop brings the count back to five.
bool ZOVSYSAllocator::AllocInto(uint64_t id, uint64_t size, uint64_t alignment, bool cacheable) {
    QAVREN_CHECK(IsManagedByZOVSYSAllocator(id) == Management::kEmptySlot);
    const uint64_t scratch = Alloc(size, alignment, false, cacheable);
    if (scratch == kInvalidId) {
        return false;
    }
    mBuffers[id] = std::move(mBuffers[scratch]);
    // Alloc has just appended the scratch slot, so it is the last one and removing it shifts no
    // other id.
    mBuffers.pop_back();
    return true;
}

void ZOVSYSAllocator::FreeBuf(uint64_t id) {
    const NamedScopeTimer timer(kFreeTimer);
    if (!HoldsBuffer(id)) {
        LogUnknownId(id);
        return;
    }
    // The slot itself stays, because erasing it would renumber all later ids.
    mBuffers[id].reset();
}

bool ZOVSYSAllocator::SyncBuffer(uint64_t id) {
    const NamedScopeTimer timer(kSyncTimer);
    if (id >= mBuffers.size()) {
        LogUnknownId(id);
        return false;
    }
    // An empty slot has nothing to sync and counts as success; only an id past the end is an
    // error.
    return mBuffers[id] == nullptr || mBuffers[id]->SyncBuf();
}

bool ZOVSYSAllocator::InvalidateBuffer(uint64_t id) {
    const NamedScopeTimer timer(kInvalidateTimer);
    if (id >= mBuffers.size()) {
        LogUnknownId(id);
        return false;
    }
    return mBuffers[id] == nullptr || mBuffers[id]->InvalidateBuf();
}

// Takes driver memory directly, such as that returned by Import, which has no slot or id.
bool ZOVSYSAllocator::SyncBuffer(IZovsysMem* memory) {
    return mEngine->sync(memory);
}

bool ZOVSYSAllocator::InvalidateBuffer(IZovsysMem* memory) {
    return mEngine->invalidate(memory);
}

uint8_t* ZOVSYSAllocator::GetHostAddr(uint64_t id) const {
    return HoldsBuffer(id) ? mBuffers[id]->GetHostAddr() : nullptr;
}

uint32_t ZOVSYSAllocator::GetDevRef(uint64_t id) const {
    return BufferAt(id).GetDevRef();
}

int ZOVSYSAllocator::GetIONFd(uint64_t id) const {
    return BufferAt(id).GetIONFd();
}

bool ZOVSYSAllocator::Reallocate(uint64_t id, uint64_t size) {
    return BufferAt(id).Reallocate(size);
}

ZOVSYSAllocator::Management ZOVSYSAllocator::IsManagedByZOVSYSAllocator(uint64_t id) const {
    if (id >= mBuffers.size()) {
        return Management::kUnknown;
    }
    return mBuffers[id] == nullptr ? Management::kEmptySlot : Management::kBuffer;
}

// Getters that cannot report a missing buffer go through this check; GetHostAddr returns null
// instead.
ZOVSysBufBase& ZOVSYSAllocator::BufferAt(uint64_t id) const {
    QAVREN_CHECK(HoldsBuffer(id)) << "no buffer in slot " << id;
    return *mBuffers[id];
}

IZovsysMem* ZOVSYSAllocator::Import(int fd, uint32_t length) {
    return mEngine != nullptr ? mEngine->import(fd, length) : nullptr;
}

// Needs no engine test for memory obtained from Import, which returns null when there is no
// engine.
void ZOVSYSAllocator::Unimport(IZovsysMem* memory) {
    mEngine->unimport(memory);
}

IONBufferOverride::IONBufferOverride(ZOVSYSAllocator& allocator, int fd, uint32_t offset,
                                     uint32_t size)
    : mAllocator(allocator), mMemory(nullptr), mOffset(offset) {
    // The import starts at the beginning of the fd, so it must cover the offset as well: offset
    // 4096 and size 8192 import 12288 bytes. If the sum overflows 32 bits, nothing is imported and
    // mMemory stays null.
    const std::optional<uint32_t> length = CheckedAdd(offset, size);
    if (length) {
        mMemory = allocator.Import(fd, *length);
    }
}

IONBufferOverride::~IONBufferOverride() {
    // The allocator is held by reference and must still exist at this point.
    if (mMemory != nullptr) {
        mAllocator.Unimport(mMemory);
    }
}

uint8_t* EDMATransitOverride::GetHostPtr() const {
    QAVREN_LOG(FATAL) << "GetHostPtr() of EDMATransitOverride should never be called.";
    return nullptr;
}

uint32_t CodeBufferOverride::GetMVA() const {
    QAVREN_LOG(FATAL) << "GetMVA() of CodeBufferOverride should never be called.";
    return 0;
}

}  // namespace qavren::platforms::zovsys::V1_0
