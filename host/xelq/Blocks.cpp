// The pool of constant blocks: mapped from the system once, kept when released and handed out
// again to later networks.

#include "host/gpu/Blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace host::xelq {
namespace {

/// Released blocks kept for reuse, at most; beyond it they go back to the system.
constexpr uint64_t kMaxKeptBytes = uint64_t{64} << 20;

class BlockPool {
public:
    static BlockPool& Get() {
        // Never destroyed: blocks may still be released while the process exits.
        static auto* pool = new BlockPool;
        return *pool;
    }

    void* Allocate(uint64_t bytes) {
        const uint64_t size = PageRounded(bytes);
        if (size < bytes) {
            return nullptr;
        }
        {
            const std::lock_guard lock(mMutex);
            // The smallest kept block that fits, if it is less than twice the request.
            const auto found = mKept.lower_bound(size);
            if (found != mKept.end() && found->first / 2 < size) {
                void* const block = found->second;
                mKeptBytes -= found->first;
                mLive.emplace(block, found->first);
                mKept.erase(found);
                ASAN_UNPOISON_MEMORY_REGION(block, bytes);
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

    void Release(void* block) {
        uint64_t size = 0;
        {
            const std::lock_guard lock(mMutex);
            const auto found = mLive.find(block);
            if (found == mLive.end()) {
                return;
            }
            size = found->second;
            mLive.erase(found);
            if (mKeptBytes + size <= kMaxKeptBytes) {
                ASAN_POISON_MEMORY_REGION(block, size);
                mKept.emplace(size, block);
                mKeptBytes += size;
                return;
            }
        }
        munmap(block, size);
    }

private:
    static uint64_t PageRounded(uint64_t bytes) {
        static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }

    std::mutex mMutex;
    std::map<void*, uint64_t> mLive;       ///< Handed-out blocks and their mapped sizes.
    std::multimap<uint64_t, void*> mKept;  ///< Released blocks by mapped size.
    uint64_t mKeptBytes = 0;
};

}  // namespace
}  // namespace host::xelq

void* XelQHost_AllocateBlock(uint64_t bytes) {
    try {
        return host::xelq::BlockPool::Get().Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}

void XelQHost_ReleaseBlock(void* block) {
    try {
        host::xelq::BlockPool::Get().Release(block);
    } catch (...) {
        // A block that cannot be kept stays mapped until the process ends.
    }
}
