/*
 * Writes each value behind a 32-bit byte count, which the reader skips. The size is known only
 * once the value ends, so the writer stacks payload offsets and fills in the count afterwards;
 * this needs a seekable output and one Leave for each Enter. Errors gather in mFailed until
 * Finish.
 */
#include "qavren/freezer/BinFormatter.h"

#include <limits>

namespace freezer::formatter {

void BinFormatter::Writer::Enter(const char*, internal::Category) {
    *this << uint32_t{0};
    const std::streamoff payload = mOut.tellp();
    mFailed = mFailed || payload < 0;
    mOpenFrames.push_back(payload);
}

void BinFormatter::Writer::Leave() {
    const std::streamoff payload = mOpenFrames.back();
    mOpenFrames.pop_back();
    const std::streamoff end = mOut.tellp();
    if (mFailed || payload < 0 || end < payload ||
        end - payload > std::numeric_limits<uint32_t>::max()) {
        mFailed = true;
        return;
    }

    // With the payload at 4 and the end at 10, this writes 6 at offset 0.
    mOut.seekp(payload - std::streamoff{sizeof(uint32_t)});
    *this << static_cast<uint32_t>(end - payload);
    mOut.seekp(end);
}

void BinFormatter::Writer::WriteBlock(const void* data, uint64_t size) {
    if (size > uint64_t{std::numeric_limits<std::streamsize>::max()}) {
        mFailed = true;
        return;
    }
    mOut.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bool BinFormatter::Writer::Finish() const {
    return !mFailed && mOpenFrames.empty() && mOut.good();
}

bool BinFormatter::Reader::Enter(const char*, internal::Category) {
    return mCursor.Skip(sizeof(uint32_t));
}

}  // namespace freezer::formatter
