#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qavren::krix::V1_X::hardware {

/// The axis a refused rule names.
enum class Axis : uint8_t { None = 0, Y = 1, X = 2, C = 3 };

/// What a check found: a flag per failing axis (indexed N, Y, X, C; N is not used) and the reason
/// of the first rule that failed. Owned by the caller, made empty before each check.
struct DiagnosisRecord {
    bool Failed(Axis axis) const { return mFlags[static_cast<size_t>(axis)]; }

    std::array<bool, 4> mFlags{};
    std::string mReason;
};

/// The verdict of one check over a caller's record. A rule is its condition and its sentence;
/// the sentence is made only when the rule fails.
class Diagnosis {
public:
    explicit Diagnosis(DiagnosisRecord& record) : mRecord(&record) {}
    /// A verdict alone, for a caller that reads no reason: a failure neither writes a sentence
    /// nor composes one, nor flags an axis.
    Diagnosis() = default;

    bool GetVerdict() const { return mVerdict; }

    /// Clears the verdict with `reason` and flags the axes.
    bool Fail(std::string_view reason, Axis first = Axis::None, Axis second = Axis::None);

    bool Require(bool condition, std::string_view reason, Axis first = Axis::None,
                 Axis second = Axis::None) {
        return condition || Fail(reason, first, second);
    }

    /// For a sentence that must be composed: `reason()` gives it.
    template <typename Reason>
    bool RequireWith(bool condition, Reason&& reason, Axis first = Axis::None,
                     Axis second = Axis::None) {
        if (condition) {
            return true;
        }
        return mRecord == nullptr ? Fail({}, first, second) : Fail(reason(), first, second);
    }

private:
    bool mVerdict = true;
    DiagnosisRecord* mRecord = nullptr;
};

}  // namespace qavren::krix::V1_X::hardware
