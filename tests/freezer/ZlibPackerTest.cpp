/*
 * Checks that packing gives a complete zlib stream which unpacks to the same bytes, and that an
 * unusable stream or library gives an empty string and one logged line. The stream tests go
 * through the shared packer that Packer() returns, while the last two tests build their own from a
 * list of library names. Each LogCapture is made before the calls whose lines it checks.
 */
#include "qavren/freezer/ZlibPacker.h"

#include <cstdint>
#include <random>
#include <string>

#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"

namespace qavren::adapter {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// The checksum that ends a zlib stream (RFC 1950), big-endian.
std::string Adler32Trailer(const std::string& data) {
    // Since the low sum starts at 1, empty data gives 00 00 00 01. For "a" (0x61) both sums end at
    // 98, so the trailer is 00 62 00 62.
    uint32_t low = 1;
    uint32_t high = 0;
    for (const char character : data) {
        // Where char is signed, bytes from 0x80 up would be added as negative numbers without the
        // cast.
        low = (low + static_cast<uint8_t>(character)) % 65521;
        high = (high + low) % 65521;
    }
    const uint32_t sum = high << 16 | low;
    return {static_cast<char>(sum >> 24), static_cast<char>(sum >> 16), static_cast<char>(sum >> 8),
            static_cast<char>(sum)};
}

std::string RandomBytes(size_t count) {
    // The fixed seed makes calls repeatable: equal counts give equal bytes, and a shorter result
    // is a prefix of a longer one.
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

const ZlibPackerBase& Packer() {
    return ZlibPacker::Get().GetPacker();
}

TEST(ZlibPacker, IsOneObjectForTheProcess) {
    EXPECT_EQ(&ZlibPacker::Get(), &ZlibPacker::Get());
}

TEST(ZlibPacker, AnEmptyInputIsACompleteStream) {
    const LogCapture log;
    // The header of the best compression, an empty final block, and the checksum of nothing.
    const std::string empty("\x78\xDA\x03\x00\x00\x00\x00\x01", 8);
    // The explicit length of 8 keeps the zero bytes, at the first of which a string built from the
    // bare literal would end.
    EXPECT_EQ(Packer().CompressString(""), empty);
    EXPECT_EQ(Packer().DecompressString(empty), "");
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(ZlibPacker, CompressesToTheZlibFormatAndBack) {
    const LogCapture log;
    for (const std::string& text :
         {std::string("a"), std::string(100000, 'x'), RandomBytes(5000), RandomBytes(127)}) {
        const std::string packed = Packer().CompressString(text);
        // Two header bytes and four checksum bytes are the least a stream can have; stopping here
        // keeps size() - 4 below from wrapping.
        ASSERT_GE(packed.size(), 6u);
        EXPECT_EQ(packed.substr(0, 2), "\x78\xDA");
        EXPECT_EQ(packed.substr(packed.size() - 4), Adler32Trailer(text));
        EXPECT_EQ(Packer().DecompressString(packed), text);
    }
    // Random bytes do not shrink: their stream takes several rounds of output.
    EXPECT_GT(Packer().CompressString(RandomBytes(5000)).size(), 5000u);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(ZlibPacker, BytesThatAreNoStreamGiveNothing) {
    LogCapture log;
    EXPECT_EQ(Packer().DecompressString("not a zlib stream"), "");
    EXPECT_THAT(
        log.Lines(),
        ElementsAre("ERROR: Exception during zlib deZlibPacker: (-3) incorrect header check"));

    log.Clear();
    const std::string packed = Packer().CompressString(RandomBytes(1000));
    // The cut takes the four checksum bytes and six bytes of data but leaves the header valid.
    // Decoding therefore runs out of input (-5) instead of failing on the header (-3), and zlib
    // has no message to add.
    EXPECT_EQ(Packer().DecompressString(packed.substr(0, packed.size() - 10)), "");
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Exception during zlib deZlibPacker: (-5) "));
}

TEST(ZlibPacker, WithoutTheLibraryEverythingIsEmpty) {
    const LogCapture log;
    const char* const names[] = {"libqavren-no-such-library.so"};
    const ZlibPackerAndroid packer(names);
    EXPECT_THAT(log.Lines(), ElementsAre("ERROR: Fail to dlopen libz.so"));
    EXPECT_EQ(packer.CompressString("text"), "");
    // The shared packer makes this valid stream, so the empty result comes from the absent library
    // and not from bad input.
    EXPECT_EQ(packer.DecompressString(Packer().CompressString("text")), "");
}

TEST(ZlibPacker, ALibraryWithoutTheFunctionsIsLetGo) {
    const LogCapture log;
    const char* const names[] = {QAVREN_LOADABLE_FIXTURE};
    const ZlibPackerAndroid packer(names);
    EXPECT_THAT(log.Lines(),
                ElementsAre("ERROR: Fail to dlopen libz.so due to null function pointer"));
    EXPECT_EQ(packer.CompressString("text"), "");
}

}  // namespace
}  // namespace qavren::adapter
