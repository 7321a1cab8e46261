/*
 * Pins down the one-byte encoding of DataType and its conversions to and from names. The low six
 * bits hold the kind, 0x80 marks a quantised type and 0x40 an asymmetric one, which counts only
 * together with 0x80. Values can come from a raw byte, from a name or from a kind with flags, and
 * the tests check that these routes agree.
 */
#include "qavren/qir/DataType.h"

#include <map>
#include <string>

#include <gmock/gmock.h>

#include "tests/support/ToString.h"

namespace qavren::qir {
namespace {

using test::ToString;

TEST(DataType, ListedKindsHaveTheirNameAndSizeAndEveryOtherKindHasNeither) {
    // Kinds are listed by number because the number is part of the stored byte. Sizes are whole
    // bytes, so Int4 takes 1 and Int12 takes 2; Raw is listed with a name but has size 0.
    const std::map<unsigned, std::pair<std::string, uint32_t>> kListed = {
        {0, {"Invalid", 0}},  {1, {"Boolean", 1}}, {2, {"Raw", 0}},       {10, {"Int4", 1}},
        {11, {"Int8", 1}},    {12, {"Int12", 2}},  {13, {"Int16", 2}},    {14, {"Int32", 4}},
        {15, {"Int64", 8}},   {20, {"UInt4", 1}},  {21, {"UInt8", 1}},    {22, {"UInt12", 2}},
        {23, {"UInt16", 2}},  {24, {"UInt32", 4}}, {25, {"UInt64", 8}},   {30, {"Float16", 2}},
        {31, {"Float32", 4}}, {32, {"Double", 8}}, {33, {"BFloat16", 2}}, {34, {"DLFloat16", 2}},
    };

    // Every byte, as a stored image may hold it: the two high bits do not change the kind.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const DataType type = DataType::FromValue(static_cast<uint8_t>(byte));
        // Masking leaves the kind: byte 0xCB becomes 0x0B, which is 11, and finds Int8. A number
        // that is not in the table must give an empty name and size 0 rather than fail.
        const auto found = kListed.find(byte & 0x3F);
        const std::string name = found != kListed.end() ? found->second.first : "";
        const uint32_t size = found != kListed.end() ? found->second.second : 0;
        EXPECT_EQ(type.GetName(), name) << byte;
        EXPECT_EQ(type.GetSize(), size) << byte;
        // The width follows the storage size and not the name, so Int4 reports 8 bits and Int12
        // reports 16.
        EXPECT_EQ(type.GetBitWidth(), 8 * size) << byte;
        // The raw byte comes back unchanged, even where its high bits mean nothing or its kind is
        // not listed.
        EXPECT_EQ(type.GetValue(), byte);
    }
}

TEST(DataType, ANameParsesToItsKindOnlyWhenItMatchesExactly) {
    EXPECT_EQ(DataType("Int8").GetValue(), 11);
    // The flag after the name selects asymmetric or symmetric, and giving it at all makes the type
    // quantised: 0x80 + 0x40 + 11 is 0xCB, while false gives 0x80 + 11, or 0x8B.
    EXPECT_EQ(DataType("Int8", true).GetValue(), 0xCB);
    EXPECT_EQ(DataType("Int8", false).GetValue(), 0x8B);
    EXPECT_EQ(DataType("UInt8", true).GetValue(), 0xD5);
    EXPECT_EQ(DataType("DLFloat16").GetKind(), DataType::DLFloat16);
    // Wrong case, a trailing space, nothing at all, a prefix and an extra character: matching
    // neither trims nor folds case, and a failed parse yields Invalid, whose value is 0.
    for (const char* text : {"int8", "Int8 ", "", "Int", "Float32x"}) {
        EXPECT_EQ(DataType(text).GetValue(), 0) << text;
        EXPECT_EQ(DataType::GetNameKind(text), DataType::Invalid) << text;
    }
    // Walks all 64 values that six bits can hold. Unlisted kinds have an empty name and are
    // skipped, since an empty text parses to Invalid.
    for (unsigned kind = 0; kind < 64; ++kind) {
        const auto listed = static_cast<DataType::Kind>(kind);
        if (!DataType::GetName(listed).empty()) {
            EXPECT_EQ(DataType::GetNameKind(DataType::GetName(listed)), listed);
        }
    }
}

TEST(DataType, TheBitsSayWhetherItIsQuantisedAndAsymmetric) {
    const DataType plain(DataType::Int16);
    const DataType symmetric(DataType::Int16, true);
    const DataType asymmetric(DataType::Int16, true, true);

    EXPECT_EQ(plain.GetValue(), 0x0D);
    EXPECT_EQ(symmetric.GetValue(), 0x8D);
    EXPECT_EQ(asymmetric.GetValue(), 0xCD);
    // The constructor drops the asymmetric flag when the type is not quantised, so the two compare
    // equal.
    EXPECT_EQ(DataType(DataType::Int16, false, true), plain);
    EXPECT_FALSE(plain.IsQuantized());
    EXPECT_TRUE(symmetric.IsQuantized());
    EXPECT_FALSE(symmetric.IsAsymmetric());
    EXPECT_TRUE(asymmetric.IsAsymmetric());
    // FromValue keeps the stray 0x40 bit, so the query itself has to require 0x80 as well.
    EXPECT_FALSE(DataType::FromValue(0x4D).IsAsymmetric());
    EXPECT_NE(symmetric, asymmetric);
}

TEST(DataType, PrintsTheKindAndTheQuantisation) {
    EXPECT_EQ(ToString(DataType::FromValue(0xD5)), "UInt8-Asymmetric");
    EXPECT_EQ(ToString(DataType::FromValue(0x8B)), "Int8-Symmetric");
    EXPECT_EQ(ToString(DataType::FromValue(0x1F)), "Float32");
    // 0x5F is Float32 with 0x40 but without 0x80, so it prints with no suffix.
    EXPECT_EQ(ToString(DataType::FromValue(0x5F)), "Float32");
    EXPECT_EQ(ToString(DataType::FromValue(0x3F)), "");
    EXPECT_EQ(ToString(DataType::Float16), "Float16");
}

}  // namespace
}  // namespace qavren::qir
