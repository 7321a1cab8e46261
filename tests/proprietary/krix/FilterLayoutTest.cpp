/*
 * Checks how filters are packed for each layout family by asking PackedPosition where an element
 * belongs and comparing that byte with what the packers wrote. Seeded random filters go through
 * Repack, RepackAndCompress, RepackFromCompressedOutput and TryRepackAndCompress, while a fixed
 * table of edge filters is compared with whole images built from positions and zero points alone.
 * Compressed output is first turned back into a plain image by Expand, using the header and pivot
 * of the same run. Target sizes come from ComputeFilterTargetSize, which must be called with the
 * same layout, compressed flag included, as the packing call it serves.
 */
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

// Differs from 0 so that a packer clearing bytes past its target is noticed as well as one writing
// elements there.
constexpr uint8_t kCanary = 0xEE;

/// A filter of random elements that are never 0, so that padding shows as 0.
struct RandomFilter {
    FilterShape shape;
    uint64_t elementSize;
    // Elements in row-major order o, h, w, c, with c running fastest.
    std::vector<uint8_t> bytes;

    // The data pointer refers to this filter's own bytes, so the filter has to stay alive and its
    // bytes unresized while the result is in use. The empty last member means no zero points.
    FilterData Data() const {
        return {elementSize == 1 ? qir::DataType::Int8 : qir::DataType::Int16,
                {static_cast<uint32_t>(shape.o), static_cast<uint32_t>(shape.h),
                 static_cast<uint32_t>(shape.w), static_cast<uint32_t>(shape.c)},
                bytes.data(),
                {}};
    }

    // Counts elements, not bytes, so callers multiply by the element size. In a 2x3x3x4 filter,
    // element (1, 2, 0, 3) is ((1 * 3 + 2) * 3 + 0) * 4 + 3 = 63.
    uint64_t Index(uint64_t o, uint64_t h, uint64_t w, uint64_t c) const {
        return ((o * shape.h + h) * shape.w + w) * shape.c + c;
    }
};

/// Random elements, mostly one value so that compression pays.
RandomFilter MakeFilter(std::mt19937& random, const FilterShape& shape, uint64_t elementSize) {
    RandomFilter filter{shape, elementSize, {}};
    filter.bytes.resize(shape.o * shape.h * shape.w * shape.c * elementSize);
    std::bernoulli_distribution common(0.7);
    // Drawn as int because the standard does not allow uint8_t as the type of this distribution.
    // Starting at 1 keeps every single byte nonzero, also both halves of a 2-byte element, which
    // the byte counts in the tests rely on.
    std::uniform_int_distribution<int> byte(1, 255);
    for (uint8_t& value : filter.bytes) {
        value = common(random) ? 1 : static_cast<uint8_t>(byte(random));
    }
    return filter;
}

// Inclusive upper limits for the random shapes; the lower limit is 1 throughout. The kernel limit
// applies to height and width, which are drawn separately.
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
    // Starts with 0 to 3 invalid channels, multiplier 1 and no compression; the depthwise branches
    // below overwrite what does not suit them.
    FilterLayout layout{family.family, draw(0, 3), 1, false};
    // A braced list is evaluated left to right, so the draws happen in a fixed order. Adding or
    // moving a draw changes every later shape that comes from the same seed.
    FilterShape shape{draw(1, family.maxO), draw(1, family.maxKernel), draw(1, family.maxKernel),
                      draw(1, family.maxC)};
    if (family.family == FilterFamily::DW1To1) {
        shape.o = 1;
        layout.invalidC = draw(0, 5);
    }
    if (family.family == FilterFamily::DW1ToN) {
        // The multiplier 20 is the one value here that is not a multiple of 16.
        const uint64_t kMultipliers[] = {16, 32, 48, 20};
        layout.multiplier = kMultipliers[draw(0, 3)];
        shape.o = 1;
        // Input channels are a whole number of multipliers, for example 20 * 3 = 60, so this
        // replaces the channel count drawn from the table's limit.
        shape.c = layout.multiplier * draw(1, 5);
    }
    return {shape, layout};
}

