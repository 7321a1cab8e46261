/*
 * Hands out page-rounded anonymous mappings and keeps released ones, up to a limit in bytes, for
 * later requests. A block is listed either as live or as kept, with its full mapped size, and one
 * mutex guards both lists and the byte count.
 */
#include "qavren/memory/BlockPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "qavren/memory/Poison.h"

namespace qavren::memory {
namespace {

/// What the process pool keeps: the buffers of a few large networks.
constexpr uint64_t kSharedKeptBytes = uint64_t{64} << 20;

uint64_t PageRounded(uint64_t bytes) {
    static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes, 5000 becomes 8192. A size too close to the top to round up gives
    // 0, which Allocate answers with null.
    return bytes > UINT64_MAX - page ? 0 : (bytes + page - 1) / page * page;
}

}  // namespace

BlockPool::BlockPool(uint64_t maxKeptBytes) : mMaxKeptBytes(maxKeptBytes) {}

BlockPool::~BlockPool() {
    for (const auto& [size, block] : mKept) {
        Unpoison(block, size);
        munmap(block, size);
    }
}

BlockPool& BlockPool::Shared() {
    // Never destroyed: results may release their blocks while the process exits.
    static auto* pool = new BlockPool(kSharedKeptBytes);
    return *pool;
}

void* BlockPool::Allocate(uint64_t bytes) {
    const uint64_t size = PageRounded(std::max<uint64_t>(bytes, 1));
    if (size == 0) {
        return nullptr;
    }
    {
        const std::lock_guard lock(mMutex);
        const auto found = mKept.lower_bound(size);
        // A kept block serves only requests for more than half of it: 12288 bytes may serve 8192,
        // but 16384 may not. A reused block still holds its old contents, while a fresh mapping is
        // zeroed.
        if (found != mKept.end() && found->first / 2 < size) {
            void* const block = found->second;
            mKeptBytes -= found->first;
            mLive.emplace(block, found->first);
            mKept.erase(found);
            Unpoison(block, bytes);
            return block;
        }
    }
    void* const block =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    const std::lock_guard lock(mMutex);
    mLive.emplace(block, size);
    return block;
}

void BlockPool::Release(void* block) {
    uint64_t size = 0;
    {
        const std::lock_guard lock(mMutex);
        const auto found = mLive.find(block);
        if (found == mLive.end()) {
            return;
        }
        size = found->second;
        // The entry must go before munmap: once unmapped, the address may be handed to another
        // thread, whose own entry would then collide with this one.
        mLive.erase(found);
        if (mKeptBytes + size <= mMaxKeptBytes) {
            Poison(block, size);
            mKept.emplace(size, block);
            mKeptBytes += size;
            return;
        }
    }
    munmap(block, size);
}

uint64_t BlockPool::GetKeptBytes() const {
    const std::lock_guard lock(mMutex);
    return mKeptBytes;
}

}  // namespace qavren::memory
