/*
 * Gives the model tests a fake device memory, ways to fill and read it as typed values, and a
 * short route to run commands. Buffers are host vectors with device addresses of their own, and
 * both the helpers here and the model reach the bytes through Translate. RunCommands has Place
 * number the commands and write them into the same memory before it executes them, so the data
 * that commands refer to must be allocated first.
 */
#include "tests/host/krix/ModelHarness.h"

#include "qavren/common/Float16.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace qavren::test::model {

// Leaves at least 4096 unmapped bytes behind a buffer, so an access that runs over hits no
// neighbour, and starts the next on a multiple of 256. A first buffer of 12 bytes at 0x10000 puts
// the next at 0x11100.
uint32_t TestMemory::Allocate(uint64_t size, uint32_t misalign) {
    const uint32_t address = mNext + misalign;
    mBuffers.push_back({address, std::vector<uint8_t>(size)});
    mNext = static_cast<uint32_t>((address + size + 4096 + 255) & ~uint64_t{255});
    return address;
}

// The whole range has to lie in one buffer. The end is computed in 64 bits so that an address near
// the top of the 32-bit range does not wrap to a low one. The pointer is good only until the next
// Allocate, which may move the Buffer objects.
TestMemory::Buffer* TestMemory::Holding(uint32_t address, uint64_t size) {
    for (Buffer& buffer : mBuffers) {
        if (address >= buffer.address &&
            uint64_t{address} + size <= buffer.address + buffer.bytes.size()) {
            return &buffer;
        }
    }
    return nullptr;
}

uint8_t* TestMemory::Translate(uint32_t address, uint64_t size) {
    Buffer* buffer = Holding(address, size);
    return buffer == nullptr ? nullptr : buffer->bytes.data() + (address - buffer->address);
}

// Credits all bytes to the buffer holding `address`; only that first byte is looked up. An address
// outside every buffer fails the test.
void TestMemory::Moved(uint32_t address, uint64_t read, uint64_t written) {
    Buffer* buffer = Holding(address, 1);
    ASSERT_NE(buffer, nullptr) << "moved bytes outside every buffer at " << address;
    buffer->traffic.read += read;
    buffer->traffic.written += written;
}

TestMemory::Traffic TestMemory::MovedIn(uint32_t address) const {
    for (const Buffer& buffer : mBuffers) {
        if (buffer.address == address) {
            return buffer.traffic;
        }
    }
    return {};
}

void TestMemory::WriteValues(uint32_t address, const std::vector<double>& values, Type type) {
    const uint32_t size = Traits(type).size;
    uint8_t* bytes = Translate(address, values.size() * size);
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < values.size(); ++i) {
        // Negative codes wrap to two's complement, so -1 becomes 0xFFFF. The copy then takes the
        // low bytes on a little-endian host, 0xFF for an 8-bit type.
        uint16_t bits = type == Type::Half ? Float16(static_cast<float>(values[i])).GetBits()
                                           : static_cast<uint16_t>(std::lround(values[i]));
        std::memcpy(bytes + i * size, &bits, size);
    }
}

uint32_t TestMemory::Values(const std::vector<double>& values, Type type) {
    const uint32_t address = Allocate(values.size() * Traits(type).size);
    WriteValues(address, values, type);
    return address;
}

// A range outside the buffers gives `count` zeros and no failure of its own. The casts bring the
// sign back: 0xFF reads as 255 for UInt8 and as -1 for the signed 8-bit types.
std::vector<double> TestMemory::ReadValues(uint32_t address, size_t count, Type type) {
    const uint32_t size = Traits(type).size;
    const uint8_t* bytes = Translate(address, count * size);
    std::vector<double> values(count);
    for (size_t i = 0; bytes != nullptr && i < count; ++i) {
        uint16_t bits = 0;
        std::memcpy(&bits, bytes + i * size, size);
        switch (type) {
            case Type::UInt8:
                values[i] = static_cast<uint8_t>(bits);
                break;
            case Type::AsymInt8:
            case Type::Int8:
                values[i] = static_cast<int8_t>(bits);
                break;
            case Type::Int16:
                values[i] = static_cast<int16_t>(bits);
                break;
            case Type::Half:
                values[i] = static_cast<float>(Float16::FromBits(bits));
                break;
        }
    }
    return values;
}

uint32_t TestMemory::Bytes(const std::vector<uint8_t>& bytes) {
    const uint32_t address = Allocate(bytes.size());
    std::memcpy(Translate(address, bytes.size()), bytes.data(), bytes.size());
    return address;
}

uint32_t TestMemory::Integers(const std::vector<int64_t>& values, uint32_t size) {
    std::vector<uint8_t> bytes;
    for (const int64_t value : values) {
        for (uint32_t b = 0; b < size; ++b) {
            // Low byte first whatever the host's order; `size` may be at most 8, the width of the
            // shifted value.
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * b)));
        }
    }
    return Bytes(bytes);
}

uint32_t TestMemory::Floats(const std::vector<float>& values) {
    std::vector<int64_t> words;
    for (const float value : values) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        words.push_back(bits);
    }
    return Integers(words, 4);
}

host::zovsys::CommandStream Place(TestMemory& memory, std::vector<CommandBuilder> commands,
                                  uint32_t firstId) {
    std::vector<int64_t> words;
    for (size_t i = 0; i < commands.size(); ++i) {
        commands[i].Set(F::SwcmdId, firstId + static_cast<uint32_t>(i));
        for (const uint32_t word : commands[i].Words()) {
            words.push_back(word);
        }
    }
    // The stream's length is the number of commands, not of words.
    return {memory.Integers(words, 4), static_cast<uint32_t>(commands.size())};
}

std::string RunCommands(TestMemory& memory, std::vector<CommandBuilder> commands) {
    const host::zovsys::CommandStream stream = Place(memory, std::move(commands), 1);
    std::string error;
    const bool ran = host::zovsys::ExecuteCommands(memory, {&stream, 1}, {}, error);
    // Success must come with an empty error and failure with a message, since callers see only the
    // returned string and take an empty one for success.
    EXPECT_EQ(ran, error.empty()) << error;
    return ran ? std::string() : error;
}

std::vector<double> Codes(size_t count, Type type, uint32_t seed) {
    std::mt19937 random(seed);
    const TypeTraits traits = Traits(type);
    std::vector<double> values(count);
    for (double& value : values) {
        if (type == Type::Half) {
            // The draw is quantised first, as a value that a half cannot hold would not compare
            // equal after WriteValues and ReadValues.
            value = Quantise(std::uniform_real_distribution<double>(-2.0, 2.0)(random), type);
        } else {
            value = std::uniform_int_distribution<int>(static_cast<int>(traits.minimum),
                                                       static_cast<int>(traits.maximum))(random);
        }
    }
    return values;
}

}  // namespace qavren::test::model
