// Running streams through the accelerator model: fused pairs, the checks every command passes
// before it runs, and two cores synchronised by their done and wait bits.

#include "tests/host/krix/FilterPacking.h"
#include "tests/host/krix/ModelHarness.h"

#include "qavren/common/Float16.h"

#include <cmath>
#include <utility>

#include <gmock/gmock.h>

namespace qavren::test::model {
namespace {

using host::zovsys::CommandStream;
using host::zovsys::ExecuteCommands;
using host::zovsys::Schedule;

// Runs whole command streams and checks either the stored values or the start, end or full text of
// the error. Most tests build commands with CommandBuilder over a TestMemory and pass them to
// RunCommands, where an empty string means success. Tests that need several cores, a chosen
// schedule or a damaged stream use Place and then ExecuteCommands instead. Builders are copied and
// then changed, so the order of copying and setting decides which commands carry a bit. The two
// constants are the codes written to ActiFunc and PoolFunc.
constexpr uint32_t kRelu = 6;
constexpr uint32_t kMaximum = 3;

// A rectifier on halves, then a 2 x 2 maximum pooling: as one fused pair, or as two layers
// through memory.
TEST(KrixModelExecution, FusedPairKeepsTheFirstResultOnTheChip) {
    const Shape shape{2, 4, 4, 3};
    const Shape pooled{2, 2, 2, 3};
    TestMemory memory;
    const std::vector<double> x = Codes(shape.Count(), Type::Half, 71);
    const uint32_t input = memory.Values(x, Type::Half);
    const uint32_t between = memory.Allocate(shape.Count() * 2);
    const uint32_t separate = memory.Allocate(pooled.Count() * 2);
    // Holds the pooled extent only, 24 halves or 48 bytes. The rectifier's own result is 96
    // halves, so storing it here would run past the end.
    const uint32_t fused = memory.Allocate(pooled.Count() * 2);

    // Left without an output, because the two runs below give it different ones.
    CommandBuilder rectify;
    rectify.Input(input, shape, Type::Half).EweTypes(Type::Half, Type::Half);
    rectify.Set(F::ActiFunc, kRelu).Set(F::EweFuncOrder, 1);
    CommandBuilder pool;
    pool.Input(between, shape, Type::Half).Output(separate, pooled, Type::Half);
    pool.Set(F::PoolFunc, kMaximum).Set(F::PoolSizeW, 2).Set(F::PoolSizeH, 2);
    pool.Set(F::PoolStrideW, 2).Set(F::PoolStrideH, 2);

    // The run through memory comes first and supplies the expected values for the fused pair.
    CommandBuilder first = rectify;
    first.Output(between, shape, Type::Half);
    ASSERT_EQ(RunCommands(memory, {first, pool}), "");

    // The first of the pair carries the second's output registers, which its own result does
    // not fit: it must not store.
    first = rectify;
    // Clearing LayerEnd joins this command to the next, and clearing SteFunc keeps it from
    // storing. Both are needed.
    first.Output(fused, pooled, Type::Half).Set(F::LayerEnd, 0).Set(F::SteFunc, 0);
    CommandBuilder second = pool;
    // Takes the input from the preceding command, with the address set to 0. The buffer between
    // still holds the same data from the first run, so reading it would hide a broken pair.
    second.Set(F::CblFunc, 2).Set(F::InputActiAddr, 0).Set(F::OutputActiAddr, fused);
    ASSERT_EQ(RunCommands(memory, {first, second}), "");
    const std::vector<double> expected = memory.ReadValues(separate, pooled.Count(), Type::Half);
    EXPECT_EQ(memory.ReadValues(fused, pooled.Count(), Type::Half), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        // Shows that the rectifier took part: without it a patch of four negative values would
        // give a negative maximum, and both runs could agree on that.
        EXPECT_GE(expected[i], 0.0);
    }

    // The second reads what the first computed only in the extents it was computed in.
    second.Set(F::InputActiCSize, 4);
    EXPECT_THAT(RunCommands(memory, {first, second}),
                testing::HasSubstr("command 2, InputActiCSize: differs from the extents"));
}

// A convolution, an addition, a rectifier and a pooling in one command: the pooling runs before
// or after the two element-wise units as the order bit says, and each unit rounds to half.
TEST(KrixModelExecution, RunsTheUnitsOfOneCommandInTheirOrder) {
    const Shape shape{2, 4, 4, 3};
    const uint32_t outputs = 5;
    // The order changes the result, since the maximum of sums differs from the sum of a maximum
    // and y. It also changes the extent that y must have.
    for (const bool poolFirst : {false, true}) {
        TestMemory memory;
        const std::vector<double> x = Codes(shape.Count(), Type::Half, 91);
        PlainFilter filter;
        filter.outputs = outputs;
        filter.inputs = shape.c;
        filter.elementSize = 2;
        const std::vector<double> w = Codes(outputs * shape.c, Type::Half, 92);
        // The packer takes raw bit patterns, so each weight goes through Float16. The order is all
        // inputs of output 0, then those of output 1, which the expected sum below relies on.
        for (const double weight : w) {
            filter.bits.push_back(Float16(static_cast<float>(weight)).GetBits());
        }
        const PackedFilter packed = Pack(filter, Packing::Convolution, 0, 1, false);
        const Shape convolved{2, 4, 4, outputs};
        const Shape pooled{2, 2, 2, outputs};
        // The second operand must match the data at the moment of the addition: 2 x 2 pixels after
        // pooling, 4 x 4 before it.
        const Shape& added = poolFirst ? pooled : convolved;
        const std::vector<double> y = Codes(added.Count(), Type::Half, 93);
        const uint32_t out = memory.Allocate(pooled.Count() * 2);

        CommandBuilder command;
        command.Input(memory.Values(x, Type::Half), shape, Type::Half)
            .Output(out, pooled, Type::Half);
        command.ConvTypes(Type::Half, Type::Half).EweTypes(Type::Half, Type::Half);
        command.Set(F::CblFunc, 1)
            .Set(F::ConvFunc, 1)
            .Set(F::InputWtFhSize, 1)
            .Set(F::InputWtFwSize, 1);
        command.Set(F::InputWtKSize, outputs).Set(F::InputWtCSize, shape.c);
        command.Set(F::ConvStrideW, 1).Set(F::ConvStrideH, 1);
        command.Set(F::PackedWeightPitchSize, packed.pitch)
            .Set(F::InputWtAddr, memory.Bytes(packed.bytes));
        // The filter already occupies InputWtAddr, so the second operand comes through
        // InputActi2Addr.
        command.Set(F::ElwFunc, 5)
            .Set(F::SblFunc, 3)
            .Set(F::InputActi2Addr, memory.Values(y, Type::Half));
        // These follow the extent of the addition. With five channels the row pitch is 10 elements
        // and the batch pitch 40 bytes when pooling comes first, else 20 and 160.
        command.Set(F::Input2WeightPitchCSize, outputs)
            .Set(F::Input1WeightPitchFwSize, outputs * added.w);
        command.Set(F::InputActi2BatchPitchSize, outputs * added.w * added.h * 2);
        command.Set(F::ActiFunc, kRelu).Set(F::PoolEweOrder, poolFirst);
        command.Set(F::PoolFunc, kMaximum).Set(F::PoolSizeW, 2).Set(F::PoolSizeH, 2);
        command.Set(F::PoolStrideW, 2).Set(F::PoolStrideH, 2);
        ASSERT_EQ(RunCommands(memory, {command}), "") << poolFirst;

        std::vector<double> conv(convolved.Count());
        // The filter is 1 x 1, so every pixel is computed from its own three channels alone.
        for (size_t p = 0; p < conv.size() / outputs; ++p) {
            for (uint32_t o = 0; o < outputs; ++o) {
                double sum = 0;
                for (uint32_t c = 0; c < shape.c; ++c) {
                    sum += x[p * shape.c + c] * w[o * shape.c + c];
                }
                // The sum is rounded once, after all products. Rounding each product to half would
                // give other expected values.
                conv[p * outputs + o] = Quantise(sum, Type::Half);
            }
        }
        // Works on data of the convolved extent only, so it must be applied before or after the
        // addition but not twice.
        auto pool = [&](const std::vector<double>& values) {
            std::vector<double> result(pooled.Count());
            for (uint32_t b = 0; b < 2; ++b) {
                for (uint32_t py = 0; py < 2; ++py) {
                    for (uint32_t px = 0; px < 2; ++px) {
                        for (uint32_t o = 0; o < outputs; ++o) {
                            double largest = -INFINITY;
                            for (uint32_t k = 0; k < 4; ++k) {
                                // k walks the 2 x 2 window: k / 2 picks the row and k % 2 the
                                // column, so k = 3 is the lower right value.
                                largest = std::fmax(
                                    largest,
                                    values[convolved.Index(b, 2 * py + k / 2, 2 * px + k % 2, o)]);
                            }
                            result[pooled.Index(b, py, px, o)] = largest;
                        }
                    }
                }
            }
            return result;
        };
        std::vector<double> data = poolFirst ? pool(conv) : conv;
        for (size_t i = 0; i < data.size(); ++i) {
            // The addition is rounded to half before the rectifier sees it, matching a unit that
            // hands on halves.
            data[i] = std::fmax(Quantise(data[i] + y[i], Type::Half), 0.0);
        }
        if (!poolFirst) {
            data = pool(data);
        }
        EXPECT_EQ(memory.ReadValues(out, pooled.Count(), Type::Half), data) << poolFirst;
    }
}

// One rule to break: the field to damage, its bad value and the start of the expected message
// without the command number.
struct BrokenCase {
    const char* what;
    F field;
    uint32_t value;
    const char* message;
    std::vector<std::pair<F, uint32_t>> also;  ///< what else the broken command holds
};

// Each row must break its own rule before any other, since the test matches the start of the
// error. The batch tile row sets TileCntS to 1 so that the product still agrees, and the padded
// column row makes 1 + 2 = 3 rows so that the height passes.
TEST(KrixModelExecution, RefusesEveryCommandThatBreaksAConsistencyRule) {
    // clang-format off
    const BrokenCase kCases[] = {
        {"reserved bits",    F::Reserved2,             1,  "Reserved2: is reserved and must be 0", {}},
        {"revision",         F::MregMinorChangesVerId, 5,  "MregMinorChangesVerId: names no revision",
         {{F::MregMajorChangesVerId, 1}, {F::MchipVerId, 1}}},
        {"walker",           F::TileWalkerMode,        4,  "TileWalkerMode: is out of range", {}},
        {"block kind",       F::Blk3Cfg,               11, "Blk3Cfg: names no block kind", {}},
        {"loader",           F::CblFunc,               3,  "CblFunc: names no loader function", {}},
        {"stride",           F::ConvStrideW,           5,  "ConvStrideW: is no stride", {{F::ConvFunc, 1}}},
        {"pool zero point",  F::PoolZeroPoint,         3,  "PoolZeroPoint: gives symmetric or half data", {}},
        {"table size",       F::ActiLutSize,           32, "ActiLutSize: is no table size", {}},
        {"layer start",      F::BilinearOxLayerStart,  1,  "BilinearOxLayerStart: is not 0", {}},
        {"invalid channels", F::Input1StActiCFrontInvalidSize, 9, "Input1StActiCFrontInvalidSize: exceeds", {}},
        {"second operand",   F::Input2NdActiCFrontInvalidSize, 1, "Input2NdActiCFrontInvalidSize: is set without", {}},
        {"tile product",     F::TileCntS,              3,  "TileCntS: differs from the product", {}},
        {"batch tiles",      F::TileCntBatch,          1,  "TileCntBatch: differs from the batch", {{F::TileCntS, 1}}},
        {"tile count",       F::TileCntX,              2,  "TileCntX: differs from the tiles the output needs",
         {{F::TileCntS, 4}}},
        // Two tiles of 3 cover 5 columns with one to spare, not two.
        {"tile modifier",    F::OTileModifierR,        2,  "OTileModifierR: differs from the excess",
         {{F::OTileShapeW, 3}, {F::TileCntX, 2}, {F::TileCntS, 4}}},
        {"zero tile",        F::OTileShapeC,           0,  "OTileShapeC: is 0", {}},
        {"unmapped table",   F::CfgPreluMulUpd,        1,  "PreluMulAddr: accesses memory outside", {}},
        {"unmapped lookup",  F::CfgLutUpd,             1,  "ActiLutAddr: accesses memory outside", {}},
        {"output extent",    F::OutputActiOwSize,      0,  "OutputActiOwSize: is 0", {}},
        {"input height",     F::InputActiHSize,        0,  "InputActiHSize: is 0", {}},
        {"input channels",   F::InputActiCSize,        0,  "InputActiCSize: is 0", {}},
        {"connected batch",  F::InputActiNSize,        3,  "InputActiNSize: gives a fully connected",
         {{F::ConvFunc, 3}}},
        {"connected height", F::InputActiHSize,        2,  "InputActiHSize: is not 1 in a fully",
         {{F::ConvFunc, 3}}},
        {"connected width",  F::InputActiWSize,        2,  "InputActiWSize: is not 1 in a fully",
         {{F::ConvFunc, 3}, {F::InputActiHSize, 1}}},
        // A padded second operand of 1 + 0 + 0 rows against an input of 3.
        {"padded rows",      F::EweTileTopPad2NdTensor, 1, "InputActiHSize: differs from the padded", {}},
        {"padded columns",   F::EweTileLeftPad2NdTensor, 1, "InputActiWSize: differs from the padded",
         {{F::EweTileTopPad2NdTensor, 1}, {F::InputWtFhSize, 2}}},
        {"invalid columns",  F::Input1StActi1C4CInvalidXSize, 1,
         "Input1StActi1C4CInvalidXSize: is out of range", {}},
        // Odd counts of invalid 8-bit channels came with the seventh revision.
        {"odd channels",     F::Input1StActiCFrontInvalidSize, 3,
         "Input1StActiCFrontInvalidSize: is out of range for the input type",
         {{F::ConvFunc, 1}, {F::MregMinorChangesVerId, 6}, {F::MregMajorChangesVerId, 1},
          {F::MchipVerId, 1}}},
        {"odd channels, 7",  F::Input1StActiCFrontInvalidSize, 3,
         "Input1StActiCFrontInvalidSize: exceeds the pixel pitch",
         {{F::ConvFunc, 1}, {F::MregMinorChangesVerId, 7}, {F::MregMajorChangesVerId, 1},
          {F::MchipVerId, 1}}},
        {"16-bit channels",  F::Input1StActiCFrontInvalidSize, 8,
         "Input1StActiCFrontInvalidSize: is out of range for the input type",
         {{F::ConvFunc, 1}, {F::ConvRquDataInType, 1}}},
        {"multiplier",       F::ElwRequantMul1StTensorConst, 0x80000000,
         "ElwRequantMul1StTensorConst: has its sign bit set", {}},
        {"multiplier 2",     F::ElwRequantMul2NdTensorConst, 0xFFFFFFFF,
         "ElwRequantMul2NdTensorConst: has its sign bit set", {}},
        {"block walker",     F::BlkWalkerMode,         3,  "BlkWalkerMode: is out of range", {}},
        {"block shape",      F::SblBlkShape,           1,  "SblBlkShape: is not 0", {}},
        {"convolution pad",  F::ConvPadValue,          1,  "ConvPadValue: pads symmetric", {}},
        {"pool pad",         F::PoolPadValue,          1,  "PoolPadValue: pads symmetric", {}},
        // Two tiles of 2 cover 3 rows with one to spare, not two.
        {"row modifier",     F::OTileModifierB,        2,  "OTileModifierB: differs from the excess",
         {{F::OTileShapeH, 2}, {F::TileCntY, 2}, {F::TileCntS, 4}}},
    };
    // clang-format on
    const Shape shape{2, 3, 5, 3};
    // The rows depend on this shape: batch 2, height 3 and width 5. Two tiles across times batch 2
    // give the TileCntS of 4 used above, and changing the extents would break those sums.
    for (const BrokenCase& test : kCases) {
        TestMemory memory;
        const uint32_t in = memory.Values(Codes(shape.Count(), Type::Int8, 3), Type::Int8);
        const uint32_t out = memory.Allocate(shape.Count());
        CommandBuilder command;
        command.Input(in, shape, Type::Int8).Output(out, shape, Type::Int8);
        // The same command must run cleanly first, so a refusal afterwards can come only from the
        // fields the row sets.
        ASSERT_EQ(RunCommands(memory, {command}), "") << test.what;
        // The supporting fields go in before the damaged one, whose value therefore wins if a row
        // names a field twice.
        for (const auto& [field, value] : test.also) {
            command.Set(field, value);
        }
        command.Set(test.field, test.value);
        // Matching from the start pins both the command and the field that is blamed.
        EXPECT_THAT(RunCommands(memory, {command}),
                    testing::StartsWith(std::string("command 1, ") + test.message))
            << test.what;
    }
}

TEST(KrixModelExecution, RefusesBrokenSequences) {
    const Shape shape{1, 2, 2, 3};
    TestMemory memory;
    const uint32_t in = memory.Values(Codes(shape.Count(), Type::UInt8, 4), Type::UInt8);
    const uint32_t out = memory.Allocate(shape.Count());
    CommandBuilder copy;
    copy.Input(in, shape, Type::UInt8).Output(out, shape, Type::UInt8);
    // A command that neither ends its layer nor stores its result. The sequences below place it
    // where no fitting partner follows.
    CommandBuilder open = copy;
    open.Set(F::LayerEnd, 0).Set(F::SteFunc, 0);

    // Identifiers must follow each other.
    CommandStream stream = Place(memory, {copy, copy}, 1);
    // Overwrites one byte of the placed stream so that the second command's identifier becomes 9.
    // The message names command 9 because it uses the identifier found in the stream.
    memory.Translate(stream.address + 448 + 4 * 84, 4)[0] = 9;
    std::string error;
    EXPECT_FALSE(ExecuteCommands(memory, {&stream, 1}, {}, error));
    EXPECT_THAT(error, testing::StartsWith("command 9, SwcmdId: does not follow"));

    // The second command is blamed, since it receives a result and leaves the layer open again.
    EXPECT_THAT(RunCommands(memory, {open, open, copy}),
                testing::StartsWith("command 2, LayerEnd: fuses more than two commands"));
    EXPECT_THAT(RunCommands(memory, {copy, open}),
                testing::StartsWith("command 2, LayerEnd: fuses the last command"));
    // Expects a result from a preceding command but comes first in its stream.
    CommandBuilder orphan = copy;
    orphan.Set(F::CblFunc, 2).Set(F::InputActiAddr, 0);
    EXPECT_THAT(RunCommands(memory, {orphan}),
                testing::StartsWith("command 1, InputActiAddr: reads the result of a command"));
    // The opposite fault to the orphan: the first command leaves a result on the chip and the
    // second reads memory instead.
    EXPECT_THAT(RunCommands(memory, {open, copy}),
                testing::StartsWith("command 2, InputActiAddr: ignores the result"));

    // A stream that lies outside every buffer.
    const CommandStream wild{0x7000000, 1};
    // The position in the stream, counted from 0, stands in the message here, unlike the
    // identifiers in the errors above.
    EXPECT_FALSE(ExecuteCommands(memory, {&wild, 1}, {}, error));
    EXPECT_EQ(error, "core 0: command 0 of its stream lies outside every buffer");
}

// Core 0 copies a tensor into a buffer and core 1 copies that buffer on: with the done and wait
// bits any schedule gives the same bytes; without them the schedule decides.
struct TwoCores {
    TestMemory memory;
    // Must stay declared before x, whose initialiser uses it.
    Shape shape{1, 2, 3, 5};
    std::vector<double> x = Codes(shape.Count(), Type::Int16, 81);
    uint32_t middle = 0;
    uint32_t last = 0;
    CommandStream streams[2];

