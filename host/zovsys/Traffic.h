#pragma once

// The bytes that one program's commands move, per kind of memory. A test names a file in
// QAVREN_ZOVSYS_TRAFFIC to have every program run append its line there; the library never reads
// it.

#include <array>
#include <cstdint>

#include "host/zovsys/Memory.h"

namespace host::zovsys {

/// The process's device memory as the model sees it, tallying what each command reports moved.
/// Used from the one thread that runs a program's commands.
class Traffic final : public DeviceMemory {
public:
    uint8_t* Translate(uint32_t address, uint64_t size) override;
    void Moved(uint32_t address, uint64_t read, uint64_t written) override;

    /// Appends "dram-read=R dram-written=W import-read=R ... onchip-written=W" to the file that
    /// QAVREN_ZOVSYS_TRAFFIC names, when it names one.
    void Append() const;

private:
    struct Bytes {
        uint64_t read = 0;
        uint64_t written = 0;
    };

    /// Indexed by `Buffer::Kind`.
    std::array<Bytes, 3> mBytes{};
};

}  // namespace host::zovsys
