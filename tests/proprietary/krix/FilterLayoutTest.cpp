#include "qavren/proprietary/krix/weights/FilterLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "FilterPositions.h"
#include "qavren/proprietary/krix/weights/FilterCompressor.h"

namespace qavren::krix::V1_X {
namespace {

using testing::Expand;
using testing::FilterShape;
using testing::PackedPosition;

constexpr uint8_t kCanary = 0xEE;

/// A filter of random elements that are never 0, so that padding shows as 0.
struct RandomFilter {
    FilterShape shape;
    uint64_t elementSize;
    std::vector<uint8_t> bytes;

    FilterData Data() const {
        return {elementSize == 1 ? qir::DataType::Int8 : qir::DataType::Int16,
                {static_cast<uint32_t>(shape.o), static_cast<uint32_t>(shape.h),
                 static_cast<uint32_t>(shape.w), static_cast<uint32_t>(shape.c)},
                bytes.data(),
                {}};
    }

    uint64_t Index(uint64_t o, uint64_t h, uint64_t w, uint64_t c) const {
        return ((o * shape.h + h) * shape.w + w) * shape.c + c;
    }
};

/// Random elements, mostly one value so that compression pays.
RandomFilter MakeFilter(std::mt19937& random, const FilterShape& shape, uint64_t elementSize) {
    RandomFilter filter{shape, elementSize, {}};
    filter.bytes.resize(shape.o * shape.h * shape.w * shape.c * elementSize);
    std::bernoulli_distribution common(0.7);
    std::uniform_int_distribution<int> byte(1, 255);
    for (uint8_t& value : filter.bytes) {
        value = common(random) ? 1 : static_cast<uint8_t>(byte(random));
    }
    return filter;
}

struct FamilyCase {
    FilterFamily family;
    uint64_t maxO;
    uint64_t maxKernel;
    uint64_t maxC;
};

/// A random shape and layout of a family; depthwise filters have one output channel.
std::pair<FilterShape, FilterLayout> RandomShape(std::mt19937& random, const FamilyCase& family) {
    auto draw = [&](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    };
    FilterLayout layout{family.family, draw(0, 3), 1, false};
    FilterShape shape{draw(1, family.maxO), draw(1, family.maxKernel), draw(1, family.maxKernel),
                      draw(1, family.maxC)};
    if (family.family == FilterFamily::DW1To1) {
        shape.o = 1;
        layout.invalidC = draw(0, 5);
    }
    if (family.family == FilterFamily::DW1ToN) {
        const uint64_t kMultipliers[] = {16, 32, 48, 20};
        layout.multiplier = kMultipliers[draw(0, 3)];
        shape.o = 1;
        shape.c = layout.multiplier * draw(1, 5);
    }
    return {shape, layout};
}

void ExpectElementsInPlace(const RandomFilter& filter, const FilterLayout& layout,
                           const std::vector<uint8_t>& packed) {
    const FilterShape& shape = filter.shape;
    const uint64_t e = filter.elementSize;
    for (uint64_t o = 0; o < shape.o; ++o) {
        for (uint64_t h = 0; h < shape.h; ++h) {
            for (uint64_t w = 0; w < shape.w; ++w) {
                for (uint64_t c = 0; c < shape.c; ++c) {
                    const uint64_t at = PackedPosition(layout, e, shape, o, h, w, c);
                    const uint64_t from = filter.Index(o, h, w, c) * e;
                    ASSERT_LT(at + e, packed.size() + 1);
                    ASSERT_EQ(std::memcmp(&packed[at], &filter.bytes[from], e), 0)
                        << "element " << o << " " << h << " " << w << " " << c << " of " << shape.o
                        << "x" << shape.h << "x" << shape.w << "x" << shape.c << " in family "
                        << static_cast<int>(layout.family) << " with " << layout.invalidC
                        << " invalid, multiplier " << layout.multiplier << ", " << e << "-byte, at "
                        << at;
                }
            }
        }
    }
}

const FamilyCase kFamilies[] = {
    {FilterFamily::Conv, 40, 3, 40},      {FilterFamily::TransposeConv, 40, 3, 40},
    {FilterFamily::OC4Conv, 8, 3, 20},    {FilterFamily::OC4TransposeConv, 8, 3, 20},
    {FilterFamily::DW1To1, 1, 3, 80},     {FilterFamily::DW1ToN, 1, 3, 1},
    {FilterFamily::FCBatch1, 700, 1, 40}, {FilterFamily::FCBatch8, 200, 1, 40},
};

TEST(FilterLayout, FillLoopsPutEveryElementWhereItsPositionSays) {
    std::mt19937 random(130);
    for (const FamilyCase& family : kFamilies) {
        for (int trial = 0; trial < 60; ++trial) {
            auto [shape, layout] = RandomShape(random, family);
            const uint64_t elementSize = trial % 2 == 0 ? 1 : 2;
            const RandomFilter filter = MakeFilter(random, shape, elementSize);
            const FilterData data = filter.Data();

            const uint64_t size = ComputeFilterTargetSize(layout, data);
            ASSERT_EQ(size % 256, 0u);
            std::vector<uint8_t> packed(size + 64, kCanary);
            std::fill_n(packed.begin(), size, 0);
            Repack(layout, data, packed.data(), size);
            ASSERT_TRUE(std::all_of(packed.begin() + size, packed.end(),
                                    [](uint8_t byte) { return byte == kCanary; }));
            packed.resize(size);
            ExpectElementsInPlace(filter, layout, packed);
            // Nothing but the elements is written, and their zero points are 0.
            const auto nonZero = [](const std::vector<uint8_t>& bytes) {
                return std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b; });
            };
            ASSERT_EQ(nonZero(packed), nonZero(filter.bytes));
        }
    }
}

TEST(FilterLayout, CompressedFillLoopsExpandToTheSamePositions) {
    std::mt19937 random(136);
    for (const FamilyCase& family : kFamilies) {
        int accepted = 0;
        for (int trial = 0; trial < 60; ++trial) {
            auto [shape, layout] = RandomShape(random, family);
            layout.compressed = true;
            const uint64_t elementSize = trial % 2 == 0 ? 1 : 2;
            const RandomFilter filter = MakeFilter(random, shape, elementSize);
            const FilterData data = filter.Data();

            const uint64_t size = ComputeFilterTargetSize(layout, data);
            ASSERT_EQ(size % 512, 0u);
            std::vector<uint8_t> scratch(size);
            const std::vector<FilterState> states =
                RepackAndCompress(layout, data, scratch.data(), size);
            // The fully-connected layouts leave padding out of the data and say so in the states.
            if (!layout.HasFullyConnectedHeader()) {
                ASSERT_EQ(states.size() * 2, size)
                    << static_cast<int>(layout.family) << " " << shape.o << "x" << shape.h << "x"
                    << shape.w << "x" << shape.c << " " << layout.multiplier << " "
                    << layout.invalidC << " " << elementSize;
            }

            std::vector<uint8_t> target(size);
            std::vector<uint8_t> header(size / 16);
            const auto compressed =
                TryRepackAndCompress(layout, data, size, target.data(), header.data());
            if (!compressed) {
                continue;
            }
            ++accepted;
            ExpectElementsInPlace(filter, layout, Expand(target, header, compressed->pivot));
        }
        EXPECT_GT(accepted, 30) << static_cast<int>(family.family);
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X
