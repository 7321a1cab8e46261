#include "qavren/adapter/Cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <farmhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

#include "qavren/adapter/PreparedModel.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Strings.h"
#include "qavren/common/Unaligned.h"
#include "qavren/runtime/Environment.h"

namespace qavren::adapter {
namespace {

constexpr char kCompilationFile = '1';
constexpr char kDataFile = '2';
constexpr size_t kReadChunk = 1024;
/// The longest data file: two 128-bit hash texts of 40 digits, two signed 32-bit decimals, a
/// 64-bit one and the four separators.
constexpr size_t kMaxDataFileBytes = 2 * 40 + 2 * 11 + 20 + 4;

util::uint128_t HashToken(const uint8_t* token) {
    return util::Hash128(reinterpret_cast<const char*>(token), PreparedModel::kCacheTokenSize);
}

std::string HighThenLow(util::uint128_t hash) {
    return std::to_string(util::Uint128High64(hash)) + std::to_string(util::Uint128Low64(hash));
}

std::string DataHash(std::string_view text) {
    return std::to_string(util::Hash64(text.data(), text.size()));
}

/// A signed decimal that fills the whole text.
std::optional<int> ParseDecimal(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

/// Appends up to `count` bytes from the current position, fewer when the file ends first.
bool AppendFromFd(int fd, size_t count, std::string* out) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        out->reserve(out->size() + std::min(count, static_cast<size_t>(status.st_size)));
    }
    char chunk[kReadChunk];
    while (count > 0) {
        const ssize_t read = ::read(fd, chunk, std::min(count, sizeof(chunk)));
        if (read == 0) {
            return true;
        }
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out->append(chunk, static_cast<size_t>(read));
        count -= static_cast<size_t>(read);
    }
    return true;
}

/// A compilation file as far as its own header allows: the token's hash text of `prefix`
/// bytes, then the container, whose first word counts its bytes after that word, and one byte
/// more, which only a file longer than it says holds.
bool ReadCompilationFile(int fd, size_t prefix, std::string* out) {
    out->clear();
    const size_t head = prefix + sizeof(uint32_t);
    if (!AppendFromFd(fd, head, out)) {
        return false;
    }
    if (out->size() < head) {
        return true;
    }
    const auto rest = LoadUnaligned<uint32_t>(out->data() + prefix);
    return AppendFromFd(fd, size_t{rest} + 1, out);
}

/// Makes the file hold exactly `text`, whatever it held before.
bool ReplaceContent(const std::string& text, int fd) {
    return ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && writeStringToFd(text, fd);
}

bool CloseFd(int* fd) {
    if (*fd < 0) {
        return true;
    }
    const int closed = ::close(*fd);
    *fd = -1;
    // A close interrupted by a signal has released the descriptor all the same.
    return closed == 0 || errno == EINTR;
}

}  // namespace

std::string hashToken(const uint8_t* token) {
    return HighThenLow(HashToken(token));
}

bool createCacheHandle(const std::string& path, bool create, int* fd) {
    if (fd == nullptr) {
        QAVREN_LOG(ERROR) << "Cache handle is nullptr";
        return false;
    }
    // Neither a link nor a FIFO nor a device may stand in for a cache file: a link may lead
    // anywhere, a FIFO blocks and a device may never end.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    do {
        *fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
    } while (*fd < 0 && errno == EINTR);
    if (*fd < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(*fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        QAVREN_LOG(ERROR) << "Cache file is not a regular file: " << path;
        CloseFd(fd);
        return false;
    }
    return true;
}

bool readFdToString(int fd, std::string* out, size_t limit) {
    out->clear();
    return AppendFromFd(fd, limit == std::string::npos ? limit : limit + 1, out);
}

bool writeStringToFd(const std::string& text, int fd) {
    const char* next = text.data();
    size_t remaining = text.size();
    while (remaining > 0) {
        const ssize_t count = ::write(fd, next, remaining);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += count;
        remaining -= static_cast<size_t>(count);
    }
    return true;
}

bool loadCompilation(const char* data, uint64_t size, const std::string& tokenHash,
                     Environment& environment) {
    if (size < tokenHash.size() || std::string_view(data, tokenHash.size()) != tokenHash) {
        QAVREN_LOG(ERROR) << "Failed to compare with token";
        return false;
    }
    if (!environment.LoadCompiledNetwork(data + tokenHash.size(), size - tokenHash.size())) {
        QAVREN_LOG(ERROR) << "Failed to load compiled network";
        return false;
    }
    return true;
}

std::string Cache::FileName(const std::string& directory, const uint8_t* token, char which) {
    const util::uint128_t hash = HashToken(token);
    const uint64_t high = util::Uint128High64(hash);
    const uint64_t low = util::Uint128Low64(hash);
    std::string name = directory;
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        name.push_back(static_cast<char>('A' + ((high >> (4 * nibble)) & 0xF)));
        name.push_back(static_cast<char>('A' + ((low >> (4 * nibble)) & 0xF)));
    }
    name.push_back(which);
    return name;
}

bool Cache::GetCacheHandles(const std::string& cacheDir, const uint8_t* token, bool create,
                            int* compilationFd, int* dataFd) {
    // The compilation stores its folder with the "/" added.
    QAVREN_CHECK(cacheDir.empty() || cacheDir.back() == '/');
    if (!createCacheHandle(FileName(cacheDir, token, kCompilationFile), create, compilationFd)) {
        return false;
    }
    if (!createCacheHandle(FileName(cacheDir, token, kDataFile), create, dataFd)) {
        CloseFd(compilationFd);
        return false;
    }
    return true;
}

