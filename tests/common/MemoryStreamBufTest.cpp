/*
 * Reads a ten-byte array through a std::istream on top of MemoryStreamBuf and checks positions,
 * relative seeks and the seeks that are refused. Each byte equals its own offset, so the value
 * read tells where the stream stood.
 */
#include "qavren/common/MemoryStreamBuf.h"

#include <gtest/gtest.h>

#include <array>
#include <istream>

namespace qavren {
namespace {

class MemoryStreamBufTest : public ::testing::Test {
protected:
    static constexpr std::array<char, 10> kBytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

    // Must be declared before the stream, which is built with its address and destroyed first.
    util::MemoryStreamBuf mBuffer{kBytes.data(), kBytes.size()};
    std::istream mStream{&mBuffer};

    int ReadOne() { return mStream.get(); }
};

TEST_F(MemoryStreamBufTest, ReadsTheBytesInPlaceAndSeeksRelatively) {
    std::array<char, 4> read{};
    mStream.read(read.data(), read.size());
    EXPECT_EQ(read, (std::array<char, 4>{0, 1, 2, 3}));
    EXPECT_EQ(mStream.tellg(), 4);

    EXPECT_TRUE(mStream.seekg(3, std::ios_base::cur));
    EXPECT_EQ(mStream.tellg(), 7);
    EXPECT_EQ(ReadOne(), 7);
    // Reading byte 7 left the position at 8, so going back 8 reaches the first byte.
    EXPECT_TRUE(mStream.seekg(-8, std::ios_base::cur));
    EXPECT_EQ(ReadOne(), 0);
    EXPECT_TRUE(mStream.seekg(9, std::ios_base::cur));
    EXPECT_EQ(mStream.tellg(), 10);
    EXPECT_EQ(ReadOne(), std::char_traits<char>::eof());
}

TEST_F(MemoryStreamBufTest, ASeekOutsideTheBytesFailsAndStaysPut) {
    mStream.seekg(4, std::ios_base::cur);

    // From position 4, an offset of 7 gives 11, past the end at 10, and -5 gives -1.
    for (const std::streamoff offset : {7, -5, 1 << 30, -(1 << 30)}) {
        EXPECT_FALSE(mStream.seekg(offset, std::ios_base::cur)) << offset;
        // A failed seek sets the fail bit, and tellg returns -1 until it is cleared.
        mStream.clear();
        EXPECT_EQ(mStream.tellg(), 4) << offset;
    }
    EXPECT_EQ(ReadOne(), 4);
}

TEST_F(MemoryStreamBufTest, OnlyRelativeSeeksAreOffered) {
    mStream.seekg(4, std::ios_base::cur);

    EXPECT_FALSE(mStream.seekg(0, std::ios_base::beg));
    mStream.clear();
    EXPECT_FALSE(mStream.seekg(0, std::ios_base::end));
    mStream.clear();
    EXPECT_FALSE(mStream.seekg(std::streampos(2)));
    mStream.clear();
    EXPECT_EQ(mBuffer.pubseekoff(0, std::ios_base::cur, std::ios_base::out), -1);
    EXPECT_EQ(ReadOne(), 4);
}

}  // namespace
}  // namespace qavren
