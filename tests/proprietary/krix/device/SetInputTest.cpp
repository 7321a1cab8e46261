// The accelerator's input layout, against a loop over every element of the padded destination.

#include <cmath>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/device/SetInput.h"
#include "tests/support/LogCapture.h"

namespace qavren::test {
namespace {

using platforms::krix_device::V1_X::SetInputByType;

struct LayoutCase {
    qir::DataType::Kind type;
    uint32_t n, h, w, c, pitch;
    /// Bytes of one device element.
    uint32_t deviceBytes;
};

/// The destination written element by element: padding keeps the fill byte.
template <typename Device, typename Input>
std::vector<uint8_t> Expected(const LayoutCase& c, const std::vector<Input>& source, uint64_t size,
                              Device (*convert)(Input)) {
    std::vector<uint8_t> bytes(size, 0xEE);
    const uint64_t rowBytes = (uint64_t{c.pitch} * c.w * sizeof(Device) + 15) / 16 * 16;
    for (uint32_t n = 0; n < c.n; ++n) {
        for (uint32_t h = 0; h < c.h; ++h) {
            for (uint32_t w = 0; w < c.w; ++w) {
                for (uint32_t k = 0; k < c.c; ++k) {
                    const Device value = convert(source[((n * c.h + h) * c.w + w) * c.c + k]);
                    const uint64_t at = (uint64_t{n} * c.h + h) * rowBytes +
                                        (uint64_t{w} * c.pitch + k) * sizeof(Device);
                    std::memcpy(bytes.data() + at, &value, sizeof(Device));
                }
            }
        }
    }
    return bytes;
}

template <typename Device, typename Input>
void Check(const LayoutCase& c, Device (*convert)(Input)) {
    const uint64_t count = uint64_t{c.n} * c.h * c.w * c.c;
    std::vector<Input> source(count);
    for (uint64_t i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point_v<Input>) {
            source[i] = static_cast<Input>(i) * 0.37f - 3.0f;
        } else if constexpr (std::is_same_v<Input, Float16>) {
            source[i] = Float16(static_cast<float>(i) * 0.5f);
        } else {
            source[i] = static_cast<Input>(i * 2654435761u);
        }
    }
    const uint64_t size =
        uint64_t{c.n} * c.h * ((uint64_t{c.pitch} * c.w * sizeof(Device) + 15) / 16 * 16);
    std::vector<uint8_t> destination(size, 0xEE);
    const qir::BasicShape shape(c.type, qir::Dimensions({c.n, c.h, c.w, c.c}));
    ASSERT_TRUE(
        SetInputByType::Apply(destination.data(), size, source.data(), shape, {c.w, c.h, c.pitch}));
    const std::vector<uint8_t> expected = Expected<Device, Input>(c, source, size, convert);
    EXPECT_EQ(destination, expected);
}

template <typename T>
T Same(T value) {
    return value;
}

int16_t LowBits(int32_t value) {
    return static_cast<int16_t>(value);
}

Float16 ToHalf(float value) {
    return Float16(value);
}

TEST(SetInputByType, EveryTypeLandsInThePaddedRowsAtItsPixelsPlace) {
    const LayoutCase cases[] = {
        // type                    n  h  w  c  pitch
        {qir::DataType::UInt8, 1, 2, 5, 3, 4, 1},  // rows of 32 bytes, 8 pixels wide
        {qir::DataType::UInt8, 2, 3, 4, 4, 4, 1},  // no padding: a straight copy
        {qir::DataType::Int8, 1, 3, 3, 5, 8, 1},
        {qir::DataType::Int16, 1, 1, 2, 8, 8, 2},  // 16 elements: a straight copy
        {qir::DataType::Int16, 2, 2, 3, 3, 3, 2},  // 9 elements to a row of 16: not 3 x 5
        {qir::DataType::Int32, 1, 2, 4, 2, 2, 2},  // narrowed, no padding
        {qir::DataType::Float16, 1, 2, 3, 5, 6, 2},
        {qir::DataType::Float32, 2, 2, 3, 3, 4, 2},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.w << "x" << c.c << "/" << c.pitch);
        switch (c.type) {
            case qir::DataType::UInt8:
                Check<uint8_t, uint8_t>(c, Same<uint8_t>);
                break;
            case qir::DataType::Int8:
                Check<int8_t, int8_t>(c, Same<int8_t>);
                break;
            case qir::DataType::Int16:
                Check<int16_t, int16_t>(c, Same<int16_t>);
                break;
            case qir::DataType::Int32:
                Check<int16_t, int32_t>(c, LowBits);
                break;
            case qir::DataType::Float16:
                Check<Float16, Float16>(c, Same<Float16>);
                break;
            default:
                Check<Float16, float>(c, ToHalf);
                break;
        }
    }
}

TEST(SetInputByType, FloatsRoundToNearestEvenAndOverflowToInfinity) {
    const float source[8] = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 70000.0f, -1e9f};
    uint16_t destination[8] = {};
    const qir::BasicShape shape(qir::DataType::Float32, qir::Dimensions({1, 1, 2, 4}));
    ASSERT_TRUE(SetInputByType::Apply(destination, sizeof(destination), source, shape, {2, 1, 4}));
    EXPECT_EQ(destination[0], 0x3C00);  // a tie goes to the even neighbour below
    EXPECT_EQ(destination[1], 0x3C02);  // and this one to the even neighbour above
    EXPECT_EQ(destination[2], 0x7C00);
    EXPECT_EQ(destination[3], 0xFC00);
}

TEST(SetInputByType, ContextsThatDoNotFitTheLayoutAreRefusedAndWriteNothing) {
    struct Refusal {
        const char* name;
        qir::DataType::Kind type;
        uint32_t w, c, pitch;
        uint64_t size;
    };
    const Refusal refusals[] = {
        {"padded 32-bit integers", qir::DataType::Int32, 3, 3, 4, 32},
        {"a destination of another size", qir::DataType::UInt8, 5, 3, 4, 31},
        {"a pitch narrower than the pixel", qir::DataType::UInt8, 5, 4, 3, 16},
        {"no pitch", qir::DataType::UInt8, 5, 3, 0, 16},
    };
    const std::vector<int32_t> source(64, 7);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> destination(r.size, 0xEE);
        const qir::BasicShape shape(r.type, qir::Dimensions({1, 1, r.w, r.c}));
        LogCapture log;
        EXPECT_FALSE(SetInputByType::Apply(destination.data(), r.size, source.data(), shape,
                                           {r.w, 1, r.pitch}));
        EXPECT_THAT(log.Text(), testing::HasSubstr("SetInputContext is invalid."));
        EXPECT_EQ(destination, std::vector<uint8_t>(r.size, 0xEE));
    }
    // A destination larger than an unpadded tensor takes the tensor and no more of the source.
    std::vector<uint8_t> larger(64, 0xEE);
    const qir::BasicShape shape(qir::DataType::UInt8, qir::Dimensions({1, 1, 4, 4}));
    ASSERT_TRUE(
        SetInputByType::Apply(larger.data(), larger.size(), source.data(), shape, {4, 1, 4}));
    EXPECT_EQ(larger[16], 0xEE);
}

TEST(SetInputByTypeDeathTest, ATypeTheAcceleratorDoesNotReadIsFatal) {
    uint8_t byte = 0;
    const qir::BasicShape shape(qir::DataType::UInt32, qir::Dimensions({1, 1, 1, 1}));
    EXPECT_DEATH(SetInputByType::Apply(&byte, 4, &byte, shape, {1, 1, 1}), "Unsupported data type");
}

}  // namespace
}  // namespace qavren::test
