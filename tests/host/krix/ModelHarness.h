#pragma once

// What the tests of the accelerator model share: device memory over host buffers, a command
// built field by field through the register table, and dense tensors of every data type.

#include "host/zovsys/model/Model.h"
#include "qavren/platform/KrixRegisters.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qavren::test::model {

using F = krix::V1_X::RegFieldId;

enum class Type { UInt8, AsymInt8, Int8, Int16, Half };

struct TypeTraits {
    uint32_t dataClass;
    bool isSigned;
    uint32_t size;
    double minimum;
    double maximum;
};

TypeTraits Traits(Type type);

/// The code nearest to `value` in `type`, halves away from zero, saturated; a half for Half.
double Quantise(double value, Type type);

struct Shape {
    uint32_t n = 1;
    uint32_t h = 1;
    uint32_t w = 1;
    uint32_t c = 1;

    size_t Count() const { return size_t{n} * h * w * c; }
    size_t Index(uint32_t b, uint32_t y, uint32_t x, uint32_t k) const {
        return ((size_t{b} * h + y) * w + x) * c + k;
    }
};

/// Device memory over host buffers, each at an address of its own with unmapped space between.
class TestMemory final : public host::zovsys::DeviceMemory {
public:
    /// A new zero-filled buffer of `size` bytes; `misalign` moves it off 16-byte alignment.
    uint32_t Allocate(uint64_t size, uint32_t misalign = 0);
    uint8_t* Translate(uint32_t address, uint64_t size) override;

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
    };
    std::vector<Buffer> mBuffers;
    uint32_t mNext = 0x10000;
};

class CommandBuilder {
public:
    CommandBuilder();

    CommandBuilder& Set(F field, uint32_t value);
    uint32_t Get(F field) const;
    const std::array<uint32_t, krix::V1_X::kRegisterCount>& Words() const { return mWords; }

    /// The first input: a dense tensor of `shape` with `invalidC` leading channels in front.
    CommandBuilder& Input(uint32_t address, const Shape& shape, Type type, uint32_t invalidC = 0);
    /// The output: a dense tensor of `shape`, stored in one tile.
    CommandBuilder& Output(uint32_t address, const Shape& shape, Type type);
    /// Element-wise and activation types: the unit's input and output.
    CommandBuilder& EweTypes(Type input, Type output);
    /// The convolution's input and output types.
    CommandBuilder& ConvTypes(Type input, Type output);

private:
    std::array<uint32_t, krix::V1_X::kRegisterCount> mWords{};
};

/// Places the commands one after another with consecutive identifiers from 1 and runs them on
/// one core. Returns the error, empty on success.
std::string RunCommands(TestMemory& memory, std::vector<CommandBuilder> commands);
/// The address of the commands placed for a stream, numbered from `firstId`.
host::zovsys::CommandStream Place(TestMemory& memory, std::vector<CommandBuilder> commands,
                                  uint32_t firstId);

/// A real factor as a multiplier of 31 bits and a right shift: factor = multiplier / 2^shift.
struct Multiplier {
    int64_t multiplier;
    int shift;
};
Multiplier Decompose(double factor);

/// Deterministic values for tests: uniform codes of `type`, or halves in [-2, 2].
std::vector<double> Codes(size_t count, Type type, uint32_t seed);

}  // namespace qavren::test::model