bool Cache::ReleaseCacheHandles(int* compilationFd, int* dataFd) {
    if (compilationFd == nullptr || dataFd == nullptr) {
        QAVREN_LOG(ERROR) << "Cache handle is nullptr";
        return false;
    }
    const bool compilationClosed = CloseFd(compilationFd);
    const bool dataClosed = CloseFd(dataFd);
    return compilationClosed && dataClosed;
}

std::string Cache::Checksum(const std::string& content) {
    return HighThenLow(util::Hash128(content.data(), content.size()));
}

std::string Cache::SaveCompilation(int fd, const uint8_t* token, Environment& environment) {
    std::ostringstream stream;
    stream << hashToken(token);
    if (!environment.StoreCompiledNetwork(stream)) {
        QAVREN_LOG(ERROR) << "Failed to store compiled network";
        return "";
    }
    const std::string content = std::move(stream).str();
    if (!ReplaceContent(content, fd)) {
        QAVREN_LOG(ERROR) << "Failed to wite compilation cache to fd";
        return "";
    }
    return Checksum(content);
}

bool Cache::LoadCompilation(int fd, const uint8_t* token, Environment& environment,
                            const std::string& checksum) {
    const std::string tokenHash = hashToken(token);
    std::string content;
    if (!ReadCompilationFile(fd, tokenHash.size(), &content)) {
        QAVREN_LOG(ERROR) << "Failed to read compilation cache from fd";
        return false;
    }
    if (Checksum(content) != checksum) {
        QAVREN_LOG(ERROR) << "Corrupted compilation cache";
        return false;
    }
    return loadCompilation(content.data(), content.size(), tokenHash, environment);
}

bool Cache::SaveData(int fd, const uint8_t* token, const std::string& checksum, int preference,
                     int priority) {
    std::string text = checksum + "|" + hashToken(token) + "|" + std::to_string(preference) + "|" +
                       std::to_string(priority);
    text += "|" + DataHash(text);
    return ReplaceContent(text, fd);
}

std::vector<std::string> Cache::LoadData(int fd, const uint8_t* token) {
    std::string text;
    if (!readFdToString(fd, &text, kMaxDataFileBytes)) {
        QAVREN_LOG(ERROR) << "Failed to read data cache from fd";
        return {};
    }
    std::vector<std::string> fields = Split(text, "|");
    const bool intact =
        fields.size() == kFieldCount && fields[kTokenHash] == hashToken(token) &&
        DataHash(std::string_view(text).substr(0, text.rfind('|'))) == fields[kDataHash] &&
        ParseDecimal(fields[kPreference]) && ParseDecimal(fields[kPriority]);
    if (!intact) {
        QAVREN_LOG(ERROR) << "Corrupted data cache";
        return {};
    }
    return fields;
}

// The compilation's side of the cache.

int PreparedModel::Finish() {
    if (mCachingEnabled && LoadCompilationFromCache() == QAVREN_SUCCESS) {
        return QAVREN_SUCCESS;
    }
    return Compile();
}

int PreparedModel::LoadCompilationFromCache() {
    if (mFinished) {
        QAVREN_LOG(ERROR) << "QavrenCompilation_finish called more than once";
        return QAVREN_INVALID_STATE;
    }
    int compilationFd = -1;
    int dataFd = -1;
    if (!Cache::GetCacheHandles(mCacheDir, mCacheToken.data(), false, &compilationFd, &dataFd)) {
        QAVREN_LOG(INFO) << "Cache is not available";
        return QAVREN_CACHE_UNAVAILABLE;
    }
    const std::vector<std::string> fields = Cache::LoadData(dataFd, mCacheToken.data());
    int result = QAVREN_SUCCESS;
    if (fields.empty()) {
        QAVREN_LOG(ERROR) << "Invalid data cache";
        result = QAVREN_INVALID_ARGUMENT;
    } else if (!Cache::LoadCompilation(compilationFd, mCacheToken.data(), *mEnvironment,
                                       fields[Cache::kChecksum])) {
        QAVREN_LOG(ERROR) << "Failed to load compilation";
        result = QAVREN_INVALID_ARGUMENT;
    }
    // Both files are closed on every path.
    if (!Cache::ReleaseCacheHandles(&compilationFd, &dataFd)) {
        QAVREN_LOG(ERROR) << "Failed to close cache";
        if (result == QAVREN_SUCCESS) {
            result = QAVREN_CACHE_UNAVAILABLE;
        }
    }
    if (result != QAVREN_SUCCESS) {
        return result;
    }
    // LoadData has checked that both fields are decimal.
    const int preference = std::stoi(fields[Cache::kPreference]);
    const int priority = std::stoi(fields[Cache::kPriority]);
    mData.mPreference = preference;
    mData.mPriority = priority;
    mQoS.SetPreference(preference);
    mQoS.SetPriority(priority);
    mFinished = true;
    return QAVREN_SUCCESS;
}

void PreparedModel::CreateCache(const std::string& directory, const uint8_t* token) {
    int compilationFd = -1;
    int dataFd = -1;
    if (!Cache::GetCacheHandles(directory, token, true, &compilationFd, &dataFd)) {
        QAVREN_LOG(ERROR) << "Failed to create cache";
        return;
    }
    const std::string checksum = Cache::SaveCompilation(compilationFd, token, *mEnvironment);
    if (checksum.empty()) {
        QAVREN_LOG(ERROR) << "Failed to save compilation cache";
    }
    if (!Cache::SaveData(dataFd, token, checksum, mData.mPreference, mData.mPriority)) {
        QAVREN_LOG(ERROR) << "Failed to save data cache";
    }
    if (!Cache::ReleaseCacheHandles(&compilationFd, &dataFd)) {
        QAVREN_LOG(ERROR) << "Failed to close cache";
    }
}

}  // namespace qavren::adapter
