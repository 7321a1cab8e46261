/*
 * Pairs host pages with ranges of one 32-bit device address space, so that code holding a device
 * address can reach the bytes behind it. A buffer is built in steps: its pages are mapped, the
 * object takes them over, and AddressSpace::Reserve enters it among the reserved ranges. From then
 * on Translate and KindAt find it through Holding. The destructor gives the addresses back before
 * it unmaps the pages. One mutex guards the free and the reserved ranges; the buffers' own fields
 * are not under it.
 */
#include "host/zovsys/Memory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <new>

namespace host::zovsys {
namespace {

/// Below it lies the null page of the device, which is never mapped.
constexpr uint64_t kFirstAddress = 4096;
// One past the last address, hence 64 bits wide: a range may end exactly here, which a uint32_t
// could not express.
constexpr uint64_t kEndOfSpace = uint64_t{1} << 32;
constexpr uint32_t kMinAlignment = 64;
constexpr uint32_t kMaxAlignment = 4096;

// A size of 0 still gives one page, because mmap refuses an empty mapping. With pages of 4096
// bytes, 4097 becomes 8192.
uint64_t PageRound(uint64_t size) {
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return (std::max<uint64_t>(size, 1) + page - 1) / page * page;
}

// pwrite may take fewer bytes than it is offered, so the loop goes on from where the last call
// stopped. A result of 0 counts as failure, else the loop could spin forever.
bool WriteAll(int fd, const uint8_t* bytes, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t written = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
        if (written <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

Buffer* Buffer::Allocate(uint32_t size, uint32_t alignment, Kind kind) {
    if (!std::has_single_bit(alignment) || alignment > kMaxAlignment) {
        return nullptr;
    }
    const uint64_t mapped = PageRound(size);
    void* pages =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    auto* buffer = new (std::nothrow) Buffer(static_cast<uint8_t*>(pages), mapped, kind);
    if (buffer == nullptr) {
        ::munmap(pages, mapped);
        return nullptr;
    }
    buffer->size = size;
    // The on-chip block has pages like the others, and Translate still reaches them through
    // mBytes; just the public field stays null.
    buffer->hostAddress = kind == Kind::kOnChip ? nullptr : buffer->mBytes;
    // An empty buffer reserves one byte, so that it too gets an address of its own, while its size
    // field stays 0.
    buffer->deviceAddress = AddressSpace::Get().Reserve(std::max<uint64_t>(size, 1),
                                                        std::max(alignment, kMinAlignment), buffer);
    if (buffer->deviceAddress == 0) {
        // The buffer already owns the pages, so deleting it unmaps them. Its device address is 0,
        // which makes the destructor skip Unreserve.
        delete buffer;
        return nullptr;
    }
    return buffer;
}

Buffer* Buffer::Import(int fd, uint32_t length) {
    struct stat status {};
    // The file must cover the whole length: touching a mapped page that lies wholly past the end
    // of a file raises SIGBUS.
    if (fd < 0 || ::fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_size) < length) {
        return nullptr;
    }
    const uint64_t mapped = PageRound(length);
    void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    auto* buffer = new (std::nothrow) Buffer(static_cast<uint8_t*>(pages), mapped, Kind::kImport);
    if (buffer == nullptr) {
        ::munmap(pages, mapped);
        return nullptr;
    }
    buffer->size = length;
    buffer->hostAddress = buffer->mBytes;
    buffer->deviceAddress =
        AddressSpace::Get().Reserve(std::max<uint32_t>(length, 1), kMinAlignment, buffer);
    if (buffer->deviceAddress == 0) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

void Buffer::Destroy(Buffer* buffer) {
    delete buffer;
}

Buffer::~Buffer() {
    // The addresses go first. Were the pages unmapped before, Translate could still find the range
    // and hand out a pointer to nothing.
    if (deviceAddress != 0) {
        AddressSpace::Get().Unreserve(static_cast<uint32_t>(deviceAddress));
    }
    ::munmap(mBytes, mMapped);
    if (mFd >= 0) {
        ::close(mFd);
    }
}

int Buffer::getDmaBufFd() {
    // A second call returns the descriptor made by the first. Imports and on-chip blocks never get
    // one here and answer -1.
    if (mFd >= 0 || mKind != Kind::kDram) {
        return mFd;
    }
    // The bytes move into the memfd, whose pages then take the place of the anonymous ones.
    const int fd = ::memfd_create("zovsys", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The order matters: the file is sized and filled before MAP_FIXED replaces the pages at the
    // same host address. Pointers into the buffer thus stay valid and see the same bytes, and
    // MAP_SHARED makes later writes visible through the descriptor. A write by another thread
    // between the copy and the mapping would be lost.
    if (::ftruncate(fd, static_cast<off_t>(mMapped)) != 0 || !WriteAll(fd, mBytes, mMapped) ||
        ::mmap(mBytes, mMapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
            MAP_FAILED) {
        ::close(fd);
        return -1;
    }
    // The buffer keeps ownership and closes the descriptor in its destructor.
    mFd = fd;
    return mFd;
}

AddressSpace& AddressSpace::Get() {
    static AddressSpace space;
    return space;
}

AddressSpace::AddressSpace() {
    mFree.emplace(kFirstAddress, kEndOfSpace);
}

// First fit from the lowest range. A free range 4196 to 20480 asked for 4096 bytes at alignment
// 4096 gives address 8192; 4196 to 8192 and 12288 to 20480 stay free.
uint32_t AddressSpace::Reserve(uint64_t size, uint32_t alignment, Buffer* buffer) {
    const std::lock_guard lock(mMutex);
    for (auto range = mFree.begin(); range != mFree.end(); ++range) {
        // A copy, not a reference: start and end are still needed after the range is erased below.
        const auto [start, end] = *range;
        const uint64_t address = (start + alignment - 1) / alignment * alignment;
        if (address + size > end) {
            continue;
        }
        mFree.erase(range);
        if (start < address) {
            mFree.emplace(start, address);
        }
        if (address + size < end) {
            mFree.emplace(address + size, end);
        }
        mReserved.emplace(static_cast<uint32_t>(address), Range{size, buffer});
        return static_cast<uint32_t>(address);
    }
    return 0;
}

void AddressSpace::Unreserve(uint32_t address) {
    const std::lock_guard lock(mMutex);
    const auto reserved = mReserved.find(address);
    if (reserved == mReserved.end()) {
        return;
    }
    // The freed range is joined with a free neighbour on either side, which keeps the free ranges
    // coalesced. Freeing 8192 to 12288 between 4096 to 8192 and 12288 to 16384 leaves the single
    // range 4096 to 16384.
    uint64_t start = address;
    uint64_t end = start + reserved->second.size;
    mReserved.erase(reserved);
    const auto next = mFree.find(end);
    if (next != mFree.end()) {
        end = next->second;
        mFree.erase(next);
    }
    auto previous = mFree.lower_bound(start);
    if (previous != mFree.begin() && std::prev(previous)->second == start) {
        --previous;
        previous->second = end;
        return;
    }
    mFree.emplace(start, end);
}

std::map<uint32_t, AddressSpace::Range>::const_iterator AddressSpace::Holding(
    uint32_t address) const {
    // upper_bound finds the first range that starts after the address, so the one before it is the
    // sole candidate. It counts only if the address lies less than its size past its start.
    auto range = mReserved.upper_bound(address);
    if (range == mReserved.begin()) {
        return mReserved.end();
    }
    --range;
    return address - range->first < range->second.size ? range : mReserved.end();
}

std::optional<Buffer::Kind> AddressSpace::KindAt(uint32_t address) {
    const std::lock_guard lock(mMutex);
    const auto range = Holding(address);
    if (range == mReserved.end()) {
        return std::nullopt;
    }
    return range->second.buffer->GetKind();
}

// The whole span must lie in one buffer; a span that runs on into a neighbouring range gives null.
// The pointer is used after the lock is released, so the buffer must outlive that use.
uint8_t* AddressSpace::Translate(uint32_t address, uint64_t size) {
    const std::lock_guard lock(mMutex);
    const auto range = Holding(address);
    if (range == mReserved.end()) {
        return nullptr;
    }
    const uint64_t offset = address - range->first;
    if (offset + size > range->second.size) {
        return nullptr;
    }
    return range->second.buffer->Bytes() + offset;
}

}  // namespace host::zovsys
