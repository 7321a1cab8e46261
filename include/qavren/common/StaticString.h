#pragma once

#include <cstddef>
#include <cstdlib>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qavren {

/// A view of characters that live as long as the program. They need not end in a zero.
class StaticString {
public:
    static constexpr size_t npos = std::string_view::npos;

    constexpr StaticString() = default;
    constexpr StaticString(const char* begin, const char* end) : mBegin(begin), mEnd(end) {}

    template <size_t kSize>
    constexpr StaticString(const char (&literal)[kSize])
        : mBegin(literal), mEnd(literal + kSize - 1) {}

    constexpr const char* begin() const { return mBegin; }
    constexpr const char* end() const { return mEnd; }
    constexpr size_t size() const { return mEnd - mBegin; }
    constexpr bool empty() const { return mBegin == mEnd; }
    constexpr std::string_view view() const { return {mBegin, size()}; }

    /// Aborts when the index is out of range.
    constexpr char operator[](size_t index) const {
        if (index >= size()) {
            std::abort();
        }
        return mBegin[index];
    }

    /// At most `count` characters from `position` on. Aborts when the position is past the end.
    constexpr StaticString substr(size_t position, size_t count = npos) const {
        if (position > size()) {
            std::abort();
        }
        if (empty()) {
            return {};
        }
        const std::string_view part = view().substr(position, count);
        return {part.data(), part.data() + part.size()};
    }

    /// The index of the first `needle` at or after `position`, or npos.
    constexpr size_t find(StaticString needle, size_t position = 0) const {
        return view().find(needle.view(), position);
    }

    constexpr bool operator==(const StaticString& other) const { return view() == other.view(); }

    operator std::string() const { return std::string(view()); }

private:
    const char* mBegin = nullptr;
    const char* mEnd = nullptr;
};

std::ostream& operator<<(std::ostream& out, const StaticString& text);

}  // namespace qavren

namespace util {

/// The qualified name of a type, such as "qavren::qir::AttrInt64".
template <typename Typename>
qavren::StaticString GetTypeName() {
    // The compiler writes "... Typename = <type>]", or ";" in place of "]" when more follows.
    constexpr qavren::StaticString kMarker = "Typename = ";
    const qavren::StaticString signature = __PRETTY_FUNCTION__;
    const qavren::StaticString rest = signature.substr(signature.find(kMarker) + kMarker.size());
    return rest.substr(0, rest.view().find_first_of(";]"));
}

}  // namespace util
