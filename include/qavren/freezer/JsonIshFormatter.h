#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "qavren/freezer/InputCursor.h"
#include "qavren/freezer/Reflection.h"

namespace freezer::formatter {

/// A positional, JSON-like text: records are braces of keyed values, lists are brackets that begin
/// with their count, and every item is followed by ", " except before a closing bracket. The
/// reader relies on the writer's exact layout and does not compare keys with member names; the
/// key of a value is skipped, whatever it says. Numbers are unsigned integers and, written only,
/// floating-point values in the stream's precision; strings have no text form.
class JsonIshFormatter {
public:
    /// Every element is a value of its own, followed by a delimiter.
    static constexpr bool kRawBlocks = false;

    /// The fewest characters that a value takes.
    static constexpr uint64_t kLeastValueSize = 1;

    /// Writes to a stream that can seek back, to put each closing bracket over a delimiter.
    class Writer {
    public:
        explicit Writer(std::ostream& out) : mOut(out) {}

        void Enter(const char* name, internal::Category category);
        void PutElementNb(uint64_t count);
        void Delim();
        void Leave();

        Writer& operator<<(uint32_t value);
        Writer& operator<<(uint64_t value);
        Writer& operator<<(double value);

        bool Finish() const { return mOpenValues.empty() && mOut.good(); }

    private:
        struct OpenValue {
            internal::Category category;
            std::streamoff contentStart;  ///< Just after the opening.
        };

        std::ostream& mOut;
        std::vector<OpenValue> mOpenValues;
    };

    class Reader {
    public:
        /// Numbers longer than this are cut, and their rest is read as the next item.
        static constexpr size_t kMaxNumberLength = 1023;

        explicit Reader(std::istream& in) : mCursor(in) {}

        bool Enter(const char* name, internal::Category category);

        /// Only lists and maps have a count.
        bool GetElementNb(uint64_t& count);
        bool Delim() { return mCursor.Skip(2); }
        bool Leave();

        /// Digits, optionally followed by a point and more digits, which are dropped. A number out
        /// of the type's range, or one with no digit at all, fails.
        bool operator>>(uint32_t& value);
        bool operator>>(uint64_t& value);

        bool CanHold(uint64_t count, uint64_t leastSize) const {
            return mCursor.Holds(count, leastSize);
        }

    private:
        struct OpenValue {
            internal::Category category;
            std::optional<uint64_t> contentStart;  ///< Just after the opening.
        };

        bool SkipKey();

        template <typename T>
        bool ReadNumber(T& value);

        internal::InputCursor mCursor;
        std::vector<OpenValue> mOpenValues;
    };
};

}  // namespace freezer::formatter