// The assertions return from this helper alone, so after a failure the calling test is marked
// failed but goes on with its next statement.
void ExpectElementsInPlace(const RandomFilter& filter, const FilterLayout& layout,
                           const std::vector<uint8_t>& packed) {
    const FilterShape& shape = filter.shape;
    const uint64_t e = filter.elementSize;
    for (uint64_t o = 0; o < shape.o; ++o) {
        for (uint64_t h = 0; h < shape.h; ++h) {
            for (uint64_t w = 0; w < shape.w; ++w) {
                for (uint64_t c = 0; c < shape.c; ++c) {
                    // The packed position is already in bytes, whereas the source index still has
                    // to be scaled by the element size.
                    const uint64_t at = PackedPosition(layout, e, shape, o, h, w, c);
                    const uint64_t from = filter.Index(o, h, w, c) * e;
                    // Means at + e <= packed.size(). It has to come before the comparison, which
                    // would otherwise read past the end for a bad position.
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

// Limits are output channels, kernel and input channels. The 1 in the last column of DW1ToN is
// only a placeholder for the draw, since RandomShape derives the channels from the multiplier.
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
            // Even trials use 1-byte elements and odd trials 2-byte ones, so each family gets 30
            // of both.
            const uint64_t elementSize = trial % 2 == 0 ? 1 : 2;
            const RandomFilter filter = MakeFilter(random, shape, elementSize);
            const FilterData data = filter.Data();

            const uint64_t size = ComputeFilterTargetSize(layout, data);
            ASSERT_EQ(size % 256, 0u);
            // The 64 extra bytes are a guard behind the target; Repack is told only about the
            // first size bytes.
            std::vector<uint8_t> packed(size + 64, kCanary);
            // Clears the target but not the guard. Left as canaries, untouched padding would be
            // counted as nonzero at the end of the trial.
            std::fill_n(packed.begin(), size, 0);
            Repack(layout, data, packed.data(), size);
            ASSERT_TRUE(std::all_of(packed.begin() + size, packed.end(),
                                    [](uint8_t byte) { return byte == kCanary; }));
            // Drops the guard, whose nonzero bytes would spoil the count below and whose length
            // would loosen the bounds check on positions.
            packed.resize(size);
            ExpectElementsInPlace(filter, layout, packed);
            // Nothing but the elements is written, and their zero points are 0.
            const auto nonZero = [](const std::vector<uint8_t>& bytes) {
                return std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b; });
            };
            // The source has no zero bytes, so equal counts mean that each element byte has a
            // place of its own: a stray nonzero write would raise the packed count, and two
            // elements sharing a place would lower it.
            ASSERT_EQ(nonZero(packed), nonZero(filter.bytes));
        }
    }
}

TEST(FilterLayout, PlainPackingFromCompressedOutputEqualsRepacking) {
    std::mt19937 random(131);
    for (const FamilyCase& family : kFamilies) {
        FilterLayout probe{family.family, 0, 1, false};
        // The shortcut under test applies only to families whose pitches agree with and without
        // compression; the others are skipped.
        if (!HasSamePitchesInBothModes(probe)) {
            continue;
        }
        for (int trial = 0; trial < 60; ++trial) {
            auto [shape, layout] = RandomShape(random, family);
            const uint64_t elementSize = trial % 2 == 0 ? 1 : 2;
            const RandomFilter filter = MakeFilter(random, shape, elementSize);
            // Zero points fill the invalid and partner slots, which padding must not hide.
            std::vector<int32_t> zeroPoints(shape.o);
            for (int32_t& zeroPoint : zeroPoints) {
                zeroPoint = std::uniform_int_distribution<int32_t>(1, 100)(random);
            }
            FilterData data = filter.Data();
            data.zeroPoints = zeroPoints;

            FilterLayout compressed = layout;
            compressed.compressed = true;
            // Sized with the compressed layout, because the plain size computed further down need
            // not be the same.
            const uint64_t compressedSize = ComputeFilterTargetSize(compressed, data);
            std::vector<uint8_t> packed(compressedSize);
            // The returned states are not kept: RepackFromCompressedOutput is given only the
            // packed bytes.
            RepackAndCompress(compressed, data, packed.data(), compressedSize);

            const uint64_t size = ComputeFilterTargetSize(layout, data);
            // Starts as zeros while the derived buffer starts as 0xA5, so padding that
            // RepackFromCompressedOutput failed to write would show up as a difference.
            std::vector<uint8_t> expected(size);
            Repack(layout, data, expected.data(), size);
            // Written whole, over whatever the destination held.
            std::vector<uint8_t> derived(size, 0xA5);
            EXPECT_EQ(RepackFromCompressedOutput(layout, data, packed.data(), derived.data()),
                      size);
            ASSERT_EQ(derived, expected)
                << static_cast<int>(layout.family) << " " << shape.o << "x" << shape.h << "x"
                << shape.w << "x" << shape.c << " " << layout.invalidC << " " << elementSize;
        }
    }
}

