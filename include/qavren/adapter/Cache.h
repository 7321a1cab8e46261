#pragma once

// The compilation cache: two files per caller token in the caller's folder. The compilation file
// holds the token's hash text and the compiled-network container; the data file holds one line,
// "checksum|token hash|preference|priority|hash of the four", that vouches for the first.

#include <cstdint>
#include <string>
#include <vector>

namespace qavren {
class Environment;
}

namespace qavren::adapter {

/// The decimal text of the high half of the token's 128-bit hash, then of its low half.
std::string hashToken(const uint8_t* token);

/// Opens one cache file read-write, created with permission 0600 when `create` is set, without
/// blocking. False, with `*fd` negative, when it cannot be opened, is a symbolic link or is no
/// regular file.
bool createCacheHandle(const std::string& path, bool create, int* fd);

/// The file from the current position on, read no further than `limit` bytes and one more: a
/// file that holds more than `limit` bytes comes back longer than that. Interrupted reads are
/// repeated.
bool readFdToString(int fd, std::string* out, size_t limit);
/// Every byte of `text` from the current position on; interrupted writes are repeated.
bool writeStringToFd(const std::string& text, int fd);

/// Installs the container that follows `tokenHash` in `data`; false, with an ERROR, when the
/// bytes do not begin with that text or hold no loadable network.
bool loadCompilation(const char* data, uint64_t size, const std::string& tokenHash,
                     Environment& environment);

/// The files of one token. Nothing locks them: compilations that share a folder and a token
/// and finish at once may mix their writes, which a later load refuses.
class Cache {
public:
    /// Fields of the data file.
    enum Field : size_t {
        kChecksum = 0,
        kTokenHash = 1,
        kPreference = 2,
        kPriority = 3,
        kDataHash = 4,
        kFieldCount = 5,
    };

    /// The file name of a token in `directory`, which is empty or ends with "/": 32 letters
    /// from the token's hash, then '1' for the compilation file or '2' for the data file.
    static std::string FileName(const std::string& directory, const uint8_t* token, char which);

    /// Opens both files; on failure neither stays open and both descriptors are -1.
    static bool GetCacheHandles(const std::string& directory, const uint8_t* token, bool create,
                                int* compilationFd, int* dataFd);
    /// Closes both open descriptors, whatever the first close answers, and sets them to -1.
    static bool ReleaseCacheHandles(int* compilationFd, int* dataFd);

    /// Writes the compilation file; the checksum of its content, or empty on failure.
    static std::string SaveCompilation(int fd, const uint8_t* token, Environment& environment);
    /// Installs the network of a compilation file whose content has `checksum`. The file is read
    /// only as far as the container's length word allows.
    static bool LoadCompilation(int fd, const uint8_t* token, Environment& environment,
                                const std::string& checksum);

    static bool SaveData(int fd, const uint8_t* token, const std::string& checksum, int preference,
                         int priority);
    /// The kFieldCount fields of a data file that belongs to the token and is intact, with a
    /// decimal preference and priority; empty otherwise.
    static std::vector<std::string> LoadData(int fd, const uint8_t* token);

    /// The checksum of a compilation file's content.
    static std::string Checksum(const std::string& content);
};

}  // namespace qavren::adapter
