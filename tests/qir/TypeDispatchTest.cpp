#include "qavren/qir/TypeDispatch.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/qir/Context.h"

namespace qavren::qir {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// What the dispatcher chose: the element type's size, signedness and family.
template <typename T>
struct Describe {
    static std::string Run() {
        const char* family = std::is_same_v<T, bool>       ? "bool"
                             : std::is_same_v<T, Float16>  ? "half"
                             : std::is_floating_point_v<T> ? "float"
                             : std::is_signed_v<T>         ? "int"
                                                           : "uint";
        return family + std::to_string(8 * sizeof(T));
    }
};

TEST(TypeDispatch, RunsTheElementTypeOfEachKind) {
    const struct {
        DataType::Kind kind;
        const char* type;
    } cases[] = {
        {DataType::Boolean, "bool8"},    {DataType::Int4, "int8"},
        {DataType::Int8, "int8"},        {DataType::Int12, "int16"},
        {DataType::Int16, "int16"},      {DataType::Int32, "int32"},
        {DataType::Int64, "int64"},      {DataType::UInt4, "uint8"},
        {DataType::UInt8, "uint8"},      {DataType::UInt12, "uint16"},
        {DataType::UInt16, "uint16"},    {DataType::UInt32, "uint32"},
        {DataType::UInt64, "uint64"},    {DataType::Float16, "half16"},
        {DataType::DLFloat16, "half16"}, {DataType::Float32, "float32"},
        {DataType::Double, "float64"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(TypeDispatch<Describe>(DataType(entry.kind, true)), entry.type) << entry.kind;
    }
}

TEST(TypeDispatchDeathTest, KindsWithoutAnElementTypeAreFatal) {
    for (const DataType::Kind kind : {DataType::Invalid, DataType::Raw, DataType::BFloat16}) {
        EXPECT_DEATH(TypeDispatch<Describe>(DataType(kind)),
                     HasSubstr("Invalid data type: " + std::string(DataType::GetName(kind))));
    }
}

template <typename T>
std::vector<T> ValuesOf(const Constant* constant) {
    const ArrayRef<T> data = constant->GetData<T>();
    return {data.begin(), data.end()};
}

TEST(Constant, FilledWithAFloatIsQuantisedWithoutClampingWhenTheShapeIs) {
    const Context context;
    const Shape asymmetric(DataType(DataType::UInt8, true, true), {4}, 0.5f, 128);
    const Shape symmetric(DataType(DataType::Int8, true), {2}, 0.1f);

    EXPECT_THAT(ValuesOf<float>(Constant::Create(context, Shape(DataType::Float32, {2, 2}), 1.5f)),
                ElementsAre(1.5f, 1.5f, 1.5f, 1.5f));
    EXPECT_THAT(ValuesOf<uint8_t>(Constant::Create(context, asymmetric, 1.5f)),
                ElementsAre(131, 131, 131, 131));
    EXPECT_THAT(ValuesOf<uint8_t>(Constant::Create(context, asymmetric, -1.25f)),
                ElementsAre(125, 125, 125, 125));  // -2.5 rounds away from zero
    // 1000 does not fit: its low eight bits are kept.
    EXPECT_THAT(ValuesOf<int8_t>(Constant::Create(context, symmetric, 100.0f)),
                ElementsAre(static_cast<int8_t>(1000 & 0xFF), static_cast<int8_t>(1000 & 0xFF)));
}

TEST(Constant, AFloatOutOfRangeGoesThroughASaturatedSixtyFourBitInteger) {
    const Context context;
    const Shape int32(DataType::Int32, {1});
    const Shape int64(DataType::Int64, {1});
    const float nan = std::numeric_limits<float>::quiet_NaN();

    EXPECT_THAT(ValuesOf<int64_t>(Constant::Create(context, int64, 1e30f)),
                ElementsAre(std::numeric_limits<int64_t>::max()));
    EXPECT_THAT(ValuesOf<int64_t>(Constant::Create(context, int64, -1e30f)),
                ElementsAre(std::numeric_limits<int64_t>::min()));
    EXPECT_THAT(ValuesOf<int32_t>(Constant::Create(context, int32, 1e30f)), ElementsAre(-1));
    EXPECT_THAT(ValuesOf<int32_t>(Constant::Create(context, int32, nan)), ElementsAre(0));
    EXPECT_THAT(ValuesOf<int32_t>(Constant::Create(context, int32, -2.75f)), ElementsAre(-2));
}

TEST(Constant, FilledWithIntegersListsOrAnotherConstant) {
    const Context context;
    const Shape booleans(DataType::Boolean, {2});
    const Shape halves(DataType::Float16, {2});

    const Constant* trueFill = Constant::Create(context, booleans, 2);
    const Constant* falseFill = Constant::Create(context, booleans, 0.0f);
    EXPECT_TRUE(trueFill->Get<bool>(0) && trueFill->Get<bool>(1));
    EXPECT_FALSE(falseFill->Get<bool>(0) || falseFill->Get<bool>(1));

    EXPECT_THAT(ValuesOf<uint32_t>(
                    Constant::Create(context, Shape(DataType::UInt32, {3}), uint32_t{4000000000})),
                ElementsAre(4000000000U, 4000000000U, 4000000000U));
    const Constant* half = Constant::Create(context, halves, 3);
    EXPECT_EQ(static_cast<float>(half->Get<Float16>(1)), 3.0f);

    EXPECT_THAT(
        ValuesOf<int16_t>(Constant::Create(context, Shape(DataType::Int16, {3}), {1, -2, 70000})),
        ElementsAre(1, -2, static_cast<int16_t>(70000 - 65536)));

    const Constant* source = Constant::Create(context, Shape(DataType::Int32, {2}), {7, 8});
    EXPECT_THAT(
        ValuesOf<int32_t>(Constant::Create(context, Shape(DataType::Int32, {2, 2}), *source)),
        ElementsAre(7, 7, 7, 7));
}

TEST(GetFloat, DequantisesByTheChannelOfThePosition) {
    const Context context;
    const float scales[] = {0.1f, 0.2f, 0.3f};
    const int32_t offsets[] = {0, 0, 1};
    const int32_t oneOffset[] = {4};
    const DataType int8(DataType::Int8, true);
    const Constant* perChannel =
        Constant::Create(context, Shape(int8, {3}, QuantParams(scales, offsets)), {9, 10, 11});
    const Constant* oneZeroPoint =
        Constant::Create(context, Shape(int8, {3}, QuantParams(scales, oneOffset)), {9, 10, 11});
    const Constant* uniform = Constant::Create(context, Shape(int8, {2}, 0.5f, 2), {6, 8});
    const Constant* plain = Constant::Create(context, Shape(DataType::Float32, {1}), 2.5f);

    float out = 0;
    EXPECT_FLOAT_EQ(TypeDispatch<GetFloat>(int8, *perChannel, out, 2), 3.0f);
    EXPECT_FLOAT_EQ(out, 3.0f);
    EXPECT_FLOAT_EQ(TypeDispatch<GetFloat>(int8, *perChannel, out, 1), 2.0f);
    // One zero point serves every channel.
    EXPECT_FLOAT_EQ(TypeDispatch<GetFloat>(int8, *oneZeroPoint, out, 2), 0.3f * 7);
    EXPECT_FLOAT_EQ(TypeDispatch<GetFloat>(int8, *uniform, out, 1), 3.0f);
    EXPECT_FLOAT_EQ(TypeDispatch<GetFloat>(DataType(DataType::Float32), *plain, out, 0), 2.5f);
}

}  // namespace
}  // namespace qavren::qir
