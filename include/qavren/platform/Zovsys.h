#pragma once

// The ZOV driver library: engines that own device memory and run the micro-processor's programs.
// The library links it at load time. Every memory object is freed through the engine that made
// it, before the engine is deleted. An engine is used by one thread at a time.

#include <cstdint>

/// One buffer of device memory. Its bytes are shared by the host and the device.
class IZovsysMem {
protected:
    /// Freed through its engine only.
    virtual ~IZovsysMem() = default;

public:
    /// The host's view of the buffer; null for the on-chip block, which the host does not see.
    uint8_t* hostAddress = nullptr;
    /// The device's name for the first byte; the low 32 bits are used.
    uint64_t deviceAddress = 0;
    uint32_t size = 0;

    /// A dma-buf descriptor of the buffer, owned by the buffer, that another engine can import;
    /// -1 when there is none.
    virtual int getDmaBufFd() = 0;
};

class __attribute__((visibility("default"))) IZovsysEngine {
public:
    /// Accelerator cores, the device type that coreCount knows.
    static constexpr uint32_t kDeviceTypeAccelerator = 2;

    /// A new engine of that name, or null.
    static IZovsysEngine* createInstance(const char* name);
    /// Waits for the engine's running programs first.
    static void deleteInstance(IZovsysEngine* engine);

    /// Runs the program that the code buffer holds and returns when it has ended; false when it
    /// failed, with the status bits of the program's flags saying how.
    virtual bool execute(IZovsysMem* code) = 0;
    /// Starts the program and returns once it runs. Before returning it writes, into the
    /// program's fence word, a descriptor that becomes readable once the program has ended and
    /// written its outputs, status and time; the caller closes it.
    virtual bool executeAsync(IZovsysMem* code) = 0;
    /// Alignments from 64 to 4096 bytes, powers of two; null when the memory is exhausted.
    virtual IZovsysMem* allocate(uint32_t size, uint32_t alignment) = 0;
    /// The same; a cacheable buffer needs invalidating before the host reads the device's bytes.
    virtual IZovsysMem* allocate(uint32_t size, uint32_t alignment, bool cacheable) = 0;
    /// With (0, 0, 0, 1): the whole on-chip memory, once per engine until it is freed; null
    /// otherwise.
    virtual IZovsysMem* onChipBlock(uint32_t size, uint32_t alignment, uint32_t flags,
                                    uint32_t whole) = 0;
    /// Waits for the programs that run; a null buffer is ignored.
    virtual void free(IZovsysMem* memory) = 0;
    /// Makes host writes visible to the device.
    virtual bool sync(IZovsysMem* memory) = 0;
    /// Makes device writes visible to the host.
    virtual bool invalidate(IZovsysMem* memory) = 0;
    /// Maps the first `length` bytes of a dma-buf, which the caller keeps open; null when the
    /// descriptor cannot be mapped that far.
    virtual IZovsysMem* import(int fd, uint32_t length) = 0;
    virtual void unimport(IZovsysMem* memory) = 0;
    /// The number of units of the device type; 0 for a type the engine does not know.
    virtual uint32_t coreCount(uint32_t deviceType) = 0;

protected:
    /// Deleted through deleteInstance only.
    virtual ~IZovsysEngine() = default;
};
