#pragma once

// What the tests of the accelerator model share: device memory over host buffers, commands run
// on it, and dense tensors of every data type.

#include "host/zovsys/model/Model.h"
#include "tests/support/KrixCommands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qavren::test::model {

/// Device memory over host buffers, each at an address of its own with unmapped space between.
class TestMemory final : public host::zovsys::DeviceMemory {
public:
    /// A new zero-filled buffer of `size` bytes; `misalign` moves it off 16-byte alignment.
    uint32_t Allocate(uint64_t size, uint32_t misalign = 0);
    uint8_t* Translate(uint32_t address, uint64_t size) override;
    void Moved(uint32_t address, uint64_t read, uint64_t written) override;

    /// The bytes that commands reported read from and written to the buffer at `address`.
    struct Traffic {
        uint64_t read = 0;
        uint64_t written = 0;
        bool operator==(const Traffic&) const = default;
    };
    Traffic MovedIn(uint32_t address) const;

    uint32_t Values(const std::vector<double>& values, Type type);
    void WriteValues(uint32_t address, const std::vector<double>& values, Type type);
    std::vector<double> ReadValues(uint32_t address, size_t count, Type type);
    uint32_t Bytes(const std::vector<uint8_t>& bytes);
    /// Little-endian integers of `size` bytes each.
    uint32_t Integers(const std::vector<int64_t>& values, uint32_t size);
    uint32_t Floats(const std::vector<float>& values);

private:
    struct Buffer {
        uint32_t address;
        std::vector<uint8_t> bytes;
        Traffic traffic;
    };
    Buffer* Holding(uint32_t address, uint64_t size);

    std::vector<Buffer> mBuffers;
    uint32_t mNext = 0x10000;
};

/// Places the commands one after another with consecutive identifiers from 1 and runs them on
/// one core. Returns the error, empty on success.
std::string RunCommands(TestMemory& memory, std::vector<CommandBuilder> commands);
/// The address of the commands placed for a stream, numbered from `firstId`.
host::zovsys::CommandStream Place(TestMemory& memory, std::vector<CommandBuilder> commands,
                                  uint32_t firstId);

/// Deterministic values for tests: uniform codes of `type`, or halves in [-2, 2].
std::vector<double> Codes(size_t count, Type type, uint32_t seed);

}  // namespace qavren::test::model