TEST(FilterLayout, CompressedFillLoopsExpandToTheSamePositions) {
    std::mt19937 random(136);
    for (const FamilyCase& family : kFamilies) {
        int accepted = 0;
        for (int trial = 0; trial < 60; ++trial) {
            auto [shape, layout] = RandomShape(random, family);
            // Set before anything is sized or packed, since the size, the packing and the expected
            // positions all take this layout.
            layout.compressed = true;
            const uint64_t elementSize = trial % 2 == 0 ? 1 : 2;
            const RandomFilter filter = MakeFilter(random, shape, elementSize);
            const FilterData data = filter.Data();

            const uint64_t size = ComputeFilterTargetSize(layout, data);
            // Compressed targets come in multiples of 512 bytes, twice the granularity checked for
            // plain ones.
            ASSERT_EQ(size % 512, 0u);
            std::vector<uint8_t> scratch(size);
            const std::vector<FilterState> states =
                RepackAndCompress(layout, data, scratch.data(), size);
            // The fully-connected layouts leave padding out of the data and say so in the states.
            if (!layout.HasFullyConnectedHeader()) {
                // One state stands for two bytes of the image, so 1024 bytes give 512 states.
                ASSERT_EQ(states.size() * 2, size)
                    << static_cast<int>(layout.family) << " " << shape.o << "x" << shape.h << "x"
                    << shape.w << "x" << shape.c << " " << layout.multiplier << " "
                    << layout.invalidC << " " << elementSize;
            }

            std::vector<uint8_t> target(size);
            // One header byte for 16 target bytes: a 1024-byte target has a 64-byte header.
            std::vector<uint8_t> header(size / 16);
            const auto compressed =
                TryRepackAndCompress(layout, data, size, target.data(), header.data());
            // An empty result means that this filter was not compressed, which is allowed for a
            // random one; there is then no pivot to expand with.
            if (!compressed) {
                continue;
            }
            ++accepted;
            ExpectElementsInPlace(filter, layout, Expand(target, header, compressed->pivot));
        }
        // Without this floor the test could pass with nearly every filter turned down and hardly
        // any position checked. More than half of the 60 trials must compress.
        EXPECT_GT(accepted, 30) << static_cast<int>(family.family);
    }
}

/// A filter of the table below: its layout and what makes it an edge. Zero points belong to
/// 8-bit filters alone, one per output channel or one for all.
struct EdgeCase {
    FilterFamily family;
    qir::DataType type;
    FilterShape shape;
    uint64_t invalidC;
    // Matters for 1-byte types only; MakeEdgeFilter gives the wider ones no zero points.
    bool perChannel;
};

