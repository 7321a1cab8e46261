/*
 * Compresses and decompresses strings through a zlib that is loaded at run time. The constructor
 * loads the library and looks up its functions; mLibrary stays set only if all of them are found,
 * and both conversions test it first. Each conversion sets up a stream, runs it through Pump and
 * ends it. A failure answers an empty string.
 */
#include "qavren/freezer/ZlibPacker.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "qavren/common/Logging.h"

namespace qavren::adapter {
namespace {

constexpr const char* kLibraryNames[] = {"libz.so", "libz.so.1"};

// The version that the packer was written for; zlib compares only its first digit.
constexpr char kZlibVersion[] = "1.2.11";

constexpr size_t kRoundSize = 128;

/// Runs `step` in rounds of up to kRoundSize output bytes while it answers Z_OK, appending the
/// output to `result`, and answers its last code. The input is handed over in parts that fit the
/// stream's 32-bit count; `flush` goes with the last part.
template <typename Step>
int Pump(z_stream& stream, const std::string& input, Step step, int flush, std::string& result) {
    const char* next = input.data();
    size_t left = input.size();
    int code = Z_OK;
    do {
        // New input is handed over only once zlib has used up the last part. 5000000000 bytes go
        // in as 4294967295 and then 705032705.
        if (stream.avail_in == 0 && left > 0) {
            const size_t part = std::min<size_t>(left, std::numeric_limits<uInt>::max());
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
            stream.avail_in = static_cast<uInt>(part);
            next += part;
            left -= part;
        }
        std::array<Bytef, kRoundSize> round;
        stream.next_out = round.data();
        stream.avail_out = round.size();
        // Once the last part is handed over, each further call passes flush again, as zlib
        // requires of Z_FINISH until it answers Z_STREAM_END. A compressed result of 300 bytes
        // takes rounds of 128, 128 and 44; input that is cut off ends the loop with Z_BUF_ERROR.
        code = step(&stream, left == 0 ? flush : Z_NO_FLUSH);
        result.append(reinterpret_cast<const char*>(round.data()), round.size() - stream.avail_out);
    } while (code == Z_OK);
    return code;
}

/// The end of a failed run: its code and, when zlib gives one, its message.
void LogException(const char* prefix, int code, const char* message) {
    QAVREN_LOG(ERROR) << prefix << code << ") " << (message != nullptr ? message : "");
}

}  // namespace

ZlibPackerAndroid::ZlibPackerAndroid() : ZlibPackerAndroid(kLibraryNames) {}

ZlibPackerAndroid::ZlibPackerAndroid(std::span<const char* const> libraryNames) {
    for (const char* name : libraryNames) {
        mLibrary = SharedLib::Load<false>(name);
        if (mLibrary != nullptr) {
            break;
        }
    }
    if (mLibrary == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to dlopen libz.so";
        return;
    }

    // In zlib.h deflateInit is a macro; the library exports deflateInit_, which also takes the
    // version and the size of the struct.
    mDeflateInit = mLibrary->LoadFunc<decltype(mDeflateInit), false>("deflateInit_");
    mDeflate = mLibrary->LoadFunc<decltype(mDeflate), false>("deflate");
    mDeflateEnd = mLibrary->LoadFunc<decltype(mDeflateEnd), false>("deflateEnd");
    mInflateInit = mLibrary->LoadFunc<decltype(mInflateInit), false>("inflateInit_");
    mInflate = mLibrary->LoadFunc<decltype(mInflate), false>("inflate");
    mInflateEnd = mLibrary->LoadFunc<decltype(mInflateEnd), false>("inflateEnd");
    if (mDeflateInit == nullptr || mDeflate == nullptr || mDeflateEnd == nullptr ||
        mInflateInit == nullptr || mInflate == nullptr || mInflateEnd == nullptr) {
        QAVREN_LOG(ERROR) << "Fail to dlopen libz.so due to null function pointer";
        mLibrary.reset();
    }
}

// An empty text still gives a non-empty stream, so an empty answer means failure.
std::string ZlibPackerAndroid::CompressString(const std::string& text) const {
    if (mLibrary == nullptr) {
        return {};
    }
    // Zeroed, so that zlib uses its own allocator and starts without input.
    z_stream stream{};
    if (mDeflateInit(&stream, Z_BEST_COMPRESSION, kZlibVersion, sizeof(stream)) != Z_OK) {
        QAVREN_LOG(ERROR) << "Fail to deflateInit when compressing";
        return {};
    }

    std::string result;
    const int code = Pump(stream, text, mDeflate, Z_FINISH, result);
    const char* const message = stream.msg;
    // Ends the stream before the code is checked, so that its memory is freed on failure as well.
    mDeflateEnd(&stream);
    if (code != Z_STREAM_END) {
        LogException("Exception during zlib ZlibPacker: (", code, message);
        return {};
    }
    return result;
}

// An empty answer may mean a failure or a stream that holds no bytes. Input behind the end of the
// stream is ignored.
std::string ZlibPackerAndroid::DecompressString(const std::string& bytes) const {
    if (mLibrary == nullptr) {
        return {};
    }
    z_stream stream{};
    if (mInflateInit(&stream, kZlibVersion, sizeof(stream)) != Z_OK) {
        QAVREN_LOG(ERROR) << "Fail to deflateInit when decompressing";
        return {};
    }

    std::string result;
    const int code = Pump(stream, bytes, mInflate, Z_NO_FLUSH, result);
    const char* const message = stream.msg;
    mInflateEnd(&stream);
    if (code != Z_STREAM_END) {
        LogException("Exception during zlib deZlibPacker: (", code, message);
        return {};
    }
    return result;
}

// Built on the first call; the language lets only one thread build it.
ZlibPacker& ZlibPacker::Get() {
    static ZlibPacker packer;
    return packer;
}

}  // namespace qavren::adapter
