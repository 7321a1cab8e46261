#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "FilterPositions.h"
#include "qavren/common/Float16.h"
#include "qavren/proprietary/krix/weights/Bias.h"
#include "qavren/proprietary/krix/weights/FilterCompressor.h"
#include "qavren/proprietary/krix/weights/FilterEnlargement.h"
#include "qavren/proprietary/krix/weights/FilterLayout.h"

namespace qavren::krix::V1_X {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
FilterData Filter(qir::DataType type, std::array<uint32_t, 4> dimensions,
                  const std::vector<T>& elements, ArrayRef<int32_t> zeroPoints = {}) {
    return {type, dimensions, elements.data(), zeroPoints};
}

Bytes Pack(const FilterLayout& layout, const FilterData& filter) {
    Bytes packed(ComputeFilterTargetSize(layout, filter));
    Repack(layout, filter, packed.data(), packed.size());
    return packed;
}

/// `count` bytes of `packed` from `offset`.
Bytes At(const Bytes& packed, size_t offset, size_t count) {
    return Bytes(packed.begin() + offset, packed.begin() + offset + count);
}

TEST(FilterPacking, ConvolutionWordsOfOddAndInvalidChannels) {
    // O 16, C 3, zero point 7: the first half holds (c0, c1), the second (c2, zero point).
    std::vector<int8_t> elements(16 * 3);
    std::iota(elements.begin(), elements.end(), 10);
    const int32_t zeroPoint[] = {7};
    const FilterData filter = Filter(qir::DataType::Int8, {16, 1, 1, 3}, elements, zeroPoint);
    const Bytes plain = Pack({FilterFamily::Conv}, filter);
    ASSERT_EQ(plain.size(), 512u);
    EXPECT_EQ(At(plain, 0, 4), (Bytes{10, 11, 13, 14}));
    EXPECT_EQ(At(plain, 256, 4), (Bytes{12, 7, 15, 7}));

    // An odd invalid-channel count: (zero point, c0), then (c1, c2).
    const Bytes shifted = Pack({FilterFamily::Conv, 1}, filter);
    EXPECT_EQ(At(shifted, 0, 4), (Bytes{7, 10, 7, 13}));
    EXPECT_EQ(At(shifted, 256, 4), (Bytes{11, 12, 14, 15}));

    // C 8: channels (0, 1), (4, 5), (2, 3), (6, 7) of output channel 0 at bytes 0, 32, 256, 288.
    std::vector<int8_t> eight(16 * 8);
    std::iota(eight.begin(), eight.end(), 0);
    const Bytes blocks =
        Pack({FilterFamily::Conv}, Filter(qir::DataType::Int8, {16, 1, 1, 8}, eight, zeroPoint));
    EXPECT_EQ(At(blocks, 0, 2), (Bytes{0, 1}));
    EXPECT_EQ(At(blocks, 32, 2), (Bytes{4, 5}));
    EXPECT_EQ(At(blocks, 256, 2), (Bytes{2, 3}));
    EXPECT_EQ(At(blocks, 288, 2), (Bytes{6, 7}));

    // ... and 17 output channels make a second group, zero beyond channel 16.
    elements.resize(17 * 3, 1);
    const Bytes two =
        Pack({FilterFamily::Conv}, Filter(qir::DataType::Int8, {17, 1, 1, 3}, elements, zeroPoint));
    ASSERT_EQ(two.size(), 1024u);
    EXPECT_EQ(At(two, 512, 4), (Bytes{1, 1, 0, 0}));
}

TEST(FilterPacking, FewOutputChannelsFillBasicUnits) {
    const std::vector<uint8_t> elements = {1, 2, 3, 4, 5, 6, 7, 8};  // O 2, C 4
    const Bytes packed =
        Pack({FilterFamily::OC4Conv}, Filter(qir::DataType::UInt8, {2, 1, 1, 4}, elements));
    ASSERT_EQ(packed.size(), 256u);
    EXPECT_EQ(At(packed, 0, 16), (Bytes{1, 2, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(At(packed, 16, 4), (Bytes{3, 4, 7, 8}));
}

TEST(FilterPacking, FullyConnectedPartnerTakesTheZeroPoint) {
    // Batch 1, O 100, C 3: the second unit holds (c2, zero point) of channels 0 to 63.
    const std::vector<int8_t> elements(100 * 3, 9);
    const int32_t zeroPoint[] = {-2};
    const Bytes packed = Pack({FilterFamily::FCBatch1},
                              Filter(qir::DataType::Int8, {100, 1, 1, 3}, elements, zeroPoint));
    ASSERT_EQ(packed.size(), 2048u);
    EXPECT_EQ(At(packed, 512, 4), (Bytes{9, 0xFE, 9, 0xFE}));
    EXPECT_EQ(At(packed, 128, 2), (Bytes{0, 0}));  // channel 128 is beyond O
}

TEST(FilterPacking, ConvertsWideSourceElements) {
    // Int32 keeps its low 16 bits; floats round to half precision, -0.0 packs as +0.0.
    const std::vector<int32_t> integers = {(1 << 16) + 5, -1};
    const Bytes cut =
        Pack({FilterFamily::DW1To1}, Filter(qir::DataType::Int32, {1, 1, 1, 2}, integers));
    EXPECT_EQ(At(cut, 0, 4), (Bytes{5, 0, 0xFF, 0xFF}));

    const std::vector<float> floats = {1.5f, -0.0f, 65520.0f, 1.0f + 0x1p-11f};
    const Bytes halves =
        Pack({FilterFamily::DW1To1}, Filter(qir::DataType::Float32, {1, 1, 1, 4}, floats));
    EXPECT_EQ(At(halves, 0, 8), (Bytes{0x00, 0x3E, 0, 0, 0x00, 0x7C, 0x00, 0x3C}));

    const std::vector<uint16_t> negativeZero = {0x8000, 0x8001};
    const Bytes kept =
        Pack({FilterFamily::DW1To1}, Filter(qir::DataType::Float16, {1, 1, 1, 2}, negativeZero));
    EXPECT_EQ(At(kept, 0, 4), (Bytes{0, 0, 0x01, 0x80}));

    // The same in a convolution's whole group of 16 outputs, one word of each.
    std::vector<uint16_t> outputs(16, 0x8000);
    outputs[1] = 0x8001;
    const Bytes group =
        Pack({FilterFamily::Conv}, Filter(qir::DataType::Float16, {16, 1, 1, 1}, outputs));
    EXPECT_EQ(At(group, 0, 6), (Bytes{0, 0, 0x01, 0x80, 0, 0}));
}

TEST(FilterPacking, SizeQueriesNeedNoDataAndFollowTheElementWidth) {
    const FilterData int16{qir::DataType::Int16, {20, 3, 3, 7}};
    const FilterData int32{qir::DataType::Int32, {20, 3, 3, 7}};
    const FilterData float32{qir::DataType::Float32, {4, 3, 3, 7}};
    const FilterData float16{qir::DataType::Float16, {4, 3, 3, 7}};
    EXPECT_EQ(ComputeFilterTargetSize({FilterFamily::Conv}, int16),
              ComputeFilterTargetSize({FilterFamily::Conv}, int32));
    EXPECT_EQ(ComputeFilterTargetSize({FilterFamily::OC4Conv}, float32),
              ComputeFilterTargetSize({FilterFamily::OC4Conv}, float16));
    EXPECT_EQ(ComputeAlignedPackedWtPitchSize({FilterFamily::OC4Conv}, float16),
              ComputeFilterTargetSize({FilterFamily::OC4Conv}, float16));
    // 32 x 9 x 4 rounds to 1280; two pitches per group.
    EXPECT_EQ(ComputeAlignedPackedWtPitchSize({FilterFamily::Conv}, int16), 1280u);
    EXPECT_EQ(ComputeFilterTargetSize({FilterFamily::Conv}, int16), 2u * 2 * 1280);
    // Depthwise one-to-one, 8-bit, C 40, 3 x 3: two pitches of 288 bytes, rounded to 768.
    const FilterData depthwise{qir::DataType::Int8, {1, 3, 3, 40}};
    EXPECT_EQ(ComputeFilterTargetSize({FilterFamily::DW1To1}, depthwise), 768u);
    // Batch 8, 8-bit, C 20: pitch 1024.
    const FilterData connected{qir::DataType::Int8, {64, 1, 1, 20}};
    EXPECT_EQ(ComputeAlignedPackedWtPitchSize({FilterFamily::FCBatch8}, connected), 1024u);
}

/// Compresses the filter, expands it back with an independent reader and compares the result
/// with the plain compressed-mode packing.
struct RoundTrip {
    Bytes packed;
    Bytes target;
    Bytes header;
    std::optional<CompressedFilter> result;
};

RoundTrip Compress(FilterLayout layout, const FilterData& filter) {
    layout.compressed = true;
    RoundTrip trip;
    const uint64_t size = ComputeFilterTargetSize(layout, filter);
    trip.packed.resize(size);
    RepackAndCompress(layout, filter, trip.packed.data(), size);
    trip.target.resize(size);
    trip.header.resize(size / 16);
    trip.result = TryRepackAndCompress(layout, filter, static_cast<uint32_t>(size),
                                       trip.target.data(), trip.header.data());
    return trip;
}

TEST(FilterPacking, DepthwiseRegionsKeepTheirPlaceAgainstTheHeader) {
    // Two 16-bit input channels in one 512-byte block, each region mostly skipped padding,
    // around a pivot that is not 0: the padding is stored, and the header must say so.
    std::vector<int16_t> elements(32, 3);
    elements[20] = 4;
    const RoundTrip trip = Compress({FilterFamily::DW1ToN, 0, 16},
                                    Filter(qir::DataType::Int16, {1, 1, 1, 32}, elements));
    ASSERT_TRUE(trip.result);
    EXPECT_EQ(trip.result->pivot, 3);
    EXPECT_EQ(testing::Expand(trip.target, trip.header, 3), trip.packed);
    EXPECT_EQ(trip.packed[256 + 8], 4);
}

TEST(FilterPacking, OneToNWithAnOddInputChannelCountStaysInItsBuffer) {
    // Three 8-bit input channels, multiplier 16: the third takes a region of its own.
    std::vector<int8_t> elements(48);
    for (size_t index = 0; index < elements.size(); ++index) {
        elements[index] = static_cast<int8_t>(index % 5 == 0 ? index : 0);
    }
    const FilterData filter = Filter(qir::DataType::Int8, {1, 1, 1, 48}, elements);
    const Bytes plain = Pack({FilterFamily::DW1ToN, 0, 16}, filter);
    ASSERT_EQ(plain.size(), 512u);
    EXPECT_EQ(At(plain, 256, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(At(plain, 262, 4), (Bytes{35, 0, 0, 0}));
    const RoundTrip trip = Compress({FilterFamily::DW1ToN, 0, 16}, filter);
    ASSERT_TRUE(trip.result);
    EXPECT_EQ(testing::Expand(trip.target, trip.header, trip.result->pivot), trip.packed);
}

TEST(FilterPacking, FullyConnectedUnitsOfPaddingKeepLaterUnitsInPlace) {
    // Batch 8, 8-bit, C 17: the odd words of the second half are all padding.
    std::vector<int8_t> elements(128 * 17, 5);
    elements[3] = 6;
    elements[17 * 100 + 16] = 7;
    const FilterLayout layout{FilterFamily::FCBatch8};
    const FilterData filter = Filter(qir::DataType::Int8, {128, 1, 1, 17}, elements);
    const RoundTrip trip = Compress(layout, filter);
    ASSERT_TRUE(trip.result);
    EXPECT_EQ(trip.result->pivot, 0x0505);
    const Bytes expanded = testing::Expand(trip.target, trip.header, trip.result->pivot);
    const testing::FilterShape shape{128, 1, 1, 17};
    for (const auto& [o, c] : {std::pair{0, 3}, std::pair{100, 16}, std::pair{127, 0}}) {
        const uint64_t at = testing::PackedPosition(layout, 1, shape, o, 0, 0, c);
        EXPECT_EQ(expanded[at], static_cast<uint8_t>(elements[o * 17 + c])) << o << " " << c;
    }
}

TEST(FilterCompressor, AcceptsCompressionThatSavesMoreThanTheHeader) {
    // One 512-byte block of 256 16-bit words: 16 zeros are not enough, 17 are.
    for (const int zeros : {16, 17}) {
        std::vector<int16_t> elements(256);
        std::iota(elements.begin() + zeros, elements.end(), 1);
        const RoundTrip trip = Compress({FilterFamily::OC4Conv},
                                        Filter(qir::DataType::Int16, {8, 1, 1, 32}, elements));
        ASSERT_EQ(trip.packed.size(), 512u);
        EXPECT_EQ(trip.result.has_value(), zeros == 17);
        if (trip.result) {
            EXPECT_EQ(trip.result->compressedSize, 478u);
            EXPECT_EQ(testing::Expand(trip.target, trip.header, 0), trip.packed);
        }
    }
}

TEST(FilterCompressor, PivotAndFullyConnectedHeader) {
    using enum FilterState;
    // Words p, a, s, p, p under (Valid, Invalid, Valid, Skip, Valid, Valid).
    const uint16_t words[] = {0x1111, 0x2222, 0x3333, 0x1111, 0x1111};
    const std::vector<FilterState> states = {Valid, Invalid, Valid, Skip, Valid, Valid};
    const FilterCompressor compressor(5, reinterpret_cast<const uint8_t*>(words), states);
    EXPECT_EQ(compressor.GetPivot(), 0x1111);
    uint8_t header[2] = {};
    compressor.CreateWtHeader<true>(header, 2);
    EXPECT_EQ(header[0], 0x04);
    EXPECT_EQ(header[1], 0);

    // Of two words three times each, the one that got there first wins; no Valid word gives 0.
    const uint16_t tie[] = {7, 9, 9, 7, 7, 9};
    const std::vector<FilterState> valid(6, Valid);
    EXPECT_EQ(FilterCompressor(6, reinterpret_cast<const uint8_t*>(tie), valid).GetPivot(), 7);
    const std::vector<FilterState> none(6, Skip);
    EXPECT_EQ(FilterCompressor(6, reinterpret_cast<const uint8_t*>(tie), none).GetPivot(), 0);
}

TEST(FilterCompressor, EachFilterCountsItsWordsAfresh) {
    // On one thread, a filter of word 5 alone, small or large, and then one of 5 twice and 6
    // three times: counts left from the first would make 5 its pivot. Between them the thread
    // may give its counts' pages to the system, which keeps them or zeroes them as it likes.
    const std::vector<uint16_t> last = {5, 5, 6, 6, 6};
    const std::vector<FilterState> lastStates(last.size(), FilterState::Valid);
    for (const bool released : {false, true}) {
        for (const uint64_t count : {3, 40000}) {
            const std::vector<uint16_t> first(count, 5);
            const std::vector<FilterState> states(count, FilterState::Valid);
            FilterCompressor(count, reinterpret_cast<const uint8_t*>(first.data()), states);
            if (released) {
                ReleaseThreadPivotCounts();
            }
            const FilterCompressor compressor(
                last.size(), reinterpret_cast<const uint8_t*>(last.data()), lastStates);
            EXPECT_EQ(compressor.GetPivot(), 6) << count << (released ? " released" : "");
        }
    }
}

TEST(FilterCompressor, CountsStayApartAcrossTheRenumberingOfFilters) {
    // On one thread, filters of word 5 ten times alternate with filters of 5 once and 6 twice,
    // past the point where the thread's counts start their numbering again: a count of an
    // earlier filter read as this one's would make 5 the pivot of the second kind.
    const std::vector<uint16_t> fives(10, 5);
    const std::vector<uint16_t> mixed = {5, 6, 6};
    const std::vector<FilterState> fiveStates(fives.size(), FilterState::Valid);
    const std::vector<FilterState> mixedStates(mixed.size(), FilterState::Valid);
    for (int filter = 0; filter < 600; ++filter) {
        const bool even = filter % 2 == 0;
        const std::vector<uint16_t>& words = even ? fives : mixed;
        const FilterCompressor compressor(words.size(),
                                          reinterpret_cast<const uint8_t*>(words.data()),
                                          even ? fiveStates : mixedStates);
        ASSERT_EQ(compressor.GetPivot(), even ? 5 : 6) << filter;
    }
}

TEST(FilterCompressor, AFilterOfMoreWordsThanTheThreadsCountsHoldLeavesThemSound) {
    // Past 2^24 words of one kind, a count of the thread's table would run into its filter
    // number and read as the next filter's: after it, a filter of 9 once and 6 twice.
    constexpr uint64_t kWords = (uint64_t{1} << 24) + 100;
    const std::vector<uint16_t> words(kWords, 9);
    const std::vector<FilterState> states(kWords, FilterState::Valid);
    const FilterCompressor large(kWords, reinterpret_cast<const uint8_t*>(words.data()), states);
    EXPECT_EQ(large.GetPivot(), 9);
    const std::vector<uint16_t> next = {9, 6, 6};
    const std::vector<FilterState> nextStates(next.size(), FilterState::Valid);
    const FilterCompressor after(next.size(), reinterpret_cast<const uint8_t*>(next.data()),
                                 nextStates);
    EXPECT_EQ(after.GetPivot(), 6);
}

TEST(FilterCompressor, AgreesWordByWordWithLongRunsAndMixedStates) {
    // Three blocks of runs of one word, stretches of words all unlike it and single ones between,
    // under mostly Valid states with Skip and Invalid ones: each answer against a word-by-word
    // count.
    constexpr uint64_t kWords = 3 * 256;
    std::mt19937 random(7);
    for (const uint16_t common : {uint16_t{0}, uint16_t{0x1234}}) {
        std::vector<uint16_t> words;
        while (words.size() < kWords) {
            const uint64_t length = 1 + random() % 24;
            const uint32_t kind = random() % 3;
            for (uint64_t index = 0; index < length && words.size() < kWords; ++index) {
                const auto other = static_cast<uint16_t>(common + 1 + random() % 5);
                words.push_back(kind == 0 ? common
                                          : (kind == 1 ? other : (index % 2 ? common : other)));
            }
        }
        std::vector<FilterState> states;
        for (uint64_t placed = 0; placed < kWords;) {
            const uint32_t draw = random() % 16;
            const FilterState state = draw == 0   ? FilterState::Invalid
                                      : draw == 1 ? FilterState::Skip
                                                  : FilterState::Valid;
            const uint64_t count = draw < 2 ? 1 : 1 + random() % 12;
            states.insert(states.end(), count, state);
            placed += state == FilterState::Invalid ? 0 : count;
        }
        // The pivot counted one Valid word at a time.
        std::vector<uint32_t> counts(1 << 16);
        uint32_t best = 0;
        uint16_t pivot = 0;
        uint64_t at = 0;
        for (const FilterState state : states) {
            if (state == FilterState::Valid && at < kWords && ++counts[words[at]] > best) {
                best = counts[words[at]];
                pivot = words[at];
            }
            at += state == FilterState::Invalid ? 0 : 1;
        }
        Bytes compressed(2 * kWords);
        Bytes header(kWords / 8);
        uint64_t stored = 0;
        for (uint64_t block = 0; block < kWords / 256; ++block) {
            uint64_t position = 256 * block;
            for (uint64_t index = 256 * block; index < 256 * (block + 1); ++index) {
                if (words[index] != pivot) {
                    std::memcpy(&compressed[2 * position++], &words[index], 2);
                    header[index / 8] = static_cast<uint8_t>(header[index / 8] | 1 << index % 8);
                    ++stored;
                }
            }
        }

        const FilterCompressor compressor(kWords, reinterpret_cast<const uint8_t*>(words.data()),
                                          states);
        EXPECT_EQ(compressor.GetPivot(), pivot) << common;
        EXPECT_EQ(compressor.GetCompressedSize(), 2 * stored) << common;
        // Whatever the target held before, each block is written whole.
        Bytes target(2 * kWords, 0xA5);
        EXPECT_EQ(compressor.Compress(target.data()), 2 * stored) << common;
        EXPECT_EQ(target, compressed) << common;
        Bytes written(header.size());
        compressor.CreateWtHeader<false>(written.data(), written.size());
        EXPECT_EQ(written, header) << common;
    }

    // A run of 16 through two chunks of Valid states ties with 16 words spread out after it:
    // the run got there first.
    std::vector<uint16_t> tie(16, 7);
    for (uint16_t index = 0; index < 16; ++index) {
        tie.insert(tie.end(), {9, static_cast<uint16_t>(100 + index)});
    }
    const std::vector<FilterState> valid(tie.size(), FilterState::Valid);
    EXPECT_EQ(FilterCompressor(tie.size(), reinterpret_cast<const uint8_t*>(tie.data()), valid)
                  .GetPivot(),
              7);
}

TEST(FilterCompressor, AcceptedCompressionWritesEveryByteOfItsTarget) {
    // Words 3 and 100 of the first 512-byte block differ from the pivot 0, and so does a word
    // of the tail short of a block, which is never stored. Whatever the target held, it reads
    // the two stored words and zeros after them, to its last byte, an odd one included.
    for (const uint32_t size : {518u, 1025u}) {
        Bytes packed(size);
        packed[6] = 0x02;
        packed[7] = 0x01;
        packed[200] = 0x04;
        packed[201] = 0x03;
        packed[514] = 0x06;
        packed[515] = 0x05;
        const std::vector<FilterState> states(size / 2, FilterState::Valid);
        Bytes expected(size);
        expected[0] = 0x02;
        expected[1] = 0x01;
        expected[2] = 0x04;
        expected[3] = 0x03;
        if (size > 1024) {
            // A second block: its one word beside the pivot goes to its front.
            expected[512] = 0x06;
            expected[513] = 0x05;
        }
        Bytes target(size, 0xA5);
        Bytes header(size / 16);
        const std::optional<CompressedFilter> result = TryCompress(
            {FilterFamily::Conv}, packed.data(), states, size, target.data(), header.data());
        ASSERT_TRUE(result) << size;
        EXPECT_EQ(result->pivot, 0) << size;
        EXPECT_EQ(target, expected) << size;
    }
}

TEST(FilterStateList, KeepsTheOrderOfRunsGatheredAcrossAppends) {
    using enum FilterState;
    // Runs of one state split over appends, empty appends between them, single states of
    // alternating kinds, and appends after the list was read: each against the plain vector.
    FilterStateList list;
    std::vector<FilterState> expected;
    const auto append = [&](uint64_t count, FilterState state) {
        list.Append(count, state);
        expected.insert(expected.end(), count, state);
    };
    append(3, Valid);
    append(0, Skip);
    append(2, Valid);
    for (const FilterState state : {Skip, Valid, Invalid, Invalid, Skip}) {
        list.Push(state);
        expected.push_back(state);
    }
    append(40, Invalid);
    EXPECT_EQ(list.Get(), expected);
    EXPECT_EQ(list.Get(), expected);
    append(1, Invalid);
    append(5, Valid);
    EXPECT_EQ(list.Get(), expected);
}

TEST(FilterEnlargement, PadsWithTheZeroPoint) {
    // [2, 1, 1, 3] to four channels and a one-element border, zero point 5.
    const std::vector<int8_t> source = {1, 2, 3, 4, 5, 6};
    const std::array<uint32_t, 4> from = {2, 1, 1, 3};
    const NNPadding border{1, 1, 1, 1};
    const auto to = EnlargedFilterDimensions(from, 4, border);
    ASSERT_EQ(to, (std::array<uint32_t, 4>{2, 3, 3, 4}));
    std::vector<int8_t> enlarged(2 * 3 * 3 * 4);
    FilterFill<int8_t>::Fill(enlarged.data(), to, 5);
    FilterFill<int8_t>::CopyFilterData(source.data(), enlarged.data(), from, 4, border);
    const std::vector<int8_t> centre(enlarged.begin() + 16, enlarged.begin() + 20);
    EXPECT_EQ(centre, (std::vector<int8_t>{1, 2, 3, 5}));
    EXPECT_EQ(enlarged[36 + 16], 4);
    EXPECT_EQ(std::count(enlarged.begin(), enlarged.end(), 5), 72 - 6 + 1);

    const int32_t perChannel[] = {-1, 9};
    FilterFill<int8_t>::FillZeroPointsPerChannel(enlarged.data(), to, perChannel);
    EXPECT_EQ(enlarged[35], -1);
    EXPECT_EQ(enlarged[36], 9);
}

TEST(FilterBias, ShiftsIntegersAndWidensHalves) {
    const int32_t biases[] = {-17, 40};
    uint8_t shifted[8];
    FillIntegerBias(shifted, reinterpret_cast<const uint8_t*>(biases), 8, 3);
    int32_t loaded[2];
    std::memcpy(loaded, shifted, 8);
    EXPECT_EQ(loaded[0], -3);
    EXPECT_EQ(loaded[1], 5);

    const uint16_t halves[] = {Float16(1.5f).GetBits(), Float16(-2.0f).GetBits()};
    uint8_t widened[8];
    FillHalfBias(widened, reinterpret_cast<const uint8_t*>(halves), 8);
    float floats[2];
    std::memcpy(floats, widened, 8);
    EXPECT_EQ(floats[0], 1.5f);
    EXPECT_EQ(floats[1], -2.0f);
}

}  // namespace
}  // namespace qavren::krix::V1_X