const EdgeCase kEdgeCases[] = {
    // family, element type, shape (o, h, w, c), invalid channels, a zero point per output
    {FilterFamily::Conv, qir::DataType::Int8, {16, 3, 3, 4}, 0, false},
    {FilterFamily::Conv, qir::DataType::Int8, {33, 2, 1, 5}, 1, true},
    {FilterFamily::Conv, qir::DataType::UInt8, {16, 3, 3, 6}, 3, true},
    {FilterFamily::Conv, qir::DataType::UInt8, {17, 3, 3, 2}, 1, false},
    {FilterFamily::Conv, qir::DataType::Int16, {32, 2, 2, 3}, 1, false},
    {FilterFamily::Conv, qir::DataType::Int32, {18, 3, 3, 4}, 0, false},
    {FilterFamily::Conv, qir::DataType::Float16, {16, 1, 3, 2}, 0, false},
    {FilterFamily::Conv, qir::DataType::Float32, {20, 2, 1, 3}, 0, false},
    {FilterFamily::TransposeConv, qir::DataType::Int8, {16, 3, 3, 8}, 1, true},
    {FilterFamily::TransposeConv, qir::DataType::Float16, {31, 2, 3, 3}, 0, false},
    {FilterFamily::FCBatch1, qir::DataType::Int8, {700, 1, 1, 7}, 1, true},
    {FilterFamily::FCBatch1, qir::DataType::UInt8, {512, 1, 1, 4}, 0, false},
    {FilterFamily::FCBatch1, qir::DataType::Float16, {130, 1, 1, 3}, 0, false},
    {FilterFamily::FCBatch8, qir::DataType::Int8, {128, 1, 1, 17}, 0, true},
    {FilterFamily::FCBatch8, qir::DataType::UInt8, {70, 1, 1, 16}, 1, false},
    {FilterFamily::FCBatch8, qir::DataType::Int16, {64, 1, 1, 9}, 0, false},
    {FilterFamily::FCBatch8, qir::DataType::Float32, {65, 1, 1, 2}, 0, false},
};

/// An edge filter's source bytes and zero points, and the packed bytes of each element.
struct EdgeFilter {
    EdgeCase edge;
    std::vector<uint8_t> source;
    std::vector<int32_t> zeroPoints;
    // One entry per element in source order. An 8-bit element uses just the low byte.
    std::vector<uint16_t> packed;

    FilterData Data() const {
        const FilterShape& shape = edge.shape;
        return {edge.type,
                {static_cast<uint32_t>(shape.o), static_cast<uint32_t>(shape.h),
                 static_cast<uint32_t>(shape.w), static_cast<uint32_t>(shape.c)},
                source.data(),
                zeroPoints};
    }

    // Everything wider than a byte is packed as two bytes, so 32-bit sources shrink to half their
    // size.
    uint64_t PackedElementSize() const { return edge.type.GetSize() == 1 ? 1 : 2; }
};

// Copies the value's bytes as they lie in memory, so the source has the host's byte order. T must
// be trivially copyable.
template <typename T>
void Append(std::vector<uint8_t>& bytes, T value) {
    const auto* first = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), first, first + sizeof(value));
}

