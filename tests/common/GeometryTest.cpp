/*
 * Checks the small size, padding and multiplier records: their printed form, their predicates and
 * the addition of tesseracts. Values are given by position, so the printing test also fixes the
 * order in which the fields are declared, which differs between types.
 */
#include "qavren/common/Geometry.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "tests/support/ToString.h"

namespace qavren {
namespace {

using test::ToString;

TEST(Geometry, PrintsEachRecordInItsFieldOrder) {
    EXPECT_EQ(ToString(NNSize{1, 2}), "(W:1, H:2)");
    EXPECT_EQ(ToString(NNSize3D{2, 3, 4}), "(D:2, H:3, W:4)");
    EXPECT_EQ(ToString(NNCube{1, 2, 3}), "(W:1, H:2, C:3)");
    EXPECT_EQ(ToString(NNTesseract{1, 2, 3, 4294967295}), "(N:1, H:2, W:3, C:4294967295)");
    EXPECT_EQ(ToString(NNPadding{1, 2, 3, 4}), "(T:1, R:2, B:3, L:4)");
    EXPECT_EQ(ToString(NNPadding3D{5, 6, 1, 2, 3, 4}), "(Front:5, Back:6, T:1, R:2, B:3, L:4)");
    // The smallest int is written as a subtraction because 2147483648 does not itself fit a 32-bit
    // int.
    EXPECT_EQ(ToString(NNMultiplier{-1, 2, -2147483647 - 1}), "(W:-1, H:2, C:-2147483648)");
}

TEST(Geometry, PrintsNumbersWithTheStreamsSettings) {
    std::ostringstream text;
    // Printing must leave the stream's number base alone, so 10, 11 and 255 come out as a, b and
    // ff.
    text << std::hex << NNCube{10, 11, 255};
    EXPECT_EQ(text.str(), "(W:a, H:b, C:ff)");
}

TEST(Geometry, AnswersItsPredicates) {
    EXPECT_TRUE(NNTesseract{}.IsZero());
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_FALSE((NNTesseract{0, 0, 0, 1}.IsZero()));
    EXPECT_TRUE(NNCube{}.IsZero());
    EXPECT_FALSE((NNCube{0, 1, 0}.IsZero()));

    EXPECT_FALSE(NNPadding{}.HasPadding());
    EXPECT_TRUE((NNPadding{0, 0, 0, 1}.HasPadding()));
    EXPECT_FALSE(NNPadding3D{}.HasPadding());
    EXPECT_TRUE((NNPadding3D{0, 1, 0, 0, 0, 0}.HasPadding()));

    // A first component of -1 is accepted here, while a zero in the second or third makes the
    // multiplier invalid.
    EXPECT_TRUE((NNMultiplier{-1, 1, 2}.IsValid()));
    EXPECT_FALSE((NNMultiplier{1, 0, 2}.IsValid()));
    EXPECT_FALSE((NNMultiplier{1, 1, 0}.IsValid()));
}

TEST(Geometry, AddsTesseractsComponentByComponentAndWraps) {
    EXPECT_EQ((NNTesseract{1, 2, 3, 4} + NNTesseract{10, 20, 30, 40}),
              (NNTesseract{11, 22, 33, 44}));
    // The components are unsigned 32-bit numbers, so 4294967295 + 1 wraps to 0 without touching
    // its neighbour.
    EXPECT_EQ((NNTesseract{4294967295, 0, 0, 0} + NNTesseract{1, 0, 0, 0}), NNTesseract{});
    EXPECT_NE((NNTesseract{1, 2, 3, 4}), (NNTesseract{1, 2, 4, 3}));
}

}  // namespace
}  // namespace qavren
