#pragma once

#include <cstdint>
#include <iosfwd>

#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::krix::V1_X {

/// Prints a command register by register, each followed by its fields as the branches of a tree:
///
///     TileCnt:
///      ├ TileCntX: 4
///      └ TileCntBatch: 1
///
/// Addresses print in hexadecimal, every other field in decimal. The stream is not owned and is
/// left in decimal.
class CommandDecoder {
public:
    explicit CommandDecoder(std::ostream& out) : mOut(out) {}

    void Decode(const Command& command);

    /// One register and its fields. End prints "Unknown register"; any value beyond it nothing.
    void DecodeImpl(RegId reg, const IntegerRegister<uint32_t>& word);

    static void PrintRegister(std::ostream& out, RegId reg);

    template <bool kHex, bool kLast>
    static void PrintRegField(std::ostream& out, RegFieldId field, uint32_t value);

private:
    std::ostream& mOut;
};

}  // namespace qavren::krix::V1_X
