/*
 * Writes values as text that resembles JSON and reads that text back. Both sides keep a stack of
 * open values, pushed by Enter and popped by Leave, whose categories decide on brackets, keys and
 * element counts. The reader goes by position and doesn't compare key names, so values must be
 * asked for in the order they were written.
 */
#include "qavren/freezer/JsonIshFormatter.h"

#include <charconv>
#include <string>
#include <string_view>

namespace freezer::formatter {
namespace {

using internal::Category;

constexpr std::string_view kDelimiter = ", ";
constexpr std::string_view kMapSizeKey = "\"__FREEZER_MAP_SIZE\":";

/// Value 5 is assigned to no category and is laid out as a list.
bool IsList(Category category) {
    return category == Category::kVector || category == Category{5} ||
           category == Category::kStringView;
}

bool IsBraced(Category category) {
    return category == Category::kMap || category == Category::kStruct;
}

bool IsDigit(int character) {
    return character >= '0' && character <= '9';
}

}  // namespace

// A number without a name writes nothing here, yet it is pushed so that its Leave has an entry to
// pop.
void JsonIshFormatter::Writer::Enter(const char* name, Category category) {
    const std::string_view key = name;
    if (category != Category::kArithmetic || !key.empty()) {
        if (!key.empty()) {
            mOut << '"' << key << "\": ";
        }
        if (IsList(category)) {
            mOut << '[';
        } else if (IsBraced(category)) {
            mOut << '{';
        }
    }
    mOpenValues.push_back({category, mOut.tellp()});
}

// Needs an open value. A list of two starts as [2, and a map as {"__FREEZER_MAP_SIZE":2, with the
// delimiter included, so even an empty one has a delimiter for Leave to overwrite.
void JsonIshFormatter::Writer::PutElementNb(uint64_t count) {
    const Category category = mOpenValues.back().category;
    if (IsList(category)) {
        mOut << count << kDelimiter;
    } else if (category == Category::kMap) {
        mOut << kMapSizeKey << count << kDelimiter;
    }
}

void JsonIshFormatter::Writer::Delim() {
    mOut << kDelimiter;
}

void JsonIshFormatter::Writer::Leave() {
    const OpenValue value = mOpenValues.back();
    mOpenValues.pop_back();
    if (!IsList(value.category) && !IsBraced(value.category)) {
        return;
    }

    // The closing bracket takes the place of the delimiter behind the last item, of which the
    // space is left for whatever follows. A record without members has no such delimiter.
    if (value.category != Category::kStruct || mOut.tellp() != value.contentStart) {
        // For example, [2, 7, 8, becomes [2, 7, 8] with the old space behind it. A Delim that
        // comes next overwrites that space.
        mOut.seekp(-std::streamoff{kDelimiter.size()}, std::ios_base::cur);
    }
    mOut << (IsList(value.category) ? ']' : '}');
}

JsonIshFormatter::Writer& JsonIshFormatter::Writer::operator<<(uint32_t value) {
    mOut << value;
    return *this;
}

JsonIshFormatter::Writer& JsonIshFormatter::Writer::operator<<(uint64_t value) {
    mOut << value;
    return *this;
}

JsonIshFormatter::Writer& JsonIshFormatter::Writer::operator<<(double value) {
    mOut << value;
    return *this;
}

bool JsonIshFormatter::Reader::Enter(const char*, Category category) {
    // Keys are looked for only at the top level and in records; within a list or map a quote is
    // left in place.
    const bool mayHaveKey = mOpenValues.empty() || mOpenValues.back().category == Category::kStruct;
    if (mayHaveKey && mCursor.Peek() == '"' && !SkipKey()) {
        return false;
    }

    const int next = mCursor.Peek();
    if ((next == '[' || next == '{') && !mCursor.Skip(1)) {
        return false;
    }
    // Pushed only on success, so a failed Enter must not be followed by Leave.
    mOpenValues.push_back({category, mCursor.Position()});
    return true;
}

bool JsonIshFormatter::Reader::SkipKey() {
    // The opening quote, the name, then the closing quote, the colon and the space.
    if (!mCursor.Skip(1)) {
        return false;
    }
    // Peek answers end-of-file on a failed stream too, so a key without a closing quote still ends
    // the loop.
    for (int next = mCursor.Peek(); next != '"'; next = mCursor.Peek()) {
        if (next == std::istream::traits_type::eof() || !mCursor.Skip(1)) {
            return false;
        }
    }
    return mCursor.Skip(3);
}

bool JsonIshFormatter::Reader::GetElementNb(uint64_t& count) {
    const Category category = mOpenValues.back().category;
    if (IsList(category)) {
        return ReadNumber(count) && mCursor.Skip(kDelimiter.size());
    }
    if (category == Category::kMap) {
        return mCursor.Skip(kMapSizeKey.size()) && ReadNumber(count) &&
               mCursor.Skip(kDelimiter.size());
    }
    mCursor.Skip(kDelimiter.size());
    return false;
}

bool JsonIshFormatter::Reader::Leave() {
    const OpenValue value = mOpenValues.back();
    mOpenValues.pop_back();
    if (value.category == Category::kStringView ||
        (!IsList(value.category) && !IsBraced(value.category))) {
        return true;
    }

    // The delimiter behind the last item was read over the closing bracket and one character
    // more; a record without members stands at its closing bracket.
    if (value.category == Category::kStruct && mCursor.Position() == value.contentStart) {
        return mCursor.Skip(1);
    }
    // In [2, 7, 8] the skip behind the 8 ends at offset 10, past the space; stepping back gives 9,
    // right behind the bracket.
    return mCursor.Seek(-1);
}

template <typename T>
bool JsonIshFormatter::Reader::ReadNumber(T& value) {
    std::string text;
    for (int next = mCursor.Peek();
         text.size() < kMaxNumberLength && (IsDigit(next) || next == '.'); next = mCursor.Peek()) {
        text.push_back(static_cast<char>(next));
        if (!mCursor.Skip(1)) {
            return false;
        }
    }
    if (text.find_first_of("0123456789") == std::string::npos) {
        return false;
    }

    const std::string_view integer = std::string_view(text).substr(0, text.find('.'));
    if (integer.empty()) {
        value = 0;
        return true;
    }
    const std::from_chars_result result =
        std::from_chars(integer.data(), integer.data() + integer.size(), value);
    return result.ec == std::errc{} && result.ptr == integer.data() + integer.size();
}

bool JsonIshFormatter::Reader::operator>>(uint32_t& value) {
    return ReadNumber(value);
}

bool JsonIshFormatter::Reader::operator>>(uint64_t& value) {
    return ReadNumber(value);
}

}  // namespace freezer::formatter
