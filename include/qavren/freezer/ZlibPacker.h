#pragma once

#include <memory>
#include <span>
#include <string>

#include <zlib.h>

#include "qavren/common/SharedLib.h"

namespace qavren::adapter {

/// Compresses bytes to the zlib format (RFC 1950) and back. Every failure is logged and gives an
/// empty string, as an empty input may too.
class ZlibPackerBase {
public:
    virtual ~ZlibPackerBase() = default;

    virtual std::string CompressString(const std::string& text) const = 0;
    virtual std::string DecompressString(const std::string& bytes) const = 0;
};

/// The packer over the zlib that the system provides, loaded at run time. Its operations keep all
/// state on the caller's stack and may run on several threads at once.
class ZlibPackerAndroid final : public ZlibPackerBase {
public:
    /// Loads "libz.so", or "libz.so.1" where the unversioned name is not installed.
    ZlibPackerAndroid();

    /// Loads the first of the libraries that loads. Without one that has all six functions,
    /// every operation fails.
    explicit ZlibPackerAndroid(std::span<const char* const> libraryNames);

    std::string CompressString(const std::string& text) const override;
    std::string DecompressString(const std::string& bytes) const override;

private:
    std::unique_ptr<SharedLib> mLibrary;
    decltype(&::deflateInit_) mDeflateInit = nullptr;
    decltype(&::deflate) mDeflate = nullptr;
    decltype(&::deflateEnd) mDeflateEnd = nullptr;
    decltype(&::inflateInit_) mInflateInit = nullptr;
    decltype(&::inflate) mInflate = nullptr;
    decltype(&::inflateEnd) mInflateEnd = nullptr;
};

/// The process-wide packer, made when it is first asked for.
class ZlibPacker {
public:
    static ZlibPacker& Get();

    const ZlibPackerBase& GetPacker() const { return *mPacker; }

private:
    ZlibPacker() : mPacker(std::make_unique<ZlibPackerAndroid>()) {}

    std::unique_ptr<ZlibPackerAndroid> mPacker;
};

}  // namespace qavren::adapter
