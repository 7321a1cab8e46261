// The engines of the ZOV driver library on a host: device memory from the process's address
// space, programs run by the micro-processor's side of this library, and the accelerator's
// commands by the functional model.
//
// QAVREN_ZOVSYS_ONCHIP_SIZE sets the bytes of each engine's on-chip block (256 KiB by default),
// QAVREN_ZOVSYS_CORES the number of accelerator cores (2), QAVREN_ZOVSYS_SCHEDULE how two cores
// take turns ("<units per turn>,<first core>", "1,0"), and QAVREN_ZOVSYS_FAIL_SYNC=1 makes sync
// and invalidate fail. QAVREN_ZOVSYS_TRAFFIC names a file to which every program run appends the
// bytes its commands read and wrote in DRAM, in imports and on chip, for the tests' measurements.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/zovsys/Memory.h"
#include "host/zovsys/Program.h"
#include "qavren/platform/Zovsys.h"

namespace host::zovsys {
namespace {

constexpr uint32_t kDefaultOnChipSize = 256 * 1024;
constexpr uint32_t kDefaultCores = 2;

/// The value of a variable of unsigned decimal digits, else the default.
uint64_t ReadNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

Schedule ReadSchedule() {
    Schedule schedule;
    const char* text = std::getenv("QAVREN_ZOVSYS_SCHEDULE");
    if (text == nullptr) {
        return schedule;
    }
    char* end = nullptr;
    const unsigned long units = std::strtoul(text, &end, 10);
    if (end != text && units != 0) {
        schedule.unitsPerTurn = static_cast<uint32_t>(units);
    }
    if (*end == ',') {
        schedule.firstCore = std::strtoul(end + 1, nullptr, 10) == 1 ? 1 : 0;
    }
    return schedule;
}

/// What an asynchronous run wrote reaches the host with an invalidation: the end of every run
/// and every invalidation pass through this lock.
std::mutex gDeviceWrites;

bool CacheMaintenanceFails() {
    const char* text = std::getenv("QAVREN_ZOVSYS_FAIL_SYNC");
    return text != nullptr && std::strcmp(text, "1") == 0;
}

/// An event descriptor for the fence of an asynchronous run, never descriptor 0: that one is free
/// when standard input is closed, and the interface refuses a fence of 0 as invalid.
int CreateFence() {
    const int made = ::eventfd(0, EFD_CLOEXEC);
    if (made != 0) {
        return made;
    }
    const int moved = ::fcntl(made, F_DUPFD_CLOEXEC, 1);
    ::close(made);
    return moved;
}

class Engine final : public IZovsysEngine {
public:
    ~Engine() override { WaitForJobs(); }

    bool execute(IZovsysMem* code) override {
        WaitForJobs();
        return code != nullptr && RunProgram(*static_cast<Buffer*>(code), ReadSchedule());
    }

    bool executeAsync(IZovsysMem* code) override {
        WaitForJobs();
        if (code == nullptr) {
            return false;
        }
        auto* buffer = static_cast<Buffer*>(code);
        const std::optional<ProgramHeader> header =
            ProgramHeader::Read(buffer->Bytes(), buffer->size);
        if (!header) {
            return RunProgram(*buffer, ReadSchedule());
        }
        const int fence = CreateFence();
        if (fence < 0) {
            return false;
        }
        // The caller closes the fence, perhaps before the program ends: it signals a duplicate.
        const int signal = ::fcntl(fence, F_DUPFD_CLOEXEC, 0);
        if (signal < 0) {
            ::close(fence);
            return false;
        }
        const uint64_t value = static_cast<uint64_t>(fence);
        std::memcpy(buffer->Bytes() + header->fenceOffset, &value, sizeof(value));
        const Schedule schedule = ReadSchedule();
        const std::lock_guard lock(mMutex);
        mJobs.emplace_back([buffer, signal, schedule] {
            RunProgram(*buffer, schedule);
            { const std::lock_guard written(gDeviceWrites); }
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(signal, &one, sizeof(one));
            ::close(signal);
        });
        return true;
    }

    IZovsysMem* allocate(uint32_t size, uint32_t alignment) override {
        return Buffer::Allocate(size, alignment, Buffer::Kind::kDram);
    }

    IZovsysMem* allocate(uint32_t size, uint32_t alignment, bool) override {
        return allocate(size, alignment);
    }

    IZovsysMem* onChipBlock(uint32_t size, uint32_t alignment, uint32_t flags,
                            uint32_t whole) override {
        if (size != 0 || alignment != 0 || flags != 0 || whole != 1 || mOnChip != nullptr) {
            return nullptr;
        }
        const uint64_t bytes = ReadNumber("QAVREN_ZOVSYS_ONCHIP_SIZE", kDefaultOnChipSize);
        if (bytes == 0 || bytes > UINT32_MAX) {
            return nullptr;
        }
        mOnChip = Buffer::Allocate(static_cast<uint32_t>(bytes), 4096, Buffer::Kind::kOnChip);
        return mOnChip;
    }

    void free(IZovsysMem* memory) override {
        WaitForJobs();
        if (memory == mOnChip) {
            mOnChip = nullptr;
        }
        Buffer::Destroy(static_cast<Buffer*>(memory));
    }

    bool sync(IZovsysMem* memory) override { return memory != nullptr && !CacheMaintenanceFails(); }

    bool invalidate(IZovsysMem* memory) override {
        { const std::lock_guard written(gDeviceWrites); }
        return memory != nullptr && !CacheMaintenanceFails();
    }

    IZovsysMem* import(int fd, uint32_t length) override { return Buffer::Import(fd, length); }

    void unimport(IZovsysMem* memory) override { Buffer::Destroy(static_cast<Buffer*>(memory)); }

    uint32_t coreCount(uint32_t deviceType) override {
        if (deviceType != kDeviceTypeAccelerator) {
            return 0;
        }
        return static_cast<uint32_t>(
            std::min<uint64_t>(ReadNumber("QAVREN_ZOVSYS_CORES", kDefaultCores), UINT32_MAX));
    }

    void WaitForJobs() {
        std::vector<std::thread> jobs;
        {
            const std::lock_guard lock(mMutex);
            jobs.swap(mJobs);
        }
        for (std::thread& job : jobs) {
            job.join();
        }
    }

private:
    std::mutex mMutex;
    /// The asynchronous runs, joined before the next run and before memory goes.
    std::vector<std::thread> mJobs;
    Buffer* mOnChip = nullptr;
};

}  // namespace
}  // namespace host::zovsys

IZovsysEngine* IZovsysEngine::createInstance(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) host::zovsys::Engine();
}

void IZovsysEngine::deleteInstance(IZovsysEngine* engine) {
    delete static_cast<host::zovsys::Engine*>(engine);
}
