// Compressed weights: each 512-byte block stores the words that differ from the fill word, in
// order, and the header has one bit per word of the plain filter.

#include "host/zovsys/model/Decompression.h"

namespace host::zovsys {

// Walks the filter in blocks of 256 two-byte words, with `next` as the index of the next stored
// word. A set header bit takes that word; a clear bit gives the fill word, or the word SkippedWord
// returns where that differs from the fill.
std::vector<uint8_t> Decompress(const Access& access, const FilterShape& shape,
                                uint16_t zeroPointPair) {
    const Command& command = access.GetCommand();
    const uint64_t size = FilterBytes(shape);
    command.Require(size % 512 == 0, RegFieldId::CblWdecEn,
                    "compresses a filter that is no whole number of blocks");
    const uint8_t* stored = access.Bytes(RegFieldId::InputWtAddr, 0, size);
    // One header bit covers two plain bytes, so the header is a sixteenth of the filter: 32 bytes
    // for each block of 512.
    const uint8_t* header = access.Bytes(RegFieldId::CblWdecHdAddr, 0, size / 16);
    const auto fill = static_cast<uint16_t>(command.Get(RegFieldId::CblWdecFillDat));

    std::vector<uint8_t> plain(size);
    const uint64_t words = size / 2;
    uint64_t storedWords = 0;
    for (uint64_t block = 0; block < words / 256; ++block) {
        // Stored words start afresh at each block's own offset, so a block that stores few words
        // leaves the rest of its 512 bytes unread.
        uint64_t next = block * 256;
        for (uint64_t word = block * 256; word < (block + 1) * 256; ++word) {
            uint16_t value = fill;
            if ((header[word / 8] >> (word % 8) & 1) != 0) {
                command.Require(next < (block + 1) * 256, RegFieldId::CblWdecHdAddr,
                                "marks more stored words than a block holds");
                value = static_cast<uint16_t>(stored[2 * next] | stored[2 * next + 1] << 8);
                ++next;
            } else if (const auto skipped = SkippedWord(shape, word, zeroPointPair);
                       skipped && *skipped != fill) {
                // Such a word occupies a stored slot although its header bit is clear. Without
                // this step the later words of the block would be read one slot early.
                ++next;
                value = *skipped;
            }
            plain[2 * word] = static_cast<uint8_t>(value);
            plain[2 * word + 1] = static_cast<uint8_t>(value >> 8);
        }
        storedWords += next - block * 256;
    }
    access.Moved(RegFieldId::InputWtAddr, 2 * storedWords, 0);
    access.Moved(RegFieldId::CblWdecHdAddr, size / 16, 0);
    return plain;
}

}  // namespace host::zovsys