    // Both streams live in this object's memory, so a run leaves its results there and each
    // schedule needs a new object.
    explicit TwoCores(bool synchronised) {
        const uint32_t in = memory.Values(x, Type::Int16);
        middle = memory.Allocate(shape.Count() * 2);
        last = memory.Allocate(shape.Count() * 2);
        CommandBuilder produce;
        produce.Input(in, shape, Type::Int16).Output(middle, shape, Type::Int16);
        // Copied before the done bit is set. Otherwise the first idle command would signal core 1
        // while the middle buffer was still unwritten.
        CommandBuilder idle = produce;
        // Writes to a buffer of its own, so the idle commands never touch what core 1 reads.
        idle.Output(memory.Allocate(shape.Count() * 2), shape, Type::Int16);
        CommandBuilder consume;
        consume.Input(middle, shape, Type::Int16).Output(last, shape, Type::Int16);
        if (synchronised) {
            // The field names give the other core: core 0 signals core 1, and core 1 waits for
            // core 0.
            produce.Set(F::Krix1ExtSwcmdDone, 1);
            consume.Set(F::Krix0WaitExtSwcmdDone, 1);
        }
        // The idle command in front makes the producer second in its stream, so a consumer that
        // starts early has time to go wrong.
        streams[0] = Place(memory, {idle, produce, idle}, 1);
        streams[1] = Place(memory, {consume}, 4);
    }