/// Every eighth element differs from the rest, so that compression pays. Half precision packs
/// a negative zero as zero and keeps every other word, NaNs and infinities too; 16-bit integers
/// keep 0x8000; 32-bit integers keep their low half.
EdgeFilter MakeEdgeFilter(const EdgeCase& edge) {
    // 0x8000 is negative zero, the one word here that changes when packed. 0x8001 differs from it
    // in the last bit only and must survive.
    constexpr uint16_t kHalves[] = {0x8000, 0x7E00, 0xFE01, 0xFC00, 0x8001, 0x3555};
    // -0.0, 1.5, -2.0 and 0.25, and the half-precision words they pack as.
    constexpr float kFloats[] = {-0.0f, 1.5f, -2.0f, 0.25f};
    constexpr uint16_t kFloatHalves[] = {0x0000, 0x3E00, 0xC000, 0x3400};
    EdgeFilter filter{edge, {}, {}, {}};
    const FilterShape& shape = edge.shape;
    const uint64_t count = shape.o * shape.h * shape.w * shape.c;
    for (uint64_t index = 0; index < count; ++index) {
        // Elements 7, 15, 23 and so on are the rare ones, and pick numbers them 0, 1, 2 to step
        // through the special values.
        const bool rare = index % 8 == 7;
        const uint64_t pick = index / 8;
        switch (edge.type.GetKind()) {
            case qir::DataType::Int8:
            case qir::DataType::UInt8: {
                // The cast wraps modulo 256: pick 0 gives 3, pick 36 gives 255 and pick 37 gives
                // 262 - 256 = 6.
                const auto byte = static_cast<uint8_t>(rare ? 3 + 7 * pick : 0x21);
                Append(filter.source, byte);
                filter.packed.push_back(byte);
                break;
            }
            case qir::DataType::Int16: {
                const auto word = static_cast<uint16_t>(rare ? 0x8000 + pick % 3 : 0x0321);
                Append(filter.source, word);
                filter.packed.push_back(word);
                break;
            }
            case qir::DataType::Int32: {
                // The common value 0x10321 has a bit above the low half, so packing must cut it to
                // 0x0321. For pick 1, -70001 becomes 0xEE8F, which is 131072 - 70001 = 61071.
                const int32_t value = rare ? -70001 * static_cast<int32_t>(pick) : 0x10321;
                Append(filter.source, value);
                filter.packed.push_back(static_cast<uint16_t>(static_cast<uint32_t>(value)));
                break;
            }
            case qir::DataType::Float16: {
                const uint16_t word = rare ? kHalves[pick % 6] : 0x3C00;
                Append(filter.source, word);
                filter.packed.push_back(word == 0x8000 ? 0 : word);
                break;
            }
            case qir::DataType::Float32:
                Append(filter.source, rare ? kFloats[pick % 4] : 1.0f);
                filter.packed.push_back(rare ? kFloatHalves[pick % 4] : 0x3C00);
                break;
            // Adds neither source nor packed bytes, so a new element type in the table needs its
            // own case above.
            default:
                ADD_FAILURE() << "no elements of " << edge.type;
        }
    }
    if (edge.type.GetSize() == 1) {
        for (uint64_t o = 0; o < (edge.perChannel ? shape.o : 1); ++o) {
            // Spreads the values over -128 to 127: output 0 gets -123, output 1 gets -94, and
            // output 9 wraps to 266 - 256 - 128 = -118. The cast precedes the subtraction because
            // an unsigned difference would wrap instead of going negative.
            filter.zeroPoints.push_back(static_cast<int32_t>((29 * o + 5) % 256) - 128);
        }
    }
    return filter;
}

/// A packed image, and which of its bytes the filter's elements and zero points gave.
struct Image {
    std::vector<uint8_t> bytes;
    // Kept apart from the bytes because an element or zero point may itself be 0 and would
    // otherwise look like padding.
    std::vector<bool> written;
};

/// The packed image of an edge filter, from the positions of its elements alone: each element
/// where its position says, and with 8-bit data behind an odd invalid-channel count the output
/// channel's zero point in the slot before the first channel; the partner byte of a word whose
/// low byte is the last channel takes the zero point too. All else is zero.
Image ExpectedImage(const EdgeFilter& filter, const FilterLayout& layout, uint64_t size) {
    const FilterShape& shape = filter.edge.shape;
    const uint64_t e = filter.PackedElementSize();
    Image image{std::vector<uint8_t>(size), std::vector<bool>(size)};
    // Stores the low byte first: 0x3E00 put at 10 leaves 0x00 at 10 and 0x3E at 11. The checked
    // access throws for a position outside the image instead of writing there.
    const auto put = [&](uint64_t at, uint16_t value, uint64_t bytes) {
        for (uint64_t byte = 0; byte < bytes; ++byte) {
            image.bytes.at(at + byte) = static_cast<uint8_t>(value >> (8 * byte));
            image.written.at(at + byte) = true;
        }
    };
    // The channel before the first, whose slot the invalid channel takes, in unsigned terms.
    const uint64_t beforeFirst = ~uint64_t{0};
    // With an even count no slot is filled: the invalid channels then take up whole two-byte
    // words, and channel 0 starts a new one.
    const bool invalidSlot = e == 1 && layout.invalidC % 2 == 1;
    // True when the channels, plus the filled slot if there is one, leave a word half full. 6
    // channels behind 3 invalid ones count as 7, so the last needs a partner; 5 behind 1 count as
    // 6 and need none.
    const bool partner = e == 1 && (shape.c + (invalidSlot ? 1 : 0)) % 2 == 1;
    // Runs on across all four loops, which must keep the o, h, w, c order in which MakeEdgeFilter
    // appended the elements.
    uint64_t index = 0;
    for (uint64_t o = 0; o < shape.o; ++o) {
        const int32_t zeroPoint =
            filter.zeroPoints.empty() ? 0 : filter.zeroPoints[filter.edge.perChannel ? o : 0];
        for (uint64_t h = 0; h < shape.h; ++h) {
            for (uint64_t w = 0; w < shape.w; ++w) {
                for (uint64_t c = 0; c < shape.c; ++c) {
                    put(PackedPosition(layout, e, shape, o, h, w, c), filter.packed[index++], e);
                }
                // Keeps the two's complement byte, so -123 is stored as 0x85, for signed and
                // unsigned filters alike.
                const auto zero = static_cast<uint8_t>(zeroPoint);
                if (invalidSlot) {
                    put(PackedPosition(layout, e, shape, o, h, w, beforeFirst), zero, 1);
                }
                if (partner) {
                    // Channel shape.c is one past the last real channel, which is the other byte
                    // of that channel's word.
                    put(PackedPosition(layout, e, shape, o, h, w, shape.c), zero, 1);
                }
            }
        }
    }
    return image;
}

