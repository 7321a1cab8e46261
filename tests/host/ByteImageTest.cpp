/*
 * Checks the byte layout that ByteWriter produces and the two-pass scheme of WriteImage, which
 * calls the same function once to count and once to write. The function must put the same number
 * of bytes in both passes, or the image is null. A writer over a fixed buffer stops storing at its
 * limit and reports it through Ok().
 */
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>

#include "host/gpu/Bytes.h"

namespace qavren::test {
namespace {

using host::gpu::ByteImage;
using host::gpu::ByteWriter;
using host::gpu::WriteImage;
using ::testing::ElementsAre;

std::vector<uint8_t> BytesOf(const ByteImage& image) {
    return {image.data.get(), image.data.get() + image.size};
}

TEST(ByteImage, HoldsExactlyWhatWasPutInOrder) {
    const ByteImage image = WriteImage([](ByteWriter& writer) {
        // The low byte comes first, so 0x0201 is stored as 01 02. An array is its element count in
        // eight bytes, then its elements.
        writer.Put(uint16_t{0x0201});
        writer.PutArray(std::vector<uint8_t>{7, 8});
        writer.PutArray(std::vector<uint32_t>{});
    });
    EXPECT_THAT(BytesOf(image), ElementsAre(0x01, 0x02,                    // the u16
                                            2, 0, 0, 0, 0, 0, 0, 0, 7, 8,  // two bytes
                                            0, 0, 0, 0, 0, 0, 0, 0));      // nothing
}

TEST(ByteImage, IsNullWhenTheWritingPassPutsOtherThanTheCountingPass) {
    // The writing pass puts one byte more, or eight fewer.
    for (const int extra : {1, -8}) {
        int passes = 0;
        const ByteImage image = WriteImage([&](ByteWriter& writer) {
            // The first call counts and the second writes.
            const bool writing = ++passes == 2;
            writer.Put(uint8_t{1});
            if (writing && extra > 0) {
                writer.Put(uint8_t{2});
            }
            // The counting pass puts 1 + 8 = 9 bytes. The writing pass puts 10 when extra is 1,
            // and only the first byte when it is -8.
            if (!writing || extra > 0) {
                writer.Put(uint64_t{3});
            }
        });
        EXPECT_EQ(image.data, nullptr) << extra;
    }
}

TEST(ByteWriter, StoresNothingPastItsBufferAndFails) {
    uint8_t buffer[3] = {9, 9, 9};
    // The writer is told of two of the three bytes, so the last 9 shows any store past the limit.
    ByteWriter writer(buffer, 2);
    writer.Put(uint8_t{1});
    writer.Put(uint16_t{0x0302});
    // One byte is still free here, yet it stays 9: after a put that does not fit, later ones store
    // nothing either.
    writer.Put(uint8_t{4});
    EXPECT_FALSE(writer.Ok());
    EXPECT_THAT(buffer, ElementsAre(1, 9, 9));
}

}  // namespace
}  // namespace qavren::test