    // Drops the returned flag, because the tests judge the outcome by the error text.
    std::string Run(const Schedule& schedule) {
        std::string error;
        ExecuteCommands(memory, streams, schedule, error);
        return error;
    }
};

TEST(KrixModelExecution, SynchronisesTwoCoresWhateverTheSchedule) {
    for (const Schedule schedule :
         {Schedule{1, 0}, Schedule{1, 1}, Schedule{3, 1}, Schedule{2, 0}}) {
        // Built anew for each schedule, since a last buffer filled by an earlier run would make a
        // failed one look correct.
        TwoCores cores(true);
        ASSERT_EQ(cores.Run(schedule), "");
        EXPECT_EQ(cores.memory.ReadValues(cores.last, cores.shape.Count(), Type::Int16), cores.x)
            << schedule.unitsPerTurn << " from core " << schedule.firstCore;
    }
    // Unsynchronised, the consumer that runs first copies a buffer not yet written.
    TwoCores racing(false);
    // Starts with core 1. The zeros expected below are the content of the unwritten middle buffer,
    // which shows that the bits and not luck made the schedules above agree.
    ASSERT_EQ(racing.Run({1, 1}), "");
    EXPECT_EQ(racing.memory.ReadValues(racing.last, racing.shape.Count(), Type::Int16),
              std::vector<double>(racing.shape.Count(), 0.0));
}

TEST(KrixModelExecution, ReportsTwoCoresThatWaitForEachOther) {
    TestMemory memory;
    const Shape shape{1, 1, 2, 3};
    const uint32_t in = memory.Values(Codes(shape.Count(), Type::UInt8, 5), Type::UInt8);
    CommandBuilder waitOn1;
    // One batch, one row, two columns and three channels of one byte make the 6 bytes.
    waitOn1.Input(in, shape, Type::UInt8).Output(memory.Allocate(6), shape, Type::UInt8);
    // Waits for core 1 and would signal it when done. As the other command does the same towards
    // core 0, neither can start.
    waitOn1.Set(F::Krix1WaitExtSwcmdDone, 1).Set(F::Krix1ExtSwcmdDone, 1);
    CommandBuilder waitOn0 = waitOn1;
    // Clears the bits that came with the copy, so core 1 waits for core 0 only and not for itself.
    waitOn0.Set(F::Krix1WaitExtSwcmdDone, 0).Set(F::Krix1ExtSwcmdDone, 0);
    waitOn0.Set(F::Krix0WaitExtSwcmdDone, 1).Set(F::Krix0ExtSwcmdDone, 1);
    const CommandStream streams[] = {Place(memory, {waitOn1}, 1), Place(memory, {waitOn0}, 1)};
    // Tried with either core first, because the deadlock must be reported, not hung on, whichever
    // core gets the first turn.
    for (const uint32_t first : {0u, 1u}) {
        std::string error;
        EXPECT_FALSE(ExecuteCommands(memory, streams, {1, first}, error));
        // Only the ending is compared, which leaves open which of the two commands is named.
        EXPECT_THAT(error, testing::EndsWith("waits for a core that will never signal it"));
    }
    // One core alone has nobody to wait for.
    std::string error;
    // Passes the first stream alone. This error differs from the deadlock above: the core to wait
    // for is not running at all.
    EXPECT_FALSE(ExecuteCommands(memory, {streams, 1}, {}, error));
    EXPECT_EQ(error,
              "command 1, Krix1WaitExtSwcmdDone: waits for a core that does not run beside it");
}

}  // namespace
}  // namespace qavren::test::model
