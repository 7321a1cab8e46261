#pragma once

// Accelerator commands built by hand, field by field through the register table, and the element
// types and dense shapes of the tensors they read and write.

#include "qavren/platform/KrixRegisters.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

/// A real factor as a multiplier of 31 bits and a right shift: factor = multiplier / 2^shift.
struct Multiplier {
    int64_t multiplier;
    int shift;
};
Multiplier Decompose(double factor);

}  // namespace qavren::test::model
