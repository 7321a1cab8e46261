// Copies through the accelerator model: every element lands where the pitches say, whatever the
// type, the invalid leading channels, the direction of the pitches or the alignment.

#include "tests/host/krix/ModelHarness.h"

#include <gmock/gmock.h>

namespace qavren::test::model {
namespace {

// `shape` is what the copy delivers; the stored input has `invalidC` more channels in front. Both
// buffers begin `misalign` bytes past a 256-byte boundary, so 3 puts 16-bit elements at odd
// addresses.
struct CopyCase {
    Type type;
    Shape shape;
    uint32_t invalidC;
    uint32_t misalign;
};

TEST(KrixModelCopy, MovesEveryElementOfEveryTypeAndShape) {
    const CopyCase kCases[] = {
        {Type::UInt8, {2, 3, 5, 1}, 0, 0}, {Type::AsymInt8, {1, 2, 3, 3}, 2, 1},
        {Type::Int8, {2, 1, 4, 17}, 3, 0}, {Type::Int16, {1, 3, 2, 24}, 1, 3},
        {Type::Half, {2, 2, 3, 17}, 0, 2}, {Type::UInt8, {1, 4, 4, 24}, 5, 7},
    };
    for (const CopyCase& test : kCases) {
        // A memory for each case, so nothing left by one case can satisfy the next.
        TestMemory memory;
        const Shape stored{test.shape.n, test.shape.h, test.shape.w, test.shape.c + test.invalidC};
        const std::vector<double> input = Codes(stored.Count(), test.type, 7);
        const uint32_t in = memory.Allocate(stored.Count() * Traits(test.type).size, test.misalign);
        memory.WriteValues(in, input, test.type);
        const uint32_t out =
            memory.Allocate(test.shape.Count() * Traits(test.type).size, test.misalign);
        CommandBuilder command;
        command.Input(in, test.shape, test.type, test.invalidC).Output(out, test.shape, test.type);
        ASSERT_EQ(RunCommands(memory, {command}), "");

        // The linear index modulo the stored channels is the channel. With 17 channels behind 3
        // invalid ones `stored.c` is 20: indices 0 to 2 and 20 to 22 are dropped, and 3 to 19 are
        // expected in their order.
        std::vector<double> expected;
        for (size_t i = 0; i < input.size(); ++i) {
            if (i % stored.c >= test.invalidC) {
                expected.push_back(input[i]);
            }
        }
        EXPECT_EQ(memory.ReadValues(out, expected.size(), test.type), expected)
            << "C " << test.shape.c << " invalid " << test.invalidC;
    }
}

// The stored rows are wider than the shape the command is given, so the copy has to start
// `invalidX` columns into every row. The expected value is therefore read from the input at x +
// invalidX.
TEST(KrixModelCopy, SkipsTheInvalidColumnsInFrontOfEveryRow) {
    // In a 4-channel block mode 8-bit rows may start with up to three invalid columns, 16-bit
    // rows with one.
    for (const Type type : {Type::UInt8, Type::Int16}) {
        TestMemory memory;
        const uint32_t invalidX = type == Type::UInt8 ? 3 : 1;
        const Shape shape{2, 3, 4, 2};
        const Shape stored{2, 3, 4 + invalidX, 2};
        const std::vector<double> input = Codes(stored.Count(), type, 8);
        const uint32_t size = Traits(type).size;
        const uint32_t out = memory.Allocate(shape.Count() * size);
        CommandBuilder command;
        command.Input(memory.Values(input, type), shape, type).Output(out, shape, type);
        command.Set(F::CommandType, 1).Set(F::Blk0Cfg, 9);
        command.Set(F::Input1StActi1C4CInvalidXSize, invalidX);
        // The pitches come from the stored shape, or the second row would be read from the wrong
        // place. The row pitch counts elements and the batch pitch counts bytes: 14 and 42 for
        // 8-bit elements, 10 and 60 for 16-bit ones.
        command.Set(F::InputActiPitchWSize, stored.w * stored.c);
        command.Set(F::InputActi1BatchPitchSize, stored.h * stored.w * stored.c * size);
        ASSERT_EQ(RunCommands(memory, {command}), "");
        const std::vector<double> output = memory.ReadValues(out, shape.Count(), type);
        for (uint32_t b = 0; b < shape.n; ++b) {
            for (uint32_t y = 0; y < shape.h; ++y) {
                for (uint32_t x = 0; x < shape.w; ++x) {
                    for (uint32_t c = 0; c < shape.c; ++c) {
                        EXPECT_EQ(output[shape.Index(b, y, x, c)],
                                  input[stored.Index(b, y, x + invalidX, c)]);
                    }
                }
            }
        }
        // Reuses the command that has just succeeded with this one field raised, to 4 for 8-bit
        // and 2 for 16-bit elements, so nothing else can cause the refusal.
        command.Set(F::Input1StActi1C4CInvalidXSize, invalidX + 1);
        EXPECT_THAT(RunCommands(memory, {command}),
                    testing::HasSubstr("Input1StActi1C4CInvalidXSize: is out of range"));
    }
}

// With 3 columns of 2 channels, output starts at byte 4 of the buffer and a column pitch of -2
// puts the columns at bytes 4, 2 and 0. Only the columns turn round; the rows keep their order, as
// the final loop checks.
TEST(KrixModelCopy, ReadsNegativePitchesAsAReversal) {
    TestMemory memory;
    const Shape shape{1, 2, 3, 2};
    const std::vector<double> input = Codes(shape.Count(), Type::Int8, 3);
    const uint32_t in = memory.Values(input, Type::Int8);
    const uint32_t out = memory.Allocate(shape.Count());
    CommandBuilder command;
    command.Input(in, shape, Type::Int8).Output(out, shape, Type::Int8);
    // Store columns right to left: the first column goes to the last one's place.
    command.Set(F::OutputActiAddr, out + (shape.w - 1) * shape.c)
        .Set(F::Output2ActiPitchOcSize, static_cast<uint32_t>(-static_cast<int32_t>(shape.c)));
    ASSERT_EQ(RunCommands(memory, {command}), "");

    // Reads from the start of the buffer, not from the moved output address, which points at the
    // last column.
    const std::vector<double> output = memory.ReadValues(out, shape.Count(), Type::Int8);
    for (uint32_t y = 0; y < shape.h; ++y) {
        for (uint32_t x = 0; x < shape.w; ++x) {
            for (uint32_t c = 0; c < shape.c; ++c) {
                EXPECT_EQ(output[shape.Index(0, y, shape.w - 1 - x, c)],
                          input[shape.Index(0, y, x, c)]);
            }
        }
    }
}

// Input and output both hold 60 elements, so the reshape only regroups them. One pass gives the
// output's real width and channels, the other extents far larger than the tensor, and both must
// produce the same bytes.
TEST(KrixModelCopy, ReshapesInLinearOrderAndTheDensePlaceholderNeedsNoCase) {
    TestMemory memory;
    const Shape shape{2, 2, 3, 5};
    const std::vector<double> input = Codes(shape.Count(), Type::UInt8, 5);
    const uint32_t in = memory.Values(input, Type::UInt8);
    for (const uint32_t reshape : {10u, 0x8000u}) {
        const uint32_t out = memory.Allocate(shape.Count());
        CommandBuilder command;
        command.Input(in, shape, Type::UInt8).Output(out, {2, 3, 2, 5}, Type::UInt8);
        command.Set(F::SteReshapeEn, 1);
        if (reshape == 10) {
            command.Set(F::OactiWReshape, 2).Set(F::OactiCReshape, 5);
        } else {
            // With 0x8000 channels in a line, all 60 elements fall into the first line, where they
            // lie next to each other, so the pitches beyond it are not reached. The row pitch is
            // 0x40000000, which still fits in 32 bits.
            command.Set(F::OactiWReshape, reshape).Set(F::OactiCReshape, reshape);
            command.Set(F::Output1ActiPitchOwSize, reshape * reshape);
            command.Set(F::Output2ActiPitchOcSize, reshape);
        }
        ASSERT_EQ(RunCommands(memory, {command}), "");
        // Either way the bytes come out in the input's linear order.
        EXPECT_EQ(memory.ReadValues(out, shape.Count(), Type::UInt8), input) << reshape;
    }
}

// Runs two separate commands on the same input, each into a buffer of its own. The first spreads 8
// channels over 2x2 positions of 2 channels, the second swaps width and channels.
TEST(KrixModelCopy, StoresDepthToSpaceAndTransposes) {
    TestMemory memory;
    const Shape shape{1, 2, 3, 8};
    const std::vector<double> input = Codes(shape.Count(), Type::Int16, 9);
    const uint32_t in = memory.Values(input, Type::Int16);

    const Shape spread{1, 4, 6, 2};
    const uint32_t out = memory.Allocate(spread.Count() * 2);
    CommandBuilder depthToSpace;
    depthToSpace.Input(in, shape, Type::Int16).Output(out, spread, Type::Int16);
    depthToSpace.Set(F::Ste4C1CTensorMode, 2);
    ASSERT_EQ(RunCommands(memory, {depthToSpace}), "");
    const std::vector<double> moved = memory.ReadValues(out, spread.Count(), Type::Int16);
    for (uint32_t y = 0; y < spread.h; ++y) {
        for (uint32_t x = 0; x < spread.w; ++x) {
            for (uint32_t c = 0; c < spread.c; ++c) {
                // The position within the 2x2 square picks the pair of channels. Output y 3, x 5
                // comes from input y 1, x 2 and takes channels (1 * 2 + 1) * 2 + c, which are 6
                // and 7.
                const uint32_t from = ((y % 2) * 2 + x % 2) * spread.c + c;
                EXPECT_EQ(moved[spread.Index(0, y, x, c)],
                          input[shape.Index(0, y / 2, x / 2, from)]);
            }
        }
    }

    // Width 3 and channels 8 change places, so the input element at x 2, c 7 is expected at x 7, c
    // 2 of the same row.
    const Shape swapped{1, 2, 8, 3};
    const uint32_t transposed = memory.Allocate(swapped.Count() * 2);
    CommandBuilder transpose;
    transpose.Input(in, shape, Type::Int16).Output(transposed, swapped, Type::Int16);
    transpose.Set(F::TnpsFunc, 1);
    ASSERT_EQ(RunCommands(memory, {transpose}), "");
    const std::vector<double> turned = memory.ReadValues(transposed, swapped.Count(), Type::Int16);
    for (uint32_t y = 0; y < shape.h; ++y) {
        for (uint32_t x = 0; x < shape.w; ++x) {
            for (uint32_t c = 0; c < shape.c; ++c) {
                EXPECT_EQ(turned[swapped.Index(0, y, c, x)], input[shape.Index(0, y, x, c)]);
            }
        }
    }
}

// Starts from a valid copy of 12 bytes and spoils one field per case, with the two extra extents
// for InputActiCSize as the exception. The messages are prefixes, and they say command 1 because
// RunCommands numbers from 1.
TEST(KrixModelCopy, RefusesWhatItCannotDoNamingTheCommandAndField) {
    struct RefusalCase {
        F field;
        uint32_t value;
        const char* message;
    };
    // The field named is not always the one changed. A row pitch of 4096 puts the second input row
    // at 0x11000, in the gap between the input's end at 0x1000C and the next buffer at 0x11100,
    // and this is reported for InputActiAddr.
    const RefusalCase kCases[] = {
        {F::OutputActiAddr, 0, "command 1, OutputActiAddr: accesses memory outside every buffer"},
        {F::InputActiAddr, 0x7FFF0000, "command 1, InputActiAddr: accesses memory outside"},
        {F::InputActiPitchWSize, 4096, "command 1, InputActiAddr: accesses memory outside"},
        {F::Ste4C1CTensorMode, 1, "command 1, Ste4C1CTensorMode: asks for a space-to-depth"},
        {F::Ste4C1CTensorMode, 3, "command 1, Ste4C1CTensorMode: asks for a space-to-depth"},
        {F::SteFunc, 0, "command 1, SteFunc: ends a layer without storing it"},
        {F::InputActiHSize, 60000, "command 1, InputActiAddr: accesses memory outside"},
        {F::InputActiCSize, 1000000, "command 1, InputActiNSize: gives a tensor larger than"},
    };
    for (const RefusalCase& test : kCases) {
        TestMemory memory;
        const Shape shape{1, 2, 2, 3};
        const uint32_t in = memory.Values(Codes(shape.Count(), Type::UInt8, 1), Type::UInt8);
        const uint32_t out = memory.Allocate(shape.Count());
        CommandBuilder command;
        command.Input(in, shape, Type::UInt8)
            .Output(out, shape, Type::UInt8)
            .Set(test.field, test.value);
        if (test.field == F::InputActiCSize) {
            // Extents too large to hold are refused before any memory is read.
            command.Set(F::InputActiHSize, 4096).Set(F::InputActiWSize, 4096);
        }
        EXPECT_THAT(RunCommands(memory, {command}), testing::StartsWith(test.message));
    }
}

}  // namespace
}  // namespace qavren::test::model
