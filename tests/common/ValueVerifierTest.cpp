/*
 * Checks that chained value checks report their results to a callback, and that the traits decide
 * how arguments are converted and whether 0 means an unused field. A recorder collects the results
 * as a list, so their order is checked too. A failed check does not end the chain.
 */
#include "qavren/common/ValueVerifier.h"

#include <gmock/gmock.h>

#include <functional>
#include <vector>

namespace qavren {
namespace {

using ::testing::ElementsAre;

/// The shape of the accelerator's register field traits: an unsigned 32-bit field, optionally one
/// in which 0 means that the field is not used.
template <bool kZeroIsUnused>
struct FieldTraits {
    using Value = uint32_t;
    using Callback = std::function<void(bool passed, Value value)>;
    static constexpr bool kZeroMeansUnused = kZeroIsUnused;
};

using Field = FieldTraits<false>;
using OptionalField = FieldTraits<true>;

/// The outcomes that a verifier reports, in order.
template <typename Traits>
class Outcomes {
public:
    Outcomes() = default;
    // The callback captures `this`, so a copied object would go on recording into the vectors of
    // the original.
    Outcomes(const Outcomes&) = delete;
    Outcomes& operator=(const Outcomes&) = delete;

    const typename Traits::Callback& Record() const { return mRecord; }
    const std::vector<bool>& Passed() const { return mPassed; }
    const std::vector<typename Traits::Value>& Values() const { return mValues; }

private:
    std::vector<bool> mPassed;
    std::vector<typename Traits::Value> mValues;
    typename Traits::Callback mRecord = [this](bool passed, typename Traits::Value value) {
        mPassed.push_back(passed);
        mValues.push_back(value);
    };
};

TEST(ValueVerifier, ReportsEveryCheckOnceInChainOrder) {
    Outcomes<ValueTraits> outcomes;
    // A list reports once and not per element, so seven calls give seven outcomes. Reserved fails
    // because 5 is not 0.
    ValueVerifier<ValueTraits>(5, outcomes.Record())
        .Min(1)
        .Max(4)
        .InRange(5, 5)
        .InList({1, 5, 9})
        .InList({2, 3})
        .Equal(6)
        .Reserved();

    EXPECT_THAT(outcomes.Passed(), ElementsAre(true, false, true, true, false, false, false));
    EXPECT_THAT(outcomes.Values(), ElementsAre(5, 5, 5, 5, 5, 5, 5));
}

TEST(ValueVerifier, ExtendsArgumentsToSixtyFourSignedBits) {
    Outcomes<ValueTraits> outcomes;
    // As signed 64-bit numbers, the uint32_t 4294967295 keeps its value and differs from -1, while
    // the int8_t -1 is sign-extended and matches.
    ValueVerifier<ValueTraits>(-1, outcomes.Record())
        .Max(uint16_t{65535})
        .Equal(uint32_t{4294967295})
        .Equal(int8_t{-1})
        .Min(INT64_MIN)
        .InRange(-2, 0U);

    EXPECT_THAT(outcomes.Passed(), ElementsAre(true, false, true, true, true));
}

enum class Mode : uint8_t { kOff, kOn = 3 };

TEST(ValueVerifier, CutsRegisterFieldArgumentsToThirtyTwoUnsignedBits) {
    Outcomes<Field> outcomes;
    // Cut to 32 unsigned bits, -1 becomes 4294967295, so Min(-1) fails for 5 and Max(-1) passes.
    // 0x1'0000'0005 loses its upper half and equals 5. Enumerators count by value, which makes the
    // range 3 to 8.
    ValueVerifier<Field>(5, outcomes.Record())
        .Min(-1)
        .Max(-1)
        .Equal(0x1'0000'0005LL)
        .InRange(Mode::kOn, 8L)
        .InList({Mode::kOff, Mode::kOn});
    ValueVerifier<Field>(4294967295, outcomes.Record()).Min(-1).Equal(-1);

    EXPECT_THAT(outcomes.Passed(), ElementsAre(false, true, true, true, false, true, true));
}

TEST(ValueVerifier, AnUnusedFieldIsNeitherInARangeNorEqualToAnything) {
    Outcomes<OptionalField> unused;
    // Six calls give only four outcomes: for an unused field InRange and Equal report nothing,
    // while Min, Max, InList and Reserved still treat the value as 0.
    ValueVerifier<OptionalField>(0, unused.Record())
        .InRange(4, 8)
        .Equal(3)
        .Min(1)
        .Max(2)
        .InList({1, 2})
        .Reserved();
    EXPECT_THAT(unused.Passed(), ElementsAre(false, true, false, true));

    Outcomes<OptionalField> used;
    ValueVerifier<OptionalField>(3, used.Record()).InRange(4, 8).Equal(3).Reserved();
    EXPECT_THAT(used.Passed(), ElementsAre(false, true, false));

    Outcomes<Field> plain;
    // Without the unused meaning, 0 is an ordinary value, and both checks report a failure.
    ValueVerifier<Field>(0, plain.Record()).InRange(4, 8).Equal(3);
    EXPECT_THAT(plain.Passed(), ElementsAre(false, false));
}

}  // namespace
}  // namespace qavren