/// The first byte at which two images differ, or their size.
uint64_t FirstDifference(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) {
    // Giving both ends stops the search at the shorter image, so different lengths cannot cause a
    // read past the end. Comparing the result with the size reports one offset on failure rather
    // than two whole images.
    return static_cast<uint64_t>(
        std::mismatch(left.begin(), left.end(), right.begin(), right.end()).first - left.begin());
}

TEST(FilterLayout, EdgeFiltersPackAsTheirElementsPositionsSay) {
    for (const EdgeCase& edge : kEdgeCases) {
        const EdgeFilter filter = MakeEdgeFilter(edge);
        const FilterData data = filter.Data();
        const FilterShape& shape = edge.shape;
        SCOPED_TRACE(::testing::Message()
                     << "family " << static_cast<int>(edge.family) << ", " << edge.type << ", "
                     << shape.o << "x" << shape.h << "x" << shape.w << "x" << shape.c << ", "
                     << edge.invalidC << " invalid");

        const FilterLayout plain{edge.family, edge.invalidC, 1, false};
        const uint64_t size = ComputeFilterTargetSize(plain, data);
        std::vector<uint8_t> packed(size);
        Repack(plain, data, packed.data(), size);
        // No difference before size means that the padding matches too, not just the elements.
        EXPECT_EQ(FirstDifference(packed, ExpectedImage(filter, plain, size).bytes), size);

        // Compressed, the image comes back whole, but for the fully-connected padding, which
        // is left out of the data and comes back as the pivot.
        const FilterLayout compressed{edge.family, edge.invalidC, 1, true};
        const uint64_t compressedSize = ComputeFilterTargetSize(compressed, data);
        std::vector<uint8_t> target(compressedSize);
        std::vector<uint8_t> header(compressedSize / 16);
        const auto result = TryRepackAndCompress(
            compressed, data, static_cast<uint32_t>(compressedSize), target.data(), header.data());
        // Unlike the random filters, each edge filter is built to compress, so a refusal is a
        // failure. The loop still goes on to the remaining edges.
        if (!result) {
            ADD_FAILURE() << "the filter does not compress";
            continue;
        }
        // Built anew for the compressed layout, as both positions and size depend on it.
        const Image image = ExpectedImage(filter, compressed, compressedSize);
        std::vector<uint8_t> expanded = Expand(target, header, result->pivot);
        if (compressed.HasFullyConnectedHeader()) {
            // Clears just the bytes that no element or zero point gave, so wrong data in a written
            // byte still shows. The other families skip this step and must expand to zero padding
            // by themselves.
            for (uint64_t at = 0; at < compressedSize; ++at) {
                if (!image.written[at]) {
                    expanded[at] = 0;
                }
            }
        }
        EXPECT_EQ(FirstDifference(expanded, image.bytes), compressedSize);
    }
}

}  // namespace
}  // namespace qavren::krix::V1_X
